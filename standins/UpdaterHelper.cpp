// UpdaterHelper: the privileged helper of the updater on Linux. Run as root by
// the service manager (updater-helper.service) or by a test harness, it listens
// on "<socket folder>/com.Norvale.UpdaterHelper.sock" and serves one request
// at a time, from peers whose uid it was told to serve (SO_PEERCRED). The only
// request it carries out is "run /usr/sbin/installer -verboseR -target / -pkg
// PATH" for a package under the mount base, which it copies, with its
// PATH.minisig, into its own root-only folder (reading both with the peer's
// rights), verifies with its trusted keys and installs with the configured
// installer program. Every request gets one reply: "ok" exactly when the
// installer exited with 0.
//
// Everything it runs, and for whom, comes from its command line (see Usage()).
// SIGTERM or SIGINT ends it after the current request; its socket is removed.

#include "HelperConfig.h"
#include "HelperRequest.h"

#include "IPCClient.h"
#include "ProgramInfo.h"
#include "linux/MessageWire_linux.h"
#include "logger/CLog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

namespace
{

using namespace Norvale;
using Norvale::Helper::HelperConfig;

const char* const kTag = LogTag::kHelper;
const char* const kServerName = "UpdaterHelper";
// A request is one short command line; nothing bigger is read.
constexpr std::uint32_t kMaxRequestSize = 64 * 1024;

int sStopPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const int saved = errno;
    const char byte = 's';
    (void)!write(sStopPipe[1], &byte, 1);
    errno = saved;
}

bool StopRequested()
{
    pollfd stop{sStopPipe[0], POLLIN, 0};
    return poll(&stop, 1, 0) > 0;
}

// Waits until `fd` is readable or a stop is asked; false for the stop, for an
// error, or when nothing came within the time-out.
bool WaitReadable(int fd, int timeoutMs)
{
    while (true)
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {sStopPipe[0], POLLIN, 0}};
        const int ready = poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 && (fds[1].revents & POLLIN) == 0;
    }
}

void Reply(int fd, const std::string& text)
{
    IPC::MessageDictionary reply;
    reply.SetData(IPC::kPropertyMessage, text);
    IPC::Wire::WriteMessage(fd, reply);
}

void Serve(const HelperConfig& config, int fd)
{
    Helper::Peer peer;
    if (!Helper::GetPeer(fd, peer))
        return;
    if (config.allowedUids.count(peer.uid) == 0)
    {
        Log()->buildLog(kTag, kLogWarning, "Refused: peer uid ", peer.uid, " (pid ", peer.pid,
                        ") is not served");
        Reply(fd, "refused: not allowed");
        return;
    }
    const int idleMs = config.readTimeoutSeconds * 1000;
    // The client may keep its connection for several requests.
    while (WaitReadable(fd, idleMs))
    {
        IPC::MessageDictionary request;
        const IPC::Wire::ReadStatus status = IPC::Wire::ReadMessage(fd, request, kMaxRequestSize, idleMs);
        if (status != IPC::Wire::ReadStatus::Message)
        {
            if (status != IPC::Wire::ReadStatus::Closed)
                Log()->buildLog(kTag, kLogWarning, "Refused: unreadable request from uid ", peer.uid);
            return;
        }
        const std::string* source = request.GetString(IPC::kPropertySource);
        const std::string* message = request.GetData(IPC::kPropertyMessage);
        Log()->buildLog(kTag, kLogInfo, "Request from uid ", peer.uid, " (", source ? *source : "?", ")");
        Reply(fd, message == nullptr ? std::string("refused: no message")
                                     : Helper::HandleRequest(config, peer, *message));
    }
}

int Listen(const std::string& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path))
    {
        std::cerr << "UpdaterHelper: the socket path " << socketPath << " is too long\n";
        return -1;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    // A socket left by an earlier run is replaced; anything else is not ours.
    struct stat info
    {
    };
    if (lstat(socketPath.c_str(), &info) == 0)
    {
        if (!S_ISSOCK(info.st_mode) || unlink(socketPath.c_str()) != 0)
        {
            std::cerr << "UpdaterHelper: " << socketPath << " exists and is not a socket\n";
            return -1;
        }
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Anybody may connect: who is served is decided by the peer's uid.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        chmod(socketPath.c_str(), 0666) != 0 || listen(fd, 16) != 0)
    {
        std::cerr << "UpdaterHelper: cannot listen on " << socketPath << ": " << std::strerror(errno) << "\n";
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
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
    if (ProgramInfo::AnswerStandardOption(standardOption, kServerName, Helper::Usage()))
        return 0;
    if (!Helper::PrepareWorkDir(config.workDir, error))
    {
        std::cerr << "UpdaterHelper: " << error << "\n";
        return 1;
    }
    umask(022);
    if (pipe2(sStopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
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
    const std::string socketPath = IPC::ServiceSocketPathIn(config.socketDir, kServerName);
    const int listener = Listen(socketPath);
    if (listener < 0)
        return 1;
    for (std::size_t i = 0; i < config.trustedKeys.size(); ++i)
        Log()->buildLog(kTag, kLogInfo, "Trusting the key ", config.trustedKeys[i].KeyIdText(), " from ",
                        config.trustedKeyFiles[i]);
    if (config.allowUnsignedPackages)
        Log()->buildLog(kTag, kLogWarning,
                        "Unsigned packages are installed (--allow-unsigned-packages): any allowed user "
                        "can have root install anything");
    Log()->buildLog(kTag, kLogInfo, "Listening on ", socketPath);

    while (!StopRequested())
    {
        if (!WaitReadable(listener, -1))
            continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        Serve(config, fd);
        close(fd);
    }
    unlink(socketPath.c_str());
    close(listener);
    Log()->buildLog(kTag, kLogInfo, "Stopped");
    CSingleton<CLog>::destroyInstance();
    return 0;
}
