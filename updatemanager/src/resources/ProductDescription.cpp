#include "updatemanager/src/resources/ProductDescription.h"

#include "basictools/VersionNumber.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/platform/Platform.h"
#include "basictools/resources.h"

#include <Poco/URI.h>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

std::string StripTrailingSeparators(std::string path)
{
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}

// Writes the release notes into <resources folder>temp/<sku>.html and returns
// its file:// URL; empty when the notes cannot be written.
std::string WriteReleaseNotes(const std::string& sku, const std::string& html)
{
    const std::string resourcesFolder = Resources::getInstance()->mResourcesFolder;
    if (resourcesFolder.empty())
        Log()->buildLog(LogTag::kDescription, kLogError, "Resources Folder not yet defined");
    const std::string notesFolder = resourcesFolder + "temp";
    try
    {
        const std::string stripped = StripTrailingSeparators(notesFolder);
        const std::string::size_type slash = stripped.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : stripped.substr(0, slash);
        boost::system::error_code error;
        if (parent.empty() || !boost::filesystem::exists(parent, error) || error)
            return std::string();
        if (!boost::filesystem::exists(notesFolder))
            boost::filesystem::create_directory(notesFolder);
        const boost::filesystem::path file = notesFolder + "/" + sku + ".html";
        std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
        if (!out)
            return std::string();
        out << html;
        std::string url;
        Poco::URI::encode("file://" + boost::filesystem::absolute(file).string(), "", url);
        return url;
    }
    catch (const boost::filesystem::filesystem_error& e)
    {
        Log()->buildLog(LogTag::kDescription, kLogError, "Create", LogText(e.what()), "\n", "[LOG] ## ",
                        "dest_dir", " = ", LogText(notesFolder));
    }
    return std::string();
}

// The installer's size as the release gives it: a whole number of bytes,
// from 1 up to 2^53 (the largest that every JSON reader holds exactly),
// written as a JSON number or as a string of digits (the property tree keeps
// both as text). Negative numbers, fractions, exponents, other strings,
// objects and arrays are refused.
bool ParseInstallerSize(const boost::property_tree::ptree& node, std::uint64_t& size)
{
    constexpr std::uint64_t kLargest = std::uint64_t(1) << 53;
    const std::string& text = node.data();
    if (!node.empty() || text.empty() || text.size() > 16 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const std::uint64_t value = std::stoull(text);
    if (value < 1 || value > kLargest)
        return false;
    size = value;
    return true;
}

// A member of a delta that must be a value of its own (not an object or an
// array) and not empty.
bool TextMember(const boost::property_tree::ptree& entry, const char* key, std::string& text,
                std::string& problem)
{
    const auto member = entry.get_child_optional(key);
    if (!member || !member->empty() || member->data().empty())
    {
        problem = std::string("a delta has no usable \"") + key + "\"";
        return false;
    }
    text = member->data();
    return true;
}

bool IsMd5Hex(const std::string& text)
{
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The release's delta images: an array of objects, each with the version it
// applies to ("from"), its "permalink", "size", MD5 "checksum" and
// "signature", no two from the same version. False with the reason when the
// array is not usable as a whole; the release is then used without deltas.
bool ParseDeltas(const boost::property_tree::ptree& node, std::vector<ReleaseImage>& deltas,
                 std::string& problem)
{
    // The property tree holds an array as children without names; a value
    // as data without children.
    if (!node.data().empty())
    {
        problem = "\"deltas\" is not an array";
        return false;
    }
    std::set<std::uint64_t> versions;
    for (const auto& [name, entry] : node)
    {
        if (!name.empty())
        {
            problem = "\"deltas\" is not an array";
            return false;
        }
        if (entry.empty() || !entry.data().empty() || entry.front().first.empty())
        {
            problem = "a delta is not an object";
            return false;
        }
        ReleaseImage delta;
        if (!TextMember(entry, "from", delta.from, problem) ||
            !TextMember(entry, "permalink", delta.downloadURL, problem) ||
            !TextMember(entry, "checksum", delta.checksum, problem) ||
            !TextMember(entry, "signature", delta.signature, problem))
            return false;
        const auto size = entry.get_child_optional("size");
        if (!size || !ParseInstallerSize(*size, delta.size))
        {
            problem = "the delta from " + delta.from + " has no usable \"size\"";
            return false;
        }
        if (!IsMd5Hex(delta.checksum))
        {
            problem = "the delta from " + delta.from + " has a checksum that is not an MD5 in lowercase hex";
            return false;
        }
        // A delta's image is signed for its from:, which must be a version
        // number as its release's version must.
        const std::uint64_t version = VersionNumber::FromString(delta.from);
        if (!VersionNumber::IsReleaseVersion(delta.from))
        {
            problem = "a delta's \"from\" (" + delta.from + ") is not a version";
            return false;
        }
        if (!versions.insert(version).second)
        {
            problem = "two deltas are from " + delta.from;
            return false;
        }
        deltas.push_back(std::move(delta));
    }
    return true;
}

} // namespace

ReleaseImage ProductDescription::FullImage() const
{
    ReleaseImage image;
    image.downloadURL = downloadURL;
    image.size = installerSize;
    image.checksum = installerChecksum;
    image.signature = installerSignature;
    return image;
}

ReleaseImage ProductDescription::ImageFor(const std::string& installed) const
{
    // The helper applies a delta only to the very version it was made from,
    // as its record spells it.
    const auto delta = std::find_if(deltas.begin(), deltas.end(),
                                    [&](const ReleaseImage& image) { return image.from == installed; });
    return installed.empty() || delta == deltas.end() ? FullImage() : *delta;
}

std::uint64_t ProductDescription::StringVersionToInt(const std::string& version)
{
    // The helper orders versions by the same rule when it refuses an older one.
    return VersionNumber::FromString(version);
}

bool ProductDescription::IsOsSupported() const
{
    const Platform::SystemVersion system = Platform::Get().systemVersion();
    const std::uint64_t current =
        StringVersionToInt(std::to_string(system.major) + "." + std::to_string(system.minor) + "." +
                           std::to_string(system.maintenance));
    if (current == 0)
        return true;
    if (!platformMinVersion.empty() && current < StringVersionToInt(platformMinVersion))
        return false;
    if (!platformMaxVersion.empty() && StringVersionToInt(platformMaxVersion + ".65535") < current)
        return false;
    return true;
}

bool ProductDescriptionFactory::Create(const std::string& inSKU, const std::string& type,
                                       const std::string& localVersion,
                                       const boost::property_tree::ptree& properties,
                                       ProductDescription& description)
{
    try
    {
        const std::string productSku = properties.get<std::string>("product_sku");
        const std::string productId = properties.get<std::string>("product_id", "");
        if (inSKU != productSku && inSKU != productId)
        {
            Log()->buildLog(LogTag::kDescription, kLogError, "Failed to find sku", "\n", "[LOG] ## ", "sku",
                            " = ", LogText(productSku), "\n", "[LOG] ## ", "inSKU", " = ", LogText(inSKU));
            return false;
        }
        description.sku = inSKU;
        description.type = type;
        description.localVersion = localVersion;
        description.name = properties.get<std::string>("name");
        description.downloadURL = properties.get<std::string>("permalink");
        description.latestVersion = properties.get<std::string>("version");
        description.productPageURL = properties.get<std::string>("links.product_page.href", "");
        if (description.productPageURL.empty())
            description.productPageURL = properties.get<std::string>("resources_site_link");

        const std::string releaseNotes = properties.get<std::string>("release_notes_html", "");
        if (!releaseNotes.empty())
            description.releaseNotesURL = WriteReleaseNotes(inSKU, releaseNotes);

        description.platformMinVersion = properties.get<std::string>("platform_min_version", "");
        description.platformMaxVersion = properties.get<std::string>("platform_max_version", "");
        description.platformDisplayVersion = properties.get<std::string>("platform_display_version", "");
        description.installerSize = 0;
        if (const auto size = properties.get_child_optional("size"))
        {
            // A size that is there must be usable: bounding the download by
            // a wrong one, or by none when one was meant, is worse than
            // refusing the release.
            if (!ParseInstallerSize(*size, description.installerSize))
            {
                Log()->buildLog(LogTag::kDescription, kLogError, "Unusable installer size ",
                                LogText(size->data()), " in the release of ", LogText(productSku));
                return false;
            }
        }
        description.installerChecksum = properties.get<std::string>("checksum", "");
        description.installerSignature = properties.get<std::string>("signature", "");
        description.rollout.reset();
        if (const auto rollout = properties.get_child_optional("rollout"))
        {
            // A rollout that cannot be read could hold back a release meant
            // for few machines, or let one out: the reply is not used.
            Rollout::Rollout read;
            std::string problem;
            if (!Rollout::Parse(*rollout, read, problem))
            {
                Log()->buildLog(LogTag::kDescription, kLogError, "Unusable rollout in the release of ",
                                LogText(productSku), ": ", LogText(problem));
                return false;
            }
            description.rollout = read;
        }
        description.deltas.clear();
        if (const auto deltas = properties.get_child_optional("deltas"))
        {
            // The full image serves every installed version: a delta that
            // cannot be used costs only the bytes it would have saved.
            std::string problem;
            if (!ParseDeltas(*deltas, description.deltas, problem))
            {
                description.deltas.clear();
                Log()->buildLog(LogTag::kDescription, kLogWarning, "Ignoring the deltas of ",
                                LogText(productSku), " ", LogText(description.latestVersion), ": ",
                                LogText(problem));
            }
        }
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        Log()->buildLog(LogTag::kDescription, kLogError, "Create", LogText(e.what()));
        return false;
    }
    return true;
}

} // namespace UpdateManager
} // namespace Norvale
