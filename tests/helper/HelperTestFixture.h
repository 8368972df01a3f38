#pragma once

// What the tests of the privileged helper share: the helper started as a real
// process with a recording installer, requests sent to it as the updater or
// as another user, and the fixture that sets up its folders, keys and socket.
// Test threads only.

#include "basictools/platform/Platform.h"
#include "interprocess/src/IPCClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MinisignTools.h"
#include "tests/support/MissingFacility.h"
#include "tests/support/MountSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace helpertest
{

namespace fs = boost::filesystem;
using namespace testsupport;
using Norvale::IPC::IPCClient;

const std::string kCommand = "/usr/sbin/installer -verboseR -target / -pkg ";
// The product the fixture's trusted key signs for.
const std::string kSku = "Product";
// The unprivileged user that the tests run as root ask the helper as.
const uid_t kNobody = 65534;

// The signature beside a package: PACKAGE.minisig.
fs::path SignatureOf(const fs::path& package);

// The helper started as a child process, its output appended to `log`, with
// something in its environment that the installer must not inherit through it;
// through `wrapper` (a program that ends by running the rest of its command
// line in place) when one is given.
std::unique_ptr<ChildProcess> StartHelper(const std::vector<std::string>& arguments, const fs::path& log,
                                          const std::vector<std::string>& wrapper = {});

// A process's state letter from /proc ('T' stopped, 'Z' a zombie), or 0 when
// it is gone.
char ProcessState(pid_t pid);

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start);

// One request as it travels on the socket.
std::string RequestFrame(const std::string& message, const std::string& source = "updater");

// A plain connected socket (-1 when the connection failed).
int ConnectTo(const fs::path& socketPath);

// Asks the helper as another user (its group of the same number, and the
// given supplementary groups), from a child process.
std::string AskAsUser(const std::string& socketPath, uid_t uid, const std::string& message,
                      const std::vector<gid_t>& groups = {});

// Connections to the helper that a child process running as `uid` opens and
// holds until the object goes. Each sends an empty frame at once, and again
// every `every` when that is not zero, and reads the reply: the helper answers
// "refused: no message" on a connection it took, and "refused: busy" on one
// it did not.
class HeldConnections
{
public:
    HeldConnections(const fs::path& socketPath, uid_t uid, int count,
                    std::chrono::milliseconds every = std::chrono::milliseconds(0));
    ~HeldConnections();
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // How many the helper took, once each had its first reply; -1 when the
    // child could not tell.
    int Taken();
    // How many of those taken the helper has closed since; -1 when unknown.
    int Dropped();

private:
    pid_t mPid = -1;
    int mReport = -1;
    int mTaken = -1;
    int mDropped = 0;
};

// Each case's own helper set-up: its folders, a trusted key, a signed package
// under the mount base and a recording installer, with the platform's socket
// folders moved into the case's folder.
class UpdaterHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const fs::path& folder :
             {mSockets, mBase / "updatemanager", mTarget, mRecord, mOutside, mKeyDir})
            fs::create_directories(folder);
        mKeys = MakeMinisignKeyPair(mKeyDir, "trusted");
        WriteFile(mPackage, "payload");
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
        mFacts.Change(
            [&](Norvale::Platform::Facts& facts)
            {
                facts.privilegedSocketDir = mSockets.string();
                facts.userSocketDir = mSockets.string();
            });
    }

    // The vendor's signature beside `package`, by the trusted key unless
    // another is given, for the fixture's product unless another is given.
    void Sign(const fs::path& package, const MinisignKeyPair* keys = nullptr, const std::string& sku = kSku,
              const std::string& version = "1.0")
    {
        MinisignSign(keys ? *keys : mKeys, package, SignatureOf(package),
                     "timestamp:1700000000\tfile:" + package.filename().string() + "\tsku:" + sku +
                         "\tversion:" + version);
    }

    std::vector<std::string> Arguments(const std::string& installer, const std::vector<uid_t>& uids) const
    {
        std::vector<std::string> arguments = {
            "--installer",  installer,           "--target-root", mTarget.string(),
            "--socket-dir", mSockets.string(),   "--mount-base",  mMountBase.string(),
            "--work-dir",   mWork.string(),      "--trusted-key", kSku + "=" + mKeys.publicKey.string(),
            "--key-dir",    mKeyFolder.string(), "--state-dir",   mState.string(),
            "--config-dir", mConfigDir.string()};
        if (mAllowUnsigned)
            arguments.push_back("--allow-unsigned-packages");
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
        return StartServing(arguments, mWrapper);
    }

    // Starts a helper with exactly `arguments` and waits until it serves. The
    // socket appears when it is bound, a moment before the helper listens and
    // well before its start is over (an install cut short is recovered first):
    // the wait is for the line that says it listens, the next one in a log
    // that may hold an earlier helper's lines.
    std::unique_ptr<ChildProcess> StartServing(const std::vector<std::string>& arguments,
                                               const std::vector<std::string>& wrapper = {})
    {
        const auto listening = [this]
        {
            const std::string log = ReadFile(mLog);
            std::size_t count = 0;
            for (std::size_t at = log.find("| Listening on "); at != std::string::npos;
                 at = log.find("| Listening on ", at + 1))
                ++count;
            return count;
        };
        const std::size_t before = listening();
        auto helper = StartHelper(arguments, mLog, wrapper);
        EXPECT_TRUE(WaitFor([&] { return listening() > before; })) << ReadFile(mLog);
        return helper;
    }

    std::string Ask(const std::string& message)
    {
        IPCClient client("updater", "UpdaterHelper", 0, true, true);
        std::string reply = "<no reply>";
        const Norvale::IPC::IPCErrorCode result = client.SyncSendWithReply(message, reply, true);
        return result ? "<" + result.GetErrorMessage() + ">" : reply;
    }

    // The reply, or "<...>" when none came within the limit.
    std::string AskWithin(const std::string& message, std::chrono::milliseconds limit)
    {
        IPCClient client("updater", "UpdaterHelper", static_cast<std::uint32_t>(limit.count()), true, true);
        std::string reply;
        const Norvale::IPC::IPCErrorCode result = client.SyncSendWithReply(message, reply, true);
        return result ? "<" + result.GetErrorMessage() + ">" : reply;
    }

    bool InstallerRan() const { return fs::exists(mRecord / "args"); }

    // Product-VERSION.pkg under the mount base: the "opt" folder of `stage`
    // archived, signed by the vendor for VERSION of the fixture's product.
    fs::path PackageRelease(const fs::path& stage, const std::string& version)
    {
        const fs::path package = mBase / "updatemanager" / ("Product-" + version + ".pkg");
        EXPECT_EQ("", RunTar({"--create", "--file", package.string(), "--owner=0", "--group=0", "-C",
                              stage.string(), "opt"}));
        Sign(package, nullptr, kSku, version);
        return package;
    }

    // The reply to the request to install `package`, asked as the
    // unprivileged user.
    std::string InstallAsNobody(const fs::path& package)
    {
        return AskAsUser(mSocket.string(), kNobody, "run " + kCommand + package.string());
    }

    // The helper writes its log from a thread of its own: a line may come a
    // moment after the reply.
    bool Logged(const std::string& text) const
    {
        return WaitFor([&] { return ReadFile(mLog).find(text) != std::string::npos; });
    }

    TempDir mDir;
    // Not in the temporary folder, which anybody may write to.
    TempDir mSocketDir{ClosedTempParent()};
    fs::path mSockets = mSocketDir.Path();
    fs::path mSocket = mSockets / "com.Norvale.UpdaterHelper.sock";
    fs::path mBase = mDir / "Volumes";
    fs::path mPackage = mBase / "updatemanager" / "Product-1.0.pkg";
    fs::path mTarget = mDir / "target root";
    fs::path mWork = mDir / "work";
    fs::path mRecord = mDir / "record";
    fs::path mOutside = mDir / "outside";
    fs::path mRecorder = mDir / "record-installer";
    fs::path mLog = mDir / "helper.log";
    fs::path mKeyDir = mDir / "keys";
    // The helper's key folder (--key-dir): none unless a case makes it.
    fs::path mKeyFolder = mDir / "key folder";
    // The helper's state folder (--state-dir), which it makes.
    fs::path mState = mDir / "state";
    // The helper's drop-in folder (--config-dir): none unless a case makes it.
    fs::path mConfigDir = mDir / "helper.conf.d";
    // What the helper is started with.
    fs::path mMountBase = mBase;
    bool mAllowUnsigned = false;
    // What the helper is started through (nothing: started directly).
    std::vector<std::string> mWrapper;
    MinisignKeyPair mKeys;
    ScopedPlatformFacts mFacts;
};

// Tests that ask the helper as an unprivileged user, which only root can.
class AsAnotherUserTest : public UpdaterHelperTest
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            SKIP_FOR_WANT_OF() << "needs root to ask as another user";
        UpdaterHelperTest::SetUp();
    }
};

} // namespace helpertest
