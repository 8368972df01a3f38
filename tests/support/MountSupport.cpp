/*
 * Probes whether this machine can loop-mount squashfs, or let an unprivileged user mount an image
 * with squashfuse, by making a small image and really mounting it; the loop-mount verdict is
 * cached for the process. MountGuard cleans up by reading /proc/self/mountinfo and /sys/block for
 * anything under its folder, so it works whatever the test left behind. DesktopFuseSettings takes
 * a machine-wide flock, records the state of /dev/fuse and /etc/fuse.conf, then changes them, and
 * its destructor puts the record back before the lock is dropped. TestUser and ProgramsForUser
 * together let a root test run the build's programs as another user through setpriv.
 */
#include "tests/support/MountSupport.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <linux/loop.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

namespace testsupport
{

namespace
{

std::string Canonical(const fs::path& path)
{
    boost::system::error_code error;
    // weakly_canonical resolves symlinks in the part that exists, so a root given through a
    // symlinked folder compares equal to the resolved paths the kernel lists; on error the path is
    // used as given.
    const fs::path canonical = fs::weakly_canonical(path, error);
    return (error ? path : canonical).string();
}

bool IsInside(const std::string& path, const std::string& root)
{
    // Strictly inside: the root itself does not count, and the '/' check excludes a sibling that
    // shares a prefix, e.g. root "/tmp/a" matches "/tmp/a/mnt" but not "/tmp/ab".
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// Mount points in /proc/self/mountinfo have blanks, tabs, newlines and
// backslashes written as octal escapes.
std::string Unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // An escape is a backslash and three octal digits, and the i + 3 bound keeps all three
        // within the text. Example: "a\040b" decodes "040" as 32, a blank, giving "a b", and i
        // then skips the three digits.
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))
        {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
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
        // Only executability is checked, and the first candidate that passes wins; an empty result
        // means none did.
        if (access(candidate, X_OK) == 0)
            return candidate;
    }
    return std::string();
}

// A probe image in `dir` (probe.img, holding one file) and an empty mount
// point mnt; empty, or why the image could not be made.
std::string MakeProbe(const TempDir& dir)
{
    fs::create_directories(dir / "content");
    fs::create_directories(dir / "mnt");
    WriteFile(dir / "content" / "probe", "probe");
    const std::string imageError = MakeImage(dir / "content", dir / "probe.img");
    // An empty result means success and is passed through as is; only a failure gets the prefix.
    return imageError.empty() ? imageError : "mksquashfs cannot make an image here: " + imageError;
}

std::string FindReason()
{
    // The cheap checks come first, so the real mount is tried only when root, mksquashfs and mount
    // are all present.
    if (geteuid() != 0)
        return "mounting disk images needs root (loop mounts), and these tests do not run as root";
    if (FirstExisting({"/usr/bin/mksquashfs"}).empty())
        return "mksquashfs is not installed (package squashfs-tools)";
    const std::string mount = FirstExisting({"/usr/bin/mount", "/bin/mount"});
    if (mount.empty())
        return "mount(8) is not installed";
    TempDir dir;
    const std::string probeError = MakeProbe(dir);
    if (!probeError.empty())
        return probeError;
    // Declared after dir, so it is destroyed first and detaches the probe mount and its loop
    // device before the folder is removed.
    MountGuard guard(dir.Path());
    // A real read-only loop mount of the image just made; success is judged only by mount's exit
    // status.
    const ProcessResult result = RunProcess(
        {mount, "-t", "squashfs", "-o", "loop,ro", (dir / "probe.img").string(), (dir / "mnt").string()});
    if (result.exitStatus != 0)
        return "this machine cannot loop-mount a squashfs image: " + result.err;
    return std::string();
}

const char* const kFuseDevice = "/dev/fuse";
const char* const kFuseConf = "/etc/fuse.conf";
const char* const kAllowOther = "user_allow_other";

// Whether a line of fuse.conf sets user_allow_other as fusermount reads it:
// the comment cut off, blanks trimmed on both sides.
bool SetsAllowOther(std::string line)
{
    // Everything from the first '#' on is dropped before trimming, so "  user_allow_other  # x"
    // matches while "#user_allow_other" and "user_allow_others" do not; a blank or comment-only
    // line never matches.
    line = line.substr(0, line.find('#'));
    const std::string::size_type first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return false;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    return line == kAllowOther;
}

// fuse.conf with user_allow_other set or cleared, every other line kept.
std::string WithAllowOther(const std::string& conf, bool allow)
{
    std::string out;
    bool set = false;
    std::istringstream lines(conf);
    for (std::string line; std::getline(lines, line);)
    {
        if (SetsAllowOther(line))
        {
            // Clearing drops every such line; setting keeps only the first and drops any repeats.
            if (!allow || set)
                continue;
            set = true;
        }
        out += line + "\n";
    }
    // With no such line in the file, setting appends one at the end.
    if (allow && !set)
        out += std::string(kAllowOther) + "\n";
    return out;
}

// Writes a file in place, so that its mode and owner stay.
bool Overwrite(const char* path, const std::string& bytes, mode_t modeIfNew)
{
    // O_TRUNC on an existing file keeps its inode, and with it the mode and owner; modeIfNew
    // applies only when the file has to be created, and O_NOFOLLOW refuses to write through a
    // symlink.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, modeIfNew);
    if (fd < 0)
        return false;
    bool written = true;
    for (std::size_t done = 0; written && done < bytes.size();)
    {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        // EINTR is retried, a short write continues where it stopped, and a zero write or any
        // other error ends the loop as a failure.
        written = wrote > 0 || (wrote < 0 && errno == EINTR);
        if (wrote > 0)
            done += static_cast<std::size_t>(wrote);
    }
    // A failing close counts as a failed write too.
    return close(fd) == 0 && written;
}

} // namespace

const char* const kFuseSettingsLock = "/run/lock/updater-fuse-settings.lock";

DesktopFuseSettings::DesktopFuseSettings(bool allowOther, mode_t deviceMode)
{
    if (geteuid() != 0)
    {
        mProblem = "changing /dev/fuse and /etc/fuse.conf needs root, and this test does not run as root";
        return;
    }
    // Made by root in the sticky /run/lock; one that somebody else made there
    // can still be opened for reading, which is all flock needs.
    mLockFd = open(kFuseSettingsLock, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (mLockFd < 0)
        mLockFd = open(kFuseSettingsLock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (mLockFd < 0 || flock(mLockFd, LOCK_EX) != 0)
    {
        mProblem = std::string("cannot lock ") + kFuseSettingsLock + ": " + std::strerror(errno);
        return;
    }

    struct stat device
    {
    };
    if (stat(kFuseDevice, &device) != 0 || !S_ISCHR(device.st_mode))
    {
        mProblem = "there is no FUSE device /dev/fuse here";
        return;
    }
    // Only the permission bits (with setuid, setgid and sticky) are kept, which is what chmod
    // takes back later.
    mDeviceMode = device.st_mode & 07777;
    struct stat conf
    {
    };
    // lstat rather than stat, so a symlink at this path fails the S_ISREG check instead of being
    // followed.
    if (lstat(kFuseConf, &conf) == 0)
    {
        if (!S_ISREG(conf.st_mode))
        {
            mProblem = std::string(kFuseConf) + " is not a regular file";
            return;
        }
        // When the file is missing this stays false, and Restore then deletes whatever the test
        // left at that path.
        mConfExisted = true;
        mConfBytes = ReadFile(kFuseConf);
        mConfMode = conf.st_mode & 07777;
        mConfOwner = conf.st_uid;
        mConfGroup = conf.st_gid;
    }
    else if (errno != ENOENT)
    {
        mProblem = std::string("cannot read ") + kFuseConf + ": " + std::strerror(errno);
        return;
    }
    // Set only once both the device mode and the file are recorded; each earlier return leaves it
    // false, so Restore changes nothing, while any problem from here on still gets restored by the
    // destructor.
    mSaved = true;

    // The device is changed before the file; when its chmod fails the file is not written, though
    // Restore still writes the saved bytes back.
    if (chmod(kFuseDevice, deviceMode) != 0)
        mProblem = std::string("cannot change the mode of /dev/fuse: ") + std::strerror(errno);
    else if (!Overwrite(kFuseConf, WithAllowOther(mConfBytes, allowOther), 0644))
        mProblem = std::string("cannot write ") + kFuseConf + ": " + std::strerror(errno);
}

DesktopFuseSettings::~DesktopFuseSettings()
{
    // Restoring before closing the lock file keeps the changed settings from the next holder,
    // since closing the descriptor releases the flock.
    Restore();
    if (mLockFd >= 0)
        close(mLockFd);
}

void DesktopFuseSettings::Restore()
{
    if (!mSaved)
        return;
    chmod(kFuseDevice, mDeviceMode);
    if (!mConfExisted)
    {
        unlink(kFuseConf);
        return;
    }
    // The saved mode is passed for the case where the test deleted the file; the chown and chmod
    // after it set the owner and the exact mode, which creation alone would leave to root and the
    // umask.
    Overwrite(kFuseConf, mConfBytes, mConfMode);
    if (chown(kFuseConf, mConfOwner, mConfGroup) != 0 || chmod(kFuseConf, mConfMode) != 0)
        ADD_FAILURE() << "cannot put back the owner and mode of " << kFuseConf << ": "
                      << std::strerror(errno);
}

std::vector<std::string> TestUser::Command(const std::vector<std::string>& argv) const
{
    // Example: uid 1000 and gid 1000 give setpriv --reuid=1000 --regid=1000 --clear-groups --
    // followed by argv, so the program keeps none of root's supplementary groups and "--" keeps
    // argv's options away from setpriv.
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                        "--regid=" + std::to_string(gid), "--clear-groups", "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

TestUser FindTestUser(const std::string& name)
{
    TestUser user;
    user.name = name;
    const passwd* entry = getpwnam(name.c_str());
    // Only the first problem is kept, checked in this order: no such user, a root user, then no
    // setpriv.
    if (entry == nullptr)
        user.problem = "there is no user " + name + " on this machine";
    else if (entry->pw_uid == 0)
        user.problem = "the user " + name + " is root";
    else if (access("/usr/bin/setpriv", X_OK) != 0)
        user.problem = "/usr/bin/setpriv is not installed (package util-linux)";
    // uid and gid are filled whenever the user exists, even when a problem was found, as for a
    // user with uid 0.
    if (entry != nullptr)
    {
        user.uid = entry->pw_uid;
        user.gid = entry->pw_gid;
    }
    return user;
}

std::string UserFuseMountUnavailableReason(const TestUser& user)
{
    if (!user.problem.empty())
        return user.problem;
    const std::string squashfuse = FirstExisting({"/usr/bin/squashfuse"});
    if (squashfuse.empty())
        return "squashfuse is not installed";
    const std::string fusermount = FirstExisting({"/usr/bin/fusermount3", "/bin/fusermount3"});
    if (fusermount.empty())
        return "fusermount3 is not installed (package fuse3)";
    TempDir dir;
    const std::string probeError = MakeProbe(dir);
    if (!probeError.empty())
        return probeError;
    // The folder is opened to others so the user can reach mnt, and mnt is handed to the user, who
    // then owns the mount point squashfuse mounts on.
    if (chmod(dir.Path().c_str(), 0755) != 0 || chown((dir / "mnt").c_str(), user.uid, user.gid) != 0)
        return std::string("cannot prepare a mount point for ") + user.name + ": " + std::strerror(errno);
    // Declared after dir, so a probe mount that fusermount did not remove is still detached before
    // the folder goes.
    MountGuard guard(dir.Path());
    const ProcessResult mounted = RunProcess(
        user.Command({squashfuse, "-o", "ro", (dir / "probe.img").string(), (dir / "mnt").string()}));
    // Only the mount is judged; the unmount after it is not checked, and the guard covers whatever
    // it leaves.
    if (mounted.exitStatus != 0)
        return "squashfuse cannot mount as " + user.name + " here: " + mounted.err;
    RunProcess(user.Command({fusermount, "-u", (dir / "mnt").string()}));
    return std::string();
}

const std::string& MountUnavailableReason()
{
    // A function-local static, so the probe runs on the first call only and every later call
    // returns the same text.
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
        // The fifth field of a mountinfo line is the mount point; the four before it are read only
        // to be skipped.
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
    // An error opening or walking /sys/block ends the walk, and the devices found so far are
    // returned.
    for (fs::directory_iterator it("/sys/block", error), end; !error && it != end; it.increment(error))
    {
        const std::string name = it->path().filename().string();
        if (name.compare(0, 4, "loop") != 0)
            continue;
        std::ifstream in((it->path() / "loop" / "backing_file").string());
        std::string backing;
        // A device whose backing_file cannot be read is skipped.
        if (std::getline(in, backing) && IsInside(backing, canonicalRoot))
            devices.push_back("/dev/" + name);
    }
    return devices;
}

MountGuard::~MountGuard()
{
    std::vector<std::string> mounts = MountsUnder(mRoot);
    // Longest first: a nested mount's path is longer than that of the mount it lies in, so
    // children are detached before their parents, and MNT_DETACH detaches even a busy mount.
    std::sort(mounts.begin(), mounts.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& mountPoint : mounts)
        umount2(mountPoint.c_str(), MNT_DETACH);
    for (const std::string& device : LoopDevicesUnder(mRoot))
    {
        const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
        {
            // Mounts go first so the loop devices are no longer in use; LOOP_CLR_FD then releases
            // each, with errors ignored.
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
        }
    }
}

std::string MakeImage(const fs::path& folder, const fs::path& image)
{
    // -noappend replaces an existing image, -all-root makes every file root's, and -quiet with
    // -no-progress keep the output to errors.
    const ProcessResult result =
        RunProcess({"/usr/bin/mksquashfs", folder.string(), image.string(), "-noappend", "-quiet",
                    "-no-progress", "-all-root", "-no-xattrs"});
    if (result.exitStatus == 0)
        return std::string();
    // When mksquashfs fails with nothing on stderr, its stdout is returned with a note, so a
    // failure never yields an empty text.
    return result.err.empty() ? result.out + " (no error output)" : result.err;
}

std::string RunTar(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {FirstExisting({"/usr/bin/tar", "/bin/tar"})};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = RunProcess(argv);
    if (result.exitStatus == 0)
        return std::string();
    return "tar exited with " + std::to_string(result.exitStatus) + ": " + result.err;
}

fs::path Standin(const std::string& name)
{
    // Example: a BinaryDir of /build/bin gives /build/libexec/updater/name.
    return BinaryDir().parent_path() / "libexec" / "updater" / name;
}

void WriteScript(const fs::path& path, const std::string& body)
{
    WriteFile(path, "#!/bin/sh\n" + body);
    // Mode 0755, so any user can run the script.
    fs::permissions(path, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
}

ProgramsForUser::ProgramsForUser(const std::vector<std::string>& programs,
                                 const std::vector<std::string>& standins)
{
    // The temporary folder is opened to others so a user without root's rights can reach the
    // copies; a failure is recorded, but the copies are still made.
    if (chmod(mDir.Path().c_str(), 0755) != 0)
        mProblem = "cannot open " + mDir.Path().string() + " to others: " + std::strerror(errno);
    for (const std::string& name : programs)
        Copy(BinaryDir() / name, Program(name));
    for (const std::string& name : standins)
        Copy(testsupport::Standin(name), Standin(name));
}

fs::path ProgramsForUser::Program(const std::string& name) const
{
    return mDir / "bin" / name;
}

fs::path ProgramsForUser::Standin(const std::string& name) const
{
    return mDir.Path() / "libexec" / "updater" / name;
}

void ProgramsForUser::Copy(const fs::path& from, const fs::path& to)
{
    boost::system::error_code error;
    fs::create_directories(to.parent_path(), error);
    if (!error)
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error)
    {
        // Problems accumulate one per line, and a failed copy does not stop the others.
        mProblem += "cannot copy " + from.string() + " to " + to.string() + ": " + error.message() + "\n";
        return;
    }
    for (fs::path folder = to.parent_path(); folder != mDir.Path(); folder = folder.parent_path())
        chmod(folder.c_str(), 0755);
    if (chmod(to.c_str(), 0755) != 0)
        mProblem += "cannot make " + to.string() + " mode 0755: " + std::strerror(errno) + "\n";
}

} // namespace testsupport
