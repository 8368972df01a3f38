// The privileged half of a silent install on Linux. The helper is installed and
// started by the system's package and service manager, not by the updater, so
// there is no authorisation to obtain here: the helper itself decides whom it
// serves (by the peer's uid). "Blessing" is reduced to checking that the
// helper's service is in place. Runs on the install thread.

#include "resources/Installer.h"

#include "IPCClient.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kHelperName = "UpdaterHelper";
const char* const kClientName = "updater";
constexpr int kAttempts = 5;
constexpr std::chrono::milliseconds kPauseAfterAttempt(100);

// The helper's socket exists and belongs to root: only root can have made it
// in the privileged socket folder, so it is the installed helper that answers.
bool HelperIsInstalled()
{
    const std::string socketPath = IPC::ServiceSocketPath(kHelperName, true);
    struct stat info
    {
    };
    return lstat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == 0;
}

} // namespace

bool Installer::ExecuteWithPriviledges(const std::string& command)
{
    if (!HelperIsInstalled())
        return false;

    IPC::IPCClient client(kClientName, kHelperName, 0, true, true);
    const std::string request = "run " + command;
    std::string reply;
    IPC::IPCErrorCode result(IPC::UnknownError);
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        result = client.SyncSendWithReply(request, reply, true);
        std::this_thread::sleep_for(kPauseAfterAttempt);
        if (!result)
            break;
    }
    return !result && reply == "ok";
}

} // namespace UpdateManager
} // namespace Norvale
