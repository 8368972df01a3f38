#pragma once

// Finds the installed version of products from a scanner definition file (JSON
// scan rules per SKU). Not thread-safe: every call comes from the thread that
// owns the update manager.

#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/scanner/VersionFinder.h"

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include <map>
#include <string>

namespace Norvale
{
namespace UpdateManager
{

class Scanner
{
public:
    // The outcome of a single-product scan; the type is always "soft".
    struct Result
    {
        std::string sku;
        std::string type;
        std::string version;
    };

    // (SKU, "soft") -> version text, for every defined product.
    using Results = std::map<ProductKey, std::string>;

    // An empty path means no definitions: nothing is loaded and every SKU
    // scans as "not_installed".
    explicit Scanner(const boost::filesystem::path& definitionPath = boost::filesystem::path());
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Reads a definition file and registers its products; false when the file
    // is missing or is not JSON. Bad entries and rules are logged and skipped.
    bool Load(const boost::filesystem::path& path);

    // Appends the finders of a "rules" list to the SKU's set (created if new).
    void AddProduct(const std::string& sku, const boost::property_tree::ptree& rules);

    bool IsInitialized() const { return mInitialized; }
    bool HasDefinition(const std::string& sku) const { return mProducts.count(sku) != 0; }

    Result Scan(const std::string& sku) const;
    Results Scan() const;

private:
    std::map<std::string, VersionFinderSet> mProducts;
    bool mInitialized = false;
};

} // namespace UpdateManager
} // namespace Norvale
