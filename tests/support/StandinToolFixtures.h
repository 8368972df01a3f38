#pragma once

// What the tests of the install run's stand-ins share: the fixture that runs a
// stand-in of this build, the fixtures of hdiutil and umount on real loop
// mounts (as root and as a user) and of the installer on real tar packages,
// and the packages, snapshots and small file systems of the installer's
// tests. Test threads only.

#include "tests/support/MissingFacility.h"
#include "tests/support/MountSupport.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace standintest
{

namespace fs = boost::filesystem;
using namespace testsupport;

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
            SKIP_FOR_WANT_OF() << "cannot mount disk images here: " << MountUnavailableReason();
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

// Whether a user can mount with squashfuse here at all, found out once (with
// the machine set up as a desktop for the probe, and put back).
const std::string& UserMountUnavailableReason();

// hdiutil and umount run by a user without root's rights (nobody), as on a
// desktop; the test itself runs as root to set the machine up.
class UserMountToolTest : public StandinTest
{
protected:
    void SetUp() override
    {
        if (!UserMountUnavailableReason().empty())
            SKIP_FOR_WANT_OF() << "a user cannot mount disk images with squashfuse here: "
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

    // The user runs copies of the stand-ins, as the build folder may be closed
    // to others.
    ProcessResult AsUser(const std::string& tool, const std::vector<std::string>& arguments)
    {
        EXPECT_EQ(mPrograms.Problem(), "");
        std::vector<std::string> argv = {mPrograms.Standin(tool).string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunProcess(mUser.Command(argv));
    }

    ProcessResult Attach()
    {
        return AsUser("hdiutil", {"attach", mImage.string(), "-mountpoint", mMountPoint.string()});
    }

    TestUser mUser;
    ProgramsForUser mPrograms{{}, {"hdiutil", "umount"}};
    fs::path mImage = mDir / "Product.dmg";
    fs::path mBase = mDir / "userbase";
    fs::path mMountPoint = mBase / "updatemanager";
};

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
        std::vector<std::string> arguments = {"-verboseR", "-target", mRoot.string(), "-pkg",
                                              package.string()};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        return Tool("installer", arguments, extraEnv);
    }

    bool RootIsEmpty() { return fs::is_empty(mRoot); }

    fs::path mStage = mDir / "stage";
    fs::path mRoot = mDir / "target";
    fs::path mPackage = mDir / "Product.pkg";
};

// One entry of a package as a test lays it out in the stage: a folder ('d'), a
// file ('f', `data` its content), a symbolic link ('l', `data` its target) or a
// hard link ('h', `data` the staged file it shares), with its mode.
struct PackageEntry
{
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
                 const std::vector<std::string>& tarOptions = {});

// Everything under `root`, links not followed, one line per entry: its kind
// and mode, owner, and a file's modification time and content (its MD5 when
// long) or a link's target. Top-level names in `skip` are left out. Two equal snapshots are the
// same tree, byte for byte.
std::string Snapshot(const fs::path& root, const std::set<std::string>& skip = {});

// Names under `root` that start with a dot: none of the tests' packages has
// one, so any such entry was left behind by the installer.
std::vector<std::string> HiddenEntries(const fs::path& root);

// Mounts a tmpfs with `options` at `folder`; why not when that is impossible
// here. The fixture's MountGuard takes it down again.
std::string MountSmallFileSystem(const fs::path& folder, const std::string& options);

} // namespace standintest
