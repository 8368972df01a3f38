#pragma once

// The delta package between two packages of a product (--delta-from): both
// unpacked with tar into a private folder, compared path by path, and the
// manifest and the bytes a delta install needs written as a tar archive, the
// manifest first. Single-threaded; used by the publish command only.

#include "tools/publish/Publish.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace Norvale
{
namespace Publish
{

// One path of a package as unpacked.
struct PackagePath
{
    std::string type; // "file", "directory" or "link"
    unsigned mode = 0;
    std::uint64_t size = 0; // files
    std::string sha256;     // files
    std::string link;       // links: the target as archived
};

struct UnpackedPackage
{
    boost::filesystem::path root;
    // The member paths in the order tar lists them, each once, as the
    // installed-state record spells them ("./opt/" is "opt"; the package's
    // top folder itself is no path).
    std::vector<std::string> order;
    std::map<std::string, PackagePath> paths;
};

// Unpacks `package` into `into` (made here) and describes every member.
// Refuses (false with the reason) a package tar cannot read, a member whose
// name is not a plain relative path, one beneath a link of the package, and
// one that is not a file, a folder or a link.
bool UnpackPackage(const boost::filesystem::path& package, const boost::filesystem::path& into,
                   UnpackedPackage& unpacked, std::string& problem);

// Writes `deltaPackage`, the delta from `before` (the release `from`) to
// `after` (this release): updater-delta/manifest.json, then
// updater-delta/data/1, 2, ... (new files whole, changed ones as zstd patches
// when those are smaller), staged in `work`; every member dated `when`.
bool MakeDeltaPackage(const Release& release, const std::string& from, const UnpackedPackage& before,
                      const UnpackedPackage& after, const boost::filesystem::path& work, std::time_t when,
                      const boost::filesystem::path& deltaPackage, std::string& problem);

} // namespace Publish
} // namespace Norvale
