#pragma once

// The vendors' public keys for each product's releases, from the key folder
// that only root may change: SKU.pub, and SKU.next.pub beside it while the
// vendor moves to a new key (both verify until the old one is taken out). A
// key is only trusted when neither the folder nor the file can be changed by
// anybody but root: otherwise any user could put in a key of their own and
// sign what root then installs. The updater and the privileged helper look
// keys up alike. Stateless; any thread.

#include "basictools/Signature.h"

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace Norvale
{
namespace ReleaseKeys
{

enum class Lookup
{
    kNoKey,    // no key folder, or no key for this product in it
    kTrusted,  // read from a file and folder only root can change
    kUntrusted // there is something, but it cannot be trusted (the reason says why)
};

// The key folder itself: kTrusted when it is a folder that only root can
// change, kNoKey when there is none; kUntrusted fills `problem` with one line
// naming the reason.
Lookup CheckKeyFolder(const boost::filesystem::path& folder, std::string& problem);

// Looks up `sku`.pub and `sku`.next.pub in `folder`. kTrusted fills `keys`
// with the one or two found, SKU.pub first; kUntrusted fills `problem` with
// one line naming the reason (either file being unusable is enough).
Lookup FindProductKeys(const boost::filesystem::path& folder, const std::string& sku,
                       std::vector<Signing::PublicKey>& keys, std::string& problem);

} // namespace ReleaseKeys
} // namespace Norvale
