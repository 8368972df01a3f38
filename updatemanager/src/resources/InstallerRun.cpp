// The install run: mounting the disk image, finding and installing the
// package (through the privileged helper, or by handing it to the user), and
// unmounting. Everything here runs on the install thread.

#include "updatemanager/src/resources/Installer.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/platform/PackagePath.h"
#include "basictools/platform/Platform.h"
#include "basictools/platform/Process.h"
#include "interprocess/src/HelperProtocol.h"
#include "updatemanager/src/resources/DiskImage.h"

#include <boost/filesystem.hpp>

#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

namespace Norvale
{
namespace UpdateManager
{

namespace fs = boost::filesystem;

namespace
{

const char* const kTag = LogTag::kInstall;

// Whether a text reads the same to the shell when written where the unmount
// line puts it: plain for the command, inside double quotes for the mount
// point (whose quoted form escapes '"' and '&' in a way the shell does not
// undo).
bool ReadsAsItselfInShell(const std::string& text, bool quoted)
{
    if (text.empty())
        return false;
    for (const char c : text)
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string("/._-+,:@%").find(c) != std::string::npos || (quoted && c == ' ');
        if (!plain)
            return false;
    }
    return true;
}

// How the unmount tool is run: with the clean environment of every tool and
// the mount base of the platform's facts, beneath which alone it unmounts.
Platform::SpawnOptions UnmountOptions()
{
    Platform::SpawnOptions options;
    options.environment = Platform::SpawnOptions::Environment::Given;
    options.givenEnvironment = Platform::CleanEnvironment();
    options.givenEnvironment.push_back(Platform::MountBaseEnvironmentEntry());
    return options;
}

// The extension as the run judges it: the last "." of the file name and what
// follows it.
std::string FileExtension(const fs::path& file)
{
    const std::string name = file.filename().string();
    const std::string::size_type dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// The longest image name a mount point keeps.
constexpr std::size_t kVolumeNameBytes = 64;

// Where an image is mounted beneath the mount base: "updatemanager-" and the
// image's name without its extension, so that two products updating at once
// never mount at the same point. Only letters, digits, '.', '_' and '-' are
// kept (anything else becomes '_'), as the privileged helper takes no other
// characters in a package's path.
std::string VolumeName(const fs::path& image)
{
    std::string name = image.stem().string().substr(0, kVolumeNameBytes);
    for (char& c : name)
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        if (!plain)
            c = '_';
    }
    return name.empty() ? "updatemanager" : "updatemanager-" + name;
}

} // namespace

const char* const Installer::kServiceNotRunning = "The update service is not running.";

void Installer::SetFailure(const char* reason)
{
    std::lock_guard<std::mutex> lock(mFailureMutex);
    if (mFailure.empty())
        mFailure = reason;
}

std::string Installer::GetFailureReason() const
{
    std::lock_guard<std::mutex> lock(mFailureMutex);
    return mFailure;
}

void Installer::SetNotApplicable(const std::string& reason)
{
    std::lock_guard<std::mutex> lock(mFailureMutex);
    mNotApplicable = reason;
}

std::string Installer::GetNotApplicableReason() const
{
    std::lock_guard<std::mutex> lock(mFailureMutex);
    return mNotApplicable;
}

void Installer::Run(HelperRequestCancel& cancel)
{
    UPDATER_CHECK_THREAD(mInstallThread);
    Log()->buildLog(kTag, kLogInfo, "Run ", LogText(mFile.string()));
    mProgress.store(-1.0);
    mHandedOver.store(false);
    {
        std::lock_guard<std::mutex> lock(mFailureMutex);
        mFailure.clear();
        mNotApplicable.clear();
    }

    fs::path mountPoint;
    bool mounted = false;
    try
    {
        if (!fs::exists(mFile))
        {
            Log()->buildLog(kTag, kLogError, LogPath(mFile), " does not exist");
            mStatus.store(kUpdateNeeded);
            return;
        }
        // By hand, the file goes to the user's installer application, which
        // does what its kind says: only a disk image, whatever the server
        // named (the helper checks what it is sent on its own).
        if (!mSilent && !IsDiskImage(mFile))
        {
            Log()->buildLog(kTag, kLogError, LogPath(mFile),
                            " is not a disk image: it is not handed to the user's installer application");
            SetFailure("The download is not a disk image.");
            mStatus.store(kError);
            return;
        }

        fs::path target = mFile;
        if (FileExtension(mFile) == ".dmg")
        {
            mountPoint = FindAvailableVolume(fs::path(Platform::Get().mountBase) / VolumeName(mFile));
            mounted = MountVolume(mFile, mountPoint);
            if (mounted)
                target = FindFileWithExtension(mountPoint, "pkg");
            else
                Log()->buildLog(
                    kTag, kLogInfo, mountPoint,
                    " has not been mounted. Opening the dmg so that the user can install anyway.");
        }

        if (!target.empty() && fs::exists(target) && OpenInstaller(target.string(), mSilent, cancel))
        {
            mStatus.store(kInstallComplete);
        }
        else
        {
            Log()->buildLog(kTag, kLogError, "Error during install of ", LogText(mFile.string()));
            SetFailure(target.empty() ? "The disk image holds no package." : "The installer did not run.");
            mStatus.store(kError);
        }

        if (mounted && fs::exists(mountPoint))
            UnmountVolume(mountPoint);
    }
    catch (const std::exception& e)
    {
        // Ends in "error" rather than staying "in progress": the window then
        // offers a manual install and a way out instead of waiting for ever.
        Log()->buildLog(kTag, kLogError, "Failed to run installer: ", LogText(e.what()));
        SetFailure("The installer could not be run.");
        // Only a run that had not ended yet failed: an error while cleaning
        // up after a complete install (a volume gone with its daemon, say)
        // leaves the install complete.
        UpdateStatus running = kInstallInProgress;
        mStatus.compare_exchange_strong(running, kError);
        // A volume mounted before the failure is not left behind.
        boost::system::error_code error;
        if (mounted && fs::exists(mountPoint, error))
            UnmountVolume(mountPoint);
    }
}

fs::path Installer::FindAvailableVolume(const fs::path& base)
{
    fs::path candidate = base;
    unsigned counter = 1;
    while (fs::exists(candidate))
    {
        candidate = fs::path(base.string() + "-" + std::to_string(counter));
        ++counter;
    }
    return candidate;
}

bool Installer::MountVolume(const fs::path& image, const fs::path& mountPoint)
{
    Log()->buildLog(kTag, kLogInfo, "Mounting installer.");
    try
    {
        if (!fs::exists(image) || !fs::is_regular_file(image))
        {
            Log()->buildLog(kTag, kLogError, LogPath(image), " is not a valid file and cannot be mounted");
            return false;
        }
        if (fs::exists(mountPoint))
        {
            Log()->buildLog(kTag, kLogError, "The target directory ", mountPoint, " already exists ");
            return false;
        }

        const std::vector<std::string> argv = {Platform::Get().mountTool, "attach", image.string(),
                                               "-mountpoint", mountPoint.string()};
        std::string commandText;
        for (const std::string& arg : argv)
            commandText += (commandText.empty() ? "" : " ") + arg;
        Log()->buildLog(kTag, kLogDebug, LogText(commandText));

        // With the clean environment: nothing of the caller's reaches the tool.
        const int status = Platform::Run(argv);
        Log()->buildLog(kTag, kLogDebug, "Returned ", status);
        if (status != 0 || !fs::exists(mountPoint))
        {
            Log()->buildLog(kTag, kLogError, "Failed to mount ", mountPoint, " (returned ", status, ")");
            return false;
        }
        // "succesfully" is the log's own spelling, which log readers match: keep it.
        Log()->buildLog(kTag, kLogDebug, mountPoint, " has been succesfully mounted.");
        return true;
    }
    catch (const fs::filesystem_error& e)
    {
        Log()->buildLog(kTag, kLogError, "Failed to mount volume for installer: ", LogText(e.what()));
        return false;
    }
}

void Installer::UnmountVolume(const fs::path& mountPoint)
{
    try
    {
        if (!fs::exists(mountPoint))
        {
            Log()->buildLog(kTag, kLogError, "Cannot unmount ", mountPoint,
                            " because the directory does not exist");
            return;
        }

        const std::string command = Platform::Get().unmountCommand;
        int status = -1;
        if (ReadsAsItselfInShell(command, false) && ReadsAsItselfInShell(mountPoint.string(), true))
        {
            std::ostringstream line;
            line << command << " -f " << mountPoint;
            status = Platform::Run({"/bin/sh", "-c", line.str()}, UnmountOptions());
        }
        else
        {
            // The shell would read such a name as something else (and its
            // quoted form escapes '"' and '&' differently): pass it as it is.
            status = Platform::Run({command, "-f", mountPoint.string()}, UnmountOptions());
        }

        if (status != 0 || fs::exists(mountPoint))
            Log()->buildLog(kTag, kLogError, "Could not unmount ", mountPoint, " (returned ", status, ")");
        else
            // Spelt as the log has always spelt it (see the mount's line).
            Log()->buildLog(kTag, kLogDebug, mountPoint, " unmounted succesfully");
    }
    catch (const fs::filesystem_error& e)
    {
        Log()->buildLog(kTag, kLogError, "Failed to unmount", mountPoint, ": ", LogText(e.what()));
    }
}

bool Installer::OpenInstaller(const std::string& path, bool silent, HelperRequestCancel& cancel)
{
    Log()->buildLog(kTag, kLogInfo, "Open", silent ? " silent" : "", " installer ", LogText(path));
    if (silent)
    {
        // The helper gets the command as one line of text: a path with any
        // character that could split or change it is not sent at all.
        if (!Platform::IsPlainPackagePath(path))
        {
            Log()->buildLog(kTag, kLogError, "The package path ", LogText(path),
                            " holds characters that cannot be passed to the installer");
            SetFailure("The package's name cannot be passed to the installer.");
            return false;
        }
        return ExecuteWithPriviledges(IPC::HelperProtocol::InstallCommand(path), cancel);
    }
    // The opener waits for the user's installer application and reports what
    // came of it: installed (0), handed on with the outcome unknown
    // (Platform::kOpenerHandedOn), or failed. It keeps the caller's
    // environment, since it acts in the user's desktop session.
    const std::string opener = Platform::Get().opener;
    Platform::SpawnOptions options;
    options.environment = Platform::SpawnOptions::Environment::Inherited;
    const pid_t pid = Platform::Spawn({opener, "-W", path}, options);
    if (pid < 0)
    {
        Log()->buildLog(kTag, kLogError, "The opener ", LogText(opener), " could not be started");
        SetFailure("The installer application could not be started.");
        return false;
    }
    const int status = Platform::Wait(pid);
    const bool exited = status != -1 && WIFEXITED(status);
    if (exited && WEXITSTATUS(status) == 0)
        return true;
    if (exited && WEXITSTATUS(status) == Platform::kOpenerHandedOn)
    {
        Log()->buildLog(kTag, kLogNotice, "The installer ", LogText(path),
                        " was handed on to the user's installer application; the outcome is unknown");
        mHandedOver.store(true);
        return true;
    }
    Log()->buildLog(kTag, kLogError, "The user's installer application did not install ", LogText(path), " (",
                    Platform::DescribeWaitStatus(status), ")");
    SetFailure("The installer application did not install the update.");
    return false;
}

} // namespace UpdateManager
} // namespace Norvale
