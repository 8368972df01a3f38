#include "basictools/FileSha256.h"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Norvale
{

bool DescriptorSha256(int fd, const std::string& what, std::string& hex, std::string& problem)
{
    if (sodium_init() < 0)
    {
        problem = "the hash library cannot be started";
        return false;
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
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
        crypto_hash_sha256_update(&state, buffer, static_cast<unsigned long long>(got));
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    hex.clear();
    for (const unsigned char byte : digest)
    {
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
