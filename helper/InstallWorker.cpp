#include "helper/InstallWorker.h"

#include "helper/HelperRequest.h"

namespace Norvale
{
namespace Helper
{

InstallWorker::InstallWorker(const HelperConfig& config, PeerLogLimits& limits, int stopFd)
    : mConfig(config), mLimits(limits), mStopFd(stopFd), mThread([this] { Run(); })
{
}

InstallWorker::~InstallWorker()
{
    Stop();
    mThread.join();
}

bool InstallWorker::Serve(const Peer& peer, const std::string& message, std::string& reply)
{
    auto job = std::make_shared<Job>();
    job->peer = peer;
    job->message = message;
    std::unique_lock<std::mutex> lock(mMutex);
    if (mStopping)
        return false;
    mQueue.push_back(job);
    mChanged.notify_all();
    mChanged.wait(lock, [&] { return job->done || mStopping; });
    if (!job->done)
        return false;
    reply = job->reply;
    return true;
}

void InstallWorker::Stop()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mStopping = true;
    mChanged.notify_all();
}

void InstallWorker::Run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    while (true)
    {
        mChanged.wait(lock, [&] { return mStopping || !mQueue.empty(); });
        if (mStopping)
            return;
        const std::shared_ptr<Job> job = mQueue.front();
        mQueue.pop_front();
        lock.unlock();
        std::string reply = HandleRequest(mConfig, job->peer, job->message, mStopFd, mLimits);
        lock.lock();
        job->reply = std::move(reply);
        job->done = true;
        mChanged.notify_all();
    }
}

} // namespace Helper
} // namespace Norvale
