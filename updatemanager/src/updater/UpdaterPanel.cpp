/*
 * Lays out and draws the updater window's content and passes its two button presses on to
 * callbacks given at construction. The window feeds in text and progress through the setters. The
 * progress bar reads mProgress by reference, and the buttons stay hidden until ShowManualInstall
 * swaps them in for the bar.
 */
#include "updatemanager/src/updater/UpdaterPanel.h"

#include <algorithm>
#include <utility>

namespace Norvale
{
namespace Updater
{

UpdaterPanel::UpdaterPanel(const juce::String& name, std::function<void()> onLaunchInstaller,
                           std::function<void()> onQuit)
    : juce::Component(name), mMessage("message", juce::String()), mProgressBar(mProgress),
      mLaunchInstallerButton("Launch Installer"), mQuitButton("Quit"),
      mOnLaunchInstaller(std::move(onLaunchInstaller)), mOnQuit(std::move(onQuit))
{
    mMessage.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(mMessage);
    addAndMakeVisible(mProgressBar);
    // addChildComponent adds the buttons hidden; ShowManualInstall makes them visible.
    addChildComponent(mLaunchInstallerButton);
    addChildComponent(mQuitButton);
    mLaunchInstallerButton.addListener(this);
    mQuitButton.addListener(this);
}

UpdaterPanel::~UpdaterPanel()
{
    mLaunchInstallerButton.removeListener(this);
    mQuitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const std::string& message)
{
    mMessage.setText(juce::String::fromUTF8(message.data(), static_cast<int>(message.size())),
                     juce::dontSendNotification);
}

void UpdaterPanel::SetDetail(const std::string& detail)
{
    const juce::String text = juce::String::fromUTF8(detail.data(), static_cast<int>(detail.size()));
    // The window sets the detail on every tick while a failure lasts; skipping unchanged text
    // avoids a repaint each time.
    if (text == mDetail)
        return;
    mDetail = text;
    repaint();
}

void UpdaterPanel::SetProgress(double progress)
{
    // No repaint is needed, since the bar reads this value itself.
    mProgress = progress;
}

void UpdaterPanel::ShowManualInstall(bool show)
{
    mProgressBar.setVisible(!show);
    mLaunchInstallerButton.setVisible(show);
    mQuitButton.setVisible(show);
}

void UpdaterPanel::EnableManualInstall(bool enable)
{
    mLaunchInstallerButton.setEnabled(enable);
}

void UpdaterPanel::paint(juce::Graphics& g)
{
    if (mDetail.isEmpty())
        return;
    // Under the bar (or the buttons), in the message's colour, smaller.
    const int row = (3 * getHeight()) / 4;
    g.setColour(mMessage.findColour(juce::Label::textColourId));
    g.setFont(12.0f);
    // At most one line, squeezed to fit the panel's width less a 10-pixel margin on each side.
    g.drawFittedText(mDetail, 10, row, getWidth() - 20, getHeight() - row, juce::Justification::centred, 1);
}

// With a 300 by 100 panel, the message fills rows 0 to 50 and the bar is 30 high, ending at row
// 75. Each 110-wide button is centred at x 75 or 225 and also ends at row 75, which is where paint
// starts the detail line.
void UpdaterPanel::resized()
{
    const int width = getWidth();
    const int height = getHeight();
    const int half = height / 2;
    const int barHeight = std::min(half, 30);
    const int row = (3 * height) / 4;

    mMessage.setBounds(0, 0, width, half);
    mProgressBar.setBounds(10, row - barHeight, width - 20, barHeight);
    mLaunchInstallerButton.setBounds(width / 4 - 55, row - 24, 110, 24);
    mQuitButton.setBounds((3 * width) / 4 - 55, row - 24, 110, 24);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    if (button == &mLaunchInstallerButton)
    {
        // Either callback may be empty, and a press is then ignored.
        if (mOnLaunchInstaller)
            mOnLaunchInstaller();
    }
    else if (button == &mQuitButton)
    {
        if (mOnQuit)
            mOnQuit();
    }
}

} // namespace Updater
} // namespace Norvale
