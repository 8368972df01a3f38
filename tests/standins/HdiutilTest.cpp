// The hdiutil stand-in, run as the library runs it, on real squashfs images
// and loop mounts: as root, and as a user with squashfuse (with the FUSE
// settings of a desktop, put back afterwards). Its mounts are taken down by
// the umount stand-in.

#include "tests/support/StandinToolFixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>

namespace fs = boost::filesystem;
using namespace standintest;
using namespace testsupport;

namespace
{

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

// ---- hdiutil and umount as a user ------------------------------------------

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
        fields >> id >> parent >> device >> root >> point >> own;
        if (point != mountPoint.string())
            continue;
        const std::string::size_type dash = line.find(" - ");
        std::istringstream fileSystem(dash == std::string::npos ? "" : line.substr(dash + 3));
        std::string type, source, its;
        fileSystem >> type >> source >> its;
        for (const std::string& list : {own, its})
        {
            std::istringstream items(list);
            for (std::string item; std::getline(items, item, ',');)
                options.insert(item);
        }
    }
    return options;
}

// The user's mount is read-only, without devices or setuid, and open to the
// user and to root (the privileged helper) but to nobody else.
TEST_F(UserMountToolTest, MountsForTheUserAndRootOnlyAndUmountLeavesNothing)
{
    const DesktopFuseSettings settings(true);
    ASSERT_EQ("", settings.Problem());

    const ProcessResult attach = Attach();
    ASSERT_EQ(0, attach.exitStatus) << attach.err;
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
    TestUser stranger = mUser;
    stranger.uid = mUser.uid - 1;
    stranger.gid = mUser.gid - 1;
    const ProcessResult other =
        RunProcess(stranger.Command({"/bin/cat", (mMountPoint / "Product.pkg").string()}));
    EXPECT_NE(0, other.exitStatus);
    EXPECT_NE(std::string::npos, other.err.find("Permission denied")) << other.err;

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
    std::vector<std::string> said;
};

void PrintTo(const UserAttachRefusal& c, std::ostream* out)
{
    *out << c.name;
}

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
    const DesktopFuseSettings settings(c.allowOther, c.deviceMode);
    ASSERT_EQ("", settings.Problem());
    ASSERT_EQ(0, chmod(mImage.c_str(), c.imageMode));

    const ProcessResult attach = Attach();
    EXPECT_EQ(1, attach.exitStatus);
    EXPECT_EQ(1u, Lines(attach.err).size()) << attach.err;
    for (const std::string& text : c.said)
        EXPECT_NE(std::string::npos, attach.err.find(text)) << text << " in: " << attach.err;
    EXPECT_EQ(std::string::npos, attach.err.find("is not a disk image")) << attach.err;
    EXPECT_FALSE(fs::exists(mMountPoint));
    EXPECT_TRUE(MountsUnder(mDir.Path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Settings, UserAttachRefusalTest, ::testing::ValuesIn(kUserAttachRefusals),
                         [](const ::testing::TestParamInfo<UserAttachRefusal>& info)
                         { return info.param.name; });

// The machine's FUSE settings are back as they were once the settings object
// goes, byte for byte and mode for mode.
TEST_F(UserMountToolTest, DesktopFuseSettingsArePutBackExactly)
{
    struct stat conf
    {
    };
    const bool confExisted = lstat("/etc/fuse.conf", &conf) == 0;
    const std::string confBytes = ReadFile("/etc/fuse.conf");
    struct stat device
    {
    };
    ASSERT_EQ(0, stat("/dev/fuse", &device));
    for (const bool allowOther : {true, false})
    {
        SCOPED_TRACE(allowOther ? "with user_allow_other" : "without it");
        {
            const DesktopFuseSettings settings(allowOther, 0666);
            ASSERT_EQ("", settings.Problem());
            struct stat now
            {
            };
            ASSERT_EQ(0, stat("/dev/fuse", &now));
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

} // namespace
