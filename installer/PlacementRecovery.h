#pragma once

// An install cut short (its installer killed, or the machine losing power)
// finished or undone from its journal (PlacementJournal.h), as the privileged
// helper does when it starts and after an installer that did not end by
// itself. The rule: an install whose journal holds its commit (every entry
// was in place and checked) is finished, what its entries replaced removed;
// any other is undone, the target put back as it was. Either way its staging
// folder goes. The journal is a file that root reads at start, so it is read
// as one that could have been forged: it must be root's alone and bounded in
// size, name the configured target, and every path in it is opened beneath
// that target. Called from one thread at a time; nothing here is shared.

#include <cstddef>
#include <functional>
#include <string>

namespace Norvale
{
namespace PackageInstaller
{

struct RecoveryReport
{
    bool begun = false;     // the journal got as far as its first record
    bool committed = false; // finished rather than undone
    std::size_t items = 0;  // the changes planned
    std::size_t placed = 0; // the changes the journal says were made
    std::size_t undone = 0; // the changes taken back
    bool stagingRemoved = false;
};

// Recovers the install whose journal is `file` in the target `targetRoot`.
// When an installer still runs on it (it holds the journal's lock), `onWait`
// is called with its pid and its end awaited first. True when there was
// nothing left to do or it was done; false with the reason otherwise (the
// journal should then stay, for another try). The journal file itself is
// left for the caller to remove.
bool RecoverPlacement(const std::string& file, const std::string& targetRoot,
                      const std::function<void(long pid)>& onWait, RecoveryReport& report, std::string& why);

} // namespace PackageInstaller
} // namespace Norvale
