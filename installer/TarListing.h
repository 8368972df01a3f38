#pragma once

// The package's members as tar lists them: one line of
// `tar --list --verbose --quoting-style=c` read into a Member. The installer
// is single-threaded, and the helper lists packages with it from its install
// worker, one at a time; nothing here is shared.

#include <cstdint>
#include <string>

namespace Norvale
{
namespace PackageInstaller
{

struct Member
{
    char type = '?';  // as tar lists it: '-' file, 'd' folder, 'l' symbolic link, 'h' hard link
    std::string name; // as archived
    std::string path; // normalised, relative to the target; empty for the target itself
    std::string link; // target of a link, as archived
    std::string mode; // as tar lists it, such as "-rwxr-xr-x"
    std::uint64_t size = 0;
};

// One line of `tar --list --verbose --quoting-style=c`, such as
//   -rw-r--r-- 0/0   5 2024-01-01 00:00 "dir/file"
//   lrwxrwxrwx 0/0   0 2024-01-01 00:00 "link" -> "target"
//   hrw-r--r-- 0/0   0 2024-01-01 00:00 "other" link to "dir/file"
// read into `member` (all but its path); false when the line is not one.
bool ParseListing(const std::string& line, Member& member);

} // namespace PackageInstaller
} // namespace Norvale
