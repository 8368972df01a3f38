#pragma once

// The vendor's public key for one product's releases, as the updater checks
// a download with it: the lookup in the key folder that only root may change
// (basictools/ReleaseKeys.h, shared with the privileged helper). Stateless;
// any thread.

#include "basictools/ReleaseKeys.h"
#include "basictools/Signature.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace Norvale
{
namespace UpdateManager
{

using ReleaseKeyLookup = ReleaseKeys::Lookup;

// Looks up `sku`.pub in `folder` (or `sku`.next.pub when it is the only one).
// kTrusted fills `key`; kUntrusted fills `problem` with one line naming the
// reason.
ReleaseKeyLookup FindReleaseKey(const boost::filesystem::path& folder, const std::string& sku,
                                Signing::PublicKey& key, std::string& problem);

} // namespace UpdateManager
} // namespace Norvale
