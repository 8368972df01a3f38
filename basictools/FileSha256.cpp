#include "basictools/FileSha256.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Norvale
{

// OpenSSL's SHA-256 uses the processor's SHA instructions where it has them,
// several times faster than portable code: the helper hashes every file of a
// product when it records an install and when it checks what a delta applies
// to, so this pass is a good part of an install's time.

bool DescriptorSha256(int fd, const std::string& what, std::string& hex, std::string& problem)
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    {
        problem = "the hash library cannot be started";
        return false;
    }
    unsigned char buffer[65536];
    for (;;)
    {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            problem = "cannot read " + what + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(got)) != 1)
        {
            problem = "cannot hash " + what;
            return false;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != 32)
    {
        problem = "cannot hash " + what;
        return false;
    }
    hex.clear();
    for (unsigned int at = 0; at < length; ++at)
    {
        const unsigned char byte = digest[at];
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return true;
}

bool FileSha256(const boost::filesystem::path& file, std::string& hex, std::string& problem)
{
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        problem = "cannot open " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    const bool hashed = DescriptorSha256(fd, file.string(), hex, problem);
    close(fd);
    return hashed;
}

} // namespace Norvale
