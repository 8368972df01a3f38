/*
 * Measures wall-clock time in microseconds from the system clock, from construction to
 * destruction. The destructor then logs the name, the duration and its unit.
 */
#include "basictools/CTiming.h"

#include "basictools/logger/CLog.h"

#include <chrono>

namespace Norvale
{

namespace
{
std::int64_t NowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
} // namespace

CTiming::CTiming(const std::string& name, bool inMilliseconds)
    : mName(name), mInMilliseconds(inMilliseconds), mStart(NowMicros())
{
}

CTiming::~CTiming()
{
    const std::int64_t duration = GetDuration();
    Log()->buildLog(LogTag::kTiming, kLogNotice, mName, " : ", duration, " ", GetUnit());
}

// Each call re-stamps mEnd, so the duration runs from construction to the latest call.
// Milliseconds are truncated, so 1999 micros gives 1 ms.
std::int64_t CTiming::GetDuration()
{
    mEnd = NowMicros();
    const std::int64_t micros = mEnd - mStart;
    return mInMilliseconds ? micros / 1000 : micros;
}

std::string CTiming::GetUnit() const
{
    return mInMilliseconds ? "ms" : "micros";
}

} // namespace Norvale
