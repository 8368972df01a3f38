/*
 * Template members of the log engine: a kept line is built from the arguments and written to
 * standard output and to the log file.
 */
#pragma once

// Template operations of the log engine; included by CLog.h.

#include <iostream>

template <typename... Args> void concat(std::ostream& stream, const Args&... args)
{
    (stream << ... << args);
}

template <typename... Args> void CLog::buildLog(const char* tag, ELogLevel level, const Args&... args)
{
    // Checked first, so a dropped line runs no output operators.
    if (!isLogEnabled(tag, level))
        return;
    std::stringstream message;
    concat(message, args...);
    const std::string line = getLogMsg(tag, level, message);
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    writeToFile(line);
}
