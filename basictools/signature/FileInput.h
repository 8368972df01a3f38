#pragma once

// How the signature code reads files: key and signature texts whole, within
// a bound, and the signed file hashed piece by piece or mapped. Internal to
// basictools. ReadSmallFile from any thread; an InputFile belongs to the
// thread that made it.

#include "basictools/signature/SignatureFormat.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Norvale
{
namespace Signing
{

// A small text file read whole, refused when it is not a regular file or
// longer than `limit`.
bool ReadSmallFile(const boost::filesystem::path& file, std::size_t limit, const char* what,
                   std::string& text, std::string& problem);

// One file opened for reading, with the two ways a signature reads it: hashed
// piece by piece, or mapped whole for the legacy form, whose signature covers
// the bytes themselves (mapping leaves the memory to the page cache instead
// of holding a copy).
class InputFile
{
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool Open(const boost::filesystem::path& file, std::string& problem);

    // BLAKE2b-512 of everything up to the end of the file.
    bool Hash(unsigned char (&hash)[kPrehashBytes], std::string& problem);

    // The file's bytes; `data` stays valid while this object lives.
    bool Map(const unsigned char*& data, std::size_t& size, std::string& problem);

private:
    std::string mName;
    int mFd = -1;
    std::uint64_t mSize = 0;
    void* mMapped = nullptr;
    std::size_t mMappedSize = 0;
};

} // namespace Signing
} // namespace Norvale
