// A staged release through the real `updater` on a private Xvfb display: the
// release is published and signed by `publish`, served by nginx, its key in
// the updater's key folder. The machine's id is a file of the test's
// (UPDATER_MACHINE_ID_FILE), chosen so that the machine's place for the
// release is the one each case needs. A machine outside the rollout ends with
// 0 and one line before any window, without a download; one inside opens the
// window and starts the download.
//
// It uses the updater's key folder, so it needs root.

#include "tests/updatemanager/updater/UpdaterTestTools.h"

#include "basictools/Rollout.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MinisignTools.h"
#include "tests/support/MissingFacility.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace
{

namespace fs = boost::filesystem;
using testsupport::BinaryDir;
using testsupport::ChildProcess;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::WriteFile;
using updatertest::XDisplay;

const char kSku[] = "ROLLOUT";
const char kVersion[] = "2.0.0";
const char kImage[] = "Rollout-2.0.0.dmg";
const char kLatest[] = "api/resources/soft/ROLLOUT/mac/latest";
const std::chrono::seconds kProcessTimeout(90);

// The first of "machine-0", "machine-1", ... whose place for the release is `place`.
std::string MachineIdWithPlace(int place)
{
    for (int n = 0;; ++n)
    {
        const std::string id = "machine-" + std::to_string(n);
        if (Norvale::Rollout::MachinePlace(id, kSku, kVersion) == place)
            return id;
    }
}

class UpdaterRollout : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { sDisplay = new XDisplay(); }
    static void TearDownTestSuite()
    {
        delete sDisplay;
        sDisplay = nullptr;
    }

    void SetUp() override
    {
        if (!sDisplay->Problem().empty())
            SKIP_FOR_WANT_OF() << "no X display for the window tests: " << sDisplay->Problem();
        if (geteuid() != 0)
            SKIP_FOR_WANT_OF() << "the updater's key folder is root's: run as root";
        mNginx = std::make_unique<testsupport::NginxServer>(mSite.Path());
        ASSERT_TRUE(mNginx->Started()) << mNginx->ErrorLog();
        mKeys = testsupport::MakeMinisignKeyPair(mWork.Path(), "vendor");
        mReleaseKey = std::make_unique<updatertest::ScopedReleaseKey>(mKeys.publicKey, kSku);
        ASSERT_EQ(mReleaseKey->Problem(), "");
        WriteFile(mWork / kImage, testsupport::PatternBytes(200000, 3));
    }

    void TearDown() override
    {
        if (HasFailure() && mUpdater)
        {
            mUpdater->Kill();
            std::cout << "updater's standard output:\n"
                      << mUpdater->Out() << "\nupdater's standard error:\n"
                      << mUpdater->Err() << "\n";
        }
        if (mUpdater)
            mUpdater->Kill();
    }

    ProcessResult Publish(const std::vector<std::string>& more)
    {
        std::vector<std::string> argv = {(BinaryDir() / "publish").string(),
                                         "--sku",
                                         kSku,
                                         "--version",
                                         kVersion,
                                         "--installer",
                                         (mWork / kImage).string(),
                                         "--url",
                                         mNginx->Url(std::string("/downloads/") + kImage),
                                         "--output",
                                         mSite.Path().string(),
                                         "--secret-key",
                                         mKeys.secretKey.string()};
        argv.insert(argv.end(), more.begin(), more.end());
        return testsupport::RunProcess(argv);
    }

    // publish --refresh of the published reply, with `more`.
    ProcessResult Refresh(const std::vector<std::string>& more)
    {
        std::vector<std::string> argv = {(BinaryDir() / "publish").string(),
                                         "--refresh",
                                         "--sku",
                                         kSku,
                                         "--output",
                                         mSite.Path().string(),
                                         "--secret-key",
                                         mKeys.secretKey.string()};
        argv.insert(argv.end(), more.begin(), more.end());
        return testsupport::RunProcess(argv);
    }

    // Runs the updater as the machine whose place for the release is `place`.
    ChildProcess& StartUpdater(int place)
    {
        const fs::path idFile = mWork / ("machine-id-" + std::to_string(place));
        WriteFile(idFile, MachineIdWithPlace(place) + "\n");
        ChildProcess::Options options;
        options.extraEnv = {sDisplay->EnvEntry(), "HOME=" + mHome.Path().string(),
                            "UPDATER_MACHINE_ID_FILE=" + idFile.string()};
        mUpdater = std::make_unique<ChildProcess>(
            std::vector<std::string>{(BinaryDir() / "updater").string(), "--product-sku", kSku, "--server",
                                     "127.0.0.1:" + std::to_string(mNginx->Port()), "--",
                                     (BinaryDir() / "updater_print_argv").string(), "relaunched"},
            options);
        return *mUpdater;
    }

    // The machine at `place` stays where it is: 0 and the rollout's line,
    // no window, nothing downloaded.
    void ExpectLeftOut(int place, int percent)
    {
        ChildProcess& updater = StartUpdater(place);
        bool sawWindow = false;
        ASSERT_TRUE(testsupport::WaitFor(
            [&]
            {
                sawWindow = sawWindow || !sDisplay->FindWindow("Auto Update").empty();
                return !updater.Running();
            },
            kProcessTimeout));
        EXPECT_FALSE(sawWindow);
        EXPECT_EQ(updater.ExitStatus(), 0) << updater.Out();
        const std::string line = std::string(kSku) + " " + kVersion + " is being rolled out to " +
                                 std::to_string(percent) +
                                 " % of machines; this machine is not yet among them\n";
        EXPECT_NE(updater.Out().find(line), std::string::npos) << line << " in:\n" << updater.Out();
        EXPECT_FALSE(fs::exists(mHome / "Downloads" / kImage));
        EXPECT_EQ(updater.Err(), "");
    }

    // The machine at `place` takes the release: its window opens and the
    // download starts.
    void ExpectTaken(int place)
    {
        ChildProcess& updater = StartUpdater(place);
        const fs::path downloads = mHome / "Downloads";
        ASSERT_TRUE(testsupport::WaitFor(
            [&] {
                return (!sDisplay->FindWindow("Auto Update").empty() && fs::exists(downloads)) ||
                       !updater.Running();
            },
            kProcessTimeout));
        EXPECT_TRUE(updater.Running()) << updater.Out();
        EXPECT_EQ(updater.Out().find("is being rolled out"), std::string::npos) << updater.Out();
        updater.Kill();
        ASSERT_TRUE(updater.Wait(kProcessTimeout));
        boost::system::error_code error;
        fs::remove_all(downloads, error);
    }

    static XDisplay* sDisplay;
    testsupport::TempDir mWork;
    testsupport::TempDir mSite;
    testsupport::TempDir mHome;
    std::unique_ptr<testsupport::NginxServer> mNginx;
    testsupport::MinisignKeyPair mKeys;
    std::unique_ptr<updatertest::ScopedReleaseKey> mReleaseKey;
    std::unique_ptr<ChildProcess> mUpdater;
};

XDisplay* UpdaterRollout::sDisplay = nullptr;

// Each row publishes the release with its rollout (a schedule half-way
// through: published over 100 days, its start then moved 50 days back and the
// reply signed again) and runs the machine at each place given.
TEST_F(UpdaterRollout, OnlyMachinesBelowTheRolloutsPercentageTakeTheRelease)
{
    const struct
    {
        const char* name;
        std::vector<std::string> options;
        int percent;
        int inside;  // a place that takes the release; -1: none
        int outside; // a place that does not; -1: none
    } cases[] = {
        {"none", {}, 100, 99, -1},
        {"zero", {"--rollout", "0"}, 0, -1, 0},
        {"hundred", {"--rollout", "100"}, 100, 99, -1},
        {"thirty", {"--rollout", "30"}, 30, 29, 30},
        {"halfWayThroughASchedule", {"--rollout-days", "100"}, 50, 49, 50},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProcessResult run = Publish(c.options);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        if (c.options.size() == 2 && c.options[0] == "--rollout-days")
        {
            const fs::path latest = mSite / kLatest;
            std::string reply = ReadFile(latest);
            const std::string start = "\"start\": ";
            const std::string::size_type at = reply.find(start);
            ASSERT_NE(at, std::string::npos) << reply;
            const std::string::size_type end = reply.find(',', at);
            const long long halfWay = static_cast<long long>(std::time(nullptr)) - 50LL * 86400;
            reply.replace(at + start.size(), end - at - start.size(), std::to_string(halfWay));
            WriteFile(latest, reply);
            run = Refresh({});
            ASSERT_EQ(run.exitStatus, 0) << run.err;
        }
        if (c.inside >= 0)
            ExpectTaken(c.inside);
        if (c.outside >= 0)
            ExpectLeftOut(c.outside, c.percent);
        if (HasFailure())
            return;
    }
}

// A release halted by a refresh (0 %) goes to no machine more, the one that
// would have taken it included, without a new build; let out again, it goes.
TEST_F(UpdaterRollout, AHaltedReleaseGoesNowhereNew)
{
    ProcessResult run = Publish({"--rollout", "50"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ExpectTaken(10);
    ASSERT_FALSE(HasFailure());

    run = Refresh({"--rollout", "0"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ExpectLeftOut(10, 0);
    ExpectLeftOut(0, 0);
    ASSERT_FALSE(HasFailure());

    run = Refresh({"--rollout", "11"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ExpectTaken(10);
}

// The rollout is signed with the reply: a rollout changed on the server
// without the vendor's key is a reply whose signature no longer holds.
TEST_F(UpdaterRollout, ARolloutChangedWithoutTheKeyIsRefused)
{
    ProcessResult run = Publish({"--rollout", "0"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const fs::path latest = mSite / kLatest;
    std::string reply = ReadFile(latest);
    const std::string::size_type at = reply.find("{\"percent\": 0}");
    ASSERT_NE(at, std::string::npos) << reply;
    reply.replace(at, 14, "{\"percent\": 100}");
    WriteFile(latest, reply);

    ChildProcess& updater = StartUpdater(5);
    ASSERT_TRUE(updater.Wait(kProcessTimeout));
    EXPECT_EQ(updater.ExitStatus(), 1) << updater.Out();
    EXPECT_NE(updater.Out().find("The release information of ROLLOUT has a bad signature: "),
              std::string::npos)
        << updater.Out();
    EXPECT_EQ(updater.Out().find("is being rolled out"), std::string::npos) << updater.Out();
    EXPECT_FALSE(fs::exists(mHome / "Downloads" / kImage));
}

} // namespace
