#pragma once

// Whether this machine takes a release now, given the release's rollout and
// the machine's place in it. The place is computed here from the machine's id
// and never leaves the machine. Plain functions; any thread (the id of the
// updater's own is written once, atomically).

#include "updatemanager/src/resources/ProductDescription.h"

#include <ctime>
#include <string>

namespace Norvale
{
namespace UpdateManager
{

struct RolloutDecision
{
    bool takes = true;
    int percent = 100; // the release's share of machines at the time asked
    int place = 0;     // this machine's place, 0..99
};

// The machine's id: the first non-empty file of Platform machineIdFiles
// (blanks around it dropped), else a random id that the updater keeps in the
// user's state folder, made on first use.
std::string MachineId();

// Whether this machine takes the release `description` names at `now`: every
// machine when it has no rollout, otherwise those whose place is below the
// rollout's percentage then.
RolloutDecision DecideRollout(const ProductDescription& description, std::time_t now);

} // namespace UpdateManager
} // namespace Norvale
