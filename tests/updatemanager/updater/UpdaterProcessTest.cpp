// The real `updater` program's command line without a display (usage, exit
// status, the missing-display message), the parsing of the relaunch command,
// and the relaunch itself, which replaces a process with the product's program.

#include "tests/updatemanager/updater/UpdaterTestTools.h"
#include "updatemanager/src/updater/UpdaterApp.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Norvale::Updater::JUCEUpdaterApplication;
using testsupport::BinaryDir;
using testsupport::ProcessResult;
using testsupport::RunProcess;

const char kUsage[] =
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct -- \"/Application/Norvale/My Product.app\" myarg1 "
    "myarg2\n";

// A display number that nothing serves: JUCE only falls back to :0 when
// DISPLAY is unset, so this keeps the tests away from any real display.
const char kNoDisplay[] = "DISPLAY=:32123";

std::string Updater()
{
    return (BinaryDir() / "updater").string();
}

struct UsageCase
{
    const char* name;
    std::vector<std::string> args;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdaterUsageTest : public ::testing::TestWithParam<UsageCase>
{
};

TEST_P(UpdaterUsageTest, PrintsUsageAndExitsWithOne)
{
    std::vector<std::string> argv = {Updater()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    // With a display around, a parse that wrongly passed would show a window
    // and hang; without one it fails on the display instead, visibly.
    const ProcessResult result = RunProcess(argv, {kNoDisplay}, std::chrono::seconds(60));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, kUsage);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, UpdaterUsageTest,
    ::testing::Values(UsageCase{"noArguments", {}}, UsageCase{"onlyServer", {"--server", "127.0.0.1:1"}},
                      UsageCase{"skuFlagLast", {"--product-sku"}},
                      UsageCase{"emptySku", {"--product-sku", ""}},
                      UsageCase{"skuFlagLastAfterServer", {"--server", "127.0.0.1:1", "--product-sku"}},
                      UsageCase{"skuOnlyAfterSeparator", {"--", "/bin/true", "--product-sku", "A"}},
                      UsageCase{"unknownWordsOnly", {"-h", "--help", "A"}}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST(UpdaterProcessTest, WithoutADisplaySaysSoAndExitsWithOne)
{
    for (const std::string& display : {std::string(kNoDisplay), std::string("DISPLAY=")})
    {
        // An empty DISPLAY makes JUCE try :0; skip that variant where one runs.
        if (display == "DISPLAY=" && boost::filesystem::exists("/tmp/.X11-unix/X0"))
            continue;
        const ProcessResult result = RunProcess({Updater(), "--product-sku", "A", "--server", "127.0.0.1:1"},
                                                {display}, std::chrono::seconds(60));
        EXPECT_EQ(result.signal, 0) << display;
        EXPECT_EQ(result.exitStatus, 1) << display;
        EXPECT_NE(result.err.find("no X display available"), std::string::npos)
            << display << ": " << result.err;
        EXPECT_EQ(result.out.find("Usage:"), std::string::npos) << display;
    }
}

struct ParseCase
{
    const char* name;
    std::vector<std::string> args;
    std::string sku;
    std::string server;
    std::vector<std::string> relaunch;
    bool valid;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdaterParseTest : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(UpdaterParseTest, ReadsSkuServerAndQuotedRelaunchCommand)
{
    const ParseCase& c = GetParam();
    juce::StringArray tokens;
    for (const std::string& arg : c.args)
        tokens.add(juce::String::fromUTF8(arg.c_str()));
    const JUCEUpdaterApplication::CommandLine parsed = JUCEUpdaterApplication::ParseCommandLine(tokens);
    EXPECT_EQ(parsed.sku, c.sku);
    EXPECT_EQ(parsed.server, c.server);
    EXPECT_EQ(parsed.relaunch, c.relaunch);
    EXPECT_EQ(parsed.valid, c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, UpdaterParseTest,
    ::testing::Values(
        ParseCase{"laterSkuWins", {"--product-sku", "A", "--product-sku", "B"}, "B", "", {}, true},
        // Only the first token after the flag is taken, whatever it looks like.
        ParseCase{"skuThatLooksLikeAFlag", {"--product-sku", "--server"}, "--server", "", {}, true},
        ParseCase{"skuThatIsTheSeparator", {"--product-sku", "--", "X"}, "--", "", {}, true},
        ParseCase{"danglingServer", {"--product-sku", "A", "--server"}, "A", "", {}, true},
        ParseCase{"unknownWordIgnored",
                  {"--product-sku", "A", "--verbose", "--", "/opt/P/bin/p", "-x"},
                  "A",
                  "",
                  {"\"/opt/P/bin/p\"", "\"-x\""},
                  true},
        ParseCase{"flagsAfterSeparatorBelongToTheProduct",
                  {"--server", "h:1", "--product-sku", "A", "--", "/p", "--product-sku", "B"},
                  "A",
                  "h:1",
                  {"\"/p\"", "\"--product-sku\"", "\"B\""},
                  true},
        ParseCase{"quotedAndEmptyArguments",
                  {"--product-sku", "A", "--", "\"/p q\"", "", "a b", "\"half", "half\""},
                  "A",
                  "",
                  {"\"/p q\"", "\"\"", "\"a b\"", "\"half\"", "\"half\""},
                  true}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The relaunch driver prints its process id and calls Relaunch() with its
// own arguments; the printer, if it is reached, prints its id and argv.
struct Relaunched
{
    ProcessResult result;
    std::vector<std::string> lines;
};

Relaunched RunRelaunch(const std::vector<std::string>& commandLine)
{
    std::vector<std::string> argv = {(BinaryDir() / "updater_relaunch_driver").string()};
    argv.insert(argv.end(), commandLine.begin(), commandLine.end());
    Relaunched relaunched;
    relaunched.result = RunProcess(argv, {}, std::chrono::seconds(60));
    std::istringstream stream(relaunched.result.out);
    for (std::string line; std::getline(stream, line);)
        relaunched.lines.push_back(line);
    return relaunched;
}

TEST(UpdaterRelaunchTest, ReplacesTheProcessAndKeepsTheQuotesInTheArguments)
{
    const std::string printer = (BinaryDir() / "updater_print_argv").string();
    const Relaunched relaunched = RunRelaunch({"\"" + printer + "\"", "\"-x\"", "\"two words\"", "\"\""});

    EXPECT_EQ(relaunched.result.exitStatus, 0);
    ASSERT_EQ(relaunched.lines.size(), 6u) << relaunched.result.out;
    // Same process: the driver's image was replaced, not a child started.
    EXPECT_EQ(relaunched.lines[0].rfind("pid ", 0), 0u);
    EXPECT_EQ(relaunched.lines[1], relaunched.lines[0]);
    EXPECT_EQ(relaunched.lines[2], "argv[0]=\"" + printer + "\"");
    EXPECT_EQ(relaunched.lines[3], "argv[1]=\"-x\"");
    EXPECT_EQ(relaunched.lines[4], "argv[2]=\"two words\"");
    EXPECT_EQ(relaunched.lines[5], "argv[3]=\"\"");
}

TEST(UpdaterRelaunchTest, AnUnquotedPathIsUsedAsItIs)
{
    const std::string printer = (BinaryDir() / "updater_print_argv").string();
    const Relaunched relaunched = RunRelaunch({printer});
    EXPECT_EQ(relaunched.result.exitStatus, 0);
    ASSERT_EQ(relaunched.lines.size(), 3u) << relaunched.result.out;
    EXPECT_EQ(relaunched.lines[1], relaunched.lines[0]);
    EXPECT_EQ(relaunched.lines[2], "argv[0]=" + printer);
}

TEST(UpdaterRelaunchTest, AProgramThatCannotBeRunEndsTheProcessWithOne)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "not-executable", "#!/bin/sh\necho ran\n");
    const std::vector<std::vector<std::string>> commandLines = {
        {"\"/nonexistent/updater-test/product\"", "\"-x\""},
        {"\"" + (dir / "not-executable").string() + "\""},
        {"\""}, // a lone quote leaves an empty path
    };
    for (const std::vector<std::string>& commandLine : commandLines)
    {
        const Relaunched relaunched = RunRelaunch(commandLine);
        EXPECT_EQ(relaunched.result.exitStatus, 1) << commandLine.front();
        ASSERT_EQ(relaunched.lines.size(), 1u) << relaunched.result.out;
        EXPECT_EQ(relaunched.lines[0].rfind("pid ", 0), 0u);
    }
}

} // namespace
