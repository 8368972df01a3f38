/*
 * Returns the version recorded in the platform's state folder for a product, falling back to "0.0"
 * when the record cannot be read or when the folder or the record file fails the ownership test.
 * The test accepts only a root-owned folder or regular file that neither its group nor others may
 * write.
 */
#include "updatemanager/src/resources/InstalledVersion.h"

#include "basictools/InstalledState.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/platform/Platform.h"

#include <boost/filesystem/path.hpp>

#include <sys/stat.h>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kTag = LogTag::kUpdateManager;

// Root's, and writable by nobody else; not followed when it is a link.
bool OnlyRootCanChange(const boost::filesystem::path& path)
{
    struct stat info
    {
    };
    // lstat does not follow links, so a link fails both the S_ISDIR and S_ISREG tests and counts
    // as changeable; a failed lstat counts the same way.
    return lstat(path.c_str(), &info) == 0 && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode));
}

} // namespace

const char* const kNoInstalledVersion = "0.0";

std::string InstalledVersionOf(const std::string& sku)
{
    const boost::filesystem::path stateDir = Platform::Get().stateDir;
    const boost::filesystem::path file = InstalledState::RecordFile(stateDir, sku);
    InstalledState::Record record;
    std::string problem;
    if (!InstalledState::Read(stateDir, sku, record, problem))
    {
        // A read that fails without a problem text falls back quietly; only a failure with a
        // reason logs a warning.
        if (!problem.empty())
            Log()->buildLog(kTag, kLogWarning, "Ignoring the installed state of ", LogText(sku), ": ",
                            LogText(problem));
        return kNoInstalledVersion;
    }
    // Both the folder and the file must pass; either failing discards the record already read.
    if (!OnlyRootCanChange(stateDir) || !OnlyRootCanChange(file))
    {
        Log()->buildLog(kTag, kLogWarning, "Ignoring the installed state of ", LogText(sku), ": ",
                        LogPath(file), " or its folder could be changed by another user than root");
        return kNoInstalledVersion;
    }
    return record.version;
}

} // namespace UpdateManager
} // namespace Norvale
