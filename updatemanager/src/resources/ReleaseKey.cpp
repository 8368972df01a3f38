#include "updatemanager/src/resources/ReleaseKey.h"

#include <vector>

namespace Norvale
{
namespace UpdateManager
{

ReleaseKeyLookup FindReleaseKey(const boost::filesystem::path& folder, const std::string& sku,
                                Signing::PublicKey& key, std::string& problem)
{
    std::vector<Signing::PublicKey> keys;
    const ReleaseKeyLookup lookup = ReleaseKeys::FindProductKeys(folder, sku, keys, problem);
    if (lookup == ReleaseKeyLookup::kTrusted)
        key = keys.front();
    return lookup;
}

} // namespace UpdateManager
} // namespace Norvale
