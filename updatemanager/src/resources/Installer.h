#pragma once

#include "basictools/ThreadChecker.h"
#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/resources/HelperRequestCancel.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/path.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace Norvale
{
namespace UpdateManager
{

// The install side of one product: download URL, local installer file,
// status, resume offset, silent flag and install progress.
// The GUI thread computes and sets the status; while the installer is queued
// or running (status 8) only the install thread writes status and progress,
// which are atomic so the GUI thread can read them on every tick.
class Installer
{
public:
    static const std::string kConfirmExtension;
    // The installer's name while it downloads: a partial file of the
    // updater's own, which it may resume, replace or delete.
    static const std::string kPartialExtension;

    Installer();
    Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status,
              const std::string& localVersion, const std::string& latestVersion);
    Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status);
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    virtual ~Installer();

    void Init(const std::string& url, const boost::filesystem::path& file, UpdateStatus status,
              const std::string& localVersion, const std::string& latestVersion);

    bool IsInitialized() const { return mInitialized; }
    std::string GetDownloadURL() const { return mDownloadURL; }
    boost::filesystem::path GetFile() const { return mFile; }
    boost::filesystem::path GetConfirmFile() const;
    boost::filesystem::path GetPartialFile() const;
    // Whether `file` is an installer of the updater's own: it is there with
    // its confirmation file, a name no release may take (IsReservedName).
    // Only such a file may be deleted or replaced.
    static bool IsOwnInstaller(const boost::filesystem::path& file);
    // Whether a file's name (without its folder) ends as the names the
    // updater gives its own files beside an installer (the confirmation file,
    // the partial file, the confirmation's staging file), in any case: no
    // release may take such a name, so that no server can make a file that
    // passes for the updater's.
    static bool IsReservedName(const std::string& fileName);
    // Whether the last install handed the installer on to the user's
    // installer application without learning the outcome (the status then
    // says complete).
    bool WasHandedOver() const { return mHandedOver.load(); }
    std::uint64_t GetStartingPosition() const { return mStartingPosition; }
    UpdateStatus GetStatus() const { return mStatus.load(); }
    double GetProgress() const { return mProgress.load(); }
    bool IsSilent() const { return mSilent; }
    // Why the last install run failed, one short sentence for the user ("The
    // update service is not running."); read it once the status says error.
    std::string GetFailureReason() const;
    // Why the privileged helper found the last package not applicable (its
    // reply "refused: not applicable: WHY"); empty when it did not say so.
    // A delta refused so falls back to the full image.
    std::string GetNotApplicableReason() const;

    void SetURLAndFile(const std::string& url, const boost::filesystem::path& file);
    void SetStatus(UpdateStatus status) { mStatus.store(status); }
    void SetSilent(bool silent) { mSilent = silent; }
    // The release's MD5 checksum (may be empty): a confirmation file that
    // records another one belongs to another file and is not trusted.
    void SetExpectedChecksum(const std::string& checksum) { mExpectedChecksum = checksum; }

    // Works the status out from the two versions and the files on disk: the
    // installer with its confirmation file, else the partial file. An
    // installer whose confirmation does not hold goes back to its partial name.
    void ComputeStatus(const std::string& localVersion, const std::string& latestVersion);

    // Records the downloaded partial file as the complete installer: its
    // confirmation file, written beside it and renamed into place, then the
    // partial file renamed to the installer's name. False (and no
    // confirmation file, the partial file as it was) when either cannot be
    // done, or when a file of the installer's name that is not the updater's
    // has come meanwhile.
    bool ConfirmDownload(const std::string& checksum);

    // One install run, on the install thread (checked: the thread of the
    // first run); the outcome is the status. Its requests to the privileged
    // helper fail at once when cancel is cancelled.
    void Run(HelperRequestCancel& cancel);
    bool MountVolume(const boost::filesystem::path& image, const boost::filesystem::path& mountPoint);
    void UnmountVolume(const boost::filesystem::path& mountPoint);
    static boost::filesystem::path FindAvailableVolume(const boost::filesystem::path& base);
    bool OpenInstaller(const std::string& path, bool silent, HelperRequestCancel& cancel);
    // Asks the privileged helper to run `command` as root (it runs only
    // IPC::HelperProtocol::InstallCommand of a package); true exactly when it
    // replied that the install succeeded. ("Priviledges" is the operation's
    // established name, spelt so everywhere: deliberate.)
    bool ExecuteWithPriviledges(const std::string& command, HelperRequestCancel& cancel);

    // How long ExecuteWithPriviledges waits for the helper's reply: as long as
    // an install may take, but not for ever. Any thread.
    static constexpr std::chrono::milliseconds kDefaultHelperReplyTimeout = std::chrono::minutes(30);
    static void SetHelperReplyTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds GetHelperReplyTimeout();

    // Full path of the first regular file (not a link) in `directory` whose extension
    // (without the dot) is `extension`; empty when there is none.
    static std::string FindFileWithExtension(const boost::filesystem::path& directory,
                                             const std::string& extension);

    // The failure's text when the privileged helper cannot be reached.
    static const char* const kServiceNotRunning;

private:
    // Records why the running install fails; the first reason given stands.
    // Install thread only.
    void SetFailure(const char* reason);
    // Records why the helper found the package not applicable; install thread only.
    void SetNotApplicable(const std::string& reason);

    bool mInitialized = false;
    std::string mDownloadURL;
    boost::filesystem::path mFile;
    std::uint64_t mStartingPosition = 0;
    std::atomic<UpdateStatus> mStatus{kError};
    bool mSilent = false;
    std::string mExpectedChecksum;
    std::atomic<double> mProgress{-1.0};
    std::atomic<bool> mHandedOver{false};
    mutable std::mutex mFailureMutex; // guards mFailure and mNotApplicable, which any thread may read
    std::string mFailure;
    std::string mNotApplicable;
    ThreadChecker mInstallThread{"install thread"};
};

// Tells whether a directory entry is a regular file (not a link) with a given extension.
class HasExtensionPredicate
{
public:
    explicit HasExtensionPredicate(const std::string& extension);
    bool operator()(const boost::filesystem::directory_entry& entry) const;

private:
    std::string mExtension;
};

} // namespace UpdateManager
} // namespace Norvale
