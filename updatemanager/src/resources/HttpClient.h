#pragma once

// One HTTP/1.1 GET at a time (plain or TLS), optionally resumed at a byte
// offset, following redirects, whose body is handed out in blocks of at most
// 8192 bytes. One thread drives a client; GetProgress, GetPosition and
// StartingAt may be called from any thread while it runs. Usable as a public
// base class (no virtual members).

#include "updatemanager/src/resources/HttpBody.h"
#include "updatemanager/src/resources/HttpConnection.h"

#include <Poco/Timespan.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace Norvale
{
namespace UpdateManager
{

struct HttpTarget;

class HttpClient
{
public:
    static constexpr std::size_t kBufferSize = 8192;
    static constexpr int kDefaultTimeoutSeconds = 10;
    // Redirects followed for one request; the next one fails it.
    static constexpr int kMaxRedirects = 5;

    // Outcome codes of GetResult().
    enum Result : int
    {
        kResultNone = 0,      // set by every Setup; stays when the status code or a redirect is not accepted
        kResultComplete = 1,  // the whole body was read
        kResultUnusable = 3,  // bad "Content-Range" or "Content-Length", a body past the limit,
                              // or the stream failed after the full length
        kResultBrokenOff = 4, // the body ended or failed before its full length, or was too slow
        kResultNoResponse = 5 // no connection, no response (in time), or an unusable URL
    };

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The next request asks for the body from this byte on ("Range"), when above 0.
    HttpClient& StartingAt(std::int64_t offset);

    // Sends the GET request and reads the response head. "http://" is put in
    // front of a URL without a scheme; one with another scheme than http or
    // https fails the setup (kResultNoResponse) without a request. Its path
    // and query go out as they are written. User information in the URL
    // becomes basic authentication. Redirects (301, 302, 303, 307, 308) are
    // followed, at most kMaxRedirects of them, never from https to http nor to
    // another scheme, and without the credentials once the host changes. Only
    // 200, 206 and (for a request from an offset above 0) 416 are accepted.
    // Each request (each redirect too) goes through the proxy that the
    // environment names for its host (see ProxySettings); a proxy that cannot
    // be reached, refuses, or is set unusably fails the setup as an
    // unreachable server does (kResultNoResponse). Never throws.
    HttpClient& Setup(const std::string& url);

    bool HasSetupSucceeded() const;

    // True while more body can be read; when it turns false the result is set.
    bool HasBytesToRead();

    // Reads the next block (at most 8192 bytes: what has arrived, waiting only
    // while nothing has), appends it to out and returns its length; 0 when
    // nothing came, or when the block would take the position past the limit.
    std::int64_t Read(std::ostream& out);

    // Position divided by the total length; 0 while the total length is unknown.
    double GetProgress() const;

    // Where the body ends in the file: the body's start offset plus its length;
    // -1 when the server announced no length. ("Lenght" is the name every
    // caller knows this by: deliberate, not a slip to fix.)
    std::int64_t GetTotalLenght() const;

    // The output stream's position after the last write (-1 when the stream
    // failed); set to the body's start offset by Setup.
    std::int64_t GetPosition() const;

    Result GetResult() const;

    // The status code of the last response; 0 when none came (a proxy's own
    // refusal counts as none).
    int GetStatusCode() const;

    // Where the last response's body belongs in the file: the starting offset
    // for a partial (206) reply, 0 when the server ignored the range and sent
    // the whole file from its first byte (the caller must then start over).
    std::int64_t GetBodyOffset() const;

    // Connect, send and receive time-out of this client's sessions (10 s by
    // default); tests of stalls use shorter ones.
    void SetTimeout(const Poco::Timespan& timeout);

    // The furthest the position may go, for the requests set up from now on:
    // a reply that announces more fails its setup, and one without a length
    // fails (kResultUnusable) at the block that would pass it, which is not
    // written. -1 (the default): no limit.
    void LimitTotalTo(std::int64_t total);

    // From any thread: the request under way ends at once, broken off
    // (without a reply: kResultNoResponse), and so does every request until
    // ClearInterrupt. A user's stop, seen even while a server trickles.
    void Interrupt();
    void ClearInterrupt();

    // Every request from now on must be over, its body read, within this time
    // of its Setup; otherwise its waits end and it fails. 0 (the default): no limit.
    void SetDeadline(const Poco::Timespan& deadline);
    // The deadline of the requests from now on counts from start instead of
    // from each one's Setup, so that requests that make one answer share it.
    // A default time point goes back to each Setup's own.
    void CountDeadlineFrom(std::chrono::steady_clock::time_point start);

    // Every request from now on fails (broken off) when fewer than bytes body
    // bytes arrive in some window of this length from its Setup on. 0 bytes
    // (the default): no minimum.
    void SetMinimumRate(std::int64_t bytes, const Poco::Timespan& window);

    // Trusts the certificates in this PEM file for https besides the system's
    // store, for sessions made from now on (tests with their own CA). An empty
    // path goes back to the system's store alone. Any thread.
    static void SetExtraTrustedCaFile(const std::string& path);

    // The URL with the password of its user information replaced by "***",
    // for log lines.
    static std::string MaskPassword(const std::string& url);

private:
    void Request(HttpTarget target, std::int64_t offset);
    void InterpretResponse(const Poco::Net::HTTPResponse& response, std::int64_t offset);
    void OpenBody(HttpBody::Framing framing);
    void AcceptPartial(const Poco::Net::HTTPResponse& response, std::int64_t offset,
                       HttpBody::Framing framing, std::int64_t announced);
    void AcceptNothingLeft(const Poco::Net::HTTPResponse& response, std::int64_t offset);
    void RefuseHeader(const std::string& name, const std::string& value);
    void Fail(Result result);
    Result ResultOf(HttpBody::End end);
    std::int64_t Limit() const;
    void DropBody();
    void UpdateProgress();

    HttpConnection mConnection;
    HttpBody mBody; // the body of the last reply, read from mConnection
    std::array<char, kBufferSize> mBuffer{};
    std::atomic<double> mProgress{0.0};
    std::atomic<std::int64_t> mPosition{0};
    Result mResult = kResultNone;
    bool mSetupSucceeded = false;
    std::int64_t mContentLength = 0; // of the body; -1 when the server announced none
    std::atomic<std::int64_t> mStartingOffset{0};
    std::int64_t mBodyOffset = 0;
    int mStatusCode = 0;
    std::ostream* mLastStream = nullptr; // the stream of the last block, whose position mPosition holds
    std::int64_t mBodyRead = 0;          // body bytes handed out since Setup
    std::string mUrl;                    // of the last Setup, password masked, escaped for log lines
    std::string
        mProxy; // the proxy of the current request, password masked, escaped for log lines; empty: none
    std::int64_t mTotalLimit = -1;
    Poco::Timespan mDeadline;
    std::chrono::steady_clock::time_point mDeadlineStart; // default: each Setup's own time
    std::int64_t mMinimumBytes = 0;
    Poco::Timespan mWindow;
};

} // namespace UpdateManager
} // namespace Norvale
