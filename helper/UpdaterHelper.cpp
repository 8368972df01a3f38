// UpdaterHelper: the privileged helper of the updater on Linux. Run as root by
// the service manager (updater-helper.service) or by a test harness, it listens
// on "<socket folder>/com.Norvale.UpdaterHelper.sock" and serves peers whose
// uid, or a group of whose user, it was told to serve (SO_PEERCRED, the user
// database). The only request it carries out is to run the package installer
// on a package under the peer's mount base (interprocess/src/HelperProtocol.h):
// both the package and its PATH.minisig are opened with the peer's rights, the
// signature is checked with a key of the product it names (the key folder's,
// read at each request, or a --trusted-key) before the package is copied into
// the helper's own root-only folder, the bytes are verified as they are
// copied, and the copy is installed with the configured installer program.
// Every request gets one reply, of the kind "ok" exactly when the installer
// exited with 0.
//
// No client can hold up another: each connection is served on a thread of its
// own (at most kMaxConnections at once, kMaxConnectionsPerUid of one user), a
// request must arrive whole within the read time-out counted from when the
// helper starts waiting for it, and a reply the client does not take within
// kSendTimeout drops the connection. Every line about a peer counts against
// the limit of its uid (PeerLogLimit).
// The installs themselves run one at a time, in the order they were asked for,
// on one worker thread.
//
// An install cut short (the helper or its installer killed, a power loss) is
// finished or undone from its journal in the state folder before anyone is
// served (helper/InstallJournal.h).
//
// Everything it runs, and for whom, comes from its command line and its
// drop-in files (see Usage()).
// SIGTERM or SIGINT ends it at once, whatever its clients do: connections are
// dropped and requests not yet started are not run (an install under way is
// finished). Its socket is removed when it is still the one it made.

#include "helper/HelperConfig.h"
#include "helper/HelperFolders.h"
#include "helper/HelperLog.h"
#include "helper/HelperRequest.h"
#include "helper/InstallJournal.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/program/ProgramInfo.h"
#include "interprocess/src/HelperProtocol.h"
#include "interprocess/src/IPCClient.h"
#include "interprocess/src/linux/MessageWire_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace
{

using namespace Norvale;
using Norvale::Helper::HelperConfig;
using Norvale::Helper::PeerLogLimit;
using Norvale::Helper::PeerLogLimits;

const char* const kTag = LogTag::kHelper;
namespace Protocol = IPC::HelperProtocol;

// The program's name for --version and --help; the service it offers is
// Protocol::kServiceName.
const char* const kProgramName = "UpdaterHelper";
// A request is one short command line; nothing bigger is read.
constexpr std::uint32_t kMaxRequestSize = 64 * 1024;
// Far more than the updater ever opens at once; beyond it a connection is
// refused at once rather than served late.
constexpr std::size_t kMaxConnections = 16;
// The share of one user: more than its updater ever opens at once, and few
// enough that one user can never take the places of the others.
constexpr std::size_t kMaxConnectionsPerUid = 4;
// A reply is a few bytes: a client that leaves it unread this long is dropped.
constexpr int kSendTimeoutSeconds = 5;

// Written to by the signal handler; readable from then on, so that every
// thread that polls it sees the stop.
int sStopPipe[2] = {-1, -1};
// Written to by a connection thread when it is done, to wake the main thread.
int sFinishedPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const int saved = errno;
    const char byte = 's';
    (void)!write(sStopPipe[1], &byte, 1);
    errno = saved;
}

// Runs the requests of every connection one at a time, in the order they
// came, on a thread of its own. Connection threads hand requests in and wait
// for their replies; the main thread stops it, and the destructor joins it
// once the request under way is done.
class InstallWorker
{
public:
    InstallWorker(const HelperConfig& config, PeerLogLimits& limits)
        : mConfig(config), mLimits(limits), mThread([this] { Run(); })
    {
    }

    ~InstallWorker()
    {
        Stop();
        mThread.join();
    }

    InstallWorker(const InstallWorker&) = delete;
    InstallWorker& operator=(const InstallWorker&) = delete;

    // Connection threads: waits for the reply to `message`; false when the
    // helper stops before the request is served.
    bool Serve(const Helper::Peer& peer, const std::string& message, std::string& reply)
    {
        auto job = std::make_shared<Job>();
        job->peer = peer;
        job->message = message;
        std::unique_lock<std::mutex> lock(mMutex);
        if (mStopping)
            return false;
        mQueue.push_back(job);
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return job->done || mStopping; });
        if (!job->done)
            return false;
        reply = job->reply;
        return true;
    }

    // Main thread: the requests not started are not run; every waiting
    // connection thread returns.
    void Stop()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        mChanged.notify_all();
    }

private:
    struct Job
    {
        Helper::Peer peer;
        std::string message;
        std::string reply;
        bool done = false;
    };

    void Run()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        while (true)
        {
            mChanged.wait(lock, [&] { return mStopping || !mQueue.empty(); });
            if (mStopping)
                return;
            const std::shared_ptr<Job> job = mQueue.front();
            mQueue.pop_front();
            lock.unlock();
            std::string reply =
                Helper::HandleRequest(mConfig, job->peer, job->message, sStopPipe[0], mLimits);
            lock.lock();
            job->reply = std::move(reply);
            job->done = true;
            mChanged.notify_all();
        }
    }

    const HelperConfig& mConfig;
    PeerLogLimits& mLimits;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<std::shared_ptr<Job>> mQueue;
    bool mStopping = false;
    std::thread mThread; // last: it starts with everything above in place
};

// A connection being served on a thread of its own. The main thread owns the
// record and its descriptor (it shuts the socket down to stop the thread, and
// closes it once the thread is joined); the thread sets only `finished`.
struct Connection
{
    int fd = -1;
    uid_t uid = 0;
    std::thread thread;
    std::atomic<bool> finished{false};
};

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

// On the connection's thread. The client may keep its connection for several
// requests; each must come whole within the read time-out. Only a request
// that carries a message starts that wait anew: frames without one (an empty
// frame, say) are answered, but keep no connection open.
void Serve(const HelperConfig& config, InstallWorker& worker, PeerLogLimit& limit, int fd,
           const Helper::Peer& peer)
{
    using Clock = std::chrono::steady_clock;
    const timeval sendTimeout{kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
    const std::chrono::seconds readTimeout(config.readTimeoutSeconds);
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

// Main thread: joins the connection threads that are done.
void ReapFinished(std::list<std::unique_ptr<Connection>>& connections)
{
    char drained[64];
    while (read(sFinishedPipe[0], drained, sizeof(drained)) > 0)
    {
    }
    for (auto connection = connections.begin(); connection != connections.end();)
    {
        if (!(*connection)->finished.load())
        {
            ++connection;
            continue;
        }
        (*connection)->thread.join();
        close((*connection)->fd);
        connection = connections.erase(connection);
    }
}

// Main thread: a connection just accepted is served on a thread of its own,
// or refused at once.
void Accept(const HelperConfig& config, InstallWorker& worker, PeerLogLimit& limit,
            std::list<std::unique_ptr<Connection>>& connections, int fd)
{
    Helper::Peer peer;
    if (!Helper::GetPeer(fd, peer))
    {
        close(fd);
        return;
    }
    if (!Helper::IsAllowedUser(config, peer.uid))
    {
        if (limit.Allow(peer.uid))
            Log()->buildLog(kTag, kLogWarning, "Refused: peer uid ", peer.uid, " (pid ", peer.pid,
                            ") is not served");
        ReplyAtOnce(fd, Protocol::RefusedReply(Protocol::kNotAllowed));
        close(fd);
        return;
    }
    std::size_t ofPeer = 0;
    for (const auto& connection : connections)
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
    if (connections.size() < kMaxConnections)
    {
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->uid = peer.uid;
        Connection* const served = connection.get();
        try
        {
            served->thread = std::thread(
                [&config, &worker, &limit, served, peer]
                {
                    Serve(config, worker, limit, served->fd, peer);
                    // The client learns at once that it is done with.
                    shutdown(served->fd, SHUT_RDWR);
                    served->finished.store(true);
                    const char byte = 'f';
                    (void)!write(sFinishedPipe[1], &byte, 1);
                });
            connections.push_back(std::move(connection));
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

// Whether a helper listens on the socket: it takes the connection (or has
// too many waiting already).
bool AnswersOn(const sockaddr_un& address)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const bool answers =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 || errno == EAGAIN;
    close(fd);
    return answers;
}

// The socket file as this process made it: at exit it is removed only when
// it is still that file. The change time tells a new file apart that was
// given the number of ours after ours had gone.
struct SocketFile
{
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
};

SocketFile FileOf(const struct stat& info)
{
    return SocketFile{info.st_dev, info.st_ino, info.st_ctim};
}

bool IsFile(const struct stat& info, const SocketFile& file)
{
    return S_ISSOCK(info.st_mode) && info.st_dev == file.device && info.st_ino == file.inode &&
           info.st_ctim.tv_sec == file.changed.tv_sec && info.st_ctim.tv_nsec == file.changed.tv_nsec;
}

int Listen(const std::string& socketPath, SocketFile& made)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path))
    {
        std::cerr << "UpdaterHelper: the socket path " << socketPath << " is too long\n";
        return -1;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    // A socket left by an earlier run is replaced; anything else is not ours,
    // and neither is the socket of a helper that still answers there.
    struct stat info
    {
    };
    if (lstat(socketPath.c_str(), &info) == 0)
    {
        if (!S_ISSOCK(info.st_mode))
        {
            std::cerr << "UpdaterHelper: " << socketPath << " exists and is not a socket\n";
            return -1;
        }
        if (AnswersOn(address))
        {
            std::cerr << "UpdaterHelper: another helper already answers on " << socketPath << "\n";
            return -1;
        }
        struct stat again
        {
        };
        if (lstat(socketPath.c_str(), &again) != 0 || !IsFile(again, FileOf(info)) ||
            unlink(socketPath.c_str()) != 0)
        {
            std::cerr << "UpdaterHelper: " << socketPath << " changed while it was checked\n";
            return -1;
        }
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Anybody may connect: who is served is decided by the peer's uid. The
    // mode comes with the socket file as bind makes it, rather than being set
    // through its path afterwards, where something else may stand by then.
    const mode_t savedMask = umask(0111);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    umask(savedMask);
    if (!bound || lstat(socketPath.c_str(), &info) != 0 || listen(fd, 16) != 0)
    {
        std::cerr << "UpdaterHelper: cannot listen on " << socketPath << ": " << std::strerror(errno) << "\n";
        if (fd >= 0)
            close(fd);
        return -1;
    }
    made = FileOf(info);
    return fd;
}

void RemoveIfStill(const std::string& socketPath, const SocketFile& made)
{
    struct stat info
    {
    };
    if (lstat(socketPath.c_str(), &info) == 0 && IsFile(info, made))
        unlink(socketPath.c_str());
}

// Main thread: serves until a stop is asked, then stops every connection and
// the worker.
void ServeUntilStopped(const HelperConfig& config, int listener)
{
    PeerLogLimits limits;
    PeerLogLimit& limit = limits.lines;
    InstallWorker worker(config, limits);
    std::list<std::unique_ptr<Connection>> connections;
    while (true)
    {
        pollfd fds[3] = {{listener, POLLIN, 0}, {sStopPipe[0], POLLIN, 0}, {sFinishedPipe[0], POLLIN, 0}};
        // Woken at least every second, so that the log summaries are written.
        const int ready = poll(fds, 3, 1000);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && (fds[1].revents & POLLIN) != 0)
            break;
        ReapFinished(connections);
        limits.Flush();
        if (ready > 0 && (fds[0].revents & POLLIN) != 0)
        {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                Accept(config, worker, limit, connections, fd);
        }
    }
    worker.Stop();
    // Wakes every connection thread, whatever it waits for on its socket.
    for (const auto& connection : connections)
        shutdown(connection->fd, SHUT_RDWR);
    for (const auto& connection : connections)
    {
        connection->thread.join();
        close(connection->fd);
    }
    limits.Flush(PeerLogLimit::Clock::time_point::max());
}

} // namespace

int main(int argc, char** argv)
{
    HelperConfig config;
    std::string standardOption;
    std::string error;
    if (!Helper::ParseCommandLine(argc, argv, config, standardOption, error))
    {
        std::cerr << "UpdaterHelper: " << error << "\n" << Helper::Usage();
        return ProgramInfo::kUsageStatus;
    }
    if (ProgramInfo::AnswerStandardOption(standardOption, kProgramName, Helper::Usage()))
        return 0;
    // The state folder first: the work folder may be one of its own.
    if (!Helper::CheckSocketDir(config.socketDir, error) ||
        !Helper::PrepareStateDir(config.stateDir, error) || !Helper::PrepareWorkDir(config.workDir, error) ||
        !Helper::PrepareJournalFolder(config, error))
    {
        std::cerr << "UpdaterHelper: " << error << "\n";
        return 1;
    }
    umask(022);
    if (pipe2(sStopPipe, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(sFinishedPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    struct sigaction action
    {
    };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Lines go to the service manager's journal as they are written.
    std::cout << std::unitbuf;
    Log()->setLogLevel(kTag, kLogInfo);
    const std::string socketPath = IPC::ServiceSocketPathIn(config.socketDir, Protocol::kServiceName);
    SocketFile made;
    const int listener = Listen(socketPath, made);
    if (listener < 0)
        return 1;
    for (const std::string& file : config.readDropIns)
        Log()->buildLog(kTag, kLogInfo, "Read the drop-in ", LogText(file));
    for (const std::string& skipped : config.skippedDropIns)
        Log()->buildLog(kTag, kLogWarning, LogText(skipped));
    // Only now, with no other helper on the socket, and before anyone is
    // served: an install cut short is finished or undone.
    if (!Helper::RecoverInstall(config, error))
    {
        Log()->buildLog(kTag, kLogError, "Cannot recover the install that was cut short: ", LogText(error),
                        "; not serving until it is");
        RemoveIfStill(socketPath, made);
        close(listener);
        CSingleton<CLog>::destroyInstance();
        return 1;
    }
    Log()->buildLog(kTag, kLogInfo, "Reading the products' keys from ", config.keyDir, " at each request");
    for (const Helper::TrustedKey& trusted : config.trustedKeys)
        Log()->buildLog(kTag, kLogInfo, "Trusting the key ", trusted.key.KeyIdText(), " from ", trusted.file,
                        " for ", trusted.sku);
    if (config.allowUnsignedPackages)
        Log()->buildLog(kTag, kLogWarning,
                        "Unsigned packages are installed (--allow-unsigned-packages): any allowed user "
                        "can have root install anything");
    Log()->buildLog(kTag, kLogInfo, "Listening on ", socketPath);

    ServeUntilStopped(config, listener);

    RemoveIfStill(socketPath, made);
    close(listener);
    Log()->buildLog(kTag, kLogInfo, "Stopped");
    CSingleton<CLog>::destroyInstance();
    return 0;
}
