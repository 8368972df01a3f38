#pragma once

#include "basictools/CSingleton.h"
#include "basictools/logger/CLogBuffers.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

// Log levels, compared as integers; their printed names are in DicoLog.
enum ELogLevel
{
    kLogDebug = 0,
    kLogInfo = 1,
    kLogNotice = 2,
    kLogWarning = 3,
    kLogError = 4,
    kLogExcept = 5,
    kLogAssert = 6
};

extern const char* const DicoLog[7];

// Writes each argument into the stream with its output operator, in order and
// with nothing between them. A boost::filesystem::path comes out quoted.
template <typename... Args> void concat(std::ostream& stream, const Args&... args);

// The process-wide log engine, reached through Log().
// A line is kept when its level reaches the threshold of its tag (the default
// threshold, warning unless set, for a tag seen for the first time) and is
// written to standard output in one write, and to the log file when one is
// open. Any thread may log.
class CLog : public CLogBuffers, public CSingleton<CLog>
{
public:
    static constexpr ELogLevel kDefaultThreshold = kLogWarning;

    CLog();
    ~CLog() override;

    template <typename... Args> void buildLog(const char* tag, ELogLevel level, const Args&... args);

    std::string getLogMsg(const char* tag, ELogLevel level, const std::stringstream& message) const;

    bool isLogEnabled(const char* tag, ELogLevel level);

    // Sets the threshold of a tag (for library users and tests that want more
    // detail; the updater never lowers a threshold).
    void setLogLevel(const char* tag, ELogLevel level);

    // Sets the threshold of every tag, those seen already and those to come
    // (a program's chosen level of detail).
    void setDefaultLogLevel(ELogLevel level);

    // The level named by its printed name ("debug" ... "assert"); false when
    // the text names none.
    static bool parseLogLevel(const std::string& name, ELogLevel& level);

    // Also appends every kept line to the file at path, opened once: created
    // (mode 0600) when missing, never through a symbolic link. False, with
    // the reason in problem, when it cannot be opened; the lines then go to
    // standard output alone. Call before other threads log.
    bool setLogFile(const std::string& path, std::string& problem);

private:
    // Writes one whole line to the log file, if one is open.
    void writeToFile(const std::string& line);

    std::mutex mThresholdMutex;
    std::map<std::string, ELogLevel> mThresholds;
    ELogLevel mDefaultThreshold = kDefaultThreshold;
    int mFileDescriptor = -1;
    std::int64_t mStartMicros = 0;
};

// The tags of the log, one per subsystem. Every line is logged under one of
// these, so that a mistyped tag does not compile.
namespace LogTag
{
inline constexpr char kUpdateManager[] = "update_manager";
inline constexpr char kDownload[] = "download";
inline constexpr char kInstall[] = "install";
inline constexpr char kWeb[] = "web";
inline constexpr char kDescription[] = "description";
inline constexpr char kTiming[] = "timing";
inline constexpr char kHelper[] = "helper";
} // namespace LogTag

// The process's log engine, created on first use. Any thread.
inline CLog* Log()
{
    return CSingleton<CLog>::getInstance();
}

#include "basictools/logger/CLog.hpp"
