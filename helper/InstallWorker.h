#pragma once

// Runs the requests of every connection one at a time, in the order they
// came, on a thread of its own, so that two installs never overlap. The
// connection threads hand requests in with Serve and wait for their replies;
// the thread that owns the worker (the helper's main thread) constructs it,
// stops it and destroys it, which joins the worker thread once the request
// under way is done. Requests not started when it stops are never run.

#include "helper/HelperConfig.h"
#include "helper/HelperLog.h"
#include "helper/PeerFiles.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Norvale
{
namespace Helper
{

class InstallWorker
{
public:
    // Starts the worker thread. `stopFd` becomes readable when the helper
    // stops: an install under way then ends its reading and copying early.
    // `config` and `limits` must outlive the worker.
    InstallWorker(const HelperConfig& config, PeerLogLimits& limits, int stopFd);
    // Stops the worker and joins its thread. Owner's thread.
    ~InstallWorker();

    InstallWorker(const InstallWorker&) = delete;
    InstallWorker& operator=(const InstallWorker&) = delete;

    // Connection threads: waits for the reply to `message`; false when the
    // helper stops before the request is served.
    bool Serve(const Peer& peer, const std::string& message, std::string& reply);

    // Owner's thread: the requests not started are not run; every waiting
    // connection thread returns.
    void Stop();

private:
    struct Job
    {
        Peer peer;
        std::string message;
        std::string reply;
        bool done = false;
    };

    // The worker thread.
    void Run();

    const HelperConfig& mConfig;
    PeerLogLimits& mLimits;
    const int mStopFd;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<std::shared_ptr<Job>> mQueue;
    bool mStopping = false;
    std::thread mThread; // last: it starts with everything above in place
};

} // namespace Helper
} // namespace Norvale
