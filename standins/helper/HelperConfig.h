#pragma once

// What the privileged helper runs, and for whom: read once from its own
// command line at start, never from a request or the environment. Built on the
// main thread before anything is served; read-only afterwards.

#include <set>
#include <string>
#include <sys/types.h>

namespace Norvale
{
namespace Helper
{

struct HelperConfig
{
    std::string installer;  // the package installer program (absolute)
    std::string targetRoot; // given to the installer as its target
    std::set<uid_t> allowedUids;
    std::string socketDir; // where the service's socket is made
    std::string mountBase; // packages are accepted only from under here
    std::string workDir;   // root-only folder for the copies of the packages
    int idleTimeoutSeconds = 30;
};

// The usage text of the program.
std::string Usage();

// Fills `config` from argv. False with a reason in `error` for an unknown
// option, a missing or unusable value.
bool ParseCommandLine(int argc, char** argv, HelperConfig& config, std::string& error);

// Makes the work folder when it is missing and checks that only the helper's
// user can write to it or to any folder above it (a sticky folder such as /tmp
// is allowed above it). False with a reason otherwise.
bool PrepareWorkDir(const std::string& workDir, std::string& error);

// Checks that nobody but root (or the helper's user) can put anything in the
// socket folder: it must be theirs and closed to writing by group and others,
// sticky or not, and so must every folder above it (a sticky folder such as
// /tmp is allowed there). False with a reason otherwise.
bool CheckSocketDir(const std::string& socketDir, std::string& error);

} // namespace Helper
} // namespace Norvale
