#include "helper/PeerFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace Norvale
{
namespace Helper
{

namespace
{

// What the opener sends back, in one message with the descriptors it opened
// (in the order of the files, those opened only).
struct Report
{
    int credentialsError = 0; // errno of the step that could not take the peer's rights
    int folderError = 0;      // errno of opening the folder
    int results[kMaxPeerFiles] = {};
    int errors[kMaxPeerFiles] = {};
};

// Everything the opener uses, prepared before the fork: the helper has other
// threads (the log writer at least), so the child may only make system calls
// (no allocation, no lock, no name service) until it ends.
struct OpenerPlan
{
    bool takeRights = false;
    uid_t uid = 0;
    gid_t gid = 0;
    const gid_t* groups = nullptr;
    std::size_t groupCount = 0;
    pid_t parent = 0;
    const char* folder = nullptr;
    std::size_t count = 0;
    const char* paths[kMaxPeerFiles] = {};
    int reportFd = -1; // the child's end of the socket pair, the one descriptor it keeps
};

long OpenAt2(int dir, const char* path, std::uint64_t flags, std::uint64_t resolve)
{
    open_how how{};
    how.flags = flags;
    how.resolve = resolve;
    long fd;
    do
        fd = syscall(SYS_openat2, dir, path, &how, sizeof(how));
    while (fd < 0 && errno == EINTR);
    return fd;
}

// One file, opened beneath the folder with the rights the opener now has:
// the descriptor, or -1 with its result and errno.
int OpenOne(const OpenerPlan& plan, int folderFd, std::size_t index, PeerFileResult& result, int& error)
{
    // Links are followed only while they stay beneath the folder; magic links
    // (/proc/PID/fd/N) never. O_NONBLOCK: opening a FIFO must not hang.
    const long opened = OpenAt2(folderFd, plan.paths[index], O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                                RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (opened >= 0)
    {
        result = PeerFileResult::kOpened;
        return static_cast<int>(opened);
    }
    error = errno;
    result = error == ENOENT || error == ENOTDIR ? PeerFileResult::kMissing
             : error == EXDEV || error == ELOOP  ? PeerFileResult::kOutside
                                                 : PeerFileResult::kUnreadable;
    return -1;
}

// The report and the descriptors opened, in one message.
void SendReport(int socketFd, const Report& report, const int* fds, std::size_t count)
{
    iovec data{const_cast<Report*>(&report), sizeof(report)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPeerFiles)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (count > 0)
    {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(rights), fds, sizeof(int) * count);
    }
    while (sendmsg(socketFd, &message, MSG_NOSIGNAL) < 0 && errno == EINTR)
    {
    }
}

[[noreturn]] void RunOpener(const OpenerPlan& plan)
{
    // The peer may signal its opener: that must end the opener, never run
    // the helper's own handlers (which would stop the helper).
    struct sigaction fallback
    {
    };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int number = 1; number < NSIG; ++number)
        sigaction(number, &fallback, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // Nothing of the helper's but its end of the socket pair.
    const auto kept = static_cast<unsigned int>(plan.reportFd);
    if (kept > 3)
        syscall(SYS_close_range, 3U, kept - 1, 0);
    syscall(SYS_close_range, std::max(3U, kept + 1), ~0U, 0);

    Report report;
    // A process whose credentials change is made undumpable by the kernel
    // unless suid_dumpable says otherwise: it is set here before and after,
    // so that the peer can never trace the opener or take its descriptors.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Raw system calls: the C library's wrappers would signal the threads
    // that the fork left behind in the parent.
    if (plan.takeRights && (syscall(SYS_setgroups, plan.groupCount, plan.groups) != 0 ||
                            syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0 ||
                            syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0))
    {
        report.credentialsError = errno;
    }
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Changing credentials clears the parent-death signal, so it is set now.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != plan.parent)
        _exit(1);

    int opened[kMaxPeerFiles];
    std::size_t openedCount = 0;
    if (report.credentialsError == 0)
    {
        // No link anywhere on the folder's own path: whoever may change a
        // folder on it could otherwise lead the opener elsewhere.
        const long folderFd = OpenAt2(AT_FDCWD, plan.folder, O_PATH | O_DIRECTORY | O_CLOEXEC,
                                      RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
        if (folderFd < 0)
            report.folderError = errno;
        else
            for (std::size_t i = 0; i < plan.count; ++i)
            {
                PeerFileResult result = PeerFileResult::kNotOpened;
                const int fd = OpenOne(plan, static_cast<int>(folderFd), i, result, report.errors[i]);
                report.results[i] = static_cast<int>(result);
                if (fd >= 0)
                    opened[openedCount++] = fd;
            }
    }
    SendReport(plan.reportFd, report, opened, openedCount);
    _exit(0);
}

std::string DescribeWait(int status)
{
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The opener's plan for `files`, which answers on `reportFd`.
OpenerPlan PlanOpener(const Peer& peer, const std::string& folder, const std::vector<PeerFile>& files,
                      bool takeRights, int reportFd)
{
    OpenerPlan plan;
    plan.takeRights = takeRights;
    plan.uid = peer.uid;
    plan.gid = peer.gid;
    plan.groups = peer.groups.data();
    plan.groupCount = peer.groups.size();
    plan.parent = getpid();
    plan.folder = folder.c_str();
    plan.count = files.size();
    for (std::size_t i = 0; i < files.size(); ++i)
        plan.paths[i] = files[i].path.c_str();
    plan.reportFd = reportFd;
    return plan;
}

// The openers that were killed but had not ended yet: an open waiting for a
// FUSE server that took the request and never answers cannot be killed until
// the mount goes. They are reaped when they end, never waited for.
std::mutex sUnreapedMutex;
std::vector<pid_t> sUnreaped;

void ReapEnded()
{
    std::lock_guard<std::mutex> lock(sUnreapedMutex);
    sUnreaped.erase(std::remove_if(sUnreaped.begin(), sUnreaped.end(),
                                   [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
                    sUnreaped.end());
}

// The wait status of `pid`, which was killed, once it ends within a second;
// -1 (and reaped later) when it does not.
int Reap(pid_t pid)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(1);
    int status = 0;
    while (true)
    {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR))
            return status;
        if (Clock::now() > giveUp)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(sUnreapedMutex);
    sUnreaped.push_back(pid);
    return -1;
}

// How an opener ended.
struct OpenerOutcome
{
    bool late = false;     // killed at its deadline
    bool stopping = false; // killed because the helper stops
    bool answered = false; // its report came whole
    int status = 0;        // its wait status
    Report report;
    std::vector<int> fds; // the descriptors it sent, in the order of the files opened
};

// The report and the descriptors of one message on `socketFd`; false when
// none came whole (the descriptors that did come are closed).
bool ReceiveReport(int socketFd, OpenerOutcome& outcome)
{
    iovec data{&outcome.report, sizeof(outcome.report)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPeerFiles)] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got;
    do
        got = recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    for (cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header))
    {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i)
        {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            outcome.fds.push_back(fd);
        }
    }
    if (got == static_cast<ssize_t>(sizeof(outcome.report)) &&
        (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0)
        return true;
    for (const int fd : outcome.fds)
        close(fd);
    outcome.fds.clear();
    return false;
}

// Waits for the opener `pid` to answer on `socketFd` (closed here), then
// ends it. It answers as soon as it is done; a peer can make it hang (a FUSE
// mount of its own that never answers, a SIGSTOP with a SIGCONT now and
// then), so it is killed at its deadline, counted from its start, or as soon
// as `stopFd` becomes readable.
OpenerOutcome AwaitOpener(pid_t pid, int socketFd, int deadlineSeconds, int stopFd)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(deadlineSeconds);
    OpenerOutcome outcome;
    while (true)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
        {
            outcome.late = true;
            break;
        }
        pollfd ready[2] = {{socketFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int polled = poll(ready, stopFd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled > 0 && (ready[1].revents & POLLIN) != 0)
            outcome.stopping = true;
        else if (polled > 0)
            outcome.answered = ReceiveReport(socketFd, outcome);
        if (polled != 0)
            break;
    }
    close(socketFd);
    // Done with, answered or not: it may have been stopped before its end.
    kill(pid, SIGKILL);
    outcome.status = Reap(pid);
    return outcome;
}

// What the opener's end says: each file's result filled in, or false with a
// reason in `problem` when nothing could be opened.
bool TakeOutcome(OpenerOutcome& outcome, const Peer& peer, const std::string& folder, int deadlineSeconds,
                 std::vector<PeerFile>& files, std::string& problem)
{
    const Report& report = outcome.report;
    const std::string as = "uid " + std::to_string(peer.uid);
    if (outcome.stopping)
    {
        problem = "the helper is stopping";
        return false;
    }
    if (outcome.late)
    {
        problem = "opening it as " + as + " took longer than " + std::to_string(deadlineSeconds) + " seconds";
        return false;
    }
    if (!outcome.answered)
    {
        problem = "the opener for " + as + " " + DescribeWait(outcome.status) + " without an answer";
        return false;
    }
    if (report.credentialsError != 0)
    {
        problem = "cannot take the rights of " + as + ": " + std::strerror(report.credentialsError);
        return false;
    }
    if (report.folderError != 0)
    {
        const int error = report.folderError;
        problem = "the folder " + folder +
                  (error == ELOOP    ? " is a symbolic link or passes through one"
                   : error == ENOENT ? " does not exist"
                   : error == EACCES ? " cannot be entered by " + as
                                     : ": " + std::string(std::strerror(error)));
        return false;
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < files.size(); ++i)
    {
        files[i].result = static_cast<PeerFileResult>(report.results[i]);
        files[i].error = report.errors[i];
        if (files[i].result != PeerFileResult::kOpened)
            continue;
        if (next < outcome.fds.size())
            files[i].fd = outcome.fds[next++];
        else
            files[i].result = PeerFileResult::kNotOpened;
    }
    for (; next < outcome.fds.size(); ++next)
        close(outcome.fds[next]);
    return true;
}

} // namespace

bool GetPeer(int connection, Peer& peer)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    // The groups the peer had when it connected, as SO_PEERCRED's ids are:
    // nothing it does afterwards (nor a process that reuses its id) counts.
    peer.groups.assign(32, 0);
    length = static_cast<socklen_t>(peer.groups.size() * sizeof(gid_t));
    while (getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, peer.groups.data(), &length) != 0)
    {
        if (errno != ERANGE || length / sizeof(gid_t) <= peer.groups.size())
            return false;
        peer.groups.assign(length / sizeof(gid_t), 0);
    }
    peer.groups.resize(length / sizeof(gid_t));
    return true;
}

bool OpenAsPeer(const Peer& peer, const std::string& folder, std::vector<PeerFile>& files,
                int deadlineSeconds, int stopFd, std::string& problem)
{
    if (files.empty() || files.size() > kMaxPeerFiles)
    {
        problem = "between 1 and " + std::to_string(kMaxPeerFiles) + " files are opened at a time";
        return false;
    }
    // A helper that is not root (as in a developer's own test) cannot take
    // other rights than its own, and then serves nobody else.
    const bool takeRights = geteuid() == 0;
    if (!takeRights && peer.uid != geteuid())
    {
        problem = "the helper does not run as root and cannot read as uid " + std::to_string(peer.uid);
        return false;
    }

    ReapEnded();
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
    {
        problem = std::string("cannot make a socket pair: ") + std::strerror(errno);
        return false;
    }
    const OpenerPlan plan = PlanOpener(peer, folder, files, takeRights, sockets[1]);

    const pid_t pid = fork();
    if (pid == 0)
        RunOpener(plan);
    const int saved = errno;
    close(sockets[1]);
    if (pid < 0)
    {
        close(sockets[0]);
        problem = std::string("cannot start the opener: ") + std::strerror(saved);
        return false;
    }
    OpenerOutcome outcome = AwaitOpener(pid, sockets[0], deadlineSeconds, stopFd);
    return TakeOutcome(outcome, peer, folder, deadlineSeconds, files, problem);
}

} // namespace Helper
} // namespace Norvale
