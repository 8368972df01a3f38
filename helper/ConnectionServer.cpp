#include "helper/ConnectionServer.h"

#include "helper/InstallWorker.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "interprocess/src/HelperProtocol.h"
#include "interprocess/src/IPCClient.h"
#include "interprocess/src/linux/MessageWire_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

namespace Norvale
{
namespace Helper
{

namespace
{

namespace Protocol = IPC::HelperProtocol;

const char* const kTag = LogTag::kHelper;
// A request is one short command line; nothing bigger is read.
constexpr std::uint32_t kMaxRequestSize = 64 * 1024;

bool Reply(int fd, const std::string& text)
{
    IPC::MessageDictionary reply;
    reply.SetData(IPC::kPropertyMessage, text);
    return IPC::Wire::WriteMessage(fd, reply);
}

// The main thread answers a connection it does not serve without ever
// waiting: on a fresh socket the few bytes fit, or the client does not get them.
void ReplyAtOnce(int fd, const std::string& text)
{
    IPC::MessageDictionary reply;
    reply.SetData(IPC::kPropertyMessage, text);
    const std::string frame = IPC::Wire::Encode(reply);
    (void)!send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

} // namespace

ConnectionServer::ConnectionServer(const HelperConfig& config, int stopFd) : mConfig(config), mStopFd(stopFd)
{
    if (pipe2(mFinishedPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        mFinishedPipe[0] = mFinishedPipe[1] = -1;
}

ConnectionServer::~ConnectionServer()
{
    for (const int fd : mFinishedPipe)
        if (fd >= 0)
            close(fd);
}

bool ConnectionServer::IsReady() const
{
    return mFinishedPipe[0] >= 0;
}

// The client may keep its connection for several requests; each must come
// whole within the read time-out, and each is served only while the peer
// still is. Only a request that carries a message
// starts that wait anew: frames without one (an empty frame, say) are
// answered, but keep no connection open.
void ConnectionServer::Serve(InstallWorker& worker, PeerLogLimits& limits, int fd, const Peer& peer) const
{
    PeerLogLimit& limit = limits.lines;
    using Clock = std::chrono::steady_clock;
    const timeval sendTimeout{kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
    const std::chrono::seconds readTimeout(mConfig.readTimeoutSeconds);
    Clock::time_point deadline = Clock::now() + readTimeout;
    while (true)
    {
        IPC::MessageDictionary request;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const IPC::Wire::ReadStatus status =
            left.count() > 0
                ? IPC::Wire::ReadMessage(fd, request, kMaxRequestSize, static_cast<int>(left.count()))
                : IPC::Wire::ReadStatus::TimedOut;
        if (status != IPC::Wire::ReadStatus::Message)
        {
            if (status != IPC::Wire::ReadStatus::Closed && limit.Allow(peer.uid))
                Log()->buildLog(kTag, kLogWarning, "Refused: unreadable request from uid ", peer.uid);
            return;
        }
        const std::string* source = request.GetString(IPC::kPropertySource);
        const std::string* message = request.GetData(IPC::kPropertyMessage);
        if (limit.Allow(peer.uid))
            Log()->buildLog(kTag, kLogInfo, "Request from uid ", peer.uid, " (",
                            source ? LogText(*source) : "?", ")");
        // Who is served may have changed since the peer connected (a user
        // left an allowed group): each request is judged as a new connection
        // would be, and one no longer served ends the connection.
        if (message != nullptr && !IsAllowedUser(mConfig, peer.uid))
        {
            if (limits.unserved.Allow(peer.uid))
                Log()->buildLog(kTag, kLogWarning, "Refused: peer uid ", peer.uid, " (pid ", peer.pid,
                                ") is no longer served");
            (void)Reply(fd, Protocol::RefusedReply(Protocol::kNotAllowed));
            return;
        }
        std::string reply = Protocol::RefusedReply(Protocol::kNoMessage);
        if (message != nullptr && !worker.Serve(peer, *message, reply))
            return;
        if (!Reply(fd, reply))
        {
            if (limit.Allow(peer.uid))
                Log()->buildLog(kTag, kLogWarning, "Dropped: uid ", peer.uid, " did not take its reply");
            return;
        }
        if (message != nullptr)
            deadline = Clock::now() + readTimeout;
    }
}

void ConnectionServer::ReapFinished()
{
    char drained[64];
    while (read(mFinishedPipe[0], drained, sizeof(drained)) > 0)
    {
    }
    for (auto connection = mConnections.begin(); connection != mConnections.end();)
    {
        if (!(*connection)->finished.load())
        {
            ++connection;
            continue;
        }
        (*connection)->thread.join();
        close((*connection)->fd);
        connection = mConnections.erase(connection);
    }
}

void ConnectionServer::Accept(InstallWorker& worker, PeerLogLimits& limits, int fd)
{
    PeerLogLimit& limit = limits.lines;
    Peer peer;
    if (!GetPeer(fd, peer))
    {
        close(fd);
        return;
    }
    if (!IsAllowedUser(mConfig, peer.uid))
    {
        if (limits.unserved.Allow(peer.uid))
            Log()->buildLog(kTag, kLogWarning, "Refused: peer uid ", peer.uid, " (pid ", peer.pid,
                            ") is not served");
        ReplyAtOnce(fd, Protocol::RefusedReply(Protocol::kNotAllowed));
        close(fd);
        return;
    }
    std::size_t ofPeer = 0;
    for (const auto& connection : mConnections)
        ofPeer += connection->uid == peer.uid ? 1 : 0;
    if (ofPeer >= kMaxConnectionsPerUid)
    {
        if (limit.Allow(peer.uid))
            Log()->buildLog(kTag, kLogWarning, "Refused: peer uid ", peer.uid, " (pid ", peer.pid, ") has ",
                            ofPeer, " connections open already");
        ReplyAtOnce(fd, Protocol::RefusedReply(Protocol::kBusy));
        close(fd);
        return;
    }
    if (mConnections.size() < kMaxConnections)
    {
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->uid = peer.uid;
        Connection* const served = connection.get();
        try
        {
            served->thread = std::thread(
                [this, &worker, &limits, served, peer]
                {
                    Serve(worker, limits, served->fd, peer);
                    // The client learns at once that it is done with.
                    shutdown(served->fd, SHUT_RDWR);
                    served->finished.store(true);
                    const char byte = 'f';
                    (void)!write(mFinishedPipe[1], &byte, 1);
                });
            mConnections.push_back(std::move(connection));
            return;
        }
        catch (const std::system_error&)
        {
            // No thread to be had: refused like one connection too many.
        }
    }
    if (limit.Allow(peer.uid))
        Log()->buildLog(kTag, kLogWarning, "Refused: peer uid ", peer.uid, " (pid ", peer.pid,
                        "): too many connections");
    ReplyAtOnce(fd, Protocol::RefusedReply(Protocol::kBusy));
    close(fd);
}

void ConnectionServer::ServeUntilStopped(int listener)
{
    PeerLogLimits limits;
    InstallWorker worker(mConfig, limits, mStopFd);
    while (true)
    {
        pollfd fds[3] = {{listener, POLLIN, 0}, {mStopFd, POLLIN, 0}, {mFinishedPipe[0], POLLIN, 0}};
        // Woken at least every second, so that the log summaries are written.
        const int ready = poll(fds, 3, 1000);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && (fds[1].revents & POLLIN) != 0)
            break;
        ReapFinished();
        limits.Flush();
        if (ready > 0 && (fds[0].revents & POLLIN) != 0)
        {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                Accept(worker, limits, fd);
        }
    }
    worker.Stop();
    // Wakes every connection thread, whatever it waits for on its socket.
    for (const auto& connection : mConnections)
        shutdown(connection->fd, SHUT_RDWR);
    for (const auto& connection : mConnections)
    {
        connection->thread.join();
        close(connection->fd);
    }
    mConnections.clear();
    limits.Flush(PeerLogLimit::Clock::time_point::max());
}

} // namespace Helper
} // namespace Norvale
