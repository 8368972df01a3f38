#pragma once

// What one request installs, decided once, after its package's copy was
// checked and before anything is journalled or placed, as a value that the
// request then carries out (HelperRequest.cpp): an unsigned package as it is;
// a signed one once the version on record (its product's record, read once)
// allows it, a delta turned into the partial package of what it changes, and
// no other product's file overwritten, with what goes within the same install
// and the record written after it. Planning writes nothing but a delta's
// folder in the work folder. Called by the helper's install worker, one
// request at a time.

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

enum class InstallKind
{
    kUnrecorded, // an unsigned package (--allow-unsigned-packages): no version to check, no record
    kFull,       // a full release, checked against the record and recorded
    kDelta,      // a delta package (its signature has from:), installed as the partial package it makes
};

// The request's package, once its copy's bytes were checked.
struct InstallRequest
{
    std::string path;      // the package as the request names it, for the reasons
    std::string copy;      // the helper's verified copy of it
    SignedRelease release; // what its signature says; empty for an unsigned package
    // Called with a delta's folder (in the work folder) once it is made and
    // before the delta is prepared in it: the caller removes the folder with
    // all it holds when the request is done, whatever the planning's outcome.
    std::function<void(const std::string& folder)> deltaBegins = [](const std::string&) {};
    // Whether the helper stops: a delta's preparation ends then.
    std::function<bool()> stopping = [] { return false; };
};

struct InstallPlan
{
    InstallKind kind = InstallKind::kUnrecorded;
    // The file the installer runs on: the copy, or a delta's partial package.
    std::string package;
    // What the installer removes within the same install, so that a failure
    // puts it back: what the version on record placed and this one no longer
    // holds, still as it was placed.
    std::vector<std::string> remove;
    // One line for each file that the version on record placed, that this one
    // no longer holds, and that changed since: it stays, for the log.
    std::vector<std::string> kept;
    // The record written once the package is placed (kFull, kDelta): a full
    // release's paths as its package lists them; a delta's with the size and
    // SHA-256 each file's bytes were checked to have.
    InstalledState::Record record;
    // Why `record` holds no paths: the package could not be listed.
    std::string pathsProblem;
};

enum class PlanResult
{
    kReady,
    kNotApplicable, // a delta made for other files or another version than those installed
    kRefused,       // the package may not be installed
    kFailed,        // the helper could not do its part
};

// The plan of `request`, from the product's record in the state folder, the
// other products' records, the package's listing and (for a delta) the
// installed files in the target. Anything but kReady comes with `why`: for
// kNotApplicable what differs ("opt/a.so changed since it was installed"),
// otherwise the reason, for kRefused a whole sentence ("the package PATH is
// version 1.0 of SKU, older than the installed 2.0").
PlanResult MakeInstallPlan(const HelperConfig& config, const InstallRequest& request, InstallPlan& plan,
                           std::string& why);

} // namespace Helper
} // namespace Norvale
