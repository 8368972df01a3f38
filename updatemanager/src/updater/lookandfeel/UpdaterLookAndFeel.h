#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Norvale
{
namespace Updater
{

// The updater's look: JUCE's third-generation look with flat, light-blue
// progress bars that carry a centred percentage. Installed as the default look
// and feel by the application; used on the message thread only.
class UpdaterLookAndFeel : public juce::LookAndFeel_V3
{
public:
    UpdaterLookAndFeel();

    // A progress outside 0..1 (the window's "nothing to show yet") is drawn as
    // an empty bar; the framework passes no text for it either.
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& text) override;
};

} // namespace Updater
} // namespace Norvale
