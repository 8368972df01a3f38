#include "Check.h"

#include <Poco/DigestStream.h>
#include <Poco/MD5Engine.h>

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <vector>

namespace Norvale
{
namespace UpdateManager
{
namespace Check
{

namespace
{
constexpr std::streamsize kBlockSize = 8192;
}

std::int64_t ComputeSize(boost::filesystem::path path)
{
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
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

    std::ifstream file(path.string(), std::ios::in | std::ios::binary);
    std::vector<char> buffer(kBlockSize);
    file.read(buffer.data(), kBlockSize);
    std::streamsize length = file.gcount();

    Poco::MD5Engine engine;
    Poco::DigestOutputStream digest(engine);
    // The last, short block sets eof and fail on the file; it is digested
    // before the loop looks at the flags, so the digest covers the whole file.
    while (length > 0)
    {
        digest.write(buffer.data(), length);
        if (file.fail() || file.bad() || digest.fail() || digest.bad())
            break;
        file.read(buffer.data(), kBlockSize);
        length = file.gcount();
    }
    digest.flush();
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace Check
} // namespace UpdateManager
} // namespace Norvale
