// The machine's id as the rollout reads it (the platform's files replaced in
// code) and the decision it leads to for a release.

#include "updatemanager/src/RolloutPlace.h"

#include "basictools/Rollout.h"
#include "basictools/platform/Platform.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

namespace
{

namespace fs = boost::filesystem;
using Norvale::UpdateManager::DecideRollout;
using Norvale::UpdateManager::MachineId;
using Norvale::UpdateManager::ProductDescription;
using Norvale::UpdateManager::RolloutDecision;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Each test points the platform's machine id files and the user state folder into its own
// temporary folder, so the rollout never reads the real machine.
class RolloutPlace : public ::testing::Test
{
protected:
    // Replaces the list of files that are read in order for the id. The state folder is where the
    // updater writes a fallback id when none of those files gives one.
    void Use(const std::vector<std::string>& idFiles)
    {
        mFacts.Change(
            [&](Norvale::Platform::Facts& facts)
            {
                facts.machineIdFiles = idFiles;
                facts.userStateDir = (mDir / "state" / "updater").string();
            });
    }

    // Declared before mFacts, so it is destroyed after it and the folder outlives the changed
    // facts.
    testsupport::TempDir mDir;
    testsupport::ScopedPlatformFacts mFacts;
};

TEST_F(RolloutPlace, TheFirstFileThatHoldsAnIdGivesIt)
{
    const std::string system = (mDir / "machine-id").string();
    const std::string dbus = (mDir / "dbus-machine-id").string();
    Use({system, dbus});
    // Only the second file exists yet, and the expectation shows that surrounding spaces and the
    // newline are trimmed from the id.
    WriteFile(dbus, "  d-bus-id \n");
    EXPECT_EQ(MachineId(), "d-bus-id") << "a missing first file";
    WriteFile(system, "\n");
    EXPECT_EQ(MachineId(), "d-bus-id") << "an empty first file";
    WriteFile(system, "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(MachineId(), "0123456789abcdef0123456789abcdef");
    // An id found in a platform file means no state folder is created.
    EXPECT_FALSE(fs::exists(mDir / "state")) << "the updater keeps no id of its own then";
}

TEST_F(RolloutPlace, WithoutAnIdTheUpdaterKeepsARandomOneOfItsOwn)
{
    Use({(mDir / "machine-id").string()});
    const std::string first = MachineId();
    EXPECT_EQ(first.size(), 36u) << first;
    EXPECT_EQ(ReadFile(mDir / "state" / "updater" / "machine-id"), first + "\n");
    EXPECT_EQ(MachineId(), first) << "the same id on every run";
    std::vector<std::string> names;
    // Lists the folder to check that writing the id leaves no other file behind.
    for (fs::directory_iterator it(mDir / "state" / "updater"), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"machine-id"}) << "nothing left of writing it";
}

TEST_F(RolloutPlace, OnlyAPlaceBelowThePercentageTakesTheRelease)
{
    const std::string idFile = (mDir / "machine-id").string();
    Use({idFile});
    // sha256("0123456789abcdef0123456789abcdef\nROLLOUT\n1.0.0") gives the place 56.
    WriteFile(idFile, "0123456789abcdef0123456789abcdef\n");
    ProductDescription description;
    description.sku = "ROLLOUT";
    description.latestVersion = "1.0.0";
    const RolloutDecision everybody = DecideRollout(description, 0);
    EXPECT_TRUE(everybody.takes) << "no rollout";
    EXPECT_EQ(everybody.percent, 100);

    const struct
    {
        int percent;
        bool takes;
    } cases[] = {{0, false}, {56, false}, {57, true}, {100, true}};
    for (const auto& c : cases)
    {
        Norvale::Rollout::Rollout rollout;
        rollout.percent = c.percent;
        description.rollout = rollout;
        const RolloutDecision decision = DecideRollout(description, 0);
        EXPECT_EQ(decision.takes, c.takes) << c.percent;
        EXPECT_EQ(decision.place, 56);
        EXPECT_EQ(decision.percent, c.percent);
    }

    // Half-way through a schedule of ten days: 50 %.
    Norvale::Rollout::Rollout schedule;
    schedule.scheduled = true;
    schedule.start = 1000000;
    schedule.days = 10;
    description.rollout = schedule;
    // Five days into a ten-day schedule that starts at 1000000 gives 50 percent, which is not
    // enough for place 56. At ten days the release is taken.
    const RolloutDecision halfWay = DecideRollout(description, 1000000 + 5 * 86400);
    EXPECT_EQ(halfWay.percent, 50);
    EXPECT_FALSE(halfWay.takes);
    EXPECT_TRUE(DecideRollout(description, 1000000 + 10 * 86400).takes);
}

} // namespace
