/*
 * Signs and checks files in minisign's formats with libsodium, and reads the key files and
 * signature texts they use. The entry points that use libsodium start it first. They then split
 * the text into lines, decode each base64 line to an exact byte count and compare two-byte tags.
 * VerifyFile checks the key id, then the global signature, then the file. SignFile writes the same
 * four lines VerifyFile reads. InputFile either hashes a file into BLAKE2b-512 in 64 KiB pieces or
 * maps it whole. Decoded and unlocked secret key bytes stay in sodium_malloc memory, and passwords
 * and key file texts are wiped after use.
 */
#include "basictools/Signature.h"

#include <sodium.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Signing
{

// Holds the key id and the full 64-byte Ed25519 secret key (seed, then public half).
// ParseSecretKey allocates it with sodium_malloc, which is what MaterialDeleter expects.
struct SecretKey::Material
{
    unsigned char keyId[kKeyIdBytes];
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
};

void SecretKey::MaterialDeleter::operator()(Material* material) const
{
    // sodium_free wipes the memory before it gives it back.
    sodium_free(material);
}

namespace
{

// These prefixes start the first and third lines of a signature and the first line of key files.
// The global signature covers the text after kTrustedPrefix, not the prefix itself.
const char kUntrustedPrefix[] = "untrusted comment: ";
const char kTrustedPrefix[] = "trusted comment: ";
// SignFile writes this untrusted comment when none is given.
const char kDefaultSignatureComment[] = "signature from minisign secret key";

// The two-byte tags at the start of keys and signatures.
const unsigned char kAlgorithmEd25519[2] = {'E', 'd'};
// "ED" marks a signature over the file's BLAKE2b-512 hash, "Ed" one over the raw bytes. Keys
// parsed here must carry "Ed".
const unsigned char kAlgorithmPrehashed[2] = {'E', 'D'};
// KDF tags of a secret key: "Sc" means the locked part is XORed with scrypt output, two zero bytes
// mean it is stored as it is.
const unsigned char kKdfScrypt[2] = {'S', 'c'};
const unsigned char kKdfNone[2] = {0, 0};
const unsigned char kChecksumBlake2b[2] = {'B', '2'};

// With libsodium's sizes, a signature line decodes to 2 + 8 + 64 = 74 bytes and a public key line
// to 2 + 8 + 32 = 42 bytes.
constexpr std::size_t kAlgorithmBytes = 2;
// An Ed25519 signature is 64 bytes.
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;
constexpr std::size_t kPrehashBytes = crypto_generichash_BYTES_MAX; // BLAKE2b-512
constexpr std::size_t kChecksumBytes = crypto_generichash_BYTES;    // BLAKE2b-256

// The base64 line of a signature: algorithm, key id, signature.
constexpr std::size_t kSignatureLineBytes = kAlgorithmBytes + kKeyIdBytes + kSignatureBytes;
// The base64 line of a public key: algorithm, key id, key.
constexpr std::size_t kPublicKeyLineBytes = kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes;

// The layout of the base64 line of a secret key file.
constexpr std::size_t kSkSignatureAlgorithm = 0;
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
constexpr std::size_t kSecretKeyLineBytes = kSkLocked + kSkLockedBytes;

// Comments are single lines; these bounds keep every line well under what
// minisign itself reads.
constexpr std::size_t kMaxCommentBytes = 1000;
// With these bounds, the longest signature SignFile writes is 9228 bytes, within
// kMaxSignatureTextBytes: 19 + 1000 + 1 for the first line, 100 + 1 for the signature, 17 + 8000 +
// 1 for the trusted comment and 88 + 1 for the global signature.
constexpr std::size_t kMaxTrustedCommentBytes = 8000;
constexpr std::size_t kMaxKeyFileBytes = 4096;

// Files are hashed in pieces of this size, whatever their length.
constexpr std::size_t kReadBytes = 64 * 1024;

// sodium_init returns 1 when libsodium has already started, which counts as success here. Only a
// negative result fails.
bool SodiumReady(std::string& problem)
{
    if (sodium_init() < 0)
    {
        problem = "the cryptography library (libsodium) cannot start";
        return false;
    }
    return true;
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// Only the first strlen(prefix) characters are compared, so a text shorter than the prefix
// compares unequal.
bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The lines of a text, each without its "\n" (and a "\r" before it); a final
// "\n" ends the last line rather than starting another.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\r\nb\n" gives {"a","b"}, "a\n\n" gives {"a",""} and an empty text gives no lines. A blank
    // line after the last newline therefore counts as an extra line.
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        // next is computed before end is clamped, so a last line without "\n" still moves start
        // past the end of the text.
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = next;
    }
    return lines;
}

// Exactly `size` bytes from one line of standard, padded base64, nothing more.
bool DecodeBase64(const std::string& line, unsigned char* out, std::size_t size)
{
    // No characters are ignored. sodium_base642bin fails when the text decodes to more than size
    // bytes, and the decoded check refuses fewer. A 74-byte line therefore needs exactly its 100
    // padded characters.
    std::size_t decoded = 0;
    return sodium_base642bin(out, size, line.data(), line.size(), nullptr, &decoded, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           decoded == size;
}

std::string EncodeBase64(const unsigned char* data, std::size_t size)
{
    // ENCODED_LEN counts the terminating nul: 74 bytes give 101, and the resize trims the string
    // to the 100 characters written.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Byte 0 is the least significant. Starting from byte 7 and shifting left, {0x00, 0x04, 0, ...}
// gives 0x400 = 1024. The scrypt limits stored in a secret key are read this way.
std::uint64_t LoadLittleEndian64(const unsigned char* bytes)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// A "\n" would add a line to the signature text, and SplitLines would strip a trailing "\r".
// Either would change what the verifier reads.
bool IsOneLine(const std::string& text)
{
    return text.find_first_of("\r\n") == std::string::npos;
}

// A small text file read whole, refused when it is not a regular file or
// longer than `limit`.
bool ReadSmallFile(const fs::path& file, std::size_t limit, const char* what, std::string& text,
                   std::string& problem)
{
    // The error_code overload keeps fs::status from throwing; a failed lookup yields a status that
    // the checks below refuse.
    boost::system::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (!fs::exists(status))
    {
        problem = std::string("the ") + what + " " + Quoted(file.string()) + " does not exist";
        return false;
    }
    if (!fs::is_regular_file(status))
    {
        problem = std::string("the ") + what + " " + Quoted(file.string()) + " is not a regular file";
        return false;
    }
    std::ifstream in(file.string(), std::ios::in | std::ios::binary);
    if (!in)
    {
        problem = std::string("the ") + what + " " + Quoted(file.string()) + " cannot be read";
        return false;
    }
    // One byte more than the limit is read so an over-long file shows: with limit 4096, a file of
    // 4097 bytes or more is refused. A shorter file just hits end of file, which sets eof and fail
    // but not bad.
    text.assign(limit + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    if (in.bad())
    {
        problem = std::string("the ") + what + " " + Quoted(file.string()) + " cannot be read";
        return false;
    }
    // gcount is the number of bytes actually read, so the text shrinks to the file's real length.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit)
    {
        problem = std::string("the ") + what + " " + Quoted(file.string()) + " is too long to be one";
        return false;
    }
    return true;
}

// Memory from libsodium's guarded allocator, wiped when it goes: for secret
// keys, passwords' derived streams and anything decrypted.
class SecureBuffer
{
public:
    // sodium_malloc may return null, so callers check Allocated before using Data. sodium_free
    // accepts null, so the destructor needs no check.
    explicit SecureBuffer(std::size_t size)
        : mData(static_cast<unsigned char*>(sodium_malloc(size))), mSize(size)
    {
    }
    ~SecureBuffer() { sodium_free(mData); }
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;

    bool Allocated() const { return mData != nullptr; }
    unsigned char* Data() { return mData; }
    std::size_t Size() const { return mSize; }

private:
    unsigned char* mData;
    std::size_t mSize;
};

// One file opened for reading, with the two ways a signature reads it: hashed
// piece by piece, or mapped whole for the legacy form, whose signature covers
// the bytes themselves (mapping leaves the memory to the page cache instead
// of holding a copy).
class InputFile
{
public:
    InputFile() = default;
    ~InputFile()
    {
        if (mMapped != nullptr)
            munmap(mMapped, mMappedSize);
        if (mFd >= 0)
            close(mFd);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // On failure the descriptor stays open until the destructor closes it. Refusing anything but a
    // regular file makes mSize a real length.
    bool Open(const fs::path& file, std::string& problem)
    {
        mName = file.string();
        mFd = open(mName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (mFd < 0)
        {
            problem = "cannot open " + Quoted(mName) + ": " + std::strerror(errno);
            return false;
        }
        struct stat status;
        if (fstat(mFd, &status) != 0 || !S_ISREG(status.st_mode))
        {
            problem = Quoted(mName) + " is not a regular file";
            return false;
        }
        mSize = static_cast<std::uint64_t>(status.st_size);
        return true;
    }

    // BLAKE2b-512 of everything up to the end of the file.
    bool Hash(unsigned char (&hash)[kPrehashBytes], std::string& problem)
    {
        // Reads from the descriptor's current position to the end in kReadBytes pieces, so memory
        // stays at 64 KiB for any file size. It hashes whatever is left to read, so it belongs
        // right after Open.
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, kPrehashBytes);
        std::vector<unsigned char> buffer(kReadBytes);
        while (true)
        {
            const ssize_t got = read(mFd, buffer.data(), buffer.size());
            // An interrupted read is retried rather than treated as a failure.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
            {
                problem = "cannot read " + Quoted(mName) + ": " + std::strerror(errno);
                return false;
            }
            if (got == 0)
                break;
            crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
        }
        crypto_generichash_final(&state, hash, kPrehashBytes);
        return true;
    }

    // The file's bytes; `data` stays valid while this object lives.
    bool Map(const unsigned char*& data, std::size_t& size, std::string& problem)
    {
        // mmap refuses a zero length. An empty file therefore gets a pointer to a static byte and
        // size 0, and the legacy signature covers it as an empty message.
        static const unsigned char kNothing = 0;
        if (mSize == 0)
        {
            data = &kNothing;
            size = 0;
            return true;
        }
        // This can only happen where size_t is narrower than 64 bits.
        if (mSize > SIZE_MAX)
        {
            problem = Quoted(mName) + " is too large to be mapped";
            return false;
        }
        // A private, read-only mapping from offset 0. It is kept until the destructor, which is
        // why data is valid only while this object lives.
        void* mapped = mmap(nullptr, static_cast<std::size_t>(mSize), PROT_READ, MAP_PRIVATE, mFd, 0);
        if (mapped == MAP_FAILED)
        {
            problem = "cannot map " + Quoted(mName) + ": " + std::strerror(errno);
            return false;
        }
        mMapped = mapped;
        mMappedSize = static_cast<std::size_t>(mSize);
        data = static_cast<const unsigned char*>(mapped);
        size = mMappedSize;
        return true;
    }

private:
    std::string mName;
    int mFd = -1;
    std::uint64_t mSize = 0;
    void* mMapped = nullptr;
    std::size_t mMappedSize = 0;
};

// The message the global signature covers: the file's signature, then the
// trusted comment's text.
std::vector<unsigned char> GlobalMessage(const unsigned char* signature, const std::string& trustedComment)
{
    // The signature comes first, then the comment without its prefix: a 64-byte signature and the
    // 18-byte comment "timestamp:1", tab, "file:a" give an 82-byte message.
    std::vector<unsigned char> message(kSignatureBytes + trustedComment.size());
    std::memcpy(message.data(), signature, kSignatureBytes);
    std::memcpy(message.data() + kSignatureBytes, trustedComment.data(), trustedComment.size());
    return message;
}

// BLAKE2b-256 of the algorithm, the key id and the secret key, as minisign
// stores it beside the key.
void SecretKeyChecksum(const unsigned char* line, unsigned char (&checksum)[kChecksumBytes])
{
    // Only the signature algorithm tag, the key id and the secret key are hashed. The KDF and
    // checksum tags, the salt and the limits between them are left out.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kChecksumBytes);
    crypto_generichash_update(&state, line + kSkSignatureAlgorithm, kAlgorithmBytes);
    crypto_generichash_update(&state, line + kSkKeyId, kKeyIdBytes);
    crypto_generichash_update(&state, line + kSkSecret, crypto_sign_SECRETKEYBYTES);
    crypto_generichash_final(&state, checksum, kChecksumBytes);
}

} // namespace

std::string KeyIdText(const KeyId& keyId)
{
    // minisign prints the id as a little-endian 64-bit number, in hex
    // without leading zeros; the same text lets people match the two.
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    // Walks the bytes from last to first, so the last byte gives the leading digits. An id of 01
    // followed by seven zero bytes becomes "0000000000000001", then "1" once the zeros are
    // trimmed.
    for (std::size_t i = keyId.size(); i-- > 0;)
    {
        text += kHex[keyId[i] >> 4];
        text += kHex[keyId[i] & 0x0F];
    }
    const std::size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? "0" : text.substr(first);
}

bool ParsePublicKey(const std::string& text, PublicKey& key, std::string& problem)
{
    if (!SodiumReady(problem))
        return false;
    const std::vector<std::string> lines = SplitLines(text);
    std::string keyLine;
    // With two lines, the first must carry the untrusted-comment prefix. A lone line must not, so
    // a bare comment line is refused rather than decoded as base64.
    if (lines.size() == 2 && StartsWith(lines[0], kUntrustedPrefix))
        keyLine = lines[1];
    else if (lines.size() == 1 && !StartsWith(lines[0], kUntrustedPrefix))
        keyLine = lines[0];
    else
    {
        problem = "a public key is an \"untrusted comment: \" line and the key's base64 line";
        return false;
    }
    // The "Ed" tag, the key id and the key lie in that order. Only the tag is checked before the
    // other two are copied out.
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
        // ParsePublicKey's reason is kept and prefixed with the file's name, giving one line that
        // says which file failed.
        problem = "the public key file " + Quoted(file.string()) + ": " + problem;
        return false;
    }
    return true;
}

bool LoadSignatureFile(const fs::path& file, std::string& text, std::string& problem)
{
    // Only the file type and size are checked here; VerifyFile checks the text's form.
    return ReadSmallFile(file, kMaxSignatureTextBytes, "signature file", text, problem);
}

bool VerifyFile(const fs::path& file, const std::string& signatureText,
                const std::vector<PublicKey>& trustedKeys, std::string& problem, Verified* verified)
{
    if (!SodiumReady(problem))
        return false;
    // The text may come from somewhere other than LoadSignatureFile, so the same bound is applied
    // before splitting.
    if (signatureText.size() > kMaxSignatureTextBytes)
    {
        problem = "the signature is longer than any signature";
        return false;
    }
    const std::vector<std::string> lines = SplitLines(signatureText);
    // A blank line after the final newline counts as a fifth line and fails here.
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
    unsigned char signatureLine[kSignatureLineBytes];
    if (!DecodeBase64(lines[1], signatureLine, sizeof signatureLine))
    {
        problem = "the signature's second line is not the base64 of a signature (" +
                  std::to_string(kSignatureLineBytes) + " bytes)";
        return false;
    }
    // The tag decides below whether the file is hashed or mapped. Any tag other than "ED" or "Ed"
    // is refused.
    const bool prehashed = std::memcmp(signatureLine, kAlgorithmPrehashed, kAlgorithmBytes) == 0;
    if (!prehashed && std::memcmp(signatureLine, kAlgorithmEd25519, kAlgorithmBytes) != 0)
    {
        problem = "the signature's algorithm is not Ed25519 (\"ED\" or \"Ed\")";
        return false;
    }
    if (!StartsWith(lines[2], kTrustedPrefix))
    {
        problem = "the signature's third line does not start with \"trusted comment: \"";
        return false;
    }
    // The comment is taken without its prefix, as GlobalMessage and SignFile use it.
    const std::string trustedComment = lines[2].substr(std::strlen(kTrustedPrefix));
    unsigned char globalSignature[kSignatureBytes];
    if (!DecodeBase64(lines[3], globalSignature, sizeof globalSignature))
    {
        problem = "the signature's fourth line is not the base64 of a global signature (" +
                  std::to_string(kSignatureBytes) + " bytes)";
        return false;
    }

    KeyId keyId;
    std::memcpy(keyId.data(), signatureLine + kAlgorithmBytes, kKeyIdBytes);
    const unsigned char* signature = signatureLine + kAlgorithmBytes + kKeyIdBytes;
    const PublicKey* key = nullptr;
    // Keys are matched by id alone, and the first match wins. The key's bytes are tested only by
    // the signature checks that follow.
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
        // The reason lists every trusted id, or says that none is trusted when the list is empty.
        std::string trusted;
        for (const PublicKey& candidate : trustedKeys)
            trusted += (trusted.empty() ? "" : ", ") + candidate.KeyIdText();
        problem = "the signature was made by the key " + KeyIdText(keyId) + ", which is not trusted (" +
                  (trusted.empty() ? std::string("no key is trusted") : "trusted: " + trusted) + ")";
        return false;
    }

    // The global signature first: it costs nothing next to reading the file.
    const std::vector<unsigned char> global = GlobalMessage(signature, trustedComment);
    // A failure here means the comment or the file signature's bytes differ from what was signed.
    // The file is never opened in that case.
    if (crypto_sign_verify_detached(globalSignature, global.data(), global.size(), key->key.data()) != 0)
    {
        problem = "the global signature does not verify with the key " + key->KeyIdText() +
                  ": the trusted comment or the signature was changed";
        return false;
    }

    // The file is opened only after the key and the global signature have been accepted.
    InputFile input;
    if (!input.Open(file, problem))
        return false;
    int result = -1;
    if (prehashed)
    {
        unsigned char hash[kPrehashBytes];
        if (!input.Hash(hash, problem))
            return false;
        // For "ED", the 64-byte hash is the signed message.
        result = crypto_sign_verify_detached(signature, hash, sizeof hash, key->key.data());
    }
    else
    {
        const unsigned char* data = nullptr;
        std::size_t size = 0;
        if (!input.Map(data, size, problem))
            return false;
        // For "Ed", the whole mapped file is the message. The mapping lasts until input goes out
        // of scope after this call.
        result = crypto_sign_verify_detached(signature, data, size, key->key.data());
    }
    if (result != 0)
    {
        problem = "the signature does not verify with the key " + key->KeyIdText() + ": " +
                  Quoted(file.string()) + " is not the file that was signed";
        return false;
    }
    // verified is written only on success, so on any failure it keeps what it held.
    if (verified != nullptr)
    {
        verified->keyId = key->KeyIdText();
        verified->trustedComment = trustedComment;
        verified->prehashed = prehashed;
    }
    return true;
}

// Defaulted: a move hands over the Material pointer and leaves the source empty, and destruction
// frees the material through MaterialDeleter.
SecretKey::SecretKey() = default;
SecretKey::~SecretKey() = default;
SecretKey::SecretKey(SecretKey&& other) noexcept = default;
SecretKey& SecretKey::operator=(SecretKey&& other) noexcept = default;

// Copies the stored id and reads the public half from the last 32 bytes of the secret key. It
// dereferences mMaterial, so the key must not be empty.
PublicKey SecretKey::GetPublicKey() const
{
    PublicKey key;
    std::memcpy(key.keyId.data(), mMaterial->keyId, kKeyIdBytes);
    crypto_sign_ed25519_sk_to_pk(key.key.data(), mMaterial->secret);
    return key;
}

// Goes through GetPublicKey so the text matches what a PublicKey with the same id prints.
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
    if (lines.size() != 2 || !StartsWith(lines[0], kUntrustedPrefix))
    {
        problem = "a secret key is an \"untrusted comment: \" line and the key's base64 line";
        return false;
    }
    // The 158 decoded bytes, and later the unlocked key, stay in guarded memory that is wiped when
    // bytes leaves scope, on every return path.
    SecureBuffer bytes(kSecretKeyLineBytes);
    if (!bytes.Allocated())
    {
        problem = "no memory for the secret key";
        return false;
    }
    unsigned char* line = bytes.Data();
    if (!DecodeBase64(lines[1], line, bytes.Size()))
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
    // "Sc" means locked and two zero bytes mean stored as it is. Any other tag is refused before a
    // password is asked for.
    const bool locked = std::memcmp(line + kSkKdfAlgorithm, kKdfScrypt, kAlgorithmBytes) == 0;
    if (!locked && std::memcmp(line + kSkKdfAlgorithm, kKdfNone, kAlgorithmBytes) != 0)
    {
        problem = "the secret key is locked by an unknown key derivation (neither scrypt \"Sc\" nor none)";
        return false;
    }

    if (locked)
    {
        std::string secret;
        std::string why;
        // The password source is called only for a locked key, and a missing source counts as no
        // password. The source's own reason is used when it gives one.
        if (!password || !password(secret, why))
        {
            sodium_memzero(&secret[0], secret.size());
            problem = why.empty() ? "the secret key is locked by a password and none was given" : why;
            return false;
        }
        // The keystream is as long as the locked part: 8 + 64 + 32 = 104 bytes.
        SecureBuffer stream(kSkLockedBytes);
        if (!stream.Allocated())
        {
            problem = "no memory for the secret key";
            sodium_memzero(&secret[0], secret.size());
            return false;
        }
        // The salt and both limits come from the file, read little-endian. The password copy is
        // wiped right after, whatever the result.
        const int derived = crypto_pwhash_scryptsalsa208sha256(
            stream.Data(), stream.Size(), secret.data(), secret.size(), line + kSkSalt,
            LoadLittleEndian64(line + kSkOpsLimit),
            static_cast<std::size_t>(LoadLittleEndian64(line + kSkMemLimit)));
        sodium_memzero(&secret[0], secret.size());
        if (derived != 0)
        {
            problem = "cannot derive the secret key's lock from the password (scrypt needs more memory "
                      "than there is)";
            return false;
        }
        // The XOR unlocks the key id, the secret key and the checksum in place, at offsets 54 to
        // 157. With a wrong password they become other bytes, and the checksum test below catches
        // it.
        for (std::size_t i = 0; i < kSkLockedBytes; ++i)
            line[kSkLocked + i] ^= stream.Data()[i];
    }

    unsigned char checksum[kChecksumBytes];
    SecretKeyChecksum(line, checksum);
    // minisign 0.11 leaves the checksum of a key without a password as zeros.
    const bool checked = locked || !sodium_is_zero(line + kSkChecksum, kChecksumBytes);
    // A locked key is always checked, since a wrong password still yields bytes. Only an unlocked
    // key with the blank checksum skips the test. sodium_memcmp takes the same time wherever the
    // bytes differ.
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
    // Rebuilds a full 64-byte secret key from its first 32 bytes, the seed. Comparing all 64 bytes
    // also compares the stored public half.
    crypto_sign_seed_keypair(publicKey, remade.Data(), line + kSkSecret);
    if (sodium_memcmp(remade.Data(), line + kSkSecret, crypto_sign_SECRETKEYBYTES) != 0)
    {
        problem = "the secret key is damaged (its public half does not belong to it)";
        return false;
    }

    // key is assigned only here, after every check, so a failed parse leaves the caller's key as
    // it was.
    std::unique_ptr<SecretKey::Material, SecretKey::MaterialDeleter> material(
        static_cast<SecretKey::Material*>(sodium_malloc(sizeof(SecretKey::Material))));
    if (!material)
    {
        problem = "no memory for the secret key";
        return false;
    }
    std::memcpy(material->keyId, line + kSkKeyId, kKeyIdBytes);
    std::memcpy(material->secret, line + kSkSecret, crypto_sign_SECRETKEYBYTES);
    key.mMaterial = std::move(material);
    return true;
}

bool LoadSecretKeyFile(const fs::path& file, const PasswordSource& password, SecretKey& key,
                       std::string& problem)
{
    std::string text;
    if (!ReadSmallFile(file, kMaxKeyFileBytes, "secret key file", text, problem))
        return false;
    const bool parsed = ParseSecretKey(text, password, key, problem);
    // The file text holds the locked key's base64. It is wiped whether or not the parse succeeded,
    // before the reason is prefixed with the file name.
    sodium_memzero(&text[0], text.size());
    if (!parsed)
        problem = "the secret key file " + Quoted(file.string()) + ": " + problem;
    return parsed;
}

std::string DefaultTrustedComment(const std::string& fileName, bool prehashed, std::time_t when)
{
    // With file "a.bin", prehashed and when 42, this gives "timestamp:42", tab, "file:a.bin", tab,
    // "hashed". The legacy form leaves out the last item.
    return "timestamp:" + std::to_string(static_cast<long long>(when)) + "\tfile:" + fileName +
           (prehashed ? "\thashed" : "");
}

bool SignFile(const fs::path& file, const SecretKey& key, const SignOptions& options,
              std::string& signatureText, std::string& problem)
{
    if (!SodiumReady(problem))
        return false;
    // mMaterial is dereferenced below, so an empty key is refused first.
    if (key.IsEmpty())
    {
        problem = "no secret key to sign with";
        return false;
    }
    // An empty option means the default, so an empty comment is never written. The default trusted
    // comment names only the last component of the path, with the current time.
    const std::string untrusted =
        options.untrustedComment.empty() ? kDefaultSignatureComment : options.untrustedComment;
    const std::string trusted =
        options.trustedComment.empty()
            ? DefaultTrustedComment(file.filename().string(), options.prehashed, std::time(nullptr))
            : options.trustedComment;
    // Both comments are checked after the defaults apply. These bounds keep the output within the
    // length VerifyFile accepts.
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

    // The line is built as tag, then key id, then the signature, which crypto_sign_detached writes
    // in place at offset 10.
    unsigned char signatureLine[kSignatureLineBytes];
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
        // The signature covers the 64-byte hash, so the whole file never sits in memory.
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

    // The global signature must come after the file signature, because it covers those bytes
    // followed by the trusted comment.
    const std::vector<unsigned char> global = GlobalMessage(signature, trusted);
    unsigned char globalSignature[kSignatureBytes];
    crypto_sign_detached(globalSignature, nullptr, global.data(), global.size(), key.mMaterial->secret);

    // Each of the four lines ends in "\n", so SplitLines on this text gives exactly the four lines
    // VerifyFile requires.
    signatureText = kUntrustedPrefix + untrusted + "\n" + EncodeBase64(signatureLine, sizeof signatureLine) +
                    "\n" + kTrustedPrefix + trusted + "\n" +
                    EncodeBase64(globalSignature, sizeof globalSignature) + "\n";
    return true;
}

} // namespace Signing
} // namespace Norvale
