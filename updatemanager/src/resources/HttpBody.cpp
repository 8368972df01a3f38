#include "updatemanager/src/resources/HttpBody.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

// Longest chunk-size or trailer line accepted from a chunked reply.
constexpr std::size_t kMaxChunkLine = 4096;

// Bodies with a length, or ended by the server's close, are taken from the
// connection in pieces of this size and handed out in the reader's blocks:
// far fewer system calls per byte, in constant memory.
constexpr std::size_t kInboxSize = 64 * 1024;

} // namespace

HttpBody::HttpBody() : mInbox(kInboxSize) {}

HttpBody::Framing HttpBody::FramingOf(const Poco::Net::HTTPResponse& response)
{
    if (response.getChunkedTransferEncoding())
        return Framing::kChunked;
    return response.hasContentLength() ? Framing::kLength : Framing::kUntilClose;
}

void HttpBody::Open(RawSource& source, Framing framing, std::int64_t length)
{
    Start(&source, framing, length, true);
}

void HttpBody::OpenEmpty()
{
    Start(nullptr, Framing::kLength, 0, false);
}

void HttpBody::Start(RawSource* source, Framing framing, std::int64_t length, bool reusable)
{
    mSource = source;
    mOpen = true;
    mFraming = framing;
    mRemaining = length;
    mReusable = reusable;
    mEnded = false;
    mFailed = false;
    mChunkLeft = 0;
    mChunkSeen = false;
    mInStart = 0;
    mInEnd = 0;
}

void HttpBody::Close()
{
    mOpen = false;
}

bool HttpBody::IsOpen() const
{
    return mOpen;
}

bool HttpBody::HasMore()
{
    if (mEnded || mFailed)
        return false;
    try
    {
        switch (mFraming)
        {
        case Framing::kLength:
            return mRemaining > 0 || mInStart < mInEnd;
        case Framing::kUntilClose:
            if (mInStart < mInEnd)
                return true;
            mEnded = mSource->RawPeek() == std::char_traits<char>::eof();
            return !mEnded;
        case Framing::kChunked:
            PrepareChunk();
            return mChunkLeft > 0;
        }
    }
    catch (const std::exception&)
    {
        mFailed = true;
    }
    return false;
}

std::streamsize HttpBody::Read(char* buffer, std::streamsize length)
{
    std::streamsize n = 0;
    try
    {
        while (n < length && !mFailed && (n == 0 || CanTakeWithoutWaiting()))
        {
            const std::streamsize got = mFraming == Framing::kChunked ? TakeFromChunk(buffer + n, length - n)
                                                                      : TakeFromInbox(buffer + n, length - n);
            if (got == 0)
                break;
            n += got;
        }
    }
    catch (const std::exception&)
    {
        mFailed = true;
    }
    return n;
}

bool HttpBody::CanTakeWithoutWaiting()
{
    if (mFraming != Framing::kChunked && mInStart < mInEnd)
        return true;
    return !mEnded && mSource->RawReady();
}

HttpBody::End HttpBody::GetEnd() const
{
    // Everything announced was handed out: nothing that happens on the
    // connection afterwards concerns this body.
    if (mFraming == Framing::kLength && mRemaining <= 0 && mInStart == mInEnd)
        return End::kComplete;
    if (mFailed)
        return End::kFailed;
    if (!mEnded)
        return End::kNotYet;
    // Chunked bodies only end at their last chunk; cut short, they fail.
    return mFraming == Framing::kLength ? End::kCutShort : End::kComplete;
}

bool HttpBody::LeavesConnectionReusable() const
{
    return mReusable && GetEnd() == End::kComplete;
}

// Hands out bytes of the current chunk, reading the next chunk's head when it
// is used up; 0 at the body's end or when the reply broke off (mFailed).
std::streamsize HttpBody::TakeFromChunk(char* buffer, std::streamsize length)
{
    if (mEnded)
        return 0;
    PrepareChunk();
    if (mChunkLeft <= 0)
        return 0;
    const int got = mSource->RawRead(buffer, std::min<std::streamsize>(length, mChunkLeft));
    if (got <= 0)
    {
        mFailed = true; // a chunk cut short
        return 0;
    }
    mChunkLeft -= got;
    return got;
}

// Hands out bytes of the inbox, refilling it from the connection when it is
// empty; 0 at the body's end or when the connection ended (mEnded).
std::streamsize HttpBody::TakeFromInbox(char* buffer, std::streamsize length)
{
    if (mInStart == mInEnd)
    {
        if (mEnded)
            return 0;
        std::streamsize want = static_cast<std::streamsize>(mInbox.size());
        if (mFraming == Framing::kLength)
        {
            if (mRemaining <= 0)
                return 0;
            want = std::min<std::streamsize>(want, mRemaining);
        }
        const int got = mSource->RawRead(mInbox.data(), want);
        if (got <= 0)
        {
            mEnded = true;
            return 0;
        }
        mInStart = 0;
        mInEnd = static_cast<std::size_t>(got);
        if (mFraming == Framing::kLength)
            mRemaining -= got;
    }
    const std::size_t take = std::min(static_cast<std::size_t>(length), mInEnd - mInStart);
    std::memcpy(buffer, mInbox.data() + mInStart, take);
    mInStart += take;
    return static_cast<std::streamsize>(take);
}

// Makes the next chunk's data available when the current one is used up.
// Sets mEnded at the terminating chunk and mFailed when the reply broke off
// or is malformed; time-outs throw.
void HttpBody::PrepareChunk()
{
    if (mChunkLeft > 0 || mEnded || mFailed)
        return;
    std::string line;
    // The data of the previous chunk is followed by its own line end.
    if ((mChunkSeen && (!ReadLine(line) || !line.empty())) || !ReadLine(line))
    {
        mFailed = true;
        return;
    }
    const std::string digits = line.substr(0, line.find_first_of("; \t"));
    Poco::UInt64 size = 0;
    if (digits.empty() || digits.size() > 15 || !Poco::NumberParser::tryParseHex64(digits, size))
    {
        mFailed = true;
        return;
    }
    mChunkSeen = true;
    if (size > 0)
    {
        mChunkLeft = static_cast<std::int64_t>(size);
        return;
    }
    // The last chunk; skip any trailer up to the empty line. A connection
    // closed before that line still delivered the whole body.
    mEnded = true;
    while (ReadLine(line) && !line.empty())
    {
    }
}

// One line without its line end; false when the connection ended first.
bool HttpBody::ReadLine(std::string& line)
{
    line.clear();
    while (true)
    {
        const int c = mSource->RawGet();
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

} // namespace UpdateManager
} // namespace Norvale
