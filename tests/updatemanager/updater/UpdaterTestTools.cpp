#include "UpdaterTestTools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace updatertest
{

const char* const kXdotool = "/usr/bin/xdotool";
const char* const kXprop = "/usr/bin/xprop";

namespace
{

void KillAndReap(pid_t& pid)
{
    if (pid <= 0)
        return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv)
{
    mPid = testsupport::SpawnProcess(argv, extraEnv, (mDir / "out").string(), (mDir / "err").string());
}

ChildProcess::~ChildProcess()
{
    Kill();
}

bool ChildProcess::Running()
{
    if (mPid <= 0)
        return false;
    int status = 0;
    const pid_t done = waitpid(mPid, &status, WNOHANG);
    if (done != mPid)
        return true;
    if (WIFEXITED(status))
        mExitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        mSignal = WTERMSIG(status);
    mPid = -1;
    return false;
}

bool ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    return testsupport::WaitFor([this] { return !Running(); }, timeout);
}

void ChildProcess::Kill()
{
    if (Running())
    {
        KillAndReap(mPid);
        mSignal = SIGKILL;
    }
}

std::string ChildProcess::Out() const
{
    return testsupport::ReadFile(mDir / "out");
}

std::string ChildProcess::Err() const
{
    return testsupport::ReadFile(mDir / "err");
}

XDisplay::XDisplay()
{
    for (const char* tool :
         {"/usr/bin/Xvfb", "/usr/bin/openbox", kXdotool, kXprop, "/usr/bin/xwd", "/usr/bin/convert"})
    {
        if (access(tool, X_OK) != 0)
        {
            mProblem = std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
            return;
        }
    }

    // Xvfb picks a free display number itself and writes it to this pipe.
    int fds[2];
    if (pipe(fds) != 0)
    {
        mProblem = "pipe failed";
        return;
    }
    mXvfb = testsupport::SpawnProcess({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                       "800x600x24", "-nolisten", "tcp", "-noreset"},
                                      {}, "/dev/null", "/dev/null", fds[1]);
    close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
    {
        pollfd poller{fds[0], POLLIN, 0};
        if (poll(&poller, 1, 100) <= 0)
            continue;
        char buffer[16];
        const ssize_t got = read(fds[0], buffer, sizeof(buffer));
        if (got <= 0)
            break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos)
    {
        mProblem = "Xvfb did not start";
        return;
    }
    mNumber = std::atoi(number.c_str());

    mWindowManager = testsupport::SpawnProcess({"/usr/bin/openbox"}, {EnvEntry()}, "/dev/null", "/dev/null");
    // xdotool can tell the current desktop only once a window manager runs.
    if (!testsupport::WaitFor(
            [this] {
                return Run({kXdotool, "get_desktop"}).exitStatus == 0;
            },
            std::chrono::seconds(30)))
        mProblem = "openbox did not start on display :" + std::to_string(mNumber);
}

XDisplay::~XDisplay()
{
    KillAndReap(mWindowManager);
    KillAndReap(mXvfb);
}

testsupport::ProcessResult XDisplay::Run(const std::vector<std::string>& argv) const
{
    return testsupport::RunProcess(argv, {EnvEntry()}, std::chrono::seconds(60));
}

std::string XDisplay::FindWindow(const std::string& title) const
{
    const testsupport::ProcessResult found =
        Run({kXdotool, "search", "--onlyvisible", "--name", "^" + title + "$"});
    std::istringstream lines(found.out);
    std::string first;
    std::getline(lines, first);
    return found.exitStatus == 0 ? first : std::string();
}

std::string XDisplay::Click(const std::string& window, int x, int y) const
{
    // "--" so that a negative y is not read as an option.
    const std::vector<std::vector<std::string>> steps = {
        {kXdotool, "mousemove", "--window", window, "--", std::to_string(x), std::to_string(y)},
        {kXdotool, "click", "1"}};
    for (const std::vector<std::string>& step : steps)
    {
        const testsupport::ProcessResult result = Run(step);
        if (result.exitStatus != 0)
            return step[1] + " failed (" + std::to_string(result.exitStatus) + "): " + result.err +
                   result.out;
    }
    return std::string();
}

std::string XDisplay::WindowState(const std::string& window) const
{
    const testsupport::ProcessResult result = Run({kXprop, "-id", window, "_NET_WM_STATE"});
    return result.exitStatus == 0 ? result.out : std::string();
}

bool XDisplay::Screenshot(const std::string& pngFile) const
{
    const std::string command =
        "/usr/bin/xwd -root -silent | /usr/bin/convert xwd:- -trim +repage '" + pngFile + "'";
    return Run({"/bin/sh", "-c", command}).exitStatus == 0;
}

} // namespace updatertest
