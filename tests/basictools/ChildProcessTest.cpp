// The tests' child process (and RunProcess, built on it) with real programs:
// where its output goes, its environment, how it is stopped, and what becomes
// of what it started.

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using testsupport::ChildProcess;

namespace
{

// Whether a process is gone (an unreaped zombie counts as gone: it runs no more).
bool Gone(const std::string& pid)
{
    // An empty read means /proc has no entry for the pid. The state letter follows the last ')'
    // because the command name in parentheses may itself contain ')', so ") Z" marks a zombie.
    const std::string stat = testsupport::ReadFile("/proc/" + pid + "/stat");
    const std::string::size_type end = stat.rfind(')');
    return stat.empty() || (end != std::string::npos && stat.compare(end, 3, ") Z") == 0);
}

std::string FirstLine(const std::string& text)
{
    // When there is no newline, find returns npos and substr keeps the whole text.
    return text.substr(0, text.find('\n'));
}

TEST(ChildProcess, OutputAndErrorGoToFilesOfTheirOwn)
{
    ChildProcess child({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.Wait());
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.ExitStatus(), 4);
    // Signal is 0 when the child ended by exiting rather than by a signal.
    EXPECT_EQ(child.Signal(), 0);
    EXPECT_EQ(child.Out(), "out\n");
    EXPECT_EQ(child.Err(), "err\n");
}

TEST(ChildProcess, ALogTakesBothAndIsAppendedTo)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "log", "before\n");
    ChildProcess::Options options;
    // With a log set, both streams are appended to it in the order written, after what it already
    // held, and Out and Err stay empty.
    options.log = dir / "log";
    ChildProcess child({"/bin/sh", "-c", "echo out; echo err >&2"}, options);
    ASSERT_TRUE(child.Wait());
    EXPECT_EQ(child.ExitStatus(), 0);
    EXPECT_EQ(testsupport::ReadFile(dir / "log"), "before\nout\nerr\n");
    EXPECT_EQ(child.Out(), "");
    EXPECT_EQ(child.Err(), "");
}

TEST(ChildProcess, EnvironmentIsOursWithTheChanges)
{
    setenv("UPDATER_CHILD_KEPT", "kept", 1);
    setenv("UPDATER_CHILD_REMOVED", "present", 1);
    setenv("UPDATER_CHILD_CHANGED", "old", 1);
    ChildProcess::Options options;
    // An entry without '=' removes the variable, NAME=value sets or overrides it, and only the
    // first '=' splits, so UPDATER_CHILD_ADDED gets "a=b".
    options.extraEnv = {"UPDATER_CHILD_REMOVED", "UPDATER_CHILD_CHANGED=new", "UPDATER_CHILD_ADDED=a=b"};
    ChildProcess child({"/usr/bin/env"}, options);
    ASSERT_TRUE(child.Wait());
    // The leading newline lets every expected variable, the first one included, be matched as a
    // whole line.
    const std::string out = "\n" + child.Out();
    for (const char* expected :
         {"\nUPDATER_CHILD_KEPT=kept\n", "\nUPDATER_CHILD_CHANGED=new\n", "\nUPDATER_CHILD_ADDED=a=b\n"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << out;
    EXPECT_EQ(out.find("UPDATER_CHILD_REMOVED"), std::string::npos) << out;
    EXPECT_EQ(out.find("UPDATER_CHILD_CHANGED=old"), std::string::npos) << out;
    // Cleans up so later tests inherit none of these; UPDATER_CHILD_ADDED only ever existed in the
    // child.
    for (const char* name : {"UPDATER_CHILD_KEPT", "UPDATER_CHILD_REMOVED", "UPDATER_CHILD_CHANGED"})
        unsetenv(name);
}

// One way a child reacts to SIGTERM, with the outcome Stop must report: exitStatus is -1 when the
// child died by a signal, and signal then names it.
struct StopCase
{
    const char* name;
    // Prints "ready" once it is set up to receive SIGTERM.
    const char* script;
    int exitStatus;
    int signal;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChildProcessStop : public ::testing::TestWithParam<StopCase>
{
};

TEST_P(ChildProcessStop, TermsThenKills)
{
    const StopCase& c = GetParam();
    ChildProcess child({"/bin/sh", "-c", c.script});
    // Waiting for "ready" makes sure the trap is installed before SIGTERM is sent; otherwise the
    // shell could die by the default action and the case would test nothing.
    ASSERT_TRUE(testsupport::WaitFor([&] { return child.Out() == "ready\n"; })) << child.Err();
    const auto start = std::chrono::steady_clock::now();
    // Stop sends SIGTERM, allows the 500 ms grace time, then sends SIGKILL, and returns the exit
    // status.
    EXPECT_EQ(child.Stop(std::chrono::milliseconds(500)), c.exitStatus);
    EXPECT_EQ(child.ExitStatus(), c.exitStatus);
    EXPECT_EQ(child.Signal(), c.signal);
    EXPECT_FALSE(child.Running());
    // A child that ignores SIGTERM gets the whole grace time before SIGKILL.
    if (c.signal == SIGKILL)
    {
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
    // A second stop changes nothing.
    EXPECT_EQ(child.Stop(), c.exitStatus);
    EXPECT_EQ(child.Signal(), c.signal);
}

// exitsCleanlyOnTerm ends with status 0 from its trap, so no signal is reported; ignoresTerm sets
// an empty trap, so only the SIGKILL after the grace time ends it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildProcessStop,
    ::testing::Values(
        StopCase{"endsOnTerm", "echo ready; exec sleep 60", -1, SIGTERM},
        StopCase{"exitsCleanlyOnTerm", "trap 'exit 0' TERM; echo ready; while :; do sleep 0.1; done", 0, 0},
        StopCase{"ignoresTerm", "trap '' TERM; echo ready; while :; do sleep 0.1; done", -1, SIGKILL}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST(ChildProcess, WhatItStartedGoesWhenItIsStoppedOrKilled)
{
    for (const bool stopped : {true, false})
    {
        SCOPED_TRACE(stopped ? "stopped" : "killed");
        // The shell leads the group and waits for its background child.
        ChildProcess child({"/bin/sh", "-c", "sleep 60 & echo $!; wait"});
        ASSERT_TRUE(testsupport::WaitFor([&] { return child.Out().find('\n') != std::string::npos; }));
        const std::string background = FirstLine(child.Out());
        if (stopped)
        {
            child.Stop();
            EXPECT_EQ(child.Signal(), SIGTERM);
        }
        else
        {
            child.Kill();
            EXPECT_EQ(child.Signal(), SIGKILL);
        }
        // Ending the shell is not enough: the background sleep must be gone too, or it would
        // linger for 60 seconds.
        EXPECT_TRUE(testsupport::WaitFor([&] { return Gone(background); })) << background;
    }
}

TEST(ChildProcess, WhatItHandedOnGoesOnAfterItEndedByItself)
{
    std::string background;
    {
        ChildProcess child({"/bin/sh", "-c", "sleep 60 & echo $!"});
        ASSERT_TRUE(child.Wait());
        EXPECT_EQ(child.ExitStatus(), 0);
        background = FirstLine(child.Out());
        ASSERT_FALSE(background.empty());
    }
    // When the shell exits by itself, its background sleep keeps running even after the
    // ChildProcess object is gone.
    EXPECT_FALSE(Gone(background));
    // The test ends the sleep itself so nothing outlives the run.
    kill(std::atoi(background.c_str()), SIGKILL);
    EXPECT_TRUE(testsupport::WaitFor([&] { return Gone(background); })) << background;
}

TEST(ChildProcess, ARelativeProgramIsTakenFromTheCurrentFolderUnderItsOwnName)
{
    testsupport::TempDir dir;
    boost::filesystem::create_symlink("/bin/sh", dir / "shell");
    const std::string relative = "./" + boost::filesystem::relative(dir / "shell").string();
    // The program is a relative path starting with "./"; $0 shows the child gets it unchanged as
    // argv[0], not resolved to /bin/sh.
    ChildProcess child({relative, "-c", "echo \"$0\""});
    ASSERT_TRUE(child.Wait()) << child.Err();
    EXPECT_EQ(child.ExitStatus(), 0) << child.Err();
    EXPECT_EQ(child.Out(), relative + "\n");
}

TEST(ChildProcess, AProgramThatCannotStartSaysWhy)
{
    // Cannot be started: Started and Running are false, a zero wait returns at once, Stop returns
    // -1, and Err explains why.
    ChildProcess child({"relative/program"});
    EXPECT_FALSE(child.Started());
    EXPECT_FALSE(child.Running());
    EXPECT_TRUE(child.Wait(std::chrono::milliseconds(0)));
    EXPECT_EQ(child.Stop(), -1);
    EXPECT_EQ(child.Signal(), 0);
    EXPECT_EQ(child.Err().rfind("cannot start relative/program: ", 0), 0u) << child.Err();
}

TEST(RunProcess, ReturnsTheOutcomeOrKillsAfterTheTimeOut)
{
    // Without a timeout argument the process runs to its end, and the result carries its status
    // and both streams.
    const testsupport::ProcessResult done =
        testsupport::RunProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_FALSE(done.timedOut);
    EXPECT_EQ(done.exitStatus, 3);
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.out, "out\n");
    EXPECT_EQ(done.err, "err\n");

    const testsupport::ProcessResult hung =
        testsupport::RunProcess({"/bin/sh", "-c", "echo started; sleep 60"}, {}, std::chrono::seconds(1));
    EXPECT_TRUE(hung.timedOut);
    EXPECT_EQ(hung.exitStatus, -1);
    EXPECT_EQ(hung.signal, SIGKILL);
    EXPECT_EQ(hung.out, "started\n");
}

} // namespace
