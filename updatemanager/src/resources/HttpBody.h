#pragma once

// The body of one HTTP response, handed out from the bytes its connection
// received after the head: framed by "Content-Length", chunked, or ended by
// the server's close. The reader asks whether more can be read, reads it, and
// once nothing more comes, asks how the body ended and whether the connection
// can carry another request. Driven by its one owner's thread.

#include <cstdint>
#include <ios>
#include <string>
#include <vector>

namespace Poco
{
namespace Net
{
class HTTPResponse;
} // namespace Net
} // namespace Poco

namespace Norvale
{
namespace UpdateManager
{

// Unbuffered access to the bytes a connection received after a response head.
// Bodies are read here rather than through POCO's body streams: its chunked
// decoder reports a reply that lost its last chunk as a complete one, and its
// buffered streams drop the bytes of a block when a time-out strikes.
class RawSource
{
public:
    virtual ~RawSource() = default;
    // The next byte, or end of file when the connection has ended; throws on
    // time-outs and connection errors, as the two others do.
    virtual int RawGet() = 0;
    virtual int RawPeek() = 0;
    // Up to length bytes; 0 when the connection has ended.
    virtual int RawRead(char* buffer, std::streamsize length) = 0;
    // Whether bytes have arrived that can be read without waiting.
    virtual bool RawReady() = 0;
};

class HttpBody
{
public:
    enum class Framing
    {
        kLength,     // "Content-Length": exactly that many bytes
        kUntilClose, // no length: the body ends when the server closes
        kChunked
    };

    enum class End
    {
        kNotYet,   // more may come
        kComplete, // the announced length, the last chunk, or the close that ends a body without length
        kCutShort, // the connection ended before the announced length
        kFailed    // time-out, connection error or malformed chunk
    };

    HttpBody();

    // How the body of this response is delimited.
    static Framing FramingOf(const Poco::Net::HTTPResponse& response);

    // Starts handing out a body read from source, which must outlive it;
    // length counts for Framing::kLength only.
    void Open(RawSource& source, Framing framing, std::int64_t length);

    // An answer with nothing to hand out while the connection still holds
    // the reply's own body, which is never read: it ends complete, and the
    // connection cannot carry another request.
    void OpenEmpty();

    void Close();
    bool IsOpen() const;

    // Whether body bytes can be read now. Waits for the next byte where that
    // is the only way to find the end. Once it returns false, GetEnd() tells
    // how the body ended.
    bool HasMore();

    // Fills buffer with up to length body bytes: waits for the first, then
    // adds only what has already arrived, so that a slow server never holds
    // back bytes it sent. Fewer when the body ends or the connection fails
    // first, in which case the bytes obtained before the failure are returned.
    std::streamsize Read(char* buffer, std::streamsize length);

    End GetEnd() const;

    // Whether the connection can carry the next request: only after a complete
    // body that left nothing unread behind it.
    bool LeavesConnectionReusable() const;

private:
    void Start(RawSource* source, Framing framing, std::int64_t length, bool reusable);
    bool CanTakeWithoutWaiting();
    void PrepareChunk();
    bool ReadLine(std::string& line);
    std::streamsize TakeFromChunk(char* buffer, std::streamsize length);
    std::streamsize TakeFromInbox(char* buffer, std::streamsize length);

    RawSource* mSource = nullptr; // none for an empty body
    bool mOpen = false;
    Framing mFraming = Framing::kLength;
    std::int64_t mRemaining = 0; // bytes still to come from the connection, for Framing::kLength
    bool mReusable = true;       // false when the connection holds bytes that are never read
    bool mEnded = false;         // the body or the connection came to its end
    bool mFailed = false;

    std::int64_t mChunkLeft = 0; // bytes of the current chunk not yet handed out
    bool mChunkSeen = false;     // a chunk came before, so its line end must come first

    std::vector<char> mInbox;
    std::size_t mInStart = 0; // bytes of mInbox not yet handed out: [mInStart, mInEnd)
    std::size_t mInEnd = 0;
};

} // namespace UpdateManager
} // namespace Norvale
