#include "installer/FreeSpace.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Norvale
{
namespace PackageInstaller
{

// Compares what the package's listing says it unpacks to with the free space
// and free entries of the target's file system: every file rounded up to whole
// blocks, a block for each folder and link. What the package replaces is kept
// until the end, so it frees nothing.
bool CheckFits(int rootFd, const std::map<std::string, const Member*>& entries, std::string& why)
{
    struct statvfs fileSystem
    {
    };
    if (fstatvfs(rootFd, &fileSystem) != 0)
    {
        why = std::string("cannot find the free space of the target: ") + std::strerror(errno);
        return false;
    }
    const std::uint64_t block = fileSystem.f_frsize != 0 ? fileSystem.f_frsize : fileSystem.f_bsize;
    std::uint64_t needed = 0;
    for (const auto& entry : entries)
    {
        const Member& member = *entry.second;
        if (member.type == '-')
            needed += (member.size + block - 1) / block * block;
        else if (member.type != 'h')
            needed += block;
    }
    const std::uint64_t free = static_cast<std::uint64_t>(fileSystem.f_bavail) * block;
    if (needed > free)
    {
        why = "the package does not fit: it unpacks to " + std::to_string(needed) +
              " bytes, and the target's file system has " + std::to_string(free) + " bytes free";
        return false;
    }
    // The staging folder takes an entry too. A file system that does not
    // count its entries has f_files 0.
    const std::uint64_t items = entries.size() + 1;
    if (fileSystem.f_files != 0 && items > fileSystem.f_favail)
    {
        why = "the package does not fit: it holds " + std::to_string(items) +
              " entries, and the target's file system has room for " + std::to_string(fileSystem.f_favail) +
              " more";
        return false;
    }
    return true;
}

} // namespace PackageInstaller
} // namespace Norvale
