#pragma once

// Running other programs. Every program that the library, the stand-ins and
// the privileged helper start goes through here, so the rule for it lives in
// one place: an argument vector with no shell in between, a known
// environment, and no descriptor of the caller's beyond the child's standard
// input, output and error. Plain functions with no shared state; any thread
// may call them.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace Norvale
{
namespace Platform
{

// How a child is started. An option a caller does not set keeps its default,
// so that a new one (a user and groups to run as, a time limit) changes no
// existing caller.
struct SpawnOptions
{
    enum class Environment
    {
        Clean,     // CleanEnvironment(): what every system tool is run with
        Inherited, // the caller's own (for programs of the user's desktop session)
        Given,     // exactly givenEnvironment ("NAME=value" entries)
    };

    // Descriptors given to the child as its standard input, output and
    // error; -1 keeps the parent's.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // The program file to run when it is not argv[0] (which the program then
    // sees as its name); an absolute path as well.
    std::string program;
    Environment environment = Environment::Clean;
    std::vector<std::string> givenEnvironment;
    // The child leads a process group of its own, so that it can be
    // signalled together with whatever it starts.
    bool newProcessGroup = false;
};

// The environment every system tool is run with: a fixed search path (tar
// finds its compressors there) and the C locale, nothing from the caller.
std::vector<std::string> CleanEnvironment();

// Starts argv[0] (or options.program), which must be an absolute path, with
// argv. Returns the child's id, or -1 (errno set) when it could not be started.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = SpawnOptions());

// Waits for a child to end; returns its raw wait status, -1 on failure.
int Wait(pid_t pid);

// Spawn and Wait together: the raw wait status, or -1 when the program could
// not be started.
int Run(const std::vector<std::string>& argv, const SpawnOptions& options = SpawnOptions());

// Run with the child's standard output read by the caller: each line, without
// its end, goes to `onLine` on the caller's thread as it comes (a last line
// without an end too, and a line longer than kMaxOutputLine bytes in pieces of
// that size). With `withErrors` the child's standard error goes into the same
// lines; otherwise it is options.stderrFd as with Run. The raw wait status, or
// -1 when the program could not be started.
constexpr std::size_t kMaxOutputLine = 64 * 1024;
int RunReadingLines(const std::vector<std::string>& argv, SpawnOptions options, bool withErrors,
                    const std::function<void(const std::string& line)>& onLine);

// "exited with N", "killed by signal N" or "could not be started" (for -1).
std::string DescribeWaitStatus(int status);

// The first of the candidates that is an executable regular file; empty when
// there is none.
std::string FindProgram(std::initializer_list<const char*> candidates);

} // namespace Platform
} // namespace Norvale
