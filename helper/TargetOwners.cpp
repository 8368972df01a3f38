#include "helper/TargetOwners.h"

#include "basictools/InstalledState.h"
#include "helper/InstallRecord.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace Norvale
{
namespace Helper
{

bool TargetOwners::Read(const HelperConfig& config, const std::string& sku, std::string& problem)
{
    std::vector<InstalledState::Record> others;
    if (!OtherRecords(config.stateDir, sku, others, problem))
        return false;
    // Paths are resolved only as far as the target can be opened; without
    // it they are compared as they are spelt, and nothing is placed there.
    mRoot = PackageInstaller::Descriptor(open(config.targetRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (mRoot.Valid())
        mTarget = std::make_unique<PackageInstaller::Beneath>(mRoot.Get(), config.targetRoot == "/", true);
    for (const InstalledState::Record& other : others)
        for (const InstalledState::PlacedPath& placed : other.paths)
        {
            // Folders are shared; what is in them belongs to one product.
            if (placed.type == "directory")
                continue;
            Owned owned;
            owned.product = other.sku + " " + other.version;
            owned.placed = placed.path;
            mOwned.emplace(Reach(placed.path).path, owned);
        }
    return true;
}

ReachedPath TargetOwners::Reach(const std::string& path)
{
    ReachedPath reached;
    reached.path = path;
    if (!mTarget)
        return reached;
    const auto names = PackageInstaller::SplitParent(path);
    const Folder& folder = Resolve(names.first);
    if (!folder.resolved)
        return reached;
    reached.path = (folder.path.empty() ? "" : folder.path + "/") + names.second;
    reached.links = folder.links;
    return reached;
}

const TargetOwners::Folder& TargetOwners::Resolve(const std::string& spelling)
{
    const auto known = mFolders.find(spelling);
    if (known != mFolders.end())
        return known->second;
    Folder folder;
    if (spelling.empty())
    {
        folder.resolved = true;
        return mFolders.emplace(spelling, folder).first->second;
    }
    const auto names = PackageInstaller::SplitParent(spelling);
    // A copy: the map may grow below.
    const Folder parent = Resolve(names.first);
    folder = parent;
    folder.path = (parent.path.empty() ? "" : parent.path + "/") + names.second;
    // The parent's resolution holds no link: only this one entry can be one.
    struct stat info
    {
    };
    // A spelling that climbs is none that a listing or a record makes: it is
    // compared as it is.
    if (names.second == ".." || names.second == ".")
        folder.resolved = false;
    else if (parent.resolved && !parent.missing)
    {
        if (fstatat(mRoot.Get(), folder.path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        {
            folder.missing = errno == ENOENT;
            folder.resolved = folder.missing;
        }
        else if (S_ISLNK(info.st_mode))
        {
            const std::string link = folder.path;
            std::vector<std::string> links;
            folder.resolved = mTarget->ResolveFolder(link, folder.path, links);
            folder.links.insert(folder.links.end(), links.begin(), links.end());
            // A link to what is not there yet leads to what a placement
            // would make.
            folder.missing =
                folder.resolved && fstatat(mRoot.Get(), folder.path.empty() ? "." : folder.path.c_str(),
                                           &info, AT_SYMLINK_NOFOLLOW) != 0;
        }
        else
            folder.resolved = S_ISDIR(info.st_mode);
    }
    return mFolders.emplace(spelling, folder).first->second;
}

bool TargetOwners::OwnerOf(const ReachedPath& reached, Owned& owned) const
{
    // A link on the way first: whatever lies past another product's link is
    // that product's to place.
    for (const std::string& link : reached.links)
    {
        const auto found = mOwned.find(link);
        if (found != mOwned.end())
        {
            owned = found->second;
            owned.link = true;
            return true;
        }
    }
    const auto found = mOwned.find(reached.path);
    if (found == mOwned.end())
        return false;
    owned = found->second;
    return true;
}

} // namespace Helper
} // namespace Norvale
