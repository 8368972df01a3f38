/*
 * Starts outside programs with posix_spawn and waits for them. Spawn builds null-terminated
 * argument and environment arrays of pointers into strings that must live until posix_spawn
 * returns. Run chains Spawn and Wait. DescribeWaitStatus turns Wait's result, including its -1,
 * into text.
 */
#include "StandinProcess.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Passed to the child only when inheritEnvironment is set.
extern char** environ;

namespace Norvale
{
namespace Standins
{

std::vector<std::string> CleanEnvironment()
{
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
}

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    // posix_spawn does not search PATH, so a relative name would resolve against the current
    // folder; only absolute paths are accepted.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // Kept alive until posix_spawn returns, because env points into these strings.
    const std::vector<std::string> clean = CleanEnvironment();
    std::vector<char*> env;
    for (const std::string& entry : clean)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they were added. A chosen descriptor such as 5 is
    // therefore copied onto 0 before the close-from-3 action closes the original.
    if (options.stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdinFd, STDIN_FILENO);
    if (options.stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, STDOUT_FILENO);
    // Whatever the caller has open (the package, pipes, sockets) is not the
    // child's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(),
                                  options.inheritEnvironment ? environ : env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, so it is copied for callers.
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
        // Retried only on EINTR; any other failure, such as no such child, gives -1.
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

std::string FindProgram(std::initializer_list<const char*> candidates)
{
    for (const char* candidate : candidates)
    {
        struct stat info
        {
        };
        // stat follows links, so a link to an executable regular file also counts.
        if (stat(candidate, &info) == 0 && S_ISREG(info.st_mode) && access(candidate, X_OK) == 0)
            return candidate;
    }
    return std::string();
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

std::string MakeAbsolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    // The join is purely textual: "x" in "/" gives "/x", and "a/../b" in "/tmp" gives
    // "/tmp/a/../b". If getcwd fails, the path is returned unchanged.
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr)
        return path;
    std::string base(buffer);
    if (base != "/")
        base += '/';
    return base + path;
}

} // namespace Standins
} // namespace Norvale
