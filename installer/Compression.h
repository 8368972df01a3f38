#pragma once

// The package's compression, read from its first bytes as the tar option that
// unpacks it. The installer is single-threaded, and the helper lists packages
// with it from its install worker, one at a time; nothing here is shared.

#include <string>

namespace Norvale
{
namespace PackageInstaller
{

// "--gzip", "--bzip2", "--xz" or "--zstd" for a package (open as `fd`) so
// compressed; empty for a plain tar archive or anything else.
std::string CompressionOption(int fd);

} // namespace PackageInstaller
} // namespace Norvale
