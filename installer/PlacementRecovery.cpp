/*
 * Recovers a target from a placement journal left by an install cut short: it reads and checks the
 * journal, waits for a still-running installer by taking the same flock, then finishes a committed
 * placement or undoes an uncommitted one. Afterwards it removes the install's staging folder and
 * forces the target's file system to the disk, returning false with the first problem when any
 * step fell short. The report tells how far the journal got and what recovery did.
 */
#include "installer/PlacementRecovery.h"

#include "installer/Beneath.h"
#include "installer/PlacementJournal.h"
#include "installer/Placer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Norvale
{
namespace PackageInstaller
{

namespace
{

// The journal open as `fd` read whole, when it is root's alone and not too
// large; false with the reason. `gone` when its installer removed it.
bool ReadJournal(int fd, const std::string& file, std::string& text, bool& gone, std::string& why)
{
    struct stat info
    {
    };
    // The journal must be a regular file owned by the effective user, with no group or other write
    // bit.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        why = "the journal " + file + " is not a file of the helper's user that only it can write";
        return false;
    }
    // A link count of 0 means the file was unlinked while this descriptor held it open.
    gone = info.st_nlink == 0;
    if (static_cast<std::uint64_t>(info.st_size) > kMaxJournalBytes)
    {
        why = "the journal " + file + " is larger than " + std::to_string(kMaxJournalBytes) + " bytes";
        return false;
    }
    text.clear();
    char buffer[65536];
    off_t offset = 0;
    for (;;)
    {
        // pread starts at offset 0 on each call, so a second call reads the whole file again;
        // EINTR is retried.
        const ssize_t got = pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            why = "cannot read the journal " + file + ": " + std::strerror(errno);
            return false;
        }
        // Reading stops at end of file or once another chunk would pass the cap, keeping what was
        // read.
        if (got == 0 || text.size() + static_cast<std::size_t>(got) > kMaxJournalBytes)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    return true;
}

} // namespace

bool RecoverPlacement(const std::string& file, const std::string& targetRoot,
                      const std::function<void(long pid)>& onWait, RecoveryReport& report, std::string& why)
{
    report = RecoveryReport();
    const Descriptor fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid())
    {
        why = "cannot open the journal " + file + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    bool gone = false;
    JournalContents journal;
    if (!ReadJournal(fd.Get(), file, text, gone, why))
        return false;
    // PlacementJournal holds this lock from Open until its destructor closes the file, so a failed
    // non-blocking attempt means that installer is still running.
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        // Its installer still runs: it finishes or undoes the install itself,
        // or dies, and what it leaves is recovered then.
        std::string ignored;
        // Parsed only for the pid handed to onWait; a journal that fails before its first record
        // gives pid 0.
        ParseJournal(text, journal, ignored);
        onWait(journal.pid);
        while (flock(fd.Get(), LOCK_EX) != 0 && errno == EINTR)
        {
        }
        // Read again after the wait: the installer may have appended, committed or unlinked the
        // file meanwhile.
        if (!ReadJournal(fd.Get(), file, text, gone, why))
            return false;
    }
    // A journal its installer removed needs nothing: the report stays empty and the call succeeds.
    if (gone)
        return true;
    if (!ParseJournal(text, journal, why))
    {
        why = "the journal " + file + " cannot be used: " + why;
        return false;
    }
    report.begun = journal.begun;
    report.committed = journal.committed;
    report.items = journal.items.size();
    report.placed = journal.placed;
    if (!journal.begun)
        return true;

    char resolved[PATH_MAX];
    // The given target, links resolved, must be exactly the absolute path the journal recorded.
    if (realpath(targetRoot.c_str(), resolved) == nullptr || journal.target != resolved)
    {
        why = "the journal " + file + " is of an install into " + journal.target + ", not into " + targetRoot;
        return false;
    }
    const std::string root = resolved;
    const Descriptor rootFd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.Valid())
    {
        why = "cannot open the target " + root + ": " + std::strerror(errno);
        return false;
    }
    Beneath target(rootFd.Get(), root == "/", false);
    target.UseWalkWithoutOpenat2();

    std::vector<std::string> problems;
    // After commit the install goes forward; before it, every planned item is undone.
    if (journal.committed)
        FinishPlacement(target, journal.token, journal.items, problems);
    else
        UndoPlacement(target, journal.token, journal.items, journal.items.size(), report.undone, problems);

    // The staging folder: a folder of the helper's user right in the target,
    // by the name the journal's token gives it.
    struct stat info
    {
    };
    if (!journal.staging.empty() &&
        fstatat(rootFd.Get(), journal.staging.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
    {
        // Removed only when it is a directory of the effective user; for the root "/" the path
        // becomes "/" + name rather than "//" + name.
        if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid())
            problems.push_back(journal.staging + " in the target is not the staging folder");
        else if (!RemoveTree((root == "/" ? std::string() : root) + "/" + journal.staging))
            problems.push_back("cannot remove all of the staging folder " + journal.staging);
        else
            report.stagingRemoved = true;
    }
    // What was put back or removed reaches the disk before the journal goes.
    const Descriptor fileSystem(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fileSystem.Valid() || syncfs(fileSystem.Get()) != 0)
        problems.push_back(std::string("cannot force the target to the disk: ") + std::strerror(errno));
    // Problems from every step are gathered; with three, why reads as the first followed by " (and
    // 2 more)".
    if (!problems.empty())
    {
        why = problems.front();
        if (problems.size() > 1)
            why += " (and " + std::to_string(problems.size() - 1) + " more)";
        return false;
    }
    return true;
}

} // namespace PackageInstaller
} // namespace Norvale
