#pragma once

#include <string>

namespace Norvale
{

// Full path of the file that holds the running code (the executable for the
// updater); empty when the dynamic loader cannot tell.
std::string GetDyLibFullPath();

} // namespace Norvale
