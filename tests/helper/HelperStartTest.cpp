// The privileged helper's start and stop: the command lines it refuses to
// start with, the key it needs unless unsigned packages are allowed, another
// helper already answering on its socket, and the socket it removes.

#include "tests/helper/HelperTestFixture.h"

#include "basictools/program/ProgramInfo.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace fs = boost::filesystem;
using namespace helpertest;

namespace
{

// Whether `text` has `line` as one of its lines, whole.
bool SaysLine(const std::string& text, const std::string& line)
{
    // Splitting into lines and comparing each whole line means a message only counts when it fills
    // its line. Callers pass "UpdaterHelper: " plus the reason, so a reason that is only the start
    // of a longer line does not match.
    const std::vector<std::string> lines = Lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

// Each case starts a helper with the good command line changed in one way. It must exit with the
// case's status, say its reason as a whole line of its own log, and leave no socket anywhere. A
// last run shows that a plain file standing at the socket's place is left alone.
TEST_F(UpdaterHelperTest, RefusesToStartWithAnUnsafeOrIncompleteCommandLine)
{
    // The lambdas below step through this list two entries at a time and read i + 1. They rely on
    // every entry being an option followed by its value.
    const std::vector<std::string> good = Arguments(mRecorder.string(), {geteuid()});
    // Drops every option/value pair whose option matches. For example, without("--installer")
    // removes both "--installer" and its path. An option that is not present leaves the list as
    // good.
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
    // Removes the option first and then appends it with the new value, so the result holds it
    // exactly once. This is unlike twice, which keeps the first value too.
    const auto with = [&](const std::string& option, const std::string& value)
    {
        std::vector<std::string> arguments = without(option);
        arguments.push_back(option);
        arguments.push_back(value);
        return arguments;
    };
    // Replaces the value right after the first occurrence of option in the given list. The option
    // must be in that list with a value after it, as it is for --config-dir here.
    const auto withOnly =
        [&](const std::vector<std::string>& arguments, const std::string& option, const std::string& value)
    {
        std::vector<std::string> changed = arguments;
        *(std::find(changed.begin(), changed.end(), option) + 1) = value;
        return changed;
    };
    // A second value of a setting would silently replace the first.
    const auto twice = [&](const std::vector<std::string>& more)
    {
        // Appends to good without removing anything, so an option good already has now appears
        // twice. A flag is passed twice in `more` to make it repeat.
        std::vector<std::string> arguments = good;
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    };
    // Group rwx on the work folder: the helper must refuse a work folder that anyone but its own
    // user can reach.
    fs::create_directories(mDir / "open-work");
    fs::permissions(mDir / "open-work", fs::owner_all | fs::group_all);
    // "shared" is opened to all below, so the work, drop-in, key, target and state folders placed
    // under it test the check of the folders above.
    fs::create_directories(mDir / "shared" / "work");
    fs::create_directories(mDir / "shared" / "conf.d");
    fs::permissions(mDir / "shared", fs::all_all);
    // The link leads to the real, correctly closed work folder. It must still be refused because
    // it is a link.
    fs::create_symlink(mWork, mDir / "linked-work");
    WriteFile(mDir / "not-executable", "x");
    // Shaped like a public key file, but its key line is not a usable key. This is the notAKeyLine
    // case.
    WriteFile(mDir / "not-a-key.pub", "untrusted comment: not a key\nbm90IGEga2V5\n");
    // A real public key made writable by everybody, so only its mode is wrong.
    fs::copy_file(mKeys.publicKey, mDir / "open-key.pub");
    fs::permissions(mDir / "open-key.pub", fs::perms(0666));
    // A real key with a normal mode, but it sits inside the folder open to all.
    fs::copy_file(mKeys.publicKey, mDir / "shared" / "key.pub");
    // A link to the real key, refused because links are not followed.
    fs::create_symlink(mKeys.publicKey, mDir / "linked-key.pub");
    fs::create_directories(mDir / "open-keys");
    fs::permissions(mDir / "open-keys", fs::all_all);
    fs::create_directories(mDir / "open-state");
    fs::permissions(mDir / "open-state", fs::all_all);
    // Below a folder others can write to, a folder of root's can be renamed
    // and another put in its place; a key folder must not be a link either.
    fs::create_directories(mDir / "shared" / "target");
    fs::create_directories(mDir / "shared" / "keys");
    // A plain folder reached through a link. This tests that the key folder itself is refused when
    // it is a link.
    fs::create_directories(mDir / "keys of root");
    fs::create_symlink(mDir / "keys of root", mDir / "linked-keys");
    // The one drop-in that would allow somebody is skipped.
    fs::create_directories(mDir / "skipping.d");
    // The only drop-in allows the tester's uid, but mode 0666 makes the helper skip it. Paired
    // with a removed --allow-uid, nobody is left allowed.
    WriteFile(mDir / "skipping.d" / "10-open.conf", "allow-user " + std::to_string(geteuid()) + "\n");
    fs::permissions(mDir / "skipping.d" / "10-open.conf", fs::perms(0666));
    // Whoever may write to the socket folder could put a socket of their own
    // where the updater looks for the helper.
    const std::vector<std::pair<fs::path, int>> socketFolders = {
        {mDir / "sockets-group", 0775}, {mDir / "sockets-all", 0777}, {mDir / "sockets-sticky", 01777}};
    // chmod sets each mode exactly, sticky bit included, after create_directories made the folder
    // with whatever the umask allowed.
    for (const auto& folder : socketFolders)
    {
        fs::create_directories(folder.first);
        chmod(folder.first.c_str(), folder.second);
    }
    fs::create_directories(mDir / "sockets-other-user");
    // As root the folder goes to uid 65534. Otherwise the chown to root is expected to fail with
    // -1, and the folder stays the tester's, which is still not root's.
    ASSERT_EQ(chown((mDir / "sockets-other-user").c_str(), geteuid() == 0 ? 65534 : 0, 65534),
              geteuid() == 0 ? 0 : -1);
    fs::create_directories(mDir / "open" / "sockets");
    // Only the parent is opened, so the socket folder itself is fine and the refusal must come
    // from the folder above.
    chmod((mDir / "open").c_str(), 0777);
    // Nobody can change a sticky folder's sockets folder, but anybody could
    // have made it there before root did.
    fs::create_directories(mDir / "sticky" / "sockets");
    chmod((mDir / "sticky").c_str(), 01777);
    fs::create_directories(mDir / "users" / "sockets");
    // As with sockets-other-user, "users" belongs to someone other than the tester when run as
    // root. Otherwise the chown is expected to fail.
    ASSERT_EQ(chown((mDir / "users").c_str(), geteuid() == 0 ? 65534 : 0, 65534), geteuid() == 0 ? 0 : -1);
    const std::string uid = std::to_string(geteuid());
    // The uid the refusal message must name for "users", the same one the chown above used.
    const std::string otherUid = std::to_string(geteuid() == 0 ? 65534 : 0);
    // Absolute path of a fixture entry under mDir, as the helper's messages print it.
    const auto at = [&](const std::string& name) { return (mDir / name).string(); };
    // Every folder a case names must be the folder's own fault: the work
    // folder under an open one is closed itself.
    fs::permissions(mDir / "shared" / "work", fs::owner_all);
    // Shared tails of the expected messages, so the table rows stay short and the wording is
    // checked the same way everywhere.
    const std::string closedToOthers = " must belong to root and be closed to writing by others";
    const std::string notExecutable = " is not an executable file";
    const std::string keyCannotBeUsed = "the trusted key cannot be used: the public key file \"";
    const std::string notAKeyLine = "\": the public key line is not the base64 of a public key (42 bytes)";
    // The command line is refused as it is read (with the usage after the
    // message), the folders it names as the helper prepares them.
    const int usage = Norvale::ProgramInfo::kUsageStatus;
    // Exit status 1, which the table expects for the work, state and socket folder refusals
    // instead of the usage status.
    const int unsafe = 1;
    // The name is only the trace label; message is matched as a whole log line and status against
    // the exit status.
    const struct
    {
        const char* name;
        std::vector<std::string> arguments;
        // The whole line that says why, after "UpdaterHelper: ".
        std::string message;
        int status;
    } cases[] = {
        {"no installer", without("--installer"), "missing --installer", usage},
        {"no target", without("--target-root"), "missing --target-root", usage},
        {"no allowed user", without("--allow-uid"),
         "missing --allow-uid: nobody is allowed (--allow-uid USER, --allow-group GROUP, or allow-user or "
         "allow-group in a drop-in of " +
             mConfigDir.string() + ")",
         usage},
        {"nobody allowed, a drop-in skipped",
         withOnly(without("--allow-uid"), "--config-dir", at("skipping.d")),
         "Skipped the drop-in " + at("skipping.d") + "/10-open.conf: it" + closedToOthers, usage},
        {"no socket folder", without("--socket-dir"), "missing --socket-dir", usage},
        {"no mount base", without("--mount-base"), "missing --mount-base", usage},
        {"no work folder", without("--work-dir"), "missing --work-dir", usage},
        {"relative installer", with("--installer", "record-installer"), "--installer needs an absolute path",
         usage},
        {"installer not executable", with("--installer", at("not-executable")),
         "the installer " + at("not-executable") + notExecutable, usage},
        {"user that does not exist", with("--allow-uid", "no-such-user-of-the-test"),
         "--allow-uid needs a user id or the name of a user: there is no user no-such-user-of-the-test",
         usage},
        {"group that does not exist", twice({"--allow-group", "no-such-group-of-the-test"}),
         "--allow-group needs a group id or the name of a group: there is no group no-such-group-of-the-test",
         usage},
        {"mount base with another placeholder", with("--mount-base", at("%u")),
         "--mount-base may hold '%' only in %U, which stands for the uid of the user who asks", usage},
        {"mount base twice", twice({"--mount-base", mBase.string()}), "--mount-base is given more than once",
         usage},
        {"socket folder twice", twice({"--socket-dir", mSockets.string()}),
         "--socket-dir is given more than once", usage},
        {"drop-in folder twice", twice({"--config-dir", mConfigDir.string()}),
         "--config-dir is given more than once", usage},
        {"read time-out under both names", twice({"--read-timeout", "5", "--idle-timeout", "5"}),
         "--read-timeout (or --idle-timeout) is given more than once", usage},
        {"flag twice", twice({"--allow-setuid", "--allow-setuid"}), "--allow-setuid is given more than once",
         usage},
        {"drop-in folder open to all", with("--config-dir", at("open-state")),
         "the drop-in folder " + at("open-state") + closedToOthers, usage},
        {"drop-in folder of another user", with("--config-dir", at("sockets-other-user")),
         "the drop-in folder " + at("sockets-other-user") + closedToOthers, usage},
        {"drop-in folder under a folder open to all", with("--config-dir", at("shared/conf.d")),
         "the folder " + at("shared") + " above the drop-in folder is writable by others", usage},
        {"target missing", with("--target-root", at("missing")),
         "the target root " + at("missing") + " is not a folder", usage},
        {"target open to all", with("--target-root", at("open-state")),
         "the target root " + at("open-state") + closedToOthers, usage},
        {"target under a folder open to all", with("--target-root", at("shared/target")),
         "the folder " + at("shared") + " above the target root is writable by others", usage},
        {"work folder open to the group", with("--work-dir", at("open-work")),
         "the work folder " + at("open-work") +
             " must be a folder of the helper's user, closed to everybody else",
         unsafe},
        {"work folder under a folder open to all", with("--work-dir", at("shared/work")),
         "the folder " + at("shared") + " above the work folder is writable by others", unsafe},
        {"work folder is a link", with("--work-dir", at("linked-work")),
         "the work folder " + at("linked-work") +
             " must be a folder of the helper's user, closed to everybody else",
         unsafe},
        {"no trusted key", without("--trusted-key"),
         "no key folder " + mKeyFolder.string() +
             " and no --trusted-key: packages are installed only when they are signed by a key of their "
             "product, SKU.pub in the key folder (--key-dir DIR) or --trusted-key SKU=FILE (a minisign "
             "public "
             "key); --allow-unsigned-packages lifts this for tests",
         usage},
        {"relative trusted key", with("--trusted-key", kSku + "=keys/trusted.pub"),
         "--trusted-key needs an absolute path", usage},
        {"trusted key without its product", with("--trusted-key", mKeys.publicKey.string()),
         "--trusted-key needs the form SKU=FILE (the product the key signs for, then its minisign public "
         "key), not " +
             mKeys.publicKey.string(),
         usage},
        {"key folder open to all", with("--key-dir", at("open-keys")),
         "the key folder \"" + at("open-keys") + "\" can be changed by another user than root (owner uid " +
             uid + ", mode 0777)",
         usage},
        {"key folder is a link", with("--key-dir", at("linked-keys")),
         "the key folder " + at("linked-keys") + " is a symbolic link", usage},
        {"key folder under a folder open to all", with("--key-dir", at("shared/keys")),
         "the folder " + at("shared") + " above the key folder is writable by others", usage},
        {"state folder open to all", with("--state-dir", at("open-state")),
         "the state folder " + at("open-state") + closedToOthers, unsafe},
        {"state folder under a folder open to all", with("--state-dir", at("shared/state")),
         "the folder " + at("shared") + " above the state folder is writable by others", unsafe},
        {"trusted key missing", with("--trusted-key", kSku + "=" + at("missing.pub")),
         "the trusted key " + at("missing.pub") + " is not a regular file (links are not followed)", usage},
        {"trusted key not a key", with("--trusted-key", kSku + "=" + at("not-a-key.pub")),
         keyCannotBeUsed + at("not-a-key.pub") + notAKeyLine, usage},
        {"trusted key is the secret key", with("--trusted-key", kSku + "=" + mKeys.secretKey.string()),
         keyCannotBeUsed + mKeys.secretKey.string() + notAKeyLine, usage},
        {"trusted key writable by all", with("--trusted-key", kSku + "=" + at("open-key.pub")),
         "the trusted key " + at("open-key.pub") + " can be changed by another user than the helper's",
         usage},
        {"trusted key in a folder open to all", with("--trusted-key", kSku + "=" + at("shared/key.pub")),
         "the folder of the trusted key " + at("shared/key.pub") + " is writable by others", usage},
        {"trusted key is a link", with("--trusted-key", kSku + "=" + at("linked-key.pub")),
         "the trusted key " + at("linked-key.pub") + " is not a regular file (links are not followed)",
         usage},
        {"socket folder open to the group", with("--socket-dir", at("sockets-group")),
         "the socket folder " + at("sockets-group") + closedToOthers, unsafe},
        {"socket folder open to all", with("--socket-dir", at("sockets-all")),
         "the socket folder " + at("sockets-all") + closedToOthers, unsafe},
        {"socket folder open to all, sticky", with("--socket-dir", at("sockets-sticky")),
         "the socket folder " + at("sockets-sticky") + closedToOthers, unsafe},
        {"socket folder of another user", with("--socket-dir", at("sockets-other-user")),
         "the socket folder " + at("sockets-other-user") + closedToOthers, unsafe},
        // What is wrong with a folder above the socket folder is said as it is.
        {"socket folder under a folder open to all", with("--socket-dir", at("open/sockets")),
         "the folder " + at("open") + " above the socket folder is writable by others", unsafe},
        {"socket folder under a sticky folder open to all", with("--socket-dir", at("sticky/sockets")),
         "the folder " + at("sticky") +
             " above the socket folder is writable by others; it is sticky, but anyone could take the name "
             "of "
             "the socket folder in it while it is missing",
         unsafe},
        {"socket folder under a folder of another user", with("--socket-dir", at("users/sockets")),
         "the folder " + at("users") + " above the socket folder is owned by another user (uid " + otherUid +
             ")",
         unsafe},
        {"unknown option", with("--shell", "/bin/sh"), "unknown option --shell", usage},
        {"read time-out of zero", with("--read-timeout", "0"),
         "--read-timeout needs a number of seconds from 1 to 3600", usage},
        {"read time-out too long", with("--idle-timeout", "3601"),
         "--idle-timeout needs a number of seconds from 1 to 3600", usage},
        {"package size of zero", with("--max-package-size", "0"),
         "--max-package-size needs a number of bytes above 0, optionally with K, M or G", usage},
        {"package size with an unknown unit", with("--max-package-size", "4T"),
         "--max-package-size needs a number of bytes above 0, optionally with K, M or G", usage},
        {"value missing", {"--installer"}, "missing value after --installer", usage},
    };
    // Closing the work folder to everyone but its owner keeps every case that is not about the
    // work folder from being refused for it instead.
    fs::create_directories(mWork);
    fs::permissions(mWork, fs::owner_all);
    // Each case writes a log of its own, which must say its reason.
    fs::create_directories(mDir / "refusals");
    // Numbers each case's log in table order (1.log, 2.log and so on), so one refusal's message
    // cannot satisfy another case.
    int number = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path log = mDir / "refusals" / (std::to_string(++number) + ".log");
        auto helper = StartHelper(c.arguments, log);
        // Wait must report that the refused helper ended on its own; it is not stopped here.
        EXPECT_TRUE(helper->Wait());
        EXPECT_EQ(helper->ExitStatus(), c.status) << ReadFile(log);
        EXPECT_TRUE(SaysLine(ReadFile(log), "UpdaterHelper: " + c.message)) << ReadFile(log);
        // No socket may be made by a helper that refused to start.
        EXPECT_FALSE(fs::exists(mSocket));
        // Each socket folder that was refused for being open or foreign must still be empty, so
        // nothing was created there before the check.
        for (const std::string folder :
             {"sockets-group", "sockets-all", "sockets-sticky", "sockets-other-user"})
            EXPECT_TRUE(fs::is_empty(mDir / folder)) << folder;
        // The same holds for the sockets folders below the open, sticky and foreign parents.
        for (const std::string folder : {"open", "sticky", "users"})
            EXPECT_TRUE(fs::is_empty(mDir / folder / "sockets")) << folder;
    }

    // Something at the socket's place that is not a socket is left alone.
    WriteFile(mSocket, "keep");
    const fs::path log = mDir / "refusals" / "not-a-socket.log";
    // The unchanged good command line, so the only fault is the file at the socket's place: exit 1
    // and the file's content untouched.
    auto helper = StartHelper(good, log);
    EXPECT_TRUE(helper->Wait());
    EXPECT_EQ(helper->ExitStatus(), 1) << ReadFile(log);
    EXPECT_TRUE(SaysLine(ReadFile(log), "UpdaterHelper: " + mSocket.string() + " exists and is not a socket"))
        << ReadFile(log);
    EXPECT_EQ(ReadFile(mSocket), "keep");
}

// A second helper on the same socket folder leaves the first one serving.
TEST_F(UpdaterHelperTest, RefusesToStartWhileAnotherHelperAnswers)
{
    // The first helper's socket inode is recorded so that any unlink and rebind by the second
    // helper would show as a new inode.
    auto first = Start();
    struct stat before
    {
    };
    ASSERT_EQ(lstat(mSocket.c_str(), &before), 0);

    const fs::path secondLog = mDir / "second.log";
    auto second = StartHelper(Arguments(mRecorder.string(), {geteuid()}), secondLog);
    ASSERT_TRUE(second->Wait()) << ReadFile(secondLog);
    // The second helper must fail with a nonzero status and mention that a helper is "already"
    // there.
    EXPECT_GT(second->ExitStatus(), 0);
    EXPECT_NE(ReadFile(secondLog).find("already"), std::string::npos) << ReadFile(secondLog);

    struct stat after
    {
    };
    ASSERT_EQ(lstat(mSocket.c_str(), &after), 0);
    // The same inode means the second helper neither removed nor replaced the live socket, and the
    // next request proves the first still answers.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);

    // A socket left behind by a helper that is gone is taken over.
    EXPECT_EQ(first->Stop(), 0);
    {
        // Binds a socket file at the helper's path and closes it without listening, leaving a
        // socket nobody accepts on, as a helper that died would. sun_path holds 108 bytes on
        // Linux, so mSocket must be shorter than that for strcpy.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, mSocket.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
    }
    // The third helper logs to mLog, which already holds the first helper's "Listening on" line.
    // That is why the wait below counts two such lines.
    auto third = StartHelper(Arguments(mRecorder.string(), {geteuid()}), mLog);
    const auto listening = [&]
    {
        int count = 0;
        for (const std::string& line : Lines(ReadFile(mLog)))
            count += line.find("Listening on") != std::string::npos ? 1 : 0;
        return count;
    };
    // WaitFor polls until the third helper has taken over the stale socket and listens, before it
    // is asked.
    EXPECT_TRUE(WaitFor([&] { return listening() == 2; })) << ReadFile(mLog);
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
}

// What stands at the socket's place when the helper stops is removed only when
// it is the socket the helper made.
TEST_F(UpdaterHelperTest, RemovesOnlyTheSocketItMade)
{
    auto helper = Start();
    // The helper's own socket is removed and a listening socket of the test is bound in its place,
    // so the helper must not take it for its own when it stops.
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

    // Stop must still succeed, and the unchanged inode shows the helper left the foreign socket in
    // place.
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
    // Both members must be set before Start, which passes them on. Neither folder exists yet, so
    // the helper has to make both.
    mState = mDir / "fresh state";
    mWork = mState / "work";
    auto helper = Start();
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
    struct stat info
    {
    };
    ASSERT_EQ(lstat(mWork.c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits. The made work folder must be exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // The package's copy must be gone from the work folder once the install has run.
    EXPECT_TRUE(fs::is_empty(mWork));
}

// A helper started with a socket folder of its own is found by an updater
// started with that folder in UPDATER_HELPER_SOCKET_DIR; a relative or empty
// value leaves the build's folder.
TEST_F(UpdaterHelperTest, UpdaterFindsAHelperInTheFolderItsEnvironmentNames)
{
    testsupport::ScopedEnvironment environment;
    // With the variable unset, the default must equal the build's UPDATER_HELPER_SOCKET_DIR.
    environment.Unset(Norvale::Platform::kHelperSocketDirVariable);
    const std::string built = Norvale::Platform::Defaults().privilegedSocketDir;
    EXPECT_EQ(built, UPDATER_HELPER_SOCKET_DIR);
    // An empty value and a relative path are both ignored, and the build's folder stays.
    for (const std::string& ignored : {std::string(), std::string("run/elsewhere")})
    {
        environment.Set(Norvale::Platform::kHelperSocketDirVariable, ignored);
        EXPECT_EQ(Norvale::Platform::Defaults().privilegedSocketDir, built) << "'" << ignored << "'";
    }

    auto helper = Start();
    environment.Set(Norvale::Platform::kHelperSocketDirVariable, mSockets.string());
    // The facts are refreshed from Defaults after the variable is set, so Get now reports the
    // test's socket folder, where the helper just started answers.
    mFacts.Change([&](Norvale::Platform::Facts& facts) { facts = Norvale::Platform::Defaults(); });
    EXPECT_EQ(Norvale::Platform::Get().privilegedSocketDir, mSockets.string());
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
}
