#include "updatemanager/src/UpdateManager.h"

#include "basictools/CTiming.h"
#include "basictools/json_tools.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/platform/Platform.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/InstallThread.h"
#include "updatemanager/src/resources/ProductResources.h"
#include "updatemanager/src/resources/ReplySignature.h"
#include "updatemanager/src/scanner/Scanner.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace Norvale
{
namespace UpdateManager
{

namespace fs = boost::filesystem;

const std::string UpdateManager::kNativePlatform = "mac";

namespace
{

const char* const kTag = LogTag::kUpdateManager;

[[noreturn]] void ThrowMissingKey()
{
    throw std::out_of_range("map::at:  key not found");
}

// A download URL whose last segment is empty, "." or ".." names no file of
// its own inside the download directory; nor does one with a NUL or another
// control character, which the system would cut short or misread (a name cut
// at a NUL is the download directory itself, and the clean-up removes it).
bool NamesAFile(const std::string& fileName)
{
    const bool control = std::any_of(fileName.begin(), fileName.end(),
                                     [](char c)
                                     {
                                         const unsigned char byte = static_cast<unsigned char>(c);
                                         return byte < 0x20 || byte == 0x7f;
                                     });
    return !control && !fileName.empty() && fileName != "." && fileName != "..";
}

} // namespace

UpdateManager::UpdateManager(const std::string& dataPath, const std::string& server,
                             const std::string& platform)
    : mScanner(std::make_unique<Scanner>(fs::path(dataPath))), mServer(server), mDataPath(dataPath),
      mOnlineMode(true), mPlatform(platform), mInstallThread(std::make_unique<InstallThread>())
{
    Log()->buildLog(kTag, kLogInfo, " Initialize UpdateManager");
    mDownloadDirectory = "~/Downloads/";
    const char* home = std::getenv("HOME");
    if (!mDownloadDirectory.empty() && mDownloadDirectory[0] == '~' && home != nullptr)
        mDownloadDirectory = home + mDownloadDirectory.substr(1);
}

UpdateManager::~UpdateManager()
{
    Log()->buildLog(kTag, kLogInfo, " Terminate UpdateManager");
    // The install thread borrows installers from the registry: it must end first.
    mInstallThread.reset();
}

// ---------------------------------------------------------------------------
// Registry and product information

void UpdateManager::Init()
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    Update();
}

void UpdateManager::Update()
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    Log()->buildLog(kTag, kLogInfo, "Create update manager data");
    ProcessProductInfo(mScanner->Scan());
    if (!mDataPath.empty())
        ParseAliases(mDataPath);
    UpdateProductStatus(mProducts.begin(), mProducts.end());
}

void UpdateManager::Update(const ProductKey& key)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    const ProductKey resolved = GetAliasDest(key);
    std::map<ProductKey, std::string> entries;
    if (resolved.second == ProductType::kSoft)
    {
        entries[resolved] = mScanner->Scan(resolved.first).version;
    }
    else
    {
        const auto found = mProducts.find(resolved);
        if (found == mProducts.end())
            ThrowMissingKey();
        entries[resolved] = found->second.description.localVersion;
    }
    ProcessProductInfo(entries);
    UpdateProductStatus(mProducts.find(resolved));
}

void UpdateManager::Update(const std::string& sku, const std::string& type)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    Update(ProductKey(sku, type));
}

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

ProductModel* UpdateManager::FindProduct(const ProductKey& resolvedKey)
{
    const auto found = mProducts.find(resolvedKey);
    return found == mProducts.end() ? nullptr : &found->second;
}

ProductModel* UpdateManager::FindProductFor(const ProductKey& key, const char* operation, ELogLevel level)
{
    const ProductKey resolved = GetAliasDest(key);
    ProductModel* model = FindProduct(resolved);
    if (model == nullptr)
        Log()->buildLog(kTag, level, "Could not find product info for ", LogText(resolved.first), " while ",
                        operation);
    return model;
}

void UpdateManager::ProcessProductInfo(const std::map<ProductKey, std::string>& entries)
{
    CTiming timing("ProcessProductInfo", true);
    Log()->buildLog(kTag, kLogInfo, " Getting descriptions for all products");

    bool online = mOnlineMode;
    HttpResourceClient client;
    for (const auto& [key, version] : entries)
    {
        auto product = mProducts.find(key);
        if (product == mProducts.end())
            product = mProducts
                          .emplace(std::piecewise_construct, std::forward_as_tuple(key),
                                   std::forward_as_tuple(key.second + "/" + key.first))
                          .first;
        ProductDescription& description = product->second.description;
        description.sku = key.first;
        description.type = key.second;
        description.localVersion = version;
        if (!online)
            continue;

        const std::string url =
            mServer + ProductResources::CreatePath(key.first, key.second, mPlatform, "latest");
        boost::property_tree::ptree reply;
        if (client.Get(url, reply, {}))
        {
            const ProductResources resources(reply);
            if (!resources.IsValidResources())
            {
                Log()->buildLog(kTag, kLogWarning, " Could not get product information for ",
                                LogText(key.first), ": invalid resource data");
                continue;
            }
            ProductDescription fetched;
            ProductDescriptionFactory factory;
            if (factory.Create(key.first, key.second, version, resources.GetProductProperties(), fetched))
            {
                // A reply that a trusted key was to sign and did not is
                // never used: the product stays without a release.
                if (ReplySignatureHolds(client, key.first, fetched.latestVersion, url, client.LastBody(),
                                        std::time(nullptr)))
                    description = fetched;
            }
            else
                Log()->buildLog(kTag, kLogWarning, " Could not get product information for ",
                                LogText(key.first), ": invalid description data");
        }
        else if (client.GetResult() == HttpClient::kResultNoResponse)
        {
            Log()->buildLog(kTag, kLogError, " Could not connect to resources server.");
            Log()->buildLog(kTag, kLogError, "No answer from the server ",
                            LogText(HttpClient::MaskPassword(mServer)), " for ",
                            LogText(HttpClient::MaskPassword(url)),
                            ": check the server's address and the network");
            online = false;
        }
        else
        {
            Log()->buildLog(kTag, kLogError, " Could not get product information for ", LogText(key.first),
                            ": invalid response (no response or invalid json format");
            LogBadReply(client.GetStatusCode(), url);
        }
    }
}

void UpdateManager::LogBadReply(int status, const std::string& url) const
{
    const std::string asked = LogText(HttpClient::MaskPassword(url));
    if (status == 404)
        Log()->buildLog(kTag, kLogError, "The server answered HTTP 404 (not found) for ", asked,
                        ": check the product SKU and the server's address");
    else if (status >= 200 && status < 300)
        Log()->buildLog(kTag, kLogError, "The server's reply (HTTP ", status, ") for ", asked,
                        " is not a release description");
    else if (status > 0)
        Log()->buildLog(kTag, kLogError, "The server answered HTTP ", status, " for ", asked);
    else
        Log()->buildLog(kTag, kLogError, "The server gave no usable reply for ", asked);
}

void UpdateManager::UpdateProductStatus(Products::iterator first, Products::iterator last)
{
    for (auto product = first; product != last; ++product)
    {
        const ProductKey& key = product->first;
        ProductModel& model = product->second;
        const ProductDescription& description = model.description;
        Installer& installer = model.installer;
        ReleaseImage image = ChosenImage(model);
        if (!image.from.empty() && GetOutputFileFromUrl(image.downloadURL).empty())
        {
            // The full image can still be installed: the delta costs only
            // the bytes it would have saved.
            Log()->buildLog(kTag, kLogWarning, "Not using the delta of ", LogText(description.sku), " from ",
                            LogText(image.from), ": its URL '", LogText(image.downloadURL),
                            "' names no file");
            model.fullImageOnly = true;
            image = ChosenImage(model);
        }
        const std::string& url = image.downloadURL;
        const fs::path file = ChooseInstallerFile(GetOutputFileFromUrl(url));

        const bool known = installer.IsInitialized();
        if (known)
        {
            const bool outOfDate = installer.GetDownloadURL() != url || installer.GetFile() != file;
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
            installer.Init(url, file, kUnknown, description.localVersion, description.latestVersion);
        }
        // An update that no longer supports this system is not offered.
        if (installer.GetStatus() == kUpdateNeeded && !description.IsOsSupported())
        {
            installer.SetStatus(kOsNotSupported);
            const Platform::SystemVersion system = Platform::Get().systemVersion();
            std::ostringstream bounds;
            if (!description.platformMinVersion.empty())
                bounds << "at least " << LogText(description.platformMinVersion);
            if (!description.platformMinVersion.empty() && !description.platformMaxVersion.empty())
                bounds << " and ";
            if (!description.platformMaxVersion.empty())
                bounds << "at most " << LogText(description.platformMaxVersion);
            Log()->buildLog(kTag, kLogError, "The release ", LogText(description.latestVersion), " of ",
                            LogText(description.sku), " does not support this system (version ", system.major,
                            ".", system.minor, ".", system.maintenance, "; the release needs ", bounds.str(),
                            ")");
        }
        if (!known)
            EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{key.first, key.second});
    }
    LogData();
    EventSource<ProductListChangedEvent>::FireEvent(ProductListChangedEvent{});
}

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
    position->second.recordedVersion = version;
    UpdateProductStatus(position);
    return true;
}

ReleaseImage UpdateManager::ChosenImage(const ProductModel& model)
{
    if (model.fullImageOnly || model.recordedVersion.empty())
        return model.description.FullImage();
    return model.description.ImageFor(model.recordedVersion);
}

ReleaseImage UpdateManager::GetChosenImage(const ProductKey& key) const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    const auto found = mProducts.find(GetAliasDest(key));
    return found == mProducts.end() ? ReleaseImage() : ChosenImage(found->second);
}

bool UpdateManager::FallsBack(const ProductModel& model)
{
    return model.installer.GetStatus() == kError && !model.installer.GetNotApplicableReason().empty() &&
           !ChosenImage(model).from.empty();
}

bool UpdateManager::WillFallBackToFullImage(const ProductKey& key) const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    const auto found = mProducts.find(GetAliasDest(key));
    return found != mProducts.end() && FallsBack(found->second);
}

bool UpdateManager::FallBackToFullImage(const ProductKey& key, ProductModel& model)
{
    if (!FallsBack(model))
        return false;
    const ReleaseImage delta = ChosenImage(model);
    Log()->buildLog(kTag, kLogWarning, "The delta of ", LogText(model.description.sku), " from ",
                    LogText(delta.from), " does not apply (",
                    LogText(model.installer.GetNotApplicableReason()), "): updating with the full image");
    // The delta's installer and confirmation go; the full image takes its
    // place once, whatever the server says later.
    CancelDownload(key);
    model.fullImageOnly = true;
    UpdateProductStatus(mProducts.find(GetAliasDest(key)));
    if (!LaunchDownload(key, true))
        return false;
    EventSource<ProductChangedEvent>::FireEvent(ProductChangedEvent{key.first, key.second});
    return true;
}

bool UpdateManager::SetDownloadDirectory(const std::string& directory)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    if (directory == mDownloadDirectory)
        return true;
    for (const auto& entry : mProducts)
    {
        if (IsRunning(entry.second.installer.GetStatus()))
            return false;
    }
    mDownloadDirectory = directory;
    UpdateProductStatus(mProducts.begin(), mProducts.end());
    return true;
}

fs::path UpdateManager::GetOutputFileFromUrl(const std::string& url) const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    const std::string::size_type slash = url.rfind('/');
    const std::string fileName = slash == std::string::npos ? url : url.substr(slash + 1);
    if (!NamesAFile(fileName))
        return fs::path();
    const fs::path directory(mDownloadDirectory);
    const fs::path file = directory / fileName;
    // The installer is one file right inside the download directory, which
    // the clean-up after an install may remove; never the directory itself.
    if (file.filename() != fileName || file.parent_path() != (directory / "x").parent_path())
        return fs::path();
    return file;
}

fs::path UpdateManager::ChooseInstallerFile(const fs::path& file)
{
    if (file.empty())
        return file;
    const std::string name = file.filename().string();
    // The number goes before the extension, as "keep (1).txt"; a dot that
    // starts the name begins no extension.
    const std::string::size_type dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot != 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    for (int number = 0; number < 100; ++number)
    {
        const fs::path candidate =
            number == 0 ? file
                        : file.parent_path() / (stem + " (" + std::to_string(number) + ")" + extension);
        boost::system::error_code error;
        const fs::file_status installer = fs::symlink_status(candidate, error);
        const fs::file_status confirmation =
            fs::symlink_status(candidate.string() + Installer::kConfirmExtension, error);
        // A folder that cannot be looked into (missing, or a name too long)
        // holds nothing to spare: the download reports its own failure there.
        if (installer.type() == fs::status_error || confirmation.type() == fs::status_error)
        {
            if (number == 0)
                return candidate;
            continue;
        }
        if (fs::exists(installer) == fs::exists(confirmation))
            return candidate;
        if (number == 0)
            Log()->buildLog(kTag, kLogWarning, LogText(candidate.string()),
                            " is not the updater's and stays as it is");
    }
    Log()->buildLog(kTag, kLogError, "No free name for the installer beside ", LogText(file.string()));
    return fs::path();
}

void UpdateManager::LogData() const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    CLog* log = Log();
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

// ---------------------------------------------------------------------------
// Download and install state machine

void UpdateManager::ProcessState()
{
    UPDATER_CHECK_THREAD(mOwnerThread);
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
        if (ChosenImage(model).downloadURL != installer.GetDownloadURL())
            Update(key);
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
    if (failed != nullptr)
        failed->lastError = finished->GetFailureReason();
    Update(key);

    const auto refreshed = mProducts.find(GetAliasDest(key));
    if (refreshed == mProducts.end())
    {
        Log()->buildLog(kTag, kLogError, "Product '", LogText(sku), "' disapeared after install.");
        EventSource<InstallFinishedEvent>::FireEvent(InstallFinishedEvent{sku, type, false});
        return;
    }
    EventSource<InstallFinishedEvent>::FireEvent(InstallFinishedEvent{sku, type, false});
    Log()->buildLog(kTag, kLogNotice, "Install of product '", LogText(type), "/", LogText(sku),
                    "' failed or was cancelled");
}

bool UpdateManager::LaunchDownload(const ProductKey& key, bool force)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    ProductModel* model = FindProductFor(key, "launching download", kLogError);
    if (model == nullptr)
        return false;
    Installer& installer = model->installer;
    const ProductDescription& description = model->description;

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

    Log()->buildLog(kTag, kLogInfo, " Launch download for ", LogText(description.name), " (",
                    LogText(description.type), "/", LogText(description.sku), ")");
    const ReleaseImage image = ChosenImage(*model);
    if (!image.from.empty())
    {
        std::ostringstream full;
        if (description.installerSize != 0)
            full << "the full image is " << description.installerSize << " bytes";
        else
            full << "the full image's size is not given";
        Log()->buildLog(kTag, kLogInfo, "Updating ", LogText(description.sku), " from ", LogText(image.from),
                        " by a delta of ", image.size, " bytes (", full.str(), ")");
    }
    DownloaderBackgrounder::Data data;
    data.url = installer.GetDownloadURL();
    data.checksum = image.checksum;
    data.sku = description.sku;
    data.version = description.latestVersion;
    data.from = image.from;
    data.signature = image.signature;
    // Written under its partial name; its signature names the permalink's file.
    data.file = installer.GetPartialFile().string();
    data.fileName = GetOutputFileFromUrl(installer.GetDownloadURL()).filename().string();
    data.size = static_cast<std::int64_t>(image.size);
    data.startingPosition = static_cast<std::int64_t>(installer.GetStartingPosition());
    model->downloader->StartDownload(data);
    model->lastError.clear();
    installer.SetStatus(kDownloadInProgress);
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

bool UpdateManager::RefreshStatus(const ProductKey& key)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    ProductModel* model = FindProductFor(key, "refreshing status", kLogWarning);
    if (model == nullptr)
        return false;
    Installer& installer = model->installer;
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

bool UpdateManager::LaunchInstall(const ProductKey& key, bool silent)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    ProductModel* model = FindProductFor(key, "launching install", kLogWarning);
    if (model == nullptr)
        return false;
    const ProductDescription& description = model->description;
    if (model->installer.GetStatus() == kInstallerAvailable)
    {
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

// ---------------------------------------------------------------------------
// Aliases

void UpdateManager::ParseAliases(const std::string& path)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    if (path.empty())
        return;
    try
    {
        boost::system::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error || !fs::exists(status))
        {
            Log()->buildLog(kTag, kLogWarning, "Could not find alias definition file: ", path);
            return;
        }
    }
    catch (const fs::filesystem_error&)
    {
        Log()->buildLog(kTag, kLogWarning, "Could not find alias definition file: ", path);
        return;
    }

    try
    {
        boost::property_tree::ptree tree;
        ReadJsonFile(path, tree);
        const auto aliases = tree.get_child_optional("aliases");
        if (!aliases)
            return;
        for (const auto& element : *aliases)
        {
            const boost::property_tree::ptree& definition = element.second;
            const ProductKey alias(definition.get<std::string>("alias"),
                                   definition.get<std::string>("alias_type", ProductType::kSoft));
            const ProductKey destination(definition.get<std::string>("sku"),
                                         definition.get<std::string>("sku_type", ProductType::kSoft));
            AddProductAlias(alias, destination);
        }
    }
    catch (const boost::property_tree::ptree_error& e)
    {
        Log()->buildLog(kTag, kLogError, " Caught exception while parsing json file ", path, ": ",
                        LogText(e.what()));
    }
}

bool UpdateManager::AddProductAlias(const ProductKey& alias, const ProductKey& destination)
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    if (mProducts.count(alias) != 0)
    {
        Log()->buildLog(kTag, kLogError, "Can't add alias (", alias.first, ",", alias.second,
                        ") : product already exists.");
        return false;
    }
    ProductModel* model = FindProduct(destination);
    if (model == nullptr)
    {
        Log()->buildLog(kTag, kLogError, "Can't add alias (", alias.first, ",", alias.second,
                        ") : destination (", destination.first, ",", destination.second, ") doesn't exist.");
        return false;
    }
    model->description.aliases.insert(alias);
    mAliases[alias] = destination;
    return true;
}

const ProductKey& UpdateManager::GetAliasDest(const ProductKey& key) const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    const auto found = mAliases.find(key);
    return found == mAliases.end() ? key : found->second;
}

ProductKey UpdateManager::GetAliasDest(ProductKey&& key) const
{
    UPDATER_CHECK_THREAD(mOwnerThread);
    const auto found = mAliases.find(key);
    return found == mAliases.end() ? key : found->second;
}

} // namespace UpdateManager
} // namespace Norvale
