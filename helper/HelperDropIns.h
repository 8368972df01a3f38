#pragma once

// Drop-in files: a vendor's package adds its users, groups and keys to the
// helper's configuration by putting NAME.conf into the drop-in folder, without
// editing the configuration file. Root reads them, so each is read as a file
// that could be hostile. Main thread, at start.

#include "helper/HelperConfig.h"

#include <functional>
#include <string>

namespace Norvale
{
namespace Helper
{

// One setting of a drop-in line and its value into `added`; false with the
// reason (an unknown setting included).
using DropInSetting = std::function<bool(const std::string& setting, const std::string& value,
                                         HelperConfig& added, std::string& error)>;

// The drop-in files of the configuration folder, NAME.conf in the order of
// their names, into `config`. A missing folder holds none, and so does one
// that another user made in a sticky folder (or a folder of theirs on the way
// to it), noted in `config.skippedDropIns`; any other that somebody else than
// root could change (or a folder above it, sticky ones aside) keeps the helper
// from starting. A file that cannot be used (not root's, writable
// by others, a link, too large, a line that is not understood, a user, group
// or key that is not there) is skipped whole and noted in
// `config.skippedDropIns`: one vendor's mistake does not stop the updates of
// the others. Each line's setting goes through `set`.
bool ReadDropIns(HelperConfig& config, const DropInSetting& set, std::string& error);

} // namespace Helper
} // namespace Norvale
