// The updater panel as a component tree: layout, display states and buttons.
// Runs without a display; button clicks go through JUCE's message queue.

#include "updatemanager/src/updater/UpdaterPanel.h"
#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

namespace juce
{
// JUCE's own message pump (juce_linux_Messaging.cpp); modal loops are off in
// this build, so the tests pump with it directly.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace
{

using Norvale::Updater::UpdaterLookAndFeel;
using Norvale::Updater::UpdaterPanel;

class UpdaterPanelTest : public ::testing::Test
{
protected:
    UpdaterPanelTest()
        : mPanel(
              "main", [this] { ++mLaunches; }, [this] { ++mQuits; })
    {
        mPanel.setLookAndFeel(&mLookAndFeel);
    }

    ~UpdaterPanelTest() override { mPanel.setLookAndFeel(nullptr); }

    template <class T> static T* Find(juce::Component& parent, const juce::String& text = {})
    {
        for (juce::Component* child : parent.getChildren())
            if (auto* found = dynamic_cast<T*>(child))
            {
                if (text.isEmpty())
                    return found;
                if (auto* button = dynamic_cast<juce::Button*>(child);
                    button && button->getButtonText() == text)
                    return found;
            }
        return nullptr;
    }

    juce::Label& Message() { return *Find<juce::Label>(mPanel); }
    juce::ProgressBar& Bar() { return *Find<juce::ProgressBar>(mPanel); }
    juce::TextButton& LaunchButton() { return *Find<juce::TextButton>(mPanel, "Launch Installer"); }
    juce::TextButton& QuitButton() { return *Find<juce::TextButton>(mPanel, "Quit"); }

    // The progress the bar shows, read back from its painted fill after one
    // refresh of the bar (its timer is a private base; a C-style cast may
    // name it).
    double BarValue()
    {
        mPanel.setBounds(0, 0, 300, 100);
        juce::ProgressBar& bar = Bar();
        ((juce::Timer&)bar).timerCallback();
        juce::Image image(juce::Image::ARGB, bar.getWidth(), bar.getHeight(), true);
        {
            juce::Graphics g(image);
            bar.paintEntireComponent(g, true);
        }
        int filled = 0;
        while (filled < image.getWidth() && image.getPixelAt(filled, 0).getARGB() == 0xFFADD8E6)
            ++filled;
        return static_cast<double>(filled) / image.getWidth();
    }

    static void Pump()
    {
        while (juce::dispatchNextMessageOnSystemQueue(true))
        {
        }
    }

    juce::ScopedJuceInitialiser_GUI mJuce;
    UpdaterLookAndFeel mLookAndFeel;
    int mLaunches = 0;
    int mQuits = 0;
    UpdaterPanel mPanel;
};

TEST_F(UpdaterPanelTest, StartsWithAnEmptyMessageAnEmptyBarAndNoButtons)
{
    ASSERT_EQ(mPanel.getNumChildComponents(), 4);
    ASSERT_NE(Find<juce::Label>(mPanel), nullptr);
    ASSERT_NE(Find<juce::ProgressBar>(mPanel), nullptr);
    ASSERT_NE(Find<juce::TextButton>(mPanel, "Launch Installer"), nullptr);
    ASSERT_NE(Find<juce::TextButton>(mPanel, "Quit"), nullptr);

    EXPECT_EQ(mPanel.getName(), "main");
    EXPECT_EQ(Message().getName(), "message");
    EXPECT_TRUE(Message().getText().isEmpty());
    EXPECT_EQ(Message().getJustificationType(), juce::Justification(juce::Justification::centred));
    EXPECT_TRUE(Message().isVisible());
    EXPECT_TRUE(Bar().isVisible());
    EXPECT_EQ(BarValue(), 0.0);
    EXPECT_FALSE(LaunchButton().isVisible());
    EXPECT_FALSE(QuitButton().isVisible());
}

struct LayoutCase
{
    int width;
    int height;
    juce::Rectangle<int> label, bar, launch, quit;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.width << "x" << c.height;
}

class UpdaterPanelLayoutTest : public UpdaterPanelTest, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(UpdaterPanelLayoutTest, PlacesEveryChild)
{
    const LayoutCase& c = GetParam();
    mPanel.setBounds(0, 0, c.width, c.height);
    EXPECT_EQ(Message().getBounds(), c.label);
    EXPECT_EQ(Bar().getBounds(), c.bar);
    EXPECT_EQ(LaunchButton().getBounds(), c.launch);
    EXPECT_EQ(QuitButton().getBounds(), c.quit);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, UpdaterPanelLayoutTest,
    ::testing::Values(
        // The window's panel; the buttons overlap the bar, which they replace.
        LayoutCase{300, 100, {0, 0, 300, 50}, {10, 45, 280, 30}, {20, 51, 110, 24}, {170, 51, 110, 24}},
        // A low panel: the bar is half the height, the buttons stick out above it.
        LayoutCase{300, 40, {0, 0, 300, 20}, {10, 10, 280, 20}, {20, 6, 110, 24}, {170, 6, 110, 24}},
        // Odd sizes: every division drops its remainder.
        LayoutCase{201, 57, {0, 0, 201, 28}, {10, 14, 181, 28}, {-5, 18, 110, 24}, {95, 18, 110, 24}}));

TEST_F(UpdaterPanelTest, MessageAndProgressReachTheirWidgets)
{
    mPanel.SetMessage("Downloading latest version...");
    EXPECT_EQ(Message().getText(), "Downloading latest version...");
    mPanel.SetMessage("T\xC3\xA9l\xC3\xA9"
                      "chargement");
    EXPECT_EQ(Message().getText(), juce::String(juce::CharPointer_UTF8("T\xC3\xA9l\xC3\xA9"
                                                                       "chargement")));

    mPanel.SetProgress(0.25);
    EXPECT_EQ(BarValue(), 0.25);
    mPanel.SetProgress(1.0);
    EXPECT_EQ(BarValue(), 1.0);
    // The window's "no value yet": an empty bar.
    mPanel.SetProgress(-1.0);
    EXPECT_EQ(BarValue(), 0.0);
}

TEST_F(UpdaterPanelTest, ManualInstallSwapsTheBarForTheButtons)
{
    for (int i = 0; i < 2; ++i)
    {
        mPanel.ShowManualInstall(true);
        EXPECT_FALSE(Bar().isVisible());
        EXPECT_TRUE(LaunchButton().isVisible());
        EXPECT_TRUE(QuitButton().isVisible());
        EXPECT_TRUE(Message().isVisible());
    }
    mPanel.ShowManualInstall(false);
    EXPECT_TRUE(Bar().isVisible());
    EXPECT_FALSE(LaunchButton().isVisible());
    EXPECT_FALSE(QuitButton().isVisible());
    EXPECT_TRUE(Message().isVisible());
}

TEST_F(UpdaterPanelTest, EachButtonRunsItsOwnAction)
{
    mPanel.ShowManualInstall(true);
    LaunchButton().triggerClick();
    Pump();
    EXPECT_EQ(mLaunches, 1);
    EXPECT_EQ(mQuits, 0);

    QuitButton().triggerClick();
    QuitButton().triggerClick();
    Pump();
    EXPECT_EQ(mLaunches, 1);
    EXPECT_EQ(mQuits, 2);
}

TEST_F(UpdaterPanelTest, AButtonWithoutActionDoesNothing)
{
    UpdaterPanel panel("main", {}, {});
    panel.ShowManualInstall(true);
    Find<juce::TextButton>(panel, "Launch Installer")->triggerClick();
    Find<juce::TextButton>(panel, "Quit")->triggerClick();
    EXPECT_NO_THROW(Pump());
    EXPECT_EQ(mLaunches + mQuits, 0);

    // A click on something that is not one of its buttons is ignored too.
    juce::TextButton stranger("Quit");
    EXPECT_NO_THROW(mPanel.buttonClicked(&stranger));
    EXPECT_EQ(mLaunches + mQuits, 0);
}

// The reason for a failure: a second, smaller line under the bar or the
// buttons, in the message's colour; the message itself stays as it was set.
TEST_F(UpdaterPanelTest, TheDetailIsDrawnBelowTheBarAndTheButtons)
{
    mPanel.setBounds(0, 0, 300, 100);
    mPanel.SetMessage("Update failed.");
    // Ink in the strip under the bar (rows 75 to 99), on the window's grey.
    auto inkBelowBar = [this](const char* file)
    {
        juce::Image image(juce::Image::ARGB, 300, 100, true);
        {
            juce::Graphics g(image);
            g.fillAll(juce::Colours::lightgrey);
            mPanel.paintEntireComponent(g, true);
        }
        if (const char* dir = std::getenv("UPDATER_SCREENSHOT_DIR"); dir != nullptr && dir[0] != '\0' && file)
        {
            juce::File png = juce::File(dir).getChildFile(file);
            png.deleteFile();
            juce::FileOutputStream out(png);
            EXPECT_TRUE(out.openedOk() && juce::PNGImageFormat().writeImageToStream(image, out)) << file;
        }
        int ink = 0;
        for (int y = 76; y < 100; ++y)
            for (int x = 0; x < 300; ++x)
                ink += image.getPixelAt(x, y) != juce::Colour(juce::Colours::lightgrey) ? 1 : 0;
        return ink;
    };
    EXPECT_EQ(mPanel.GetDetail(), "");
    EXPECT_EQ(inkBelowBar(nullptr), 0);

    mPanel.SetDetail("The download did not match its checksum.");
    EXPECT_EQ(mPanel.GetDetail(), "The download did not match its checksum.");
    EXPECT_EQ(Message().getText(), "Update failed.");
    EXPECT_GT(inkBelowBar("panel-update-failed-reason.png"), 50);

    mPanel.SetMessage("Install failed.");
    mPanel.ShowManualInstall(true);
    mPanel.SetDetail("The update service is not running.");
    EXPECT_EQ(Message().getText(), "Install failed.");
    EXPECT_GT(inkBelowBar("panel-install-failed-reason.png"), 50);
    // The detail goes with the failure: nothing is drawn for an empty one.
    mPanel.SetDetail("");
    EXPECT_EQ(inkBelowBar(nullptr), 0);
}

} // namespace
