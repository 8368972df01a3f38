#pragma once

// A program run as a child of the test for as long as the object lives (a
// server, the helper, the updater under test), started through the platform's
// process runner: no shell, standard input from /dev/null, standard output
// and error to files, and a process group of its own. When the object goes,
// the child is stopped (SIGTERM, then SIGKILL) with whatever it left running
// in its group, and reaped. A child seen to end by itself (Running(), Wait())
// is reaped at once: what it handed on to children of its own may go on, as
// it would after any command. Test thread only.
//
//   testsupport::ChildProcess server({"/usr/sbin/nginx", "-c", conf});
//   ASSERT_TRUE(server.Started());
//   ...
//   EXPECT_EQ(server.Stop(), 0) << server.Err();

#include "tests/support/TestSupport.h"

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport
{

class ChildProcess
{
public:
    struct Options
    {
        // Entries changed in this process's environment for the child:
        // "NAME=value" sets a variable, a plain "NAME" removes it.
        std::vector<std::string> extraEnv;
        // When given, standard output and error are both appended to this
        // file; otherwise each goes to a file of the object's own (Out(), Err()).
        boost::filesystem::path log;
        // When given, standard input comes from this file instead of /dev/null.
        boost::filesystem::path input;
    };

    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The program could be started (a relative argv[0] is taken from the
    // current folder, never from the search path); when not, Err() (or the
    // log) says why.
    bool Started() const { return mStarted; }
    // Still running; false once it has ended (its exit status is then known).
    bool Running();
    // Waits for it to end by itself; false when it still runs after the time-out.
    bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Asks it to end with SIGTERM and kills it when it has not ended within
    // the grace time; what it left running in its group is killed too.
    // Returns ExitStatus().
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    // Kills it at once, with whatever it left running in its group.
    void Kill();

    // The exit status, or -1 while it runs, when it ended by a signal or was
    // never started.
    int ExitStatus() const { return mExitStatus; }
    // The signal that ended it, or 0.
    int Signal() const { return mSignal; }
    // What it wrote to its standard output and error so far (empty with a log).
    std::string Out() const;
    std::string Err() const;

private:
    // Whether it has ended; `reap` reaps it then. Until it is reaped its
    // process group keeps its id, so that the group can be signalled safely.
    bool Ended(bool reap);

    TempDir mDir;
    pid_t mPid = -1; // until reaped
    bool mStarted = false;
    bool mEnded = false;
    int mExitStatus = -1;
    int mSignal = 0;
};

// Starts a server program as a child and waits (up to 30 s) until it accepts
// connections on 127.0.0.1 at port. Null, with the reason in problem (which
// calls it name), when it exited or never accepted. Test thread only.
std::unique_ptr<ChildProcess> StartListening(const std::vector<std::string>& argv,
                                             const ChildProcess::Options& options, int port,
                                             const std::string& name, std::string& problem);

// A server started on a port of its own: StartListening on a port that was
// free a moment ago, after `configure` has written the server's settings for
// that port and returned its command line. A port taken meanwhile by another
// program costs another try on another port (five in all). Null process, with
// the reason in problem, when every try failed. Test thread only.
struct ListeningServer
{
    std::unique_ptr<ChildProcess> process;
    int port = 0;
};
ListeningServer StartOnAFreePort(const std::function<std::vector<std::string>(int port)>& configure,
                                 const ChildProcess::Options& options, const std::string& name,
                                 std::string& problem);

} // namespace testsupport
