#pragma once

// What the updater and its privileged helper say to each other, in one place
// for both ends: the names the two go by, the one request the helper serves
// (running the package installer on a package), and the kinds of its reply.
// The texts are the wire's, byte for byte; the helper reads requests from any
// local user, so its parser takes whatever it is given. Pure functions of
// their arguments; any thread.
//
// A second request removes an installed product (an administrator's
// updater-uninstall sends it): "uninstall SKU".

#include <cstddef>
#include <string>

namespace Norvale
{
namespace IPC
{
namespace HelperProtocol
{

// The service the helper offers (it listens on
// ServiceSocketPath(kServiceName, true)), and the name the updater gives as
// the source of its requests.
inline constexpr const char kServiceName[] = "UpdaterHelper";
inline constexpr const char kClientName[] = "updater";

// The command line that installs the package at `packagePath` on the system,
// as the updater asks the helper to run it. The path travels inside one line
// of text: Platform::IsPlainPackagePath tells which paths may.
std::string InstallCommand(const std::string& packagePath);

// The request asking the helper to run `command` (the helper runs only the
// InstallCommand of a package).
std::string RunRequest(const std::string& command);

// The package path of a request to run the InstallCommand of a package:
// true with everything after that command line in `packagePath`, false (and
// `packagePath` untouched) for any other request. The path is as the peer
// wrote it, unchecked: it may be empty or hold anything at all.
bool ParseInstallRequest(const std::string& request, std::string& packagePath);

// The request asking the helper to uninstall the product `sku`.
std::string UninstallRequest(const std::string& sku);

// The product of a request to uninstall one: true with everything after
// "uninstall " in `sku`, false (and `sku` untouched) for any other request.
// The name is as the peer wrote it, unchecked (IsProductName checks it).
bool ParseUninstallRequest(const std::string& request, std::string& sku);

// Whether `sku` can name a product, as its key file and its record name it:
// ASCII letters, digits, '.', '-' and '_', not beginning with '.', at most
// kMaxProductNameBytes of them.
inline constexpr std::size_t kMaxProductNameBytes = 128;
bool IsProductName(const std::string& sku);

// The kinds of the helper's reply to a request.
enum class ReplyKind
{
    kOk,            // the installer ran and exited with 0
    kRefused,       // nothing was installed: the request, the peer or the package was refused
    kNotApplicable, // a refused delta package made for another installed state: the full one may follow
    kFailed,        // the install was tried and did not succeed
    kUnknown,       // no reply the helper gives
};

// A reply taken apart: its kind, and the reason the helper gave (empty for
// kOk and kUnknown; the reason of a kNotApplicable without the words that
// mark it so).
struct Reply
{
    ReplyKind kind = ReplyKind::kUnknown;
    std::string detail;
};

Reply ParseReply(const std::string& reply);

// The replies the helper gives: kOk, kRefused with `why`, kFailed with `why`.
std::string OkReply();
std::string RefusedReply(const std::string& why);
std::string FailedReply(const std::string& why);

// The reason of a refusal (RefusedReply) that makes the reply a
// kNotApplicable one with the detail `why`.
std::string NotApplicableReason(const std::string& why);

// The reasons of the refusals that the helper gives before it looks at a
// request: a request without a message, a peer it does not serve, and a peer
// or a helper with as many connections as it may have.
inline constexpr const char kNoMessage[] = "no message";
inline constexpr const char kNotAllowed[] = "not allowed";
inline constexpr const char kBusy[] = "busy";

} // namespace HelperProtocol
} // namespace IPC
} // namespace Norvale
