#pragma once

#include "basictools/Rollout.h"
#include "updatemanager/src/UpdateStatus.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Norvale
{
namespace UpdateManager
{

// One disk image that a release installs from: the full image, or a delta
// image that turns the installed version `from` into the release.
struct ReleaseImage
{
    std::string from; // empty: the full image
    std::string downloadURL;
    std::uint64_t size = 0; // 0: not given (only the full image may lack it)
    std::string checksum;   // MD5, lowercase hex; may be empty for the full image
    std::string signature;  // minisign signature text; may be empty
};

// What is known of one product's latest release: the installed version and
// the server's name, version, download URL, installer size and checksum,
// links and supported systems. A value type, used on the GUI thread.
class ProductDescription
{
public:
    std::string localVersion;
    std::string name;
    std::string sku;
    std::string type;
    std::string latestVersion;
    std::string downloadURL;
    std::string productPageURL;
    std::string releaseNotesURL;
    std::string platformMinVersion;
    std::string platformMaxVersion;
    std::string platformDisplayVersion;
    std::uint64_t installerSize = 0;
    std::string installerChecksum;
    std::string installerSignature; // minisign signature text of the installer; may be empty
    std::set<ProductKey> aliases;
    // The release's delta images, each from another older version; empty when
    // the reply offers none or offers them unusably.
    std::vector<ReleaseImage> deltas;
    // The share of machines that take the release; none: every machine.
    std::optional<Rollout::Rollout> rollout;

    // The full image of the release.
    ReleaseImage FullImage() const;
    // The delta image from `installed` when the release has one, otherwise
    // the full image.
    ReleaseImage ImageFor(const std::string& installed) const;

    // A dotted version as a comparable number: 16 bits for each of up to four
    // pieces; 0 when the text is no usable version.
    static std::uint64_t StringVersionToInt(const std::string& version);

    // Whether the running system lies within the platform bounds (inclusive).
    bool IsOsSupported() const;
};

// Fills a ProductDescription from the product properties of a server reply.
class ProductDescriptionFactory
{
public:
    virtual ~ProductDescriptionFactory() = default;

    // False when the properties do not describe the asked SKU, lack a
    // required key or carry an unusable rollout; the description may then be
    // partly filled.
    virtual bool Create(const std::string& inSKU, const std::string& type, const std::string& localVersion,
                        const boost::property_tree::ptree& properties, ProductDescription& description);
};

} // namespace UpdateManager
} // namespace Norvale
