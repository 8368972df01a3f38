#pragma once

// The check of a release that needs the bytes about to be published; every
// other check comes before writing, in CheckRelease (Publish.h).
// Single-threaded; used by the publish command only.

#include "tools/publish/Publish.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace Norvale
{
namespace Publish
{

// The checks that need the bytes about to be published: the same version
// again must be the same bytes, and an installer already in the output with
// other bytes may be live for another product.
bool CheckReplacement(const Release& release, const Plan& plan, const boost::filesystem::path& installer,
                      bool replacing, const std::string& checksum, std::string& problem);

} // namespace Publish
} // namespace Norvale
