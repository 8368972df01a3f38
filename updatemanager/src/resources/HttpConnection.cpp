#include "HttpConnection.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>

#include <istream>
#include <mutex>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

// A POCO session that also lends its unbuffered reads to a body decoder.
template <class Session> class RawSession : public Session, public RawSource
{
public:
    using Session::Session;
    int RawGet() override { return this->get(); }
    int RawPeek() override { return this->peek(); }
    int RawRead(char* buffer, std::streamsize length) override { return this->read(buffer, length); }
};

// TLS settings shared by every connection of the process. Verification against
// the system's CA store (plus an extra CA file set by tests) and of the host
// name is always on.
std::mutex sTlsMutex;
std::string sExtraCaFile;
Poco::Net::Context::Ptr sTlsContext;

Poco::Net::Context::Ptr TlsContext()
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { Poco::Net::initializeSSL(); });
    std::lock_guard<std::mutex> lock(sTlsMutex);
    if (!sTlsContext)
    {
        Poco::Net::Context::Params params;
        params.caLocation = sExtraCaFile;
        params.loadDefaultCAs = true;
        // Strict also checks the host name of loopback servers, which relaxed skips.
        params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
        sTlsContext = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    }
    return sTlsContext;
}

} // namespace

HttpConnection::HttpConnection(const Poco::Timespan& timeout) : mTimeout(timeout) {}

HttpConnection::~HttpConnection() = default;

void HttpConnection::ConnectTo(bool secure, const std::string& host, Poco::UInt16 port)
{
    if (mSession && mSecure == secure && mSession->getHost() == host && mSession->getPort() == port)
        return;
    mSession.reset();
    mSource = nullptr;
    if (secure)
    {
        auto* created = new RawSession<Poco::Net::HTTPSClientSession>(host, port, TlsContext());
        mSession.reset(created);
        mSource = created;
    }
    else
    {
        auto* created = new RawSession<Poco::Net::HTTPClientSession>(host, port);
        mSession.reset(created);
        mSource = created;
    }
    mSecure = secure;
    mSession->setTimeout(mTimeout);
}

bool HttpConnection::Exchange(Poco::Net::HTTPRequest& request, Poco::Net::HTTPResponse& response)
{
    mSession->sendRequest(request);
    return !mSession->receiveResponse(response).fail();
}

RawSource& HttpConnection::Source()
{
    return *mSource;
}

void HttpConnection::Reset()
{
    if (mSession)
        mSession->reset();
}

void HttpConnection::SetTimeout(const Poco::Timespan& timeout)
{
    mTimeout = timeout;
    if (mSession)
        mSession->setTimeout(timeout);
}

void HttpConnection::SetExtraTrustedCaFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(sTlsMutex);
    sExtraCaFile = path;
    sTlsContext = nullptr;
}

} // namespace UpdateManager
} // namespace Norvale
