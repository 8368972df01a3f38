// The version a delta applies to, checked before anything is built: the
// product's record names that version and every old file as the delta knows
// it, and each old file the delta needs is still, in the target, what was
// recorded (read on two threads: it is one read of the whole product).

#include "helper/DeltaRun.h"

#include "basictools/FileSha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>

namespace Norvale
{
namespace Helper
{
namespace DeltaSteps
{

using PackageInstaller::Beneath;
using PackageInstaller::Descriptor;
using PackageInstaller::SplitParent;

namespace
{

// The old files are read on this many threads: their check is one read of
// the whole product, and two cores hash it in about half the time.
constexpr unsigned kHashThreads = 2;

} // namespace

bool DeltaRun::CheckRecord()
{
    // A record that cannot be read refused the request before its delta was
    // opened.
    if (mInstalled == nullptr)
        return NotApplicable("no version of " + mRelease.sku + " is on record");
    const InstalledState::Record& record = *mInstalled;
    if (record.version != mManifest.from)
        return NotApplicable("the delta applies to " + mManifest.from + " and " + record.version +
                             " is installed");
    std::map<std::string, const InstalledState::PlacedPath*> recorded;
    for (const InstalledState::PlacedPath& placed : record.paths)
        recorded[placed.path] = &placed;
    std::set<std::string> listed;
    for (const Delta::Entry& entry : mManifest.entries)
    {
        listed.insert(entry.path);
        const auto found = recorded.find(entry.path);
        // Only what this product placed is removed: a link that is not on
        // record as its own is somebody else's.
        if (entry.action == "removed" && entry.type == "link" &&
            (found == recorded.end() || found->second->type != "link"))
            return NotApplicable(entry.path + " is not the link the delta was made from");
        if (!HadFile(entry))
            continue;
        if (found == recorded.end() || found->second->type != "file" ||
            found->second->sha256 != entry.sha256Before)
            return NotApplicable(entry.path + " is not the file the delta was made from");
        if (entry.action == "patched")
            mPatchedSizes[entry.path] = found->second->size;
    }
    // The delta lists every path of the version it was made from: one that
    // this version placed and the delta does not know was made from another.
    for (const InstalledState::PlacedPath& placed : record.paths)
        if (placed.type != "directory" && listed.count(placed.path) == 0)
            return NotApplicable(placed.path + ", which " + record.sku + " " + record.version +
                                 " placed, is not in the delta");
    return true;
}

bool DeltaRun::OpenTarget()
{
    mTargetFd = Descriptor(open(mConfig.targetRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!mTargetFd.Valid())
        return Failed("cannot open the target " + mConfig.targetRoot + ": " + std::strerror(errno));
    mTarget = std::make_unique<Beneath>(mTargetFd.Get(), mConfig.targetRoot == "/", false);
    mTarget->UseWalkWithoutOpenat2();
    return true;
}

// Reads the old file beneath the target, never through a link that leads
// out of it nor a link at its end. Runs on the hashing threads: it changes
// nothing but `old`.
void DeltaRun::CheckOldFile(OldFile& old) const
{
    const Delta::Entry& entry = *old.entry;
    const auto names = SplitParent(entry.path);
    const Descriptor folder = mTarget->Open(names.first);
    Descriptor file(folder.Valid() ? openat(folder.Get(), names.second.c_str(),
                                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                                   : -1);
    if (!file.Valid())
    {
        old.gone = errno == ENOENT;
        old.changed = true;
        return;
    }
    struct stat info
    {
    };
    // An unchanged file keeps its mode too: the new version has it so.
    if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        std::uint64_t(info.st_size) != old.recorded->size ||
        (entry.action == "unchanged" && (info.st_mode & 07777) != entry.mode))
    {
        old.changed = true;
        return;
    }
    std::string sha256;
    if (!DescriptorSha256(file.Get(), entry.path, sha256, old.problem))
        return;
    old.changed = sha256 != entry.sha256Before;
}

bool DeltaRun::CheckTarget()
{
    if (!OpenTarget())
        return false;
    // CheckRecord found the record.
    const InstalledState::Record& record = *mInstalled;
    std::map<std::string, const InstalledState::PlacedPath*> recorded;
    for (const InstalledState::PlacedPath& placed : record.paths)
        recorded[placed.path] = &placed;
    std::vector<OldFile> olds;
    for (const Delta::Entry& entry : mManifest.entries)
    {
        if (HadFile(entry))
        {
            OldFile old;
            old.entry = &entry;
            old.recorded = recorded.at(entry.path);
            olds.push_back(old);
        }
        else if (entry.action == "removed" && entry.type == "link")
        {
            // A link that is gone needs no removal; anything else in its
            // place is not the delta's to remove.
            const auto names = SplitParent(entry.path);
            const Descriptor folder = mTarget->Open(names.first);
            struct stat info
            {
            };
            if (!folder.Valid() ||
                fstatat(folder.Get(), names.second.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            {
                if (errno != ENOENT)
                    return NotApplicable(entry.path + " changed since it was installed");
            }
            else if (!S_ISLNK(info.st_mode))
                return NotApplicable(entry.path + " changed since it was installed");
            else
                mRemove.push_back(entry.path);
        }
    }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    const auto work = [&]
    {
        for (std::size_t index = next++; index < olds.size() && !stopped; index = next++)
        {
            if (mStopping())
                stopped = true;
            else
                CheckOldFile(olds[index]);
        }
    };
    std::vector<std::thread> threads;
    try
    {
        for (unsigned count = 1; count < kHashThreads && count < olds.size(); ++count)
            threads.emplace_back(work);
    }
    catch (const std::system_error&)
    {
        // No thread to spare: this one reads them all.
    }
    work();
    for (std::thread& thread : threads)
        thread.join();
    if (stopped)
        return Failed("the helper stopped while it checked the installed files");

    // The first in the manifest's order, whichever thread found it.
    for (const OldFile& old : olds)
    {
        const Delta::Entry& entry = *old.entry;
        if (!old.problem.empty())
            return Failed(old.problem);
        if (old.gone && entry.action == "removed")
            continue;
        if (old.changed)
            return NotApplicable(entry.path + " changed since it was installed");
        if (entry.action == "removed")
            mRemove.push_back(entry.path);
    }
    return true;
}

} // namespace DeltaSteps
} // namespace Helper
} // namespace Norvale
