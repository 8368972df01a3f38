// --help, --version and an unknown option, asked of every command-line tool of
// the project as a real process: the usage on standard output, the project's
// version, and a refusal that names the option.

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace fs = boost::filesystem;
using testsupport::ProcessResult;
using testsupport::RunProcess;

namespace
{

// A tool to run: its file name, which its own output must also show, and the folder that holds it.
struct Program
{
    const char* name;
    const char* folder; // under the build folder
};

enum class Option
{
    Help,
    Version,
    Unknown,
};

struct Asked
{
    Option option;
    const char* argument;
    const char* name; // in the test's name
};

// Combine below pairs each of these six tools with each of the three options in kAsked, so there
// are 18 cases.
const Program kPrograms[] = {
    {"publish", "bin"},
    {"UpdaterHelper", "libexec/updater"},
    {"hdiutil", "libexec/updater"},
    {"umount", "libexec/updater"},
    {"open", "libexec/updater"},
    {"installer", "libexec/updater"},
};

const Asked kAsked[] = {
    {Option::Help, "--help", "Help"},
    {Option::Version, "--version", "Version"},
    {Option::Unknown, "--bogus", "Unknown"},
};

// Readable parameters in failure messages.
void PrintTo(const Program& program, std::ostream* out)
{
    *out << program.name;
}

void PrintTo(const Asked& asked, std::ostream* out)
{
    *out << asked.argument;
}

// rfind from position 0 can only match at the first character, so each call is a prefix test;
// either capital is accepted.
bool StartsWithUsage(const std::string& text)
{
    return text.rfind("usage: ", 0) == 0 || text.rfind("Usage: ", 0) == 0;
}

class ProgramOptionsTest : public ::testing::TestWithParam<std::tuple<Program, Asked>>
{
protected:
    ProcessResult Run() const
    {
        const Program& program = std::get<0>(GetParam());
        // The tool's path is the parent of BinaryDir() joined with its folder and name, e.g. that
        // parent followed by libexec/updater/hdiutil.
        const fs::path path = testsupport::BinaryDir().parent_path() / program.folder / program.name;
        return RunProcess({path.string(), std::get<1>(GetParam()).argument});
    }
};

TEST_P(ProgramOptionsTest, AnswersOrRefuses)
{
    const std::string name = std::get<0>(GetParam()).name;
    const ProcessResult run = Run();
    switch (std::get<1>(GetParam()).option)
    {
    case Option::Help:
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_TRUE(StartsWithUsage(run.out)) << run.out;
        // The usage must name the tool followed by an option, e.g. "hdiutil --".
        EXPECT_NE(run.out.find(name + " --"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
        break;
    case Option::Version:
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        // Standard output must be this single line with its newline and nothing else.
        EXPECT_EQ(run.out, name + " (Updater) " + UPDATER_TEST_PROJECT_VERSION + "\n");
        EXPECT_EQ(run.err, "");
        break;
    case Option::Unknown:
        // A refusal ends with status 2, and standard error must begin with the tool's name, e.g.
        // "umount: unknown ".
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_EQ(run.err.rfind(name + ": unknown ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("--bogus"), std::string::npos) << run.err;
        // The usage, or (publish, whose help is long) where to read it.
        EXPECT_TRUE(run.err.find("sage: " + name) != std::string::npos ||
                    run.err.find("see " + name + " --help\n") != std::string::npos)
            << run.err;
        EXPECT_EQ(run.out, "");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTool, ProgramOptionsTest,
                         ::testing::Combine(::testing::ValuesIn(kPrograms), ::testing::ValuesIn(kAsked)),
                         [](const ::testing::TestParamInfo<ProgramOptionsTest::ParamType>& info) {
                             // This gives names such as publish_Help or UpdaterHelper_Unknown;
                             // gtest accepts only letters, digits and underscores in them, which
                             // these names keep.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

} // namespace
