#include "installer/Placer.h"

#include "basictools/platform/Descriptor.h"
#include "installer/TestPause.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

namespace Norvale
{
namespace PackageInstaller
{

namespace
{

bool Look(int folder, const std::string& path, struct stat& existing, bool& exists, std::string& why)
{
    exists = fstatat(folder, SplitParent(path).second.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists || errno == ENOENT)
        return true;
    why = "cannot look at \"" + path + "\": " + std::strerror(errno);
    return false;
}

} // namespace

Staging::~Staging()
{
    mFd.Reset();
    if (!mPath.empty() && !RemoveTree(mPath))
        std::cerr << "installer: cannot remove all of the staging folder " << mPath << "\n";
}

bool Staging::Make(const std::string& root, PlacementJournal& journal, std::string& why)
{
    if (!journal.Staging(why))
        return false;
    const std::string path = (root == "/" ? std::string() : root) + "/" + StagingName(journal.Token());
    if (mkdir(path.c_str(), 0700) != 0)
    {
        why = std::string("cannot make a staging folder in the target: ") + std::strerror(errno);
        return false;
    }
    mPath = path;
    mFd = Descriptor(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!mFd.Valid())
    {
        why = std::string("cannot open the staging folder: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool Placer::Plan(std::vector<PlanItem> items, std::string& why)
{
    ItemFolders stagedFolders(mStaged);
    for (PlanItem& item : items)
    {
        if (item.kind != PlanItem::Kind::Entry)
            continue;
        const auto names = SplitParent(item.path);
        const int folder = stagedFolders.Open(names.first);
        struct stat staged
        {
        };
        if (folder < 0 || fstatat(folder, names.second.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0)
        {
            why = "\"" + item.path + "\" is missing after unpacking";
            return false;
        }
        item.device = staged.st_dev;
        item.inode = staged.st_ino;
    }
    mItems = std::move(items);
    return mJournal.Plan(mItems, why);
}

void Placer::Started(std::size_t index)
{
    mStarted = std::max(mStarted, index + 1);
}

void Placer::Finished(std::size_t index)
{
    mJournal.Placed(index);
    PauseForTest("placed", index + 1);
}

bool Placer::PlaceFolder(std::size_t index, mode_t mode, std::string& why)
{
    Started(index);
    const std::string& path = mItems[index].path;
    const std::string name = SplitParent(path).second;
    Descriptor folder;
    struct stat existing
    {
    };
    bool exists = false;
    if (!OpenFolder(SplitParent(path).first, folder, why) || !Look(folder.Get(), path, existing, exists, why))
        return false;
    if (exists && S_ISDIR(existing.st_mode))
    {
        Finished(index);
        return true;
    }
    if (exists && S_ISLNK(existing.st_mode))
    {
        const Descriptor resolved = mTarget.Open(path);
        struct stat info
        {
        };
        if (resolved.Valid() && fstat(resolved.Get(), &info) == 0 && S_ISDIR(info.st_mode))
        {
            Finished(index);
            return true;
        }
        if (!resolved.Valid() && (errno == EXDEV || errno == ELOOP))
        {
            why = DescribeOpenError(path, errno);
            return false;
        }
        // A link to nothing or to a file: replaced by the folder.
    }
    // In the journal before the folder is made, so that an undo from the
    // journal takes it away again.
    if (!mJournal.Made(index, why))
        return false;
    mItems[index].madeFolder = true;
    if (exists && !MoveAside(folder.Get(), index, why))
        return false;
    if (mkdirat(folder.Get(), name.c_str(), 0700) != 0)
    {
        why = "cannot make the folder \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    // Made closed, so that nobody gets in before its mode is set.
    const Descriptor made(
        openat(folder.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.Valid() || fchmod(made.Get(), mode & 07777) != 0)
    {
        why = "cannot set the mode of the folder \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    Finished(index);
    return true;
}

bool Placer::PlaceEntry(std::size_t index, std::string& why)
{
    Started(index);
    PlanItem& item = mItems[index];
    const std::string path = item.path;
    const auto names = SplitParent(path);
    const Descriptor stagedFolder = mStaged.Open(names.first);
    struct stat staged
    {
    };
    if (!stagedFolder.Valid() ||
        fstatat(stagedFolder.Get(), names.second.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0)
    {
        why = "\"" + path + "\" is missing after unpacking";
        return false;
    }
    // Only files and links are moved: a folder is made in the target, never
    // moved there with whatever is in it.
    if (!S_ISREG(staged.st_mode) && !S_ISLNK(staged.st_mode))
    {
        why = "\"" + path + "\" is not a file or a link after unpacking";
        return false;
    }
    if (!IsNewEntry(staged, item))
    {
        why = "\"" + path + "\" changed after unpacking";
        return false;
    }
    Descriptor folder;
    struct stat existing
    {
    };
    bool exists = false;
    if (!OpenFolder(names.first, folder, why) || !Look(folder.Get(), path, existing, exists, why))
        return false;
    if (exists && S_ISDIR(existing.st_mode))
    {
        why = "cannot put \"" + path + "\" in place: the target has a folder there";
        return false;
    }
    bool copied = false;
    if (!MoveNear(stagedFolder.Get(), index, staged, folder.Get(), copied, why))
        return false;
    const std::string temporary = TemporaryName(mJournal.Token(), index);
    if (copied)
    {
        // A copy is a new file: the journal learns it before it is placed.
        struct stat made
        {
        };
        if (fstatat(folder.Get(), temporary.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0)
        {
            why = "cannot look at the copy of \"" + path + "\": " + std::strerror(errno);
            return false;
        }
        item.device = made.st_dev;
        item.inode = made.st_ino;
        if (!mJournal.Copied(index, made.st_dev, made.st_ino, why))
            return false;
    }

    const char* name = names.second.c_str();
    bool placed = false;
    if (!exists)
    {
        placed = renameat2(folder.Get(), temporary.c_str(), folder.Get(), name, RENAME_NOREPLACE) == 0;
    }
    else if (renameat2(folder.Get(), temporary.c_str(), folder.Get(), name, RENAME_EXCHANGE) == 0)
    {
        // In one step: the old entry now has the temporary name.
        placed = true;
    }
    else if (errno == EINVAL && MoveAside(folder.Get(), index, why))
    {
        // A file system without an atomic exchange: aside first, then in.
        placed = renameat2(folder.Get(), temporary.c_str(), folder.Get(), name, RENAME_NOREPLACE) == 0;
    }
    if (!placed)
    {
        why = "cannot put \"" + path + "\" in place: " + std::strerror(errno);
        return false;
    }
    if (copied && staged.st_nlink > 1)
        mCopies.emplace(std::make_pair(staged.st_dev, staged.st_ino), path);
    // A link of the package must not lead out either, through what is on
    // disk already (one that leads nowhere yet is allowed).
    if (S_ISLNK(staged.st_mode) && !mTarget.Open(path).Valid() && errno == EXDEV)
    {
        why = "link " + DescribeOpenError(path, errno);
        return false;
    }
    Finished(index);
    return true;
}

bool Placer::RemoveEntry(std::size_t index, std::string& why)
{
    Started(index);
    const std::string& path = mItems[index].path;
    Descriptor folder;
    struct stat existing
    {
    };
    bool exists = false;
    if (!OpenFolder(SplitParent(path).first, folder, why) || !Look(folder.Get(), path, existing, exists, why))
        return false;
    if (exists && !S_ISDIR(existing.st_mode) && !MoveAside(folder.Get(), index, why))
        return false;
    Finished(index);
    return true;
}

bool Placer::Undo()
{
    std::size_t undone = 0;
    std::vector<std::string> problems;
    const bool ok = UndoPlacement(mTarget, mJournal.Token(), mItems, mStarted, undone, problems);
    for (const std::string& problem : problems)
        std::cerr << "installer: " << problem << "\n";
    // What could not be put back stays in the journal, for the helper.
    if (!ok)
        mJournal.Keep();
    mStarted = 0;
    return ok;
}

bool Placer::Commit(std::string& why)
{
    // Without a journal nothing depends on the order of the writes.
    if ((mJournal.IsOpen() && !ForcePlacedToDisk(why)) || !mJournal.Commit(why))
        return false;
    PauseForTest("committed", 0);
    std::vector<std::string> problems;
    FinishPlacement(mTarget, mJournal.Token(), mItems, problems);
    for (const std::string& problem : problems)
        std::cerr << "installer: " << problem << "\n";
    return true;
}

bool Placer::OpenFolder(const std::string& path, Descriptor& folder, std::string& why) const
{
    folder = mTarget.Open(path);
    struct stat info
    {
    };
    if (!folder.Valid())
        why = DescribeOpenError(path, errno);
    else if (fstat(folder.Get(), &info) != 0 || !S_ISDIR(info.st_mode))
        why = "\"" + path + "\" is not a folder";
    else
        return true;
    return false;
}

// What the placement changed, forced to the disk before the commit that
// depends on it: the data of every file placed, and every folder whose names
// changed (entries put in, moved aside or removed, folders made). Only these:
// forcing the whole file system would also write out whatever else waits
// there, such as the download and the helper's copy of the package.
bool Placer::ForcePlacedToDisk(std::string& why) const
{
    std::set<std::string> folders;
    bool forceAll = false;
    for (const PlanItem& item : mItems)
    {
        const auto names = SplitParent(item.path);
        folders.insert(names.first);
        if (item.kind == PlanItem::Kind::Folder)
        {
            folders.insert(item.path);
            continue;
        }
        Descriptor folder;
        if (!OpenFolder(names.first, folder, why))
            return false;
        // A link has no data of its own; its name is in its folder.
        const Descriptor entry(
            openat(folder.Get(), names.second.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!entry.Valid() && (errno == ELOOP || errno == ENOENT))
            continue;
        // One that this process may not open (its mode, without root's
        // rights): the whole file system is forced instead.
        if (!entry.Valid() && (errno == EACCES || errno == EPERM))
        {
            forceAll = true;
            continue;
        }
        if (!entry.Valid() || fsync(entry.Get()) != 0)
        {
            why = "cannot force \"" + item.path + "\" to the disk: " + std::strerror(errno);
            return false;
        }
    }
    for (const std::string& path : folders)
    {
        Descriptor folder;
        if (!OpenFolder(path, folder, why))
            return false;
        const Descriptor opened(openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened.Valid() && (errno == EACCES || errno == EPERM))
        {
            forceAll = true;
            continue;
        }
        if (!opened.Valid() || fsync(opened.Get()) != 0)
        {
            why = "cannot force the folder \"" + path + "\" to the disk: " + std::strerror(errno);
            return false;
        }
    }
    if (!forceAll)
        return true;
    const Descriptor root(mTarget.Open(""));
    const Descriptor fileSystem(root.Valid() ? openat(root.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                             : -1);
    if (!fileSystem.Valid() || syncfs(fileSystem.Get()) != 0)
    {
        why = std::string("cannot force the placed entries to the disk: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool Placer::MoveAside(int folder, std::size_t index, std::string& why)
{
    const std::string& path = mItems[index].path;
    const std::string aside = AsideName(mJournal.Token(), index);
    if (renameat2(folder, SplitParent(path).second.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    why = "cannot move \"" + path + "\" aside: " + std::strerror(errno);
    return false;
}

// The staged entry moved under item `index`'s temporary name into `folder`;
// copied when `folder` is on another file system than the staging folder (a
// file system mounted inside the target).
bool Placer::MoveNear(int stagedFolder, std::size_t index, const struct stat& staged, int folder,
                      bool& copied, std::string& why)
{
    const std::string& path = mItems[index].path;
    const std::string name = SplitParent(path).second;
    const std::string temporary = TemporaryName(mJournal.Token(), index);
    if (renameat2(stagedFolder, name.c_str(), folder, temporary.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EXDEV)
    {
        why = "cannot move \"" + path + "\" out of the staging folder: " + std::strerror(errno);
        return false;
    }
    copied = true;
    if (Copy(stagedFolder, name, staged, folder, temporary))
        return true;
    why = "cannot copy \"" + path + "\" into place: " + std::strerror(errno);
    unlinkat(folder, temporary.c_str(), 0);
    return false;
}

bool Placer::Copy(int stagedFolder, const std::string& name, const struct stat& staged, int folder,
                  const std::string& temporary)
{
    if (S_ISLNK(staged.st_mode))
    {
        char target[PATH_MAX];
        const ssize_t length = readlinkat(stagedFolder, name.c_str(), target, sizeof target - 1);
        if (length < 0)
            return false;
        target[length] = '\0';
        return symlinkat(target, folder, temporary.c_str()) == 0;
    }
    if (!S_ISREG(staged.st_mode))
    {
        errno = EINVAL;
        return false;
    }
    // Another name of a file copied before: linked to that copy, so that the
    // names share one file as they do in the package.
    const auto earlier = mCopies.find({staged.st_dev, staged.st_ino});
    if (earlier != mCopies.end())
    {
        const auto names = SplitParent(earlier->second);
        const Descriptor earlierFolder = mTarget.Open(names.first);
        if (earlierFolder.Valid() &&
            linkat(earlierFolder.Get(), names.second.c_str(), folder, temporary.c_str(), 0) == 0)
            return true;
    }

    const Descriptor in(openat(stagedFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.Valid())
        return false;
    Descriptor out(
        openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.Valid())
        return false;
    char buffer[65536];
    for (;;)
    {
        const ssize_t got = read(in.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || (got > 0 && !Platform::WriteAll(out.Get(), buffer, static_cast<std::size_t>(got))))
            return false;
        if (got == 0)
            break;
    }
    // The mode last: writing would clear setuid and setgid bits.
    const struct timespec times[2] = {staged.st_atim, staged.st_mtim};
    if (fchmod(out.Get(), staged.st_mode & 07777) != 0 || futimens(out.Get(), times) != 0)
        return false;
    return close(out.Release()) == 0;
}

} // namespace PackageInstaller
} // namespace Norvale
