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
#include <cstring>
#include <istream>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kTag = LogTag::kWeb;

// Longest chunk-size or trailer line accepted from a chunked reply.
constexpr std::size_t kMaxChunkLine = 4096;

// Bodies with a length, or ended by the server's close, are taken from the
// socket in pieces of this size and handed out in blocks of kBufferSize: far
// fewer system calls per byte, in constant memory.
constexpr std::size_t kInboxSize = 64 * 1024;

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && Poco::icompare(text.substr(0, prefix.size()), prefix) == 0;
}

// A byte count or offset from a header: decimal digits only (POCO's parser
// would also take thousand separators) and no larger than a signed 64-bit
// length, so that lengths computed from it cannot overflow.
bool ParseByteCount(const std::string& text, std::int64_t& value)
{
    const std::string digits = Poco::trim(text);
    if (digits.empty())
        return false;
    std::int64_t result = 0;
    for (const char c : digits)
    {
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        if (result > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// Raw access to the bytes a session has received after the response head.
// Bodies are read here rather than through POCO's body streams: its chunked
// decoder reports a reply that lost its last chunk as a complete one, and its
// buffered streams drop the bytes of a block when a time-out strikes.
class RawBody
{
public:
    virtual ~RawBody() = default;
    virtual int RawGet() = 0;
    virtual int RawPeek() = 0;
    virtual int RawRead(char* buffer, std::streamsize length) = 0;
};

template <class Session> class RawSession : public Session, public RawBody
{
public:
    using Session::Session;
    int RawGet() override { return this->get(); }
    int RawPeek() override { return this->peek(); }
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

    enum class Framing
    {
        kLength,     // "Content-Length": exactly that many bytes
        kUntilClose, // no length: the body ends when the server closes
        kChunked
    };

    void OpenBody(Framing bodyFraming, std::int64_t length, bool canReuse)
    {
        open = true;
        framing = bodyFraming;
        remaining = length;
        reusable = canReuse;
        ended = false;
        failed = false;
        chunkLeft = 0;
        chunkSeen = false;
        inStart = 0;
        inEnd = 0;
    }

    void CloseBody() { open = false; }

    // Whether body bytes can be read now. Waits for the next byte where that
    // is the only way to find the end; sets ended or failed when there is none.
    bool MoreToRead()
    {
        if (ended || failed)
            return false;
        try
        {
            switch (framing)
            {
            case Framing::kLength:
                return remaining > 0 || inStart < inEnd;
            case Framing::kUntilClose:
                if (inStart < inEnd)
                    return true;
                ended = raw->RawPeek() == std::char_traits<char>::eof();
                return !ended;
            case Framing::kChunked:
                PrepareChunk();
                return chunkLeft > 0;
            }
        }
        catch (const std::exception&)
        {
            failed = true;
        }
        return false;
    }

    // Fills buffer with up to length body bytes; stops early at the body's end,
    // when the connection ends (ended) or fails (failed). Bytes obtained before
    // a failure are returned.
    std::streamsize ReadBody(char* buffer, std::streamsize length)
    {
        std::streamsize n = 0;
        try
        {
            while (n < length && !failed)
            {
                if (framing == Framing::kChunked)
                {
                    if (ended)
                        break;
                    PrepareChunk();
                    if (chunkLeft <= 0)
                        break;
                    const int got =
                        raw->RawRead(buffer + n, std::min<std::streamsize>(length - n, chunkLeft));
                    if (got <= 0)
                    {
                        failed = true; // a chunk cut short
                        break;
                    }
                    n += got;
                    chunkLeft -= got;
                    continue;
                }
                if (inStart == inEnd)
                {
                    if (ended)
                        break;
                    std::streamsize want = static_cast<std::streamsize>(inbox.size());
                    if (framing == Framing::kLength)
                    {
                        if (remaining <= 0)
                            break;
                        want = std::min<std::streamsize>(want, remaining);
                    }
                    const int got = raw->RawRead(inbox.data(), want);
                    if (got <= 0)
                    {
                        ended = true;
                        break;
                    }
                    inStart = 0;
                    inEnd = static_cast<std::size_t>(got);
                    if (framing == Framing::kLength)
                        remaining -= got;
                }
                const std::size_t take = std::min(static_cast<std::size_t>(length - n), inEnd - inStart);
                std::memcpy(buffer + n, inbox.data() + inStart, take);
                inStart += take;
                n += static_cast<std::streamsize>(take);
            }
        }
        catch (const std::exception&)
        {
            failed = true;
        }
        return n;
    }

    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    RawBody* raw = nullptr;
    bool secure = false;

    bool open = false; // a response body is being handed out
    Framing framing = Framing::kLength;
    std::int64_t remaining = 0; // bytes still to come of a body with a length
    bool reusable = true;       // false when the connection holds bytes we never read
    bool ended = false;         // the body or the connection came to its end
    bool failed = false;        // time-out, connection error or malformed chunk

    std::int64_t chunkLeft = 0;
    bool chunkSeen = false;

    std::vector<char> inbox = std::vector<char>(kInboxSize);
    std::size_t inStart = 0; // bytes of inbox not yet handed out: [inStart, inEnd)
    std::size_t inEnd = 0;

private:
    // Makes the next chunk's data available when the current one is used up.
    // Sets ended at the terminating chunk and failed when the reply broke off
    // or is malformed; time-outs throw.
    void PrepareChunk()
    {
        if (chunkLeft > 0 || ended || failed)
            return;
        std::string line;
        // The data of the previous chunk is followed by its own line end.
        if ((chunkSeen && (!ReadLine(line) || !line.empty())) || !ReadLine(line))
        {
            failed = true;
            return;
        }
        const std::string digits = line.substr(0, line.find_first_of("; \t"));
        Poco::UInt64 size = 0;
        if (digits.empty() || digits.size() > 15 || !Poco::NumberParser::tryParseHex64(digits, size))
        {
            failed = true;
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
        ended = true;
        while (ReadLine(line) && !line.empty())
        {
        }
    }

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
    mLastStream = nullptr;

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
        Log()->buildLog(kTag, kLogDebug,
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
            Log()->buildLog(kTag, kLogDebug, "Authenticate with ", user);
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

        if (Log()->isLogEnabled(kTag, kLogDebug))
        {
            std::ostringstream head;
            response.write(head);
            Log()->buildLog(kTag, kLogDebug, "Response Header: ", head.str());
        }

        const bool chunked = response.getChunkedTransferEncoding();
        mContentLength = (!chunked && response.hasContentLength()) ? response.getContentLength64() : -1;
        const Connection::Framing framing = chunked               ? Connection::Framing::kChunked
                                            : mContentLength >= 0 ? Connection::Framing::kLength
                                                                  : Connection::Framing::kUntilClose;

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
            mConnection->OpenBody(framing, mContentLength, true);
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
                Log()->buildLog(kTag, kLogError,
                                                          "Bad response header: Content-Range: ", range);
                mResult = kResultUnusable;
                mConnection->Reset();
                break;
            }
            mSetupSucceeded = true;
            mConnection->OpenBody(framing, mContentLength, true);
            break;
        }
        case 416:
        {
            const std::string range = response.get("Content-Range", std::string());
            const std::size_t slash = range.rfind('/');
            if (slash != std::string::npos)
            {
                std::int64_t fullSize = 0;
                if (ParseByteCount(range.substr(slash + 1), fullSize))
                {
                    mContentLength = fullSize - offset;
                    mSetupSucceeded = mContentLength == 0;
                }
                else
                {
                    Log()->buildLog(kTag, kLogError,
                                                              "Bad response header: Content-Range: ", range);
                    mResult = kResultUnusable;
                }
            }
            if (mSetupSucceeded)
                // Nothing to read; the error page on the connection is never read.
                mConnection->OpenBody(Connection::Framing::kLength, 0, false);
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
        Log()->buildLog(kTag, kLogError, "Error connecting to ", MaskPassword(url),
                                                  ": ", error.displayText());
        mSetupSucceeded = false;
        mConnection->Reset();
        mResult = kResultNoResponse;
    }
    catch (const std::exception& error)
    {
        Log()->buildLog(kTag, kLogError, "Error connecting to ", MaskPassword(url),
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
    if (connection.MoreToRead())
        return true;

    if (connection.failed)
    {
        const std::int64_t total = GetTotalLenght();
        mResult = (total < 0 || mPosition.load() < total) ? kResultBrokenOff : kResultUnusable;
        DropBody(true);
        return false;
    }
    // The end came: a body that ends short of its announced length broke off.
    const bool complete = mContentLength < 0 || mBytesRead >= mContentLength;
    mResult = complete ? kResultComplete : kResultBrokenOff;
    DropBody(!complete);
    return false;
}

std::int64_t HttpClient::Read(std::ostream& out)
{
    Connection& connection = *mConnection;
    if (!connection.open)
        return 0;

    const std::streamsize n =
        connection.ReadBody(mBuffer.data(), static_cast<std::streamsize>(mBuffer.size()));
    if (n > 0)
    {
        out.write(mBuffer.data(), n);
        // Asking the stream for its position costs a system call per block; it
        // is asked once per reply, and only our blocks move it afterwards.
        std::int64_t position = -1;
        if (!out.fail())
            position = (mLastStream == &out && mPosition.load() >= 0)
                           ? mPosition.load() + n
                           : static_cast<std::int64_t>(out.tellp());
        mLastStream = &out;
        mPosition.exchange(position);
        UpdateProgress();
        mBytesRead += n;
    }
    if (connection.failed && connection.session)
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
    std::int64_t from = 0;
    std::int64_t to = 0;
    if (!ParseByteCount(text.substr(0, dash), from) ||
        !ParseByteCount(text.substr(dash + 1, slash - dash - 1), to) || to < from)
        return false;
    const std::string size = text.substr(slash + 1);
    std::int64_t full = 0;
    if (size == "*")
        fullSize = -1;
    else if (ParseByteCount(size, full) && to < full)
        fullSize = full;
    else
        return false;
    first = from;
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
