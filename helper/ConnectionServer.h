#pragma once

// Serves the helper's connections so that no client can hold up another. The
// main thread accepts each connection and refuses it at once (a peer that is
// not served, or one with as many connections as a user or the helper may
// have), or serves it on a thread of its own: at most kMaxConnections at once,
// kMaxConnectionsPerUid of one user. A request must arrive whole within the
// read time-out counted from when the helper starts waiting for it, and a
// reply the client does not take within kSendTimeoutSeconds drops the
// connection. The requests go to one InstallWorker, which carries them out
// one at a time in the order they came. Every line about a peer counts
// against the limit of its uid, and every refusal of a peer that is not
// served against the one limit of all those (PeerLogLimits).
//
// Main thread only: construct, ServeUntilStopped and destroy it there. The
// connection threads are the server's own; each touches only its own
// connection, and all of them are joined before ServeUntilStopped returns.

#include "helper/HelperConfig.h"
#include "helper/HelperLog.h"
#include "helper/PeerFiles.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <thread>

namespace Norvale
{
namespace Helper
{

class InstallWorker;

class ConnectionServer
{
public:
    // `stopFd` becomes readable when the helper is to stop; `config` must
    // outlive the server.
    ConnectionServer(const HelperConfig& config, int stopFd);
    ~ConnectionServer();

    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    // False when the server cannot run (its own pipe could not be made).
    bool IsReady() const;

    // Accepts and serves connections on `listener` until the stop descriptor
    // becomes readable; then drops every connection and stops the install
    // worker: an install under way is finished, requests not yet started are
    // not run.
    void ServeUntilStopped(int listener);

private:
    // Far more than the updater ever opens at once; beyond it a connection is
    // refused at once rather than served late.
    static constexpr std::size_t kMaxConnections = 16;
    // The share of one user: more than its updater ever opens at once, and few
    // enough that one user can never take the places of the others.
    static constexpr std::size_t kMaxConnectionsPerUid = 4;
    // A reply is a few bytes: a client that leaves it unread this long is dropped.
    static constexpr int kSendTimeoutSeconds = 5;

    // A connection being served on a thread of its own. The main thread owns
    // the record and its descriptor (it shuts the socket down to stop the
    // thread, and closes it once the thread is joined); the thread sets only
    // `finished`.
    struct Connection
    {
        int fd = -1;
        uid_t uid = 0;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    // Main thread: a connection just accepted is served on a thread of its
    // own, or refused at once.
    void Accept(InstallWorker& worker, PeerLogLimits& limits, int fd);
    // Main thread: joins the connection threads that are done.
    void ReapFinished();
    // The connection's thread: its requests until the client is done, a
    // request is late or a reply is not taken.
    void Serve(InstallWorker& worker, PeerLogLimits& limits, int fd, const Peer& peer) const;

    const HelperConfig& mConfig;
    const int mStopFd;
    // Written to by a connection thread when it is done, to wake the main thread.
    int mFinishedPipe[2] = {-1, -1};
    std::list<std::unique_ptr<Connection>> mConnections;
};

} // namespace Helper
} // namespace Norvale
