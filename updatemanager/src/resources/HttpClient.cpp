#include "HttpClient.h"

#include "logger/CLog.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <istream>
#include <mutex>
#include <sstream>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kTag = "web";

// Longest chunk-size or trailer line accepted from a chunked reply.
constexpr std::size_t kMaxChunkLine = 4096;

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && Poco::icompare(text.substr(0, prefix.size()), prefix) == 0;
}

// Raw access to the bytes a session has received after the response head.
// Chunked replies are decoded here rather than by POCO, whose decoder reports
// a reply that lost its last chunk as a complete one.
class RawBody
{
public:
    virtual ~RawBody() = default;
    virtual int RawGet() = 0;
    virtual int RawRead(char* buffer, std::streamsize length) = 0;
};

template <class Session> class RawSession : public Session, public RawBody
{
public:
    using Session::Session;
    int RawGet() override { return this->get(); }
    int RawRead(char* buffer, std::streamsize length) override { return this->read(buffer, length); }
};

// TLS settings shared by every client of the process. Verification against the
// system's CA store (plus an extra CA file set by tests) and of the host name is
// always on; nothing a server sends can turn it off.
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

class HttpClient::Connection
{
public:
    void Open(bool secure, const std::string& host, Poco::UInt16 port, const Poco::Timespan& timeout)
    {
        CloseBody();
        session.reset();
        raw = nullptr;
        if (secure)
        {
            auto* created = new RawSession<Poco::Net::HTTPSClientSession>(host, port, TlsContext());
            session.reset(created);
            raw = created;
        }
        else
        {
            auto* created = new RawSession<Poco::Net::HTTPClientSession>(host, port);
            session.reset(created);
            raw = created;
        }
        this->secure = secure;
        session->setTimeout(timeout);
    }

    bool Matches(bool secure, const std::string& host, Poco::UInt16 port) const
    {
        return session && this->secure == secure && session->getHost() == host && session->getPort() == port;
    }

    void Reset()
    {
        CloseBody();
        if (session)
            session->reset();
    }

    void OpenBody(std::istream& stream, bool isChunked, bool canReuse)
    {
        open = true;
        body = &stream;
        chunked = isChunked;
        reusable = canReuse;
        chunkLeft = 0;
        chunkSeen = false;
        lastChunk = false;
        chunkFailed = false;
    }

    void CloseBody()
    {
        open = false;
        body = nullptr;
        chunked = false;
    }

    // Makes the next chunk's data available when the current one is used up.
    // Sets lastChunk at the terminating chunk and chunkFailed when the reply
    // broke off or is malformed; timeouts end up as chunkFailed too.
    void PrepareChunk()
    {
        if (chunkLeft > 0 || lastChunk || chunkFailed)
            return;
        try
        {
            std::string line;
            // The data of the previous chunk is followed by its own line end.
            if (chunkSeen && (!ReadLine(line) || !line.empty()))
            {
                chunkFailed = true;
                return;
            }
            if (!ReadLine(line))
            {
                chunkFailed = true;
                return;
            }
            const std::size_t end = line.find_first_of("; \t");
            const std::string digits = line.substr(0, end);
            Poco::UInt64 size = 0;
            if (digits.empty() || digits.size() > 15 || !Poco::NumberParser::tryParseHex64(digits, size))
            {
                chunkFailed = true;
                return;
            }
            chunkSeen = true;
            if (size > 0)
            {
                chunkLeft = static_cast<std::int64_t>(size);
                return;
            }
            // The last chunk; skip any trailer up to the empty line. A connection
            // closed before that line still delivered the whole body.
            lastChunk = true;
            while (ReadLine(line) && !line.empty())
            {
            }
        }
        catch (const std::exception&)
        {
            chunkFailed = true;
        }
    }

    std::streamsize ReadChunk(char* buffer, std::streamsize length)
    {
        PrepareChunk();
        if (chunkLeft <= 0)
            return 0;
        try
        {
            const int n = raw->RawRead(buffer, std::min<std::streamsize>(length, chunkLeft));
            if (n <= 0)
            {
                chunkFailed = true;
                return 0;
            }
            chunkLeft -= n;
            return n;
        }
        catch (const std::exception&)
        {
            chunkFailed = true;
            return 0;
        }
    }

    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    RawBody* raw = nullptr;
    bool secure = false;

    bool open = false;            // a response body is being handed out
    std::istream* body = nullptr; // POCO's body stream (unused for chunked replies)
    bool chunked = false;
    bool reusable = true; // false when the connection holds bytes we never read

    std::int64_t chunkLeft = 0;
    bool chunkSeen = false;
    bool lastChunk = false;
    bool chunkFailed = false;

private:
    // One line without its line end; false when the connection ended first.
    bool ReadLine(std::string& line)
    {
        line.clear();
        while (true)
        {
            const int c = raw->RawGet();
            if (c == std::char_traits<char>::eof())
                return false;
            if (c == '\n')
                break;
            if (line.size() >= kMaxChunkLine)
                throw Poco::DataFormatException("chunk line too long");
            line.push_back(static_cast<char>(c));
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return true;
    }
};

HttpClient::HttpClient() : mConnection(new Connection), mTimeout(kDefaultTimeoutSeconds, 0)
{
    mConnection->Open(false, std::string(), Poco::Net::HTTPSession::HTTP_PORT, mTimeout);
}

HttpClient::~HttpClient() = default;

HttpClient& HttpClient::StartingAt(std::int64_t offset)
{
    mStartingOffset.exchange(offset);
    return *this;
}

HttpClient& HttpClient::Setup(const std::string& url)
{
    mResult = kResultNone;
    mProgress.exchange(0.0);
    mBytesRead = 0;
    mSetupSucceeded = false;
    mContentLength = 0;
    mStatusCode = 0;
    const std::int64_t offset = mStartingOffset.load();
    mBodyOffset = offset;

    // Bytes left unread from the previous reply would be taken for the head of
    // the next one on the same connection.
    if (mConnection->open)
        DropBody(true);

    std::string fullUrl = url;
    if (!StartsWithNoCase(url, "http:/") && !StartsWithNoCase(url, "https:/"))
        fullUrl = "http://" + url;

    try
    {
        Poco::URI uri(fullUrl);
        CSingleton<CLog>::getInstance()->buildLog(kTag, kLogDebug,
                                                  "Request URI: ", MaskPassword(uri.toString()));

        const bool secure = uri.getScheme() == "https";
        if (!mConnection->Matches(secure, uri.getHost(), uri.getPort()))
            mConnection->Open(secure, uri.getHost(), uri.getPort(), mTimeout);

        std::string path = uri.getPathAndQuery();
        if (path.empty())
            path = "/";
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path,
                                       Poco::Net::HTTPMessage::HTTP_1_1);

        const std::string userInfo = uri.getUserInfo();
        if (!userInfo.empty())
        {
            const std::size_t colon = userInfo.find(':');
            // User information arrives percent-encoded, as reserved characters
            // in a password must be.
            std::string user;
            std::string password;
            Poco::URI::decode(userInfo.substr(0, colon), user);
            if (colon != std::string::npos)
                Poco::URI::decode(userInfo.substr(colon + 1), password);
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
            CSingleton<CLog>::getInstance()->buildLog(kTag, kLogDebug, "Authenticate with ", user);
        }
        if (offset > 0)
            request.set("Range", "bytes=" + std::to_string(offset) + "-");

        mConnection->session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& stream = mConnection->session->receiveResponse(response);
        if (stream.fail())
        {
            mConnection->Reset();
            mResult = kResultNoResponse;
            return *this;
        }
        mStatusCode = response.getStatus();

        if (CSingleton<CLog>::getInstance()->isLogEnabled(kTag, kLogDebug))
        {
            std::ostringstream head;
            response.write(head);
            CSingleton<CLog>::getInstance()->buildLog(kTag, kLogDebug, "Response Header: ", head.str());
        }

        const bool chunked = response.getChunkedTransferEncoding();
        mContentLength = (!chunked && response.hasContentLength()) ? response.getContentLength64() : -1;

        switch (mStatusCode)
        {
        case 200:
        case 201:
        case 202:
        case 302:
            mSetupSucceeded = true;
            // Only a 206 carries a range: anything else is the body from its
            // first byte, even when a range was asked for.
            mBodyOffset = 0;
            mConnection->OpenBody(stream, chunked, true);
            break;
        case 206:
        {
            std::int64_t first = 0;
            std::int64_t fullSize = 0;
            const std::string range = response.get("Content-Range", std::string());
            if (response.has("Content-Range") &&
                (!ParseContentRange(range, first, fullSize) || first != offset))
            {
                // A part that does not start where the file ends would corrupt it.
                CSingleton<CLog>::getInstance()->buildLog(kTag, kLogError,
                                                          "Bad response header: Content-Range: ", range);
                mResult = kResultUnusable;
                mConnection->Reset();
                break;
            }
            mSetupSucceeded = true;
            mConnection->OpenBody(stream, chunked, true);
            break;
        }
        case 416:
        {
            const std::string range = response.get("Content-Range", std::string());
            const std::size_t slash = range.rfind('/');
            if (slash != std::string::npos)
            {
                Poco::UInt64 fullSize = 0;
                if (Poco::NumberParser::tryParseUnsigned64(range.substr(slash + 1), fullSize))
                {
                    mContentLength = static_cast<std::int64_t>(fullSize) - offset;
                    mSetupSucceeded = mContentLength == 0;
                }
                else
                {
                    CSingleton<CLog>::getInstance()->buildLog(kTag, kLogError,
                                                              "Bad response header: Content-Range: ", range);
                    mResult = kResultUnusable;
                }
            }
            if (mSetupSucceeded)
                // Nothing to read; the error page on the connection is never read.
                mConnection->OpenBody(stream, false, false);
            else
                mConnection->Reset();
            break;
        }
        default:
            mConnection->Reset();
            break;
        }
        mPosition.exchange(mBodyOffset);
        UpdateProgress();
    }
    catch (const Poco::Exception& error)
    {
        CSingleton<CLog>::getInstance()->buildLog(kTag, kLogError, "Error connecting to ", MaskPassword(url),
                                                  ": ", error.displayText());
        mSetupSucceeded = false;
        mConnection->Reset();
        mResult = kResultNoResponse;
    }
    catch (const std::exception& error)
    {
        CSingleton<CLog>::getInstance()->buildLog(kTag, kLogError, "Error connecting to ", MaskPassword(url),
                                                  ": ", error.what());
        mSetupSucceeded = false;
        mConnection->Reset();
        mResult = kResultNoResponse;
    }
    return *this;
}

bool HttpClient::HasSetupSucceeded() const
{
    return mSetupSucceeded;
}

bool HttpClient::HasBytesToRead()
{
    Connection& connection = *mConnection;
    if (!connection.open)
        return false;
    if (mContentLength >= 0 && mBytesRead >= mContentLength)
    {
        mResult = kResultComplete;
        DropBody(false);
        return false;
    }

    bool ended = false;
    bool failed = false;
    if (connection.chunked)
    {
        connection.PrepareChunk();
        ended = connection.lastChunk;
        failed = connection.chunkFailed;
    }
    else
    {
        std::istream& stream = *connection.body;
        // Looking ahead finds the end of a body whose length was not announced
        // before a read has to come back empty.
        if (stream.good())
            stream.peek();
        ended = stream.eof() && !stream.bad();
        failed = !ended && !stream.good();
    }

    if (ended)
    {
        // A body that ends short of its announced length broke off.
        const bool complete = mContentLength < 0 || mBytesRead >= mContentLength;
        mResult = complete ? kResultComplete : kResultBrokenOff;
        DropBody(!complete);
        return false;
    }
    if (!failed)
        return true;

    const std::int64_t total = GetTotalLenght();
    mResult = (total < 0 || mPosition.load() < total) ? kResultBrokenOff : kResultUnusable;
    DropBody(true);
    return false;
}

std::int64_t HttpClient::Read(std::ostream& out)
{
    Connection& connection = *mConnection;
    if (!connection.open)
        return 0;

    std::streamsize n = 0;
    bool broken = false;
    if (connection.chunked)
    {
        n = connection.ReadChunk(mBuffer.data(), static_cast<std::streamsize>(mBuffer.size()));
        broken = connection.chunkFailed;
    }
    else
    {
        // Fill the block from what the stream has buffered, waiting for more
        // only while nothing failed: bytes that came before a time-out are kept
        // (a plain read() would drop them when the time-out strikes).
        std::istream& stream = *connection.body;
        const std::streamsize size = static_cast<std::streamsize>(mBuffer.size());
        while (n < size && stream.peek() != std::char_traits<char>::eof())
        {
            const std::streamsize got = stream.readsome(mBuffer.data() + n, size - n);
            if (got <= 0)
                break;
            n += got;
        }
        broken = stream.bad();
    }

    if (n > 0)
    {
        out.write(mBuffer.data(), n);
        mPosition.exchange(out.fail() ? -1 : static_cast<std::int64_t>(out.tellp()));
        UpdateProgress();
        mBytesRead += n;
    }
    if (broken && connection.session)
        connection.session->reset();
    // Nothing came: the body ended or broke off; settle the result now.
    if (n == 0)
        HasBytesToRead();
    return n;
}

double HttpClient::GetProgress() const
{
    return mProgress.load();
}

std::int64_t HttpClient::GetTotalLenght() const
{
    return mContentLength < 0 ? -1 : mBodyOffset + mContentLength;
}

std::int64_t HttpClient::GetPosition() const
{
    return mPosition.load();
}

int HttpClient::GetResult() const
{
    return mResult;
}

int HttpClient::GetStatusCode() const
{
    return mStatusCode;
}

std::int64_t HttpClient::GetBodyOffset() const
{
    return mBodyOffset;
}

void HttpClient::SetTimeout(const Poco::Timespan& timeout)
{
    mTimeout = timeout;
    if (mConnection->session)
        mConnection->session->setTimeout(timeout);
}

void HttpClient::SetExtraTrustedCaFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(sTlsMutex);
    sExtraCaFile = path;
    sTlsContext = nullptr;
}

std::string HttpClient::MaskPassword(const std::string& url)
{
    const std::size_t schemeEnd = url.find("://");
    const std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    const std::string authority =
        url.substr(authorityStart,
                   authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
    const std::size_t at = authority.rfind('@');
    if (at == std::string::npos)
        return url;
    const std::size_t colon = authority.find(':');
    if (colon == std::string::npos || colon > at)
        return url;
    std::string masked = url;
    masked.replace(authorityStart + colon + 1, at - colon - 1, "***");
    return masked;
}

bool HttpClient::ParseContentRange(const std::string& value, std::int64_t& first,
                                   std::int64_t& fullSize) const
{
    // "bytes FIRST-LAST/SIZE", SIZE possibly "*".
    std::string text = Poco::trim(value);
    if (!StartsWithNoCase(text, "bytes "))
        return false;
    text = Poco::trim(text.substr(6));
    const std::size_t dash = text.find('-');
    const std::size_t slash = text.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash)
        return false;
    Poco::UInt64 from = 0;
    Poco::UInt64 to = 0;
    if (!Poco::NumberParser::tryParseUnsigned64(text.substr(0, dash), from) ||
        !Poco::NumberParser::tryParseUnsigned64(text.substr(dash + 1, slash - dash - 1), to) || to < from)
        return false;
    const std::string size = text.substr(slash + 1);
    Poco::UInt64 full = 0;
    if (size == "*")
        fullSize = -1;
    else if (Poco::NumberParser::tryParseUnsigned64(size, full) && to < full)
        fullSize = static_cast<std::int64_t>(full);
    else
        return false;
    first = static_cast<std::int64_t>(from);
    return true;
}

void HttpClient::DropBody(bool resetSession)
{
    const bool reset = resetSession || !mConnection->reusable;
    mConnection->CloseBody();
    if (reset && mConnection->session)
        mConnection->session->reset();
}

void HttpClient::UpdateProgress()
{
    const std::int64_t total = GetTotalLenght();
    mProgress.exchange(total > 0 ? static_cast<double>(mPosition.load()) / static_cast<double>(total) : 0.0);
}

} // namespace UpdateManager
} // namespace Norvale
