/*
 * Tests how an Installer judges its status from the local and latest versions and from three files
 * beside its path: the installer itself, a .confirm JSON recording size and checksum, and a
 * .updater-part partial download. The decision table clears and writes those files per case and
 * builds an Installer that computes its status at once. It then compares the status, the resume
 * position, and which files remain with what content. Further tests cover status kept during a
 * running download or install, checksum and large-size confirmation, and how ConfirmDownload
 * writes the confirmation and moves the partial file into place. The file also tests
 * FindFileWithExtension, an event source's listener set and download workers shared by
 * ProductModel copies.
 */
#include "basictools/eventsystem.h"
#include "updatemanager/src/ProductModel.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Installer.h"

#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace Norvale::UpdateManager;
namespace fs = boost::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace
{

// All three paths live in one temporary folder for the whole test, so each case must clear what
// the one before it left.
class InstallerStatus : public ::testing::Test
{
protected:
    fs::path File() const { return mDir / "Product.dmg"; }
    fs::path Confirm() const { return mDir / "Product.dmg.confirm"; }
    fs::path Partial() const { return mDir / "Product.dmg.updater-part"; }

    // The five-argument constructor judges the status while constructing, so the result is ready
    // on return. Later tests instead pair the three-argument constructor with an explicit
    // ComputeStatus.
    Installer Computed(const std::string& local, const std::string& latest)
    {
        Installer installer("http://h/Product.dmg", File(), kUnknown, local, latest);
        EXPECT_TRUE(installer.IsInitialized());
        return installer;
    }

    testsupport::TempDir mDir;
};

TEST_F(InstallerStatus, DecisionTable)
{
    struct Case
    {
        const char* name;
        std::string local, latest;
        const char* installer;    // content, or nullptr for no file
        const char* confirmation; // content, or nullptr for no file
        const char* partial;      // content, or nullptr for no file
        UpdateStatus status;
        // Where a download would resume, in bytes: the size of whatever file ends up as the
        // partial download, or 0 when there is none.
        std::uint64_t startingPosition;
        bool confirmationKept;
        const char* installerAfter; // the installer's content afterwards, or nullptr for none
        const char* partialAfter;   // the partial file's content afterwards, or nullptr for none
    };
    // In "size mismatch" the 3-byte installer disagrees with the recorded size 5, so the
    // confirmation is deleted, the file becomes the partial download and the status is
    // kDownloadPaused, resuming at 3. In "up to date despite stale files", versions 2.0 and 2.0
    // give kUpToDate and the files stay untouched. An installer with no confirmation stays where
    // it is.
    const std::vector<Case> cases = {
        {"no latest version", "1.0", "", "12345", R"({"size": "5"})", nullptr, kUnknown, 0, true, "12345",
         nullptr},
        {"latest is not a version", "1.0", "x", nullptr, nullptr, nullptr, kUnknown, 0, false, nullptr,
         nullptr},
        {"up to date despite stale files", "2.0", "2.0", "12345", R"({"size": "5"})", nullptr, kUpToDate, 0,
         true, "12345", nullptr},
        {"newer local", "3.0", "2.0", nullptr, nullptr, nullptr, kUpToDate, 0, false, nullptr, nullptr},
        {"update needed", "1.0", "2.0", nullptr, R"({"size": "5"})", nullptr, kUpdateNeeded, 0, true, nullptr,
         nullptr},
        {"confirmed by string size", "1.0", "2.0", "12345", R"({"size": "5", "checksum": "whatever"})",
         nullptr, kInstallerAvailable, 0, true, "12345", nullptr},
        {"confirmed by number size", "0.0", "2.0", "12345", R"({"size": 5})", nullptr, kInstallerAvailable, 0,
         true, "12345", nullptr},
        {"partial file", "1.0", "2.0", nullptr, nullptr, "123", kDownloadPaused, 3, false, nullptr, "123"},
        {"a file of the installer's name that is not the updater's", "1.0", "2.0", "123", nullptr, nullptr,
         kUpdateNeeded, 0, false, "123", nullptr},
        {"the same beside a partial file", "1.0", "2.0", "12345", nullptr, "123", kDownloadPaused, 3, false,
         "12345", "123"},
        {"size mismatch", "1.0", "2.0", "123", R"({"size": "5"})", nullptr, kDownloadPaused, 3, false,
         nullptr, "123"},
        {"confirmation without size", "1.0", "2.0", "123", R"({"checksum": "x"})", nullptr, kDownloadPaused,
         3, false, nullptr, "123"},
        {"confirmation not JSON", "1.0", "2.0", "123", "not json", nullptr, kDownloadPaused, 3, false,
         nullptr, "123"},
        {"empty file confirmed as 0", "1.0", "2.0", "", R"({"size": "0"})", nullptr, kDownloadPaused, 0,
         false, nullptr, ""},
    };
    for (const Case& c : cases)
    {
        // fs::remove on a missing path just returns false, so clearing is harmless when the
        // previous case left nothing.
        fs::remove(File());
        fs::remove(Confirm());
        fs::remove(Partial());
        if (c.installer != nullptr)
            WriteFile(File(), c.installer);
        if (c.confirmation != nullptr)
            WriteFile(Confirm(), c.confirmation);
        if (c.partial != nullptr)
            WriteFile(Partial(), c.partial);

        // The log is captured so that every case can check no existence test failed, and one case
        // can check its read error.
        testsupport::StdoutCapture capture;
        const Installer installer = Computed(c.local, c.latest);
        const std::string out = capture.Stop();

        EXPECT_EQ(installer.GetStatus(), c.status) << c.name;
        EXPECT_EQ(installer.GetStartingPosition(), c.startingPosition) << c.name;
        EXPECT_EQ(fs::exists(Confirm()), c.confirmationKept) << c.name;
        EXPECT_EQ(fs::exists(File()), c.installerAfter != nullptr) << c.name;
        if (c.installerAfter != nullptr)
        {
            EXPECT_EQ(ReadFile(File()), c.installerAfter) << c.name;
        }
        EXPECT_EQ(fs::exists(Partial()), c.partialAfter != nullptr) << c.name;
        if (c.partialAfter != nullptr)
        {
            EXPECT_EQ(ReadFile(Partial()), c.partialAfter) << c.name;
        }
        EXPECT_EQ(out.find("Failed to check file existence"), std::string::npos) << c.name << ": " << out;
        if (std::string(c.name) == "confirmation not JSON")
        {
            EXPECT_NE(out.find("| Error reading confirm file \"" + Confirm().string() + "\"("),
                      std::string::npos)
                << out;
        }
    }
}

TEST_F(InstallerStatus, AFileThatCannotBeTestedCountsAsAbsent)
{
    testsupport::StdoutCapture capture;
    // A 300-character name is longer than a file name may be, so the existence test itself fails.
    // The installer logs the failure and treats the file as absent, giving kUpdateNeeded.
    const Installer installer("u", mDir / std::string(300, 'x'), kUnknown, "1.0", "2.0");
    const std::string out = capture.Stop();
    EXPECT_EQ(installer.GetStatus(), kUpdateNeeded);
    EXPECT_NE(out.find("| warning | Failed to check file existence. (File name too long)\n"),
              std::string::npos)
        << out;
}

TEST_F(InstallerStatus, ARunningDownloadOrInstallIsNeverRejudged)
{
    WriteFile(Partial(), "123");
    // Each running status survives ComputeStatus even with a 3-byte partial file on disk, and the
    // resume position drops to 0 rather than staying at 3.
    for (const UpdateStatus running : {kDownloadInProgress, kInstallerStart, kInstallInProgress})
    {
        Installer installer = Computed("1.0", "2.0");
        ASSERT_EQ(installer.GetStartingPosition(), 3u);
        installer.SetStatus(running);
        installer.ComputeStatus("1.0", "2.0");
        EXPECT_EQ(installer.GetStatus(), running) << ToString(running);
        EXPECT_EQ(installer.GetStartingPosition(), 0u);
    }
}

TEST_F(InstallerStatus, AConfirmationMustRecordTheReleasesChecksum)
{
    // Same size, other bytes: only the checksum tells the files apart.
    WriteFile(File(), "12345");
    const std::string release = "827ccb0eea8a706c4c34a16891f84e7b"; // MD5 of "12345"
    for (const auto& [recorded, available] : std::vector<std::pair<std::string, bool>>{
             {release, true}, {"0123456789abcdef0123456789abcdef", false}})
    {
        WriteFile(Confirm(), R"({"size": "5", "checksum": ")" + recorded + "\"}");
        // The expected checksum is set before ComputeStatus, so the recorded one is compared with
        // it. A mismatch deletes the confirmation and leaves the 5-byte file as a paused download.
        Installer installer("u", File(), kUnknown);
        installer.SetExpectedChecksum(release);
        installer.ComputeStatus("1.0", "2.0");
        EXPECT_EQ(installer.GetStatus(), available ? kInstallerAvailable : kDownloadPaused) << recorded;
        EXPECT_EQ(fs::exists(Confirm()), available) << recorded;
    }
}

TEST_F(InstallerStatus, InstallersLargerThanTwoGibibytesAreConfirmed)
{
    // 5 GiB plus 7 bytes, 5368709127, is past both the 32-bit signed and unsigned range, so size
    // and confirmation must agree in 64 bits.
    const std::int64_t size = (std::int64_t{5} << 30) + 7; // sparse: takes no disk space
    const int fd = ::open(File().c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    WriteFile(Confirm(), "{\"size\": \"" + std::to_string(size) + "\"}");
    EXPECT_EQ(Computed("1.0", "2.0").GetStatus(), kInstallerAvailable);

    // One byte short in the confirmation: the file is no longer confirmed and becomes a paused
    // download resuming at its full size, 5368709127.
    WriteFile(Confirm(), "{\"size\": \"" + std::to_string(size - 1) + "\"}");
    const Installer partial = Computed("1.0", "2.0");
    EXPECT_EQ(partial.GetStatus(), kDownloadPaused);
    EXPECT_EQ(partial.GetStartingPosition(), static_cast<std::uint64_t>(size));
}

TEST_F(InstallerStatus, ConfirmationFileLayout)
{
    WriteFile(Partial(), "abc");
    Installer installer = Computed("1.0", "2.0");
    // With an empty checksum argument the confirmation gets a 32-digit hex checksum of its own; a
    // given one, as below, is written as it stands. The size is written as a quoted string of
    // digits.
    ASSERT_TRUE(installer.ConfirmDownload(""));
    EXPECT_EQ(ReadFile(Confirm()),
              "{\n    \"size\": \"3\",\n    \"checksum\": \"900150983cd24fb0d6963f7d28e17f72\"\n}\n");
    // The partial file became the installer.
    EXPECT_EQ(ReadFile(File()), "abc");
    EXPECT_FALSE(fs::exists(Partial()));
    // A new download replaces the updater's own installer.
    WriteFile(Partial(), "abc");
    ASSERT_TRUE(installer.ConfirmDownload("given"));
    EXPECT_EQ(ReadFile(Confirm()), "{\n    \"size\": \"3\",\n    \"checksum\": \"given\"\n}\n");
    EXPECT_EQ(installer.GetStatus(), kDownloadPaused) << "confirming does not change the status";
    // Confirming only writes files; the status moves to kInstallerAvailable when the status is
    // judged again.
    installer.ComputeStatus("1.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), kInstallerAvailable);
}

TEST_F(InstallerStatus, AConfirmationThatCannotBeWrittenLeavesNoFileBehind)
{
    WriteFile(Partial(), "abc");
    Installer installer = Computed("1.0", "2.0");
    // Writing stages the confirmation under this name first, so a folder there makes the write
    // fail. Afterwards neither the confirmation nor the installer exists, and the next judgment is
    // still a paused download.
    fs::create_directory(Confirm().string() + ".part"); // the staging name is taken by a folder
    testsupport::StdoutCapture capture;
    EXPECT_FALSE(installer.ConfirmDownload("x"));
    EXPECT_NE(capture.Stop().find("| Failed to write confirm file "), std::string::npos);
    EXPECT_FALSE(fs::exists(Confirm()));
    EXPECT_FALSE(fs::exists(File()));
    installer.ComputeStatus("1.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), kDownloadPaused);
}

// A file of the installer's name that is not the updater's, come while the
// download ran, is neither replaced nor confirmed.
TEST_F(InstallerStatus, AUsersFileOfTheInstallersNameIsNeverReplaced)
{
    WriteFile(Partial(), "abc");
    Installer installer = Computed("1.0", "2.0");
    // Written after the installer was built and its status judged, so only ConfirmDownload can
    // notice it.
    WriteFile(File(), "the user's");
    testsupport::StdoutCapture capture;
    EXPECT_FALSE(installer.ConfirmDownload("x"));
    EXPECT_NE(capture.Stop().find(" is there and is not the updater's"), std::string::npos);
    EXPECT_EQ(ReadFile(File()), "the user's");
    EXPECT_EQ(ReadFile(Partial()), "abc");
    EXPECT_FALSE(fs::exists(Confirm()));
}

TEST_F(InstallerStatus, FindFileWithExtension)
{
    WriteFile(mDir / "Read Me.pdf", "pdf");
    WriteFile(mDir / "Product.pkg", "pkg");
    EXPECT_EQ(Installer::FindFileWithExtension(mDir.Path(), "pkg"), (mDir / "Product.pkg").string());
    // Extensions are matched with their case, a missing folder gives an empty result, and a folder
    // bearing the extension does not count as a file.
    EXPECT_EQ(Installer::FindFileWithExtension(mDir.Path(), "PKG"), "");
    EXPECT_EQ(Installer::FindFileWithExtension(mDir / "missing", "pkg"), "");

    testsupport::TempDir folderOnly;
    fs::create_directory(folderOnly / "Product.pkg");
    EXPECT_EQ(Installer::FindFileWithExtension(folderOnly.Path(), "pkg"), "");
}

struct Recorder : Norvale::IEventListener<ProductChangedEvent>
{
    void notify(const ProductChangedEvent& event) override { skus.push_back(event.sku); }
    std::vector<std::string> skus;
};

TEST(EventSource, ListenersAreASetAndRemovedOnesHearNothing)
{
    Norvale::EventSource<ProductChangedEvent> source;
    Recorder a;
    Recorder b;
    source.AddListener(&a);
    // Adding the same listener twice still notifies it once per event, and after removal it hears
    // nothing, so a ends with the single entry "one".
    source.AddListener(&a);
    source.AddListener(&b);
    source.FireEvent({"one", "soft"});
    source.RemoveListener(&a);
    source.FireEvent({"two", "soft"});
    EXPECT_EQ(a.skus, std::vector<std::string>{"one"});
    EXPECT_EQ(b.skus, (std::vector<std::string>{"one", "two"}));
}

TEST(ProductModel, CopiesShareOneDownloadWorker)
{
    auto original = std::make_unique<ProductModel>("soft/SKU");
    std::weak_ptr<DownloaderBackgrounder> worker = original->downloader;
    // The copy shares the downloader pointer, so the worker outlives the original and ends only
    // when the last holder lets go.
    ProductModel copy = *original;
    EXPECT_EQ(copy.downloader, original->downloader);
    original.reset();
    EXPECT_FALSE(worker.expired());
    copy.downloader.reset();
    EXPECT_TRUE(worker.expired());
}

} // namespace
