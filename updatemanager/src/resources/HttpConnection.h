#pragma once

// The connection of one HttpClient to an HTTP server, plain or TLS: kept alive
// while requests go to the same server, replaced when they go elsewhere.
// Driven by its owner's thread; SetExtraTrustedCaFile from any thread.

#include "HttpBody.h"

#include <Poco/Timespan.h>
#include <Poco/Types.h>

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

    // Makes the next request go to this server: keeps the current connection
    // when it already leads there, and otherwise prepares a new one, which
    // connects when the request is sent.
    void ConnectTo(bool secure, const std::string& host, Poco::UInt16 port);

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

    // Trusts the certificates in this PEM file for https besides the system's
    // store, for connections made from now on; an empty path goes back to the
    // system's store alone. Certificates and host names are always verified:
    // nothing a server sends can turn that off.
    static void SetExtraTrustedCaFile(const std::string& path);

private:
    std::unique_ptr<Poco::Net::HTTPClientSession> mSession;
    RawSource* mSource = nullptr; // mSession seen as a source of body bytes
    bool mSecure = false;
    Poco::Timespan mTimeout;
};

} // namespace UpdateManager
} // namespace Norvale
