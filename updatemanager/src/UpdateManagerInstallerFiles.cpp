// Where the update manager puts an installer: the permalink's file name in the
// download folder, moved to a free name beside a file that is not the updater's.

#include "updatemanager/src/UpdateManager.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"

#include <boost/filesystem.hpp>

namespace Norvale
{
namespace UpdateManager
{

namespace fs = boost::filesystem;

namespace
{

const char* const kTag = LogTag::kUpdateManager;
// A download URL whose last segment is empty, "." or ".." names no file of
// its own inside the download directory; nor does one with a NUL or another
// control character, which the system would cut short or misread (a name cut
// at a NUL is the download directory itself, and the clean-up removes it),
// nor one with a C1 or bidirectional control, which would show the user
// another name than the file has ("Invoice\u202efdp.dmg" as "Invoicegmd.pdf").
// Nor does a name the updater keeps for its own files ("X.confirm"): a file a
// server named so would pass for the updater's record of a download, and the
// file of the user's beside it ("X") for the updater's to move or delete.
bool NamesAFile(const std::string& fileName)
{
    return !HoldsControlCharacter(fileName) && !fileName.empty() && fileName != "." && fileName != ".." &&
           !Installer::IsReservedName(fileName);
}

} // namespace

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

} // namespace UpdateManager
} // namespace Norvale
