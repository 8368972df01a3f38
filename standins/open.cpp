// Linux stand-in of macOS's open, for the form the updater uses:
//
//   open [--handler PROGRAM] [-W] [--] PATH
//
// Hands PATH to the desktop's opener and, with -W, returns only when that
// has ended, with the outcome the handler reports. The handler is, in this
// order: the --handler option, the first line of the user's configuration
// file ($XDG_CONFIG_HOME/updater/open-handler, else
// ~/.config/updater/open-handler), xdg-open. The handler runs with the
// caller's environment, because it acts in the user's desktop session.
//
// A handler's exit status is its outcome, passed on as it is: 0 the install
// it waited for completed, 3 (Platform::kOpenerHandedOn) it handed the file on
// without waiting for the outcome, anything else the install failed or was
// cancelled. xdg-open only hands the file on: its success becomes 3, its
// failure 1.

#include "basictools/platform/Platform.h"
#include "basictools/platform/Process.h"
#include "standins/StandinMain.h"
#include "standins/StandinPaths.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace
{

namespace Platform = Norvale::Platform;
using Norvale::Standins::kFailed;
using Norvale::Standins::MakeAbsolute;

const Norvale::Standins::StandinMain kMain("open", "usage: open [--handler PROGRAM] [-W] [--] PATH\n"
                                                   "       open --help | --version\n");

std::string ConfiguredHandler()
{
    std::string folder;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (config != nullptr && config[0] == '/')
        folder = config;
    else if (home != nullptr && home[0] == '/')
        folder = std::string(home) + "/.config";
    else
        return std::string();
    std::ifstream in(folder + "/updater/open-handler");
    std::string handler;
    std::getline(in, handler);
    return handler;
}

// The handler, and whether it is the desktop's opener, which only hands files on.
std::string Handler(const std::string& option, bool& handsOnOnly)
{
    handsOnOnly = false;
    if (!option.empty())
        return MakeAbsolute(option);
    const std::string configured = ConfiguredHandler();
    if (!configured.empty())
        return MakeAbsolute(configured);
    handsOnOnly = true;
    return Platform::FindProgram({"/usr/bin/xdg-open", "/bin/xdg-open", "/usr/local/bin/xdg-open"});
}

} // namespace

int main(int argc, char** argv)
{
    std::string handlerOption;
    bool wait = false;
    int next = 1;
    for (; next < argc; ++next)
    {
        const std::string arg = argv[next];
        if (arg == "-W")
            wait = true;
        else if (arg == "--handler" && next + 1 < argc)
            handlerOption = argv[++next];
        else if (arg == "--")
        {
            ++next;
            break;
        }
        else if (arg == "--handler")
            return kMain.RefuseCommandLine("--handler needs a program");
        else if (kMain.AnswerStandardOption(arg))
            return 0;
        else if (!arg.empty() && arg[0] == '-')
            return kMain.RefuseUnknownOption(arg);
        else
            break;
    }
    if (next + 1 != argc || argv[next][0] == '\0')
        return kMain.Usage();

    bool handsOnOnly = false;
    const std::string handler = Handler(handlerOption, handsOnOnly);
    if (handler.empty())
    {
        std::cerr << "open: no opener: install xdg-utils or name a handler\n";
        return kFailed;
    }
    // A path that starts with "-" would read as an option to the handler.
    std::string path = argv[next];
    if (path[0] == '-')
        path = "./" + path;

    Platform::SpawnOptions options;
    options.environment = Platform::SpawnOptions::Environment::Inherited;
    const pid_t pid = Platform::Spawn({handler, path}, options);
    if (pid < 0)
    {
        std::cerr << "open: cannot run " << handler << ": " << std::strerror(errno) << "\n";
        return kFailed;
    }
    if (!wait)
        return 0;
    const int status = Platform::Wait(pid);
    if (status != -1 && WIFEXITED(status))
    {
        if (handsOnOnly)
            return WEXITSTATUS(status) == 0 ? Platform::kOpenerHandedOn : kFailed;
        return WEXITSTATUS(status);
    }
    std::cerr << "open: " << handler << " " << Platform::DescribeWaitStatus(status) << "\n";
    return kFailed;
}
