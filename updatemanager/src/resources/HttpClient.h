#pragma once

// One HTTP/1.1 GET at a time (plain or TLS), optionally resumed at a byte
// offset, whose body is handed out in blocks of at most 8192 bytes. One thread
// drives a client; GetProgress, GetPosition and StartingAt may be called from
// any thread while it runs. Usable as a public base class (no virtual members).

#include "HttpBody.h"
#include "HttpConnection.h"

#include <Poco/Timespan.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

namespace Norvale
{
namespace UpdateManager
{

class HttpClient
{
public:
    static constexpr std::size_t kBufferSize = 8192;
    static constexpr int kDefaultTimeoutSeconds = 10;

    // Outcome codes of GetResult().
    enum Result : int
    {
        kResultNone = 0,      // set by every Setup; stays when the status code is not accepted
        kResultComplete = 1,  // the whole body was read
        kResultUnusable = 3,  // bad "Content-Range", or the stream failed after the full length
        kResultBrokenOff = 4, // the body ended or failed before its full length
        kResultNoResponse = 5 // no connection, no response, or an unusable URL
    };

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The next request asks for the body from this byte on ("Range"), when above 0.
    HttpClient& StartingAt(std::int64_t offset);

    // Sends the GET request and reads the response head. "http://" is put in
    // front of a URL that has neither the http nor the https scheme. User
    // information in the URL becomes basic authentication. Never throws.
    HttpClient& Setup(const std::string& url);

    bool HasSetupSucceeded() const;

    // True while more body can be read; when it turns false the result is set.
    bool HasBytesToRead();

    // Reads the next block (at most 8192 bytes), appends it to out and returns
    // its length; 0 when nothing came.
    std::int64_t Read(std::ostream& out);

    // Position divided by the total length; 0 while the total length is unknown.
    double GetProgress() const;

    // Where the body ends in the file: the body's start offset plus its length;
    // -1 when the server announced no length.
    std::int64_t GetTotalLenght() const;

    // The output stream's position after the last write (-1 when the stream
    // failed); set to the body's start offset by Setup.
    std::int64_t GetPosition() const;

    Result GetResult() const;

    // The status code of the last response; 0 when none came.
    int GetStatusCode() const;

    // Where the last response's body belongs in the file: the starting offset
    // for a partial (206) reply, 0 when the server ignored the range and sent
    // the whole file from its first byte (the caller must then start over).
    std::int64_t GetBodyOffset() const;

    // Connect, send and receive time-out of this client's sessions (10 s by
    // default); tests of stalls use shorter ones.
    void SetTimeout(const Poco::Timespan& timeout);

    // Trusts the certificates in this PEM file for https besides the system's
    // store, for sessions made from now on (tests with their own CA). An empty
    // path goes back to the system's store alone. Any thread.
    static void SetExtraTrustedCaFile(const std::string& path);

    // The URL with the password of its user information replaced by "***",
    // for log lines.
    static std::string MaskPassword(const std::string& url);

private:
    void InterpretResponse(const Poco::Net::HTTPResponse& response, std::int64_t offset);
    void OpenBody(HttpBody::Framing framing);
    void AcceptPartial(const Poco::Net::HTTPResponse& response, std::int64_t offset,
                       HttpBody::Framing framing);
    void AcceptNothingLeft(const Poco::Net::HTTPResponse& response, std::int64_t offset);
    void RefuseContentRange(const std::string& value);
    void Fail(Result result);
    Result ResultOf(HttpBody::End end) const;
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
};

} // namespace UpdateManager
} // namespace Norvale
