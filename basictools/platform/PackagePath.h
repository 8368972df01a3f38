#pragma once

// The rule a package path must pass to travel inside the one-line install
// command that the updater sends and the privileged helper accepts. Both ends
// apply it; any thread.

#include <string>

namespace Norvale
{
namespace Platform
{

// Not empty, and only ASCII letters, digits, "/", ".", "_" and "-": nothing a
// command line could read as a separator, a quote or a shell character.
bool IsPlainPackagePath(const std::string& path);

} // namespace Platform
} // namespace Norvale
