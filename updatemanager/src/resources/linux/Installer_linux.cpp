// The privileged half of a silent install on Linux. The helper is installed and
// started by the system's package and service manager, not by the updater, so
// there is no authorisation to obtain here: the helper itself decides whom it
// serves (by the peer's uid). "Blessing" is reduced to checking that the
// helper's service is in place. Runs on the install thread.

#include "resources/Installer.h"

#include "IPCClient.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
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

std::atomic<std::int64_t> sReplyTimeoutMs{Installer::kDefaultHelperReplyTimeout.count()};

// The client of the request in flight, so that another thread can cancel it.
std::mutex sInFlightMutex;
IPC::IPCClient* sInFlight = nullptr;
bool sCancelled = false;

// Makes a client the one in flight for as long as it lives; false (and
// nothing registered) when requests are cancelled.
class InFlight
{
public:
    explicit InFlight(IPC::IPCClient& client)
    {
        std::lock_guard<std::mutex> lock(sInFlightMutex);
        if (sCancelled)
            return;
        sInFlight = &client;
        mRegistered = true;
    }
    ~InFlight()
    {
        std::lock_guard<std::mutex> lock(sInFlightMutex);
        if (mRegistered)
            sInFlight = nullptr;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    bool Registered() const { return mRegistered; }

private:
    bool mRegistered = false;
};

bool Cancelled()
{
    std::lock_guard<std::mutex> lock(sInFlightMutex);
    return sCancelled;
}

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

    const auto timeout = static_cast<std::uint32_t>(sReplyTimeoutMs.load());
    IPC::IPCClient client(kClientName, kHelperName, timeout, true, true);
    const InFlight inFlight(client);
    if (!inFlight.Registered())
        return false;
    const std::string request = "run " + command;
    std::string reply;
    IPC::IPCErrorCode result(IPC::UnknownError);
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        result = client.SyncSendWithReply(request, reply, true);
        std::this_thread::sleep_for(kPauseAfterAttempt);
        // Sent again only when the helper cannot have had it: a request that
        // reached it may be installing, whatever became of its reply.
        if (!result || client.LastRequestDelivered() || Cancelled())
            break;
    }
    return !result && reply == "ok";
}

void Installer::SetHelperReplyTimeout(std::chrono::milliseconds timeout)
{
    sReplyTimeoutMs.store(timeout.count());
}

std::chrono::milliseconds Installer::GetHelperReplyTimeout()
{
    return std::chrono::milliseconds(sReplyTimeoutMs.load());
}

void Installer::CancelHelperRequests()
{
    std::lock_guard<std::mutex> lock(sInFlightMutex);
    sCancelled = true;
    if (sInFlight != nullptr)
        sInFlight->Cancel();
}

void Installer::AllowHelperRequests()
{
    std::lock_guard<std::mutex> lock(sInFlightMutex);
    sCancelled = false;
}

} // namespace UpdateManager
} // namespace Norvale
