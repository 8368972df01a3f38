/*
 * Implements the log engine's per-tag thresholds, its optional append-only log file and the layout
 * of one line. Construction starts the buffer writer thread and destruction stops it before
 * closing the file. Thresholds sit in a map guarded by mThresholdMutex and filled lazily by
 * isLogEnabled. The file descriptor is set by setLogFile and read by writeToFile without a lock.
 */
#include "basictools/logger/CLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>

// Indexed by ELogLevel values kLogDebug..kLogAssert, so parseLogLevel and getLogMsg use a level
// directly as the index.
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
    // Clears any error state left on std::cout, which would otherwise swallow this and every later
    // line.
    std::cout.clear();
    std::cout << "#### Log engine initialization." << '\n' << std::flush;
    // The origin of the elapsed milliseconds printed in each line.
    mStartMicros = NowMicros();
    StartWorkingThread();
}

CLog::~CLog()
{
    // Stopping first lets the writer make its last pass and flush while the file is still open.
    StopWorkingThread();
    std::cout << "#### Log engine destruction." << '\n';
    if (mFileDescriptor >= 0)
        ::close(mFileDescriptor);
}

bool CLog::isLogEnabled(const char* tag, ELogLevel level)
{
    std::lock_guard<std::mutex> lock(mThresholdMutex);
    auto found = mThresholds.find(tag);
    if (found == mThresholds.end())
        found = mThresholds.emplace(tag, mDefaultThreshold).first;
    return level >= found->second;
}

void CLog::setLogLevel(const char* tag, ELogLevel level)
{
    std::lock_guard<std::mutex> lock(mThresholdMutex);
    mThresholds[tag] = level;
}

void CLog::setDefaultLogLevel(ELogLevel level)
{
    std::lock_guard<std::mutex> lock(mThresholdMutex);
    mDefaultThreshold = level;
    // Also overwrites thresholds given to single tags by setLogLevel.
    for (auto& entry : mThresholds)
        entry.second = level;
}

bool CLog::parseLogLevel(const std::string& name, ELogLevel& level)
{
    // An exact, case-sensitive match against the seven names; for example "error" gives kLogError
    // (4), and "Error" gives false.
    for (int index = kLogDebug; index <= kLogAssert; ++index)
    {
        if (name == DicoLog[index])
        {
            level = static_cast<ELogLevel>(index);
            return true;
        }
    }
    return false;
}

bool CLog::setLogFile(const std::string& path, std::string& problem)
{
    // Appended to, never truncated; a link planted at the path is refused
    // rather than followed to a file of someone else's.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0)
    {
        const int error = errno;
        problem = error == ELOOP ? "it is a symbolic link" : std::strerror(error);
        return false;
    }
    // The old file is closed only once the new one is open; on failure the old one stays in use.
    if (mFileDescriptor >= 0)
        ::close(mFileDescriptor);
    mFileDescriptor = descriptor;
    return true;
}

void CLog::writeToFile(const std::string& line)
{
    if (mFileDescriptor < 0)
        return;
    // One write per line with O_APPEND: lines of several threads never mix,
    // and nothing waits in a buffer when the process ends.
    std::size_t written = 0;
    while (written < line.size())
    {
        const ssize_t result = ::write(mFileDescriptor, line.data() + written, line.size() - written);
        if (result < 0 && errno == EINTR)
            continue;
        // A write of zero bytes or any other error drops the rest of the line without a report.
        if (result <= 0)
            return;
        written += static_cast<std::size_t>(result);
    }
}

std::string CLog::getLogMsg(const char* tag, ELogLevel level, const std::stringstream& message) const
{
    // For example, 2,500,000 microseconds after construction prints 2500.
    const std::int64_t elapsedMs = (NowMicros() - mStartMicros) / 1000;
    const void* threadId = reinterpret_cast<const void*>(pthread_self());
    // A level outside the enum's range prints an empty name.
    const char* levelName = (level >= kLogDebug && level <= kLogAssert) ? DicoLog[level] : "";

    std::ostringstream line;
    // setw sets only a minimum width: a longer tag or number is printed whole and shifts the
    // columns.
    line << std::left << "[LOG] " << std::setw(6) << elapsedMs << " | " << std::setw(5) << threadId << " | "
         << std::setw(15) << tag << " | " << std::setw(6) << levelName << " | " << message.str() << '\n';
    return line.str();
}
