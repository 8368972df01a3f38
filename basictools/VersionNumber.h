#pragma once

// How versions are ordered, alike wherever two are compared: by the updater
// when it weighs a release against what is installed or the system against a
// product's bounds, and by the privileged helper when it refuses to go back to
// an older version. Plain functions; any thread.

#include <cstdint>
#include <string>

namespace Norvale
{
namespace VersionNumber
{

// A dotted version as a comparable number: 16 bits for each of up to four
// pieces; 0 when the text is no usable version.
std::uint64_t FromString(const std::string& version);

} // namespace VersionNumber
} // namespace Norvale
