/*
 * Reads files for the signature code. ReadSmallFile loads a bounded text whole. InputFile holds
 * one open descriptor: Open takes its size, Hash streams a BLAKE2b digest through libsodium, and
 * Map maps the bytes read-only. The destructor releases the mapping and the descriptor, so a
 * pointer from Map lives only as long as its InputFile.
 */
#include "basictools/signature/FileInput.h"

#include "basictools/stlutils.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Signing
{

namespace
{

// Files are hashed in pieces of this size, whatever their length.
constexpr std::size_t kReadBytes = 64 * 1024;

} // namespace

bool ReadSmallFile(const fs::path& file, std::size_t limit, const char* what, std::string& text,
                   std::string& problem)
{
    boost::system::error_code error;
    const fs::file_status status = fs::status(file, error);
    // status with an error code reports a missing file as a not-found status instead of throwing,
    // so it reaches this message.
    if (!fs::exists(status))
    {
        problem = std::string("the ") + what + " " + stlutils::quoted(file.string()) + " does not exist";
        return false;
    }
    if (!fs::is_regular_file(status))
    {
        problem =
            std::string("the ") + what + " " + stlutils::quoted(file.string()) + " is not a regular file";
        return false;
    }
    std::ifstream in(file.string(), std::ios::in | std::ios::binary);
    if (!in)
    {
        problem = std::string("the ") + what + " " + stlutils::quoted(file.string()) + " cannot be read";
        return false;
    }
    // One byte more than the limit is read so that an overlong file shows: with limit 1024, a
    // 2000-byte file yields gcount 1025 and is refused.
    text.assign(limit + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    // Ending early sets only eofbit and failbit, the normal case for a short file; only badbit
    // marks a read error.
    if (in.bad())
    {
        problem = std::string("the ") + what + " " + stlutils::quoted(file.string()) + " cannot be read";
        return false;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit)
    {
        problem =
            std::string("the ") + what + " " + stlutils::quoted(file.string()) + " is too long to be one";
        return false;
    }
    return true;
}

InputFile::~InputFile()
{
    if (mMapped != nullptr)
        munmap(mMapped, mMappedSize);
    if (mFd >= 0)
        close(mFd);
}

bool InputFile::Open(const fs::path& file, std::string& problem)
{
    mName = file.string();
    // Close-on-exec keeps the descriptor out of programs started later.
    mFd = open(mName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (mFd < 0)
    {
        problem = "cannot open " + stlutils::quoted(mName) + ": " + std::strerror(errno);
        return false;
    }
    struct stat status;
    if (fstat(mFd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        problem = stlutils::quoted(mName) + " is not a regular file";
        return false;
    }
    // Map relies on this size taken at open time.
    mSize = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool InputFile::Hash(unsigned char (&hash)[kPrehashBytes], std::string& problem)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kPrehashBytes);
    std::vector<unsigned char> buffer(kReadBytes);
    while (true)
    {
        // Reads from the descriptor's current offset to the end, so a second Hash on the same
        // object digests no bytes.
        const ssize_t got = read(mFd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            problem = "cannot read " + stlutils::quoted(mName) + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
    }
    crypto_generichash_final(&state, hash, kPrehashBytes);
    return true;
}

bool InputFile::Map(const unsigned char*& data, std::size_t& size, std::string& problem)
{
    static const unsigned char kNothing = 0;
    // mmap refuses a length of zero, so an empty file gets a valid pointer to a static byte with
    // size 0 and no mapping.
    if (mSize == 0)
    {
        data = &kNothing;
        size = 0;
        return true;
    }
    // Only possible where size_t is narrower than 64 bits.
    if (mSize > SIZE_MAX)
    {
        problem = stlutils::quoted(mName) + " is too large to be mapped";
        return false;
    }
    void* mapped = mmap(nullptr, static_cast<std::size_t>(mSize), PROT_READ, MAP_PRIVATE, mFd, 0);
    if (mapped == MAP_FAILED)
    {
        problem = "cannot map " + stlutils::quoted(mName) + ": " + std::strerror(errno);
        return false;
    }
    mMapped = mapped;
    mMappedSize = static_cast<std::size_t>(mSize);
    data = static_cast<const unsigned char*>(mapped);
    size = mMappedSize;
    return true;
}

} // namespace Signing
} // namespace Norvale
