// Linux stand-in of macOS's hdiutil, for the one form the updater uses:
//
//   hdiutil attach IMAGE -mountpoint MOUNTPOINT
//
// The "disk image" is a squashfs image. The mount point is created here (with
// any missing parent), the image is mounted read-only on it (a loop mount by
// mount(8) when run as root, squashfuse otherwise), and the mount point is
// removed again when mounting fails. Exit status 0 exactly when the image is
// mounted; then and only then does the mount point exist.
//
// A user's squashfuse mount is mounted with allow_root: the privileged helper
// runs as root, and a FUSE mount is closed to every other user, root
// included, unless it says otherwise. fusermount grants that option only when
// /etc/fuse.conf has user_allow_other, and a user can mount at all only when
// /dev/fuse is open to them; both are checked first, so that what is missing
// is said in so many words.

#include "basictools/platform/Process.h"
#include "standins/StandinMain.h"
#include "standins/StandinPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace
{

namespace Platform = Norvale::Platform;
using Norvale::Standins::kFailed;
using Norvale::Standins::MakeAbsolute;

const Norvale::Standins::StandinMain kMain("hdiutil", "usage: hdiutil attach IMAGE -mountpoint MOUNTPOINT\n"
                                                      "       hdiutil --help | --version\n");
const char* const kFuseDevice = "/dev/fuse";
const char* const kFuseConf = "/etc/fuse.conf";
const char* const kUserAllowOther = "user_allow_other";

std::string ParentOf(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == 0 || slash == std::string::npos)
        return "/";
    return path.substr(0, slash);
}

// mkdir -p for the folders above the mount point (the mount base need not
// exist before the first mount).
bool MakeParents(const std::string& directory)
{
    struct stat info
    {
    };
    if (stat(directory.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    if (directory == "/" || !MakeParents(ParentOf(directory)))
        return false;
    return mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST;
}

// A mounted file system has a device of its own.
bool IsMountPoint(const std::string& path)
{
    struct stat here
    {
    };
    struct stat parent
    {
    };
    return lstat(path.c_str(), &here) == 0 && S_ISDIR(here.st_mode) &&
           stat(ParentOf(path).c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
}

// Whether /etc/fuse.conf lets users mount for others, read as fusermount
// reads it: a line of its own once its comment is cut off and its blanks
// trimmed, ended by a newline (fusermount ignores a last line without one).
bool UsersMayMountForOthers()
{
    std::ifstream in(kFuseConf);
    std::string line;
    while (std::getline(in, line) && !in.eof())
    {
        line.erase(std::min(line.find('#'), line.size()));
        const std::string::size_type first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        if (line.substr(first, line.find_last_not_of(" \t\r") - first + 1) == kUserAllowOther)
            return true;
    }
    return false;
}

// What keeps this user from a squashfuse mount that root can read, or empty.
std::string WhyUserCannotMount()
{
    if (access(kFuseDevice, R_OK | W_OK) != 0)
    {
        const std::string why = std::strerror(errno);
        return std::string("this user cannot open ") + kFuseDevice + " (" + why +
               "): FUSE mounts by users need it open to them, as desktops have it (mode 0666)";
    }
    if (!UsersMayMountForOthers())
        return std::string("the privileged helper (root) can read a user's mount only with -o allow_root, "
                           "which needs the line ") +
               kUserAllowOther + " in " + kFuseConf + "; add it there (as root)";
    return std::string();
}

// Runs the mounting program; its wait status.
int Mount(const std::string& image, const std::string& mountPoint)
{
    if (geteuid() == 0)
    {
        const std::string mount =
            Platform::FindProgram({"/usr/bin/mount", "/bin/mount", "/usr/sbin/mount", "/sbin/mount"});
        if (mount.empty())
        {
            std::cerr << "hdiutil: mount(8) is not installed\n";
            return -1;
        }
        // mount(8) sets up the loop device with auto-clear, so unmounting
        // releases it again. Nothing on the image is executed or opened as
        // a device.
        return Platform::Run({mount, "-t", "squashfs", "-o", "loop,ro,nodev,nosuid", image, mountPoint});
    }
    const std::string squashfuse = Platform::FindProgram({"/usr/bin/squashfuse", "/bin/squashfuse"});
    if (squashfuse.empty())
    {
        std::cerr << "hdiutil: mounting a disk image needs root, or squashfuse for other users\n";
        return -1;
    }
    return Platform::Run({squashfuse, "-o", "ro,nodev,nosuid,allow_root", image, mountPoint});
}

int Attach(const std::string& imageArgument, const std::string& mountPointArgument)
{
    const std::string image = MakeAbsolute(imageArgument);
    const std::string mountPoint = MakeAbsolute(mountPointArgument);

    struct stat info
    {
    };
    const bool found = stat(image.c_str(), &info) == 0;
    const int statError = found ? 0 : errno;
    if (!found && statError != ENOENT && statError != ENOTDIR)
    {
        std::cerr << "hdiutil: attach failed - " << image << ": " << std::strerror(statError) << "\n";
        return kFailed;
    }
    if (!found || !S_ISREG(info.st_mode))
    {
        std::cerr << "hdiutil: attach failed - " << image << " is not a disk image file\n";
        return kFailed;
    }
    // Root's loop mount reads the image as root; squashfuse reads it as the
    // user, who must be able to.
    if (geteuid() != 0)
    {
        const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            const int openError = errno;
            std::cerr << "hdiutil: attach failed - " << image << ": " << std::strerror(openError) << "\n";
            return kFailed;
        }
        close(fd);
        const std::string missing = WhyUserCannotMount();
        if (!missing.empty())
        {
            std::cerr << "hdiutil: attach failed - " << missing << "\n";
            return kFailed;
        }
    }
    if (!MakeParents(ParentOf(mountPoint)))
    {
        std::cerr << "hdiutil: attach failed - cannot create the folder of " << mountPoint << ": "
                  << std::strerror(errno) << "\n";
        return kFailed;
    }
    // Mounting over an existing folder would hide what it holds, and it is not
    // ours to remove afterwards.
    if (mkdir(mountPoint.c_str(), 0755) != 0)
    {
        std::cerr << "hdiutil: attach failed - cannot create the mount point " << mountPoint << ": "
                  << std::strerror(errno) << "\n";
        return kFailed;
    }

    const int status = Mount(image, mountPoint);
    if (status != 0 || !IsMountPoint(mountPoint))
    {
        std::cerr << "hdiutil: attach failed - mounting " << image << " "
                  << Platform::DescribeWaitStatus(status) << "\n";
        rmdir(mountPoint.c_str());
        return kFailed;
    }
    std::cout << "attached " << image << " at " << mountPoint << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && kMain.AnswerStandardOption(argv[1]))
        return 0;
    // Only the one form is known; "-mountpoint" is its only option.
    for (int i = 1; i < argc; ++i)
    {
        if (argv[i][0] == '-' && std::string(argv[i]) != "-mountpoint")
            return kMain.RefuseUnknownOption(argv[i]);
    }
    if (argc != 5 || std::string(argv[1]) != "attach" || std::string(argv[3]) != "-mountpoint" ||
        argv[2][0] == '\0' || argv[4][0] == '\0')
        return kMain.Usage();
    return Attach(argv[2], argv[4]);
}
