#pragma once

// Removing an installed product, as root or a served user asks it with
// IPC::HelperProtocol's uninstall request: exactly what the product's record
// says it placed and is still as it was placed (never a file another
// product's record names, one a user changed since, or one reached through
// a link), then its folders that are left empty, then its record. The files
// go as an install's removals do: the configured installer run with the
// files to remove and no package, under the install journal
// (InstallJournal.h), so that a kill at any point leaves the product whole
// or removed, and recovery at the next start undoes the removal or finishes
// it. Called by the helper's install worker, one request at a time, and by
// the recovery of an uninstall cut short.

#include "helper/HelperConfig.h"

#include <cstddef>
#include <functional>
#include <string>

namespace Norvale
{
namespace Helper
{

enum class UninstallResult
{
    kDone,    // the product's files, empty folders and record are gone
    kRefused, // nothing was changed: the product is not on record, or its record cannot be read
    kFailed,  // the uninstall was tried and did not succeed; the product is whole
};

// What an uninstall tells its caller as it goes: a line for each file it
// keeps and why, and each line the installer prints.
struct UninstallLines
{
    std::function<void(const std::string& line)> kept = [](const std::string&) {};
    std::function<void(const std::string& line)> installerOutput = [](const std::string&) {};
};

// Removes the product `sku` (a plain product name, IPC::HelperProtocol's
// IsProductName) as described above, an install cut short before recovered
// already. Anything but kDone comes with `why`, a whole sentence.
UninstallResult Uninstall(const HelperConfig& config, const std::string& sku, const UninstallLines& lines,
                          std::string& why);

// Once the removal of an uninstall is committed: the folders of the record
// of `sku` that are empty now removed (deepest first; never one another
// product's record names, a folder of the target's own first level, nor
// usr/local and the folders directly in it), then the record. True when the
// record is gone, also when it was gone before (a finish done before and cut
// short after), with the number of folders removed; false with the reason.
bool FinishUninstall(const HelperConfig& config, const std::string& sku, std::size_t& folders,
                     std::string& why);

} // namespace Helper
} // namespace Norvale
