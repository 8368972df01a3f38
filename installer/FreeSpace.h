#pragma once

// Whether the package fits in the target's file system, from what its listing
// says it unpacks to. The installer is single-threaded; nothing here is
// shared.

#include "installer/TarListing.h"

#include <map>
#include <string>

namespace Norvale
{
namespace PackageInstaller
{

// Compares what the package's entries (by path, each name's last entry)
// unpack to with the free space and free entries of the file system of the
// target (`rootFd`); false with the reason when they do not fit.
bool CheckFits(int rootFd, const std::map<std::string, const Member*>& entries, std::string& why);

} // namespace PackageInstaller
} // namespace Norvale
