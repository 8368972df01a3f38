// Releases signed with the vendor's key, through the real update manager,
// downloader and a real nginx: with a trusted key for the product, only a
// file that the key signed for this product, this version and this file name
// is ever confirmed; everything else ends in a download error with the file
// gone. Keys come from Debian's `minisign -G`.

#include "basictools/Signature.h"
#include "basictools/logger/CLog.h"
#include "basictools/platform/Platform.h"
#include "updatemanager/src/UpdateManager.h"

#include "tests/support/HttpTestServer.h"
#include "tests/support/MinisignTools.h"
#include "tests/support/TestSupport.h"
#include "tests/updatemanager/core/ReleaseSite.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>

using namespace Norvale::UpdateManager;
namespace fs = boost::filesystem;
using testsupport::HttpTestServer;
using testsupport::ReleaseSite;

namespace
{

// Path of the minisign binary: SetUpTestSuite checks that it exists, and MakeKeyPair runs it to
// make every key pair the tests use.
const char kMinisign[] = "/usr/bin/minisign";
// The one product that every test registers and downloads; its SKU "SIGNED" is also the key file's
// name, SIGNED.pub, and part of the reply's path under api/resources/soft/SIGNED.
const ProductKey kKey{"SIGNED", "soft"};

// A key pair made by `minisign -G` without a password.
struct KeyPair
{
    // The .pub file's path, which tests copy into the release key folder as SIGNED.pub or
    // SIGNED.next.pub.
    fs::path publicKey;
    // The .key file's path, which Sign loads to make signatures.
    fs::path secretKey;
};

// Runs minisign -G with -W (no password) and -f (overwrite), writing name.pub and name.key into
// the folder. Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in
// functions that return void; on failure the pair is still returned, and later signing fails with
// its own message.
KeyPair MakeKeyPair(const fs::path& folder, const std::string& name)
{
    // Both paths are fixed before minisign runs, so the caller gets them even if key generation
    // fails.
    KeyPair pair{folder / (name + ".pub"), folder / (name + ".key")};
    const testsupport::ProcessResult made = testsupport::RunProcess(
        {kMinisign, "-G", "-W", "-f", "-p", pair.publicKey.string(), "-s", pair.secretKey.string()});
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    return pair;
}

// What a release's signature names: the served file, the SKU and the version.
std::string Fields(const std::string& file, const std::string& sku, const std::string& version)
{
    // The fields appear tab-separated as key:value in the trusted comment, in the same form the
    // minisign test writes by hand ("file:Signed.dmg\tsku:SIGNED\tversion:2.0.0"). The fixed
    // arguments make every comment built from the same three names identical.
    return Norvale::Signing::ReleaseTrustedComment(file, true, 1700000000, sku, version);
}
// The fields of a correct installer signature. The other key's signature is also made with them,
// so SignedByAnotherKey differs from a good release only in the key.
const std::string kReleaseFields = Fields("Signed.dmg", "SIGNED", "2.0.0");

// Loads the secret key and returns the text of a signature of the file's bytes. The trusted
// comment is signed along with them; the file's own name is not. The password callback sets "no
// password" as its reason and returns false. Keys from MakeKeyPair have no password, so the
// callback matters only if a key needs one, and then loading fails with that reason.
std::string Sign(const KeyPair& pair, const fs::path& file, const std::string& trustedComment)
{
    Norvale::Signing::SecretKey key;
    std::string problem;
    // The comma expression assigns the reason first and then yields false as the lambda's result.
    EXPECT_TRUE(Norvale::Signing::LoadSecretKeyFile(
        pair.secretKey, [](std::string&, std::string& why) { return why = "no password", false; }, key,
        problem))
        << problem;
    Norvale::Signing::SignOptions options;
    options.trustedComment = trustedComment;
    std::string signature;
    EXPECT_TRUE(Norvale::Signing::SignFile(file, key, options, signature, problem)) << problem;
    return signature;
}

// What the reply's signature names: "latest", the SKU, the version and when
// it expires.
std::string ReplyFields(const std::string& sku, const std::string& version, std::time_t expires)
{
    // The reply's fields: those of a file named "latest", plus the expiry in seconds. For example,
    // now + 3600 gives a reply that is valid for an hour, and now - 60 gives one that expired a
    // minute ago.
    return Fields("latest", sku, version) + "\texpires:" + std::to_string(static_cast<long long>(expires));
}

// latest.minisig beside the SIGNED product's reply on the site.
void SignReply(const testsupport::ReleaseSite& site, const KeyPair& pair, const std::string& trustedComment)
{
    // Where ReleaseSite writes the SIGNED reply. The manager looks for latest.minisig beside it,
    // as the "there is no latest.minisig beside it" log line shows.
    const fs::path latest = site.Root() / "api/resources/soft/SIGNED/mac/latest";
    // This signs the reply's current bytes, so it must come after Publish has written the reply;
    // signing first and changing the reply afterwards gives the "bad signature" case.
    testsupport::WriteFile(latest.string() + ".minisig", Sign(pair, latest, trustedComment));
}

// Quotes text as a JSON string so a multi-line signature can sit in the reply. Only newline, tab,
// quote and backslash are escaped; other characters are copied as they are. For example, a\tb
// becomes "a\\tb" with its quotes.
std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

// Launches the product's download and follows it until it ends; false when
// it cannot start or does not end within a minute.
bool DownloadEnds(UpdateManager& manager, const Installer& product)
{
    // Returns false at once when LaunchDownload refuses. Otherwise it polls until the status
    // leaves kDownloadInProgress, and WaitFor's result is false if that has not happened within 60
    // seconds.
    if (!manager.LaunchDownload(kKey, false))
        return false;
    return testsupport::WaitFor(
        [&]
        {
            // Each poll calls ProcessState before reading the status, so the manager gets to
            // advance the transfer between checks.
            manager.ProcessState();
            return product.GetStatus() != kDownloadInProgress;
        },
        std::chrono::seconds(60));
}

// What the server publishes and what the machine trusts, per case.
struct Release
{
    std::string installer;  // the bytes served (their MD5 goes into the reply)
    std::string signature;  // the reply's "signature"; empty leaves it out
    bool installKey = true; // SIGNED.pub in the key folder
    mode_t keyMode = 0644;  // its mode
    bool nextKey = false;   // the other key as SIGNED.next.pub, as during a key rotation
};

// The vendor's signature of the installer with a trusted comment of the case's.
using VendorSigner = std::function<std::string(const std::string& trustedComment)>;

// One row of the parameterised suite: a name, a recipe for what is served and trusted, and the
// expected outcome.
struct SignedCase
{
    const char* name;
    // Makes the release from the signed installer, the vendor's signer and
    // the other key's signature of the same bytes (with the release's fields).
    std::function<Release(const std::string& installer, const VendorSigner& vendor,
                          const std::string& otherSignature)>
        make;
    bool confirmed;     // the download ends in "installer available"
    // Looked up with find in the captured stdout, so any unique piece of the line will do; it is
    // checked in confirmed cases as well as refused ones.
    const char* logged; // a piece of the one line that tells why
};

// gtest calls this to print a parameter in test output, so a failure names the case rather than
// dumping the struct's bytes.
void PrintTo(const SignedCase& c, std::ostream* out)
{
    *out << c.name;
}

// The key pairs are static, made once per test suite and shared by its tests. Each test gets a
// fresh release key folder and home folder. SignedReply and DeltaRelease derive from this fixture
// and reuse its keys and setup, while their tests build their own managers.
class SignedRelease : public ::testing::TestWithParam<SignedCase>
{
protected:
    // Runs once before the suite's first test, so minisign runs twice per suite rather than twice
    // per test.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(fs::exists(kMinisign)) << "minisign is not installed (package minisign)";
        // Raw pointers because the pairs are static and must outlive every test in the suite;
        // TearDownTestSuite deletes them.
        sKeys = new testsupport::TempDir();
        sVendor = new KeyPair(MakeKeyPair(sKeys->Path(), "vendor"));
        sOther = new KeyPair(MakeKeyPair(sKeys->Path(), "other"));
    }
    static void TearDownTestSuite()
    {
        delete sVendor;
        delete sOther;
        delete sKeys;
    }

    // Points the platform's release key folder at a new "keys" folder inside this test's temporary
    // folder, so a key installed by one test is never seen by the next.
    void SetUp() override
    {
        // Info level on the download tag lets the "| info   | Signature of " lines reach stdout,
        // where the test captures them.
        Log()->setLogLevel(LogTag::kDownload, kLogInfo);
        const fs::path keyDir = mKeyDir.Path() / "keys";
        mFacts.Change([&](Norvale::Platform::Facts& facts) { facts.releaseKeyDir = keyDir.string(); });
        fs::create_directory(keyDir);
        // The mode is set explicitly, so the umask does not decide it.
        fs::permissions(keyDir, fs::perms(0755));
    }
    void TearDown() override
    {
        // Destroys the manager before the download log level is set back.
        mManager.reset();
        Log()->setLogLevel(LogTag::kDownload, kLogWarning);
    }

    // The temporary folder that holds both suite key pairs.
    static testsupport::TempDir* sKeys;
    static KeyPair* sVendor;
    static KeyPair* sOther;
    testsupport::ScopedPlatformFacts mFacts;
    // Holds the "keys" folder that SetUp makes the release key folder.
    testsupport::TempDir mKeyDir;
    // Holds the signed installer copies and the Downloads folder.
    testsupport::TempDir mHome;
    // Used only by the parameterised test; the other tests make local managers.
    std::unique_ptr<UpdateManager> mManager;
};

testsupport::TempDir* SignedRelease::sKeys = nullptr;
KeyPair* SignedRelease::sVendor = nullptr;
KeyPair* SignedRelease::sOther = nullptr;

TEST_P(SignedRelease, OnlyWhatTheTrustedKeySignedIsConfirmed)
{
    // 262147 bytes of test pattern, served as Signed.dmg.
    const std::string installer = testsupport::PatternBytes(256 * 1024 + 3);
    // Signatures cover bytes and the trusted comment but not the file name, so a local copy called
    // original.dmg signs for a file served as Signed.dmg.
    const fs::path original = mHome.Path() / "original.dmg";
    testsupport::WriteFile(original, installer);
    // Captures original by reference; it is only called inside make, during this test.
    const VendorSigner vendor = [&](const std::string& comment) { return Sign(*sVendor, original, comment); };
    // The other key's signature is made in every case, even where the case ignores it.
    const Release release = GetParam().make(installer, vendor, Sign(*sOther, original, kReleaseFields));

    // The key folder is the one SetUp set up, and the file is named after the product's SKU.
    const fs::path keyFile = fs::path(Norvale::Platform::Get().releaseKeyDir) / "SIGNED.pub";
    if (release.installKey)
    {
        fs::copy_file(sVendor->publicKey, keyFile);
        // chmod gives the case's mode exactly, whatever mode the copy got; 0666 and 0664 are modes
        // that make the manager refuse a key.
        ASSERT_EQ(chmod(keyFile.c_str(), release.keyMode), 0);
    }
    if (release.nextKey)
    {
        // The other key as SIGNED.next.pub; only the rotation case installs it, and only there is
        // the other key's signature confirmed.
        const fs::path nextKey = keyFile.parent_path() / "SIGNED.next.pub";
        fs::copy_file(sOther->publicKey, nextKey);
        ASSERT_EQ(chmod(nextKey.c_str(), 0644), 0);
    }

    ReleaseSite site;
    ASSERT_TRUE(site.Started()) << site.ErrorLog();
    // An empty signature leaves the "signature" member out of the reply entirely.
    // NoKeyForTheProduct and NoSignatureWhileAKeyExists rely on this.
    site.Publish("SIGNED", "2.0.0", "Signed.dmg", release.installer,
                 release.signature.empty() ? "" : "\"signature\": " + JsonString(release.signature));
    // The vendor signs the reply too, valid for an hour.
    SignReply(site, *sVendor, ReplyFields("SIGNED", "2.0.0", std::time(nullptr) + 3600));

    mManager = std::make_unique<UpdateManager>("", site.Server(), UpdateManager::kNativePlatform);
    mManager->SetDownloadDirectory((mHome.Path() / "Downloads/").string());
    // Installed version "0.0" makes 2.0.0 newer, so the product starts in kUpdateNeeded.
    mManager->AddProduct(kKey, "0.0");
    const Installer& product = mManager->GetProduct(kKey).installer;
    // ASSERT, so a refused reply stops the test here rather than timing out in the download loop.
    ASSERT_EQ(product.GetStatus(), kUpdateNeeded);

    // Capture starts before the launch, so every line that the download logs lands in out.
    testsupport::StdoutCapture capture;
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(testsupport::WaitFor(
        [&]
        {
            mManager->ProcessState();
            return product.GetStatus() != kDownloadInProgress;
        },
        std::chrono::seconds(60)));
    const std::string out = capture.Stop();

    // Checks the case's line whether the download was confirmed or refused.
    EXPECT_NE(out.find(GetParam().logged), std::string::npos) << out;
    if (GetParam().confirmed)
    {
        EXPECT_EQ(product.GetStatus(), kInstallerAvailable) << out;
        // The kept file must hold exactly the served bytes; in every confirmed case these are the
        // untouched installer.
        EXPECT_EQ(testsupport::ReadFile(product.GetFile()), release.installer);
        EXPECT_TRUE(fs::exists(product.GetConfirmFile()));
    }
    else
    {
        EXPECT_EQ(product.GetStatus(), kDownloadError) << out;
        // A refused download must leave neither the installer nor its confirm file behind.
        EXPECT_FALSE(fs::exists(product.GetFile())) << "a refused installer is deleted";
        EXPECT_FALSE(fs::exists(product.GetConfirmFile()));
    }
}

// Flips the lowest bit of the middle byte; for 262147 bytes that is index 131073. The input must
// not be empty. Because the reply carries the MD5 of the served bytes, the checksum still matches,
// and only the signature shows the change.
std::string Tampered(std::string bytes)
{
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    return bytes;
}

// A minisign signature is four lines: the untrusted comment, the signature, the trusted comment
// and the global signature over the signature and the trusted comment. Inserting "edited " after
// the marker changes the trusted comment without updating the global signature. The marker must be
// present.
std::string EditedTrustedComment(std::string signature)
{
    // The third line; the first, "untrusted comment: ...", is not signed.
    const std::string marker = "\ntrusted comment: ";
    signature.insert(signature.find(marker) + marker.size(), "edited ");
    return signature;
}

// The name generator uses each case's name as the gtest name. gtest only accepts letters, digits
// and underscores there, so these names have no spaces, unlike the SCOPED_TRACE names below.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignedRelease,
    ::testing::Values(
        SignedCase{"SignedByTheTrustedKey",
                   [](const std::string& i, const VendorSigner& v, const std::string&) {
                       // Aggregate initialisation leaves the defaults: SIGNED.pub installed with
                       // mode 0644, and no next key.
                       return Release{i, v(kReleaseFields)};
                   },
                   true, "| info   | Signature of "},
        SignedCase{"NoKeyForTheProduct",
                   [](const std::string& i, const VendorSigner&, const std::string&) {
                       // No key for the SKU and no signature: the download is confirmed and logged
                       // as not checked.
                       return Release{i, "", false};
                   },
                   true, "is not signature-checked"},
        // An attacker who controls the reply changes the file and its MD5.
        SignedCase{"ChangedByteWithMatchingChecksum",
                   [](const std::string& i, const VendorSigner& v, const std::string&) {
                       // The changed bytes are served, but the signature is of the unchanged
                       // original.
                       return Release{Tampered(i), v(kReleaseFields)};
                   },
                   false, "| error  | Bad signature for "},
        SignedCase{"SignedByTheNextKeyDuringARotation",
                   [](const std::string& i, const VendorSigner&, const std::string& o) {
                       // Both keys are installed, vendor as SIGNED.pub and other as
                       // SIGNED.next.pub, and the release is signed by the other one.
                       return Release{i, o, true, 0644, true};
                   },
                   true, "| info   | Signature of "},
        SignedCase{"SignedByAnotherKey",
                   [](const std::string& i, const VendorSigner&, const std::string& o) {
                       // Only the vendor key is trusted, so the other key's signature over the
                       // right bytes and fields is refused.
                       return Release{i, o};
                   },
                   false, "| error  | Bad signature for "},
        SignedCase{"EditedTrustedComment",
                   [](const std::string& i, const VendorSigner& v, const std::string&) {
                       // The bytes are right and the key is right, but the trusted comment no
                       // longer matches its global signature.
                       return Release{i, EditedTrustedComment(v(kReleaseFields))};
                   },
                   false, "| error  | Bad signature for "},
        // The vendor's own signature of the same bytes, made for something
        // else: another product, an older version, another file, or for
        // nothing in particular.
        SignedCase{
            "SignedForAnotherProduct",
            [](const std::string& i, const VendorSigner& v, const std::string&) {
                // The log line lists fields as sku, version, file, whatever order they were signed
                // in.
                return Release{i, v(Fields("Signed.dmg", "OTHER", "2.0.0"))};
            },
            false,
            "it is signed for sku:OTHER version:2.0.0 file:Signed.dmg, not for sku:SIGNED version:2.0.0 "
            "file:Signed.dmg"},
        SignedCase{"SignedForAnotherVersion",
                   [](const std::string& i, const VendorSigner& v, const std::string&) {
                       return Release{i, v(Fields("Signed.dmg", "SIGNED", "1.0.0"))};
                   },
                   false, "it is signed for sku:SIGNED version:1.0.0 file:Signed.dmg, not for"},
        SignedCase{"SignedForAnotherFile",
                   [](const std::string& i, const VendorSigner& v, const std::string&) {
                       return Release{i, v(Fields("Other.dmg", "SIGNED", "2.0.0"))};
                   },
                   false, "it is signed for sku:SIGNED version:2.0.0 file:Other.dmg, not for"},
        SignedCase{
            "SignedWithoutProductAndVersion",
            [](const std::string& i, const VendorSigner& v, const std::string&) {
                // A comment without sku and version fields.
                return Release{i, v(Norvale::Signing::DefaultTrustedComment("Signed.dmg", true, 1700000000))};
            },
            false, "its signature does not say which product and version it is for"},
        SignedCase{"SignedWithAFieldTwice",
                   [](const std::string& i, const VendorSigner& v, const std::string&) {
                       // The first sku matches; the added second one alone makes the comment
                       // refused.
                       return Release{i, v(kReleaseFields + "\tsku:OTHER")};
                   },
                   false, "the trusted comment names \"sku\" twice"},
        SignedCase{"NoSignatureWhileAKeyExists",
                   [](const std::string& i, const VendorSigner&, const std::string&) {
                       // A key exists for SIGNED, so a missing signature is refused rather than
                       // skipped.
                       return Release{i, ""};
                   },
                   false, "the release has no signature while SIGNED has a release key"}),

    [](const ::testing::TestParamInfo<SignedCase>& info) { return std::string(info.param.name); });

// The reply itself, with a trusted key for the product: only a reply that the
// key signed for this product and version, and that has not expired, is
// used; otherwise the product has no release and one error line says why.
// An old reply replayed with its own signature (a "freeze") has expired.
class SignedReply : public SignedRelease
{
};

// Each case gets its own site and manager; only the key file is shared, and each case resets its
// mode. The reply is checked within AddProduct: the status is read right after it, with no
// download launched.
TEST_F(SignedReply, OnlyAReplySignedForThisReleaseAndNotExpiredIsUsed)
{
    // Read once, so every expiry in the table is measured from the same instant.
    const std::time_t now = std::time(nullptr);
    const struct
    {
        const char* name;
        // Gets the site and the reply's path; it runs after Publish, so it can sign or change the
        // published reply.
        std::function<void(testsupport::ReleaseSite&, const fs::path& latest)> sign;
        const char* logged; // empty: the reply is used
        // Applied to SIGNED.pub before each case, so a writable mode from one case does not carry
        // into the next.
        mode_t keyMode = 0644;
    } cases[] = {
        {"signed",
         [&](testsupport::ReleaseSite& site, const fs::path&)
         { SignReply(site, *sVendor, ReplyFields("SIGNED", "2.0.0", now + 3600)); },
         ""},
        {"unsigned", [](testsupport::ReleaseSite&, const fs::path&) {},
         "The release information of SIGNED is not signed: there is no latest.minisig beside it"},
        {"expired",
         [&](testsupport::ReleaseSite& site, const fs::path&)
         { SignReply(site, *sVendor, ReplyFields("SIGNED", "2.0.0", now - 60)); },
         "The release information of SIGNED expired on "},
        {"for another product",
         [&](testsupport::ReleaseSite& site, const fs::path&)
         { SignReply(site, *sVendor, ReplyFields("OTHER", "2.0.0", now + 3600)); },
         "The release information of SIGNED is signed for another product (OTHER)"},
        {"for another version",
         [&](testsupport::ReleaseSite& site, const fs::path&)
         { SignReply(site, *sVendor, ReplyFields("SIGNED", "1.0.0", now + 3600)); },
         "The release information of SIGNED is signed for version 1.0.0, not for 2.0.0"},
        {"without an expiry",
         [&](testsupport::ReleaseSite& site, const fs::path&)
         { SignReply(site, *sVendor, Fields("latest", "SIGNED", "2.0.0")); },
         "The release information of SIGNED does not say when it expires"},
        {"changed after it was signed",
         [&](testsupport::ReleaseSite& site, const fs::path& latest)
         {
             // The reply is signed first and a space appended afterwards, so the signature no
             // longer matches the reply's bytes.
             SignReply(site, *sVendor, ReplyFields("SIGNED", "2.0.0", now + 3600));
             testsupport::WriteFile(latest, testsupport::ReadFile(latest) + " ");
         },
         "The release information of SIGNED has a bad signature: "},
        {"by another key",
         [&](testsupport::ReleaseSite& site, const fs::path&)
         { SignReply(site, *sOther, ReplyFields("SIGNED", "2.0.0", now + 3600)); },
         "The release information of SIGNED has a bad signature: "},
        // A key that another user could have put there checks nothing.
        {"with a key file writable by others",
         [&](testsupport::ReleaseSite& site, const fs::path&)
         { SignReply(site, *sVendor, ReplyFields("SIGNED", "2.0.0", now + 3600)); },
         "the release key of SIGNED is not trusted", 0666},
        {"with a key file writable by its group",
         [&](testsupport::ReleaseSite& site, const fs::path&)
         { SignReply(site, *sVendor, ReplyFields("SIGNED", "2.0.0", now + 3600)); },
         "the release key of SIGNED is not trusted", 0664},
    };
    // Copied once before the loop; the loop's chmod sets its mode for each case.
    const fs::path keyFile = fs::path(Norvale::Platform::Get().releaseKeyDir) / "SIGNED.pub";
    fs::copy_file(sVendor->publicKey, keyFile);
    // Info level on the manager's tag makes the "is signed with the key" line of the used case
    // reach stdout.
    Log()->setLogLevel(LogTag::kUpdateManager, kLogInfo);
    const std::string installer = testsupport::PatternBytes(1000);
    const fs::path original = mHome.Path() / "Signed.dmg";
    testsupport::WriteFile(original, installer);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // ASSERT inside the loop ends the whole test at the first case that fails here.
        ASSERT_EQ(chmod(keyFile.c_str(), c.keyMode), 0);
        testsupport::ReleaseSite site;
        ASSERT_TRUE(site.Started()) << site.ErrorLog();
        // The installer signature is valid in every case, so only the reply's signature decides
        // the result.
        site.Publish("SIGNED", "2.0.0", "Signed.dmg", installer,
                     "\"signature\": " + JsonString(Sign(*sVendor, original, kReleaseFields)));
        c.sign(site, site.Root() / "api/resources/soft/SIGNED/mac/latest");

        testsupport::StdoutCapture capture;
        // The manager is made inside the capture, so everything logged by the constructor and by
        // AddProduct is kept.
        UpdateManager manager("", site.Server(), UpdateManager::kNativePlatform);
        manager.SetDownloadDirectory((mHome.Path() / "Downloads/").string());
        manager.AddProduct(kKey, "0.0");
        const UpdateStatus status = manager.GetProduct(kKey).installer.GetStatus();
        const std::string out = capture.Stop();
        // An empty "logged" marks the one case whose reply must be used.
        if (std::string(c.logged).empty())
        {
            EXPECT_EQ(status, kUpdateNeeded) << out;
            EXPECT_NE(out.find("The release information of SIGNED 2.0.0 is signed with the key "),
                      std::string::npos)
                << out;
        }
        else
        {
            // kUnknown and an empty latestVersion mean the reply was dropped altogether.
            EXPECT_EQ(status, kUnknown) << out;
            EXPECT_EQ(manager.GetProduct(kKey).description.latestVersion, "") << out;
            // Every refusal must be an error line naming SIGNED, in addition to the case's own
            // wording.
            EXPECT_NE(out.find(std::string("| error  | The release information of SIGNED ")),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        }
    }
    Log()->setLogLevel(LogTag::kUpdateManager, kLogWarning);
}

// The reply and its signature are one answer, over within one deadline
// (30 s): a server that sends each of them in 25 s has the release refused
// for want of its signature at 30 s, not used at 50 s.
TEST_F(SignedReply, TheReplyAndItsSignatureAreOverWithinOneDeadline)
{
    // The key goes into the key folder that SetUp made; the reply and its signature are still
    // produced by ReleaseSite.
    const fs::path keyFile = fs::path(Norvale::Platform::Get().releaseKeyDir) / "SIGNED.pub";
    fs::copy_file(sVendor->publicKey, keyFile);
    const std::string installer = testsupport::PatternBytes(1000);
    const fs::path original = mHome.Path() / "Signed.dmg";
    testsupport::WriteFile(original, installer);
    // The site makes the reply and its genuine signature; the scripted server
    // serves both, slowly.
    testsupport::ReleaseSite site;
    ASSERT_TRUE(site.Started()) << site.ErrorLog();
    site.Publish("SIGNED", "2.0.0", "Signed.dmg", installer,
                 "\"signature\": " + JsonString(Sign(*sVendor, original, kReleaseFields)));
    const fs::path latest = site.Root() / "api/resources/soft/SIGNED/mac/latest";
    // A genuine signature, so the only thing against the reply is time.
    SignReply(site, *sVendor, ReplyFields("SIGNED", "2.0.0", std::time(nullptr) + 3600));
    // 100 bytes a second, 2500 bytes with the head: 25 s each.
    const auto slowly = [](const std::string& body)
    {
        // Worked sizes: a 700-byte body gets 1600 bytes of filler. With 10 bytes every 100 ms, or
        // 100 bytes a second, about 2500 bytes take 25 s. A body of 2300 bytes or more gets no
        // filler.
        HttpTestServer::Reply reply = HttpTestServer::Reply::Ok(body, "application/json");
        reply.Header("X-Filler", std::string(body.size() < 2300 ? 2300 - body.size() : 0, 'x'));
        // The head trickles too, so the deadline has to cover the head as well as the body.
        reply.trickleHead = true;
        reply.chunkSize = 10;
        reply.pieceDelay = std::chrono::milliseconds(100);
        return reply;
    };
    HttpTestServer server;
    // Answers the two requests in order: first the reply, then its signature, both copied from the
    // site's files.
    server.Script(
        {slowly(testsupport::ReadFile(latest)), slowly(testsupport::ReadFile(latest.string() + ".minisig"))});

    testsupport::StdoutCapture capture;
    // The manager talks only to the scripted server; the ReleaseSite serves nothing here.
    UpdateManager manager("", "http://127.0.0.1:" + std::to_string(server.Port()),
                          UpdateManager::kNativePlatform);
    manager.SetDownloadDirectory((mHome.Path() / "Downloads/").string());
    // Only AddProduct is timed; this is where both requests are made.
    const auto start = std::chrono::steady_clock::now();
    manager.AddProduct(kKey, "0.0");
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string out = capture.Stop();

    // Printed after capture.Stop, so this line stays out of out.
    std::cout << "the reply and its signature took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // The deadline, and a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(40)) << out;
    EXPECT_EQ(manager.GetProduct(kKey).description.latestVersion, "") << out;
    EXPECT_EQ(manager.GetProduct(kKey).installer.GetStatus(), kUnknown) << out;
    // Cut in its head or in its body, as the machine's load has it.
    const std::string::size_type signatureCut = out.find("/api/resources/soft/SIGNED/mac/latest.minisig");
    ASSERT_NE(signatureCut, std::string::npos) << out;
    // If no newline follows, find gives npos, and substr then takes the rest of the output.
    const std::string signatureLine = out.substr(signatureCut, out.find('\n', signatureCut) - signatureCut);
    EXPECT_NE(signatureLine.find(": no complete reply within 30 s"), std::string::npos) << out;
    EXPECT_NE(
        out.find("The release information of SIGNED is not signed: there is no latest.minisig beside it"),
        std::string::npos)
        << out;
    // Exactly two requests: the reply, then its signature, with no retry.
    ASSERT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(server.Requests()[1].target, "/api/resources/soft/SIGNED/mac/latest.minisig");
}

// A version the vendor's key signed is still no release unless it is a
// version number: the updater would read "-1.0" as 65535.0, newer than any
// installed version, and "3.0-hotfix" as no version at all. Both replies are
// refused with one error line; the product has no release.
TEST_F(SignedReply, ASignedVersionThatIsNotAVersionNumberIsRefused)
{
    // The key goes into the fresh key folder; the loop below reuses it for every version.
    const fs::path keyFile = fs::path(Norvale::Platform::Get().releaseKeyDir) / "SIGNED.pub";
    fs::copy_file(sVendor->publicKey, keyFile);
    // Info level on the manager's tag, for the whole loop.
    Log()->setLogLevel(LogTag::kUpdateManager, kLogInfo);
    const std::string installer = testsupport::PatternBytes(1000);
    const fs::path original = mHome.Path() / "Signed.dmg";
    testsupport::WriteFile(original, installer);
    // Each literal is copied into a std::string, so it can be concatenated into fields and the
    // expected line.
    for (const std::string version : {"-1.0", "3.0-hotfix", "+3.0", "3.0.0.0.1"})
    {
        SCOPED_TRACE(version);
        testsupport::ReleaseSite site;
        ASSERT_TRUE(site.Started()) << site.ErrorLog();
        // The installer and reply signatures both carry the same odd version, so the only refusal
        // left is the version-number check.
        site.Publish("SIGNED", version, "Signed.dmg", installer,
                     "\"signature\": " +
                         JsonString(Sign(*sVendor, original, Fields("Signed.dmg", "SIGNED", version))));
        SignReply(site, *sVendor, ReplyFields("SIGNED", version, std::time(nullptr) + 3600));

        testsupport::StdoutCapture capture;
        UpdateManager manager("", site.Server(), UpdateManager::kNativePlatform);
        manager.SetDownloadDirectory((mHome.Path() / "Downloads/").string());
        // Installed "2.0.0", against which a misread version would look newer.
        manager.AddProduct(kKey, "2.0.0");
        const UpdateStatus status = manager.GetProduct(kKey).installer.GetStatus();
        const std::string out = capture.Stop();
        EXPECT_EQ(status, kUnknown) << out;
        EXPECT_EQ(manager.GetProduct(kKey).description.latestVersion, "") << out;
        EXPECT_NE(out.find("| error  | The release information of SIGNED is signed for version " + version +
                           ", which is not a version number"),
                  std::string::npos)
            << out;
    }
    // The manager's tag goes back to warning level.
    Log()->setLogLevel(LogTag::kUpdateManager, kLogWarning);
}

// Debian's minisign, given the fields with -t, makes signatures that the
// updater takes as it takes its own; without them the same key's signature
// is refused.
TEST_F(SignedReply, MinisignsSignaturesWithTheFieldsAreTakenAndWithoutThemRefused)
{
    // The key goes into the fresh key folder and is given mode 0644 for both iterations.
    const fs::path keyFile = fs::path(Norvale::Platform::Get().releaseKeyDir) / "SIGNED.pub";
    fs::copy_file(sVendor->publicKey, keyFile);
    ASSERT_EQ(chmod(keyFile.c_str(), 0644), 0);
    // The suite's vendor pair, in the form the minisign helpers take.
    const testsupport::MinisignKeyPair vendor{sVendor->publicKey, sVendor->secretKey, ""};
    const std::string installer = testsupport::PatternBytes(5000);
    const fs::path original = mHome.Path() / "Signed.dmg";
    testsupport::WriteFile(original, installer);
    // One expiry, an hour ahead, for both iterations.
    const std::string expires = std::to_string(static_cast<long long>(std::time(nullptr)) + 3600);

    for (const bool withFields : {true, false})
    {
        SCOPED_TRACE(withFields ? "with the fields" : "without them");
        // With fields, the trusted comment is written by hand in the same form Fields produces;
        // without them, the comment is free text naming the same release.
        const std::string installerSignature = testsupport::MinisignSign(
            vendor, original, mHome.Path() / "Signed.dmg.minisig",
            withFields ? "file:Signed.dmg\tsku:SIGNED\tversion:2.0.0" : "Signed.dmg, release 2.0.0");
        testsupport::ReleaseSite site;
        ASSERT_TRUE(site.Started()) << site.ErrorLog();
        site.Publish("SIGNED", "2.0.0", "Signed.dmg", installer,
                     "\"signature\": " + JsonString(installerSignature));
        const fs::path latest = site.Root() / "api/resources/soft/SIGNED/mac/latest";
        // The reply is signed with fields in both iterations, so it is used both times; only the
        // installer's signature differs.
        testsupport::MinisignSign(vendor, latest, latest.string() + ".minisig",
                                  "file:latest\tsku:SIGNED\tversion:2.0.0\texpires:" + expires);

        testsupport::StdoutCapture capture;
        UpdateManager manager("", site.Server(), UpdateManager::kNativePlatform);
        manager.SetDownloadDirectory((mHome.Path() / "Downloads/").string());
        manager.AddProduct(kKey, "0.0");
        const Installer& product = manager.GetProduct(kKey).installer;
        // gtest evaluates the streamed message only when the assertion fails, so the capture stays
        // running on success.
        ASSERT_EQ(product.GetStatus(), kUpdateNeeded) << capture.Stop();
        ASSERT_TRUE(DownloadEnds(manager, product));
        const std::string out = capture.Stop();
        if (withFields)
            EXPECT_EQ(product.GetStatus(), kInstallerAvailable) << out;
        else
        {
            EXPECT_EQ(product.GetStatus(), kDownloadError) << out;
            EXPECT_NE(out.find("its signature does not say which product and version it is for"),
                      std::string::npos)
                << out;
        }
        // Runs at the end of each iteration, before the next site and manager are made.
        manager.CancelDownload(kKey);
    }
}

// The delta images of a release: the manager downloads the delta from the
// version on the helper's record when the reply offers one, and the full
// image otherwise; each only with a signature that says which it is (a
// delta's names the version it applies to, a full image's none).
class DeltaRelease : public SignedRelease
{
};

TEST_F(DeltaRelease, TheDeltaFromTheRecordedVersionIsChosenAndVerifiedAsADelta)
{
    // The delta's file name; the delta signatures' file fields and the permalink both use it.
    const char kDeltaName[] = "Signed-2.0.0-from-1.0.0.dmg";
    // 204801 bytes for the full image and 3007 for the delta; deltaLine prints both sizes.
    const std::string full = testsupport::PatternBytes(200 * 1024 + 1);
    const std::string delta = testsupport::PatternBytes(3000 + 7);
    const fs::path fullFile = mHome.Path() / "Signed.dmg";
    const fs::path deltaFile = mHome.Path() / kDeltaName;
    testsupport::WriteFile(fullFile, full);
    testsupport::WriteFile(deltaFile, delta);
    const fs::path keyFile = fs::path(Norvale::Platform::Get().releaseKeyDir) / "SIGNED.pub";
    fs::copy_file(sVendor->publicKey, keyFile);
    ASSERT_EQ(chmod(keyFile.c_str(), 0644), 0);
    // These fields have no "from". The cases append "\tfrom:1.0.0" for a correct delta signature,
    // or leave it off, or use another version.
    const std::string deltaFields = Fields(kDeltaName, "SIGNED", "2.0.0");

    struct Case
    {
        const char* name;
        // When not empty, it is also the installed version passed to AddProduct.
        std::string recorded;    // the version on record; empty: none
        std::string fullSigned;  // the full image's trusted comment
        std::string deltaSigned; // the delta's trusted comment
        // The "deltas" member, given the delta's entry.
        std::function<std::string(const std::string& entry)> deltas;
        // Whether GetChosenImage must report "from" 1.0.0 and the served file must be the delta.
        bool deltaChosen;
        bool confirmed;
        std::string logged;
    };
    // Wraps the single entry in a JSON array.
    const auto one = [](const std::string& entry) { return "[" + entry + "]"; };
    // The info line expected when the delta is chosen; the sizes come from the byte strings above.
    const std::string deltaLine = "| info   | Updating SIGNED from 1.0.0 by a delta of " +
                                  std::to_string(delta.size()) + " bytes (the full image is " +
                                  std::to_string(full.size()) + " bytes)\n";
    const std::vector<Case> cases = {
        {"no version on record", "", kReleaseFields, deltaFields + "\tfrom:1.0.0", one, false, true,
         "| info   | Signature of "},
        {"the recorded version has a delta", "1.0.0", kReleaseFields, deltaFields + "\tfrom:1.0.0",
         [](const std::string& entry)
         {
             // A decoy entry from 0.9.0, listed first. The test expects the entry from 1.0.0 to be
             // chosen, so the decoy's URL, size and signature never matter.
             return "[{\"from\": \"0.9.0\", \"permalink\": \"http://127.0.0.1:1/files/x.dmg\", \"size\": 5, "
                    "\"checksum\": \"" +
                    testsupport::Md5Hex("other") + "\", \"signature\": \"s\"}, " + entry + "]";
         },
         true, true, deltaLine},
        {"no delta from the recorded version", "1.5.0", kReleaseFields, deltaFields + "\tfrom:1.0.0", one,
         false, true, "| info   | Signature of "},
        {"an unusable deltas array", "1.0.0", kReleaseFields, deltaFields + "\tfrom:1.0.0",
         [](const std::string& entry) { return "[" + entry + ", " + entry + "]"; }, false, true,
         "| warning | Ignoring the deltas of SIGNED 2.0.0: two deltas are from 1.0.0\n"},
        {"a delta whose URL names no file", "1.0.0", kReleaseFields, deltaFields + "\tfrom:1.0.0",
         [](const std::string& entry)
         {
             // The first occurrence of the name in the entry is in the permalink, which comes
             // before the signature's own "file:" field, so only the URL loses its file name.
             const std::string name = "Signed-2.0.0-from-1.0.0.dmg";
             std::string unnamed = entry;
             return "[" + unnamed.replace(unnamed.find(name), name.size(), "..") + "]";
         },
         false, true, "| warning | Not using the delta of SIGNED from 1.0.0: its URL 'http://127.0.0.1:"},
        {"a delta signed without from", "1.0.0", kReleaseFields, deltaFields, one, true, false,
         "it is signed for sku:SIGNED version:2.0.0 file:Signed-2.0.0-from-1.0.0.dmg, not for sku:SIGNED "
         "version:2.0.0 file:Signed-2.0.0-from-1.0.0.dmg from:1.0.0"},
        {"a delta signed for another version", "1.0.0", kReleaseFields, deltaFields + "\tfrom:0.9.0", one,
         true, false, "file:Signed-2.0.0-from-1.0.0.dmg from:0.9.0, not for"},
        {"a full image signed with from", "", kReleaseFields + "\tfrom:1.0.0", deltaFields + "\tfrom:1.0.0",
         one, false, false,
         "it is signed for sku:SIGNED version:2.0.0 file:Signed.dmg from:1.0.0, not for sku:SIGNED "
         "version:2.0.0 file:Signed.dmg\n"},
    };
    Log()->setLogLevel(LogTag::kUpdateManager, kLogInfo);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ReleaseSite site;
        ASSERT_TRUE(site.Started()) << site.ErrorLog();
        // Built per case because the permalink carries this site's URL, and the delta's signature
        // carries the case's comment.
        const std::string entry =
            "{\"from\": \"1.0.0\", \"permalink\": \"" + site.Url(std::string("/files/") + kDeltaName) +
            "\", \"size\": " + std::to_string(delta.size()) + ", \"checksum\": \"" +
            testsupport::Md5Hex(delta) +
            "\", \"signature\": " + JsonString(Sign(*sVendor, deltaFile, c.deltaSigned)) + "}";
        site.Publish("SIGNED", "2.0.0", "Signed.dmg", full,
                     "\"signature\": " + JsonString(Sign(*sVendor, fullFile, c.fullSigned)) +
                         ", \"deltas\": " + c.deltas(entry));
        // The delta's bytes at the path its permalink names.
        testsupport::WriteFile(site.Root() / "files" / kDeltaName, delta);
        SignReply(site, *sVendor, ReplyFields("SIGNED", "2.0.0", std::time(nullptr) + 3600));

        testsupport::StdoutCapture capture;
        UpdateManager manager("", site.Server(), UpdateManager::kNativePlatform);
        manager.SetDownloadDirectory((mHome.Path() / "Downloads/").string());
        // The record is set after AddProduct, and the chosen image is read only after that.
        manager.AddProduct(kKey, c.recorded.empty() ? "0.0" : c.recorded);
        if (!c.recorded.empty())
        {
            ASSERT_TRUE(manager.SetRecordedVersion(kKey, c.recorded));
        }
        const Installer& product = manager.GetProduct(kKey).installer;
        ASSERT_EQ(product.GetStatus(), kUpdateNeeded) << capture.Stop();
        // An empty "from" means the full image was chosen.
        EXPECT_EQ(manager.GetChosenImage(kKey).from, c.deltaChosen ? "1.0.0" : "");
        EXPECT_EQ(product.GetFile().filename().string(), c.deltaChosen ? kDeltaName : "Signed.dmg");
        ASSERT_TRUE(DownloadEnds(manager, product));
        const std::string out = capture.Stop();
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        // The delta line appears exactly when the delta is chosen.
        EXPECT_EQ(out.find(" by a delta of ") != std::string::npos, c.deltaChosen) << out;
        if (c.confirmed)
        {
            EXPECT_EQ(product.GetStatus(), kInstallerAvailable) << manager.GetLastError(kKey) << out;
            // Compared with == inside EXPECT_TRUE, so a failure does not print both byte strings.
            EXPECT_TRUE(testsupport::ReadFile(product.GetFile()) == (c.deltaChosen ? delta : full));
        }
        else
        {
            EXPECT_EQ(product.GetStatus(), kDownloadError) << out;
            // A refused image, delta or full, must not stay in the download folder.
            EXPECT_FALSE(fs::exists(product.GetFile()));
        }
        // Runs at the end of each case, before the next site and manager are made.
        manager.CancelDownload(kKey);
    }
    // The manager's tag goes back to warning level once every case has run.
    Log()->setLogLevel(LogTag::kUpdateManager, kLogWarning);
}

} // namespace
