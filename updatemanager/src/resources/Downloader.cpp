#include "updatemanager/src/resources/Downloader.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/FileDigest.h"
#include "updatemanager/src/resources/HttpUrl.h"
#include "updatemanager/src/resources/ImageSignature.h"
#include "updatemanager/src/resources/InstallerFile.h"

#include <Poco/URI.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <exception>
#include <ostream>
#include <utility>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kTag = LogTag::kDownload;

// The digest of the file as the transfer writes it, the first start bytes
// read from the file itself; none when no checksum is expected, or when it
// cannot be made (the file is then read again once it is complete).
std::unique_ptr<FileDigest> DigestAsWritten(const DownloaderBackgrounder::Data& data, std::int64_t start)
{
    if (data.checksum.empty())
        return nullptr;
    try
    {
        return std::make_unique<FileDigest>(data.file, start);
    }
    catch (const std::exception& error)
    {
        Log()->buildLog(kTag, kLogWarning, "Checksum of ", LogText(data.file),
                        " computed after the download: ", LogText(error.what()));
        return nullptr;
    }
}

} // namespace

const std::string DownloaderBackgrounder::kDefaultScheme = "http";

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name)
    : mActive(ActiveDownloader::createActive(name))
{
    mClient.SetMinimumRate(kDefaultMinimumBytes, Poco::Timespan(kRateWindowSeconds, 0));
}

DownloaderBackgrounder::~DownloaderBackgrounder()
{
    RequestStop(true);
    // Runs what is still queued and joins the worker while every member it
    // uses is still alive.
    mActive.reset();
}

void DownloaderBackgrounder::StartDownload(Data data)
{
    UPDATER_CHECK_THREAD(mGuiThread);
    std::shared_ptr<Data> shared = std::make_shared<Data>(std::move(data));
    mState.store(kDownloadIdle);
    if (HasUnsupportedScheme(shared->url))
    {
        mActive->Send([this, shared] { RefuseDownload(shared); });
        return;
    }
    if (SchemeOf(shared->url).empty())
        shared->url = "http://" + shared->url;
    mActive->Send([this, shared] { HttpDownload(shared); });
}

void DownloaderBackgrounder::StopDownload(bool wait)
{
    UPDATER_CHECK_THREAD(mGuiThread);
    RequestStop(wait);
}

void DownloaderBackgrounder::DetachGuiThread()
{
    UPDATER_CHECK_THREAD(mGuiThread);
    mGuiThread.Detach();
}

void DownloaderBackgrounder::RequestStop(bool wait)
{
    if (mState.load() == kDownloadRunning)
    {
        mStopRequests.Push(1);
        // Also ends a wait for a server that trickles its reply.
        mClient.Interrupt();
    }
    if (wait)
        std::lock_guard<std::mutex> lock(mDownloadMutex);
}

bool DownloaderBackgrounder::HasStopped() const
{
    const DownloadState state = mState.load();
    return state != kDownloadIdle && state != kDownloadRunning;
}

DownloadState DownloaderBackgrounder::GetState() const
{
    return mState.load();
}

double DownloaderBackgrounder::GetProgress() const
{
    return mProgress.load();
}

std::string DownloaderBackgrounder::GetChecksum() const
{
    return mChecksum;
}

std::string DownloaderBackgrounder::GetFailureReason() const
{
    return mFailure;
}

void DownloaderBackgrounder::SetFailure(const char* reason)
{
    if (mFailure.empty())
        mFailure = reason;
}

void DownloaderBackgrounder::SetNetworkTimeout(const Poco::Timespan& timeout)
{
    mActive->Send(
        [this, timeout]
        {
            std::lock_guard<std::mutex> lock(mDownloadMutex);
            mClient.SetTimeout(timeout);
        });
}

void DownloaderBackgrounder::SetSizeLimit(std::int64_t bytes)
{
    mActive->Send(
        [this, bytes]
        {
            std::lock_guard<std::mutex> lock(mDownloadMutex);
            mSizeLimit = bytes;
        });
}

void DownloaderBackgrounder::SetMinimumRate(std::int64_t bytes, const Poco::Timespan& window)
{
    mActive->Send(
        [this, bytes, window]
        {
            std::lock_guard<std::mutex> lock(mDownloadMutex);
            mClient.SetMinimumRate(bytes, window);
        });
}

void DownloaderBackgrounder::RefuseDownload(std::shared_ptr<Data> data)
{
    Log()->buildLog(kTag, kLogError, "Refused download of ", LogText(HttpClient::MaskPassword(data->url)),
                    ": the scheme ", LogText(SchemeOf(data->url)), " is neither http nor https");
    mFailure = "The download's address is neither http nor https.";
    mState.store(kDownloadFailed);
}

std::string DownloaderBackgrounder::CreatePath(std::shared_ptr<Data> data)
{
    // Parsed only for its scheme: written out again, its path would come
    // back decoded and encoded anew, naming another file than the link does.
    const Poco::URI uri(data->url);
    if (uri.getScheme().empty())
        return kDefaultScheme + "://" + data->url;
    return data->url;
}

void DownloaderBackgrounder::HttpDownload(std::shared_ptr<Data> data)
{
    std::lock_guard<std::mutex> lock(mDownloadMutex);
    // A stop request that came in after the previous transfer's last look at
    // the queue was meant for that transfer. Requests for this one can only
    // come once the state below says it runs, so clearing here drops stale
    // requests and never a current one.
    mStopRequests.Clear();
    mClient.ClearInterrupt();
    mFailure.clear();

    const boost::filesystem::path file(data->file);
    Log()->buildLog(kTag, kLogInfo, "HttpDownload Start ", LogText(HttpClient::MaskPassword(data->url)),
                    " -> ", LogPath(file), " (expected size: ", data->size,
                    ", checksum: ", LogText(data->checksum));
    try
    {
        const std::string requestUrl = CreatePath(data);
        mOutcome = kDownloadRunning;
        mState.store(kDownloadRunning);
        PrepareResume(*data, file);

        // Declared before the file, which hands it the bytes it writes.
        std::unique_ptr<FileDigest> digest;
        // The file stays as it is until the first byte arrives.
        InstallerFile installer(data->file);

        if (SetUpTransfer(*data, file, requestUrl))
            ReceiveBody(*data, file, installer, digest);

        // A file that cannot take the bytes (a full disk) ends the transfer
        // at once, as a failure.
        if (!installer.Close())
        {
            Log()->buildLog(kTag, kLogError, "Could not write to ", LogText(file.string()), ": ",
                            installer.Error(), " (", Check::ComputeSize(file), " bytes written)");
            SetFailure("The download could not be written to disk.");
            mOutcome = kDownloadFailed;
        }
        Log()->buildLog(kTag, kLogInfo, "Download complete (", LogPath(file), ")");

        if (mOutcome == kDownloadRunning)
            VerifyReceived(data, file, digest.get());
    }
    catch (const std::exception& error)
    {
        Log()->buildLog(kTag, kLogError, "Error while downloading ",
                        LogText(HttpClient::MaskPassword(data->url)), " to ", LogText(data->file), " : ",
                        LogText(error.what()));
        mOutcome = kDownloadFailed;
    }

    // Only a transfer that may be resumed leaves its file: one that failed
    // (refused, too long, a full disk, a file that does not verify) goes, so
    // that nothing that cannot be used stays in the download folder. The
    // state is published once the file is gone.
    if (mOutcome == kDownloadFailed)
    {
        SetFailure("The download failed.");
        boost::system::error_code error;
        if (boost::filesystem::remove(file, error))
            Log()->buildLog(kTag, kLogWarning, "Deleted ", LogText(file.string()), ", whose download failed");
        else if (error)
            Log()->buildLog(kTag, kLogError, "Could not delete ", LogText(file.string()), ": ",
                            error.message());
    }
    if (!mStopRequests.IsEmpty())
        mStopRequests.TryPop();
    mState.store(mOutcome);
}

void DownloaderBackgrounder::PrepareResume(Data& data, const boost::filesystem::path& file)
{
    // A partial file is only trusted when it is a plain file (not a link to
    // some other file) of exactly the size the caller expects to resume from.
    boost::system::error_code error;
    const bool plain = boost::filesystem::is_regular_file(boost::filesystem::symlink_status(file, error));
    if (!plain || Check::ComputeSize(file) != data.startingPosition)
    {
        data.startingPosition = 0;
        boost::filesystem::remove(file, error);
    }

    if (data.size < 1 || data.startingPosition < 0)
        mProgress.store(0.0);
    else
        mProgress.store(
            std::min(1.0, static_cast<double>(data.startingPosition) / static_cast<double>(data.size)));
}

bool DownloaderBackgrounder::SetUpTransfer(const Data& data, const boost::filesystem::path& file,
                                           const std::string& requestUrl)
{
    mClient.StartingAt(data.startingPosition);
    // The file may never pass the size the release gives, nor without one the
    // cap, nor ever what the download folder has room for: a release whose
    // size does not fit is not asked for.
    mBound = Bound(data, file);
    if (data.size > mBound.bytes)
    {
        ExplainBound(data, file);
        SetFailure("There is not enough free disk space for the download.");
        mOutcome = kDownloadFailed;
        return false;
    }
    mClient.LimitTotalTo(mBound.bytes);
    mClient.Setup(requestUrl);
    mTotalLength = mClient.GetTotalLenght();

    if (!mClient.HasSetupSucceeded())
    {
        mOutcome = mClient.GetResult() == HttpClient::kResultNoResponse ? kDownloadStopped : kDownloadFailed;
        // A length announced beyond the bound.
        if (mClient.GetResult() == HttpClient::kResultUnusable && mTotalLength > mBound.bytes)
        {
            ExplainBound(data, file);
            SetFailure("The download is larger than the release allows.");
        }
        else if (mClient.GetStatusCode() >= 400)
            SetFailure("The server refused the download.");
        return false;
    }
    if (data.size > 0 && mTotalLength >= 0 && mTotalLength != data.size)
    {
        Log()->buildLog(kTag, kLogError, "The server announces ", mTotalLength, " bytes for ",
                        LogText(file.string()), " while ", data.size, " are expected");
        SetFailure("The download does not have the release's size.");
        mOutcome = kDownloadFailed;
        return false;
    }
    return true;
}

void DownloaderBackgrounder::ReceiveBody(Data& data, const boost::filesystem::path& file,
                                         InstallerFile& installer, std::unique_ptr<FileDigest>& digest)
{
    if (mClient.GetBodyOffset() != data.startingPosition)
    {
        // The server ignored the range and sends the whole file:
        // appending it would leave the old part in front.
        Log()->buildLog(kTag, kLogWarning, "Range not honoured for ", LogPath(file),
                        ", downloading it again from the start");
        data.startingPosition = 0;
        installer.ReplaceContent();
    }
    // The digest follows the bytes into the file: it starts with those
    // already there (all of them after a 416), or none after a restart.
    digest = DigestAsWritten(data, data.startingPosition);
    installer.DigestInto(digest.get());
    mProgress.store(mClient.GetProgress());
    std::ostream out(&installer);
    CopyBody(out);
    if (mClient.GetResult() == HttpClient::kResultBrokenOff)
        mOutcome = kDownloadStopped;
    else if (mClient.GetResult() == HttpClient::kResultUnusable)
    {
        mOutcome = kDownloadFailed;
        SetFailure("The download is larger than the release allows.");
        // Without a length, only the bound makes a body unusable.
        if (mTotalLength < 0)
            ExplainBound(data, file);
    }
    // A complete reply without a byte still leaves its (empty) file.
    if (mOutcome == kDownloadRunning)
        installer.Open();
}

DownloaderBackgrounder::TransferBound DownloaderBackgrounder::Bound(const Data& data,
                                                                    const boost::filesystem::path& file) const
{
    TransferBound bound;
    bound.bytes = data.size > 0 ? data.size : mSizeLimit;
    boost::system::error_code error;
    const boost::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const boost::filesystem::space_info space = boost::filesystem::space(folder, error);
    if (error)
    {
        Log()->buildLog(kTag, kLogWarning, "Cannot tell the free space of ", LogText(folder.string()), ": ",
                        error.message(), "; ", LogText(file.string()), " may take up to ", bound.bytes,
                        " bytes");
        return bound;
    }
    // What a user may still write there, less what stays free for the rest of
    // the system; the bytes already in the file are in use already.
    const std::int64_t available = static_cast<std::int64_t>(space.available);
    const std::int64_t reserve = std::min(
        kFreeSpaceReserve, static_cast<std::int64_t>(space.capacity / 100 * kFreeSpaceReservePercent));
    const std::int64_t room = data.startingPosition + std::max<std::int64_t>(0, available - reserve);
    if (room < bound.bytes)
    {
        bound.bytes = room;
        bound.folder = folder.string();
        bound.available = available;
        bound.reserve = reserve;
    }
    return bound;
}

void DownloaderBackgrounder::ExplainBound(const Data& data, const boost::filesystem::path& file) const
{
    // The release's own size as the bound needs no line: the client's says it.
    if (mBound.folder.empty() && data.size > 0)
        return;
    const std::string release = data.size > 0
                                    ? "The release's " + std::to_string(data.size) + " bytes do not fit: "
                                    : std::string("The release gives no size: ");
    if (mBound.folder.empty())
        Log()->buildLog(kTag, kLogError, release, LogText(file.string()), " may take at most ", mBound.bytes,
                        " bytes, the cap for a release without a size");
    else
        Log()->buildLog(kTag, kLogError, release, LogText(file.string()), " may take at most ", mBound.bytes,
                        " bytes, as much as the free space of ", LogText(mBound.folder), " (",
                        mBound.available, " bytes) allows while ", mBound.reserve, " bytes stay free");
}

void DownloaderBackgrounder::CopyBody(std::ostream& out)
{
    while (mClient.HasBytesToRead())
    {
        if (mClient.Read(out) == 0)
        {
            // An empty read at the very end of a body is a normal end.
            if (mClient.HasBytesToRead() || mClient.GetResult() != HttpClient::kResultComplete)
                mOutcome = kDownloadStopped;
            break;
        }
        if (!out)
            break;
        mProgress.store(mClient.GetProgress());
        mPosition = mClient.GetPosition();
        if (!mStopRequests.IsEmpty())
        {
            mStopRequests.TryPop();
            mOutcome = kDownloadStopped;
            break;
        }
    }
}

void DownloaderBackgrounder::VerifyReceived(std::shared_ptr<Data> data, const boost::filesystem::path& file,
                                            FileDigest* digest)
{
    std::string checksum;
    if (digest)
    {
        checksum = digest->Finish();
        // Only a digest of exactly the bytes in the file stands for it.
        if (digest->Length() != Check::ComputeSize(file))
            checksum.clear();
    }
    mOutcome = CheckDownload(data, file, checksum);
}

DownloadState DownloaderBackgrounder::CheckDownload(std::shared_ptr<Data> data, boost::filesystem::path file,
                                                    const std::string& computedChecksum)
{
    DownloadState result = kDownloadVerified;

    // The size the release gives is what the file must have; the server's own
    // length only stands in when the release gives none.
    const std::int64_t expected = data->size > 0 ? data->size : mTotalLength;
    if (expected < 1)
    {
        Log()->buildLog(kTag, kLogError, "Invalid expected size for ", LogText(file.string()), " (",
                        mTotalLength, ")");
    }
    else
    {
        mPosition = Check::ComputeSize(file);
        if (mPosition != expected)
        {
            Log()->buildLog(kTag, kLogError, "The size of ", LogText(file.string()), " is ", mPosition,
                            " while ", expected, " is expected");
            SetFailure("The download does not have the release's size.");
            result = kDownloadFailed;
        }
    }

    mChecksum.clear();
    if (!data->checksum.empty())
    {
        mChecksum = computedChecksum.empty() ? Check::ComputeChecksum(file) : computedChecksum;
        Log()->buildLog(kTag, kLogDebug, "Checksum : '", mChecksum, "'. Expected: '", LogText(data->checksum),
                        "'");
        if (mChecksum != data->checksum)
        {
            Log()->buildLog(kTag, kLogError, "Bad checksum for ", LogText(file.string()));
            SetFailure("The download did not match its checksum.");
            result = kDownloadFailed;
        }
    }
    else
    {
        Log()->buildLog(kTag, kLogWarning, "No expected checksum for ", LogText(file.string()),
                        ". Can't verify download.");
    }

    if (result == kDownloadVerified &&
        !ImageSignatureHolds({data->sku, data->version, data->fileName, data->from, data->signature}, file))
    {
        // A file that a key was expected to sign and did not is never kept:
        // nothing may mount or open it.
        SetFailure("The download's signature did not verify.");
        result = kDownloadFailed;
        boost::system::error_code error;
        boost::filesystem::remove(file, error);
    }
    return result;
}

} // namespace UpdateManager
} // namespace Norvale
