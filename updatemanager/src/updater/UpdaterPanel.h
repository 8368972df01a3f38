#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace Norvale
{
namespace Updater
{

// The content of the updater window: a message line, a progress bar, and the
// "Launch Installer" / "Quit" buttons shown after a failed automatic install;
// below them a smaller line of detail (why an update failed).
// Knows nothing of updates; the window drives it. Message thread only.
class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    UpdaterPanel(const juce::String& name, std::function<void()> onLaunchInstaller,
                 std::function<void()> onQuit);
    ~UpdaterPanel() override;

    void SetMessage(const std::string& message);
    // The smaller line below the bar; empty draws nothing.
    void SetDetail(const std::string& detail);
    const juce::String& GetDetail() const { return mDetail; }
    // A fraction from 0 to 1 is shown with a percentage; anything else (the
    // window passes -1) as an empty bar without text.
    void SetProgress(double progress);
    // Either the progress bar or the two buttons, never both: the buttons
    // share the bar's area.
    void ShowManualInstall(bool show);
    // "Launch Installer" can be pressed (not while an install runs).
    void EnableManualInstall(bool enable);

    void paint(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;
    void buttonStateChanged(juce::Button*) override {}

private:
    double mProgress = 0.0; // watched by mProgressBar, which must come after it
    juce::Label mMessage;
    juce::ProgressBar mProgressBar;
    juce::TextButton mLaunchInstallerButton;
    juce::TextButton mQuitButton;
    std::function<void()> mOnLaunchInstaller;
    std::function<void()> mOnQuit;
    juce::String mDetail;
};

} // namespace Updater
} // namespace Norvale
