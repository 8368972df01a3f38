#pragma once

// Building the disk image around a package (--package). Single-threaded;
// used by the publish command only.

#include "tools/publish/Publish.h"

#include <boost/filesystem/path.hpp>

#include <ctime>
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

// The same around another package file `source` (a delta's), put in under the
// release's package name; with `from`, the package's signature is a delta's
// (Signing::DeltaTrustedComment).
bool BuildImage(const Release& release, const Plan& plan, const boost::filesystem::path& source,
                const std::string& from, const boost::filesystem::path& image,
                const boost::filesystem::path& part, std::string& problem);

// The time an image made from `package` carries (see BuildImage).
std::time_t PackageTime(const boost::filesystem::path& package);

// A fresh folder of this user's alone (mode 0700) under the temporary folder,
// removed with everything in it when the object goes.
class ScratchFolder
{
public:
    ScratchFolder() = default;
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // NAME-XXXXXX; false with the reason, which names the `purpose`.
    bool Create(const std::string& name, const std::string& purpose, std::string& problem);
    const boost::filesystem::path& Path() const { return mPath; }

private:
    boost::filesystem::path mPath;
};

} // namespace Publish
} // namespace Norvale
