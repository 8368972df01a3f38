#include "interprocess/src/HelperProtocol.h"

#include <boost/algorithm/string/predicate.hpp>

#include <string_view>

namespace Norvale
{
namespace IPC
{
namespace HelperProtocol
{

namespace
{

// Constant from the start, so that a static of another file may use them.
// The command line is the one the macOS installer takes; the helper runs its
// own installer program in its place, with a target of its configuration.
constexpr std::string_view kInstallCommandLine = "/usr/sbin/installer -verboseR -target / -pkg ";
constexpr std::string_view kRun = "run ";
constexpr std::string_view kUninstall = "uninstall ";

constexpr std::string_view kOk = "ok";
constexpr std::string_view kRefused = "refused: ";
constexpr std::string_view kFailed = "failed: ";
// A reply counts as not applicable with or without the blank that the helper
// writes after this mark.
constexpr std::string_view kNotApplicableMark = "not applicable:";

std::string Joined(std::string_view first, std::string_view second)
{
    std::string joined(first);
    joined += second;
    return joined;
}

using boost::algorithm::starts_with;

} // namespace

std::string InstallCommand(const std::string& packagePath)
{
    return Joined(kInstallCommandLine, packagePath);
}

std::string RunRequest(const std::string& command)
{
    return Joined(kRun, command);
}

bool ParseInstallRequest(const std::string& request, std::string& packagePath)
{
    std::string_view rest = request;
    if (!starts_with(rest, kRun))
        return false;
    rest.remove_prefix(kRun.size());
    if (!starts_with(rest, kInstallCommandLine))
        return false;
    rest.remove_prefix(kInstallCommandLine.size());
    packagePath.assign(rest);
    return true;
}

std::string UninstallRequest(const std::string& sku)
{
    return Joined(kUninstall, sku);
}

bool ParseUninstallRequest(const std::string& request, std::string& sku)
{
    if (!starts_with(request, kUninstall))
        return false;
    sku.assign(request, kUninstall.size(), std::string::npos);
    return true;
}

bool IsProductName(const std::string& sku)
{
    return !sku.empty() && sku.size() <= kMaxProductNameBytes && sku[0] != '.' &&
           sku.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_") ==
               std::string::npos;
}

Reply ParseReply(const std::string& reply)
{
    if (reply == kOk)
        return Reply{ReplyKind::kOk, ""};
    std::string_view rest = reply;
    if (starts_with(rest, kFailed))
        return Reply{ReplyKind::kFailed, std::string(rest.substr(kFailed.size()))};
    if (!starts_with(rest, kRefused))
        return Reply{ReplyKind::kUnknown, ""};
    rest.remove_prefix(kRefused.size());
    if (!starts_with(rest, kNotApplicableMark))
        return Reply{ReplyKind::kRefused, std::string(rest)};
    rest.remove_prefix(kNotApplicableMark.size());
    if (starts_with(rest, " "))
        rest.remove_prefix(1);
    return Reply{ReplyKind::kNotApplicable, std::string(rest)};
}

std::string OkReply()
{
    return std::string(kOk);
}

std::string RefusedReply(const std::string& why)
{
    return Joined(kRefused, why);
}

std::string FailedReply(const std::string& why)
{
    return Joined(kFailed, why);
}

std::string NotApplicableReason(const std::string& why)
{
    return Joined(kNotApplicableMark, " ") + why;
}

} // namespace HelperProtocol
} // namespace IPC
} // namespace Norvale
