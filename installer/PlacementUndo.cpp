#include "installer/PlacementUndo.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Norvale
{
namespace PackageInstaller
{

namespace
{

// Failures of the removal under way (nftw's callback has no context).
int sRemoveFailures = 0;

int RemoveOne(const char* path, const struct stat*, int, struct FTW*)
{
    if (remove(path) != 0)
        ++sRemoveFailures;
    return 0;
}

// Whether something is at `name` in `folder`; `failed` is set when that
// cannot be told.
bool Present(int folder, const std::string& name, struct stat& info, bool& failed)
{
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        failed = true;
    return false;
}

// Item `index` taken back as the disk shows it; `undone` is set when
// something was changed. False with the reason when it could not be.
bool UndoItem(int folder, const std::string& token, std::size_t index, const PlanItem& item, bool& undone,
              std::string& why)
{
    const std::string name = SplitParent(item.path).second;
    const std::string temporary = TemporaryName(token, index);
    const std::string aside = AsideName(token, index);
    struct stat atPath
    {
    };
    struct stat atTemporary
    {
    };
    struct stat atAside
    {
    };
    bool failed = false;
    const bool path = Present(folder, name, atPath, failed);
    const bool waiting = Present(folder, temporary, atTemporary, failed);
    const bool kept = Present(folder, aside, atAside, failed);
    bool ok = !failed;
    const auto putBack = [&]
    { return renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0; };
    if (ok && item.kind == PlanItem::Kind::Entry && path && IsNewEntry(atPath, item))
    {
        // The new entry is in place: what it replaced goes back over it.
        if (waiting)
            ok = renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
        else if (kept)
            ok = renameat(folder, aside.c_str(), folder, name.c_str()) == 0;
        else
            ok = unlinkat(folder, name.c_str(), 0) == 0;
        undone = true;
    }
    else if (ok && item.kind == PlanItem::Kind::Entry)
    {
        // Not in place: the new entry (or part of its copy) may wait under
        // its temporary name, and what it replaces may be aside already.
        if (waiting)
        {
            ok = unlinkat(folder, temporary.c_str(), 0) == 0;
            undone = true;
        }
        if (ok && kept && !path)
        {
            ok = putBack();
            undone = true;
        }
    }
    else if (ok && item.kind == PlanItem::Kind::Folder && item.madeFolder)
    {
        if (path && S_ISDIR(atPath.st_mode))
        {
            ok = unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
            undone = true;
        }
        if (ok && kept)
        {
            ok = putBack();
            undone = true;
        }
    }
    else if (ok && item.kind == PlanItem::Kind::Removal && kept)
    {
        ok = putBack();
        undone = true;
    }
    if (!ok)
        why = "cannot put \"" + item.path + "\" back: " + std::strerror(errno);
    return ok;
}

// What item `index` replaced or removed, kept aside, removed. False with the
// reason when it could not be.
bool FinishItem(int folder, const std::string& token, std::size_t index, const PlanItem& item,
                std::string& why)
{
    const std::string temporary = TemporaryName(token, index);
    const std::string aside = AsideName(token, index);
    struct stat info
    {
    };
    bool failed = false;
    bool ok = true;
    // After an exchange the entry replaced has the temporary name (never the
    // new one: every new entry was in place at the commit).
    if (item.kind == PlanItem::Kind::Entry && Present(folder, temporary, info, failed) &&
        !IsNewEntry(info, item))
        ok = unlinkat(folder, temporary.c_str(), 0) == 0;
    if (ok && Present(folder, aside, info, failed))
        ok = unlinkat(folder, aside.c_str(), 0) == 0;
    if (!ok || failed)
    {
        why = "cannot remove what \"" + item.path + "\" replaced: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Whether the folder of an item could not be opened because it is not there:
// nothing of the item can be there either.
bool Missing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

} // namespace

int ItemFolders::Open(const std::string& path)
{
    if (!mOpen || mPath != path)
    {
        mFolder = mTarget.Open(path);
        mError = errno;
        mPath = path;
        mOpen = true;
    }
    errno = mError;
    return mFolder.Get();
}

bool IsNewEntry(const struct stat& info, const PlanItem& item)
{
    return info.st_dev == item.device && info.st_ino == item.inode;
}

bool RemoveTree(const std::string& path)
{
    sRemoveFailures = 0;
    const int walked = nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    return walked == 0 && sRemoveFailures == 0;
}

bool UndoPlacement(const Beneath& target, const std::string& token, const std::vector<PlanItem>& items,
                   std::size_t count, std::size_t& undone, std::vector<std::string>& problems)
{
    ItemFolders folders(target);
    undone = 0;
    for (std::size_t index = std::min(count, items.size()); index-- > 0;)
    {
        const PlanItem& item = items[index];
        const int folder = folders.Open(SplitParent(item.path).first);
        std::string why;
        bool changed = false;
        if (folder < 0 && !Missing(errno))
            problems.push_back(DescribeOpenError(SplitParent(item.path).first, errno));
        else if (folder >= 0 && !UndoItem(folder, token, index, item, changed, why))
            problems.push_back(why);
        if (changed)
            ++undone;
    }
    return problems.empty();
}

bool FinishPlacement(const Beneath& target, const std::string& token, const std::vector<PlanItem>& items,
                     std::vector<std::string>& problems)
{
    ItemFolders folders(target);
    for (std::size_t index = 0; index < items.size(); ++index)
    {
        const PlanItem& item = items[index];
        const int folder = folders.Open(SplitParent(item.path).first);
        std::string why;
        if (folder < 0 && !Missing(errno))
            problems.push_back(DescribeOpenError(SplitParent(item.path).first, errno));
        else if (folder >= 0 && !FinishItem(folder, token, index, item, why))
            problems.push_back(why);
    }
    return problems.empty();
}

} // namespace PackageInstaller
} // namespace Norvale
