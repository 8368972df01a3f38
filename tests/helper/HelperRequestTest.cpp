// The privileged helper as a real process, asked as the updater: the one
// request it serves, how it runs the installer on a root-only copy of the
// package, everything else it refuses without running anything, and the
// limits of that copy.

#include "tests/helper/HelperTestFixture.h"
#include "tests/support/MissingFacility.h"

#include "interprocess/src/linux/MessageWire_linux.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fs = boost::filesystem;
using namespace helpertest;

TEST_F(UpdaterHelperTest, RunsTheInstallerOnARootOnlyCopyWithoutShellOrEnvironment)
{
    auto helper = Start();
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);

    // One argument each, the target with its blank intact: no shell in between.
    const std::vector<std::string> args = Lines(ReadFile(mRecord / "args"));
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[0], "-verboseR");
    EXPECT_EQ(args[1], "-target");
    EXPECT_EQ(args[2], mTarget.string());
    EXPECT_EQ(args[3], "-pkg");
    const fs::path copy = args[4];
    EXPECT_EQ(copy.filename(), mPackage.filename());
    EXPECT_EQ(copy.parent_path().parent_path(), mWork);
    // The journal of its placement, in the state folder.
    EXPECT_EQ(args[5], "--journal");
    EXPECT_EQ(args[6], (mState / "journal" / "placement").string());
    EXPECT_EQ(ReadFile(mRecord / "package"), "payload");
    // The copy and its folder are open to their owner only.
    const std::vector<std::string> modes = Lines(ReadFile(mRecord / "copy-modes"));
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0], "600 " + std::to_string(geteuid()));
    EXPECT_EQ(modes[1], "700 " + std::to_string(geteuid()));
    // and it is gone once the reply is sent, with the copy of its signature.
    EXPECT_TRUE(fs::is_empty(mWork));
    EXPECT_TRUE(Logged("Signature of " + mPackage.string() + " verified with the trusted key " + mKeys.keyId))
        << ReadFile(mLog);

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
    // A link to the package under another name would be a renamed package,
    // which its signature refuses; a link to its folder keeps its name.
    fs::create_symlink("updatemanager", mBase / "linked");
    const struct
    {
        const char* exitCode;
        fs::path package;
        bool ok;
    } cases[] = {
        {"0", mPackage, true},
        // A link that stays under the mount base is followed (for the
        // signature beside it too).
        {"0", mBase / "linked" / "Product-1.0.pkg", true},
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

    const std::string notAllowed = "the package path holds characters that are not allowed";
    const std::string notAbsolute = " is not absolute";
    const std::string notUnder = " is not under " + mBase.string();
    const std::string leadsOut = " leads out of the mount base";
    const std::string notSigned = " is not signed: there is no ";
    const std::string notACommand = "not an allowed command";
    const std::string longName(250, 'n');
    WriteFile(dir / (longName + ".pkg"), "x");
    const struct
    {
        const char* name;
        std::string message;
        std::string reason; // what the reply says is wrong
    } cases[] = {
        {"path with a blank", "run " + kCommand + (dir / "with blank.pkg").string(), notAllowed},
        {"path with a double quote", "run " + kCommand + (dir / "quote\".pkg").string(), notAllowed},
        {"path with a single quote", "run " + kCommand + (dir / "quote'.pkg").string(), notAllowed},
        {"path followed by a command", "run " + kCommand + pkg + ";touch " + touched.string(), notAllowed},
        {"command substitution", "run " + kCommand + pkg + "$(touch " + touched.string() + ")", notAllowed},
        {"back quotes", "run " + kCommand + pkg + "`touch " + touched.string() + "`", notAllowed},
        {"second line", "run " + kCommand + pkg + "\ntouch " + touched.string(), notAllowed},
        {"zero byte", "run " + kCommand + pkg + std::string(1, '\0') + "x", notAllowed},
        {"relative path", "run " + kCommand + "Volumes/updatemanager/Product-1.0.pkg",
         "the package path Volumes/updatemanager/Product-1.0.pkg" + notAbsolute},
        {"option instead of a path", "run " + kCommand + "-rf", "the package path -rf" + notAbsolute},
        {"no path", "run " + kCommand, "the request names no package"},
        {"path outside the mount base", "run " + kCommand + (mOutside / "Other.pkg").string(), notUnder},
        {"climbing out with ..", "run " + kCommand + (mBase / ".." / "outside" / "Other.pkg").string(),
         leadsOut},
        {"link to somewhere else", "run " + kCommand + (dir / "Escape.pkg").string(), leadsOut},
        {"folder named like the base", "run " + kCommand + (mDir / "Volumes-other" / "Near.pkg").string(),
         notUnder},
        {"the mount base itself", "run " + kCommand + mBase.string(), notUnder},
        // The signature is looked at before the package itself.
        {"a folder", "run " + kCommand + (dir / "folder.pkg").string(), notSigned},
        {"a named pipe", "run " + kCommand + (dir / "Pipe.pkg").string(), notSigned},
        {"missing file", "run " + kCommand + (dir / "Missing.pkg").string(), " does not exist"},
        {"file name too long for its signature's copy",
         "run " + kCommand + (dir / (longName + ".pkg")).string(),
         "the package's file name is too long (254 bytes, at most 247)"},
        {"file name too long for a file", "run " + kCommand + (dir / (longName + longName)).string(),
         "the package's file name is too long (500 bytes, at most 247)"},
        {"path too long", "run " + kCommand + (dir / std::string(5000, 'p')).string(),
         "the package path is too long"},
        {"other target", "run /usr/sbin/installer -verboseR -target /etc -pkg " + pkg, notACommand},
        {"other program", "run /bin/sh -c " + pkg, notACommand},
        {"without run", kCommand + pkg, notACommand},
        {"two blanks", "run  " + kCommand + pkg, notACommand},
        {"empty", "", notACommand},
    };
    auto helper = Start();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string reply = Ask(c.message);
        EXPECT_EQ(reply.rfind("refused: ", 0), 0u) << reply;
        EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
    }
    // Each is a refusal in the log too, none a failure.
    EXPECT_TRUE(Logged("Refused: ")) << ReadFile(mLog);
    EXPECT_EQ(ReadFile(mLog).find("Failed: "), std::string::npos) << ReadFile(mLog);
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
        expected.insert(expected.end(), {"--journal", (mState / "journal" / "placement").string()});
        EXPECT_EQ(args, expected);
        EXPECT_EQ(helper->Stop(), 0);
        EXPECT_FALSE(fs::exists(mSocket));
    }
}

// The package's copy in the work folder is bounded by the setting and by the
// work folder's free space; a refused copy leaves nothing behind.
TEST_F(UpdaterHelperTest, CopiesNoPackageLargerThanTheLimitOrTheFreeSpace)
{
    if (geteuid() != 0)
        SKIP_FOR_WANT_OF() << "mounting a small work folder needs root";
    const fs::path small = mDir / "small";
    fs::create_directories(small);
    testsupport::MountGuard guard(mDir.Path());
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755"), 0)
        << std::strerror(errno);
    const struct
    {
        const char* name;
        std::size_t packageBytes;
        std::vector<std::string> options;
        fs::path work;
        const char* reply;
        const char* logged;
    } cases[] = {
        {"within the limit", 256 * 1024, {"--max-package-size", "512K"}, mWork, "ok", "Installed "},
        {"above the limit",
         600 * 1024,
         {"--max-package-size", "512K"},
         mWork,
         "refused:",
         "is larger than the limit of 524288 bytes (--max-package-size)"},
        {"above the free space",
         2 * 1024 * 1024,
         {},
         small / "work",
         "refused:",
         "is larger than the free space of the work folder"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(mRecord);
        fs::create_directories(mRecord);
        fs::remove(mLog);
        mWork = c.work;
        WriteFile(mPackage, std::string(c.packageBytes, 'p'));
        Sign(mPackage);
        auto helper = Start("", {}, c.options);
        const std::string reply = AskWithin("run " + kCommand + mPackage.string(), std::chrono::seconds(60));
        EXPECT_EQ(reply.compare(0, std::strlen(c.reply), c.reply), 0) << reply << "\n" << ReadFile(mLog);
        EXPECT_TRUE(Logged(c.logged)) << ReadFile(mLog);
        EXPECT_EQ(InstallerRan(), std::string(c.reply) == "ok");
        EXPECT_TRUE(fs::is_empty(c.work));
        EXPECT_EQ(helper->Stop(std::chrono::seconds(20)), 0);
    }
}
