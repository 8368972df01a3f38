/*
 * Produces a signature text for a file in the minisign layout. It checks the key and both
 * comments, writes the algorithm tag and key id into the signature line, and signs either the
 * file's BLAKE2b-512 hash or its mapped bytes. It then signs that signature together with the
 * trusted comment. The output has four lines: untrusted comment, signature line, trusted comment
 * and global signature.
 */
#include "basictools/Signature.h"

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

const char kDefaultSignatureComment[] = "signature from minisign secret key";

// Comments are single lines; these bounds keep every line well under what
// minisign itself reads.
constexpr std::size_t kMaxCommentBytes = 1000;
constexpr std::size_t kMaxTrustedCommentBytes = 8000;

bool IsOneLine(const std::string& text)
{
    return text.find_first_of("\r\n") == std::string::npos;
}

} // namespace

// Items are tab-separated name:value pairs, the form ParseSignedFields reads; prehashed appends a
// bare "hashed" item. For example, "a.dmg", true and 42 give "timestamp:42\tfile:a.dmg\thashed".
std::string DefaultTrustedComment(const std::string& fileName, bool prehashed, std::time_t when)
{
    return "timestamp:" + std::to_string(static_cast<long long>(when)) + "\tfile:" + fileName +
           (prehashed ? "\thashed" : "");
}

bool SignFile(const fs::path& file, const SecretKey& key, const SignOptions& options,
              std::string& signatureText, std::string& problem)
{
    if (!SodiumReady(problem))
        return false;
    if (key.IsEmpty())
    {
        problem = "no secret key to sign with";
        return false;
    }
    const std::string untrusted =
        options.untrustedComment.empty() ? kDefaultSignatureComment : options.untrustedComment;
    // An empty trusted comment is replaced by the default, so a signature never carries an empty
    // trusted comment.
    const std::string trusted =
        options.trustedComment.empty()
            ? DefaultTrustedComment(file.filename().string(), options.prehashed, std::time(nullptr))
            : options.trustedComment;
    // A comment containing a line break would add lines to the text and break the four-line form
    // that verification demands.
    if (!IsOneLine(untrusted) || untrusted.size() > kMaxCommentBytes)
    {
        problem = "the untrusted comment must be one line of at most " + std::to_string(kMaxCommentBytes) +
                  " bytes";
        return false;
    }
    if (!IsOneLine(trusted) || trusted.size() > kMaxTrustedCommentBytes)
    {
        problem = "the trusted comment must be one line of at most " +
                  std::to_string(kMaxTrustedCommentBytes) + " bytes";
        return false;
    }

    unsigned char signatureLine[kSignatureLineBytes];
    // The tag records which form was signed, so that verification knows whether to hash the file
    // or use its bytes.
    std::memcpy(signatureLine, options.prehashed ? kAlgorithmPrehashed : kAlgorithmEd25519, kAlgorithmBytes);
    std::memcpy(signatureLine + kAlgorithmBytes, key.mMaterial->keyId, kKeyIdBytes);
    unsigned char* signature = signatureLine + kAlgorithmBytes + kKeyIdBytes;

    InputFile input;
    if (!input.Open(file, problem))
        return false;
    if (options.prehashed)
    {
        unsigned char hash[kPrehashBytes];
        if (!input.Hash(hash, problem))
            return false;
        crypto_sign_detached(signature, nullptr, hash, sizeof hash, key.mMaterial->secret);
    }
    else
    {
        const unsigned char* data = nullptr;
        std::size_t size = 0;
        if (!input.Map(data, size, problem))
            return false;
        crypto_sign_detached(signature, nullptr, data, size, key.mMaterial->secret);
    }

    // The global signature covers the file signature followed by the trusted comment, tying the
    // comment to this signature.
    const std::vector<unsigned char> global = GlobalMessage(signature, trusted);
    unsigned char globalSignature[kSignatureBytes];
    crypto_sign_detached(globalSignature, nullptr, global.data(), global.size(), key.mMaterial->secret);

    signatureText = kUntrustedPrefix + untrusted + "\n" + EncodeBase64(signatureLine, sizeof signatureLine) +
                    "\n" + kTrustedPrefix + trusted + "\n" +
                    EncodeBase64(globalSignature, sizeof globalSignature) + "\n";
    return true;
}

} // namespace Signing
} // namespace Norvale
