// The IPC client over a Unix stream socket. A Connection stands in for an XPC
// connection: it is created for a service, resumed, sends messages, hands every
// reply to the handler given with its request (exactly once) and reports its
// error events, from a reader thread of its own.

#include "interprocess/src/IPCClient.h"

#include "basictools/platform/Platform.h"
#include "interprocess/src/linux/MessageWire_linux.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace Norvale
{
namespace IPC
{

namespace
{

// What a connection hands to its handlers: a message from the service, or one
// of its error events.
struct ConnectionObject
{
    enum class Kind
    {
        Message,
        // Cancelled, or the service does not exist (no socket, refused, or a
        // privileged service not run by root). Final.
        ErrorConnectionInvalid,
        // The service closed the connection; the next send opens a new socket.
        ErrorConnectionInterrupted
    };

    Kind kind;
    MessageDictionary message;
};

// How long opening a connection may wait for the service to take it.
constexpr int kConnectTimeoutSeconds = 5;

ConnectionObject ErrorObject(ConnectionObject::Kind kind)
{
    return ConnectionObject{kind, MessageDictionary()};
}

// Handlers run on the reader thread, or on the caller's thread when the
// connection cannot even be opened; they never run under the connection's lock.
// When an error ends a request, the event handler hears of it before the
// request's reply handler, so a caller woken by the failed reply already finds
// the connection marked invalid and reconnects on its next send.
class Connection
{
public:
    using Handler = std::function<void(const ConnectionObject&)>;

    Connection(std::string socketPath, bool privileged, Handler eventHandler)
        : mSocketPath(std::move(socketPath)), mPrivileged(privileged), mEventHandler(std::move(eventHandler))
    {
    }

    // Releasing does not cancel: no event is delivered from here on.
    ~Connection()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mReleased = true;
            if (mState == State::Open)
                shutdown(mFd, SHUT_RDWR);
        }
        if (mReader.joinable())
            mReader.join();
        if (mFd >= 0)
            close(mFd);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the socket. A missing or refusing service is reported at once as
    // the invalid event, not after any time-out.
    void Resume()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mState != State::Suspended)
            return;
        if (OpenLocked())
            return;
        mState = State::Invalid;
        lock.unlock();
        mEventHandler(ErrorObject(ConnectionObject::Kind::ErrorConnectionInvalid));
    }

    // Both return whether the message was written whole to the service.
    bool SendMessage(const MessageDictionary& message) { return Send(message, nullptr); }

    // The reply handler is called exactly once: with the reply, or with the
    // error that ended the connection first.
    bool SendMessageWithReply(const MessageDictionary& message, Handler replyHandler)
    {
        return Send(message, std::move(replyHandler));
    }

    // Outstanding replies and the event handler then receive the invalid event.
    void Cancel()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        const State previous = mState;
        if (previous == State::Invalid)
            return;
        mState = State::Invalid;
        if (previous == State::Open)
        {
            // The reader wakes up and reports the cancellation itself.
            shutdown(mFd, SHUT_RDWR);
            return;
        }
        Handler pending = std::move(mPendingReply);
        mPendingReply = nullptr;
        lock.unlock();
        const ConnectionObject invalid = ErrorObject(ConnectionObject::Kind::ErrorConnectionInvalid);
        mEventHandler(invalid);
        if (pending)
            pending(invalid);
    }

private:
    enum class State
    {
        Suspended,
        Open,
        Interrupted,
        Invalid
    };

    bool Send(const MessageDictionary& message, Handler replyHandler)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        bool reportInvalid = false;
        if (mState == State::Interrupted && !OpenLocked())
        {
            mState = State::Invalid;
            reportInvalid = true;
        }
        if (mState != State::Open)
        {
            lock.unlock();
            const ConnectionObject invalid = ErrorObject(ConnectionObject::Kind::ErrorConnectionInvalid);
            if (reportInvalid)
                mEventHandler(invalid);
            if (replyHandler)
                replyHandler(invalid);
            return false;
        }
        if (replyHandler)
            mPendingReply = std::move(replyHandler);
        // Only the caller's thread replaces the socket, so it may be used unlocked.
        const int fd = mFd;
        lock.unlock();
        if (Wire::WriteMessage(fd, message))
            return true;
        shutdown(fd, SHUT_RDWR); // the reader reports the broken connection
        return false;
    }

    // With the lock held, from Suspended or Interrupted: the reader of an
    // interrupted socket has done all it does under the lock, so joining it
    // here cannot wait for us.
    bool OpenLocked()
    {
        if (mReader.joinable())
            mReader.join();
        if (mFd >= 0)
        {
            close(mFd);
            mFd = -1;
        }
        const int fd = OpenSocket();
        if (fd < 0)
            return false;
        mFd = fd;
        mState = State::Open;
        mReader = std::thread(&Connection::ReadLoop, this, fd);
        return true;
    }

    int OpenSocket() const
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (mSocketPath.empty() || mSocketPath.size() >= sizeof(address.sun_path))
            return -1;
        std::memcpy(address.sun_path, mSocketPath.data(), mSocketPath.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        // A service that takes no more connections makes connect() wait for
        // a place: bounded, so that the caller (and a Cancel() waiting for
        // the lock) is never held for good. It bounds sending too, where a
        // request of a few bytes never waits.
        const timeval connectTimeout{kConnectTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectTimeout, sizeof(connectTimeout));
        int result = 0;
        do
            result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        while (result != 0 && errno == EINTR);
        if (result == 0 && mPrivileged)
        {
            // Only root may offer a privileged service; anything else listening
            // there is treated as no service at all.
            ucred peer{};
            socklen_t length = sizeof(peer);
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0)
                result = -1;
        }
        if (result != 0)
        {
            close(fd);
            return -1;
        }
        return fd;
    }

    void ReadLoop(int fd)
    {
        while (true)
        {
            MessageDictionary message;
            const Wire::ReadStatus status = Wire::ReadMessage(fd, message);
            if (status != Wire::ReadStatus::Message)
            {
                // A service that breaks the message format is dropped like one
                // that went away.
                if (status == Wire::ReadStatus::Malformed)
                    shutdown(fd, SHUT_RDWR);
                break;
            }
            std::unique_lock<std::mutex> lock(mMutex);
            if (mState != State::Open)
                break; // cancelled: a late reply is not delivered
            Handler handler = std::move(mPendingReply);
            mPendingReply = nullptr;
            const bool released = mReleased;
            lock.unlock();
            const ConnectionObject object{ConnectionObject::Kind::Message, std::move(message)};
            if (handler)
                handler(object);
            else if (!released)
                mEventHandler(object);
        }

        std::unique_lock<std::mutex> lock(mMutex);
        ConnectionObject::Kind kind = ConnectionObject::Kind::ErrorConnectionInvalid;
        if (mState == State::Open)
        {
            mState = State::Interrupted;
            kind = ConnectionObject::Kind::ErrorConnectionInterrupted;
        }
        Handler pending = std::move(mPendingReply);
        mPendingReply = nullptr;
        const bool released = mReleased;
        lock.unlock();
        if (!released)
            mEventHandler(ErrorObject(kind));
        if (pending)
            pending(ErrorObject(kind));
    }

    const std::string mSocketPath;
    const bool mPrivileged;
    const Handler mEventHandler;

    std::mutex mMutex;
    State mState = State::Suspended;
    bool mReleased = false;
    int mFd = -1;
    std::thread mReader;
    Handler mPendingReply;
};

} // namespace

struct IPCClient::Implementation
{
    // Replaced by the caller's thread only, under the mutex, so that Cancel()
    // on another thread always finds a live connection (or none).
    std::mutex connectionMutex;
    std::unique_ptr<Connection> connection;
    bool cancelled = false; // under connectionMutex
    bool delivered = false; // caller's thread
    std::atomic<bool> connected{false};
    std::future<IPCErrorCode> pendingReply;
    // Shared with the reply handler of the request, so that the handler can
    // still be inside set_value while the caller, already woken, arms the
    // next request.
    std::shared_ptr<std::promise<IPCErrorCode>> promise = std::make_shared<std::promise<IPCErrorCode>>();
    std::string replyText;
    std::uint32_t replyTimeout = 0;
    bool privileged = false;

    // On the connection's thread: turns the reply (or the error that replaced
    // it) into the result. The reply text is written before the promise is
    // fulfilled, so the caller sees it once the future is ready.
    void HandleReply(const ConnectionObject& reply, std::promise<IPCErrorCode>& requestPromise)
    {
        IPCErrorCode result(UnknownError);
        if (reply.kind == ConnectionObject::Kind::Message)
        {
            if (const std::string* data = reply.message.GetData(kPropertyMessage))
                replyText = *data;
            result = IPCErrorCode::ok;
        }
        else if (reply.kind == ConnectionObject::Kind::ErrorConnectionInvalid ||
                 reply.kind == ConnectionObject::Kind::ErrorConnectionInterrupted)
        {
            result = IPCErrorCode(ConnectionFailed);
        }
        requestPromise.set_value(result);
    }

    // On the connection's thread. After an interruption the same connection
    // stays in use (it opens a new socket on its next send).
    void HandleEvent(const ConnectionObject& event)
    {
        if (event.kind == ConnectionObject::Kind::ErrorConnectionInvalid)
            connected.exchange(false);
    }

    IPCErrorCode Reconnect(const std::string& serverName)
    {
        if (pendingReply.valid())
        {
            pendingReply.wait();
            pendingReply = std::future<IPCErrorCode>();
        }
        promise = std::make_shared<std::promise<IPCErrorCode>>();
        const std::string socketPath = ServiceSocketPath(serverName, privileged);
        std::unique_ptr<Connection> previous;
        {
            std::lock_guard<std::mutex> lock(connectionMutex);
            previous = std::move(connection);
        }
        // Releasing joins the old reader, so none of its events can arrive
        // after connected is set below.
        previous.reset();
        connected.exchange(true);
        auto fresh = std::make_unique<Connection>(
            socketPath, privileged, [this](const ConnectionObject& event) { HandleEvent(event); });
        Connection* const opened = fresh.get();
        bool cancelledAlready = false;
        {
            std::lock_guard<std::mutex> lock(connectionMutex);
            connection = std::move(fresh);
            cancelledAlready = cancelled;
        }
        // A cancelled client opens nothing: the new connection is invalid at
        // once. Opening is done without the lock, so that Cancel() can come in.
        if (cancelledAlready)
            opened->Cancel();
        else
            opened->Resume();
        return IPCErrorCode::ok;
    }

    void Cancel()
    {
        std::lock_guard<std::mutex> lock(connectionMutex);
        cancelled = true;
        if (connection)
            connection->Cancel();
    }
};

std::unique_ptr<MessageDictionary> CreateMessage(const std::string& source, const std::string& message)
{
    auto request = std::make_unique<MessageDictionary>();
    request->SetString(kPropertySource, std::string(source.c_str()));
    request->SetData(kPropertyMessage, message);
    return request;
}

std::string ServiceSocketPath(const std::string& serverName, bool privileged)
{
    const Platform::Facts facts = Platform::Get();
    return ServiceSocketPathIn(privileged ? facts.privilegedSocketDir : facts.userSocketDir, serverName);
}

std::string ServiceSocketPathIn(const std::string& folder, const std::string& serverName)
{
    return folder + "/" + kMacDomainName + serverName + ".sock";
}

IPCClient::IPCClient(std::string clientName, std::string serverName, std::uint32_t replyTimeout,
                     bool privileged, bool connectNow)
    : IMessageClient(std::move(clientName), std::move(serverName)), mImpl(std::make_unique<Implementation>())
{
    mImpl->replyTimeout = replyTimeout;
    mImpl->privileged = privileged;
    if (connectNow)
        ReconnectIfNeeded();
}

IPCClient::~IPCClient()
{
    if (mImpl->connected.load())
    {
        mImpl->Cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (mImpl->pendingReply.valid())
        mImpl->pendingReply.wait();
    for (int tries = 0; tries < 10 && mImpl->connected.load(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mImpl->connection.reset();
    mImpl.reset();
}

IPCErrorCode IPCClient::Send(const std::string& message, bool reconnect)
{
    if (mImpl->pendingReply.valid())
        return IPCErrorCode(OperationInProgress);
    if (reconnect)
        ReconnectIfNeeded();
    const std::unique_ptr<MessageDictionary> request = CreateMessage(mClientName, message);
    mImpl->delivered = mImpl->connection && mImpl->connection->SendMessage(*request);
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::AsyncSendWithReply(const std::string& message, bool reconnect)
{
    if (mImpl->pendingReply.valid())
        return IPCErrorCode(OperationInProgress);
    if (reconnect)
        ReconnectIfNeeded();
    auto promise = std::make_shared<std::promise<IPCErrorCode>>();
    mImpl->promise = promise;
    mImpl->pendingReply = promise->get_future();
    mImpl->replyText.clear();
    const std::unique_ptr<MessageDictionary> request = CreateMessage(mClientName, message);
    Implementation* impl = mImpl.get();
    auto handler = [impl, promise](const ConnectionObject& reply) { impl->HandleReply(reply, *promise); };
    mImpl->delivered = false;
    if (mImpl->connection)
        mImpl->delivered = mImpl->connection->SendMessageWithReply(*request, handler);
    else // never connected: the request meets no service
        handler(ErrorObject(ConnectionObject::Kind::ErrorConnectionInvalid));
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::ReceiveReply(std::string& reply)
{
    if (!mImpl->pendingReply.valid())
        return IPCErrorCode(NoMessageSent);
    if (mImpl->replyTimeout != 0)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(mImpl->replyTimeout);
        if (mImpl->pendingReply.wait_until(deadline) == std::future_status::timeout)
        {
            // This connection only: the client goes on with a new one.
            mImpl->connection->Cancel();
            IPCErrorCode result = mImpl->pendingReply.get();
            // A reply that came in just as the time ran out was dropped with the
            // connection: the caller must not read success without a reply.
            if (!result)
                result = IPCErrorCode(ConnectionFailed);
            return result;
        }
    }
    const IPCErrorCode result = mImpl->pendingReply.get();
    reply = mImpl->replyText;
    return result;
}

std::pair<IPCErrorCode, bool> IPCClient::ReconnectIfNeeded()
{
    if (mImpl->connected.load())
        return {IPCErrorCode::ok, false};
    return {mImpl->Reconnect(mServerName), true};
}

IPCErrorCode IPCClient::ForceReconnect()
{
    return mImpl->Reconnect(mServerName);
}

bool IPCClient::LastRequestDelivered() const
{
    return mImpl->delivered;
}

void IPCClient::Cancel()
{
    mImpl->Cancel();
}

} // namespace IPC
} // namespace Norvale
