#pragma once

// One install of a package into its target, from its first check to its last
// entry in place; what it says goes to standard output (the progress the
// privileged helper's caller reads) and standard error. Main thread only.

#include <string>

namespace Norvale
{
namespace PackageInstaller
{

// The exit status of an install that failed (the stand-ins' kFailed).
constexpr int kFailed = 1;

// Installs `package` under the folder `rootArgument`; the exit status of the
// installer: 0 exactly when every member is in place, 1 (kFailed) when the
// install failed, and then the target is as it was. `removeListed`, when not
// empty, names a file of paths (each ended by a NUL byte) removed from the
// target within the same install, unless the package holds them; with an
// empty `package` they are all the install does (a product's removal).
// `journalFile`, when not empty, is made for the journal of the placement
// (installer/PlacementJournal.h): it must not exist, is removed when
// the install failed and was undone, and stays when the install succeeded,
// for the caller to record the install and then remove it.
int Install(const std::string& rootArgument, const std::string& package, bool allowSetuid,
            const std::string& removeListed = "", const std::string& journalFile = "");

} // namespace PackageInstaller
} // namespace Norvale
