#pragma once

// Writing through a file descriptor, for code that works below the standard
// streams (the helper's reader child, the installer's copies). Safe to call
// between fork and exit: it uses nothing but the system call. Any thread.

#include <cstddef>

namespace Norvale
{
namespace Platform
{

// Writes all `size` bytes, again after an interrupted or partial write.
// False when the system refuses (errno tells why) or writes nothing.
bool WriteAll(int fd, const char* data, std::size_t size);

} // namespace Platform
} // namespace Norvale
