#include "helper/PackageSignature.h"

#include "helper/HelperFolders.h"

#include "basictools/ReleaseKeys.h"
#include "basictools/Signature.h"
#include "basictools/VersionNumber.h"
#include "basictools/signature/ReleaseMatch.h"
#include "basictools/stlutils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Norvale
{
namespace Helper
{

namespace
{

const char* const kTrustedCommentPrefix = "trusted comment: ";

// The fields that the trusted comment of `signatureText` claims, before
// anything is verified: they only choose the keys to verify with. Empty when
// there is no trusted comment or it is not made of fields.
Signing::SignedFields ClaimedFields(const std::string& signatureText)
{
    Signing::SignedFields fields;
    std::size_t line = 0;
    while (line < signatureText.size())
    {
        std::size_t end = signatureText.find('\n', line);
        if (end == std::string::npos)
            end = signatureText.size();
        std::string text = signatureText.substr(line, end - line);
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        const std::string prefix = kTrustedCommentPrefix;
        if (text.compare(0, prefix.size(), prefix) == 0)
        {
            std::string problem;
            if (!Signing::ParseSignedFields(text.substr(prefix.size()), fields, problem))
                fields.clear();
            return fields;
        }
        line = end + 1;
    }
    return fields;
}

// The value of `key`, or empty when the fields have none.
std::string FieldOf(const Signing::SignedFields& fields, const std::string& key)
{
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

// Every key of the product `sku`: the key folder's, then those given with
// --trusted-key. False with `why` when the key folder cannot be trusted.
bool ProductKeys(const HelperConfig& config, const std::string& sku, std::vector<Signing::PublicKey>& keys,
                 std::string& why)
{
    // The folder may have come or gone since the start: where it lies is
    // checked each time too.
    std::string problem = KeyFolderPlaceProblem(config.keyDir);
    if (!problem.empty() ||
        ReleaseKeys::FindProductKeys(config.keyDir, sku, keys, problem) == ReleaseKeys::Lookup::kUntrusted)
    {
        why = "cannot be checked: " + problem;
        return false;
    }
    for (const TrustedKey& trusted : config.trustedKeys)
        if (trusted.sku == sku)
            keys.push_back(trusted.key);
    return true;
}

} // namespace

bool ReadSignatureText(int fd, const std::string& what, std::string& text, std::string& why)
{
    struct stat info
    {
    };
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        why = what + " is not a regular file";
        return false;
    }
    text.assign(Signing::kMaxSignatureTextBytes + 1, '\0');
    std::size_t have = 0;
    while (have < text.size())
    {
        const ssize_t got = read(fd, &text[have], text.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            why = what + " cannot be read: " + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    if (have > Signing::kMaxSignatureTextBytes)
    {
        why = what + " is too large";
        return false;
    }
    text.resize(have);
    return true;
}

bool CheckSignatureFirst(const HelperConfig& config, const std::string& name,
                         const std::string& signatureText, Signing::FileVerifier& verifier,
                         SignedRelease& release, std::string& why)
{
    const std::string bad = "has a bad signature: ";
    // A signature that names no product could be checked only against every
    // key, and any vendor could then sign for any product.
    const Signing::SignedFields claimed = ClaimedFields(signatureText);
    const std::string sku = FieldOf(claimed, "sku");
    if (sku.empty() || FieldOf(claimed, "version").empty())
    {
        why = bad + "it does not say which product and version it is for";
        return false;
    }
    std::vector<Signing::PublicKey> keys;
    if (!ProductKeys(config, sku, keys, why))
        return false;
    if (keys.empty())
    {
        why = bad + "it is signed for the product " + sku + ", which has no key (no " + sku + ".pub in " +
              config.keyDir + " and no --trusted-key " + sku + "=FILE)";
        return false;
    }

    std::string problem;
    if (!verifier.Start(signatureText, keys, problem))
    {
        why = bad + problem + " (checked with the keys of " + sku + ")";
        return false;
    }
    // The same text was read before it was verified; what is trusted now is
    // what the key signed. A package renamed, or another file's signature
    // beside it, is not the file the vendor signed. The version, and whether
    // the package is a delta, only the signature tells.
    Signing::ExpectedRelease expected;
    expected.sku = sku;
    expected.file = name;
    expected.compared = Signing::kSkuField | Signing::kFileField;
    expected.unknown = Signing::kVersionField | Signing::kFromField;
    const Signing::ReleaseMatch match = Signing::MatchRelease(verifier.Signed().trustedComment, expected);
    if (!match.readable)
    {
        why = bad + match.problem;
        return false;
    }
    if (match.DifferenceIn(Signing::kSkuField) != nullptr ||
        match.DifferenceIn(Signing::kVersionField) != nullptr)
    {
        why = bad + "it does not say which product and version it is for";
        return false;
    }
    if (const Signing::FieldDifference* file = match.DifferenceIn(Signing::kFileField))
    {
        why = bad + "it was made for the file " + (file->value.empty() ? "(none named)" : file->value) +
              ", not for " + name;
        return false;
    }
    if (match.DifferenceIn(Signing::kFromField) != nullptr)
    {
        why = bad + "it names no version for from:";
        return false;
    }
    // Versions are compared to refuse an older one and to find the version
    // a delta applies to: a text that does not read as one number, alike
    // everywhere, would slip past both.
    for (const char* field : {"version", "from"})
    {
        const std::string value = match.Value(field);
        if ((field == std::string("version") || !value.empty()) && !VersionNumber::IsReleaseVersion(value))
        {
            why = bad + "its " + field + " " + stlutils::quoted(value) +
                  " is not a version number (expected two to four dotted numbers, such as 2.0.0)";
            return false;
        }
    }
    std::string sizeProblem;
    release.sized = Signing::SignedSize(match.fields, release.size, sizeProblem);
    if (!sizeProblem.empty())
    {
        why = bad + sizeProblem;
        return false;
    }
    release.sku = sku;
    release.version = match.Value("version");
    release.keyId = verifier.Signed().keyId;
    release.from = match.Value("from");
    return true;
}

bool CheckPackageBytes(Signing::FileVerifier& verifier, const std::string& copy, const SignedRelease& release,
                       std::string& why)
{
    std::string problem;
    if (!verifier.Finish(copy, problem))
    {
        why = "has a bad signature: " + problem + " (checked with the keys of " + release.sku + ")";
        return false;
    }
    return true;
}

} // namespace Helper
} // namespace Norvale
