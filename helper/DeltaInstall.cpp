/*
 * PrepareDelta takes one DeltaRun through its steps in a fixed order, stopping at the first that
 * returns false and passing on that step's outcome and reason. Finish, the last step, hands over
 * the partial package and the removals, and builds the new version's record from the manifest.
 */
#include "helper/DeltaInstall.h"

#include "helper/DeltaRun.h"

namespace Norvale
{
namespace Helper
{
namespace DeltaSteps
{

bool DeltaRun::Finish(DeltaInstall& install)
{
    install.package = mPackage;
    install.remove = mRemove;
    // A fresh record, so that no path or field `install` held before survives.
    install.record = InstalledState::Record();
    install.record.sku = mRelease.sku;
    install.record.version = mRelease.version;
    install.record.keyId = mRelease.keyId;
    for (const Delta::Entry& entry : mManifest.entries)
    {
        // A removed path has no place in the new version's record.
        if (entry.action == "removed")
            continue;
        InstalledState::PlacedPath placed;
        placed.path = entry.path;
        placed.type = entry.type;
        placed.mode = entry.mode;
        if (IsFile(entry))
        {
            placed.size = entry.sizeAfter;
            placed.sha256 = entry.sha256After;
        }
        install.record.paths.push_back(placed);
    }
    return true;
}

} // namespace DeltaSteps

DeltaResult PrepareDelta(const HelperConfig& config, const SignedRelease& release,
                         const InstalledState::Record* installed, const std::string& path,
                         const std::string& copy, const std::string& folder,
                         const std::function<bool()>& stopping, DeltaInstall& install, std::string& why)
{
    DeltaSteps::DeltaRun run(config, release, installed, path, copy, folder, stopping);
    // CheckTarget reads mInstalled without a null check, so it relies on CheckRecord having run
    // first and returned true.
    if (!run.ListMembers() || !run.Unpack() || !run.CheckManifest() || !run.CheckRecord() ||
        !run.CheckTarget() || !run.Build() || !run.Finish(install))
    {
        why = run.Why();
        return run.Result();
    }
    return DeltaResult::kReady;
}

} // namespace Helper
} // namespace Norvale
