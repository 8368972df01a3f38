#pragma once

// Hands the pieces of a file, in their order, from the thread that reads
// them to the thread that writes them, so that reading and checking a piece
// overlaps writing the one before (each takes about as long as the other, and
// the machine has a second core). The helper copies a package with it: one
// reader thread (TakeFree, Filled, Close) and one writer thread (WriteAll).

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace Norvale
{
namespace Helper
{

class PieceQueue
{
public:
    explicit PieceQueue(std::size_t pieceBytes);

    // The next free piece to read into; null once the writer failed.
    std::vector<unsigned char>* TakeFree();
    // That piece filled with `size` bytes, for the writer.
    void Filled(std::size_t size);
    // No more pieces come.
    void Close();
    // The writer: writes every piece to `out` until the queue is closed and
    // empty; false with errno's reason when a write failed.
    bool WriteAll(int out, int& error);

private:
    static constexpr std::size_t kPieces = 8;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::vector<unsigned char>> mPieces;
    std::vector<std::size_t> mSizes; // of the filled pieces, in their order
    std::size_t mNextRead = 0;
    std::size_t mNextWrite = 0;
    std::size_t mFilled = 0;
    bool mClosed = false;
    bool mFailed = false;
};

} // namespace Helper
} // namespace Norvale
