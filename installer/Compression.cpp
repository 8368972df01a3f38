/*
 * Names the tar option for a package's compression by matching its first bytes; pread at offset 0
 * leaves the descriptor's position untouched for tar to read later.
 */
#include "installer/Compression.h"

#include <unistd.h>

#include <cstring>

namespace Norvale
{
namespace PackageInstaller
{

std::string CompressionOption(int fd)
{
    unsigned char head[8] = {};
    // A short or failed read matches no signature, giving an empty option.
    const ssize_t got = pread(fd, head, sizeof head, 0);
    if (got >= 2 && head[0] == 0x1f && head[1] == 0x8b)
        return "--gzip";
    if (got >= 3 && std::memcmp(head, "BZh", 3) == 0)
        return "--bzip2";
    if (got >= 6 && std::memcmp(head,
                                "\xfd"
                                "7zXZ\0",
                                6) == 0)
        return "--xz";
    if (got >= 4 && head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd)
        return "--zstd";
    return std::string();
}

} // namespace PackageInstaller
} // namespace Norvale
