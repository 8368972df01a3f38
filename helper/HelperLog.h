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
// that second is over (at the next line about the uid, or at Flush()). A
// limit of the scope kAllPeers counts the lines about all uids together, and
// its summary names no uid. Any thread.
class PeerLogLimit
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kLinesPerSecond = 10;

    enum class Scope
    {
        kEachUid,
        kAllPeers
    };

    // `what` names the lines in the summary: "Suppressed N <what> uid U", or
    // "Suppressed N <what>" for the scope kAllPeers.
    explicit PeerLogLimit(const char* what = "log lines about", Scope scope = Scope::kEachUid)
        : mWhat(what), mScope(scope)
    {
    }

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

    void Summarise(uid_t uid, const Window& window) const;

    const char* const mWhat;
    const Scope mScope;
    std::mutex mMutex;
    std::map<uid_t, Window> mWindows;
};

// The limits of the lines about each peer: the helper's own, and the lines
// of the installer's output for the peer's installs, which have a limit of
// their own so that a long install does not crowd out what the helper says.
// The refusals of peers that are not served share one limit: a user with a
// range of subordinate uids (useradd gives one by default) would otherwise
// have the limit of one uid many times over.
struct PeerLogLimits
{
    PeerLogLimit lines;
    PeerLogLimit installerOutput{"lines of the installer's output for"};
    PeerLogLimit unserved{"log lines about peers that are not served", PeerLogLimit::Scope::kAllPeers};

    void Flush(PeerLogLimit::Clock::time_point now = PeerLogLimit::Clock::now())
    {
        lines.Flush(now);
        installerOutput.Flush(now);
        unserved.Flush(now);
    }
};

} // namespace Helper
} // namespace Norvale
