#include "updatemanager/src/scanner/Scanner.h"

#include "basictools/CTiming.h"
#include "basictools/json_tools.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <exception>
#include <memory>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kLogTag = LogTag::kUpdateManager;

// The registry strings are only kept on this platform, never looked up, so a
// byte-for-character widening is enough.
std::wstring Widen(const std::string& text)
{
    std::wstring wide;
    wide.reserve(text.size());
    for (const unsigned char c : text)
        wide.push_back(static_cast<wchar_t>(c));
    return wide;
}

} // namespace

Scanner::Scanner(const boost::filesystem::path& definitionPath)
{
    if (!definitionPath.empty())
        mInitialized = Load(definitionPath);
}

bool Scanner::Load(const boost::filesystem::path& path)
{
    namespace fs = boost::filesystem;
    namespace pt = boost::property_tree;

    // Paths are logged as plain text here, not in the log engine's quoted form.
    const std::string pathText = path.string();
    if (!path.empty())
    {
        boost::system::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (status.type() == fs::file_not_found)
        {
            Log()->buildLog(kLogTag, kLogWarning,
                            "Could not find scanner definition file: ", LogText(pathText));
            return false;
        }
        if (error)
            return false;
    }

    pt::ptree definitions;
    try
    {
        ReadJsonFile(pathText, definitions);
    }
    catch (const std::exception& e)
    {
        Log()->buildLog(kLogTag, kLogError, " Caught exception while parsing json file ", pathText, ": ",
                        LogText(e.what()));
        return false;
    }

    const pt::ptree* products = nullptr;
    try
    {
        products = &definitions.get_child("scanner");
    }
    catch (const pt::ptree_error& e)
    {
        Log()->buildLog(kLogTag, kLogError,
                        "'scanner' node not found in scanner definition file: ", LogText(e.what()));
        return true;
    }

    for (const pt::ptree::value_type& entry : *products)
    {
        std::string name;
        try
        {
            name = entry.second.get<std::string>("name");
            const std::string sku = entry.second.get<std::string>("sku");
            const pt::ptree& rules = entry.second.get_child("rules");
            AddProduct(sku, rules);
        }
        catch (const pt::ptree_error& e)
        {
            Log()->buildLog(kLogTag, kLogWarning, "Bad scanner definition for product '", LogText(name),
                            "': ", LogText(e.what()));
        }
    }
    return true;
}

void Scanner::AddProduct(const std::string& sku, const boost::property_tree::ptree& rules)
{
    VersionFinderSet& finders = mProducts[sku];
    for (const boost::property_tree::ptree::value_type& rule : rules)
    {
        // An empty object or a scalar has no rule kind.
        if (rule.second.empty())
            continue;

        // Only the first member names the rule; any further member is ignored.
        const boost::property_tree::ptree::value_type& member = rule.second.front();
        const std::string& kind = member.first;
        if (kind == "file")
        {
            finders.Add(std::make_unique<FileVersionFinder>(member.second.data()));
        }
        else if (kind == "regkey")
        {
            const std::size_t count = member.second.size();
            if (count != 2 && count != 3)
            {
                Log()->buildLog(kLogTag, kLogWarning,
                                "Missing a string in RegkeyVersionFinder definition in json '", LogText(kind),
                                "'");
                Log()->buildLog(kLogTag, kLogWarning, "Could not add Unknown Rule '", LogText(kind), "'");
                continue;
            }
            std::wstring strings[3];
            std::size_t index = 0;
            for (const boost::property_tree::ptree::value_type& item : member.second)
                strings[index++] = Widen(item.second.data());
            finders.Add(std::make_unique<RegKeyVersionFinder>(strings[0], strings[1], strings[2]));
        }
        else
        {
            Log()->buildLog(kLogTag, kLogWarning, "Could not add Unknown Rule '", LogText(kind), "'");
        }
    }
    Log()->buildLog(kLogTag, kLogInfo, finders.Size(), " scan rules to find ", LogText(sku));
}

Scanner::Result Scanner::Scan(const std::string& sku) const
{
    Log()->buildLog(kLogTag, kLogInfo, "Searching for ", LogText(sku));
    Result result{sku, ProductType::kSoft, VersionFinder::kNotInstalled};
    const auto found = mProducts.find(sku);
    if (found != mProducts.end())
    {
        // The set's text is taken whatever it answers: "unknown" and
        // "not_installed" are results too.
        bool present = false;
        found->second.Get(result.version, present);
    }
    Log()->buildLog(kLogTag, kLogInfo, "Found ", LogText(sku), "/", LogText(result.version));
    return result;
}

Scanner::Results Scanner::Scan() const
{
    const CTiming timing("Complete Scan", true);
    Log()->buildLog(kLogTag, kLogInfo, "Complete Scan");
    Results results;
    for (const auto& product : mProducts)
    {
        std::string version;
        bool present = false;
        product.second.Get(version, present);
        results.emplace(ProductKey(product.first, ProductType::kSoft), version);
    }
    return results;
}

} // namespace UpdateManager
} // namespace Norvale
