#pragma once

// The undo and the end of a placement from its plan, as the disk shows it:
// the placer's own (Placer.h), and the helper's on a journal left by an
// install cut short. Single-threaded: the installer has one thread, and the
// helper recovers from one thread at a time.

#include "basictools/platform/Descriptor.h"
#include "installer/Beneath.h"
#include "installer/PlacementJournal.h"

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Norvale
{
namespace PackageInstaller
{

// The folders of a plan's items opened beneath the target, the last one
// kept: items in name order share their folders.
class ItemFolders
{
public:
    explicit ItemFolders(const Beneath& target) : mTarget(target) {}

    // The folder, or -1 with errno set.
    int Open(const std::string& path);

private:
    const Beneath& mTarget;
    std::string mPath;
    Descriptor mFolder;
    int mError = 0;
    bool mOpen = false;
};

// Whether `info` is the entry `item` placed (its staged file's identity).
bool IsNewEntry(const struct stat& info, const PlanItem& item);

// Removes the folder `path` with everything in it, links not followed and
// other file systems not entered; false when something could not be removed.
bool RemoveTree(const std::string& path);

// What items[0, count) of an install with `token` changed in the target put
// back, last first, as the target shows it (each step is looked for on disk,
// so that a step the journal planned but never took changes nothing).
// `undone` counts the items taken back. False when one could not be, with a
// line for each in `problems`.
bool UndoPlacement(const Beneath& target, const std::string& token, const std::vector<PlanItem>& items,
                   std::size_t count, std::size_t& undone, std::vector<std::string>& problems);

// After the commit: what the items replaced or removed, and is still kept
// aside, removed. False when something could not be, with a line for each in
// `problems`.
bool FinishPlacement(const Beneath& target, const std::string& token, const std::vector<PlanItem>& items,
                     std::vector<std::string>& problems);

} // namespace PackageInstaller
} // namespace Norvale
