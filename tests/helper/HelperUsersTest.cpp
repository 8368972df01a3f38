// The privileged helper on a desktop with several users: one helper serves
// each allowed user from a mount base of their own, users and groups are
// allowed by name, and a vendor's drop-in file allows its own.

#include "tests/helper/HelperTestFixture.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace helpertest;

namespace
{

// The second unprivileged user of the tests, beside nobody.
const uid_t kDaemon = 1;

std::string UserName(uid_t uid)
{
    const passwd* entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "";
}

// The name of the user's own group.
std::string GroupOfUser(uid_t uid)
{
    const passwd* user = getpwuid(uid);
    const group* entry = user != nullptr ? getgrgid(user->pw_gid) : nullptr;
    return entry != nullptr ? entry->gr_name : "";
}

// `path` and everything beneath it made the user's, as a session's runtime
// folder is.
void GiveTo(const fs::path& path, uid_t uid)
{
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
    if (!fs::is_directory(fs::symlink_status(path)))
        return;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path))
        ASSERT_EQ(lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
}

} // namespace

class HelperUsersTest : public AsAnotherUserTest
{
protected:
    // The runtime folder of `uid` under the case's own "/run/user".
    fs::path RuntimeOf(uid_t uid) const { return mRuntimes / std::to_string(uid); }

    // A signed package in the user's own mount base, made theirs.
    fs::path PackageOf(uid_t uid, const std::string& name)
    {
        const fs::path package = RuntimeOf(uid) / "updater" / "Volumes" / "updatemanager-Product" / name;
        fs::create_directories(package.parent_path());
        WriteFile(package, "payload of uid " + std::to_string(uid));
        Sign(package);
        fs::permissions(RuntimeOf(uid), fs::owner_all);
        GiveTo(RuntimeOf(uid), uid);
        return package;
    }

    // A drop-in file of root's, mode 0644 unless given.
    fs::path DropIn(const std::string& name, const std::string& text, int mode = 0644)
    {
        fs::create_directories(mConfigDir);
        const fs::path file = mConfigDir / name;
        WriteFile(file, text);
        chmod(file.c_str(), static_cast<mode_t>(mode));
        return file;
    }

    // A helper started with these options and no others that allow anybody.
    std::unique_ptr<ChildProcess> StartWith(const std::vector<std::string>& allow)
    {
        std::vector<std::string> arguments = Arguments(mRecorder.string(), {});
        arguments.insert(arguments.end(), allow.begin(), allow.end());
        auto helper = StartServing(arguments);
        return helper;
    }

    std::string AskFor(uid_t uid, const fs::path& package, const std::vector<gid_t>& groups = {})
    {
        return AskAsUser(mSocket.string(), uid, "run " + kCommand + package.string(), groups);
    }

    fs::path mRuntimes = mDir / "run" / "user";
};

// Two users update at the same time through one helper, each from a mount
// base in their own runtime folder; neither can name a package in the
// other's, nor lead its own base into it.
TEST_F(HelperUsersTest, EachUserIsServedFromTheirOwnRuntimeFolder)
{
    mMountBase = mRuntimes / "%U" / "updater" / "Volumes";
    const fs::path ofNobody = PackageOf(kNobody, "Product-1.0.pkg");
    const fs::path ofDaemon = PackageOf(kDaemon, "Product-1.0.pkg");
    auto helper = Start("", {kNobody, kDaemon});

    auto nobodyAsks = std::async(std::launch::async, [&] { return AskFor(kNobody, ofNobody); });
    auto daemonAsks = std::async(std::launch::async, [&] { return AskFor(kDaemon, ofDaemon); });
    EXPECT_EQ(nobodyAsks.get(), "ok") << ReadFile(mLog);
    EXPECT_EQ(daemonAsks.get(), "ok") << ReadFile(mLog);
    EXPECT_TRUE(Logged("Installed " + ofNobody.string())) << ReadFile(mLog);
    EXPECT_TRUE(Logged("Installed " + ofDaemon.string())) << ReadFile(mLog);

    // The other user's base is not theirs, whatever either could read.
    fs::permissions(RuntimeOf(kDaemon), fs::owner_all | fs::others_exe);
    fs::permissions(ofDaemon.parent_path().parent_path(), fs::perms(0755));
    EXPECT_EQ(AskFor(kNobody, ofDaemon), "refused: the package " + ofDaemon.string() + " is not under " +
                                             (RuntimeOf(kNobody) / "updater" / "Volumes").string());
    EXPECT_EQ(AskFor(kDaemon, ofNobody)
                  .rfind("refused: the package " + ofNobody.string() + " is not under " +
                             (RuntimeOf(kDaemon) / "updater" / "Volumes").string(),
                         0),
              0u);
    // A user's own base that leads into the other's is refused as a link.
    fs::remove_all(RuntimeOf(kNobody) / "updater");
    fs::create_symlink(RuntimeOf(kDaemon) / "updater", RuntimeOf(kNobody) / "updater");
    GiveTo(RuntimeOf(kNobody) / "updater", kNobody);
    const fs::path throughLink =
        RuntimeOf(kNobody) / "updater" / "Volumes" / "updatemanager-Product" / "Product-1.0.pkg";
    const std::string reply = AskFor(kNobody, throughLink);
    EXPECT_EQ(reply.rfind("refused: cannot read the package", 0), 0u) << reply;
    EXPECT_NE(reply.find("is a symbolic link or passes through one"), std::string::npos) << reply;
}

// A user named by name, and the members of a group, are served as their uid
// would be; a group's members are those of the user database, not the groups
// a peer's process happens to hold.
TEST_F(HelperUsersTest, UserNamesAndGroupsAllowAsTheUidWould)
{
    const std::string nobody = UserName(kNobody);
    const std::string nobodyGroup = GroupOfUser(kNobody);
    const std::string daemonGroup = GroupOfUser(kDaemon);
    ASSERT_FALSE(nobody.empty());
    ASSERT_FALSE(nobodyGroup.empty());
    ASSERT_FALSE(daemonGroup.empty());
    const struct
    {
        const char* name;
        std::vector<std::string> allow;
        uid_t asking;
        std::vector<gid_t> groups;
        bool served;
    } cases[] = {
        {"by name", {"--allow-uid", nobody}, kNobody, {}, true},
        {"by name, another user", {"--allow-uid", nobody}, kDaemon, {}, false},
        {"by group", {"--allow-group", nobodyGroup}, kNobody, {}, true},
        {"by group, another user", {"--allow-group", nobodyGroup}, kDaemon, {}, false},
        {"by group, holding it in the process only",
         {"--allow-group", daemonGroup},
         kNobody,
         {getgrnam(daemonGroup.c_str())->gr_gid},
         false},
        {"by name and group", {"--allow-uid", nobody, "--allow-group", daemonGroup}, kDaemon, {}, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto helper = StartWith(c.allow);
        const std::string reply = AskFor(c.asking, mPackage, c.groups);
        if (c.served)
            EXPECT_EQ(reply, "ok") << ReadFile(mLog);
        else
            EXPECT_EQ(reply, "refused: not allowed") << ReadFile(mLog);
        EXPECT_EQ(helper->Stop(), 0);
    }
}

// A vendor's package allows its users, groups and key with a file of its own
// in the drop-in folder; a file that root does not own alone, a link, one too
// large or with a line not understood is skipped whole, and says why.
TEST_F(HelperUsersTest, DropInsAllowUsersGroupsAndKeys)
{
    const std::string daemonUser = UserName(kDaemon);
    DropIn("10-vendor.conf", "# The vendor's users\n\n   allow-user " + UserName(kNobody) + "\n");
    const std::string daemonLine = "allow-user " + daemonUser + "\n";
    DropIn("20-open.conf", daemonLine, 0666);
    const fs::path others = DropIn("30-others.conf", daemonLine);
    ASSERT_EQ(chown(others.c_str(), kNobody, kNobody), 0);
    DropIn("40-misspelt.conf", daemonLine + "allow-usr " + daemonUser + "\n");
    DropIn("45-two-values.conf", "allow-user " + daemonUser + " " + daemonUser + "\n");
    DropIn("50-unknown-user.conf", daemonLine + "allow-user no-such-user-of-the-test\n");
    DropIn("60-large.conf", std::string(70 * 1024, '#') + "\n" + daemonLine);
    WriteFile(mDir / "elsewhere.conf", daemonLine);
    fs::create_symlink(mDir / "elsewhere.conf", mConfigDir / "70-link.conf");
    DropIn("daemon.txt", daemonLine);
    DropIn(".hidden.conf", daemonLine);

    {
        auto helper = StartWith({});
        EXPECT_EQ(AskFor(kNobody, mPackage), "ok") << ReadFile(mLog);
        EXPECT_EQ(AskFor(kDaemon, mPackage), "refused: not allowed") << ReadFile(mLog);
        const std::string skipped = "Skipped the drop-in " + mConfigDir.string() + "/";
        for (const std::string& line : std::vector<std::string>{
                 "Read the drop-in " + mConfigDir.string() + "/10-vendor.conf",
                 skipped + "20-open.conf: it must belong to root and be closed to writing by others",
                 skipped + "30-others.conf: it must belong to root and be closed to writing by others",
                 skipped + "40-misspelt.conf: line 2: unknown setting allow-usr",
                 skipped + "45-two-values.conf: line 1: allow-user needs one value",
                 skipped + "50-unknown-user.conf: line 2: allow-user needs a user id or the name of a user",
                 skipped + "60-large.conf: it is larger than 65536 bytes",
                 skipped + "70-link.conf: it is a symbolic link"})
            EXPECT_TRUE(Logged(line)) << line << "\n" << ReadFile(mLog);
        const std::string log = ReadFile(mLog);
        EXPECT_EQ(log.find("daemon.txt"), std::string::npos) << log;
        EXPECT_EQ(log.find(".hidden.conf"), std::string::npos) << log;
        EXPECT_EQ(helper->Stop(), 0);
    }

    // A group and a key of another product, from one more vendor's file.
    const MinisignKeyPair other = MakeMinisignKeyPair(mKeyDir, "other");
    const fs::path package = mBase / "updatemanager" / "Other-1.0.pkg";
    WriteFile(package, "other product");
    Sign(package, &other, "Other");
    {
        auto helper = StartWith({});
        EXPECT_EQ(AskFor(kNobody, package).rfind("refused: ", 0), 0u) << ReadFile(mLog);
        EXPECT_EQ(helper->Stop(), 0);
    }
    DropIn("80-other-vendor.conf",
           "allow-group " + GroupOfUser(kDaemon) + "\ntrusted-key Other=" + other.publicKey.string() + "\n");
    auto helper = StartWith({});
    EXPECT_EQ(AskFor(kDaemon, mPackage), "ok") << ReadFile(mLog);
    EXPECT_EQ(AskFor(kNobody, package), "ok") << ReadFile(mLog);
}
