#include "updatemanager/src/resources/FileDigest.h"

#include "basictools/platform/Thread.h"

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
        mStop.store(true);
    }
    mWork.notify_one();
    mThread.join();
}

void FileDigest::Written(const char* bytes, std::size_t length)
{
    const bool wait = mOverflow == Overflow::kWait;
    while (length > 0)
    {
        // A full block that could not be handed over yet is tried again first.
        if (mHasCurrent && mCurrent.length == kBlockSize && !HandOver(wait))
            break;
        if (!mHasCurrent && !TakeBlock(wait))
            break;
        const std::size_t take = std::min(length, kBlockSize - mCurrent.length);
        std::memcpy(Bytes(mCurrent) + mCurrent.length, bytes, take);
        mCurrent.length += take;
        mEnd += static_cast<std::int64_t>(take);
        bytes += take;
        length -= take;
        if (mCurrent.length == kBlockSize)
            HandOver(wait);
    }
    // What no block took is in the file: the digest reads it there.
    mEnd += static_cast<std::int64_t>(length);
}

std::string FileDigest::Finish()
{
    if (mFinished)
        return std::string();
    mFinished = true;
    if (mHasCurrent)
        HandOver(true);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop.store(true);
    }
    mWork.notify_one();
    mThread.join();
    // The blocks the thread left, and the bytes of the file around them.
    try
    {
        for (const Block& block : mQueue)
            HashBlock(block, false);
        mQueue.clear();
        CatchUp(mEnd, false);
    }
    catch (const std::exception&)
    {
        mFailed = true;
    }
    if (mFailed || mDigested != mEnd)
        return std::string();
    return mMd5.Hex();
}

// The writer's hold of mMutex: without wait, only when it is free at once. A
// thread that runs only on idle time may be held up while it holds the lock,
// and the writer must never wait for it then.
std::unique_lock<std::mutex> FileDigest::Lock(bool wait)
{
    std::unique_lock<std::mutex> lock(mMutex, std::defer_lock);
    if (wait)
        lock.lock();
    else
        lock.try_lock();
    return lock;
}

// A free block for the bytes to come, starting where the file ends now;
// without wait, false at once when none is free or the lock is taken.
bool FileDigest::TakeBlock(bool wait)
{
    std::unique_lock<std::mutex> lock = Lock(wait);
    if (!lock.owns_lock())
        return false;
    if (wait)
        mRoom.wait(lock, [this] { return !mFree.empty() || mHasherGone; });
    if (mFree.empty() || mHasherGone)
        return false;
    mCurrent = Block{mFree.back(), mEnd, 0};
    mFree.pop_back();
    mHasCurrent = true;
    return true;
}

// Queues the current block for the hashing thread; without wait, false when
// the lock is taken (the block stays current, to be handed over later).
bool FileDigest::HandOver(bool wait)
{
    {
        std::unique_lock<std::mutex> lock = Lock(wait);
        if (!lock.owns_lock())
            return false;
        mQueue.push_back(mCurrent);
    }
    mHasCurrent = false;
    mWork.notify_one();
    return true;
}

void FileDigest::Run()
{
    // A writer that never waits for the digest does not need it before the
    // end: the digest must not take processor time from the transfer.
    if (mOverflow == Overflow::kReadBack)
        Platform::RunOnlyWhenIdle();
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

// The hashing thread: hashes the queued blocks in order until it is stopped.
void FileDigest::Digest()
{
    while (true)
    {
        Block block;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWork.wait(lock, [this] { return !mQueue.empty() || mStop.load(); });
            if (mStop.load())
                return;
            block = mQueue.front();
            mQueue.pop_front();
        }
        if (!HashBlock(block, true))
        {
            // Stopped while reading the file before the block: whoever
            // carries on starts with it.
            std::lock_guard<std::mutex> lock(mMutex);
            mQueue.push_front(block);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFree.push_back(block.index);
        }
        mRoom.notify_one();
    }
}

// Hashes the file's bytes before the block (the bytes that were on disk
// before, and those written while no block was free), then the block; false
// when stopped before the block could be hashed.
bool FileDigest::HashBlock(const Block& block, bool mayStop)
{
    if (!CatchUp(block.offset, mayStop))
        return false;
    if (!mFailed)
        mMd5.Update(Bytes(block), block.length);
    mDigested += static_cast<std::int64_t>(block.length);
    return true;
}

// Digests the file's bytes from where the digest stands up to offset to;
// false when stopped first.
bool FileDigest::CatchUp(std::int64_t to, bool mayStop)
{
    if (mDigested >= to || mFailed)
    {
        mDigested = std::max(mDigested, to);
        return true;
    }
    if (!mFile.is_open())
    {
        mReadBuffer.resize(kBlockSize);
        mFile.open(mPath, std::ios::in | std::ios::binary);
    }
    mFile.clear();
    mFile.seekg(mDigested);
    while (mDigested < to)
    {
        if (mayStop && mStop.load())
            return false;
        const std::int64_t want =
            std::min<std::int64_t>(static_cast<std::int64_t>(kBlockSize), to - mDigested);
        mFile.read(mReadBuffer.data(), static_cast<std::streamsize>(want));
        const std::streamsize got = mFile.gcount();
        if (got <= 0)
        {
            // The file is shorter than what was written to it, or unreadable.
            mFailed = true;
            mDigested = to;
            return true;
        }
        mMd5.Update(mReadBuffer.data(), static_cast<std::size_t>(got));
        mDigested += got;
        mReadBack += got;
    }
    return true;
}

} // namespace UpdateManager
} // namespace Norvale
