/*
 * Runs a program as a child in its own process group, with stdin from a given file or /dev/null
 * and stdout and stderr sent to files under mDir or appended to a shared log. Ended checks the
 * child with waitid without reaping and records its exit code or signal. Running and Wait reap
 * once it has ended. Stop sends SIGTERM, allows a grace period, then Kill signals the group and
 * reaps. StartListening and StartOnAFreePort use this to wait until a server accepts connections
 * on a port.
 */
#include "tests/support/ChildProcess.h"

#include "basictools/platform/Process.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport
{

namespace
{

int OpenOutput(const boost::filesystem::path& path, bool append)
{
    // Appending lets several children share one log; truncating gives each run fresh out and err
    // files.
    return open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options()) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options)
{
    // Without a log, Out and Err read back mDir/out and mDir/err; with a log, both streams share
    // one appending descriptor.
    const bool ownFiles = options.log.empty();
    const int in = open(options.input.empty() ? "/dev/null" : options.input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = OpenOutput(ownFiles ? mDir / "out" : options.log, !ownFiles);
    const int err = ownFiles ? OpenOutput(mDir / "err", false) : out;

    Norvale::Platform::SpawnOptions spawn;
    spawn.stdinFd = in;
    spawn.stdoutFd = out;
    spawn.stderrFd = err;
    spawn.environment = Norvale::Platform::SpawnOptions::Environment::Given;
    spawn.givenEnvironment = Environment(options.extraEnv);
    spawn.newProcessGroup = true;
    // Started by a relative name, as from a shell, it still sees that name.
    if (!argv.empty() && !argv[0].empty() && argv[0][0] != '/')
        spawn.program = boost::filesystem::absolute(argv[0]).string();
    mPid = Norvale::Platform::Spawn(argv, spawn);
    mStarted = mPid > 0;
    // The spawn failure is written into the child's error output, so Err or the log shows why
    // nothing ran.
    if (!mStarted && err >= 0)
    {
        const std::string why =
            "cannot start " + (argv.empty() ? std::string() : argv[0]) + ": " + std::strerror(errno) + "\n";
        (void)!write(err, why.data(), why.size());
    }

    // The child holds its own copies by now; a shared err is skipped so the one descriptor is not
    // closed twice, and failed opens give -1, which is skipped.
    for (const int fd : {in, out, err == out ? -1 : err})
    {
        if (fd >= 0)
            close(fd);
    }
}

ChildProcess::~ChildProcess()
{
    Stop();
}

bool ChildProcess::Running()
{
    return !Ended(true);
}

bool ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    return WaitFor([this] { return Ended(true); }, timeout);
}

int ChildProcess::Stop(std::chrono::milliseconds grace)
{
    if (!Ended(false))
    {
        kill(mPid, SIGTERM);
        // Ended(false) records the status without reaping, so Kill below can still signal the
        // group and then reap.
        WaitFor([this] { return Ended(false); }, grace);
    }
    Kill();
    return mExitStatus;
}

void ChildProcess::Kill()
{
    if (mPid <= 0)
        return;
    // Not reaped yet, so the group still bears the child's id: this reaches
    // the child if it still runs, and what it started, but nobody else.
    kill(-mPid, SIGKILL);
    kill(mPid, SIGKILL);
    const int status = Norvale::Platform::Wait(mPid);
    // A status Ended already recorded is kept, and -1 from Wait leaves the fields untouched.
    if (!mEnded && status != -1)
    {
        if (WIFEXITED(status))
            mExitStatus = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            mSignal = WTERMSIG(status);
    }
    mEnded = true;
    mPid = -1;
}

bool ChildProcess::Ended(bool reap)
{
    if (mPid <= 0)
        return true;
    if (!mEnded)
    {
        // WNOWAIT: only looks, so that the caller decides when to reap.
        siginfo_t info{};
        int result = 0;
        do
            result = waitid(P_PID, static_cast<id_t>(mPid), &info, WEXITED | WNOHANG | WNOWAIT);
        while (result != 0 && errno == EINTR);
        // With WNOHANG, a zero si_pid means the child has not exited yet.
        if (result == 0 && info.si_pid == 0)
            return false;
        mEnded = true;
        // si_status is the exit code for CLD_EXITED and the signal number otherwise; if waitid
        // failed, the child still counts as ended with nothing recorded.
        if (result == 0 && info.si_code == CLD_EXITED)
            mExitStatus = info.si_status;
        else if (result == 0)
            mSignal = info.si_status;
    }
    if (reap)
    {
        Norvale::Platform::Wait(mPid);
        // With mPid at -1, later calls return early and Kill does nothing.
        mPid = -1;
    }
    return true;
}

std::string ChildProcess::Out() const
{
    return ReadFile(mDir / "out");
}

std::string ChildProcess::Err() const
{
    return ReadFile(mDir / "err");
}

std::unique_ptr<ChildProcess> StartListening(const std::vector<std::string>& argv,
                                             const ChildProcess::Options& options, int port,
                                             const std::string& name, std::string& problem)
{
    auto process = std::make_unique<ChildProcess>(argv, options);
    // The wait also ends if the child exits, so a failed start is reported at once instead of
    // after 30 seconds.
    const bool ready =
        WaitFor([&] { return !process->Running() || Accepts(port); }, std::chrono::seconds(30));
    if (!process->Running())
    {
        problem = name + " exited at start";
        return nullptr;
    }
    if (!ready)
    {
        problem = name + " did not accept connections";
        return nullptr;
    }
    return process;
}

ListeningServer StartOnAFreePort(const std::function<std::vector<std::string>(int port)>& configure,
                                 const ChildProcess::Options& options, const std::string& name,
                                 std::string& problem)
{
    ListeningServer server;
    // Each attempt takes a fresh port; if all five fail, process stays null and problem holds the
    // last failure.
    for (int attempt = 0; attempt < 5 && server.process == nullptr; ++attempt)
    {
        server.port = FreePort();
        server.process = StartListening(configure(server.port), options, server.port, name, problem);
    }
    return server;
}

} // namespace testsupport
