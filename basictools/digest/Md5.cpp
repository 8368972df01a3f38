#include "basictools/digest/Md5.h"

#include <Poco/Crypto/DigestEngine.h>

namespace Norvale
{

// POCO Foundation's own MD5 is portable C and a good deal slower than OpenSSL's
// assembly, which matters for installers of several gigabytes.
Md5::Md5() : mEngine(std::make_unique<Poco::Crypto::DigestEngine>("MD5")) {}

Md5::~Md5() = default;

void Md5::Update(const void* bytes, std::size_t length)
{
    mEngine->update(bytes, length);
}

std::string Md5::Hex()
{
    // digest() also resets the engine.
    return Poco::DigestEngine::digestToHex(mEngine->digest());
}

void Md5::Reset()
{
    mEngine->reset();
}

std::string Md5::Of(const std::string& bytes)
{
    Md5 md5;
    md5.Update(bytes.data(), bytes.size());
    return md5.Hex();
}

} // namespace Norvale
