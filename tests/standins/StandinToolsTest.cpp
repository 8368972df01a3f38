// The stand-ins of the install run's tools, run as the library runs them:
// hdiutil and umount on real squashfs images and loop mounts, open with a
// recording handler, installer on real tar packages.

#include "MountSupport.h"
#include "TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>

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
    MountGuard mGuard{mDir.Path()};
};

// ---- hdiutil and umount ----------------------------------------------------

class MountToolTest : public StandinTest
{
protected:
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

    fs::path mImage = mDir / "Disk image & co.dmg";
    fs::path mBase = mDir / "Volume base";
    fs::path mMountPoint = mBase / "updatemanager";
};

TEST_F(MountToolTest, AttachMountsReadOnlyAndUmountLeavesNothing)
{
    const ProcessResult attach =
        Tool("hdiutil", {"attach", mImage.string(), "-mountpoint", mMountPoint.string()});
    ASSERT_EQ(0, attach.exitStatus) << attach.err;

    EXPECT_EQ(std::vector<std::string>{mMountPoint.string()}, MountsUnder(mDir.Path()));
    EXPECT_EQ(1u, LoopDevicesUnder(mDir.Path()).size());
    EXPECT_EQ("the package", ReadFile(mMountPoint / "Product.pkg"));
    const int fd = open((mMountPoint / "new").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(EROFS, errno);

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
        EXPECT_TRUE(WaitFor([&] { return LoopDevicesUnder(mDir.Path()).empty(); }));
    }
}

TEST_F(MountToolTest, AttachRefusesAnExistingMountPointAndLeavesIt)
{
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
    const fs::path mImage = mDir / "image.dmg";
    const fs::path mMountPoint = mDir / "mp";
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
    EXPECT_EQ(2, Tool("umount", {"-f", "a", "b"}).exitStatus);
    EXPECT_FALSE(fs::exists(mMountPoint));
}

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
    const std::string path =
        mDir.Path().string() + "/My Product & \"Co\"; $(touch " + (mDir / "x").string() + ").pkg";
    const ProcessResult result = Tool("open", {"--handler", mHandler.string(), "-W", path});
    EXPECT_EQ(3, result.exitStatus) << result.err;
    EXPECT_EQ(path + "\n", ReadFile(mRecord));
    EXPECT_FALSE(fs::exists(mDir / "x"));
}

TEST_F(OpenToolTest, WithoutWItReturnsAndTheHandlerStillRuns)
{
    const ProcessResult result = Tool("open", {"--handler", mHandler.string(), "--", "-leading-dash.pkg"});
    EXPECT_EQ(0, result.exitStatus) << result.err;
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
    for (const auto& environment : environments)
    {
        const ProcessResult result = Tool("open", {"-W", "/some/file.pkg"}, environment);
        EXPECT_EQ(3, result.exitStatus) << result.err;
        EXPECT_EQ("/some/file.pkg\n", ReadFile(mRecord));
        fs::remove(mRecord);
    }
}

TEST_F(OpenToolTest, FailsWhenTheHandlerCannotRunAndOnWrongCommandLines)
{
    const ProcessResult missing = Tool("open", {"--handler", (mDir / "missing").string(), "-W", "/a.pkg"});
    EXPECT_EQ(1, missing.exitStatus);
    EXPECT_NE(std::string::npos, missing.err.find("cannot run"));

    EXPECT_EQ(2, Tool("open", {"-W"}).exitStatus);
    EXPECT_EQ(2, Tool("open", {"-X", "/a.pkg"}).exitStatus);
    EXPECT_EQ(2, Tool("open", {"-W", "/a.pkg", "/b.pkg"}).exitStatus);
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

    ProcessResult Install(const fs::path& package)
    {
        return Tool("installer", {"-verboseR", "-target", mRoot.string(), "-pkg", package.string()});
    }

    bool RootIsEmpty() { return fs::is_empty(mRoot); }

    fs::path mStage = mDir / "stage";
    fs::path mRoot = mDir / "target";
    fs::path mPackage = mDir / "Product.pkg";
};

TEST_F(InstallerToolTest, UnpacksEveryKindOfPackageUnderTheTarget)
{
    fs::create_directories(mStage / "opt" / "product" / "bin");
    WriteFile(mStage / "opt" / "product" / "bin" / "tool", "#!/bin/sh\necho tool\n");
    fs::permissions(mStage / "opt" / "product" / "bin" / "tool",
                    fs::owner_all | fs::group_read | fs::others_read);
    WriteFile(mStage / "opt" / "product" / "odd \"name\" -> x\\y", "odd");
    WriteFile(mStage / "opt" / "product" / "line\nbreak", "break");
    fs::create_symlink("bin/tool", mStage / "opt" / "product" / "run");
    fs::create_hard_link(mStage / "opt" / "product" / "bin" / "tool", mStage / "opt" / "product" / "same");
    // An existing folder of the target keeps its own mode.
    fs::create_directories(mRoot / "opt");
    fs::permissions(mRoot / "opt", fs::owner_all);

    std::vector<std::pair<std::string, std::string>> formats = {{"tar", ""}, {"tar.gz", "--gzip"}};
    if (access("/usr/bin/xz", X_OK) == 0)
        formats.push_back({"tar.xz", "--xz"});
    for (const auto& format : formats)
    {
        SCOPED_TRACE(format.first);
        const fs::path package = mDir / ("Product." + format.first);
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
    const fs::path outside = mDir / "escape";

    const struct
    {
        std::string what;
        std::function<void()> layout;
        std::vector<std::string> tarArguments;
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
        fs::remove(mStage / "escape");

        const ProcessResult result = Install(mPackage);
        EXPECT_EQ(1, result.exitStatus) << result.out << result.err;
        EXPECT_NE(std::string::npos, result.out.find("The install failed")) << result.out;
        EXPECT_NE(std::string::npos, result.err.find(c.reason)) << result.err;
        EXPECT_TRUE(RootIsEmpty());
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(mStage / "escape"));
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
    WriteFile(mDir / "cut.pkg", whole.substr(0, whole.size() / 2));

    for (const char* name : {"text.pkg", "empty.pkg", "cut.pkg", "missing.pkg"})
    {
        SCOPED_TRACE(name);
        const ProcessResult result = Install(mDir / name);
        EXPECT_EQ(1, result.exitStatus) << result.out << result.err;
        EXPECT_NE(std::string::npos, result.out.find("The install failed"));
        EXPECT_TRUE(RootIsEmpty());
    }

    // The target holds a folder where the package has a file: tar fails, and
    // so does the install.
    fs::create_directories(mRoot / "dir" / "big" / "inside");
    const ProcessResult clash = Install(mDir / "whole.pkg");
    EXPECT_EQ(1, clash.exitStatus) << clash.out << clash.err;
    EXPECT_TRUE(fs::is_directory(mRoot / "dir" / "big" / "inside"));
}

TEST_F(InstallerToolTest, WrongCommandLinesAreUsageErrors)
{
    ASSERT_EQ("", RunTar({"--create", "--file", mPackage.string(), "-C", mDir.Path().string(), "target"}));
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"-verboseR", "-pkg", mPackage.string()},
        {"-verboseR", "-target", mRoot.string()},
        {"-target", mRoot.string(), "-pkg", mPackage.string(), "-extra"},
        {"-target", mRoot.string(), "-pkg"},
    };
    for (const auto& line : lines)
        EXPECT_EQ(2, Tool("installer", line).exitStatus);
    const ProcessResult notAFolder =
        Tool("installer", {"-target", mPackage.string(), "-pkg", mPackage.string()});
    EXPECT_EQ(1, notAFolder.exitStatus);
}

} // namespace
