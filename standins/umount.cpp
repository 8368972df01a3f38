// Linux stand-in of the unmount command the updater runs through the shell:
//
//   umount [--mount-base DIR] -f MOUNTPOINT
//
// Unmounts the disk image mounted there by the hdiutil stand-in, makes sure
// its loop device is released, and removes the mount point. Exit status 0
// exactly when the image is unmounted and the mount point is gone. "-f" also
// detaches a busy volume lazily, as the macOS command forces it off.
//
// Only a mount point beneath the mount base is touched (the platform's, or the
// one given), wherever the path leads once its links are resolved: run as
// root, this tool must not become a way to unmount anything else.

#include "basictools/platform/Platform.h"
#include "basictools/platform/Process.h"
#include "standins/StandinMain.h"
#include "standins/StandinPaths.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace
{

namespace Platform = Norvale::Platform;
using Norvale::Standins::kFailed;
using Norvale::Standins::MakeAbsolute;

constexpr unsigned kLoopMajor = 7;
const Norvale::Standins::StandinMain kMain("umount", "usage: umount [--mount-base DIR] [-f] [--] MOUNTPOINT\n"
                                                     "       umount --help | --version\n");

// What the loop device behind a mount is attached to; empty when the device
// is not a loop device or is no longer attached.
std::string LoopBackingFile(dev_t device)
{
    if (major(device) != kLoopMajor)
        return std::string();
    std::ifstream in("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
                     "/loop/backing_file");
    std::string file;
    std::getline(in, file);
    return file;
}

// "/dev/loopN" of a loop device number (the minor is N only without
// partitions, so the kernel's own name is asked for).
std::string LoopNode(dev_t device)
{
    std::ifstream in("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
                     "/uevent");
    std::string line;
    while (std::getline(in, line))
    {
        if (line.compare(0, 8, "DEVNAME=") == 0)
            return "/dev/" + line.substr(8);
    }
    return "/dev/loop" + std::to_string(minor(device));
}

// mount(8) gives the loop device auto-clear, but the kernel may drop it a
// moment after the unmount, and a device set up without it would stay. Wait
// for the device to let go of the image; detach it when it still holds it.
void ReleaseLoopDevice(dev_t device, const std::string& backingFile, bool stillInUse)
{
    if (backingFile.empty())
        return;
    // A volume detached while busy keeps its device until the last file on it
    // is closed: waiting is pointless, and detaching now only marks the
    // device to go with that last close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(stillInUse ? 0 : 2);
    while (LoopBackingFile(device) == backingFile)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            const std::string node = LoopNode(device);
            const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ioctl(fd, LOOP_CLR_FD, 0) != 0)
                std::cerr << "umount: cannot release " << node << ": " << std::strerror(errno) << "\n";
            if (fd >= 0)
                close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A user's FUSE mount (squashfuse) is left through fusermount.
bool FuseUnmount(const std::string& mountPoint, bool lazy)
{
    const std::string fusermount = Platform::FindProgram(
        {"/usr/bin/fusermount3", "/bin/fusermount3", "/usr/bin/fusermount", "/bin/fusermount"});
    if (fusermount.empty())
        return false;
    if (lazy)
        return Platform::Run({fusermount, "-u", "-z", mountPoint}) == 0;
    return Platform::Run({fusermount, "-u", mountPoint}) == 0;
}

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

// The mount point as the kernel reaches it, when that lies strictly beneath
// the mount base; empty (and said why) otherwise.
std::string ResolveBeneath(const std::string& mountBase, const std::string& mountPoint)
{
    // Only a path that is not there is reported as missing: a folder that
    // cannot be entered (a user's FUSE mount is closed even to root unless
    // mounted with allow_root) is reported as what it is.
    const std::string base = RealPath(mountBase);
    if (base.empty())
    {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            std::cerr << "umount: the mount base " << mountBase << " does not exist\n";
        else
            std::cerr << "umount: the mount base " << mountBase << ": " << std::strerror(error) << "\n";
        return std::string();
    }
    const std::string resolved = RealPath(mountPoint);
    if (resolved.empty())
    {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            std::cerr << "umount: " << mountPoint << ": not a mounted folder\n";
        else
            std::cerr << "umount: " << mountPoint << ": " << std::strerror(error) << "\n";
        return std::string();
    }
    const std::string prefix = base == "/" ? base : base + "/";
    if (resolved.size() <= prefix.size() || resolved.compare(0, prefix.size(), prefix) != 0)
    {
        std::cerr << "umount: " << mountPoint << " is not beneath the mount base " << mountBase << "\n";
        return std::string();
    }
    return resolved;
}

int Unmount(const std::string& mountBase, const std::string& givenMountPoint, bool force)
{
    const std::string mountPoint = ResolveBeneath(mountBase, givenMountPoint);
    if (mountPoint.empty())
        return kFailed;
    // A link to a mounted folder is not a mount point of ours, even when it
    // leads back beneath the base.
    struct stat info
    {
    };
    if (lstat(givenMountPoint.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        lstat(mountPoint.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    {
        std::cerr << "umount: " << givenMountPoint << ": not a mounted folder\n";
        return kFailed;
    }
    const std::string backingFile = LoopBackingFile(info.st_dev);

    bool unmounted = umount2(mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0;
    bool lazily = false;
    if (!unmounted && errno == EBUSY && force)
        unmounted = lazily = umount2(mountPoint.c_str(), UMOUNT_NOFOLLOW | MNT_DETACH) == 0;
    if (!unmounted && errno == EPERM)
        unmounted = FuseUnmount(mountPoint, force);
    if (!unmounted)
    {
        std::cerr << "umount: " << mountPoint << ": " << std::strerror(errno) << "\n";
        return kFailed;
    }
    ReleaseLoopDevice(info.st_dev, backingFile, lazily);

    if (rmdir(mountPoint.c_str()) != 0)
    {
        std::cerr << "umount: " << mountPoint << " unmounted but not removed: " << std::strerror(errno)
                  << "\n";
        return kFailed;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bool force = false;
    int next = 1;
    std::string mountBase = Platform::Get().mountBase;
    for (; next < argc && argv[next][0] == '-'; ++next)
    {
        const std::string arg = argv[next];
        if (arg == "-f")
            force = true;
        else if (arg == "--mount-base" && next + 1 < argc && argv[next + 1][0] != '\0')
            mountBase = MakeAbsolute(argv[++next]);
        else if (arg == "--")
        {
            ++next;
            break;
        }
        else if (kMain.AnswerStandardOption(arg))
            return 0;
        else
            return kMain.RefuseUnknownOption(arg);
    }
    if (next + 1 != argc || argv[next][0] == '\0')
        return kMain.Usage();
    return Unmount(mountBase, MakeAbsolute(argv[next]), force);
}
