/*
 * Starts child programs with posix_spawn from an absolute path and an explicit argument vector,
 * waits for them and describes how they ended. Run and RunReadingLines both call Spawn and then
 * Wait; RunReadingLines first reads the child's output through a pipe, so the child is reaped only
 * after its output has ended.
 */
#include "basictools/platform/Process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// The caller's own environment, passed unchanged when the options ask for Environment::Inherited.
extern char** environ;

namespace Norvale
{
namespace Platform
{

namespace
{

// A zero-terminated array of pointers into `entries`, as exec wants it; valid
// while `entries` is.
std::vector<char*> PointersTo(const std::vector<std::string>& entries)
{
    std::vector<char*> pointers;
    pointers.reserve(entries.size() + 1);
    for (const std::string& entry : entries)
        pointers.push_back(const_cast<char*>(entry.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

std::vector<std::string> CleanEnvironment()
{
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
}

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    // Never looked up on a search path or against the current folder.
    const std::string& program = !options.program.empty() || argv.empty() ? options.program : argv[0];
    // An empty argv, or a program that is not absolute such as "tar", is refused with EINVAL;
    // program "/usr/bin/tar" with argv[0] "tar" runs that file, which sees "tar" as its name.
    if (argv.empty() || program.empty() || program[0] != '/')
    {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args = PointersTo(argv);
    using Environment = SpawnOptions::Environment;
    // The child's environment pointers point into these strings, so `entries` must live until
    // posix_spawn returns; with Inherited it stays empty.
    const std::vector<std::string> entries =
        options.environment == Environment::Given   ? options.givenEnvironment
        : options.environment == Environment::Clean ? CleanEnvironment()
                                                    : std::vector<std::string>();
    std::vector<char*> env = PointersTo(entries);
    char* const* childEnvironment = options.environment == Environment::Inherited ? environ : env.data();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 loses close-on-exec, so a pipe end opened with O_CLOEXEC still reaches
    // the child.
    if (options.stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdinFd, STDIN_FILENO);
    if (options.stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, STDOUT_FILENO);
    if (options.stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stderrFd, STDERR_FILENO);
    // Whatever the caller has open (packages, pipes, sockets) is not the
    // child's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.newProcessGroup)
    {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }

    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), childEnvironment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, so it is copied there.
    if (error != 0)
    {
        errno = error;
        return -1;
    }
    return pid;
}

int Wait(pid_t pid)
{
    int status = 0;
    for (;;)
    {
        // Retries only after a signal interrupts the wait; any other failure gives -1.
        if (waitpid(pid, &status, 0) == pid)
            return status;
        if (errno != EINTR)
            return -1;
    }
}

int Run(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    const pid_t pid = Spawn(argv, options);
    if (pid < 0)
        return -1;
    return Wait(pid);
}

int RunReadingLines(const std::vector<std::string>& argv, SpawnOptions options, bool withErrors,
                    const std::function<void(const std::string& line)>& onLine)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    options.stdoutFd = pipeFds[1];
    if (withErrors)
        options.stderrFd = pipeFds[1];
    const pid_t pid = Spawn(argv, options);
    // The parent closes its write end at once, so read sees end of file once the child and
    // whatever it started have closed theirs.
    close(pipeFds[1]);
    if (pid < 0)
    {
        close(pipeFds[0]);
        return -1;
    }
    std::string pending;
    char buffer[4096];
    for (;;)
    {
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::string::size_type start = 0;
        std::string::size_type end;
        // Example: reads of "ab\ncd" then "e\n" give "ab", then "cde"; the unended "cd" waits in
        // pending.
        while ((end = pending.find('\n', start)) != std::string::npos)
        {
            onLine(pending.substr(start, end - start));
            start = end + 1;
        }
        pending.erase(0, start);
        // An unended run of 150 KiB goes out as two 64 KiB pieces, leaving 22 KiB pending.
        while (pending.size() >= kMaxOutputLine)
        {
            onLine(pending.substr(0, kMaxOutputLine));
            pending.erase(0, kMaxOutputLine);
        }
    }
    if (!pending.empty())
        onLine(pending);
    close(pipeFds[0]);
    return Wait(pid);
}

std::string DescribeWaitStatus(int status)
{
    if (status == -1)
        return "could not be started";
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with wait status " + std::to_string(status);
}

std::string FindProgram(std::initializer_list<const char*> candidates)
{
    for (const char* candidate : candidates)
    {
        struct stat info
        {
        };
        // stat follows symbolic links, so a link to an executable file counts; access checks with
        // the real user and group ids.
        if (stat(candidate, &info) == 0 && S_ISREG(info.st_mode) && access(candidate, X_OK) == 0)
            return candidate;
    }
    return std::string();
}

} // namespace Platform
} // namespace Norvale
