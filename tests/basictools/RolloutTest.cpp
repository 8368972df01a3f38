// The rollout member of a reply as the updater reads it, its percentage over
// time, and the machine's place: fixed by the SHA-256 of the id, the SKU and
// the version (the expected places were worked out with sha256sum).

#include "basictools/Rollout.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <string>

namespace
{

using Norvale::Rollout::MachinePlace;
using Norvale::Rollout::Parse;
using Norvale::Rollout::Rollout;

// Reads the "rollout" member of `{"rollout": <json>}`.
bool ParseMember(const std::string& json, Rollout& rollout, std::string& problem)
{
    // Wraps the value in an object so that read_json, which reads whole JSON documents, accepts
    // bare numbers and arrays too. read_json throws on malformed text, so every case here is
    // well-formed JSON.
    std::istringstream in("{\"rollout\": " + json + "}");
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    // A property tree keeps every scalar as text, so 30 and "30" reach Parse alike. This is why
    // the problems below quote values such as "101" and "true" in quotation marks.
    return Parse(tree.get_child("rollout"), rollout, problem);
}

TEST(Rollout, UsableMembersAreRead)
{
    // Each row holds the fields Parse must set. A percent-only member leaves scheduled false, and
    // a schedule leaves percent at the default of 100.
    const struct
    {
        const char* json;
        bool scheduled;
        int percent;
        long long start;
        // days and start are read as whole numbers. The last row, a start of 2^53 with the largest
        // allowed days (36500), must come back exact.
        long days;
    } cases[] = {
        {"{\"percent\": 0}", false, 0, 0, 0},
        {"{\"percent\": 100}", false, 100, 0, 0},
        {"{\"percent\": \"30\"}", false, 30, 0, 0},
        {"{\"start\": 1700000000, \"days\": 7}", true, 100, 1700000000, 7},
        {"{\"days\": 1, \"start\": 0}", true, 100, 0, 1},
        {"{\"start\": 9007199254740992, \"days\": 36500}", true, 100, 9007199254740992LL, 36500},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json);
        Rollout rollout;
        std::string problem;
        ASSERT_TRUE(ParseMember(c.json, rollout, problem)) << problem;
        EXPECT_EQ(rollout.scheduled, c.scheduled);
        EXPECT_EQ(rollout.percent, c.percent);
        EXPECT_EQ(rollout.start, c.start);
        EXPECT_EQ(rollout.days, c.days);
    }
}

TEST(Rollout, UnusableMembersAreRefusedWithWhatIsWrong)
{
    const struct
    {
        const char* json;
        const char* problem;
    } cases[] = {
        {"50", "\"rollout\" is not an object with \"percent\", or \"start\" and \"days\""},
        {"[50]", "\"rollout\" is not an object with \"percent\", or \"start\" and \"days\""},
        {"{}", "\"rollout\" is not an object with \"percent\", or \"start\" and \"days\""},
        {"{\"percent\": 101}", "the rollout's \"percent\" (\"101\") is not a whole number from 0 to 100"},
        {"{\"percent\": -1}", "the rollout's \"percent\" (\"-1\") is not a whole number from 0 to 100"},
        {"{\"percent\": 50.5}", "the rollout's \"percent\" (\"50.5\") is not a whole number from 0 to 100"},
        {"{\"percent\": true}", "the rollout's \"percent\" (\"true\") is not a whole number from 0 to 100"},
        {"{\"percent\": {\"a\": 1}}",
         "the rollout's \"percent\" (an object or an array) is not a whole number from 0 to 100"},
        {"{\"percent\": 50, \"days\": 3}", "\"rollout\" has both a \"percent\" and a schedule"},
        {"{\"percent\": 50, \"percent\": 60}", "\"rollout\" has \"percent\" twice"},
        {"{\"percnt\": 50}",
         "\"rollout\" has a member \"percnt\" besides \"percent\", \"start\" and \"days\""},
        {"{\"start\": 1700000000}", "the rollout's schedule needs both \"start\" and \"days\""},
        {"{\"days\": 3}", "the rollout's schedule needs both \"start\" and \"days\""},
        {"{\"start\": -5, \"days\": 3}",
         "the rollout's \"start\" (\"-5\") is not a whole number of seconds since 1970"},
        {"{\"start\": 1700000000, \"days\": -3}",
         "the rollout's \"days\" (\"-3\") is not a whole number from 1 to 36500"},
        {"{\"start\": 1700000000, \"days\": 0}",
         "the rollout's \"days\" (\"0\") is not a whole number from 1 to 36500"},
        {"{\"start\": 1700000000, \"days\": 36501}",
         "the rollout's \"days\" (\"36501\") is not a whole number from 1 to 36500"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json);
        Rollout rollout;
        // A value no valid member produces here. If it survives every refusal, Parse writes to the
        // output only after the whole member is accepted.
        rollout.percent = 42;
        std::string problem;
        EXPECT_FALSE(ParseMember(c.json, rollout, problem));
        EXPECT_EQ(problem, c.problem);
        // Each refused row has exactly one problem, and the text names the rule that is broken.
        // Duplicate names reach Parse because a property tree keeps both children.
        EXPECT_EQ(rollout.percent, 42) << "a refused member leaves the rollout as it was";
    }
}

TEST(Rollout, AScheduleGrowsLinearlyFromItsStartToAHundred)
{
    Rollout rollout;
    // A 10-day schedule lasts 864000 seconds, so each whole percent takes 8640 seconds and
    // PercentAt rounds down.
    rollout.scheduled = true;
    rollout.start = 1000000;
    rollout.days = 10;
    const std::time_t start = 1000000;
    EXPECT_EQ(rollout.PercentAt(start - 86400), 0);
    EXPECT_EQ(rollout.PercentAt(start), 0);
    // 8639 seconds is just under one percent (8639/8640 rounds down to 0). One second later, at
    // 8640, it reaches 1.
    EXPECT_EQ(rollout.PercentAt(start + 8639), 0);
    EXPECT_EQ(rollout.PercentAt(start + 8640), 1);
    EXPECT_EQ(rollout.PercentAt(start + 5 * 86400), 50);
    // One second before the end gives 863999 × 100 / 864000, which rounds down to 99. Only the end
    // itself reaches 100, and any later time stays at 100.
    EXPECT_EQ(rollout.PercentAt(start + 10 * 86400 - 1), 99);
    EXPECT_EQ(rollout.PercentAt(start + 10 * 86400), 100);
    EXPECT_EQ(rollout.PercentAt(start + 400 * 86400), 100);
    EXPECT_EQ(rollout.Json(), "{\"start\": 1000000, \"days\": 10}");
    // 1000000 seconds is 11 days and 49600 seconds after the epoch, which is 1970-01-12 13:46:40
    // UTC. Five days later the schedule is at 50 %.
    EXPECT_EQ(rollout.Text(start + 5 * 86400), "from 1970-01-12 13:46:40 UTC over 10 days, 50 % now");

    Rollout fixed;
    // Only percent is set, so scheduled stays false and PercentAt ignores the time: 30 at 0 and at
    // any other time.
    fixed.percent = 30;
    EXPECT_EQ(fixed.PercentAt(0), 30);
    EXPECT_EQ(fixed.PercentAt(start), 30);
    EXPECT_EQ(fixed.Json(), "{\"percent\": 30}");
    EXPECT_EQ(fixed.Text(start), "30 %");
    // A default Rollout behaves as no rollout at all: percent 100 and not scheduled, so every
    // machine takes the release.
    EXPECT_EQ(Rollout().PercentAt(start), 100) << "no rollout: every machine";
}

// Json must produce text that Parse accepts and reproduces exactly. percent 0 is included to show
// that a zero is written and read back, not dropped as absent.
TEST(Rollout, WhatPublishWritesReadsBackTheSame)
{
    Rollout scheduled;
    scheduled.scheduled = true;
    scheduled.start = 1765000000;
    scheduled.days = 14;
    Rollout fixed;
    fixed.percent = 0;
    for (const Rollout& written : {scheduled, fixed})
    {
        Rollout read;
        std::string problem;
        ASSERT_TRUE(ParseMember(written.Json(), read, problem)) << problem;
        EXPECT_EQ(read.Json(), written.Json());
    }
}

TEST(MachinePlace, IsTheHashOfTheIdTheSkuAndTheVersionReducedToAHundred)
{
    // sha256("machine-a\nDEMO\n2.0.0") starts 8d0ebf10b83b499d, which is 25 modulo 100.
    EXPECT_EQ(MachinePlace("machine-a", "DEMO", "2.0.0"), 25);
    // Another release draws another place for the same machine.
    EXPECT_EQ(MachinePlace("machine-a", "DEMO", "2.0.1"), 85);
    EXPECT_EQ(MachinePlace("machine-b", "DEMO", "2.0.0"), 45);
    // A 32-character id and another SKU show that the place depends on all three inputs, not just
    // on the id.
    EXPECT_EQ(MachinePlace("0123456789abcdef0123456789abcdef", "ROLLOUT", "1.0.0"), 56);
}

TEST(MachinePlace, SpreadsMachinesOverEveryPlace)
{
    // 10000 distinct ids for one release, tallied by place.
    int counts[100] = {};
    for (int machine = 0; machine < 10000; ++machine)
    {
        const int place = MachinePlace("machine-" + std::to_string(machine), "DEMO", "2.0.0");
        // The range is asserted before counts is indexed, so a place outside 0..99 stops the test
        // instead of writing past the array.
        ASSERT_GE(place, 0);
        ASSERT_LT(place, 100);
        ++counts[place];
    }
    // 100 a place on average; a fair hash keeps every place well within 50..150.
    for (int place = 0; place < 100; ++place)
    {
        EXPECT_GT(counts[place], 50) << place;
        EXPECT_LT(counts[place], 150) << place;
    }
}

} // namespace
