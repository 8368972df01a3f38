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

// A release version as a vendor publishes and signs it: two to four
// dot-separated decimal numbers of at most 65535, not all zero, nothing
// before, between or after them. FromString is more lenient (a sign, a fifth
// piece): a version that a signature vouches for must pass this check, so
// that no text the two would read differently is ever compared.
bool IsReleaseVersion(const std::string& version);

} // namespace VersionNumber
} // namespace Norvale
