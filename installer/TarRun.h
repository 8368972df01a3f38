#pragma once

// tar(1) run on the package, as an argument vector, with the package's open
// file as its standard input, so that every run reads the same package even if
// its name is replaced meanwhile. The installer is single-threaded, and the
// helper lists packages with it from its install worker, one at a time; nothing
// here is shared.

#include <functional>
#include <string>
#include <vector>

namespace Norvale
{
namespace PackageInstaller
{

// Runs tar (`argv`, with the `compression` option added when there is one) on
// the package (given as its standard input, read from the start) and hands
// each line it prints to `onLine`; the wait status, -1 when tar could not be
// started.
int RunTar(std::vector<std::string> argv, const std::string& compression, int packageFd,
           const std::function<void(const std::string& line)>& onLine);

} // namespace PackageInstaller
} // namespace Norvale
