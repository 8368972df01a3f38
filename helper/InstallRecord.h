#pragma once

// The installed state as the helper keeps it (basictools/InstalledState.h):
// before an install, a package older than the version on record, or one that
// would overwrite another product's files, is refused; after one that
// succeeded, the record is written anew with the version, the key that signed
// it and every path the package placed, as it is in the target. An install
// that fails leaves the record as it was. Called by the helper's install
// worker, one request at a time.

#include "basictools/InstalledState.h"
#include "helper/HelperConfig.h"
#include "helper/PackageSignature.h"
#include "helper/TargetOwners.h"
#include "installer/TarListing.h"

#include <string>
#include <vector>

namespace Norvale
{
namespace Helper
{

// False with `why`, the rest of the sentence "the package PATH ...", when the
// signed version is below the one of `installed`, its product's record (null
// when none of its versions is on record). The same version installs again
// (a repair).
bool CheckNotOlder(const SignedRelease& release, const InstalledState::Record* installed, std::string& why);

// The paths a package holds, relative to the target, in the order tar lists
// them, each once, and its members as tar lists them (for the installer's
// checks); `problem` says why there are none when the package cannot be
// listed.
struct PackagePaths
{
    bool listed = false;
    std::vector<std::string> paths;
    std::vector<PackageInstaller::Member> members;
    std::string problem;
};

// The paths the package (the copy `package`) holds: listed once for every
// check of a request that needs them, since each listing reads all of it.
PackagePaths ListPackage(const std::string& package);

// Every record in the state folder but the one of `sku`; false with the
// reason of the first that cannot be read.
bool OtherRecords(const std::string& stateDir, const std::string& sku,
                  std::vector<InstalledState::Record>& records, std::string& problem);

// False with `why` (as CheckNotOlder's) when an entry that the package (its
// paths `listed`) places is a file or link that another product placed
// (`owners`), as a package manager refuses a file conflict: one product must
// not overwrite another's files. Paths are compared as the entries they reach
// in the target, and none may pass through another product's link. Folders
// are shared.
bool CheckOwners(const SignedRelease& release, const PackagePaths& listed, TargetOwners& owners,
                 std::string& why);

// What the product's version on record (`installed`) placed that the
// package (its paths `listed`) no longer holds, as the entries they reach in
// the target: the files and links still as they were placed go to `remove`,
// for the installer to remove within the same install; one line for each
// that changed since, or that another product placed (`owners`), goes to
// `kept`. Nothing without a record or when the package cannot be listed.
void FindRemovals(const HelperConfig& config, const InstalledState::Record* installed,
                  const PackagePaths& listed, TargetOwners& owners, std::vector<std::string>& remove,
                  std::vector<std::string>& kept);

// The removals a delta decided on (`remove`, paths that `installed`, its
// product's record, placed) as the entries they reach in the target: one
// that another product placed (`owners`), or that lies through its link,
// leaves `remove` for a line in `kept`.
void KeepOthersEntries(const InstalledState::Record& installed, TargetOwners& owners,
                       std::vector<std::string>& remove, std::vector<std::string>& kept);

// The record that `release` gets once its package (its paths `listed`) is in
// place, as far as it is known before: the version, the key and the paths
// the package holds, without what they hold. Without paths, and
// `pathsProblem` saying why, when the package cannot be listed.
InstalledState::Record PlannedRecord(const SignedRelease& release, const PackagePaths& listed,
                                     std::string& pathsProblem);

// Writes the record `planned` (a PlannedRecord) after its package was
// installed: each of its paths described as it now is under the target root.
// When a path is not in the target, the record holds the version without
// paths and `pathsProblem` says why. False with the reason when the record
// could not be written.
bool RecordPlaced(const HelperConfig& config, InstalledState::Record planned, std::string& pathsProblem,
                  std::string& problem);

// Writes `planned` as RecordPlaced does, but a regular file that has the size
// `planned` gives it keeps the SHA-256 `planned` gives it, unread: for an
// install whose every file's bytes were checked before and after it was
// built (a delta's), so that the record costs no second read of the product.
bool RecordChecked(const HelperConfig& config, const InstalledState::Record& planned,
                   std::string& pathsProblem, std::string& problem);

} // namespace Helper
} // namespace Norvale
