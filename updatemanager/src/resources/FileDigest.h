#pragma once

// The MD5 of a file while it is being written, computed on a thread of its
// own: the writer hands over the bytes it has just written, in fixed blocks
// through a bounded queue, and the digest is ready moments after the last
// byte. With Overflow::kReadBack the writer never waits for the hashing, nor
// competes with it for a processor: the hashing thread runs only on processor
// time nothing else wants, and while every block is queued it later reads the
// bytes written meanwhile back from the file, so memory stays the same
// whatever the file's size; Finish() does what it has left at the writer's
// own priority. One thread (the writer) calls everything; the object owns the
// hashing thread and joins it in Finish() or in its destructor.

#include "basictools/digest/Md5.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Norvale
{
namespace UpdateManager
{

class FileDigest
{
public:
    // What Written() does when every block waits for the hashing thread.
    enum class Overflow
    {
        kReadBack, // returns at once; the hashing thread reads those bytes back from the file
        kWait      // waits until a block is free (the hashing thread has the usual priority)
    };

    static constexpr std::size_t kBlockSize = 128 * 1024;
    static constexpr std::size_t kDefaultBlocks = 4;

    // The file at path already holds start bytes: the hashing thread reads
    // them from it first, and the bytes of Written() follow. blocks: how many
    // blocks of kBlockSize may be filled or queued at once (at least one with
    // kWait; none makes the hashing thread read everything from the file).
    // Throws when the thread cannot start or OpenSSL offers no MD5.
    FileDigest(std::string path, std::int64_t start, Overflow overflow = Overflow::kReadBack,
               std::size_t blocks = kDefaultBlocks);
    // Drops what is still queued, unhashed, and joins the thread.
    ~FileDigest();
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    // Bytes just written at the end of the file.
    void Written(const char* bytes, std::size_t length);

    // Stops the hashing thread where it stands, digests the rest on the calling
    // thread: the MD5 of the first Length() bytes of the file, as 32 lowercase
    // hexadecimal digits; empty when bytes to read back from the file could
    // not be read. Once only.
    std::string Finish();

    // The bytes the digest covers: start and every byte written.
    std::int64_t Length() const { return mEnd; }
    // How many of them were read back from the file (start included); known
    // after Finish().
    std::int64_t ReadBack() const { return mReadBack; }

private:
    struct Block
    {
        std::size_t index = 0;   // in the pool
        std::int64_t offset = 0; // of its first byte in the file
        std::size_t length = 0;
    };

    char* Bytes(const Block& block) { return mPool.data() + block.index * kBlockSize; }
    std::unique_lock<std::mutex> Lock(bool wait);
    bool TakeBlock(bool wait);
    bool HandOver(bool wait);
    void Run();
    void Digest();
    bool HashBlock(const Block& block, bool mayStop);
    bool CatchUp(std::int64_t to, bool mayStop);

    const std::string mPath;
    const Overflow mOverflow;
    std::vector<char> mPool;
    Md5 mMd5; // hashing thread only, once it runs

    // Writer only.
    std::int64_t mEnd;
    Block mCurrent;
    bool mHasCurrent = false;
    bool mFinished = false;

    // Hashing thread only, and the writer's once it has joined it.
    std::int64_t mDigested = 0;
    std::int64_t mReadBack = 0;
    bool mFailed = false;
    std::ifstream mFile;
    std::vector<char> mReadBuffer;

    std::mutex mMutex;
    std::condition_variable mWork; // the hashing thread waits for a block or the end
    std::condition_variable mRoom; // the writer waits for a free block (kWait)
    std::deque<Block> mQueue;      // guarded by mMutex, as the four below
    std::vector<std::size_t> mFree;
    bool mHasherGone = false;
    std::atomic<bool> mStop{false}; // the hashing thread ends at the next block (set under mMutex)

    std::thread mThread; // started last, when everything it uses is ready
};

} // namespace UpdateManager
} // namespace Norvale
