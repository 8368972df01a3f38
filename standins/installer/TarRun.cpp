/*
 * Runs tar on the package, feeding the package descriptor as its standard input and reading its
 * standard output back through a pipe. That output is split at newlines, and each line is handed
 * to onLine. The return value is Platform::Wait's status, or -1 when the rewind, the pipe or the
 * spawn fails.
 */
#include "standins/installer/TarRun.h"

#include "basictools/platform/Process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Norvale
{
namespace PackageInstaller
{

int RunTar(std::vector<std::string> argv, const std::string& compression, int packageFd,
           const std::function<void(const std::string& line)>& onLine)
{
    if (!compression.empty())
        argv.push_back(compression);
    // The package is rewound, so every run reads the archive from its start, whatever was read
    // from it before.
    if (lseek(packageFd, 0, SEEK_SET) != 0)
        return -1;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    Platform::SpawnOptions options;
    options.stdinFd = packageFd;
    options.stdoutFd = pipeFds[1];
    const pid_t pid = Platform::Spawn(argv, options);
    // The parent's write end is closed, so the read below sees end of file once the child closes
    // its end.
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
        std::string::size_type end;
        while ((end = pending.find('\n')) != std::string::npos)
        {
            onLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    // A last line without a newline is still delivered.
    if (!pending.empty())
        onLine(pending);
    close(pipeFds[0]);
    return Platform::Wait(pid);
}

} // namespace PackageInstaller
} // namespace Norvale
