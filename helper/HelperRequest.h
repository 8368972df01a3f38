#pragma once

// The one thing the privileged helper does: check a request to run the package
// installer, open the package and its signature with the rights of the peer
// that asked, check the signature (a key of the product it names) before the
// package is copied into the root-only work folder and the package's bytes as
// they are copied (PackageCopy.h), decide once what the request installs
// (InstallPlan.h), and carry that out: the configured installer run on the
// copy (or, for a delta package, on the partial package made from it) with
// its journal, then the record. A request to uninstall a product is handed
// to Uninstall.h. Called by the helper's install worker, one request at a
// time.

#include "helper/HelperConfig.h"
#include "helper/HelperLog.h"
#include "helper/PeerFiles.h"

#include <string>

namespace Norvale
{
namespace Helper
{

// Serves one request's "message" from `peer` (IPC::HelperProtocol's request
// to install a package, or to uninstall a product: Uninstall.h). Returns the
// reply: of
// the kind kOk exactly when the installer exited with 0 (and, for a signed
// package, its record in the state folder was written); a refusal or a
// failure with its reason otherwise.
// `stopFd` becomes readable when the helper stops: the reading and copying of
// the package end then (an installer that runs is waited for). The lines it
// logs about the peer (its refusals, the installer's output) count against
// `limits`.
std::string HandleRequest(const HelperConfig& config, const Peer& peer, const std::string& message,
                          int stopFd, PeerLogLimits& limits);

} // namespace Helper
} // namespace Norvale
