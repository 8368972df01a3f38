#pragma once

// MD5 as OpenSSL computes it, through POCO's Crypto library: the one MD5 of
// the tree (installer checksums, publish, the tests). One object is used by
// one thread at a time; separate objects on any threads.

#include <cstddef>
#include <memory>
#include <string>

namespace Poco
{
namespace Crypto
{
class DigestEngine;
} // namespace Crypto
} // namespace Poco

namespace Norvale
{

class Md5
{
public:
    // Throws Poco::NotFoundException when OpenSSL offers no MD5 (a FIPS-only setup).
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void Update(const void* bytes, std::size_t length);

    // The digest of the bytes given since construction or the last Hex() or
    // Reset(), as 32 lowercase hexadecimal digits; the next byte starts anew.
    std::string Hex();

    void Reset();

    // The digest of a text, as Hex() gives it.
    static std::string Of(const std::string& bytes);

private:
    std::unique_ptr<Poco::Crypto::DigestEngine> mEngine;
};

} // namespace Norvale
