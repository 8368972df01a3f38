/*
 * Runs tar on the package's open descriptor, rewinding it first so that each run reads from byte
 * zero, and passes on every output line; argv is taken by value so the compression option is added
 * to a copy.
 */
#include "installer/TarRun.h"

#include "basictools/platform/Process.h"

#include <unistd.h>

namespace Norvale
{
namespace PackageInstaller
{

int RunTar(std::vector<std::string> argv, const std::string& compression, int packageFd,
           const std::function<void(const std::string& line)>& onLine)
{
    if (!compression.empty())
        argv.push_back(compression);
    if (lseek(packageFd, 0, SEEK_SET) != 0)
        return -1;
    Platform::SpawnOptions options;
    options.stdinFd = packageFd;
    return Platform::RunReadingLines(argv, options, false, onLine);
}

} // namespace PackageInstaller
} // namespace Norvale
