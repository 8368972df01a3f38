/*
 * Limits the log lines about peers to kLinesPerSecond in each one-second window, keyed by uid.
 * When a window is over, one summary line reports how many lines were left out; this happens at
 * the next Allow for that key or at Flush. Allow and Flush share the window map under mMutex, and
 * both call Summarise with that lock held.
 */
#include "helper/HelperLog.h"

#include "basictools/logger/CLog.h"

namespace Norvale
{
namespace Helper
{

namespace
{

const char* const kTag = LogTag::kHelper;
constexpr std::chrono::seconds kWindow(1);

} // namespace

bool PeerLogLimit::Allow(uid_t peer, Clock::time_point now)
{
    // With kAllPeers every peer maps to key 0, so all peers share one window.
    const uid_t uid = mScope == Scope::kAllPeers ? 0 : peer;
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mWindows.find(uid);
    // Example: ten lines at 0s pass, and an eleventh at 0.5s is suppressed. A line at 1.2s logs
    // "Suppressed 1", then opens a new window that counts it as its first line.
    if (found != mWindows.end() && now - found->second.start >= kWindow)
    {
        Summarise(uid, found->second);
        mWindows.erase(found);
        found = mWindows.end();
    }
    if (found == mWindows.end())
        found = mWindows.emplace(uid, Window{now, 0, 0}).first;
    Window& window = found->second;
    if (window.lines < kLinesPerSecond)
    {
        ++window.lines;
        return true;
    }
    ++window.suppressed;
    return false;
}

void PeerLogLimit::Flush(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Windows younger than a second stay and keep counting.
    for (auto window = mWindows.begin(); window != mWindows.end();)
    {
        if (now - window->second.start < kWindow)
        {
            ++window;
            continue;
        }
        Summarise(window->first, window->second);
        window = mWindows.erase(window);
    }
}

void PeerLogLimit::Summarise(uid_t uid, const Window& window) const
{
    // A window with nothing suppressed goes without a line.
    if (window.suppressed > 0 && mScope == Scope::kAllPeers)
        Log()->buildLog(kTag, kLogWarning, "Suppressed ", window.suppressed, " ", mWhat);
    else if (window.suppressed > 0)
        Log()->buildLog(kTag, kLogWarning, "Suppressed ", window.suppressed, " ", mWhat, " uid ", uid);
}

} // namespace Helper
} // namespace Norvale
