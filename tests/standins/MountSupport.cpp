#include "MountSupport.h"

#include "TestSupport.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

namespace testsupport
{

namespace
{

std::string Canonical(const fs::path& path)
{
    // weakly_canonical resolves links in the part of the path that exists and keeps the rest as
    // written. On any error the path is used unchanged.
    boost::system::error_code error;
    const fs::path canonical = fs::weakly_canonical(path, error);
    return (error ? path : canonical).string();
}

bool IsInside(const std::string& path, const std::string& root)
{
    // Only paths strictly below root match. For root "/t/a", "/t/a/b" matches, but "/t/a" itself
    // and "/t/ab" do not.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Mount points in /proc/self/mountinfo have blanks, tabs, newlines and
// backslashes written as octal escapes.
std::string Unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // A backslash needs three more characters and a digit after it. For example, "a\040b"
        // becomes "a b", because octal 40 is 32, a blank.
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))
        {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
            // Moves to the last of the three digits, and the loop's ++i then steps past it.
            i += 3;
        }
        else
        {
            out += text[i];
        }
    }
    return out;
}

std::string FirstExisting(std::initializer_list<const char*> candidates)
{
    for (const char* candidate : candidates)
    {
        // The first candidate this process may execute wins, and the result is empty when there is
        // none.
        if (access(candidate, X_OK) == 0)
            return candidate;
    }
    return std::string();
}

std::string FindReason()
{
    // The checks run cheapest first, and the first one that fails is the reason returned.
    if (geteuid() != 0)
        return "mounting disk images needs root (loop mounts), and these tests do not run as root";
    if (FirstExisting({"/usr/bin/mksquashfs"}).empty())
        return "mksquashfs is not installed (package squashfs-tools)";
    const std::string mount = FirstExisting({"/usr/bin/mount", "/bin/mount"});
    if (mount.empty())
        return "mount(8) is not installed";
    // dir is declared before guard, so the guard's destructor detaches the probe mount and its
    // loop device before dir deletes the folder.
    TempDir dir;
    fs::create_directories(dir / "content");
    WriteFile(dir / "content" / "probe", "probe");
    const std::string imageError = MakeImage(dir / "content", dir / "probe.img");
    if (!imageError.empty())
        return "mksquashfs cannot make an image here: " + imageError;
    fs::create_directories(dir / "mnt");
    MountGuard guard(dir.Path());
    const ProcessResult result = RunProcess(
        {mount, "-t", "squashfs", "-o", "loop,ro", (dir / "probe.img").string(), (dir / "mnt").string()});
    if (result.exitStatus != 0)
        return "this machine cannot loop-mount a squashfs image: " + result.err;
    return std::string();
}

} // namespace

const std::string& MountUnavailableReason()
{
    // A function-local static: FindReason runs on the first call only, and every later call
    // returns the cached text.
    static const std::string reason = FindReason();
    return reason;
}

std::vector<std::string> MountsUnder(const fs::path& root)
{
    const std::string canonicalRoot = Canonical(root);
    std::vector<std::string> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string id, parent, device, source, mountPoint;
        // Of the first five whitespace-separated fields only the fifth, the mount point, is used.
        // The field read into source is the mount's root within its file system.
        fields >> id >> parent >> device >> source >> mountPoint;
        mountPoint = Unescape(mountPoint);
        if (IsInside(mountPoint, canonicalRoot))
            mounts.push_back(mountPoint);
    }
    return mounts;
}

std::vector<std::string> LoopDevicesUnder(const fs::path& root)
{
    const std::string canonicalRoot = Canonical(root);
    std::vector<std::string> devices;
    boost::system::error_code error;
    // Iteration stops quietly at the first error and returns the devices found up to then.
    for (fs::directory_iterator it("/sys/block", error), end; !error && it != end; it.increment(error))
    {
        const std::string name = it->path().filename().string();
        // Only entries whose names start with "loop" are looked at, and a device with no readable
        // backing_file line is skipped.
        if (name.compare(0, 4, "loop") != 0)
            continue;
        std::ifstream in((it->path() / "loop" / "backing_file").string());
        std::string backing;
        if (std::getline(in, backing) && IsInside(backing, canonicalRoot))
            devices.push_back("/dev/" + name);
    }
    return devices;
}

MountGuard::~MountGuard()
{
    std::vector<std::string> mounts = MountsUnder(mRoot);
    // Longest path first, so a mount nested inside another is detached before the mount that holds
    // it.
    std::sort(mounts.begin(), mounts.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& mountPoint : mounts)
        umount2(mountPoint.c_str(), MNT_DETACH);
    for (const std::string& device : LoopDevicesUnder(mRoot))
    {
        const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
        {
            // LOOP_CLR_FD unbinds the device from its backing file. The result is not checked, so
            // every device found is tried.
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
        }
    }
}

std::string MakeImage(const fs::path& folder, const fs::path& image)
{
    const ProcessResult result =
        RunProcess({"/usr/bin/mksquashfs", folder.string(), image.string(), "-noappend", "-quiet",
                    "-no-progress", "-all-root", "-no-xattrs"});
    if (result.exitStatus == 0)
        return std::string();
    // When mksquashfs wrote no error text, its standard output is returned instead, marked as
    // such.
    return result.err.empty() ? result.out + " (no error output)" : result.err;
}

std::string RunTar(const std::vector<std::string>& arguments)
{
    // tar is searched for in /usr/bin first, then in /bin.
    std::vector<std::string> argv = {FirstExisting({"/usr/bin/tar", "/bin/tar"})};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = RunProcess(argv);
    if (result.exitStatus == 0)
        return std::string();
    return "tar exited with " + std::to_string(result.exitStatus) + ": " + result.err;
}

fs::path Standin(const std::string& name)
{
    return BinaryDir().parent_path() / "libexec" / "updater" / name;
}

void WriteScript(const fs::path& path, const std::string& body)
{
    // The "#!/bin/sh" line is prepended, so callers pass only the commands.
    WriteFile(path, "#!/bin/sh\n" + body);
    // Gives mode 0755: all rights for the owner, and read and execute for group and others.
    fs::permissions(path, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
}

} // namespace testsupport
