#include "helper/InstallRecord.h"

#include "basictools/FileSha256.h"
#include "basictools/InstalledState.h"
#include "basictools/VersionNumber.h"
#include "basictools/platform/Process.h"
#include "installer/Compression.h"
#include "installer/MemberChecks.h"
#include "installer/TarListing.h"
#include "installer/TarRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

namespace Norvale
{
namespace Helper
{

namespace
{

// Each path the package holds, relative to the target, in the order tar lists
// them, each once, and each of its members. False with the reason when the
// package cannot be listed.
bool ListPaths(const std::string& package, std::vector<std::string>& paths,
               std::vector<PackageInstaller::Member>& members, std::string& problem)
{
    const std::string tar = Platform::FindProgram({"/usr/bin/tar", "/bin/tar"});
    if (tar.empty())
    {
        problem = "tar is not installed";
        return false;
    }
    const int fd = open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        problem = "cannot open the package's copy: " + std::string(std::strerror(errno));
        return false;
    }
    std::set<std::string> seen;
    bool unreadable = false;
    const int listed = PackageInstaller::RunTar(
        {tar, "--list", "--verbose", "--numeric-owner", "--quoting-style=c", "--absolute-names", "--file=-"},
        PackageInstaller::CompressionOption(fd), fd,
        [&](const std::string& line)
        {
            PackageInstaller::Member member;
            if (!PackageInstaller::ParseListing(line, member))
            {
                unreadable = true;
                return;
            }
            const std::vector<std::string> parts = PackageInstaller::Components(member.name);
            const std::string path = PackageInstaller::Join(parts, parts.size());
            if (!path.empty() && seen.insert(path).second)
                paths.push_back(path);
            members.push_back(member);
        });
    close(fd);
    if (listed != 0 || unreadable)
    {
        problem = "the package cannot be listed (tar " + Platform::DescribeWaitStatus(listed) + ")";
        return false;
    }
    return true;
}

// `path` as it is under the target root now. The SHA-256 of a regular file
// is `knownSha256` when that is given and the file has `knownSize`: bytes the
// caller checked itself are not read again.
bool DescribePlaced(const std::string& targetRoot, const std::string& path,
                    InstalledState::PlacedPath& placed, std::string& problem,
                    const std::string& knownSha256 = "", std::uint64_t knownSize = 0)
{
    const std::string full = (targetRoot.size() > 1 ? targetRoot : std::string()) + "/" + path;
    struct stat info
    {
    };
    if (lstat(full.c_str(), &info) != 0)
    {
        problem = "cannot read what the package placed at " + full + ": " + std::strerror(errno);
        return false;
    }
    placed.path = path;
    placed.mode = static_cast<unsigned>(info.st_mode & 07777);
    if (S_ISDIR(info.st_mode))
        placed.type = "directory";
    else if (S_ISLNK(info.st_mode))
        placed.type = "link";
    else if (S_ISREG(info.st_mode))
    {
        placed.type = "file";
        placed.size = static_cast<std::uint64_t>(info.st_size);
        if (!knownSha256.empty() && placed.size == knownSize)
            placed.sha256 = knownSha256;
        else if (!FileSha256(full, placed.sha256, problem))
            return false;
    }
    else
    {
        problem = full + " is not a file, folder or link";
        return false;
    }
    return true;
}

// Each of `placedPaths` described as it is under the target root; false
// with the reason when one of them cannot be. `trustHashes`: the SHA-256 and
// size a regular file holds already are the ones its bytes were checked to
// have.
bool DescribeAll(const HelperConfig& config, std::vector<InstalledState::PlacedPath>& placedPaths,
                 bool trustHashes, std::string& problem)
{
    // Reading the files takes all of this time: each of two threads reads
    // every other path, and the first path (in the record's order) that
    // cannot be described is the one reported.
    constexpr std::size_t kThreads = 2;
    std::vector<std::string> problems(placedPaths.size());
    std::vector<char> described(placedPaths.size(), 0);
    const auto describe = [&](std::size_t first)
    {
        for (std::size_t index = first; index < placedPaths.size(); index += kThreads)
        {
            InstalledState::PlacedPath& placed = placedPaths[index];
            const InstalledState::PlacedPath known = placed;
            described[index] = DescribePlaced(
                config.targetRoot, known.path, placed, problems[index],
                trustHashes && known.type == "file" ? known.sha256 : std::string(), known.size);
            if (!described[index])
                return;
        }
    };
    std::thread second(describe, 1);
    describe(0);
    second.join();
    for (std::size_t index = 0; index < placedPaths.size(); ++index)
        if (!described[index])
        {
            problem = problems[index];
            return false;
        }
    return true;
}

bool WriteDescribed(const HelperConfig& config, InstalledState::Record planned, bool trustHashes,
                    std::string& pathsProblem, std::string& problem)
{
    planned.installedAt = static_cast<std::int64_t>(std::time(nullptr));
    // The version is recorded all the same when the paths cannot be: it is
    // what keeps an older release out.
    if (!DescribeAll(config, planned.paths, trustHashes, pathsProblem))
        planned.paths.clear();
    return InstalledState::Write(config.stateDir, planned, problem);
}

} // namespace

PackagePaths ListPackage(const std::string& package)
{
    PackagePaths listed;
    listed.listed = ListPaths(package, listed.paths, listed.members, listed.problem);
    if (!listed.listed)
    {
        listed.paths.clear();
        listed.members.clear();
    }
    return listed;
}

bool OtherRecords(const std::string& stateDir, const std::string& sku,
                  std::vector<InstalledState::Record>& records, std::string& problem)
{
    DIR* const dir = opendir(stateDir.c_str());
    if (dir == nullptr)
    {
        problem = "cannot read the state folder " + stateDir + ": " + std::strerror(errno);
        return false;
    }
    const std::string suffix = ".json";
    bool read = true;
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.size() <= suffix.size() || name[0] == '.' ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string other = name.substr(0, name.size() - suffix.size());
        InstalledState::Record record;
        if (other == sku || InstalledState::RecordFile(stateDir, other).empty())
            continue;
        if (!InstalledState::Read(stateDir, other, record, problem))
        {
            read = problem.empty();
            if (!read)
                break;
            continue;
        }
        records.push_back(record);
    }
    closedir(dir);
    return read;
}

bool CheckNotOlder(const SignedRelease& release, const InstalledState::Record* installed, std::string& why)
{
    if (installed == nullptr)
        return true; // nothing on record: a first install
    if (VersionNumber::FromString(release.version) < VersionNumber::FromString(installed->version))
    {
        why = "is version " + release.version + " of " + release.sku + ", older than the installed " +
              installed->version;
        return false;
    }
    return true;
}

bool CheckOwners(const SignedRelease& release, const PackagePaths& listed, TargetOwners& owners,
                 std::string& why)
{
    // A package that is not a tar archive places nothing the installer could
    // list either: the installer refuses it.
    if (!listed.listed || owners.Empty())
        return true;
    for (const std::string& path : listed.paths)
    {
        Owned owned;
        if (!owners.OwnerOf(owners.Reach(path), owned))
            continue;
        if (owned.link)
            why = "of " + release.sku + " would place " + path + " through " + owned.placed +
                  ", a link that " + owned.product + " placed";
        else
            why = "of " + release.sku + " would overwrite " + path + ", which " + owned.product + " placed" +
                  (owned.placed == path ? "" : " as " + owned.placed);
        return false;
    }
    return true;
}

namespace
{

// Whether `path`, which `record` placed, reaches an entry that is this
// product's to remove: not when another product placed it or a link on the
// way there, and the line for `kept` says so.
bool OwnEntry(const InstalledState::Record& record, const std::string& path, const ReachedPath& reached,
              const TargetOwners& owners, std::vector<std::string>& kept)
{
    Owned owned;
    if (!owners.OwnerOf(reached, owned))
        return true;
    kept.push_back("Kept " + path + ", which " + record.sku + " " + record.version +
                   " placed and the new version no longer holds: " +
                   (owned.link ? "it lies through " + owned.placed + ", a link that "
                               : "it is " + owned.placed + ", which ") +
                   owned.product + " placed");
    return false;
}

} // namespace

void FindRemovals(const HelperConfig& config, const InstalledState::Record* installed,
                  const PackagePaths& listed, TargetOwners& owners, std::vector<std::string>& remove,
                  std::vector<std::string>& kept)
{
    if (installed == nullptr || !listed.listed)
        return;
    const InstalledState::Record& record = *installed;
    std::string problem;
    // What the package holds, as the entries it places.
    std::set<std::string> holding;
    for (const std::string& path : listed.paths)
        holding.insert(owners.Reach(path).path);
    for (const InstalledState::PlacedPath& placed : record.paths)
    {
        if (placed.type == "directory")
            continue;
        // Decided on the entry the recorded path reaches now, which is
        // also what the installer is given to remove.
        const ReachedPath reached = owners.Reach(placed.path);
        if (holding.count(reached.path) != 0 || !OwnEntry(record, placed.path, reached, owners, kept))
            continue;
        // Only what is still as it was placed goes: a file changed since is
        // somebody's, and it is never removed.
        InstalledState::PlacedPath now;
        if (!DescribePlaced(config.targetRoot, reached.path, now, problem))
            continue; // gone already
        if (now.type != placed.type || now.size != placed.size || now.sha256 != placed.sha256)
        {
            kept.push_back("Kept " + placed.path + ", which " + record.sku + " " + record.version +
                           " placed and the new version no longer holds: it changed since");
            continue;
        }
        remove.push_back(reached.path);
    }
}

void KeepOthersEntries(const InstalledState::Record& installed, TargetOwners& owners,
                       std::vector<std::string>& remove, std::vector<std::string>& kept)
{
    std::vector<std::string> own;
    for (const std::string& path : remove)
    {
        const ReachedPath reached = owners.Reach(path);
        if (OwnEntry(installed, path, reached, owners, kept))
            own.push_back(reached.path);
    }
    remove = own;
}

InstalledState::Record PlannedRecord(const SignedRelease& release, const PackagePaths& listed,
                                     std::string& pathsProblem)
{
    InstalledState::Record record;
    record.sku = release.sku;
    record.version = release.version;
    record.keyId = release.keyId;
    if (!listed.listed)
        pathsProblem = listed.problem;
    else
        for (const std::string& path : listed.paths)
        {
            InstalledState::PlacedPath placed;
            placed.path = path;
            record.paths.push_back(placed);
        }
    return record;
}

bool RecordPlaced(const HelperConfig& config, InstalledState::Record planned, std::string& pathsProblem,
                  std::string& problem)
{
    return WriteDescribed(config, planned, false, pathsProblem, problem);
}

bool RecordChecked(const HelperConfig& config, const InstalledState::Record& planned,
                   std::string& pathsProblem, std::string& problem)
{
    return WriteDescribed(config, planned, true, pathsProblem, problem);
}

} // namespace Helper
} // namespace Norvale
