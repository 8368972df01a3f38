/*
 * A fixed ring of kPieces equal buffers handed from one reading thread to one writing thread: the
 * reader takes a free piece with TakeFree, fills it and reports its size with Filled, while
 * WriteAll writes pieces in that same order until Close is called and every piece is drained. A
 * failed write makes TakeFree return null from then on.
 */
#include "helper/PieceQueue.h"

#include "basictools/platform/Descriptor.h"

#include <cerrno>

namespace Norvale
{
namespace Helper
{

PieceQueue::PieceQueue(std::size_t pieceBytes) : mPieces(kPieces, std::vector<unsigned char>(pieceBytes)) {}

std::vector<unsigned char>* PieceQueue::TakeFree()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Blocks while every piece is filled but unwritten; a failed writer wakes it to return null
    // instead.
    mChanged.wait(lock, [this] { return mFailed || mFilled < mPieces.size(); });
    return mFailed ? nullptr : &mPieces[mNextRead % mPieces.size()];
}

void PieceQueue::Filled(std::size_t size)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSizes.push_back(size);
    ++mNextRead;
    ++mFilled;
    mChanged.notify_all();
}

void PieceQueue::Close()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
    mChanged.notify_all();
}

bool PieceQueue::WriteAll(int out, int& error)
{
    while (true)
    {
        std::size_t size = 0;
        const std::vector<unsigned char>* piece = nullptr;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock, [this] { return mClosed || mFilled > 0; });
            // The writer ends only once the queue is closed and every filled piece is written.
            if (mFilled == 0)
                return true;
            piece = &mPieces[mNextWrite % mPieces.size()];
            size = mSizes.front();
        }
        // Written outside the lock: the reader cannot take this slot again until mFilled drops
        // below the piece count.
        if (!Platform::WriteAll(out, reinterpret_cast<const char*>(piece->data()), size))
        {
            error = errno;
            std::lock_guard<std::mutex> lock(mMutex);
            mFailed = true;
            mChanged.notify_all();
            return false;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mSizes.erase(mSizes.begin());
        ++mNextWrite;
        --mFilled;
        mChanged.notify_all();
    }
}

} // namespace Helper
} // namespace Norvale
