/*
 * Measures a file. Its size is 0, and its checksum empty, when the file is missing or cannot be
 * measured. The checksum is taken by reading the file in FileDigest's block size and handing each
 * block to a FileDigest, whose Finish gives the result; any exception gives an empty string.
 */
#include "updatemanager/src/resources/Check.h"

#include "updatemanager/src/resources/FileDigest.h"

#include <boost/filesystem/operations.hpp>

#include <exception>
#include <fstream>
#include <vector>

namespace Norvale
{
namespace UpdateManager
{
namespace Check
{

std::int64_t ComputeSize(boost::filesystem::path path)
{
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    // A failed lookup and a missing path both give 0, the same answer as an empty file.
    if (error || !boost::filesystem::exists(status))
        return 0;
    const boost::uintmax_t size = boost::filesystem::file_size(path, error);
    if (error)
        return 0;
    return static_cast<std::int64_t>(size);
}

std::string ComputeChecksum(boost::filesystem::path path)
{
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    if (error || !boost::filesystem::exists(status))
        return std::string();

    try
    {
        std::ifstream file(path.string(), std::ios::in | std::ios::binary);
        // Reading and hashing overlap: the file's next block is read while the
        // digest thread hashes the last one.
        FileDigest digest(path.string(), 0, FileDigest::Overflow::kWait);
        std::vector<char> buffer(FileDigest::kBlockSize);
        while (file)
        {
            file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const std::streamsize length = file.gcount();
            // The read that reaches the end of the file returns fewer bytes and leaves the stream
            // false, yet gcount still counts those bytes, so they are hashed before the loop ends.
            if (length <= 0)
                break;
            digest.Written(buffer.data(), static_cast<std::size_t>(length));
        }
        return digest.Finish();
    }
    catch (const std::exception&)
    {
        return std::string();
    }
}

} // namespace Check
} // namespace UpdateManager
} // namespace Norvale
