#pragma once

// Cancels an install thread's requests to the privileged helper, so that the
// thread's owner never waits for the helper when it stops the thread. The
// install thread registers the client of each request for as long as the
// request lasts; Cancel makes the request in flight fail at once, and every
// request made after it until Allow. Every operation may be called from any
// thread.

#include <mutex>

namespace Norvale
{
namespace IPC
{
class IPCClient;
} // namespace IPC

namespace UpdateManager
{

class HelperRequestCancel
{
public:
    HelperRequestCancel() = default;
    HelperRequestCancel(const HelperRequestCancel&) = delete;
    HelperRequestCancel& operator=(const HelperRequestCancel&) = delete;

    void Cancel();
    void Allow();
    bool IsCancelled() const;

    // Makes a client the one in flight for as long as it lives; not
    // registered (and nothing to do for the request) when requests are
    // cancelled.
    class InFlight
    {
    public:
        InFlight(HelperRequestCancel& cancel, IPC::IPCClient& client);
        ~InFlight();
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

        bool Registered() const { return mRegistered; }

    private:
        HelperRequestCancel& mCancel;
        bool mRegistered = false;
    };

private:
    mutable std::mutex mMutex;
    IPC::IPCClient* mInFlight = nullptr;
    bool mCancelled = false;
};

} // namespace UpdateManager
} // namespace Norvale
