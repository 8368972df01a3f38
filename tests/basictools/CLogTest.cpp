/*
 * Checks the logger through its singleton: the column layout of a formatted line, which levels
 * each tag lets through, how arguments such as paths are rendered, what stopping and destroying
 * the engine print, and where lines go once a log file is set. Most tests capture standard output
 * around calls to Log() and search it for exact line endings. Every test shares one engine, so
 * tests that depend on a tag's initial level use tag names no other test touches. The last test
 * destroys and recreates the singleton so later tests see the default level and no file.
 */
#include "basictools/logger/CLog.h"
#include "basictools/sharedobject.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <regex>

namespace
{

// One row of the width table: the tag and level handed to getLogMsg, and the exact text expected
// in the tag and level columns, trailing spaces included.
struct LineCase
{
    const char* tag;
    ELogLevel level;
    const char* expectedTagColumn;
    const char* expectedLevelColumn;
};

// Lets gtest name a failing case by its tag alone rather than dumping the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* out)
{
    *out << c.tag;
}

class CLogLineFormat : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(CLogLineFormat, ColumnsAreLeftJustifiedToTheirMinimumWidths)
{
    const LineCase& c = GetParam();
    std::stringstream message;
    message << "the message";
    // The debug case expects a full line too, although a fresh tag drops debug in buildLog, so
    // this formatting does not depend on the tag's level.
    const std::string line = Log()->getLogMsg(c.tag, c.level, message);

    std::smatch match;
    // Captures the time, thread, tag and level columns between " | " separators: time is digits
    // padded with spaces, the thread is a lowercase hex pointer, and the line ends in exactly one
    // newline.
    const std::regex shape(R"(^\[LOG\] (\d+ *) \| (0x[0-9a-f]+ *) \| (.*) \| (.*) \| the message\n$)");
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    const std::string time = match[1];
    // Time is at least 6 wide and padded only up to 6, so "42    " and "1234567" pass while
    // "1234567 " fails.
    EXPECT_GE(time.size(), 6u) << line;
    EXPECT_TRUE(time.size() == 6 || time.back() != ' ') << "time column padded beyond 6: " << line;
    EXPECT_EQ(match[3].str(), c.expectedTagColumn);
    EXPECT_EQ(match[4].str(), c.expectedLevelColumn);
}

// Tags shorter than 15 are padded to 15 ("web" gets 12 spaces, "update_manager" one); a longer tag
// is kept whole. Levels pad to 6, so "error" gets one space and "warning" (7) none.
INSTANTIATE_TEST_SUITE_P(Widths, CLogLineFormat,
                         ::testing::Values(LineCase{"web", kLogError, "web            ", "error "},
                                           LineCase{"update_manager", kLogInfo, "update_manager ", "info  "},
                                           LineCase{"a_tag_longer_than_fifteen", kLogWarning,
                                                    "a_tag_longer_than_fifteen", "warning"},
                                           LineCase{"download", kLogDebug, "download       ", "debug "}),
                         [](const ::testing::TestParamInfo<LineCase>& info)
                         { return std::string(info.param.tag); });

TEST(CLog, ALoggedLineReachesAFileWhileTheProcessStillRuns)
{
    // Standard output to a file is block-buffered: unless the writer flushes,
    // the line would wait in the buffer and die with a killed process.
    testsupport::ChildProcess child({(testsupport::BinaryDir() / "updater_log_then_wait").string()});
    ASSERT_TRUE(child.Started()) << child.Err();
    // Gives the helper program up to 30 seconds to write its warning line before giving up.
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return child.Out().find("| warning | the last line before the end\n") != std::string::npos; },
        std::chrono::seconds(30)))
        << child.Out();
    // The child must still be running when the line shows up, proving it came from a flush and not
    // from the process exiting.
    EXPECT_TRUE(child.Running());
    child.Kill();
}

TEST(CLog, ThreadColumnIsTheCallingThreadAsAPointer)
{
    std::stringstream message;
    const std::string here = Log()->getLogMsg("web", kLogError, message);
    std::string there;
    // The same line formatted on a second thread must show another value in the thread column, so
    // the value follows the calling thread.
    std::thread([&] { there = Log()->getLogMsg("web", kLogError, message); }).join();
    const std::regex threadColumn(R"(^\[LOG\] \d+ *\| (0x[0-9a-f]+))");
    std::smatch a;
    std::smatch b;
    ASSERT_TRUE(std::regex_search(here, a, threadColumn));
    ASSERT_TRUE(std::regex_search(there, b, threadColumn));
    EXPECT_NE(a[1].str(), b[1].str());
}

TEST(CLog, NewTagsStartAtWarning)
{
    testsupport::StdoutCapture capture;
    // A tag never configured starts at warning: debug, info and notice are dropped.
    Log()->buildLog("fresh_tag_1", kLogDebug, "dropped debug");
    Log()->buildLog("fresh_tag_1", kLogInfo, "dropped info");
    Log()->buildLog("fresh_tag_1", kLogNotice, "dropped notice");
    // buildLog joins all its arguments, so a number, a char and a std::string come out together as
    // "kept 42 warning".
    Log()->buildLog("fresh_tag_1", kLogWarning, "kept ", 42, ' ', std::string("warning"));
    Log()->buildLog("fresh_tag_1", kLogError, "kept error");
    const std::string out = capture.Stop();

    EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
    EXPECT_NE(out.find("| warning | kept 42 warning\n"), std::string::npos) << out;
    // "error" is padded to the 6-wide level column, hence two spaces before the bar.
    EXPECT_NE(out.find("| error  | kept error\n"), std::string::npos) << out;

    // isLogEnabled shows the same threshold for another unseen tag, and setLogLevel lowers it for
    // that tag alone.
    EXPECT_FALSE(Log()->isLogEnabled("fresh_tag_2", kLogNotice));
    EXPECT_TRUE(Log()->isLogEnabled("fresh_tag_2", kLogWarning));
    Log()->setLogLevel("fresh_tag_2", kLogDebug);
    EXPECT_TRUE(Log()->isLogEnabled("fresh_tag_2", kLogDebug));
}

TEST(CLog, PathsAreWrittenInQuotedFormWithAmpersandEscapes)
{
    testsupport::StdoutCapture capture;
    // boost::filesystem's stream output wraps the path in quotes with & as the escape character,
    // so the quote becomes &" and the ampersand becomes &&.
    Log()->buildLog("paths", kLogError, "file ", boost::filesystem::path("/tmp/a\"b&c.dmg"), " end");
    const std::string out = capture.Stop();
    EXPECT_NE(out.find("| file \"/tmp/a&\"b&&c.dmg\" end\n"), std::string::npos) << out;
}

TEST(CLog, StopNoticesAppearOnceAndASecondDestroyStartsAFreshEngine)
{
    // Creates the engine before capturing so its start notices are not part of the expected text.
    CSingleton<CLog>::getInstance();
    testsupport::StdoutCapture capture;
    Log()->StopWorkingThread();
    // A second stop prints nothing, and the first destroy afterwards prints only the destruction
    // line, not the stop pair again.
    Log()->StopWorkingThread();
    CSingleton<CLog>::destroyInstance();
    // With no engine left, this call builds a new one (initialization, START THREAD) and then
    // tears it down, printing the stop pair and destruction once more.
    CSingleton<CLog>::destroyInstance();
    const std::string out = capture.Stop();

    // Each notice names the library path, so the expected text is built from it.
    const std::string name = Norvale::GetDyLibFullPath();
    const std::string firstEngine =
        "LOG - STOP THREAD asked " + name + "\nLOG FLUSH DONE " + name + "\n#### Log engine destruction.\n";
    const std::string secondEngine =
        "#### Log engine initialization.\nLOG - START THREAD " + name + "\n" + firstEngine;
    EXPECT_EQ(out, firstEngine + secondEngine);
}

// A program's chosen level reaches every tag, seen or new; its log file gets
// the same lines after what it held, and is never opened through a link.
TEST(CLog, TheDefaultLevelAndTheLogFile)
{
    testsupport::TempDir dir;
    const boost::filesystem::path file = dir.Path() / "run.log";
    const boost::filesystem::path link = dir.Path() / "link.log";
    testsupport::WriteFile(file, "an earlier run\n");
    // The link points at the real file; setLogFile must refuse it and explain why in problem.
    boost::filesystem::create_symlink(file, link);
    {
        testsupport::StdoutCapture capture;
        // Logged before any file is set, so it reaches standard output only and marks where the
        // file's new content must begin.
        Log()->buildLog("default_level_seen", kLogWarning, "seen first");
        std::string problem;
        EXPECT_FALSE(Log()->setLogFile(link.string(), problem));
        EXPECT_EQ(problem, "it is a symbolic link");
        ASSERT_TRUE(Log()->setLogFile(file.string(), problem)) << problem;
        // Lowering the default reaches both a tag already seen at the initial warning level and
        // one first met afterwards.
        Log()->setDefaultLogLevel(kLogInfo);
        Log()->buildLog("default_level_seen", kLogInfo, "kept info");
        Log()->buildLog("default_level_new", kLogInfo, "kept new info");
        Log()->buildLog("default_level_new", kLogDebug, "dropped debug");
        const std::string out = capture.Stop();
        EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
        EXPECT_NE(out.find("| kept info\n"), std::string::npos) << out;
        EXPECT_NE(out.find("| kept new info\n"), std::string::npos) << out;
        // The file keeps its earlier content and then holds exactly the captured lines that follow
        // "seen first".
        EXPECT_EQ(testsupport::ReadFile(file),
                  "an earlier run\n" + out.substr(out.find("[LOG]", out.find("seen first"))));
    }
    // A fresh engine for the tests that follow: the default level, no file.
    testsupport::StdoutCapture capture;
    // Destroying the engine and calling Log() again leaves a fresh one; its notices are captured
    // only to keep them out of the test output.
    CSingleton<CLog>::destroyInstance();
    Log();
    capture.Stop();

    // Starts from a different level so the check proves parseLogLevel wrote the result.
    ELogLevel level = kLogAssert;
    EXPECT_TRUE(CLog::parseLogLevel("notice", level));
    EXPECT_EQ(level, kLogNotice);
    EXPECT_FALSE(CLog::parseLogLevel("verbose", level));
}

} // namespace
