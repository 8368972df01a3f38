#include "standins/helper/PeerCopy.h"

#include "basictools/platform/Descriptor.h"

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

namespace Norvale
{
namespace Helper
{

namespace
{

// What the reader sends back, in one write (well under PIPE_BUF, so it comes
// whole or not at all).
struct Report
{
    int credentialsError = 0; // errno of the step that could not take the peer's rights
    int folderError = 0;      // errno of opening the folder
    int results[kMaxPeerFiles] = {};
    int errors[kMaxPeerFiles] = {};
};

// Everything the reader uses, prepared before the fork: the helper has other
// threads (the log writer at least), so the child may only make system calls
// (no allocation, no lock, no name service) until it ends.
struct ReaderPlan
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
    int outs[kMaxPeerFiles] = {};
    off_t maxBytes[kMaxPeerFiles] = {};
    const int* keep = nullptr; // the descriptors the child keeps, ascending
    std::size_t keepCount = 0;
    int reportFd = -1;
    char* buffer = nullptr;
    std::size_t bufferSize = 0;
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

// One file, opened beneath the folder with the rights the reader now has.
PeerFileResult CopyOne(const ReaderPlan& plan, int folderFd, std::size_t index, int& error)
{
    // Links are followed only while they stay beneath the folder; magic links
    // (/proc/PID/fd/N) never. O_NONBLOCK: opening a FIFO must not hang.
    const long opened = OpenAt2(folderFd, plan.paths[index], O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                                RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (opened < 0)
    {
        error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return PeerFileResult::kMissing;
        if (error == EXDEV || error == ELOOP)
            return PeerFileResult::kOutside;
        return PeerFileResult::kUnreadable;
    }
    const int in = static_cast<int>(opened);
    struct stat info
    {
    };
    if (fstat(in, &info) != 0)
    {
        error = errno;
        return PeerFileResult::kUnreadable;
    }
    if (!S_ISREG(info.st_mode))
        return PeerFileResult::kNotRegular;
    const off_t limit = plan.maxBytes[index];
    if (limit > 0 && info.st_size > limit)
        return PeerFileResult::kTooBig;
    off_t copied = 0;
    while (true)
    {
        const ssize_t got = read(in, plan.buffer, plan.bufferSize);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            error = errno;
            return PeerFileResult::kUnreadable;
        }
        if (got == 0)
            break;
        copied += got;
        // It may grow while it is read; its limit holds all the same.
        if ((limit > 0 && copied > limit) || copied > info.st_size)
            return limit > 0 && copied > limit ? PeerFileResult::kTooBig : PeerFileResult::kChanged;
        if (!Platform::WriteAll(plan.outs[index], plan.buffer, static_cast<std::size_t>(got)))
        {
            error = errno;
            return PeerFileResult::kNotWritten;
        }
    }
    return copied == info.st_size ? PeerFileResult::kCopied : PeerFileResult::kChanged;
}

[[noreturn]] void RunReader(const ReaderPlan& plan)
{
    // The peer may signal its reader: that must end the reader, never run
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

    // Nothing of the helper's but the copies and the report pipe.
    unsigned int from = 3;
    for (std::size_t i = 0; i < plan.keepCount; ++i)
    {
        const auto fd = static_cast<unsigned int>(plan.keep[i]);
        if (fd > from)
            syscall(SYS_close_range, from, fd - 1, 0);
        from = std::max(from, fd + 1);
    }
    syscall(SYS_close_range, from, ~0U, 0);

    Report report;
    // A process whose credentials change is made undumpable by the kernel
    // unless suid_dumpable says otherwise: it is set here before and after,
    // so that the peer can never trace the reader or open its descriptors.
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

    if (report.credentialsError == 0)
    {
        // No link anywhere on the folder's own path: whoever may change a
        // folder on it could otherwise lead the reader elsewhere.
        const long folderFd = OpenAt2(AT_FDCWD, plan.folder, O_PATH | O_DIRECTORY | O_CLOEXEC,
                                      RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
        if (folderFd < 0)
            report.folderError = errno;
        else
            for (std::size_t i = 0; i < plan.count; ++i)
                report.results[i] =
                    static_cast<int>(CopyOne(plan, static_cast<int>(folderFd), i, report.errors[i]));
    }
    Platform::WriteAll(plan.reportFd, reinterpret_cast<const char*>(&report), sizeof(report));
    _exit(0);
}

off_t CopiedSoFar(const std::vector<PeerFile>& files)
{
    off_t total = 0;
    for (const PeerFile& file : files)
    {
        struct stat info
        {
        };
        if (fstat(file.out, &info) == 0)
            total += info.st_size;
    }
    return total;
}

std::string DescribeWait(int status)
{
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The reader's plan for `files`, with the descriptors it keeps (the report
// pipe's end `reportFd` and the copies) gathered in `keep` and its read
// buffer in `buffer`, which must outlive the plan.
ReaderPlan PlanReader(const Peer& peer, const std::string& folder, const std::vector<PeerFile>& files,
                      bool takeRights, int reportFd, std::vector<int>& keep, std::vector<char>& buffer)
{
    keep = {reportFd};
    ReaderPlan plan;
    plan.takeRights = takeRights;
    plan.uid = peer.uid;
    plan.gid = peer.gid;
    plan.groups = peer.groups.data();
    plan.groupCount = peer.groups.size();
    plan.parent = getpid();
    plan.folder = folder.c_str();
    plan.count = files.size();
    for (std::size_t i = 0; i < files.size(); ++i)
    {
        plan.paths[i] = files[i].path.c_str();
        plan.outs[i] = files[i].out;
        plan.maxBytes[i] = files[i].maxBytes;
        keep.push_back(files[i].out);
    }
    std::sort(keep.begin(), keep.end());
    plan.keep = keep.data();
    plan.keepCount = keep.size();
    plan.reportFd = reportFd;
    plan.buffer = buffer.data();
    plan.bufferSize = buffer.size();
    return plan;
}

// How a reader ended.
struct ReaderOutcome
{
    bool stalled = false;  // killed for making no progress
    bool answered = false; // its report came whole
    int status = 0;        // its wait status
    Report report;
};

// Waits for the reader `pid` to report on `reportFd` (closed here) and to
// end. The reader answers when it is done. A peer can make it hang (a FUSE
// mount of its own that never answers, a SIGSTOP): it is given as long as it
// makes progress, and killed when it makes none for `stallSeconds`.
ReaderOutcome AwaitReader(pid_t pid, int reportFd, const std::vector<PeerFile>& files, int stallSeconds)
{
    using Clock = std::chrono::steady_clock;
    ReaderOutcome outcome;
    off_t seen = -1;
    Clock::time_point lastProgress = Clock::now();
    while (true)
    {
        pollfd ready{reportFd, POLLIN, 0};
        const int polled = poll(&ready, 1, 1000);
        if (polled > 0)
            break;
        if (polled < 0 && errno != EINTR)
            break;
        const off_t now = CopiedSoFar(files);
        if (now != seen)
        {
            seen = now;
            lastProgress = Clock::now();
        }
        else if (Clock::now() - lastProgress > std::chrono::seconds(stallSeconds))
        {
            outcome.stalled = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    ssize_t got;
    do
        got = read(reportFd, &outcome.report, sizeof(outcome.report));
    while (got < 0 && errno == EINTR);
    close(reportFd);
    while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR)
    {
    }
    outcome.answered = got == static_cast<ssize_t>(sizeof(outcome.report));
    return outcome;
}

// What the reader's end says: each file's result filled in, or false with a
// reason in `problem` when nothing could be read.
bool TakeOutcome(const ReaderOutcome& outcome, const Peer& peer, const std::string& folder, int stallSeconds,
                 std::vector<PeerFile>& files, std::string& problem)
{
    const Report& report = outcome.report;
    const std::string as = "uid " + std::to_string(peer.uid);
    if (outcome.stalled)
    {
        problem = "reading as " + as + " made no progress for " + std::to_string(stallSeconds) + " seconds";
        return false;
    }
    if (!outcome.answered)
    {
        problem = "the reader for " + as + " " + DescribeWait(outcome.status) + " without an answer";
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
    for (std::size_t i = 0; i < files.size(); ++i)
    {
        files[i].result = static_cast<PeerFileResult>(report.results[i]);
        files[i].error = report.errors[i];
    }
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

bool CopyAsPeer(const Peer& peer, const std::string& folder, std::vector<PeerFile>& files, int stallSeconds,
                std::string& problem)
{
    if (files.empty() || files.size() > kMaxPeerFiles)
    {
        problem = "between 1 and " + std::to_string(kMaxPeerFiles) + " files are read at a time";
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

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        problem = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<int> keep;
    std::vector<char> buffer(1 << 16);
    const ReaderPlan plan = PlanReader(peer, folder, files, takeRights, pipeFds[1], keep, buffer);

    const pid_t pid = fork();
    if (pid == 0)
        RunReader(plan);
    const int saved = errno;
    close(pipeFds[1]);
    if (pid < 0)
    {
        close(pipeFds[0]);
        problem = std::string("cannot start the reader: ") + std::strerror(saved);
        return false;
    }
    const ReaderOutcome outcome = AwaitReader(pid, pipeFds[0], files, stallSeconds);
    return TakeOutcome(outcome, peer, folder, stallSeconds, files, problem);
}

} // namespace Helper
} // namespace Norvale
