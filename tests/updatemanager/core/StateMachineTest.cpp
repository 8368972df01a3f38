/*
 * Drives the update manager through its download and install states against a local release
 * server, and checks the statuses, files on disk, listener events and captured log lines. Each
 * test builds its manager through the fixture's Make, which keeps ownership in mManager so
 * TearDown can destroy it before the log level is put back. ServeRelease publishes one release and
 * registers the product. Poll stands in for the window's timer: it calls ProcessState and then
 * ProcessCompletedInstallers until a condition holds. Recorder subscribes to three event types,
 * counting product changes and keeping every progress and install result in order.
 */
#include "basictools/logger/CLog.h"
#include "basictools/platform/Platform.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/InstallThread.h"

#include "interprocess/src/IPCClient.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/MissingFacility.h"
#include "tests/support/ScriptedHelper.h"
#include "tests/support/TestSupport.h"
#include "tests/updatemanager/core/ReleaseSite.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Norvale::UpdateManager;
namespace fs = boost::filesystem;
using testsupport::HttpTestServer;
using testsupport::ReleaseSite;

namespace
{

// The one product every test registers. Its SKU and type are written out in the expected log
// lines, so changing either means changing those strings too.
const ProductKey kKey{"SKU1", "soft"};

// The request that asks the helper to install a package, as it goes over the
// wire, without the package's path.
const std::string kInstallRequest = "run /usr/sbin/installer -verboseR -target / -pkg ";

// Records what the manager tells its listeners.
struct Recorder : Norvale::IEventListener<ProductChangedEvent>,
                  Norvale::IEventListener<DownloadProgressEvent>,
                  Norvale::IEventListener<InstallFinishedEvent>
{
    // The struct is all three listener types at once, so each cast picks which base's pointer
    // AddListener receives. Without the casts the call would be ambiguous. Nothing in the struct
    // unsubscribes it later.
    explicit Recorder(UpdateManager& manager)
    {
        manager.AddListener(static_cast<Norvale::IEventListener<ProductChangedEvent>*>(this));
        manager.AddListener(static_cast<Norvale::IEventListener<DownloadProgressEvent>*>(this));
        manager.AddListener(static_cast<Norvale::IEventListener<InstallFinishedEvent>*>(this));
    }
    // Only counted. The tests compare counts before and after steps and never read the event's
    // contents.
    void notify(const ProductChangedEvent&) override { ++changed; }
    // Kept in arrival order, so the last element is the event that closes the download.
    void notify(const DownloadProgressEvent& event) override { progress.push_back(event); }
    void notify(const InstallFinishedEvent& event) override { finished.push_back(event); }

    // Starts at zero when the recorder is made, so notifications sent before it subscribed are
    // never counted.
    int changed = 0;
    std::vector<DownloadProgressEvent> progress;
    std::vector<InstallFinishedEvent> finished;
};

// Drives the manager as the window's timer does until the condition holds.
bool Poll(UpdateManager& manager, const std::function<bool()>& condition)
{
    // WaitFor retries the lambda until it returns true or sixty seconds pass. On each try the
    // state machine takes a step and finished installs are collected before the condition is read,
    // so the condition always sees the state after that step.
    return testsupport::WaitFor(
        [&]
        {
            manager.ProcessState();
            manager.ProcessCompletedInstallers();
            return condition();
        },
        std::chrono::seconds(60));
}

// A manager whose install thread the test hands installers of its own.
class ManagerWithInstallThread : public UpdateManager
{
public:
    using UpdateManager::GetInstallThread;
    using UpdateManager::UpdateManager;
};

// The fixture owns the platform facts override, a temporary home and the manager. Members are
// destroyed in reverse order of declaration, and TearDown resets the manager first anyway, so the
// manager never outlives the temporary home it downloads into.
class StateMachine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Set to info so the launch and state-switch lines reach stdout and can be captured.
        // TearDown sets the tag back to warning.
        Log()->setLogLevel(LogTag::kUpdateManager, kLogInfo);
        // The directory under the temporary home is not created here. Tests that need it on disk
        // create it themselves, and the others rely on the manager making it or refusing to.
        mDownloads = (mHome / "Downloads/").string();
    }
    void TearDown() override
    {
        // The manager is destroyed while the test's log level and temporary home are still in
        // place.
        mManager.reset();
        Log()->setLogLevel(LogTag::kUpdateManager, kLogWarning);
    }

    // Builds a manager of the requested type for the server and points it at the test's download
    // directory. Ownership then moves to mManager, which destroys any earlier manager. The
    // returned reference is valid until the next Make or TearDown. The template parameter lets a
    // test get a subclass such as ManagerWithInstallThread without a cast.
    template <typename Manager = UpdateManager> Manager& Make(const std::string& server)
    {
        auto manager = std::make_unique<Manager>("", server, UpdateManager::kNativePlatform);
        manager->SetDownloadDirectory(mDownloads);
        Manager& made = *manager;
        mManager = std::move(manager);
        return made;
    }
    // Serves a release of SKU1 whose installer is `installer` and registers
    // the product with the local version "0.0".
    void ServeRelease(const std::string& installer)
    {
        // A fresh site on each call. A failed ASSERT here only returns from this helper, which is
        // why callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
        mSite = std::make_unique<ReleaseSite>();
        ASSERT_TRUE(mSite->Started()) << mSite->ErrorLog();
        mSite->Publish("SKU1", "2.0.0", "Product.dmg", installer);
        Make(mSite->Server()).AddProduct(kKey, "0.0");
    }

    // Looks up kKey, so it only works after the product has been added. The registry tests show
    // that an unknown key throws out_of_range.
    const ProductModel& Product() const { return mManager->GetProduct(kKey); }
    // The status always comes from the product's installer record, which the manager updates in
    // place, so repeated calls see the latest state.
    UpdateStatus Status() const { return Product().installer.GetStatus(); }

    testsupport::ScopedPlatformFacts mFacts;
    testsupport::TempDir mHome;
    std::string mDownloads;
    std::unique_ptr<ReleaseSite> mSite;
    std::unique_ptr<UpdateManager> mManager;
};

// Downloads an installer of a bit over 3 MiB in several progress events, then checks the file, its
// JSON confirmation and the events. It then checks that a second plain launch is refused and a
// forced one downloads again.
TEST_F(StateMachine, AWholeDownloadEndsWithAConfirmedInstaller)
{
    // 3 * 1024 * 1024 + 17 = 3145745 bytes. The extra 17 keeps the size off a power of two.
    const std::string installer = testsupport::PatternBytes(3 * 1024 * 1024 + 17);
    ASSERT_NO_FATAL_FAILURE(ServeRelease(installer));
    UpdateManager& manager = *mManager;
    // With local version 0.0 registered and 2.0.0 published, the product starts as needing an
    // update.
    ASSERT_EQ(Status(), kUpdateNeeded);
    // Subscribed after AddProduct, so the change notification from registering the product is not
    // counted below.
    Recorder events(manager);

    testsupport::StdoutCapture capture;
    ASSERT_TRUE(manager.LaunchDownload(kKey, false));
    // The status switches inside LaunchDownload itself, before any poll has run.
    EXPECT_EQ(Status(), kDownloadInProgress);
    ASSERT_TRUE(Poll(manager, [&] { return Status() != kDownloadInProgress; }));
    const std::string out = capture.Stop();

    ASSERT_EQ(Status(), kInstallerAvailable) << out;
    EXPECT_EQ(testsupport::ReadFile(Product().installer.GetFile()), installer);
    // The whole file is compared: pretty-printed JSON with four-space indentation, the size as a
    // quoted string, and the MD5 hex of the bytes. Any change to its formatting breaks this check.
    EXPECT_EQ(testsupport::ReadFile(Product().installer.GetConfirmFile()),
              "{\n    \"size\": \"" + std::to_string(installer.size()) + "\",\n    \"checksum\": \"" +
                  testsupport::Md5Hex(installer) + "\"\n}\n");
    ASSERT_FALSE(events.progress.empty());
    // Every earlier event must be at most 1.0 while the closing one is exactly 100.0. In-progress
    // values and the closing value are therefore checked on different scales.
    EXPECT_EQ(events.progress.back().progress, 100.0);
    EXPECT_TRUE(events.progress.back().finished);
    for (std::size_t i = 0; i + 1 < events.progress.size(); ++i)
    {
        EXPECT_FALSE(events.progress[i].finished);
        EXPECT_LE(events.progress[i].progress, 1.0);
    }
    // During the whole download exactly one product change reaches the recorder.
    EXPECT_EQ(events.changed, 1);
    // Log lines are matched with their exact spacing after the level column, so these strings must
    // follow the logger's format.
    EXPECT_NE(out.find("| info   |  Launch download for Product SKU1 (soft/SKU1)\n"), std::string::npos)
        << out;
    EXPECT_NE(
        out.find("| State for product SKU1 (soft) switch from download in progress to installer available\n"),
        std::string::npos)
        << out;

    // Status 6 stays while the confirmed file is there; a plain launch is refused.
    manager.ProcessState();
    EXPECT_EQ(Status(), kInstallerAvailable);
    testsupport::StdoutCapture refusal;
    // With force false, an available installer makes LaunchDownload return false, and the warning
    // names the current status.
    EXPECT_FALSE(manager.LaunchDownload(kKey, false));
    EXPECT_NE(
        refusal.Stop().find("| warning |  Attempt to launch download for Product SKU1 (soft/SKU1) but status "
                            "is installer available\n"),
        std::string::npos);

    // Forcing deletes the earlier installer and confirmation and downloads again.
    ASSERT_TRUE(manager.LaunchDownload(kKey, true));
    // The old confirmation is already gone when the forced launch returns, before the new download
    // has been polled.
    EXPECT_FALSE(fs::exists(Product().installer.GetConfirmFile()));
    ASSERT_TRUE(Poll(manager, [&] { return Status() != kDownloadInProgress; }));
    EXPECT_EQ(Status(), kInstallerAvailable);
    EXPECT_EQ(testsupport::ReadFile(Product().installer.GetFile()), installer);
}

// A reply cut off after 70000 bytes leaves a partial file. The next launch asks for the rest with
// a Range header and ends with the whole installer.
TEST_F(StateMachine, AnInterruptedDownloadPausesAndResumesFromThePartialFile)
{
    const std::string installer = testsupport::PatternBytes(200000);
    HttpTestServer server;
    const std::string permalink = server.Url("/files/Product.dmg");
    // A hand-built release description whose permalink points at this test server. It carries the
    // real size and MD5, so the resumed file can pass verification.
    const std::string reply = ReleaseSite::Envelope(
        R"({"product_sku": "SKU1", "name": "P", "version": "2.0", "resources_site_link": "x", "permalink": ")" +
        permalink + R"(", "size": )" + std::to_string(installer.size()) + R"(, "checksum": ")" +
        testsupport::Md5Hex(installer) + "\"}");
    HttpTestServer::Reply cut = HttpTestServer::Reply::Ok(installer);
    cut.cutAfter = 70000;
    // Three scripted replies, served in order: the description, the installer cut off after 70000
    // bytes, then a partial reply starting at byte 70000.
    server.Script({HttpTestServer::Reply::Ok(reply), cut, HttpTestServer::Reply::Partial(installer, 70000)});

    UpdateManager& manager = Make(server.Url(""));
    manager.AddProduct(kKey, "0.0");
    ASSERT_TRUE(manager.LaunchDownload(kKey, false));
    ASSERT_TRUE(Poll(manager, [&] { return Status() != kDownloadInProgress; }));
    // A connection dropped in the middle of the body ends as paused rather than as an error, so
    // the bytes already written are kept.
    ASSERT_EQ(Status(), kDownloadPaused);
    // The partial file, under the name that marks it as the updater's.
    EXPECT_EQ(fs::file_size(Product().installer.GetPartialFile()), 70000u);
    EXPECT_FALSE(fs::exists(Product().installer.GetFile()));
    manager.ProcessState(); // a paused product is re-judged from the file on disk
    EXPECT_EQ(Status(), kDownloadPaused);
    // The starting position is the partial file's size, 70000, and it becomes the start of the
    // Range header below.
    EXPECT_EQ(Product().installer.GetStartingPosition(), 70000u);

    ASSERT_TRUE(manager.LaunchDownload(kKey, false));
    ASSERT_TRUE(Poll(manager, [&] { return Status() != kDownloadInProgress; }));
    EXPECT_EQ(Status(), kInstallerAvailable);
    EXPECT_EQ(testsupport::ReadFile(Product().installer.GetFile()), installer);
    const auto requests = server.Requests();
    // Request 0 is the description, request 1 the first fetch without a Range header, and request
    // 2 the resume with bytes=70000-.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[1].HasHeader("Range"));
    EXPECT_EQ(requests[2].Header("Range"), "bytes=70000-");
}

// Serving bytes other than the ones whose size and checksum were published ends in a download
// error. No partial file, installer or confirmation is left behind, and a later launch starts over
// from byte 0.
TEST_F(StateMachine, AFailedVerificationIsADownloadError)
{
    ASSERT_NO_FATAL_FAILURE(ServeRelease("the real installer"));
    // Overwrites the served file after publishing, so the bytes served no longer match the
    // published description.
    testsupport::WriteFile(mSite->Root() / "files" / "Product.dmg", "a tampered installer");
    UpdateManager& manager = *mManager;
    ASSERT_TRUE(manager.LaunchDownload(kKey, false));
    ASSERT_TRUE(Poll(manager, [&] { return Status() != kDownloadInProgress; }));
    EXPECT_EQ(Status(), kDownloadError);
    EXPECT_FALSE(fs::exists(Product().installer.GetConfirmFile()));
    // The file that failed is gone.
    EXPECT_FALSE(fs::exists(Product().installer.GetPartialFile()));
    EXPECT_FALSE(fs::exists(Product().installer.GetFile()));

    // A launch after an error cancels first: the bad file is gone and the
    // download restarts from byte 0 instead of resuming behind the bad bytes.
    mSite->Publish("SKU1", "2.0.0", "Product.dmg", "the real installer");
    ASSERT_TRUE(manager.LaunchDownload(kKey, false));
    ASSERT_TRUE(Poll(manager, [&] { return Status() != kDownloadInProgress; }));
    EXPECT_EQ(Status(), kInstallerAvailable);
    EXPECT_EQ(testsupport::ReadFile(Product().installer.GetFile()), "the real installer");
}

// A directory planted at the confirmation's staging name stops the confirmation from being
// written. The download, whose bytes are right, then ends as an error instead of as an available
// installer.
TEST_F(StateMachine, AnUnconfirmableDownloadIsNotTrusted)
{
    ASSERT_NO_FATAL_FAILURE(ServeRelease("installer bytes"));
    UpdateManager& manager = *mManager;
    fs::create_directories(mDownloads);
    // The staging name is the confirmation file's path followed by .part. A directory at that path
    // cannot be replaced by writing a file there.
    fs::create_directory(Product().installer.GetConfirmFile().string() + ".part");
    ASSERT_TRUE(manager.LaunchDownload(kKey, false));
    ASSERT_TRUE(Poll(manager, [&] { return Status() != kDownloadInProgress; }));
    EXPECT_EQ(Status(), kDownloadError);
    EXPECT_FALSE(fs::exists(Product().installer.GetConfirmFile()));
}

// Checks that each refused call returns false and writes its own log line. The cases are a product
// with no installer yet, unknown SKUs, a download directory that cannot be created, and a
// permalink that names no file.
TEST_F(StateMachine, RefusalsAndUnknownKeys)
{
    ASSERT_NO_FATAL_FAILURE(ServeRelease("abc"));
    UpdateManager& manager = *mManager;

    // Pairs a call with the log line it must produce. The line also labels any failed expectation.
    struct Case
    {
        std::function<bool()> call;
        std::string line;
    };
    // CancelDownload on an unknown key logs the same line as StopDownload. The level differs
    // between the install and download refusals.
    const std::vector<Case> cases = {
        {[&] { return manager.LaunchInstall(kKey, true); },
         "| warning | Attempt to launch installer for Product SKU1 (SKU1) but installer is not available.\n"},
        {[&] { return manager.LaunchInstall("X", "soft", true); },
         "| warning | Could not find product info for X while launching install\n"},
        {[&] { return manager.LaunchDownload("X", "soft", false); },
         "| error  | Could not find product info for X while launching download\n"},
        {[&] { return manager.StopDownload("X", "soft", false); },
         "| error  | Could not find product info for X while stopping download\n"},
        {[&] { return manager.CancelDownload("X", "soft"); },
         "| error  | Could not find product info for X while stopping download\n"},
    };
    for (const Case& c : cases)
    {
        testsupport::StdoutCapture capture;
        EXPECT_FALSE(c.call()) << c.line;
        EXPECT_NE(capture.Stop().find(c.line), std::string::npos) << c.line;
    }

    // A download directory that cannot be made refuses the download.
    manager.SetDownloadDirectory((mHome / std::string(300, 'x')).string() + "/");
    testsupport::StdoutCapture capture;
    EXPECT_FALSE(manager.LaunchDownload(kKey, false));
    const std::string out = capture.Stop();
    EXPECT_EQ(Status(), kUpdateNeeded);
    // The path appears quoted inside the single quotes, the way boost prints a path to a stream,
    // and the system's reason follows the colon.
    EXPECT_NE(out.find("| error  | Can't create download dir '\"" + (mHome / std::string(300, 'x')).string() +
                       "\"': "),
              std::string::npos)
        << out;
    // No launch line means the refusal happens before the download is announced.
    EXPECT_EQ(out.find(" Launch download for "), std::string::npos);

    // A URL that names no file is refused.
    mSite->PublishReply("SKU1",
                        ReleaseSite::Envelope(R"({"product_sku": "SKU1", "name": "P", "version": "2.0",
        "resources_site_link": "x", "permalink": "http://127.0.0.1:1/files/.."})"));
    // The working directory is restored and the product added again, so the manager fetches the
    // new reply. That reply's permalink ends in .., which GetOutputFileFromUrl refuses.
    manager.SetDownloadDirectory(mDownloads);
    manager.AddProduct(kKey, "0.0");
    testsupport::StdoutCapture refused;
    EXPECT_FALSE(manager.LaunchDownload(kKey, false));
    EXPECT_NE(refused.Stop().find("names no file"), std::string::npos);
    // The downloader stays idle, so the refusal happens before any request for the file is made.
    EXPECT_EQ(Product().downloader->GetState(), kDownloadIdle) << "no download was started";
    EXPECT_EQ(Status(), kUpdateNeeded);
}

// With no download running, CancelDownload deletes an installer and its confirmation and puts the
// product back to needing an update.
TEST_F(StateMachine, CancelRemovesTheDownloadWhenNothingRuns)
{
    ASSERT_NO_FATAL_FAILURE(ServeRelease("abc"));
    UpdateManager& manager = *mManager;
    fs::create_directories(mDownloads);
    testsupport::WriteFile(Product().installer.GetFile(), "abc");
    // A compact confirmation is accepted as well as the pretty-printed one the downloader writes,
    // as long as the size and checksum match the bytes.
    testsupport::WriteFile(Product().installer.GetConfirmFile(),
                           R"({"size": "3", "checksum": ")" + testsupport::Md5Hex("abc") + "\"}");
    // Update recomputes the status from the files now on disk.
    manager.Update(kKey);
    ASSERT_EQ(Status(), kInstallerAvailable);

    EXPECT_TRUE(manager.CancelDownload(kKey));
    EXPECT_FALSE(fs::exists(Product().installer.GetFile()));
    EXPECT_FALSE(fs::exists(Product().installer.GetConfirmFile()));
    EXPECT_EQ(Status(), kUpdateNeeded);
}

// A server never makes a file of the user's pass for the updater's: a release
// named as the confirmation file of the user's report.pdf is refused, and a
// later release of report.pdf's own name goes beside it, in this run and the
// next, whose clean-up removes what the updater made and nothing else.
TEST_F(StateMachine, AServerCannotMakeAUsersFilePassForTheUpdaters)
{
    // The site is started by hand because the first release is published under the confirmation
    // name before any product is added.
    mSite = std::make_unique<ReleaseSite>();
    ASSERT_TRUE(mSite->Started()) << mSite->ErrorLog();
    fs::create_directories(mDownloads);
    const fs::path report = fs::path(mDownloads) / "report.pdf";
    testsupport::WriteFile(report, "the user's report");
    const std::string installer = testsupport::PatternBytes(64 * 1024);

    // report.pdf.confirm is the name the updater would give the confirmation of report.pdf, so a
    // release under that name is refused.
    mSite->Publish("SKU1", "2.0.0", "report.pdf.confirm", installer);
    Make(mSite->Server()).AddProduct(kKey, "0.0");
    testsupport::StdoutCapture refusal;
    const bool launched = mManager->LaunchDownload(kKey, false);
    // Polled only when the launch returns true, so that even then the download is over before the
    // checks below run.
    if (launched)
        Poll(*mManager, [&] { return Status() != kDownloadInProgress; });
    const std::string refused = refusal.Stop();
    EXPECT_FALSE(launched) << refused;
    EXPECT_NE(refused.find("/files/report.pdf.confirm' names no file"), std::string::npos) << refused;

    mSite->Publish("SKU1", "3.0.0", "report.pdf", installer);
    // The second pass builds a fresh manager and does not launch. The status and the file name
    // must therefore be rebuilt from the files the first run left behind.
    for (const bool nextRun : {false, true})
    {
        SCOPED_TRACE(nextRun ? "the next run" : "the first run");
        Make(mSite->Server()).AddProduct(kKey, "0.0");
        if (!nextRun)
        {
            ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
            ASSERT_TRUE(Poll(*mManager, [&] { return Status() != kDownloadInProgress; }));
        }
        EXPECT_EQ(Status(), kInstallerAvailable);
        // report.pdf has no confirmation beside it, so it is the user's. The installer goes to the
        // first free name, report (1).pdf, and the next manager finds it there again.
        EXPECT_EQ(Product().installer.GetFile(), fs::path(mDownloads) / "report (1).pdf");
        EXPECT_EQ(testsupport::ReadFile(report), "the user's report");
    }
    // Cancel removes report (1).pdf and its confirmation, and the listing afterwards must contain
    // only the user's file.
    EXPECT_TRUE(mManager->CancelDownload(kKey));
    EXPECT_EQ(testsupport::ReadFile(report), "the user's report");
    std::vector<std::string> names;
    for (fs::directory_iterator it(mDownloads), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"report.pdf"});
}

// A link planted under a name the updater writes beside the installer (the
// confirmation's staging file, the partial file), to a file of the user's, is
// never written through: the file keeps its words, the link goes, and the
// download ends with a confirmed installer.
TEST_F(StateMachine, APlantedLinkIsNeverWrittenThrough)
{
    const std::string installer = testsupport::PatternBytes(64 * 1024);
    ASSERT_NO_FATAL_FAILURE(ServeRelease(installer));
    // The canary lives outside the download directory, so only a write through the planted link
    // could change it.
    const fs::path canary = mHome / "canary.txt";
    const std::string words = "the user's own words";
    const fs::path file = fs::path(mDownloads) / "Product.dmg";
    // Each case names the file type in the trace and gives the full path where the link is planted
    // beside Product.dmg.
    const struct
    {
        const char* name;
        std::string planted;
    } cases[] = {
        {"the confirmation's staging file", file.string() + Installer::kConfirmExtension + ".part"},
        {"the partial file", file.string() + Installer::kPartialExtension},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty download directory and a fresh manager, so the files of
        // one case cannot satisfy the next.
        fs::remove_all(mDownloads);
        fs::create_directories(mDownloads);
        testsupport::WriteFile(canary, words);
        // The link is in place before the manager exists, so it is there when the download writes
        // its partial file and its confirmation.
        fs::create_symlink(canary, c.planted);
        Make(mSite->Server()).AddProduct(kKey, "0.0");

        testsupport::StdoutCapture capture;
        ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
        ASSERT_TRUE(Poll(*mManager, [&] { return Status() != kDownloadInProgress; }));
        const std::string out = capture.Stop();

        EXPECT_EQ(testsupport::ReadFile(canary), words);
        EXPECT_EQ(Status(), kInstallerAvailable) << out;
        EXPECT_EQ(testsupport::ReadFile(file), installer);
        // symlink_status does not follow links, so this shows the confirmation is a regular file
        // and not the planted link.
        EXPECT_EQ(fs::symlink_status(Product().installer.GetConfirmFile()).type(), fs::regular_file);
        std::vector<std::string> names;
        for (fs::directory_iterator it(mDownloads), end; it != end; ++it)
            names.push_back(it->path().filename().string());
        // Sorted because the order of directory iteration is unspecified.
        std::sort(names.begin(), names.end());
        // Only the installer and its confirmation remain. The planted link and every staging file
        // are gone.
        EXPECT_EQ(names, (std::vector<std::string>{"Product.dmg", "Product.dmg.confirm"}));
    }
}

// An image that cannot be mounted is installed by hand through the opener. The product passes
// through installer start and install in progress to install complete, and the finished event
// reports success without a rescan.
TEST_F(StateMachine, AnInstallIsHandedOverAndCollected)
{
    ASSERT_NO_FATAL_FAILURE(ServeRelease(testsupport::UnmountableDiskImage(4096)));
    UpdateManager& manager = *mManager;
    ASSERT_TRUE(manager.LaunchDownload(kKey, false));
    ASSERT_TRUE(Poll(manager, [&] { return Status() != kDownloadInProgress; }));
    ASSERT_EQ(Status(), kInstallerAvailable);

    // The image does not mount; the manual install hands it to an opener that succeeds.
    mFacts.Change(
        [&](Norvale::Platform::Facts& facts)
        {
            // /bin/false exits nonzero, so mounting fails. /bin/true exits zero, so the opener
            // succeeds.
            facts.mountTool = "/bin/false";
            facts.opener = "/bin/true";
            facts.mountBase = (mHome / "volumes").string();
        });

    Recorder events(manager);
    Log()->setLogLevel(LogTag::kUpdateManager, kLogDebug);
    testsupport::StdoutCapture capture;
    ASSERT_TRUE(manager.LaunchInstall(kKey, false));
    // LaunchInstall sets installer start at once, and the next ProcessState moves the product on
    // to install in progress.
    EXPECT_EQ(Status(), kInstallerStart);
    // Launched with false, so the install is not silent.
    EXPECT_FALSE(Product().installer.IsSilent());
    manager.ProcessState();
    EXPECT_EQ(Status(), kInstallInProgress);

    // While the product stays in 9 every step tells the listeners again, and logs nothing.
    ASSERT_TRUE(testsupport::WaitFor([&] { return Status() == kInstallComplete; }));
    const int changedBefore = events.changed;
    std::string out = capture.Stop();
    {
        testsupport::StdoutCapture quiet;
        // Two steps here, and the count below must rise by exactly two.
        manager.ProcessState();
        manager.ProcessState();
        EXPECT_EQ(quiet.Stop(), "");
    }
    EXPECT_EQ(events.changed, changedBefore + 2);
    EXPECT_EQ(Status(), kInstallComplete);

    testsupport::StdoutCapture collect;
    // The finished event only comes when completed installers are collected, which Poll does on
    // each try.
    ASSERT_TRUE(Poll(manager, [&] { return !events.finished.empty(); }));
    out += collect.Stop();

    EXPECT_NE(out.find("| info   | Launch download for Product SKU1 (SKU1)\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find("| State for product SKU1 (soft) switch from installer start to install in progress\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("| Installation of Product SKU1\"" + Product().installer.GetFile().string() +
                       "\" complete with status install complete\n"),
              std::string::npos)
        << out;
    // The install's own outcome is the result: the product is neither
    // rescanned nor asked of the server before the caller relaunches it.
    ASSERT_EQ(events.finished.size(), 1u);
    EXPECT_TRUE(events.finished[0].succeeded);
    EXPECT_EQ(events.finished[0].sku, "SKU1");
    EXPECT_NE(out.find("| notice | Install of product 'soft/SKU1' succeeded\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Getting descriptions"), std::string::npos) << out;
    // Still the registered 0.0, which shows no rescan replaced the local version.
    EXPECT_EQ(Product().description.localVersion, "0.0");
    EXPECT_EQ(Status(), kInstallComplete);
}

// The install thread finishes an installer that no product owns. Collecting it logs an error, and
// the installer's status falls back as its file is missing.
TEST_F(StateMachine, AFinishedInstallerOfNoKnownProductIsReported)
{
    // The subclass exposes GetInstallThread, so the test can schedule an installer the manager
    // never registered.
    ManagerWithInstallThread& manager = Make<ManagerWithInstallThread>("127.0.0.1:1");
    // Created already in progress, with a path where no file is ever written and which no product
    // has.
    Installer stranger("http://h/Stranger.dmg", mHome / "Stranger.dmg", kInstallInProgress);
    manager.GetInstallThread().ScheduleInstall(&stranger);
    InstallThread* installThread = &manager.GetInstallThread();
    // Waits until the thread has a result ready, so the single ProcessCompletedInstallers below
    // has something to handle.
    ASSERT_TRUE(testsupport::WaitFor([&] { return installThread->HasOutputCommand(); }));
    testsupport::StdoutCapture capture;
    manager.ProcessCompletedInstallers();
    const std::string out = capture.Stop();
    EXPECT_NE(out.find("| error  |  Could not find product information for \"" +
                       (mHome / "Stranger.dmg").string() + "\" to process completed installer\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(stranger.GetStatus(), kUpdateNeeded) << "its file does not exist";
}

// A delta image that the privileged helper finds not applicable is followed,
// once, by the full image: downloaded, verified and handed over as ever. Any
// other refusal, and a "not applicable" for the full image, is a failure as
// before. The helper is scripted; the disk images "mount" by a copy of their
// bytes as the package.
TEST_F(StateMachine, ADeltaThatDoesNotApplyFallsBackToTheFullImageOnce)
{
    // The scripted helper's socket must be owned by root, so the test is skipped for any other
    // user.
    if (geteuid() != 0)
        SKIP_FOR_WANT_OF() << "the helper's socket must belong to root";
    const fs::path tools = mHome / "tools";
    fs::create_directories(tools);
    // attach takes the image as its second argument and the mount point as its fourth, and
    // "mounts" by copying the image to Product.pkg there. detach removes the directory given as
    // its second argument.
    testsupport::WriteFile(tools / "attach", "#!/bin/sh\nmkdir \"$4\" && cp \"$2\" \"$4/Product.pkg\"\n");
    testsupport::WriteFile(tools / "detach", "#!/bin/sh\nrm -rf \"$2\"\n");
    // owner_all makes both scripts executable by their owner.
    fs::permissions(tools / "attach", fs::owner_all);
    fs::permissions(tools / "detach", fs::owner_all);
    const fs::path sockets = mHome / "run";
    fs::create_directories(sockets);
    mFacts.Change(
        [&](Norvale::Platform::Facts& facts)
        {
            facts.mountTool = (tools / "attach").string();
            facts.unmountCommand = (tools / "detach").string();
            facts.mountBase = (mHome / "volumes").string();
            facts.privilegedSocketDir = sockets.string();
            facts.userSocketDir = sockets.string();
        });
    fs::create_directories(mHome / "volumes");
    const std::string full = "the full image";
    const std::string delta = "the delta";
    const char kDeltaName[] = "Product-2.0.0-from-1.0.0.dmg";
    // A refusal in the form the manager treats as not applicable. The text after the second colon
    // appears again, in parentheses, in the fallback warning checked below.
    const std::string notApplicable =
        "refused: not applicable: opt/p/lib/a.so changed since it was installed";

    struct Case
    {
        const char* name;
        std::string recorded;             // empty: no version on record
        std::vector<std::string> replies; // the helper's, in turn
        // Whether the single finished event reports success.
        bool succeeded;
    };
    // The first case expects two helper requests, the delta and then the full image. The other two
    // stop after one request.
    const std::vector<Case> cases = {
        {"a delta that does not apply", "1.0.0", {notApplicable, "ok"}, true},
        {"a delta refused otherwise",
         "1.0.0",
         {"refused: the manifest is not the package's first member"},
         false},
        {"a full image said not to apply", "", {notApplicable}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ReleaseSite site;
        ASSERT_TRUE(site.Started()) << site.ErrorLog();
        // Publishes the full image with one delta from 1.0.0. The delta's permalink, size and
        // checksum describe the delta file written next.
        site.Publish("SKU1", "2.0.0", "Product.dmg", full,
                     R"("deltas": [{"from": "1.0.0", "permalink": ")" +
                         site.Url(std::string("/files/") + kDeltaName) + R"(", "size": )" +
                         std::to_string(delta.size()) + R"(, "checksum": ")" + testsupport::Md5Hex(delta) +
                         R"(", "signature": "unchecked without a key"}])");
        testsupport::WriteFile(site.Root() / "files" / kDeltaName, delta);
        // The socket of the case before stays behind its helper.
        const std::string socket = Norvale::IPC::ServiceSocketPath("UpdaterHelper", true);
        fs::remove(socket);
        // Requests are numbered from 1, and the nth one gets the nth scripted reply. Any request
        // beyond the script gets a refusal, which fails the case through the request count.
        testsupport::ScriptedHelper helper(socket,
                                           [&](int number, const std::string&)
                                           {
                                               return std::optional<std::string>(
                                                   number <= static_cast<int>(c.replies.size())
                                                       ? c.replies[number - 1]
                                                       : "refused: asked once too often");
                                           });

        UpdateManager& manager = Make(site.Server());
        // With no version on record, 0.0 is registered and no delta applies, so the full image is
        // fetched first.
        manager.AddProduct(kKey, c.recorded.empty() ? "0.0" : c.recorded);
        if (!c.recorded.empty())
        {
            // Recording 1.0.0 is what makes the delta from 1.0.0 the download that gets chosen.
            ASSERT_TRUE(manager.SetRecordedVersion(kKey, c.recorded));
        }
        Recorder events(manager);
        testsupport::StdoutCapture capture;
        ASSERT_TRUE(manager.LaunchDownload(kKey, false));
        ASSERT_TRUE(Poll(manager, [&] { return Status() != kDownloadInProgress; })) << capture.Stop();
        ASSERT_EQ(Status(), kInstallerAvailable) << capture.Stop();
        // A silent install. From here on the helper's replies decide the outcome.
        ASSERT_TRUE(manager.LaunchInstall(kKey, true));
        // The fallback's download is installed as soon as it is verified, as
        // the window does.
        ASSERT_TRUE(Poll(manager,
                         [&]
                         {
                             // Installs the fallback's full image again each time it becomes
                             // available, and stops at the first finished event.
                             if (!events.finished.empty())
                                 return true;
                             if (Status() == kInstallerAvailable)
                                 manager.LaunchInstall(kKey, true);
                             return false;
                         }))
            << capture.Stop();
        const std::string out = capture.Stop();

        ASSERT_EQ(events.finished.size(), 1u) << out;
        EXPECT_EQ(events.finished[0].succeeded, c.succeeded) << out;
        const std::vector<std::string> requests = helper.Requests();
        // The helper must have been asked exactly as many times as it had replies, so no extra
        // attempt was made.
        ASSERT_EQ(requests.size(), c.replies.size()) << out;
        const fs::path volumes = mHome / "volumes";
        // Mount points are named after the image's file name without .dmg, prefixed with
        // updatemanager- under the mount base.
        const std::string fullPackage =
            kInstallRequest + (volumes / "updatemanager-Product" / "Product.pkg").string();
        const std::string deltaPackage =
            kInstallRequest + (volumes / "updatemanager-Product-2.0.0-from-1.0.0" / "Product.pkg").string();
        EXPECT_EQ(requests[0], c.recorded.empty() ? fullPackage : deltaPackage);
        const std::string fallback =
            "| warning | The delta of SKU1 from 1.0.0 does not apply (opt/p/lib/a.so "
            "changed since it was installed): updating with the full image\n";
        // The fallback warning appears exactly when the case succeeds.
        EXPECT_EQ(out.find(fallback) != std::string::npos, c.succeeded) << out;
        if (c.succeeded)
        {
            EXPECT_EQ(requests[1], fullPackage);
            EXPECT_EQ(Status(), kInstallComplete);
            EXPECT_EQ(Product().installer.GetFile(), fs::path(mDownloads) / "Product.dmg");
            // The delta went with the fallback.
            EXPECT_FALSE(fs::exists(fs::path(mDownloads) / kDeltaName)) << out;
        }
        else
        {
            // Both failing cases, the refused delta and the full image refused as not applicable,
            // leave this message as the product's last error.
            EXPECT_EQ(Product().lastError, "The update service did not install the update.");
            // The full image was not fetched after a failed delta.
            EXPECT_EQ(fs::exists(fs::path(mDownloads) / "Product.dmg"), c.recorded.empty());
        }
        // Each case drops its manager and download directory, so the next starts empty with a
        // manager of its own.
        mManager.reset();
        fs::remove_all(mDownloads);
    }
}

} // namespace
