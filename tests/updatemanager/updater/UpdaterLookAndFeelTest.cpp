// Pixel tests of the updater's progress bar: a real juce::ProgressBar painted
// into an image with the updater's look and feel. No display is needed.

#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>

namespace
{

using Norvale::Updater::UpdaterLookAndFeel;

const juce::uint32 kLightBlue = 0xFFADD8E6;
const juce::uint32 kBarBackground = 0xFFEEEEEE;

struct Box
{
    int left = std::numeric_limits<int>::max();
    int top = std::numeric_limits<int>::max();
    int right = -1;
    int bottom = -1;
    bool Empty() const { return right < 0; }
    int Height() const { return bottom - top + 1; }
    int Width() const { return right - left + 1; }
    void Add(int x, int y)
    {
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x);
        bottom = std::max(bottom, y);
    }
};

// Pixels that are neither the bar's background nor its fill: the text.
Box TextBox(const juce::Image& image)
{
    Box box;
    for (int y = 0; y < image.getHeight(); ++y)
    {
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const juce::uint32 argb = image.getPixelAt(x, y).getARGB();
            if (argb != kLightBlue && argb != kBarBackground)
                box.Add(x, y);
        }
    }
    return box;
}

class UpdaterLookAndFeelTest : public ::testing::Test
{
protected:
    // Paints a bar bound to `progress` as the updater's window would see it
    // after the bar's own refresh timer has picked the value up.
    juce::Image PaintBar(double progress, int width, int height)
    {
        double value = progress;
        juce::ProgressBar bar(value);
        bar.setLookAndFeel(&mLookAndFeel);
        bar.setSize(width, height);
        // The bar copies the bound value on its own refresh timer, a private
        // base; a C-style cast may name that base, so one refresh runs here.
        ((juce::Timer&)bar).timerCallback();

        juce::Image image(juce::Image::ARGB, width, height, true);
        {
            juce::Graphics g(image);
            bar.paintEntireComponent(g, true);
        }
        bar.setLookAndFeel(nullptr);
        return image;
    }

    juce::ScopedJuceInitialiser_GUI mJuce;
    UpdaterLookAndFeel mLookAndFeel;
};

struct BarCase
{
    const char* name;
    double progress;
    int width;
    int height;
    int filled;                  // columns in the fill colour
    std::optional<bool> hasText; // unset where the bar is too small to judge
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BarCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdaterLookAndFeelBarTest : public UpdaterLookAndFeelTest, public ::testing::WithParamInterface<BarCase>
{
};

TEST_P(UpdaterLookAndFeelBarTest, FillsTheFractionAndDrawsTextOnlyForAFraction)
{
    const BarCase& c = GetParam();
    const juce::Image image = PaintBar(c.progress, c.width, c.height);

    // The top and bottom rows are clear of the centred text (font 0.6 x height).
    for (int y : {0, c.height - 1})
    {
        for (int x = 0; x < c.width; ++x)
        {
            const juce::uint32 expected = x < c.filled ? kLightBlue : kBarBackground;
            ASSERT_EQ(image.getPixelAt(x, y).getARGB(), expected) << "pixel " << x << "," << y;
        }
    }

    if (c.hasText.has_value())
    {
        EXPECT_EQ(!TextBox(image).Empty(), *c.hasText);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bars, UpdaterLookAndFeelBarTest,
    ::testing::Values(BarCase{"half", 0.5, 280, 30, 140, true}, BarCase{"zero", 0.0, 280, 30, 0, true},
                      BarCase{"full", 1.0, 280, 30, 280, true},
                      BarCase{"fractionDropped", 0.999, 280, 30, 279, true},
                      BarCase{"aboveOne", 1.5, 280, 30, 280, false},
                      BarCase{"negative", -1.0, 280, 30, 0, false},
                      BarCase{"nan", std::numeric_limits<double>::quiet_NaN(), 280, 30, 0, false},
                      BarCase{"threeWide", 0.5, 3, 10, 1, std::nullopt}),
    [](const ::testing::TestParamInfo<BarCase>& info) { return std::string(info.param.name); });

TEST_F(UpdaterLookAndFeelTest, NoValueLeavesAPlainBackground)
{
    // The window's "nothing to show yet": no fill, no text, nothing else.
    const juce::Image image = PaintBar(-1.0, 280, 30);
    for (int y = 0; y < 30; ++y)
    {
        for (int x = 0; x < 280; ++x)
            ASSERT_EQ(image.getPixelAt(x, y).getARGB(), kBarBackground) << "pixel " << x << "," << y;
    }
}

TEST_F(UpdaterLookAndFeelTest, PercentageIsCentredInAContrastingColourAt60PercentOfTheHeight)
{
    const juce::Image image = PaintBar(0.5, 280, 30);
    const Box text = TextBox(image);
    ASSERT_FALSE(text.Empty());
    EXPECT_NEAR((text.left + text.right) / 2.0, 140.0, 2.0);
    EXPECT_NEAR((text.top + text.bottom) / 2.0, 15.0, 2.0);

    const juce::Colour ink =
        juce::Colour::contrasting(juce::Colour(kBarBackground), juce::Colour(kLightBlue));
    int inked = 0;
    for (int y = 0; y < 30; ++y)
    {
        for (int x = 0; x < 280; ++x)
            inked += image.getPixelAt(x, y) == ink ? 1 : 0;
    }
    EXPECT_GT(inked, 0);

    // The same text drawn plainly with a font of height 18 (0.6 x 30) covers
    // the same rows and columns; height 15 would not.
    auto reference = [](float fontHeight)
    {
        juce::Image plain(juce::Image::ARGB, 280, 30, true);
        juce::Graphics g(plain);
        g.fillAll(juce::Colour(kBarBackground));
        g.setColour(juce::Colours::black);
        g.setFont(fontHeight);
        g.drawText("50%", 0, 0, 280, 30, juce::Justification::centred, false);
        return TextBox(plain);
    };
    const Box at18 = reference(18.0f);
    const Box at15 = reference(15.0f);
    ASSERT_NE(at18.Height(), at15.Height());
    EXPECT_EQ(text.Height(), at18.Height());
    EXPECT_EQ(text.Width(), at18.Width());
}

TEST_F(UpdaterLookAndFeelTest, OnlyProgressBarsChange)
{
    juce::LookAndFeel_V3 plain;
    EXPECT_EQ(mLookAndFeel.findColour(juce::ProgressBar::foregroundColourId).getARGB(), kLightBlue);
    EXPECT_EQ(mLookAndFeel.findColour(juce::ProgressBar::backgroundColourId).getARGB(), kBarBackground);
    EXPECT_EQ(mLookAndFeel.findColour(juce::TextButton::buttonColourId),
              plain.findColour(juce::TextButton::buttonColourId));
    EXPECT_EQ(mLookAndFeel.findColour(juce::Label::textColourId),
              plain.findColour(juce::Label::textColourId));
}

} // namespace
