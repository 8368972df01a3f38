#pragma once

#include "basictools/CSingleton.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <thread>

namespace Norvale
{
namespace UpdateManager
{

class Installer;

// The process-wide install worker. The GUI thread schedules installers and
// collects the finished ones; the worker runs them one at a time in
// scheduling order. Each queue has exactly one producer and one consumer:
// ScheduleInstall, HasOutputCommand and PopOutputCommand are GUI thread only.
// ExitAndJoin (and the destructor) cancel the runs' requests to the privileged
// helper while they wait for the worker, so that they never wait on the helper.
// The installers are borrowed; their owner must outlive this object.
class InstallThread : public CSingleton<InstallThread>
{
public:
    static constexpr std::size_t kQueueCapacity = 32;

    InstallThread();
    ~InstallThread() override;

    void ScheduleInstall(Installer* installer);
    bool HasOutputCommand();
    Installer* PopOutputCommand();
    void ExitAndJoin();

private:
    void Run();

    std::thread mThread;
    std::atomic<bool> mExit{false};
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>> mInputQueue;
    boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kQueueCapacity>> mOutputQueue;
};

} // namespace UpdateManager
} // namespace Norvale
