/*
 * Reads a public key from text or from a file. The key line is decoded from base64 into a fixed
 * buffer and split by offset into the algorithm tag, the key id and the key.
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

// The base64 line of a public key: algorithm, key id, key.
constexpr std::size_t kPublicKeyLineBytes = kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes;

} // namespace

bool ParsePublicKey(const std::string& text, PublicKey& key, std::string& problem)
{
    if (!SodiumReady(problem))
        return false;
    const std::vector<std::string> lines = SplitLines(text);
    std::string keyLine;
    // Two layouts are accepted: a comment line followed by the key line, or the key line alone;
    // any other count of lines, or a lone comment, is refused.
    if (lines.size() == 2 && StartsWith(lines[0], kUntrustedPrefix))
        keyLine = lines[1];
    else if (lines.size() == 1 && !StartsWith(lines[0], kUntrustedPrefix))
        keyLine = lines[0];
    else
    {
        problem = "a public key is an \"untrusted comment: \" line and the key's base64 line";
        return false;
    }
    unsigned char bytes[kPublicKeyLineBytes];
    if (!DecodeBase64(keyLine, bytes, sizeof bytes))
    {
        problem = "the public key line is not the base64 of a public key (" +
                  std::to_string(kPublicKeyLineBytes) + " bytes)";
        return false;
    }
    if (std::memcmp(bytes, kAlgorithmEd25519, kAlgorithmBytes) != 0)
    {
        problem = "the public key is not an Ed25519 key (algorithm \"Ed\")";
        return false;
    }
    // After the algorithm tag come the key id and then the key, at the offsets that
    // kPublicKeyLineBytes adds up.
    std::memcpy(key.keyId.data(), bytes + kAlgorithmBytes, kKeyIdBytes);
    std::memcpy(key.key.data(), bytes + kAlgorithmBytes + kKeyIdBytes, kPublicKeyBytes);
    return true;
}

bool LoadPublicKeyFile(const fs::path& file, PublicKey& key, std::string& problem)
{
    std::string text;
    if (!ReadSmallFile(file, kMaxKeyFileBytes, "public key file", text, problem))
        return false;
    if (!ParsePublicKey(text, key, problem))
    {
        // The parser's message is prefixed with the file's quoted name.
        problem = "the public key file " + stlutils::quoted(file.string()) + ": " + problem;
        return false;
    }
    return true;
}

} // namespace Signing
} // namespace Norvale
