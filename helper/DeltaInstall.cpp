#include "helper/DeltaInstall.h"

#include "basictools/FileSha256.h"
#include "basictools/delta/DeltaManifest.h"
#include "basictools/delta/ZstdPatch.h"
#include "basictools/platform/Descriptor.h"
#include "basictools/platform/Process.h"
#include "installer/Beneath.h"
#include "installer/Compression.h"
#include "installer/MemberChecks.h"
#include "installer/TarListing.h"
#include "installer/TarRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

namespace Norvale
{
namespace Helper
{

namespace
{

using PackageInstaller::Beneath;
using PackageInstaller::Descriptor;
using PackageInstaller::SplitParent;

// The old files are read on this many threads: their check is one read of
// the whole product, and two cores hash it in about half the time.
constexpr unsigned kHashThreads = 2;

// Whether `name` is kDataPrefix followed by a decimal number from 1, without
// leading zeros.
bool IsDataName(const std::string& name)
{
    const std::string prefix = Delta::kDataPrefix;
    if (name.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string number = name.substr(prefix.size());
    return !number.empty() && number.size() <= 18 && number[0] != '0' &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsFile(const Delta::Entry& entry)
{
    return entry.type == "file";
}

// Whether the entry's bytes come with the package: a new file whole, or a
// patch against the old one.
bool CarriesData(const Delta::Entry& entry)
{
    return IsFile(entry) &&
           (entry.action == "added" || entry.action == "replaced" || entry.action == "patched");
}

// Whether the old version held the entry as a regular file, whose bytes the
// delta was made from.
bool HadFile(const Delta::Entry& entry)
{
    if (entry.action == "added")
        return false;
    if (entry.action == "replaced")
        return !entry.sha256Before.empty();
    return IsFile(entry);
}

// The mode as tar lists it ("drwxr-xr-x"), for the installer's checks.
std::string ModeText(char type, unsigned mode)
{
    std::string text = std::string(1, type) + "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit)
        if ((mode & (0400u >> bit)) == 0)
            text[1 + bit] = '-';
    const auto special = [&](unsigned flag, std::size_t at, char set, char unset)
    {
        if ((mode & flag) != 0)
            text[at] = text[at] == '-' ? unset : set;
    };
    special(04000, 3, 's', 'S');
    special(02000, 6, 's', 'S');
    special(01000, 9, 't', 'T');
    return text;
}

// One old file to check, and what its check found.
struct OldFile
{
    const Delta::Entry* entry = nullptr;
    const InstalledState::PlacedPath* recorded = nullptr;
    bool gone = false;    // not in the target (allowed for a removed one)
    bool changed = false; // not what the record and the delta say
    std::string problem;  // why it could not be read
};

// The steps of one delta's preparation, in the order PrepareDelta takes
// them. Each returns false with the outcome and its reason set.
class DeltaRun
{
public:
    DeltaRun(const HelperConfig& config, const SignedRelease& release, const std::string& path,
             const std::string& copy, const std::string& folder, const std::function<bool()>& stopping)
        : mConfig(config), mRelease(release), mPath(path), mCopy(copy), mFolder(folder), mStopping(stopping)
    {
    }

    // The package's members: the manifest first, then data files alone.
    bool ListMembers();
    // The members unpacked into the request's folder and the manifest read.
    bool Unpack();
    // The manifest's sense: its release, its data, the new version it makes.
    bool CheckManifest();
    // The version on record, and the old files as the record has them.
    bool CheckRecord();
    // The old files as they are in the target.
    bool CheckTarget();
    // Every folder, link and new or changed file of the new version built in
    // the request's folder and checked.
    bool Build();
    // The partial package, the removals and the record to write.
    bool Finish(DeltaInstall& install);

    DeltaResult Result() const { return mResult; }
    const std::string& Why() const { return mWhy; }

private:
    bool Refused(const std::string& why) { return Set(DeltaResult::kRefused, why); }
    bool NotApplicable(const std::string& why) { return Set(DeltaResult::kNotApplicable, why); }
    bool Failed(const std::string& why) { return Set(DeltaResult::kFailed, why); }
    bool Set(DeltaResult result, const std::string& why)
    {
        mResult = result;
        mWhy = why;
        return false;
    }
    bool Mismatch(const Delta::Entry& entry)
    {
        return Refused("the delta's result for " + entry.path + " does not match its checksum");
    }
    bool OpenTarget();
    void CheckOldFile(OldFile& old) const;
    bool BuildFile(const Delta::Entry& entry, int folderFd, const std::string& name);
    bool MakePartialPackage(const std::vector<const Delta::Entry*>& members);

    const HelperConfig& mConfig;
    const SignedRelease& mRelease;
    const std::string mPath;
    const std::string mCopy;
    const std::string mFolder;
    const std::function<bool()>& mStopping;
    DeltaResult mResult = DeltaResult::kReady;
    std::string mWhy;

    std::string mTar;
    std::uint64_t mManifestSize = 0;
    std::map<std::string, std::uint64_t> mDataSizes;
    Delta::Manifest mManifest;
    InstalledState::Record mRecord;
    std::vector<std::string> mRemove;
    Descriptor mTargetFd;
    std::unique_ptr<Beneath> mTarget;
    std::string mTree;
    std::string mPackage;
};

bool DeltaRun::ListMembers()
{
    mTar = Platform::FindProgram({"/usr/bin/tar", "/bin/tar"});
    if (mTar.empty())
        return Failed("tar is not installed");
    const Descriptor fd(open(mCopy.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return Failed("cannot open the package's copy: " + std::string(std::strerror(errno)));
    const std::string delta = "the delta package " + mPath;
    if (!PackageInstaller::CompressionOption(fd.Get()).empty())
        return Refused(delta + " is compressed; a delta package is a plain tar archive");
    std::vector<PackageInstaller::Member> members;
    bool unreadable = false;
    const int listed = PackageInstaller::RunTar(
        {mTar, "--list", "--verbose", "--numeric-owner", "--quoting-style=c", "--absolute-names", "--file=-"},
        "", fd.Get(),
        [&](const std::string& line)
        {
            PackageInstaller::Member member;
            if (PackageInstaller::ParseListing(line, member))
                members.push_back(member);
            else
                unreadable = true;
        });
    if (listed != 0 || unreadable)
        return Refused(delta + " cannot be read as a tar archive (tar " +
                       Platform::DescribeWaitStatus(listed) + ")");
    if (members.empty() || members.front().name != Delta::kManifestMember || members.front().type != '-')
        return Refused(delta + " does not begin with its manifest " + Delta::kManifestMember);
    mManifestSize = members.front().size;
    if (mManifestSize > Delta::kMaxManifestBytes)
        return Refused("the manifest of " + delta + " is larger than " +
                       std::to_string(Delta::kMaxManifestBytes) + " bytes");
    for (std::size_t index = 1; index < members.size(); ++index)
    {
        const PackageInstaller::Member& member = members[index];
        if (member.type != '-' || !IsDataName(member.name))
            return Refused(delta + " holds \"" + member.name + "\", which is not a data file (" +
                           Delta::kDataPrefix + "N)");
        if (!mDataSizes.emplace(member.name, member.size).second)
            return Refused(delta + " holds " + member.name + " twice");
    }
    return true;
}

bool DeltaRun::Unpack()
{
    // Only the names listed above can be in the archive: a manifest and
    // plain files beneath updater-delta/data/, all inside this folder.
    const Descriptor fd(open(mCopy.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return Failed("cannot open the package's copy: " + std::string(std::strerror(errno)));
    const int unpacked =
        PackageInstaller::RunTar({mTar, "--extract", "--file=-", "--directory=" + mFolder, "--no-same-owner",
                                  "--no-same-permissions", "--no-acls", "--no-selinux", "--no-xattrs"},
                                 "", fd.Get(), [](const std::string&) {});
    if (unpacked != 0)
        return Failed("cannot unpack the delta package (tar " + Platform::DescribeWaitStatus(unpacked) + ")");

    const std::string file = mFolder + "/" + Delta::kManifestMember;
    const Descriptor manifest(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info
    {
    };
    if (!manifest.Valid() || fstat(manifest.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        std::uint64_t(info.st_size) != mManifestSize)
        return Failed("cannot read the delta's manifest after unpacking it");
    std::string text(mManifestSize, '\0');
    std::size_t have = 0;
    while (have < text.size())
    {
        const ssize_t got = read(manifest.Get(), &text[have], text.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return Failed("cannot read the delta's manifest after unpacking it");
        have += static_cast<std::size_t>(got);
    }
    std::string problem;
    if (!Delta::ParseManifest(text, mManifest, problem))
        return Refused("the manifest of the delta package " + mPath + " is not valid: " + problem);
    return true;
}

bool DeltaRun::CheckManifest()
{
    const std::string manifest = "the manifest of the delta package " + mPath;
    const Delta::Manifest& m = mManifest;
    if (m.sku != mRelease.sku || m.from != mRelease.from || m.to != mRelease.version)
        return Refused(manifest + " is for " + m.sku + " " + m.from + " to " + m.to + ", its signature for " +
                       mRelease.sku + " " + mRelease.from + " to " + mRelease.version);

    // Each data member named by exactly one entry that needs it, and each
    // entry's fields as its use below needs them, whatever the parser let
    // through.
    std::set<std::string> named;
    std::vector<PackageInstaller::Member> newVersion;
    for (const Delta::Entry& entry : m.entries)
    {
        if (!Delta::IsPlainRelativePath(entry.path) || entry.mode > 07777)
            return Refused(manifest + " names a path that is not plain, or a mode that is not one");
        if (CarriesData(entry) != !entry.data.empty())
            return Refused(manifest + (entry.data.empty() ? " gives no data for " : " gives data for ") +
                           entry.path);
        if (!entry.data.empty())
        {
            if (mDataSizes.count(entry.data) == 0)
                return Refused(manifest + " names " + entry.data + ", which the package does not hold");
            if (!named.insert(entry.data).second)
                return Refused(manifest + " names " + entry.data + " twice");
        }
        if ((HadFile(entry) && entry.sha256Before.empty()) ||
            (entry.action != "removed" && IsFile(entry) && entry.sha256After.empty()))
            return Refused(manifest + " gives no SHA-256 for " + entry.path);
        if (entry.action == "unchanged" && IsFile(entry) && entry.sha256Before != entry.sha256After)
            return Refused(manifest + " says " + entry.path + " is unchanged, with two SHA-256");
        if (entry.action == "removed")
            continue;
        PackageInstaller::Member member;
        member.type = IsFile(entry) ? '-' : entry.type == "directory" ? 'd' : 'l';
        member.name = entry.path;
        member.link = entry.link;
        member.mode = ModeText(member.type, entry.mode);
        newVersion.push_back(member);
    }
    // Nothing of the new version lies beneath one of its files.
    std::set<std::string> files;
    for (const Delta::Entry& entry : m.entries)
        if (entry.action != "removed" && IsFile(entry))
            files.insert(entry.path);
    for (const PackageInstaller::Member& member : newVersion)
    {
        const std::vector<std::string> parts = PackageInstaller::Components(member.name);
        for (std::size_t count = 1; count < parts.size(); ++count)
            if (files.count(PackageInstaller::Join(parts, count)) != 0)
                return Refused(manifest + " names " + member.name + ", beneath the file " +
                               PackageInstaller::Join(parts, count));
    }
    for (const auto& data : mDataSizes)
        if (named.count(data.first) == 0)
            return Refused("the delta package " + mPath + " holds " + data.first +
                           ", which its manifest does not name");

    // The new version whole, as the installer would check it in a full
    // package: the partial package holds only part of it, and a link it does
    // not hold could still lead a new file out of the target.
    std::string why;
    if (!PackageInstaller::CheckMembers(newVersion, mConfig.targetRoot == "/", why) ||
        (!mConfig.allowSetuid && !PackageInstaller::CheckModes(newVersion, why)))
        return Refused(manifest + " describes a version that may not be installed: " + why);
    return true;
}

bool DeltaRun::CheckRecord()
{
    std::string problem;
    if (!InstalledState::Read(mConfig.stateDir, mRelease.sku, mRecord, problem))
    {
        if (problem.empty())
            return NotApplicable("no version of " + mRelease.sku + " is on record");
        return Refused("the package " + mPath + " cannot be checked against the installed state: " + problem);
    }
    if (mRecord.version != mManifest.from)
        return NotApplicable("the delta applies to " + mManifest.from + " and " + mRecord.version +
                             " is installed");
    std::map<std::string, const InstalledState::PlacedPath*> recorded;
    for (const InstalledState::PlacedPath& placed : mRecord.paths)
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
    }
    // The delta lists every path of the version it was made from: one that
    // this version placed and the delta does not know was made from another.
    for (const InstalledState::PlacedPath& placed : mRecord.paths)
        if (placed.type != "directory" && listed.count(placed.path) == 0)
            return NotApplicable(placed.path + ", which " + mRecord.sku + " " + mRecord.version +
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
    std::map<std::string, const InstalledState::PlacedPath*> recorded;
    for (const InstalledState::PlacedPath& placed : mRecord.paths)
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

// Builds the file of `entry` as `name` in `folderFd` of the tree: the data
// moved there, or the patch applied to the old file; then checks its size
// and SHA-256 and gives it its mode.
bool DeltaRun::BuildFile(const Delta::Entry& entry, int folderFd, const std::string& name)
{
    const std::string data = mFolder + "/" + entry.data;
    Descriptor file;
    if (entry.action != "patched")
    {
        file = Descriptor(open(data.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file.Valid() || renameat(AT_FDCWD, data.c_str(), folderFd, name.c_str()) != 0)
            return Failed("cannot build " + entry.path + ": " + std::strerror(errno));
    }
    else
    {
        const auto names = SplitParent(entry.path);
        const Descriptor oldFolder = mTarget->Open(names.first);
        const Descriptor old(oldFolder.Valid()
                                 ? openat(oldFolder.Get(), names.second.c_str(),
                                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                                 : -1);
        struct stat info
        {
        };
        if (!old.Valid() || fstat(old.Get(), &info) != 0 || !S_ISREG(info.st_mode))
            return NotApplicable(entry.path + " changed since it was installed");
        const Descriptor patch(open(data.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        file = Descriptor(
            openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!patch.Valid() || !file.Valid())
            return Failed("cannot build " + entry.path + ": " + std::strerror(errno));
        std::string problem;
        if (!Delta::ApplyPatch(old.Get(), patch.Get(), file.Get(), entry.sizeAfter, problem))
            return Refused("the delta's patch for " + entry.path + " cannot be applied: " + problem);
    }
    struct stat info
    {
    };
    std::string sha256;
    std::string problem;
    if (fstat(file.Get(), &info) != 0 || lseek(file.Get(), 0, SEEK_SET) != 0)
        return Failed("cannot read what was built for " + entry.path + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode) || std::uint64_t(info.st_size) != entry.sizeAfter)
        return Mismatch(entry);
    if (!DescriptorSha256(file.Get(), entry.path, sha256, problem))
        return Failed(problem);
    if (sha256 != entry.sha256After)
        return Mismatch(entry);
    if (fchmod(file.Get(), entry.mode) != 0)
        return Failed("cannot give " + entry.path + " its mode: " + std::strerror(errno));
    return true;
}

bool DeltaRun::Build()
{
    // The partial package holds every new or changed file, and the patched
    // ones are written once more before it: what the work folder must have
    // room for (the new files whole are there already, as the package's
    // data).
    const auto add = [](std::uint64_t sum, std::uint64_t size)
    { return sum > UINT64_MAX - size ? UINT64_MAX : sum + size; };
    std::uint64_t partial = 0;
    std::uint64_t needed = 0;
    for (const Delta::Entry& entry : mManifest.entries)
        if (CarriesData(entry))
        {
            partial = add(partial, entry.sizeAfter);
            needed = add(needed, entry.action == "patched" ? entry.sizeAfter : 0);
        }
    needed = add(needed, partial);
    if (partial > mConfig.maxPackageBytes)
        return Refused("the files that the delta package " + mPath + " makes are larger than the limit of " +
                       std::to_string(mConfig.maxPackageBytes) + " bytes (--max-package-size)");
    struct statvfs space
    {
    };
    if (statvfs(mFolder.c_str(), &space) != 0)
        return Failed(std::string("cannot read the work folder's free space: ") + std::strerror(errno));
    const std::uint64_t freeBytes = std::uint64_t(space.f_bavail) * space.f_frsize;
    if (needed > freeBytes)
        return Refused("the files that the delta package " + mPath + " makes would take " +
                       std::to_string(needed) + " bytes in the work folder, which has " +
                       std::to_string(freeBytes) + " free");

    mTree = mFolder + "/tree";
    if (mkdir(mTree.c_str(), 0700) != 0)
        return Failed("cannot make a folder in the work folder: " + std::string(std::strerror(errno)));
    const Descriptor treeFd(open(mTree.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!treeFd.Valid())
        return Failed("cannot open a folder in the work folder: " + std::string(std::strerror(errno)));
    // Everything is made beneath the tree, so that no link made there can
    // lead a later path out of it (the check of the new version refused
    // such paths already).
    Beneath tree(treeFd.Get(), false, mTarget->Walks());

    // Parents before what they hold: a path sorts before every path beneath
    // it.
    std::vector<const Delta::Entry*> members;
    for (const Delta::Entry& entry : mManifest.entries)
        if (entry.action != "removed" && (!IsFile(entry) || CarriesData(entry)))
            members.push_back(&entry);
    std::sort(members.begin(), members.end(),
              [](const Delta::Entry* a, const Delta::Entry* b) { return a->path < b->path; });
    std::set<std::string> made;
    for (const Delta::Entry* entry : members)
    {
        if (mStopping())
            return Failed("the helper stopped while it built the delta's files");
        // A folder the manifest does not list is made for what it holds.
        const std::vector<std::string> parts = PackageInstaller::Components(entry->path);
        for (std::size_t count = 1; count < parts.size(); ++count)
        {
            const std::string parent = PackageInstaller::Join(parts, count);
            if (!made.insert(parent).second)
                continue;
            const Descriptor above = tree.Open(PackageInstaller::Join(parts, count - 1));
            if (!above.Valid() ||
                (mkdirat(above.Get(), parts[count - 1].c_str(), 0755) != 0 && errno != EEXIST))
                return Failed("cannot make " + parent + " in the work folder: " + std::strerror(errno));
        }
        const auto names = SplitParent(entry->path);
        const Descriptor folder = tree.Open(names.first);
        if (!folder.Valid())
            return Failed("cannot open " + names.first + " in the work folder: " + std::strerror(errno));
        if (entry->type == "directory")
        {
            if (made.insert(entry->path).second && mkdirat(folder.Get(), names.second.c_str(), 0700) != 0)
                return Failed("cannot make " + entry->path + " in the work folder: " + std::strerror(errno));
        }
        else if (entry->type == "link")
        {
            if (symlinkat(entry->link.c_str(), folder.Get(), names.second.c_str()) != 0)
                return Failed("cannot make " + entry->path + " in the work folder: " + std::strerror(errno));
        }
        else if (!BuildFile(*entry, folder.Get(), names.second))
            return false;
    }
    // Folder modes last, deepest first: a folder without write permission is
    // then full already.
    for (auto entry = members.rbegin(); entry != members.rend(); ++entry)
    {
        if ((*entry)->type != "directory")
            continue;
        const auto names = SplitParent((*entry)->path);
        const Descriptor folder = tree.Open(names.first);
        if (!folder.Valid() || fchmodat(folder.Get(), names.second.c_str(), (*entry)->mode, 0) != 0)
            return Failed("cannot give " + (*entry)->path + " its mode: " + std::strerror(errno));
    }
    return MakePartialPackage(members);
}

// The tree archived in the order of `members`, owned by root, as the
// package the installer installs.
bool DeltaRun::MakePartialPackage(const std::vector<const Delta::Entry*>& members)
{
    const std::string list = mFolder + "/members";
    std::string names;
    for (const Delta::Entry* entry : members)
        names += entry->path + '\0';
    const Descriptor out(open(list.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.Valid() || !Platform::WriteAll(out.Get(), names.data(), names.size()))
        return Failed("cannot write the list of the delta's members: " + std::string(std::strerror(errno)));
    // The file name of the package the request named, for the installer's
    // lines, in a folder of its own: no name can meet the folder's others.
    const std::string packageFolder = mFolder + "/package";
    if (mkdir(packageFolder.c_str(), 0700) != 0)
        return Failed("cannot make a folder in the work folder: " + std::string(std::strerror(errno)));
    mPackage = packageFolder + "/" + mCopy.substr(mCopy.rfind('/') + 1);
    const Descriptor devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    Platform::SpawnOptions options;
    options.stdinFd = devNull.Get();
    std::string output;
    const int archived = Platform::RunReadingLines(
        {mTar, "--create", "--file=" + mPackage, "--format=gnu", "--owner=0", "--group=0", "--numeric-owner",
         "--no-recursion", "--no-acls", "--no-selinux", "--no-xattrs", "--directory=" + mTree, "--null",
         "--verbatim-files-from", "--files-from=" + list},
        options, true,
        [&](const std::string& line)
        {
            if (output.empty())
                output = line;
        });
    if (archived != 0)
        return Failed("cannot make the package of the delta's files (tar " +
                      Platform::DescribeWaitStatus(archived) + (output.empty() ? "" : ": " + output) + ")");
    return true;
}

bool DeltaRun::Finish(DeltaInstall& install)
{
    install.package = mPackage;
    install.remove = mRemove;
    install.record = InstalledState::Record();
    install.record.sku = mRelease.sku;
    install.record.version = mRelease.version;
    install.record.keyId = mRelease.keyId;
    for (const Delta::Entry& entry : mManifest.entries)
    {
        if (entry.action == "removed")
            continue;
        InstalledState::PlacedPath placed;
        placed.path = entry.path;
        placed.type = entry.type;
        placed.mode = entry.mode;
        if (IsFile(entry))
        {
            placed.size = entry.sizeAfter;
            placed.sha256 = entry.sha256After;
        }
        install.record.paths.push_back(placed);
    }
    return true;
}

} // namespace

DeltaResult PrepareDelta(const HelperConfig& config, const SignedRelease& release, const std::string& path,
                         const std::string& copy, const std::string& folder,
                         const std::function<bool()>& stopping, DeltaInstall& install, std::string& why)
{
    DeltaRun run(config, release, path, copy, folder, stopping);
    if (!run.ListMembers() || !run.Unpack() || !run.CheckManifest() || !run.CheckRecord() ||
        !run.CheckTarget() || !run.Build() || !run.Finish(install))
    {
        why = run.Why();
        return run.Result();
    }
    return DeltaResult::kReady;
}

} // namespace Helper
} // namespace Norvale
