#pragma once

// A delta package (one whose signature names the version it applies to,
// from:) turned into what a full install is made of: its members and its
// manifest checked, the version on record and every old file the delta needs
// checked against what the delta was made from, every new or changed file
// built in the request's own folder and checked against the manifest, and a
// partial package of them made for the installer, which then places, removes
// and undoes as for a full package. Everything in the package is read as if
// it were hostile, signature or not: a vendor's mistake must not become
// root's. Called by the helper's install worker, one request at a time.

#include "basictools/InstalledState.h"
#include "helper/HelperConfig.h"
#include "helper/PackageSignature.h"

#include <functional>
#include <string>
#include <vector>

namespace Norvale
{
namespace Helper
{

// What a delta package that applies becomes.
struct DeltaInstall
{
    // The partial package for the installer: every folder and link of the new
    // version and its files that are new or changed, with the manifest's
    // modes, owned by root.
    std::string package;
    // The files and links of the old version that the new one no longer
    // holds and that are still in the target, for the installer to remove.
    std::vector<std::string> remove;
    // The new version's record: every path of the manifest but the removed
    // ones, each regular file with the size and SHA-256 its bytes were
    // checked to have.
    InstalledState::Record record;
};

enum class DeltaResult
{
    kReady,         // `install` holds what to install
    kNotApplicable, // the delta was made for other files or another version
    kRefused,       // the delta package may not be installed
    kFailed,        // the helper could not do its part
};

// The delta package signed as `release` (its verified copy `copy`, asked for
// as `path`) prepared for its install in `folder` (a folder of its own in the
// work folder, which the caller removes with all it holds), against
// `installed`, the product's record as read for the request (null when none
// of its versions is on record). Anything but kReady comes with `why`: for
// kNotApplicable what differs ("opt/a.so changed since it was installed"),
// otherwise the reason. It ends with kFailed once `stopping` says the helper
// stops.
DeltaResult PrepareDelta(const HelperConfig& config, const SignedRelease& release,
                         const InstalledState::Record* installed, const std::string& path,
                         const std::string& copy, const std::string& folder,
                         const std::function<bool()>& stopping, DeltaInstall& install, std::string& why);

} // namespace Helper
} // namespace Norvale
