/*
 * Writes a whole buffer to a descriptor, looping over short writes and retrying interrupted ones;
 * false on any other error or a zero-byte write.
 */
#include "basictools/platform/Descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace Norvale
{
namespace Platform
{

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t wrote = write(fd, data, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

} // namespace Platform
} // namespace Norvale
