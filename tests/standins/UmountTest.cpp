// The umount stand-in, run as the library runs it (through the shell), on
// volumes the hdiutil stand-in or the test mounted: what it unmounts, what it
// releases, and what it leaves alone, as root and as a user.

#include "tests/support/StandinToolFixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace standintest;
using namespace testsupport;

namespace
{

TEST_F(MountToolTest, UmountFailsWhereNothingIsMounted)
{
    EXPECT_EQ(1, ShellUnmount(mMountPoint).exitStatus);

    // A plain folder is not unmounted, and not removed either.
    fs::create_directories(mMountPoint);
    EXPECT_EQ(1, ShellUnmount(mMountPoint).exitStatus);
    EXPECT_TRUE(fs::is_directory(mMountPoint));
}

TEST_F(MountToolTest, ForcedUmountDetachesABusyVolume)
{
    ASSERT_EQ(0,
              Tool("hdiutil", {"attach", mImage.string(), "-mountpoint", mMountPoint.string()}).exitStatus);
    const int busy = open((mMountPoint / "Product.pkg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);

    // Without -f a busy volume stays.
    EXPECT_EQ(1, Tool("umount", {"--mount-base", mBase.string(), mMountPoint.string()}).exitStatus);
    EXPECT_EQ(1u, MountsUnder(mDir.Path()).size());

    EXPECT_EQ(0, ShellUnmount(mMountPoint).exitStatus);
    EXPECT_FALSE(fs::exists(mMountPoint));
    EXPECT_TRUE(MountsUnder(mDir.Path()).empty());
    char byte = 0;
    EXPECT_EQ(1, read(busy, &byte, 1));
    close(busy);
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
        const ProcessResult mount =
            RunProcess({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder.string()});
        ASSERT_EQ(0, mount.exitStatus) << mount.err;
        WriteFile(folder / "kept", "kept");
    }
    fs::create_symlink(elsewhere, mBase / "link");
    fs::create_symlink(mDir.Path(), mBase / "up");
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
    EXPECT_EQ(2u, MountsUnder(mDir.Path()).size());
}

TEST_F(MountToolTest, UmountReleasesALoopDeviceSetUpWithoutAutoClear)
{
    // A volume mounted from a loop device set up by hand keeps the device
    // after a plain unmount; the stand-in lets go of it all the same.
    const ProcessResult setup =
        RunProcess({"/usr/sbin/losetup", "--find", "--show", "--read-only", mImage.string()});
    ASSERT_EQ(0, setup.exitStatus) << setup.err;
    const std::string device = setup.out.substr(0, setup.out.find('\n'));
    fs::create_directories(mMountPoint);
    const ProcessResult mount =
        RunProcess({"/usr/bin/mount", "-t", "squashfs", "-o", "ro", device, mMountPoint.string()});
    if (mount.exitStatus != 0)
        RunProcess({"/usr/sbin/losetup", "--detach", device});
    ASSERT_EQ(0, mount.exitStatus) << mount.err;

    EXPECT_EQ(0, ShellUnmount(mMountPoint).exitStatus);
    EXPECT_FALSE(fs::exists(mMountPoint));
    EXPECT_TRUE(LoopDevicesUnder(mDir.Path()).empty());
}

// ---- umount as a user -----------------------------------------------------

// A mount base or mount point that the user may not enter is reported as
// "Permission denied", never as missing.
TEST_F(UserMountToolTest, UmountSaysPermissionDeniedForFoldersItCannotEnter)
{
    const fs::path closed = mDir / "closed";
    fs::create_directories(closed / "base" / "updatemanager");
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
    ASSERT_EQ(0, chmod((mBase / "sub").c_str(), 0700));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ProcessResult unmount = AsUser("umount", c.arguments);
        EXPECT_EQ(1, unmount.exitStatus);
        EXPECT_NE(std::string::npos, unmount.err.find(c.said)) << unmount.err;
        EXPECT_EQ(std::string::npos, unmount.err.find("does not exist")) << unmount.err;
        EXPECT_EQ(std::string::npos, unmount.err.find("not a mounted folder")) << unmount.err;
    }
}

} // namespace
