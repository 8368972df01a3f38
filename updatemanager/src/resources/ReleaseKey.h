#pragma once

// The vendor's public key for one product's releases, from the key folder
// that only root may change (SKU.pub). A key is only trusted when neither
// the folder nor the file can be changed by anybody but root: otherwise any
// user could put in a key of their own and sign what root then installs.
// Stateless; any thread.

#include "basictools/Signature.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace Norvale
{
namespace UpdateManager
{

enum class ReleaseKeyLookup
{
    kNoKey,    // no key folder, or no key for this product in it
    kTrusted,  // the key was read from a file and folder only root can change
    kUntrusted // there is something, but it cannot be trusted (the reason says why)
};

// Looks up `sku`.pub in `folder`. kTrusted fills `key`; kUntrusted fills
// `problem` with one line naming the reason.
ReleaseKeyLookup FindReleaseKey(const boost::filesystem::path& folder, const std::string& sku,
                                Signing::PublicKey& key, std::string& problem);

} // namespace UpdateManager
} // namespace Norvale
