#include "updatemanager/src/resources/InstallThread.h"

#include "basictools/logger/CLog.h"
#include "updatemanager/src/resources/Installer.h"

#include <chrono>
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
    mExit.exchange(true);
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
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

} // namespace UpdateManager
} // namespace Norvale
