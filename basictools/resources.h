#pragma once

#include "basictools/CSingleton.h"

#include <string>

namespace Norvale
{

// Process-wide folders and product name of the update library. Immutable
// after construction; read from any thread.
class Resources : public CSingleton<Resources>
{
public:
    Resources();
    ~Resources() override = default;

    std::string mProgramDataFolder;
    std::string mProductName;
    // Ends with a path separator when set; nothing sets it in the updater.
    std::string mResourcesFolder;

    // The product name derived from a module path: the file name without its
    // last extension.
    static std::string ProductNameFromModulePath(const std::string& modulePath);
};

namespace UpdateManager
{
// Host (optional ":port") of the production resources server; a build setting.
extern const char* const kProdServer;
} // namespace UpdateManager

} // namespace Norvale
