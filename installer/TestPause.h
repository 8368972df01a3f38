#pragma once

// For the tests of an install cut short, and for nothing else: with
// INSTALLER_TEST_PAUSE set in its environment, the installer stops itself
// (SIGSTOP) at the point it names, so that a test can kill it there as a
// power loss would, at a point it knows:
//
//   INSTALLER_TEST_PAUSE=unpacked:M   after tar reported M members unpacked
//   INSTALLER_TEST_PAUSE=placed:N     after N changes of the plan were made
//   INSTALLER_TEST_PAUSE=committed    right after the commit, before the
//                                     entries replaced are removed
//
// Unset (as whenever the helper runs it, with a cleared environment), it does
// nothing. The installer is single-threaded; nothing here is shared.

#include <cstddef>

namespace Norvale
{
namespace PackageInstaller
{

// Stops the process when INSTALLER_TEST_PAUSE names `point` and `count`
// ("committed" has no count: 0).
void PauseForTest(const char* point, std::size_t count);

} // namespace PackageInstaller
} // namespace Norvale
