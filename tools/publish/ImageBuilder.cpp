#include "tools/publish/ImageBuilder.h"

#include "basictools/stlutils.h"

#include "basictools/platform/Process.h"
#include "tools/publish/PublishText.h"
#include "tools/publish/TreeWriter.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Publish
{

// The time the image and the package's signature carry: SOURCE_DATE_EPOCH
// when the build sets one (the convention of reproducible builds), otherwise
// the package file's modification time.
std::time_t PackageTime(const fs::path& package)
{
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"))
    {
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(epoch, &end, 10);
        if (errno == 0 && end != epoch && *end == '\0' && value >= 0 && value <= 0xffffffffLL)
            return static_cast<std::time_t>(value);
    }
    boost::system::error_code error;
    const std::time_t modified = fs::last_write_time(package, error);
    return error || modified < 0 ? 0 : modified;
}

ScratchFolder::~ScratchFolder()
{
    if (!mPath.empty())
    {
        boost::system::error_code ignored;
        fs::remove_all(mPath, ignored);
    }
}

bool ScratchFolder::Create(const std::string& name, const std::string& purpose, std::string& problem)
{
    std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
    if (mkdtemp(&pattern[0]) == nullptr)
    {
        problem = "cannot make a temporary folder for " + purpose + ": " + std::string(std::strerror(errno));
        return false;
    }
    mPath = pattern;
    return true;
}

bool BuildImage(const Release& release, const Plan& plan, const fs::path& image, const fs::path& part,
                std::string& problem)
{
    return BuildImage(release, plan, release.package, "", image, part, problem);
}

bool BuildImage(const Release& release, const Plan& plan, const fs::path& source, const std::string& from,
                const fs::path& image, const fs::path& part, std::string& problem)
{
    ScratchFolder scratch;
    if (!scratch.Create("publish-image", "the disk image", problem))
        return false;
    const fs::path content = scratch.Path() / "content";
    fs::create_directory(content);
    // Readable by the user who mounts the image, whatever this umask is.
    fs::permissions(content, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exe |
                                 fs::perms::others_read | fs::perms::others_exe);
    // A delta's package goes in under the full package's name, so that the
    // updater finds it as it finds the full one.
    const fs::path package = content / release.package.filename();
    const std::time_t when = PackageTime(release.package);
    fs::copy_file(source, package);
    fs::permissions(package, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
    // The package's signature says which product and version it is, as the
    // installer's does, and a delta's the version it applies to; and its
    // size, so that the helper copies no more than that.
    Signing::SignOptions signing;
    signing.trustedComment = Signing::WithSignedSize(
        from.empty() ? Signing::ReleaseTrustedComment(package.filename().string(), signing.prehashed, when,
                                                      release.sku, release.version)
                     : Signing::DeltaTrustedComment(package.filename().string(), signing.prehashed, when,
                                                    release.sku, release.version, from),
        fs::file_size(package));
    std::string signature;
    if (!Signing::SignFile(package, plan.secretKey, signing, signature, problem) ||
        !WriteFileAtomically(SignatureFileOf(package), signature, problem))
        return false;

    boost::system::error_code ignored;
    fs::remove(part, ignored);
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    Platform::SpawnOptions options;
    options.stdinFd = devNull;
    options.stdoutFd = devNull;
    const int status = Platform::Run({plan.imageTool, content.string(), part.string(), "-noappend",
                                      "-all-root", "-no-xattrs", "-quiet", "-no-progress", "-mkfs-time",
                                      std::to_string(when), "-all-time", std::to_string(when)},
                                     options);
    if (devNull >= 0)
        close(devNull);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        fs::remove(part, ignored);
        problem = "mksquashfs could not build the disk image " + stlutils::quoted(image.string()) + " (" +
                  Platform::DescribeWaitStatus(status) + ")";
        return false;
    }
    return true;
}

} // namespace Publish
} // namespace Norvale
