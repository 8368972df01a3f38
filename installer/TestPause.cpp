/*
 * Stops the process with SIGSTOP when INSTALLER_TEST_PAUSE equals "point:count", or just "point"
 * when count is 0; the variable is read once, on the first call.
 */
#include "installer/TestPause.h"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace Norvale
{
namespace PackageInstaller
{

void PauseForTest(const char* point, std::size_t count)
{
    static const char* const asked = std::getenv("INSTALLER_TEST_PAUSE");
    if (asked == nullptr || *asked == '\0')
        return;
    const std::string here = count == 0 ? std::string(point) : point + (":" + std::to_string(count));
    if (here == asked)
        raise(SIGSTOP);
}

} // namespace PackageInstaller
} // namespace Norvale
