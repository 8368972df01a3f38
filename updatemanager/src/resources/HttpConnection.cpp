#include "updatemanager/src/resources/HttpConnection.h"

#include <Poco/Buffer.h>
#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketImpl.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace Norvale
{
namespace UpdateManager
{

// Shuts the reading side of the connected socket down from a thread of its
// own when the owner's limits are broken: a blocked read then returns at once,
// as at the end of the connection, and the owner, told by WasCut, reads no
// more. Writing stays possible, so that no write of the owner can raise
// SIGPIPE. It holds a duplicate of the socket's descriptor, so the number it
// shuts down can never belong to another file, even after the session closed
// its own.
class HttpConnection::Watcher
{
public:
    using Clock = std::chrono::steady_clock;

    // How a wait for a descriptor ended.
    enum class Waited
    {
        kReady,    // the descriptor is ready (a handshake that ended: made, or failed)
        kTimedOut, // not within the time-out
        kCut       // a stop, or the watch's limits
    };

    Watcher() : mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~Watcher()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQuit = true;
            CloseDescriptor();
        }
        mChanged.notify_all();
        if (mThread.joinable())
            mThread.join();
        if (mWake >= 0)
            close(mWake);
    }

    // Owner: waits until fd is ready for events (POLLOUT: the handshake of a
    // socket connecting without blocking has ended), for at most timeout; a
    // cut ends the wait at once, as it ends a read.
    Waited Await(int fd, short events, const Poco::Timespan& timeout)
    {
        const Clock::time_point end = Clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
        for (;;)
        {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (mInterrupted || (mActive && !mReason.empty()))
                    return Waited::kCut;
                // Wake-ups of a cut of an earlier request mean nothing now;
                // one that comes after this is seen by the poll below.
                std::uint64_t count = 0;
                while (read(mWake, &count, sizeof(count)) > 0)
                {
                }
            }
            const Clock::time_point now = Clock::now();
            if (now >= end)
                return Waited::kTimedOut;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
            pollfd waits[2] = {{fd, events, 0}, {mWake, POLLIN, 0}};
            const int ready = poll(waits, mWake >= 0 ? 2 : 1, static_cast<int>(left));
            if (ready > 0 && waits[0].revents != 0)
                return Waited::kReady;
            if (ready < 0 && errno != EINTR)
                return Waited::kReady;
        }
    }

    // Owner: the socket of a new connection.
    void Attach(int fd)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        CloseDescriptor();
        mFd = fd < 0 ? -1 : dup(fd);
        // Connecting can outlast the limits, or a stop: the new socket is cut
        // at once.
        if ((mInterrupted || (mActive && !mReason.empty())) && mFd >= 0)
            shutdown(mFd, SHUT_RD);
    }

    // Owner: before the socket closes.
    void Detach()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        CloseDescriptor();
        // A cut was the old socket's; a stop holds for the next one too.
        if (!mInterrupted)
        {
            mReason.clear();
            mCut.store(false);
        }
    }

    void Start(const Poco::Timespan& deadline, std::int64_t minimumBytes, const Poco::Timespan& window,
               Clock::time_point start)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const Clock::time_point now = Clock::now();
            mActive = true;
            // A stop asked for before the request is not forgotten by it.
            mReason = mInterrupted ? kInterruptedReason : "";
            mCut.store(mInterrupted);
            mHasDeadline = deadline.totalMicroseconds() > 0;
            mDeadlineSpan = deadline;
            mDeadline = (start == Clock::time_point() ? now : start) +
                        std::chrono::microseconds(deadline.totalMicroseconds());
            mMinimum = window.totalMicroseconds() > 0 ? minimumBytes : 0;
            mWindowSpan = window;
            mWindow = std::chrono::microseconds(window.totalMicroseconds());
            mWindowEnd = now + mWindow;
            mCountAtWindowStart = mCount.load();
            if (!mThread.joinable())
                mThread = std::thread(&Watcher::Run, this);
        }
        mChanged.notify_all();
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mActive = false;
        }
        mChanged.notify_all();
    }

    // Any thread: the owner's current and next reads end at once, until
    // ClearInterrupt.
    void Interrupt()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mInterrupted = true;
        Cut(kInterruptedReason);
    }

    void ClearInterrupt()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mInterrupted = false;
    }

    bool WasInterrupted() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mInterrupted;
    }

    void Count(std::int64_t bytes) { mCount.fetch_add(bytes); }

    bool WasCut() const { return mCut.load(); }

    std::string Reason() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReason;
    }

private:
    static std::string Seconds(const Poco::Timespan& span)
    {
        std::ostringstream text;
        text << static_cast<double>(span.totalMilliseconds()) / 1000.0 << " s";
        return text.str();
    }

    void Run()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mQuit)
        {
            const bool watching = mActive && mReason.empty() && (mHasDeadline || mMinimum > 0);
            if (!watching)
            {
                mChanged.wait(lock);
                continue;
            }
            const Clock::time_point now = Clock::now();
            if (mHasDeadline && now >= mDeadline)
            {
                Cut("no complete reply within " + Seconds(mDeadlineSpan));
                continue;
            }
            if (mMinimum > 0 && now >= mWindowEnd)
            {
                const std::int64_t received = mCount.load() - mCountAtWindowStart;
                if (received < mMinimum)
                {
                    Cut(std::to_string(received) + " bytes in " + Seconds(mWindowSpan) + ", fewer than " +
                        std::to_string(mMinimum));
                    continue;
                }
                mCountAtWindowStart += received;
                mWindowEnd = now + mWindow;
            }
            Clock::time_point wake = mMinimum > 0 ? mWindowEnd : mDeadline;
            if (mHasDeadline && mDeadline < wake)
                wake = mDeadline;
            mChanged.wait_until(lock, wake);
        }
    }

    void Cut(const std::string& reason)
    {
        mReason = reason;
        mCut.store(true);
        if (mFd >= 0)
            shutdown(mFd, SHUT_RD);
        // Ends a wait for a handshake or a name, which a shutdown does not
        // reach. (A counter that is full wakes the wait as well.)
        const std::uint64_t one = 1;
        if (mWake >= 0) [[maybe_unused]]
            const ssize_t written = write(mWake, &one, sizeof(one));
    }

    void CloseDescriptor()
    {
        if (mFd >= 0)
            close(mFd);
        mFd = -1;
    }

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::thread mThread;
    const int mWake; // an eventfd, signalled by every cut
    static constexpr const char* kInterruptedReason = "stopped on request";
    bool mQuit = false;
    bool mActive = false;
    bool mInterrupted = false; // Interrupt was called, and ClearInterrupt not since
    int mFd = -1;
    std::string mReason; // why the socket was cut; empty while it was not
    bool mHasDeadline = false;
    Poco::Timespan mDeadlineSpan;
    Clock::time_point mDeadline;
    std::int64_t mMinimum = 0;
    Poco::Timespan mWindowSpan;
    Clock::duration mWindow{};
    Clock::time_point mWindowEnd;
    std::int64_t mCountAtWindowStart = 0;
    std::atomic<std::int64_t> mCount{0};
    std::atomic<bool> mCut{false}; // mReason is not empty; read without the lock
};

namespace
{

// TLS settings shared by every connection of the process. Verification against
// the system's CA store (plus an extra CA file set by tests) and of the host
// name is always on.
std::mutex sTlsMutex;
std::string sExtraCaFile;
Poco::Net::Context::Ptr sTlsContext;

Poco::Net::Context::Ptr TlsContext()
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { Poco::Net::initializeSSL(); });
    std::lock_guard<std::mutex> lock(sTlsMutex);
    if (!sTlsContext)
    {
        Poco::Net::Context::Params params;
        params.caLocation = sExtraCaFile;
        params.loadDefaultCAs = true;
        // Strict also checks the host name of loopback servers, which relaxed skips.
        params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
        sTlsContext = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    }
    return sTlsContext;
}

// Connects to address as POCO does (within the time-out, then with the same
// time-out for reads and writes), in a wait that the watch's limits and a stop
// end at once: a server that never completes the handshake holds neither.
// The watcher holds the socket from the start.
Poco::Net::StreamSocket ConnectWatched(HttpConnection::Watcher& watcher,
                                       const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout)
{
    Poco::Net::StreamSocket socket(address.family());
    socket.connectNB(address);
    watcher.Attach(static_cast<int>(socket.impl()->sockfd()));
    switch (watcher.Await(static_cast<int>(socket.impl()->sockfd()), POLLOUT, timeout))
    {
    case HttpConnection::Watcher::Waited::kCut:
        throw Poco::Net::NetException("connect cut short", address.toString());
    case HttpConnection::Watcher::Waited::kTimedOut:
        throw Poco::TimeoutException("connect timed out", address.toString());
    case HttpConnection::Watcher::Waited::kReady:
        break;
    }
    const int error = socket.impl()->socketError();
    if (error == ECONNREFUSED)
        throw Poco::Net::ConnectionRefusedException(address.toString());
    if (error != 0)
        throw Poco::Net::NetException(Poco::Error::getMessage(error), address.toString(), error);
    socket.setBlocking(true);
    socket.setReceiveTimeout(timeout);
    socket.setSendTimeout(timeout);
    socket.setNoDelay(true);
    return socket;
}

// A host name looked up on a thread of its own: the lookup itself cannot be
// stopped, the wait for it can. A lookup that is no longer waited for ends on
// its own and frees what it holds; it touches nothing else.
class Lookup
{
public:
    Lookup() : mDone(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Lookup()
    {
        if (mDone >= 0)
            close(mDone);
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    // The address as POCO's sessions find it (IPv4 first), or what went wrong.
    static void Run(const std::shared_ptr<Lookup>& lookup, const std::string& host)
    {
        std::string address;
        std::string problem;
        try
        {
            address = Poco::Net::SocketAddress(host, 0).host().toString();
        }
        catch (const Poco::Exception& error)
        {
            problem = error.displayText();
        }
        catch (const std::exception& error)
        {
            problem = error.what();
        }
        std::lock_guard<std::mutex> lock(lookup->mMutex);
        lookup->mAddress = address;
        lookup->mProblem = problem.empty() && address.empty() ? "no address found for " + host : problem;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(lookup->mDone, &one, sizeof(one));
    }

    int Done() const { return mDone; }
    // Once Done() is readable.
    std::string Address() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAddress;
    }
    std::string Problem() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mProblem;
    }

private:
    const int mDone; // an eventfd, signalled when the lookup has ended
    mutable std::mutex mMutex;
    std::string mAddress;
    std::string mProblem;
};

// The address of host, in a wait that the watch's limits and a stop end at
// once, as they end the handshake: a name server that never answers holds
// neither. A host that is an address already is its own.
std::string ResolveWatched(HttpConnection::Watcher& watcher, const std::string& host,
                           const Poco::Timespan& timeout)
{
    Poco::Net::IPAddress numeric;
    if (Poco::Net::IPAddress::tryParse(host, numeric))
        return host;
    auto lookup = std::make_shared<Lookup>();
    if (lookup->Done() < 0)
        throw Poco::Net::NetException("cannot wait for a host name lookup", host);
    std::thread(&Lookup::Run, lookup, host).detach();
    switch (watcher.Await(lookup->Done(), POLLIN, timeout))
    {
    case HttpConnection::Watcher::Waited::kCut:
        throw Poco::Net::NetException("host name lookup cut short", host);
    case HttpConnection::Watcher::Waited::kTimedOut:
        throw Poco::TimeoutException("host name lookup timed out", host);
    case HttpConnection::Watcher::Waited::kReady:
        break;
    }
    if (!lookup->Problem().empty())
        throw Poco::Net::HostNotFoundException(lookup->Problem());
    return lookup->Address();
}

// A POCO session that also lends its unbuffered reads to a body decoder, and
// shows each socket it connects to the watcher.
template <class Session> class RawSession : public Session, public RawSource
{
public:
    // serverName: the server's host name, which the session itself may know
    // by its address only (looked up beforehand).
    template <class... Args>
    RawSession(HttpConnection::Watcher& watcher, const std::string& serverName, Args&&... args)
        : Session(std::forward<Args>(args)...), mWatcher(watcher), mServerName(serverName)
    {
    }
    int RawGet() override
    {
        const int c = RawPeek();
        if (c != std::char_traits<char>::eof())
            this->get();
        return c;
    }
    // POCO hands a buffered byte out as a plain char, so that 0xFF comes back
    // as the end of the connection; whether a byte is buffered tells them apart.
    int RawPeek() override
    {
        const int c = this->peek();
        if (this->buffered() == 0)
            return std::char_traits<char>::eof();
        return static_cast<unsigned char>(static_cast<char>(c));
    }
    int RawRead(char* buffer, std::streamsize length) override { return this->read(buffer, length); }
    bool RawReady() override { return this->buffered() > 0 || this->socket().available() > 0; }

protected:
    void connect(const Poco::Net::SocketAddress& address) override
    {
        if constexpr (std::is_base_of_v<Poco::Net::HTTPSClientSession, Session>)
        {
            ConnectSecure(address);
        }
        else
        {
            this->attachSocket(ConnectWatched(mWatcher, address, this->getTimeout()));
            // Bytes of an earlier connection are no part of this one.
            Poco::Buffer<char> stale(0);
            this->drainBuffer(stale);
        }
    }

private:
    // POCO would read the proxy's answer to CONNECT and the TLS handshake
    // before the watcher sees the socket, out of reach of the deadline and of
    // a stop: a proxy or a server that trickles them would hold the request
    // for as long as it likes. Here the plain socket is shown to the watcher
    // as soon as it is connected, and both are read from it.
    void ConnectSecure(const Poco::Net::SocketAddress& address)
    {
        Poco::Net::StreamSocket plain = ConnectWatched(mWatcher, address, this->getTimeout());
        if (!this->getProxyHost().empty() && !this->bypassProxy())
            Tunnel(plain);
        this->attachSocket(Poco::Net::SecureStreamSocket::attach(plain, mServerName, TlsContext()));
        // Bytes of an earlier connection are no part of this one.
        Poco::Buffer<char> stale(0);
        this->drainBuffer(stale);
    }

    // Asks the proxy, on the connected socket, for a tunnel to the server.
    void Tunnel(Poco::Net::StreamSocket& plain)
    {
        const std::string& host = mServerName;
        const std::string authority = (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
                                      std::to_string(this->getPort());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_CONNECT, authority,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(authority);
        request.set("Proxy-Connection", "keep-alive");
        this->proxyAuthenticateImpl(request, this->getProxyConfig());
        Poco::Net::HTTPResponse response;
        // A session over the socket, only for the exchange: it must not close
        // the socket when it goes.
        Poco::Net::HTTPClientSession proxy(plain);
        proxy.setKeepAlive(true);
        try
        {
            proxy.sendRequest(request);
            proxy.receiveResponse(response);
        }
        catch (...)
        {
            proxy.detachSocket();
            throw;
        }
        proxy.detachSocket();
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
            throw Poco::Net::HTTPException("Cannot establish proxy connection", response.getReason());
    }

    HttpConnection::Watcher& mWatcher;
    const std::string mServerName;
};

} // namespace

HttpConnection::HttpConnection(const Poco::Timespan& timeout)
    : mTimeout(timeout), mWatcher(std::make_unique<Watcher>())
{
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::ConnectTo(bool secure, const std::string& host, Poco::UInt16 port,
                               const ProxyServer& proxy)
{
    if (mSession && mSecure == secure && mHost == host && mSession->getPort() == port && mProxy == proxy)
        return;
    mWatcher->Detach();
    mSession.reset();
    mSource = nullptr;
    // The name of the host connected to is looked up here, where a stop and
    // the deadline reach the wait for it; POCO would look it up out of their
    // reach. Through a proxy that host is the proxy, which looks the server up.
    const std::string address = proxy.IsSet() ? host : ResolveWatched(*mWatcher, host, mTimeout);
    const std::string proxyAddress = proxy.IsSet() ? ResolveWatched(*mWatcher, proxy.host, mTimeout) : "";
    if (secure)
    {
        auto* created =
            new RawSession<Poco::Net::HTTPSClientSession>(*mWatcher, host, address, port, TlsContext());
        mSession.reset(created);
        mSource = created;
    }
    else
    {
        auto* created = new RawSession<Poco::Net::HTTPClientSession>(*mWatcher, host, address, port);
        mSession.reset(created);
        mSource = created;
    }
    mSecure = secure;
    mHost = host;
    mProxy = proxy;
    if (proxy.IsSet())
    {
        // POCO sends the absolute URL or the CONNECT request itself.
        Poco::Net::HTTPClientSession::ProxyConfig config;
        config.host = proxyAddress;
        config.port = proxy.port;
        config.username = proxy.user;
        config.password = proxy.password;
        config.authMethod = proxy.user.empty() ? Poco::Net::HTTPClientSession::PROXY_AUTH_NONE
                                               : Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC;
        mSession->setProxyConfig(config);
    }
    mSession->setTimeout(mTimeout);
}

bool HttpConnection::Exchange(Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response)
{
    // The session may know the server by its address only: the request names
    // it as the URL does.
    if (!request.has(Poco::Net::HTTPRequest::HOST))
        request.setHost(mHost, mSession->getPort());
    mSession->sendRequest(request);
    return !mSession->receiveResponse(response).fail();
}

RawSource& HttpConnection::Source()
{
    return *mSource;
}

void HttpConnection::Reset()
{
    mWatcher->Detach();
    if (mSession)
        mSession->reset();
}

void HttpConnection::SetTimeout(const Poco::Timespan& timeout)
{
    mTimeout = timeout;
    if (mSession)
        mSession->setTimeout(timeout);
}

void HttpConnection::Watch(const Poco::Timespan& deadline, std::int64_t minimumBytes,
                           const Poco::Timespan& window, std::chrono::steady_clock::time_point start)
{
    mWatcher->Start(deadline, minimumBytes, window, start);
}

void HttpConnection::Count(std::int64_t bytes)
{
    mWatcher->Count(bytes);
}

void HttpConnection::Unwatch()
{
    mWatcher->Stop();
}

bool HttpConnection::WasCut() const
{
    return mWatcher->WasCut();
}

void HttpConnection::Interrupt()
{
    mWatcher->Interrupt();
}

void HttpConnection::ClearInterrupt()
{
    mWatcher->ClearInterrupt();
}

bool HttpConnection::WasInterrupted() const
{
    return mWatcher->WasInterrupted();
}

std::string HttpConnection::CutReason() const
{
    return mWatcher->Reason();
}

void HttpConnection::SetExtraTrustedCaFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(sTlsMutex);
    sExtraCaFile = path;
    sTlsContext = nullptr;
}

} // namespace UpdateManager
} // namespace Norvale
