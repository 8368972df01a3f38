#pragma once

// The signature of a downloaded installer image, full or delta: with a
// trusted release key for the product, the image must carry a signature by
// that key whose signed fields name this release (its SKU, its version, the
// image's file name and, for a delta, the installed version it applies to),
// so that another product's image, another version, another file or a delta
// in place of the full image is refused. Called on the download's worker
// thread, once the image is complete.

#include <boost/filesystem/path.hpp>

#include <string>

namespace Norvale
{
namespace UpdateManager
{

// The release a downloaded image belongs to, as the server's reply gives it.
struct ImageRelease
{
    std::string sku;       // names the product's release key (SKU.pub)
    std::string version;   // the release's version
    std::string fileName;  // the release's file name; empty: the name of the file checked
    std::string from;      // for a delta image, the installed version it applies to; empty: the full image
    std::string signature; // the release's minisign signature text; may be empty
};

// True when `file` may be used: it verifies with a trusted release key of the
// product and is signed for `release`, or the product has no release key (with
// a warning). False, with one error line, when it must not be used.
bool ImageSignatureHolds(const ImageRelease& release, const boost::filesystem::path& file);

} // namespace UpdateManager
} // namespace Norvale
