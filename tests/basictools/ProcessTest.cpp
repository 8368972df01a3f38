// The process runner of the platform seam, with real programs: what a child
// gets (arguments, environment, descriptors, process group) and what the
// caller learns of its end.

#include "basictools/platform/Process.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace Platform = Norvale::Platform;
using testsupport::Lines;
using Environment = Platform::SpawnOptions::Environment;

namespace
{

// Runs argv with its standard output going to a file; the wait status and
// what it wrote.
std::pair<int, std::string> RunCapturing(const std::vector<std::string>& argv,
                                         Platform::SpawnOptions options = Platform::SpawnOptions())
{
    // The file is opened close-on-exec yet still reaches the child, because it is handed to Run as
    // stdoutFd; Run returns the child's wait status, and the output is read only after that.
    testsupport::TempDir dir;
    const std::string file = (dir / "out").string();
    const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    options.stdoutFd = out;
    const int status = Platform::Run(argv, options);
    close(out);
    return {status, testsupport::ReadFile(file)};
}

// given is the list used in Given mode; Clean ignores it, as the clean case's IGNORED=1 shows.
struct EnvironmentCase
{
    const char* name;
    Environment environment;
    std::vector<std::string> given;
    // What the child sees, sorted; empty when it sees the caller's own.
    std::vector<std::string> expected;
};

void PrintTo(const EnvironmentCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProcessEnvironment : public ::testing::TestWithParam<EnvironmentCase>
{
protected:
    // Puts a marker in the test's own environment so that Inherited can be told apart from Clean
    // and Given, which must not show it; TearDown removes it so other tests are unaffected.
    void SetUp() override { setenv("UPDATER_PROCESS_TEST", "from the caller", 1); }
    void TearDown() override { unsetenv("UPDATER_PROCESS_TEST"); }
};

TEST_P(ProcessEnvironment, ChildSeesExactlyItsEnvironment)
{
    const EnvironmentCase& c = GetParam();
    Platform::SpawnOptions options;
    options.environment = c.environment;
    options.givenEnvironment = c.given;
    const auto [status, out] = RunCapturing({"/usr/bin/env"}, options);
    ASSERT_EQ(status, 0);
    std::vector<std::string> seen = Lines(out);
    std::sort(seen.begin(), seen.end());
    // With the caller's environment only the marker is checked, since the rest varies by machine.
    if (c.environment == Environment::Inherited)
    {
        EXPECT_NE(std::find(seen.begin(), seen.end(), "UPDATER_PROCESS_TEST=from the caller"), seen.end())
            << out;
    }
    else
    {
        EXPECT_EQ(seen, c.expected);
    }
}

// Clean gives exactly LC_ALL=C and a fixed PATH; Given passes exactly the list, and an empty list
// leaves the child with no variables at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessEnvironment,
    ::testing::Values(
        EnvironmentCase{
            "clean", Environment::Clean, {"IGNORED=1"}, {"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}},
        EnvironmentCase{"inherited", Environment::Inherited, {}, {}},
        EnvironmentCase{"given", Environment::Given, {"B=two words", "A=1"}, {"A=1", "B=two words"}},
        EnvironmentCase{"givenEmpty", Environment::Given, {}, {}}),
    [](const ::testing::TestParamInfo<EnvironmentCase>& info) { return std::string(info.param.name); });

// Each argument reaches printf as one argv entry, unchanged, with no shell quoting, substitution,
// separators or globs; the witness file would exist only if a shell had run the $(touch) text.
TEST(Process, ArgumentsReachTheChildAsTheyAreWithoutAShell)
{
    testsupport::TempDir dir;
    const std::string witness = (dir / "witness").string();
    const std::vector<std::string> arguments = {"two words", "", "$(touch " + witness + ")", "`id`", "a;b",
                                                "'q\"",      "*"};
    std::vector<std::string> argv = {"/usr/bin/printf", "%s\\n"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto [status, out] = RunCapturing(argv);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Lines(out), arguments);
    EXPECT_FALSE(boost::filesystem::exists(witness));
}

// program chooses the file that is executed while argv[0] stays the name the child sees, as $0
// shows; a relative program path is refused with -1.
TEST(Process, TheProgramFileCanBeOtherThanItsName)
{
    Platform::SpawnOptions options;
    options.program = "/bin/sh";
    const auto [status, out] = RunCapturing({"given-name", "-c", "echo \"$0\""}, options);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "given-name\n");

    options.program = "bin/sh";
    EXPECT_EQ(Platform::Run({"/bin/sh", "-c", "exit 0"}, options), -1);
}

// /proc/self/fd in the child lists its open descriptors. test -e exits 1, seen as wait status 1 <<
// 8, for the descriptor left open without close-on-exec, and exits 0 for 0, 1 and 2. So the child
// keeps only the standard three.
TEST(Process, ChildKeepsOnlyItsStandardDescriptors)
{
    testsupport::TempDir dir;
    // Opened without close-on-exec, as a careless caller might.
    const int secret = open((dir / "secret").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(secret, 3);
    const auto present = [](int fd) {
        return Platform::Run({"/usr/bin/test", "-e", "/proc/self/fd/" + std::to_string(fd)});
    };
    EXPECT_EQ(present(secret), 1 << 8);
    for (const int standard : {0, 1, 2})
        EXPECT_EQ(present(standard), 0) << standard;
    close(secret);
}

// The file is close-on-exec in the caller, yet cat reads it, so stdinFd becomes the child's
// standard input.
TEST(Process, StandardInputComesFromTheGivenDescriptor)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "in", "given input\n");
    const int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    Platform::SpawnOptions options;
    options.stdinFd = in;
    const auto [status, out] = RunCapturing({"/bin/cat"}, options);
    close(in);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "given input\n");
}

// For each case Spawn returns -1 with errno set and Run returns -1; the program must be an
// absolute path to an executable file, and the search path is not consulted. DescribeWaitStatus
// reports -1 as not started.
TEST(Process, RefusesWhatItCannotStart)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "not-executable", "#!/bin/sh\n");
    const struct
    {
        const char* name;
        std::vector<std::string> argv;
    } cases[] = {
        {"no argument vector", {}},
        {"empty program", {""}},
        {"relative program", {"bin/true"}},
        {"program on the search path", {"true"}},
        {"missing program", {(dir / "missing").string()}},
        {"not executable", {(dir / "not-executable").string()}},
        {"a folder", {dir.Path().string()}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(Platform::Spawn(c.argv), -1);
        EXPECT_NE(errno, 0);
        EXPECT_EQ(Platform::Run(c.argv), -1);
    }
    EXPECT_EQ(Platform::DescribeWaitStatus(-1), "could not be started");
}

TEST(Process, DescribesHowTheChildEnded)
{
    // The shell kills itself through $$, so the wait status carries the signal, 9 or 15, instead
    // of an exit code.
    const struct
    {
        const char* script;
        std::string description;
    } cases[] = {
        {"exit 0", "exited with 0"},
        {"exit 3", "exited with 3"},
        {"kill -9 $$", "killed by signal 9"},
        {"kill -TERM $$", "killed by signal 15"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(Platform::DescribeWaitStatus(Platform::Run({"/bin/sh", "-c", c.script})), c.description);
    }
}

TEST(Process, ChildCanLeadAProcessGroupOfItsOwn)
{
    // With newProcessGroup the child's group id equals its own pid; otherwise it shares the test's
    // group. Each child is killed and reaped with Wait so no sleep outlives the test.
    for (const bool own : {false, true})
    {
        SCOPED_TRACE(own);
        Platform::SpawnOptions options;
        options.newProcessGroup = own;
        const pid_t pid = Platform::Spawn({"/bin/sleep", "60"}, options);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(getpgid(pid), own ? pid : getpgrp());
        kill(pid, SIGKILL);
        const int status = Platform::Wait(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
}

// Candidates are tried in order and the first executable regular file is taken: the missing path,
// the folder and the non-executable file are passed over, so tool wins before /bin/sh. No match,
// or no candidates, gives an empty string.
TEST(Process, FindProgramTakesTheFirstExecutableFile)
{
    testsupport::TempDir dir;
    const std::string plain = (dir / "plain").string();
    const std::string tool = (dir / "tool").string();
    testsupport::WriteFile(plain, "x");
    testsupport::WriteFile(tool, "#!/bin/sh\n");
    chmod(tool.c_str(), 0755);
    const std::string missing = (dir / "missing").string();
    const std::string folder = dir.Path().string();

    EXPECT_EQ(
        Platform::FindProgram({missing.c_str(), folder.c_str(), plain.c_str(), tool.c_str(), "/bin/sh"}),
        tool);
    EXPECT_EQ(Platform::FindProgram({missing.c_str(), folder.c_str(), plain.c_str()}), "");
    EXPECT_EQ(Platform::FindProgram({}), "");
}

} // namespace
