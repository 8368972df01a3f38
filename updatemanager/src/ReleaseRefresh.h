#pragma once

// One product's latest release asked from the resources server: the request,
// the reply's checks (its signature included) and the log lines of a failure,
// either on the caller's thread (AskForRelease) or on a thread of its own
// (ReleaseRefresh), so that the window's thread never waits for a server.

#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/ProductDescription.h"

#include <atomic>
#include <string>
#include <thread>

namespace Norvale
{
namespace UpdateManager
{

// What to ask: the server, the platform and the product with its installed version.
struct ReleaseQuestion
{
    std::string server;
    std::string platform;
    ProductKey key;
    std::string localVersion;
};

struct ReleaseAnswer
{
    enum class Outcome
    {
        kRelease,   // description holds the release
        kNoRelease, // the server answered without a usable (or trusted) release
        kNoResponse // the server could not be reached, or gave no reply in time
    };
    Outcome outcome = Outcome::kNoRelease;
    ProductDescription description;
};

// Asks for the release with client, whose deadline covers the reply and its
// signature together, and logs why when there is none. Blocks the calling
// thread; any thread.
ReleaseAnswer AskForRelease(HttpResourceClient& client, const ReleaseQuestion& question);

// The line after a reply that gave no release: the HTTP status and the URL
// asked, with a hint for the usual causes.
void LogBadReply(int status, const std::string& url);

// AskForRelease on a thread of its own, from construction on. Destroying it
// ends the request at once (a stop, as a user's) and joins the thread.
class ReleaseRefresh
{
public:
    explicit ReleaseRefresh(ReleaseQuestion question);
    ~ReleaseRefresh();
    ReleaseRefresh(const ReleaseRefresh&) = delete;
    ReleaseRefresh& operator=(const ReleaseRefresh&) = delete;

    const ProductKey& Key() const { return mQuestion.key; }
    // True once the answer is there; any thread.
    bool IsDone() const { return mDone.load(); }
    // The answer; only once IsDone() returned true.
    const ReleaseAnswer& Answer() const { return mAnswer; }

private:
    const ReleaseQuestion mQuestion;
    HttpResourceClient mClient;
    ReleaseAnswer mAnswer;
    std::atomic<bool> mDone{false};
    std::thread mThread; // last: it starts once everything it uses is there
};

} // namespace UpdateManager
} // namespace Norvale
