#pragma once

// What the installer checks in the package's list of members before anything is
// written: names that are absolute, climb with "..", or are longer than a name
// piece (NAME_MAX) or a path (PATH_MAX) can be, device nodes and other
// special files, links that lead out of the target or through another link of
// the package, members that would be written through a link of the package,
// hard links to anything but a file of the package, and members whose modes let
// others run something as their owner or change it. The installer is single-
// threaded, and the helper lists packages with it from its install worker, one
// at a time; nothing here is shared.

#include "installer/TarListing.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Norvale
{
namespace PackageInstaller
{

// A relative path as its components, without empty ones and ".".
std::vector<std::string> Components(const std::string& path);

// The first `count` of `parts` joined with slashes.
std::string Join(const std::vector<std::string>& parts, std::size_t count);

// Every check that needs the whole list: what may be written where. Fills in
// each member's path; false with the reason at the first member refused.
// `targetIsSystemRoot`: absolute links then lead to the system's own files,
// which are inside the target.
bool CheckMembers(std::vector<Member>& members, bool targetIsSystemRoot, std::string& why);

// Refuses members that would let others run something as their owner or
// group, or change what was installed: setuid and setgid members, and members
// anybody may write to (links, whose own mode means nothing, aside). False
// with the reason at the first.
bool CheckModes(const std::vector<Member>& members, std::string& why);

} // namespace PackageInstaller
} // namespace Norvale
