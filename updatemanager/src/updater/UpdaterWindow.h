#pragma once

#include "updatemanager/src/updater/UpdaterPanel.h"

#include "basictools/eventsystem.h"
#include "updatemanager/src/UpdateManager.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

namespace Norvale
{
namespace Updater
{

// The updater's one window, and the driver of the whole update: it owns the
// update manager, starts the product's download, advances the state machine on
// a 50 ms timer and shows the product's status in its panel. Everything runs on
// the message thread; notify() is only called from within a timer tick.
class UpdaterWindow : public juce::DocumentWindow,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    // A plain white window with the three title-bar buttons; closing only
    // hides it. The updater makes one and never shows it.
    class SecondaryWindow : public juce::DocumentWindow
    {
    public:
        explicit SecondaryWindow(const juce::String& title);
        void closeButtonPressed() override;
    };

    UpdaterWindow(const std::string& sku, const std::string& server);
    ~UpdaterWindow() override;

    void closeButtonPressed() override;
    void notify(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;

    // Registers the product, starts its download, then shows the window and
    // starts the timer. Ends the process with status 1 when there is nothing
    // that can be downloaded.
    virtual void Init();
    virtual void Terminate();

    // The "Launch Installer" button: an install that the user follows.
    void LaunchManualInstall();

    // Read by the application when it shuts down.
    bool ShouldRelaunch() const { return mShouldRelaunch; }
    // True once the window has shown "Update failed." or "Install failed.",
    // unless a later (manual) install completed or was handed on.
    bool HasUpdateFailed() const { return mUpdateFailed; }
    // True when the install that ended the update handed the installer on to
    // the user's installer application, whose outcome is unknown.
    bool WasHandedOver() const { return mHandedOver; }

    // JUCE places windows relative to the primary display and crashes without
    // one, so the application asks this before it makes a window.
    static bool IsDisplayAvailable();

private:
    // What the window shows of the product's status, on each tick and on
    // each change.
    enum class Shown
    {
        kDownloadNeeded, // the download is about to start: "Downloading latest version..."
        kDownload,       // the same with the download's bar
        kPausedDownload, // resumed, until it has broken off too often
        kFailure,        // a download or an install that failed, with its reason
        kFallingBack,    // a delta that did not apply: the full image follows, nothing new to show
        kInstallerReady, // the verified installer, installed once
        kInstall,        // "Install in progress..." with the install's bar
        kInstalled,      // the window quits
        kNothing,        // a status the window does not show
    };
    // The one place that maps a product's status to what the window shows.
    static Shown ShownFor(const UpdateManager::ProductModel& product);
    // The product, or null after reporting it missing (and asking to close).
    const UpdateManager::ProductModel* FindProduct();
    static double DownloadProgress(const UpdateManager::ProductModel& product);
    // A failed download or install: "Install failed." with the manual install
    // offered once an install was launched, otherwise "Update failed." and close.
    void ShowFailure();
    // Shows a failure's message with its reason below the bar, and logs both
    // (at notice) when they change.
    void ShowFailureText(const char* message, const std::string& reason);
    // A message of an update under way: no reason below the bar.
    void ShowProgressMessage(const char* message);
    // The release is not newer than the installed version: ends the process
    // before any window, 0 with "SKU VERSION is up to date" when it is the
    // same, 1 with an error line naming both when it is older.
    void ExitUpToDate(const std::string& installed, const std::string& latest);
    // A newer release whose rollout has not reached this machine yet: ends
    // the process before any window, 0 with "SKU VERSION is being rolled out
    // to N % of machines; this machine is not yet among them".
    void ExitOutsideRollout(const UpdateManager::ProductDescription& description);
    // Moves the bar to the install's progress once it is known.
    void ShowInstallProgress(const UpdateManager::ProductModel& product);

    UpdaterPanel mPanel;
    SecondaryWindow mLogWindow;
    UpdateManager::UpdateManager mUpdateManager;
    bool mShouldClose = false;
    UpdateManager::ProductKey mProductKey;
    bool mShouldRelaunch = false;
    bool mUpdateFailed = false;
    bool mHandedOver = false;
    bool mInstallLaunched = false;
    int mPausedCount = 0;
    std::string mFailureMessage;
    std::string mFailureReason;
};

} // namespace Updater
} // namespace Norvale
