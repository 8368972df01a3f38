#include "helper/PackageCopy.h"

#include "helper/PieceQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace Norvale
{
namespace Helper
{

namespace
{

// How long the helper's own copy of a package may take in all: it reads from
// its own process, which no peer can stop, so only a slow disk needs time.
constexpr int kCopySeconds = 300;
// The package is copied in pieces of this size.
constexpr std::size_t kCopyBytes = 256 * 1024;

} // namespace

CopyResult CheckCopyable(const HelperConfig& config, const std::string& path, int fd, off_t& size,
                         std::string& why)
{
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        why = "the package " + path + " is not a regular file";
        return CopyResult::kRefused;
    }
    // The copy may take neither more than the setting nor more than the work
    // folder has free: a full disk would fail every other root service too.
    struct statvfs space
    {
    };
    if (statvfs(config.workDir.c_str(), &space) != 0)
    {
        why = std::string("cannot read the work folder's free space: ") + std::strerror(errno);
        return CopyResult::kFailed;
    }
    const std::uint64_t freeBytes = std::uint64_t(space.f_bavail) * space.f_frsize;
    const bool limitedBySpace = freeBytes < config.maxPackageBytes;
    if (std::uint64_t(info.st_size) > std::min(freeBytes, config.maxPackageBytes))
    {
        why = "the package " + path + " is larger than " +
              (limitedBySpace ? "the free space of the work folder (" + std::to_string(freeBytes) + " bytes)"
                              : "the limit of " + std::to_string(config.maxPackageBytes) +
                                    " bytes (--max-package-size)");
        return CopyResult::kRefused;
    }
    // A file of holes takes no room where it lies and all of its size in a
    // copy: no release is made that way.
    const off_t hole = info.st_size > 0 ? lseek(fd, 0, SEEK_HOLE) : 0;
    if (hole >= 0 && hole < info.st_size)
    {
        why = "the package " + path + " has holes (a sparse file)";
        return CopyResult::kRefused;
    }
    if (lseek(fd, 0, SEEK_SET) != 0)
    {
        why = "the package " + path + " cannot be read: " + std::strerror(errno);
        return CopyResult::kRefused;
    }
    size = info.st_size;
    return CopyResult::kDone;
}

CopyResult CopyPackage(const std::string& path, int in, off_t size, int out,
                       const std::function<bool()>& stopping, Signing::FileVerifier& verifier,
                       std::string& why)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kCopySeconds);
    PieceQueue queue(kCopyBytes);
    int writeError = 0;
    bool written = true;
    std::thread writer([&] { written = queue.WriteAll(out, writeError); });
    // Every way out of the loop below ends the writer first.
    struct Joined
    {
        ~Joined()
        {
            queue.Close();
            writer.join();
        }
        PieceQueue& queue;
        std::thread& writer;
    };
    CopyResult result = CopyResult::kDone;
    off_t copied = 0;
    {
        Joined joined{queue, writer};
        while (true)
        {
            if (stopping())
            {
                why = "the helper stopped while it copied the package " + path;
                result = CopyResult::kFailed;
                break;
            }
            if (Clock::now() > deadline)
            {
                why = "copying the package " + path + " took longer than " + std::to_string(kCopySeconds) +
                      " seconds";
                result = CopyResult::kRefused;
                break;
            }
            std::vector<unsigned char>* buffer = queue.TakeFree();
            if (buffer == nullptr)
                break; // the writer failed: said below
            const ssize_t got = read(in, buffer->data(), buffer->size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
            {
                why = "the package " + path + " cannot be read: " + std::strerror(errno);
                result = CopyResult::kRefused;
                break;
            }
            if (got == 0)
                break;
            copied += got;
            if (copied > size)
                break;
            verifier.Add(buffer->data(), static_cast<std::size_t>(got));
            queue.Filled(static_cast<std::size_t>(got));
            // Nothing reads the package again (the installer reads the copy):
            // its cached pages go as they are read, and the memory they held
            // serves the pieces and the copy still to come.
            posix_fadvise(in, copied - got, got, POSIX_FADV_DONTNEED);
        }
    }
    if (result != CopyResult::kDone)
        return result;
    if (!written)
    {
        why = "the package " + path + " could not be copied: " + std::strerror(writeError);
        return CopyResult::kFailed;
    }
    if (copied != size)
    {
        why = "the package " + path + " changed while it was copied";
        return CopyResult::kRefused;
    }
    return CopyResult::kDone;
}

} // namespace Helper
} // namespace Norvale
