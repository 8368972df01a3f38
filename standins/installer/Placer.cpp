/*
 * Moves the entries that tar unpacked into the staging folder into the target, reaching every
 * target path through mTarget.Open so that no link leads out of it. Each placement, new folder or
 * removal is recorded in mChanges with the name its displaced entry was moved aside to. Undo walks
 * that record from the last change to the first to restore the target, and Commit deletes the
 * moved-aside entries. Both empty the record. Staging makes the unpacking folder on the target's
 * file system, so that most entries arrive by rename, and deletes whatever is left in it when it
 * goes.
 */
#include "standins/installer/Placer.h"

#include "basictools/platform/Descriptor.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace Norvale
{
namespace PackageInstaller
{

namespace
{

// Called by nftw for every entry. A failure is reported and 0 is returned, so the walk goes on
// removing the rest instead of stopping.
int RemoveOne(const char* path, const struct stat*, int, struct FTW*)
{
    if (remove(path) != 0)
        std::cerr << "installer: cannot remove " << path << ": " << std::strerror(errno) << "\n";
    return 0;
}

// Stats only the last component, inside the parent folder already opened beneath the target,
// without following a link. ENOENT is not an error: it returns true with `exists` false. Any other
// error fails with the reason.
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
    // The descriptor is closed before the folder is removed.
    mFd.Reset();
    // FTW_DEPTH visits contents before their folder so that remove() can delete the folder,
    // FTW_PHYS does not follow links, and FTW_MOUNT stays on the staging folder's file system.
    if (!mPath.empty())
        nftw(mPath.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

bool Staging::Make(const std::string& root, std::string& why)
{
    // For the root "/", the prefix is dropped so the template reads "/.installer-staging-XXXXXX"
    // rather than "//.installer-staging-XXXXXX".
    std::string path = (root == "/" ? std::string() : root) + "/.installer-staging-XXXXXX";
    if (mkdtemp(path.data()) == nullptr)
    {
        why = std::string("cannot make a staging folder in the target: ") + std::strerror(errno);
        return false;
    }
    // The path is kept before the open, so that the destructor removes the folder even when the
    // open below fails.
    mPath = path;
    mFd = Descriptor(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!mFd.Valid())
    {
        why = std::string("cannot open the staging folder: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool Placer::PlaceFolder(const std::string& path, mode_t mode, std::string& why)
{
    const std::string name = SplitParent(path).second;
    Descriptor folder;
    struct stat existing
    {
    };
    bool exists = false;
    if (!OpenFolder(SplitParent(path).first, folder, why) || !Look(folder.Get(), path, existing, exists, why))
        return false;
    if (exists && S_ISDIR(existing.st_mode))
        return true;
    // The link is resolved beneath the target. A link that reaches a folder inside the target is
    // kept as the folder. EXDEV or ELOOP means it leads out of the target, and it is refused
    // rather than replaced.
    if (exists && S_ISLNK(existing.st_mode))
    {
        const Descriptor resolved = mTarget.Open(path);
        struct stat info
        {
        };
        if (resolved.Valid() && fstat(resolved.Get(), &info) == 0 && S_ISDIR(info.st_mode))
            return true;
        if (!resolved.Valid() && (errno == EXDEV || errno == ELOOP))
        {
            why = DescribeOpenError(path, errno);
            return false;
        }
        // A link to nothing or to a file: replaced by the folder.
    }
    std::string backup;
    // Any other existing entry (a file, or a link to nothing or to a file) is moved aside, so that
    // Undo can restore it.
    if (exists && !MoveAside(folder.Get(), path, backup, why))
        return false;
    if (mkdirat(folder.Get(), name.c_str(), 0700) != 0)
    {
        why = "cannot make the folder \"" + path + "\": " + std::strerror(errno);
        if (!backup.empty())
            renameat(folder.Get(), backup.c_str(), folder.Get(), name.c_str());
        return false;
    }
    // Recorded before its mode is set, so that a failure below still takes
    // it away again; made closed, so that nobody gets in before then.
    mChanges.push_back({path, backup, true});
    const Descriptor made(
        openat(folder.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The mask keeps only the permission, setuid, setgid and sticky bits of `mode`.
    if (!made.Valid() || fchmod(made.Get(), mode & 07777) != 0)
    {
        why = "cannot set the mode of the folder \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Placer::PlaceEntry(const std::string& path, std::string& why)
{
    const auto names = SplitParent(path);
    // The staged copy's parent is opened beneath the staging folder, in the same way the target's
    // parent is opened beneath the target.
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
    std::string temporary;
    bool copied = false;
    // The entry is first moved next to its final name, so that placing it is a rename inside one
    // folder.
    if (!MoveNear(stagedFolder.Get(), path, staged, folder.Get(), temporary, copied, why))
        return false;

    const char* name = names.second.c_str();
    std::string backup;
    bool placed = false;
    if (!exists)
    {
        // RENAME_NOREPLACE fails rather than overwrite an entry that appeared since Look.
        placed = renameat2(folder.Get(), temporary.c_str(), folder.Get(), name, RENAME_NOREPLACE) == 0;
    }
    else if (renameat2(folder.Get(), temporary.c_str(), folder.Get(), name, RENAME_EXCHANGE) == 0)
    {
        // In one step: the old entry now has the temporary name.
        placed = true;
        backup = temporary;
    }
    else if (errno == EINVAL && MoveAside(folder.Get(), path, backup, why))
    {
        // A file system without an atomic exchange: aside first, then in.
        placed = renameat2(folder.Get(), temporary.c_str(), folder.Get(), name, RENAME_NOREPLACE) == 0;
        if (!placed)
        {
            const int error = errno;
            // The old entry is put back, and errno is restored so the message names the failure of
            // the placement.
            renameat(folder.Get(), backup.c_str(), folder.Get(), name);
            errno = error;
        }
    }
    if (!placed)
    {
        why = "cannot put \"" + path + "\" in place: " + std::strerror(errno);
        // The temporary entry would otherwise be left in the target, since no change is recorded
        // for it.
        unlinkat(folder.Get(), temporary.c_str(), 0);
        return false;
    }
    // An empty backup tells Undo to delete the new entry and Commit to skip it.
    mChanges.push_back({path, backup, false});
    // Only copies of files with several names are remembered, so that a later name of the same
    // staged file links to this copy instead of copying it again.
    if (copied && staged.st_nlink > 1)
        mCopies.emplace(std::make_pair(staged.st_dev, staged.st_ino), path);
    // A link of the package must not lead out either, through what is on
    // disk already (one that leads nowhere yet is allowed).
    if (S_ISLNK(staged.st_mode) && !mTarget.Open(path).Valid() && errno == EXDEV)
    {
        why = "link " + DescribeOpenError(path, errno);
        return false;
    }
    return true;
}

bool Placer::RemoveEntry(const std::string& path, std::string& why)
{
    Descriptor folder;
    struct stat existing
    {
    };
    bool exists = false;
    if (!OpenFolder(SplitParent(path).first, folder, why) || !Look(folder.Get(), path, existing, exists, why))
        return false;
    // Nothing there, or a folder there: no change is recorded.
    if (!exists || S_ISDIR(existing.st_mode))
        return true;
    std::string backup;
    if (!MoveAside(folder.Get(), path, backup, why))
        return false;
    // Marked as removed so that Undo renames it back instead of deleting anything at that name.
    mChanges.push_back({path, backup, false, true});
    return true;
}

void Placer::Undo()
{
    // The cached folder is dropped, so that FolderOf opens each folder afresh through the target.
    mOpenFolder.Reset();
    // The reverse order removes entries placed in a new folder before the folder itself, and
    // restores a replaced entry only after what was placed over it is gone.
    for (auto change = mChanges.rbegin(); change != mChanges.rend(); ++change)
    {
        const int folder = FolderOf(SplitParent(change->path).first);
        const std::string name = SplitParent(change->path).second;
        bool ok = folder >= 0;
        if (ok && change->removed)
        {
            // RENAME_NOREPLACE leaves the path untouched if something else now occupies that name.
            ok = renameat2(folder, change->backup.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0;
        }
        else if (ok && !change->backup.empty() && !change->madeFolder &&
                 renameat2(folder, change->backup.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0)
        {
            // After the exchange, the new entry holds the backup name and is deleted.
            ok = unlinkat(folder, change->backup.c_str(), 0) == 0;
        }
        else if (ok)
        {
            // This path handles added entries, new folders, and replacements whose exchange
            // failed. The new entry is deleted, then any backup is renamed into its place.
            ok = unlinkat(folder, name.c_str(), change->madeFolder ? AT_REMOVEDIR : 0) == 0;
            if (ok && !change->backup.empty())
                ok = renameat2(folder, change->backup.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0;
        }
        // Each failure is reported and the loop goes on, so that one entry does not keep the
        // others from being put back.
        if (!ok)
            std::cerr << "installer: cannot put \"" << change->path << "\" back: " << std::strerror(errno)
                      << "\n";
    }
    mChanges.clear();
    mOpenFolder.Reset();
}

void Placer::Commit()
{
    mOpenFolder.Reset();
    for (const Change& change : mChanges)
    {
        // Added entries displaced nothing, so there is nothing to delete.
        if (change.backup.empty())
            continue;
        const int folder = FolderOf(SplitParent(change.path).first);
        // Flag 0 is enough because a backup is never a folder: PlaceFolder keeps an existing
        // folder, PlaceEntry refuses one, and RemoveEntry leaves one alone.
        if (folder < 0 || unlinkat(folder, change.backup.c_str(), 0) != 0)
            std::cerr << "installer: cannot remove what \"" << change.path
                      << "\" replaced: " << std::strerror(errno) << "\n";
    }
    mChanges.clear();
    mOpenFolder.Reset();
}

bool Placer::OpenFolder(const std::string& path, Descriptor& folder, std::string& why) const
{
    // An open that fails is described through DescribeOpenError, and an open that reaches a
    // non-folder gets a message of its own.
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

int Placer::FolderOf(const std::string& path)
{
    // One descriptor is cached. Successive changes in the same folder, such as "a/x" then "a/y",
    // reuse it; a change in "b" replaces it.
    if (!mOpenFolder.Valid() || mOpenFolderPath != path)
    {
        mOpenFolder = mTarget.Open(path);
        mOpenFolderPath = path;
    }
    return mOpenFolder.Get();
}

std::string Placer::TemporaryName()
{
    // The name is ".installer-" followed by the pid and a per-Placer counter, for example
    // ".installer-812-3". Each call takes the next number, so a name already taken is retried with
    // the following one.
    return ".installer-" + std::to_string(getpid()) + "-" + std::to_string(++mCounter);
}

bool Placer::MoveAside(int folder, const std::string& path, std::string& backup, std::string& why)
{
    const std::string name = SplitParent(path).second;
    for (;;)
    {
        backup = TemporaryName();
        if (renameat2(folder, name.c_str(), folder, backup.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        // Only a name clash is retried. Any other error fails with the backup name cleared.
        if (errno != EEXIST)
            break;
    }
    why = "cannot move \"" + path + "\" aside: " + std::strerror(errno);
    backup.clear();
    return false;
}

// The staged entry moved under a temporary name into `folder`; copied when
// `folder` is on another file system than the staging folder (a file system
// mounted inside the target).
bool Placer::MoveNear(int stagedFolder, const std::string& path, const struct stat& staged, int folder,
                      std::string& temporary, bool& copied, std::string& why)
{
    const std::string name = SplitParent(path).second;
    for (;;)
    {
        temporary = TemporaryName();
        if (renameat2(stagedFolder, name.c_str(), folder, temporary.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        // EXDEV means the destination is on another file system than the staging folder, so the
        // entry is copied instead.
        if (errno == EXDEV)
            break;
        if (errno != EEXIST)
        {
            why = "cannot move \"" + path + "\" out of the staging folder: " + std::strerror(errno);
            return false;
        }
    }
    copied = true;
    // `copied` is set before the copy, and a partial copy is deleted on failure.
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
        // One byte is kept free for the terminating NUL.
        const ssize_t length = readlinkat(stagedFolder, name.c_str(), target, sizeof target - 1);
        if (length < 0)
            return false;
        target[length] = '\0';
        // A link is copied as a new link with the same target text.
        return symlinkat(target, folder, temporary.c_str()) == 0;
    }
    if (!S_ISREG(staged.st_mode))
    {
        // Only files and links are copied. EINVAL gives the caller's strerror message its reason.
        errno = EINVAL;
        return false;
    }
    // Another name of a file copied before: linked to that copy, so that the
    // names share one file as they do in the package.
    const auto earlier = mCopies.find({staged.st_dev, staged.st_ino});
    // If linking to the earlier copy fails, the file is copied instead.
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
    // O_EXCL refuses an existing name, and mode 0600 keeps the copy private until its own mode is
    // set.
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
        // WriteAll is handed each chunk whole. A read of 0 bytes is end of file and ends the loop.
        if (got < 0 || (got > 0 && !Platform::WriteAll(out.Get(), buffer, static_cast<std::size_t>(got))))
            return false;
        if (got == 0)
            break;
    }
    // The mode last: writing would clear setuid and setgid bits.
    const struct timespec times[2] = {staged.st_atim, staged.st_mtim};
    // The times are set after the writing, so that the writes do not change the modification time.
    if (fchmod(out.Get(), staged.st_mode & 07777) != 0 || futimens(out.Get(), times) != 0)
        return false;
    // Release hands the descriptor to close, so that a write error reported only at close fails
    // the copy.
    return close(out.Release()) == 0;
}

} // namespace PackageInstaller
} // namespace Norvale
