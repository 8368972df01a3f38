// The delta package read as if it were hostile: its members listed (the
// manifest first, then data files alone), unpacked into the request's folder,
// and the manifest checked for sense before anything of it is trusted.

#include "helper/DeltaRun.h"

#include "basictools/delta/DeltaManifest.h"
#include "basictools/platform/Process.h"
#include "installer/Compression.h"
#include "installer/MemberChecks.h"
#include "installer/TarListing.h"
#include "installer/TarRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace Norvale
{
namespace Helper
{
namespace DeltaSteps
{

using PackageInstaller::Descriptor;

namespace
{

// Whether `name` is kDataPrefix followed by a decimal number from 1, without
// leading zeros.
bool IsDataName(const std::string& name)
{
    const std::string prefix = Delta::kDataPrefix;
    if (name.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string number = name.substr(prefix.size());
    // At most 18 digits keeps the number below 10^18, and a leading zero is refused so that each
    // number has one name: the prefix followed by "12" passes, while "012", "1a" or nothing after
    // the prefix fail.
    return !number.empty() && number.size() <= 18 && number[0] != '0' &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The mode as tar lists it ("drwxr-xr-x"), for the installer's checks.
std::string ModeText(char type, unsigned mode)
{
    std::string text = std::string(1, type) + "rwxrwxrwx";
    // Each of the nine permission bits, from 0400 down to 01, blanks its letter when it is clear:
    // mode 0754 gives "rwxr-xr--".
    for (int bit = 0; bit < 9; ++bit)
        if ((mode & (0400u >> bit)) == 0)
            text[1 + bit] = '-';
    const auto special = [&](unsigned flag, std::size_t at, char set, char unset)
    {
        // A special bit shows in lowercase over a set execute letter and in uppercase over a '-':
        // 04755 gives "-rwsr-xr-x", and 04644 gives "-rwSr--r--".
        if ((mode & flag) != 0)
            text[at] = text[at] == '-' ? unset : set;
    };
    special(04000, 3, 's', 'S');
    special(02000, 6, 's', 'S');
    special(01000, 9, 't', 'T');
    return text;
}

} // namespace

bool DeltaRun::ListMembers()
{
    // Empty when neither of the two fixed paths holds tar.
    mTar = Platform::FindProgram({"/usr/bin/tar", "/bin/tar"});
    if (mTar.empty())
        return Failed("tar is not installed");
    const Descriptor fd(open(mCopy.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return Failed("cannot open the package's copy: " + std::string(std::strerror(errno)));
    const std::string delta = "the delta package " + mPath;
    // A non-empty option means the copy's bytes are compressed, and a delta is only taken as a
    // plain archive.
    if (!PackageInstaller::CompressionOption(fd.Get()).empty())
        return Refused(delta + " is compressed; a delta package is a plain tar archive");
    std::vector<PackageInstaller::Member> members;
    bool unreadable = false;
    // With --absolute-names, names are listed as stored, a leading '/' included, so the name
    // checks below see the archive's own names.
    const int listed = PackageInstaller::RunTar(
        {mTar, "--list", "--verbose", "--numeric-owner", "--quoting-style=c", "--absolute-names", "--file=-"},
        "", fd.Get(),
        [&](const std::string& line)
        {
            PackageInstaller::Member member;
            // A line the parser cannot read marks the whole archive unreadable rather than being
            // skipped.
            if (PackageInstaller::ParseListing(line, member))
                members.push_back(member);
            else
                unreadable = true;
        });
    // Even a zero exit status is refused when any listing line was unreadable.
    if (listed != 0 || unreadable)
        return Refused(delta + " cannot be read as a tar archive (tar " +
                       Platform::DescribeWaitStatus(listed) + ")");
    // The manifest must be the first member and a regular file; an empty archive fails here too.
    if (members.empty() || members.front().name != Delta::kManifestMember || members.front().type != '-')
        return Refused(delta + " does not begin with its manifest " + Delta::kManifestMember);
    mManifestSize = members.front().size;
    // The size comes from the listing, so an oversized manifest is refused before Unpack reads it
    // into memory.
    if (mManifestSize > Delta::kMaxManifestBytes)
        return Refused("the manifest of " + delta + " is larger than " +
                       std::to_string(Delta::kMaxManifestBytes) + " bytes");
    for (std::size_t index = 1; index < members.size(); ++index)
    {
        const PackageInstaller::Member& member = members[index];
        // Every member after the manifest must be a regular file with a data name, so extraction
        // can create no folder, link or other name.
        if (member.type != '-' || !IsDataName(member.name))
            return Refused(delta + " holds \"" + member.name + "\", which is not a data file (" +
                           Delta::kDataPrefix + "N)");
        // A second member of the same name would replace the first when extracted, so each name
        // may appear only once.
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
    // ListMembers' descriptor closed when it returned; this one feeds tar from the start of the
    // copy.
    if (!fd.Valid())
        return Failed("cannot open the package's copy: " + std::string(std::strerror(errno)));
    // The unpacked files keep none of the archive's owners, permission bits, ACLs, SELinux labels
    // or extended attributes.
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
    // The manifest is reopened without following a link and must be a regular file of exactly the
    // listed size, so the bytes read are those that were listed.
    if (!manifest.Valid() || fstat(manifest.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        std::uint64_t(info.st_size) != mManifestSize)
        return Failed("cannot read the delta's manifest after unpacking it");
    // Reads until the listed size is filled, retrying on EINTR; an early end (0) or an error fails
    // the step.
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
    // A manifest the parser rejects is the package's fault, so it is refused rather than failed.
    if (!Delta::ParseManifest(text, mManifest, problem))
        return Refused("the manifest of the delta package " + mPath + " is not valid: " + problem);
    return true;
}

bool DeltaRun::CheckManifest()
{
    const std::string manifest = "the manifest of the delta package " + mPath;
    const Delta::Manifest& m = mManifest;
    // The manifest must name the same product and versions as the signature, so a signed package
    // cannot carry a manifest for another upgrade.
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
        // Modes must fit in the twelve permission bits; 010000 and above are refused.
        if (!Delta::IsPlainRelativePath(entry.path) || entry.mode > 07777)
            return Refused(manifest + " names a path that is not plain, or a mode that is not one");
        // An entry names data exactly when CarriesData says so: an added file without data, or a
        // folder with data, is refused.
        if (CarriesData(entry) != !entry.data.empty())
            return Refused(manifest + (entry.data.empty() ? " gives no data for " : " gives data for ") +
                           entry.path);
        if (!entry.data.empty())
        {
            // The data name must be a member that ListMembers found, and no two entries may share
            // one.
            if (mDataSizes.count(entry.data) == 0)
                return Refused(manifest + " names " + entry.data + ", which the package does not hold");
            if (!named.insert(entry.data).second)
                return Refused(manifest + " names " + entry.data + " twice");
        }
        // A file the old version held needs its old SHA-256, and every file that stays needs its
        // new one.
        if ((HadFile(entry) && entry.sha256Before.empty()) ||
            (entry.action != "removed" && IsFile(entry) && entry.sha256After.empty()))
            return Refused(manifest + " gives no SHA-256 for " + entry.path);
        // An unchanged file must give the same SHA-256 before and after.
        if (entry.action == "unchanged" && IsFile(entry) && entry.sha256Before != entry.sha256After)
            return Refused(manifest + " says " + entry.path + " is unchanged, with two SHA-256");
        if (entry.action == "removed")
            continue;
        PackageInstaller::Member member;
        // Any type that is neither file nor directory is packed as a link.
        member.type = IsFile(entry) ? '-' : entry.type == "directory" ? 'd' : 'l';
        member.name = entry.path;
        member.link = entry.link;
        // The mode text takes the listing's form, so the installer's checks read it as they would
        // a full package's.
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
        // Each leading run of the path's components is checked: for "opt/a/b", "opt" and "opt/a";
        // if "opt/a" is a file of the new version, the entry is refused.
        for (std::size_t count = 1; count < parts.size(); ++count)
            if (files.count(PackageInstaller::Join(parts, count)) != 0)
                return Refused(manifest + " names " + member.name + ", beneath the file " +
                               PackageInstaller::Join(parts, count));
    }
    // Together with the check above, data members and the entries that name them match one to one:
    // no member may go unused.
    for (const auto& data : mDataSizes)
        if (named.count(data.first) == 0)
            return Refused("the delta package " + mPath + " holds " + data.first +
                           ", which its manifest does not name");

    // The new version whole, as the installer would check it in a full
    // package: the partial package holds only part of it, and a link it does
    // not hold could still lead a new file out of the target.
    std::string why;
    // The setuid and world-writable check is skipped only when the helper's configuration allows
    // such modes.
    if (!PackageInstaller::CheckMembers(newVersion, mConfig.targetRoot == "/", why) ||
        (!mConfig.allowSetuid && !PackageInstaller::CheckModes(newVersion, why)))
        return Refused(manifest + " describes a version that may not be installed: " + why);
    return true;
}

} // namespace DeltaSteps
} // namespace Helper
} // namespace Norvale
