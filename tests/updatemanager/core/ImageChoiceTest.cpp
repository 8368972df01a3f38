/*
 * Checks ImageChoice, which decides whether a product is updated from the release's full image or
 * from a delta that starts at the recorded installed version, and how install outcomes and
 * given-up deltas move it between states. Each table case feeds its events in order into a fresh
 * ImageChoice. It then compares the state, the recorded version, the reason, the last fallback
 * answer and the image picked from one shared release. Every install event also checks that
 * FallsBack only asks: it leaves the state as it was and gives the same answer that
 * TakeInstallOutcome then acts on.
 */
#include "updatemanager/src/ImageChoice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Norvale::UpdateManager;
using State = ImageChoice::State;

namespace
{

// A release 2.0.0 with its full image and one delta, from 1.0.0.
ProductDescription Release()
{
    ProductDescription description;
    description.sku = "SKU1";
    description.latestVersion = "2.0.0";
    description.downloadURL = "http://h/files/Product.dmg";
    description.installerSize = 1000;
    // The only delta starts at 1.0.0, so a recorded 1.0.0 picks it. A recorded 1.5.0 keeps the
    // kDelta state yet gets the full image, as the "a version without a delta" case expects.
    ReleaseImage delta;
    delta.from = "1.0.0";
    delta.downloadURL = "http://h/files/Product-2.0.0-from-1.0.0.dmg";
    delta.size = 10;
    description.deltas.push_back(delta);
    return description;
}

// One thing that happens to a product's choice.
struct Event
{
    enum Kind
    {
        kRecord,  // the helper's record names `text` (empty: none)
        kGiveUp,  // the delta cannot be used, for `text`
        kInstall, // an install ended with `status`, the helper's not-applicable reason `text`
    };
    Kind kind;
    std::string text;
    // Only Install sets a status; Record and GiveUp leave it at kUnknown, and the switch below
    // never reads it for them.
    UpdateStatus status = kUnknown;
};

Event Record(const std::string& version)
{
    return {Event::kRecord, version};
}
Event GiveUp(const std::string& reason)
{
    return {Event::kGiveUp, reason};
}
Event Install(UpdateStatus status, const std::string& notApplicable)
{
    return {Event::kInstall, notApplicable, status};
}

TEST(ImageChoice, TransitionsTable)
{
    const std::string kChanged = "opt/p/lib/a.so changed since it was installed";
    const std::string kNoFile = "its URL names no file";
    // Each case lists its events in order and the expected end. An empty from means the full image
    // is expected, and an empty reason means no delta was given up.
    const struct
    {
        const char* name;
        std::vector<Event> events;
        State state;
        std::string from;   // the chosen image's; empty: the full image
        std::string reason; // why the delta was given up
        // False for cases with no install event, since the loop starts it at false and only
        // install events change it.
        bool lastFallsBack; // what the last install event answered
    } cases[] = {
        {"nothing on record", {}, State::kFullImage, "", "", false},
        {"a version with a delta", {Record("1.0.0")}, State::kDelta, "1.0.0", "", false},
        {"a version without a delta", {Record("1.5.0")}, State::kDelta, "", "", false},
        {"a record that goes", {Record("1.0.0"), Record("")}, State::kFullImage, "", "", false},
        {"a record that comes late", {Record(""), Record("1.0.0")}, State::kDelta, "1.0.0", "", false},
        {"the delta found not applicable",
         {Record("1.0.0"), Install(kError, kChanged)},
         State::kDeltaNotApplicable,
         "",
         kChanged,
         true},
        {"the delta refused for another reason",
         {Record("1.0.0"), Install(kError, "")},
         State::kDelta,
         "1.0.0",
         "",
         false},
        {"the delta installed",
         {Record("1.0.0"), Install(kInstallComplete, "")},
         State::kDelta,
         "1.0.0",
         "",
         false},
        {"a reason without a failure",
         {Record("1.0.0"), Install(kInstallComplete, kChanged)},
         State::kDelta,
         "1.0.0",
         "",
         false},
        {"a full image said not to apply", {Install(kError, kChanged)}, State::kFullImage, "", "", false},
        {"a version without a delta said not to apply",
         {Record("1.5.0"), Install(kError, kChanged)},
         State::kDelta,
         "",
         "",
         false},
        {"the full image after the fallback fails too",
         {Record("1.0.0"), Install(kError, kChanged), Install(kError, "another reason")},
         State::kDeltaNotApplicable,
         "",
         kChanged,
         false},
        {"the record again after the fallback",
         {Record("1.0.0"), Install(kError, kChanged), Record("1.0.0")},
         State::kDeltaNotApplicable,
         "",
         kChanged,
         true},
        {"a delta whose URL names no file",
         {Record("1.0.0"), GiveUp(kNoFile)},
         State::kFullImageOnly,
         "",
         kNoFile,
         false},
        {"the record after the delta was given up",
         {Record("1.0.0"), GiveUp(kNoFile), Record("1.0.0")},
         State::kFullImageOnly,
         "",
         kNoFile,
         false},
        {"a refusal after the delta was given up",
         {Record("1.0.0"), GiveUp(kNoFile), Install(kError, kChanged)},
         State::kFullImageOnly,
         "",
         kNoFile,
         false},
        {"giving up after the fallback keeps the helper's reason",
         {Record("1.0.0"), Install(kError, kChanged), GiveUp(kNoFile)},
         State::kDeltaNotApplicable,
         "",
         kChanged,
         true},
    };

    const ProductDescription release = Release();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh choice per case, so one case's events never carry into the next; with no events
        // it stays at kFullImage.
        ImageChoice choice;
        std::string recorded;
        bool fallsBack = false;
        for (const Event& event : c.events)
        {
            switch (event.kind)
            {
            case Event::kRecord:
                choice.SetRecordedVersion(event.text);
                // The recorded version is expected back unchanged whatever came after, even once
                // the delta was found not applicable or given up.
                recorded = event.text;
                break;
            case Event::kGiveUp:
                choice.GiveUpDelta(event.text);
                break;
            case Event::kInstall:
            {
                // The question and the step that takes the outcome agree,
                // and asking changes nothing.
                const ImageChoice before = choice;
                const bool asked = choice.FallsBack(event.status, event.text, release);
                EXPECT_EQ(choice.GetState(), before.GetState());
                fallsBack = choice.TakeInstallOutcome(event.status, event.text, release);
                EXPECT_EQ(asked, fallsBack);
                // Only a fallback may change state and reason. A recorded 1.0.0 then kError with
                // kChanged moves kDelta to kDeltaNotApplicable with kChanged as the reason, while
                // kError with an empty reason changes nothing.
                if (!fallsBack)
                {
                    EXPECT_EQ(choice.GetState(), before.GetState());
                    EXPECT_EQ(choice.GetReason(), before.GetReason());
                }
                break;
            }
            }
        }
        EXPECT_EQ(choice.GetState(), c.state);
        EXPECT_EQ(choice.GetRecordedVersion(), recorded);
        EXPECT_EQ(choice.GetReason(), c.reason);
        EXPECT_EQ(fallsBack, c.lastFallsBack);
        const ReleaseImage image = choice.Image(release);
        EXPECT_EQ(image.from, c.from);
        // The URL must follow from from alone: empty means the release's own downloadURL, anything
        // else the single delta's URL, which Release puts at index 0.
        EXPECT_EQ(image.downloadURL, c.from.empty() ? release.downloadURL : release.deltas[0].downloadURL);
    }
}

} // namespace
