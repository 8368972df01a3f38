#pragma once

// `publish verify DIR`: checks a published tree before it is uploaded, as the
// updater will read it: every product's reply, its installer's size and MD5,
// and with the vendor's public key the installer's and the reply's signatures,
// what they are signed for and when the reply expires. Main thread only.

#include <string>
#include <vector>

namespace Norvale
{
namespace Publish
{

extern const char* const kVerifyUsage;

// Runs `publish verify ARGUMENTS…` (the arguments after "verify"); returns the
// exit status: 0 every release holds, 1 a problem was found (or no release),
// 2 a malformed command line.
int RunVerify(const std::vector<std::string>& arguments);

} // namespace Publish
} // namespace Norvale
