/*
 * Checks the manager's registry of products. It covers how installer files are named and placed,
 * how AddProduct and Update compute a product's status from the server's reply and the files on
 * disk, and which replies are rejected while the previous description is kept. It also covers
 * offline use and an unreachable server, changes of download directory, and the debug dump. The
 * Registry tests share a running release site and a Manager subclass that exposes
 * ProcessProductInfo. Events records each product change together with the status readable at that
 * moment, so the order of status computation and notification can be checked.
 */
#include "updatemanager/src/UpdateManager.h"
#include "basictools/logger/CLog.h"
#include "basictools/platform/Platform.h"
#include "updatemanager/src/resources/Downloader.h"

#include "tests/support/HttpTestServer.h"
#include "tests/support/TestSupport.h"
#include "tests/updatemanager/core/ReleaseSite.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Norvale::UpdateManager;
namespace fs = boost::filesystem;
using testsupport::HttpTestServer;
using testsupport::ReleaseSite;

namespace
{

// Exposes the per-call product information step.
class Manager : public UpdateManager
{
public:
    // Every Manager uses the native platform, so only the server address differs from test to
    // test.
    explicit Manager(const std::string& server) : UpdateManager("", server, kNativePlatform) {}
    using UpdateManager::ProcessProductInfo;
};

struct Events : Norvale::IEventListener<ProductChangedEvent>, Norvale::IEventListener<ProductListChangedEvent>
{
    explicit Events(UpdateManager& manager) : mManager(manager)
    {
        manager.AddListener(static_cast<Norvale::IEventListener<ProductChangedEvent>*>(this));
        manager.AddListener(static_cast<Norvale::IEventListener<ProductListChangedEvent>*>(this));
    }
    // Reads the status back from the manager during the notification. It therefore records what a
    // listener sees when the event fires, not the final status.
    void notify(const ProductChangedEvent& event) override
    {
        changed.push_back(event.sku);
        statusSeen.push_back(mManager.GetProduct(event.sku, event.type).installer.GetStatus());
    }
    void notify(const ProductListChangedEvent&) override { ++listChanged; }

    // Held by reference, so an Events object must not be used after its manager is gone.
    UpdateManager& mManager;
    std::vector<std::string> changed;
    std::vector<UpdateStatus> statusSeen;
    int listChanged = 0;
};

const ProductKey kKey{"SKU1", "soft"};

// SetUp asserts the site started before building a manager against it. The download directory is
// set but not created.
class Registry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mSite.Started()) << mSite.ErrorLog();
        mManager = std::make_unique<Manager>(mSite.Server());
        mDownloads = (mHome / "Downloads/").string();
        mManager->SetDownloadDirectory(mDownloads);
    }

    testsupport::TempDir mHome;
    std::string mDownloads;
    ReleaseSite mSite;
    std::unique_ptr<Manager> mManager;
};

TEST(UpdateManagerConstruction, DownloadDirectoryFollowsHome)
{
    // HOME is changed for the whole process, so its old value is saved to be restored. If HOME was
    // unset to begin with, it stays unset afterwards.
    const char* saved = std::getenv("HOME");
    const std::string savedHome = saved != nullptr ? saved : "";
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(UpdateManager("", "h", "mac").GetDownloadDirectory(), "/home/someone/Downloads/");
    unsetenv("HOME");
    // With HOME unset, the default falls back to the literal ~/Downloads/, unexpanded.
    EXPECT_EQ(UpdateManager("", "h", "mac").GetDownloadDirectory(), "~/Downloads/");
    if (saved != nullptr)
        setenv("HOME", savedHome.c_str(), 1);
}

TEST(UpdateManagerConstruction, OutputFileIsTheLastUrlSegmentInsideTheDownloadDirectory)
{
    UpdateManager manager("", "h", "mac");
    manager.SetDownloadDirectory("/d/");
    // Each pair is a URL and the expected output path, where an empty path means refusal. An
    // accepted name is the text after the last slash, query included, placed in the download
    // directory. The .confirm and .updater-part suffixes and .confirm.part are refused in any
    // letter case. The lookalikes .confirmed and .part are accepted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h/a/Product-2.0.dmg", "/d/Product-2.0.dmg"},
        {"Product.dmg", "/d/Product.dmg"},
        {"http://h/a/get?file=x.dmg", "/d/get?file=x.dmg"},
        // URLs that name no file of their own are refused: an empty path.
        {"http://h/a/", ""},
        {"http://h/a/.", ""},
        {"http://h/a/..", ""},
        {"..", ""},
        {"", ""},
        // A name the system would cut short or misread: a name cut at its NUL
        // would be the download directory itself.
        {std::string("http://h/a/\0", 12), ""},
        {std::string("http://h/a/x\0.dmg", 17), ""},
        {"http://h/a/x\n.dmg", ""},
        {"http://h/a/x\r", ""},
        {"http://h/a/\x7f.dmg", ""},
        {"http://h/a/\x01", ""},
        // Nor a name that would show another: a C1 control, a separator or a
        // bidirectional control such as the right-to-left override.
        {"http://h/a/x\xc2\x9b.dmg", ""},
        {"http://h/a/x\xe2\x80\xa8.dmg", ""},
        {"http://h/a/Invoice\xe2\x80\xae"
         "fdp.dmg",
         ""},
        {"http://h/a/\xe2\x81\xa7x.dmg", ""},
        {"http://h/a/\xd8\x9cx.dmg", ""},
        // Nor a name of the updater's own files beside an installer, in any case.
        {"http://h/a/report.pdf.confirm", ""},
        {"http://h/a/report.pdf.updater-part", ""},
        {"http://h/a/report.pdf.confirm.part", ""},
        {"http://h/a/Report.PDF.Confirm", ""},
        {"http://h/a/.confirm", ""},
        {"http://h/a/report.confirmed", "/d/report.confirmed"},
        {"http://h/a/report.part", "/d/report.part"},
        // Other bytes are names like any other.
        {"http://h/a/\xc3\xa9t\xc3\xa9 2.dmg", "/d/\xc3\xa9t\xc3\xa9 2.dmg"},
    };
    // The URL is streamed into the failure message, so a failing case names itself.
    for (const auto& [url, file] : cases)
        EXPECT_EQ(manager.GetOutputFileFromUrl(url).string(), file) << url;
}

// The installer goes to the permalink's name unless a file there is not the
// updater's (an installer without its confirmation file, or the other way
// round): then to the first free name beside it.
TEST(UpdateManagerConstruction, TheInstallerGoesToAFreeNameBesideAFileOfTheUsers)
{
    namespace fs = boost::filesystem;
    // Each case gives the permalink's file name, the entries already in the directory, and the
    // name that must be chosen.
    const struct
    {
        const char* name;
        std::vector<std::string> present; // "NAME -> TARGET" is a symbolic link
        std::string chosen;
    } cases[] = {
        {"keep.txt", {}, "keep.txt"},
        {"keep.txt", {"keep.txt"}, "keep (1).txt"},
        {"keep.txt", {"keep.txt", "keep.txt.confirm"}, "keep.txt"},
        {"keep.txt", {"keep.txt", "keep.txt.updater-part"}, "keep (1).txt"},
        {"keep.txt", {"keep.txt.confirm"}, "keep (1).txt"},
        {"keep.txt", {"keep.txt", "keep (1).txt"}, "keep (2).txt"},
        {"keep.txt", {"keep.txt", "keep (1).txt", "keep (1).txt.confirm"}, "keep (1).txt"},
        {"keep.txt", {"keep.txt -> missing"}, "keep (1).txt"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {"README", {"README"}, "README (1)"},
        {".hidden", {".hidden"}, ".hidden (1)"},
    };
    // The rules these cases pin down: a name with its .confirm beside it is the updater's and is
    // reused, and anything else there moves the installer to a counted name. The counter goes
    // before the last extension, as in archive.tar (1).gz, and at the end for names without an
    // extension or starting with a dot. A counted name whose confirmation exists is reused the
    // same way.
    for (const auto& c : cases)
    {
        testsupport::TempDir dir;
        for (const std::string& entry : c.present)
        {
            // An entry with an arrow becomes a symbolic link whose target need not exist. A
            // dangling link still occupies the name.
            const std::string::size_type arrow = entry.find(" -> ");
            if (arrow == std::string::npos)
                testsupport::WriteFile(dir / entry, "the user's");
            else
                fs::create_symlink(entry.substr(arrow + 4), dir / entry.substr(0, arrow));
        }
        EXPECT_EQ(UpdateManager::ChooseInstallerFile(dir / c.name), dir / c.chosen)
            << c.name << " " << c.chosen;
    }
    // An empty path gives an empty path back.
    EXPECT_EQ(UpdateManager::ChooseInstallerFile(""), boost::filesystem::path());
}

// Adding a product fetches its description and derives the status and installer file from it.
// Adding the same key again or calling Update recomputes the status from the files on disk.
TEST_F(Registry, AddProductComputesTheStatusFromTheReplyAndTheFilesOnDisk)
{
    mSite.Publish("SKU1", "2.0.0", "Product-2.0.0.dmg", "0123456789");
    Events events(*mManager);

    mManager->AddProduct(kKey, "0.0");
    const ProductModel& product = mManager->GetProduct(kKey);
    EXPECT_EQ(product.description.latestVersion, "2.0.0");
    // Ten bytes are published, so the size is 10.
    EXPECT_EQ(product.description.installerSize, 10u);
    EXPECT_EQ(product.description.installerChecksum, testsupport::Md5Hex("0123456789"));
    EXPECT_EQ(product.installer.GetStatus(), kUpdateNeeded);
    EXPECT_EQ(product.installer.GetFile(), fs::path(mDownloads) / "Product-2.0.0.dmg");
    EXPECT_EQ(product.installer.GetDownloadURL(), mSite.Url("/files/Product-2.0.0.dmg"));
    EXPECT_EQ(events.changed, std::vector<std::string>{"SKU1"});
    EXPECT_EQ(events.listChanged, 1);

    // A partial file: paused at its size. The same record and worker are kept.
    const auto worker = product.downloader;
    fs::create_directories(mDownloads);
    testsupport::WriteFile(product.installer.GetPartialFile(), "0123");
    // Adding an existing key updates its local version in place. The reference taken earlier still
    // points at the same record.
    mManager->AddProduct(kKey, "1.0");
    EXPECT_EQ(&mManager->GetProduct(kKey), &product);
    EXPECT_EQ(product.downloader, worker);
    EXPECT_EQ(product.description.localVersion, "1.0");
    EXPECT_EQ(product.installer.GetStatus(), kDownloadPaused);
    EXPECT_EQ(product.installer.GetStartingPosition(), 4u);
    EXPECT_EQ(events.changed.size(), 1u) << "only the first computation fires ProductChangedEvent";
    // Each AddProduct sends a list change, even when the product was already known.
    EXPECT_EQ(events.listChanged, 2);

    // A complete file with its confirmation: available.
    testsupport::WriteFile(product.installer.GetFile(), "0123456789");
    // Its confirmation records the release's checksum, as the downloader writes it.
    testsupport::WriteFile(product.installer.GetConfirmFile(),
                           R"({"size": "10", "checksum": ")" + product.description.installerChecksum + "\"}");
    mManager->Update(kKey);
    EXPECT_EQ(product.installer.GetStatus(), kInstallerAvailable);
    EXPECT_EQ(product.description.localVersion, "not_installed") << "a soft product is rescanned";

    // A local version equal to the latest makes the product up to date even with an installer on
    // disk, and the key still maps to a single product.
    mManager->AddProduct(kKey, "2.0.0");
    EXPECT_EQ(product.installer.GetStatus(), kUpToDate);
    EXPECT_EQ(mManager->GetProducts().size(), 1u);
}

TEST_F(Registry, AFileNameWithANulIsRefusedAndTheDownloadDirectoryStays)
{
    fs::create_directories(mDownloads);
    // The permalink's last segment is a NUL alone.
    mSite.PublishReply("SKU1",
                       ReleaseSite::Envelope(R"({"product_sku": "SKU1", "name": "N", "permalink": ")" +
                                             mSite.Url("/files/") +
                                             R"(\u0000", "version": "3.0", "resources_site_link": "x"})"));
    mManager->AddProduct(kKey, "1.0");
    const ProductModel& product = mManager->GetProduct(kKey);
    ASSERT_EQ(product.description.downloadURL, mSite.Url("/files/") + std::string(1, '\0'));
    // No installer file is chosen for a name that GetOutputFileFromUrl refuses.
    EXPECT_TRUE(product.installer.GetFile().empty());
    testsupport::StdoutCapture capture;
    EXPECT_FALSE(mManager->LaunchDownload(kKey, false));
    const std::string out = capture.Stop();
    EXPECT_NE(out.find("names no file"), std::string::npos) << out;
    // The clean-up of a download removes the installer, never the directory.
    mManager->CancelDownload(kKey);
    EXPECT_TRUE(fs::is_directory(mDownloads));
}

// A name with a right-to-left override would show the user another file than
// the one written ("Invoice\u202efdp.dmg" reads "Invoicegmd.pdf"): the
// download is refused, the log shows the override escaped, and nothing is
// written.
TEST_F(Registry, AFileNameWithABidirectionalControlIsRefusedAndLoggedEscaped)
{
    // The literal is split because f and d are hex digits. Without the split, the \xae escape
    // would take in the letters that follow.
    const std::string name = "Invoice\xe2\x80\xae"
                             "fdp.dmg";
    mSite.Publish("SKU1", "3.0", name, "an installer the server names so");
    mManager->AddProduct(kKey, "1.0");
    const ProductModel& product = mManager->GetProduct(kKey);
    ASSERT_EQ(product.description.downloadURL, mSite.Url("/files/" + name));
    EXPECT_TRUE(product.installer.GetFile().empty());
    testsupport::StdoutCapture capture;
    EXPECT_FALSE(mManager->LaunchDownload(kKey, false));
    const std::string out = capture.Stop();
    EXPECT_NE(out.find("Invoice\\u202efdp.dmg' names no file"), std::string::npos) << out;
    EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos) << out;
    EXPECT_EQ(product.downloader->GetState(), kDownloadIdle) << "no download was started";
    boost::system::error_code error;
    // The directory may not exist at all, and either way nothing was written. The error_code
    // overload keeps exists from throwing.
    EXPECT_TRUE(!fs::exists(mDownloads, error) || fs::is_empty(mDownloads)) << mDownloads;
}

TEST_F(Registry, BadRepliesKeepThePreviousDescription)
{
    mSite.Publish("SKU1", "2.0.0", "P.dmg", "abc");
    mManager->AddProduct(kKey, "0.0");
    ASSERT_EQ(mManager->GetProduct(kKey).description.latestVersion, "2.0.0");

    struct Case
    {
        const char* name;
        std::string body;
        std::string line; // the level column and the message
    };
    // The fields a valid description needs besides its SKU. Cases put fields of their own around
    // them.
    const std::string good =
        R"("name": "N", "permalink": "http://h/P.dmg", "version": "3.0", "resources_site_link": "x")";
    const std::string invalidDescription = "| warning |  Could not get product information for SKU1: invalid "
                                           "description data\n";
    // Each case pairs a body with the level and message expected in the log. 9007199254740993 is
    // 2^53 + 1, the first integer a double cannot hold exactly. Error-level lines cover replies
    // that are not JSON at all or are nested too deeply, and warning-level lines cover JSON of the
    // wrong shape.
    const std::vector<Case> cases = {
        {"envelope", R"({"total": 2, "resources": [{}]})",
         "| warning |  Could not get product information for SKU1: invalid resource data\n"},
        {"sku", ReleaseSite::Envelope(R"({"product_sku": "OTHER", )" + good + "}"), invalidDescription},
        {"missing key", ReleaseSite::Envelope(R"({"product_sku": "SKU1", "name": "N"})"), invalidDescription},
        // Nested deep enough to exhaust the stack of a recursive reader.
        {"nested too deeply", std::string(100000, '['),
         "| error  |  Could not get product information for SKU1: invalid response (no response or invalid "
         "json "
         "format\n"},
        // A size that is there but cannot be used.
        {"negative size", ReleaseSite::Envelope(R"({"product_sku": "SKU1", "size": -1, )" + good + "}"),
         invalidDescription},
        {"fractional size", ReleaseSite::Envelope(R"({"product_sku": "SKU1", "size": 1.5, )" + good + "}"),
         invalidDescription},
        {"size as a word", ReleaseSite::Envelope(R"({"product_sku": "SKU1", "size": "lots", )" + good + "}"),
         invalidDescription},
        {"size beyond 2^53",
         ReleaseSite::Envelope(R"({"product_sku": "SKU1", "size": 9007199254740993, )" + good + "}"),
         invalidDescription},
        {"not json", "<html>oops</html>",
         "| error  |  Could not get product information for SKU1: invalid response (no response or invalid "
         "json "
         "format\n"},
    };
    // Each bad reply comes while the product is added again with local version 1.5. The local
    // version is taken, but the latest version stays the 2.0.0 from the good reply.
    for (const Case& c : cases)
    {
        mSite.PublishReply("SKU1", c.body);
        testsupport::StdoutCapture capture;
        mManager->AddProduct(kKey, "1.5");
        const std::string out = capture.Stop();
        const ProductModel& product = mManager->GetProduct(kKey);
        EXPECT_EQ(product.description.latestVersion, "2.0.0") << c.name;
        EXPECT_EQ(product.description.localVersion, "1.5") << c.name;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ": " << out;
    }

    // Unknown product at the server: a 404 is a bad reply for a new product,
    // whose description stays empty and whose status is unknown.
    testsupport::StdoutCapture capture;
    // NOPE was never published, so the site answers 404. The new product keeps an empty
    // description and an unknown status.
    mManager->AddProduct({"NOPE", "soft"}, "1.0");
    EXPECT_NE(capture.Stop().find(" Could not get product information for NOPE: invalid response"),
              std::string::npos);
    EXPECT_EQ(mManager->GetProduct({"NOPE", "soft"}).installer.GetStatus(), kUnknown);
}

// Three products against a port where nothing listens. Each call tries to connect once and logs
// one connection error, with no per-product failure lines. All three products are still registered
// with their local versions.
TEST(RegistryOffline, AnUnreachableServerIsAskedOncePerCall)
{
    const int port = testsupport::FreePort(); // nothing listens there
    Manager manager("127.0.0.1:" + std::to_string(port));
    const std::map<ProductKey, std::string> entries = {
        {{"A", "soft"}, "1.0"}, {{"B", "soft"}, "1.0"}, {{"C", "soft"}, "1.0"}};
    for (int call = 0; call < 2; ++call)
    {
        testsupport::StdoutCapture capture;
        manager.ProcessProductInfo(entries);
        const std::string out = capture.Stop();
        std::size_t connects = 0;
        // Counts occurrences by resuming the search one byte after each hit.
        for (std::size_t at = out.find("Error connecting to "); at != std::string::npos;
             at = out.find("Error connecting to ", at + 1))
            ++connects;
        EXPECT_EQ(connects, 1u) << "call " << call << ": " << out;
        EXPECT_NE(out.find("| error  |  Could not connect to resources server.\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Could not get product information"), std::string::npos) << out;
    }
    EXPECT_EQ(manager.GetProducts().size(), 3u);
    EXPECT_EQ(manager.GetProduct("B", "soft").description.localVersion, "1.0");
}

TEST(RegistryOffline, OfflineModeAsksNothing)
{
    HttpTestServer server; // strict: any request would fail the test
    Manager manager("127.0.0.1:" + std::to_string(server.Port()));
    // Set before AddProduct, so registering the product asks the server nothing.
    manager.SetOnlineMode(false);
    manager.AddProduct(kKey, "1.0");
    const ProductModel& product = manager.GetProduct(kKey);
    EXPECT_EQ(product.description.sku, "SKU1");
    EXPECT_EQ(product.description.type, "soft");
    EXPECT_EQ(product.description.localVersion, "1.0");
    EXPECT_TRUE(product.description.latestVersion.empty());
    // Without a reply there is no latest version, so the status stays unknown.
    EXPECT_EQ(product.installer.GetStatus(), kUnknown);
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_EQ(server.Requests().size(), 0u);
}

// With the system reported as 10.12 and the release requiring 10.13, the status is already OS not
// supported when the product's one change event fires.
TEST_F(Registry, AReleaseThatDoesNotSupportThisSystemIsStatus10BeforeItsEvent)
{
    testsupport::ScopedPlatformFacts facts;
    // The fact is a function that returns the version, so the manager reads it at the moment it
    // checks.
    const auto version = [] { return Norvale::Platform::SystemVersion{10, 12, 0}; };
    facts.Change([&](Norvale::Platform::Facts& f) { f.systemVersion = version; });

    mSite.Publish("SKU1", "2.0.0", "P.dmg", "abc", R"("platform_min_version": "10.13")");
    Events events(*mManager);
    mManager->AddProduct(kKey, "0.0");
    // Restored right after AddProduct, because the status was computed during that call.
    facts.Restore();

    EXPECT_EQ(mManager->GetProduct(kKey).installer.GetStatus(), kOsNotSupported);
    ASSERT_EQ(events.statusSeen.size(), 1u);
    EXPECT_EQ(events.statusSeen[0], kOsNotSupported);
}

TEST_F(Registry, UnknownKeysThrowOutOfRange)
{
    try
    {
        mManager->GetProduct("missing", "soft");
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& e)
    {
        // The exact text is the standard library's map::at message, so this check depends on that
        // library's wording.
        EXPECT_STREQ(e.what(), "map::at:  key not found");
    }
    EXPECT_THROW(mManager->Update("missing", "firmware"), std::out_of_range);
    // IsDownloading answers false for an unknown key instead of throwing.
    EXPECT_FALSE(mManager->IsDownloading("missing", "soft"));
}

TEST_F(Registry, DownloadDirectoryChanges)
{
    mSite.Publish("SKU1", "2.0.0", "P.dmg", "abc");
    mManager->AddProduct(kKey, "0.0");
    Events events(*mManager);

    // Setting the directory already in use returns true and sends no list change.
    EXPECT_TRUE(mManager->SetDownloadDirectory(mDownloads));
    EXPECT_EQ(events.listChanged, 0) << "the same directory recomputes nothing";

    testsupport::TempDir other;
    const std::string otherDir = (other / "dl/").string();
    EXPECT_TRUE(mManager->SetDownloadDirectory(otherDir));
    EXPECT_EQ(events.listChanged, 1);
    // A new directory moves the product's planned installer file into it and sends one list
    // change.
    EXPECT_EQ(mManager->GetProduct(kKey).installer.GetFile(), fs::path(otherDir) / "P.dmg");

    // A paused download keeps its file.
    fs::create_directories(other / "dl");
    testsupport::WriteFile(other / "dl" / "P.dmg.updater-part", "a");
    mManager->Update(kKey);
    ASSERT_EQ(mManager->GetProduct(kKey).installer.GetStatus(), kDownloadPaused);
    // With a partial download in the old place, the call still returns true but the product's file
    // stays where the partial file is.
    EXPECT_TRUE(mManager->SetDownloadDirectory(mDownloads));
    EXPECT_EQ(mManager->GetProduct(kKey).installer.GetFile(), fs::path(otherDir) / "P.dmg");

    // A running download refuses the change.
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    // While a download runs, the change is refused.
    EXPECT_FALSE(mManager->SetDownloadDirectory((other / "x/").string()));
    mManager->StopDownload(kKey, true);
}

TEST_F(Registry, LogDataWritesOnlyAtDebug)
{
    mSite.Publish("SKU1", "2.0.0", "P.dmg", "abc");
    mManager->AddProduct(kKey, "0.0");
    CLog* log = Log();
    {
        testsupport::StdoutCapture capture;
        mManager->LogData();
        // At the level this fixture starts with, LogData prints nothing.
        EXPECT_EQ(capture.Stop(), "");
    }
    log->setLogLevel(LogTag::kUpdateManager, kLogDebug);
    testsupport::StdoutCapture capture;
    mManager->LogData();
    const std::string out = capture.Stop();
    // The Registry fixture has no TearDown, so the level is put back here.
    log->setLogLevel(LogTag::kUpdateManager, kLogWarning);
    EXPECT_NE(out.find("|   Local computed data:\n"), std::string::npos) << out;
    // The dump lists fields in a fixed order with aligned labels. The installer file is quoted,
    // the way a boost path prints to a stream.
    EXPECT_NE(out.find("| Data for Product SKU1:\n  URL:            " + mSite.Url("/files/P.dmg") +
                       "\n  SKU:            SKU1\n  Type:           soft\n  Local version:  0.0\n"
                       "  Latest Version: 2.0.0\n  Installer File: \"" +
                       (fs::path(mDownloads) / "P.dmg").string() + "\"\n  Status:         update needed\n"),
              std::string::npos)
        << out;
}

} // namespace
