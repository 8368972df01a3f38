#pragma once

// Writing files into the tree; the tree itself is written by WriteTree
// (Publish.h). Single-threaded; used by the publish command only.

#include <boost/filesystem/path.hpp>

#include <string>

namespace Norvale
{
namespace Publish
{

// Writes `content` under a temporary name beside `destination` and renames it
// into place: a reader sees the old file or the new one, never a part.
bool WriteFileAtomically(const boost::filesystem::path& destination, const std::string& content,
                         std::string& problem);

} // namespace Publish
} // namespace Norvale
