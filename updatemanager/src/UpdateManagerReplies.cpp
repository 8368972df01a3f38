// The update manager's questions to the resources server: each product's
// latest release fetched, its reply checked (signature included) and the
// failures said in the log.

#include "updatemanager/src/UpdateManager.h"

#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/ProductResources.h"
#include "updatemanager/src/resources/ReplySignature.h"

#include <boost/property_tree/ptree.hpp>

#include <ctime>
#include <tuple>
#include <utility>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kTag = LogTag::kUpdateManager;

} // namespace

void UpdateManager::ProcessProductInfo(const std::map<ProductKey, std::string>& entries)
{
    CTiming timing("ProcessProductInfo", true);
    Log()->buildLog(kTag, kLogInfo, " Getting descriptions for all products");

    bool online = mOnlineMode;
    HttpResourceClient client;
    for (const auto& [key, version] : entries)
    {
        auto product = mProducts.find(key);
        if (product == mProducts.end())
            product = mProducts
                          .emplace(std::piecewise_construct, std::forward_as_tuple(key),
                                   std::forward_as_tuple(key.second + "/" + key.first))
                          .first;
        ProductDescription& description = product->second.description;
        description.sku = key.first;
        description.type = key.second;
        description.localVersion = version;
        if (!online)
            continue;

        const std::string url =
            mServer + ProductResources::CreatePath(key.first, key.second, mPlatform, "latest");
        boost::property_tree::ptree reply;
        if (client.Get(url, reply, {}))
        {
            const ProductResources resources(reply);
            if (!resources.IsValidResources())
            {
                Log()->buildLog(kTag, kLogWarning, " Could not get product information for ",
                                LogText(key.first), ": invalid resource data");
                continue;
            }
            ProductDescription fetched;
            ProductDescriptionFactory factory;
            if (factory.Create(key.first, key.second, version, resources.GetProductProperties(), fetched))
            {
                // A reply that a trusted key was to sign and did not is
                // never used: the product stays without a release.
                if (ReplySignatureHolds(client, key.first, fetched.latestVersion, url, client.LastBody(),
                                        std::time(nullptr)))
                    description = fetched;
            }
            else
                Log()->buildLog(kTag, kLogWarning, " Could not get product information for ",
                                LogText(key.first), ": invalid description data");
        }
        else if (client.GetResult() == HttpClient::kResultNoResponse)
        {
            Log()->buildLog(kTag, kLogError, " Could not connect to resources server.");
            Log()->buildLog(kTag, kLogError, "No answer from the server ",
                            LogText(HttpClient::MaskPassword(mServer)), " for ",
                            LogText(HttpClient::MaskPassword(url)),
                            ": check the server's address and the network");
            online = false;
        }
        else
        {
            Log()->buildLog(kTag, kLogError, " Could not get product information for ", LogText(key.first),
                            ": invalid response (no response or invalid json format");
            LogBadReply(client.GetStatusCode(), url);
        }
    }
}

void UpdateManager::LogBadReply(int status, const std::string& url) const
{
    const std::string asked = LogText(HttpClient::MaskPassword(url));
    if (status == 404)
        Log()->buildLog(kTag, kLogError, "The server answered HTTP 404 (not found) for ", asked,
                        ": check the product SKU and the server's address");
    else if (status >= 200 && status < 300)
        Log()->buildLog(kTag, kLogError, "The server's reply (HTTP ", status, ") for ", asked,
                        " is not a release description");
    else if (status > 0)
        Log()->buildLog(kTag, kLogError, "The server answered HTTP ", status, " for ", asked);
    else
        Log()->buildLog(kTag, kLogError, "The server gave no usable reply for ", asked);
}

} // namespace UpdateManager
} // namespace Norvale
