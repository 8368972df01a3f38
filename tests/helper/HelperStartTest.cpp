// The privileged helper's start and stop: the command lines it refuses to
// start with, the key it needs unless unsigned packages are allowed, another
// helper already answering on its socket, and the socket it removes.

#include "tests/helper/HelperTestFixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace fs = boost::filesystem;
using namespace helpertest;

TEST_F(UpdaterHelperTest, RefusesToStartWithAnUnsafeOrIncompleteCommandLine)
{
    const std::vector<std::string> good = Arguments(mRecorder.string(), {geteuid()});
    const auto without = [&](const std::string& option)
    {
        std::vector<std::string> arguments;
        for (std::size_t i = 0; i < good.size(); i += 2)
            if (good[i] != option)
            {
                arguments.push_back(good[i]);
                arguments.push_back(good[i + 1]);
            }
        return arguments;
    };
    const auto with = [&](const std::string& option, const std::string& value)
    {
        std::vector<std::string> arguments = without(option);
        arguments.push_back(option);
        arguments.push_back(value);
        return arguments;
    };
    // A second value of a setting would silently replace the first.
    const auto twice = [&](const std::vector<std::string>& more)
    {
        std::vector<std::string> arguments = good;
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    };
    fs::create_directories(mDir / "open-work");
    fs::permissions(mDir / "open-work", fs::owner_all | fs::group_all);
    fs::create_directories(mDir / "shared" / "work");
    fs::create_directories(mDir / "shared" / "conf.d");
    fs::permissions(mDir / "shared", fs::all_all);
    fs::create_symlink(mWork, mDir / "linked-work");
    WriteFile(mDir / "not-executable", "x");
    WriteFile(mDir / "not-a-key.pub", "untrusted comment: not a key\nbm90IGEga2V5\n");
    fs::copy_file(mKeys.publicKey, mDir / "open-key.pub");
    fs::permissions(mDir / "open-key.pub", fs::perms(0666));
    fs::copy_file(mKeys.publicKey, mDir / "shared" / "key.pub");
    fs::create_symlink(mKeys.publicKey, mDir / "linked-key.pub");
    fs::create_directories(mDir / "open-keys");
    fs::permissions(mDir / "open-keys", fs::all_all);
    fs::create_directories(mDir / "open-state");
    fs::permissions(mDir / "open-state", fs::all_all);
    // Whoever may write to the socket folder could put a socket of their own
    // where the updater looks for the helper.
    const std::vector<std::pair<fs::path, int>> socketFolders = {
        {mDir / "sockets-group", 0775}, {mDir / "sockets-all", 0777}, {mDir / "sockets-sticky", 01777}};
    for (const auto& folder : socketFolders)
    {
        fs::create_directories(folder.first);
        chmod(folder.first.c_str(), folder.second);
    }
    fs::create_directories(mDir / "sockets-other-user");
    ASSERT_EQ(chown((mDir / "sockets-other-user").c_str(), geteuid() == 0 ? 65534 : 0, 65534),
              geteuid() == 0 ? 0 : -1);
    fs::create_directories(mDir / "open" / "sockets");
    chmod((mDir / "open").c_str(), 0777);
    // Nobody can change a sticky folder's sockets folder, but anybody could
    // have made it there before root did.
    fs::create_directories(mDir / "sticky" / "sockets");
    chmod((mDir / "sticky").c_str(), 01777);
    fs::create_directories(mDir / "users" / "sockets");
    ASSERT_EQ(chown((mDir / "users").c_str(), geteuid() == 0 ? 65534 : 0, 65534), geteuid() == 0 ? 0 : -1);
    const struct
    {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"no installer", without("--installer")},
        {"no target", without("--target-root")},
        {"no allowed user", without("--allow-uid")},
        {"no socket folder", without("--socket-dir")},
        {"no mount base", without("--mount-base")},
        {"no work folder", without("--work-dir")},
        {"relative installer", with("--installer", "record-installer")},
        {"installer not executable", with("--installer", (mDir / "not-executable").string())},
        {"user that does not exist", with("--allow-uid", "no-such-user-of-the-test")},
        {"group that does not exist", twice({"--allow-group", "no-such-group-of-the-test"})},
        {"mount base with another placeholder", with("--mount-base", (mDir / "%u").string())},
        {"mount base twice", twice({"--mount-base", mBase.string()})},
        {"socket folder twice", twice({"--socket-dir", mSockets.string()})},
        {"drop-in folder twice", twice({"--config-dir", mConfigDir.string()})},
        {"read time-out under both names", twice({"--read-timeout", "5", "--idle-timeout", "5"})},
        {"flag twice", twice({"--allow-setuid", "--allow-setuid"})},
        {"drop-in folder open to all", with("--config-dir", (mDir / "open-state").string())},
        {"drop-in folder of another user", with("--config-dir", (mDir / "sockets-other-user").string())},
        {"drop-in folder under a folder open to all",
         with("--config-dir", (mDir / "shared" / "conf.d").string())},
        {"target missing", with("--target-root", (mDir / "missing").string())},
        {"work folder open to the group", with("--work-dir", (mDir / "open-work").string())},
        {"work folder under a folder open to all", with("--work-dir", (mDir / "shared" / "work").string())},
        {"work folder is a link", with("--work-dir", (mDir / "linked-work").string())},
        {"no trusted key", without("--trusted-key")},
        {"relative trusted key", with("--trusted-key", kSku + "=keys/trusted.pub")},
        {"trusted key without its product", with("--trusted-key", mKeys.publicKey.string())},
        {"key folder open to all", with("--key-dir", (mDir / "open-keys").string())},
        {"state folder open to all", with("--state-dir", (mDir / "open-state").string())},
        {"state folder under a folder open to all",
         with("--state-dir", (mDir / "shared" / "state").string())},
        {"trusted key missing", with("--trusted-key", kSku + "=" + (mDir / "missing.pub").string())},
        {"trusted key not a key", with("--trusted-key", kSku + "=" + (mDir / "not-a-key.pub").string())},
        {"trusted key is the secret key", with("--trusted-key", kSku + "=" + mKeys.secretKey.string())},
        {"trusted key writable by all", with("--trusted-key", kSku + "=" + (mDir / "open-key.pub").string())},
        {"trusted key in a folder open to all",
         with("--trusted-key", kSku + "=" + (mDir / "shared" / "key.pub").string())},
        {"trusted key is a link", with("--trusted-key", kSku + "=" + (mDir / "linked-key.pub").string())},
        {"socket folder open to the group", with("--socket-dir", (mDir / "sockets-group").string())},
        {"socket folder open to all", with("--socket-dir", (mDir / "sockets-all").string())},
        {"socket folder open to all, sticky", with("--socket-dir", (mDir / "sockets-sticky").string())},
        {"socket folder of another user", with("--socket-dir", (mDir / "sockets-other-user").string())},
        {"socket folder under a folder open to all",
         with("--socket-dir", (mDir / "open" / "sockets").string())},
        {"socket folder under a sticky folder open to all",
         with("--socket-dir", (mDir / "sticky" / "sockets").string())},
        {"socket folder under a folder of another user",
         with("--socket-dir", (mDir / "users" / "sockets").string())},
        {"unknown option", with("--shell", "/bin/sh")},
        {"read time-out of zero", with("--read-timeout", "0")},
        {"read time-out too long", with("--idle-timeout", "3601")},
        {"package size of zero", with("--max-package-size", "0")},
        {"package size with an unknown unit", with("--max-package-size", "4T")},
        {"value missing", {"--installer"}},
    };
    fs::create_directories(mWork);
    fs::permissions(mWork, fs::owner_all);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto helper = StartHelper(c.arguments, mLog);
        EXPECT_TRUE(helper->Wait());
        EXPECT_GT(helper->ExitStatus(), 0);
        EXPECT_FALSE(fs::exists(mSocket));
        for (const std::string folder :
             {"sockets-group", "sockets-all", "sockets-sticky", "sockets-other-user"})
            EXPECT_TRUE(fs::is_empty(mDir / folder)) << folder;
        for (const std::string folder : {"open", "sticky", "users"})
            EXPECT_TRUE(fs::is_empty(mDir / folder / "sockets")) << folder;
    }
    // A repeated setting, and a drop-in folder others could change, are named.
    for (const std::string& line : std::vector<std::string>{
             "--mount-base is given more than once", "--socket-dir is given more than once",
             "--read-timeout (or --idle-timeout) is given more than once",
             "--allow-setuid is given more than once", "there is no user no-such-user-of-the-test",
             "there is no group no-such-group-of-the-test",
             "the drop-in folder " + (mDir / "open-state").string() + " must belong to root",
             "the folder " + (mDir / "shared").string() + " above the drop-in folder is writable by others"})
        EXPECT_NE(ReadFile(mLog).find(line), std::string::npos) << line << "\n" << ReadFile(mLog);
    // Without a key it says what is missing, and a key without its product
    // gets the form that names it.
    EXPECT_NE(ReadFile(mLog).find("no --trusted-key"), std::string::npos) << ReadFile(mLog);
    EXPECT_NE(ReadFile(mLog).find("--trusted-key needs the form SKU=FILE"), std::string::npos)
        << ReadFile(mLog);
    EXPECT_NE(ReadFile(mLog).find("open-keys\" can be changed by another user than root"), std::string::npos)
        << ReadFile(mLog);
    EXPECT_NE(
        ReadFile(mLog).find("the state folder " + (mDir / "open-state").string() + " must belong to root"),
        std::string::npos)
        << ReadFile(mLog);
    EXPECT_NE(ReadFile(mLog).find("the folder " + (mDir / "shared").string() + " above the state folder"),
              std::string::npos)
        << ReadFile(mLog);
    // What is wrong with a folder above the socket folder is said as it is.
    EXPECT_NE(ReadFile(mLog).find("the folder " + (mDir / "open").string() +
                                  " above the socket folder is writable by others\n"),
              std::string::npos)
        << ReadFile(mLog);
    EXPECT_NE(ReadFile(mLog).find("the folder " + (mDir / "sticky").string() +
                                  " above the socket folder is writable by others; it is sticky"),
              std::string::npos)
        << ReadFile(mLog);
    EXPECT_NE(ReadFile(mLog).find("the folder " + (mDir / "users").string() +
                                  " above the socket folder is owned by another user (uid " +
                                  std::to_string(geteuid() == 0 ? 65534 : 0) + ")"),
              std::string::npos)
        << ReadFile(mLog);

    // Something at the socket's place that is not a socket is left alone.
    WriteFile(mSocket, "keep");
    auto helper = StartHelper(good, mLog);
    EXPECT_TRUE(helper->Wait());
    EXPECT_GT(helper->ExitStatus(), 0);
    EXPECT_EQ(ReadFile(mSocket), "keep");
}

// A second helper on the same socket folder leaves the first one serving.
TEST_F(UpdaterHelperTest, RefusesToStartWhileAnotherHelperAnswers)
{
    auto first = Start();
    struct stat before
    {
    };
    ASSERT_EQ(lstat(mSocket.c_str(), &before), 0);

    const fs::path secondLog = mDir / "second.log";
    auto second = StartHelper(Arguments(mRecorder.string(), {geteuid()}), secondLog);
    ASSERT_TRUE(second->Wait()) << ReadFile(secondLog);
    EXPECT_GT(second->ExitStatus(), 0);
    EXPECT_NE(ReadFile(secondLog).find("already"), std::string::npos) << ReadFile(secondLog);

    struct stat after
    {
    };
    ASSERT_EQ(lstat(mSocket.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);

    // A socket left behind by a helper that is gone is taken over.
    EXPECT_EQ(first->Stop(), 0);
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, mSocket.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
    }
    auto third = StartHelper(Arguments(mRecorder.string(), {geteuid()}), mLog);
    const auto listening = [&]
    {
        int count = 0;
        for (const std::string& line : Lines(ReadFile(mLog)))
            count += line.find("Listening on") != std::string::npos ? 1 : 0;
        return count;
    };
    EXPECT_TRUE(WaitFor([&] { return listening() == 2; })) << ReadFile(mLog);
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
}

// What stands at the socket's place when the helper stops is removed only when
// it is the socket the helper made.
TEST_F(UpdaterHelperTest, RemovesOnlyTheSocketItMade)
{
    auto helper = Start();
    fs::remove(mSocket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, mSocket.c_str());
    const int other = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(other, 4), 0);
    struct stat before
    {
    };
    ASSERT_EQ(lstat(mSocket.c_str(), &before), 0);

    EXPECT_EQ(helper->Stop(), 0);
    struct stat after
    {
    };
    EXPECT_EQ(lstat(mSocket.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    close(other);
}

// As the service starts it on a fresh machine: the work folder under a state
// folder that does not exist yet, both made at start, and a package copied
// through it.
TEST_F(UpdaterHelperTest, MakesItsWorkFolderUnderAFreshStateFolder)
{
    mState = mDir / "fresh state";
    mWork = mState / "work";
    auto helper = Start();
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
    struct stat info
    {
    };
    ASSERT_EQ(lstat(mWork.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(mWork));
}

// A helper started with a socket folder of its own is found by an updater
// started with that folder in UPDATER_HELPER_SOCKET_DIR; a relative or empty
// value leaves the build's folder.
TEST_F(UpdaterHelperTest, UpdaterFindsAHelperInTheFolderItsEnvironmentNames)
{
    testsupport::ScopedEnvironment environment;
    environment.Unset(Norvale::Platform::kHelperSocketDirVariable);
    const std::string built = Norvale::Platform::Defaults().privilegedSocketDir;
    EXPECT_EQ(built, UPDATER_HELPER_SOCKET_DIR);
    for (const std::string& ignored : {std::string(), std::string("run/elsewhere")})
    {
        environment.Set(Norvale::Platform::kHelperSocketDirVariable, ignored);
        EXPECT_EQ(Norvale::Platform::Defaults().privilegedSocketDir, built) << "'" << ignored << "'";
    }

    auto helper = Start();
    environment.Set(Norvale::Platform::kHelperSocketDirVariable, mSockets.string());
    mFacts.Change([&](Norvale::Platform::Facts& facts) { facts = Norvale::Platform::Defaults(); });
    EXPECT_EQ(Norvale::Platform::Get().privilegedSocketDir, mSockets.string());
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
}
