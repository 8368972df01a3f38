#pragma once

// Running outside programs from the stand-ins: an argument vector, no shell,
// a known environment and no inherited descriptors beyond 0, 1 and 2.
// Plain functions with no shared state; any thread may call them.

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace Norvale
{
namespace Standins
{

struct SpawnOptions
{
    // Descriptors given to the child as its standard input and output; -1
    // keeps the parent's.
    int stdinFd = -1;
    int stdoutFd = -1;
    // Keep the caller's environment (for programs of the user's desktop
    // session); otherwise the child gets CleanEnvironment().
    bool inheritEnvironment = false;
};

// The environment every system tool is run with: a fixed search path (tar
// finds its compressors there) and the C locale, nothing from the caller.
std::vector<std::string> CleanEnvironment();

// Starts argv[0], which must be an absolute path, with argv. Returns the
// child's id, or -1 (errno set) when it could not be started.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = SpawnOptions());

// Waits for a child; returns its raw wait status, -1 on failure.
int Wait(pid_t pid);

// Spawn and Wait together: the raw wait status, or -1 when the program could
// not be started.
int Run(const std::vector<std::string>& argv, const SpawnOptions& options = SpawnOptions());

// The first of the candidates that is an executable regular file; empty when
// there is none.
std::string FindProgram(std::initializer_list<const char*> candidates);

// "exited with N", "killed by signal N" or "could not be started".
std::string DescribeWaitStatus(int status);

// The path made absolute against the current folder (no link is resolved).
std::string MakeAbsolute(const std::string& path);

} // namespace Standins
} // namespace Norvale
