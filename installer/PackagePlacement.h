#pragma once

// The unpacked package put into its target: every entry moved by the placer
// from the staging folder into place, folders first, and each checked there
// afterwards. The installer is single-threaded; nothing here is shared.

#include "installer/Beneath.h"
#include "installer/Placer.h"
#include "installer/TarListing.h"

#include <map>
#include <string>
#include <vector>

namespace Norvale
{
namespace PackageInstaller
{

// The plan of an install: every entry of the package (by path, each name's
// last entry) and every folder its members lie in, in name order (a folder
// before what is in it), then the paths to remove.
std::vector<PlanItem> PlanPlacement(const std::map<std::string, const Member*>& entries,
                                    const std::vector<std::string>& removals);

// Every folder and entry of the placer's plan moved from the staging folder
// into the target, in the plan's order; false with the reason at the first
// that fails (what was placed is then undone by the placer's Undo). The
// removals are left to the caller.
bool PlaceAll(Placer& placer, const Beneath& staged, const std::map<std::string, const Member*>& entries,
              std::string& why);

// Whether `member` is in the target as the package has it; false with the
// reason when not.
bool InPlace(const Beneath& target, const Member& member, std::string& why);

} // namespace PackageInstaller
} // namespace Norvale
