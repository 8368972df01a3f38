#include "helper/Uninstall.h"

#include "basictools/FileSha256.h"
#include "basictools/InstalledState.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/platform/Process.h"
#include "helper/HelperLog.h"
#include "helper/InstallJournal.h"
#include "helper/InstallRecord.h"
#include "installer/Beneath.h"
#include "installer/MemberChecks.h"
#include "installer/PlacementJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace Norvale
{
namespace Helper
{

namespace
{

const char* const kTag = LogTag::kHelper;

std::string InTarget(const HelperConfig& config, const std::string& path)
{
    return (config.targetRoot.size() > 1 ? config.targetRoot : std::string()) + "/" + path;
}

// Whether the folder `parent` (relative to the target) is reached without a
// link: the path that it resolves to is the one its name spells.
bool ReachedWithoutLink(const HelperConfig& config, const std::string& parent)
{
    if (parent.empty())
        return true; // the target itself
    char root[PATH_MAX];
    char folder[PATH_MAX];
    if (realpath(config.targetRoot.c_str(), root) == nullptr ||
        realpath(InTarget(config, parent).c_str(), folder) == nullptr)
        return false;
    const std::string rootText = root;
    return (rootText == "/" ? "" : rootText) + "/" + parent == folder;
}

// Whether `path` is as the record says it was placed: the same kind, and a
// file of the same size and SHA-256.
bool AsPlaced(const HelperConfig& config, const InstalledState::PlacedPath& placed)
{
    const std::string full = InTarget(config, placed.path);
    struct stat info
    {
    };
    if (lstat(full.c_str(), &info) != 0)
        return false;
    if (placed.type == "link")
        return S_ISLNK(info.st_mode);
    if (placed.type != "file" || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != placed.size)
        return false;
    std::string sha256;
    std::string problem;
    return FileSha256(full, sha256, problem) && sha256 == placed.sha256;
}

// The paths of every other product's record: what they name is never
// removed.
bool OthersPaths(const HelperConfig& config, const std::string& sku, std::set<std::string>& paths,
                 std::string& why)
{
    std::vector<InstalledState::Record> others;
    std::string problem;
    if (!OtherRecords(config.stateDir, sku, others, problem))
    {
        why = "the records of the other products cannot be read: " + problem;
        return false;
    }
    for (const InstalledState::Record& other : others)
        for (const InstalledState::PlacedPath& placed : other.paths)
            paths.insert(placed.path);
    return true;
}

// The files and links of `record` that go: those still as they were placed,
// reached without a link and named by no other product's record. One line
// for each of the others goes to `lines.kept`.
std::vector<std::string> FilesToRemove(const HelperConfig& config, const InstalledState::Record& record,
                                       const std::set<std::string>& others, const UninstallLines& lines)
{
    std::vector<std::string> remove;
    const std::string product = record.sku + " " + record.version;
    for (const InstalledState::PlacedPath& placed : record.paths)
    {
        if (placed.type == "directory" || !PackageInstaller::IsNormalPath(placed.path))
            continue;
        const std::string kept = "Kept " + placed.path + ", which " + product + " placed: ";
        struct stat info
        {
        };
        if (others.count(placed.path) != 0)
            lines.kept(kept + "another product's record names it");
        else if (!ReachedWithoutLink(config, PackageInstaller::SplitParent(placed.path).first))
        {
            // Gone with its folder, or reached through a link, which may
            // lead to anybody's file.
            if (lstat(InTarget(config, placed.path).c_str(), &info) == 0)
                lines.kept(kept + "a link leads to it");
        }
        else if (!AsPlaced(config, placed))
        {
            if (lstat(InTarget(config, placed.path).c_str(), &info) == 0)
                lines.kept(kept + "it changed since");
        }
        else
            remove.push_back(placed.path);
    }
    return remove;
}

// The work folder of one uninstall (package-XXXXXX in the helper's work
// folder, as a request's copy of its package is): the list of the paths to
// remove. Removed with what it holds when it goes.
class UninstallFolder
{
public:
    ~UninstallFolder()
    {
        boost::system::error_code ignored;
        if (!mPath.empty())
            boost::filesystem::remove_all(mPath, ignored);
    }
    // Writes the list; false with the reason.
    bool Write(const HelperConfig& config, const std::vector<std::string>& remove, std::string& why)
    {
        std::string folder = config.workDir + "/package-XXXXXX";
        if (mkdtemp(folder.data()) == nullptr)
        {
            why = std::string("cannot make a folder in the work folder: ") + std::strerror(errno);
            return false;
        }
        mPath = folder;
        std::string listed;
        for (const std::string& path : remove)
            listed += path + '\0';
        return WriteFile(RemoveListed(), listed, why);
    }
    std::string RemoveListed() const { return mPath + "/remove-listed"; }

private:
    static bool WriteFile(const std::string& file, const std::string& text, std::string& why)
    {
        const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const bool written =
            out >= 0 && write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (out < 0 || close(out) != 0 || !written)
        {
            why = "cannot write " + file + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    std::string mPath;
};

// The configured installer run without a package, removing the listed
// files within one journalled placement; its exit status.
int RunInstaller(const HelperConfig& config, const UninstallFolder& folder, const UninstallLines& lines)
{
    const std::vector<std::string> argv = {
        config.installer,  "-verboseR",           "-target",   config.targetRoot,
        "--remove-listed", folder.RemoveListed(), "--journal", PlacementJournalFile(config)};
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Platform::SpawnOptions options;
    options.stdinFd = devNull;
    const int status = Platform::RunReadingLines(argv, options, true, lines.installerOutput);
    if (devNull >= 0)
        close(devNull);
    return status;
}

// The folder `path` (relative to the target) removed when it is empty and
// reached without a link, its parent opened beneath the target; whether it
// was.
bool RemoveIfEmpty(const HelperConfig& config, const PackageInstaller::Beneath& target,
                   const std::string& path)
{
    const auto names = PackageInstaller::SplitParent(path);
    if (!ReachedWithoutLink(config, names.first))
        return false;
    const PackageInstaller::Descriptor parent(target.Open(names.first));
    return parent.Valid() && unlinkat(parent.Get(), names.second.c_str(), AT_REMOVEDIR) == 0;
}

// Whether the folder `path` is one the system keeps whatever is installed:
// a folder of the target's first level, usr/local, or one directly in it.
bool SystemFolder(const std::string& path)
{
    const std::vector<std::string> parts = PackageInstaller::Components(path);
    return parts.size() < 2 || (parts[0] == "usr" && parts[1] == "local" && parts.size() <= 3);
}

void SyncFolder(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
}

} // namespace

UninstallResult Uninstall(const HelperConfig& config, const std::string& sku, const UninstallLines& lines,
                          std::string& why)
{
    InstalledState::Record record;
    std::string problem;
    if (!InstalledState::Read(config.stateDir, sku, record, problem))
    {
        why = problem.empty() ? sku + " is not installed: there is no record of it in " + config.stateDir
                              : "the record of " + sku + " cannot be read: " + problem;
        return UninstallResult::kRefused;
    }
    const std::string product = sku + " " + LogText(record.version);
    std::set<std::string> others;
    if (!OthersPaths(config, sku, others, why))
    {
        why = product + " cannot be uninstalled: " + why;
        return UninstallResult::kRefused;
    }
    const std::vector<std::string> remove = FilesToRemove(config, record, others, lines);
    UninstallFolder folder;
    if (!folder.Write(config, remove, why))
        return UninstallResult::kFailed;
    if (!BeginUninstall(config, sku, why))
    {
        why = "cannot write the journal of the uninstall: " + why;
        return UninstallResult::kFailed;
    }
    Log()->buildLog(kTag, kLogInfo, "Running ", config.installer, " to uninstall ", product, ": ",
                    remove.size(), " files and links to remove");
    const int status = RunInstaller(config, folder, lines);
    if (status != 0)
    {
        // A failed removal was undone by the installer; what one that was
        // killed left is finished or undone here.
        if (!RecoverInstall(config, problem))
            Log()->buildLog(kTag, kLogError,
                            "Failed: the uninstall cut short cannot be recovered: ", LogText(problem));
        why = "the installer " + Platform::DescribeWaitStatus(status);
        return UninstallResult::kFailed;
    }
    std::size_t folders = 0;
    if (!FinishUninstall(config, sku, folders, problem))
    {
        // The journal stays: the next recovery finishes it.
        why = "the files of " + product + " were removed, but not its record: " + problem;
        return UninstallResult::kFailed;
    }
    EndInstall(config);
    Log()->buildLog(kTag, kLogInfo, "Uninstalled ", product, ": removed ", remove.size(),
                    " files and links and ", folders, " empty folders, and its record in ", config.stateDir);
    return UninstallResult::kDone;
}

bool FinishUninstall(const HelperConfig& config, const std::string& sku, std::size_t& folders,
                     std::string& why)
{
    folders = 0;
    InstalledState::Record record;
    std::string problem;
    if (!InstalledState::Read(config.stateDir, sku, record, problem))
    {
        if (problem.empty())
            return true; // removed already
        why = "the record of " + sku + " cannot be read: " + problem;
        return false;
    }
    std::set<std::string> others;
    if (!OthersPaths(config, sku, others, why))
        return false;
    std::vector<std::string> candidates;
    for (const InstalledState::PlacedPath& placed : record.paths)
        if (placed.type == "directory" && PackageInstaller::IsNormalPath(placed.path) &&
            others.count(placed.path) == 0 && !SystemFolder(placed.path))
            candidates.push_back(placed.path);
    // A folder's name begins what is in it: from the last name back, what is
    // in a folder comes before the folder.
    std::sort(candidates.rbegin(), candidates.rend());
    const PackageInstaller::Descriptor root(
        open(config.targetRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid())
    {
        why = "cannot open the target " + config.targetRoot + ": " + std::strerror(errno);
        return false;
    }
    PackageInstaller::Beneath target(root.Get(), config.targetRoot == "/", false);
    target.UseWalkWithoutOpenat2();
    for (const std::string& path : candidates)
        folders += RemoveIfEmpty(config, target, path) ? 1 : 0;
    const std::string file = InstalledState::RecordFile(config.stateDir, sku).string();
    if (unlink(file.c_str()) != 0 && errno != ENOENT)
    {
        why = "cannot remove " + file + ": " + std::strerror(errno);
        return false;
    }
    SyncFolder(config.stateDir);
    return true;
}

} // namespace Helper
} // namespace Norvale
