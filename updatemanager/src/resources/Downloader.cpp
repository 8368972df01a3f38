#include "updatemanager/src/resources/Downloader.h"

#include "basictools/ReleaseKeys.h"
#include "basictools/platform/Platform.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/stlutils.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/FileDigest.h"
#include "updatemanager/src/resources/HttpUrl.h"

#include <Poco/URI.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <utility>
#include <vector>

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

// The installer file, opened by the first byte written to it: a try that
// brings nothing leaves no file behind, not even an empty one. Bytes go
// straight to the file, without a buffer in between, so that a full disk
// shows at the block that meets it and every byte before stays; the bytes
// written go on to the digest, when there is one.
class DownloaderBackgrounder::InstallerFile : public std::streambuf
{
public:
    explicit InstallerFile(std::string path) : mPath(std::move(path)) {}
    ~InstallerFile() override { Close(); }
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    // The file, once opened, starts empty instead of keeping what it holds.
    void ReplaceContent() { mReplace = true; }

    // Hands every byte written from now on to digest, which must outlive the writes.
    void DigestInto(FileDigest* digest) { mDigest = digest; }

    bool Open()
    {
        if (mFile.is_open())
            return true;
        if (mFailed)
            return false;
        mFile.pubsetbuf(nullptr, 0);
        const std::ios::openmode mode =
            std::ios::out | std::ios::binary | (mReplace ? std::ios::trunc : std::ios::app);
        if (mFile.open(mPath, mode) == nullptr)
        {
            Failed();
            return false;
        }
        // Appending files report positions relative to where they were opened
        // until they are moved: start at the end so positions are absolute.
        mFile.pubseekoff(0, std::ios::end, std::ios::out);
        return true;
    }

    // False when a write or the opening failed.
    bool Close()
    {
        if (mFile.is_open() && mFile.close() == nullptr)
            Failed();
        return !mFailed;
    }

    bool IsOpen() const { return mFile.is_open(); }
    std::string Error() const { return std::strerror(mError); }

protected:
    std::streamsize xsputn(const char* bytes, std::streamsize count) override
    {
        if (!Open())
            return 0;
        const std::streamsize written = mFile.sputn(bytes, count);
        if (written > 0 && mDigest != nullptr)
            mDigest->Written(bytes, static_cast<std::size_t>(written));
        if (written < count)
            Failed();
        return written;
    }

    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override
    {
        if (!Open())
            return pos_type(off_type(-1));
        return mFile.pubseekoff(offset, direction, which);
    }

private:
    void Failed()
    {
        if (!mFailed)
            mError = errno;
        mFailed = true;
    }

    std::string mPath;
    FileDigest* mDigest = nullptr;
    bool mReplace = false;
    bool mFailed = false;
    int mError = 0;
    std::filebuf mFile;
};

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
    // A partial file is only trusted when it has exactly the size the
    // caller expects to resume from.
    if (Check::ComputeSize(file) != data.startingPosition)
    {
        data.startingPosition = 0;
        boost::system::error_code error;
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
    // The file may never pass the size the release gives; without one, never
    // the cap nor what the download folder has room for.
    if (data.size > 0)
    {
        mBound = TransferBound();
        mBound.bytes = data.size;
    }
    else
        mBound = BoundWithoutSize(data, file);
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

DownloaderBackgrounder::TransferBound
DownloaderBackgrounder::BoundWithoutSize(const Data& data, const boost::filesystem::path& file) const
{
    TransferBound bound;
    bound.bytes = mSizeLimit;
    boost::system::error_code error;
    const boost::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const boost::filesystem::space_info space = boost::filesystem::space(folder, error);
    if (error)
    {
        Log()->buildLog(kTag, kLogWarning, "Cannot tell the free space of ", LogText(folder.string()), ": ",
                        error.message(), "; ", LogText(file.string()), " may take up to ", mSizeLimit,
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
    if (data.size > 0)
        return;
    if (mBound.folder.empty())
        Log()->buildLog(kTag, kLogError, "The release gives no size: ", LogText(file.string()),
                        " may take at most ", mBound.bytes, " bytes, the cap for a release without a size");
    else
        Log()->buildLog(kTag, kLogError, "The release gives no size: ", LogText(file.string()),
                        " may take at most ", mBound.bytes, " bytes, as much as the free space of ",
                        LogText(mBound.folder), " (", mBound.available, " bytes) allows while ",
                        mBound.reserve, " bytes stay free");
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

    if (result == kDownloadVerified && !VerifySignature(*data, file))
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

bool DownloaderBackgrounder::VerifySignature(const Data& data, const boost::filesystem::path& file)
{
    const boost::filesystem::path keyDir = Platform::Get().releaseKeyDir;
    std::vector<Signing::PublicKey> keys;
    std::string problem;
    // A download that names no product has no key to look up.
    const ReleaseKeys::Lookup lookup = data.sku.empty()
                                           ? ReleaseKeys::Lookup::kNoKey
                                           : ReleaseKeys::FindProductKeys(keyDir, data.sku, keys, problem);
    switch (lookup)
    {
    case ReleaseKeys::Lookup::kNoKey:
        Log()->buildLog(kTag, kLogWarning, "No release key for ", LogText(data.sku), " in ", keyDir, ": ",
                        LogPath(file), " is not signature-checked");
        return true;
    case ReleaseKeys::Lookup::kUntrusted:
        Log()->buildLog(kTag, kLogError, "Refusing ", LogPath(file), ": the release key of ",
                        LogText(data.sku), " is not trusted (", LogText(problem), ")");
        return false;
    case ReleaseKeys::Lookup::kTrusted:
        break;
    }

    if (data.signature.empty())
    {
        Log()->buildLog(kTag, kLogError, "Refusing ", LogPath(file), ": the release has no signature while ",
                        LogText(data.sku), " has a release key");
        return false;
    }
    Signing::Verified verified;
    if (!Signing::VerifyFile(file, data.signature, keys, problem, &verified))
    {
        Log()->buildLog(kTag, kLogError, "Bad signature for ", LogPath(file), ": ", LogText(problem));
        return false;
    }
    if (!SignedForThisRelease(data, file, verified.trustedComment))
        return false;
    Log()->buildLog(kTag, kLogInfo, "Signature of ", LogPath(file), " verified with the key ",
                    LogText(verified.keyId), " of ", LogText(data.sku));
    return true;
}

bool DownloaderBackgrounder::SignedForThisRelease(const Data& data, const boost::filesystem::path& file,
                                                  const std::string& trustedComment)
{
    // The key proves who made the file; the signed fields say what it is for,
    // so that another product's file, another version or another file of the
    // same vendor cannot stand in for this release.
    Signing::SignedFields fields;
    std::string problem;
    if (!Signing::ParseSignedFields(trustedComment, fields, problem))
    {
        Log()->buildLog(kTag, kLogError, "Refusing ", LogPath(file), ": ", LogText(problem));
        return false;
    }
    if (fields.count("sku") == 0 || fields.count("version") == 0)
    {
        Log()->buildLog(kTag, kLogError, "Refusing ", LogPath(file),
                        ": its signature does not say which product and version it is for");
        return false;
    }
    // A delta's signature names the version it applies to, a full image's
    // none: neither can stand in for the other, nor a delta for another
    // installed version.
    const auto from = fields.find("from");
    const std::string signedFrom = from == fields.end() ? std::string() : " from:" + from->second;
    const std::string expectedFrom = data.from.empty() ? std::string() : " from:" + data.from;
    const std::string signedFor =
        "sku:" + fields["sku"] + " version:" + fields["version"] + " file:" + fields["file"] + signedFrom;
    // The release's file name: the file itself may be written under another
    // (its partial name, or a free name beside a file of the user's).
    const std::string fileName = data.fileName.empty() ? file.filename().string() : data.fileName;
    const std::string expected =
        "sku:" + data.sku + " version:" + data.version + " file:" + fileName + expectedFrom;
    if (fields["sku"] != data.sku || fields["version"] != data.version || fields["file"] != fileName ||
        signedFrom != expectedFrom)
    {
        Log()->buildLog(kTag, kLogError, "Refusing ", LogPath(file), ": it is signed for ",
                        LogText(signedFor), ", not for ", LogText(expected));
        return false;
    }
    return true;
}

} // namespace UpdateManager
} // namespace Norvale
