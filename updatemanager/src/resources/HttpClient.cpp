#include "updatemanager/src/resources/HttpClient.h"

#include "basictools/logger/CLog.h"
#include "basictools/stlutils.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

namespace Norvale
{
namespace UpdateManager
{

using stlutils::starts_with_nocase;

namespace
{

const char* const kTag = LogTag::kWeb;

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
bool ParseContentRange(const std::string& value, std::int64_t& first, std::int64_t& last,
                       std::int64_t& fullSize)
{
    std::string text = Poco::trim(value);
    if (!starts_with_nocase(text, "bytes "))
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
    last = to;
    return true;
}

// The body length that every "Content-Length" field of the response names
// (-1 without one). False, with the offending value, when one is not a plain
// decimal number or two disagree: such a reply cannot be framed safely.
bool ContentLengthOf(const Poco::Net::HTTPResponse& response, std::int64_t& length, std::string& bad)
{
    length = -1;
    for (const auto& field : response)
    {
        if (Poco::icompare(field.first, "Content-Length") != 0)
            continue;
        std::int64_t value = 0;
        if (!ParseByteCount(field.second, value) || (length >= 0 && value != length))
        {
            bad = field.second;
            return false;
        }
        length = value;
    }
    return true;
}

bool IsRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether a proxy answered a plain http request itself rather than passing
// the server's reply on. Every reply a proxy forwards carries its "Via"
// header, and only a proxy asks for its own credentials (407): an error
// without one is the proxy's refusal (access denied, the server out of its
// reach), which tells nothing about the server.
bool IsProxyRefusal(const Poco::Net::HTTPResponse& response)
{
    const int status = response.getStatus();
    return status == 407 || (status >= 400 && status != 416 && !response.has("Via"));
}

// The parts of a URL as written (nothing decoded), the fragment left out.
struct RawUrl
{
    std::string scheme;    // without ":"
    std::string authority; // without "//"
    std::string path;      // with its leading "/", possibly empty
    std::string query;     // with its "?", possibly empty
};

RawUrl SplitUrl(const std::string& url)
{
    RawUrl parts;
    std::string rest = url.substr(0, url.find('#'));
    const std::size_t colon = rest.find(':');
    if (colon != std::string::npos && rest.find_first_of("/?") > colon)
    {
        parts.scheme = rest.substr(0, colon);
        rest.erase(0, colon + 1);
    }
    if (rest.compare(0, 2, "//") == 0)
    {
        const std::size_t end = rest.find_first_of("/?", 2);
        parts.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        rest.erase(0, end == std::string::npos ? rest.size() : end);
    }
    const std::size_t question = rest.find('?');
    parts.path = rest.substr(0, question);
    if (question != std::string::npos)
        parts.query = rest.substr(question);
    return parts;
}

// Takes out the "." and ".." segments of an absolute path, which a relative
// reference merged with its base's folder can bring.
std::string RemoveDotSegments(const std::string& path)
{
    std::vector<std::string> segments;
    bool endsInFolder = false;
    std::size_t start = 1;
    while (true)
    {
        const std::size_t slash = path.find('/', start);
        const bool last = slash == std::string::npos;
        const std::string segment = path.substr(start, last ? std::string::npos : slash - start);
        endsInFolder = last && (segment == "." || segment == "..");
        if (segment == "..")
        {
            if (!segments.empty())
                segments.pop_back();
        }
        else if (segment != ".")
        {
            segments.push_back(segment);
        }
        if (last)
            break;
        start = slash + 1;
    }
    std::string result;
    for (const std::string& segment : segments)
        result += "/" + segment;
    if (endsInFolder || result.empty())
        result += "/";
    return result;
}

// The absolute URL a "Location" names, seen from base; what the reference
// writes is kept as written.
std::string ResolveReference(const std::string& base, const std::string& reference)
{
    const RawUrl from = SplitUrl(base);
    const RawUrl to = SplitUrl(reference);
    if (!to.scheme.empty())
        return reference.substr(0, reference.find('#'));
    const std::string origin = from.scheme + "://";
    if (reference.compare(0, 2, "//") == 0)
        return from.scheme + ":" + reference.substr(0, reference.find('#'));
    if (to.path.empty())
        return origin + from.authority + from.path + (to.query.empty() ? from.query : to.query);
    if (to.path[0] == '/')
        return origin + from.authority + to.path + to.query;
    const std::string folder = from.path.substr(0, from.path.rfind('/') + 1);
    return origin + from.authority + RemoveDotSegments((folder.empty() ? "/" : folder) + to.path) + to.query;
}

// What goes on the request line: the path and query exactly as the URL
// writes them, so that the server sees the file the link names ("%2F" or
// "%2e%2e" decoded would name another). Only bytes that cannot appear on a
// request line at all (controls, spaces, non-ASCII) are percent-encoded.
std::string RequestTargetOf(const std::string& url)
{
    const RawUrl parts = SplitUrl(url);
    const std::string written = (parts.path.empty() ? "/" : parts.path) + parts.query;
    std::string target;
    for (const char c : written)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f)
        {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", byte);
            target += escaped;
        }
        else
        {
            target += c;
        }
    }
    return target;
}

// The GET request for target: basic authentication from userInfo, and the
// range from offset on when offset is above 0.
Poco::Net::HTTPRequest BuildRequest(const std::string& target, const std::string& userInfo,
                                    std::int64_t offset)
{
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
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

// Where one request goes: the URL as written (absolute, with its scheme), its
// parsed form for the server's address, and the credentials it still carries.
struct HttpClient::Target
{
    std::string url;
    Poco::URI uri;
    std::string userInfo;

    explicit Target(const std::string& absolute) : url(absolute), uri(absolute), userInfo(uri.getUserInfo())
    {
    }
};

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
    mBodyRead = 0;
    mLastStream = nullptr;
    mUrl = MaskPassword(url);

    // Bytes left unread from the previous reply would be taken for the head of
    // the next one on the same connection.
    if (mBody.IsOpen())
        DropBody();
    // A connection that the previous request's watch cut carries nothing more.
    if (mConnection.WasCut())
        mConnection.Reset();
    if (mDeadline.totalMicroseconds() > 0 || mMinimumBytes > 0)
        mConnection.Watch(mDeadline, mMinimumBytes, mWindow);
    else
        mConnection.Unwatch();

    mProxy.clear();
    const bool hasScheme = starts_with_nocase(url, "http:/") || starts_with_nocase(url, "https:/");
    try
    {
        Target target(hasScheme ? url : "http://" + url);
        Log()->buildLog(kTag, kLogDebug, "Request URI: ", MaskPassword(target.url));
        Request(target, offset);
    }
    catch (const std::exception& error)
    {
        const std::string cut = mConnection.CutReason();
        Log()->buildLog(kTag, mConnection.WasInterrupted() ? kLogInfo : kLogError, "Error connecting to ",
                        mUrl, ": ", cut.empty() ? Describe(error) : cut,
                        mProxy.empty() ? "" : " (through the proxy " + mProxy + ")");
        Fail(kResultNoResponse);
    }
    return *this;
}

// The proxy for the target's host, read from the environment at each hop, so
// that a redirect to another host gets that host's choice. False, with the
// setup failed as for an unreachable server, when the proxy setting is not
// usable: going around a proxy the user set would not reach the server either.
bool HttpClient::ChooseProxy(const Target& target, ProxyServer& proxy)
{
    const ProxyChoice choice = ProxySettings::FromEnvironment().For(
        target.uri.getScheme() == "https", target.uri.getHost(), target.uri.getPort());
    if (!choice.problem.empty())
    {
        Log()->buildLog(kTag, kLogError, "Error connecting to ", mUrl, ": unusable proxy in ",
                        choice.variable, ": ", choice.problem);
        Fail(kResultNoResponse);
        return false;
    }
    proxy = choice.server;
    mProxy = proxy.IsSet() ? proxy.ForLog() : std::string();
    if (proxy.IsSet())
        Log()->buildLog(kTag, kLogDebug, "Proxy for ", target.uri.getHost(), ": ", mProxy, " (",
                        choice.variable, ")");
    else if (!choice.variable.empty())
        Log()->buildLog(kTag, kLogDebug, "No proxy for ", target.uri.getHost(), " (", choice.variable, ")");
    return true;
}

// Sends the request and follows its redirects until a reply is accepted or
// refused.
void HttpClient::Request(Target target, std::int64_t offset)
{
    for (int redirects = 0;; ++redirects)
    {
        const bool secure = target.uri.getScheme() == "https";
        ProxyServer proxy;
        if (!ChooseProxy(target, proxy))
            return;
        mConnection.ConnectTo(secure, target.uri.getHost(), target.uri.getPort(), proxy);
        Poco::Net::HTTPRequest request = BuildRequest(RequestTargetOf(target.url), target.userInfo, offset);
        Poco::Net::HTTPResponse response;
        if (!mConnection.Exchange(request, response))
        {
            Fail(kResultNoResponse);
            return;
        }
        if (Log()->isLogEnabled(kTag, kLogDebug))
        {
            std::ostringstream head;
            response.write(head);
            Log()->buildLog(kTag, kLogDebug, "Response Header: ", head.str());
        }
        // Through a CONNECT tunnel every reply is the server's own.
        if (proxy.IsSet() && !secure && IsProxyRefusal(response))
        {
            Log()->buildLog(kTag, kLogError, "Error connecting to ", mUrl, ": the proxy ", mProxy,
                            " answered ", static_cast<int>(response.getStatus()), " ", response.getReason());
            Fail(kResultNoResponse);
            return;
        }
        mStatusCode = response.getStatus();
        if (!IsRedirect(mStatusCode))
        {
            InterpretResponse(response, offset);
            return;
        }
        if (!FollowRedirect(response, redirects, target))
            return;
    }
}

// Points target at the redirect's location when it may be followed; fails
// the setup otherwise. Content delivery networks answer downloads with
// redirects, but none needs more than a few hops, nor a step down from https.
bool HttpClient::FollowRedirect(const Poco::Net::HTTPResponse& response, int redirects, Target& target)
{
    const std::string location = Poco::trim(response.get("Location", std::string()));
    if (location.empty())
    {
        Log()->buildLog(kTag, kLogError, "Redirect (", mStatusCode, ") without a location from ", mUrl);
        Fail(kResultNone);
        return false;
    }
    const std::string next = ResolveReference(target.url, location);
    if (redirects >= kMaxRedirects)
    {
        Log()->buildLog(kTag, kLogError, "Too many redirects for ", mUrl, ", the last to ",
                        MaskPassword(next));
        Fail(kResultNone);
        return false;
    }
    std::unique_ptr<Target> followed;
    try
    {
        followed = std::make_unique<Target>(next);
    }
    catch (const std::exception& error)
    {
        Log()->buildLog(kTag, kLogError, "Bad redirect location from ", mUrl, ": ", Describe(error));
        Fail(kResultNone);
        return false;
    }
    const std::string& scheme = followed->uri.getScheme();
    if ((scheme != "http" && scheme != "https") || (target.uri.getScheme() == "https" && scheme != "https"))
    {
        Log()->buildLog(kTag, kLogError, "Refused redirect from ", target.uri.getScheme(), " to ",
                        MaskPassword(next));
        Fail(kResultNone);
        return false;
    }
    // Credentials are for the host they were given with; what the location
    // itself writes as user information is never sent.
    followed->userInfo =
        Poco::icompare(followed->uri.getHost(), target.uri.getHost()) == 0 ? target.userInfo : std::string();
    Log()->buildLog(kTag, kLogDebug, "Redirect (", mStatusCode, ") to ", MaskPassword(next));
    // The redirect's own body is never read.
    mConnection.Reset();
    target = *followed;
    return true;
}

// Interprets the status and the length of a response: accepted ones open
// their body, the others fail the setup with the result they deserve.
void HttpClient::InterpretResponse(const Poco::Net::HTTPResponse& response, std::int64_t offset)
{
    const HttpBody::Framing framing = HttpBody::FramingOf(response);
    std::int64_t announced = -1;
    std::string bad;
    if (!ContentLengthOf(response, announced, bad))
    {
        RefuseHeader("Content-Length", bad);
        return;
    }
    mContentLength = framing == HttpBody::Framing::kLength ? announced : -1;
    switch (mStatusCode)
    {
    case 200:
        // Only a 206 carries a range: a 200 is the body from its first byte,
        // even when a range was asked for.
        mBodyOffset = 0;
        OpenBody(framing);
        break;
    case 206:
        AcceptPartial(response, offset, framing, announced);
        break;
    case 416:
        AcceptNothingLeft(response, offset);
        break;
    default:
        // Other answers, successful ones included (201, 202, 204), bring no file.
        Fail(kResultNone);
        break;
    }
    mPosition.exchange(mBodyOffset);
    UpdateProgress();
}

void HttpClient::OpenBody(HttpBody::Framing framing)
{
    const std::int64_t total = GetTotalLenght();
    if (mTotalLimit >= 0 && total > mTotalLimit)
    {
        Log()->buildLog(kTag, kLogError, "Reply too long: ", total, " bytes, at most ", mTotalLimit,
                        " expected, from ", mUrl);
        Fail(kResultUnusable);
        return;
    }
    mSetupSucceeded = true;
    mBody.Open(mConnection.Source(), framing, mContentLength);
}

// A part must start where the file ends, and its range, its length and the
// full size must agree: a part that does not fit would corrupt the file.
void HttpClient::AcceptPartial(const Poco::Net::HTTPResponse& response, std::int64_t offset,
                               HttpBody::Framing framing, std::int64_t announced)
{
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::int64_t fullSize = 0;
    const std::string range = response.get("Content-Range", std::string());
    if (!ParseContentRange(range, first, last, fullSize) || first != offset ||
        (framing == HttpBody::Framing::kLength && announced != last - first + 1) ||
        (fullSize >= 0 && fullSize != last + 1))
    {
        RefuseHeader("Content-Range", range);
        return;
    }
    // Without a length of its own, the body is as long as its range.
    mContentLength = last - first + 1;
    OpenBody(framing);
}

// "Range Not Satisfiable" names the file's full size: when that is exactly
// where the range began, the file is already complete. Without a range asked
// for, it is an error like any other.
void HttpClient::AcceptNothingLeft(const Poco::Net::HTTPResponse& response, std::int64_t offset)
{
    const std::string range = response.get("Content-Range", std::string());
    const std::size_t slash = range.rfind('/');
    if (offset <= 0 || slash == std::string::npos)
    {
        Fail(kResultNone);
        return;
    }
    std::int64_t fullSize = 0;
    if (!ParseByteCount(range.substr(slash + 1), fullSize))
    {
        RefuseHeader("Content-Range", range);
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

void HttpClient::RefuseHeader(const std::string& name, const std::string& value)
{
    Log()->buildLog(kTag, kLogError, "Bad response header: ", name, ": ", value);
    Fail(kResultUnusable);
}

// The one way a request ends without a body to read: whatever the connection
// still holds is dropped with it.
void HttpClient::Fail(Result result)
{
    mSetupSucceeded = false;
    mResult = result;
    mBody.Close();
    mConnection.Unwatch();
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

HttpClient::Result HttpClient::ResultOf(HttpBody::End end)
{
    const std::int64_t total = GetTotalLenght();
    const std::int64_t reached = mBodyOffset + mBodyRead;
    // A cut by the watch looks like the server's close: only a body that
    // brought its whole known length is complete despite it.
    const std::string cut = mConnection.CutReason();
    if (!cut.empty() && (total < 0 || reached < total))
    {
        Log()->buildLog(kTag, mConnection.WasInterrupted() ? kLogInfo : kLogError, "Transfer from ", mUrl,
                        " broken off: ", cut);
        return kResultBrokenOff;
    }
    switch (end)
    {
    case HttpBody::End::kComplete:
        // A close before the end of a known range.
        return (total >= 0 && reached < total) ? kResultBrokenOff : kResultComplete;
    case HttpBody::End::kFailed:
        // A failure after the stream already holds the whole length leaves a
        // file that cannot be trusted, nor resumed.
        return (total < 0 || mPosition.load() < total) ? kResultBrokenOff : kResultUnusable;
    case HttpBody::End::kCutShort:
    case HttpBody::End::kNotYet:
        break;
    }
    return kResultBrokenOff;
}

// The furthest the position may go: the caller's limit, and the end of a
// body whose length is known.
std::int64_t HttpClient::Limit() const
{
    const std::int64_t total = GetTotalLenght();
    if (total >= 0 && (mTotalLimit < 0 || total < mTotalLimit))
        return total;
    return mTotalLimit;
}

std::int64_t HttpClient::Read(std::ostream& out)
{
    if (!mBody.IsOpen())
        return 0;

    const std::streamsize n = mBody.Read(mBuffer.data(), static_cast<std::streamsize>(mBuffer.size()));
    if (n > 0 && mConnection.WasCut())
    {
        // Too late: the request is over.
        mBody.Close();
        mResult = ResultOf(HttpBody::End::kFailed);
        mConnection.Unwatch();
        mConnection.Reset();
        return 0;
    }
    if (n > 0)
    {
        mConnection.Count(n);
        const std::int64_t limit = Limit();
        if (limit >= 0 && mBodyOffset + mBodyRead + n > limit)
        {
            Log()->buildLog(kTag, kLogError, "Reply too long: more than ", limit - mBodyOffset,
                            " bytes of body from ", mUrl);
            Fail(kResultUnusable);
            return 0;
        }
        mBodyRead += n;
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

void HttpClient::LimitTotalTo(std::int64_t total)
{
    mTotalLimit = total;
}

void HttpClient::Interrupt()
{
    mConnection.Interrupt();
}

void HttpClient::ClearInterrupt()
{
    mConnection.ClearInterrupt();
}

void HttpClient::SetDeadline(const Poco::Timespan& deadline)
{
    mDeadline = deadline;
}

void HttpClient::SetMinimumRate(std::int64_t bytes, const Poco::Timespan& window)
{
    mMinimumBytes = bytes;
    mWindow = window;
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
    const bool reusable = mBody.LeavesConnectionReusable() && !mConnection.WasCut();
    mBody.Close();
    mConnection.Unwatch();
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
