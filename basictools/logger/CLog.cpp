#include "basictools/logger/CLog.h"

#include <iomanip>
#include <pthread.h>

const char* const DicoLog[7] = {"debug", "info", "notice", "warning", "error", "except", "assert"};

namespace
{
std::int64_t NowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
} // namespace

CLog::CLog()
{
    std::cout.clear();
    std::cout << "#### Log engine initialization." << '\n' << std::flush;
    mStartMicros = NowMicros();
    StartWorkingThread();
}

CLog::~CLog()
{
    StopWorkingThread();
    std::cout << "#### Log engine destruction." << '\n';
}

bool CLog::isLogEnabled(const char* tag, ELogLevel level)
{
    std::lock_guard<std::mutex> lock(mThresholdMutex);
    auto found = mThresholds.find(tag);
    if (found == mThresholds.end())
        found = mThresholds.emplace(tag, kDefaultThreshold).first;
    return level >= found->second;
}

void CLog::setLogLevel(const char* tag, ELogLevel level)
{
    std::lock_guard<std::mutex> lock(mThresholdMutex);
    mThresholds[tag] = level;
}

std::string CLog::getLogMsg(const char* tag, ELogLevel level, const std::stringstream& message) const
{
    const std::int64_t elapsedMs = (NowMicros() - mStartMicros) / 1000;
    const void* threadId = reinterpret_cast<const void*>(pthread_self());
    const char* levelName = (level >= kLogDebug && level <= kLogAssert) ? DicoLog[level] : "";

    std::ostringstream line;
    line << std::left << "[LOG] " << std::setw(6) << elapsedMs << " | " << std::setw(5) << threadId << " | "
         << std::setw(15) << tag << " | " << std::setw(6) << levelName << " | " << message.str() << '\n';
    return line.str();
}
