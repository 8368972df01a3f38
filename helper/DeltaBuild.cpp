// The new version of a delta built in the request's folder: every folder,
// link and new or changed file (data moved into place, or a patch applied to
// the old file), each file checked against the manifest, then archived as the
// partial package the installer installs.

#include "helper/DeltaRun.h"

#include "basictools/FileSha256.h"
#include "basictools/delta/ZstdPatch.h"
#include "basictools/platform/Descriptor.h"
#include "basictools/platform/Process.h"
#include "installer/MemberChecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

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

// The old files are copied in pieces of this size, with a look at whether
// the helper stops between them.
constexpr std::size_t kCopyPiece = 8 << 20;

// Copies from `in` to `out` until `in` ends or more than `limit` bytes came;
// `copied` says how many. False when either file refuses (errno says why).
bool CopyAtMost(int in, int out, std::uint64_t limit, const std::function<bool()>& stopping,
                std::uint64_t& copied)
{
    copied = 0;
    std::vector<char> buffer;
    while (copied <= limit && !stopping())
    {
        const std::size_t piece = std::size_t(std::min<std::uint64_t>(kCopyPiece, limit + 1 - copied));
        ssize_t got = -1;
        if (buffer.empty())
        {
            // Within one file system the kernel copies (or shares) the
            // blocks itself; across two, or where it cannot, the bytes go
            // through the buffer.
            got = copy_file_range(in, nullptr, out, nullptr, piece, 0);
            if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            {
                buffer.resize(kCopyPiece);
                continue;
            }
        }
        else
        {
            got = read(in, buffer.data(), piece);
            if (got > 0 && !Platform::WriteAll(out, buffer.data(), std::size_t(got)))
                return false;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        copied += std::uint64_t(got);
    }
    return true;
}

} // namespace

// The old file of a patched `entry`, as the target holds it, copied into a
// file of the request's folder that nobody but the helper can reach: the
// patch maps the old bytes, and an installed file that its user may write
// (an administrator's chmod 666) could be cut short under the mapping, which
// would end the helper with SIGBUS. The copy has no name; `old` holds it.
bool DeltaRun::CopyOldFile(const Delta::Entry& entry, Descriptor& old)
{
    const auto names = SplitParent(entry.path);
    const Descriptor oldFolder = mTarget->Open(names.first);
    const Descriptor installed(oldFolder.Valid()
                                   ? openat(oldFolder.Get(), names.second.c_str(),
                                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                                   : -1);
    struct stat info
    {
    };
    if (!installed.Valid() || fstat(installed.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return NotApplicable(entry.path + " changed since it was installed");
    const std::string copy = mFolder + "/old";
    old = Descriptor(open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!old.Valid() || unlink(copy.c_str()) != 0)
        return Failed("cannot copy " + entry.path + " into the work folder: " + std::strerror(errno));
    // The size the check of the target found: a file that grew or shrank
    // since is not the one the patch was made for.
    const std::uint64_t size = mPatchedSizes.at(entry.path);
    std::uint64_t copied = 0;
    if (!CopyAtMost(installed.Get(), old.Get(), size, mStopping, copied))
        return Failed("cannot copy " + entry.path + " into the work folder: " + std::strerror(errno));
    if (mStopping())
        return Failed("the helper stopped while it built the delta's files");
    if (copied != size)
        return NotApplicable(entry.path + " changed since it was installed");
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
        Descriptor old;
        if (!CopyOldFile(entry, old))
            return false;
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

// Whether the new version fits in the limit of a package and in the work
// folder's free space. A folder or a link costs room as a file does, though
// it carries no bytes: its header in the partial package, and a block of the
// work folder while it is built. Counted as files are, a delta of small
// manifest entries cannot make a tree and a package many times its size.
bool DeltaRun::CheckRoom()
{
    const auto add = [](std::uint64_t sum, std::uint64_t size)
    { return sum > UINT64_MAX - size ? UINT64_MAX : sum + size; };
    const auto roundUp = [&](std::uint64_t size, std::uint64_t unit)
    { return add(size, unit - 1) / unit * unit; };
    // A tar header, and for a name or a link too long for it, the GNU
    // record that carries it.
    constexpr std::uint64_t kTarBlock = 512;
    const auto longName = [&](std::size_t length)
    { return length < 100 ? 0 : kTarBlock + roundUp(length + 1, kTarBlock); };
    struct statvfs space
    {
    };
    if (statvfs(mFolder.c_str(), &space) != 0)
        return Failed(std::string("cannot read the work folder's free space: ") + std::strerror(errno));
    const std::uint64_t block = std::max<std::uint64_t>(space.f_bsize, 1);

    // The partial package holds every folder and link of the new version and
    // its new or changed files; the patched files are written once more
    // before it, each from a copy of its old file (one at a time): what the
    // work folder must have room for (the new files whole are there already,
    // as the package's data). Two blocks of zeros and the record's padding
    // end the archive.
    std::uint64_t partial = 10240;
    std::uint64_t needed = 0;
    for (const Delta::Entry& entry : mManifest.entries)
    {
        if (entry.action == "removed" || (IsFile(entry) && !CarriesData(entry)))
            continue;
        partial = add(partial, kTarBlock + longName(entry.path.size() + 1) + longName(entry.link.size()));
        if (IsFile(entry))
            partial = add(partial, roundUp(entry.sizeAfter, kTarBlock));
        else
            needed = add(needed, block);
        if (entry.action == "patched")
            needed = add(needed, entry.sizeAfter);
    }
    needed = add(needed, partial);
    std::uint64_t largestOld = 0;
    for (const auto& patched : mPatchedSizes)
        largestOld = std::max(largestOld, patched.second);
    needed = add(needed, largestOld);
    if (partial > mConfig.maxPackageBytes)
        return Refused("the files that the delta package " + mPath + " makes are larger than the limit of " +
                       std::to_string(mConfig.maxPackageBytes) + " bytes (--max-package-size)");
    const std::uint64_t freeBytes = std::uint64_t(space.f_bavail) * space.f_frsize;
    if (needed > freeBytes)
        return Refused("the files that the delta package " + mPath + " makes would take " +
                       std::to_string(needed) + " bytes in the work folder, which has " +
                       std::to_string(freeBytes) + " free");
    return true;
}

bool DeltaRun::Build()
{
    if (!CheckRoom())
        return false;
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

} // namespace DeltaSteps
} // namespace Helper
} // namespace Norvale
