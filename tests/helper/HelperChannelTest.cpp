// The updater's side of the channel to the privileged helper:
// Installer::ExecuteWithPriviledges against the real helper, and against
// scripted helpers for what the real one never does (answers late, drops a
// request), and the attempts, time-outs and cancelling of its requests.

#include "tests/helper/HelperTestFixture.h"

#include "tests/support/MissingFacility.h"
#include "tests/support/ScriptedHelper.h"
#include "updatemanager/src/resources/Installer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>

namespace fs = boost::filesystem;
using namespace helpertest;

// Installer::ExecuteWithPriviledges against the real helper.
class ExecuteWithPriviledgesTest : public UpdaterHelperTest
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            SKIP_FOR_WANT_OF() << "the helper's socket must belong to root";
        UpdaterHelperTest::SetUp();
    }

    bool Execute(const std::string& command)
    {
        Norvale::UpdateManager::Installer installer;
        return installer.ExecuteWithPriviledges(command, mCancel);
    }

    int Requests() const
    {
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
    ASSERT_EQ(chmod((stage / "bin" / "tool").c_str(), 04755), 0);
    ASSERT_EQ("", RunTar({"--create", "--file", mPackage.string(), "-C", stage.string(), "bin/tool"}));
    Sign(mPackage);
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

// Why nothing was installed reaches the updater's log as the helper (or the
// socket) said it: what is missing as missing, anything else as what it is.
TEST_F(ExecuteWithPriviledgesTest, LogsWhyTheHelperDidNotInstall)
{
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
        std::unique_ptr<ChildProcess> helper = c.helper ? Start() : nullptr;
        WriteFile(mRecord / "exit-code", c.exitCode);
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
        fs::remove(mSocket);
        testsupport::ScriptedHelper helper(mSocket.string(),
                                           [&](int, const std::string&) { return c.answer; });
        EXPECT_EQ(c.result, Execute(kCommand + mPackage.string()));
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
    while (seen.size() < 6 && read(counts[0], &byte, 1) == 1)
        seen += byte;
    EXPECT_EQ(seen, "cccccc");
    pollfd more{counts[0], POLLIN, 0};
    EXPECT_EQ(poll(&more, 1, 200), 0) << "more than five attempts";
}

// The reply is awaited as long as the setting says (half an hour unless
// changed), and no longer.
TEST_F(ExecuteWithPriviledgesTest, WaitsForTheReplyNoLongerThanTheSetting)
{
    EXPECT_EQ(Norvale::UpdateManager::Installer::GetHelperReplyTimeout(), std::chrono::minutes(30));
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
    testsupport::ScriptedHelper helper(mSocket.string(),
                                       [&](int, const std::string&)
                                       {
                                           gate.Pass();
                                           return std::optional<std::string>("ok");
                                       });
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(Execute(kCommand + mPackage.string()));
    const long long took = MillisecondsSince(start);
    gate.Open();
    EXPECT_GE(took, 500);
    EXPECT_LT(took, 20000);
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
    auto running = std::async(std::launch::async, [&] { return Execute(kCommand + mPackage.string()); });
    ASSERT_TRUE(WaitFor([&] { return helper.Requests().size() == 1; }));
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    const Clock::time_point start = Clock::now();
    mCancel.Cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(running.get());
    std::cout << "cancelled after " << MillisecondsSince(start) << " ms\n";
    EXPECT_FALSE(Execute(kCommand + mPackage.string()));
    mCancel.Allow();
    gate.Open();
    EXPECT_EQ(1u, helper.Requests().size());
    EXPECT_TRUE(Execute(kCommand + mPackage.string()));
    EXPECT_EQ(2u, helper.Requests().size());
}
