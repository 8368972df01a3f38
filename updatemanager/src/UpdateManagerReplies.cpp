// The update manager's questions to the resources server: each product's
// latest release fetched, its reply checked (signature included) and the
// failures said in the log; a product's release asked again on a thread of
// its own, taken in by the state machine once it is there.

#include "updatemanager/src/UpdateManager.h"

#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "updatemanager/src/ReleaseRefresh.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/scanner/Scanner.h"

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

ProductModel& UpdateManager::EnterProduct(const ProductKey& key, const std::string& localVersion)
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
    description.localVersion = localVersion;
    return product->second;
}

void UpdateManager::ProcessProductInfo(const std::map<ProductKey, std::string>& entries)
{
    CTiming timing("ProcessProductInfo", true);
    Log()->buildLog(kTag, kLogInfo, " Getting descriptions for all products");

    bool online = mOnlineMode;
    HttpResourceClient client;
    for (const auto& [key, version] : entries)
    {
        ProductModel& product = EnterProduct(key, version);
        if (!online)
            continue;
        const ReleaseAnswer answer = AskForRelease(client, ReleaseQuestion{mServer, mPlatform, key, version});
        if (answer.outcome == ReleaseAnswer::Outcome::kRelease)
            product.description = answer.description;
        else if (answer.outcome == ReleaseAnswer::Outcome::kNoResponse)
            online = false;
    }
}

void UpdateManager::RefreshInBackground(const ProductKey& resolved)
{
    // As Update(key): a product of the user's own is scanned for its version.
    const auto found = mProducts.find(resolved);
    if (found == mProducts.end())
        return;
    const std::string version = resolved.second == ProductType::kSoft
                                    ? mScanner->Scan(resolved.first).version
                                    : found->second.description.localVersion;
    EnterProduct(resolved, version);
    if (!mOnlineMode)
    {
        UpdateProductStatus(found);
        return;
    }
    // One question at a time for a product: the answer that comes serves both.
    if (mRefreshes.count(resolved) != 0)
        return;
    mRefreshes.emplace(
        resolved, std::make_unique<ReleaseRefresh>(ReleaseQuestion{mServer, mPlatform, resolved, version}));
}

void UpdateManager::CollectRefreshes()
{
    for (auto refresh = mRefreshes.begin(); refresh != mRefreshes.end();)
    {
        if (!refresh->second->IsDone())
        {
            ++refresh;
            continue;
        }
        const ProductKey key = refresh->first;
        const ReleaseAnswer answer = refresh->second->Answer();
        refresh = mRefreshes.erase(refresh);
        const auto product = mProducts.find(key);
        if (product == mProducts.end())
            continue;
        // An install that runs, or has just completed, decides the status
        // now; the answer comes too late for it. (Only the owner's thread
        // starts an install, so none can start during this call.)
        const UpdateStatus status = product->second.installer.GetStatus();
        if (IsRunning(status) || status == kInstallComplete)
            continue;
        if (answer.outcome == ReleaseAnswer::Outcome::kRelease)
            product->second.description = answer.description;
        UpdateProductStatus(product);
    }
}

} // namespace UpdateManager
} // namespace Norvale
