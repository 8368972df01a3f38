// Logs one warning line through the log engine, then waits to be killed: a
// process whose last words must reach its standard output although it never
// ends normally.

#include "basictools/logger/CLog.h"

#include <unistd.h>

int main()
{
    Log()->buildLog(LogTag::kWeb, kLogWarning, "the last line before the end");
    while (true)
        pause();
}
