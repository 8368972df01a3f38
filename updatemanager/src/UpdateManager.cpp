// The update manager's registry of products and their statuses: products
// added and refreshed, the image each one uses, the download folder. The
// other jobs of the class have files of their own (UpdateManagerReplies,
// UpdateManagerInstallerFiles, UpdateManagerDownload,
// UpdateManagerStateMachine, UpdateManagerAliases).

#include "updatemanager/src/UpdateManager.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/platform/Platform.h"
#include "updatemanager/src/ReleaseRefresh.h"
#include "updatemanager/src/resources/InstallThread.h"
#include "updatemanager/src/scanner/Scanner.h"

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace Norvale
{
namespace UpdateManager
{

namespace fs = boost::filesystem;

// One string shared by every instance of the class, defined here once as a static member.
const std::string UpdateManager::kNativePlatform = "mac";

namespace
{

// Every log line written from this file goes under the update manager's tag.
const char* const kTag = LogTag::kUpdateManager;

// Throws the exception type std::map::at throws for a missing key, so lookups done with find
// report an unknown product the same way at() would.
[[noreturn]] void ThrowMissingKey()
{
    throw std::out_of_range("map::at:  key not found");
}

// The line that says which system this is and which ones the release needs.
void LogUnsupportedSystem(const ProductDescription& description)
{
    const Platform::SystemVersion system = Platform::Get().systemVersion();
    // Each bound appears only when it is given: a minimum of 10.13 alone gives "at least 10.13",
    // both give "at least A and at most B", and neither leaves the parentheses ending in "the
    // release needs )".
    std::ostringstream bounds;
    if (!description.platformMinVersion.empty())
        bounds << "at least " << LogText(description.platformMinVersion);
    if (!description.platformMinVersion.empty() && !description.platformMaxVersion.empty())
        bounds << " and ";
    if (!description.platformMaxVersion.empty())
        bounds << "at most " << LogText(description.platformMaxVersion);
    Log()->buildLog(kTag, kLogError, "The release ", LogText(description.latestVersion), " of ",
                    LogText(description.sku), " does not support this system (version ", system.major, ".",
                    system.minor, ".", system.maintenance, "; the release needs ", bounds.str(), ")");
}

} // namespace

// The scanner works over the data path, and the same path is kept as the alias file that Update
// reads; the thread checker binds to the constructing thread, so every later checked call must
// come from this one.
UpdateManager::UpdateManager(const std::string& dataPath, const std::string& server,
                             const std::string& platform)
    : mScanner(std::make_unique<Scanner>(fs::path(dataPath))), mServer(server), mDataPath(dataPath),
      mOnlineMode(true), mPlatform(platform), mInstallThread(std::make_unique<InstallThread>())
{
    Log()->buildLog(kTag, kLogInfo, " Initialize UpdateManager");
    // A leading tilde is expanded from HOME: with HOME set to /Users/a, the folder becomes
    // "/Users/a/Downloads/"; when HOME is unset, the literal "~/Downloads/" stays.
    mDownloadDirectory = "~/Downloads/";
    const char* home = std::getenv("HOME");
    if (!mDownloadDirectory.empty() && mDownloadDirectory[0] == '~' && home != nullptr)
        mDownloadDirectory = home + mDownloadDirectory.substr(1);
}

UpdateManager::~UpdateManager()
{
    Log()->buildLog(kTag, kLogInfo, " Terminate UpdateManager");
    // A question to the server still under way ends at once.
    mRefreshes.clear();
    // The install thread borrows installers from the registry: it must end first.
    mInstallThread.reset();
}

// Does the same work as Update(); a full rescan of the data path.
void UpdateManager::Init()
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    Update();
}

void UpdateManager::Update()
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    Log()->buildLog(kTag, kLogInfo, "Create update manager data");
    // Products must be entered before aliases are parsed, because AddProductAlias rejects any
    // destination that is not yet in mProducts.
    ProcessProductInfo(mScanner->Scan());
    if (!mDataPath.empty())
        ParseAliases(mDataPath);
    // Works out every product's status in one pass, so listeners get one ProductListChangedEvent
    // for the whole scan.
    UpdateProductStatus(mProducts.begin(), mProducts.end());
}

void UpdateManager::Update(const ProductKey& key)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    // The copy matters: the alias map's entry or the caller's key is read after ProcessProductInfo
    // has run.
    const ProductKey resolved = GetAliasDest(key);
    std::map<ProductKey, std::string> entries;
    if (resolved.second == ProductType::kSoft)
    {
        // Only soft products are rescanned on disk for their installed version.
        entries[resolved] = mScanner->Scan(resolved.first).version;
    }
    else
    {
        const auto found = mProducts.find(resolved);
        if (found == mProducts.end())
            ThrowMissingKey();
        // Other types are not scanned; the version already recorded is fed back unchanged, and an
        // unknown product throws as map::at would.
        entries[resolved] = found->second.description.localVersion;
    }
    ProcessProductInfo(entries);
    // Looked up again after ProcessProductInfo; if the key is still absent, the end iterator makes
    // the status update a no-op.
    UpdateProductStatus(mProducts.find(resolved));
}

void UpdateManager::Update(const std::string& sku, const std::string& type)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    Update(ProductKey(sku, type));
}

// The key is used as given, without GetAliasDest, unlike Update and GetProduct.
void UpdateManager::AddProduct(const ProductKey& key, const std::string& localVersion)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    ProcessProductInfo({{key, localVersion}});
    UpdateProductStatus(mProducts.find(key));
}

void UpdateManager::AddProduct(const std::string& sku, const std::string& type,
                               const std::string& localVersion)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    AddProduct(ProductKey(sku, type), localVersion);
}

// Resolves aliases first; an unknown product throws std::out_of_range instead of returning null.
const ProductModel& UpdateManager::GetProduct(const ProductKey& key) const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    const auto found = mProducts.find(GetAliasDest(key));
    if (found == mProducts.end())
        ThrowMissingKey();
    return found->second;
}

const ProductModel& UpdateManager::GetProduct(const std::string& sku, const std::string& type) const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    return GetProduct(ProductKey(sku, type));
}

// Takes a key already resolved through aliases and checks no thread; the pointer stays valid while
// its map entry is not erased, since std::map nodes do not move.
ProductModel* UpdateManager::FindProduct(const ProductKey& resolvedKey)
{
    const auto found = mProducts.find(resolvedKey);
    return found == mProducts.end() ? nullptr : &found->second;
}

// The caller picks the log level, so a missing product can be an error for one operation and a
// warning for another.
ProductModel* UpdateManager::FindProductFor(const ProductKey& key, const char* operation, ELogLevel level)
{
    const ProductKey resolved = GetAliasDest(key);
    ProductModel* model = FindProduct(resolved);
    if (model == nullptr)
        Log()->buildLog(kTag, level, "Could not find product info for ", LogText(resolved.first), " while ",
                        operation);
    return model;
}

void UpdateManager::UpdateProductStatus(Products::iterator first, Products::iterator last)
{
    for (auto product = first; product != last; ++product)
    {
        const ProductKey& key = product->first;
        ProductModel& model = product->second;
        const ProductDescription& description = model.description;
        Installer& installer = model.installer;
        // The image may switch from a delta to the full image here, which changes both the URL and
        // the file compared below.
        const ReleaseImage image = UsableImage(model);
        const std::string& url = image.downloadURL;
        // The target is recomputed on every pass, so a new download directory or URL gives a new
        // file for idle installers.
        const fs::path file = ChooseInstallerFile(GetOutputFileFromUrl(url));

        const bool known = installer.IsInitialized();
        if (known)
        {
            const bool outOfDate = installer.GetDownloadURL() != url || installer.GetFile() != file;
            // A busy installer keeps its URL, file and checksum so the work under way is not
            // pointed at another file; its status is still recomputed below.
            if (!IsBusy(installer.GetStatus()))
            {
                if (outOfDate)
                    installer.SetURLAndFile(url, file);
                installer.SetExpectedChecksum(image.checksum);
            }
            installer.ComputeStatus(description.localVersion, description.latestVersion);
        }
        else
        {
            installer.SetExpectedChecksum(image.checksum);
            // A new installer starts from kUnknown, and Init is given both versions to work its
            // status out from.
            installer.Init(url, file, kUnknown, description.localVersion, description.latestVersion);
        }
        // An update that no longer supports this system is not offered.
        if (installer.GetStatus() == kUpdateNeeded && !description.IsOsSupported())
        {
            installer.SetStatus(kOsNotSupported);
            LogUnsupportedSystem(description);
        }
        // Known was taken before Init, so ProductChangedEvent fires only the first time a
        // product's installer is set up.
        if (!known)
            EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{key.first, key.second});
    }
    // Runs even for an empty range, so a list event still fires then.
    LogData();
    EventSource<ProductListChangedEvent>::FireEvent(ProductListChangedEvent{});
}

ReleaseImage UpdateManager::UsableImage(ProductModel& model)
{
    const ProductDescription& description = model.description;
    const ReleaseImage image = model.imageChoice.Image(description);
    // A full image (no from version) is returned as is, even when its URL names no file;
    // MakeDownloadFolder refuses that download later.
    if (image.from.empty() || !GetOutputFileFromUrl(image.downloadURL).empty())
        return image;
    // The full image can still be installed: the delta costs only the bytes
    // it would have saved.
    Log()->buildLog(kTag, kLogWarning, "Not using the delta of ", LogText(description.sku), " from ",
                    LogText(image.from), ": its URL '", LogText(image.downloadURL), "' names no file");
    model.imageChoice.GiveUpDelta("its URL names no file");
    // After GiveUpDelta the choice is asked again, which now yields the full image.
    return model.imageChoice.Image(description);
}

// Unlike an empty range, an end position fires no event at all.
void UpdateManager::UpdateProductStatus(Products::iterator position)
{
    if (position == mProducts.end())
        return;
    UpdateProductStatus(position, std::next(position));
}

bool UpdateManager::SetRecordedVersion(const ProductKey& key, const std::string& version)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    const auto position = mProducts.find(GetAliasDest(key));
    if (position == mProducts.end())
        return false;
    // Statuses are redone because the new version can switch the choice between a delta and the
    // full image, and with it the installer's URL and file.
    position->second.imageChoice.SetRecordedVersion(version);
    UpdateProductStatus(position);
    return true;
}

ReleaseImage UpdateManager::GetChosenImage(const ProductKey& key) const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    const auto found = mProducts.find(GetAliasDest(key));
    // An unknown product gives a default-constructed image; no delta is given up here, unlike
    // UsableImage.
    return found == mProducts.end() ? ReleaseImage()
                                    : found->second.imageChoice.Image(found->second.description);
}

bool UpdateManager::SetDownloadDirectory(const std::string& directory)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    // The comparison is exact and does no tilde expansion: "/a" and "/a/" count as different
    // folders.
    if (directory == mDownloadDirectory)
        return true;
    for (const auto& entry : mProducts)
    {
        // Any running installer blocks the change, and the directory is then left as it was.
        if (IsRunning(entry.second.installer.GetStatus()))
            return false;
    }
    mDownloadDirectory = directory;
    UpdateProductStatus(mProducts.begin(), mProducts.end());
    return true;
}

void UpdateManager::LogData() const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    CLog* log = Log();
    // Returns before any line is built when debug logging is off for this tag.
    if (!log->isLogEnabled(kTag, kLogDebug))
        return;
    log->buildLog(kTag, kLogDebug, "  Local computed data:");
    for (const auto& entry : mProducts)
    {
        const ProductDescription& description = entry.second.description;
        const Installer& installer = entry.second.installer;
        log->buildLog(kTag, kLogDebug, "Data for ", LogText(description.name), ":",
                      "\n  URL:            ", LogText(description.downloadURL),
                      "\n  SKU:            ", LogText(description.sku),
                      "\n  Type:           ", LogText(description.type),
                      "\n  Local version:  ", LogText(description.localVersion),
                      "\n  Latest Version: ", LogText(description.latestVersion),
                      "\n  Installer File: ", LogPath(installer.GetFile()),
                      "\n  Status:         ", ToString(installer.GetStatus()));
    }
}

bool UpdateManager::RefreshStatus(const ProductKey& key)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    ProductModel* model = FindProductFor(key, "refreshing status", kLogWarning);
    if (model == nullptr)
        return false;
    Installer& installer = model->installer;
    // The status is compared before and after so that ProductChangedEvent fires only on a real
    // change, with the old and new values logged.
    const UpdateStatus before = installer.GetStatus();
    installer.ComputeStatus(model->description.localVersion, model->description.latestVersion);
    if (installer.GetStatus() != before)
    {
        Log()->buildLog(kTag, kLogInfo, "State for product ", LogText(model->description.sku), " (",
                        LogText(model->description.type), ") switch from ", ToString(before), " to ",
                        ToString(installer.GetStatus()));
        EventSource<ProductChangedEvent>::FireEvent(
            ProductChangedEvent{model->description.sku, model->description.type});
    }
    return true;
}

} // namespace UpdateManager
} // namespace Norvale
