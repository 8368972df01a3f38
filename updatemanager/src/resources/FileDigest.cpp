#include "FileDigest.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace Norvale
{
namespace UpdateManager
{

FileDigest::FileDigest(std::string path, std::int64_t start, Overflow overflow, std::size_t blocks)
    : mPath(std::move(path)), mOverflow(overflow), mEnd(start)
{
    // Waiting for a block that can never exist would never end.
    if (overflow == Overflow::kWait)
        blocks = std::max<std::size_t>(blocks, 1);
    mPool.resize(blocks * kBlockSize);
    for (std::size_t i = blocks; i > 0; --i)
        mFree.push_back(i - 1);
    mThread = std::thread(&FileDigest::Run, this);
}

FileDigest::~FileDigest()
{
    if (!mThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAbandon.store(true);
    }
    mWork.notify_one();
    mThread.join();
}

void FileDigest::Written(const char* bytes, std::size_t length)
{
    while (length > 0)
    {
        if (!mHasCurrent && !TakeBlock())
        {
            // The bytes are in the file: the hashing thread reads them there.
            mEnd += static_cast<std::int64_t>(length);
            return;
        }
        const std::size_t take = std::min(length, kBlockSize - mCurrent.length);
        std::memcpy(Bytes(mCurrent) + mCurrent.length, bytes, take);
        mCurrent.length += take;
        mEnd += static_cast<std::int64_t>(take);
        bytes += take;
        length -= take;
        if (mCurrent.length == kBlockSize)
            HandOver();
    }
}

std::string FileDigest::Finish()
{
    if (mFinished)
        return std::string();
    mFinished = true;
    if (mHasCurrent)
        HandOver();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEndGiven = true;
        mFinalEnd = mEnd;
    }
    mWork.notify_one();
    mThread.join();
    if (mFailed || mDigested != mEnd)
        return std::string();
    return mMd5.Hex();
}

// A free block for the bytes to come, starting where the file ends now;
// false when there is none (with kReadBack) or the hashing thread has gone.
bool FileDigest::TakeBlock()
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (mOverflow == Overflow::kWait)
        mRoom.wait(lock, [this] { return !mFree.empty() || mHasherGone; });
    if (mFree.empty() || mHasherGone)
        return false;
    mCurrent = Block{mFree.back(), mEnd, 0};
    mFree.pop_back();
    mHasCurrent = true;
    return true;
}

void FileDigest::HandOver()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(mCurrent);
    }
    mHasCurrent = false;
    mWork.notify_one();
}

void FileDigest::Run()
{
    try
    {
        Digest();
    }
    catch (const std::exception&)
    {
        mFailed = true;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHasherGone = true;
    }
    mRoom.notify_one();
}

// Hashes the blocks in the order they were written, reading what lies between
// them (the bytes that were on disk before, and those written while no block
// was free) from the file, until the end is given or the digest abandoned.
void FileDigest::Digest()
{
    while (true)
    {
        Block block;
        std::int64_t end = -1;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWork.wait(lock, [this] { return !mQueue.empty() || mEndGiven || mAbandon.load(); });
            if (mAbandon.load())
                return;
            if (mQueue.empty())
            {
                end = mFinalEnd;
            }
            else
            {
                block = mQueue.front();
                mQueue.pop_front();
            }
        }
        if (end >= 0)
        {
            CatchUp(end);
            return;
        }
        CatchUp(block.offset);
        if (!mFailed)
            mMd5.Update(Bytes(block), block.length);
        mDigested += static_cast<std::int64_t>(block.length);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFree.push_back(block.index);
        }
        mRoom.notify_one();
    }
}

// Digests the file's bytes from where the digest stands up to offset to.
void FileDigest::CatchUp(std::int64_t to)
{
    if (mDigested >= to || mFailed)
    {
        mDigested = std::max(mDigested, to);
        return;
    }
    if (!mFile.is_open())
    {
        mReadBuffer.resize(kBlockSize);
        mFile.open(mPath, std::ios::in | std::ios::binary);
    }
    mFile.clear();
    mFile.seekg(mDigested);
    while (mDigested < to && !mAbandon.load())
    {
        const std::int64_t want =
            std::min<std::int64_t>(static_cast<std::int64_t>(kBlockSize), to - mDigested);
        mFile.read(mReadBuffer.data(), static_cast<std::streamsize>(want));
        const std::streamsize got = mFile.gcount();
        if (got <= 0)
        {
            // The file is shorter than what was written to it, or unreadable.
            mFailed = true;
            mDigested = to;
            return;
        }
        mMd5.Update(mReadBuffer.data(), static_cast<std::size_t>(got));
        mDigested += got;
        mReadBack += got;
    }
}

} // namespace UpdateManager
} // namespace Norvale
