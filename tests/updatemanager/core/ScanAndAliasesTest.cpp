/*
 * Tests how the update manager scans installed application bundles named by a definition file,
 * fetches each product's latest release from a local nginx resources server, and maps alias keys
 * onto existing products. The fixture builds fake bundles with an Info.plist version, writes the
 * definition file with scanner rules and an aliases member, and makes a manager pointed at the
 * server. Alias parsing is also driven on its own through ParseAliases, with its log output
 * captured from stdout.
 */
#include "basictools/logger/CLog.h"
#include "updatemanager/src/UpdateManager.h"

#include "tests/support/TestSupport.h"
#include "tests/updatemanager/core/ReleaseSite.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

using namespace Norvale::UpdateManager;
namespace fs = boost::filesystem;
using testsupport::ReleaseSite;
using testsupport::WriteFile;

namespace
{

// A machine with installed application bundles, a definition file that scans
// for them and names aliases, and a resources server publishing releases.
class ScanAndAliases : public ::testing::Test
{
protected:
    // Every test needs the server running; the nginx error log explains a failed start.
    void SetUp() override { ASSERT_TRUE(mSite.Started()) << mSite.ErrorLog(); }

    void InstallBundle(const std::string& name, const std::string& version)
    {
        const fs::path contents = mMachine / (name + ".app") / "Contents";
        fs::create_directories(contents);
        // The scan reads the version from CFBundleShortVersionString, the only key in this plist.
        WriteFile(contents / "Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                  "  <key>CFBundleShortVersionString</key>\n  <string>" +
                      version + "</string>\n</dict>\n</plist>\n");
    }

    std::string Bundle(const std::string& name) const { return (mMachine / (name + ".app")).string(); }

    // Writes the definition file: scanner rules, then the given aliases.
    std::string Definitions(const std::string& aliases)
    {
        const fs::path file = mMachine / "definitions.json";
        // Beta lists a bundle that is never installed before its real one, so the scan must move
        // on to a later rule when a file is missing.
        WriteFile(file, R"({"scanner": [
            {"name": "Alpha", "sku": "ALPHA", "rules": [{"file": ")" +
                            Bundle("Alpha") + R"("}]},
            {"name": "Beta", "sku": "BETA", "rules": [{"file": ")" +
                            Bundle("Missing") + R"("},
                                                      {"file": ")" +
                            Bundle("Beta") + R"("}]}
        ], "aliases": )" + aliases +
                            "}");
        return file.string();
    }

    std::unique_ptr<UpdateManager> MakeManager(const std::string& dataPath)
    {
        // The server is given as host and port only, and the download folder path ends with a
        // slash.
        auto manager =
            std::make_unique<UpdateManager>(dataPath, mSite.Server(), UpdateManager::kNativePlatform);
        manager->SetDownloadDirectory((mMachine / "Downloads/").string());
        return manager;
    }

    // Declared before mSite, so the machine folder is removed only after the server is destroyed.
    testsupport::TempDir mMachine;
    ReleaseSite mSite;
};

TEST_F(ScanAndAliases, InitScansTheMachineFetchesReleasesAndReadsAliases)
{
    InstallBundle("Alpha", "1.02.3");
    InstallBundle("Beta", "2.0.0");
    mSite.Publish("ALPHA", "1.3.0", "Alpha.dmg", "alpha installer");
    mSite.Publish("BETA", "2.0.0", "Beta.dmg", "beta installer");
    const std::string definitions = Definitions(R"([
        {"alias": "ALPHA_OLD", "sku": "ALPHA"},
        {"alias": "BETA_FW", "alias_type": "firmware", "sku": "BETA", "sku_type": "soft"}])");

    auto manager = MakeManager(definitions);
    manager->Init();

    ASSERT_EQ(manager->GetProducts().size(), 2u);
    const ProductModel& alpha = manager->GetProduct("ALPHA", "soft");
    // The bundle says 1.02.3 and the scan is expected to report it as 1.2.3. Since the server has
    // 1.3.0, the product needs an update.
    EXPECT_EQ(alpha.description.localVersion, "1.2.3");
    EXPECT_EQ(alpha.description.latestVersion, "1.3.0");
    EXPECT_EQ(alpha.installer.GetStatus(), kUpdateNeeded);
    const ProductModel& beta = manager->GetProduct("BETA", "soft");
    EXPECT_EQ(beta.description.localVersion, "2.0.0");
    EXPECT_EQ(beta.installer.GetStatus(), kUpToDate);

    // An alias resolves to the very same model object. An alias without alias_type or sku_type
    // takes soft for both.
    EXPECT_EQ(&manager->GetProduct("ALPHA_OLD", "soft"), &alpha);
    EXPECT_EQ(&manager->GetProduct("BETA_FW", "firmware"), &beta);
    EXPECT_EQ(alpha.description.aliases, (std::set<ProductKey>{{"ALPHA_OLD", "soft"}}));
    // A key that is not an alias maps to itself.
    EXPECT_EQ(manager->GetAliasDest(ProductKey{"NOT_AN_ALIAS", "soft"}),
              (ProductKey{"NOT_AN_ALIAS", "soft"}));

    // Operations through an alias act on the destination.
    ASSERT_TRUE(manager->LaunchDownload("ALPHA_OLD", "soft", false));
    EXPECT_EQ(alpha.installer.GetStatus(), kDownloadInProgress);
    // ProcessState is called on each poll so the download's status can move on. The check fails if
    // WaitFor returns false.
    EXPECT_TRUE(testsupport::WaitFor(
        [&]
        {
            manager->ProcessState();
            return alpha.installer.GetStatus() != kDownloadInProgress;
        }));
    EXPECT_EQ(alpha.installer.GetStatus(), kInstallerAvailable);
    EXPECT_EQ(testsupport::ReadFile(alpha.installer.GetFile()), "alpha installer");

    // A newer version on the machine is found by a refresh through the alias.
    InstallBundle("Alpha", "1.3.0");
    // Update through the alias rescans the destination product and picks up the version just
    // installed.
    manager->Update("ALPHA_OLD", "soft");
    EXPECT_EQ(alpha.description.localVersion, "1.3.0");
    EXPECT_EQ(alpha.installer.GetStatus(), kUpToDate);
}

TEST_F(ScanAndAliases, RefusedAndRepeatedAliases)
{
    InstallBundle("Alpha", "1.0.0");
    InstallBundle("Beta", "1.0.0");
    mSite.Publish("ALPHA", "1.3.0", "Alpha.dmg", "a");
    mSite.Publish("BETA", "2.0.0", "Beta.dmg", "b");
    // BETA names an existing product, GHOST a missing destination, and TWICE is defined for two
    // products in turn.
    const std::string definitions = Definitions(R"([
        {"alias": "BETA", "sku": "ALPHA"},
        {"alias": "GHOST", "sku": "NOWHERE"},
        {"alias": "TWICE", "sku": "ALPHA"},
        {"alias": "TWICE", "sku": "BETA"}])");

    auto manager = MakeManager(definitions);
    testsupport::StdoutCapture capture;
    manager->Init();
    const std::string out = capture.Stop();

    EXPECT_NE(out.find("| error  | Can't add alias (BETA,soft) : product already exists.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find("| error  | Can't add alias (GHOST,soft) : destination (NOWHERE,soft) doesn't exist.\n"),
        std::string::npos)
        << out;
    // The later TWICE entry decides where it resolves, yet both products keep it in their aliases
    // sets.
    EXPECT_EQ(manager->GetAliasDest(ProductKey{"TWICE", "soft"}), (ProductKey{"BETA", "soft"}));
    EXPECT_EQ(manager->GetProduct("ALPHA", "soft").description.aliases.count({"TWICE", "soft"}), 1u);
    EXPECT_EQ(manager->GetProduct("BETA", "soft").description.aliases.count({"TWICE", "soft"}), 1u);
    // A refused alias leaves no key behind, so looking it up throws.
    EXPECT_THROW(manager->GetProduct("GHOST", "soft"), std::out_of_range);
}

TEST_F(ScanAndAliases, AliasFileProblems)
{
    InstallBundle("Alpha", "1.0.0");
    mSite.Publish("ALPHA", "1.3.0", "Alpha.dmg", "a");
    mSite.Publish("BETA", "2.0.0", "Beta.dmg", "b");

    struct Case
    {
        const char* name;
        std::string aliases; // the "aliases" member, or a whole file when it starts with '!'
        std::string line;    // expected log piece, empty for none
        std::vector<std::string> added;
    };
    // Each case gets a fresh manager with ALPHA added by hand as the destination. A file without
    // an aliases member logs nothing. An element missing sku ends the reading with an error, so A1
    // before it is kept and A3 after it is not. Text that is not JSON logs the same error and adds
    // nothing.
    const std::vector<Case> cases = {
        {"no aliases", "!{\"scanner\": []}", "", {}},
        {"element without sku stops the reading",
         R"([{"alias": "A1", "sku": "ALPHA"}, {"alias": "A2"},
            {"alias": "A3", "sku": "ALPHA"}])",
         " Caught exception while parsing json file ",
         {"A1"}},
        {"not json", "!{ nope", " Caught exception while parsing json file ", {}},
    };
    for (const Case& c : cases)
    {
        std::string path;
        // Every case's aliases string is non-empty, so reading its first character is in range.
        if (c.aliases[0] == '!')
        {
            path = (mMachine / "aliases.json").string();
            WriteFile(path, c.aliases.substr(1));
        }
        else
        {
            path = Definitions(c.aliases);
        }
        auto manager = MakeManager("");
        // ALPHA is the destination that every case's aliases point at.
        manager->AddProduct({"ALPHA", "soft"}, "1.0.0");
        testsupport::StdoutCapture capture;
        manager->ParseAliases(path);
        const std::string out = capture.Stop();
        if (c.line.empty())
            EXPECT_EQ(out, "") << c.name;
        else
            EXPECT_NE(out.find("| error  | " + c.line + path + ": "), std::string::npos)
                << c.name << ": " << out;
        for (const std::string& alias : c.added)
            EXPECT_EQ(manager->GetAliasDest(ProductKey{alias, "soft"}), (ProductKey{"ALPHA", "soft"}))
                << c.name;
        EXPECT_EQ(manager->GetProduct("ALPHA", "soft").description.aliases.size(), c.added.size()) << c.name;
    }

    auto manager = MakeManager("");
    testsupport::StdoutCapture capture;
    // A definition file that does not exist is only a warning, not an error.
    manager->ParseAliases((mMachine / "absent.json").string());
    EXPECT_NE(capture.Stop().find("| warning | Could not find alias definition file: " +
                                  (mMachine / "absent.json").string() + "\n"),
              std::string::npos);
}

} // namespace
