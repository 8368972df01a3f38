#pragma once

// Who placed what in the target, judged on the entries that paths reach there
// now rather than on how they are spelt: with the link opt/a/lib64 -> lib,
// "opt/a/lib64/core.so" is the file "opt/a/lib/core.so". The other products'
// records, read once for one request, each file and link they placed taken
// as the entry its path reaches; the request's own paths are resolved the
// same way before they are compared with them. Called by the helper's
// install worker, one request at a time.

#include "helper/HelperConfig.h"
#include "installer/Beneath.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Norvale
{
namespace Helper
{

// Where a path of the target leads now.
struct ReachedPath
{
    // The entry it names once the links among its folders are followed (its
    // last component is not: placing or removing it acts on that entry), as
    // a path relative to the target through no link.
    std::string path;
    // Each link followed on the way, as such a path too.
    std::vector<std::string> links;
};

// Another product's claim on an entry that a path reaches.
struct Owned
{
    std::string product; // "SKU VERSION"
    std::string placed;  // what it placed, as its record spells it
    bool link = false;   // a link that the path passes through, not the entry it reaches
};

class TargetOwners
{
public:
    // The records of every product in the state folder but `sku`. False with
    // the reason when one of them cannot be read.
    bool Read(const HelperConfig& config, const std::string& sku, std::string& problem);

    // Whether another product placed a file or link (folders are shared).
    bool Empty() const { return mOwned.empty(); }

    // `path` (relative to the target) as the entry it reaches now; as it is
    // spelt when its folders do not resolve beneath the target (they lead
    // out of it, or through a file): nothing can be placed there then.
    ReachedPath Reach(const std::string& path);

    // Whether another product placed the entry `reached` is, or a link that
    // it passes through; `owned` says which and what.
    bool OwnerOf(const ReachedPath& reached, Owned& owned) const;

private:
    struct Folder
    {
        bool resolved = false;
        bool missing = false; // not in the target (nor what is below it)
        std::string path;
        std::vector<std::string> links;
    };

    const Folder& Resolve(const std::string& spelling);

    PackageInstaller::Descriptor mRoot;
    std::unique_ptr<PackageInstaller::Beneath> mTarget;
    // By the entry each reaches: the files and links of the other products.
    std::map<std::string, Owned> mOwned;
    // The folders resolved so far, by their spelling: a package's paths
    // share them, and each folder is resolved from its parent's resolution,
    // one entry looked at, so that deep trees cost no walk from the top for
    // each folder.
    std::map<std::string, Folder> mFolders;
};

} // namespace Helper
} // namespace Norvale
