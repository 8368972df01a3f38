#pragma once

// Paths as the stand-ins take them from their command line. Any thread.

#include <boost/filesystem/operations.hpp>

#include <string>

namespace Norvale
{
namespace Standins
{

// The path made absolute against the current folder (no link is resolved);
// as it is when the current folder cannot be read.
inline std::string MakeAbsolute(const std::string& path)
{
    boost::system::error_code error;
    const boost::filesystem::path base = boost::filesystem::current_path(error);
    return error ? path : boost::filesystem::absolute(path, base).string();
}

} // namespace Standins
} // namespace Norvale
