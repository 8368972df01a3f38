// The privileged helper as a real process: what it serves, what it refuses,
// how it runs the installer, which signatures it accepts and whose rights it
// reads with; and the updater's side of it, Installer::ExecuteWithPriviledges,
// against that real helper.

#include "basictools/platform/Platform.h"
#include "interprocess/src/IPCClient.h"
#include "interprocess/src/linux/MessageWire_linux.h"
#include "tests/standins/MountSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MinisignTools.h"
#include "tests/support/ScriptedHelper.h"
#include "tests/support/TestSupport.h"
#include "updatemanager/src/resources/Installer.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <grp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

namespace fs = boost::filesystem;
using namespace testsupport;
using Norvale::IPC::IPCClient;

namespace
{

const std::string kCommand = "/usr/sbin/installer -verboseR -target / -pkg ";
// The unprivileged user that the tests run as root ask the helper as.
const uid_t kNobody = 65534;

// The signature is looked for beside the package, with ".minisig" appended to its whole name:
// Product-1.0.pkg is signed by Product-1.0.pkg.minisig. The signature tests put links, folders and
// empty files at exactly this path.
fs::path SignatureOf(const fs::path& package)
{
    return package.string() + ".minisig";
}

// The helper started as a child process, its output appended to `log`, with
// something in its environment that the installer must not inherit through it.
std::unique_ptr<ChildProcess> StartHelper(const std::vector<std::string>& arguments, const fs::path& log)
{
    std::vector<std::string> argv = {Standin("UpdaterHelper").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options;
    // RunsTheInstaller... accepts only PATH, LC_ALL and PWD in the environment the recorder sees,
    // so this marker turns up there if the helper passes its own environment on to the installer.
    options.extraEnv = {"UPDATER_TEST_MARKER=leaked"};
    options.log = log;
    // The caller owns the child and decides when to Wait or Stop it. Tests that expect a refusal
    // to start call Wait, not Start, because Start would wait for a socket that never comes.
    return std::make_unique<ChildProcess>(argv, options);
}

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start)
{
    // Uses the steady clock so that a change of the wall clock cannot skew the durations the
    // timing tests bound.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One request as it travels on the socket.
std::string RequestFrame(const std::string& message, const std::string& source = "updater")
{
    // The source defaults to "updater". PeerTextsCannotForgeLogLines passes a source full of
    // control characters to check how the helper logs it.
    Norvale::IPC::MessageDictionary request;
    request.SetString(Norvale::IPC::kPropertySource, source);
    // The message goes in as data. RequestsWithoutAMessageOrUnreadableAreNotServed sets the same
    // text as a string instead and expects a refusal.
    request.SetData(Norvale::IPC::kPropertyMessage, message);
    return Norvale::IPC::Wire::Encode(request);
}

// A plain connected socket (-1 when the connection failed).
int ConnectTo(const fs::path& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is value-initialised and strncpy writes at most size-1 bytes, so the last byte
    // of sun_path stays zero. A path that is too long is cut short but still terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If socket() fails, fd is -1 and is returned as is. If connect() fails, the descriptor is
    // closed first. Either way the caller sees only -1.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// The ways a client can hold on to the helper without getting anywhere.
enum class Misbehaviour
{
    Idles,             // connects and sends nothing
    SendsHalfARequest, // and then nothing
    Trickles,          // one byte of a long request every 100 ms
    AsksAgainAndAgain, // a whole request, reads its reply, and again every 200 ms
    NeverReads         // floods requests and never reads a reply
};

struct MisbehaviourCase
{
    const char* name;
    Misbehaviour what;
};

// gtest calls PrintTo to show a parameter in its messages, so a failing case shows up by its name
// rather than as raw bytes.
void PrintTo(const MisbehaviourCase& c, std::ostream* out)
{
    *out << c.name;
}

// Each entry is one SlowClientTest instance, named after it.
// StopsWithinASecondWhateverItsClientsDo opens one client of every kind listed here at once.
const MisbehaviourCase kMisbehaviours[] = {
    {"Idles", Misbehaviour::Idles},           {"SendsHalfARequest", Misbehaviour::SendsHalfARequest},
    {"Trickles", Misbehaviour::Trickles},     {"AsksAgainAndAgain", Misbehaviour::AsksAgainAndAgain},
    {"NeverReads", Misbehaviour::NeverReads},
};

// A client of the helper that misbehaves one way on a thread of its own until
// it is destroyed, and notices when the helper drops it.
class SlowClient
{
public:
    // mWhat and mFd are declared before mThread, so both are set before the thread starts in the
    // body and reads them.
    SlowClient(const fs::path& socketPath, Misbehaviour what) : mWhat(what), mFd(ConnectTo(socketPath))
    {
        // The thread is started only in the body, after every member is built, so Run never sees a
        // half-made object.
        mThread = std::thread([this] { Run(); });
    }
    ~SlowClient()
    {
        // Setting the stop flag first lets Run's loops and Pause notice it within one 50 ms poll
        // slice. The join then returns promptly, and the descriptor is closed only after the
        // thread can no longer use it.
        mStop.store(true);
        mThread.join();
        // mFd is -1 when the connection failed. In that case Run returned at once and there is
        // nothing to close.
        if (mFd >= 0)
            close(mFd);
    }
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;

    // It has done its part: the helper holds its bytes, or has stopped taking them.
    bool Engaged() const { return mEngaged.load(); }
    // The helper has closed the connection.
    bool Dropped() const { return mDropped.load(); }

private:
    // Waits that long unless the test ends or the helper drops the connection.
    bool Pause(std::chrono::milliseconds pause)
    {
        // Returns true once the whole pause has passed. It returns false when the test asks to
        // stop or when the helper has closed the connection, and the callers end their loop on
        // false.
        const auto until = Clock::now() + pause;
        while (!mStop.load())
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return true;
            // POLLRDHUP reports that the peer shut its side. poll reports hang-ups and errors even
            // unasked, so any positive result is taken as the helper having dropped this client.
            pollfd hangUp{mFd, POLLRDHUP, 0};
            // Waits in slices of at most 50 ms, so a stop request is seen quickly even during
            // Pause(hours(1)). With 120 ms left the waits are 50, 50, then 20 ms.
            if (poll(&hangUp, 1, static_cast<int>(std::min<long long>(left, 50))) > 0)
            {
                mDropped.store(true);
                return false;
            }
        }
        return false;
    }

    bool SendAll(const std::string& bytes)
    {
        // MSG_NOSIGNAL makes a closed connection fail with an error instead of raising SIGPIPE,
        // which would kill the whole test process. A send that moved only part of the bytes also
        // counts as a failure.
        return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    void Run()
    {
        if (mFd < 0)
            return;
        // A whole, well-framed request whose command is not the installer's. The helper answers it
        // with a refusal, which makes it a cheap request to repeat.
        const std::string refused = RequestFrame("run /bin/true");
        // The 4000 padding bytes make a frame of over 4000 bytes. At one byte per 100 ms it would
        // take over 400 seconds to arrive whole, far beyond any read time-out the tests set.
        const std::string longRequest = RequestFrame("run " + kCommand + std::string(4000, 'x'));
        switch (mWhat)
        {
        case Misbehaviour::Idles:
            mEngaged.store(true);
            break;
        case Misbehaviour::SendsHalfARequest:
            // Only the first half of the frame is sent, so the helper holds an incomplete request.
            // The client counts as engaged only if that half actually went out.
            mEngaged.store(SendAll(refused.substr(0, refused.size() / 2)));
            break;
        case Misbehaviour::Trickles:
            // The loop also ends when the stop flag is set. Engaged is set after the first byte,
            // so the timing tests start while the trickle is under way.
            for (std::size_t i = 0; i < longRequest.size() && !mStop.load(); ++i)
            {
                // A failed one-byte send means the helper has closed the connection.
                if (!SendAll(longRequest.substr(i, 1)))
                {
                    mDropped.store(true);
                    return;
                }
                mEngaged.store(true);
                // Pause returns false on stop or hang-up. In the hang-up case Pause has already
                // set mDropped.
                if (!Pause(std::chrono::milliseconds(100)))
                    return;
            }
            break;
        case Misbehaviour::AsksAgainAndAgain:
            while (!mStop.load())
            {
                Norvale::IPC::MessageDictionary reply;
                // Each round sends a whole refused request and must read a whole reply message
                // before the next one. A failure to send, or any read status other than a message,
                // marks the client as dropped.
                if (!SendAll(refused) || Norvale::IPC::Wire::ReadMessage(mFd, reply, 4096, 30000) !=
                                             Norvale::IPC::Wire::ReadStatus::Message)
                {
                    mDropped.store(true);
                    return;
                }
                mEngaged.store(true);
                if (!Pause(std::chrono::milliseconds(200)))
                    return;
            }
            return;
        case Misbehaviour::NeverReads:
            while (!mStop.load())
            {
                // MSG_DONTWAIT turns a full socket buffer into EAGAIN instead of blocking. A
                // blocked send would keep the thread from seeing mStop, and the destructor's join
                // would hang.
                const ssize_t sent = ::send(mFd, refused.data(), refused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                // EAGAIN means the helper has stopped reading because its replies go unread. The
                // client keeps retrying every 10 ms so that the buffer stays full.
                if (sent < 0 && errno == EAGAIN)
                {
                    // The helper takes no more: it is stuck on its replies.
                    mEngaged.store(true);
                    if (!Pause(std::chrono::milliseconds(10)))
                        return;
                }
                else if (sent < 0)
                {
                    mDropped.store(true);
                    return;
                }
            }
            return;
        }
        // Reached by Idles, SendsHalfARequest and a finished trickle. The client sits on the
        // connection until it is destroyed or the helper hangs up, and the hour is only a bound
        // that mStop cuts short.
        Pause(std::chrono::hours(1));
    }

    const Misbehaviour mWhat;
    const int mFd;
    // These atomics are shared between the test thread and the client thread: mStop goes from the
    // test to the client, and mEngaged and mDropped go back.
    std::atomic<bool> mStop{false};
    std::atomic<bool> mEngaged{false};
    std::atomic<bool> mDropped{false};
    std::thread mThread;
};

class UpdaterHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mWork is not created here. Tests that need the work folder in a given state make it
        // themselves, as RefusesToStartWithAnUnsafeOrIncompleteCommandLine does with mode 0700.
        for (const fs::path& folder :
             {mSockets, mBase / "updatemanager", mTarget, mRecord, mOutside, mKeyDir})
            fs::create_directories(folder);
        // The public key of this pair is what Arguments passes as --trusted-key.
        mKeys = MakeMinisignKeyPair(mKeyDir, "trusted");
        WriteFile(mPackage, "payload");
        // The default package is signed here, so that a plain "run" request verifies unless a test
        // removes or replaces the signature.
        Sign(mPackage);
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
        // Both socket folders of the platform facts point at mSockets. This lets the IPCClient in
        // Ask and Installer::ExecuteWithPriviledges find the helper's socket where the helper was
        // told to make it.
        mFacts.Change(
            [&](Norvale::Platform::Facts& facts)
            {
                facts.privilegedSocketDir = mSockets.string();
                facts.userSocketDir = mSockets.string();
            });
    }

    // The vendor's signature beside `package`, by the trusted key unless
    // another is given.
    void Sign(const fs::path& package, const MinisignKeyPair* keys = nullptr)
    {
        // The trusted comment holds a fixed timestamp and the package's file name.
        // TrustedCommentEdited changes this text later to break the global signature.
        MinisignSign(keys ? *keys : mKeys, package, SignatureOf(package),
                     "timestamp:1700000000\tfile:" + package.filename().string());
    }

    std::vector<std::string> Arguments(const std::string& installer, const std::vector<uid_t>& uids) const
    {
        // Every option here is a name/value pair. RefusesToStart... and StartsWithoutAKey... step
        // through the list two at a time to drop an option. The lone --allow-unsigned-packages
        // flag is appended only when mAllowUnsigned is set.
        std::vector<std::string> arguments = {
            "--installer",  installer,         "--target-root", mTarget.string(),
            "--socket-dir", mSockets.string(), "--mount-base",  mMountBase.string(),
            "--work-dir",   mWork.string(),    "--trusted-key", mKeys.publicKey.string()};
        if (mAllowUnsigned)
            arguments.push_back("--allow-unsigned-packages");
        // Each allowed uid gets a --allow-uid pair of its own, so {0, 65534} gives two pairs.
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
        // With no users given, the helper serves only the test's own effective uid.
        if (uids.empty())
            uids.push_back(geteuid());
        std::vector<std::string> arguments =
            Arguments(installer.empty() ? mRecorder.string() : installer, uids);
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        auto helper = StartHelper(arguments, mLog);
        // The socket file is taken as the sign that the helper listens. On a time-out the
        // expectation fails with the helper's log, but the child is still returned so the test can
        // stop it.
        EXPECT_TRUE(WaitFor([&] { return fs::exists(mSocket); })) << ReadFile(mLog);
        return helper;
    }

    std::string Ask(const std::string& message)
    {
        // An error result is turned into "<message>", so callers compare every outcome as a string
        // and see the socket error in a failure.
        IPCClient client("updater", "UpdaterHelper", 0, true, true);
        std::string reply = "<no reply>";
        const Norvale::IPC::IPCErrorCode result = client.SyncSendWithReply(message, reply, true);
        return result ? "<" + result.GetErrorMessage() + ">" : reply;
    }

    // The reply, or "<...>" when none came within the limit.
    std::string AskWithin(const std::string& message, std::chrono::milliseconds limit)
    {
        // The limit is given in milliseconds. AskWithin lets the timing tests bound how long they
        // wait for the reply.
        IPCClient client("updater", "UpdaterHelper", static_cast<std::uint32_t>(limit.count()), true, true);
        std::string reply;
        const Norvale::IPC::IPCErrorCode result = client.SyncSendWithReply(message, reply, true);
        return result ? "<" + result.GetErrorMessage() + ">" : reply;
    }

    // The recorder writes args first, so the file's presence means the installer ran. Tests delete
    // it before each case so that it shows only that case.
    bool InstallerRan() const { return fs::exists(mRecord / "args"); }

    // The helper writes its log from a thread of its own: a line may come a
    // moment after the reply.
    bool Logged(const std::string& text) const
    {
        // Polls the log until the text appears or WaitFor gives up, since the log may come in
        // after the reply.
        return WaitFor([&] { return ReadFile(mLog).find(text) != std::string::npos; });
    }

    TempDir mDir;
    fs::path mSockets = mDir / "sockets";
    // The helper is expected to create its socket under this exact name in the socket folder.
    // Start waits for this file, and several tests check that it is gone after Stop.
    fs::path mSocket = mSockets / "com.Norvale.UpdaterHelper.sock";
    fs::path mBase = mDir / "Volumes";
    // The package sits in the updatemanager folder under the mount base, and its signature beside
    // it is made in SetUp.
    fs::path mPackage = mBase / "updatemanager" / "Product-1.0.pkg";
    // The blank in the name is on purpose: the recorder must get the target as one argument, which
    // shows no shell split it.
    fs::path mTarget = mDir / "target root";
    fs::path mWork = mDir / "work";
    fs::path mRecord = mDir / "record";
    fs::path mOutside = mDir / "outside";
    fs::path mRecorder = mDir / "record-installer";
    fs::path mLog = mDir / "helper.log";
    fs::path mKeyDir = mDir / "keys";
    // What the helper is started with.
    fs::path mMountBase = mBase;
    // Also read by Arguments. SignedPackageTest sets it from the case before Start.
    bool mAllowUnsigned = false;
    MinisignKeyPair mKeys;
    ScopedPlatformFacts mFacts;
};

} // namespace

TEST_F(UpdaterHelperTest, RunsTheInstallerOnARootOnlyCopyWithoutShellOrEnvironment)
{
    auto helper = Start();
    // The path goes after kCommand. "ok" is expected because the recorder exits 0 when no
    // exit-code file exists.
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);

    // One argument each, the target with its blank intact: no shell in between.
    const std::vector<std::string> args = Lines(ReadFile(mRecord / "args"));
    // The recorder prints each argument on its own line. Five lines, with the target that contains
    // a blank intact, mean that each argument reached the installer as one argv entry.
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "-verboseR");
    EXPECT_EQ(args[1], "-target");
    EXPECT_EQ(args[2], mTarget.string());
    EXPECT_EQ(args[3], "-pkg");
    // The fifth argument is the path of the helper's copy, not the package that was asked for. Its
    // grandparent is the work folder, so each copy sits in a folder of its own one level under it.
    const fs::path copy = args[4];
    EXPECT_EQ(copy.filename(), mPackage.filename());
    EXPECT_EQ(copy.parent_path().parent_path(), mWork);
    // The recorder cat-ed the copy, so its content is the package's.
    EXPECT_EQ(ReadFile(mRecord / "package"), "payload");
    // The copy and its folder are open to their owner only.
    const std::vector<std::string> modes = Lines(ReadFile(mRecord / "copy-modes"));
    ASSERT_EQ(modes.size(), 2u);
    // The recorder's stat lines give the octal mode and owner uid of the copy first and its folder
    // second.
    EXPECT_EQ(modes[0], "600 " + std::to_string(geteuid()));
    EXPECT_EQ(modes[1], "700 " + std::to_string(geteuid()));
    // and it is gone once the reply is sent, with the copy of its signature.
    EXPECT_TRUE(fs::is_empty(mWork));
    EXPECT_TRUE(Logged("Signature of " + mPackage.string() + " verified with the trusted key " + mKeys.keyId))
        << ReadFile(mLog);

    // Only the variable's name, up to the first '=', is checked. The marker from StartHelper, or
    // anything else, fails here.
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
    // Only the permission bits are compared. The helper is expected to leave the socket open to
    // everyone and to check each peer itself.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    // Stop returns the helper's exit status, and a clean stop is 0.
    EXPECT_EQ(helper->Stop(), 0);
    EXPECT_FALSE(fs::exists(mSocket));
}

TEST_F(UpdaterHelperTest, AnswersOkExactlyWhenTheInstallerSucceeds)
{
    auto helper = Start();
    fs::create_directories(mBase / "updatemanager" / "folder.pkg");
    // Both links are relative and stay in the same folder, so they resolve under the mount base.
    // The signature link is needed because the signature is looked for beside the name that was
    // asked for.
    fs::create_symlink("Product-1.0.pkg", mBase / "updatemanager" / "Link.pkg");
    fs::create_symlink("Product-1.0.pkg.minisig", mBase / "updatemanager" / "Link.pkg.minisig");
    const struct
    {
        const char* exitCode;
        fs::path package;
        bool ok;
    } cases[] = {
        {"0", mPackage, true},
        // A link that stays under the mount base is followed (for the
        // signature beside it too).
        {"0", mBase / "updatemanager" / "Link.pkg", true},
        {"0", mBase / "updatemanager" / "." / ".." / "updatemanager" / "Product-1.0.pkg", true},
        {"1", mPackage, false},
        {"3", mPackage, false},
        {"kill", mPackage, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.exitCode) + " " + c.package.string());
        // Cleared so that InstallerRan shows this case only.
        fs::remove(mRecord / "args");
        // The recorder exits with this code. "kill" makes it send SIGKILL to itself, so it ends by
        // a signal with no exit code.
        WriteFile(mRecord / "exit-code", c.exitCode);
        const std::string reply = Ask("run " + kCommand + c.package.string());
        // The reply is "ok" exactly when the installer exited with 0. Non-zero exits and death by
        // signal both give another reply.
        EXPECT_EQ(reply == "ok", c.ok) << reply;
        // The installer ran in every case, failed ones included, so a non-ok reply here comes from
        // its outcome and not from a refusal.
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
    // The link sits inside the mount base but leads to a file outside it, so it must be refused as
    // if the outside path were asked for.
    fs::create_symlink(mOutside / "Other.pkg", dir / "Escape.pkg");
    // "Volumes-other" starts with the same characters as the base "Volumes". A check that only
    // compared string prefixes would let this file through.
    fs::create_directories(mDir / "Volumes-other");
    WriteFile(mDir / "Volumes-other" / "Near.pkg", "x");
    // A named pipe is neither a regular file nor a folder, and the helper is expected to refuse it
    // like the folder case.
    ASSERT_EQ(mkfifo((dir / "Pipe.pkg").c_str(), 0600), 0);
    const fs::path touched = mDir / "touched";
    // The string of the default signed package. Several cases append shell syntax to it, so only
    // the appended part makes them wrong.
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
    // Started only after all the odd files exist, so the helper sees them from its first request.
    auto helper = Start();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string reply = Ask(c.message);
        // rfind with a start of 0 only matches at position 0, so this checks that the reply begins
        // with "refused: ".
        EXPECT_EQ(reply.rfind("refused: ", 0), 0u) << reply;
    }
    EXPECT_FALSE(InstallerRan());
    // None of the appended commands ran: no shell saw the request.
    EXPECT_FALSE(fs::exists(touched));
    // Refusals leave no copies behind in the work folder.
    EXPECT_TRUE(fs::is_empty(mWork));
    // Still serving after all that.
    EXPECT_EQ(Ask("run " + kCommand + pkg), "ok") << ReadFile(mLog);
}

TEST_F(UpdaterHelperTest, RequestsWithoutAMessageOrUnreadableAreNotServed)
{
    using namespace Norvale::IPC;
    auto helper = Start();
    // The lambda talks to the socket directly, without IPCClient, so it can send frames that the
    // client never would, such as a message set as a string or bytes that are not a frame at all.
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
        // "<closed>" stands for any outcome that is not a message with message data, including the
        // helper closing the connection without a reply.
        return status == Wire::ReadStatus::Message && text != nullptr ? *text : std::string("<closed>");
    };
    MessageDictionary asString;
    asString.SetString(kPropertySource, "updater");
    // The right command, but stored as a string rather than data, is still refused.
    asString.SetString(kPropertyMessage, "run " + kCommand + mPackage.string());
    EXPECT_EQ(talk(Wire::Encode(asString)).rfind("refused: ", 0), 0u);
    MessageDictionary sourceOnly;
    // A request with a source and no message is refused.
    sourceOnly.SetString(kPropertySource, "updater");
    EXPECT_EQ(talk(Wire::Encode(sourceOnly)).rfind("refused: ", 0), 0u);
    // Too big to be a request: the connection is dropped unread.
    EXPECT_EQ(talk(std::string("\x00\x10\x00\x01", 4)), "<closed>");
    EXPECT_EQ(talk(std::string("\x00\x00\x00\x02", 4) + "zz"), "<closed>");
    // None of the malformed requests reached the installer, and the next line shows the helper
    // still serves.
    EXPECT_FALSE(InstallerRan());
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok");
}

// A client that connects and says nothing is dropped after the read time-out
// (the option's old name still works), and the helper goes on serving.
TEST_F(UpdaterHelperTest, DropsASilentConnectionAfterTheReadTimeOutUnderEitherName)
{
    // The loop runs the same check under both option names, with a fresh helper each time.
    for (const char* option : {"--read-timeout", "--idle-timeout"})
    {
        SCOPED_TRACE(option);
        std::vector<std::string> arguments = Arguments(mRecorder.string(), {geteuid()});
        arguments.push_back(option);
        // A one-second time-out. The poll below allows up to 20 seconds, so a helper that ignored
        // the option and used its default would fail the test.
        arguments.push_back("1");
        auto helper = StartHelper(arguments, mLog);
        ASSERT_TRUE(WaitFor([&] { return fs::exists(mSocket); })) << ReadFile(mLog);

        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, mSocket.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Well within the default of 30 seconds, generous for a loaded machine.
        pollfd closed{fd, POLLIN, 0};
        // A closed connection shows as readable, and read then returns 0 bytes, which is end of
        // file.
        EXPECT_EQ(poll(&closed, 1, 20000), 1);
        char byte = 0;
        EXPECT_EQ(read(fd, &byte, 1), 0);
        close(fd);

        // The dropped client does not stop the helper from serving the next one.
        EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
        EXPECT_EQ(helper->Stop(), 0);
        // The record folder is emptied so that the second name starts with no recorded run from
        // the first.
        fs::remove_all(mRecord);
        fs::create_directories(mRecord);
    }
}

TEST_F(UpdaterHelperTest, PassesAllowSetuidOnOnlyWhenStartedWithIt)
{
    for (const bool allow : {false, true})
    {
        SCOPED_TRACE(allow ? "started with --allow-setuid" : "started without it");
        fs::remove(mRecord / "args");
        // With no installer and no uids given, Start uses the recorder and the test's own uid.
        // Only --allow-setuid differs between the two runs.
        auto helper =
            Start("", {}, allow ? std::vector<std::string>{"--allow-setuid"} : std::vector<std::string>{});
        EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
        const std::vector<std::string> args = Lines(ReadFile(mRecord / "args"));
        ASSERT_GE(args.size(), 5u);
        // The copy's path is not known in advance, so it is taken from what the recorder saw.
        // --allow-setuid is expected only as the last argument and only when the helper was
        // started with it.
        std::vector<std::string> expected = {"-verboseR", "-target", mTarget.string(), "-pkg", args[4]};
        if (allow)
            expected.push_back("--allow-setuid");
        EXPECT_EQ(args, expected);
        EXPECT_EQ(helper->Stop(), 0);
        // The socket must be gone before the next iteration's Start waits for a new one.
        EXPECT_FALSE(fs::exists(mSocket));
    }
}

// Asks the helper as another user (its group of the same number, and the
// given supplementary groups), from a child process.
static std::string AskAsUser(const std::string& socketPath, uid_t uid, const std::string& message,
                             const std::vector<gid_t>& groups = {})
{
    // The frame is built before fork, so the child only makes plain system calls. After fork in a
    // threaded process, only such calls can be relied on.
    Norvale::IPC::MessageDictionary request;
    request.SetString(Norvale::IPC::kPropertySource, "updater");
    request.SetData(Norvale::IPC::kPropertyMessage, message);
    const std::string frame = Norvale::IPC::Wire::Encode(request);
    int pipeFds[2];
    // Without a pipe there is no way to get the child's bytes back, so the error text stands in
    // for the reply.
    if (pipe(pipeFds) != 0)
        return "<no pipe>";
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(pipeFds[0]);
        // The order matters. setgroups and setgid need root, so they come before setuid gives root
        // up. The primary group is taken to be the number of the uid.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(2);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // Exit codes 2 and 3 show up in the parent's "<no reply, child status N>" text as part of
        // the raw wait status.
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(3);
        (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        // One reply frame, then done: the helper keeps a served connection open.
        char buffer[4096];
        std::size_t have = 0;
        ssize_t got;
        // Reads until the buffer is full, the helper closes the connection, or one whole frame is
        // in.
        while (have < sizeof(buffer) && (got = read(fd, buffer + have, sizeof(buffer) - have)) > 0)
        {
            have += static_cast<std::size_t>(got);
            const auto* b = reinterpret_cast<const unsigned char*>(buffer);
            // The first four bytes are read as a big-endian body length. For a 20-byte body they
            // are 00 00 00 14, and the loop stops once 24 bytes have arrived.
            if (have >= 4 && have >= 4 + ((std::size_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))
                break;
        }
        (void)!write(pipeFds[1], buffer, have);
        _exit(0);
    }
    // The parent closes its write end, so its read loop ends at end of file once the child has
    // exited.
    close(pipeFds[1]);
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        bytes.append(buffer, static_cast<std::size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    // Reaps the child. The raw status goes into the error text when no reply could be decoded.
    waitpid(pid, &status, 0);
    Norvale::IPC::MessageDictionary reply;
    // Skips the four-byte length prefix and decodes the body. Without a body or a message field
    // the reply counts as missing.
    if (bytes.size() < 4 || !Norvale::IPC::Wire::DecodeBody(bytes.substr(4), reply) ||
        reply.GetData(Norvale::IPC::kPropertyMessage) == nullptr)
        return "<no reply, child status " + std::to_string(status) + ">";
    return *reply.GetData(Norvale::IPC::kPropertyMessage);
}

TEST_F(UpdaterHelperTest, ServesOnlyTheUsersItWasStartedFor)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to ask as another user";
    const uid_t nobody = kNobody;
    const std::string message = "run " + kCommand + mPackage.string();
    {
        // The default helper serves only the test's uid, root, so uid 65534 is refused and nothing
        // runs.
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
    // Drops the name/value pair whose name matches. This relies on every entry of good being a
    // pair, which holds because mAllowUnsigned is false here.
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
        // Replaces the option's pair with a new value, or adds it if it was not there.
        std::vector<std::string> arguments = without(option);
        arguments.push_back(option);
        arguments.push_back(value);
        return arguments;
    };
    fs::create_directories(mDir / "open-work");
    // owner_all with group_all gives mode 0770, a work folder the group can write to.
    fs::permissions(mDir / "open-work", fs::owner_all | fs::group_all);
    fs::create_directories(mDir / "shared" / "work");
    // The parent gets 0777, so the work folder itself is private but lies in a folder that anyone
    // can write to.
    fs::permissions(mDir / "shared", fs::all_all);
    fs::create_symlink(mWork, mDir / "linked-work");
    WriteFile(mDir / "not-executable", "x");
    // Text shaped like a public key file whose second line is not a key.
    WriteFile(mDir / "not-a-key.pub", "untrusted comment: not a key\nbm90IGEga2V5\n");
    fs::copy_file(mKeys.publicKey, mDir / "open-key.pub");
    // A copy of the real public key that anyone may write to.
    fs::permissions(mDir / "open-key.pub", fs::perms(0666));
    fs::copy_file(mKeys.publicKey, mDir / "shared" / "key.pub");
    // The link leads to the real key, so only its being a link is wrong.
    fs::create_symlink(mKeys.publicKey, mDir / "linked-key.pub");
    // Whoever may write to the socket folder could put a socket of their own
    // where the updater looks for the helper.
    const std::vector<std::pair<fs::path, int>> socketFolders = {
        {mDir / "sockets-group", 0775}, {mDir / "sockets-all", 0777}, {mDir / "sockets-sticky", 01777}};
    // The three modes are group-writable, writable by all, and writable by all with the sticky
    // bit. The helper must reject each one.
    for (const auto& folder : socketFolders)
    {
        fs::create_directories(folder.first);
        chmod(folder.first.c_str(), folder.second);
    }
    fs::create_directories(mDir / "sockets-other-user");
    // As root the folder is handed to uid and gid 65534. As another user chown to root is expected
    // to fail with -1.
    ASSERT_EQ(chown((mDir / "sockets-other-user").c_str(), geteuid() == 0 ? 65534 : 0, 65534),
              geteuid() == 0 ? 0 : -1);
    fs::create_directories(mDir / "open" / "sockets");
    // Makes "open/sockets" a socket folder under a parent that anyone may write to.
    chmod((mDir / "open").c_str(), 0777);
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
        {"no trusted key", without("--trusted-key")},
        {"relative trusted key", with("--trusted-key", "keys/trusted.pub")},
        {"trusted key missing", with("--trusted-key", (mDir / "missing.pub").string())},
        {"trusted key not a key", with("--trusted-key", (mDir / "not-a-key.pub").string())},
        {"trusted key is the secret key", with("--trusted-key", mKeys.secretKey.string())},
        {"trusted key writable by all", with("--trusted-key", (mDir / "open-key.pub").string())},
        {"trusted key in a folder open to all",
         with("--trusted-key", (mDir / "shared" / "key.pub").string())},
        {"trusted key is a link", with("--trusted-key", (mDir / "linked-key.pub").string())},
        {"socket folder open to the group", with("--socket-dir", (mDir / "sockets-group").string())},
        {"socket folder open to all", with("--socket-dir", (mDir / "sockets-all").string())},
        {"socket folder open to all, sticky", with("--socket-dir", (mDir / "sockets-sticky").string())},
        {"socket folder of another user", with("--socket-dir", (mDir / "sockets-other-user").string())},
        {"socket folder under a folder open to all",
         with("--socket-dir", (mDir / "open" / "sockets").string())},
        {"unknown option", with("--shell", "/bin/sh")},
        {"read time-out of zero", with("--read-timeout", "0")},
        {"read time-out too long", with("--idle-timeout", "3601")},
        {"package size of zero", with("--max-package-size", "0")},
        {"package size with an unknown unit", with("--max-package-size", "4T")},
        {"value missing", {"--installer"}},
    };
    // The work folder is made owner-only so that, apart from the option each case changes, the
    // command line is good.
    fs::create_directories(mWork);
    fs::permissions(mWork, fs::owner_all);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // StartHelper rather than Start, because Start would wait for a socket that a refusing
        // helper never makes.
        auto helper = StartHelper(c.arguments, mLog);
        EXPECT_TRUE(helper->Wait());
        // A refusal to start is a positive exit status, not a crash by signal.
        EXPECT_GT(helper->ExitStatus(), 0);
        EXPECT_FALSE(fs::exists(mSocket));
        // None of the rejected socket folders may have gained a socket on the way to the refusal.
        for (const std::string folder :
             {"sockets-group", "sockets-all", "sockets-sticky", "sockets-other-user"})
            EXPECT_TRUE(fs::is_empty(mDir / folder)) << folder;
        EXPECT_TRUE(fs::is_empty(mDir / "open" / "sockets"));
    }
    // Without a key it says what is missing.
    EXPECT_NE(ReadFile(mLog).find("no --trusted-key"), std::string::npos) << ReadFile(mLog);

    // Something at the socket's place that is not a socket is left alone.
    WriteFile(mSocket, "keep");
    auto helper = StartHelper(good, mLog);
    EXPECT_TRUE(helper->Wait());
    EXPECT_GT(helper->ExitStatus(), 0);
    EXPECT_EQ(ReadFile(mSocket), "keep");
}

TEST_F(UpdaterHelperTest, StartsWithoutAKeyOnlyWhenUnsignedPackagesAreAllowed)
{
    const std::vector<std::string> all = Arguments(mRecorder.string(), {geteuid()});
    std::vector<std::string> arguments;
    // Copies every pair except the trusted key's.
    for (std::size_t i = 0; i < all.size(); i += 2)
        if (all[i] != "--trusted-key")
            arguments.insert(arguments.end(), {all[i], all[i + 1]});
    // The flag is added after the pairs, so the helper has no key to check signatures with.
    arguments.push_back("--allow-unsigned-packages");
    auto helper = StartHelper(arguments, mLog);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(mSocket); })) << ReadFile(mLog);
    EXPECT_TRUE(Logged("Unsigned packages are installed (--allow-unsigned-packages)")) << ReadFile(mLog);

    // Unsigned: installed, and said so.
    fs::remove(SignatureOf(mPackage));
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
    EXPECT_TRUE(Logged("The package " + mPackage.string() + " is not signed")) << ReadFile(mLog);

    // A signature that is there must verify all the same, and without a
    // trusted key none does.
    fs::remove(mRecord / "args");
    // With no trusted key, no signature can verify. A signature that is present must verify, so
    // this request is refused and the installer does not run.
    Sign(mPackage);
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()).rfind("refused: ", 0), 0u);
    EXPECT_TRUE(Logged("has a bad signature")) << ReadFile(mLog);
    EXPECT_FALSE(InstallerRan());
}

// The attack the signatures are for: a process of the allowed user puts a
// package of its own (a setuid shell, a sudoers entry) under the mount base,
// where its own mounts are, and asks for it. Unsigned, or signed by a key of
// its own, it is refused and nothing reaches the target.
TEST_F(UpdaterHelperTest, RefusesWhatTheAllowedUserPackagedItself)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to ask as another user";
    const fs::path dir = mBase / "updatemanager";
    const fs::path stage = mDir / "evil";
    // A staged tree holding a setuid copy of /bin/sh and a sudoers entry for the user nobody.
    fs::create_directories(stage / "usr" / "local" / "bin");
    fs::create_directories(stage / "etc" / "sudoers.d");
    fs::copy_file("/bin/sh", stage / "usr" / "local" / "bin" / "rootshell");
    fs::permissions(stage / "usr" / "local" / "bin" / "rootshell", fs::perms(04755));
    WriteFile(stage / "etc" / "sudoers.d" / "evil", "nobody ALL=(ALL) NOPASSWD: ALL\n");
    const fs::path evil = dir / "Evil.pkg";
    // The tar marks every file as owned by root, so an installer that unpacked it would give
    // root-owned setuid files.
    ASSERT_EQ("", RunTar({"--create", "--file", evil.string(), "--owner=0", "--group=0", "-C", stage.string(),
                          "."}));
    fs::create_directories(mDir / "attacker");
    // A key pair of the user's own, made outside the helper's key folder.
    const MinisignKeyPair own = MakeMinisignKeyPair(mDir / "attacker", "own");
    // The mount base, its folder and the package all belong to the asking user, just as that
    // user's own mounts would.
    for (const fs::path& path : {mBase, dir, evil})
        ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
    auto helper = Start(Standin("installer").string(), {kNobody});
    const std::string message = "run " + kCommand + evil.string();

    EXPECT_EQ(AskAsUser(mSocket.string(), kNobody, message).rfind("refused: ", 0), 0u);
    EXPECT_TRUE(Logged("Refused: the package " + evil.string() + " is not signed")) << ReadFile(mLog);

    // Now signed, but with the user's own key. The signature is also handed to that user, like the
    // package.
    Sign(evil, &own);
    ASSERT_EQ(lchown(SignatureOf(evil).c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(AskAsUser(mSocket.string(), kNobody, message).rfind("refused: ", 0), 0u);
    EXPECT_TRUE(Logged("Refused: the package " + evil.string() +
                       " has a bad signature: the signature was made by the key " + own.keyId))
        << ReadFile(mLog);

    // Neither refusal put anything under the target, and neither left a copy in the work folder.
    EXPECT_TRUE(fs::is_empty(mTarget));
    EXPECT_TRUE(fs::is_empty(mWork));
}

namespace
{

// What a signature case has to work with.
struct SigningScene
{
    fs::path package;
    const MinisignKeyPair& trusted;
    const MinisignKeyPair& other;
    // Any file put here lies outside the mount base, so a link to it leaves the base.
    fs::path outside; // a folder beyond the mount base
};

void SignAs(const MinisignKeyPair& keys, const fs::path& package)
{
    // The same signing as UpdaterHelperTest::Sign, written as a free function so the case lambdas
    // can call it with either key.
    MinisignSign(keys, package, SignatureOf(package),
                 "timestamp:1700000000\tfile:" + package.filename().string());
}

// One byte of the product inside the tar, so that the package still unpacks.
void ChangeTheProduct(const fs::path& package)
{
    std::string bytes = ReadFile(package);
    // Finds the text that InstallsOnlyWhatATrustedKeySigned stages into the product's version
    // file.
    const std::size_t at = bytes.find("version 2.0");
    ASSERT_NE(at, std::string::npos);
    // "version " is 8 characters long, so index at+8 is the '2'. The text becomes "version 6.0",
    // which is the same length, so the tar stays intact but its bytes no longer match the
    // signature.
    bytes[at + 8] = '6';
    WriteFile(package, bytes);
}

struct SignatureCase
{
    const char* name;
    // Called after the package exists and before the helper starts. NoSignature's lambda does
    // nothing.
    std::function<void(const SigningScene&)> prepare; // puts (or not) PACKAGE.minisig beside it
    bool allowUnsigned;                               // the helper's --allow-unsigned-packages
    bool installs;
    // A piece of the helper's log that the test waits for, so each outcome is tied to its reason.
    const char* logged; // the reason in the helper's log
};

void PrintTo(const SignatureCase& c, std::ostream* out)
{
    *out << c.name;
}

// Every entry becomes one SignedPackageTest instance named after it. Among the cases with unsigned
// packages allowed, a bad or foreign signature is still refused.
const SignatureCase kSignatureCases[] = {
    {"SignedByTheTrustedKey", [](const SigningScene& s) { SignAs(s.trusted, s.package); }, false, true,
     "verified with the trusted key"},
    {"LegacySignatureByTheTrustedKey",
     [](const SigningScene& s)
     { MinisignSign(s.trusted, s.package, SignatureOf(s.package), "legacy", true); },
     false, true, "verified with the trusted key"},
    {"SignedByAnotherKey", [](const SigningScene& s) { SignAs(s.other, s.package); }, false, false,
     "which is not trusted"},
    {"PackageChangedAfterSigning",
     [](const SigningScene& s)
     {
         SignAs(s.trusted, s.package);
         ChangeTheProduct(s.package);
     },
     false, false, "has a bad signature: the signature does not verify"},
    {"TrustedCommentEdited",
     [](const SigningScene& s)
     {
         SignAs(s.trusted, s.package);
         std::string text = ReadFile(SignatureOf(s.package));
         // Finds the timestamp written by SignAs inside the signature file.
         const std::size_t at = text.find("timestamp:1700000000");
         ASSERT_NE(at, std::string::npos);
         // "timestamp:" is 10 characters long, so this replaces the first digit of the timestamp
         // value. The signature over the file is untouched, and only the global signature no
         // longer verifies.
         text[at + 10] = '2';
         WriteFile(SignatureOf(s.package), text);
     },
     false, false, "has a bad signature: the global signature does not verify"},
    {"SignatureOfAnotherPackage",
     [](const SigningScene& s)
     {
         // The trusted key signs a different file outside the base. Its signature, valid for that
         // content, is placed beside the package, where it cannot verify.
         const fs::path other = s.outside / "Other-2.0.pkg";
         WriteFile(other, "another package");
         SignAs(s.trusted, other);
         fs::copy_file(SignatureOf(other), SignatureOf(s.package));
     },
     false, false, "has a bad signature: the signature does not verify"},
    {"NoSignature", [](const SigningScene&) {}, false, false,
     "is not signed: there is no Product-2.0.pkg.minisig"},
    {"EmptySignature", [](const SigningScene& s) { WriteFile(SignatureOf(s.package), ""); }, false, false,
     "has a bad signature"},
    {"SignatureIsAFolder", [](const SigningScene& s) { fs::create_directories(SignatureOf(s.package)); },
     false, false, ".minisig is not a regular file"},
    {"SignatureLinkedFromOutsideTheMountBase",
     [](const SigningScene& s)
     {
         // An identical copy signed with the trusted key would verify. The package's signature is
         // only a link to that copy's signature outside the base, and the expected refusal names
         // the link leaving the base.
         const fs::path copy = s.outside / s.package.filename();
         fs::copy_file(s.package, copy);
         SignAs(s.trusted, copy);
         fs::create_symlink(SignatureOf(copy), SignatureOf(s.package));
     },
     false, false, ".minisig leads out of the mount base"},
    {"UnsignedWhileUnsignedPackagesAreAllowed", [](const SigningScene&) {}, true, true,
     "is not signed (no Product-2.0.pkg.minisig); installing it"},
    {"SignedByAnotherKeyWhileUnsignedPackagesAreAllowed",
     [](const SigningScene& s) { SignAs(s.other, s.package); }, true, false, "which is not trusted"},
    {"PackageChangedWhileUnsignedPackagesAreAllowed",
     [](const SigningScene& s)
     {
         SignAs(s.trusted, s.package);
         ChangeTheProduct(s.package);
     },
     true, false, "has a bad signature: the signature does not verify"},
};

} // namespace

// Tests that ask the helper as an unprivileged user, which only root can.
class AsAnotherUserTest : public UpdaterHelperTest
{
protected:
    void SetUp() override
    {
        // Skips before the base SetUp, so no folders or keys are made for a test that cannot run.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to ask as another user";
        UpdaterHelperTest::SetUp();
    }
};

// The real installer run by the root helper for a real unprivileged user, on a
// real package with each kind of signature.
class SignedPackageTest : public AsAnotherUserTest, public ::testing::WithParamInterface<SignatureCase>
{
protected:
    void SetUp() override
    {
        AsAnotherUserTest::SetUp();
        // GTEST_SKIP inside the base SetUp only returns from that function, so the derived SetUp
        // checks and makes no second key pair.
        if (!IsSkipped())
            mOtherKeys = MakeMinisignKeyPair(mKeyDir, "other");
    }

    // A second key the helper does not trust, for the cases signed by another key.
    MinisignKeyPair mOtherKeys;
};

TEST_P(SignedPackageTest, InstallsOnlyWhatATrustedKeySigned)
{
    const SignatureCase& c = GetParam();
    const fs::path stage = mDir / "stage";
    fs::create_directories(stage / "opt" / "product");
    WriteFile(stage / "opt" / "product" / "version", "version 2.0");
    const fs::path package = mBase / "updatemanager" / "Product-2.0.pkg";
    ASSERT_EQ("", RunTar({"--create", "--file", package.string(), "--owner=0", "--group=0", "-C",
                          stage.string(), "opt"}));
    // The scene is built from this package, the two key pairs and the outside folder. prepare runs
    // only after the package exists, so signatures and changes apply to the final file.
    c.prepare({package, mKeys, mOtherKeys, mOutside});
    // Set before Start, because Arguments reads it when the helper is started.
    mAllowUnsigned = c.allowUnsigned;
    auto helper = Start(Standin("installer").string(), {kNobody});

    const std::string reply = AskAsUser(mSocket.string(), kNobody, "run " + kCommand + package.string());
    EXPECT_EQ(reply == "ok", c.installs) << reply << "\n" << ReadFile(mLog);
    EXPECT_TRUE(Logged(c.logged)) << ReadFile(mLog);
    if (c.installs)
    {
        // The product file reached the target with its original text, which shows the installer
        // unpacked the signed package.
        EXPECT_EQ(ReadFile(mTarget / "opt" / "product" / "version"), "version 2.0");
    }
    else
    {
        // A refused package left nothing under the target.
        EXPECT_TRUE(fs::is_empty(mTarget));
    }
    EXPECT_TRUE(fs::is_empty(mWork));
}

INSTANTIATE_TEST_SUITE_P(Signatures, SignedPackageTest, ::testing::ValuesIn(kSignatureCases),
                         [](const ::testing::TestParamInfo<SignatureCase>& info) { return info.param.name; });

namespace
{

struct PeerCase
{
    const char* name;
    enum class Base
    {
        kFolder,               // the configured mount base is a folder of the user's
        kLinkToRootOnlyFolder, // swapped by the user for a link to a folder only root may enter
        kLinkToReadableFolder, // swapped for a link to a folder anybody may read
        kThroughALinkAboveIt,  // configured on a path that passes through a link
    } base;
    // Applied to both the package and its signature, which PeerRightsTest hands to root.
    unsigned mode;     // of the package and its signature, both owned by root
    gid_t group;       // their group
    bool throughALink; // the request names a link beside the package, in the mount base
    // Passed to AskAsUser as the peer's only supplementary group, unless it is kNoGroup.
    gid_t peerGroup;   // a supplementary group of the peer, or kNoGroup
    bool installs;
    const char* logged;
};

void PrintTo(const PeerCase& c, std::ostream* out)
{
    *out << c.name;
}

// A group number used only for the group cases. Nobody is expected to have it unless the request
// gives it.
const gid_t kSomeGroup = 4242;
// The largest gid value, used only as a sentinel for no supplementary group. It is never passed to
// setgroups.
const gid_t kNoGroup = static_cast<gid_t>(-1);
using Base = PeerCase::Base;

// In ReadableThroughThePrimaryGroup the group is 65534 because AskAsUser sets the peer's primary
// group to its uid number.
const PeerCase kPeerCases[] = {
    {"ReadableByAll", Base::kFolder, 0644, 0, false, kNoGroup, true, "verified with the trusted key"},
    {"RootOnlyPackage", Base::kFolder, 0600, 0, false, kNoGroup, false,
     "cannot be read by uid 65534: Permission denied"},
    {"LinkInTheMountBaseToARootOnlyPackage", Base::kFolder, 0600, 0, true, kNoGroup, false,
     "Link.pkg cannot be read by uid 65534: Permission denied"},
    {"MountBaseSwappedForALinkToARootOnlyFolder", Base::kLinkToRootOnlyFolder, 0600, 0, false, kNoGroup,
     false, "is a symbolic link or passes through one"},
    {"MountBaseSwappedForALinkToAReadableFolder", Base::kLinkToReadableFolder, 0644, 0, false, kNoGroup,
     false, "is a symbolic link or passes through one"},
    {"MountBasePathPassesThroughALink", Base::kThroughALinkAboveIt, 0644, 0, false, kNoGroup, false,
     "is a symbolic link or passes through one"},
    {"ReadableThroughASupplementaryGroup", Base::kFolder, 0640, kSomeGroup, false, kSomeGroup, true,
     "verified with the trusted key"},
    {"GroupReadableWithoutTheGroup", Base::kFolder, 0640, kSomeGroup, false, kNoGroup, false,
     "cannot be read by uid 65534: Permission denied"},
    {"ReadableThroughThePrimaryGroup", Base::kFolder, 0640, kNobody, false, kNoGroup, true,
     "verified with the trusted key"},
};

} // namespace

// Root reads a package only when the user who asked could read it: the
// helper as root, the request from a real unprivileged user with its groups.
class PeerRightsTest : public AsAnotherUserTest, public ::testing::WithParamInterface<PeerCase>
{
};

TEST_P(PeerRightsTest, ReadsThePackageWithTheRightsOfThePeer)
{
    const PeerCase& c = GetParam();
    const fs::path dir = mBase / "updatemanager";
    // The mount base and its folder belong to the asking user. The package and its signature get
    // root as their owner and the case's mode.
    for (const fs::path& path : {mBase, dir})
        ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
    for (const fs::path& path : {mPackage, SignatureOf(mPackage)})
    {
        ASSERT_EQ(lchown(path.c_str(), 0, c.group), 0);
        fs::permissions(path, fs::perms(c.mode));
    }
    fs::path request = mPackage;
    if (c.throughALink)
    {
        // Relative links beside the package. The package can be reached through them, but only as
        // its mode allows.
        fs::create_symlink("Product-1.0.pkg", dir / "Link.pkg");
        fs::create_symlink("Product-1.0.pkg.minisig", dir / "Link.pkg.minisig");
        request = dir / "Link.pkg";
    }
    switch (c.base)
    {
    case Base::kFolder:
        break;
    case Base::kLinkToRootOnlyFolder:
    case Base::kLinkToReadableFolder:
    {
        const fs::path elsewhere = mDir / "elsewhere";
        // The real base is moved away and made root's, with mode 0700 or 0755 as the case says. A
        // link at the old path then stands in for the configured mount base.
        fs::rename(mBase, elsewhere);
        ASSERT_EQ(lchown(elsewhere.c_str(), 0, 0), 0);
        fs::permissions(elsewhere, c.base == Base::kLinkToRootOnlyFolder ? fs::owner_all : fs::perms(0755));
        fs::create_symlink(elsewhere, mBase);
        break;
    }
    case Base::kThroughALinkAboveIt:
        // "via" links to the test folder, so the configured base path passes through a link even
        // though the base itself is a folder.
        fs::create_symlink(mDir.Path(), mDir / "via");
        mMountBase = mDir / "via" / "Volumes";
        // The request names the package through the same linked path as the configured base.
        request = mMountBase / "updatemanager" / request.filename();
        break;
    }
    // Started only after the case has set everything up, mMountBase included, and serving only uid
    // 65534.
    auto helper = Start("", {kNobody});

    const std::string reply =
        AskAsUser(mSocket.string(), kNobody, "run " + kCommand + request.string(),
                  c.peerGroup == kNoGroup ? std::vector<gid_t>() : std::vector<gid_t>{c.peerGroup});
    EXPECT_EQ(reply == "ok", c.installs) << reply << "\n" << ReadFile(mLog);
    EXPECT_TRUE(Logged(c.logged)) << ReadFile(mLog);
    // The installer ran only in the cases expected to install, so every refusal happened before
    // it.
    EXPECT_EQ(InstallerRan(), c.installs);
    if (c.installs)
    {
        EXPECT_EQ(ReadFile(mRecord / "package"), "payload");
    }
    EXPECT_TRUE(fs::is_empty(mWork));
}

INSTANTIATE_TEST_SUITE_P(PeerRights, PeerRightsTest, ::testing::ValuesIn(kPeerCases),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

// However one client behaves, the others are served at once.
class SlowClientTest : public UpdaterHelperTest, public ::testing::WithParamInterface<MisbehaviourCase>
{
};

TEST_P(SlowClientTest, AnotherClientIsServedPromptly)
{
    auto helper = Start();
    // The misbehaving client connects only after the helper listens, since Start waits for the
    // socket.
    SlowClient slow(mSocket, GetParam().what);
    // Timing starts only once the slow client holds the helper's attention. Otherwise a fast
    // request could beat the misbehaviour.
    ASSERT_TRUE(WaitFor([&] { return slow.Engaged(); })) << ReadFile(mLog);

    const Clock::time_point start = Clock::now();
    EXPECT_EQ(AskWithin("run " + kCommand + mPackage.string(), std::chrono::seconds(20)), "ok")
        << ReadFile(mLog);
    const long long took = MillisecondsSince(start);
    // Kept in gtest's result output as well as printed, so the time can be seen on passing runs
    // too.
    RecordProperty("served_after_ms", std::to_string(took));
    std::cout << "served after " << took << " ms\n";
    // The reply limit is 20 s, but the test expects an answer well under 10 s however the other
    // client behaves.
    EXPECT_LT(took, 10000);
}

INSTANTIATE_TEST_SUITE_P(Misbehaviours, SlowClientTest, ::testing::ValuesIn(kMisbehaviours),
                         [](const ::testing::TestParamInfo<MisbehaviourCase>& info)
                         { return info.param.name; });

TEST_F(UpdaterHelperTest, StopsWithinASecondWhateverItsClientsDo)
{
    auto helper = Start();
    std::vector<std::unique_ptr<SlowClient>> clients;
    // One client of each kind at once.
    for (const MisbehaviourCase& c : kMisbehaviours)
        clients.push_back(std::make_unique<SlowClient>(mSocket, c.what));
    for (const auto& client : clients)
        ASSERT_TRUE(WaitFor([&] { return client->Engaged(); })) << ReadFile(mLog);

    const Clock::time_point start = Clock::now();
    // Stop is given 20 s, but the test expects far less. The exit status must still be 0.
    const int status = helper->Stop(std::chrono::seconds(20));
    const long long took = MillisecondsSince(start);
    RecordProperty("stopped_after_ms", std::to_string(took));
    std::cout << "stopped after " << took << " ms\n";
    EXPECT_EQ(status, 0) << ReadFile(mLog);
    // Within a second on an idle machine; the bound leaves room for a loaded one.
    EXPECT_LT(took, 5000);
    // A helper stopped with clients still connected still removes its socket.
    EXPECT_FALSE(fs::exists(mSocket));
}

// A request has one deadline, from the moment the helper waits for it: bytes
// that keep coming do not extend it.
TEST_F(UpdaterHelperTest, ARequestMustArriveWholeWithinItsDeadline)
{
    std::vector<std::string> arguments = Arguments(mRecorder.string(), {geteuid()});
    // A two-second read time-out, short enough to time the drop of each kind of client.
    arguments.insert(arguments.end(), {"--read-timeout", "2"});
    auto helper = StartHelper(arguments, mLog);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(mSocket); })) << ReadFile(mLog);
    for (const Misbehaviour what :
         {Misbehaviour::Idles, Misbehaviour::SendsHalfARequest, Misbehaviour::Trickles})
    {
        SCOPED_TRACE(static_cast<int>(what));
        const Clock::time_point start = Clock::now();
        SlowClient slow(mSocket, what);
        // Dropped is set by Pause on a hang-up or by a failed send. For Idles and
        // SendsHalfARequest the hang-up is seen in the final Pause.
        ASSERT_TRUE(WaitFor([&] { return slow.Dropped(); })) << ReadFile(mLog);
        const long long took = MillisecondsSince(start);
        std::cout << "dropped after " << took << " ms\n";
        // At least about the 2 s deadline. For the trickle this shows that the bytes that kept
        // coming did not restart the deadline.
        EXPECT_GE(took, 1900);
        // The trickled request would take 400 s to arrive whole.
        EXPECT_LT(took, 10000);
    }
    // The helper still serves after all three drops.
    EXPECT_EQ(AskWithin("run " + kCommand + mPackage.string(), std::chrono::seconds(20)), "ok");
}

// More connections than an honest client needs are refused at once, and a
// freed place is taken again.
TEST_F(UpdaterHelperTest, HoldsABoundedNumberOfConnections)
{
    constexpr int kMaxConnections = 16; // as the helper has it
    auto helper = Start();
    std::vector<std::unique_ptr<SlowClient>> idle;
    // Fills every place with clients that connect and send nothing, so the next client is over the
    // limit.
    for (int i = 0; i < kMaxConnections; ++i)
        idle.push_back(std::make_unique<SlowClient>(mSocket, Misbehaviour::Idles));
    const std::string request = "run " + kCommand + mPackage.string();
    // The client over the limit gets "refused: busy" at once, not a wait or a dropped connection.
    EXPECT_EQ(AskWithin(request, std::chrono::seconds(20)), "refused: busy") << ReadFile(mLog);
    EXPECT_FALSE(InstallerRan());

    // Destroying one idle client frees a place. WaitFor retries, since the helper may notice the
    // closed connection a moment later.
    idle.pop_back();
    EXPECT_TRUE(WaitFor([&] { return AskWithin(request, std::chrono::seconds(20)) == "ok"; }))
        << ReadFile(mLog);
}

// The package's copy in the work folder is bounded by the setting and by the
// work folder's free space; a refused copy leaves nothing behind.
TEST_F(UpdaterHelperTest, CopiesNoPackageLargerThanTheLimitOrTheFreeSpace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small work folder needs root";
    const fs::path small = mDir / "small";
    fs::create_directories(small);
    testsupport::MountGuard guard(mDir.Path());
    // A 1 MiB tmpfs serves as the work folder with little free space. It is mounted without setuid
    // and device files.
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
    // A 256 KiB package under a 512 KiB limit is installed. 600 KiB is over 512 × 1024 = 524288
    // bytes. 2 MiB is more than the 1 MiB tmpfs holds, with no size limit given.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(mRecord);
        fs::create_directories(mRecord);
        // The log is removed so that Logged sees only this case's helper.
        fs::remove(mLog);
        // Set before Start, because Arguments reads the work folder from it.
        mWork = c.work;
        WriteFile(mPackage, std::string(c.packageBytes, 'p'));
        // The package's content changed, so it is signed again to pass the signature check and
        // reach the size checks.
        Sign(mPackage);
        auto helper = Start("", {}, c.options);
        const std::string reply = AskWithin("run " + kCommand + mPackage.string(), std::chrono::seconds(60));
        // Compares only the start of the reply, so "refused:" matches whatever reason follows.
        EXPECT_EQ(reply.compare(0, std::strlen(c.reply), c.reply), 0) << reply << "\n" << ReadFile(mLog);
        EXPECT_TRUE(Logged(c.logged)) << ReadFile(mLog);
        EXPECT_EQ(InstallerRan(), std::string(c.reply) == "ok");
        // A refused copy, even a partly written one, leaves the work folder empty.
        EXPECT_TRUE(fs::is_empty(c.work));
        // Each case stops its helper before the next one starts on the same socket.
        EXPECT_EQ(helper->Stop(std::chrono::seconds(20)), 0);
    }
}

// A second helper on the same socket folder leaves the first one serving.
TEST_F(UpdaterHelperTest, RefusesToStartWhileAnotherHelperAnswers)
{
    auto first = Start();
    struct stat before
    {
    };
    // The inode of the first helper's socket. The same inode afterwards shows the second helper
    // did not replace it.
    ASSERT_EQ(lstat(mSocket.c_str(), &before), 0);

    const fs::path secondLog = mDir / "second.log";
    auto second = StartHelper(Arguments(mRecorder.string(), {geteuid()}), secondLog);
    ASSERT_TRUE(second->Wait()) << ReadFile(secondLog);
    EXPECT_GT(second->ExitStatus(), 0);
    // The second helper's log says that a helper is already there.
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
        // After the first helper stopped, a socket is bound here and closed without listening,
        // leaving a socket file that no one answers.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, mSocket.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
    }
    // The third helper writes to the first one's log, so two "Listening on" lines mean the third
    // has taken over the stale socket.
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
    // The helper's own socket is removed and another listening socket is made in its place. This
    // is what stands at the path when the helper stops.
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
    // The same inode after Stop shows that the helper left the other socket in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    close(other);
}

// A peer's texts reach the log with their control characters escaped, so that
// they cannot forge lines or move a terminal's cursor.
TEST_F(UpdaterHelperTest, PeerTextsCannotForgeLogLines)
{
    auto helper = Start();
    // Shaped like a line of the helper's log. If the newline in the source reached the log raw,
    // this would start a line of its own.
    const std::string forged = "[LOG] 0      | 0x1 | helper          | info   | Installed /forged";
    // The source carries a newline, a carriage return, an escape sequence, DEL, a 0x01 byte and a
    // backslash, each of which must show up escaped.
    const std::string source = "updater\n" + forged + "\r\x1b[2K\x7f\x01\\";
    const int fd = ConnectTo(mSocket);
    ASSERT_GE(fd, 0);
    const std::string frame = RequestFrame("run " + kCommand + mPackage.string(), source);
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    Norvale::IPC::MessageDictionary reply;
    ASSERT_EQ(Norvale::IPC::Wire::ReadMessage(fd, reply, 4096, 30000),
              Norvale::IPC::Wire::ReadStatus::Message);
    close(fd);
    EXPECT_EQ(helper->Stop(), 0);

    const std::string log = ReadFile(mLog);
    // No log line starts with the forged text.
    for (const std::string& line : Lines(log))
        EXPECT_NE(line.compare(0, forged.size(), forged), 0) << line;
    // None of these control bytes may appear raw anywhere in the log.
    for (const char control : {'\r', '\x1b', '\x7f', '\x01'})
        EXPECT_EQ(log.find(control), std::string::npos) << static_cast<int>(control);
    // The escaped forms are expected: a newline as \n, the other characters as \r, \x1b, \x7f and
    // \x01, and the backslash doubled.
    EXPECT_NE(log.find("(updater\\n[LOG] 0 "), std::string::npos) << log;
    EXPECT_NE(log.find("\\r\\x1b[2K\\x7f\\x01\\\\)"), std::string::npos) << log;
}

// The count in a "Suppressed N log lines about uid U" line, 0 for any other.
int SuppressedCount(const std::string& line, uid_t uid)
{
    const std::string head = "Suppressed ";
    const std::string tail = " log lines about uid " + std::to_string(uid);
    // Takes the count from the text just after "Suppressed ", but only if the line ends with this
    // uid's tail. For "... Suppressed 37 log lines about uid 65534" the result is 37.
    const std::size_t at = line.find(head);
    if (at == std::string::npos || line.size() < tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return 0;
    return std::atoi(line.c_str() + at + head.size());
}

// A user who is not served cannot fill the log: a few lines a second, then
// one line that says how many were left out.
TEST_F(UpdaterHelperTest, RefusalsOfAPeerAreLoggedAtALimitedRate)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to ask as another user";
    const uid_t nobody = 65534;
    constexpr int kConnections = 1000;
    // The default helper serves only root, so every connection from 65534 is refused.
    auto helper = Start();
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Child: only plain system calls from here on.
        if (setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(2);
        for (int i = 0; i < kConnections; ++i)
        {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, mSocket.c_str());
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                _exit(3);
            // The refusal comes before any request is read.
            char buffer[256];
            // The child waits for the refusal without sending anything, so each connection gets
            // its answer before the next one opens.
            if (read(fd, buffer, sizeof(buffer)) <= 0)
                _exit(4);
            close(fd);
        }
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Whole seconds, rounded up and plus one, so the bound on logged lines below is generous.
    const long long seconds = MillisecondsSince(start) / 1000 + 1;

    // Every refusal is either logged or counted in a summary.
    int logged = 0;
    int suppressed = 0;
    // The counts are reset on each call because WaitFor may call it many times while the log
    // grows.
    const auto count = [&]
    {
        logged = 0;
        suppressed = 0;
        for (const std::string& line : Lines(ReadFile(mLog)))
        {
            if (line.find("peer uid " + std::to_string(nobody) + " ") != std::string::npos)
                ++logged;
            suppressed += SuppressedCount(line, nobody);
        }
        // Every refusal must be either logged on its own or counted in a summary line, with none
        // lost and none counted twice.
        return logged + suppressed == kConnections;
    };
    EXPECT_TRUE(WaitFor(count)) << logged << " logged, " << suppressed << " suppressed";
    std::cout << logged << " logged, " << suppressed << " suppressed in about " << seconds << " s\n";
    EXPECT_GT(suppressed, 0);
    // About ten logged refusals per second at most, while the rest are only counted.
    EXPECT_LE(logged, 10 * (seconds + 1));
    // The refused peer did not keep the helper from serving root.
    EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok");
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
        // A new Installer for every call. Only mCancel is shared between calls.
        Norvale::UpdateManager::Installer installer;
        return installer.ExecuteWithPriviledges(command, mCancel);
    }

    int Requests() const
    {
        // Each request the helper received adds one "Request from uid" line to its log, so this
        // counts requests sent.
        int count = 0;
        for (const std::string& line : Lines(ReadFile(mLog)))
            count += line.find("Request from uid") != std::string::npos ? 1 : 0;
        return count;
    }

    Norvale::UpdateManager::HelperRequestCancel mCancel;
};

TEST_F(ExecuteWithPriviledgesTest, InstallsARealPackageUnderTheTarget)
{
    const fs::path stage = mDir / "stage";
    fs::create_directories(stage / "opt" / "product");
    WriteFile(stage / "opt" / "product" / "version", "2.0");
    ASSERT_EQ("", RunTar({"--create", "--file", mPackage.string(), "-C", stage.string(), "."}));
    Sign(mPackage);
    auto helper = Start(Standin("installer").string());
    EXPECT_TRUE(Execute(kCommand + mPackage.string())) << ReadFile(mLog);
    EXPECT_EQ(ReadFile(mTarget / "opt" / "product" / "version"), "2.0");
}

TEST_F(ExecuteWithPriviledgesTest, InstallsASetuidFileOnlyWhenTheHelperWasStartedToAllowIt)
{
    const fs::path stage = mDir / "stage";
    fs::create_directories(stage / "bin");
    WriteFile(stage / "bin" / "tool", "#!/bin/sh\n");
    // A setuid file in the package. The helper installs it only when started with --allow-setuid.
    ASSERT_EQ(chmod((stage / "bin" / "tool").c_str(), 04755), 0);
    ASSERT_EQ("", RunTar({"--create", "--file", mPackage.string(), "-C", stage.string(), "bin/tool"}));
    Sign(mPackage);
    for (const bool allow : {false, true})
    {
        SCOPED_TRACE(allow ? "started with --allow-setuid" : "started without it");
        auto helper = Start(Standin("installer").string(), {},
                            allow ? std::vector<std::string>{"--allow-setuid"} : std::vector<std::string>{});
        // True only when allowed. Without the option the whole installation fails, and the file is
        // absent, not merely installed without its setuid bit.
        EXPECT_EQ(Execute(kCommand + mPackage.string()), allow) << ReadFile(mLog);
        struct stat info
        {
        };
        EXPECT_EQ(lstat((mTarget / "bin" / "tool").c_str(), &info) == 0, allow);
        if (allow)
        {
            // The setuid bit and the mode come through unchanged.
            EXPECT_EQ(info.st_mode & 07777, 04755u);
        }
        EXPECT_EQ(helper->Stop(), 0);
        // The socket must be gone before the next iteration starts a new helper.
        EXPECT_FALSE(fs::exists(mSocket));
    }
}

TEST_F(ExecuteWithPriviledgesTest, TrueOnlyOnOkAndNoRetryAfterAnAnswer)
{
    auto helper = Start();
    EXPECT_TRUE(Execute(kCommand + mPackage.string()));
    // One Execute, one request in the helper's log.
    EXPECT_EQ(Requests(), 1);

    WriteFile(mRecord / "exit-code", "1");
    // The installer now exits with 1, so the reply is not "ok" and Execute returns false.
    EXPECT_FALSE(Execute(kCommand + mPackage.string()));
    // The helper refuses a package outside the mount base.
    EXPECT_FALSE(Execute(kCommand + (mOutside / "Other.pkg").string()));
    // A reply other than "ok" is an answer: each call asked exactly once.
    EXPECT_EQ(Requests(), 3);
}

// Why nothing was installed reaches the updater's log as the helper (or the
// socket) said it: what is missing as missing, anything else as what it is.
TEST_F(ExecuteWithPriviledgesTest, LogsWhyTheHelperDidNotInstall)
{
    // The expected texts name the socket path and the packages as the helper's replies do.
    const std::string socket = mSocket.string();
    const fs::path missing = mBase / "updatemanager" / "Missing.pkg";
    const struct
    {
        const char* name;
        bool helper;
        std::string package;
        std::string exitCode;
        std::string logged;
    } cases[] = {
        {"no helper", false, mPackage.string(), "0",
         "The privileged helper is not installed: " + socket + " does not exist"},
        {"a package that is not there", true, missing.string(), "0",
         "The privileged helper did not install: refused: the package " + missing.string() +
             " does not exist"},
        {"a package outside the mount base", true, (mOutside / "Other.pkg").string(), "0",
         "The privileged helper did not install: refused: the package " + (mOutside / "Other.pkg").string() +
             " is not under " + mBase.string()},
        {"an installer that fails", true, mPackage.string(), "3",
         "The privileged helper did not install: failed: the installer exited with 3"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // In the "no helper" case no socket exists at all.
        std::unique_ptr<ChildProcess> helper = c.helper ? Start() : nullptr;
        WriteFile(mRecord / "exit-code", c.exitCode);
        // The capture collects what the updater logs during Execute, and each case's reason must
        // appear there.
        StdoutCapture capture;
        const bool installed = Execute(kCommand + c.package);
        const std::string log = capture.Stop();
        EXPECT_FALSE(installed);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        if (helper)
        {
            EXPECT_EQ(helper->Stop(), 0);
        }
    }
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
        // The helper's socket now belongs to 65534. The updater gives up before sending, so the
        // helper logs no request and nothing runs.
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
        // The socket file left by the stopped helper is replaced by a bound socket that no one
        // listens on, so every connection attempt fails.
        fs::remove(mSocket);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
        EXPECT_FALSE(Execute(kCommand + mPackage.string()));
    }
}

// Lets a scripted helper's answer wait until the test opens it.
class Gate
{
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    void Pass()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Waits at most 60 s, so a test that never opens the gate cannot hang forever. The
        // predicate also covers an Open that happened before Pass.
        mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mOpen; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
};

// A request that reached the helper is never sent again, whatever became of
// its reply: the helper may be installing it.
TEST_F(ExecuteWithPriviledgesTest, ARequestThatReachedTheHelperIsNotSentAgain)
{
    const struct
    {
        const char* name;
        // std::nullopt makes the scripted helper take the request and end without a reply.
        std::optional<std::string> answer;
        bool result;
    } cases[] = {
        {"answered ok", std::string("ok"), true},
        {"answered otherwise", std::string("failed: the installer exited with 1"), false},
        {"dropped without an answer", std::nullopt, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The scripted helper binds the socket path, so any file left there is removed first.
        fs::remove(mSocket);
        testsupport::ScriptedHelper helper(mSocket.string(),
                                           [&](int, const std::string&) { return c.answer; });
        EXPECT_EQ(c.result, Execute(kCommand + mPackage.string()));
        // Exactly one request in every case: neither a reply other than "ok" nor a dropped
        // connection leads to a second try.
        EXPECT_EQ(1u, helper.Requests().size());
    }
}

// Attempts are repeated only while nothing can reach the helper: here a
// listener of another user at the helper's place, which the updater refuses
// to talk to.
TEST_F(ExecuteWithPriviledgesTest, TriesFiveTimesWhileTheHelperCannotBeReached)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, mSocket.c_str());
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Child: only plain system calls from here on. Bound as root, so that
        // the socket file passes for the helper's; listening as nobody, whom
        // the updater's connection check refuses.
        close(counts[0]);
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        // Bound while still root, so the socket file belongs to root. The listener then drops to
        // 65534, which the updater's check of the peer refuses.
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            setgid(65534) != 0 || setuid(65534) != 0 || listen(listener, 16) != 0)
            _exit(2);
        (void)!write(counts[1], "r", 1);
        while (true)
        {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                _exit(3);
            char buffer[256];
            // Nothing is ever written to it: the read ends when the client closes.
            const char what = read(fd, buffer, sizeof(buffer)) > 0 ? 'w' : 'c';
            (void)!write(counts[1], &what, 1);
            close(fd);
        }
    }
    close(counts[1]);
    // The destructor kills and reaps the child even when an assertion returns early, so no
    // listener outlives the test.
    struct Reaper
    {
        pid_t pid;
        int fd;
        ~Reaper()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            close(fd);
        }
    } reaper{pid, counts[0]};
    char byte = 0;
    // Execute starts only once the listener is ready.
    ASSERT_EQ(read(counts[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'r');

    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(Execute(kCommand + mPackage.string()));
    // A pause after every attempt.
    EXPECT_GE(MillisecondsSince(start), 500);
    // Every connection has reached the listener once Execute returns: count
    // them. The client connects once when it is made, and once more for each
    // of the five attempts; nothing is ever written.
    std::string seen;
    // Reads at most six bytes, so a seventh attempt is left for the poll below to find.
    while (seen.size() < 6 && read(counts[0], &byte, 1) == 1)
        seen += byte;
    // Six closes with no writes: one connection when the client is made, then five attempts.
    EXPECT_EQ(seen, "cccccc");
    pollfd more{counts[0], POLLIN, 0};
    // Nothing more arrives within 200 ms, so there was no sixth attempt.
    EXPECT_EQ(poll(&more, 1, 200), 0) << "more than five attempts";
}

// The reply is awaited as long as the setting says (half an hour unless
// changed), and no longer.
TEST_F(ExecuteWithPriviledgesTest, WaitsForTheReplyNoLongerThanTheSetting)
{
    // The default reply time-out is thirty minutes.
    EXPECT_EQ(Norvale::UpdateManager::Installer::GetHelperReplyTimeout(), std::chrono::minutes(30));
    // Restores the default even if an assertion fails, so later tests get the usual time-out.
    struct Restore
    {
        ~Restore()
        {
            Norvale::UpdateManager::Installer::SetHelperReplyTimeout(
                Norvale::UpdateManager::Installer::kDefaultHelperReplyTimeout);
        }
    } restore;
    Norvale::UpdateManager::Installer::SetHelperReplyTimeout(std::chrono::milliseconds(500));
    Gate gate;
    // The scripted helper holds its "ok" at the gate, so no reply comes within the 500 ms.
    testsupport::ScriptedHelper helper(mSocket.string(),
                                       [&](int, const std::string&)
                                       {
                                           gate.Pass();
                                           return std::optional<std::string>("ok");
                                       });
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(Execute(kCommand + mPackage.string()));
    const long long took = MillisecondsSince(start);
    // Opened only after the time is taken, so the scripted helper's thread can answer and finish
    // before the helper object is destroyed.
    gate.Open();
    // At least the 500 ms setting, and well under the default: the wait ended at the setting.
    EXPECT_GE(took, 500);
    EXPECT_LT(took, 20000);
    // The time-out did not lead to a second request.
    EXPECT_EQ(1u, helper.Requests().size());
}

// Quitting cancels a request in flight, and every request made until requests
// are allowed again.
TEST_F(ExecuteWithPriviledgesTest, CancellingEndsARequestInFlight)
{
    using Norvale::UpdateManager::Installer;
    Gate gate;
    testsupport::ScriptedHelper helper(mSocket.string(),
                                       [&](int, const std::string&)
                                       {
                                           gate.Pass();
                                           return std::optional<std::string>("ok");
                                       });
    // Execute runs on a thread of its own, so the test can cancel it while it waits.
    auto running = std::async(std::launch::async, [&] { return Execute(kCommand + mPackage.string()); });
    // Cancelling starts only once the request has reached the helper, so it is truly in flight.
    ASSERT_TRUE(WaitFor([&] { return helper.Requests().size() == 1; }));
    // Still waiting after 200 ms, because the gate holds the reply back.
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    const Clock::time_point start = Clock::now();
    mCancel.Cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(running.get());
    std::cout << "cancelled after " << MillisecondsSince(start) << " ms\n";
    // While cancelled, Execute returns false at once without asking the helper, so the count below
    // stays at one.
    EXPECT_FALSE(Execute(kCommand + mPackage.string()));
    // Allow lets requests through again. The next Execute is served.
    mCancel.Allow();
    // Releases the first handler so that the scripted helper's thread can finish.
    gate.Open();
    EXPECT_EQ(1u, helper.Requests().size());
    EXPECT_TRUE(Execute(kCommand + mPackage.string()));
    // Only the request made after Allow reached the helper, which makes two in all.
    EXPECT_EQ(2u, helper.Requests().size());
}
