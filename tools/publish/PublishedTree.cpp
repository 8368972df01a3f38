// The published tree as publish reads it back: the installer's place for its
// URL, the reply already published, and whether the bytes about to be
// published may replace what is there.

#include "tools/publish/PublishedTree.h"

#include "basictools/stlutils.h"
#include "tools/publish/TreeWriter.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/ProductDescription.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Publish
{

// The installer's place in the tree is the URL's path, so that a server that
// serves the tree at its root answers the URL with that file. Every segment
// must be a plain name, and the last one a file name: the updater names its
// download after it.
bool CheckUrl(const std::string& url, fs::path& inTree, std::string& problem)
{
    Poco::URI uri;
    try
    {
        uri = Poco::URI(url);
    }
    catch (const Poco::Exception& e)
    {
        problem = "the URL " + stlutils::quoted(url) + " cannot be read: " + e.displayText();
        return false;
    }
    if ((uri.getScheme() != "http" && uri.getScheme() != "https") || uri.getHost().empty())
    {
        problem = "the URL " + stlutils::quoted(url) + " is not an http:// or https:// URL with a host";
        return false;
    }
    if (!uri.getRawQuery().empty() || !uri.getFragment().empty() ||
        url.find_first_of("?#") != std::string::npos)
    {
        problem = "the URL " + stlutils::quoted(url) +
                  " has a query or a fragment: it must name the installer file by its path alone";
        return false;
    }
    // The reply is public and the URL is printed: a user name or password in
    // it would be handed to everyone who asks. The URL itself is left out of
    // the message for the same reason.
    const std::string::size_type authority = url.find("//");
    if (!uri.getUserInfo().empty() ||
        (authority != std::string::npos &&
         url.substr(authority + 2, url.find_first_of("/?#", authority + 2) - authority - 2).find('@') !=
             std::string::npos))
    {
        problem = "the URL has user credentials before its host, which would be printed and written into the "
                  "public reply: give the URL without them";
        return false;
    }
    const std::string& path = uri.getPath();
    const std::string::size_type slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
    {
        problem =
            "the URL " + stlutils::quoted(url) + " does not end in a file name (such as Product-2.0.0.dmg)";
        return false;
    }
    if (!stlutils::is_plain_name(last))
    {
        problem = "the URL " + stlutils::quoted(url) + " ends in the file name " + stlutils::quoted(last) +
                  (last.size() > 255 ? ", which is longer than 255 characters"
                                     : ", which has characters outside the allowed set: use letters, digits, "
                                       "\"_\", \"-\" and \".\" only");
        return false;
    }
    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    inTree.clear();
    for (const std::string& segment : segments)
    {
        if (!stlutils::is_plain_name(segment))
        {
            problem = "the URL " + stlutils::quoted(url) + " has the path segment " +
                      stlutils::quoted(segment) +
                      ", which cannot stand in a path: use letters, digits, \"_\", \"-\" and \".\" only";
            return false;
        }
        inTree /= segment;
    }
    return true;
}

// The product properties of a reply this tool wrote earlier; false when there
// is none or it cannot be read.
bool ReadPublishedReply(const fs::path& file, boost::property_tree::ptree& properties)
{
    boost::system::error_code error;
    if (!fs::is_regular_file(file, error))
        return false;
    try
    {
        boost::property_tree::ptree reply;
        boost::property_tree::read_json(file.string(), reply);
        // Read as plain JSON: the update library's reading would start its
        // log on standard output, which is this tool's report.
        const auto resources = reply.get_child_optional("resources");
        if (!resources || resources->empty())
            return false;
        properties = resources->front().second;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// The checks that need the bytes about to be published: the same version
// again must be the same bytes, and an installer already in the output with
// other bytes may be live for another product.
bool CheckReplacement(const Release& release, const Plan& plan, const fs::path& installer, bool replacing,
                      const std::string& checksum, std::string& problem)
{
    using UpdateManager::ProductDescription;
    if (!release.allowDowngrade && !plan.currentVersion.empty() &&
        ProductDescription::StringVersionToInt(plan.currentVersion) ==
            ProductDescription::StringVersionToInt(release.version) &&
        plan.currentChecksum != checksum)
    {
        problem = "the version " + stlutils::quoted(release.version) + " of " + release.sku +
                  " is already published with other bytes (checksum " + plan.currentChecksum +
                  "; clients that have it would not update): give --allow-downgrade to publish it anyway";
        return false;
    }
    if (!replacing || UpdateManager::Check::ComputeChecksum(installer) == checksum)
        return true;
    if (!release.replace)
    {
        problem = "the output already has " + stlutils::quoted(installer.string()) +
                  " with other bytes: give --replace to replace it";
        return false;
    }
    // Every product's reply sits at the same depth under the API folder.
    const fs::path products = (release.output / plan.latestInTree).parent_path().parent_path().parent_path();
    boost::system::error_code error;
    for (fs::directory_iterator entry(products, error), end; !error && entry != end; entry.increment(error))
    {
        const std::string sku = entry->path().filename().string();
        boost::property_tree::ptree other;
        if (sku == release.sku ||
            !ReadPublishedReply(release.output / fs::path(LatestPath(sku)).relative_path(), other))
            continue;
        fs::path otherInTree;
        std::string ignored;
        if (CheckUrl(other.get<std::string>("permalink", ""), otherInTree, ignored) &&
            otherInTree == plan.installerInTree)
        {
            problem = "the installer " + stlutils::quoted(installer.string()) + " is the latest release of " +
                      sku + ", whose clients would fail to verify it: give the installer a URL of its own";
            return false;
        }
    }
    return true;
}

} // namespace Publish
} // namespace Norvale
