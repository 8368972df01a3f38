#include "updatemanager/src/resources/InstallThread.h"
#include "basictools/platform/Platform.h"
#include "updatemanager/src/resources/Installer.h"

#include "interprocess/src/IPCClient.h"
#include "tests/support/MissingFacility.h"
#include "tests/support/ScriptedHelper.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

using namespace Norvale::UpdateManager;
namespace fs = boost::filesystem;

namespace
{

// Whether the thread `tid` of this process sleeps (waits for something).
bool ThreadSleeps(pid_t tid)
{
    if (tid == 0)
        return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos ||
        line.rfind(')') + 2 >= line.size())
        return false;
    return line[line.rfind(')') + 2] == 'S';
}

// A fresh install thread, owned by the test, whose runs the test lets through one by one: the
// mounting tool is a script that numbers its runs, marks each one started and
// waits for that run's release file before it fails; the opener then
// succeeds, so every released run ends in status 9.
class InstallThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const fs::path tool = mDir / "gated-hdiutil";
        const std::string dir = mDir.Path().string();
        testsupport::WriteFile(tool,
                               "#!/bin/sh\ncd '" + dir +
                                   "' || exit 2\nn=$(cat counter 2>/dev/null || echo 0)\n"
                                   "echo $((n + 1)) > counter\ntouch started-$n\n"
                                   "while [ ! -e release-$n ] && [ ! -e release-all ]; do sleep 0.02; done\n"
                                   "exit 1\n");
        fs::permissions(tool, fs::owner_all);
        mFacts.Change(
            [&](Norvale::Platform::Facts& facts)
            {
                facts.mountTool = tool.string();
                facts.opener = "/bin/true";
                facts.mountBase = (mDir / "volumes").string();
            });
        mThread = std::make_unique<InstallThread>();
    }
    void TearDown() override
    {
        testsupport::WriteFile(mDir / "release-all", "");
        mThread.reset();
    }

    InstallThread& Thread() { return *mThread; }

    Installer* Make()
    {
        const fs::path file = mDir / ("image-" + std::to_string(mInstallers.size()) + ".dmg");
        testsupport::WriteFile(file, testsupport::UnmountableDiskImage(4096));
        mInstallers.push_back(std::make_unique<Installer>("u", file, kUnknown));
        mInstallers.back()->SetStatus(kInstallInProgress);
        return mInstallers.back().get();
    }

    bool Started(int run) const
    {
        return testsupport::WaitFor([&] { return fs::exists(mDir / ("started-" + std::to_string(run))); });
    }
    void Release(int run) { testsupport::WriteFile(mDir / ("release-" + std::to_string(run)), ""); }

    Installer* NextOutput()
    {
        Installer* installer = nullptr;
        testsupport::WaitFor([&] { return (installer = Thread().PopOutputCommand()) != nullptr; });
        return installer;
    }

    testsupport::ScopedPlatformFacts mFacts;
    testsupport::TempDir mDir;
    std::vector<std::unique_ptr<Installer>> mInstallers;
    std::unique_ptr<InstallThread> mThread;
};

TEST_F(InstallThreadTest, InstallersRunOneAtATimeInSchedulingOrder)
{
    EXPECT_FALSE(Thread().HasOutputCommand());
    EXPECT_EQ(Thread().PopOutputCommand(), nullptr);
    Thread().ScheduleInstall(nullptr);

    std::vector<Installer*> scheduled;
    for (int i = 0; i < 3; ++i)
    {
        scheduled.push_back(Make());
        Thread().ScheduleInstall(scheduled.back());
    }
    for (int run = 0; run < 3; ++run)
    {
        ASSERT_TRUE(Started(run));
        EXPECT_FALSE(fs::exists(mDir / ("started-" + std::to_string(run + 1)))) << "runs never overlap";
        Release(run);
        Installer* finished = NextOutput();
        ASSERT_EQ(finished, scheduled[run]) << "run " << run;
        EXPECT_EQ(finished->GetStatus(), kInstallComplete);
    }
    EXPECT_FALSE(Thread().HasOutputCommand());
}

TEST_F(InstallThreadTest, AFullInputQueueDropsTheNewInstaller)
{
    Installer* held = Make();
    Thread().ScheduleInstall(held);
    ASSERT_TRUE(Started(0));
    std::vector<Installer*> waiting;
    for (std::size_t i = 0; i < InstallThread::kQueueCapacity + 1; ++i)
    {
        waiting.push_back(Make());
        Thread().ScheduleInstall(waiting.back());
    }
    Installer* dropped = waiting.back();

    std::vector<Installer*> out;
    for (std::size_t run = 0; run <= InstallThread::kQueueCapacity; ++run)
    {
        ASSERT_TRUE(Started(static_cast<int>(run))) << run;
        Release(static_cast<int>(run));
        out.push_back(NextOutput());
    }
    Thread().ExitAndJoin();
    EXPECT_EQ(Thread().PopOutputCommand(), nullptr);
    EXPECT_EQ(out.front(), held);
    EXPECT_TRUE(std::equal(waiting.begin(), waiting.end() - 1, out.begin() + 1));
    EXPECT_EQ(std::count(out.begin(), out.end(), dropped), 0) << "the 33rd waiting installer never runs";
    EXPECT_EQ(dropped->GetStatus(), kInstallInProgress);
}

TEST_F(InstallThreadTest, DestructionWaitsForTheRunningInstall)
{
    Installer* held = Make();
    Thread().ScheduleInstall(held);
    ASSERT_TRUE(Started(0));
    std::atomic<pid_t> destroyerTid{0};
    std::atomic<bool> destroyed{false};
    std::atomic<UpdateStatus> statusWhenDestroyed{kUnknown};
    std::thread destroyer(
        [&]
        {
            destroyerTid.store(static_cast<pid_t>(syscall(SYS_gettid)));
            mThread.reset();
            statusWhenDestroyed.store(held->GetStatus());
            destroyed.store(true);
        });
    // The destroyer either returns from the destruction or waits in it,
    // asleep for as long as the run is held. (No ASSERT before the join: the
    // destroyer is joined whatever happens.)
    EXPECT_TRUE(testsupport::WaitFor([&] { return destroyed.load() || ThreadSleeps(destroyerTid.load()); }));
    EXPECT_FALSE(destroyed.load()) << "the destruction returned while the run was still held";
    EXPECT_EQ(held->GetStatus(), kInstallInProgress);
    Release(0);
    destroyer.join();
    EXPECT_EQ(statusWhenDestroyed.load(), kInstallComplete)
        << "the run ended before the destruction returned";
}

// The worker is woken by what it is given: an installer scheduled on an idle
// thread starts at once, and an idle thread ends at once, rather than at its
// next round of polling (half a second), which every update paid twice.
TEST_F(InstallThreadTest, AnIdleThreadStartsAnInstallAndEndsWithoutPolling)
{
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run)
        Release(run);
    const auto start = std::chrono::steady_clock::now();
    for (int run = 0; run < kRuns; ++run)
    {
        Installer* installer = Make();
        Thread().ScheduleInstall(installer);
        ASSERT_EQ(NextOutput(), installer) << "run " << run;
    }
    mThread.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    // Polling takes at least 10 s here (half a second before each run and
    // before the end); woken, the runs take a few hundredths each, so even a
    // slow sanitizer build on a loaded machine stays far below.
    EXPECT_LT(took, std::chrono::seconds(5));
}

// Quitting never waits for the privileged helper: a silent install whose
// request the helper holds ends in error as soon as the thread is told to go.
TEST_F(InstallThreadTest, DestructionDoesNotWaitForTheHelper)
{
    if (geteuid() != 0)
        SKIP_FOR_WANT_OF() << "the helper's socket must belong to root";
    const fs::path sockets = mDir / "run";
    fs::create_directories(sockets);
    mFacts.Change(
        [&](Norvale::Platform::Facts& facts)
        {
            facts.privilegedSocketDir = sockets.string();
            facts.userSocketDir = sockets.string();
        });
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    testsupport::ScriptedHelper helper(Norvale::IPC::ServiceSocketPath("UpdaterHelper", true),
                                       [&](int, const std::string&)
                                       {
                                           std::unique_lock<std::mutex> lock(mutex);
                                           released.wait_for(lock, std::chrono::seconds(60),
                                                             [&] { return release; });
                                           return std::optional<std::string>("ok");
                                       });
    const fs::path package = mDir / "Product.pkg";
    testsupport::WriteFile(package, "package");
    mInstallers.push_back(std::make_unique<Installer>("u", package, kUnknown));
    Installer* silent = mInstallers.back().get();
    silent->SetStatus(kInstallInProgress);
    silent->SetSilent(true);
    Thread().ScheduleInstall(silent);
    ASSERT_TRUE(testsupport::WaitFor([&] { return helper.Requests().size() == 1; }));

    const auto start = std::chrono::steady_clock::now();
    mThread.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        released.notify_all();
    }
    // Well under the reply time-out of half an hour.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(silent->GetStatus(), kError);
    EXPECT_EQ(helper.Requests().size(), 1u);
}

} // namespace
