#include "basictools/Signature.h"

#include "basictools/stlutils.h"

#include "basictools/signature/FileInput.h"
#include "basictools/signature/SignatureFormat.h"

#include <cstring>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Signing
{

namespace
{

// A signature text taken apart: the signature line (algorithm, key id,
// signature over the file), the trusted comment and the global signature.
struct SignatureParts
{
    unsigned char signatureLine[kSignatureLineBytes];
    bool prehashed = false;
    std::string trustedComment;
    unsigned char globalSignature[kSignatureBytes];

    const unsigned char* Signature() const { return signatureLine + kAlgorithmBytes + kKeyIdBytes; }
};

// The four lines of a signature text, each checked for its form.
bool ParseSignatureText(const std::string& signatureText, SignatureParts& parts, std::string& problem)
{
    if (signatureText.size() > kMaxSignatureTextBytes)
    {
        problem = "the signature is longer than any signature";
        return false;
    }
    const std::vector<std::string> lines = SplitLines(signatureText);
    if (lines.size() != 4)
    {
        problem = "the signature has " + std::to_string(lines.size()) +
                  " lines instead of 4 (untrusted comment, signature, trusted comment, global signature)";
        return false;
    }
    if (!StartsWith(lines[0], kUntrustedPrefix))
    {
        problem = "the signature's first line does not start with \"untrusted comment: \"";
        return false;
    }
    if (!DecodeBase64(lines[1], parts.signatureLine, sizeof parts.signatureLine))
    {
        problem = "the signature's second line is not the base64 of a signature (" +
                  std::to_string(kSignatureLineBytes) + " bytes)";
        return false;
    }
    parts.prehashed = std::memcmp(parts.signatureLine, kAlgorithmPrehashed, kAlgorithmBytes) == 0;
    if (!parts.prehashed && std::memcmp(parts.signatureLine, kAlgorithmEd25519, kAlgorithmBytes) != 0)
    {
        problem = "the signature's algorithm is not Ed25519 (\"ED\" or \"Ed\")";
        return false;
    }
    if (!StartsWith(lines[2], kTrustedPrefix))
    {
        problem = "the signature's third line does not start with \"trusted comment: \"";
        return false;
    }
    parts.trustedComment = lines[2].substr(std::strlen(kTrustedPrefix));
    if (!DecodeBase64(lines[3], parts.globalSignature, sizeof parts.globalSignature))
    {
        problem = "the signature's fourth line is not the base64 of a global signature (" +
                  std::to_string(kSignatureBytes) + " bytes)";
        return false;
    }
    return true;
}

// The trusted key that made the signature; null, with the reason, when none did.
const PublicKey* FindSigningKey(const SignatureParts& parts, const std::vector<PublicKey>& trustedKeys,
                                std::string& problem)
{
    KeyId keyId;
    std::memcpy(keyId.data(), parts.signatureLine + kAlgorithmBytes, kKeyIdBytes);
    const PublicKey* key = nullptr;
    for (const PublicKey& candidate : trustedKeys)
    {
        if (candidate.keyId == keyId)
        {
            key = &candidate;
            break;
        }
    }
    if (key == nullptr)
    {
        std::string trusted;
        for (const PublicKey& candidate : trustedKeys)
            trusted += (trusted.empty() ? "" : ", ") + candidate.KeyIdText();
        problem = "the signature was made by the key " + KeyIdText(keyId) + ", which is not trusted (" +
                  (trusted.empty() ? std::string("no key is trusted") : "trusted: " + trusted) + ")";
        return nullptr;
    }
    return key;
}

// The global signature, over the file's signature and the trusted comment.
bool VerifyGlobalSignature(const SignatureParts& parts, const PublicKey& key, std::string& problem)
{
    const std::vector<unsigned char> global = GlobalMessage(parts.Signature(), parts.trustedComment);
    if (crypto_sign_verify_detached(parts.globalSignature, global.data(), global.size(), key.key.data()) != 0)
    {
        problem = "the global signature does not verify with the key " + key.KeyIdText() +
                  ": the trusted comment or the signature was changed";
        return false;
    }
    return true;
}

// The signature over the file: over its BLAKE2b-512 hash for the prehashed
// form, over its bytes for the legacy one.
bool VerifyFileSignature(const fs::path& file, const SignatureParts& parts, const PublicKey& key,
                         std::string& problem)
{
    InputFile input;
    if (!input.Open(file, problem))
        return false;
    int result = -1;
    if (parts.prehashed)
    {
        unsigned char hash[kPrehashBytes];
        if (!input.Hash(hash, problem))
            return false;
        result = crypto_sign_verify_detached(parts.Signature(), hash, sizeof hash, key.key.data());
    }
    else
    {
        const unsigned char* data = nullptr;
        std::size_t size = 0;
        if (!input.Map(data, size, problem))
            return false;
        result = crypto_sign_verify_detached(parts.Signature(), data, size, key.key.data());
    }
    if (result != 0)
    {
        problem = "the signature does not verify with the key " + key.KeyIdText() + ": " +
                  stlutils::quoted(file.string()) + " is not the file that was signed";
        return false;
    }
    return true;
}

} // namespace

bool LoadSignatureFile(const fs::path& file, std::string& text, std::string& problem)
{
    return ReadSmallFile(file, kMaxSignatureTextBytes, "signature file", text, problem);
}

bool VerifyFile(const fs::path& file, const std::string& signatureText,
                const std::vector<PublicKey>& trustedKeys, std::string& problem, Verified* verified)
{
    if (!SodiumReady(problem))
        return false;
    SignatureParts parts;
    if (!ParseSignatureText(signatureText, parts, problem))
        return false;
    const PublicKey* key = FindSigningKey(parts, trustedKeys, problem);
    if (key == nullptr)
        return false;

    // The global signature first: it costs nothing next to reading the file.
    if (!VerifyGlobalSignature(parts, *key, problem))
        return false;
    if (!VerifyFileSignature(file, parts, *key, problem))
        return false;
    if (verified != nullptr)
    {
        verified->keyId = key->KeyIdText();
        verified->trustedComment = parts.trustedComment;
        verified->prehashed = parts.prehashed;
    }
    return true;
}

} // namespace Signing
} // namespace Norvale
