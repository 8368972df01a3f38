#include "installer/PackageInstall.h"

#include "basictools/platform/Process.h"
#include "installer/Beneath.h"
#include "installer/Compression.h"
#include "installer/FreeSpace.h"
#include "installer/MemberChecks.h"
#include "installer/PackagePlacement.h"
#include "installer/PlacementJournal.h"
#include "installer/Placer.h"
#include "installer/TarListing.h"
#include "installer/TarRun.h"
#include "installer/TestPause.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

namespace Norvale
{
namespace PackageInstaller
{

namespace
{

// Files smaller than this are left to the forcing before the commit: for
// them, opening each costs more than an early write-back gains.
constexpr std::uint64_t kEarlyWriteBackBytes = 1024 * 1024;

// Starts writing the staged file of `member` to the disk (when it is one,
// and large) without waiting for it, so that forcing everything placed to
// the disk before the commit finds most of it written. Nothing depends on
// it: a file that cannot be opened is simply left for that forcing.
void StartWriteBack(const Beneath& staged, const Member& member)
{
    if (member.type != '-' || member.size < kEarlyWriteBackBytes)
        return;
    const auto names = SplitParent(member.path);
    const Descriptor folder(staged.Open(names.first));
    if (!folder.Valid())
        return;
    const Descriptor file(
        openat(folder.Get(), names.second.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Valid())
        sync_file_range(file.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

int Fail(const std::string& why)
{
    std::cerr << "installer: " << why << "\n";
    std::cout << "installer: The install failed (" << why << ")" << std::endl;
    return kFailed;
}

// The steps of one install, in the order Install takes them. Each returns
// false with the reason to fail with; what a step made is kept for the next.
// The staging folder goes last, with what is left in it.
class InstallRun
{
public:
    // The target resolved, opened, and the way paths are resolved beneath it.
    bool OpenTarget(const std::string& rootArgument, std::string& why);
    // The package opened, tar found and the package's compression read.
    bool OpenPackage(const std::string& package, std::string& why);
    // The package's members as tar lists them.
    bool ListMembers(std::string& why);
    // Every member checked, and the package's size against the free space.
    bool CheckPackage(bool allowSetuid, std::string& why);
    // The journal `journalFile` begun (when given), then the package
    // unpacked by tar into a staging folder in the target.
    bool Unpack(const std::string& journalFile, std::string& why);
    // The paths of `removeListed` that the package does not hold, read and
    // checked before anything is written.
    bool ReadRemovals(const std::string& removeListed, std::string& why);
    // Every entry moved into place and checked there, and the removals made,
    // as planned in the journal first; undone when any fails.
    bool PlaceEntries(std::string& why);

private:
    std::string mRoot;
    Descriptor mRootFd;
    std::optional<Beneath> mTarget;
    // Listed and unpacked from one open file, so that both passes read the
    // same package even if its name is replaced meanwhile.
    Descriptor mPackageFd;
    std::string mTar;
    std::string mCompression;
    std::vector<Member> mMembers;
    // A name archived twice counts as its last entry.
    std::map<std::string, const Member*> mLastEntry;
    // Goes after the staging folder: it names it.
    PlacementJournal mJournal;
    Staging mStaging;
    std::vector<std::string> mRemovals;
};

bool InstallRun::OpenTarget(const std::string& rootArgument, std::string& why)
{
    char rootBuffer[PATH_MAX];
    struct stat info
    {
    };
    if (realpath(rootArgument.c_str(), rootBuffer) == nullptr || stat(rootBuffer, &info) != 0 ||
        !S_ISDIR(info.st_mode))
    {
        why = "the target " + rootArgument + " is not a folder";
        return false;
    }
    mRoot = rootBuffer;
    std::cout << "installer: Installing at base path " << mRoot << std::endl;
    mRootFd = Descriptor(open(mRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!mRootFd.Valid())
    {
        why = "cannot open the target " + mRoot + ": " + std::strerror(errno);
        return false;
    }
    const char* forceWalk = std::getenv("INSTALLER_RESOLVE_BY_WALK");
    mTarget.emplace(mRootFd.Get(), mRoot == "/", forceWalk != nullptr && *forceWalk != '\0');
    Beneath& target = *mTarget;
    target.UseWalkWithoutOpenat2();
    if (target.Walks())
        std::cout << "installer: Resolving paths beneath the target component by component"
                  << (forceWalk != nullptr && *forceWalk != '\0' ? "" : " (openat2 is not available)")
                  << std::endl;
    return true;
}

bool InstallRun::OpenPackage(const std::string& package, std::string& why)
{
    mPackageFd = Descriptor(open(package.c_str(), O_RDONLY | O_CLOEXEC));
    if (!mPackageFd.Valid())
    {
        why = "cannot open the package " + package + ": " + std::strerror(errno);
        return false;
    }
    struct stat info
    {
    };
    if (fstat(mPackageFd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        why = "the package " + package + " is not a file";
        return false;
    }
    mTar = Platform::FindProgram({"/usr/bin/tar", "/bin/tar"});
    if (mTar.empty())
    {
        why = "tar is not installed";
        return false;
    }
    mCompression = CompressionOption(mPackageFd.Get());
    return true;
}

bool InstallRun::ListMembers(std::string& why)
{
    std::cout << "installer:PHASE:Checking the package" << std::endl;
    bool unreadable = false;
    const int listed = RunTar(
        {mTar, "--list", "--verbose", "--numeric-owner", "--quoting-style=c", "--absolute-names", "--file=-"},
        mCompression, mPackageFd.Get(),
        [&](const std::string& line)
        {
            Member member;
            if (ParseListing(line, member))
                mMembers.push_back(member);
            else
                unreadable = true;
        });
    if (listed != 0 || unreadable)
    {
        why =
            "the package cannot be read as a tar archive (tar " + Platform::DescribeWaitStatus(listed) + ")";
        return false;
    }
    return true;
}

bool InstallRun::CheckPackage(bool allowSetuid, std::string& why)
{
    if (!CheckMembers(mMembers, mRoot == "/", why) || (!allowSetuid && !CheckModes(mMembers, why)))
    {
        why = "refused: " + why;
        return false;
    }
    for (const Member& member : mMembers)
        mLastEntry[member.path] = &member;
    return CheckFits(mRootFd.Get(), mLastEntry, why);
}

bool InstallRun::Unpack(const std::string& journalFile, std::string& why)
{
    if (!mJournal.Open(journalFile, mRoot, why) || !mStaging.Make(mRoot, mJournal, why))
        return false;
    // Removals alone (no package): nothing to unpack.
    if (!mPackageFd.Valid())
        return true;
    std::cout << "installer:PHASE:Installing " << mMembers.size() << " items" << std::endl;
    // tar names each member as it begins it, in the order it listed them:
    // when it names one, the one before is unpacked whole.
    const Beneath staged(mStaging.Fd(), false, mTarget->Walks());
    std::size_t done = 0;
    const int unpacked =
        RunTar({mTar, "--extract", "--verbose", "--quoting-style=c", "--file=-",
                "--directory=" + mStaging.Path(), "--no-same-owner", "--no-overwrite-dir",
                "--keep-directory-symlink", "--no-acls", "--no-selinux", "--no-xattrs"},
               mCompression, mPackageFd.Get(),
               [&](const std::string&)
               {
                   if (done > 0 && done <= mMembers.size())
                       StartWriteBack(staged, mMembers[done - 1]);
                   ++done;
                   std::printf("installer:%%%.1f\n",
                               100.0 * static_cast<double>(done) / static_cast<double>(mMembers.size()));
                   std::fflush(stdout);
                   PauseForTest("unpacked", done);
               });
    if (unpacked != 0)
    {
        why = "unpacking failed (tar " + Platform::DescribeWaitStatus(unpacked) + ")";
        return false;
    }
    if (!mMembers.empty())
        StartWriteBack(staged, mMembers.back());
    return true;
}

bool InstallRun::ReadRemovals(const std::string& removeListed, std::string& why)
{
    if (removeListed.empty())
        return true;
    FILE* const list = std::fopen(removeListed.c_str(), "rbe");
    if (list == nullptr)
    {
        why = "cannot read " + removeListed + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, list)) > 0)
        text.append(buffer, got);
    std::fclose(list);
    std::size_t start = 0;
    for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start))
    {
        const std::string path = text.substr(start, end - start);
        start = end + 1;
        const std::vector<std::string> parts = Components(path);
        if (parts.empty() || path[0] == '/' || std::find(parts.begin(), parts.end(), "..") != parts.end())
        {
            why = "refused: \"" + path + "\" in " + removeListed + " is not a path inside the target";
            return false;
        }
        const std::string normal = Join(parts, parts.size());
        if (mLastEntry.count(normal) == 0)
            mRemovals.push_back(normal);
    }
    return true;
}

bool InstallRun::PlaceEntries(std::string& why)
{
    const Beneath& target = *mTarget;
    Beneath staged(mStaging.Fd(), false, target.Walks());
    Placer placer(target, staged, mJournal);
    if (!placer.Plan(PlanPlacement(mLastEntry, mRemovals), why))
        return false;
    bool placed = PlaceAll(placer, staged, mLastEntry, why);
    for (auto entry = mLastEntry.begin(); placed && entry != mLastEntry.end(); ++entry)
        placed = InPlace(target, *entry->second, why);
    const std::vector<PlanItem>& items = placer.Items();
    for (std::size_t index = 0; placed && index < items.size(); ++index)
    {
        if (items[index].kind != PlanItem::Kind::Removal)
            continue;
        std::cout << "installer: Removing " << items[index].path << ", which the package no longer holds"
                  << std::endl;
        placed = placer.RemoveEntry(index, why);
    }
    if (!placed || !placer.Commit(why))
    {
        placer.Undo();
        return false;
    }
    return true;
}

} // namespace

int Install(const std::string& rootArgument, const std::string& package, bool allowSetuid,
            const std::string& removeListed, const std::string& journalFile)
{
    const bool removalsOnly = package.empty();
    if (!removalsOnly)
        std::cout << "installer: Package name is " << package << std::endl;
    InstallRun run;
    std::string why;
    if (!run.OpenTarget(rootArgument, why) ||
        (!removalsOnly &&
         (!run.OpenPackage(package, why) || !run.ListMembers(why) || !run.CheckPackage(allowSetuid, why))) ||
        !run.ReadRemovals(removeListed, why) || !run.Unpack(journalFile, why) || !run.PlaceEntries(why))
        return Fail(why);
    std::cout << "installer: The install was successful." << std::endl;
    return 0;
}

} // namespace PackageInstaller
} // namespace Norvale
