// The stand-ins of the install run's tools, run as the library runs them:
// hdiutil and umount on real squashfs images and loop mounts, open with a
// recording handler, installer on real tar packages.

#include "tests/standins/MountSupport.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

namespace fs = boost::filesystem;
using namespace testsupport;

namespace
{

class StandinTest : public ::testing::Test
{
protected:
    ProcessResult Tool(const std::string& name, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& extraEnv = {})
    {
        std::vector<std::string> argv = {Standin(name).string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunProcess(argv, extraEnv);
    }

    TempDir mDir;
    // Must be declared after mDir. Members are destroyed in reverse order, so the guard unmounts
    // and frees loop devices before the TempDir deletes the folder.
    MountGuard mGuard{mDir.Path()};
};

// ---- hdiutil and umount ----------------------------------------------------

class MountToolTest : public StandinTest
{
protected:
    // Skips the test with the cached reason when loop mounts are impossible here. Otherwise it
    // builds a squashfs image with two files, one of them with a blank in its name.
    void SetUp() override
    {
        if (!MountUnavailableReason().empty())
            GTEST_SKIP() << "cannot mount disk images here: " << MountUnavailableReason();
        fs::create_directories(mDir / "content");
        WriteFile(mDir / "content" / "Product.pkg", "the package");
        WriteFile(mDir / "content" / "Read Me.txt", "read me");
        ASSERT_EQ("", MakeImage(mDir / "content", mImage));
    }

    // The unmount exactly as the library runs it: through the shell, the
    // mount point in double quotes; the mount base is the test's own.
    ProcessResult ShellUnmount(const fs::path& mountPoint)
    {
        return RunProcess({"/bin/sh", "-c",
                           Standin("umount").string() + " --mount-base \"" + mBase.string() + "\" -f \"" +
                               mountPoint.string() + "\""});
    }

    // The blank and the ampersand in this name show up any unquoted use of the image path.
    fs::path mImage = mDir / "Disk image & co.dmg";
    fs::path mBase = mDir / "Volume base";
    // Left absent on purpose: attach creates it and refuses one that already exists, and a
    // successful umount removes it again.
    fs::path mMountPoint = mBase / "updatemanager";
};

TEST_F(MountToolTest, AttachMountsReadOnlyAndUmountLeavesNothing)
{
    const ProcessResult attach =
        Tool("hdiutil", {"attach", mImage.string(), "-mountpoint", mMountPoint.string()});
    ASSERT_EQ(0, attach.exitStatus) << attach.err;

    // Exactly one mount and exactly one loop device lie inside the test's folder after the attach.
    EXPECT_EQ(std::vector<std::string>{mMountPoint.string()}, MountsUnder(mDir.Path()));
    EXPECT_EQ(1u, LoopDevicesUnder(mDir.Path()).size());
    EXPECT_EQ("the package", ReadFile(mMountPoint / "Product.pkg"));
    // Creating a file inside the mount must fail with EROFS, which shows that the read-only mount
    // reached the kernel.
    const int fd = open((mMountPoint / "new").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(EROFS, errno);

    // Goes through the shell, quoting paths as the library does, and then checks that the mount
    // point folder is gone as well.
    const ProcessResult detach = ShellUnmount(mMountPoint);
    EXPECT_EQ(0, detach.exitStatus) << detach.err;
    EXPECT_FALSE(fs::exists(mMountPoint));
    EXPECT_TRUE(MountsUnder(mDir.Path()).empty());
    // Released when umount returns, not some time later.
    EXPECT_TRUE(LoopDevicesUnder(mDir.Path()).empty());
}

TEST_F(MountToolTest, FailedAttachLeavesNoMountPointAndNoLoopDevice)
{
    WriteFile(mDir / "not an image.dmg", "this is no squashfs image");
    fs::create_directories(mDir / "folder.dmg");
    const struct
    {
        std::string what;
        fs::path image;
    } cases[] = {
        {"not an image", mDir / "not an image.dmg"},
        {"missing image", mDir / "missing.dmg"},
        {"a folder", mDir / "folder.dmg"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ProcessResult attach =
            Tool("hdiutil", {"attach", c.image.string(), "-mountpoint", mMountPoint.string()});
        EXPECT_EQ(1, attach.exitStatus);
        EXPECT_FALSE(attach.err.empty());
        EXPECT_FALSE(fs::exists(mMountPoint));
        EXPECT_TRUE(MountsUnder(mDir.Path()).empty());
        // The loop device check here goes through WaitFor, unlike the check right after umount in
        // the previous test.
        EXPECT_TRUE(WaitFor([&] { return LoopDevicesUnder(mDir.Path()).empty(); }));
    }
}

TEST_F(MountToolTest, AttachRefusesAnExistingMountPointAndLeavesIt)
{
    // A folder that already exists, with a file in it, must survive the refused attach untouched.
    fs::create_directories(mMountPoint);
    WriteFile(mMountPoint / "kept", "kept");

    const ProcessResult attach =
        Tool("hdiutil", {"attach", mImage.string(), "-mountpoint", mMountPoint.string()});
    EXPECT_EQ(1, attach.exitStatus);
    EXPECT_TRUE(MountsUnder(mDir.Path()).empty());
    EXPECT_EQ("kept", ReadFile(mMountPoint / "kept"));
}

TEST_F(StandinTest, MountToolsRejectWrongCommandLines)
{
    // These locals hide the fixture's names. Nothing is created, so each command line fails before
    // any file is touched.
    const fs::path mImage = mDir / "image.dmg";
    const fs::path mMountPoint = mDir / "mp";
    // No subcommand, attach without -mountpoint, a detach, -mountpoint without a value, and an
    // unknown option. Each one must exit 2, the usage error, not 1.
    const std::vector<std::vector<std::string>> hdiutil = {
        {},
        {"attach", mImage.string()},
        {"detach", mMountPoint.string()},
        {"attach", mImage.string(), "-mountpoint"},
        {"attach", mImage.string(), "-readonly", mMountPoint.string()},
    };
    for (const auto& arguments : hdiutil)
        EXPECT_EQ(2, Tool("hdiutil", arguments).exitStatus);
    EXPECT_EQ(2, Tool("umount", {}).exitStatus);
    // umount accepts one mount point. Nothing at all, or two paths after -f, is a usage error.
    EXPECT_EQ(2, Tool("umount", {"-f", "a", "b"}).exitStatus);
    EXPECT_FALSE(fs::exists(mMountPoint));
}

TEST_F(MountToolTest, UmountFailsWhereNothingIsMounted)
{
    // Nothing at all at the mount point is a failure with status 1, not a usage error.
    EXPECT_EQ(1, ShellUnmount(mMountPoint).exitStatus);

    // A plain folder is not unmounted, and not removed either.
    fs::create_directories(mMountPoint);
    // The plain folder must still exist after the failed unmount.
    EXPECT_EQ(1, ShellUnmount(mMountPoint).exitStatus);
    EXPECT_TRUE(fs::is_directory(mMountPoint));
}

TEST_F(MountToolTest, ForcedUmountDetachesABusyVolume)
{
    ASSERT_EQ(0,
              Tool("hdiutil", {"attach", mImage.string(), "-mountpoint", mMountPoint.string()}).exitStatus);
    // A file held open inside the volume keeps the volume busy.
    const int busy = open((mMountPoint / "Product.pkg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);

    // Without -f a busy volume stays.
    EXPECT_EQ(1, Tool("umount", {"--mount-base", mBase.string(), mMountPoint.string()}).exitStatus);
    EXPECT_EQ(1u, MountsUnder(mDir.Path()).size());

    // ShellUnmount passes -f, and with it the busy volume is detached and its mount point removed.
    EXPECT_EQ(0, ShellUnmount(mMountPoint).exitStatus);
    EXPECT_FALSE(fs::exists(mMountPoint));
    EXPECT_TRUE(MountsUnder(mDir.Path()).empty());
    char byte = 0;
    // The volume was detached without cutting off the open file: reading through the old
    // descriptor still returns one byte.
    EXPECT_EQ(1, read(busy, &byte, 1));
    close(busy);
    // The loop device is waited for, since the busy file was closed only on the line before.
    EXPECT_TRUE(WaitFor([&] { return LoopDevicesUnder(mDir.Path()).empty(); }));
}

// Run as root, the stand-in could unmount anything: it keeps to the mount
// base, wherever the path it is given leads once its links are resolved.
TEST_F(MountToolTest, UmountLeavesEveryMountOutsideItsBase)
{
    const fs::path elsewhere = mDir / "elsewhere";
    const fs::path otherBase = mDir / "other base";
    for (const fs::path& folder : {elsewhere, otherBase, mMountPoint})
        fs::create_directories(folder);
    for (const fs::path& folder : {elsewhere, otherBase})
    {
        // Each outside folder gets its own tmpfs with a file called kept. An unmount that wrongly
        // went through would show up as that file vanishing.
        const ProcessResult mount =
            RunProcess({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder.string()});
        ASSERT_EQ(0, mount.exitStatus) << mount.err;
        WriteFile(folder / "kept", "kept");
    }
    // base/link points straight at elsewhere. base/up points back at the test's folder, so
    // base/up/elsewhere reaches elsewhere from inside the base.
    fs::create_symlink(elsewhere, mBase / "link");
    fs::create_symlink(mDir.Path(), mBase / "up");
    // In each case the path resolves to a mount outside the base given, outside the platform's
    // base when none is given, or to the base itself. Every case must exit 1 and leave the mount's
    // file readable.
    const struct
    {
        const char* name;
        std::vector<std::string> arguments;
        fs::path mount;
    } cases[] = {
        {"outside the platform's base", {"-f", elsewhere.string()}, elsewhere},
        {"outside the given base", {"--mount-base", mBase.string(), "-f", elsewhere.string()}, elsewhere},
        {"climbing out with ..",
         {"--mount-base", mBase.string(), "-f", (mMountPoint / ".." / ".." / "elsewhere").string()},
         elsewhere},
        {"a link in the base", {"--mount-base", mBase.string(), "-f", (mBase / "link").string()}, elsewhere},
        {"through a linked folder in the base",
         {"--mount-base", mBase.string(), "-f", (mBase / "up" / "elsewhere").string()},
         elsewhere},
        {"the base itself", {"--mount-base", otherBase.string(), "-f", otherBase.string()}, otherBase},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ProcessResult unmount = Tool("umount", c.arguments);
        EXPECT_EQ(1, unmount.exitStatus) << unmount.err;
        EXPECT_EQ("kept", ReadFile(c.mount / "kept"));
    }
    // Both tmpfs mounts are still there after all six cases.
    EXPECT_EQ(2u, MountsUnder(mDir.Path()).size());
}

TEST_F(MountToolTest, UmountReleasesALoopDeviceSetUpWithoutAutoClear)
{
    // A volume mounted from a loop device set up by hand keeps the device
    // after a plain unmount; the stand-in lets go of it all the same.
    const ProcessResult setup =
        RunProcess({"/usr/sbin/losetup", "--find", "--show", "--read-only", mImage.string()});
    ASSERT_EQ(0, setup.exitStatus) << setup.err;
    // losetup --show prints the device it picked, and only the first line of its output is kept.
    const std::string device = setup.out.substr(0, setup.out.find('\n'));
    fs::create_directories(mMountPoint);
    const ProcessResult mount =
        RunProcess({"/usr/bin/mount", "-t", "squashfs", "-o", "ro", device, mMountPoint.string()});
    // When the mount fails, the device set up by hand is detached before the assertion below ends
    // the test.
    if (mount.exitStatus != 0)
        RunProcess({"/usr/sbin/losetup", "--detach", device});
    ASSERT_EQ(0, mount.exitStatus) << mount.err;

    EXPECT_EQ(0, ShellUnmount(mMountPoint).exitStatus);
    EXPECT_FALSE(fs::exists(mMountPoint));
    // No loop device backed by the image is left, even though it was set up without autoclear.
    EXPECT_TRUE(LoopDevicesUnder(mDir.Path()).empty());
}

// ---- hdiutil and umount as a user ------------------------------------------

// Whether a user can mount with squashfuse here at all, found out once (with
// the machine set up as a desktop for the probe, and put back).
const std::string& UserMountUnavailableReason()
{
    // This lambda runs once to set up the static. It caches the first problem found: no test user,
    // FUSE settings that could not be applied, or a failed mount probe as the user.
    static const std::string reason = []
    {
        const TestUser user = FindTestUser();
        if (!user.problem.empty())
            return user.problem;
        // These settings last only for the probe. When the lambda returns, the settings object is
        // destroyed and the machine is put back.
        const DesktopFuseSettings settings(true);
        if (!settings.Problem().empty())
            return settings.Problem();
        return UserFuseMountUnavailableReason(user);
    }();
    return reason;
}

// The options of a mount as /proc/self/mountinfo lists them: the mount's own
// (ro, nosuid, ...) and the file system's (user_id=, allow_other, ...).
std::set<std::string> MountOptionsOf(const fs::path& mountPoint)
{
    std::set<std::string> options;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);)
    {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, own;
        // The sixth field holds the mount's own options. The point is compared as mountinfo writes
        // it, escapes included.
        fields >> id >> parent >> device >> root >> point >> own;
        if (point != mountPoint.string())
            continue;
        const std::string::size_type dash = line.find(" - ");
        // Without the " - " separator the stream is empty, so type, source and its stay empty and
        // only the mount's own options count.
        std::istringstream fileSystem(dash == std::string::npos ? "" : line.substr(dash + 3));
        std::string type, source, its;
        fileSystem >> type >> source >> its;
        // Both comma-separated lists go into one set, so a test cannot tell whether, say, "ro"
        // came from the mount or from the file system.
        for (const std::string& list : {own, its})
        {
            std::istringstream items(list);
            for (std::string item; std::getline(items, item, ',');)
                options.insert(item);
        }
    }
    return options;
}

// hdiutil and umount run by a user without root's rights (nobody), as on a
// desktop; the test itself runs as root to set the machine up.
class UserMountToolTest : public StandinTest
{
protected:
    // Skips unless a user FUSE mount works here. The temporary folder is opened to 0755 and the
    // image to 0644 so the unprivileged user can reach and read them. The base is given to that
    // user, who must create the mount point inside it.
    void SetUp() override
    {
        if (!UserMountUnavailableReason().empty())
            GTEST_SKIP() << "a user cannot mount disk images with squashfuse here: "
                         << UserMountUnavailableReason();
        mUser = FindTestUser();
        fs::create_directories(mDir / "content");
        WriteFile(mDir / "content" / "Product.pkg", "the package");
        ASSERT_EQ("", MakeImage(mDir / "content", mImage));
        ASSERT_EQ(0, chmod(mDir.Path().c_str(), 0755));
        ASSERT_EQ(0, chmod(mImage.c_str(), 0644));
        fs::create_directories(mBase);
        ASSERT_EQ(0, chown(mBase.c_str(), mUser.uid, mUser.gid));
    }

    ProcessResult AsUser(const std::string& tool, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv = {Standin(tool).string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunProcess(mUser.Command(argv));
    }

    ProcessResult Attach()
    {
        return AsUser("hdiutil", {"attach", mImage.string(), "-mountpoint", mMountPoint.string()});
    }

    TestUser mUser;
    fs::path mImage = mDir / "Product.dmg";
    fs::path mBase = mDir / "userbase";
    fs::path mMountPoint = mBase / "updatemanager";
};

// The user's mount is read-only, without devices or setuid, and open to the
// user and to root (the privileged helper) but to nobody else.
TEST_F(UserMountToolTest, MountsForTheUserAndRootOnlyAndUmountLeavesNothing)
{
    // These settings stay in force for the whole test and are put back when the test body ends.
    const DesktopFuseSettings settings(true);
    ASSERT_EQ("", settings.Problem());

    const ProcessResult attach = Attach();
    ASSERT_EQ(0, attach.exitStatus) << attach.err;
    // Read right after the attach, while the FUSE mount is up.
    const std::set<std::string> options = MountOptionsOf(mMountPoint);
    // allow_root reaches the kernel as allow_other; the FUSE library then
    // turns away every user but the owner and root.
    for (const std::string& option : {std::string("ro"), std::string("nosuid"), std::string("nodev"),
                                      std::string("allow_other"), "user_id=" + std::to_string(mUser.uid)})
        EXPECT_EQ(1u, options.count(option)) << option;

    EXPECT_EQ("the package", ReadFile(mMountPoint / "Product.pkg"));
    const ProcessResult owner =
        RunProcess(mUser.Command({"/bin/cat", (mMountPoint / "Product.pkg").string()}));
    EXPECT_EQ("the package", owner.out) << owner.err;
    // A second identity made by lowering the user's uid and gid by one (uid 1000 gives 999). It is
    // neither the owner of the mount nor root.
    TestUser stranger = mUser;
    stranger.uid = mUser.uid - 1;
    stranger.gid = mUser.gid - 1;
    const ProcessResult other =
        RunProcess(stranger.Command({"/bin/cat", (mMountPoint / "Product.pkg").string()}));
    EXPECT_NE(0, other.exitStatus);
    // The stranger is turned away with "Permission denied", although the kernel sees allow_other.
    EXPECT_NE(std::string::npos, other.err.find("Permission denied")) << other.err;

    // The user unmounts the volume itself, within its own base, without root.
    const ProcessResult detach =
        AsUser("umount", {"--mount-base", mBase.string(), "-f", mMountPoint.string()});
    EXPECT_EQ(0, detach.exitStatus) << detach.err;
    EXPECT_FALSE(fs::exists(mMountPoint));
    EXPECT_TRUE(MountsUnder(mDir.Path()).empty());
}

// What keeps a user from mounting is said as what it is, before anything is
// made: the missing setting by name, a refused file as "Permission denied".
struct UserAttachRefusal
{
    const char* name;
    bool allowOther;   // user_allow_other in /etc/fuse.conf
    mode_t deviceMode; // of /dev/fuse
    mode_t imageMode;  // of the root-owned image
    // Fragments that must all appear in the single line of error output.
    std::vector<std::string> said;
};

// Makes gtest print the case's name in messages instead of a byte dump of the struct.
void PrintTo(const UserAttachRefusal& c, std::ostream* out)
{
    *out << c.name;
}

// One case per obstacle: user_allow_other missing from fuse.conf, /dev/fuse closed to everyone but
// root, and an image the user cannot read.
const UserAttachRefusal kUserAttachRefusals[] = {
    {"WithoutUserAllowOther", false, 0666, 0644, {"/etc/fuse.conf", "user_allow_other", "allow_root"}},
    {"FuseDeviceClosedToUsers", true, 0600, 0644, {"/dev/fuse", "Permission denied", "0666"}},
    {"ImageTheUserCannotRead", true, 0666, 0600, {"Product.dmg: Permission denied"}},
};

class UserAttachRefusalTest : public UserMountToolTest,
                              public ::testing::WithParamInterface<UserAttachRefusal>
{
};

TEST_P(UserAttachRefusalTest, FailsSayingWhatIsMissingAndLeavesNothing)
{
    const UserAttachRefusal& c = GetParam();
    // Applies this case's fuse.conf setting and /dev/fuse mode for this test only. They are put
    // back when the test body ends.
    const DesktopFuseSettings settings(c.allowOther, c.deviceMode);
    ASSERT_EQ("", settings.Problem());
    // The image is owned by root, so a mode of 0600 shuts the user out.
    ASSERT_EQ(0, chmod(mImage.c_str(), c.imageMode));

    const ProcessResult attach = Attach();
    EXPECT_EQ(1, attach.exitStatus);
    EXPECT_EQ(1u, Lines(attach.err).size()) << attach.err;
    for (const std::string& text : c.said)
        EXPECT_NE(std::string::npos, attach.err.find(text)) << text << " in: " << attach.err;
    // A refused file or setting must never be reported as a bad image.
    EXPECT_EQ(std::string::npos, attach.err.find("is not a disk image")) << attach.err;
    EXPECT_FALSE(fs::exists(mMountPoint));
    EXPECT_TRUE(MountsUnder(mDir.Path()).empty());
}

// The name generator gives each instance the name of its case, such as
// Settings/UserAttachRefusalTest.FailsSayingWhatIsMissingAndLeavesNothing/WithoutUserAllowOther.
INSTANTIATE_TEST_SUITE_P(Settings, UserAttachRefusalTest, ::testing::ValuesIn(kUserAttachRefusals),
                         [](const ::testing::TestParamInfo<UserAttachRefusal>& info)
                         { return info.param.name; });

// A mount base or mount point that the user may not enter is reported as
// "Permission denied", never as missing.
TEST_F(UserMountToolTest, UmountSaysPermissionDeniedForFoldersItCannotEnter)
{
    const fs::path closed = mDir / "closed";
    fs::create_directories(closed / "base" / "updatemanager");
    // closed is created by root and set to 0700, so the user cannot enter it or look inside it.
    ASSERT_EQ(0, chmod(closed.c_str(), 0700));
    const struct
    {
        const char* name;
        std::vector<std::string> arguments;
        std::string said;
    } cases[] = {
        {"a mount base in a folder closed to the user",
         {"--mount-base", (closed / "base").string(), "-f", (closed / "base" / "updatemanager").string()},
         "the mount base " + (closed / "base").string() + ": Permission denied"},
        {"a mount point in a folder closed to the user",
         {"--mount-base", mBase.string(), "-f", (mBase / "sub" / "updatemanager").string()},
         (mBase / "sub" / "updatemanager").string() + ": Permission denied"},
    };
    fs::create_directories(mBase / "sub" / "updatemanager");
    // sub lies inside the user's own base, but it was created by root and closed to 0700, so the
    // user cannot enter it.
    ASSERT_EQ(0, chmod((mBase / "sub").c_str(), 0700));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ProcessResult unmount = AsUser("umount", c.arguments);
        EXPECT_EQ(1, unmount.exitStatus);
        EXPECT_NE(std::string::npos, unmount.err.find(c.said)) << unmount.err;
        // The message must not suggest that the path is missing or simply not mounted.
        EXPECT_EQ(std::string::npos, unmount.err.find("does not exist")) << unmount.err;
        EXPECT_EQ(std::string::npos, unmount.err.find("not a mounted folder")) << unmount.err;
    }
}

// The machine's FUSE settings are back as they were once the settings object
// goes, byte for byte and mode for mode.
TEST_F(UserMountToolTest, DesktopFuseSettingsArePutBackExactly)
{
    struct stat conf
    {
    };
    // lstat records a link at /etc/fuse.conf as a link. confExisted also decides whether owner and
    // mode are compared afterwards.
    const bool confExisted = lstat("/etc/fuse.conf", &conf) == 0;
    // The file's bytes before the test, compared byte for byte after each round.
    const std::string confBytes = ReadFile("/etc/fuse.conf");
    struct stat device
    {
    };
    ASSERT_EQ(0, stat("/dev/fuse", &device));
    // Run both with and without the setting, so the restore must undo a line that was added as
    // well as one that was taken out.
    for (const bool allowOther : {true, false})
    {
        SCOPED_TRACE(allowOther ? "with user_allow_other" : "without it");
        {
            // Inner scope: the settings are put back at its closing brace, before the checks that
            // follow it.
            const DesktopFuseSettings settings(allowOther, 0666);
            ASSERT_EQ("", settings.Problem());
            struct stat now
            {
            };
            ASSERT_EQ(0, stat("/dev/fuse", &now));
            // Only the permission bits are compared; the file type bits are masked off.
            EXPECT_EQ(0666u, now.st_mode & 07777);
            const std::vector<std::string> lines = Lines(ReadFile("/etc/fuse.conf"));
            EXPECT_EQ(allowOther, std::find(lines.begin(), lines.end(), "user_allow_other") != lines.end());
        }
        struct stat after
        {
        };
        EXPECT_EQ(confExisted, lstat("/etc/fuse.conf", &after) == 0);
        EXPECT_EQ(confBytes, ReadFile("/etc/fuse.conf"));
        if (confExisted)
        {
            EXPECT_EQ(conf.st_mode, after.st_mode);
            EXPECT_EQ(conf.st_uid, after.st_uid);
            EXPECT_EQ(conf.st_gid, after.st_gid);
        }
        ASSERT_EQ(0, stat("/dev/fuse", &after));
        EXPECT_EQ(device.st_mode, after.st_mode);
    }
}

// ---- open ------------------------------------------------------------------

class OpenToolTest : public StandinTest
{
protected:
    void SetUp() override
    {
        // Records its arguments after a pause, then fails with 3: open -W must
        // have waited for it and pass its status on.
        WriteScript(mHandler, "sleep 0.2\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + mRecord.string() +
                                  "'; done\nexit 3\n");
    }

    fs::path mHandler = mDir / "handler";
    fs::path mRecord = mDir / "record";
};

TEST_F(OpenToolTest, HandsThePathOverAndWaitsWithW)
{
    // A path with blanks, an ampersand, double quotes, a semicolon and a command substitution. If
    // any shell evaluated it, the file x would appear.
    const std::string path =
        mDir.Path().string() + "/My Product & \"Co\"; $(touch " + (mDir / "x").string() + ").pkg";
    const ProcessResult result = Tool("open", {"--handler", mHandler.string(), "-W", path});
    EXPECT_EQ(3, result.exitStatus) << result.err;
    // Recorded once and whole, which means the handler received the path as a single argument.
    EXPECT_EQ(path + "\n", ReadFile(mRecord));
    EXPECT_FALSE(fs::exists(mDir / "x"));
}

TEST_F(OpenToolTest, WithoutWItReturnsAndTheHandlerStillRuns)
{
    // "--" ends the options, so the name with a leading dash is a path. It reaches the handler as
    // "./-leading-dash.pkg", so the handler cannot take it for an option either.
    const ProcessResult result = Tool("open", {"--handler", mHandler.string(), "--", "-leading-dash.pkg"});
    EXPECT_EQ(0, result.exitStatus) << result.err;
    // Without -W, open exits 0 while the handler is still in its sleep, so the record is waited
    // for.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(mRecord) == "./-leading-dash.pkg\n"; }));
}

TEST_F(OpenToolTest, TakesTheHandlerFromTheUsersConfiguration)
{
    const fs::path config = mDir / "home" / ".config";
    fs::create_directories(config / "updater");
    WriteFile(config / "updater" / "open-handler", mHandler.string() + "\n");

    // $XDG_CONFIG_HOME, else ~/.config.
    const std::vector<std::vector<std::string>> environments = {
        {"XDG_CONFIG_HOME=" + config.string()},
        {"HOME=" + (mDir / "home").string(), "XDG_CONFIG_HOME="},
    };
    // In the second environment XDG_CONFIG_HOME is empty, which must count as unset and fall back
    // to HOME/.config.
    for (const auto& environment : environments)
    {
        const ProcessResult result = Tool("open", {"-W", "/some/file.pkg"}, environment);
        EXPECT_EQ(3, result.exitStatus) << result.err;
        EXPECT_EQ("/some/file.pkg\n", ReadFile(mRecord));
        // The handler appends to the record, so it is removed before the next environment is
        // tried.
        fs::remove(mRecord);
    }
}

TEST_F(OpenToolTest, FailsWhenTheHandlerCannotRunAndOnWrongCommandLines)
{
    // A handler that cannot be run makes open exit 1 and say "cannot run". The malformed command
    // lines below exit 2.
    const ProcessResult missing = Tool("open", {"--handler", (mDir / "missing").string(), "-W", "/a.pkg"});
    EXPECT_EQ(1, missing.exitStatus);
    EXPECT_NE(std::string::npos, missing.err.find("cannot run"));

    EXPECT_EQ(2, Tool("open", {"-W"}).exitStatus);
    EXPECT_EQ(2, Tool("open", {"-X", "/a.pkg"}).exitStatus);
    EXPECT_EQ(2, Tool("open", {"-W", "/a.pkg", "/b.pkg"}).exitStatus);
    // The handler never ran in any of these cases.
    EXPECT_FALSE(fs::exists(mRecord));
}

// ---- installer -------------------------------------------------------------

class InstallerToolTest : public StandinTest
{
protected:
    void SetUp() override
    {
        fs::create_directories(mStage);
        fs::create_directories(mRoot);
    }

    ProcessResult Install(const fs::path& package, const std::vector<std::string>& extraArguments = {},
                          const std::vector<std::string>& extraEnv = {})
    {
        // The command line the library uses: -verboseR, then -target and the root, then -pkg and
        // the package, then any extra arguments.
        std::vector<std::string> arguments = {"-verboseR", "-target", mRoot.string(), "-pkg",
                                              package.string()};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        return Tool("installer", arguments, extraEnv);
    }

    // True when the install left nothing at all under the target.
    bool RootIsEmpty() { return fs::is_empty(mRoot); }

    fs::path mStage = mDir / "stage";
    fs::path mRoot = mDir / "target";
    fs::path mPackage = mDir / "Product.pkg";
};

TEST_F(InstallerToolTest, UnpacksEveryKindOfPackageUnderTheTarget)
{
    fs::create_directories(mStage / "opt" / "product" / "bin");
    WriteFile(mStage / "opt" / "product" / "bin" / "tool", "#!/bin/sh\necho tool\n");
    // Mode 0744: only the owner may run the tool, and the test checks that this bit survives the
    // install.
    fs::permissions(mStage / "opt" / "product" / "bin" / "tool",
                    fs::owner_all | fs::group_read | fs::others_read);
    // Names with quotes, an arrow, a backslash and a newline, which a line-based or shell-based
    // unpacker would mangle.
    WriteFile(mStage / "opt" / "product" / "odd \"name\" -> x\\y", "odd");
    WriteFile(mStage / "opt" / "product" / "line\nbreak", "break");
    fs::create_symlink("bin/tool", mStage / "opt" / "product" / "run");
    fs::create_hard_link(mStage / "opt" / "product" / "bin" / "tool", mStage / "opt" / "product" / "same");
    // An existing folder of the target keeps its own mode.
    fs::create_directories(mRoot / "opt");
    // An existing folder restricted to its owner (0700). After the install it must still be 0700,
    // not the archive's mode.
    fs::permissions(mRoot / "opt", fs::owner_all);

    // Plain tar and gzip are always tested; xz only when its compressor is installed.
    std::vector<std::pair<std::string, std::string>> formats = {{"tar", ""}, {"tar.gz", "--gzip"}};
    if (access("/usr/bin/xz", X_OK) == 0)
        formats.push_back({"tar.xz", "--xz"});
    for (const auto& format : formats)
    {
        SCOPED_TRACE(format.first);
        const fs::path package = mDir / ("Product." + format.first);
        // The archive claims owner and group 1234, yet the installed files must belong to root
        // (uid 0).
        std::vector<std::string> arguments = {"--create",     "--file", package.string(), "--owner=1234",
                                              "--group=1234", "-C",     mStage.string(),  "."};
        if (!format.second.empty())
            arguments.push_back(format.second);
        ASSERT_EQ("", RunTar(arguments));

        // Twice: the second run replaces what the first put there.
        for (int run = 0; run < 2; ++run)
        {
            const ProcessResult result = Install(package);
            ASSERT_EQ(0, result.exitStatus) << result.out << result.err;
            // The progress line at 100% and the success line, in the -verboseR format.
            EXPECT_NE(std::string::npos, result.out.find("installer:%100.0"));
            EXPECT_NE(std::string::npos, result.out.find("installer: The install was successful."));
        }
        const fs::path product = mRoot / "opt" / "product";
        EXPECT_EQ("#!/bin/sh\necho tool\n", ReadFile(product / "bin" / "tool"));
        EXPECT_TRUE((fs::status(product / "bin" / "tool").permissions() & fs::owner_exe) != 0);
        EXPECT_EQ("odd", ReadFile(product / "odd \"name\" -> x\\y"));
        EXPECT_EQ("break", ReadFile(product / "line\nbreak"));
        EXPECT_EQ(fs::path("bin/tool"), fs::read_symlink(product / "run"));
        EXPECT_TRUE(fs::equivalent(product / "same", product / "bin" / "tool"));
        struct stat info
        {
        };
        ASSERT_EQ(0, stat((product / "bin" / "tool").c_str(), &info));
        EXPECT_EQ(0u, info.st_uid);
        EXPECT_EQ(fs::owner_all, fs::status(mRoot / "opt").permissions());
        // The product folder is cleared so the next format installs fresh, while opt and its mode
        // stay in place.
        fs::remove_all(product);
    }
}

TEST_F(InstallerToolTest, RefusesDangerousPackagesBeforeWritingAnything)
{
    // Each case lays out the stage and archives it; nothing may reach the
    // target, nor the folder above it.
    fs::create_directories(mStage / "sub");
    WriteFile(mStage / "sub" / "file", "file");
    WriteFile(mStage / "escape", "escape");
    const std::string stage = mStage.string();
    // Where a member named ../escape would land if it were written relative to the target, since
    // the target is mDir/target.
    const fs::path outside = mDir / "escape";

    const struct
    {
        std::string what;
        std::function<void()> layout;
        // Arguments after "--create --file package". --absolute-names keeps tar from stripping a
        // leading "/" or "..", so the hostile names reach the archive. The RSh flags apply a
        // transform to hard link targets as well.
        std::vector<std::string> tarArguments;
        // Text that must appear in the installer's error output.
        std::string reason;
    } cases[] = {
        {"absolute member",
         [] {},
         {"--absolute-names", (mStage / "escape").string()},
         "absolute member name"},
        {"climbing member",
         [] {},
         {"--absolute-names", "-C", stage, "escape", "--transform=s,^escape$,../escape,"},
         "climbs out"},
        {"device node",
         [&] { ASSERT_EQ(0, mknod((mStage / "null").c_str(), S_IFCHR | 0666, makedev(1, 3))); },
         {"-C", stage, "null"},
         "device node"},
        {"fifo",
         [&] { ASSERT_EQ(0, mkfifo((mStage / "pipe").c_str(), 0644)); },
         {"-C", stage, "pipe"},
         "special file"},
        {"link out of the target",
         [&] { fs::create_symlink("../../etc", mStage / "evil"); },
         {"-C", stage, "evil"},
         "points out of the target"},
        {"absolute link",
         [&] { fs::create_symlink("/etc", mStage / "evil"); },
         {"-C", stage, "evil"},
         "absolute path"},
        {"member behind a link of the package",
         [&] { fs::create_symlink("sub", mStage / "link"); },
         {"-C", stage, "link", "sub/file", "--transform=s,^sub/file$,link/file,"},
         "lies behind a link"},
        {"link through another link",
         [&]
         {
             fs::create_directories(mStage / "d");
             fs::create_symlink("..", mStage / "d" / "s");
             // d/s points at the stage root, so q = d/s/../escape resolves through s to the stage
             // root, then one level up to escape, outside the target.
             fs::create_symlink("d/s/../escape", mStage / "q");
         },
         {"-C", stage, "d", "q"},
         "through another link"},
        {"hard link climbing out",
         [&] { fs::create_hard_link(mStage / "sub" / "file", mStage / "hard"); },
         {"--absolute-names", "-C", stage, "sub/file", "hard", "--transform=s,^sub/file$,../escape,RSh"},
         "climbs out"},
        {"hard link to a file not in the package",
         [&] { fs::create_hard_link(mStage / "sub" / "file", mStage / "hard"); },
         {"-C", stage, "sub/file", "hard", "--transform=s,^sub/file$,etc/passwd,RSh"},
         "not a file of the package"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Removes what earlier cases laid out, so each archive holds only the members named in its
        // own case.
        fs::remove_all(mStage / "null");
        fs::remove_all(mStage / "pipe");
        fs::remove_all(mStage / "evil");
        fs::remove_all(mStage / "link");
        fs::remove_all(mStage / "d");
        fs::remove_all(mStage / "q");
        fs::remove_all(mStage / "hard");
        c.layout();
        std::vector<std::string> arguments = {"--create", "--file", mPackage.string()};
        arguments.insert(arguments.end(), c.tarArguments.begin(), c.tarArguments.end());
        ASSERT_EQ("", RunTar(arguments));
        // The staged escape file is deleted after archiving, so if it shows up again, the
        // installer wrote it.
        fs::remove(mStage / "escape");

        const ProcessResult result = Install(mPackage);
        EXPECT_EQ(1, result.exitStatus) << result.out << result.err;
        EXPECT_NE(std::string::npos, result.out.find("The install failed")) << result.out;
        EXPECT_NE(std::string::npos, result.err.find(c.reason)) << result.err;
        EXPECT_TRUE(RootIsEmpty());
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(mStage / "escape"));
        // Put back for the next case, which may archive it.
        WriteFile(mStage / "escape", "escape");
    }
}

TEST_F(InstallerToolTest, FailsOnPackagesThatCannotBeUnpacked)
{
    WriteFile(mDir / "text.pkg", "no archive at all");
    WriteFile(mDir / "empty.pkg", "");
    fs::create_directories(mStage / "dir");
    WriteFile(mStage / "dir" / "big", std::string(100000, 'x'));
    ASSERT_EQ("", RunTar({"--create", "--gzip", "--file", (mDir / "whole.pkg").string(), "-C",
                          mStage.string(), "dir"}));
    const std::string whole = ReadFile(mDir / "whole.pkg");
    // The first half of a valid gzip archive: it starts well and ends in the middle of the stream.
    WriteFile(mDir / "cut.pkg", whole.substr(0, whole.size() / 2));

    // missing.pkg is never created, so one case is a package that does not exist.
    for (const char* name : {"text.pkg", "empty.pkg", "cut.pkg", "missing.pkg"})
    {
        SCOPED_TRACE(name);
        const ProcessResult result = Install(mDir / name);
        EXPECT_EQ(1, result.exitStatus) << result.out << result.err;
        EXPECT_NE(std::string::npos, result.out.find("The install failed"));
        EXPECT_TRUE(RootIsEmpty());
    }

    // The target holds a folder where the package has a file: the install
    // fails and leaves the folder as it was.
    fs::create_directories(mRoot / "dir" / "big" / "inside");
    // The package holds a file at dir/big, but the target has a folder there.
    const ProcessResult clash = Install(mDir / "whole.pkg");
    EXPECT_EQ(1, clash.exitStatus) << clash.out << clash.err;
    EXPECT_TRUE(fs::is_directory(mRoot / "dir" / "big" / "inside"));
}

TEST_F(InstallerToolTest, WrongCommandLinesAreUsageErrors)
{
    // A valid package, so every failure below comes from the command line alone.
    ASSERT_EQ("", RunTar({"--create", "--file", mPackage.string(), "-C", mDir.Path().string(), "target"}));
    // No arguments, no -target, no -pkg, an extra argument, and -pkg without a value. All are
    // usage errors.
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"-verboseR", "-pkg", mPackage.string()},
        {"-verboseR", "-target", mRoot.string()},
        {"-target", mRoot.string(), "-pkg", mPackage.string(), "-extra"},
        {"-target", mRoot.string(), "-pkg"},
    };
    for (const auto& line : lines)
        EXPECT_EQ(2, Tool("installer", line).exitStatus);
    // A file given as the target exits 1: it is a failure, not a usage error.
    const ProcessResult notAFolder =
        Tool("installer", {"-target", mPackage.string(), "-pkg", mPackage.string()});
    EXPECT_EQ(1, notAFolder.exitStatus);
}

// ---- installer: links on disk, full disks, half-done installs, modes -------

// One entry of a package as a test lays it out in the stage: a folder ('d'), a
// file ('f', `data` its content), a symbolic link ('l', `data` its target) or a
// hard link ('h', `data` the staged file it shares), with its mode.
struct PackageEntry
{
    // The type defaults to a plain file, and a mode of 0 stands for the default of that kind.
    PackageEntry(std::string path, char type = 'f', std::string data = std::string(), mode_t mode = 0)
        : path(std::move(path)), type(type), data(std::move(data)), mode(mode)
    {
    }

    std::string path;
    char type;
    std::string data;
    mode_t mode; // 0: 0755 for folders, 0644 for files
};

// Archives the entries in the order given (a folder without what is in it)
// into `package`, through a fresh `stage`.
void MakePackage(const fs::path& stage, const fs::path& package, const std::vector<PackageEntry>& entries,
                 const std::vector<std::string>& tarOptions = {})
{
    // A fresh stage on every call, so nothing from an earlier package gets into this one.
    fs::remove_all(stage);
    fs::create_directories(stage);
    std::vector<std::string> arguments = {"--create",       "--file", package.string(),
                                          "--no-recursion", "-C",     stage.string()};
    arguments.insert(arguments.end(), tarOptions.begin(), tarOptions.end());
    for (const PackageEntry& entry : entries)
    {
        const fs::path path = stage / entry.path;
        // Parent folders are created on disk, but they go into the archive only when they are
        // listed themselves.
        fs::create_directories(path.parent_path());
        switch (entry.type)
        {
        case 'd':
            fs::create_directories(path);
            break;
        case 'l':
            fs::create_symlink(entry.data, path);
            break;
        case 'h':
            // data is a stage-relative path of a file that must already be staged, so that file
            // has to come earlier in the list.
            fs::create_hard_link(stage / entry.data, path);
            break;
        default:
            WriteFile(path, entry.data);
            break;
        }
        // Links are left alone: chmod follows a symbolic link to its target, and a hard link
        // shares its mode with the file it names.
        if (entry.type == 'd' || entry.type == 'f')
        {
            // For example, {"bin", 'd'} gets 0755, {"a", 'f', "x"} gets 0644, and {"t", 'd', "",
            // 01777} keeps 01777.
            const mode_t mode = entry.mode != 0 ? entry.mode : entry.type == 'd' ? 0755 : 0644;
            ASSERT_EQ(0, chmod(path.c_str(), mode));
        }
        arguments.push_back(entry.path);
    }
    ASSERT_EQ("", RunTar(arguments));
}

// Everything under `root`, links not followed, one line per entry: its kind
// and mode, owner, and a file's modification time and content (its MD5 when
// long) or a link's target. Top-level names in `skip` are left out. Two equal snapshots are the
// same tree, byte for byte.
std::string Snapshot(const fs::path& root, const std::set<std::string>& skip = {})
{
    // A map keyed by relative path keeps the lines sorted, so the text does not depend on the
    // order the directory listing comes in.
    std::map<std::string, std::string> entries;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        const fs::path relative = it->path().lexically_relative(root);
        // Only the first path component is checked, so skipping "stage" also leaves out everything
        // beneath it.
        if (skip.count(relative.begin()->string()) != 0)
        {
            // Stops the iterator from descending into a skipped folder.
            it.disable_recursion_pending();
            continue;
        }
        struct stat info
        {
        };
        // lstat describes a link itself, not what it points to. An entry that vanished after it
        // was listed is recorded as <gone>.
        if (lstat(it->path().c_str(), &info) != 0)
        {
            entries[relative.string()] = "<gone>";
            continue;
        }
        std::ostringstream line;
        // The mode in octal with its type bits, so a 0644 file reads "100644".
        line << std::oct << info.st_mode << std::dec << " uid " << info.st_uid;
        if (S_ISREG(info.st_mode))
        {
            const std::string content = ReadFile(it->path());
            // The modification time to the nanosecond, so a file rewritten with the same bytes
            // still shows up as a change.
            line << " mtime " << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec << " size "
                 << content.size() << " "
                 << (content.size() <= 40 ? "\"" + content + "\"" : "md5 " + Md5Hex(content));
        }
        else if (S_ISLNK(info.st_mode))
            line << " -> " << fs::read_symlink(it->path()).string();
        entries[relative.string()] = line.str();
    }
    std::string text;
    for (const auto& entry : entries)
        text += entry.first + ": " + entry.second + "\n";
    return text;
}

// Names under `root` that start with a dot: none of the tests' packages has
// one, so any such entry was left behind by the installer.
std::vector<std::string> HiddenEntries(const fs::path& root)
{
    std::vector<std::string> hidden;
    // Descends everywhere, hidden folders included, so a leftover deep inside the tree is found.
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        if (it->path().filename().string().front() == '.')
            hidden.push_back(it->path().string());
    }
    return hidden;
}

// Mounts a tmpfs with `options` at `folder`; why not when that is impossible
// here. The fixture's MountGuard takes it down again.
std::string MountSmallFileSystem(const fs::path& folder, const std::string& options)
{
    fs::create_directories(folder);
    // Mounted nosuid and nodev. The options string goes to tmpfs, such as "size=1m" or
    // "size=4m,nr_inodes=24", and strerror explains why the kernel refused the mount.
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return std::string("cannot mount a tmpfs (") + options + ") here: " + std::strerror(errno);
    return std::string();
}

// A package step of the sequence below: links someone else put into the
// target beforehand, the package, and the refusal expected (empty: it installs,
// and `check` looks at the result).
struct LinkStep
{
    const char* what;
    // Runs on the target before the package is built. Null means there is nothing to plant.
    std::function<void(const fs::path& root)> onDisk;
    std::vector<PackageEntry> package;
    std::string refusal;
    // Runs only when the install is expected to succeed. Null means there is nothing to check.
    std::function<void(const fs::path& root)> check;
};

// How the installer resolves paths beneath the target: by the kernel, or by
// its own walk, one component at a time (where openat2 is missing).
struct ResolverCase
{
    const char* name;
    // Extra environment for the installer. INSTALLER_RESOLVE_BY_WALK=1 forces the walk.
    std::vector<std::string> env;
    // Whether the installer's output must mention resolving component by component.
    bool walk;
};

void PrintTo(const ResolverCase& c, std::ostream* os)
{
    *os << c.name;
}

class InstallerLinkTest : public InstallerToolTest, public ::testing::WithParamInterface<ResolverCase>
{
};

TEST_P(InstallerLinkTest, NoLinkOnDiskOrInThePackageLeadsAnInstallOutOfTheTarget)
{
    WriteFile(mDir / "outside-file", "keep");
    const std::set<std::string> notOutside = {"target", "stage", "Product.pkg"};
    // Snapshot of everything in the test's folder except the target, the stage and the package.
    // Every step must leave it unchanged.
    const std::string outside = Snapshot(mDir.Path(), notOutside);
    const std::string outsidePath = (mDir / "outside-file").string();
    // Replaces what an earlier step may have left there.
    const auto link = [](const std::string& target, const fs::path& at)
    {
        // The old entry is removed first, since create_symlink fails on a name that already
        // exists.
        fs::remove(at);
        fs::create_symlink(target, at);
    };

    // The steps run in order on the same target and build on each other. The first puts a/b/c/up
    // -> ../../.. in place, which leads back to the target. The second step's esc -> up/..
    // therefore resolves to the folder above the target.
    const LinkStep steps[] = {
        {"a link to the target itself",
         nullptr,
         {{"a", 'd'}, {"a/b", 'd'}, {"a/b/c", 'd'}, {"a/b/c/up", 'l', "../../.."}},
         "",
         [](const fs::path& root) { EXPECT_TRUE(fs::equivalent(root / "a" / "b" / "c" / "up", root)); }},
        {"a link of the package that climbs out through that link",
         nullptr,
         {{"a/b/c/esc", 'l', "up/.."}},
         "leads out of the target",
         nullptr},
        {"a file behind such a link already on disk",
         [&](const fs::path& root) { link("up/..", root / "a" / "b" / "c" / "esc"); },
         {{"a/b/c/esc/escape/pwned", 'f', "pwned"}},
         "leads out of the target",
         nullptr},
        {"a folder and a file behind an absolute link on disk",
         [&](const fs::path& root) { link(mDir.Path().string(), root / "abs"); },
         {{"abs", 'd'}, {"abs/pwned", 'f', "pwned"}},
         "leads out of the target",
         nullptr},
        {"a file behind a link on disk that climbs out at once",
         [&](const fs::path& root) { link("../..", root / "a" / "out"); },
         {{"a/out/pwned", 'f', "pwned"}},
         "leads out of the target",
         nullptr},
        {"a file through a link on disk that leads to the target itself",
         nullptr,
         {{"a/b/c/up/inside", 'f', "inside"}},
         "",
         [](const fs::path& root) { EXPECT_EQ("inside", ReadFile(root / "inside")); }},
        {"a folder link on disk that stays inside is kept and followed",
         [&](const fs::path& root) { link("a/b", root / "opt"); },
         {{"opt", 'd'}, {"opt/product", 'd'}, {"opt/product/version", 'f', "2.0"}},
         "",
         [](const fs::path& root)
         {
             EXPECT_TRUE(fs::is_symlink(root / "opt"));
             EXPECT_EQ("2.0", ReadFile(root / "a" / "b" / "product" / "version"));
         }},
        {"a file replaces a link on disk to a file outside instead of writing through it",
         [&](const fs::path& root) { link(outsidePath, root / "a" / "file"); },
         {{"a/file", 'f', "new"}},
         "",
         [](const fs::path& root)
         {
             EXPECT_FALSE(fs::is_symlink(root / "a" / "file"));
             EXPECT_EQ("new", ReadFile(root / "a" / "file"));
         }},
        {"a link of the package replaces a link on disk that climbs out",
         nullptr,
         {{"a/b/c/esc", 'l', "up"}},
         "",
         [](const fs::path& root)
         { EXPECT_EQ(fs::path("up"), fs::read_symlink(root / "a" / "b" / "c" / "esc")); }},
        {"a link to nothing yet stays allowed",
         nullptr,
         {{"a/dangling", 'l', "missing"}},
         "",
         [](const fs::path& root)
         { EXPECT_EQ(fs::path("missing"), fs::read_symlink(root / "a" / "dangling")); }},
    };
    for (const LinkStep& step : steps)
    {
        SCOPED_TRACE(step.what);
        if (step.onDisk)
            step.onDisk(mRoot);
        MakePackage(mStage, mPackage, step.package);
        // Taken after onDisk, so a refused install must leave even the planted links exactly as
        // they were.
        const std::string before = Snapshot(mRoot);

        const ProcessResult result = Install(mPackage, {}, GetParam().env);
        if (step.refusal.empty())
        {
            EXPECT_EQ(0, result.exitStatus) << result.out << result.err;
            if (step.check)
                step.check(mRoot);
        }
        else
        {
            EXPECT_EQ(1, result.exitStatus) << result.out << result.err;
            EXPECT_NE(std::string::npos, result.err.find(step.refusal)) << result.err;
            // A refusal must leave the target exactly as it was, modification times included.
            EXPECT_EQ(before, Snapshot(mRoot));
        }
        // Nothing outside the target may change, whether the step was refused or installed.
        EXPECT_EQ(outside, Snapshot(mDir.Path(), notOutside));
        EXPECT_EQ("keep", ReadFile(mDir / "outside-file"));
        EXPECT_TRUE(HiddenEntries(mRoot).empty());
        // The walk resolver reports that it resolves component by component, and the kernel
        // resolver does not.
        EXPECT_EQ(GetParam().walk, result.out.find("component by component") != std::string::npos)
            << result.out;
    }
}

// The same steps run twice: once with the kernel resolver, and once forcing the walk through the
// environment.
INSTANTIATE_TEST_SUITE_P(Resolvers, InstallerLinkTest,
                         ::testing::Values(ResolverCase{"Openat2", {}, false},
                                           ResolverCase{
                                               "ComponentWalk", {"INSTALLER_RESOLVE_BY_WALK=1"}, true}),
                         [](const ::testing::TestParamInfo<ResolverCase>& info) { return info.param.name; });

// A package against a target that is a small file system of its own.
struct FitCase
{
    const char* name;
    const char* mountOptions;
    std::vector<PackageEntry> package;
    std::string refusal; // empty: it fits and installs
};

void PrintTo(const FitCase& c, std::ostream* os)
{
    *os << c.name;
}

class InstallerFitTest : public InstallerToolTest, public ::testing::WithParamInterface<FitCase>
{
};

std::vector<PackageEntry> ManyFiles(int count)
{
    // The two folders plus count files: ManyFiles(40) gives 42 entries.
    std::vector<PackageEntry> entries = {{"opt", 'd'}, {"opt/product", 'd'}};
    for (int i = 0; i < count; ++i)
        entries.push_back({"opt/product/file" + std::to_string(i), 'f', "x"});
    return entries;
}

TEST_P(InstallerFitTest, APackageThatDoesNotFitIsRefusedBeforeAnythingIsWritten)
{
    // The target itself becomes a small tmpfs. The test is skipped when this process may not
    // mount.
    const std::string unavailable = MountSmallFileSystem(mRoot, GetParam().mountOptions);
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    fs::create_directories(mRoot / "opt" / "product");
    WriteFile(mRoot / "opt" / "product" / "version", "1.0");
    // An installed version 1.0, which a refusal must leave exactly as it is.
    WriteFile(mRoot / "opt" / "product" / "old", "old");
    // Compressed: the archive is small whatever it expands to.
    MakePackage(mStage, mPackage, GetParam().package, {"--gzip"});
    const std::string before = Snapshot(mRoot);

    const ProcessResult result = Install(mPackage);
    if (GetParam().refusal.empty())
    {
        EXPECT_EQ(0, result.exitStatus) << result.out << result.err;
        // When the package fits, the old version is replaced by 2.0.
        EXPECT_EQ("2.0", ReadFile(mRoot / "opt" / "product" / "version"));
    }
    else
    {
        EXPECT_EQ(1, result.exitStatus) << result.out << result.err;
        EXPECT_NE(std::string::npos, result.err.find(GetParam().refusal)) << result.err;
        EXPECT_EQ(before, Snapshot(mRoot));
    }
    EXPECT_TRUE(HiddenEntries(mRoot).empty());
}

// 8 MiB of zeros against a 1 MiB file system, which compresses small but expands too far. 42
// entries against 24 inodes, with enough room in bytes. 200 KiB in 1 MiB, which fits.
INSTANTIATE_TEST_SUITE_P(SmallTargets, InstallerFitTest,
                         ::testing::Values(FitCase{"ExpandsFarBeyondTheFreeSpace",
                                                   "size=1m",
                                                   {{"opt", 'd'},
                                                    {"opt/product", 'd'},
                                                    {"opt/product/version", 'f', "2.0"},
                                                    {"opt/product/big", 'f', std::string(8 << 20, '\0')}},
                                                   "does not fit"},
                                           FitCase{"HoldsMoreEntriesThanTheFileSystemHasRoomFor",
                                                   "size=4m,nr_inodes=24", ManyFiles(40), "does not fit"},
                                           FitCase{"Fits",
                                                   "size=1m",
                                                   {{"opt", 'd'},
                                                    {"opt/product", 'd'},
                                                    {"opt/product/version", 'f', "2.0"},
                                                    {"opt/product/data", 'f', std::string(200 << 10, 'd')}},
                                                   ""}),
                         [](const ::testing::TestParamInfo<FitCase>& info) { return info.param.name; });

// A package that fails at its last entry, after others have been put in place.
struct HalfWayCase
{
    const char* name;
    // Prepares the target so that `last` cannot be put in place; why not when
    // that is impossible here.
    std::function<std::string(const fs::path& root)> prepare;
    // The last entry of the package, which prepare makes impossible to put in place.
    PackageEntry last;
};

void PrintTo(const HalfWayCase& c, std::ostream* os)
{
    *os << c.name;
}

class InstallerHalfWayTest : public InstallerToolTest, public ::testing::WithParamInterface<HalfWayCase>
{
};

TEST_P(InstallerHalfWayTest, AFailureHalfWayPutsTheTargetBackAsItWas)
{
    const fs::path product = mRoot / "opt" / "product";
    fs::create_directories(product / "bin");
    WriteFile(product / "a.txt", "old a");
    WriteFile(product / "bin" / "tool", "old tool");
    // The old version: a.txt, bin/tool and run -> bin/tool. The package changes all three and adds
    // new/file before it fails at last.
    fs::create_symlink("bin/tool", product / "run");
    // Runs after the old version is in place and before the snapshot, so whatever it adds is part
    // of the state that must come back.
    const std::string unavailable = GetParam().prepare(mRoot);
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    std::vector<PackageEntry> package = {{"opt", 'd'},
                                         {"opt/product", 'd'},
                                         {"opt/product/a.txt", 'f', "new a"},
                                         {"opt/product/bin", 'd'},
                                         {"opt/product/bin/tool", 'f', "new tool", 0755},
                                         {"opt/product/run", 'l', "bin/other"},
                                         {"opt/product/new", 'd'},
                                         {"opt/product/new/file", 'f', "file"},
                                         GetParam().last};
    MakePackage(mStage, mPackage, package);
    const std::string before = Snapshot(mRoot);

    const ProcessResult result = Install(mPackage);
    EXPECT_EQ(1, result.exitStatus) << result.out << result.err;
    EXPECT_NE(std::string::npos, result.out.find("The install failed")) << result.out;
    // Everything replaced before the failure is back exactly as it was, and no hidden temporary
    // entries are left.
    EXPECT_EQ(before, Snapshot(mRoot));
    EXPECT_TRUE(HiddenEntries(mRoot).empty());
}

// First, a non-empty folder stands where the last file goes. Second, there is also an old file
// called new where the package puts a folder, and that file must come back. Third, a 64 KiB tmpfs
// at product/data cannot hold the 1 MiB file, and its kept file must survive.
INSTANTIATE_TEST_SUITE_P(
    Failures, InstallerHalfWayTest,
    ::testing::Values(HalfWayCase{"AFolderIsWhereTheLastFileGoes",
                                  [](const fs::path& root)
                                  {
                                      fs::create_directories(root / "opt" / "product" / "z");
                                      WriteFile(root / "opt" / "product" / "z" / "inside", "inside");
                                      return std::string();
                                  },
                                  {"opt/product/z", 'f', "z"}},
                      HalfWayCase{"AFileWhereAFolderGoesComesBack",
                                  [](const fs::path& root)
                                  {
                                      WriteFile(root / "opt" / "product" / "new", "old new");
                                      fs::create_directories(root / "opt" / "product" / "z");
                                      WriteFile(root / "opt" / "product" / "z" / "inside", "inside");
                                      return std::string();
                                  },
                                  {"opt/product/z", 'f', "z"}},
                      HalfWayCase{"AFileSystemMountedInsideTheTargetIsFull",
                                  [](const fs::path& root)
                                  {
                                      const fs::path data = root / "opt" / "product" / "data";
                                      const std::string why = MountSmallFileSystem(data, "size=64k");
                                      // kept is written only when the mount worked. Otherwise the
                                      // reason is returned and the test skips.
                                      if (why.empty())
                                          WriteFile(data / "kept", "kept");
                                      return why;
                                  },
                                  {"opt/product/data/big", 'f', std::string(1 << 20, 'b')}}),
    [](const ::testing::TestParamInfo<HalfWayCase>& info) { return info.param.name; });

TEST_F(InstallerToolTest, InstallsIntoAFileSystemMountedInsideTheTarget)
{
    // opt is a separate file system inside the target, so everything under it is installed across
    // a mount.
    const std::string unavailable = MountSmallFileSystem(mRoot / "opt", "size=1m");
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    fs::create_directories(mRoot / "opt" / "product");
    WriteFile(mRoot / "opt" / "product" / "version", "1.0");
    // A 0750 file, a hard link to it and a relative link, all placed inside the mounted opt.
    MakePackage(mStage, mPackage,
                {{"opt", 'd'},
                 {"opt/product", 'd'},
                 {"opt/product/bin", 'd'},
                 {"opt/product/bin/tool", 'f', "tool", 0750},
                 {"opt/product/same", 'h', "opt/product/bin/tool"},
                 {"opt/product/run", 'l', "bin/tool"},
                 {"opt/product/version", 'f', "2.0"}});

    // Twice: the second run replaces what the first put there.
    for (int run = 0; run < 2; ++run)
    {
        const ProcessResult result = Install(mPackage);
        ASSERT_EQ(0, result.exitStatus) << result.out << result.err;
    }
    const fs::path product = mRoot / "opt" / "product";
    // The tmpfs at opt is still the only mount, so the install never replaced the mount point
    // folder itself.
    EXPECT_EQ(1u, MountsUnder(mDir.Path()).size());
    EXPECT_EQ("2.0", ReadFile(product / "version"));
    EXPECT_EQ("tool", ReadFile(product / "bin" / "tool"));
    // Mode 0750 is kept exactly: all rights for the owner, read and execute for the group, nothing
    // for others.
    EXPECT_EQ(fs::owner_all | fs::group_read | fs::group_exe,
              fs::status(product / "bin" / "tool").permissions());
    EXPECT_TRUE(fs::equivalent(product / "same", product / "bin" / "tool"));
    EXPECT_EQ(fs::path("bin/tool"), fs::read_symlink(product / "run"));
    EXPECT_TRUE(HiddenEntries(mRoot).empty());
}

TEST_F(InstallerToolTest, InstallsAndPutsBackAPackageOfManyEntriesWithFewDescriptors)
{
    // Run with at most 64 open files, far fewer than the package has entries.
    const auto install = [&]
    {
        return RunProcess({"/bin/sh", "-c",
                           "ulimit -n 64 && exec \"$0\" -verboseR -target \"$1\" -pkg \"$2\"",
                           Standin("installer").string(), mRoot.string(), mPackage.string()});
    };
    // One version of the package: opt plus four folders of 100 files each, 405 entries, all with
    // the given content.
    const auto version = [](const std::string& content)
    {
        std::vector<PackageEntry> entries = {{"opt", 'd'}};
        for (int folder = 0; folder < 4; ++folder)
        {
            const std::string path = "opt/f" + std::to_string(folder);
            entries.push_back({path, 'd'});
            for (int file = 0; file < 100; ++file)
                entries.push_back({path + "/file" + std::to_string(file), 'f', content});
        }
        return entries;
    };
    MakePackage(mStage, mPackage, version("1.0"));
    const ProcessResult first = install();
    ASSERT_EQ(0, first.exitStatus) << first.out << first.err;
    EXPECT_EQ("1.0", ReadFile(mRoot / "opt" / "f3" / "file99"));

    // The next version fails at its last entry, after replacing all the others.
    std::vector<PackageEntry> next = version("2.0");
    next.push_back({"opt/z", 'f', "z"});
    MakePackage(mStage, mPackage, next);
    // A non-empty folder at opt/z makes the last entry fail after the other 405 were replaced. All
    // of them must be put back with at most 64 open descriptors.
    fs::create_directories(mRoot / "opt" / "z" / "inside");
    const std::string before = Snapshot(mRoot);
    const ProcessResult second = install();
    EXPECT_EQ(1, second.exitStatus) << second.out << second.err;
    EXPECT_EQ(before, Snapshot(mRoot));
    EXPECT_TRUE(HiddenEntries(mRoot).empty());
}

// A package with one entry whose mode lets others run as its owner or change it.
struct ModeCase
{
    const char* name;
    std::vector<PackageEntry> package;
    // The member's path in the target, as the tests look it up after an allowed install.
    std::string member; // its path in the target
    // Text that the refusal must contain.
    std::string reason;
    // The permission bits the member must have after the install with --allow-setuid.
    mode_t mode;
};

// The member as the package lists it, which the refusal names: tar lists a
// folder with a slash at its end.
std::string Listed(const ModeCase& c)
{
    for (const PackageEntry& entry : c.package)
    {
        if (entry.path == c.member)
            return entry.type == 'd' ? entry.path + "/" : entry.path;
    }
    // A member not found among the package's entries is returned unchanged.
    return c.member;
}

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.name;
}

class InstallerModeTest : public InstallerToolTest, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(InstallerModeTest, RefusedByNameUnlessAllowedAndThenKept)
{
    MakePackage(mStage, mPackage, GetParam().package);

    const ProcessResult refused = Install(mPackage);
    EXPECT_EQ(1, refused.exitStatus) << refused.out << refused.err;
    // The refusal names the member in double quotes, as tar lists it, and the install writes
    // nothing.
    EXPECT_NE(std::string::npos, refused.err.find("\"" + Listed(GetParam()) + "\"")) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find(GetParam().reason)) << refused.err;
    EXPECT_TRUE(RootIsEmpty());

    // With --allow-setuid the same package installs, and the mode is kept exactly, owned by root.
    const ProcessResult allowed = Install(mPackage, {"--allow-setuid"});
    EXPECT_EQ(0, allowed.exitStatus) << allowed.out << allowed.err;
    struct stat info
    {
    };
    ASSERT_EQ(0, lstat((mRoot / GetParam().member).c_str(), &info));
    EXPECT_EQ(GetParam().mode, info.st_mode & 07777);
    EXPECT_EQ(0u, info.st_uid);
}

// The sticky 01777 folder is refused as world-writable all the same. In the last case the setuid
// file also has a hard link, bin/su2, and the refusal must name bin/su exactly.
INSTANTIATE_TEST_SUITE_P(
    Modes, InstallerModeTest,
    ::testing::Values(
        ModeCase{
            "SetuidFile", {{"bin", 'd'}, {"bin/sh", 'f', "#!/bin/sh\n", 04755}}, "bin/sh", "setuid", 04755},
        ModeCase{"SetgidFile", {{"bin", 'd'}, {"bin/tool", 'f', "tool", 02711}}, "bin/tool", "setgid", 02711},
        ModeCase{"SetgidFolder", {{"share", 'd', "", 02775}}, "share", "setgid", 02775},
        ModeCase{"WorldWritableFile",
                 {{"etc", 'd'}, {"etc/conf", 'f', "conf", 0666}},
                 "etc/conf",
                 "world-writable",
                 0666},
        ModeCase{"WorldWritableFolder", {{"spool", 'd', "", 0777}}, "spool", "world-writable", 0777},
        ModeCase{"StickyWorldWritableFolder", {{"tmp", 'd', "", 01777}}, "tmp", "world-writable", 01777},
        ModeCase{"SetuidFileReachedByAHardLink",
                 {{"bin", 'd'}, {"bin/su", 'f', "su", 04750}, {"bin/su2", 'h', "bin/su"}},
                 "bin/su",
                 "setuid",
                 04750}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

} // namespace
