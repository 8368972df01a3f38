#include "updatemanager/src/resources/InstallThread.h"

#include "basictools/logger/CLog.h"
#include "updatemanager/src/resources/Installer.h"

#include <future>

namespace Norvale
{
namespace UpdateManager
{

InstallThread::InstallThread()
{
    // The constructor returns once the thread has said it started: a process
    // that ends right after (ExitProcess) has its log engine gone by then, and
    // a first line logged later would bring a new one up half-way through the
    // exit.
    std::promise<void> started;
    std::future<void> hasStarted = started.get_future();
    mThread = std::thread(
        [this, &started]
        {
            Log()->buildLog(LogTag::kInstall, kLogInfo, "Start install thread");
            started.set_value();
            Run();
        });
    hasStarted.wait();
}

InstallThread::~InstallThread()
{
    ExitAndJoin();
}

void InstallThread::ScheduleInstall(Installer* installer)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    if (installer == nullptr)
        return;
    mInputQueue.push(installer);
    // Under the lock, so that the worker cannot miss it between its look at
    // the queue and its wait.
    std::lock_guard<std::mutex> lock(mWakeMutex);
    mWake.notify_one();
}

bool InstallThread::HasOutputCommand()
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    return mOutputQueue.read_available() > 0;
}

Installer* InstallThread::PopOutputCommand()
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    Installer* installer = nullptr;
    if (!mOutputQueue.pop(installer))
        return nullptr;
    return installer;
}

void InstallThread::ExitAndJoin()
{
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mExit.exchange(true);
        mWake.notify_one();
    }
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id())
    {
        // A run waiting for the privileged helper (or about to ask it) fails
        // at once; everything else a run does is finished first.
        mHelperRequests.Cancel();
        mThread.join();
        mHelperRequests.Allow();
    }
}

void InstallThread::Run()
{
    while (!mExit.load())
    {
        Installer* installer = nullptr;
        while (mInputQueue.pop(installer))
        {
            if (installer == nullptr)
                continue;
            installer->Run(mHelperRequests);
            mOutputQueue.push(installer);
        }
        std::unique_lock<std::mutex> lock(mWakeMutex);
        mWake.wait(lock, [this] { return mExit.load() || mInputQueue.read_available() > 0; });
    }
}

} // namespace UpdateManager
} // namespace Norvale
