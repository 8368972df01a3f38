/*
 * Checks string helpers, a lazily created singleton, timing units, the path the running program
 * reports for itself, resource naming, UTC date formatting and release-version recognition, each
 * against fixed expected values. Tokenize is a parameterized suite: each table row supplies its
 * own test name through the name generator, and PrintTo prints that name in failure messages. The
 * singleton test keeps static atomic counters across its steps, so its later expectations count on
 * the earlier create and destroy calls. One shared-object test starts this same test program again
 * through a relative path and runs only the other shared-object test, judging it by its exit
 * status and output.
 */
#include "basictools/CSingleton.h"
#include "basictools/CTiming.h"
#include "basictools/VersionNumber.h"
#include "basictools/resources.h"
#include "basictools/sharedobject.h"
#include "basictools/stlutils.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using Norvale::stlutils::replace_all;
using Norvale::stlutils::starts_with_nocase;
using Norvale::stlutils::tokenize;

namespace
{

TEST(ReplaceAll, ResumesAfterTheInsertedText)
{
    // Tracing "/x/././y": the first "/./" sits at index 2 and becomes "/", giving "/x/./y"; the
    // search resumes after the inserted "/", so the remaining "./y" no longer matches.
    EXPECT_EQ(replace_all("/a/./b/./c", "/./", "/"), "/a/b/c");
    // "/././" holds two overlapping occurrences: only the first is replaced.
    EXPECT_EQ(replace_all("/x/././y", "/./", "/"), "/x/./y");
    // A replacement that contains the search text terminates.
    EXPECT_EQ(replace_all("aXbX", "X", "XX"), "aXXbXX");
    EXPECT_EQ(replace_all("nothing here", "/./", "/"), "nothing here");
}

TEST(StartsWithNoCase, IgnoresTheCaseOfAsciiLettersOnly)
{
    EXPECT_TRUE(starts_with_nocase("HTTPS://host/", "https:/"));
    EXPECT_TRUE(starts_with_nocase("ftp.example", "FTP"));
    // An empty prefix matches any text.
    EXPECT_TRUE(starts_with_nocase("anything", ""));
    EXPECT_TRUE(starts_with_nocase("Bytes 0-1/2", "bytes "));
    // A prefix longer than the text never matches.
    EXPECT_FALSE(starts_with_nocase("http", "https"));
    // The prefix must match at the very start, not anywhere in the text.
    EXPECT_FALSE(starts_with_nocase("xhttp://", "http"));
    // Bytes outside ASCII are compared as they are.
    EXPECT_FALSE(starts_with_nocase("\xc3\x89t\xc3\xa9", "\xc3\xa9t"));
    // The non-ASCII bytes are identical in both strings here, and only the ASCII letter differs in
    // case, so this matches.
    EXPECT_TRUE(starts_with_nocase("\xc3\x89t\xc3\xa9", "\xc3\x89T"));
}

// When whole is false, delimiters is a set of single characters, any of which splits the text;
// when true, the delimiter string is matched as one unit and empty pieces count.
struct TokenizeCase
{
    const char* name;
    std::string text;
    std::string delimiters;
    bool whole;
    std::vector<std::string> expected;
};

// Prints only the row's name, so failure messages show which row failed.
void PrintTo(const TokenizeCase& c, std::ostream* out)
{
    *out << c.name;
}

class Tokenize : public ::testing::TestWithParam<TokenizeCase>
{
};

TEST_P(Tokenize, SplitsAsExpected)
{
    const TokenizeCase& c = GetParam();
    // The pre-filled "kept" entry shows that tokenize appends to the vector rather than clearing
    // it.
    std::vector<std::string> tokens{"kept"};
    tokenize(c.text, tokens, c.delimiters, c.whole);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(tokens, expected);
}

// With whole set, an empty piece between two delimiters or after the last one is kept, but one
// before the first is not: "::a::::b" gives a, "", b. Each row's name becomes its test name, so
// names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tokenize,
    ::testing::Values(TokenizeCase{"RepeatedDelimiterIsSkipped", "1..2", ".", false, {"1", "2"}},
                      TokenizeCase{"OuterDelimitersAreSkipped", ".5.", ".", false, {"5"}},
                      TokenizeCase{"EmptyTextGivesNothing", "", ".", false, {}},
                      TokenizeCase{"DottedVersion", "1.2.3", ".", false, {"1", "2", "3"}},
                      TokenizeCase{"AnyOfSeveralDelimiters", "a b,c", " ,", false, {"a", "b", "c"}},
                      TokenizeCase{"WholeDelimiterKeepsTrailingEmpty", "a::b::", "::", true, {"a", "b", ""}},
                      TokenizeCase{"WholeDelimiterKeepsInnerEmpty", "::a::::b", "::", true, {"a", "", "b"}},
                      TokenizeCase{"WholeDelimiterAbsent", "abc", "::", true, {"abc"}}),
    [](const ::testing::TestParamInfo<TokenizeCase>& info) { return std::string(info.param.name); });

struct Counted : CSingleton<Counted>
{
    Counted()
    {
        ++sConstructed;
        // The pause keeps construction slow, so that racing first calls overlap with it and a
        // second construction would show in the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Counted() override { ++sDestroyed; }
    static inline std::atomic<int> sConstructed{0};
    static inline std::atomic<int> sDestroyed{0};
};

TEST(CSingleton, ConcurrentFirstCallsCreateOneInstance)
{
    // Every thread spins until go is set, so all eight reach getInstance at about the same moment.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Each thread writes only its own slot; the joins happen before any slot is read.
    std::vector<Counted*> seen(8, nullptr);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [&, i]
            {
                while (!go.load())
                    std::this_thread::yield();
                seen[i] = Counted::getInstance();
            });
    go.store(true);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(Counted::sConstructed.load(), 1);
    for (Counted* instance : seen)
        EXPECT_EQ(instance, seen.front());

    Counted::destroyInstance();
    EXPECT_EQ(Counted::sDestroyed.load(), 1);
    // A never-created instance is created and destroyed again.
    Counted::destroyInstance();
    EXPECT_EQ(Counted::sConstructed.load(), 2);
    EXPECT_EQ(Counted::sDestroyed.load(), 2);
}

TEST(CTiming, UnitsAndDuration)
{
    // The second argument selects the unit: true reports milliseconds, false microseconds.
    Norvale::CTiming millis("m", true);
    Norvale::CTiming micros("u", false);
    EXPECT_EQ(millis.GetUnit(), "ms");
    EXPECT_EQ(micros.GetUnit(), "micros");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Only lower bounds are checked, since a sleep can run longer than asked.
    EXPECT_GE(millis.GetDuration(), 5);
    EXPECT_GE(micros.GetDuration(), 5000);
}

TEST(SharedObject, DyLibFullPathIsTheRunningProgram)
{
    const std::string path = Norvale::GetDyLibFullPath();
    EXPECT_TRUE(boost::filesystem::path(path).is_absolute()) << path;
    EXPECT_TRUE(boost::filesystem::equivalent(path, testsupport::BinaryDir() / "test_basictools")) << path;
    EXPECT_EQ(path.find("/./"), std::string::npos);
}

TEST(SharedObject, DyLibFullPathIsFullWhenTheProgramIsStartedByARelativePath)
{
    // The loader names the main program by its argv[0]; started so, the test
    // above sees a relative "./" path unless the full one is looked up.
    const boost::filesystem::path self = testsupport::BinaryDir() / "test_basictools";
    // The result is "./" followed by the program's path relative to the working directory.
    const boost::filesystem::path relative =
        "./" / boost::filesystem::relative(self, boost::filesystem::current_path());
    const testsupport::ProcessResult result = testsupport::RunProcess(
        {relative.string(), "--gtest_filter=SharedObject.DyLibFullPathIsTheRunningProgram"});
    EXPECT_EQ(result.exitStatus, 0) << relative << "\n" << result.out;
    // Requiring exactly one passed test also fails the check if the filter matched no test.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test."), std::string::npos) << result.out;
}

TEST(Resources, ProductNameIsTheModuleFileWithoutItsLastExtension)
{
    using Norvale::Resources;
    // The last path component is kept and its final extension removed: "libfoo.so.1" gives
    // "libfoo.so", and "/x/.hidden" gives an empty name because the whole name counts as the
    // extension.
    EXPECT_EQ(Resources::ProductNameFromModulePath("Updater"), "Updater");
    EXPECT_EQ(Resources::ProductNameFromModulePath("/Applications/Updater.app/Contents/MacOS/Updater"),
              "Updater");
    EXPECT_EQ(Resources::ProductNameFromModulePath("/usr/lib/libfoo.so.1"), "libfoo.so");
    EXPECT_EQ(Resources::ProductNameFromModulePath("/x/.hidden"), "");
    const Resources* resources = Resources::getInstance();
    EXPECT_EQ(resources->mProgramDataFolder, "/Library");
    EXPECT_EQ(resources->mProductName, "test_basictools");
    EXPECT_TRUE(resources->mResourcesFolder.empty());
}

TEST(UtcDate, IsTheDateAndTimeInUtcAsPeopleReadIt)
{
    // Seconds since the epoch are shown as zero-padded year-month-day and 24-hour time, followed
    // by "UTC".
    EXPECT_EQ(Norvale::stlutils::utc_date(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(Norvale::stlutils::utc_date(1797278848), "2026-12-14 20:07:28 UTC");
}

} // namespace

// What a signature may vouch for as a version: what the ordering reads as the
// very number the text spells, and nothing it reads otherwise or not at all.
TEST(IsReleaseVersion, Table)
{
    for (const char* version : {"1.0", "2.0.0", "1.2.3.4", "0.1", "65535.65535", "10.15.7"})
        EXPECT_TRUE(Norvale::VersionNumber::IsReleaseVersion(version)) << version;
    // Rejected: a single part, more than four parts, all zeros, a part above 65535, signs, empty
    // parts, surrounding whitespace, letters or a suffix.
    for (const char* version : {"", "2", "3.0-hotfix", "-1.0", "+2.0", "1.2.3.4.5", "0.0", "0.0.0.0",
                                "1.65536", "2..0", ".2.0", "2.0.", " 2.0", "2.0 ", "a.b", "1.0\n"})
        EXPECT_FALSE(Norvale::VersionNumber::IsReleaseVersion(version)) << version;
}
