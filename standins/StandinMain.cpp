/*
 * Prints the program name and usage text to standard error, or hands them to ProgramInfo; each
 * refusal returns ProgramInfo::kUsageStatus for main to exit with.
 */
#include "standins/StandinMain.h"

#include <iostream>

namespace Norvale
{
namespace Standins
{

int StandinMain::Usage() const
{
    std::cerr << mUsage;
    return ProgramInfo::kUsageStatus;
}

bool StandinMain::AnswerStandardOption(const std::string& argument) const
{
    return ProgramInfo::AnswerStandardOption(argument, mProgram, mUsage);
}

int StandinMain::RefuseUnknownOption(const std::string& option) const
{
    return ProgramInfo::RefuseUnknownOption(mProgram, option, mUsage);
}

int StandinMain::RefuseCommandLine(const std::string& why) const
{
    // The reason is printed as given, between the program name and the usage.
    std::cerr << mProgram << ": " << why << "\n" << mUsage;
    return ProgramInfo::kUsageStatus;
}

} // namespace Standins
} // namespace Norvale
