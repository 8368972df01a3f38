// The update manager's state machine: the statuses moved on by the downloads
// and the install thread, the finished installs collected (a delta the helper
// found not applicable followed by the full image), installs launched.

#include "updatemanager/src/UpdateManager.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/InstallThread.h"

#include <boost/filesystem/path.hpp>

namespace Norvale
{
namespace UpdateManager
{

namespace fs = boost::filesystem;

namespace
{

const char* const kTag = LogTag::kUpdateManager;

} // namespace

void UpdateManager::ProcessState()
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    CollectRefreshes();
    for (auto& [key, model] : mProducts)
    {
        Installer& installer = model.installer;
        const ProductDescription& description = model.description;
        const UpdateStatus oldStatus = installer.GetStatus();

        switch (oldStatus)
        {
        case kDownloadInProgress:
            if (!model.downloader)
                continue;
            FollowDownload(key, model);
            break;
        case kDownloadPaused:
        case kInstallerAvailable:
            installer.ComputeStatus(description.localVersion, description.latestVersion);
            break;
        case kInstallerStart:
            installer.SetStatus(kInstallInProgress);
            mInstallThread->ScheduleInstall(&installer);
            break;
        case kInstallComplete:
            EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{key.first, key.second});
            break;
        case kUnknown:
        case kUpToDate:
        case kUpdateNeeded:
        case kDownloadError:
        case kInstallInProgress:
        case kError:
            break;
        default: // kOsNotSupported and anything out of range
            continue;
        }

        const UpdateStatus newStatus = installer.GetStatus();
        if (newStatus != oldStatus)
        {
            Log()->buildLog(kTag, kLogInfo, "State for product ", LogText(description.sku), " (",
                            LogText(description.type), ") switch from ", ToString(oldStatus), " to ",
                            ToString(newStatus));
            EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{key.first, key.second});
        }
    }
}

void UpdateManager::FollowDownload(const ProductKey& key, ProductModel& model)
{
    Installer& installer = model.installer;
    switch (model.downloader->GetState())
    {
    case kDownloadIdle:
        break;
    case kDownloadRunning:
        EventSource<DownloadProgressEvent>::FireEvent(
            DownloadProgressEvent{key.first, key.second, model.downloader->GetProgress(), false});
        break;
    case kDownloadStopped:
        installer.SetStatus(kDownloadPaused);
        break;
    case kDownloadVerified:
        // An installer whose confirmation cannot be recorded is not trusted.
        if (!installer.ConfirmDownload(model.downloader->GetChecksum()))
        {
            model.lastError = "The download could not be recorded.";
            installer.SetStatus(kDownloadError);
            break;
        }
        installer.SetStatus(kInstallerAvailable);
        EventSource<DownloadProgressEvent>::FireEvent(
            DownloadProgressEvent{key.first, key.second, 100.0, true});
        if (model.imageChoice.Image(model.description).downloadURL != installer.GetDownloadURL())
            RefreshInBackground(key);
        break;
    case kDownloadFailed:
        model.lastError = model.downloader->GetFailureReason();
        installer.SetStatus(kDownloadError);
        break;
    }
}

void UpdateManager::ProcessCompletedInstallers()
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    if (!mInstallThread->HasOutputCommand())
        return;
    Installer* finished = mInstallThread->PopOutputCommand();
    if (finished == nullptr)
        return;

    const fs::path finishedFile = finished->GetFile();
    const ProductModel* match = nullptr;
    for (const auto& entry : mProducts)
    {
        if (entry.second.installer.GetFile() == finishedFile)
        {
            match = &entry.second;
            break;
        }
    }
    if (match == nullptr)
    {
        // The leading blank is part of the line as log readers know it.
        Log()->buildLog(kTag, kLogError, " Could not find product information for ", LogPath(finishedFile),
                        " to process completed installer");
        return;
    }

    const UpdateStatus result = finished->GetStatus();
    const std::string sku = match->description.sku;
    const std::string type = match->description.type;
    Log()->buildLog(kTag, kLogInfo, "Installation of ", LogText(match->description.name),
                    LogPath(finishedFile), " complete with status ", ToString(result));
    EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{sku, type});

    const ProductKey key(sku, type);
    if (result == kInstallComplete)
    {
        // The install's own outcome is the result. Refreshing the product
        // now would ask the server again before the product is relaunched,
        // and would judge the install by files that the caller may already
        // have cleaned up.
        EventSource<InstallFinishedEvent>::FireEvent(InstallFinishedEvent{sku, type, true});
        Log()->buildLog(kTag, kLogNotice, "Install of product '", LogText(type), "/", LogText(sku),
                        "' succeeded");
        return;
    }
    ProductModel* failed = FindProduct(GetAliasDest(key));
    if (failed != nullptr && FallBackToFullImage(key, *failed))
        return;
    if (failed == nullptr)
    {
        // "disapeared" is the line's established spelling: deliberate.
        Log()->buildLog(kTag, kLogError, "Product '", LogText(sku), "' disapeared after install.");
        EventSource<InstallFinishedEvent>::FireEvent(InstallFinishedEvent{sku, type, false});
        return;
    }
    failed->lastError = finished->GetFailureReason();
    // The server is asked for the release again, off the owner's thread: the
    // window stays free to answer its user meanwhile.
    RefreshInBackground(GetAliasDest(key));
    EventSource<InstallFinishedEvent>::FireEvent(InstallFinishedEvent{sku, type, false});
    Log()->buildLog(kTag, kLogNotice, "Install of product '", LogText(type), "/", LogText(sku),
                    "' failed or was cancelled");
}

bool UpdateManager::FallBackToFullImage(const ProductKey& key, ProductModel& model)
{
    // The delta installed was the one from the recorded version.
    const std::string from = model.imageChoice.GetRecordedVersion();
    if (!model.TakeInstallOutcome())
        return false;
    Log()->buildLog(kTag, kLogWarning, "The delta of ", LogText(model.description.sku), " from ",
                    LogText(from), " does not apply (", LogText(model.imageChoice.GetReason()),
                    "): updating with the full image");
    // The delta's installer and confirmation go; the full image takes its
    // place once, whatever the server says later.
    CancelDownload(key);
    UpdateProductStatus(mProducts.find(GetAliasDest(key)));
    if (!LaunchDownload(key, true))
        return false;
    EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{key.first, key.second});
    return true;
}

bool UpdateManager::LaunchInstall(const ProductKey& key, bool silent)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    ProductModel* model = FindProductFor(key, "launching install", kLogWarning);
    if (model == nullptr)
        return false;
    const ProductDescription& description = model->description;
    if (model->installer.GetStatus() == kInstallerAvailable)
    {
        // The line says "download" although an install is launched: it is
        // the text log readers match, kept as it is on purpose.
        Log()->buildLog(kTag, kLogInfo, "Launch download for ", LogText(description.name), " (",
                        LogText(description.sku), ")");
        model->installer.SetSilent(silent);
        model->lastError.clear();
        model->installer.SetStatus(kInstallerStart);
        return true;
    }
    Log()->buildLog(kTag, kLogWarning, "Attempt to launch installer for ", LogText(description.name), " (",
                    LogText(description.sku), ") but installer is not available.");
    return false;
}

bool UpdateManager::LaunchInstall(const std::string& sku, const std::string& type, bool silent)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    return LaunchInstall(ProductKey(sku, type), silent);
}

std::string UpdateManager::GetLastError(const ProductKey& key) const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    const auto found = mProducts.find(GetAliasDest(key));
    if (found == mProducts.end())
        return std::string();
    const ProductModel& model = found->second;
    // An install that failed says why before the manager has collected it.
    if (model.lastError.empty() && model.installer.GetStatus() == kError)
        return model.installer.GetFailureReason();
    return model.lastError;
}

} // namespace UpdateManager
} // namespace Norvale
