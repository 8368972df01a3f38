#pragma once

// Which keys may sign a package, and what its signature says it is: a package
// is installed only when its signature verifies with a key of the product
// that the signature's trusted comment names (sku:), and says its version
// (version:) and the package's own file name (file:). The keys come from the
// key folder, read at each check, and from --trusted-key. Called by the
// helper's install worker, one request at a time.

#include "standins/helper/HelperConfig.h"

#include <string>

namespace Norvale
{
namespace Helper
{

// What the verified signature of a package says.
struct SignedRelease
{
    std::string sku;
    std::string version;
    std::string keyId; // of the key that verified it
};

// Checks the copy `file` of the package named `name` against `signatureText`
// (its PACKAGE.minisig). True with `release`; false with `why`, the rest of
// the sentence "the package PATH ..." ("has a bad signature: ...").
bool CheckPackageSignature(const HelperConfig& config, const std::string& file, const std::string& name,
                           const std::string& signatureText, SignedRelease& release, std::string& why);

} // namespace Helper
} // namespace Norvale
