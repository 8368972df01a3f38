#include "basictools/platform/Thread.h"

#include <pthread.h>
#include <sched.h>

namespace Norvale
{
namespace Platform
{

bool RunOnlyWhenIdle()
{
    // Beyond its tiny share, a SCHED_IDLE thread leaves its processor to any
    // thread that wakes up there, as if the processor were idle.
    sched_param parameters{};
    parameters.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), SCHED_IDLE, &parameters) == 0;
}

} // namespace Platform
} // namespace Norvale
