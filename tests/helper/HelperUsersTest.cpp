// The privileged helper on a desktop with several users: one helper serves
// each allowed user from a mount base of their own, users and groups are
// allowed by name, and a vendor's drop-in file allows its own.

#include "tests/helper/HelperTestFixture.h"

#include "interprocess/src/linux/MessageWire_linux.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Whole `size` bytes from `fd`; false at its end or on an error.
bool ReadWhole(int fd, char* to, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t got = read(fd, to, size);
        if (got <= 0)
            return false;
        to += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteWhole(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// A 4-byte big-endian length and that many bytes, as the helper frames them.
std::string Framed(const std::string& bytes)
{
    const auto size = static_cast<std::uint32_t>(bytes.size());
    const char length[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                            static_cast<char>(size >> 8), static_cast<char>(size)};
    return std::string(length, 4) + bytes;
}

// One frame read from `fd` (its body); false when there is none whole.
bool ReadFrame(int fd, std::string& body)
{
    unsigned char length[4];
    if (!ReadWhole(fd, reinterpret_cast<char*>(length), 4))
        return false;
    const std::uint32_t size = (std::uint32_t(length[0]) << 24) | (std::uint32_t(length[1]) << 16) |
                               (std::uint32_t(length[2]) << 8) | length[3];
    if (size > 1024 * 1024)
        return false;
    body.assign(size, '\0');
    return ReadWhole(fd, &body[0], size);
}

// One connection to the helper that a child process running as `uid` opens
// at once and keeps, sending each request given to Ask on it.
class ConnectionAsUser
{
public:
    ConnectionAsUser(const fs::path& socketPath, uid_t uid)
    {
        int requests[2];
        int replies[2];
        if (pipe(requests) != 0 || pipe(replies) != 0)
            return;
        mPid = fork();
        if (mPid == 0)
        {
            close(requests[1]);
            close(replies[0]);
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                _exit(2);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, socketPath.c_str());
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                _exit(3);
            // Each request frame is passed on as it is; each reply goes back
            // framed once more, an empty one when the helper closed the
            // connection instead.
            std::string frame;
            while (ReadFrame(requests[0], frame))
            {
                std::string reply;
                if (!WriteWhole(fd, frame) || !ReadFrame(fd, reply))
                    reply.clear();
                else
                    reply = Framed(reply);
                if (!WriteWhole(replies[1], Framed(reply)))
                    _exit(4);
            }
            _exit(0);
        }
        close(requests[0]);
        close(replies[1]);
        mRequests = requests[1];
        mReplies = replies[0];
    }

    ~ConnectionAsUser()
    {
        close(mRequests);
        close(mReplies);
        if (mPid > 0)
            waitpid(mPid, nullptr, 0);
    }

    ConnectionAsUser(const ConnectionAsUser&) = delete;
    ConnectionAsUser& operator=(const ConnectionAsUser&) = delete;

    // The reply to `message` on the connection; "<closed>" when the helper
    // closed it instead of replying, "<...>" when the child could not tell.
    std::string Ask(const std::string& message)
    {
        if (mPid <= 0 || !WriteWhole(mRequests, Framed(RequestFrame(message))))
            return "<no child>";
        // Far longer than the helper takes to serve or drop a request.
        pollfd ready{mReplies, POLLIN, 0};
        if (poll(&ready, 1, 120 * 1000) != 1)
            return "<no word from the child>";
        std::string frame;
        if (!ReadFrame(mReplies, frame))
            return "<the child ended>";
        if (frame.empty())
            return "<closed>";
        Norvale::IPC::MessageDictionary reply;
        if (frame.size() < 4 || !Norvale::IPC::Wire::DecodeBody(frame.substr(4), reply) ||
            reply.GetData(Norvale::IPC::kPropertyMessage) == nullptr)
            return "<an unreadable reply>";
        return *reply.GetData(Norvale::IPC::kPropertyMessage);
    }

private:
    pid_t mPid = -1;
    int mRequests = -1;
    int mReplies = -1;
};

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

// In a sticky folder such as /tmp anybody may make the drop-in folder's name
// (or a folder on the way to it) while it is missing: what another user made
// there is passed over with a warning, neither read nor a reason not to start.
TEST_F(HelperUsersTest, ADropInFolderAnotherUserMadeInAStickyFolderIsNotRead)
{
    const fs::path sticky = mDir / "sticky";
    fs::create_directories(sticky);
    chmod(sticky.c_str(), 01777);
    const std::string allowNobody = "allow-user " + UserName(kNobody) + "\n";
    const auto folderWithDropIn = [&](const fs::path& folder)
    {
        fs::create_directories(folder);
        WriteFile(folder / "10-vendor.conf", allowNobody);
        chmod((folder / "10-vendor.conf").c_str(), 0644);
    };
    // A folder of the user's, holding a drop-in of root's.
    folderWithDropIn(sticky / "own.d");
    ASSERT_EQ(chown((sticky / "own.d").c_str(), kNobody, kNobody), 0);
    // A folder of root's, below one of the user's.
    folderWithDropIn(sticky / "users" / "conf.d");
    ASSERT_EQ(chown((sticky / "users").c_str(), kNobody, kNobody), 0);
    // The user's link to a folder of root's that holds a drop-in.
    folderWithDropIn(mDir / "root.d");
    fs::create_symlink(mDir / "root.d", sticky / "link.d");
    ASSERT_EQ(lchown((sticky / "link.d").c_str(), kNobody, kNobody), 0);
    const struct
    {
        const char* name;
        fs::path folder;
        fs::path madeByUser;
    } cases[] = {
        {"a folder of the user's", sticky / "own.d", sticky / "own.d"},
        {"below a folder of the user's", sticky / "users" / "conf.d", sticky / "users"},
        {"a link of the user's", sticky / "link.d", sticky / "link.d"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        mConfigDir = c.folder;
        auto helper = Start();
        ASSERT_TRUE(helper->Running()) << ReadFile(mLog);
        EXPECT_TRUE(Logged("Skipped the drop-in folder " + c.folder.string() + ": " + c.madeByUser.string() +
                           " belongs to uid " + std::to_string(kNobody) + " in the sticky folder " +
                           sticky.string() + ", where anybody may make it"))
            << ReadFile(mLog);
        EXPECT_EQ(AskFor(kNobody, mPackage), "refused: not allowed") << ReadFile(mLog);
        EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
        EXPECT_EQ(helper->Stop(), 0);
    }
}

// Who is served is decided on each request, not only when a connection is
// opened: once a user has left the allowed group, a connection they opened
// before gets its next request refused and is closed, as a new one is. The
// helper runs in a mount namespace of its own, with the case's copy of the
// group database in place of the machine's, so that the case can take the
// user out of the group without touching the machine's.
TEST_F(HelperUsersTest, LeavingAnAllowedGroupEndsTheConnectionsOpenedBefore)
{
    const fs::path unshare = "/usr/bin/unshare";
    if (!fs::exists(unshare) ||
        std::system("/usr/bin/unshare --mount /bin/mount --bind /dev/null /dev/null") != 0)
        SKIP_FOR_WANT_OF() << "needs unshare and mount (util-linux) and a mount namespace of its own";
    const std::string group = "updater-test-leavers";
    ASSERT_EQ(getgrnam(group.c_str()), nullptr) << group << " is a group of the machine";
    gid_t gid = 61000;
    while (getgrgid(gid) != nullptr)
        ++gid;
    std::string machine = ReadFile("/etc/group");
    if (!machine.empty() && machine.back() != '\n')
        machine += "\n";
    const fs::path groups = mDir / "group";
    WriteFile(groups, machine + group + ":x:" + std::to_string(gid) + ":" + UserName(kNobody) + "\n");
    // The copy is written in place from now on: the bound file stays the same.
    mWrapper = {unshare.string(), "--mount", "--",
                "/bin/sh",        "-c",      "/bin/mount --bind \"$0\" /etc/group && exec \"$@\"",
                groups.string()};
    std::vector<std::string> arguments = Arguments(mRecorder.string(), {});
    arguments.insert(arguments.end(), {"--allow-group", group});
    auto helper = StartServing(arguments, mWrapper);

    const std::string request = "run " + kCommand + mPackage.string();
    ConnectionAsUser connection(mSocket, kNobody);
    EXPECT_EQ(connection.Ask(request), "ok") << ReadFile(mLog);
    EXPECT_TRUE(InstallerRan());
    fs::remove(mRecord / "args");

    // The user leaves the group, the connection stays open.
    WriteFile(groups, machine);
    EXPECT_EQ(connection.Ask(request), "refused: not allowed") << ReadFile(mLog);
    EXPECT_EQ(connection.Ask(request), "<closed>") << ReadFile(mLog);
    EXPECT_TRUE(Logged("Refused: peer uid " + std::to_string(kNobody) + " (pid ")) << ReadFile(mLog);
    EXPECT_TRUE(Logged(") is no longer served")) << ReadFile(mLog);
    EXPECT_EQ(AskFor(kNobody, mPackage), "refused: not allowed") << ReadFile(mLog);
    EXPECT_FALSE(InstallerRan()) << ReadFile(mRecord / "args");
    EXPECT_EQ(helper->Stop(), 0);
}
