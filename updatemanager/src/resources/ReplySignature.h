#pragma once

// The signature of the resources server's reply: `latest.minisig`, served
// beside the reply, made by the product's release key over the reply's bytes.
// Its trusted comment names the SKU, the version and when it expires, so that
// a replayed old reply (a "freeze") or another product's reply is refused.
// Called on the thread that fetched the reply.

#include "updatemanager/src/resources/HttpResourceClient.h"

#include <ctime>
#include <string>

namespace Norvale
{
namespace UpdateManager
{

// With a trusted release key for `sku`, the reply (its bytes `reply`, fetched
// from `replyUrl`, naming `version`) must come with a signature by that key
// at replyUrl + ".minisig", for this SKU and version, expiring after `now`.
// True without a key for the SKU. False with one error line otherwise.
bool ReplySignatureHolds(HttpResourceClient& client, const std::string& sku, const std::string& version,
                         const std::string& replyUrl, const std::string& reply, std::time_t now);

} // namespace UpdateManager
} // namespace Norvale
