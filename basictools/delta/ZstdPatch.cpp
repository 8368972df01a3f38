/*
 * Makes and applies binary patches with zstd, using the old file as a referenced prefix: a patch
 * is one zstd frame of the new file's bytes, and that frame may copy from the old file's bytes.
 * MakePatch maps both files, sets the level, window, long-distance matching, checksum and pledged
 * size, then streams the compressed frame into the patch file. ApplyPatch maps the old file,
 * bounds the window by the sizes involved, and streams the patch from a descriptor into the
 * output. It stops once more than maxSize bytes would be written and accepts exactly one complete
 * frame. Mapping, Descriptor and the zstd context deleters release their resources when each
 * function returns.
 */
#include "basictools/delta/ZstdPatch.h"

#include "basictools/platform/Descriptor.h"

#include <zstd.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace Norvale
{
namespace Delta
{

namespace
{

// Patches are made once, by the vendor, and fetched by every user: worth a
// high level. 19 is the highest before "ultra", whose gain on patches is small.
constexpr int kCompressionLevel = 19;

// A file mapped read-only for as long as it lives; an empty file maps to
// nothing.
class Mapping
{
public:
    // mmap refuses a length of zero, so an empty file is left unmapped, with Data() null and
    // Size() 0. Anything other than a regular file is refused before its fstat size is used as the
    // length to map.
    bool Open(int fd, const std::string& name, std::string& problem)
    {
        struct stat status;
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        {
            problem = name + " is not a regular file";
            return false;
        }
        mSize = static_cast<std::uint64_t>(status.st_size);
        if (mSize == 0)
            return true;
        void* data = ::mmap(nullptr, mSize, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED)
        {
            problem = "cannot map " + name + ": " + std::strerror(errno);
            mSize = 0;
            return false;
        }
        mData = data;
        return true;
    }
    ~Mapping()
    {
        // The bytes are unmapped only on destruction, so a Mapping must outlive any zstd context
        // that refers to its bytes as a prefix.
        if (mData != nullptr)
            ::munmap(mData, mSize);
    }
    const void* Data() const { return mData; }
    std::uint64_t Size() const { return mSize; }

private:
    void* mData = nullptr;
    std::uint64_t mSize = 0;
};

class Descriptor
{
public:
    // Takes ownership of fd, which may be negative after a failed open; only a non-negative
    // descriptor is closed. Copying is deleted so that each descriptor is closed once.
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return mFd; }

private:
    int mFd;
};

struct CCtxDeleter
{
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxDeleter
{
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The window for a patch between files of these sizes, as zstd's own
// patch-from picks it: one that covers the larger file.
int WindowLog(std::uint64_t oldSize, std::uint64_t newSize)
{
    // For example, a larger size of 1,000,000 has its top bit at 19, which gives 20, a 1 MiB
    // window. A size of exactly 1,048,576 gives 21. Small sizes are raised to zstd's lowest
    // windowLog.
    const std::uint64_t larger = std::max(oldSize, newSize);
    int highBit = 0;
    while (highBit < 63 && (larger >> (highBit + 1)) != 0)
        ++highBit;
    return std::max(ZSTD_cParam_getBounds(ZSTD_c_windowLog).lowerBound, highBit + 1);
}

// zstd reports errors through the size_t result itself. This turns such a result into the problem
// text, prefixed by what.
bool Check(std::size_t result, const char* what, std::string& problem)
{
    if (!ZSTD_isError(result))
        return true;
    problem = std::string(what) + ": " + ZSTD_getErrorName(result);
    return false;
}

} // namespace

bool MakePatch(const boost::filesystem::path& oldFile, const boost::filesystem::path& newFile,
               const boost::filesystem::path& patchFile, std::string& problem)
{
    const Descriptor oldFd(::open(oldFile.c_str(), O_RDONLY | O_CLOEXEC));
    const Descriptor newFd(::open(newFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (oldFd.Get() < 0 || newFd.Get() < 0)
    {
        problem =
            "cannot open " + (oldFd.Get() < 0 ? oldFile : newFile).string() + ": " + std::strerror(errno);
        return false;
    }
    Mapping oldBytes, newBytes;
    if (!oldBytes.Open(oldFd.Get(), oldFile.string(), problem) ||
        !newBytes.Open(newFd.Get(), newFile.string(), problem))
        return false;
    // The size limit is checked against the mapped sizes, after both files are mapped.
    if (oldBytes.Size() > kMaxPatchFileBytes || newBytes.Size() > kMaxPatchFileBytes)
    {
        problem = "a file larger than " + std::to_string(kMaxPatchFileBytes) + " bytes has no patch";
        return false;
    }

    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> context(ZSTD_createCCtx());
    if (!context)
    {
        problem = "zstd cannot start";
        return false;
    }
    ZSTD_CCtx* const cctx = context.get();
    const int windowLog = WindowLog(oldBytes.Size(), newBytes.Size());
    // The window must span both the old prefix and the new file. Long-distance matching finds
    // copies far back in the old file. The checksum lets a decoder detect a wrong result, and the
    // pledged size puts the new file's size in the frame header. The prefix is set last; it
    // applies only to the next frame, and zstd refers to oldBytes rather than copying them.
    if (!Check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kCompressionLevel), "zstd", problem) ||
        !Check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog), "zstd", problem) ||
        !Check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1), "zstd", problem) ||
        !Check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1), "zstd", problem) ||
        !Check(ZSTD_CCtx_setPledgedSrcSize(cctx, newBytes.Size()), "zstd", problem) ||
        !Check(ZSTD_CCtx_refPrefix(cctx, oldBytes.Data(), oldBytes.Size()), "zstd", problem))
        return false;

    const Descriptor out(::open(patchFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.Get() < 0)
    {
        problem = "cannot write " + patchFile.string() + ": " + std::strerror(errno);
        return false;
    }
    // ZSTD_e_end compresses and flushes all the input as one frame. Each call fills at most one
    // buffer, which is written before the next call, and a return of 0 means the frame is
    // complete.
    std::vector<char> buffer(ZSTD_CStreamOutSize());
    ZSTD_inBuffer input{newBytes.Data(), static_cast<std::size_t>(newBytes.Size()), 0};
    for (;;)
    {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        const std::size_t left = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
        if (!Check(left, "zstd cannot make the patch", problem))
            return false;
        if (!Platform::WriteAll(out.Get(), buffer.data(), output.pos))
        {
            problem = "cannot write " + patchFile.string() + ": " + std::strerror(errno);
            return false;
        }
        if (left == 0)
            return true;
    }
}

// The caller keeps ownership of all three descriptors. oldFd is mapped from its start whatever its
// offset, while the patch is read from patchFd's current position.
bool ApplyPatch(int oldFd, int patchFd, int outFd, std::uint64_t maxSize, std::string& problem)
{
    Mapping oldBytes;
    if (!oldBytes.Open(oldFd, "the old file", problem))
        return false;
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> context(ZSTD_createDCtx());
    if (!context)
    {
        problem = "zstd cannot start";
        return false;
    }
    ZSTD_DCtx* const dctx = context.get();
    // No larger window than a patch between these files can need: a patch
    // that asks for more memory is refused before it gets it.
    const int windowLog =
        std::min(WindowLog(oldBytes.Size(), maxSize), ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
    // The old file must hold the same bytes that MakePatch used as the prefix. With other bytes,
    // the output differs from the new file, and the frame's checksum, when present, turns that
    // into an error.
    if (!Check(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, windowLog), "zstd", problem) ||
        !Check(ZSTD_DCtx_refPrefix(dctx, oldBytes.Data(), oldBytes.Size()), "zstd", problem))
        return false;

    std::vector<char> inBuffer(ZSTD_DStreamInSize());
    std::vector<char> outBuffer(ZSTD_DStreamOutSize());
    std::uint64_t written = 0;
    bool ended = false;
    for (;;)
    {
        // A read interrupted by a signal is retried. End of file leaves the loop, and whether the
        // frame has ended then decides the result.
        const ssize_t got = ::read(patchFd, inBuffer.data(), inBuffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            problem = std::string("cannot read the patch: ") + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        // Bytes that arrive in a later read after the frame has ended are refused, just like
        // trailing bytes in the same buffer.
        if (ended)
        {
            problem = "the patch has bytes after its end";
            return false;
        }
        ZSTD_inBuffer input{inBuffer.data(), static_cast<std::size_t>(got), 0};
        // Until the input is used up and zstd holds nothing back (a full
        // output buffer may mean there is more to flush).
        bool full = true;
        while (!ended && (input.pos < input.size || full))
        {
            ZSTD_outBuffer output{outBuffer.data(), outBuffer.size(), 0};
            const std::size_t left = ZSTD_decompressStream(dctx, &output, &input);
            if (!Check(left, "the patch does not apply", problem))
                return false;
            full = output.pos == output.size;
            written += output.pos;
            // The count is checked before writing, so the chunk that passes maxSize is never
            // written, though earlier chunks already are. With maxSize 100 and two 64-byte chunks,
            // 64 bytes reach outFd; the second chunk brings the count to 128 and is refused.
            if (written > maxSize)
            {
                problem = "the patch makes more than " + std::to_string(maxSize) + " bytes";
                return false;
            }
            if (!Platform::WriteAll(outFd, outBuffer.data(), output.pos))
            {
                problem = std::string("cannot write the patched file: ") + std::strerror(errno);
                return false;
            }
            if (left == 0)
            {
                // One frame, the one the old file is the prefix of: anything
                // after it is not part of this patch.
                ended = true;
                if (input.pos < input.size)
                {
                    problem = "the patch has bytes after its end";
                    return false;
                }
            }
        }
    }
    // An empty patch, or one whose data stops in the middle of the frame, never sets ended.
    if (!ended)
    {
        problem = "the patch is cut short";
        return false;
    }
    return true;
}

} // namespace Delta
} // namespace Norvale
