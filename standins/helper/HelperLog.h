#pragma once

// What the privileged helper writes to its log about its peers. Peers choose
// some of the texts that end up there (their name, paths, requests) and may
// try to fill the log: a peer's text is written only through LogText(), and
// the lines about refused peers go through a PeerLogLimit.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace Norvale
{
namespace Helper
{

// At most kLinesPerSecond lines a second about each uid; what is left out in
// a second is logged as one "Suppressed N log lines about uid U" line when
// that second is over (at the next line about the uid, or at Flush()).
// Any thread.
class PeerLogLimit
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kLinesPerSecond = 10;

    // Whether a line about `uid` may be logged now; counts it when not.
    bool Allow(uid_t uid, Clock::time_point now = Clock::now());
    // Logs the summaries of the seconds that are over, and forgets them.
    void Flush(Clock::time_point now = Clock::now());

private:
    struct Window
    {
        Clock::time_point start;
        int lines = 0;
        int suppressed = 0;
    };

    static void Summarise(uid_t uid, const Window& window);

    std::mutex mMutex;
    std::map<uid_t, Window> mWindows;
};

} // namespace Helper
} // namespace Norvale
