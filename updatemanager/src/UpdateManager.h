#pragma once

#include "basictools/ThreadChecker.h"
#include "basictools/eventsystem.h"
#include "basictools/logger/CLog.h"
#include "updatemanager/src/ProductModel.h"
#include "updatemanager/src/UpdateStatus.h"

#include <boost/filesystem/path.hpp>

#include <map>
#include <memory>
#include <string>

namespace Norvale
{
namespace UpdateManager
{

class InstallThread;
class ReleaseRefresh;
class Scanner;

// The update library's core: the registry of products, their information
// from the resources server, their statuses, the polling state machine that
// starts downloads and installs, and product aliases.
// Every operation runs on the owner's thread (the GUI thread in the updater),
// the thread that constructs it (checked); events are fired synchronously on
// that thread and listeners may call back. The manager owns the install
// thread that runs its installers. Its members are defined in one file for
// each job: UpdateManager.cpp (registry and statuses) and
// UpdateManager{Replies,InstallerFiles,Download,StateMachine,Aliases}.cpp.
class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>,
                      public EventSource<InstallFinishedEvent>
{
public:
    using Products = std::map<ProductKey, ProductModel>;
    using EventSource<ProductListChangedEvent>::AddListener;
    using EventSource<ProductChangedEvent>::AddListener;
    using EventSource<DownloadProgressEvent>::AddListener;
    using EventSource<InstallFinishedEvent>::AddListener;
    using EventSource<ProductListChangedEvent>::RemoveListener;
    using EventSource<ProductChangedEvent>::RemoveListener;
    using EventSource<DownloadProgressEvent>::RemoveListener;
    using EventSource<InstallFinishedEvent>::RemoveListener;

    static const std::string kNativePlatform;

    UpdateManager(const std::string& dataPath, const std::string& server, const std::string& platform);
    virtual ~UpdateManager();

    // Registry and product information.
    void Init();
    void Update();
    void Update(const ProductKey& key);
    void Update(const std::string& sku, const std::string& type);
    void AddProduct(const ProductKey& key, const std::string& localVersion);
    void AddProduct(const std::string& sku, const std::string& type, const std::string& localVersion);
    const ProductModel& GetProduct(const ProductKey& key) const;
    const ProductModel& GetProduct(const std::string& sku, const std::string& type) const;
    const Products& GetProducts() const
    {
        UPDATER_CHECK_THREAD(mOwnerThread);
        return mProducts;
    }
    void SetOnlineMode(bool online)
    {
        UPDATER_CHECK_THREAD(mOwnerThread);
        mOnlineMode = online;
    }
    // The installed version on the helper's record (InstalledVersionOf):
    // when the release has a delta from it, the delta is downloaded and
    // installed instead of the full image, which stays the fallback (the
    // product's ImageChoice). False when the product is unknown.
    bool SetRecordedVersion(const ProductKey& key, const std::string& version);
    // The image the product's download and install use: the delta from the
    // recorded version, or the full image.
    ReleaseImage GetChosenImage(const ProductKey& key) const;
    bool SetDownloadDirectory(const std::string& directory);
    const std::string& GetDownloadDirectory() const
    {
        UPDATER_CHECK_THREAD(mOwnerThread);
        return mDownloadDirectory;
    }
    // The permalink's file name in the download directory; empty when the
    // URL names no file of its own there.
    boost::filesystem::path GetOutputFileFromUrl(const std::string& url) const;
    // The file the installer goes to: `file` itself, or when a file of that
    // name (or its confirmation file) is there and is not the updater's, the
    // first free name beside it, "NAME (1).EXT" to "NAME (99).EXT". Free is
    // a name with neither the file nor its confirmation file there, or both
    // (the updater's installer). Empty when none is free.
    static boost::filesystem::path ChooseInstallerFile(const boost::filesystem::path& file);
    void LogData() const;

    // Download and install state machine.
    void ProcessState();
    void ProcessCompletedInstallers();
    bool LaunchDownload(const ProductKey& key, bool force);
    bool LaunchDownload(const std::string& sku, const std::string& type, bool force);
    void LaunchDownload();
    bool StopDownload(const ProductKey& key, bool wait);
    bool StopDownload(const std::string& sku, const std::string& type, bool wait);
    // Works the product's status out again from its versions and the files
    // on disk, without asking the server; fires ProductChangedEvent when it
    // changed. False when the product is unknown.
    bool RefreshStatus(const ProductKey& key);

    bool CancelDownload(const ProductKey& key);
    bool CancelDownload(const std::string& sku, const std::string& type);
    bool IsDownloading(const ProductKey& key) const;
    bool IsDownloading(const std::string& sku, const std::string& type) const;
    bool LaunchInstall(const ProductKey& key, bool silent);
    bool LaunchInstall(const std::string& sku, const std::string& type, bool silent);
    // Why the product's last download or install failed, one short sentence
    // for the user ("The download did not match its checksum."); empty when
    // none failed or the product is unknown.
    std::string GetLastError(const ProductKey& key) const;

    // Aliases.
    void ParseAliases(const std::string& path);
    bool AddProductAlias(const ProductKey& alias, const ProductKey& destination);
    const ProductKey& GetAliasDest(const ProductKey& key) const;
    ProductKey GetAliasDest(ProductKey&& key) const;

protected:
    void ProcessProductInfo(const std::map<ProductKey, std::string>& entries);
    void UpdateProductStatus(Products::iterator first, Products::iterator last);
    void UpdateProductStatus(Products::iterator position);
    // The install thread, for subclasses (tests) that hand it installers of
    // their own; owner's thread.
    InstallThread& GetInstallThread() { return *mInstallThread; }

private:
    ProductModel* FindProduct(const ProductKey& resolvedKey);
    // The product of this key, made when it is new, with its SKU, type and
    // installed version set; its release stays as it was.
    ProductModel& EnterProduct(const ProductKey& key, const std::string& localVersion);
    // As Update(key), but the server is asked on a thread of its own: a
    // server that trickles its answer never holds the owner's thread. The
    // answer is taken in by ProcessState (CollectRefreshes).
    void RefreshInBackground(const ProductKey& resolvedKey);
    // The releases that came since the last call, with the products' statuses
    // worked out again.
    void CollectRefreshes();
    // The product behind key (after aliases); nullptr after a log line at
    // level that names the operation which needed it.
    ProductModel* FindProductFor(const ProductKey& key, const char* operation, ELogLevel level);
    // The image of the product's choice that its download can use: a delta
    // whose URL names no file is given up, after a warning, for the full image.
    ReleaseImage UsableImage(ProductModel& model);
    // Moves a product whose download is in progress on by what its downloader says.
    void FollowDownload(const ProductKey& key, ProductModel& model);
    // After a delta the helper found not applicable: one line saying why,
    // and the full image downloaded in its place. False when the failure is
    // no such case or the download cannot start.
    bool FallBackToFullImage(const ProductKey& key, ProductModel& model);
    // LaunchDownload's first step: the status worked out again, a failed
    // or forced download's files removed. False, after a warning, when the
    // status allows no download.
    bool MayDownload(const ProductKey& key, ProductModel& model, bool force);

    std::unique_ptr<Scanner> mScanner;
    std::string mServer;
    Products mProducts;
    std::map<ProductKey, ProductKey> mAliases;
    std::string mDataPath;
    bool mOnlineMode = true;
    std::string mPlatform;
    std::string mDownloadDirectory;
    ThreadChecker mOwnerThread{"UpdateManager's owner thread", ThreadChecker::kBindToConstructingThread};
    // Borrows the installers of mProducts: destroyed first.
    std::unique_ptr<InstallThread> mInstallThread;
    // The questions to the server under way, one at most for each product.
    std::map<ProductKey, std::unique_ptr<ReleaseRefresh>> mRefreshes;
};

} // namespace UpdateManager
} // namespace Norvale
