#pragma once

// Ed25519 signatures in minisign's file formats, so that a vendor can sign with
// Debian's `minisign` or with `publish` and anyone can check with `minisign -V`:
// public keys, secret keys (plain or locked by a password through scrypt) and
// `.minisig` signature texts. The updater and the helper verify, `publish`
// signs. Free functions and value types without shared state: any thread.

#include <boost/filesystem/path.hpp>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Norvale
{
namespace Signing
{

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 32;

// The longest signature text VerifyFile and LoadSignatureFile take: the
// trusted comment is one line of at most a few kilobytes.
constexpr std::size_t kMaxSignatureTextBytes = 16384;

using KeyId = std::array<unsigned char, kKeyIdBytes>;

// The key id as minisign prints it: the little-endian number in uppercase hex,
// without leading zeros.
std::string KeyIdText(const KeyId& keyId);

// An Ed25519 public key and the id that signatures name it by.
struct PublicKey
{
    KeyId keyId{};
    std::array<unsigned char, kPublicKeyBytes> key{};

    std::string KeyIdText() const { return Signing::KeyIdText(keyId); }
};

// A public key from the text of a minisign public key file (an "untrusted
// comment: " line, then the base64 line) or from the base64 line alone (as
// `minisign -P` takes it). False with the reason when it is not one.
bool ParsePublicKey(const std::string& text, PublicKey& key, std::string& problem);
bool LoadPublicKeyFile(const boost::filesystem::path& file, PublicKey& key, std::string& problem);

// The whole text of a `.minisig` file (refused when it is not a regular file
// or longer than any signature).
bool LoadSignatureFile(const boost::filesystem::path& file, std::string& text, std::string& problem);

// What a signature that verified says.
struct Verified
{
    std::string keyId; // KeyIdText() of the key that made it
    std::string trustedComment;
    bool prehashed = false; // "ED": over the BLAKE2b-512 hash of the file
};

// Checks `file` against the text of its `.minisig`: four lines, an algorithm of
// Ed25519, a key id that selects one of `trustedKeys`, the signature over the
// file (prehashed "ED", read in constant memory, or the legacy "Ed" over the
// file's bytes, which are mapped rather than read into memory) and the global
// signature over the signature and the trusted comment. False with the reason,
// one line of text, on anything else.
bool VerifyFile(const boost::filesystem::path& file, const std::string& signatureText,
                const std::vector<PublicKey>& trustedKeys, std::string& problem,
                Verified* verified = nullptr);

// Checks a file against the text of its `.minisig` while the file is read
// once, as when it is copied. Start checks all that does not need the file
// (the signature's form, a key id that selects one of `trustedKeys`, the
// global signature over the trusted comment), so that a signature by a key
// that is not trusted is refused before a byte of the file is read; Add takes
// the file's bytes in order; Finish says whether they are the file that was
// signed. The prehashed form ("ED") is hashed as the bytes come; the legacy
// form ("Ed"), which covers the bytes themselves, is checked by Finish on
// `written`, the file the bytes went to. One thread at a time.
class FileVerifier
{
public:
    FileVerifier();
    ~FileVerifier();
    FileVerifier(const FileVerifier&) = delete;
    FileVerifier& operator=(const FileVerifier&) = delete;

    // False with the reason, one line of text, as VerifyFile gives it.
    bool Start(const std::string& signatureText, const std::vector<PublicKey>& trustedKeys,
               std::string& problem);
    // What the signature says, once Start said yes: its trusted comment is
    // then the one the key signed.
    const Verified& Signed() const;
    void Add(const unsigned char* data, std::size_t size);
    // After Start said yes; false with the reason as VerifyFile gives it.
    bool Finish(const boost::filesystem::path& written, std::string& problem);

private:
    struct State;
    std::unique_ptr<State> mState;
};

// Gives the password of a locked secret key: true with the password, or false
// with the reason (no terminal, nothing typed). Called only for a locked key.
using PasswordSource = std::function<bool(std::string& password, std::string& problem)>;

struct SignOptions
{
    // "ED", minisign's default: the signature covers the file's BLAKE2b-512
    // hash, so any size signs and verifies in constant memory. False for the
    // legacy "Ed" form over the file itself.
    bool prehashed = true;
    // One line each; empty ones take minisign's defaults.
    std::string untrustedComment;
    std::string trustedComment;
};

// An unlocked secret key, held in guarded memory that is wiped when the
// object goes. Move-only; empty until ParseSecretKey or LoadSecretKeyFile
// fills it.
class SecretKey
{
public:
    SecretKey();
    ~SecretKey();
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    bool IsEmpty() const { return !mMaterial; }
    // The public half, with the same key id. Not for an empty key.
    PublicKey GetPublicKey() const;
    std::string KeyIdText() const;

    struct Material;
    struct MaterialDeleter
    {
        void operator()(Material* material) const;
    };

private:
    friend bool ParseSecretKey(const std::string&, const PasswordSource&, SecretKey&, std::string&);
    friend bool SignFile(const boost::filesystem::path&, const SecretKey&, const SignOptions&, std::string&,
                         std::string&);

    std::unique_ptr<Material, MaterialDeleter> mMaterial;
};

// A secret key from the text of a minisign secret key file: Ed25519, either
// stored as it is (key derivation "\0\0") or XORed with the scrypt
// (xsalsa208sha256) output of the password ("Sc"). The BLAKE2b-256 checksum
// of the key tells a wrong password from a right one.
bool ParseSecretKey(const std::string& text, const PasswordSource& password, SecretKey& key,
                    std::string& problem);
bool LoadSecretKeyFile(const boost::filesystem::path& file, const PasswordSource& password, SecretKey& key,
                       std::string& problem);

// The cost of the scrypt lock of a generated secret key: minisign's (its
// "sensitive" limits, about a second and 1 GiB of memory to unlock).
struct KeyLockCost
{
    unsigned long long opsLimit = 33554432ULL;
    std::size_t memLimit = 1073741824U;
};

// A new Ed25519 key pair with a random key id, as the texts of minisign's
// key files: the secret key locked by `password` (scrypt "Sc", with a random
// salt; an empty password is refused) and the public key. Both texts name the
// key id in their untrusted comment. False with the reason.
bool GenerateKeyPair(const std::string& password, std::string& secretKeyText, std::string& publicKeyText,
                     std::string& problem, const KeyLockCost& cost = KeyLockCost());

// minisign's trusted comment for a file signed at `when`:
// "timestamp:<seconds>\tfile:<name>", and "\thashed" for the prehashed form.
std::string DefaultTrustedComment(const std::string& fileName, bool prehashed, std::time_t when);

// What a release's signature says it is for, in its trusted comment (which the
// global signature covers): tab-separated "key:value" items, as minisign
// writes "timestamp:" and "file:". A release's signatures carry "sku:" and
// "version:" besides; the signature of a reply also "expires:" (seconds since
// the epoch). An item without ':' (minisign's "hashed") is kept with an empty
// value; unknown keys are kept and mean nothing.
using SignedFields = std::map<std::string, std::string>;

// The fields of a trusted comment. False, with the reason, when a key is
// empty or appears twice (a verifier must never have to choose one).
bool ParseSignedFields(const std::string& trustedComment, SignedFields& fields, std::string& problem);

// The trusted comment of a release file: minisign's own fields
// (DefaultTrustedComment), then "sku:" and "version:".
std::string ReleaseTrustedComment(const std::string& fileName, bool prehashed, std::time_t when,
                                  const std::string& sku, const std::string& version);

// The trusted comment of a delta's file (its image and its package): a
// release's fields, then "from:", the version the delta applies to. A
// signature with "from:" is a delta's, one without it a full release's.
std::string DeltaTrustedComment(const std::string& fileName, bool prehashed, std::time_t when,
                                const std::string& sku, const std::string& version, const std::string& from);

// A package's trusted comment with "size:", the number of bytes signed,
// after its other fields: whoever copies a package before its bytes can be
// checked (the helper) then copies no more than that, however large a file
// lies beside a genuine signature.
std::string WithSignedSize(const std::string& trustedComment, std::uint64_t size);

// The signed size of a package (the field "size:" of WithSignedSize): false
// when the fields give none; false with `problem` when the value is not a
// number of bytes (decimal digits without a leading zero, at most 19).
bool SignedSize(const SignedFields& fields, std::uint64_t& size, std::string& problem);

// Signs `file`, giving the whole `.minisig` text: the untrusted comment, the
// signature, the trusted comment and the global signature, each line ending
// in "\n". Not for an empty key.
bool SignFile(const boost::filesystem::path& file, const SecretKey& key, const SignOptions& options,
              std::string& signatureText, std::string& problem);

} // namespace Signing
} // namespace Norvale
