#include "updatemanager/src/resources/HttpClient.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "updatemanager/src/resources/HttpHeaders.h"
#include "updatemanager/src/resources/HttpRoute.h"
#include "updatemanager/src/resources/HttpUrl.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <exception>
#include <sstream>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kTag = LogTag::kWeb;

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
    mBodyRead = 0;
    mLastStream = nullptr;
    mUrl = LogText(MaskPassword(url));

    // Bytes left unread from the previous reply would be taken for the head of
    // the next one on the same connection.
    if (mBody.IsOpen())
        DropBody();
    // A connection that the previous request's watch cut carries nothing more.
    if (mConnection.WasCut())
        mConnection.Reset();
    if (mDeadline.totalMicroseconds() > 0 || mMinimumBytes > 0)
        mConnection.Watch(mDeadline, mMinimumBytes, mWindow, mDeadlineStart);
    else
        mConnection.Unwatch();

    mProxy.clear();
    // Nothing but http and https is ever asked for: not a file, not another
    // protocol's server.
    if (HasUnsupportedScheme(url))
    {
        Log()->buildLog(kTag, kLogError, "Error connecting to ", mUrl, ": the scheme ",
                        LogText(SchemeOf(url)), " is neither http nor https");
        Fail(kResultNoResponse);
        return *this;
    }
    try
    {
        HttpTarget target(SchemeOf(url).empty() ? "http://" + url : url);
        Log()->buildLog(kTag, kLogDebug, "Request URI: ", LogText(MaskPassword(target.url)));
        Request(target, offset);
    }
    catch (const std::exception& error)
    {
        const std::string cut = mConnection.CutReason();
        Log()->buildLog(kTag, mConnection.WasInterrupted() ? kLogInfo : kLogError, "Error connecting to ",
                        mUrl, ": ", cut.empty() ? LogText(DescribeError(error)) : cut,
                        mProxy.empty() ? "" : " (through the proxy " + mProxy + ")");
        Fail(kResultNoResponse);
    }
    return *this;
}

// Sends the request and follows its redirects until a reply is accepted or
// refused.
void HttpClient::Request(HttpTarget target, std::int64_t offset)
{
    for (int redirects = 0;; ++redirects)
    {
        const bool secure = target.uri.getScheme() == "https";
        ProxyServer proxy;
        if (!ChooseProxy(target, mUrl, proxy, mProxy))
        {
            Fail(kResultNoResponse);
            return;
        }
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
            Log()->buildLog(kTag, kLogDebug, "Response Header: ", LogText(head.str()));
        }
        // Through a CONNECT tunnel every reply is the server's own.
        if (proxy.IsSet() && !secure && IsProxyRefusal(response))
        {
            Log()->buildLog(kTag, kLogError, "Error connecting to ", mUrl, ": the proxy ", mProxy,
                            " answered ", static_cast<int>(response.getStatus()), " ",
                            LogText(response.getReason()));
            Fail(kResultNoResponse);
            return;
        }
        mStatusCode = response.getStatus();
        if (!IsRedirect(mStatusCode))
        {
            InterpretResponse(response, offset);
            return;
        }
        if (!FollowRedirect(response, mUrl, redirects, kMaxRedirects, target))
        {
            Fail(kResultNone);
            return;
        }
        // The redirect's own body is never read.
        mConnection.Reset();
    }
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
    Log()->buildLog(kTag, kLogError, "Bad response header: ", name, ": ", LogText(value));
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

void HttpClient::CountDeadlineFrom(std::chrono::steady_clock::time_point start)
{
    mDeadlineStart = start;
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
    return MaskUrlPassword(url);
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
