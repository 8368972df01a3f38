#pragma once

// What the pieces of the signature code share about minisign's formats: the
// comment prefixes, the algorithm tags, the sizes of the base64 lines, the
// text helpers that take them apart and the message the global signature
// covers. Internal to basictools (Signature.h is the public face). Functions
// of their arguments only: any thread.

#include "basictools/Signature.h"

#include <sodium.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Norvale
{
namespace Signing
{

struct SecretKey::Material
{
    unsigned char keyId[kKeyIdBytes];
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
};

inline constexpr char kUntrustedPrefix[] = "untrusted comment: ";
inline constexpr char kTrustedPrefix[] = "trusted comment: ";

// The two-byte tags at the start of keys and signatures.
inline constexpr unsigned char kAlgorithmEd25519[2] = {'E', 'd'};
inline constexpr unsigned char kAlgorithmPrehashed[2] = {'E', 'D'};

constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;
constexpr std::size_t kPrehashBytes = crypto_generichash_BYTES_MAX; // BLAKE2b-512

// The base64 line of a signature: algorithm, key id, signature.
constexpr std::size_t kSignatureLineBytes = kAlgorithmBytes + kKeyIdBytes + kSignatureBytes;

// Key files are a comment line and a base64 line.
constexpr std::size_t kMaxKeyFileBytes = 4096;

bool SodiumReady(std::string& problem);

bool StartsWith(const std::string& text, const char* prefix);

// The lines of a text, each without its "\n" (and a "\r" before it); a final
// "\n" ends the last line rather than starting another.
std::vector<std::string> SplitLines(const std::string& text);

// Exactly `size` bytes from one line of standard, padded base64, nothing more.
bool DecodeBase64(const std::string& line, unsigned char* out, std::size_t size);

std::string EncodeBase64(const unsigned char* data, std::size_t size);

// The message the global signature covers: the file's signature, then the
// trusted comment's text.
std::vector<unsigned char> GlobalMessage(const unsigned char* signature, const std::string& trustedComment);

} // namespace Signing
} // namespace Norvale
