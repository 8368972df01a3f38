// The privileged helper as a real process: what it serves, what it refuses,
// how it runs the installer; and the updater's side of it,
// Installer::ExecuteWithPriviledges, against that real helper.

#include "ChildProcess.h"
#include "IPCClient.h"
#include "MountSupport.h"
#include "ScriptedHelper.h"
#include "TestSupport.h"
#include "linux/MessageWire_linux.h"
#include "platform/Platform.h"
#include "resources/Installer.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace fs = boost::filesystem;
using namespace testsupport;
using Norvale::IPC::IPCClient;

namespace
{

const std::string kCommand = "/usr/sbin/installer -verboseR -target / -pkg ";

// The helper started as a child process, its output appended to `log`, with
// something in its environment that the installer must not inherit through it.
std::unique_ptr<ChildProcess> StartHelper(const std::vector<std::string>& arguments, const fs::path& log)
{
    std::vector<std::string> argv = {Standin("UpdaterHelper").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options;
    options.extraEnv = {"UPDATER_TEST_MARKER=leaked"};
    options.log = log;
    return std::make_unique<ChildProcess>(argv, options);
}

class UpdaterHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const fs::path& folder : {mSockets, mBase / "updatemanager", mTarget, mRecord, mOutside})
            fs::create_directories(folder);
        WriteFile(mPackage, "payload");
        WriteFile(mOutside / "Other.pkg", "other payload");
        // Records what it was given and what it could see, then exits with
        // the code the test asks for.
        WriteScript(mRecorder, "R='" + mRecord.string() +
                                   "'\n"
                                   "printf '%s\\n' \"$@\" > \"$R/args\"\n"
                                   "env > \"$R/env\"\n"
                                   "cat \"$5\" > \"$R/package\"\n"
                                   "stat -c '%a %u' \"$5\" \"${5%/*}\" > \"$R/copy-modes\"\n"
                                   "code=$(cat \"$R/exit-code\" 2>/dev/null || echo 0)\n"
                                   "[ \"$code\" = kill ] && kill -9 $$\n"
                                   "exit \"$code\"\n");
        mFacts.Change(
            [&](Norvale::Platform::Facts& facts)
            {
                facts.privilegedSocketDir = mSockets.string();
                facts.userSocketDir = mSockets.string();
            });
    }

    std::vector<std::string> Arguments(const std::string& installer, const std::vector<uid_t>& uids) const
    {
        std::vector<std::string> arguments = {
            "--installer",     installer,      "--target-root", mTarget.string(), "--socket-dir",
            mSockets.string(), "--mount-base", mBase.string(),  "--work-dir",     mWork.string()};
        for (const uid_t uid : uids)
        {
            arguments.push_back("--allow-uid");
            arguments.push_back(std::to_string(uid));
        }
        return arguments;
    }

    // Starts a helper and waits until it listens.
    std::unique_ptr<ChildProcess> Start(const std::string& installer = "", std::vector<uid_t> uids = {},
                                        const std::vector<std::string>& extraArguments = {})
    {
        if (uids.empty())
            uids.push_back(geteuid());
        std::vector<std::string> arguments =
            Arguments(installer.empty() ? mRecorder.string() : installer, uids);
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        auto helper = StartHelper(arguments, mLog);
        EXPECT_TRUE(WaitFor([&] { return fs::exists(mSocket); })) << ReadFile(mLog);
        return helper;
    }

    std::string Ask(const std::string& message)
    {
        IPCClient client("updater", "UpdaterHelper", 0, true, true);
        std::string reply = "<no reply>";
        const Norvale::IPC::IPCErrorCode result = client.SyncSendWithReply(message, reply, true);
        return result ? "<" + result.GetErrorMessage() + ">" : reply;
    }

    bool InstallerRan() const { return fs::exists(mRecord / "args"); }

    TempDir mDir;
    fs::path mSockets = mDir / "sockets";
    fs::path mSocket = mSockets / "com.Norvale.UpdaterHelper.sock";
    fs::path mBase = mDir / "Volumes";
    fs::path mPackage = mBase / "updatemanager" / "Product-1.0.pkg";
    fs::path mTarget = mDir / "target root";
    fs::path mWork = mDir / "work";
    fs::path mRecord = mDir / "record";
    fs::path mOutside = mDir / "outside";
    fs::path mRecorder = mDir / "record-installer";
    fs::path mLog = mDir / "helper.log";
    ScopedPlatformFacts mFacts;
};

} // namespace

TEST_F(UpdaterHelperTest, RunsTheInstallerOnARootOnlyCopyWithoutShellOrEnvironment)
{
    auto helper = Start();
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);

    // One argument each, the target with its blank intact: no shell in between.
    const std::vector<std::string> args = Lines(ReadFile(mRecord / "args"));
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "-verboseR");
    EXPECT_EQ(args[1], "-target");
    EXPECT_EQ(args[2], mTarget.string());
    EXPECT_EQ(args[3], "-pkg");
    const fs::path copy = args[4];
    EXPECT_EQ(copy.filename(), mPackage.filename());
    EXPECT_EQ(copy.parent_path().parent_path(), mWork);
    EXPECT_EQ(ReadFile(mRecord / "package"), "payload");
    // The copy and its folder are open to their owner only.
    const std::vector<std::string> modes = Lines(ReadFile(mRecord / "copy-modes"));
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0], "600 " + std::to_string(geteuid()));
    EXPECT_EQ(modes[1], "700 " + std::to_string(geteuid()));
    // and it is gone once the reply is sent.
    EXPECT_TRUE(fs::is_empty(mWork));

    for (const std::string& line : Lines(ReadFile(mRecord / "env")))
    {
        const std::string name = line.substr(0, line.find('='));
        EXPECT_TRUE(name == "PATH" || name == "LC_ALL" || name == "PWD") << line;
    }

    // The helper's socket: anyone may connect (who is served is checked per
    // peer), and it is gone when the helper stops.
    struct stat info
    {
    };
    ASSERT_EQ(lstat(mSocket.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    EXPECT_EQ(helper->Stop(), 0);
    EXPECT_FALSE(fs::exists(mSocket));
}

TEST_F(UpdaterHelperTest, AnswersOkExactlyWhenTheInstallerSucceeds)
{
    auto helper = Start();
    fs::create_directories(mBase / "updatemanager" / "folder.pkg");
    fs::create_symlink("Product-1.0.pkg", mBase / "updatemanager" / "Link.pkg");
    const struct
    {
        const char* exitCode;
        fs::path package;
        bool ok;
    } cases[] = {
        {"0", mPackage, true},
        // A link that stays under the mount base is followed.
        {"0", mBase / "updatemanager" / "Link.pkg", true},
        {"0", mBase / "updatemanager" / "." / ".." / "updatemanager" / "Product-1.0.pkg", true},
        {"1", mPackage, false},
        {"3", mPackage, false},
        {"kill", mPackage, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.exitCode) + " " + c.package.string());
        fs::remove(mRecord / "args");
        WriteFile(mRecord / "exit-code", c.exitCode);
        const std::string reply = Ask("run " + kCommand + c.package.string());
        EXPECT_EQ(reply == "ok", c.ok) << reply;
        EXPECT_TRUE(InstallerRan());
        EXPECT_EQ(ReadFile(mRecord / "package"), "payload");
    }
    EXPECT_TRUE(fs::is_empty(mWork));
}

TEST_F(UpdaterHelperTest, RefusesEveryOtherRequestWithoutRunningAnything)
{
    const fs::path dir = mBase / "updatemanager";
    WriteFile(dir / "with blank.pkg", "x");
    WriteFile(dir / "quote\".pkg", "x");
    WriteFile(dir / "quote'.pkg", "x");
    fs::create_directories(dir / "folder.pkg");
    fs::create_symlink(mOutside / "Other.pkg", dir / "Escape.pkg");
    fs::create_directories(mDir / "Volumes-other");
    WriteFile(mDir / "Volumes-other" / "Near.pkg", "x");
    ASSERT_EQ(mkfifo((dir / "Pipe.pkg").c_str(), 0600), 0);
    const fs::path touched = mDir / "touched";
    const std::string pkg = mPackage.string();

    const struct
    {
        const char* name;
        std::string message;
    } cases[] = {
        {"path with a blank", "run " + kCommand + (dir / "with blank.pkg").string()},
        {"path with a double quote", "run " + kCommand + (dir / "quote\".pkg").string()},
        {"path with a single quote", "run " + kCommand + (dir / "quote'.pkg").string()},
        {"path followed by a command", "run " + kCommand + pkg + ";touch " + touched.string()},
        {"command substitution", "run " + kCommand + pkg + "$(touch " + touched.string() + ")"},
        {"back quotes", "run " + kCommand + pkg + "`touch " + touched.string() + "`"},
        {"second line", "run " + kCommand + pkg + "\ntouch " + touched.string()},
        {"zero byte", "run " + kCommand + pkg + std::string(1, '\0') + "x"},
        {"relative path", "run " + kCommand + "Volumes/updatemanager/Product-1.0.pkg"},
        {"option instead of a path", "run " + kCommand + "-rf"},
        {"path outside the mount base", "run " + kCommand + (mOutside / "Other.pkg").string()},
        {"climbing out with ..", "run " + kCommand + (mBase / ".." / "outside" / "Other.pkg").string()},
        {"link to somewhere else", "run " + kCommand + (dir / "Escape.pkg").string()},
        {"folder named like the base", "run " + kCommand + (mDir / "Volumes-other" / "Near.pkg").string()},
        {"the mount base itself", "run " + kCommand + mBase.string()},
        {"a folder", "run " + kCommand + (dir / "folder.pkg").string()},
        {"a named pipe", "run " + kCommand + (dir / "Pipe.pkg").string()},
        {"missing file", "run " + kCommand + (dir / "Missing.pkg").string()},
        {"other target", "run /usr/sbin/installer -verboseR -target /etc -pkg " + pkg},
        {"other program", "run /bin/sh -c " + pkg},
        {"without run", kCommand + pkg},
        {"two blanks", "run  " + kCommand + pkg},
        {"empty", ""},
    };
    auto helper = Start();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string reply = Ask(c.message);
        EXPECT_EQ(reply.rfind("refused: ", 0), 0u) << reply;
    }
    EXPECT_FALSE(InstallerRan());
    EXPECT_FALSE(fs::exists(touched));
    EXPECT_TRUE(fs::is_empty(mWork));
    // Still serving after all that.
    EXPECT_EQ(Ask("run " + kCommand + pkg), "ok") << ReadFile(mLog);
}

TEST_F(UpdaterHelperTest, RequestsWithoutAMessageOrUnreadableAreNotServed)
{
    using namespace Norvale::IPC;
    auto helper = Start();
    const auto talk = [&](const std::string& bytes)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, mSocket.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        MessageDictionary reply;
        const Wire::ReadStatus status = Wire::ReadMessage(fd, reply);
        close(fd);
        const std::string* text = reply.GetData(kPropertyMessage);
        return status == Wire::ReadStatus::Message && text != nullptr ? *text : std::string("<closed>");
    };
    MessageDictionary asString;
    asString.SetString(kPropertySource, "updater");
    asString.SetString(kPropertyMessage, "run " + kCommand + mPackage.string());
    EXPECT_EQ(talk(Wire::Encode(asString)).rfind("refused: ", 0), 0u);
    MessageDictionary sourceOnly;
    sourceOnly.SetString(kPropertySource, "updater");
    EXPECT_EQ(talk(Wire::Encode(sourceOnly)).rfind("refused: ", 0), 0u);
    // Too big to be a request: the connection is dropped unread.
    EXPECT_EQ(talk(std::string("\x00\x10\x00\x01", 4)), "<closed>");
    EXPECT_EQ(talk(std::string("\x00\x00\x00\x02", 4) + "zz"), "<closed>");
    EXPECT_FALSE(InstallerRan());
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok");
}

TEST_F(UpdaterHelperTest, PassesAllowSetuidOnOnlyWhenStartedWithIt)
{
    for (const bool allow : {false, true})
    {
        SCOPED_TRACE(allow ? "started with --allow-setuid" : "started without it");
        fs::remove(mRecord / "args");
        auto helper =
            Start("", {}, allow ? std::vector<std::string>{"--allow-setuid"} : std::vector<std::string>{});
        EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
        const std::vector<std::string> args = Lines(ReadFile(mRecord / "args"));
        ASSERT_GE(args.size(), 5u);
        std::vector<std::string> expected = {"-verboseR", "-target", mTarget.string(), "-pkg", args[4]};
        if (allow)
            expected.push_back("--allow-setuid");
        EXPECT_EQ(args, expected);
        EXPECT_EQ(helper->Stop(), 0);
        EXPECT_FALSE(fs::exists(mSocket));
    }
}

// Asks the helper as another user, from a child process.
static std::string AskAsUser(const std::string& socketPath, uid_t uid, const std::string& message)
{
    Norvale::IPC::MessageDictionary request;
    request.SetString(Norvale::IPC::kPropertySource, "updater");
    request.SetData(Norvale::IPC::kPropertyMessage, message);
    const std::string frame = Norvale::IPC::Wire::Encode(request);
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "<no pipe>";
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(pipeFds[0]);
        if (setgid(uid) != 0 || setuid(uid) != 0)
            _exit(2);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(3);
        (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        // One reply frame, then done: the helper keeps a served connection open.
        char buffer[4096];
        std::size_t have = 0;
        ssize_t got;
        while (have < sizeof(buffer) && (got = read(fd, buffer + have, sizeof(buffer) - have)) > 0)
        {
            have += static_cast<std::size_t>(got);
            const auto* b = reinterpret_cast<const unsigned char*>(buffer);
            if (have >= 4 && have >= 4 + ((std::size_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))
                break;
        }
        (void)!write(pipeFds[1], buffer, have);
        _exit(0);
    }
    close(pipeFds[1]);
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        bytes.append(buffer, static_cast<std::size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Norvale::IPC::MessageDictionary reply;
    if (bytes.size() < 4 || !Norvale::IPC::Wire::DecodeBody(bytes.substr(4), reply) ||
        reply.GetData(Norvale::IPC::kPropertyMessage) == nullptr)
        return "<no reply, child status " + std::to_string(status) + ">";
    return *reply.GetData(Norvale::IPC::kPropertyMessage);
}

TEST_F(UpdaterHelperTest, ServesOnlyTheUsersItWasStartedFor)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to ask as another user";
    const uid_t nobody = 65534;
    const std::string message = "run " + kCommand + mPackage.string();
    {
        auto helper = Start();
        EXPECT_EQ(AskAsUser(mSocket.string(), nobody, message).rfind("refused: ", 0), 0u);
        EXPECT_FALSE(InstallerRan());
        EXPECT_EQ(helper->Stop(), 0);
    }
    {
        // The same request from the same user, now allowed, is served.
        auto helper = Start("", {0, nobody});
        EXPECT_EQ(AskAsUser(mSocket.string(), nobody, message), "ok") << ReadFile(mLog);
        EXPECT_TRUE(InstallerRan());
    }
}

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
    fs::create_directories(mDir / "open-work");
    fs::permissions(mDir / "open-work", fs::owner_all | fs::group_all);
    fs::create_directories(mDir / "shared" / "work");
    fs::permissions(mDir / "shared", fs::all_all);
    fs::create_symlink(mWork, mDir / "linked-work");
    WriteFile(mDir / "not-executable", "x");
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
        {"user id not a number", with("--allow-uid", "root")},
        {"target missing", with("--target-root", (mDir / "missing").string())},
        {"work folder open to the group", with("--work-dir", (mDir / "open-work").string())},
        {"work folder under a folder open to all", with("--work-dir", (mDir / "shared" / "work").string())},
        {"work folder is a link", with("--work-dir", (mDir / "linked-work").string())},
        {"unknown option", with("--shell", "/bin/sh")},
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
    }
    // Something at the socket's place that is not a socket is left alone.
    WriteFile(mSocket, "keep");
    auto helper = StartHelper(good, mLog);
    EXPECT_TRUE(helper->Wait());
    EXPECT_GT(helper->ExitStatus(), 0);
    EXPECT_EQ(ReadFile(mSocket), "keep");
}

// Installer::ExecuteWithPriviledges against the real helper.
class ExecuteWithPriviledgesTest : public UpdaterHelperTest
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the helper's socket must belong to root";
        UpdaterHelperTest::SetUp();
    }

    bool Execute(const std::string& command)
    {
        Norvale::UpdateManager::Installer installer;
        return installer.ExecuteWithPriviledges(command);
    }

    int Requests() const
    {
        int count = 0;
        for (const std::string& line : Lines(ReadFile(mLog)))
            count += line.find("Request from uid") != std::string::npos ? 1 : 0;
        return count;
    }
};

TEST_F(ExecuteWithPriviledgesTest, InstallsARealPackageUnderTheTarget)
{
    const fs::path stage = mDir / "stage";
    fs::create_directories(stage / "opt" / "product");
    WriteFile(stage / "opt" / "product" / "version", "2.0");
    ASSERT_EQ("", RunTar({"--create", "--file", mPackage.string(), "-C", stage.string(), "."}));
    auto helper = Start(Standin("installer").string());
    EXPECT_TRUE(Execute(kCommand + mPackage.string())) << ReadFile(mLog);
    EXPECT_EQ(ReadFile(mTarget / "opt" / "product" / "version"), "2.0");
}

TEST_F(ExecuteWithPriviledgesTest, InstallsASetuidFileOnlyWhenTheHelperWasStartedToAllowIt)
{
    const fs::path stage = mDir / "stage";
    fs::create_directories(stage / "bin");
    WriteFile(stage / "bin" / "tool", "#!/bin/sh\n");
    ASSERT_EQ(chmod((stage / "bin" / "tool").c_str(), 04755), 0);
    ASSERT_EQ("", RunTar({"--create", "--file", mPackage.string(), "-C", stage.string(), "bin/tool"}));
    for (const bool allow : {false, true})
    {
        SCOPED_TRACE(allow ? "started with --allow-setuid" : "started without it");
        auto helper = Start(Standin("installer").string(), {},
                            allow ? std::vector<std::string>{"--allow-setuid"} : std::vector<std::string>{});
        EXPECT_EQ(Execute(kCommand + mPackage.string()), allow) << ReadFile(mLog);
        struct stat info
        {
        };
        EXPECT_EQ(lstat((mTarget / "bin" / "tool").c_str(), &info) == 0, allow);
        if (allow)
        {
            EXPECT_EQ(info.st_mode & 07777, 04755u);
        }
        EXPECT_EQ(helper->Stop(), 0);
        EXPECT_FALSE(fs::exists(mSocket));
    }
}

TEST_F(ExecuteWithPriviledgesTest, TrueOnlyOnOkAndNoRetryAfterAnAnswer)
{
    auto helper = Start();
    EXPECT_TRUE(Execute(kCommand + mPackage.string()));
    EXPECT_EQ(Requests(), 1);

    WriteFile(mRecord / "exit-code", "1");
    EXPECT_FALSE(Execute(kCommand + mPackage.string()));
    EXPECT_FALSE(Execute(kCommand + (mOutside / "Other.pkg").string()));
    // A reply other than "ok" is an answer: each call asked exactly once.
    EXPECT_EQ(Requests(), 3);
}

TEST_F(ExecuteWithPriviledgesTest, FalseWhenTheHelperIsNotInPlace)
{
    {
        SCOPED_TRACE("no socket");
        EXPECT_FALSE(Execute(kCommand + mPackage.string()));
    }
    {
        SCOPED_TRACE("socket not owned by root");
        auto helper = Start();
        ASSERT_EQ(lchown(mSocket.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(Execute(kCommand + mPackage.string()));
        EXPECT_EQ(Requests(), 0);
        EXPECT_FALSE(InstallerRan());
    }
    {
        SCOPED_TRACE("socket of a helper that is gone: five attempts, all failing");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, mSocket.c_str());
        fs::remove(mSocket);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
        EXPECT_FALSE(Execute(kCommand + mPackage.string()));
    }
}

TEST_F(ExecuteWithPriviledgesTest, RetriesWhileTheHelperDropsTheRequestAtMostFiveTimes)
{
    const struct
    {
        int drops;
        bool result;
        int requests;
    } cases[] = {{1, true, 2}, {4, true, 5}, {5, false, 5}, {50, false, 5}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE("dropped " + std::to_string(c.drops));
        fs::remove(mSocket);
        // Drops the connection without an answer for the first `drops` requests.
        testsupport::ScriptedHelper helper(
            mSocket.string(), [&](int number, const std::string&)
            { return number > c.drops ? std::optional<std::string>("ok") : std::nullopt; });
        EXPECT_EQ(c.result, Execute(kCommand + mPackage.string()));
        EXPECT_EQ(static_cast<std::size_t>(c.requests), helper.Requests().size());
    }
}
