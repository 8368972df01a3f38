#include "Downloader.h"

#include "ReleaseKey.h"
#include "platform/Platform.h"

#include "Check.h"
#include "logger/CLog.h"

#include <Poco/String.h>
#include <Poco/URI.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <exception>
#include <fstream>

namespace Norvale
{
namespace UpdateManager
{

namespace
{

const char* const kTag = LogTag::kDownload;

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && Poco::icompare(text.substr(0, prefix.size()), prefix) == 0;
}

} // namespace

const std::string DownloaderBackgrounder::kDefaultScheme = "http";

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name)
    : mActive(ActiveDownloader::createActive(name))
{
}

DownloaderBackgrounder::~DownloaderBackgrounder()
{
    StopDownload(true);
    // Runs what is still queued and joins the worker while every member it
    // uses is still alive.
    mActive.reset();
}

void DownloaderBackgrounder::StartDownload(Data data)
{
    std::shared_ptr<Data> shared = std::make_shared<Data>(std::move(data));
    mState.store(kDownloadIdle);
    if (StartsWithNoCase(shared->url, "ftp"))
    {
        mActive->Send([this, shared] { FtpDownload(shared); });
        return;
    }
    if (!StartsWithNoCase(shared->url, "http"))
        shared->url = "http://" + shared->url;
    mActive->Send([this, shared] { HttpDownload(shared); });
}

void DownloaderBackgrounder::StopDownload(bool wait)
{
    if (mState.load() == kDownloadRunning)
        mStopRequests.Push(1);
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

void DownloaderBackgrounder::SetNetworkTimeout(const Poco::Timespan& timeout)
{
    mActive->Send(
        [this, timeout]
        {
            std::lock_guard<std::mutex> lock(mDownloadMutex);
            mClient.SetTimeout(timeout);
        });
}

void DownloaderBackgrounder::FtpDownload(std::shared_ptr<Data>)
{
    // No FTP transfer exists; the state stays idle.
}

std::string DownloaderBackgrounder::CreatePath(std::shared_ptr<Data> data)
{
    Poco::URI uri(data->url);
    if (uri.getScheme().empty())
        uri.setScheme(kDefaultScheme);
    return uri.toString();
}

void DownloaderBackgrounder::HttpDownload(std::shared_ptr<Data> data)
{
    std::lock_guard<std::mutex> lock(mDownloadMutex);
    // A stop request that came in after the previous transfer's last look at
    // the queue was meant for that transfer. Requests for this one can only
    // come once the state below says it runs, so clearing here drops stale
    // requests and never a current one.
    mStopRequests.Clear();

    const boost::filesystem::path file(data->file);
    Log()->buildLog(kTag, kLogInfo, "HttpDownload Start ", HttpClient::MaskPassword(data->url), " -> ", file,
                    " (expected size: ", data->size, ", checksum: ", data->checksum);
    try
    {
        const std::string requestUrl = CreatePath(data);
        mState.store(kDownloadRunning);

        // A partial file is only trusted when it has exactly the size the
        // caller expects to resume from.
        if (Check::ComputeSize(file) != data->startingPosition)
        {
            data->startingPosition = 0;
            boost::system::error_code error;
            boost::filesystem::remove(file, error);
        }

        if (data->size < 1 || data->startingPosition < 0)
            mProgress.store(0.0);
        else
            mProgress.store(
                std::min(1.0, static_cast<double>(data->startingPosition) / static_cast<double>(data->size)));

        std::ofstream out(data->file, std::ios::out | std::ios::binary | std::ios::app);
        // Appending streams report positions relative to where they were
        // opened until they are moved: start at the end so positions are absolute.
        if (out)
            out.seekp(0, std::ios::end);

        mClient.StartingAt(data->startingPosition);
        mClient.Setup(requestUrl);
        mTotalLength = mClient.GetTotalLenght();

        if (!mClient.HasSetupSucceeded())
        {
            mState.store(mClient.GetResult() == HttpClient::kResultNoResponse ? kDownloadStopped
                                                                              : kDownloadFailed);
        }
        else
        {
            if (mClient.GetBodyOffset() != data->startingPosition)
            {
                // The server ignored the range and sends the whole file:
                // appending it would leave the old part in front.
                Log()->buildLog(kTag, kLogWarning, "Range not honoured for ", file,
                                ", downloading it again from the start");
                data->startingPosition = 0;
                out.close();
                out.clear();
                out.open(data->file, std::ios::out | std::ios::binary | std::ios::trunc);
            }
            mProgress.store(mClient.GetProgress());
            while (mClient.HasBytesToRead())
            {
                if (mClient.Read(out) == 0)
                {
                    // An empty read at the very end of a body is a normal end.
                    if (mClient.HasBytesToRead() || mClient.GetResult() != HttpClient::kResultComplete)
                        mState.store(kDownloadStopped);
                    break;
                }
                mProgress.store(mClient.GetProgress());
                mPosition = mClient.GetPosition();
                if (!mStopRequests.IsEmpty())
                {
                    mStopRequests.TryPop();
                    mState.store(kDownloadStopped);
                    break;
                }
            }
            if (mClient.GetResult() == HttpClient::kResultBrokenOff)
                mState.store(kDownloadStopped);
            else if (mClient.GetResult() == HttpClient::kResultUnusable)
                mState.store(kDownloadFailed);
        }

        out.close();
        Log()->buildLog(kTag, kLogInfo, "Download complete (", file, ")");

        if (mState.load() == kDownloadRunning)
            mState.store(CheckDownload(data, file));
    }
    catch (const std::exception& error)
    {
        Log()->buildLog(kTag, kLogError, "Error while downloading ", HttpClient::MaskPassword(data->url),
                        " to ", data->file, " : ", error.what());
        mState.store(kDownloadFailed);
    }

    if (!mStopRequests.IsEmpty())
        mStopRequests.TryPop();
}

DownloadState DownloaderBackgrounder::CheckDownload(std::shared_ptr<Data> data, boost::filesystem::path file)
{
    DownloadState result = kDownloadVerified;

    // Without a length from the server, the size the product description
    // announced is the next best thing to compare with.
    const std::int64_t expected = (mTotalLength < 1 && data->size > 0) ? data->size : mTotalLength;
    if (expected < 1)
    {
        Log()->buildLog(kTag, kLogError, "Invalid expected size for ", file.string(), " (", mTotalLength,
                        ")");
    }
    else
    {
        mPosition = Check::ComputeSize(file);
        if (mPosition != expected)
        {
            Log()->buildLog(kTag, kLogError, "The size of ", file.string(), " is ", mPosition, " while ",
                            expected, " is expected");
            result = kDownloadFailed;
        }
    }

    mChecksum.clear();
    if (!data->checksum.empty())
    {
        mChecksum = Check::ComputeChecksum(file);
        Log()->buildLog(kTag, kLogDebug, "Checksum : '", mChecksum, "'. Expected: '", data->checksum, "'");
        if (mChecksum != data->checksum)
        {
            Log()->buildLog(kTag, kLogError, "Bad checksum for ", file.string());
            result = kDownloadFailed;
        }
    }
    else
    {
        Log()->buildLog(kTag, kLogWarning, "No expected checksum for ", file.string(),
                        ". Can't verify download.");
    }

    if (result == kDownloadVerified && !VerifySignature(*data, file))
    {
        // A file that a key was expected to sign and did not is never kept:
        // nothing may mount or open it.
        result = kDownloadFailed;
        boost::system::error_code error;
        boost::filesystem::remove(file, error);
    }
    return result;
}

bool DownloaderBackgrounder::VerifySignature(const Data& data, const boost::filesystem::path& file)
{
    const boost::filesystem::path keyDir = Platform::Get().releaseKeyDir;
    Signing::PublicKey key;
    std::string problem;
    // A download that names no product has no key to look up.
    const ReleaseKeyLookup lookup =
        data.sku.empty() ? ReleaseKeyLookup::kNoKey : FindReleaseKey(keyDir, data.sku, key, problem);
    switch (lookup)
    {
    case ReleaseKeyLookup::kNoKey:
        Log()->buildLog(kTag, kLogWarning, "No release key for ", data.sku, " in ", keyDir, ": ", file,
                        " is not signature-checked");
        return true;
    case ReleaseKeyLookup::kUntrusted:
        Log()->buildLog(kTag, kLogError, "Refusing ", file, ": the release key of ", data.sku,
                        " is not trusted (", problem, ")");
        return false;
    case ReleaseKeyLookup::kTrusted:
        break;
    }

    if (data.signature.empty())
    {
        Log()->buildLog(kTag, kLogError, "Refusing ", file, ": the release has no signature while ", data.sku,
                        " has a release key");
        return false;
    }
    Signing::Verified verified;
    if (!Signing::VerifyFile(file, data.signature, {key}, problem, &verified))
    {
        Log()->buildLog(kTag, kLogError, "Bad signature for ", file, ": ", problem);
        return false;
    }
    Log()->buildLog(kTag, kLogInfo, "Signature of ", file, " verified with the key ", verified.keyId, " of ",
                    data.sku);
    return true;
}

} // namespace UpdateManager
} // namespace Norvale
