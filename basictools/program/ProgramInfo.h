#pragma once

// The options every command-line tool of the project answers the same way:
// --help and --version. Plain functions writing to the standard streams; call
// them from main() before anything else runs.

#include <string>

namespace Norvale
{
namespace ProgramInfo
{

// The exit status of a malformed command line.
constexpr int kUsageStatus = 2;

// The project's version, as the build was configured.
const char* ProjectVersion();

// Answers "--help" (the usage on standard output) and "--version" (the program's
// name with the project's version). True when `argument` was one of the two:
// the program then ends with exit status 0.
bool AnswerStandardOption(const std::string& argument, const std::string& program, const std::string& usage);

// Refuses an option the program does not know: "PROGRAM: unknown option
// OPTION" and the usage on standard error. Returns kUsageStatus.
int RefuseUnknownOption(const std::string& program, const std::string& option, const std::string& usage);

} // namespace ProgramInfo
} // namespace Norvale
