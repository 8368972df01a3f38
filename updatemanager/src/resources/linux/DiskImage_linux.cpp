// The disk images of Linux are squashfs images (still named "*.dmg"): a file
// is one when it starts with a squashfs 4.0 superblock whose fields agree
// with one another and with the file's length, as the kernel's own check asks.

#include "updatemanager/src/resources/DiskImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

constexpr std::size_t kSuperblockBytes = 96;
constexpr std::uint32_t kSquashfsMagic = 0x73717368; // "hsqs" as it lies on disk
constexpr unsigned kSmallestBlockLog = 12;           // 4 KiB
constexpr unsigned kLargestBlockLog = 20;            // 1 MiB
constexpr unsigned kLastCompression = 6;             // zstd

// A little-endian number of `size` bytes at `at`.
std::uint64_t LittleEndian(const unsigned char* bytes, std::size_t at, std::size_t size)
{
    std::uint64_t value = 0;
    for (std::size_t i = size; i > 0; --i)
        value = (value << 8) | bytes[at + i - 1];
    return value;
}

bool NamedAsImage(const boost::filesystem::path& file)
{
    std::string extension = file.extension().string();
    for (char& c : extension)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return extension == ".dmg";
}

// Reads the superblock of the open file; false when it is shorter.
bool ReadSuperblock(int fd, unsigned char (&superblock)[kSuperblockBytes])
{
    std::size_t done = 0;
    while (done < kSuperblockBytes)
    {
        const ssize_t got = pread(fd, superblock + done, kSuperblockBytes - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool IsSquashfsImage(const unsigned char (&superblock)[kSuperblockBytes], std::uint64_t fileSize)
{
    const std::uint64_t magic = LittleEndian(superblock, 0, 4);
    const std::uint64_t blockSize = LittleEndian(superblock, 12, 4);
    const std::uint64_t compression = LittleEndian(superblock, 20, 2);
    const std::uint64_t blockLog = LittleEndian(superblock, 22, 2);
    const std::uint64_t major = LittleEndian(superblock, 28, 2);
    const std::uint64_t minor = LittleEndian(superblock, 30, 2);
    const std::uint64_t bytesUsed = LittleEndian(superblock, 40, 8);
    return magic == kSquashfsMagic && major == 4 && minor == 0 && blockLog >= kSmallestBlockLog &&
           blockLog <= kLargestBlockLog && blockSize == (std::uint64_t{1} << blockLog) && compression >= 1 &&
           compression <= kLastCompression && bytesUsed >= kSuperblockBytes && bytesUsed <= fileSize;
}

} // namespace

bool IsDiskImage(const boost::filesystem::path& file)
{
    if (!NamedAsImage(file))
        return false;
    // Not opened when it is a link, nor waited on when it is a FIFO.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat info
    {
    };
    unsigned char superblock[kSuperblockBytes] = {};
    const bool image = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ReadSuperblock(fd, superblock) &&
                       IsSquashfsImage(superblock, static_cast<std::uint64_t>(info.st_size));
    close(fd);
    return image;
}

} // namespace UpdateManager
} // namespace Norvale
