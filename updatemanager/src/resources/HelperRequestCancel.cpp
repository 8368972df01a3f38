/*
 * Cancel and InFlight share one mutex, so a cancel either reaches the registered client or the
 * InFlight made afterwards sees the flag and registers nothing.
 */
#include "updatemanager/src/resources/HelperRequestCancel.h"

#include "interprocess/src/IPCClient.h"

namespace Norvale
{
namespace UpdateManager
{

void HelperRequestCancel::Cancel()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCancelled = true;
    // The flag stops later requests; the registered client ends the one in flight.
    if (mInFlight != nullptr)
        mInFlight->Cancel();
}

void HelperRequestCancel::Allow()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCancelled = false;
}

bool HelperRequestCancel::IsCancelled() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCancelled;
}

HelperRequestCancel::InFlight::InFlight(HelperRequestCancel& cancel, IPC::IPCClient& client) : mCancel(cancel)
{
    std::lock_guard<std::mutex> lock(mCancel.mMutex);
    if (mCancel.mCancelled)
        return;
    mCancel.mInFlight = &client;
    mRegistered = true;
}

HelperRequestCancel::InFlight::~InFlight()
{
    std::lock_guard<std::mutex> lock(mCancel.mMutex);
    // Only a registered guard clears the pointer it set.
    if (mRegistered)
        mCancel.mInFlight = nullptr;
}

} // namespace UpdateManager
} // namespace Norvale
