#pragma once

// The one thing the privileged helper does: check a request to run the package
// installer, copy the package and its signature into the root-only work folder
// with the rights of the peer that asked, verify the copy with a key of the
// product its signature names, and run the configured installer on it. Called by the helper's install
// worker, one request at a time.

#include "standins/helper/HelperConfig.h"
#include "standins/helper/HelperLog.h"
#include "standins/helper/PeerCopy.h"

#include <string>

namespace Norvale
{
namespace Helper
{

// The only request served: this text followed by the package path.
extern const char* const kRunInstallerRequest;

// The reply when the installer ran and exited with 0.
extern const char* const kReplyOk;

// Serves one request's "message" from `peer`. Returns kReplyOk exactly when the
// installer exited with 0 (and, for a signed package, its record in the
// state folder was written); a "refused: ..." or "failed: ..." text otherwise.
// The lines it logs about the peer (its refusals, the installer's output)
// count against `limits`.
std::string HandleRequest(const HelperConfig& config, const Peer& peer, const std::string& message,
                          PeerLogLimits& limits);

} // namespace Helper
} // namespace Norvale
