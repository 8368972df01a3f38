// Signatures in minisign's formats against Debian's `minisign` itself: keys
// and signatures it makes verify in our code, signatures our code makes
// verify with `minisign -V`, a password-locked key unlocks only with its
// password, and every damaged or foreign signature is refused with a reason.

#include "basictools/Signature.h"

#include "tests/support/MinisignTools.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>

#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Norvale::Signing;
namespace fs = boost::filesystem;
using testsupport::kMinisign;
using testsupport::Lines;
using testsupport::MinisignKeyPair;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace
{

// One password serves both the minisign key locked in a test and the key pairs made by
// GenerateKeyPair.
const char kPassword[] = "correct horse battery staple";

// Ends every line with "\n", the last one included, so a cleared vector gives an empty text. The
// EmptySignature case relies on this to get "has 0 lines".
std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Base64 through POCO, independent of the code under test.
std::string FromBase64(const std::string& text)
{
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    std::ostringstream out;
    // Streams the decoder dry, so the output holds every decoded byte.
    out << decoder.rdbuf();
    return out.str();
}

std::string ToBase64(const std::string& bytes)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    // A line length of 0 stops POCO from breaking the output into lines, which would split one
    // signature or key line into several.
    encoder.rdbuf()->setLineLength(0);
    encoder << bytes;
    // close writes the final group and its padding. Without it the text would miss its last
    // characters.
    encoder.close();
    return out.str();
}

std::string MinisignSign(const MinisignKeyPair& pair, const fs::path& file, const std::string& trustedComment,
                         bool legacy)
{
    return testsupport::MinisignSign(pair, file, file.string() + ".minisig", trustedComment, legacy);
}

// `minisign -V` of a signature text of ours.
ProcessResult MinisignVerify(const MinisignKeyPair& pair, const fs::path& file, const std::string& signature,
                             bool requirePrehashed)
{
    // A separate file name keeps minisign's own .minisig next to the same file intact.
    const fs::path signatureFile = file.string() + ".ours.minisig";
    WriteFile(signatureFile, signature);
    // requirePrehashed runs the check with -H, which accepts only the prehashed form.
    return testsupport::MinisignVerify(pair, file, signatureFile, requirePrehashed);
}

PublicKey LoadKey(const fs::path& file)
{
    PublicKey key;
    std::string problem;
    // EXPECT rather than ASSERT, because gtest allows ASSERT only in functions returning void. On
    // failure the test is marked failed and an empty key is returned.
    EXPECT_TRUE(LoadPublicKeyFile(file, key, problem)) << problem;
    return key;
}

// A default PasswordSource gives no password. Unlocked keys load with it, while a locked key is
// refused with "locked by a password".
const PasswordSource kNoPassword;

// Key pairs made once for the whole program: minisign's key generation is
// quick without a password.
class MinisignKeys : public ::testing::Test
{
protected:
    // gtest calls this before the first test of each suite built on this fixture or a fixture
    // derived from it, and calls TearDownTestSuite after that suite's last test.
    static void SetUpTestSuite()
    {
        // minisign makes every key pair and checks every signature here. Without it nothing below
        // can run, and the message names the package to install.
        ASSERT_TRUE(fs::exists(kMinisign)) << "minisign is not installed (package minisign)";
        // Held by pointer so the folder exists from SetUpTestSuite to TearDownTestSuite, outside
        // any single test.
        sFolder = new TempDir;
        sSigner = testsupport::MakeMinisignKeyPair(sFolder->Path(), "signer");
        sOther = testsupport::MakeMinisignKeyPair(sFolder->Path(), "other");
    }
    static void TearDownTestSuite()
    {
        delete sFolder;
        sFolder = nullptr;
    }

    static TempDir* sFolder;
    static MinisignKeyPair sSigner;
    static MinisignKeyPair sOther;
    // A fresh folder for each test, so files written or damaged by one test never reach another.
    TempDir mWork;
};

TempDir* MinisignKeys::sFolder = nullptr;
MinisignKeyPair MinisignKeys::sSigner;
MinisignKeyPair MinisignKeys::sOther;

// One file to sign. what is also the test's name, legacy picks minisign's non-prehashed form, and
// size is the length of the file in bytes.
struct SignedFile
{
    const char* what;
    bool legacy;
    std::size_t size;
};

// Makes gtest print the case's name instead of the struct's bytes.
void PrintTo(const SignedFile& signedFile, std::ostream* out)
{
    *out << signedFile.what;
}

class SignatureFormat : public MinisignKeys, public ::testing::WithParamInterface<SignedFile>
{
};

TEST_P(SignatureFormat, MinisignsSignatureVerifiesInOurCode)
{
    const SignedFile& param = GetParam();
    const fs::path file = mWork / "Product.dmg";
    WriteFile(file, testsupport::PatternBytes(param.size, 3));
    const std::string signature = MinisignSign(sSigner, file, "release 2.0.0 of DEMO", param.legacy);

    std::string problem;
    Verified verified;
    // The other key comes first in the trusted list, so VerifyFile must pick the key by the
    // signature's key id rather than take the first one.
    ASSERT_TRUE(VerifyFile(file, signature, {LoadKey(sOther.publicKey), LoadKey(sSigner.publicKey)}, problem,
                           &verified))
        << problem << "\n"
        << signature;
    EXPECT_EQ(verified.keyId, sSigner.keyId);
    EXPECT_EQ(verified.trustedComment, "release 2.0.0 of DEMO");
    // minisign's default form is prehashed, so prehashed is reported as true exactly when the
    // signature is not legacy.
    EXPECT_EQ(verified.prehashed, !param.legacy);
}

// The bytes handed to a FileVerifier in pieces, as a copy writes them: the
// signature's key and global signature are checked before any byte, the
// bytes at the end, on what was handed over (prehashed) or on the file
// written (legacy); one byte changed in the copy is found either way.
TEST_P(SignatureFormat, VerifiesWhileTheFileIsCopied)
{
    const SignedFile& param = GetParam();
    const fs::path file = mWork / "Product.dmg";
    const std::string bytes = testsupport::PatternBytes(param.size, 7);
    WriteFile(file, bytes);
    const std::string signature = MinisignSign(sSigner, file, "release 2.0.0 of DEMO", param.legacy);
    std::string problem;
    {
        FileVerifier untrusted;
        // Start fails with only the other key trusted, before any byte is added, because the key
        // id is checked first.
        EXPECT_FALSE(untrusted.Start(signature, {LoadKey(sOther.publicKey)}, problem));
        EXPECT_NE(problem.find("which is not trusted"), std::string::npos) << problem;
    }
    for (const bool changed : {false, true})
    {
        SCOPED_TRACE(changed ? "a byte changed in the copy" : "copied as it is");
        std::string copied = bytes;
        // An empty file has no byte to change. Its "changed" pass is the same as the unchanged one
        // and must still verify (see the condition below).
        if (changed && !copied.empty())
            copied[copied.size() / 2] ^= 1;
        const fs::path copy = mWork / "copy.dmg";
        WriteFile(copy, copied);
        FileVerifier verifier;
        ASSERT_TRUE(verifier.Start(signature, {LoadKey(sSigner.publicKey)}, problem)) << problem;
        EXPECT_EQ(verifier.Signed().keyId, sSigner.keyId);
        EXPECT_EQ(verifier.Signed().trustedComment, "release 2.0.0 of DEMO");
        // Hands the bytes over in pieces of 1000, the last one shorter. For a 300001-byte file
        // that is 300 full pieces and one piece of 1 byte.
        for (std::size_t at = 0; at < copied.size(); at += 1000)
            verifier.Add(reinterpret_cast<const unsigned char*>(copied.data()) + at,
                         std::min<std::size_t>(1000, copied.size() - at));
        // Finish is given the copy's path because a legacy signature is checked on the file
        // written rather than on the bytes handed over. Either way, one flipped bit must be
        // refused.
        EXPECT_EQ(verifier.Finish(copy, problem), !changed || copied.empty()) << problem;
    }
}

TEST_P(SignatureFormat, OurSignatureVerifiesWithMinisign)
{
    const SignedFile& param = GetParam();
    const fs::path file = mWork / "Product.dmg";
    WriteFile(file, testsupport::PatternBytes(param.size, 5));
    SecretKey key;
    std::string problem;
    // The suite's key pairs were made without a password, so kNoPassword is enough to unlock them.
    ASSERT_TRUE(LoadSecretKeyFile(sSigner.secretKey, kNoPassword, key, problem)) << problem;
    EXPECT_EQ(key.KeyIdText(), sSigner.keyId);

    SignOptions options;
    options.prehashed = !param.legacy;
    std::string signature;
    // Reading the clock before and after SignFile brackets the time the code should write into the
    // trusted comment.
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(SignFile(file, key, options, signature, problem)) << problem;
    const std::time_t after = std::time(nullptr);

    // Without -H, minisign accepts both forms, so this checks only that the signature verifies.
    const ProcessResult checked = MinisignVerify(sSigner, file, signature, false);
    EXPECT_EQ(checked.exitStatus, 0) << checked.err << checked.out << "\n" << signature;
    EXPECT_NE(checked.out.find("Signature and comment signature verified"), std::string::npos) << checked.out;
    // -H accepts only the prehashed form: this tells the two forms apart.
    EXPECT_EQ(MinisignVerify(sSigner, file, signature, true).exitStatus == 0, !param.legacy);

    // minisign's own default trusted comment.
    const std::vector<std::string> lines = Lines(signature);
    // A signature is exactly four lines: untrusted comment, signature, trusted comment and global
    // signature.
    ASSERT_EQ(lines.size(), 4u) << signature;
    EXPECT_EQ(lines[0], "untrusted comment: signature from minisign secret key");
    std::smatch match;
    // regex_match must match the whole line: the timestamp, the file's bare name with its dot
    // escaped, and "\thashed" only for the prehashed form.
    const std::regex trusted(std::string("trusted comment: timestamp:([0-9]+)\tfile:Product\\.dmg") +
                             (param.legacy ? "" : "\thashed"));
    ASSERT_TRUE(std::regex_match(lines[2], match, trusted)) << lines[2];
    const long long stamp = std::stoll(match[1]);
    EXPECT_GE(stamp, static_cast<long long>(before));
    EXPECT_LE(stamp, static_cast<long long>(after));

    Verified verified;
    ASSERT_TRUE(VerifyFile(file, signature, {LoadKey(sSigner.publicKey)}, problem, &verified)) << problem;
    // substr(17) drops "trusted comment: ", which is 17 characters long. Verified holds only the
    // text after that prefix.
    EXPECT_EQ(verified.trustedComment, lines[2].substr(17));
}

// Prehashed files of 0 bytes, 1 byte, 65536 bytes and 300001 bytes, and legacy files of 0 bytes
// and 300001 bytes. Each runs all three SignatureFormat tests.
INSTANTIATE_TEST_SUITE_P(
    BothForms, SignatureFormat,
    ::testing::Values(SignedFile{"PrehashedEmptyFile", false, 0}, SignedFile{"PrehashedOneByte", false, 1},
                      SignedFile{"PrehashedOneReadExactly", false, 64 * 1024},
                      SignedFile{"PrehashedManyReads", false, 300001}, SignedFile{"LegacyEmptyFile", true, 0},
                      SignedFile{"LegacyManyPages", true, 300001}),
    [](const ::testing::TestParamInfo<SignedFile>& info) { return std::string(info.param.what); });

TEST_F(MinisignKeys, APublicKeyReadsFromItsFileFromItsLineAloneAndFromTheSecretKey)
{
    const PublicKey fromFile = LoadKey(sSigner.publicKey);
    EXPECT_EQ(fromFile.KeyIdText(), sSigner.keyId);

    PublicKey fromLine;
    std::string problem;
    ASSERT_TRUE(ParsePublicKey(Lines(ReadFile(sSigner.publicKey)).at(1), fromLine, problem)) << problem;
    EXPECT_EQ(fromLine.keyId, fromFile.keyId);
    EXPECT_EQ(fromLine.key, fromFile.key);

    SecretKey secret;
    ASSERT_TRUE(LoadSecretKeyFile(sSigner.secretKey, kNoPassword, secret, problem)) << problem;
    // A secret key carries its public half, and it must equal the published key both in key id and
    // in key bytes.
    EXPECT_EQ(secret.GetPublicKey().keyId, fromFile.keyId);
    EXPECT_EQ(secret.GetPublicKey().key, fromFile.key);
    // The two pairs made for the suite have different ids, which the tests that trust both depend
    // on.
    EXPECT_NE(LoadKey(sOther.publicKey).keyId, fromFile.keyId);
}

TEST(KeyIdText, IsTheLittleEndianNumberInHexWithoutLeadingZerosAsMinisignPrintsIt)
{
    // From a key that minisign -G printed as "minisign public key 6E7C1DF86D39000".
    PublicKey key;
    std::string problem;
    ASSERT_TRUE(ParsePublicKey("RWQAkNOG38HnBrTZuxHGCiSd1eeg28wWTEX/vjiEJ8P0NP5DpjyNL7wg", key, problem))
        << problem;
    EXPECT_EQ(key.KeyIdText(), "6E7C1DF86D39000");
    EXPECT_EQ(KeyIdText(KeyId{}), "0");
    // The id's bytes are read as a little-endian number, so the last byte, F1, gives the leading
    // digits. Digits are upper case, and leading zeros are dropped.
    EXPECT_EQ(KeyIdText(KeyId{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0xF1}), "F123456789ABCDEF");
}

TEST_F(MinisignKeys, CommentsOfOurOwnAreSignedAndMinisignShowsThem)
{
    const fs::path file = mWork / "Product.pkg";
    WriteFile(file, "package");
    SecretKey key;
    std::string problem;
    ASSERT_TRUE(LoadSecretKeyFile(sSigner.secretKey, kNoPassword, key, problem)) << problem;
    SignOptions options;
    options.untrustedComment = "signed by the release job";
    // A tab inside a trusted comment is allowed, because the comment still stays on one line.
    options.trustedComment = "DEMO 2.0.0\tbuild 42";
    std::string signature;
    ASSERT_TRUE(SignFile(file, key, options, signature, problem)) << problem;
    EXPECT_EQ(Lines(signature).at(0), "untrusted comment: signed by the release job");
    // The default SignOptions sign in the prehashed form, so minisign's -H check must pass.
    const ProcessResult checked = MinisignVerify(sSigner, file, signature, true);
    EXPECT_EQ(checked.exitStatus, 0) << checked.err;
    EXPECT_NE(checked.out.find("Trusted comment: DEMO 2.0.0\tbuild 42"), std::string::npos) << checked.out;

    // A comment that would break the four lines apart is refused.
    options.trustedComment = "two\nlines";
    EXPECT_FALSE(SignFile(file, key, options, signature, problem));
    EXPECT_NE(problem.find("trusted comment must be one line"), std::string::npos) << problem;
}

TEST_F(MinisignKeys, CarriageReturnsAndSeveralTrustedKeysAreAccepted)
{
    const fs::path file = mWork / "Product.dmg";
    WriteFile(file, testsupport::PatternBytes(1000, 1));
    std::string crlf;
    // Rewrites minisign's own signature with "\r\n" line ends. VerifyFile must accept it with two
    // trusted keys, the signer's being the second.
    for (const std::string& line : Lines(MinisignSign(sSigner, file, "crlf", false)))
        crlf += line + "\r\n";
    std::string problem;
    EXPECT_TRUE(VerifyFile(file, crlf, {LoadKey(sOther.publicKey), LoadKey(sSigner.publicKey)}, problem))
        << problem;
}

// minisign's own scrypt parameters use 1 GiB and some seconds: one locked key
// serves every check of the password.
TEST_F(MinisignKeys, ALockedKeyUnlocksWithItsPasswordOnlyAndSignsForMinisign)
{
    const MinisignKeyPair locked = testsupport::MakeMinisignKeyPair(mWork.Path(), "locked", kPassword);
    EXPECT_EQ(Lines(ReadFile(locked.secretKey)).at(1).substr(0, 4), "RWRT") << "not a scrypt-locked key";
    const fs::path file = mWork / "Product.dmg";
    WriteFile(file, testsupport::PatternBytes(5000, 2));

    // Counts every call to a password source made by give, so the test can show whether a key
    // asked for its password.
    int asked = 0;
    // Returns a password source that counts the call, hands out the given password and reports
    // success. The second string, the reason for failing, is left alone.
    const auto give = [&asked](const std::string& password)
    {
        return [&asked, password](std::string& out, std::string&)
        {
            ++asked;
            out = password;
            return true;
        };
    };
    SecretKey key;
    std::string problem;
    EXPECT_FALSE(LoadSecretKeyFile(locked.secretKey, give("wrong horse"), key, problem));
    EXPECT_NE(problem.find("wrong password for the secret key"), std::string::npos) << problem;
    EXPECT_NE(problem.find(locked.secretKey.string()), std::string::npos) << problem;
    // A failed load leaves the key empty, not half-filled.
    EXPECT_TRUE(key.IsEmpty());

    // A source that cannot give a password returns false with its reason. That reason must reach
    // problem.
    EXPECT_FALSE(LoadSecretKeyFile(
        locked.secretKey,
        [](std::string&, std::string& why)
        {
            why = "no terminal to ask on";
            return false;
        },
        key, problem));
    EXPECT_NE(problem.find("no terminal to ask on"), std::string::npos) << problem;
    EXPECT_FALSE(LoadSecretKeyFile(locked.secretKey, kNoPassword, key, problem));
    EXPECT_NE(problem.find("locked by a password"), std::string::npos) << problem;

    // The same key object that was refused above now loads, so a refusal leaves nothing in it that
    // gets in the way.
    ASSERT_TRUE(LoadSecretKeyFile(locked.secretKey, give(kPassword), key, problem)) << problem;
    EXPECT_EQ(key.KeyIdText(), locked.keyId);
    std::string signature;
    ASSERT_TRUE(SignFile(file, key, SignOptions(), signature, problem)) << problem;
    const ProcessResult checked = MinisignVerify(locked, file, signature, true);
    EXPECT_EQ(checked.exitStatus, 0) << checked.err;

    // A key without a password never asks for one.
    asked = 0;
    ASSERT_TRUE(LoadSecretKeyFile(sSigner.secretKey, give("unused"), key, problem)) << problem;
    EXPECT_EQ(asked, 0);
}

TEST(GenerateKeyPair, MakesALockedKeyThatUnlocksWithItsPasswordOnlyAndSignsForItsPublicKey)
{
    // A cheap lock keeps the test quick; the format is the same.
    KeyLockCost cost;
    // 32768 operations and 16U << 20 bytes (16 MiB) of memory keep the lock cheap. A different
    // lock cost does not change the file's format.
    cost.opsLimit = 32768;
    cost.memLimit = 16U << 20;
    std::string secretText;
    std::string publicText;
    std::string problem;
    // An empty password is refused instead of making an unlocked key.
    EXPECT_FALSE(GenerateKeyPair("", secretText, publicText, problem, cost));
    EXPECT_NE(problem.find("needs a password"), std::string::npos) << problem;
    ASSERT_TRUE(GenerateKeyPair(kPassword, secretText, publicText, problem, cost)) << problem;

    std::string otherSecret;
    std::string otherPublic;
    // A second pair made with the same password and cost must differ, so the key is not derived
    // from the password alone.
    ASSERT_TRUE(GenerateKeyPair(kPassword, otherSecret, otherPublic, problem, cost)) << problem;
    EXPECT_NE(otherSecret, secretText);

    PublicKey publicKey;
    ASSERT_TRUE(ParsePublicKey(publicText, publicKey, problem)) << problem;
    // A generated public key's first line names the key id the way minisign prints it, and its
    // text parses as a whole.
    EXPECT_EQ(Lines(publicText).at(0), "untrusted comment: minisign public key " + publicKey.KeyIdText());
    const auto give = [](const std::string& password)
    {
        return [password](std::string& out, std::string&)
        {
            out = password;
            return true;
        };
    };
    SecretKey key;
    // The generated secret key is locked: a wrong password is refused before the right one unlocks
    // it.
    EXPECT_FALSE(ParseSecretKey(secretText, give("wrong horse"), key, problem));
    EXPECT_NE(problem.find("wrong password"), std::string::npos) << problem;
    ASSERT_TRUE(ParseSecretKey(secretText, give(kPassword), key, problem)) << problem;
    EXPECT_EQ(key.KeyIdText(), publicKey.KeyIdText());

    TempDir work;
    WriteFile(work / "file", "release");
    std::string signature;
    ASSERT_TRUE(SignFile(work / "file", key, SignOptions(), signature, problem)) << problem;
    // The signature made by the unlocked key must verify against the public key generated with it.
    EXPECT_TRUE(VerifyFile(work / "file", signature, {publicKey}, problem)) << problem;
}

// A big file verifies in constant memory: a sparse file of 256 MiB reads as
// zeros without taking disk space, and the peak memory of this process must
// not grow by anything near its size.
TEST_F(MinisignKeys, APrehashedSignatureVerifiesAHugeFileInConstantMemory)
{
    const fs::path file = mWork / "Huge.dmg";
    WriteFile(file, "");
    // resize_file extends the empty file to 256 MiB without writing anything, so the file takes no
    // disk space and reads as zeros.
    fs::resize_file(file, 256u * 1024 * 1024);
    SecretKey key;
    std::string problem;
    ASSERT_TRUE(LoadSecretKeyFile(sSigner.secretKey, kNoPassword, key, problem)) << problem;

    // ru_maxrss is the process's peak so far and can only rise. Sampling it around signing and
    // verifying measures how much the two calls raise it.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::string signature;
    ASSERT_TRUE(SignFile(file, key, SignOptions(), signature, problem)) << problem;
    ASSERT_TRUE(VerifyFile(file, signature, {LoadKey(sSigner.publicKey)}, problem)) << problem;
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // On Linux ru_maxrss counts KiB, so 16 * 1024 allows 16 MiB of added peak memory for a 256 MiB
    // file.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB of peak memory added";

    // minisign -H must accept the same signature of the huge file.
    const ProcessResult checked = MinisignVerify(sSigner, file, signature, true);
    EXPECT_EQ(checked.exitStatus, 0) << checked.err;
}

// --- Refusals ---------------------------------------------------------------

// A good signature of a file and what a case may change: its lines, the
// file, and the keys that are trusted.
struct Subject
{
    // A copy of Material.good, a per-test copy of the file, and the trusted keys. A refusal
    // changes only this copy.
    std::vector<std::string> lines;
    fs::path file;
    std::vector<PublicKey> trusted;
};

// Made once: the signed file, minisign signatures of it by the trusted key
// and by another key, and one more by the trusted key with another comment.
struct Material
{
    // The shared file that all three signatures are of. It is copied into each test's folder
    // before any change.
    fs::path file;
    std::vector<std::string> good;
    std::vector<std::string> byOtherKey;
    std::vector<std::string> otherComment;
    PublicKey trusted;
    PublicKey other;
};

// One refused case: what is its name, change damages the subject, and reason is text that must
// appear in the problem.
struct Refusal
{
    const char* what;
    std::function<void(Subject&, const Material&)> change;
    const char* reason; // part of the reason given
};

// Makes gtest print the case's name instead of the struct's bytes.
void PrintTo(const Refusal& refusal, std::ostream* out)
{
    *out << refusal.what;
}

// Decodes the signature line, lets `edit` change its bytes, and encodes it.
void EditSignatureLine(Subject& subject, const std::function<void(std::string&)>& edit)
{
    std::string bytes = FromBase64(subject.lines.at(1));
    edit(bytes);
    subject.lines[1] = ToBase64(bytes);
}

class SignatureRefused : public MinisignKeys, public ::testing::WithParamInterface<Refusal>
{
protected:
    static void SetUpTestSuite()
    {
        // The base fixture runs first, because the material below needs sFolder and both key
        // pairs.
        MinisignKeys::SetUpTestSuite();
        sMaterial.file = sFolder->Path() / "Signed.dmg";
        // 200000 bytes, so the byte at 123456 flipped by FlippedFileByte lies inside the file.
        WriteFile(sMaterial.file, testsupport::PatternBytes(200000, 11));
        const auto sign = [](const MinisignKeyPair& pair, const std::string& comment)
        {
            // false asks minisign for the prehashed form. EXPECT is used because the lambda
            // returns the lines, and ASSERT needs a void function.
            const std::vector<std::string> lines = Lines(MinisignSign(pair, sMaterial.file, comment, false));
            EXPECT_EQ(lines.size(), 4u);
            return lines;
        };
        sMaterial.good = sign(sSigner, "release 2.0.0");
        sMaterial.byOtherKey = sign(sOther, "release 2.0.0");
        sMaterial.otherComment = sign(sSigner, "release 1.0.0");
        sMaterial.trusted = LoadKey(sSigner.publicKey);
        sMaterial.other = LoadKey(sOther.publicKey);
    }

    static Material sMaterial;
};

Material SignatureRefused::sMaterial;

TEST_P(SignatureRefused, WithItsReason)
{
    const Refusal& refusal = GetParam();
    // The shared file is copied into this test's folder, so cases that change, grow, replace or
    // delete it cannot disturb the other cases.
    Subject subject{sMaterial.good, mWork / "Signed.dmg", {sMaterial.trusted}};
    fs::copy_file(sMaterial.file, subject.file);
    std::string problem;
    // The signature is first checked unchanged, so the later refusal can only come from the case's
    // change.
    ASSERT_TRUE(VerifyFile(subject.file, JoinLines(subject.lines), subject.trusted, problem)) << problem;

    refusal.change(subject, sMaterial);
    // Cleared so that the reason searched for comes from the damaged signature alone.
    problem.clear();
    Verified verified;
    EXPECT_FALSE(VerifyFile(subject.file, JoinLines(subject.lines), subject.trusted, problem, &verified));
    EXPECT_NE(problem.find(refusal.reason), std::string::npos) << problem;
    // The reason must not hold a newline.
    EXPECT_EQ(problem.find('\n'), std::string::npos) << "the reason is one log line: " << problem;
    // A refused call must not fill in the key id of the Verified it was given.
    EXPECT_EQ(verified.keyId, "") << "a refused signature tells nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignatureRefused,
    ::testing::Values(
        Refusal{"FlippedFileByte",
                [](Subject& s, const Material&)
                {
                    std::string bytes = ReadFile(s.file);
                    // One bit of one byte in the middle of the file is changed, while the size
                    // stays the same.
                    bytes[123456] ^= 0x01;
                    WriteFile(s.file, bytes);
                },
                "is not the file that was signed"},
        Refusal{"FileOneByteLonger",
                [](Subject& s, const Material&) { WriteFile(s.file, ReadFile(s.file) + "x"); },
                "is not the file that was signed"},
        Refusal{"SignedByAnotherKey", [](Subject& s, const Material& m) { s.lines = m.byOtherKey; },
                "made by the key"},
        Refusal{"AnotherKeysSignatureUnderTheTrustedKeysId",
                [](Subject& s, const Material& m)
                {
                    // Takes the other key's signature and writes the trusted key's 8-byte id over
                    // bytes 2 to 9. The trusted key is then chosen, but the global signature does
                    // not verify under it.
                    s.lines = m.byOtherKey;
                    EditSignatureLine(
                        s, [&m](std::string& bytes)
                        { bytes.replace(2, 8, reinterpret_cast<const char*>(m.trusted.keyId.data()), 8); });
                },
                "the global signature does not verify"},
        Refusal{"EditedTrustedComment",
                [](Subject& s, const Material&) { s.lines[2] = "trusted comment: release 9.9.9"; },
                "the global signature does not verify"},
        Refusal{"GlobalSignatureOfAnotherComment",
                [](Subject& s, const Material& m) { s.lines[3] = m.otherComment[3]; },
                "the global signature does not verify"},
        Refusal{"PrehashedSignatureRelabelledLegacy",
                [](Subject& s, const Material&) { EditSignatureLine(s, [](std::string& b) { b[1] = 'd'; }); },
                "is not the file that was signed"},
        Refusal{"UnknownAlgorithm",
                [](Subject& s, const Material&) { EditSignatureLine(s, [](std::string& b) { b[0] = 'X'; }); },
                "algorithm is not Ed25519"},
        Refusal{"SignatureLineTooShort",
                [](Subject& s, const Material&)
                { EditSignatureLine(s, [](std::string& b) { b.pop_back(); }); },
                "second line is not the base64 of a signature"},
        Refusal{"SignatureLineNotBase64", [](Subject& s, const Material&) { s.lines[1][20] = '*'; },
                "second line is not the base64 of a signature"},
        Refusal{"SignatureLineWithTrailingSpace", [](Subject& s, const Material&) { s.lines[1] += " "; },
                "second line is not the base64 of a signature"},
        Refusal{"GlobalSignatureNotBase64", [](Subject& s, const Material&) { s.lines[3] = "not base64"; },
                "fourth line is not the base64 of a global signature"},
        Refusal{"GlobalSignatureEmpty", [](Subject& s, const Material&) { s.lines[3] = ""; },
                "fourth line is not the base64 of a global signature"},
        Refusal{"MissingUntrustedComment",
                [](Subject& s, const Material&) { s.lines.erase(s.lines.begin()); },
                "has 3 lines instead of 4"},
        Refusal{"MissingGlobalSignature", [](Subject& s, const Material&) { s.lines.pop_back(); },
                "has 3 lines instead of 4"},
        Refusal{"MissingTrustedCommentAndGlobalSignature",
                [](Subject& s, const Material&) { s.lines.resize(2); }, "has 2 lines instead of 4"},
        Refusal{"EmptySignature", [](Subject& s, const Material&) { s.lines.clear(); },
                "has 0 lines instead of 4"},
        Refusal{"LineAfterTheGlobalSignature", [](Subject& s, const Material&) { s.lines.push_back("more"); },
                "has 5 lines instead of 4"},
        Refusal{"UntrustedCommentWithoutItsPrefix",
                [](Subject& s, const Material&) { s.lines[0] = "signature from minisign secret key"; },
                "first line does not start with \"untrusted comment: \""},
        Refusal{"TrustedCommentWithoutItsPrefix",
                [](Subject& s, const Material&) { s.lines[2] = "trusted comment:release 2.0.0"; },
                "third line does not start with \"trusted comment: \""},
        Refusal{"LinesSwapped", [](Subject& s, const Material&) { std::swap(s.lines[1], s.lines[3]); },
                "second line is not the base64 of a signature"},
        Refusal{"NoTrustedKey", [](Subject& s, const Material&) { s.trusted.clear(); }, "no key is trusted"},
        Refusal{"OnlyAnotherKeyTrusted", [](Subject& s, const Material& m) { s.trusted = {m.other}; },
                "which is not trusted (trusted: "},
        Refusal{"FileIsAFolder",
                [](Subject& s, const Material&)
                {
                    // The file's path now names a folder, which must be refused as not a regular
                    // file rather than read.
                    fs::remove(s.file);
                    fs::create_directory(s.file);
                },
                "is not a regular file"},
        Refusal{"FileMissing", [](Subject& s, const Material&) { fs::remove(s.file); }, "cannot open"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.what); });

// --- Keys that are refused ----------------------------------------------------

struct KeyRefusal
{
    // change returns the whole damaged text of a key file, made from the good secret key's text.
    const char* what;
    std::function<std::string(const std::string& keyFileText)> change;
    const char* reason;
};

void PrintTo(const KeyRefusal& refusal, std::ostream* out)
{
    *out << refusal.what;
}

// Decodes the key line of a key file's text, edits its bytes, encodes it.
std::string EditKeyBytes(const std::string& text, const std::function<void(std::string&)>& edit)
{
    std::vector<std::string> lines = Lines(text);
    std::string bytes = FromBase64(lines.at(1));
    edit(bytes);
    lines[1] = ToBase64(bytes);
    return JoinLines(lines);
}

class SecretKeyRefused : public MinisignKeys, public ::testing::WithParamInterface<KeyRefusal>
{
};

TEST_P(SecretKeyRefused, WithItsReason)
{
    // sSigner's unlocked key, so each refusal is reached without a password.
    const std::string text = ReadFile(sSigner.secretKey);
    SecretKey key;
    std::string problem;
    ASSERT_TRUE(ParseSecretKey(text, kNoPassword, key, problem)) << problem;

    SecretKey refused;
    // A separate object, so the test can check that a refused parse leaves it empty.
    EXPECT_FALSE(ParseSecretKey(GetParam().change(text), kNoPassword, refused, problem));
    EXPECT_NE(problem.find(GetParam().reason), std::string::npos) << problem;
    EXPECT_TRUE(refused.IsEmpty());
}

// Offsets in the key line: algorithm 0, key derivation 2, checksum algorithm
// 4, salt 6, limits 38 and 46, key id 54, secret key 62 (its public half at
// 94), checksum 126.
INSTANTIATE_TEST_SUITE_P(
    Table, SecretKeyRefused,
    ::testing::Values(
        KeyRefusal{"PublicHalfChanged",
                   [](const std::string& t) { return EditKeyBytes(t, [](std::string& b) { b[100] ^= 1; }); },
                   "its public half does not belong to it"},
        KeyRefusal{"ChecksumWrong",
                   [](const std::string& t) { return EditKeyBytes(t, [](std::string& b) { b[130] ^= 1; }); },
                   "its checksum does not match"},
        KeyRefusal{"UnknownKeyDerivation",
                   [](const std::string& t) { return EditKeyBytes(t, [](std::string& b) { b[2] = 'X'; }); },
                   "unknown key derivation"},
        KeyRefusal{"NotEd25519",
                   [](const std::string& t) { return EditKeyBytes(t, [](std::string& b) { b[1] = 'x'; }); },
                   "not an Ed25519 key"},
        KeyRefusal{"ChecksumNotBlake2b",
                   [](const std::string& t) { return EditKeyBytes(t, [](std::string& b) { b[5] = '3'; }); },
                   "checksum is not BLAKE2b"},
        KeyRefusal{"KeyLineShort",
                   [](const std::string& t) { return EditKeyBytes(t, [](std::string& b) { b.pop_back(); }); },
                   "not the base64 of a secret key"},
        KeyRefusal{"NoComment", [](const std::string& t) { return Lines(t).at(1) + "\n"; },
                   "\"untrusted comment: \" line and the key's base64 line"},
        KeyRefusal{
            "APublicKeyFile",
            [](const std::string&) {
                // The text of a public key file handed to the secret key parser. It must be
                // refused as not being a secret key.
                return std::string(
                    "untrusted comment: x\nRWSC4h+O9aiNdWlgXxNrFuBWrugTmMUC+Tz1Ob6U8KfsCxLVkfHf+5HH\n");
            },
            "not the base64 of a secret key"}),
    [](const ::testing::TestParamInfo<KeyRefusal>& info) { return std::string(info.param.what); });

TEST_F(MinisignKeys, APublicKeyThatIsNoneIsRefused)
{
    PublicKey key;
    std::string problem;
    // A secret key file's text is refused when a public key is expected.
    EXPECT_FALSE(ParsePublicKey(ReadFile(sSigner.secretKey), key, problem));
    EXPECT_NE(problem.find("not the base64 of a public key"), std::string::npos) << problem;
    EXPECT_FALSE(ParsePublicKey("", key, problem));
    // A comment line alone lacks the key's base64 line.
    EXPECT_FALSE(ParsePublicKey("untrusted comment: only a comment\n", key, problem));
    EXPECT_NE(problem.find("\"untrusted comment: \" line and the key's base64 line"), std::string::npos)
        << problem;
    EXPECT_FALSE(LoadPublicKeyFile(mWork / "missing.pub", key, problem));
    EXPECT_NE(problem.find("does not exist"), std::string::npos) << problem;
    const std::string signerLine = Lines(ReadFile(sSigner.publicKey)).at(1);
    EXPECT_FALSE(ParsePublicKey(
        EditKeyBytes("c\n" + signerLine, [](std::string& b) { b[1] = 'D'; }).substr(2), key, problem));
    EXPECT_NE(problem.find("not an Ed25519 key"), std::string::npos) << problem;
}

// The fields of a trusted comment, as minisign writes its own and as a
// release's signature adds "sku:" and "version:"; a name given twice or an
// item without a name is refused, so that no verifier has to pick one.
TEST(SignedFields, AreReadFromTheTrustedCommentOrRefused)
{
    using Norvale::Signing::SignedFields;
    // Items are split at tabs, and the name ends at the first colon. "note:a:b" yields note with
    // the value a:b, an empty item between two tabs is skipped, and text without a colon is a name
    // with an empty value.
    const struct
    {
        const char* name;
        std::string comment;
        bool parses;
        SignedFields fields;
    } cases[] = {
        {"minisign's own",
         "timestamp:1700000000\tfile:Demo.dmg\thashed",
         true,
         {{"timestamp", "1700000000"}, {"file", "Demo.dmg"}, {"hashed", ""}}},
        {"a release's",
         Norvale::Signing::ReleaseTrustedComment("Demo.dmg", true, 1700000000, "DEMO", "2.0.0"),
         true,
         {{"timestamp", "1700000000"},
          {"file", "Demo.dmg"},
          {"hashed", ""},
          {"sku", "DEMO"},
          {"version", "2.0.0"}}},
        {"a value with a colon", "note:a:b\t\texpires:1", true, {{"note", "a:b"}, {"expires", "1"}}},
        {"free text", "DEMO 2.0.0 by the release job", true, {{"DEMO 2.0.0 by the release job", ""}}},
        {"a name twice", "sku:DEMO\tversion:1.0\tsku:OTHER", false, {}},
        {"an item without a name", "sku:DEMO\t:2.0.0", false, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SignedFields fields;
        std::string problem;
        // problem is shown on failure. A refused comment must explain itself with a problem that
        // is not empty.
        EXPECT_EQ(Norvale::Signing::ParseSignedFields(c.comment, fields, problem), c.parses) << problem;
        if (c.parses)
            EXPECT_EQ(fields, c.fields);
        else
            EXPECT_NE(problem, "");
    }
}

} // namespace
