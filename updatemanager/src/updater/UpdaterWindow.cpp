#include "updatemanager/src/updater/UpdaterWindow.h"

#include "updatemanager/src/RolloutPlace.h"
#include "updatemanager/src/resources/InstalledVersion.h"
#include "updatemanager/src/resources/ProductDescription.h"

#include "updatemanager/src/updater/UpdaterApp.h"

#include "basictools/logger/LogText.h"
#include "basictools/resources.h"
#include "updatemanager/src/resources/Downloader.h"

#include <chrono>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace Norvale
{
namespace Updater
{

using UpdateManager::ProductChangedEvent;
using UpdateManager::ProductModel;
using UpdateManager::UpdateStatus;

namespace
{
const char* const kDownloadingMessage = "Downloading latest version...";
const char* const kInstallingMessage = "Install in progress...";
const char* const kUpdateFailedMessage = "Update failed.";
const char* const kInstallFailedMessage = "Install failed.";
const char* const kBrokenOffDetail = "The download kept breaking off.";
// The window follows the update on a tick of this many milliseconds.
constexpr int kTickMs = 50;

// A download may be paused (cut off, no connection) and resumed this many times.
const int kMaxResumes = 5;
} // namespace

UpdaterWindow::SecondaryWindow::SecondaryWindow(const juce::String& title)
    : juce::DocumentWindow(title, juce::Colours::white, juce::DocumentWindow::allButtons, true)
{
}

void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    setVisible(false);
}

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server)
    : juce::DocumentWindow("Auto Update", juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true),
      juce::Timer(), mPanel(
                         "main", [this] { LaunchManualInstall(); }, [this] { closeButtonPressed(); }),
      mLogWindow("Log window"),
      mUpdateManager("", server.empty() ? std::string(UpdateManager::kProdServer) : server,
                     UpdateManager::UpdateManager::kNativePlatform),
      mShouldClose(false), mProductKey(sku, UpdateManager::ProductType::kSoft)
{
}

UpdaterWindow::~UpdaterWindow()
{
    // Ending the update manager waits for a running transfer to give up,
    // which a stalled server can stretch to the network time-out: the user
    // who closed the window should not watch it hang meanwhile.
    setVisible(false);
    stopTimer();
    mUpdateManager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    // A complete install leaves nothing behind in the download folder; one
    // handed on leaves the installer to the user's installer application.
    if (mShouldRelaunch && !mHandedOver)
        mUpdateManager.CancelDownload(mProductKey);
    // The panel is a member and goes before the DocumentWindow base does.
    clearContentComponent();
}

void UpdaterWindow::Init()
{
    mPanel.setBounds(0, 0, 300, 100);
    mPausedCount = 0;

    // The version the helper recorded as installed; without a record "0.0",
    // which makes whatever the server publishes newer.
    const std::string installed = UpdateManager::InstalledVersionOf(mProductKey.first);
    mUpdateManager.AddProduct(mProductKey, installed);
    // A delta of the release from the recorded version is used when there
    // is one; the full image otherwise, and when the delta does not apply.
    if (installed != UpdateManager::kNoInstalledVersion)
        mUpdateManager.SetRecordedVersion(mProductKey, installed);
    mUpdateManager.AddListener(static_cast<IEventListener<ProductChangedEvent>*>(this));

    try
    {
        const ProductModel& product = mUpdateManager.GetProduct(mProductKey);
        const UpdateStatus status = product.installer.GetStatus();
        if (status == UpdateManager::kUpToDate)
            ExitUpToDate(installed, product.description.latestVersion);
        if (status == UpdateManager::kUnknown || status == UpdateManager::kError)
        {
            // The server's own failures have said why; this names what was compared.
            const std::string& latest = product.description.latestVersion;
            Log()->buildLog(LogTag::kUpdateManager, kLogError, "No update of ", LogText(mProductKey.first),
                            " to install: the installed version is ", LogText(installed),
                            ", the server's latest release ",
                            latest.empty() ? "is unknown" : LogText(latest));
            ExitProcess(1);
        }
        // The library has said which system version and which bounds.
        if (status == UpdateManager::kOsNotSupported)
            ExitProcess(1);
        ExitOutsideRollout(product.description);
        // Forced: an installer left by an earlier run is deleted and fetched again.
        if (!mUpdateManager.LaunchDownload(mProductKey, true))
            ExitProcess(1);
        mPanel.SetMessage(kDownloadingMessage);
    }
    catch (const std::out_of_range&)
    {
        ExitProcess(1);
    }

    setUsingNativeTitleBar(true);
    // The content gives the window its size; centre it for that size.
    setContentNonOwned(&mPanel, true);
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
    toFront(true);
    setAlwaysOnTop(true);
    startTimer(kTickMs);
}

void UpdaterWindow::Terminate()
{
    stopTimer();
    mUpdateManager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
}

void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

const ProductModel* UpdaterWindow::FindProduct()
{
    try
    {
        return &mUpdateManager.GetProduct(mProductKey);
    }
    catch (const std::out_of_range&)
    {
        // Without a line break, deliberately (see "Update status not handled").
        std::cout << "Error: Product " << LogText(mProductKey.first) << " not found";
        mPanel.SetMessage(kUpdateFailedMessage);
        mShouldClose = true;
        return nullptr;
    }
}

double UpdaterWindow::DownloadProgress(const ProductModel& product)
{
    return product.downloader ? product.downloader->GetProgress() : 0.0;
}

void UpdaterWindow::ShowFailure()
{
    mUpdateFailed = true;
    mPanel.SetProgress(0.0);
    const char* message = mInstallLaunched ? kInstallFailedMessage : kUpdateFailedMessage;
    if (mInstallLaunched)
    {
        mPanel.ShowManualInstall(true);
        mPanel.EnableManualInstall(true);
    }
    else
        mShouldClose = true;
    // A failure is shown on every tick while it lasts; the reason stays once
    // the product has moved on.
    const std::string reason = mUpdateManager.GetLastError(mProductKey);
    ShowFailureText(message, reason.empty() ? mFailureReason : reason);
}

void UpdaterWindow::ShowFailureText(const char* message, const std::string& reason)
{
    mPanel.SetMessage(message);
    mPanel.SetDetail(reason);
    if (mFailureMessage == message && mFailureReason == reason)
        return;
    mFailureMessage = message;
    mFailureReason = reason;
    Log()->buildLog(LogTag::kUpdateManager, kLogNotice, "The window shows \"", message, "\" and \"",
                    LogText(reason), "\"");
}

void UpdaterWindow::ShowProgressMessage(const char* message)
{
    mPanel.SetMessage(message);
    mPanel.SetDetail(std::string());
    mFailureMessage.clear();
    mFailureReason.clear();
}

void UpdaterWindow::ShowInstallProgress(const ProductModel& product)
{
    // Negative (not started) and NaN both fail this test and leave the bar as it is.
    const double progress = product.installer.GetProgress();
    if (progress >= 0.0)
        mPanel.SetProgress(progress);
}

UpdaterWindow::Shown UpdaterWindow::ShownFor(const ProductModel& product)
{
    switch (product.installer.GetStatus())
    {
    case UpdateManager::kUpdateNeeded:
        return Shown::kDownloadNeeded;
    case UpdateManager::kDownloadInProgress:
        return Shown::kDownload;
    case UpdateManager::kDownloadPaused:
        return Shown::kPausedDownload;
    case UpdateManager::kDownloadError:
        return Shown::kFailure;
    case UpdateManager::kError:
        // A delta that did not apply is followed by the full image.
        return product.FallsBackToFullImage() ? Shown::kFallingBack : Shown::kFailure;
    case UpdateManager::kInstallerAvailable:
        return Shown::kInstallerReady;
    case UpdateManager::kInstallInProgress:
        return Shown::kInstall;
    case UpdateManager::kInstallComplete:
        return Shown::kInstalled;
    default:
        return Shown::kNothing;
    }
}

void UpdaterWindow::timerCallback()
{
    if (getTimerInterval() != kTickMs)
        startTimer(kTickMs);
    mUpdateManager.ProcessState();
    mUpdateManager.ProcessCompletedInstallers();

    if (const ProductModel* product = FindProduct())
    {
        switch (ShownFor(*product))
        {
        case Shown::kDownload:
            mPanel.SetProgress(DownloadProgress(*product));
            break;
        case Shown::kFailure:
            ShowFailure();
            break;
        case Shown::kInstall:
            ShowInstallProgress(*product);
            break;
        default:
            break;
        }
    }

    if (mShouldClose)
        closeButtonPressed();
}

void UpdaterWindow::notify(const ProductChangedEvent&)
{
    const ProductModel* product = FindProduct();
    if (product == nullptr)
        return;

    const Shown shown = ShownFor(*product);
    switch (shown)
    {
    case Shown::kDownloadNeeded:
    case Shown::kDownload:
        // A download after an install (the full image after a delta that
        // did not apply) is installed again when it is verified.
        if (shown == Shown::kDownload)
            mInstallLaunched = false;
        mPausedCount = 0;
        ShowProgressMessage(kDownloadingMessage);
        mPanel.SetProgress(DownloadProgress(*product));
        break;

    case Shown::kPausedDownload:
        if (mPausedCount >= kMaxResumes)
        {
            mUpdateFailed = true;
            mPanel.SetProgress(0.0);
            ShowFailureText(kUpdateFailedMessage, kBrokenOffDetail);
            mShouldClose = true;
        }
        else
        {
            mUpdateManager.LaunchDownload(mProductKey, false);
            // A pause usually means the server or the network is away for a
            // moment; give it that moment before the next tick.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ++mPausedCount;
        break;

    case Shown::kFailure:
        ShowFailure();
        break;

    case Shown::kFallingBack:
        break;

    case Shown::kInstallerReady:
        // The status can be reported again (it is recomputed); install once.
        if (!mInstallLaunched)
        {
            mInstallLaunched = true;
            mUpdateManager.LaunchInstall(mProductKey, true);
            ShowProgressMessage(kInstallingMessage);
            mPanel.SetProgress(-1.0);
            // The install starts on the next tick: that one comes at once
            // rather than a whole tick later.
            startTimer(1);
        }
        break;

    case Shown::kInstall:
        ShowProgressMessage(kInstallingMessage);
        ShowInstallProgress(*product);
        break;

    case Shown::kInstalled:
        // Reported on every tick until the window is gone: quit once. The
        // installer and its confirmation file are removed when the window
        // ends, after the update manager has recorded the install's result.
        if (!mShouldRelaunch)
        {
            // A manual install after a failed one ends the update as it went:
            // installed, or handed on; the first failure no longer counts.
            mUpdateFailed = false;
            mHandedOver = product->installer.WasHandedOver();
            mShouldRelaunch = true;
            mShouldClose = true;
            closeButtonPressed();
        }
        break;

    case Shown::kNothing:
        // Without a line break, deliberately: what reads the output expects
        // the text exactly so.
        std::cout << "Update status not handled: " << static_cast<unsigned>(product->installer.GetStatus());
        break;
    }
}

void UpdaterWindow::LaunchManualInstall()
{
    const ProductModel* product = FindProduct();
    if (product == nullptr)
        return;
    // Only after a failure, and never while an install runs: a second press
    // would queue the same installer again.
    const UpdateStatus status = product->installer.GetStatus();
    if (status != UpdateManager::kDownloadError && status != UpdateManager::kInstallerAvailable &&
        status != UpdateManager::kError)
        return;

    // The verified installer is still on disk: its status comes back from
    // the files alone, without asking the server.
    mUpdateManager.RefreshStatus(mProductKey);
    if (mUpdateManager.LaunchInstall(mProductKey, false))
    {
        mPanel.EnableManualInstall(false);
        // Let the installer that opens for the user come to the front.
        setAlwaysOnTop(false);
    }
}

void UpdaterWindow::ExitUpToDate(const std::string& installed, const std::string& latest)
{
    using UpdateManager::ProductDescription;
    if (ProductDescription::StringVersionToInt(latest) == ProductDescription::StringVersionToInt(installed))
    {
        std::cout << LogText(mProductKey.first) << " " << LogText(installed) << " is up to date" << std::endl;
        ExitProcess(0);
    }
    // The server names a release older than the one installed: a stale or
    // replayed reply, never a reason to go back.
    Log()->buildLog(LogTag::kUpdateManager, kLogError, "The latest release of ", LogText(mProductKey.first),
                    ", ", LogText(latest), ", is older than the installed ", LogText(installed),
                    ": nothing to do");
    ExitProcess(1);
}

void UpdaterWindow::ExitOutsideRollout(const UpdateManager::ProductDescription& description)
{
    const UpdateManager::RolloutDecision decision =
        UpdateManager::DecideRollout(description, std::time(nullptr));
    if (decision.takes)
        return;
    // The place stays in the log of this machine, never in what it sends.
    Log()->buildLog(LogTag::kUpdateManager, kLogInfo, "This machine's place in the rollout of ",
                    LogText(mProductKey.first), " ", LogText(description.latestVersion), ": ",
                    decision.place);
    std::cout << LogText(mProductKey.first) << " " << LogText(description.latestVersion)
              << " is being rolled out to " << decision.percent
              << " % of machines; this machine is not yet among them" << std::endl;
    ExitProcess(0);
}

bool UpdaterWindow::IsDisplayAvailable()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

} // namespace Updater
} // namespace Norvale
