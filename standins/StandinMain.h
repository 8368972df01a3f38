#pragma once

// What the stand-ins of the install run's tools (hdiutil, umount, open and
// installer) do alike in main() before their real work: each has a name and a
// usage text, answers --help and --version, and refuses an unknown option or a
// wrong command line with the usage and exit status kUsageStatus. Writes to
// the standard streams; main thread only.

#include "basictools/program/ProgramInfo.h"

#include <string>

namespace Norvale
{
namespace Standins
{

// The exit status of a stand-in whose work failed.
constexpr int kFailed = 1;

// One stand-in's command-line answers, by its name and usage text.
class StandinMain
{
public:
    constexpr StandinMain(const char* program, const char* usage) : mProgram(program), mUsage(usage) {}

    // The usage on standard error; returns ProgramInfo::kUsageStatus.
    int Usage() const;

    // Answers "--help" or "--version" on standard output; true when
    // `argument` was one of them, and the program then ends with exit status 0.
    bool AnswerStandardOption(const std::string& argument) const;

    // "PROGRAM: unknown option OPTION" and the usage on standard error;
    // returns ProgramInfo::kUsageStatus.
    int RefuseUnknownOption(const std::string& option) const;

    // "PROGRAM: WHY" and the usage on standard error; returns
    // ProgramInfo::kUsageStatus.
    int RefuseCommandLine(const std::string& why) const;

private:
    const char* mProgram;
    const char* mUsage;
};

} // namespace Standins
} // namespace Norvale
