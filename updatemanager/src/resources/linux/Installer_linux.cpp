// The privileged half of a silent install on Linux. The helper is installed and
// started by the system's package and service manager, not by the updater, so
// there is no authorisation to obtain here: the helper itself decides whom it
// serves (by the peer's uid). "Blessing" is reduced to checking that the
// helper's service is in place. Runs on the install thread.

#include "updatemanager/src/resources/Installer.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "interprocess/src/HelperProtocol.h"
#include "interprocess/src/IPCClient.h"
#include "updatemanager/src/resources/HelperRequestCancel.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

namespace Protocol = IPC::HelperProtocol;

constexpr int kAttempts = 5;
constexpr std::chrono::milliseconds kPauseAfterAttempt(100);

std::atomic<std::int64_t> sReplyTimeoutMs{Installer::kDefaultHelperReplyTimeout.count()};

// The helper's socket exists and belongs to root: only root can have made it
// in the privileged socket folder, so it is the installed helper that answers.
// When it does not, the log says why, a socket that cannot be looked at
// (EACCES, ...) as such rather than as missing.
bool HelperIsInstalled()
{
    const std::string socketPath = IPC::ServiceSocketPath(Protocol::kServiceName, true);
    struct stat info
    {
    };
    if (lstat(socketPath.c_str(), &info) != 0)
    {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            Log()->buildLog(LogTag::kInstall, kLogError,
                            "The privileged helper is not installed: ", socketPath, " does not exist");
        else
            Log()->buildLog(LogTag::kInstall, kLogError, "The privileged helper's socket ", socketPath,
                            " cannot be checked: ", std::strerror(error));
        return false;
    }
    if (!S_ISSOCK(info.st_mode) || info.st_uid != 0)
    {
        Log()->buildLog(LogTag::kInstall, kLogError, "The privileged helper is not installed: ", socketPath,
                        " is not a socket of root's");
        return false;
    }
    return true;
}

} // namespace

bool Installer::ExecuteWithPriviledges(const std::string& command, HelperRequestCancel& cancel)
{
    if (!HelperIsInstalled())
    {
        SetFailure(kServiceNotRunning);
        return false;
    }

    const auto timeout = static_cast<std::uint32_t>(sReplyTimeoutMs.load());
    IPC::IPCClient client(Protocol::kClientName, Protocol::kServiceName, timeout, true, true);
    const HelperRequestCancel::InFlight inFlight(cancel, client);
    if (!inFlight.Registered())
        return false;
    const std::string request = Protocol::RunRequest(command);
    std::string reply;
    IPC::IPCErrorCode result(IPC::UnknownError);
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        result = client.SyncSendWithReply(request, reply, true);
        // Sent again only when the helper cannot have had it: a request that
        // reached it may be installing, whatever became of its reply.
        if (!result || client.LastRequestDelivered() || cancel.IsCancelled())
            break;
        // Only an attempt that did not reach the helper pauses.
        std::this_thread::sleep_for(kPauseAfterAttempt);
    }
    const Protocol::Reply answer = Protocol::ParseReply(reply);
    // The helper's answer says why it did not install (a package the user
    // cannot read is "Permission denied", one that is not there "does not
    // exist"); it is logged as it came.
    if (result)
    {
        Log()->buildLog(LogTag::kInstall, kLogError, "The privileged helper could not be asked to install: ",
                        LogText(result.GetErrorMessage()));
        // A socket left behind by a helper that is gone takes no request.
        SetFailure(client.LastRequestDelivered() ? "The update service did not answer." : kServiceNotRunning);
    }
    else if (answer.kind == Protocol::ReplyKind::kNotApplicable)
    {
        // A delta made for another installed state: the caller decides
        // whether the full image follows, and says so.
        const std::string& why = answer.detail;
        Log()->buildLog(LogTag::kInstall, kLogInfo,
                        "The privileged helper did not install: ", LogText(reply));
        SetNotApplicable(why.empty() ? std::string("no reason given") : why);
        SetFailure("The update service did not install the update.");
    }
    else if (answer.kind != Protocol::ReplyKind::kOk)
    {
        Log()->buildLog(LogTag::kInstall, kLogError,
                        "The privileged helper did not install: ", LogText(reply));
        SetFailure("The update service did not install the update.");
    }
    return !result && answer.kind == Protocol::ReplyKind::kOk;
}

void Installer::SetHelperReplyTimeout(std::chrono::milliseconds timeout)
{
    sReplyTimeoutMs.store(timeout.count());
}

std::chrono::milliseconds Installer::GetHelperReplyTimeout()
{
    return std::chrono::milliseconds(sReplyTimeoutMs.load());
}

} // namespace UpdateManager
} // namespace Norvale
