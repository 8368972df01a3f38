/*
 * Reads, unlocks and writes secret keys in the minisign layout: one base64 line holding algorithm
 * tags, the scrypt salt and limits, then a key id, an Ed25519 secret key and a BLAKE2b checksum,
 * which a password-derived scrypt stream XORs. ParseSecretKey splits the text, DecodeSecretKeyLine
 * checks the tags, UnlockSecretKey removes the lock when the KDF tag says scrypt, and
 * CheckSecretKey confirms the checksum and the public half before the key id and secret are copied
 * into Material. GenerateKeyPair builds the same layout the other way, computing the checksum
 * before locking. The decoded line, the scrypt stream and the stored Material all come from
 * sodium_malloc.
 */
#include "basictools/Signature.h"

#include "basictools/stlutils.h"

#include "basictools/signature/FileInput.h"
#include "basictools/signature/SignatureFormat.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Signing
{

// Material is allocated with sodium_malloc, so unique_ptr must release it through sodium_free
// rather than delete.
void SecretKey::MaterialDeleter::operator()(Material* material) const
{
    // sodium_free wipes the memory before it gives it back.
    sodium_free(material);
}

namespace
{

// Tags in the KDF field: scrypt means the locked part must be XORed with the password's stream;
// two zero bytes mean the key is stored without a password.
const unsigned char kKdfScrypt[2] = {'S', 'c'};
const unsigned char kKdfNone[2] = {0, 0};
const unsigned char kChecksumBlake2b[2] = {'B', '2'};

constexpr std::size_t kChecksumBytes = crypto_generichash_BYTES; // BLAKE2b-256

// The layout of the base64 line of a secret key file.
constexpr std::size_t kSkSignatureAlgorithm = 0;
// With libsodium's 32-byte scrypt salt, the ops limit starts at byte 38, the mem limit at byte 46
// and the locked part at byte 54.
constexpr std::size_t kSkKdfAlgorithm = 2;
constexpr std::size_t kSkChecksumAlgorithm = 4;
constexpr std::size_t kSkSalt = 6;
constexpr std::size_t kSkOpsLimit = kSkSalt + crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr std::size_t kSkMemLimit = kSkOpsLimit + 8;
// Key id, secret key and checksum: the part a password locks.
constexpr std::size_t kSkLocked = kSkMemLimit + 8;
constexpr std::size_t kSkKeyId = kSkLocked;
constexpr std::size_t kSkSecret = kSkKeyId + kKeyIdBytes;
constexpr std::size_t kSkChecksum = kSkSecret + crypto_sign_SECRETKEYBYTES;
constexpr std::size_t kSkLockedBytes = kKeyIdBytes + crypto_sign_SECRETKEYBYTES + kChecksumBytes;
// The whole decoded line; DecodeBase64 requires exactly this many bytes, so a line of any other
// length is rejected.
constexpr std::size_t kSecretKeyLineBytes = kSkLocked + kSkLockedBytes;

// Byte 0 is the least significant: the loop starts at byte 7 and shifts each lower byte in beneath
// it, so the bytes 01 00 00 00 00 00 00 00 give 1.
std::uint64_t LoadLittleEndian64(const unsigned char* bytes)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// The inverse of LoadLittleEndian64: the value 1 becomes 01 followed by seven zero bytes.
void StoreLittleEndian64(std::uint64_t value, unsigned char* bytes)
{
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Memory from libsodium's guarded allocator, wiped when it goes: for secret
// keys, passwords' derived streams and anything decrypted.
class SecureBuffer
{
public:
    // sodium_malloc can return null, so each caller checks Allocated before it uses Data.
    explicit SecureBuffer(std::size_t size)
        : mData(static_cast<unsigned char*>(sodium_malloc(size))), mSize(size)
    {
    }
    ~SecureBuffer() { sodium_free(mData); }
    // Copying is deleted, so two buffers can never free the same memory.
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;

    bool Allocated() const { return mData != nullptr; }
    unsigned char* Data() { return mData; }
    std::size_t Size() const { return mSize; }

private:
    unsigned char* mData;
    std::size_t mSize;
};

// BLAKE2b-256 of the algorithm, the key id and the secret key, as minisign
// stores it beside the key.
void SecretKeyChecksum(const unsigned char* line, unsigned char (&checksum)[kChecksumBytes])
{
    // The checksum covers only the signature tag, the key id and the secret key, not the KDF tag,
    // salt or limits. The same function therefore serves on unlocked bytes both before locking and
    // after unlocking.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kChecksumBytes);
    crypto_generichash_update(&state, line + kSkSignatureAlgorithm, kAlgorithmBytes);
    crypto_generichash_update(&state, line + kSkKeyId, kKeyIdBytes);
    crypto_generichash_update(&state, line + kSkSecret, crypto_sign_SECRETKEYBYTES);
    crypto_generichash_final(&state, checksum, kChecksumBytes);
}

// Decodes the base64 line of a secret key file into line (kSecretKeyLineBytes)
// and checks its algorithms; locked tells whether a password locks the key.
bool DecodeSecretKeyLine(const std::string& base64, unsigned char* line, bool& locked, std::string& problem)
{
    // On failure the partly written line is left for the caller, which discards the buffer.
    if (!DecodeBase64(base64, line, kSecretKeyLineBytes))
    {
        problem = "the secret key line is not the base64 of a secret key (" +
                  std::to_string(kSecretKeyLineBytes) + " bytes)";
        return false;
    }
    if (std::memcmp(line + kSkSignatureAlgorithm, kAlgorithmEd25519, kAlgorithmBytes) != 0)
    {
        problem = "the secret key is not an Ed25519 key (algorithm \"Ed\")";
        return false;
    }
    if (std::memcmp(line + kSkChecksumAlgorithm, kChecksumBlake2b, kAlgorithmBytes) != 0)
    {
        problem = "the secret key's checksum is not BLAKE2b (\"B2\")";
        return false;
    }
    // locked is set before the unknown-KDF test so that, on success, the caller knows whether
    // UnlockSecretKey must run.
    locked = std::memcmp(line + kSkKdfAlgorithm, kKdfScrypt, kAlgorithmBytes) == 0;
    if (!locked && std::memcmp(line + kSkKdfAlgorithm, kKdfNone, kAlgorithmBytes) != 0)
    {
        problem = "the secret key is locked by an unknown key derivation (neither scrypt \"Sc\" nor none)";
        return false;
    }
    return true;
}

// Asks for the password and takes the lock off the key id, the secret key
// and the checksum of line: XORed with the scrypt output of the password.
bool UnlockSecretKey(unsigned char* line, const PasswordSource& password, std::string& problem)
{
    std::string secret;
    std::string why;
    // Both a missing PasswordSource and a source that declines end here; the source's own reason,
    // when it gives one, replaces the generic message.
    if (!password || !password(secret, why))
    {
        sodium_memzero(&secret[0], secret.size());
        problem = why.empty() ? "the secret key is locked by a password and none was given" : why;
        return false;
    }
    SecureBuffer stream(kSkLockedBytes);
    if (!stream.Allocated())
    {
        problem = "no memory for the secret key";
        sodium_memzero(&secret[0], secret.size());
        return false;
    }
    // The salt and both cost limits are read from the key line itself, so unlocking derives with
    // the same cost the key was locked with.
    const int derived =
        crypto_pwhash_scryptsalsa208sha256(stream.Data(), stream.Size(), secret.data(), secret.size(),
                                           line + kSkSalt, LoadLittleEndian64(line + kSkOpsLimit),
                                           static_cast<std::size_t>(LoadLittleEndian64(line + kSkMemLimit)));
    // The password is wiped as soon as scrypt has used it, whether or not derivation succeeded.
    sodium_memzero(&secret[0], secret.size());
    if (derived != 0)
    {
        problem = "cannot derive the secret key's lock from the password (scrypt needs more memory "
                  "than there is)";
        return false;
    }
    // XOR with the same stream that locked these bytes restores the key id, the secret key and the
    // checksum; a wrong password yields bytes that the checksum in CheckSecretKey rejects.
    for (std::size_t i = 0; i < kSkLockedBytes; ++i)
        line[kSkLocked + i] ^= stream.Data()[i];
    return true;
}

// The checksum (which tells a wrong password from a right one) and the
// public half of the unlocked key must both match its secret key.
bool CheckSecretKey(const unsigned char* line, bool locked, std::string& problem)
{
    unsigned char checksum[kChecksumBytes];
    SecretKeyChecksum(line, checksum);
    // minisign 0.11 leaves the checksum of a key without a password as zeros.
    const bool checked = locked || !sodium_is_zero(line + kSkChecksum, kChecksumBytes);
    // For an unlocked key a mismatch can only mean damaged bytes; for a locked one it almost
    // always means the password was wrong, hence the two messages.
    if (checked && sodium_memcmp(checksum, line + kSkChecksum, kChecksumBytes) != 0)
    {
        problem = locked ? "wrong password for the secret key"
                         : "the secret key is damaged (its checksum does not match)";
        return false;
    }
    // An Ed25519 secret key holds its seed and its public key: the public key
    // made again from the seed must be the one stored.
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    SecureBuffer remade(crypto_sign_SECRETKEYBYTES);
    if (!remade.Allocated())
    {
        problem = "no memory for the secret key";
        return false;
    }
    // The seed is the first half of the stored secret key. Regenerating from it yields a full
    // secret key whose second half is the public key, so comparing the whole keys checks the
    // stored public half.
    crypto_sign_seed_keypair(publicKey, remade.Data(), line + kSkSecret);
    if (sodium_memcmp(remade.Data(), line + kSkSecret, crypto_sign_SECRETKEYBYTES) != 0)
    {
        problem = "the secret key is damaged (its public half does not belong to it)";
        return false;
    }
    return true;
}

} // namespace

SecretKey::SecretKey() = default;
SecretKey::~SecretKey() = default;
SecretKey::SecretKey(SecretKey&& other) noexcept = default;
SecretKey& SecretKey::operator=(SecretKey&& other) noexcept = default;

// The public key is derived from the stored secret rather than kept separately; mMaterial must be
// set, as it is after a successful ParseSecretKey.
PublicKey SecretKey::GetPublicKey() const
{
    PublicKey key;
    std::memcpy(key.keyId.data(), mMaterial->keyId, kKeyIdBytes);
    crypto_sign_ed25519_sk_to_pk(key.key.data(), mMaterial->secret);
    return key;
}

std::string SecretKey::KeyIdText() const
{
    return GetPublicKey().KeyIdText();
}

bool ParseSecretKey(const std::string& text, const PasswordSource& password, SecretKey& key,
                    std::string& problem)
{
    if (!SodiumReady(problem))
        return false;
    const std::vector<std::string> lines = SplitLines(text);
    // Exactly two lines are accepted; SplitLines treats a final newline as the end of the last
    // line, so a file ending in "\n" still has two.
    if (lines.size() != 2 || !StartsWith(lines[0], kUntrustedPrefix))
    {
        problem = "a secret key is an \"untrusted comment: \" line and the key's base64 line";
        return false;
    }
    SecureBuffer bytes(kSecretKeyLineBytes);
    if (!bytes.Allocated())
    {
        problem = "no memory for the secret key";
        return false;
    }
    unsigned char* line = bytes.Data();
    bool locked = false;
    if (!DecodeSecretKeyLine(lines[1], line, locked, problem))
        return false;
    // Order matters: the checksum can only be compared once the lock is off.
    if (locked && !UnlockSecretKey(line, password, problem))
        return false;
    if (!CheckSecretKey(line, locked, problem))
        return false;

    // The key bytes move into their own sodium-allocated block, so they outlive the line buffer,
    // which is wiped when it goes.
    std::unique_ptr<SecretKey::Material, SecretKey::MaterialDeleter> material(
        static_cast<SecretKey::Material*>(sodium_malloc(sizeof(SecretKey::Material))));
    if (!material)
    {
        problem = "no memory for the secret key";
        return false;
    }
    std::memcpy(material->keyId, line + kSkKeyId, kKeyIdBytes);
    std::memcpy(material->secret, line + kSkSecret, crypto_sign_SECRETKEYBYTES);
    // key is replaced only here; any earlier failure leaves the caller's key unchanged.
    key.mMaterial = std::move(material);
    return true;
}

bool GenerateKeyPair(const std::string& password, std::string& secretKeyText, std::string& publicKeyText,
                     std::string& problem, const KeyLockCost& cost)
{
    if (!SodiumReady(problem))
        return false;
    // Generated keys are always locked with scrypt; an empty password is refused rather than
    // producing an unlocked key.
    if (password.empty())
    {
        problem = "the secret key needs a password";
        return false;
    }
    SecureBuffer bytes(kSecretKeyLineBytes);
    SecureBuffer stream(kSkLockedBytes);
    if (!bytes.Allocated() || !stream.Allocated())
    {
        problem = "no memory for the secret key";
        return false;
    }
    unsigned char* line = bytes.Data();
    std::memcpy(line + kSkSignatureAlgorithm, kAlgorithmEd25519, kAlgorithmBytes);
    std::memcpy(line + kSkKdfAlgorithm, kKdfScrypt, kAlgorithmBytes);
    std::memcpy(line + kSkChecksumAlgorithm, kChecksumBlake2b, kAlgorithmBytes);
    // A fresh random salt for each key, so the same password gives a different stream for each
    // key.
    randombytes_buf(line + kSkSalt, crypto_pwhash_scryptsalsa208sha256_SALTBYTES);
    // The chosen cost is stored in the line so that UnlockSecretKey later derives with the same
    // limits.
    StoreLittleEndian64(cost.opsLimit, line + kSkOpsLimit);
    StoreLittleEndian64(cost.memLimit, line + kSkMemLimit);
    // The key id is random bytes and is not derived from the key.
    randombytes_buf(line + kSkKeyId, kKeyIdBytes);
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    // The secret key is written straight into the line, and the checksum below is taken over these
    // unlocked bytes.
    crypto_sign_keypair(publicKey, line + kSkSecret);
    unsigned char checksum[kChecksumBytes];
    SecretKeyChecksum(line, checksum);
    std::memcpy(line + kSkChecksum, checksum, kChecksumBytes);

    // The public line has the same tag and key id as the secret line, followed by the raw public
    // key.
    unsigned char publicLine[kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES];
    std::memcpy(publicLine, kAlgorithmEd25519, kAlgorithmBytes);
    std::memcpy(publicLine + kAlgorithmBytes, line + kSkKeyId, kKeyIdBytes);
    std::memcpy(publicLine + kAlgorithmBytes + kKeyIdBytes, publicKey, crypto_sign_PUBLICKEYBYTES);
    KeyId keyId;
    std::memcpy(keyId.data(), line + kSkKeyId, kKeyIdBytes);

    // The lock: the key id, the secret key and the checksum XORed with the
    // scrypt output of the password, as UnlockSecretKey takes it off.
    if (crypto_pwhash_scryptsalsa208sha256(stream.Data(), stream.Size(), password.data(), password.size(),
                                           line + kSkSalt, cost.opsLimit, cost.memLimit) != 0)
    {
        problem = "cannot lock the secret key with the password (scrypt needs more memory than there is)";
        return false;
    }
    // Locking comes last, so the public line and the key id above were copied from the unlocked
    // bytes.
    for (std::size_t i = 0; i < kSkLockedBytes; ++i)
        line[kSkLocked + i] ^= stream.Data()[i];

    secretKeyText = std::string(kUntrustedPrefix) + "minisign encrypted secret key\n" +
                    EncodeBase64(line, kSecretKeyLineBytes) + "\n";
    publicKeyText = std::string(kUntrustedPrefix) + "minisign public key " + KeyIdText(keyId) + "\n" +
                    EncodeBase64(publicLine, sizeof(publicLine)) + "\n";
    return true;
}

bool LoadSecretKeyFile(const fs::path& file, const PasswordSource& password, SecretKey& key,
                       std::string& problem)
{
    std::string text;
    // The read is capped at kMaxKeyFileBytes before any parsing.
    if (!ReadSmallFile(file, kMaxKeyFileBytes, "secret key file", text, problem))
        return false;
    const bool parsed = ParseSecretKey(text, password, key, problem);
    // The text held the encoded key, so it is wiped whether or not parsing succeeded.
    sodium_memzero(&text[0], text.size());
    if (!parsed)
        problem = "the secret key file " + stlutils::quoted(file.string()) + ": " + problem;
    return parsed;
}

} // namespace Signing
} // namespace Norvale
