#pragma once

#include "basictools/ThreadChecker.h"
#include "updatemanager/src/resources/HelperRequestCancel.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Norvale
{
namespace UpdateManager
{

class Installer;

// The install worker of one owner (the UpdateManager). The owner schedules
// installers and collects the finished ones; the worker runs them one at a
// time in scheduling order. Each queue has exactly one producer and one
// consumer: ScheduleInstall, HasOutputCommand and PopOutputCommand are the
// owner's thread only (checked: the constructing thread), the runs the
// worker's. ExitAndJoin and the destructor may be called from any thread but
// the worker's, while no other thread uses this object; they cancel the runs'
// requests to the privileged helper (through the worker's own
// HelperRequestCancel) while they wait for the worker, so that they never wait
// on the helper. The installers are borrowed; their owner must outlive this
// object.
class InstallThread
{
public:
    static constexpr std::size_t kQueueCapacity = 32;

    InstallThread();
    ~InstallThread();
    InstallThread(const InstallThread&) = delete;
    InstallThread& operator=(const InstallThread&) = delete;

    void ScheduleInstall(Installer* installer);
    bool HasOutputCommand();
    Installer* PopOutputCommand();
    void ExitAndJoin();

private:
    void Run();

    ThreadChecker mOwnerThread{"install thread's owner thread", ThreadChecker::kBindToConstructingThread};
    HelperRequestCancel mHelperRequests;
    std::thread mThread;
    std::atomic<bool> mExit{false};
    // The worker sleeps on it until an installer is scheduled or it is told
    // to go, so that neither waits for a round of polling.
    std::mutex mWakeMutex;
    std::condition_variable mWake;
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>> mInputQueue;
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>> mOutputQueue;
};

} // namespace UpdateManager
} // namespace Norvale
