// Arbitrary text as a release's signature (it comes from the server's reply):
// verifying it must neither crash nor touch memory it does not own, and must
// never accept anything but a signature by the trusted key of the trusted
// comment that key signed. The same bytes also go through the key readers,
// the reader of a trusted comment's fields and their comparison with a release.

#include "basictools/Signature.h"
#include "basictools/signature/ReleaseMatch.h"

#include "tests/fuzz/FuzzInput.h"

#include <cstdlib>
#include <string>

namespace
{

// A key pair made by minisign -G for this target; the seed corpus holds its
// signatures (prehashed and legacy) of kSignedText with the trusted comment
// "fuzz seed".
const char kTrustedKey[] = "RWSaG+Yz8TwiJgL3nb92CPvdnwwSrohVdZ1bS5KI9HdaNKxtX6TBQVs9";
const char kSignedText[] = "Norvale fuzz target: the signed file.\n";
const char kSignedComment[] = "fuzz seed";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Norvale::Signing;
    static PublicKey trusted;
    static const bool keyRead = []
    {
        std::string problem;
        return ParsePublicKey(kTrustedKey, trusted, problem);
    }();
    if (!keyRead)
        std::abort();

    const std::string text(reinterpret_cast<const char*>(data), size);
    const fuzzinput::InputFile signedFile(".txt", reinterpret_cast<const std::uint8_t*>(kSignedText),
                                          sizeof kSignedText - 1);
    std::string problem;
    Verified verified;
    if (VerifyFile(signedFile.Path(), text, {trusted}, problem, &verified))
    {
        if (verified.trustedComment != kSignedComment || verified.keyId != trusted.KeyIdText())
            std::abort();
    }
    else if (problem.empty() || problem.find('\n') != std::string::npos)
        std::abort();

    PublicKey key;
    if (!ParsePublicKey(text, key, problem) && problem.empty())
        std::abort();
    // A locked key is never unlocked here: the password source says no, so
    // the limits that the text names are never spent.
    SecretKey secret;
    const PasswordSource none = [](std::string&, std::string& why)
    {
        why = "no password";
        return false;
    };
    if (ParseSecretKey(text, none, secret, problem) == secret.IsEmpty())
        std::abort();
    // The same bytes as a trusted comment: read or refused with a reason,
    // and every field read back has a name.
    SignedFields fields;
    problem.clear();
    if (ParseSignedFields(text, fields, problem))
    {
        for (const auto& field : fields)
            if (field.first.empty() || field.first.find('\t') != std::string::npos)
                std::abort();
    }
    else if (problem.empty())
        std::abort();
    // ... and compared with a release: a match names exactly it, anything
    // else is refused with a reason.
    ExpectedRelease expected;
    expected.sku = "DEMO";
    expected.version = "2.0.0";
    expected.file = "Demo.dmg";
    const ReleaseMatch match = MatchRelease(text, expected);
    if (match.matches)
    {
        if (match.Value("sku") != "DEMO" || match.Value("version") != "2.0.0" ||
            match.Value("file") != "Demo.dmg" || match.fields.count("from") != 0 || !match.problem.empty())
            std::abort();
    }
    else if (match.problem.empty())
        std::abort();
    return 0;
}
