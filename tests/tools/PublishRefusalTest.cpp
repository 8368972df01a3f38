// What publish refuses, case by case: the message it gives, the status it
// ends with, and a tree left exactly as it was.

#include "tests/support/MinisignTools.h"
#include "tests/support/TestSupport.h"
#include "tests/tools/PublishTestTools.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace
{

namespace fs = boost::filesystem;
using testsupport::MakeMinisignKeyPair;
using testsupport::MinisignKeyPair;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using namespace publishtest;

// One refused publish run and what it must report; each is run against fresh files in its own
// folder.
struct Refusal
{
    // The case's name, used as the test name.
    const char* what;
    // Option, value pairs that replace the good ones or are added; the value
    // "WORK/x" names a file of the case's folder, "<none>" drops the option.
    std::vector<std::string> change;
    std::string message; // part of the message on standard error
    // Expected exit status: the cases below use 2 for option misuse (required, repeated,
    // conflicting, unknown or valueless options) and 1 for bad values, files, signatures or
    // already published state.
    int status;
    // Arguments appended as they are, after the options.
    std::vector<std::string> extra = {};
    // Releases published into the output first, each as a change of the good
    // options; the refused one must leave their tree exactly as it was.
    std::vector<std::vector<std::string>> earlier = {};
};

// Every file and folder under `root` with the files' contents.
std::map<std::string, std::string> TreeOf(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    // The error_code form of exists returns false instead of throwing, so a missing output folder
    // gives an empty map.
    boost::system::error_code error;
    if (!fs::exists(root, error))
        return tree;
    for (fs::recursive_directory_iterator entry(root), end; entry != end; ++entry)
    {
        // Keys are paths relative to root, so the snapshot and the later tree compare by layout.
        const std::string name = fs::relative(entry->path(), root).string();
        // Folders are marked "<folder>" and files hold their whole contents, so an added, removed
        // or rewritten path changes the map; modes and times are not compared.
        tree[name] = fs::is_directory(entry->path()) ? "<folder>" : ReadFile(entry->path());
    }
    return tree;
}

// Test names and failure messages show the case, not its bytes.
void PrintTo(const Refusal& refusal, std::ostream* out)
{
    *out << refusal.what;
}

// Each Refusal below is one instance of this test.
class PublishRefuses : public ::testing::TestWithParam<Refusal>
{
};

// Builds every input file any case may name, publishes the case's earlier releases, runs the
// refused publish and checks that nothing changed.
TEST_P(PublishRefuses, WithAMessageAndWritesNothing)
{
    const Refusal& refusal = GetParam();
    // Made per case, so no case sees files or a site left by another.
    TempDir work;
    // The good installer; its bytes are checked again at the end to show the refusal left it
    // alone.
    WriteFile(work / "Product.dmg", "installer");
    // An empty installer for EmptyInstaller.
    WriteFile(work / "empty.dmg", "");
    // A lone 0xE9 byte is not valid UTF-8, so this file fails the UTF-8 check as release notes
    // and, as a one-line file, the signature format check.
    WriteFile(work / "latin1.html", "caf\xe9");
    // A folder with an installer's name, for InstallerIsAFolder.
    fs::create_directories(work / "folder.dmg");
    // Neither holds a tar archive, and Product.tar also lacks the .pkg name.
    WriteFile(work / "Product.pkg", "package");
    WriteFile(work / "Product.tar", "package");
    // Keys and signatures by minisign: the signer's of the installer, another
    // key's of it, the signer's of another file, and the signer's with its
    // trusted comment edited afterwards.
    const MinisignKeyPair signer = MakeMinisignKeyPair(work.Path(), "signer");
    // Cases name the key files as WORK/signer.key, WORK/signer.pub and WORK/other.key.
    const MinisignKeyPair other = MakeMinisignKeyPair(work.Path(), "other");
    testsupport::MinisignSign(other, work / "Product.dmg", work / "other.minisig", "release");
    // A good signature by the signer, but of latin1.html, so it does not match Product.dmg.
    testsupport::MinisignSign(signer, work / "latin1.html", work / "notes.minisig", "release");
    // MinisignSign returns the signature's text, kept to make the edited copy and plain.minisig.
    const std::string good =
        testsupport::MinisignSign(signer, work / "Product.dmg", work / "edited.minisig", "release 2.0.0");
    // "release 2.0.0" is 13 characters, hence the + 13; it is replaced by "release 3.0.0" of the
    // same length, so the file keeps its shape but the global signature over the trusted comment
    // no longer verifies.
    WriteFile(work / "edited.minisig", good.substr(0, good.find("release 2.0.0")) + "release 3.0.0" +
                                           good.substr(good.find("release 2.0.0") + 13));
    // The signer's, good, but saying nothing of what it is for; one for
    // another version; and a delta's, which the updater would refuse for the
    // full installer.
    WriteFile(work / "plain.minisig", good);
    testsupport::MinisignSign(signer, work / "Product.dmg", work / "older.minisig",
                              "file:Product.dmg\tsku:DEMO\tversion:1.0.0");
    testsupport::MinisignSign(signer, work / "Product.dmg", work / "delta.minisig",
                              "file:Product.dmg\tsku:DEMO\tversion:2.0.0\tfrom:1.0.0");

    // Other bytes for earlier releases, so the same version or URL can be published with different
    // contents.
    WriteFile(work / "Other.dmg", "other installer");
    // Real packages for --delta-from: the new one, older ones signed in every
    // way but the right one, and one whose member is an absolute path.
    fs::create_directories(work / "tree/opt");
    WriteFile(work / "tree/opt/file", "file");
    // All six packages hold the same one-file tree; they differ only in the signatures given
    // below, and Real.pkg and Unsigned.pkg get none.
    for (const std::string name :
         {"Real.pkg", "Old.pkg", "Unsigned.pkg", "OtherSku.pkg", "OtherKey.pkg", "Delta.pkg"})
    {
        const ProcessResult packed =
            testsupport::RunProcess({"/usr/bin/tar", "--create", "--file", (work / name).string(),
                                     "--directory", (work / "tree").string(), "opt"});
        ASSERT_EQ(packed.exitStatus, 0) << packed.err;
    }
    fs::create_directories(work / "latin1/opt");
    // A member name with a byte that is not UTF-8, for the case that expects it escaped as \xe9 in
    // the message.
    WriteFile(work / "latin1/opt/caf\xe9", "latin-1 name");
    const ProcessResult latin1 =
        testsupport::RunProcess({"/usr/bin/tar", "--create", "--file", (work / "Latin1.pkg").string(),
                                 "--directory", (work / "latin1").string(), "opt"});
    ASSERT_EQ(latin1.exitStatus, 0) << latin1.err;
    // --absolute-names keeps the leading slash, so the archive's only member is the absolute path
    // of tree/opt/file.
    const ProcessResult packed =
        testsupport::RunProcess({"/usr/bin/tar", "--create", "--absolute-names", "--file",
                                 (work / "Absolute.pkg").string(), (work / "tree/opt/file").string()});
    ASSERT_EQ(packed.exitStatus, 0) << packed.err;
    // Old.pkg is the one good old release: signed by the signer as a full DEMO 1.0.0 with no from:
    // field.
    testsupport::MinisignSign(signer, work / "Old.pkg", work / "Old.pkg.minisig",
                              "file:Product.pkg\tsku:DEMO\tversion:1.0.0");
    // Each of these differs from Old.pkg's signature in one point: the SKU here, the key next, and
    // a from: field last.
    testsupport::MinisignSign(signer, work / "OtherSku.pkg", work / "OtherSku.pkg.minisig",
                              "file:Product.pkg\tsku:OTHER\tversion:1.0.0");
    testsupport::MinisignSign(other, work / "OtherKey.pkg", work / "OtherKey.pkg.minisig",
                              "file:Product.pkg\tsku:DEMO\tversion:1.0.0");
    testsupport::MinisignSign(signer, work / "Delta.pkg", work / "Delta.pkg.minisig",
                              "file:Product.pkg\tsku:DEMO\tversion:1.5.0\tfrom:1.0.0");
    // Builds publish's arguments from the five good options and a change read as option, value
    // pairs; a trailing unpaired element is ignored, because the loop needs i + 1 inside the list.
    const auto arguments = [&](const std::vector<std::string>& change)
    {
        // The good options publish DEMO 2.0.0 from Product.dmg into the case's site folder; each
        // case changes only what its refusal needs.
        std::vector<std::pair<std::string, std::string>> options = {
            {"--sku", "DEMO"},
            {"--version", "2.0.0"},
            {"--installer", (work / "Product.dmg").string()},
            {"--url", "http://127.0.0.1:8080/downloads/Product.dmg"},
            {"--output", (work / "site").string()},
        };
        for (std::size_t i = 0; i + 1 < change.size(); i += 2)
        {
            std::string value = change[i + 1];
            // Only the first "WORK/" is replaced, wherever it stands in the value, e.g.
            // "1.0.0=WORK/Old.pkg" becomes "1.0.0=" followed by the work folder's Old.pkg path;
            // the + 5 skips the five characters of "WORK/".
            const std::string::size_type at = value.find("WORK/");
            if (at != std::string::npos)
                value = value.substr(0, at) + (work / value.substr(at + 5)).string();
            // An option already present gets the new value in place; any other is appended at the
            // end.
            bool replaced = false;
            for (auto& option : options)
                if (option.first == change[i])
                {
                    // Every pair with this option takes the value, though the good options hold
                    // each option once.
                    option.second = value;
                    replaced = true;
                }
            if (!replaced)
                options.emplace_back(change[i], value);
            if (value == "<none>")
                options.erase(std::remove_if(options.begin(), options.end(),
                                             [&](const std::pair<std::string, std::string>& option)
                                             { return option.first == change[i]; }),
                              options.end());
        }
        // Flattened as option then value, in the options' order: replaced ones where they were,
        // added ones after.
        std::vector<std::string> result;
        for (const auto& option : options)
        {
            result.push_back(option.first);
            result.push_back(option.second);
        }
        return result;
    };
    for (const std::vector<std::string>& release : refusal.earlier)
    {
        // Each earlier release is the good options with its change applied, e.g. {"--version",
        // "2.1.0"} publishes DEMO 2.1.0 from Product.dmg; ASSERT ends the case at the first that
        // fails.
        const ProcessResult published = Publish(arguments(release));
        ASSERT_EQ(published.exitStatus, 0) << published.err;
    }
    // The site as the earlier releases left it, or empty when there are none.
    const std::map<std::string, std::string> before = TreeOf(work / "site");

    std::vector<std::string> refused = arguments(refusal.change);
    // Taken by copy so WORK/ can be replaced; these go after all options, e.g. "--colour=blue" or
    // a second "--sku OTHER".
    for (std::string extra : refusal.extra)
    {
        const std::string::size_type at = extra.find("WORK/");
        if (at != std::string::npos)
            extra = extra.substr(0, at) + (work / extra.substr(at + 5)).string();
        refused.push_back(extra);
    }
    const ProcessResult run = Publish(refused);
    EXPECT_EQ(run.exitStatus, refusal.status) << run.err;
    // Every refusal must begin standard error with "publish: " and print nothing on standard
    // output.
    EXPECT_EQ(run.err.rfind("publish: ", 0), 0u) << run.err;
    // The case's message need only appear somewhere on standard error, so it can be a fragment.
    EXPECT_NE(run.err.find(refusal.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // With no earlier releases the output folder must not even be created; otherwise the site must
    // match the snapshot byte for byte.
    if (refusal.earlier.empty())
        EXPECT_FALSE(fs::exists(work / "site")) << "the refused release wrote something";
    else
        EXPECT_EQ(TreeOf(work / "site"), before) << "the refused release changed the output";
    // The installer given must keep its bytes and get no .minisig beside it.
    EXPECT_EQ(ReadFile(work / "Product.dmg"), "installer");
    EXPECT_FALSE(fs::exists(work / "Product.dmg.minisig"));
}

// The options of a package release with the delta from `source`.
std::vector<std::string> kDeltaOf(const std::string& source)
{
    // A package release of Real.pkg signed with the signer's key, the installer dropped and source
    // as the --delta-from value; the rest are the good options, so the new version is 2.0.0.
    return {"--installer",  "<none>",          "--package",    "WORK/Real.pkg",
            "--secret-key", "WORK/signer.key", "--delta-from", source};
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, PublishRefuses,
    ::testing::Values(
        Refusal{"MissingInstaller", {"--installer", "WORK/nothing.dmg"}, "\" does not exist", 1},
        Refusal{"InstallerIsAFolder", {"--installer", "WORK/folder.dmg"}, "\" is not a regular file", 1},
        Refusal{"EmptyInstaller", {"--installer", "WORK/empty.dmg"}, "\" is empty", 1},
        Refusal{"OnePieceVersion", {"--version", "2"}, "the version \"2\" is not a version number", 1},
        Refusal{"WordVersion", {"--version", "two.0"}, "the version \"two.0\" is not a version number", 1},
        Refusal{
            "EmptyVersionPiece", {"--version", "1..2"}, "the version \"1..2\" is not a version number", 1},
        Refusal{"TooBigVersionPiece", {"--version", "1.65536"}, "the version \"1.65536\" is not", 1},
        Refusal{"ZeroVersion", {"--version", "0.0"}, "the version \"0.0\" is not a version number", 1},
        Refusal{"NegativeVersion", {"--version", "-1.0"}, "the version \"-1.0\" is not a version number", 1},
        Refusal{"SignedVersion", {"--version", "+2.0"}, "the version \"+2.0\" is not a version number", 1},
        Refusal{"FivePieceVersion",
                {"--version", "2.0.0.0.0"},
                "the version \"2.0.0.0.0\" is not a version number",
                1},
        Refusal{"FivePieceVersionEndingInAWord",
                {"--version", "2.0.0.0.banana"},
                "the version \"2.0.0.0.banana\" is not a version number",
                1},
        Refusal{"VersionWithTrailingDot",
                {"--version", "2.0."},
                "the version \"2.0.\" is not a version number",
                1},
        Refusal{"VersionWithSpace", {"--version", " 2.0"}, "the version \" 2.0\" is not a version number", 1},
        Refusal{"UrlWithUserAndPassword",
                {"--url", "http://vendor:s3cret@h/downloads/x.dmg"},
                "the URL has user credentials before its host",
                1},
        Refusal{"UrlWithUser", {"--url", "https://vendor@h/x.dmg"}, "the URL has user credentials", 1},
        Refusal{"UrlFileNameWithSpace",
                {"--url", "http://h/downloads/My%20Product.dmg"},
                "ends in the file name \"My Product.dmg\", which has characters outside the allowed set",
                1},
        Refusal{"UrlFileNameWithQuote",
                {"--url", "http://h/downloads/a'b.dmg"},
                "which has characters outside the allowed set",
                1},
        Refusal{"SkuWithSlash", {"--sku", "a/b"}, "the SKU \"a/b\" cannot stand in a path", 1},
        Refusal{"SkuClimbing", {"--sku", ".."}, "the SKU \"..\" cannot stand in a path", 1},
        Refusal{"SkuDot", {"--sku", "."}, "the SKU \".\" cannot stand in a path", 1},
        Refusal{"SkuWithSpace", {"--sku", "my product"}, "the SKU \"my product\" cannot stand in a path", 1},
        Refusal{"SkuWithQuery", {"--sku", "A?x=1"}, "the SKU \"A?x=1\" cannot stand in a path", 1},
        Refusal{"UrlEndingInAFolder",
                {"--url", "http://h/downloads/"},
                "the URL \"http://h/downloads/\" does not end in a file name",
                1},
        Refusal{
            "UrlWithoutPath", {"--url", "http://h"}, "the URL \"http://h\" does not end in a file name", 1},
        Refusal{"UrlEndingInDots", {"--url", "http://h/downloads/.."}, "does not end in a file name", 1},
        Refusal{"UrlClimbing", {"--url", "http://h/a/../../x.dmg"}, "has the path segment \"..\"", 1},
        Refusal{
            "UrlEncodedSlash", {"--url", "http://h/a%2F..%2F..%2Fx.dmg"}, "has the path segment \"..\"", 1},
        Refusal{"UrlWithQuery", {"--url", "http://h/get?file=x.dmg"}, "has a query or a fragment", 1},
        Refusal{"UrlNotHttp", {"--url", "file:///tmp/x.dmg"}, "is not an http:// or https:// URL", 1},
        Refusal{"UrlOntoTheApi",
                {"--url", "http://h/api/resources/soft/DEMO/mac/latest"},
                "would place the installer on the resources API path",
                1},
        Refusal{
            "BadPlatformMax", {"--platform-max", "ten"}, "--platform-max \"ten\" is not a version number", 1},
        Refusal{"OnePiecePlatformMin",
                {"--platform-min", "10"},
                "--platform-min \"10\" is not a version number",
                1},
        Refusal{"MissingReleaseNotes",
                {"--release-notes", "WORK/notes.html"},
                "\" does not exist or cannot be read",
                1},
        Refusal{"ReleaseNotesNotUtf8", {"--release-notes", "WORK/latin1.html"}, "is not UTF-8 text", 1},
        Refusal{"NameNotUtf8", {"--name", "caf\xe9"}, "must be UTF-8 text", 1},
        Refusal{"OutputIsAFile", {"--output", "WORK/Product.dmg"}, "\" exists and is not a folder", 1},
        Refusal{"OutputParentMissing", {"--output", "WORK/no/such/site"}, "/no/such\" of the output", 1},
        Refusal{"MissingPackage",
                {"--installer", "<none>", "--package", "WORK/nothing.pkg", "--secret-key", "WORK/signer.key"},
                "the package file \"",
                1},
        Refusal{"PackageNotNamedPkg",
                {"--installer", "<none>", "--package", "WORK/Product.tar", "--secret-key", "WORK/signer.key"},
                "must be named NAME.pkg",
                1},
        Refusal{"SignatureByAnotherKey",
                {"--signature", "WORK/other.minisig", "--public-key", "WORK/signer.pub"},
                "which is not trusted",
                1},
        Refusal{"SignatureOfAnotherFile",
                {"--signature", "WORK/notes.minisig", "--public-key", "WORK/signer.pub"},
                "is not the file that was signed",
                1},
        Refusal{"ExpiryWithoutSigning", {"--expires-in", "30"}, "--expires-in needs --secret-key", 1},
        Refusal{"ExpiryOfNoDays",
                {"--secret-key", "WORK/signer.key", "--expires-in", "0"},
                "--expires-in \"0\" is not a number of days from 1 to 3650",
                1},
        Refusal{"ExpiryBeyondTenYears",
                {"--secret-key", "WORK/signer.key", "--expires-in", "3651"},
                "is not a number of days from 1 to 3650",
                1},
        Refusal{"ExpiryThatIsNoNumber",
                {"--secret-key", "WORK/signer.key", "--expires-in", "-5"},
                "--expires-in \"-5\" is not a number of days",
                1},
        Refusal{
            "SignatureThatSaysNothingOfTheRelease",
            {"--signature", "WORK/plain.minisig", "--public-key", "WORK/signer.pub"},
            "does not say that it is for Product.dmg, DEMO 2.0.0 (its trusted comment is \"release 2.0.0\"); "
            "sign with: minisign -S -s SECRET_KEY -m Product.dmg -t \"$(printf "
            "'file:Product.dmg\\tsku:DEMO\\tversion:2.0.0')\"",
            1},
        Refusal{"SignatureForAnotherVersion",
                {"--signature", "WORK/older.minisig", "--public-key", "WORK/signer.pub"},
                "does not say that it is for Product.dmg, DEMO 2.0.0",
                1},
        Refusal{"SignatureOfADelta",
                {"--signature", "WORK/delta.minisig", "--public-key", "WORK/signer.pub"},
                "does not say that it is for Product.dmg, DEMO 2.0.0 (its trusted comment is "
                "\"file:Product.dmg\tsku:DEMO\tversion:2.0.0\tfrom:1.0.0\")",
                1},
        Refusal{"SignatureWithEditedTrustedComment",
                {"--signature", "WORK/edited.minisig", "--public-key", "WORK/signer.pub"},
                "the global signature does not verify",
                1},
        Refusal{"SignatureThatIsNone",
                {"--signature", "WORK/latin1.html", "--public-key", "WORK/signer.pub"},
                "has 1 lines instead of 4",
                1},
        Refusal{"MissingSignature",
                {"--signature", "WORK/nothing.minisig", "--public-key", "WORK/signer.pub"},
                "the signature file \"",
                1},
        Refusal{"PublicKeyThatIsNone",
                {"--secret-key", "WORK/signer.key", "--public-key", "WORK/Product.dmg"},
                "the public key file \"",
                1},
        Refusal{"SecretKeyOfAnotherPublicKey",
                {"--secret-key", "WORK/other.key", "--public-key", "WORK/signer.pub"},
                "is not the one of the public key",
                1},
        Refusal{"SecretKeyThatIsAPublicKey",
                {"--secret-key", "WORK/signer.pub"},
                "is not the base64 of a secret key",
                1},
        Refusal{"MissingSecretKey", {"--secret-key", "WORK/nothing.key"}, "the secret key file \"", 1},
        Refusal{"EmptySku", {"--sku", ""}, "--sku is required", 2},
        Refusal{"NeitherInstallerNorPackage",
                {"--installer", "<none>"},
                "--installer or --package is required",
                2},
        Refusal{"InstallerAndPackage",
                {"--package", "WORK/Product.pkg", "--secret-key", "WORK/signer.key"},
                "--installer and --package exclude each other",
                2},
        Refusal{"PackageWithoutSecretKey",
                {"--installer", "<none>", "--package", "WORK/Product.pkg"},
                "--package needs --secret-key",
                2},
        Refusal{"SignatureWithoutPublicKey",
                {"--signature", "WORK/edited.minisig"},
                "--signature needs --public-key",
                2},
        Refusal{"SignatureAndSecretKey",
                {"--signature", "WORK/edited.minisig", "--public-key", "WORK/signer.pub", "--secret-key",
                 "WORK/signer.key"},
                "--signature and --secret-key exclude each other",
                2},
        Refusal{
            "PublicKeyAlone", {"--public-key", "WORK/signer.pub"}, "--public-key checks --signature or", 2},
        Refusal{"RolloutAboveAHundred",
                {"--rollout", "101"},
                "--rollout \"101\" is not a percentage from 0 to 100",
                1},
        Refusal{
            "RolloutNegative", {"--rollout", "-5"}, "--rollout \"-5\" is not a percentage from 0 to 100", 1},
        Refusal{"RolloutFraction",
                {"--rollout", "12.5"},
                "--rollout \"12.5\" is not a percentage from 0 to 100",
                1},
        Refusal{"RolloutDaysZero",
                {"--rollout-days", "0"},
                "--rollout-days \"0\" is not a number of days from 1 to 36500",
                1},
        Refusal{"RolloutDaysNegative",
                {"--rollout-days", "-3"},
                "--rollout-days \"-3\" is not a number of days from 1 to 36500",
                1},
        Refusal{"RolloutAndRolloutDays",
                {"--rollout", "5", "--rollout-days", "3"},
                "--rollout and --rollout-days exclude each other",
                2},
        Refusal{"UnknownOption", {"--colour", "blue"}, "unknown argument \"--colour\"", 2},
        Refusal{"UnknownOptionJoined", {}, "unknown argument \"--colour\"", 2, {"--colour=blue"}},
        Refusal{"RepeatedOption", {}, "--sku is given more than once", 2, {"--sku", "OTHER"}},
        Refusal{"RepeatedOptionJoined", {}, "--version is given more than once", 2, {"--version=2.0.1"}},
        Refusal{
            "RepeatedOptionSameValue", {}, "--output is given more than once", 2, {"--output", "WORK/site"}},
        Refusal{"FlagWithAValue", {}, "--replace takes no value", 2, {"--replace=yes"}},
        Refusal{"RepeatedFlag", {}, "--replace is given more than once", 2, {"--replace", "--replace"}},
        Refusal{"LowerVersionThanTheLatest",
                {},
                "the version \"2.0.0\" is below the published latest version \"2.1.0\" of DEMO",
                1,
                {},
                {{"--version", "2.1.0"}}},
        Refusal{"LowerVersionEvenWithReplace",
                {"--version", "2.0.9"},
                "is below the published latest version \"2.1.0\"",
                1,
                {"--replace"},
                {{"--version", "2.1.0", "--installer", "WORK/Other.dmg", "--url",
                  "http://127.0.0.1:8080/downloads/Other.dmg"}}},
        Refusal{"SameVersionWithOtherBytes",
                {},
                "the version \"2.0.0\" of DEMO is already published with other bytes",
                1,
                {},
                {{"--installer", "WORK/Other.dmg", "--url", "http://127.0.0.1:8080/downloads/Other.dmg"}}},
        Refusal{"SameVersionWithOtherBytesAtTheSameUrl",
                {},
                "is already published with other bytes",
                1,
                {"--replace"},
                {{"--installer", "WORK/Other.dmg"}}},
        Refusal{"InstallerOfAnotherProductWithoutReplace",
                {},
                "/downloads/Product.dmg\" with other bytes: give --replace to replace it",
                1,
                {},
                {{"--sku", "OTHER", "--installer", "WORK/Other.dmg"}}},
        Refusal{"InstallerThatIsAnotherProductsLatest",
                {},
                "/downloads/Product.dmg\" is the latest release of OTHER",
                1,
                {"--replace"},
                {{"--sku", "OTHER", "--installer", "WORK/Other.dmg"}}},
        Refusal{
            "InstallerThatIsAnotherProductsLatestInAFreshApiFolder",
            {"--sku", "NEW"},
            "is the latest release of OTHER",
            1,
            {"--replace"},
            {{"--sku", "OTHER", "--installer", "WORK/Other.dmg"}},
        },
        Refusal{"JoinedOptionWithoutValue", {"--sku", "<none>"}, "--sku is required", 2, {"--sku="}},
        Refusal{"DeltaFromTheSameVersion", kDeltaOf("2.0.0=WORK/Old.pkg"),
                "the old version 2.0.0 of --delta-from \"", 1},
        Refusal{"DeltaFromAHigherVersion", kDeltaOf("2.0.1=WORK/Old.pkg"),
                "\" is not below the version 2.0.0", 1},
        Refusal{"DeltaFromAVersionTwice",
                kDeltaOf("WORK/Old.pkg"),
                "--delta-from names the version 1.0.0 twice",
                1,
                {"--delta-from=1.0.0=WORK/Real.pkg"}},
        Refusal{"DeltaFromAMissingPackage", kDeltaOf("1.0.0=WORK/nothing.pkg"), "the old package file \"", 1},
        Refusal{"DeltaFromAPackageThatIsNoTar", kDeltaOf("1.0.0=WORK/Product.pkg"),
                "/Product.pkg\" cannot be read as a tar archive", 1},
        Refusal{"DeltaFromAPackageWithAnAbsoluteMember", kDeltaOf("1.0.0=WORK/Absolute.pkg"),
                "/tree/opt/file\", which is not a plain relative path", 1},
        Refusal{"DeltaFromAPackageWithAMemberNameThatIsNotUtf8", kDeltaOf("1.0.0=WORK/Latin1.pkg"),
                "has the member \"opt/caf\\xe9\", which is not a plain relative path in UTF-8", 1},
        Refusal{"DeltaFromAPackageWithoutSignature", kDeltaOf("WORK/Unsigned.pkg"), "has no signature \"", 1},
        Refusal{"DeltaFromAnotherProductsPackage", kDeltaOf("WORK/OtherSku.pkg"),
                "is not that of a full release of DEMO (it is signed for sku:OTHER, version:1.0.0)", 1},
        Refusal{"DeltaFromAPackageOfAnotherKey", kDeltaOf("WORK/OtherKey.pkg"),
                "/OtherKey.pkg\" does not verify with its signature", 1},
        Refusal{
            "DeltaFromADelta", kDeltaOf("WORK/Delta.pkg"),
            "is not that of a full release of DEMO (it is signed for sku:DEMO, version:1.5.0, from:1.0.0)",
            1},
        Refusal{"DeltaFromWithAnInstaller",
                {"--delta-from", "1.0.0=WORK/Old.pkg"},
                "--delta-from needs --package",
                2},
        Refusal{"DeltaFromWithoutAValue", {}, "--delta-from needs a value", 2, {"--delta-from="}},
        Refusal{"DeltaThatCannotBeMadeLeavesThePublishedTreeAsItWas",
                {"--installer", "<none>", "--package", "WORK/Real.pkg", "--secret-key", "WORK/signer.key",
                 "--url", "http://127.0.0.1:8080/downloads/Product-2.0.0.dmg", "--delta-from",
                 "1.0.0=WORK/Product.pkg"},
                "/Product.pkg\" cannot be read as a tar archive",
                1,
                {},
                {{"--version", "1.9.0"}}}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.what); });

} // namespace
