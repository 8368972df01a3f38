#pragma once

// The journal of the install under way, in the journal folder of the state
// folder (<state>/journal, root's alone): the installer's journal of its
// placement ("placement", see installer/PlacementJournal.h), and
// beside it the record the helper is to write once the placement is complete
// ("SKU.json": the version and the paths its package holds), or for an
// uninstall the mark of the product whose record goes ("SKU.uninstall"). Both are written
// before the installer runs and removed once the install is recorded. An
// install cut short (the installer or the helper killed, a power loss) is
// recovered from them before the helper serves anyone at start, before each
// install, and after an installer that failed: finished and recorded when
// its placement was committed, undone otherwise, so that the record and the
// target agree again. Called from the main thread before the install worker
// starts, then from the worker, one install at a time.

#include "basictools/InstalledState.h"
#include "helper/HelperConfig.h"

#include <string>

namespace Norvale
{
namespace Helper
{

// The placement journal the installer is given (--journal).
std::string PlacementJournalFile(const HelperConfig& config);

// Makes the journal folder (0700) when it is missing; false with the reason
// when it is not a folder of the helper's user that nobody else can write to.
bool PrepareJournalFolder(const HelperConfig& config, std::string& error);

// Before the installer runs: `planned`, the record to write once its package
// is in place (PlannedRecord, or a delta's). False with the reason.
bool BeginInstall(const HelperConfig& config, const InstalledState::Record& planned, std::string& why);

// Before the installer removes the files of the product `sku` for an
// uninstall (Uninstall.h): the mark that its record goes once the removal is
// committed (SKU.uninstall). False with the reason.
bool BeginUninstall(const HelperConfig& config, const std::string& sku, std::string& why);

// After the installer succeeded and the install was recorded (or was not to
// be): the journal goes.
void EndInstall(const HelperConfig& config);

// An install cut short, as the journal folder shows it, finished and
// recorded or undone, with a "Recovered ..." log line that says which. A
// journal that cannot be used or whose recovery fails is set aside whole in
// the state folder (journal-set-aside-XXXXXX), with an error line that says
// why and where, so that it stops no other install: what it changed in the
// target then stays as it is. True when there was nothing to recover, it was
// recovered or set aside; false with the reason when it could not even be
// set aside (the journal then stays).
bool RecoverInstall(const HelperConfig& config, std::string& why);

} // namespace Helper
} // namespace Norvale
