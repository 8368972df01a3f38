#pragma once

// The connection of one HttpClient to an HTTP server, plain or TLS, directly
// or through an HTTP proxy: kept alive while requests go to the same server
// the same way, replaced when they go elsewhere; and a watch that ends the
// connection's waits when a request takes too long or brings too little. Driven by its owner's thread;
// SetExtraTrustedCaFile from any thread. The watch runs on a thread of the connection's own.

#include "updatemanager/src/resources/HttpBody.h"
#include "updatemanager/src/resources/ProxySettings.h"

#include <Poco/Timespan.h>
#include <Poco/Types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Poco
{
namespace Net
{
class HTTPClientSession;
class HTTPRequest;
class HTTPResponse;
} // namespace Net
} // namespace Poco

namespace Norvale
{
namespace UpdateManager
{

class HttpConnection
{
public:
    explicit HttpConnection(const Poco::Timespan& timeout);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Makes the next request go to this server, through the proxy when one
    // is set: keeps the current connection when it already leads there the
    // same way, and otherwise prepares a new one, which connects when the
    // request is sent. Through a proxy, plain http requests go to it with
    // the absolute URL; https goes through a CONNECT tunnel, in which the
    // server's certificate and host name are checked as on a direct
    // connection. The proxy's credentials go with basic authentication. The
    // proxy's answer to CONNECT and the TLS handshake are read under the
    // watch and the stop, as the reply is; so are the lookup of the host
    // connected to (the server, or the proxy) and the TCP handshake. Throws
    // POCO's exceptions when the lookup fails or is cut.
    void ConnectTo(bool secure, const std::string& host, Poco::UInt16 port, const ProxyServer& proxy);

    // Sends the request and reads the response head; false when no head came.
    // The body's bytes then wait in Source(). POCO's exceptions pass through.
    bool Exchange(Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response);

    // The bytes after the last response head; valid until the next ConnectTo.
    RawSource& Source();

    // Closes the socket, with whatever it still holds; the next request
    // connects anew.
    void Reset();

    // Connect, send and receive time-out, from now on.
    void SetTimeout(const Poco::Timespan& timeout);

    // From now until Unwatch, cuts the connection once the deadline has
    // passed, or once a window has passed in which fewer than minimumBytes
    // were counted: every wait for bytes ends as at the end of the connection,
    // and WasCut turns true. A deadline or a minimum of 0 sets no such limit.
    // A receive time-out alone cannot do this: a server that sends a byte now
    // and then never lets it strike.
    // The deadline counts from start, or from now when start is a default time point.
    void Watch(const Poco::Timespan& deadline, std::int64_t minimumBytes, const Poco::Timespan& window,
               std::chrono::steady_clock::time_point start = {});
    // Counts bytes that arrived, for the minimum of the watch.
    void Count(std::int64_t bytes);
    void Unwatch();
    // Whether the watch cut the connection since the last Watch, and why
    // (empty when it did not). Bytes that still come after a cut are no part
    // of the reply.
    bool WasCut() const;
    std::string CutReason() const;

    // From any thread: the read under way, and every read until
    // ClearInterrupt, ends at once as if cut (a stop asked for by the user).
    void Interrupt();
    void ClearInterrupt();
    bool WasInterrupted() const;

    // Trusts the certificates in this PEM file for https besides the system's
    // store, for connections made from now on; an empty path goes back to the
    // system's store alone. Certificates and host names are always verified:
    // nothing a server sends can turn that off.
    static void SetExtraTrustedCaFile(const std::string& path);

    class Watcher;

private:
    std::unique_ptr<Poco::Net::HTTPClientSession> mSession;
    RawSource* mSource = nullptr; // mSession seen as a source of body bytes
    bool mSecure = false;
    std::string mHost;  // of mSession, as the URL names it (the session may have its address)
    ProxyServer mProxy; // of mSession
    Poco::Timespan mTimeout;
    // Declared after mSession: it goes first, so its thread never outlives the socket.
    std::unique_ptr<Watcher> mWatcher;
};

} // namespace UpdateManager
} // namespace Norvale
