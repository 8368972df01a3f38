/*
 * Builds the process-wide resources once: the program data folder with its trailing separators
 * removed, and the product name taken from the path of the file holding the running code, each
 * logged.
 */
#include "basictools/resources.h"

#include "basictools/logger/CLog.h"
#include "basictools/sharedobject.h"

#include <cstdlib>

#ifndef UPDATER_PROD_SERVER
#define UPDATER_PROD_SERVER "updates.example.com"
#endif

namespace Norvale
{

namespace UpdateManager
{
const char* const kProdServer = UPDATER_PROD_SERVER;
}

Resources::Resources()
{
    std::string folder = "/Library/";
    const char* home = std::getenv("HOME");
    if (!folder.empty() && folder[0] == '~' && home != nullptr)
        folder = home + folder.substr(1);
    // Every trailing slash or backslash goes, so "/Library/" is stored as "/Library".
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    mProgramDataFolder = folder;

    CLog* log = Log();
    log->buildLog(LogTag::kDescription, kLogInfo, "[CONF] ProgramData Path : ", mProgramDataFolder);

    const std::string modulePath = GetDyLibFullPath();
    log->buildLog(LogTag::kDescription, kLogNotice, "[CONF] GetDyLibFullPath filename:", modulePath);
    // When the loader cannot tell the path, the product name stays empty.
    if (!modulePath.empty())
    {
        mProductName = ProductNameFromModulePath(modulePath);
        log->buildLog(LogTag::kDescription, kLogNotice, "[CONF] productname:", mProductName);
    }
    else
    {
        log->buildLog(LogTag::kDescription, kLogNotice,
                      "[CONF] DyLibFullPath not found - Path : ", modulePath);
    }
}

std::string Resources::ProductNameFromModulePath(const std::string& modulePath)
{
    // Example: "/opt/x/libupd.so" gives "libupd" and "a.tar.gz" gives "a.tar", since only the text
    // after the last dot goes; a name with no dot is kept whole.
    const std::string::size_type slash = modulePath.rfind('/');
    std::string name = slash == std::string::npos ? modulePath : modulePath.substr(slash + 1);
    const std::string::size_type dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}

} // namespace Norvale
