// The update manager's downloads: started, stopped and cancelled with the
// files they leave.

#include "updatemanager/src/UpdateManager.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "updatemanager/src/resources/Downloader.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <sstream>
#include <vector>

namespace Norvale
{
namespace UpdateManager
{

namespace fs = boost::filesystem;

namespace
{

const char* const kTag = LogTag::kUpdateManager;

// Makes the download folder when it is missing and its parent is there.
// False, after a log line, when the installer's URL names no file, or when the
// folder cannot be made.
bool MakeDownloadFolder(const ProductDescription& description, const Installer& installer)
{
    const fs::path file = installer.GetFile();
    if (file.empty())
    {
        Log()->buildLog(kTag, kLogError, " Refusing download for ", LogText(description.name), " (",
                        LogText(description.type), "/", LogText(description.sku), "): the download URL '",
                        LogText(installer.GetDownloadURL()), "' names no file");
        return false;
    }

    const fs::path directory = file.parent_path();
    try
    {
        if (!directory.empty() && !fs::exists(directory) && fs::is_directory(directory.parent_path()))
        {
            if (!fs::create_directory(directory))
            {
                Log()->buildLog(kTag, kLogError, "Can't create download dir '", LogPath(directory), "'.");
                return false;
            }
        }
    }
    catch (const fs::filesystem_error& e)
    {
        Log()->buildLog(kTag, kLogError, "Can't create download dir '", LogPath(directory),
                        "': ", LogText(e.what()));
        return false;
    }
    return true;
}

// The line that says a delta is downloaded, beside the full image's size.
void LogDeltaDownload(const ProductDescription& description, const ReleaseImage& delta)
{
    std::ostringstream full;
    if (description.installerSize != 0)
        full << "the full image is " << description.installerSize << " bytes";
    else
        full << "the full image's size is not given";
    Log()->buildLog(kTag, kLogInfo, "Updating ", LogText(description.sku), " from ", LogText(delta.from),
                    " by a delta of ", delta.size, " bytes (", full.str(), ")");
}

// What the downloader needs to fetch and check `image` into the installer's
// partial file; `fileName` is the permalink's file, which its signature names.
DownloaderBackgrounder::Data DownloadData(const ProductDescription& description, const Installer& installer,
                                          const ReleaseImage& image, const std::string& fileName)
{
    DownloaderBackgrounder::Data data;
    data.url = installer.GetDownloadURL();
    data.checksum = image.checksum;
    data.sku = description.sku;
    data.version = description.latestVersion;
    data.from = image.from;
    data.signature = image.signature;
    // Written under its partial name; its signature names the permalink's file.
    data.file = installer.GetPartialFile().string();
    data.fileName = fileName;
    data.size = static_cast<std::int64_t>(image.size);
    data.startingPosition = static_cast<std::int64_t>(installer.GetStartingPosition());
    return data;
}

} // namespace

bool UpdateManager::LaunchDownload(const ProductKey& key, bool force)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    ProductModel* model = FindProductFor(key, "launching download", kLogError);
    if (model == nullptr)
        return false;
    Installer& installer = model->installer;
    const ProductDescription& description = model->description;
    if (!MayDownload(key, *model, force) || !MakeDownloadFolder(description, installer))
        return false;

    // The leading blank is part of the line as log readers know it.
    Log()->buildLog(kTag, kLogInfo, " Launch download for ", LogText(description.name), " (",
                    LogText(description.type), "/", LogText(description.sku), ")");
    const ReleaseImage image = model->imageChoice.Image(description);
    if (!image.from.empty())
        LogDeltaDownload(description, image);
    const std::string fileName = GetOutputFileFromUrl(installer.GetDownloadURL()).filename().string();
    model->downloader->StartDownload(DownloadData(description, installer, image, fileName));
    model->lastError.clear();
    installer.SetStatus(kDownloadInProgress);
    return true;
}

bool UpdateManager::MayDownload(const ProductKey& key, ProductModel& model, bool force)
{
    Installer& installer = model.installer;
    const ProductDescription& description = model.description;
    // The status computation never yields "download error" and would turn a
    // failed download back into a paused one over its bad file, so the failure
    // is taken before it: a failed download starts again from scratch.
    const bool failed = installer.GetStatus() == kDownloadError;
    installer.ComputeStatus(description.localVersion, description.latestVersion);
    UpdateStatus status = installer.GetStatus();
    if (failed || force)
    {
        CancelDownload(key);
        status = installer.GetStatus();
    }
    if (!force && status != kUpdateNeeded && status != kDownloadPaused && status != kDownloadError)
    {
        Log()->buildLog(kTag, kLogWarning, " Attempt to launch download for ", LogText(description.name),
                        " (", LogText(description.type), "/", LogText(description.sku), ") but status is ",
                        ToString(status));
        return false;
    }
    return true;
}

bool UpdateManager::LaunchDownload(const std::string& sku, const std::string& type, bool force)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    return LaunchDownload(ProductKey(sku, type), force);
}

void UpdateManager::LaunchDownload()
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    std::vector<ProductKey> keys;
    for (const auto& entry : mProducts)
        keys.push_back(entry.first);
    for (const ProductKey& key : keys)
        LaunchDownload(key, false);
}

bool UpdateManager::StopDownload(const ProductKey& key, bool wait)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    ProductModel* model = FindProductFor(key, "stopping download", kLogError);
    if (model == nullptr)
        return false;
    Log()->buildLog(kTag, kLogInfo, "Stop download for ", LogText(model->description.name), " (",
                    LogText(model->description.sku), ")");
    model->downloader->StopDownload(wait);
    return true;
}

bool UpdateManager::StopDownload(const std::string& sku, const std::string& type, bool wait)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    return StopDownload(ProductKey(sku, type), wait);
}

bool UpdateManager::CancelDownload(const ProductKey& key)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    if (!StopDownload(key, true))
        return false;
    ProductModel* model = FindProduct(GetAliasDest(key));
    try
    {
        // Only what the updater made goes: its partial file, and the
        // installer with its confirmation file.
        const fs::path file = model->installer.GetFile();
        if (!file.empty())
        {
            fs::remove(model->installer.GetPartialFile());
            if (Installer::IsOwnInstaller(file))
            {
                fs::remove(file);
                fs::remove(model->installer.GetConfirmFile());
            }
        }
        model->installer.ComputeStatus(model->description.localVersion, model->description.latestVersion);
    }
    catch (const std::exception&)
    {
        return false;
    }
    return true;
}

bool UpdateManager::CancelDownload(const std::string& sku, const std::string& type)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    return CancelDownload(ProductKey(sku, type));
}

bool UpdateManager::IsDownloading(const ProductKey& key) const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    const auto found = mProducts.find(GetAliasDest(key));
    if (found == mProducts.end() || !found->second.downloader)
        return false;
    return found->second.downloader->GetState() == kDownloadRunning;
}

bool UpdateManager::IsDownloading(const std::string& sku, const std::string& type) const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    return IsDownloading(ProductKey(sku, type));
}

} // namespace UpdateManager
} // namespace Norvale
