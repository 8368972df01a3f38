#include "updatemanager/src/resources/Installer.h"

#include "basictools/json_tools.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/InstallerFile.h"
#include "updatemanager/src/resources/ProductDescription.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace Norvale
{
namespace UpdateManager
{

namespace fs = boost::filesystem;

const std::string Installer::kConfirmExtension = ".confirm";
const std::string Installer::kPartialExtension = ".updater-part";

namespace
{

// The confirmation is written under its own name and this, then renamed into place.
const char kStagingExtension[] = ".part";

// Whether name ends with suffix, letters compared without regard to case, as
// a file system that ignores case would compare them.
bool EndsWithIgnoringCase(const std::string& name, const std::string& suffix)
{
    return name.size() >= suffix.size() &&
           std::equal(suffix.rbegin(), suffix.rend(), name.rbegin(),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

// Tests whether a path exists, following links. A missing item is no error;
// any other failure is reported in `failure` and the item counts as absent.
bool Exists(const fs::path& path, bool& exists, std::string& failure)
{
    boost::system::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::status_error)
    {
        exists = false;
        failure = error.message();
        return false;
    }
    exists = fs::exists(status);
    return true;
}
} // namespace

Installer::Installer() = default;

Installer::Installer(const std::string& url, const fs::path& file, UpdateStatus status,
                     const std::string& localVersion, const std::string& latestVersion)
{
    Init(url, file, status, localVersion, latestVersion);
}

Installer::Installer(const std::string& url, const fs::path& file, UpdateStatus status)
    : Installer(url, file, status, std::string(), std::string())
{
}

Installer::Installer(const Installer& other)
    : mInitialized(other.mInitialized), mDownloadURL(other.mDownloadURL), mFile(other.mFile),
      mStartingPosition(other.mStartingPosition), mStatus(other.mStatus.load()), mSilent(other.mSilent),
      mExpectedChecksum(other.mExpectedChecksum), mProgress(other.mProgress.load()),
      mHandedOver(other.mHandedOver.load()), mFailure(other.GetFailureReason()),
      mNotApplicable(other.GetNotApplicableReason())
{
}

Installer& Installer::operator=(const Installer& other)
{
    mInitialized = other.mInitialized;
    mDownloadURL = other.mDownloadURL;
    mFile = other.mFile;
    mStartingPosition = other.mStartingPosition;
    mStatus.store(other.mStatus.load());
    mSilent = other.mSilent;
    mExpectedChecksum = other.mExpectedChecksum;
    mProgress.store(other.mProgress.load());
    mHandedOver.store(other.mHandedOver.load());
    const std::string failure = other.GetFailureReason();
    const std::string notApplicable = other.GetNotApplicableReason();
    std::lock_guard<std::mutex> lock(mFailureMutex);
    mFailure = failure;
    mNotApplicable = notApplicable;
    return *this;
}

Installer::~Installer() = default;

void Installer::Init(const std::string& url, const fs::path& file, UpdateStatus status,
                     const std::string& localVersion, const std::string& latestVersion)
{
    mDownloadURL = url;
    mFile = file;
    mStatus.store(status);
    mStartingPosition = 0;
    ComputeStatus(localVersion, latestVersion);
    mInitialized = true;
}

fs::path Installer::GetConfirmFile() const
{
    return fs::path(mFile.string() + kConfirmExtension);
}

fs::path Installer::GetPartialFile() const
{
    return fs::path(mFile.string() + kPartialExtension);
}

bool Installer::IsOwnInstaller(const fs::path& file)
{
    boost::system::error_code error;
    return fs::exists(fs::symlink_status(file, error)) &&
           fs::exists(fs::symlink_status(file.string() + kConfirmExtension, error));
}

bool Installer::IsReservedName(const std::string& fileName)
{
    for (const std::string& suffix :
         {kConfirmExtension, kPartialExtension, kConfirmExtension + kStagingExtension})
        if (EndsWithIgnoringCase(fileName, suffix))
            return true;
    return false;
}

void Installer::SetURLAndFile(const std::string& url, const fs::path& file)
{
    mDownloadURL = url;
    mFile = file;
}

void Installer::ComputeStatus(const std::string& localVersion, const std::string& latestVersion)
{
    mStartingPosition = 0;
    // A running download or install owns the status until it ends.
    if (IsRunning(mStatus.load()))
        return;

    const std::uint64_t local = ProductDescription::StringVersionToInt(localVersion);
    const std::uint64_t latest = ProductDescription::StringVersionToInt(latestVersion);
    if (latest == 0)
    {
        mStatus.store(kUnknown);
        return;
    }
    if (local >= latest)
    {
        mStatus.store(kUpToDate);
        return;
    }

    const fs::path confirmFile = GetConfirmFile();
    const fs::path partialFile = GetPartialFile();
    bool fileExists = false;
    bool confirmExists = false;
    bool partialExists = false;
    std::string failure;
    if (Exists(mFile, fileExists, failure) && fileExists)
        Exists(confirmFile, confirmExists, failure);
    Exists(partialFile, partialExists, failure);
    if (!failure.empty())
        Log()->buildLog(LogTag::kUpdateManager, kLogWarning, "Failed to check file existence. (",
                        LogText(failure), ")");

    // A file of the installer's name without a confirmation file is not the
    // updater's: it is neither judged nor touched.
    if (fileExists && confirmExists)
    {
        const std::int64_t size = Check::ComputeSize(mFile);
        boost::property_tree::ptree confirmation;
        try
        {
            ReadJsonFile(confirmFile.string(), confirmation);
        }
        catch (const std::exception& e)
        {
            Log()->buildLog(LogTag::kUpdateManager, kLogError, "Error reading confirm file ",
                            LogPath(confirmFile), "(", LogText(e.what()), ")");
        }
        const std::int64_t storedSize = confirmation.get<std::int64_t>("size", 0);
        const bool checksumAgrees =
            mExpectedChecksum.empty() || confirmation.get<std::string>("checksum", "") == mExpectedChecksum;
        if (size != 0 && size == storedSize && checksumAgrees)
        {
            mStatus.store(kInstallerAvailable);
            return;
        }
        // The updater's own installer, but not the one confirmed: it goes
        // back to its partial name, and the download resumes from it.
        boost::system::error_code error;
        fs::rename(mFile, partialFile, error);
        if (error)
            Log()->buildLog(LogTag::kUpdateManager, kLogError, "Failed to move ", mFile, " to ", partialFile,
                            "(", error.message(), ")");
        else
            partialExists = true;
        fs::remove(confirmFile, error);
        if (error)
            Log()->buildLog(LogTag::kUpdateManager, kLogError, "Failed to remove ", LogPath(confirmFile), "(",
                            error.message(), ")");
    }

    if (!partialExists)
    {
        mStatus.store(kUpdateNeeded);
        return;
    }
    mStartingPosition = static_cast<std::uint64_t>(Check::ComputeSize(partialFile));
    mStatus.store(kDownloadPaused);
}

bool Installer::ConfirmDownload(const std::string& checksum)
{
    const fs::path confirmFile = GetConfirmFile();
    const fs::path partialFile = GetPartialFile();
    boost::system::error_code error;
    if (fs::exists(fs::symlink_status(mFile, error)) && !IsOwnInstaller(mFile))
    {
        Log()->buildLog(LogTag::kUpdateManager, kLogError, "Not confirming ", LogText(partialFile.string()),
                        ": ", LogText(mFile.string()), " is there and is not the updater's");
        return false;
    }
    const std::int64_t size = Check::ComputeSize(partialFile);
    boost::property_tree::ptree confirmation;
    confirmation.put("size", std::to_string(size));
    confirmation.put("checksum", checksum.empty() ? Check::ComputeChecksum(partialFile) : checksum);

    // Written beside the final name and renamed into place, so that a reader
    // never sees a half-written confirmation; then the installer takes its
    // name, so that it is never there without its confirmation. The staging
    // name is the updater's own (no release may take it): whatever lies there
    // (a link, what an interrupted confirmation left) goes, and the file is
    // made anew as the download's file is, never through a link. A folder
    // there stays and fails the confirmation.
    const fs::path stagingFile = confirmFile.string() + kStagingExtension;
    try
    {
        ::unlink(stagingFile.c_str());
        {
            InstallerFile staging(stagingFile.string());
            staging.MustBeNew();
            std::ostream out(&staging);
            boost::property_tree::write_json(out, confirmation, true);
            out.flush();
            if (!out || !staging.Close())
                throw std::runtime_error("cannot write " + stagingFile.string() + ": " + staging.Error());
        }
        fs::rename(stagingFile, confirmFile);
        try
        {
            fs::rename(partialFile, mFile);
        }
        catch (const std::exception&)
        {
            fs::remove(confirmFile, error);
            throw;
        }
        return true;
    }
    catch (const std::exception& e)
    {
        Log()->buildLog(LogTag::kUpdateManager, kLogError, "Failed to write confirm file ",
                        LogPath(confirmFile), " (", LogText(e.what()), ")");
    }
    fs::remove(stagingFile, error);
    return false;
}

std::string Installer::FindFileWithExtension(const fs::path& directory, const std::string& extension)
{
    try
    {
        if (!fs::exists(directory))
            return std::string();
        const HasExtensionPredicate hasExtension(extension);
        for (fs::directory_iterator it(directory), end; it != end; ++it)
        {
            if (hasExtension(*it))
                return it->path().string();
        }
    }
    catch (const fs::filesystem_error& e)
    {
        Log()->buildLog(LogTag::kUpdateManager, kLogError, "Error when trying to find file with extension ",
                        LogText(extension), " in directory ", directory, " : ", LogText(e.what()));
    }
    return std::string();
}

HasExtensionPredicate::HasExtensionPredicate(const std::string& extension) : mExtension(extension) {}

bool HasExtensionPredicate::operator()(const fs::directory_entry& entry) const
{
    // A link on the image is no package of it: it could lead to any file of
    // the user's.
    boost::system::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(entry.path(), error)))
        return false;
    const std::string path = entry.path().string();
    const std::string::size_type dot = path.rfind('.');
    const bool matches =
        dot != std::string::npos && path.compare(dot + 1, std::string::npos, mExtension) == 0;
    Log()->buildLog(LogTag::kInstall, kLogDebug, LogText(path), matches ? " has " : " does not have ",
                    " the extension ", LogText(mExtension));
    return matches;
}

} // namespace UpdateManager
} // namespace Norvale
