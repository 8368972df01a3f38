/*
 * Helpers shared by signing, verifying and key handling: starting libsodium, splitting text into
 * lines, strict base64 in and out, building the message the global signature covers, and printing
 * key ids.
 */
#include "basictools/signature/SignatureFormat.h"

#include <cstring>
#include <utility>

namespace Norvale
{
namespace Signing
{

bool SodiumReady(std::string& problem)
{
    // sodium_init returns 1 when libsodium is already initialised, so only a negative result is a
    // failure and repeated calls are harmless.
    if (sodium_init() < 0)
    {
        problem = "the cryptography library (libsodium) cannot start";
        return false;
    }
    return true;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        // next skips past the newline; with no newline, the last line runs to the end. "a\nb\n"
        // yields "a" and "b", while "a\n\n" yields "a" and "".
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

bool DecodeBase64(const std::string& line, unsigned char* out, std::size_t size)
{
    std::size_t decoded = 0;
    // Success needs a clean decode and exactly size bytes: shorter input decodes but fails the
    // count, and longer input overflows the capacity and fails the decode.
    return sodium_base642bin(out, size, line.data(), line.size(), nullptr, &decoded, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           decoded == size;
}

std::string EncodeBase64(const unsigned char* data, std::size_t size)
{
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL, which is trimmed here.
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::vector<unsigned char> GlobalMessage(const unsigned char* signature, const std::string& trustedComment)
{
    std::vector<unsigned char> message(kSignatureBytes + trustedComment.size());
    std::memcpy(message.data(), signature, kSignatureBytes);
    std::memcpy(message.data() + kSignatureBytes, trustedComment.data(), trustedComment.size());
    return message;
}

std::string KeyIdText(const KeyId& keyId)
{
    // minisign prints the id as a little-endian 64-bit number, in hex
    // without leading zeros; the same text lets people match the two.
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    // Bytes are printed from the last one down, so a key id whose first byte is 01 and whose other
    // bytes are 00 ends in "01" and trims to "1".
    for (std::size_t i = keyId.size(); i-- > 0;)
    {
        text += kHex[keyId[i] >> 4];
        text += kHex[keyId[i] & 0x0F];
    }
    const std::size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? "0" : text.substr(first);
}

} // namespace Signing
} // namespace Norvale
