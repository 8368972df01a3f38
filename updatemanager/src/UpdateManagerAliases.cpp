// Product aliases: another (SKU, type) that stands for a registered product,
// read from the alias definition file (JSON).

#include "updatemanager/src/UpdateManager.h"

#include "basictools/json_tools.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Norvale
{
namespace UpdateManager
{

namespace fs = boost::filesystem;

namespace
{

// Every log line written from this file goes under the update manager's tag.
const char* const kTag = LogTag::kUpdateManager;

} // namespace

// The existence check runs before parsing so a missing file only warns; a parse error is logged
// and not thrown.
void UpdateManager::ParseAliases(const std::string& path)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    if (path.empty())
        return;
    try
    {
        boost::system::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error || !fs::exists(status))
        {
            Log()->buildLog(kTag, kLogWarning, "Could not find alias definition file: ", path);
            return;
        }
    }
    catch (const fs::filesystem_error&)
    {
        Log()->buildLog(kTag, kLogWarning, "Could not find alias definition file: ", path);
        return;
    }

    try
    {
        boost::property_tree::ptree tree;
        ReadJsonFile(path, tree);
        // A file without an "aliases" child adds nothing.
        const auto aliases = tree.get_child_optional("aliases");
        if (!aliases)
            return;
        for (const auto& element : *aliases)
        {
            const boost::property_tree::ptree& definition = element.second;
            // The alias and sku fields are required, while their types default to soft;
            // {"alias":"A","sku":"B"} maps (A, soft) to (B, soft).
            const ProductKey alias(definition.get<std::string>("alias"),
                                   definition.get<std::string>("alias_type", ProductType::kSoft));
            const ProductKey destination(definition.get<std::string>("sku"),
                                         definition.get<std::string>("sku_type", ProductType::kSoft));
            // A missing required field throws mid-loop: the aliases added before it stay, and the
            // rest are skipped.
            AddProductAlias(alias, destination);
        }
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        Log()->buildLog(kTag, kLogError, " Caught exception while parsing json file ", path, ": ",
                        LogText(e.what()));
    }
}

// The destination is looked up without alias resolution, so it must be a registered product
// itself; aliases do not chain.
bool UpdateManager::AddProductAlias(const ProductKey& alias, const ProductKey& destination)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    if (mProducts.count(alias) != 0)
    {
        Log()->buildLog(kTag, kLogError, "Can't add alias (", alias.first, ",", alias.second,
                        ") : product already exists.");
        return false;
    }
    ProductModel* model = FindProduct(destination);
    if (model == nullptr)
    {
        Log()->buildLog(kTag, kLogError, "Can't add alias (", alias.first, ",", alias.second,
                        ") : destination (", destination.first, ",", destination.second, ") doesn't exist.");
        return false;
    }
    model->description.aliases.insert(alias);
    mAliases[alias] = destination;
    return true;
}

// The result refers either to the argument or to the map's entry, so a temporary argument must not
// outlive the full expression; the rvalue overload returns a copy for that case.
const ProductKey& UpdateManager::GetAliasDest(const ProductKey& key) const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    const auto found = mAliases.find(key);
    return found == mAliases.end() ? key : found->second;
}

ProductKey UpdateManager::GetAliasDest(ProductKey&& key) const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    const auto found = mAliases.find(key);
    return found == mAliases.end() ? key : found->second;
}

} // namespace UpdateManager
} // namespace Norvale
