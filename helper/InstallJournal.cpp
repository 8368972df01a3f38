#include "helper/InstallJournal.h"

#include "basictools/InstalledState.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "helper/HelperLog.h"
#include "helper/InstallRecord.h"
#include "helper/Uninstall.h"
#include "installer/PlacementJournal.h"
#include "installer/PlacementRecovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Norvale
{
namespace Helper
{

namespace
{

const char* const kTag = LogTag::kHelper;
const char* const kPlacementName = "placement";
const char* const kRecordSuffix = ".json";
const char* const kUninstallSuffix = ".uninstall";

std::string JournalFolder(const HelperConfig& config)
{
    return config.stateDir + "/journal";
}

// Whether `info` is of something only the helper's user can change.
bool OnlyOurs(const struct stat& info)
{
    return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The products whose record to write the journal folder holds (SKU.json),
// or with `suffix` ".uninstall" those whose record goes.
bool PlannedRecords(const std::string& folder, std::vector<std::string>& skus, std::string& why,
                    const std::string& suffix = kRecordSuffix)
{
    DIR* const dir = opendir(folder.c_str());
    if (dir == nullptr)
    {
        why = "cannot read the journal folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.size() > suffix.size() && name[0] != '.' &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            skus.push_back(name.substr(0, name.size() - suffix.size()));
    }
    closedir(dir);
    return true;
}

// The record to write for `sku` read back from the journal folder: a file of
// the helper's user alone, of the product's name, every path beneath the
// target. False with the reason.
bool ReadPlanned(const std::string& folder, const std::string& sku, InstalledState::Record& planned,
                 std::string& why)
{
    const std::string file = folder + "/" + sku + ".json";
    struct stat info
    {
    };
    if (lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !OnlyOurs(info))
    {
        why = file + " is not a file of the helper's user that only it can write";
        return false;
    }
    if (!InstalledState::Read(folder, sku, planned, why))
    {
        if (why.empty())
            why = file + " is not a record";
        return false;
    }
    for (const InstalledState::PlacedPath& placed : planned.paths)
        if (!PackageInstaller::IsNormalPath(placed.path))
        {
            why = file + " names a path that is not beneath the target";
            return false;
        }
    return true;
}

// The mark of an uninstall of `sku` read back: a file of the helper's user
// alone, of a product's name. False with the reason.
bool CheckUninstallMark(const std::string& folder, const std::string& sku, std::string& why)
{
    const std::string file = folder + "/" + sku + kUninstallSuffix;
    struct stat info
    {
    };
    if (lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !OnlyOurs(info) ||
        InstalledState::RecordFile(folder, sku).empty())
    {
        why = file + " is not a file of the helper's user that only it can write";
        return false;
    }
    return true;
}

void RemoveJournal(const HelperConfig& config)
{
    const std::string folder = JournalFolder(config);
    std::string ignored;
    // The record to write (or the mark of the one that goes) first: a
    // placement journal left alone (should the helper stop between the two)
    // is only finished again, and the record is written (or gone) already.
    for (const char* const suffix : {kRecordSuffix, kUninstallSuffix})
    {
        std::vector<std::string> skus;
        PlannedRecords(folder, skus, ignored, suffix);
        for (const std::string& sku : skus)
            unlink((folder + "/" + sku + suffix).c_str());
    }
    unlink(PlacementJournalFile(config).c_str());
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
}

} // namespace

std::string PlacementJournalFile(const HelperConfig& config)
{
    return JournalFolder(config) + "/" + kPlacementName;
}

bool PrepareJournalFolder(const HelperConfig& config, std::string& error)
{
    const std::string folder = JournalFolder(config);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        error = "cannot make the journal folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat info
    {
    };
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !OnlyOurs(info))
    {
        error =
            "the journal folder " + folder + " must be a folder of the helper's user that only it can write";
        return false;
    }
    return true;
}

bool BeginInstall(const HelperConfig& config, const InstalledState::Record& planned, std::string& why)
{
    return InstalledState::Write(JournalFolder(config), planned, why);
}

bool BeginUninstall(const HelperConfig& config, const std::string& sku, std::string& why)
{
    const std::string folder = JournalFolder(config);
    const std::string file = folder + "/" + sku + kUninstallSuffix;
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || fsync(fd) != 0)
    {
        why = "cannot write " + file + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = folderFd >= 0 && fsync(folderFd) == 0;
    if (folderFd >= 0)
        close(folderFd);
    if (!synced)
    {
        why = "cannot force " + folder + " to the disk";
        return false;
    }
    return true;
}

void EndInstall(const HelperConfig& config)
{
    RemoveJournal(config);
}

namespace
{

// The journal folder moved whole to a new folder of the state folder
// (journal-set-aside-XXXXXX/journal), where nothing reads it again, and a new
// empty one made: the administrator finds there what the install left.
// False with the reason; the journal then stays where it is.
bool SetAside(const HelperConfig& config, std::string& aside, std::string& why)
{
    aside = config.stateDir + "/journal-set-aside-XXXXXX";
    if (mkdtemp(aside.data()) == nullptr)
    {
        why = "cannot make a folder in the state folder " + config.stateDir + ": " + std::strerror(errno);
        return false;
    }
    aside += "/journal";
    if (rename(JournalFolder(config).c_str(), aside.c_str()) != 0)
    {
        why = "cannot move the journal folder to " + aside + ": " + std::strerror(errno);
        rmdir(aside.substr(0, aside.size() - std::strlen("/journal")).c_str());
        return false;
    }
    const int fd = open(config.stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
    return PrepareJournalFolder(config, why);
}

// RecoverInstall's work: false with the reason when the journal cannot be
// used or its recovery failed.
bool Recover(const HelperConfig& config, std::string& why)
{
    const std::string folder = JournalFolder(config);
    const std::string placement = PlacementJournalFile(config);
    std::vector<std::string> skus;
    std::vector<std::string> uninstalls;
    if (!PlannedRecords(folder, skus, why) || !PlannedRecords(folder, uninstalls, why, kUninstallSuffix))
        return false;
    struct stat info
    {
    };
    const bool placing = lstat(placement.c_str(), &info) == 0;
    if (!placing && skus.empty() && uninstalls.empty())
        return true;
    if (skus.size() + uninstalls.size() > 1)
    {
        why = "the journal folder " + folder + " holds the records of more than one install";
        return false;
    }
    if (!placing)
    {
        // The installer never began, or undid its install itself: the record
        // it was to write is of no use, whatever it holds.
        RemoveJournal(config);
        return true;
    }
    InstalledState::Record planned;
    if (!skus.empty() && !ReadPlanned(folder, skus.front(), planned, why))
        return false;
    // An uninstall's mark names the product whose record goes; the record
    // still there tells its version.
    const std::string uninstall = uninstalls.empty() ? "" : uninstalls.front();
    if (!uninstall.empty() && !CheckUninstallMark(folder, uninstall, why))
        return false;
    InstalledState::Record uninstalled;
    std::string ignored;
    if (!uninstall.empty())
        InstalledState::Read(config.stateDir, uninstall, uninstalled, ignored);

    PackageInstaller::RecoveryReport report;
    const auto onWait = [&](long pid)
    {
        Log()->buildLog(kTag, kLogInfo, "Waiting for the installer (pid ", pid,
                        ") that still works on the install in ", config.targetRoot, " to end");
    };
    if (!PackageInstaller::RecoverPlacement(placement, config.targetRoot, onWait, report, why))
        return false;
    const std::string install =
        !uninstall.empty() ? "the uninstall of " + uninstall +
                                 (uninstalled.version.empty() ? "" : " " + LogText(uninstalled.version))
        : planned.sku.empty() ? std::string("an install")
                              : "the install of " + planned.sku + " " + LogText(planned.version);
    const std::string staging = report.stagingRemoved ? ", and removed its staging folder" : "";
    if (!report.begun)
    {
        Log()->buildLog(kTag, kLogInfo, "Recovered ", install,
                        " that was cut short before it changed anything");
    }
    else if (report.committed)
    {
        std::string recorded;
        if (!planned.sku.empty())
        {
            std::string pathsProblem;
            if (!RecordPlaced(config, planned, pathsProblem, why))
                return false;
            if (!pathsProblem.empty())
                Log()->buildLog(kTag, kLogWarning, "The paths that ", install,
                                " placed are not on record: ", LogText(pathsProblem));
            recorded =
                "; recorded " + planned.sku + " " + LogText(planned.version) + " in " + config.stateDir;
        }
        std::size_t folders = 0;
        if (!uninstall.empty())
        {
            if (!FinishUninstall(config, uninstall, folders, why))
                return false;
            recorded = "; removed " + std::to_string(folders) + " empty folders and the record of " +
                       uninstall + " in " + config.stateDir;
        }
        Log()->buildLog(kTag, kLogInfo, "Recovered ", install, " that was cut short after all ", report.items,
                        " of its changes were made: finished it", staging, recorded);
    }
    else
    {
        Log()->buildLog(kTag, kLogInfo, "Recovered ", install, " that was cut short with ", report.placed,
                        " of ", report.items, " changes made: undid ", report.undone, " of them", staging,
                        "; ", config.targetRoot, " is as it was before it");
    }
    RemoveJournal(config);
    return true;
}

} // namespace

bool RecoverInstall(const HelperConfig& config, std::string& why)
{
    std::string problem;
    if (Recover(config, problem))
        return true;
    // A journal that cannot be used now will not be later either: left in
    // place, it would stop every install of every product, and the helper
    // itself at its next start. It goes aside, as it is, and the helper goes
    // on; what the install changed in the target stays as it is.
    std::string aside;
    if (!SetAside(config, aside, why))
    {
        why = problem + "; " + why;
        return false;
    }
    Log()->buildLog(
        kTag, kLogError, "Set aside the journal of an install cut short that cannot be recovered (",
        LogText(problem), ") as ", aside, ": what it changed in ", config.targetRoot, " stays as it is");
    return true;
}

} // namespace Helper
} // namespace Norvale
