#include "HttpClient.h"

#include "logger/CLog.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <exception>
#include <limits>
#include <sstream>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kTag = LogTag::kWeb;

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

// "bytes FIRST-LAST/SIZE", SIZE possibly "*" (fullSize -1).
bool ParseContentRange(const std::string& value, std::int64_t& first, std::int64_t& fullSize)
{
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

// The GET request for uri: its path and query, basic authentication from its
// user information, and the range from offset on when offset is above 0.
Poco::Net::HTTPRequest BuildRequest(const Poco::URI& uri, std::int64_t offset)
{
    std::string path = uri.getPathAndQuery();
    if (path.empty())
        path = "/";
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);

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
    return request;
}

// POCO's exceptions tell what went wrong in displayText(); their what() holds
// only the exception's name.
std::string Describe(const std::exception& error)
{
    const auto* poco = dynamic_cast<const Poco::Exception*>(&error);
    return poco != nullptr ? poco->displayText() : std::string(error.what());
}

} // namespace

HttpClient::HttpClient() : mConnection(Poco::Timespan(kDefaultTimeoutSeconds, 0)) {}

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
    mSetupSucceeded = false;
    mContentLength = 0;
    mStatusCode = 0;
    const std::int64_t offset = mStartingOffset.load();
    mBodyOffset = offset;
    mLastStream = nullptr;

    // Bytes left unread from the previous reply would be taken for the head of
    // the next one on the same connection.
    if (mBody.IsOpen())
        DropBody();

    const bool hasScheme = StartsWithNoCase(url, "http:/") || StartsWithNoCase(url, "https:/");
    try
    {
        const Poco::URI uri(hasScheme ? url : "http://" + url);
        Log()->buildLog(kTag, kLogDebug, "Request URI: ", MaskPassword(uri.toString()));
        mConnection.ConnectTo(uri.getScheme() == "https", uri.getHost(), uri.getPort());
        Poco::Net::HTTPRequest request = BuildRequest(uri, offset);
        Poco::Net::HTTPResponse response;
        if (mConnection.Exchange(request, response))
            InterpretResponse(response, offset);
        else
            Fail(kResultNoResponse);
    }
    catch (const std::exception& error)
    {
        Log()->buildLog(kTag, kLogError, "Error connecting to ", MaskPassword(url), ": ", Describe(error));
        Fail(kResultNoResponse);
    }
    return *this;
}

// Interprets the status and the length of a response: accepted ones open
// their body, the others fail the setup with the result they deserve.
void HttpClient::InterpretResponse(const Poco::Net::HTTPResponse& response, std::int64_t offset)
{
    mStatusCode = response.getStatus();
    if (Log()->isLogEnabled(kTag, kLogDebug))
    {
        std::ostringstream head;
        response.write(head);
        Log()->buildLog(kTag, kLogDebug, "Response Header: ", head.str());
    }

    const HttpBody::Framing framing = HttpBody::FramingOf(response);
    mContentLength = framing == HttpBody::Framing::kLength ? response.getContentLength64() : -1;
    switch (mStatusCode)
    {
    case 200:
    case 201:
    case 202:
    case 302:
        // Only a 206 carries a range: anything else is the body from its
        // first byte, even when a range was asked for.
        mBodyOffset = 0;
        OpenBody(framing);
        break;
    case 206:
        AcceptPartial(response, offset, framing);
        break;
    case 416:
        AcceptNothingLeft(response, offset);
        break;
    default:
        Fail(kResultNone);
        break;
    }
    mPosition.exchange(mBodyOffset);
    UpdateProgress();
}

void HttpClient::OpenBody(HttpBody::Framing framing)
{
    mSetupSucceeded = true;
    mBody.Open(mConnection.Source(), framing, mContentLength);
}

void HttpClient::AcceptPartial(const Poco::Net::HTTPResponse& response, std::int64_t offset,
                               HttpBody::Framing framing)
{
    std::int64_t first = 0;
    std::int64_t fullSize = 0;
    const std::string range = response.get("Content-Range", std::string());
    if (response.has("Content-Range") && (!ParseContentRange(range, first, fullSize) || first != offset))
    {
        // A part that does not start where the file ends would corrupt it.
        RefuseContentRange(range);
        return;
    }
    OpenBody(framing);
}

// "Range Not Satisfiable" names the file's full size: when that is exactly
// where the range began, the file is already complete.
void HttpClient::AcceptNothingLeft(const Poco::Net::HTTPResponse& response, std::int64_t offset)
{
    const std::string range = response.get("Content-Range", std::string());
    const std::size_t slash = range.rfind('/');
    if (slash == std::string::npos)
    {
        Fail(kResultNone);
        return;
    }
    std::int64_t fullSize = 0;
    if (!ParseByteCount(range.substr(slash + 1), fullSize))
    {
        RefuseContentRange(range);
        return;
    }
    mContentLength = fullSize - offset;
    if (mContentLength != 0)
    {
        Fail(kResultNone);
        return;
    }
    mSetupSucceeded = true;
    // Nothing to read; the error page on the connection is never read.
    mBody.OpenEmpty();
}

void HttpClient::RefuseContentRange(const std::string& value)
{
    Log()->buildLog(kTag, kLogError, "Bad response header: Content-Range: ", value);
    Fail(kResultUnusable);
}

// The one way a request ends without a body to read: whatever the connection
// still holds is dropped with it.
void HttpClient::Fail(Result result)
{
    mSetupSucceeded = false;
    mResult = result;
    mBody.Close();
    mConnection.Reset();
}

bool HttpClient::HasSetupSucceeded() const
{
    return mSetupSucceeded;
}

bool HttpClient::HasBytesToRead()
{
    if (!mBody.IsOpen())
        return false;
    if (mBody.HasMore())
        return true;
    mResult = ResultOf(mBody.GetEnd());
    DropBody();
    return false;
}

HttpClient::Result HttpClient::ResultOf(HttpBody::End end) const
{
    switch (end)
    {
    case HttpBody::End::kComplete:
        return kResultComplete;
    case HttpBody::End::kFailed:
    {
        // A failure after the stream already holds the whole length leaves a
        // file that cannot be trusted, nor resumed.
        const std::int64_t total = GetTotalLenght();
        return (total < 0 || mPosition.load() < total) ? kResultBrokenOff : kResultUnusable;
    }
    case HttpBody::End::kCutShort:
    case HttpBody::End::kNotYet:
        break;
    }
    return kResultBrokenOff;
}

std::int64_t HttpClient::Read(std::ostream& out)
{
    if (!mBody.IsOpen())
        return 0;

    const std::streamsize n = mBody.Read(mBuffer.data(), static_cast<std::streamsize>(mBuffer.size()));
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
    }
    if (mBody.GetEnd() == HttpBody::End::kFailed)
        mConnection.Reset();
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

HttpClient::Result HttpClient::GetResult() const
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
    mConnection.SetTimeout(timeout);
}

void HttpClient::SetExtraTrustedCaFile(const std::string& path)
{
    HttpConnection::SetExtraTrustedCaFile(path);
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

// The connection is kept for the next request only when the body was read to
// its end and nothing is left on it.
void HttpClient::DropBody()
{
    const bool reusable = mBody.LeavesConnectionReusable();
    mBody.Close();
    if (!reusable)
        mConnection.Reset();
}

void HttpClient::UpdateProgress()
{
    const std::int64_t total = GetTotalLenght();
    mProgress.exchange(total > 0 ? static_cast<double>(mPosition.load()) / static_cast<double>(total) : 0.0);
}

} // namespace UpdateManager
} // namespace Norvale
