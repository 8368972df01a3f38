#pragma once

// Scheduling of the calling thread. Any thread, for itself.

namespace Norvale
{
namespace Platform
{

// The calling thread runs from now on only on processor time that nothing
// else wants: background work that must never slow the work it follows.
// Without privileges it cannot be undone, so work that becomes urgent must
// move to another thread. False when the system refuses.
bool RunOnlyWhenIdle();

} // namespace Platform
} // namespace Norvale
