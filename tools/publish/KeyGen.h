#pragma once

// `publish keygen`: a vendor's signing key pair in minisign's formats, so that
// no other tool is needed to start signing releases. Main thread only.

#include <string>
#include <vector>

namespace Norvale
{
namespace Publish
{

extern const char* const kKeygenUsage;

// Runs `publish keygen ARGUMENTS…` (the arguments after "keygen"); returns the
// exit status: 0 written, 1 refused or failed, 2 a malformed command line.
int RunKeygen(const std::vector<std::string>& arguments);

} // namespace Publish
} // namespace Norvale
