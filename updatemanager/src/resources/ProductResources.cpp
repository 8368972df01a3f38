/*
 * Checks the reply of the resources API and keeps the properties of its first product, and builds
 * the request path of a product. The constructor runs Init, which sets the valid flag only when
 * "resources" has children and their count equals "total". Parse errors are logged and caught, so
 * a bad reply leaves the object invalid with empty properties instead of throwing.
 */
#include "updatemanager/src/resources/ProductResources.h"

#include "basictools/logger/CLog.h"

#include <exception>

namespace Norvale
{
namespace UpdateManager
{

ProductResources::ProductResources(const boost::property_tree::ptree& reply)
{
    Init(reply);
}

std::string ProductResources::CreatePath(const std::string& sku, const std::string& type,
                                         const std::string& platform, const std::string& selector)
{
    return "/api/resources/" + type + "/" + sku + "/" + platform + "/" + selector;
}

void ProductResources::Init(const boost::property_tree::ptree& reply)
{
    CLog* log = Log();
    try
    {
        // A missing or non-integer "total", or a missing "resources", throws a property tree
        // error; it is caught below and the object stays invalid.
        const int total = reply.get<int>("total");
        const boost::property_tree::ptree resources = reply.get_child("resources");
        const std::size_t count = resources.size();
        if (count == 0)
        {
            log->buildLog(LogTag::kUpdateManager, kLogWarning, "Resource is empty");
        }
        else if (static_cast<long long>(total) == static_cast<long long>(count))
        {
            mValid = true;
            // Only the first product is kept, even when the reply lists several.
            mProductProperties = resources.front().second;
        }
        else
        {
            log->buildLog(LogTag::kUpdateManager, kLogError, "Invalid resources: ", "got ", count, " while ",
                          "total indicates ", total);
        }
    }
    catch (const std::exception& e)
    {
        log->buildLog(LogTag::kUpdateManager, kLogError, "Error in resource parsing: ", e.what());
    }
    catch (...)
    {
        log->buildLog(LogTag::kUpdateManager, kLogError, "Unknown error in resource parsing");
    }
}

} // namespace UpdateManager
} // namespace Norvale
