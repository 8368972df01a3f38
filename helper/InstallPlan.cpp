#include "helper/InstallPlan.h"

#include "helper/DeltaInstall.h"
#include "helper/InstallRecord.h"
#include "installer/MemberChecks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Norvale
{
namespace Helper
{

namespace
{

// The delta of `request` prepared in a folder of its own in the work folder:
// `plan` then installs its partial package, with its removals and record.
PlanResult PlanDelta(const HelperConfig& config, const InstallRequest& request,
                     const InstalledState::Record* installed, InstallPlan& plan, std::string& why)
{
    std::string folder = config.workDir + "/delta-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
    {
        why = std::string("cannot make a folder in the work folder: ") + std::strerror(errno);
        return PlanResult::kFailed;
    }
    request.deltaBegins(folder);
    DeltaInstall delta;
    switch (PrepareDelta(config, request.release, installed, request.path, request.copy, folder,
                         request.stopping, delta, why))
    {
    case DeltaResult::kReady:
        break;
    case DeltaResult::kNotApplicable:
        return PlanResult::kNotApplicable;
    case DeltaResult::kRefused:
        return PlanResult::kRefused;
    case DeltaResult::kFailed:
        return PlanResult::kFailed;
    }
    plan.package = delta.package;
    plan.remove = delta.remove;
    plan.record = delta.record;
    return PlanResult::kReady;
}

} // namespace

PlanResult MakeInstallPlan(const HelperConfig& config, const InstallRequest& request, InstallPlan& plan,
                           std::string& why)
{
    const SignedRelease& release = request.release;
    plan = InstallPlan();
    plan.package = request.copy;
    // An unsigned package names no product: nothing to check it against,
    // nothing to record.
    if (release.sku.empty())
        return PlanResult::kReady;
    plan.kind = release.from.empty() ? InstallKind::kFull : InstallKind::kDelta;
    const std::string package = "the package " + request.path + " ";

    // A signed package is the version its signature says, and never goes
    // below the one on record: an old release, signed all the same, may be
    // the one whose holes the newer one closed.
    InstalledState::Record record;
    std::string problem;
    const bool onRecord = InstalledState::Read(config.stateDir, release.sku, record, problem);
    if (!onRecord && !problem.empty())
    {
        why = package + "cannot be checked against the installed state: " + problem;
        return PlanResult::kRefused;
    }
    const InstalledState::Record* const installed = onRecord ? &record : nullptr;
    if (!CheckNotOlder(release, installed, why))
    {
        why = package + why;
        return PlanResult::kRefused;
    }

    // A delta becomes a package of what it changes, installed from here on
    // as a full one is, with what it removes and the record it makes.
    if (plan.kind == InstallKind::kDelta)
    {
        const PlanResult delta = PlanDelta(config, request, installed, plan, why);
        if (delta != PlanResult::kReady)
            return delta;
    }

    // Nor does it overwrite what another product placed. The package's paths
    // are listed once for this check and the full release's plan below.
    PackagePaths listed = ListPackage(plan.package);
    // Every member passes the installer's own checks before anything is
    // journalled: the record to write names the package's paths, and one
    // that the installer refuses (one that climbs, or too long to be placed)
    // would leave a journal that names a path no recovery can take. A
    // delta's new version was checked whole as it was unpacked.
    // (What only the installer's modes check refuses leaves no such path: it
    // is the installer's to refuse, before it journals anything itself.)
    if (plan.kind == InstallKind::kFull && listed.listed &&
        !PackageInstaller::CheckMembers(listed.members, config.targetRoot == "/", why))
    {
        why = package + "cannot be installed: " + why;
        return PlanResult::kRefused;
    }
    TargetOwners owners;
    if (listed.listed && !owners.Read(config, release.sku, problem))
    {
        why = package + "cannot be checked against the installed state: " + problem;
        return PlanResult::kRefused;
    }
    if (!CheckOwners(release, listed, owners, why))
    {
        why = package + why;
        return PlanResult::kRefused;
    }
    if (plan.kind == InstallKind::kFull)
    {
        // What the version before placed and this one no longer holds goes
        // within the same install, so that a failure puts it back.
        FindRemovals(config, installed, listed, owners, plan.remove, plan.kept);
        plan.record = PlannedRecord(release, listed, plan.pathsProblem);
    }
    else if (installed != nullptr)
    {
        KeepOthersEntries(*installed, owners, plan.remove, plan.kept);
    }
    return PlanResult::kReady;
}

} // namespace Helper
} // namespace Norvale
