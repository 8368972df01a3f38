/*
 * Runs the jobs sent to it, in order, on one worker thread. createActive starts the thread on Run,
 * Send queues jobs, and the destructor queues a last job that sets mDone and then joins.
 */
#include "updatemanager/src/resources/Active.h"

#include "basictools/logger/CLog.h"

namespace Norvale
{
namespace UpdateManager
{

std::unique_ptr<ActiveDownloader> ActiveDownloader::createActive(const std::string& name)
{
    std::unique_ptr<ActiveDownloader> active(new ActiveDownloader(name));
    // The thread is started only once the object is fully built.
    active->mThread = std::thread(&ActiveDownloader::Run, active.get());
    return active;
}

ActiveDownloader::ActiveDownloader(const std::string& name) : mName(name) {}

ActiveDownloader::~ActiveDownloader()
{
    // The shutdown job goes behind everything already queued, so those jobs
    // still run before the worker ends.
    mQueue.Push([this] { DoDone(); });
    if (mThread.joinable())
        mThread.join();
}

void ActiveDownloader::Send(std::function<void()> job)
{
    mQueue.Push(std::move(job));
}

void ActiveDownloader::Run()
{
    Log()->buildLog(LogTag::kDownload, kLogDebug, "ActiveDownloader Start Thread", mName);
    // Only the worker reads and writes mDone, since DoDone runs as a queued job.
    while (!mDone)
    {
        std::function<void()> job;
        mQueue.WaitAndPop(job);
        if (job)
            job();
    }
    Log()->buildLog(LogTag::kDownload, kLogDebug, "ActiveDownloader Exit Thread", mName);
}

void ActiveDownloader::DoDone()
{
    mDone = true;
}

} // namespace UpdateManager
} // namespace Norvale
