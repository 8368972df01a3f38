#pragma once

// Downloads one product's installer in the background on the product's own
// worker thread: resumes a partial file, stops on request, verifies size and
// MD5, digested on a second thread while the file is written, and the
// signature (ImageSignature.h), and deletes a file whose transfer or
// verification failed (the state says so only then).
// StartDownload/StopDownload from the GUI thread (checked: the thread of the
// first of them); GetState, GetProgress and HasStopped from any thread;
// GetChecksum once kDownloadVerified has been seen.

#include "basictools/ThreadChecker.h"
#include "updatemanager/src/resources/Active.h"
#include "updatemanager/src/resources/HttpClient.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

namespace Norvale
{
namespace UpdateManager
{

class FileDigest;
class InstallerFile;

// Values of the downloader's state (no state has the value 3).
enum DownloadState : int
{
    kDownloadIdle = 0,     // nothing running; from StartDownload until its job starts
    kDownloadRunning = 1,  // the transfer is running
    kDownloadStopped = 2,  // ended early (stop, cut off, no connection); the partial file stays
    kDownloadVerified = 4, // received and verified; GetChecksum() holds its MD5
    kDownloadFailed = 5    // the transfer or the verification failed; the file is deleted
};

class DownloaderBackgrounder
{
public:
    // One download request, filled by the caller and passed by value.
    struct Data
    {
        std::string url;
        std::string file;
        std::string checksum;              // expected MD5, lowercase hex; may be empty
        std::int64_t size = 0;             // size of the whole file, as the release gives it; 0: unknown
        std::int64_t startingPosition = 0; // bytes already in file from an interrupted transfer
        std::string sku;                   // names the product's release key (SKU.pub)
        std::string version;               // the release's version, which its signature must name
        std::string signature;             // the release's minisign signature text; may be empty
        std::string fileName;              // the release's file name, which its signature must name;
                                           // empty: the file's own name
        std::string from;                  // for a delta image, the installed version it applies to,
                                           // which its signature must name; empty: the full image,
                                           // whose signature names none
    };

    static const std::string kDefaultScheme;
    // The most bytes an installer may have when its release gives no size.
    static constexpr std::int64_t kDefaultSizeLimit = 32LL * 1024 * 1024 * 1024;
    // A download, with a size in the release or without, leaves this much of
    // its folder's file system free, or this share of it (in percent) when that is less.
    static constexpr std::int64_t kFreeSpaceReserve = 1024LL * 1024 * 1024;
    static constexpr std::int64_t kFreeSpaceReservePercent = 5;
    // A transfer that brings fewer bytes than this in a window ends as a
    // pause: far below any real connection, far above a server that trickles.
    static constexpr std::int64_t kDefaultMinimumBytes = 16 * 1024;
    static constexpr int kRateWindowSeconds = 30;

    // name labels the worker in the log: the product type, "/" and the SKU.
    explicit DownloaderBackgrounder(const std::string& name);
    // Stops a running transfer, waits for it, runs any queued job and joins the worker.
    ~DownloaderBackgrounder();
    DownloaderBackgrounder(const DownloaderBackgrounder&) = delete;
    DownloaderBackgrounder& operator=(const DownloaderBackgrounder&) = delete;

    // GUI thread: queues the transfer on the worker and returns at once.
    void StartDownload(Data data);
    // GUI thread: asks a running transfer to stop; with wait, blocks until it ended.
    void StopDownload(bool wait);
    // GUI thread: hands the downloader over to another thread, whose first
    // StartDownload or StopDownload makes it the downloader's GUI thread (a
    // caller that stops it from a thread of its own, so as not to block).
    void DetachGuiThread();

    bool HasStopped() const;
    DownloadState GetState() const;
    double GetProgress() const;
    // The MD5 computed for the last verified download (empty when none was
    // expected); read it only after GetState() returned kDownloadVerified.
    std::string GetChecksum() const;
    // Why the last download failed, one short sentence for the user ("The
    // download did not match its checksum."); read it only after GetState()
    // returned kDownloadFailed.
    std::string GetFailureReason() const;

    // Time-out of the worker's HTTP client (10 s by default); queued as a job,
    // so it applies to the transfers started after this call. For tests.
    void SetNetworkTimeout(const Poco::Timespan& timeout);
    // The most bytes a file may get when its release gives no size
    // (kDefaultSizeLimit); queued as a job like SetNetworkTimeout.
    void SetSizeLimit(std::int64_t bytes);
    // A transfer that brings fewer than bytes in some window of this length
    // ends as a pause (kDefaultMinimumBytes in kRateWindowSeconds); queued as
    // a job like SetNetworkTimeout.
    void SetMinimumRate(std::int64_t bytes, const Poco::Timespan& window);

    // The jobs and their steps; worker only (tests may call them on a thread
    // of their own while no job runs).
    void HttpDownload(std::shared_ptr<Data> data);
    // Fails a download whose URL names another scheme than http or https,
    // with one error line and no request.
    void RefuseDownload(std::shared_ptr<Data> data);
    // computedChecksum: the file's MD5 when it is already known (digested as
    // it was written); empty to read the file for it.
    DownloadState CheckDownload(std::shared_ptr<Data> data, boost::filesystem::path file,
                                const std::string& computedChecksum = std::string());
    std::string CreatePath(std::shared_ptr<Data> data);

private:
    // The steps of HttpDownload; worker only.
    // Keeps a partial file only when it has the size to resume from, and
    // sets the progress it starts from.
    void PrepareResume(Data& data, const boost::filesystem::path& file);
    // Sends the request; false, with the state set, when no body is to be
    // received (no reply, a refused one, or a length the release does not give).
    bool SetUpTransfer(const Data& data, const boost::filesystem::path& file, const std::string& requestUrl);
    // Writes the body to installer, digested into digest as it is written,
    // and sets the state when the transfer ends early or fails.
    void ReceiveBody(Data& data, const boost::filesystem::path& file, InstallerFile& installer,
                     std::unique_ptr<FileDigest>& digest);
    // Copies the body block by block until it ends, breaks off or a stop
    // request comes.
    void CopyBody(std::ostream& out);
    // Checks the complete file (CheckDownload), with the digest made while it
    // was written when that covers the whole file.
    void VerifyReceived(std::shared_ptr<Data> data, const boost::filesystem::path& file, FileDigest* digest);

    // The most bytes the file may reach, and where that bound comes from.
    struct TransferBound
    {
        std::int64_t bytes = 0;
        std::string folder;         // the folder whose free space sets it; empty: the release or the cap
        std::int64_t available = 0; // the folder's free space then
        std::int64_t reserve = 0;   // what stays free of it
    };
    // The release's size, or without one the cap; less when the download
    // folder has less room, keeping a reserve free (kFreeSpaceReserve, or
    // kFreeSpaceReservePercent of the file system when that is less).
    TransferBound Bound(const Data& data, const boost::filesystem::path& file) const;
    // One error line saying why a transfer ended at a bound other than the
    // release's size (or why a release's size does not fit).
    void ExplainBound(const Data& data, const boost::filesystem::path& file) const;

    // Records why the running job fails (the first reason given stands).
    void SetFailure(const char* reason);

    // StopDownload's work, also the destructor's.
    void RequestStop(bool wait);

    std::unique_ptr<ActiveDownloader> mActive;
    SharedQueue<int> mStopRequests;
    std::atomic<double> mProgress{0.0};
    std::atomic<DownloadState> mState{kDownloadIdle};
    // The running job's outcome, published to mState when the job has
    // cleaned up after itself; worker only.
    DownloadState mOutcome = kDownloadIdle;
    TransferBound mBound; // worker only
    HttpClient mClient;
    std::int64_t mPosition = 0;
    std::int64_t mTotalLength = 0;
    std::int64_t mSizeLimit = kDefaultSizeLimit; // worker only
    std::string mChecksum;
    std::string mFailure; // worker only until kDownloadFailed is published
    std::mutex mDownloadMutex;
    ThreadChecker mGuiThread{"GUI thread"};
};

} // namespace UpdateManager
} // namespace Norvale
