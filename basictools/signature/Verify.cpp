/*
 * Verifies a signature text against trusted public keys, either in one call for a file on disk or
 * incrementally while a file is written. Both paths first run CheckSignatureText: parse the four
 * lines, find the key by the id in the signature line, and verify the global signature over the
 * file signature and the trusted comment. The file signature is then checked over the file's
 * BLAKE2b-512 hash when the tag marks the hashed form, or over its mapped bytes otherwise.
 * FileVerifier keeps the parsed parts, a copy of the key and a running hash between Start, Add and
 * Finish.
 */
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
    // The length cap is checked before splitting, so an oversized text is rejected without further
    // work.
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
    // Both tags are accepted; only the one for the hashed form sets prehashed.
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
    // The comment is kept exactly as signed, after the prefix, because the global signature covers
    // these bytes.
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
    // The key id sits right after the two-byte algorithm tag.
    std::memcpy(keyId.data(), parts.signatureLine + kAlgorithmBytes, kKeyIdBytes);
    const PublicKey* key = nullptr;
    for (const PublicKey& candidate : trustedKeys)
    {
        // The first key with this id is taken; whether it really made the signature is settled by
        // the global signature.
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

// The signature over `message`, the file's BLAKE2b-512 hash for the prehashed
// form or its bytes for the legacy one.
bool CheckFileSignature(const SignatureParts& parts, const PublicKey& key, const unsigned char* message,
                        std::size_t size, const fs::path& file, std::string& problem)
{
    if (crypto_sign_verify_detached(parts.Signature(), message, size, key.key.data()) != 0)
    {
        problem = "the signature does not verify with the key " + key.KeyIdText() + ": " +
                  stlutils::quoted(file.string()) + " is not the file that was signed";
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
    if (parts.prehashed)
    {
        unsigned char hash[kPrehashBytes];
        // For the hashed form the whole file is read and hashed first, then the 64-byte hash is
        // verified.
        return input.Hash(hash, problem) && CheckFileSignature(parts, key, hash, sizeof hash, file, problem);
    }
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    return input.Map(data, size, problem) && CheckFileSignature(parts, key, data, size, file, problem);
}

// Everything that does not need the file: the text's form, the key that made
// it and the global signature. The key, or null with the reason.
const PublicKey* CheckSignatureText(const std::string& signatureText,
                                    const std::vector<PublicKey>& trustedKeys, SignatureParts& parts,
                                    std::string& problem)
{
    if (!SodiumReady(problem) || !ParseSignatureText(signatureText, parts, problem))
        return nullptr;
    const PublicKey* key = FindSigningKey(parts, trustedKeys, problem);
    // The global signature first: it costs nothing next to reading the file.
    if (key == nullptr || !VerifyGlobalSignature(parts, *key, problem))
        return nullptr;
    return key;
}

void Describe(const SignatureParts& parts, const PublicKey& key, Verified& verified)
{
    verified.keyId = key.KeyIdText();
    verified.trustedComment = parts.trustedComment;
    verified.prehashed = parts.prehashed;
}

} // namespace

bool LoadSignatureFile(const fs::path& file, std::string& text, std::string& problem)
{
    return ReadSmallFile(file, kMaxSignatureTextBytes, "signature file", text, problem);
}

bool VerifyFile(const fs::path& file, const std::string& signatureText,
                const std::vector<PublicKey>& trustedKeys, std::string& problem, Verified* verified)
{
    SignatureParts parts;
    const PublicKey* key = CheckSignatureText(signatureText, trustedKeys, parts, problem);
    // The file is opened only after the text, the key and the global signature have all passed.
    if (key == nullptr || !VerifyFileSignature(file, parts, *key, problem))
        return false;
    // verified is optional and is filled only on success.
    if (verified != nullptr)
        Describe(parts, *key, *verified);
    return true;
}

struct FileVerifier::State
{
    SignatureParts parts;
    PublicKey key;
    Verified verified;
    crypto_generichash_state hash;
};

FileVerifier::FileVerifier() = default;
FileVerifier::~FileVerifier() = default;

bool FileVerifier::Start(const std::string& signatureText, const std::vector<PublicKey>& trustedKeys,
                         std::string& problem)
{
    // The old state is dropped first, so a failed Start leaves none and Finish then reports that
    // the signature was not checked.
    mState.reset();
    auto state = std::make_unique<State>();
    const PublicKey* key = CheckSignatureText(signatureText, trustedKeys, state->parts, problem);
    if (key == nullptr)
        return false;
    // The key is copied, so the verifier does not depend on trustedKeys after Start returns.
    state->key = *key;
    Describe(state->parts, *key, state->verified);
    // The hash is started even for the legacy form, where Add ignores the data and Finish reads
    // the file instead.
    crypto_generichash_init(&state->hash, nullptr, 0, kPrehashBytes);
    mState = std::move(state);
    return true;
}

const Verified& FileVerifier::Signed() const
{
    return mState->verified;
}

void FileVerifier::Add(const unsigned char* data, std::size_t size)
{
    // Without state, or for the legacy form, the bytes are ignored; in the legacy case Finish
    // reads the written file itself.
    if (mState && mState->parts.prehashed)
        crypto_generichash_update(&mState->hash, data, static_cast<unsigned long long>(size));
}

bool FileVerifier::Finish(const fs::path& written, std::string& problem)
{
    if (!mState)
    {
        problem = "the signature was not checked";
        return false;
    }
    // The legacy form signs the bytes themselves, so the file on disk is opened and mapped rather
    // than relying on what was passed to Add.
    if (!mState->parts.prehashed)
        return VerifyFileSignature(written, mState->parts, mState->key, problem);
    unsigned char hash[kPrehashBytes];
    // The hash covers exactly the bytes given to Add since Start, in order; any byte missed or
    // repeated makes the check fail.
    crypto_generichash_final(&mState->hash, hash, kPrehashBytes);
    return CheckFileSignature(mState->parts, mState->key, hash, sizeof hash, written, problem);
}

} // namespace Signing
} // namespace Norvale
