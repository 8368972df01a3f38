// The publish command against the updater's own reading of what it writes: a
// published tree served by nginx is fetched, checked and described by the
// update library, and downloaded and verified by it; its signatures verify
// with Debian's minisign, and minisign's keys and signatures go through it;
// refused input leaves no trace.

#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/ProductDescription.h"
#include "updatemanager/src/resources/ProductResources.h"

#include "tests/support/MinisignTools.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestSupport.h"
#include "tests/tools/PublishTestTools.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Norvale::UpdateManager;
namespace fs = boost::filesystem;
using testsupport::MakeMinisignKeyPair;
using testsupport::MinisignKeyPair;
using testsupport::MinisignVerify;
using testsupport::NginxServer;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::WriteFile;
using namespace publishtest;

namespace
{

// Runs the publish command as a child process and judges what it leaves behind by other readers.
// The PublishedTree fixture starts nginx on a fresh site folder and writes a 300000-byte demo
// installer into a work folder. Each test publishes into the site, then reads the reply back over
// HTTP through HttpResourceClient and ProductResources, as the updater does, and checks signatures
// with minisign key pairs from the test support. The parameterised PublishVerify suite publishes
// two SKUs, damages DEMO's part of the tree in one way per case, and expects publish verify to
// name the fault while still reporting OTHER as ok. Other suites cover --replace and
// --allow-downgrade, progress output on a log and on a terminal, and the command-line forms of
// options; status 0 is success, 1 a refused run and 2 a command-line misuse.
class PublishedTree : public ::testing::Test
{
protected:
    // Starts nginx with the site folder as its root before any test body runs. The ASSERT stops
    // the test at once if the server did not come up, and prints nginx's error log, so no test
    // publishes into a tree that nothing serves. The installer is then written into the work
    // folder as 300000 patterned bytes with seed 7, the size that later tests expect back from the
    // reply and from the updater.
    void SetUp() override
    {
        NginxServer::Options options;
        options.root = mSite.Path();
        mNginx = std::make_unique<NginxServer>(options);
        ASSERT_TRUE(mNginx->Started()) << mNginx->ErrorLog();
        WriteFile(mWork / "DemoProduct-2.0.0.dmg", testsupport::PatternBytes(300000, 7));
    }

    // Host and port only, with no scheme, which is the form the UpdateManager constructor is given
    // below. The port is whatever the started nginx reports, so no test assumes a fixed one.
    std::string Server() const { return "127.0.0.1:" + std::to_string(mNginx->Port()); }

    // The options of the demo installer's release, then `more`.
    std::vector<std::string> ReleaseOptions(const std::vector<std::string>& more) const
    {
        // Holds the five options every release of the demo needs, with the URL pointing into the
        // downloads folder this nginx serves. `more` is appended after them, so a test adds
        // signing or rollout options without repeating these; for example,
        // ReleaseOptions({"--rollout", "30"}) yields twelve arguments that end in those two.
        std::vector<std::string> options = {"--sku",       "DEMO",
                                            "--version",   "2.0.0",
                                            "--installer", (mWork / "DemoProduct-2.0.0.dmg").string(),
                                            "--url",       InstallerUrl("DemoProduct-2.0.0.dmg"),
                                            "--output",    mSite.Path().string()};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }
    // The URL nginx serves for a file in the site's downloads folder. Publish is expected to copy
    // the installer there, so a client following the URL reaches the copy only if publish used
    // that folder and that file name.
    std::string InstallerUrl(const std::string& file) const { return mNginx->Url("/downloads/" + file); }

    // Fetches and reads the SKU's reply as the update manager does.
    bool ReadBack(boost::property_tree::ptree& properties)
    {
        // Fetches the latest reply over HTTP from nginx rather than reading the file, so the test
        // sees what a client sees. Returns false if the fetch fails or ProductResources rejects
        // the reply, and leaves `properties` untouched in both cases; on success `properties`
        // holds only the product properties, not the whole reply.
        HttpResourceClient client;
        boost::property_tree::ptree reply;
        if (!client.Get(mNginx->Url(kLatest), reply, {}))
            return false;
        ProductResources resources(reply);
        if (!resources.IsValidResources())
            return false;
        properties = resources.GetProductProperties();
        return true;
    }

    TempDir mWork;
    TempDir mSite;
    TempDir mHome;
    std::unique_ptr<NginxServer> mNginx;
};

TEST_F(PublishedTree, EveryPropertyReadsBackThroughTheUpdatersParsing)
{
    // Notes with everything JSON must escape, and text beyond ASCII.
    const std::string notes =
        "<h1>Norvale \"Demo\" 2.0</h1>\n<p>C:\\path\tand\x01 caf\xc3\xa9 \xe2\x82\xac</p>\r\n";
    // The notes go in through a file and must come back byte for byte in release_notes_html, so
    // whatever escaping publish writes into the reply has to be undone exactly by the updater's
    // own parsing.
    WriteFile(mWork / "notes.html", notes);
    const ProcessResult run = Publish({"--sku",
                                       "DEMO",
                                       "--version",
                                       "2.0.0",
                                       "--installer",
                                       (mWork / "DemoProduct-2.0.0.dmg").string(),
                                       "--url",
                                       InstallerUrl("DemoProduct-2.0.0.dmg"),
                                       "--output",
                                       mSite.Path().string(),
                                       "--name",
                                       "Norvale \"Demo\"",
                                       "--product-page",
                                       "http://example.test/demo",
                                       "--platform-min",
                                       "3.10",
                                       "--platform-max",
                                       "99",
                                       "--platform-display",
                                       "Linux 3.10 and later",
                                       "--release-notes",
                                       (mWork / "notes.html").string()});
    // An ASSERT, so nothing below reads a tree from a failed run. An empty standard error also
    // shows that a small installer prints no progress lines.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The expected list is the whole tree, with folders marked by a trailing slash, so any extra
    // file fails the test, such as a signature for this unsigned release or a leftover temporary
    // file next to the installer.
    EXPECT_EQ(
        FilesUnder(mSite.Path()),
        (std::vector<std::string>{"api/", "api/resources/", "api/resources/soft/", "api/resources/soft/DEMO/",
                                  "api/resources/soft/DEMO/mac/", "api/resources/soft/DEMO/mac/latest",
                                  "downloads/", "downloads/DemoProduct-2.0.0.dmg"}));

    boost::property_tree::ptree properties;
    // ReadBack must succeed before any property is read. ptree's get<std::string> throws when a
    // key is absent, and gtest then reports the throw as a failure of this test.
    ASSERT_TRUE(ReadBack(properties));
    EXPECT_EQ(properties.get<std::string>("release_notes_html"), notes);
    EXPECT_EQ(properties.get<std::string>("resources_site_link"), "http://example.test/demo");

    ProductDescription description;
    // The factory turns the raw properties into the description the updater acts on, for SKU DEMO
    // of type "soft". Each check after it confirms that one publish option reached its own field.
    ASSERT_TRUE(ProductDescriptionFactory().Create("DEMO", "soft", "0.0", properties, description));
    EXPECT_EQ(description.name, "Norvale \"Demo\"");
    EXPECT_EQ(description.latestVersion, "2.0.0");
    EXPECT_EQ(description.downloadURL, InstallerUrl("DemoProduct-2.0.0.dmg"));
    EXPECT_EQ(description.productPageURL, "http://example.test/demo");
    EXPECT_EQ(description.platformMinVersion, "3.10");
    EXPECT_EQ(description.platformMaxVersion, "99");
    EXPECT_EQ(description.platformDisplayVersion, "Linux 3.10 and later");
    // 300000 is the size SetUp wrote. The checksum is compared with the MD5 of the work copy, so
    // the served copy must hold exactly the source's bytes.
    EXPECT_EQ(description.installerSize, 300000u);
    EXPECT_EQ(description.installerChecksum, Md5Sum(mWork / "DemoProduct-2.0.0.dmg"));
    EXPECT_TRUE(description.IsOsSupported());
}

TEST_F(PublishedTree, UpdateManagerAddsTheReleaseAndDownloadsAndVerifiesTheInstaller)
{
    const ProcessResult run = Publish(
        {"--sku", "DEMO", "--version", "2.0.0", "--installer", (mWork / "DemoProduct-2.0.0.dmg").string(),
         "--url", InstallerUrl("DemoProduct-2.0.0.dmg"), "--output", mSite.Path().string()});
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    // Server() points the updater at the same nginx that serves the tree, so everything it learns
    // comes from the published files.
    UpdateManager manager("", Server(), UpdateManager::kNativePlatform);
    ASSERT_TRUE(manager.SetDownloadDirectory((mHome / "Downloads/").string()));
    const ProductKey key{"DEMO", ProductType::kSoft};
    // With "0.0" given for the product, the published 2.0.0 must show as kUpdateNeeded before any
    // download starts.
    manager.AddProduct(key, "0.0");
    const ProductModel& product = manager.GetProduct(key);
    ASSERT_EQ(product.installer.GetStatus(), kUpdateNeeded);
    // The release had no --name, so the name the updater shows is the SKU itself.
    EXPECT_EQ(product.description.name, "DEMO") << "the name defaults to the SKU";
    EXPECT_EQ(product.description.installerSize, 300000u);
    EXPECT_EQ(product.description.installerChecksum, Md5Sum(mWork / "DemoProduct-2.0.0.dmg"));

    // The URL leads to the copy in the tree, whose bytes pass the updater's
    // own size and MD5 check.
    ASSERT_TRUE(manager.LaunchDownload(key, true));
    // Polls until the installer reaches the available state or either error state, calling
    // ProcessState before each status read. Because an error also ends the wait, a failed download
    // stops the wait early instead of running out the full 60 seconds, and the EXPECT after it
    // then shows which state was reached.
    ASSERT_TRUE(testsupport::WaitFor(
        [&]
        {
            manager.ProcessState();
            const UpdateStatus status = product.installer.GetStatus();
            return status == kInstallerAvailable || status == kDownloadError || status == kError;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(product.installer.GetStatus(), kInstallerAvailable);
    // The file the updater downloaded and accepted has the source installer's bytes, so the URL,
    // size and MD5 in the reply all agree with the copy.
    EXPECT_EQ(ReadFile(product.installer.GetFile()), ReadFile(mWork / "DemoProduct-2.0.0.dmg"));
}

TEST_F(PublishedTree, ANewReleaseReplacesTheLatestAndKeepsAnInstallerAlreadyInPlace)
{
    // Publishes an installer under its own file name. The URL is built from that name, so when the
    // served copy is published later, the URL points at the very file being published.
    const auto publish = [&](const std::string& version, const fs::path& installer)
    {
        const std::string file = installer.filename().string();
        return Publish({"--sku", "DEMO", "--version", version, "--installer", installer.string(), "--url",
                        InstallerUrl(file), "--output", mSite.Path().string()});
    };
    ASSERT_EQ(publish("2.0.0", mWork / "DemoProduct-2.0.0.dmg").exitStatus, 0);

    // A second installer of 1000 bytes with another seed, so both its size and its checksum differ
    // from those of 2.0.0.
    WriteFile(mWork / "DemoProduct-2.1.0.dmg", testsupport::PatternBytes(1000, 9));
    ProcessResult run = publish("2.1.0", mWork / "DemoProduct-2.1.0.dmg");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    boost::property_tree::ptree properties;
    ASSERT_TRUE(ReadBack(properties));
    EXPECT_EQ(properties.get<std::string>("version"), "2.1.0");
    EXPECT_EQ(properties.get<std::string>("size"), "1000");
    EXPECT_TRUE(fs::exists(mSite / "downloads/DemoProduct-2.0.0.dmg")) << "earlier installers stay served";

    // Publishing the copy that is already in the tree must not empty it.
    run = publish("2.1.0", mSite / "downloads/DemoProduct-2.1.0.dmg");
    // Here the source and the destination are the same path. The file must still hold its 1000
    // patterned bytes afterwards, which a copy that opened the destination for writing before
    // reading the source would not leave.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(ReadFile(mSite / "downloads/DemoProduct-2.1.0.dmg"), testsupport::PatternBytes(1000, 9));
    ASSERT_TRUE(ReadBack(properties));
    // The reply's checksum is compared with the work copy, which has the same bytes, so digesting
    // the served file in place must give the same MD5.
    EXPECT_EQ(properties.get<std::string>("checksum"), Md5Sum(mWork / "DemoProduct-2.1.0.dmg"));
    // Nothing half-written is left beside the files.
    EXPECT_EQ(FilesUnder(mSite / "downloads"),
              (std::vector<std::string>{"DemoProduct-2.0.0.dmg", "DemoProduct-2.1.0.dmg"}));
}

TEST_F(PublishedTree, ASignedReleaseCarriesItsSignatureInTheReplyAndBesideTheInstaller)
{
    // A key pair named vendor in the work folder, made without a password; the tests of locked
    // keys pass kPassword instead.
    const MinisignKeyPair keys = MakeMinisignKeyPair(mWork.Path(), "vendor");
    ProcessResult run = Publish(
        ReleaseOptions({"--secret-key", keys.secretKey.string(), "--public-key", keys.publicKey.string()}));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Publish reports the id of the key it signed with, and that id must equal the one the key
    // pair helper read from minisign's key.
    EXPECT_NE(run.out.find("signed by the key " + keys.keyId), std::string::npos) << run.out;
    // A signed release adds one .minisig file beside the installer and nothing else in downloads.
    EXPECT_EQ(FilesUnder(mSite / "downloads"),
              (std::vector<std::string>{"DemoProduct-2.0.0.dmg", "DemoProduct-2.0.0.dmg.minisig"}));

    // The served copy verifies with minisign, in the prehashed form, and the
    // trusted comment names the file as minisign -S would.
    const fs::path served = mSite / "downloads/DemoProduct-2.0.0.dmg";
    const ProcessResult verified = MinisignVerify(keys, served, served.string() + ".minisig", true);
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;
    // The trusted comment holds key:value fields separated by tabs. The search includes the
    // leading tab and the closing newline, so a field cannot match inside a longer one; for
    // example, "version:2.0.0\n" would not match "version:2.0.01".
    EXPECT_NE(verified.out.find("\tfile:DemoProduct-2.0.0.dmg\thashed\tsku:DEMO\tversion:2.0.0\n"),
              std::string::npos)
        << verified.out;

    // The reply carries the same text, read back through the updater's parsing.
    boost::property_tree::ptree properties;
    ASSERT_TRUE(ReadBack(properties));
    // The reply's signature property holds the whole text of the installer's .minisig file, so a
    // client has the signature without fetching a second file.
    EXPECT_EQ(Property(properties, "signature"), ReadFile(served.string() + ".minisig"));

    // The reply is signed as served, for its SKU and version, for 90 days.
    const fs::path latest = mSite / "api/resources/soft/DEMO/mac/latest";
    const ProcessResult reply = MinisignVerify(keys, latest, latest.string() + ".minisig", true);
    EXPECT_EQ(reply.exitStatus, 0) << reply.err;
    // The reply's own signature adds an expires field after the version. The number right after
    // "expires:" is read with atoll, which stops at the first non-digit, such as the tab or
    // newline that follows it.
    const std::string fields = "\tfile:latest\thashed\tsku:DEMO\tversion:2.0.0\texpires:";
    const std::string::size_type at = reply.out.find(fields);
    ASSERT_NE(at, std::string::npos) << reply.out;
    const long long expires = std::atoll(reply.out.c_str() + at + fields.size());
    // 90 days is 90 × 24 × 60 × 60 = 7,776,000 seconds. The 600-second slack allows ten minutes
    // between publish reading the clock and this line, so a slow machine still passes while an
    // expiry off by even a day fails.
    const long long inNinetyDays = static_cast<long long>(std::time(nullptr)) + 90LL * 24 * 60 * 60;
    EXPECT_LE(std::llabs(expires - inNinetyDays), 600) << reply.out;
    // Signing only adds a signature. The MD5 checksum the updater already checks stays in the
    // reply unchanged.
    EXPECT_EQ(Property(properties, "checksum"), Md5Sum(served)) << "the MD5 check stays as it was";

    // Published again unsigned, the release keeps no signature of the earlier one.
    run = Publish(ReleaseOptions({}));
    // Publishing again without a key must remove both earlier .minisig files, the installer's and
    // the reply's. The reply is rewritten, so a kept signature would no longer match it.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(FilesUnder(mSite / "downloads"), (std::vector<std::string>{"DemoProduct-2.0.0.dmg"}));
    EXPECT_FALSE(fs::exists(latest.string() + ".minisig")) << "no signature of the earlier reply stays";
    ASSERT_TRUE(ReadBack(properties));
    EXPECT_EQ(Property(properties, "signature"), "<none>");
}

// --refresh signs the published reply again, byte for byte as it is, with a
// new expiry; it takes nothing that describes a release, and needs one.
TEST_F(PublishedTree, ARefreshSignsThePublishedReplyAgainWithANewExpiry)
{
    // A refresh is given only the SKU, the output folder and the key; it has no version, installer
    // or URL.
    const MinisignKeyPair keys = MakeMinisignKeyPair(mWork.Path(), "vendor");
    const std::vector<std::string> refresh = {"--refresh",
                                              "--sku",
                                              "DEMO",
                                              "--output",
                                              mSite.Path().string(),
                                              "--secret-key",
                                              keys.secretKey.string()};
    ProcessResult run = Publish(refresh);
    // With nothing published yet, the refresh is refused with status 1 and names the SKU it looked
    // for.
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("there is no published reply of DEMO to refresh"), std::string::npos) << run.err;

    // "--expires-in 1" sets one day, so the 30-day refresh below shows that the expiry is replaced
    // and not kept.
    run = Publish(ReleaseOptions({"--secret-key", keys.secretKey.string(), "--expires-in", "1"}));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const fs::path latest = mSite / "api/resources/soft/DEMO/mac/latest";
    // Saved so the bytes of the reply can be compared after the refresh.
    const std::string reply = ReadFile(latest);

    std::vector<std::string> withVersion = refresh;
    withVersion.insert(withVersion.end(), {"--version", "3.0.0"});
    run = Publish(withVersion);
    // --version together with --refresh is a command-line misuse and gets status 2, unlike the
    // status 1 of a refresh that had nothing to refresh.
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_NE(run.err.find("--refresh re-signs the published reply as it is: --version does not go with it"),
              std::string::npos)
        << run.err;

    std::vector<std::string> thirtyDays = refresh;
    thirtyDays.insert(thirtyDays.end(), {"--expires-in", "30"});
    run = Publish(thirtyDays);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The refresh was given no version, so the version in this line can only come from the reply
    // already published.
    EXPECT_NE(run.out.find("Signed the reply of DEMO 2.0.0 again"), std::string::npos) << run.out;
    EXPECT_EQ(ReadFile(latest), reply) << "the reply itself is not touched";
    const ProcessResult verified = MinisignVerify(keys, latest, latest.string() + ".minisig", true);
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;
    // Only the sku, version and expires fields are searched here, starting from the tab before
    // sku.
    const std::string fields = "\tsku:DEMO\tversion:2.0.0\texpires:";
    const std::string::size_type at = verified.out.find(fields);
    ASSERT_NE(at, std::string::npos) << verified.out;
    const long long expires = std::atoll(verified.out.c_str() + at + fields.size());
    // 30 days is 2,592,000 seconds, with the same ten minutes of slack as the release's 90 days.
    const long long inThirtyDays = static_cast<long long>(std::time(nullptr)) + 30LL * 24 * 60 * 60;
    EXPECT_LE(std::llabs(expires - inThirtyDays), 600) << verified.out;
}

// A release goes out to a share of machines, then the share changes (halted
// at 0 %, then on a schedule) without a new build: only the reply changes,
// signed again, and the updater's reading and verify see each rollout.
TEST_F(PublishedTree, ARolloutIsPublishedAndChangedByARefreshThatSignsTheReplyAgain)
{
    const MinisignKeyPair keys = MakeMinisignKeyPair(mWork.Path(), "vendor");
    const fs::path latest = mSite / "api/resources/soft/DEMO/mac/latest";
    const fs::path installer = mSite / "downloads/DemoProduct-2.0.0.dmg";
    // What the updater reads of the served reply, and what verify says of the tree.
    const auto rolloutRead = [&]() -> std::string
    {
        boost::property_tree::ptree properties;
        ProductDescription description;
        if (!ReadBack(properties) ||
            !ProductDescriptionFactory().Create("DEMO", "soft", "", properties, description))
            return "<unreadable>";
        return description.rollout ? description.rollout->Json() : "<none>";
    };
    // Given the public key, verify checks the signatures as well as the rollout, and the expected
    // output ends in ", signed by ".
    const auto verify = [&]() {
        return Publish({"verify", mSite.Path().string(), "--public-key", keys.publicKey.string()});
    };
    // Checks the reply's signature with minisign directly, independently of publish's own verify.
    const auto signatureHolds = [&]()
    { return MinisignVerify(keys, latest, latest.string() + ".minisig", true).exitStatus == 0; };

    ProcessResult run = Publish(ReleaseOptions({"--secret-key", keys.secretKey.string(), "--rollout", "30"}));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Newlines on both sides make "rollout: 30 %" a whole line of the summary, not part of a
    // longer one.
    EXPECT_NE(run.out.find("\nrollout: 30 %\n"), std::string::npos) << run.out;
    // The JSON must match exactly, including the space after the colon, since that is the form the
    // updater's reading gives back.
    EXPECT_EQ(rolloutRead(), "{\"percent\": 30}");
    EXPECT_TRUE(signatureHolds());
    ProcessResult verified = verify();
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;
    EXPECT_NE(verified.out.find(", rollout 30 %, signed by "), std::string::npos) << verified.out;
    // Saved so that after all the refreshes below the installer and its signature can be shown to
    // be unchanged.
    const std::string installerBytes = ReadFile(installer);
    const std::string installerSignature = ReadFile(installer.string() + ".minisig");

    const std::vector<std::string> refresh = {"--refresh",
                                              "--sku",
                                              "DEMO",
                                              "--output",
                                              mSite.Path().string(),
                                              "--secret-key",
                                              keys.secretKey.string()};
    // Appends `more` to the fixed refresh arguments, so each step below gives only the option it
    // changes.
    const auto refreshWith = [&](const std::vector<std::string>& more)
    {
        std::vector<std::string> arguments = refresh;
        arguments.insert(arguments.end(), more.begin(), more.end());
        return Publish(arguments);
    };
    // Halted: no machine takes it from now on.
    run = refreshWith({"--rollout", "0"});
    // The rollout is part of the reply, so setting it to 0 changes the reply's bytes and needs a
    // new signature, which signatureHolds checks.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("\nrollout: 0 %\n"), std::string::npos) << run.out;
    EXPECT_EQ(rolloutRead(), "{\"percent\": 0}");
    EXPECT_TRUE(signatureHolds()) << "the changed reply is signed again";
    verified = verify();
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;
    EXPECT_NE(verified.out.find(", rollout 0 %, signed by "), std::string::npos) << verified.out;

    // A refresh without a rollout keeps the one published.
    const std::string halted = ReadFile(latest);
    run = refreshWith({});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // A refresh with no rollout option leaves the reply byte for byte as it was, still carrying
    // the halted 0 %.
    EXPECT_EQ(ReadFile(latest), halted);

    // A schedule from now over ten days: 0 % today.
    run = refreshWith({"--rollout-days", "10"});
    // --rollout-days 10 replaces the percentage with a schedule that starts at the time of the
    // refresh.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string schedule = rolloutRead();
    const std::string prefix = "{\"start\": ";
    // rfind with position 0 can only match at the very start, so comparing its result with 0 tests
    // that the JSON begins with the prefix.
    ASSERT_EQ(schedule.rfind(prefix, 0), 0u) << schedule;
    // The start is a Unix time that must lie within 600 seconds of now; for example, a start 12
    // seconds ago gives a difference of 12.
    EXPECT_LE(
        std::llabs(std::atoll(schedule.c_str() + prefix.size()) - static_cast<long long>(std::time(nullptr))),
        600)
        << schedule;
    EXPECT_NE(schedule.find(", \"days\": 10}"), std::string::npos) << schedule;
    EXPECT_TRUE(signatureHolds());
    verified = verify();
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;
    // Verify reports the share the schedule gives at this moment, which is 0 % on its first day.
    EXPECT_NE(verified.out.find(" over 10 days, 0 % now, signed by "), std::string::npos) << verified.out;

    // Refused: the reply and its signature stay.
    const std::string scheduled = ReadFile(latest);
    const std::string scheduledSignature = ReadFile(latest.string() + ".minisig");
    run = refreshWith({"--rollout", "150"});
    // 0 and 30 were accepted; 150 is refused with status 1, and the message gives the allowed
    // range and quotes the value as given.
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("--rollout \"150\" is not a percentage from 0 to 100"), std::string::npos)
        << run.err;
    // Both files keep their bytes, so a refused refresh writes neither the reply nor its
    // signature.
    EXPECT_EQ(ReadFile(latest), scheduled);
    EXPECT_EQ(ReadFile(latest.string() + ".minisig"), scheduledSignature);

    // Three refreshes later, the installer and its signature are still those of the first publish.
    EXPECT_EQ(ReadFile(installer), installerBytes) << "the installer is not rebuilt";
    EXPECT_EQ(ReadFile(installer.string() + ".minisig"), installerSignature);
}

// A rollout that is not publish's own form in the reply is refused by verify
// with what is wrong.
TEST_F(PublishedTree, VerifyRefusesAReplyWithAnUnusableRollout)
{
    // An unsigned release, so the verify below can only fail because of the rollout.
    ProcessResult run = Publish(ReleaseOptions({"--rollout", "40"}));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const fs::path latest = mSite / "api/resources/soft/DEMO/mac/latest";
    std::string reply = ReadFile(latest);
    // Finds the rollout publish wrote and replaces it with one that has both a percentage and
    // days, a form publish itself never writes.
    const std::string::size_type at = reply.find("{\"percent\": 40}");
    ASSERT_NE(at, std::string::npos) << reply;
    reply.replace(at, 16, "{\"percent\": 40, \"days\": 3}");
    WriteFile(latest, reply);
    // Verify runs without a public key, and standard error must be exactly that one line for DEMO.
    run = Publish({"verify", mSite.Path().string()});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "DEMO: \"rollout\" has both a \"percent\" and a schedule\n");
}

TEST_F(PublishedTree, ASignatureMadeByMinisignIsCheckedAndPublishedAsItIs)
{
    const MinisignKeyPair keys = MakeMinisignKeyPair(mWork.Path(), "vendor");
    // The same site is published twice, first with a prehashed signature and then with a legacy
    // one, and each time the published text must be minisign's own.
    for (const bool legacy : {false, true})
    {
        const fs::path signature = mWork / (legacy ? "legacy.minisig" : "prehashed.minisig");
        const std::string text = testsupport::MinisignSign(
            keys, mWork / "DemoProduct-2.0.0.dmg", signature,
            "file:DemoProduct-2.0.0.dmg\tsku:DEMO\tversion:2.0.0\tby:the release job", legacy);
        const ProcessResult run = Publish(
            ReleaseOptions({"--signature", signature.string(), "--public-key", keys.publicKey.string()}));
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        // The signature file beside the served installer equals the text minisign produced, so
        // publish copies a given signature without rewriting it.
        EXPECT_EQ(ReadFile(mSite / "downloads/DemoProduct-2.0.0.dmg.minisig"), text);
        boost::property_tree::ptree properties;
        ASSERT_TRUE(ReadBack(properties));
        EXPECT_EQ(Property(properties, "signature"), text);
    }
}

// minisign locks a key with scrypt at 1 GiB, so each unlocking takes seconds:
// one key serves the wrong and the right password.
TEST_F(PublishedTree, ALockedMinisignKeySignsWithItsPasswordAndAWrongOneWritesNothing)
{
    // This key is locked with kPassword, and each unlocking costs seconds, so both cases share one
    // key.
    const MinisignKeyPair keys = MakeMinisignKeyPair(mWork.Path(), "vendor", kPassword);
    const std::vector<std::string> options = ReleaseOptions({"--secret-key", keys.secretKey.string()});
    // The password is given through the environment, deliberately wrong.
    ProcessResult run = Publish(options, {"UPDATER_SIGNING_PASSWORD=not the password"});
    EXPECT_EQ(run.exitStatus, 1);
    // The message names the key file by its full path and says the password was wrong.
    EXPECT_NE(run.err.find("publish: the secret key file \"" + keys.secretKey.string() +
                           "\": wrong password for the secret key"),
              std::string::npos)
        << run.err;
    // An empty list means publish created nothing in the site, not even folders, when the key
    // could not be unlocked.
    EXPECT_EQ(FilesUnder(mSite.Path()), std::vector<std::string>{}) << "a refused key wrote something";

    // The same options with the right password succeed, and the installer's signature then
    // verifies with minisign.
    run = Publish(options, {std::string("UPDATER_SIGNING_PASSWORD=") + kPassword});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const fs::path served = mSite / "downloads/DemoProduct-2.0.0.dmg";
    const ProcessResult verified = MinisignVerify(keys, served, served.string() + ".minisig", true);
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;
}

TEST_F(PublishedTree, WithoutThePasswordVariableThePasswordIsTypedOnTheTerminalUnseen)
{
    const MinisignKeyPair keys = MakeMinisignKeyPair(mWork.Path(), "vendor", kPassword);
    // The complete command line of publish, so it can be run under setsid and on a terminal
    // instead of through Publish.
    const std::vector<std::string> argv =
        PublishCommand(ReleaseOptions({"--secret-key", keys.secretKey.string()}));

    // Neither the variable nor a terminal (a session of its own has none):
    // refused with what to do.
    std::vector<std::string> detached = {"/usr/bin/setsid", "--wait"};
    // setsid starts publish in a new session, which has no controlling terminal, and --wait makes
    // setsid wait for it and return its exit status. The list passed with the command names the
    // password variable, which this run goes without, as the prompt test below does too.
    detached.insert(detached.end(), argv.begin(), argv.end());
    const ProcessResult run = RunProcess(detached, {"UPDATER_SIGNING_PASSWORD"});
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_NE(run.err.find("locked by a password: set UPDATER_SIGNING_PASSWORD or run publish on a terminal"),
              std::string::npos)
        << run.err;
    // The refusal happens before anything is written to the site.
    EXPECT_EQ(FilesUnder(mSite.Path()), std::vector<std::string>{});

    // Publish runs on a terminal with the password variable withheld, and the password is typed
    // only after the prompt that names the key file.
    const TerminalRun typed = RunOnTerminal(argv, {"UPDATER_SIGNING_PASSWORD"},
                                            "Password for the secret key " + keys.secretKey.string() + ": ",
                                            std::string(kPassword) + "\n");
    ASSERT_EQ(typed.exitStatus, 0) << typed.transcript;
    EXPECT_NE(typed.transcript.find("Password for the secret key "), std::string::npos) << typed.transcript;
    // The password must not appear in the transcript, so the terminal did not echo it back while
    // it was typed.
    EXPECT_EQ(typed.transcript.find(kPassword), std::string::npos) << "echoed: " << typed.transcript;
    EXPECT_NE(typed.transcript.find("Published DEMO 2.0.0"), std::string::npos) << typed.transcript;
    const fs::path served = mSite / "downloads/DemoProduct-2.0.0.dmg";
    const ProcessResult verified = MinisignVerify(keys, served, served.string() + ".minisig", true);
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;
}

TEST_F(PublishedTree, KeygenMakesAPasswordLockedKeyPairThatMinisignAndPublishBothUse)
{
    const fs::path secretKey = mWork / "vendor.key";
    const fs::path publicKey = mWork / "vendor.pub";
    const std::vector<std::string> keygen =
        PublishCommand({"keygen", "--secret-key", secretKey.string(), "--public-key", publicKey.string()});

    // Typed twice, unseen; two different passwords make nothing.
    TerminalRun typed = RunOnTerminal(keygen, {"UPDATER_SIGNING_PASSWORD"},
                                      "Password for the new secret key: ", "one\ntwo\n");
    // The two passwords typed differ, so keygen fails with status 1 and leaves neither key file
    // behind.
    EXPECT_EQ(typed.exitStatus, 1) << typed.transcript;
    EXPECT_NE(typed.transcript.find("the two passwords differ"), std::string::npos) << typed.transcript;
    EXPECT_FALSE(fs::exists(secretKey));
    EXPECT_FALSE(fs::exists(publicKey));

    // This time the same password is typed twice.
    typed =
        RunOnTerminal(keygen, {"UPDATER_SIGNING_PASSWORD"},
                      "Password for the new secret key: ", std::string(kPassword) + "\n" + kPassword + "\n");
    ASSERT_EQ(typed.exitStatus, 0) << typed.transcript;
    EXPECT_EQ(typed.transcript.find(kPassword), std::string::npos) << "echoed: " << typed.transcript;
    // The mask 0077 keeps only the group and other bits, so any of them set fails; for example,
    // mode 0644 gives 0644 & 0077 = 0044.
    EXPECT_EQ(fs::status(secretKey).permissions() & 0077, 0) << "the secret key is readable by others";
    // Saved to show that the second keygen below changes neither file.
    const std::string secretText = ReadFile(secretKey);
    const std::string publicText = ReadFile(publicKey);

    // minisign signs with the key when given the password, and checks with
    // the public key.
    WriteFile(mWork / "file", "signed by minisign");
    // minisign -S reads the password from its standard input here, so the key file and its
    // password lock must be in minisign's own format.
    const ProcessResult minisigned = testsupport::RunProcessWithInput(
        {"/usr/bin/minisign", "-S", "-s", secretKey.string(), "-m", (mWork / "file").string()},
        std::string(kPassword) + "\n");
    ASSERT_EQ(minisigned.exitStatus, 0) << minisigned.err;
    // The pair is built from keygen's own files; the verify calls use its public key.
    const MinisignKeyPair keys{publicKey, secretKey, ""};
    ProcessResult verified =
        MinisignVerify(keys, mWork / "file", (mWork / "file").string() + ".minisig", true);
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;

    // publish signs a release with it.
    const ProcessResult run =
        Publish(ReleaseOptions({"--secret-key", secretKey.string(), "--public-key", publicKey.string()}),
                {std::string("UPDATER_SIGNING_PASSWORD=") + kPassword});
    // Publish unlocks the same key through the environment variable, and its installer signature
    // verifies with minisign.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const fs::path served = mSite / "downloads/DemoProduct-2.0.0.dmg";
    verified = MinisignVerify(keys, served, served.string() + ".minisig", true);
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;

    // A key pair is never replaced.
    const ProcessResult again = Publish(
        {"keygen", "--secret-key", secretKey.string(), "--public-key", (mWork / "other.pub").string()},
        {std::string("UPDATER_SIGNING_PASSWORD=") + kPassword});
    // keygen is refused when the secret key exists, even though the public key path is new. Both
    // old files keep their bytes and the new public key path is never created, so no mismatched
    // half pair is left.
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_NE(again.err.find("it exists already"), std::string::npos) << again.err;
    EXPECT_EQ(ReadFile(secretKey), secretText);
    EXPECT_EQ(ReadFile(publicKey), publicText);
    EXPECT_FALSE(fs::exists(mWork / "other.pub"));
}

TEST_F(PublishedTree, APackageIsPublishedInASignedDiskImageOfItsOwn)
{
    const MinisignKeyPair keys = MakeMinisignKeyPair(mWork.Path(), "vendor");
    const std::string package = testsupport::PatternBytes(50000, 4);
    WriteFile(mWork / "DemoProduct.pkg", package);
    // TMPDIR points into the work folder, so the scratch folder the image is built in can be
    // checked afterwards.
    fs::create_directories(mWork / "tmp");
    // With --package instead of --installer, publish builds the disk image itself and names it
    // after the URL's file.
    const ProcessResult run =
        Publish({"--sku", "DEMO", "--version", "2.0.0", "--package", (mWork / "DemoProduct.pkg").string(),
                 "--secret-key", keys.secretKey.string(), "--url", InstallerUrl("DemoProduct-2.0.0.dmg"),
                 "--output", mSite.Path().string()},
                {"TMPDIR=" + (mWork / "tmp").string()});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The scratch folder is empty again after the run.
    EXPECT_EQ(FilesUnder(mWork / "tmp"), std::vector<std::string>{}) << "the image's scratch folder stayed";
    // Only the image and its signature are served; the package itself is not put in downloads.
    EXPECT_EQ(FilesUnder(mSite / "downloads"),
              (std::vector<std::string>{"DemoProduct-2.0.0.dmg", "DemoProduct-2.0.0.dmg.minisig"}));
    const fs::path image = mSite / "downloads/DemoProduct-2.0.0.dmg";
    ProcessResult verified = MinisignVerify(keys, image, image.string() + ".minisig", true);
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;

    // Unpacked by squashfs-tools: the package and its signature at the top
    // level, and nothing else.
    const ProcessResult unpacked = RunProcess(
        {"/usr/bin/unsquashfs", "-no-progress", "-d", (mWork / "unpacked").string(), image.string()});
    // unsquashfs must be able to read the image; -d unpacks it into a folder that can be listed.
    ASSERT_EQ(unpacked.exitStatus, 0) << unpacked.err;
    EXPECT_EQ(FilesUnder(mWork / "unpacked"),
              (std::vector<std::string>{"DemoProduct.pkg", "DemoProduct.pkg.minisig"}));
    EXPECT_EQ(ReadFile(mWork / "unpacked/DemoProduct.pkg"), package);
    verified = MinisignVerify(keys, mWork / "unpacked/DemoProduct.pkg",
                              mWork / "unpacked/DemoProduct.pkg.minisig", true);
    EXPECT_EQ(verified.exitStatus, 0) << verified.err;
    // The package's own signature carries a size field in its trusted comment; here it is 50000.
    EXPECT_NE(verified.out.find("\tfile:DemoProduct.pkg\thashed\tsku:DEMO\tversion:2.0.0\tsize:" +
                                std::to_string(package.size()) + "\n"),
              std::string::npos)
        << verified.out;

    boost::property_tree::ptree properties;
    ASSERT_TRUE(ReadBack(properties));
    EXPECT_EQ(Property(properties, "signature"), ReadFile(image.string() + ".minisig"));
    // The size and checksum in the reply are those of the image, not of the package inside it.
    EXPECT_EQ(Property(properties, "size"), std::to_string(fs::file_size(image)));
    EXPECT_EQ(Property(properties, "checksum"), Md5Sum(image));
}

TEST_F(PublishedTree, TheSamePackagePublishedAgainLaterGivesTheSameImageAndIsAccepted)
{
    const MinisignKeyPair keys = MakeMinisignKeyPair(mWork.Path(), "vendor");
    WriteFile(mWork / "DemoProduct.pkg", testsupport::PatternBytes(50000, 5));
    const std::vector<std::string> arguments = {"--sku",        "DEMO",
                                                "--version",    "2.0.0",
                                                "--package",    (mWork / "DemoProduct.pkg").string(),
                                                "--secret-key", keys.secretKey.string(),
                                                "--url",        InstallerUrl("DemoProduct-2.0.0.dmg"),
                                                "--output",     mSite.Path().string()};
    const fs::path image = mSite / "downloads/DemoProduct-2.0.0.dmg";

    // The clock reading taken just before the first run.
    const std::time_t firstSecond = std::time(nullptr);
    ProcessResult run = Publish(arguments);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string firstImage = ReadFile(image);
    // A retry comes later: the clock has moved on before the second run.
    while (std::time(nullptr) <= firstSecond + 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // The wait above ends only once the clock reads at least firstSecond + 2; for example, a first
    // run starting at second 1000 means the second run starts no earlier than 1002. Any time the
    // image took from the clock would therefore differ between the two runs.
    run = Publish(arguments);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Compared with == inside EXPECT_TRUE, so a failure does not print the whole image.
    EXPECT_TRUE(ReadFile(image) == firstImage) << "the image's bytes changed";

    // A release step run elsewhere from the same inputs makes the same image.
    TempDir otherSite;
    std::vector<std::string> elsewhere = arguments;
    // The last argument is the value of --output, so replacing it moves only the output folder.
    elsewhere.back() = otherSite.Path().string();
    run = Publish(elsewhere);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The image built into another site is byte for byte the same, so the output path does not
    // enter the image.
    EXPECT_TRUE(ReadFile(otherSite / "downloads/DemoProduct-2.0.0.dmg") == firstImage);
}

// A signed release published into WORK/site, damaged by `damage`, then
// checked by publish verify with the vendor's public key.
struct TreeDamage
{
    // The case's name, which PrintTo shows.
    const char* what;
    // Receives the root of the work folder; the published tree is its "site" folder.
    std::function<void(const fs::path& work)> damage;
    std::string message; // part of the line on standard error; empty: the tree holds
};

// gtest uses this overload when it prints the parameter, so a failing case is shown by its name
// rather than by the raw bytes of the struct.
void PrintTo(const TreeDamage& damage, std::ostream* out)
{
    *out << damage.what;
}

class PublishVerify : public ::testing::TestWithParam<TreeDamage>
{
};

TEST_P(PublishVerify, ChecksEveryReplyAgainstItsInstallerAndSignatures)
{
    // Each case gets its own work folder, so one case's damage never reaches another.
    const TreeDamage& damage = GetParam();
    TempDir work;
    const MinisignKeyPair vendor = MakeMinisignKeyPair(work.Path(), "vendor");
    WriteFile(work / "Product.dmg", testsupport::PatternBytes(20000, 3));
    WriteFile(work / "Other.dmg", "other product");
    // Two SKUs are published, so a damaged DEMO can be shown not to stop verify from reporting
    // OTHER.
    for (const std::string sku : {"DEMO", "OTHER"})
    {
        const std::string file = sku == "DEMO" ? "Product.dmg" : "Other.dmg";
        // Nothing listens on port 8080. The report line shows that verify relates the URL to
        // downloads/Product.dmg inside the folder instead of fetching it.
        const ProcessResult published =
            Publish({"--sku", sku, "--version", "2.0.0", "--installer", (work / file).string(), "--url",
                     "http://127.0.0.1:8080/downloads/" + file, "--output", (work / "site").string(),
                     "--secret-key", vendor.secretKey.string()});
        ASSERT_EQ(published.exitStatus, 0) << published.err;
    }
    // The damage is done after both releases are published and before verify runs.
    damage.damage(work.Path());

    const ProcessResult run =
        Publish({"verify", (work / "site").string(), "--public-key", vendor.publicKey.string()});
    // An empty message marks the intact tree, which must verify with status 0 and report both
    // SKUs.
    if (damage.message.empty())
    {
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_NE(run.out.find("DEMO 2.0.0: ok, downloads/Product.dmg (20000 bytes, MD5 "), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find(", signed by " + vendor.keyId + ", reply valid until "), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("OTHER 2.0.0: ok"), std::string::npos) << run.out;
        return;
    }
    EXPECT_EQ(run.exitStatus, 1) << run.out;
    // The error line begins with "DEMO: ", and the message need only be part of it.
    EXPECT_NE(run.err.find("DEMO: " + damage.message), std::string::npos) << run.err;
    // The other product's release is still reported as it is.
    EXPECT_NE(run.out.find("OTHER 2.0.0: ok"), std::string::npos) << run.out;
}

void Append(const fs::path& file, const std::string& bytes)
{
    // Rewrites the whole file with the bytes added, which is enough for the 20000-byte installer.
    WriteFile(file, ReadFile(file) + bytes);
}

// Eight cases. InstallerGrown adds one byte, so the size check reports 20000 against 20001;
// InstallerChanged keeps 20000 bytes with another seed, so only the checksum differs. The
// remaining cases remove the installer or the reply's signature, copy OTHER's signatures over
// DEMO's, or edit the reply after it was signed.
INSTANTIATE_TEST_SUITE_P(
    Trees, PublishVerify,
    ::testing::Values(
        TreeDamage{"Intact", [](const fs::path&) {}, ""},
        TreeDamage{"InstallerGrown", [](const fs::path& w) { Append(w / "site/downloads/Product.dmg", "x"); },
                   "the reply gives the size \"20000\", the installer has 20001 bytes"},
        TreeDamage{"InstallerChanged",
                   [](const fs::path& w)
                   { WriteFile(w / "site/downloads/Product.dmg", testsupport::PatternBytes(20000, 4)); },
                   "the reply gives the checksum"},
        TreeDamage{"InstallerMissing",
                   [](const fs::path& w) { fs::remove(w / "site/downloads/Product.dmg"); },
                   "the installer of http://127.0.0.1:8080/downloads/Product.dmg is missing ("},
        TreeDamage{"InstallerSignatureOfAnotherFile",
                   [](const fs::path& w)
                   {
                       // OTHER's installer signature replaces DEMO's, while DEMO's reply still
                       // holds the original text, so the two no longer agree.
                       fs::copy_file(w / "site/downloads/Other.dmg.minisig",
                                     w / "site/downloads/Product.dmg.minisig",
                                     fs::copy_options::overwrite_existing);
                   },
                   "the reply's \"signature\" is not the one in"},
        TreeDamage{"ReplyUnsigned",
                   [](const fs::path& w)
                   { fs::remove(w / "site/api/resources/soft/DEMO/mac/latest.minisig"); },
                   "the reply is not signed: there is no latest.minisig beside latest"},
        TreeDamage{"ReplySignatureOfAnotherProduct",
                   [](const fs::path& w)
                   {
                       // OTHER's reply signature is valid minisign text, but it signs other bytes
                       // than DEMO's reply.
                       fs::copy_file(w / "site/api/resources/soft/OTHER/mac/latest.minisig",
                                     w / "site/api/resources/soft/DEMO/mac/latest.minisig",
                                     fs::copy_options::overwrite_existing);
                   },
                   "the reply's signature: "},
        TreeDamage{"ReplyEditedAfterSigning",
                   [](const fs::path& w)
                   {
                       const fs::path latest = w / "site/api/resources/soft/DEMO/mac/latest";
                       std::string reply = ReadFile(latest);
                       // Exactly the 14 characters of "name": "DEMO" are replaced with text of the
                       // same length, so the reply still parses and only the signature check can
                       // catch the edit.
                       reply.replace(reply.find("\"name\": \"DEMO\""), 14, "\"name\": \"EVIL\"");
                       WriteFile(latest, reply);
                   },
                   "the reply's signature: "}));

TEST(PublishVerifyCommandLine, WithoutAKeySignaturesAreReportedUncheckedAndAnEmptyFolderFails)
{
    TempDir work;
    WriteFile(work / "Product.dmg", "installer");
    ASSERT_EQ(Publish({"--sku", "DEMO", "--version", "2.0.0", "--installer", (work / "Product.dmg").string(),
                       "--url", "http://127.0.0.1:8080/downloads/Product.dmg", "--output",
                       (work / "site").string()})
                  .exitStatus,
              0);
    // Without a public key, verify still checks the size and MD5; 9 is the length of "installer".
    ProcessResult run = Publish({"verify", (work / "site").string()});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find("DEMO 2.0.0: ok, downloads/Product.dmg (9 bytes, MD5 "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(", not signed"), std::string::npos) << run.out;

    fs::create_directories(work / "empty");
    run = Publish({"verify", (work / "empty").string()});
    // A folder with no release fails with status 1; a missing folder argument is a misuse and gets
    // status 2 with a two-line message.
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.err.find("holds no published release"), std::string::npos) << run.err;
    run = Publish({"verify"});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, "publish: verify needs the folder to check\nsee publish verify --help\n");
}

TEST(PublishChoices, ReplaceAndAllowDowngradePublishWhatTheyAreGivenFor)
{
    TempDir work;
    WriteFile(work / "one.dmg", "first bytes");
    WriteFile(work / "two.dmg", "second bytes");
    const auto publish = [&](const std::string& sku, const std::string& version, const std::string& file,
                             const std::vector<std::string>& more)
    {
        // Every release here shares one URL, so each publish writes the same served file,
        // downloads/Product.dmg.
        std::vector<std::string> arguments = {"--sku",       sku,
                                              "--version",   version,
                                              "--installer", (work / file).string(),
                                              "--url",       "http://127.0.0.1:8080/downloads/Product.dmg",
                                              "--output",    (work / "site").string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return Publish(arguments);
    };
    const fs::path served = work / "site/downloads/Product.dmg";
    ASSERT_EQ(publish("DEMO", "2.0.0", "one.dmg", {}).exitStatus, 0);

    // The product's own earlier installer may be replaced by its next release.
    ProcessResult run = publish("DEMO", "2.1.0", "two.dmg", {"--replace"});
    // --replace lets 2.1.0 overwrite a served file that has different bytes.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(ReadFile(served), "second bytes");

    // Going back is a choice that can be made.
    run = publish("DEMO", "2.0.0", "one.dmg", {"--allow-downgrade", "--replace"});
    // Going back from 2.1.0 to 2.0.0 needs --allow-downgrade, and --replace as well, because the
    // served bytes differ.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(ReadFile(served), "first bytes");
    // substr(1) drops kLatest's leading slash, so the path is joined under the site folder; the
    // reply there names 2.0.0 again.
    EXPECT_NE(ReadFile(work / "site" / kLatest.substr(1)).find("\"version\": \"2.0.0\""), std::string::npos);

    // The same version with the same bytes again is no downgrade.
    run = publish("DEMO", "2.0.0", "one.dmg", {});
    // The same version with the bytes already served is accepted without either option.
    EXPECT_EQ(run.exitStatus, 0) << run.err;
}

std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // The next search starts one character after the last match, so overlapping matches all count;
    // for example, "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class PublishProgress : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Just past the size from which the copy reports its progress.
        WriteFile(mWork / "Big.dmg", testsupport::PatternBytes(64 * 1024 * 1024 + 4096, 5));
        WriteFile(mWork / "Small.dmg", testsupport::PatternBytes(1024 * 1024, 5));
    }
    std::vector<std::string> Options(const std::string& file, const std::string& version) const
    {
        // The version is a parameter so a second publish into the same site can be a newer release
        // and is not refused as a downgrade.
        return {"--sku",       "DEMO",
                "--version",   version,
                "--installer", (mWork / file).string(),
                "--url",       "http://127.0.0.1:8080/downloads/" + file,
                "--output",    (mWork / "site").string()};
    }
    TempDir mWork;
};

TEST_F(PublishProgress, ALargeInstallerWritesAFewLinesOfProgressIntoALogAndASmallOneNone)
{
    ProcessResult run = Publish(Options("Small.dmg", "2.0.0"));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The 1 MiB installer prints nothing on standard error.
    EXPECT_EQ(run.err, "");

    run = Publish(Options("Big.dmg", "2.1.0"));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::size_t lines = Occurrences(run.err, "publish: copying and digesting Big.dmg: ");
    // Between two and five progress lines, and since every newline in standard error belongs to
    // one of them, nothing else is printed there.
    EXPECT_GE(lines, 2u) << run.err;
    EXPECT_LE(lines, 5u) << run.err;
    EXPECT_EQ(Occurrences(run.err, "\n"), lines) << "one progress line each, nothing else: " << run.err;
    EXPECT_NE(run.err.find("Big.dmg: 100% (64 of 64 MiB)\n"), std::string::npos) << run.err;
    // When standard error is not a terminal, no line is rewritten with a carriage return.
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
    // The one pass digests what it copies.
    EXPECT_NE(ReadFile(mWork / "site" / kLatest.substr(1)).find(Md5Sum(mWork / "Big.dmg")),
              std::string::npos);
    // The served copy of the large installer has the source's bytes.
    EXPECT_EQ(ReadFile(mWork / "site/downloads/Big.dmg"), ReadFile(mWork / "Big.dmg"));
}

TEST_F(PublishProgress, OnATerminalTheProgressLineIsRewrittenInPlace)
{
    const TerminalRun run = RunOnTerminal(PublishCommand(Options("Big.dmg", "2.0.0")), {}, "\x01", "");
    ASSERT_EQ(run.exitStatus, 0) << run.transcript;
    // On a terminal each update starts with a carriage return and overwrites the line, and at
    // least 10 of them are expected.
    EXPECT_GE(Occurrences(run.transcript, "\rpublish: copying and digesting Big.dmg: "), 10u)
        << run.transcript;
    EXPECT_NE(run.transcript.find("Big.dmg: 100% (64 of 64 MiB)"), std::string::npos) << run.transcript;
    EXPECT_NE(run.transcript.find("Published DEMO 2.0.0"), std::string::npos) << run.transcript;
}

TEST(PublishCommandLine, AnOptionJoinedToItsValueByAnEqualsSignIsTheSameOption)
{
    TempDir work;
    WriteFile(work / "Product.dmg", "installer");
    WriteFile(work / "notes.html", "<p>notes</p>");
    const ProcessResult run =
        Publish({"--sku=DEMO", "--version=2.0.1", "--installer=" + (work / "Product.dmg").string(),
                 "--url=http://127.0.0.1:8080/downloads/Product.dmg", "--output=" + (work / "site").string(),
                 "--name=Demo = Product", "--release-notes=" + (work / "notes.html").string()});
    // Every option is given in its joined form, including the two that take file paths.
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(ReadFile(work / "site" / "downloads" / "Product.dmg"), "installer");
    const std::string reply = ReadFile(work / "site" / kLatest.substr(1));
    EXPECT_NE(reply.find("\"product_sku\": \"DEMO\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"version\": \"2.0.1\""), std::string::npos) << reply;
    // Only the first "=" separates: the value keeps the others.
    EXPECT_NE(reply.find("\"name\": \"Demo = Product\""), std::string::npos) << reply;
    // The release notes file is read through its joined option as well.
    EXPECT_NE(reply.find("<p>notes</p>"), std::string::npos) << reply;
}

TEST(PublishCommandLine, AnOptionWithoutItsValueIsRefused)
{
    TempDir work;
    const ProcessResult run = Publish({"--sku", "DEMO", "--output", (work / "site").string(), "--version"});
    // The final --version has no value, so the run is a misuse with status 2 and two lines on
    // standard error.
    EXPECT_EQ(run.exitStatus, 2);
    // The line that is wrong and where to read more, not the whole help.
    EXPECT_EQ(run.err, "publish: --version needs a value\nsee publish --help\n");
    // The site folder is not created when the command line is refused.
    EXPECT_FALSE(fs::exists(work / "site"));
}

TEST(PublishCommandLine, ReleaseNotesAreReadFromAPipeAsFromAFile)
{
    TempDir work;
    WriteFile(work / "Product.dmg", "installer");
    const auto quoted = [](const std::string& text)
    {
        // Wraps text in single quotes for bash, turning each quote inside into '\''; for example,
        // it's becomes 'it'\''s'.
        std::string out = "'";
        for (const char c : text)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    // exec replaces bash with publish, so the status reported is publish's own.
    std::string command = "exec";
    for (const std::string& argument : PublishCommand(
             {"--sku", "DEMO", "--version", "2.0.1", "--installer", (work / "Product.dmg").string(), "--url",
              "http://127.0.0.1:8080/downloads/Product.dmg", "--output", (work / "site").string()}))
        command += " " + quoted(argument);
    // Process substitution is a bash feature: publish receives the path of a pipe instead of a
    // regular file, which is why the command runs under /bin/bash.
    command += " --release-notes <(printf '<p>piped notes</p>')";
    const ProcessResult run = RunProcess({"/bin/bash", "-c", command});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(ReadFile(work / "site" / kLatest.substr(1)).find("<p>piped notes</p>"), std::string::npos);
}

} // namespace
