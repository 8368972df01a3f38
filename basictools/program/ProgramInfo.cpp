/*
 * Answers the shared --help and --version options and reports an unknown option with the usage and
 * status 2.
 */
#include "basictools/program/ProgramInfo.h"

#include <iostream>

namespace Norvale
{
namespace ProgramInfo
{

const char* ProjectVersion()
{
    return UPDATER_VERSION;
}

bool AnswerStandardOption(const std::string& argument, const std::string& program, const std::string& usage)
{
    if (argument == "--help")
        std::cout << usage;
    else if (argument == "--version")
        std::cout << program << " (Updater) " << ProjectVersion() << "\n";
    else
        return false;
    // Flushed so the answer is written out before the program exits.
    std::cout.flush();
    return true;
}

int RefuseUnknownOption(const std::string& program, const std::string& option, const std::string& usage)
{
    std::cerr << program << ": unknown option " << option << "\n" << usage;
    return kUsageStatus;
}

} // namespace ProgramInfo
} // namespace Norvale
