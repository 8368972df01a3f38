#include "basictools/VersionNumber.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include <vector>

namespace Norvale
{
namespace VersionNumber
{

std::uint64_t FromString(const std::string& version)
{
    // Adjacent dots give empty pieces, which do not convert.
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, version, boost::algorithm::is_any_of("."));
    if (pieces.size() < 2)
        return 0;

    // Each piece is an optional sign and decimal digits, at most 65535; a
    // minus sign negates modulo 65536.
    std::uint64_t result = 0;
    for (std::size_t index = 0; index < 4; ++index)
    {
        std::uint16_t value = 0;
        if (index < pieces.size() && !boost::conversion::try_lexical_convert(pieces[index], value))
            return 0;
        result = (result << 16) | value;
    }
    return result;
}

bool IsReleaseVersion(const std::string& version)
{
    std::size_t pieces = 0;
    std::string::size_type start = 0;
    while (true)
    {
        const std::string::size_type dot = version.find('.', start);
        const std::string piece =
            version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos)
            return false;
        ++pieces;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return pieces >= 2 && pieces <= 4 && FromString(version) != 0;
}

} // namespace VersionNumber
} // namespace Norvale
