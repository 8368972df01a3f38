/*
 * Draws the updater's progress bars as a background fill, then a foreground fill whose width
 * follows the progress clamped to 0..1, then any text centred over both in a colour that contrasts
 * with them.
 */
#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

namespace Norvale
{
namespace Updater
{

UpdaterLookAndFeel::UpdaterLookAndFeel() : juce::LookAndFeel_V3()
{
    setColour(juce::ProgressBar::foregroundColourId, juce::Colours::lightblue);
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                         double progress, const juce::String& text)
{
    const juce::Colour background = bar.findColour(juce::ProgressBar::backgroundColourId);
    const juce::Colour foreground = bar.findColour(juce::ProgressBar::foregroundColourId);

    g.fillAll(background);

    if (progress > 1.0)
        progress = 1.0;
    // Written as "not above 0" so that a NaN also ends up as an empty bar.
    if (!(progress > 0.0))
        progress = 0.0;

    g.setColour(foreground);
    // With width 200 and progress 0.37 the fill is 74 pixels; the cast truncates, so progress
    // 0.999 on that width gives 199 and only 1.0 fills the bar.
    g.fillRect(0, 0, static_cast<int>(width * progress), height);

    if (text.isNotEmpty())
    {
        g.setColour(juce::Colour::contrasting(background, foreground));
        // The font is 60 % of the bar's height, so a 20-pixel bar gets 12-point text.
        g.setFont(static_cast<float>(height) * 0.6f);
        g.drawText(text, 0, 0, width, height, juce::Justification::centred, false);
    }
}

} // namespace Updater
} // namespace Norvale
