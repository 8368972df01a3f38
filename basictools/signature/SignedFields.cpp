/*
 * Reads and builds the tab-separated name:value items of a trusted comment. ParseSignedFields
 * fills SignedFields and rejects nameless or repeated names. The builders append items to
 * DefaultTrustedComment's text, and SignedSize reads back the size: item that WithSignedSize adds.
 */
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
        // Only the first colon splits: an item with none, such as "hashed", becomes a field with
        // an empty value, and "a:b:c" has the name a and the value "b:c".
        const std::string value = colon == std::string::npos ? std::string() : item.substr(colon + 1);
        if (key.empty())
        {
            problem = "the trusted comment has an item without a name: " + stlutils::quoted(item);
            return false;
        }
        // A repeated name is rejected rather than letting one copy win, so a comment cannot carry
        // two values for one field.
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

std::string WithSignedSize(const std::string& trustedComment, std::uint64_t size)
{
    return trustedComment + "\tsize:" + std::to_string(size);
}

bool SignedSize(const SignedFields& fields, std::uint64_t& size, std::string& problem)
{
    const auto found = fields.find("size");
    // A missing size: is not an error: it returns false with problem left untouched, so callers
    // tell the cases apart by problem.
    if (found == fields.end())
        return false;
    const std::string& text = found->second;
    // 19 digits: every such number fits in 64 bits.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0') ||
        text.find_first_not_of("0123456789") != std::string::npos)
    {
        problem = "its size " + stlutils::quoted(text) + " is not a number of bytes";
        return false;
    }
    size = std::stoull(text);
    return true;
}

std::string DeltaTrustedComment(const std::string& fileName, bool prehashed, std::time_t when,
                                const std::string& sku, const std::string& version, const std::string& from)
{
    return ReleaseTrustedComment(fileName, prehashed, when, sku, version) + "\tfrom:" + from;
}

} // namespace Signing
} // namespace Norvale
