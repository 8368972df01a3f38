#include "basictools/Signature.h"

#include "basictools/stlutils.h"

namespace Norvale
{
namespace Signing
{

bool ParseSignedFields(const std::string& trustedComment, SignedFields& fields, std::string& problem)
{
    fields.clear();
    std::vector<std::string> items;
    stlutils::tokenize(trustedComment, items, "\t", false);
    for (const std::string& item : items)
    {
        const std::string::size_type colon = item.find(':');
        const std::string key = item.substr(0, colon);
        const std::string value = colon == std::string::npos ? std::string() : item.substr(colon + 1);
        if (key.empty())
        {
            problem = "the trusted comment has an item without a name: " + stlutils::quoted(item);
            return false;
        }
        if (!fields.emplace(key, value).second)
        {
            problem = "the trusted comment names " + stlutils::quoted(key) + " twice";
            return false;
        }
    }
    return true;
}

std::string ReleaseTrustedComment(const std::string& fileName, bool prehashed, std::time_t when,
                                  const std::string& sku, const std::string& version)
{
    return DefaultTrustedComment(fileName, prehashed, when) + "\tsku:" + sku + "\tversion:" + version;
}

std::string DeltaTrustedComment(const std::string& fileName, bool prehashed, std::time_t when,
                                const std::string& sku, const std::string& version, const std::string& from)
{
    return ReleaseTrustedComment(fileName, prehashed, when, sku, version) + "\tfrom:" + from;
}

} // namespace Signing
} // namespace Norvale
