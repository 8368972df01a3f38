#include "HelperRequest.h"

#include "HelperLog.h"
#include "logger/CLog.h"
#include "platform/PackagePath.h"
#include "platform/Process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Norvale
{
namespace Helper
{

const char* const kRunInstallerRequest = "run /usr/sbin/installer -verboseR -target / -pkg ";
const char* const kReplyOk = "ok";

namespace
{

const char* const kTag = LogTag::kHelper;
// Texts of the request (its path) are logged whole up to this length.
constexpr std::size_t kMaxLoggedText = 8192;

std::string Refuse(const std::string& why)
{
    Log()->buildLog(kTag, kLogWarning, "Refused: ", Printable(why, kMaxLoggedText));
    return "refused: " + why;
}

std::string Fail(const std::string& why)
{
    Log()->buildLog(kTag, kLogError, "Failed: ", Printable(why, kMaxLoggedText));
    return "failed: " + why;
}

std::string Resolve(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

// The file that an open descriptor really is, as the kernel names it.
std::string PathOfDescriptor(int fd)
{
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    return length <= 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

bool CopyAll(int from, int to)
{
    std::vector<char> buffer(1 << 16);
    while (true)
    {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        ssize_t done = 0;
        while (done < got)
        {
            const ssize_t put = write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            done += put;
        }
    }
}

// Closes a descriptor and removes the private copy when the request is done.
class Cleanup
{
public:
    ~Cleanup()
    {
        if (source >= 0)
            close(source);
        if (!copy.empty())
            unlink(copy.c_str());
        if (!folder.empty())
            rmdir(folder.c_str());
    }
    int source = -1;
    std::string copy;
    std::string folder;
};

} // namespace

std::string HandleRequest(const HelperConfig& config, const std::string& message)
{
    const std::string prefix = kRunInstallerRequest;
    if (message.compare(0, prefix.size(), prefix) != 0)
        return Refuse("not an allowed command");
    const std::string path = message.substr(prefix.size());
    // Absolute, so that it can never be read as an option of the installer.
    if (!Platform::IsPlainPackagePath(path) || path[0] != '/')
        return Refuse("the package path holds characters that are not allowed");

    // Links are followed first, so that a link in the mount base cannot lead
    // elsewhere; ".." is gone after this too.
    const std::string base = Resolve(config.mountBase);
    const std::string resolved = Resolve(path);
    if (base.empty() || resolved.empty())
        return Refuse("the package " + path + " does not exist");
    if (resolved.compare(0, base.size() + 1, base + "/") != 0)
        return Refuse("the package " + path + " is not under " + config.mountBase);

    Cleanup cleanup;
    // O_NONBLOCK: opening a FIFO must not hang the helper (it is refused below).
    cleanup.source = open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat info
    {
    };
    if (cleanup.source < 0 || fstat(cleanup.source, &info) != 0 || !S_ISREG(info.st_mode))
        return Refuse("the package " + path + " is not a regular file");
    // The name may have been swapped between the check and the open: what is
    // open must still be the checked file.
    if (PathOfDescriptor(cleanup.source) != resolved)
        return Refuse("the package " + path + " changed while it was checked");

    // The installer works on a copy that only root can write, so that nobody
    // can change the package while it is being installed.
    std::string folder = config.workDir + "/package-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
        return Fail(std::string("cannot make a folder in the work folder: ") + std::strerror(errno));
    cleanup.folder = folder;
    const std::string copy = folder + path.substr(path.rfind('/'));
    const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
        return Fail(std::string("cannot copy the package: ") + std::strerror(errno));
    cleanup.copy = copy;
    const bool copied = CopyAll(cleanup.source, out);
    struct stat written
    {
    };
    const bool complete = fstat(out, &written) == 0 && written.st_size == info.st_size;
    if (close(out) != 0 || !copied || !complete)
        return Fail("cannot copy the package " + path);

    const std::vector<std::string> argv = {config.installer,  "-verboseR", "-target",
                                           config.targetRoot, "-pkg",      copy};
    Log()->buildLog(kTag, kLogInfo, "Running ", config.installer, " on a copy of ",
                    Printable(path, kMaxLoggedText));
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Platform::SpawnOptions options;
    options.stdinFd = devNull;
    const int status = Platform::Run(argv, options);
    if (devNull >= 0)
        close(devNull);
    if (status != 0)
        return Fail("the installer " + Platform::DescribeWaitStatus(status));
    Log()->buildLog(kTag, kLogInfo, "Installed ", Printable(path, kMaxLoggedText));
    return kReplyOk;
}

} // namespace Helper
} // namespace Norvale
