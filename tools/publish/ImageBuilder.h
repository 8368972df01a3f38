#pragma once

// Building the disk image around a package (--package). Single-threaded;
// used by the publish command only.

#include "tools/publish/Publish.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace Norvale
{
namespace Publish
{

// The disk image a vendor need not know about: a squashfs image holding at
// its top level the package and its signature, owned by root, built by
// mksquashfs as an argument vector with a clean environment into `part`,
// which the caller puts in place as `image`. The image is reproducible: its
// times, and the time in the package's signature, are those of the package
// file (or SOURCE_DATE_EPOCH when it is set), so the same package gives the
// same image, byte for byte, and a retried release step publishes nothing new.
bool BuildImage(const Release& release, const Plan& plan, const boost::filesystem::path& image,
                const boost::filesystem::path& part, std::string& problem);

} // namespace Publish
} // namespace Norvale
