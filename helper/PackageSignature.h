#pragma once

// Which keys may sign a package, and what its signature says it is: a package
// is installed only when its signature verifies with a key of the product
// that the signature's trusted comment names (sku:), and says its version
// (version:) and the package's own file name (file:). The keys come from the
// key folder, read at each check, and from --trusted-key. All of it but the
// package's bytes is checked before they are copied. Called by the helper's
// install worker, one request at a time.

#include "helper/HelperConfig.h"

#include "basictools/Signature.h"

#include <cstdint>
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
    // The version a delta package applies to (from:); empty for a full
    // release, whose signature has no such field.
    std::string from;
    // The package's size (size:), when the signature gives it (publish
    // signs it); a package of another size is refused before it is copied.
    bool sized = false;
    std::uint64_t size = 0;
};

// The whole text of a signature file opened as `fd` (`what` names it in the
// reasons: "the signature PATH.minisig"): a regular file, at most a
// signature's length. False with `why`, the whole reason, otherwise.
bool ReadSignatureText(int fd, const std::string& what, std::string& text, std::string& why);

// Checks `signatureText` (PACKAGE.minisig of the package named `name`)
// before a byte of the package is read: it names a product and a version, a
// key of that product made it, and what it signed (the trusted comment, under
// the global signature) names the package's file `name`. True with `release`,
// and `verifier` started for the package's bytes; false with `why`, the rest
// of the sentence "the package PATH ..." ("has a bad signature: ...").
bool CheckSignatureFirst(const HelperConfig& config, const std::string& name,
                         const std::string& signatureText, Signing::FileVerifier& verifier,
                         SignedRelease& release, std::string& why);

// Once every byte of the package went through `verifier` into `copy`:
// whether they are the package that was signed. False with `why` as above.
bool CheckPackageBytes(Signing::FileVerifier& verifier, const std::string& copy, const SignedRelease& release,
                       std::string& why);

} // namespace Helper
} // namespace Norvale
