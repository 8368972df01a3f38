// The reply that describes the release, and where the updater asks for it.

#include "tools/publish/Publish.h"
#include "tools/publish/PublishText.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/resources/ProductResources.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Norvale
{
namespace Publish
{

// Builds the resources reply the updater fetches for a release, and names the path where that
// reply sits in the tree. LatestPath asks ProductResources for the path of the "latest" resource
// of a soft product on the native platform. MakeReply writes the JSON text by hand, one member per
// line at a fixed indent, so that ReleaseRollout.cpp can later find and edit members by their
// text. Members go out in a fixed order, and optional ones are left out when their value is empty.
std::string LatestPath(const std::string& sku)
{
    return UpdateManager::ProductResources::CreatePath(
        sku, UpdateManager::ProductType::kSoft, UpdateManager::UpdateManager::kNativePlatform, "latest");
}

std::string MakeReply(const Release& release, const std::string& releaseNotesHtml, std::uint64_t size,
                      const std::string& checksum, const std::string& signature,
                      const std::vector<DeltaReply>& deltas)
{
    const std::string name = release.name.empty() ? release.sku : release.name;
    const std::string indent = "            ";
    std::string properties;
    // Puts ",\n" before every member except the first, so the list ends without a comma; jsonValue
    // must already be JSON text, such as a quoted string, a number or an object.
    const auto add = [&](const std::string& key, const std::string& jsonValue)
    {
        if (!properties.empty())
            properties += ",\n";
        properties += indent + JsonString(key) + ": " + jsonValue;
    };
    add("product_sku", JsonString(release.sku));
    add("name", JsonString(name));
    add("permalink", JsonString(release.url));
    add("version", JsonString(release.version));
    // The updater reads the page from links.product_page.href and falls back
    // on resources_site_link, which it requires when the first is empty.
    add("resources_site_link", JsonString(release.productPage));
    if (!release.productPage.empty())
        add("links", "{\"product_page\": {\"href\": " + JsonString(release.productPage) + "}}");
    if (!release.platformMin.empty())
        add("platform_min_version", JsonString(release.platformMin));
    if (!release.platformMax.empty())
        add("platform_max_version", JsonString(release.platformMax));
    if (!release.platformDisplay.empty())
        add("platform_display_version", JsonString(release.platformDisplay));
    add("size", std::to_string(size));
    add("checksum", JsonString(checksum));
    if (!signature.empty())
        add("signature", JsonString(signature));
    if (!deltas.empty())
    {
        std::string list;
        // Each delta is one object on its own line, indented four spaces past the members and
        // comma-separated; two deltas give "[", two object lines and "]" on a line at the member
        // indent.
        for (const DeltaReply& delta : deltas)
            list += std::string(list.empty() ? "" : ",") + "\n" + indent +
                    "    {\"from\": " + JsonString(delta.from) + ", \"permalink\": " + JsonString(delta.url) +
                    ", \"size\": " + std::to_string(delta.size) +
                    ", \"checksum\": " + JsonString(delta.checksum) +
                    ", \"signature\": " + JsonString(delta.signature) + "}";
        add("deltas", "[" + list + "\n" + indent + "]");
    }
    if (!releaseNotesHtml.empty())
        add("release_notes_html", JsonString(releaseNotesHtml));

    // The wrapper always reports a total of 1 with one resource. Its closing lines are the ones
    // kReplyEnd in ReleaseRollout.cpp matches, and SetReplyRollout relies on them to append a
    // rollout.
    return "{\n"
           "    \"total\": 1,\n"
           "    \"resources\": [\n"
           "        {\n" +
           properties +
           "\n"
           "        }\n"
           "    ]\n"
           "}\n";
}

} // namespace Publish
} // namespace Norvale
