#pragma once

// The SHA-256 of a file's bytes, as the installed-state record keeps it for
// every regular file a package placed, so that a later install can tell a file
// left as it was placed from one changed since. Plain function; any thread.

#include <boost/filesystem/path.hpp>

#include <string>

namespace Norvale
{

// The SHA-256 of `file` (read without following a link at its end) in
// lowercase hex; false with the reason when it cannot be read.
bool FileSha256(const boost::filesystem::path& file, std::string& hex, std::string& problem);

// The SHA-256 of what remains to be read from the open file `fd` (read from
// where it stands to its end) in lowercase hex; false with the reason (what
// names the file in it) when it cannot be read.
bool DescriptorSha256(int fd, const std::string& what, std::string& hex, std::string& problem);

} // namespace Norvale
