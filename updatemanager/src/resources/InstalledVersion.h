#pragma once

// The version of a product as the privileged helper recorded its install
// (basictools/InstalledState.h), for a program that registers the product
// with its installed version. Any thread.

#include <string>

namespace Norvale
{
namespace UpdateManager
{

// What a product counts as without a record: whatever the server publishes
// is newer.
extern const char* const kNoInstalledVersion; // "0.0"

// The recorded version of `sku` in the platform's state folder, or
// kNoInstalledVersion when there is no record. A record that another user
// than root could have written (its folder or file writable by others, or not
// root's) or that cannot be read counts as none, with one warning line: it
// could hold back updates by naming a version that was never installed.
std::string InstalledVersionOf(const std::string& sku);

} // namespace UpdateManager
} // namespace Norvale
