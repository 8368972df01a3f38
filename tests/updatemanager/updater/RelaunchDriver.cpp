// Runs the updater's relaunch with its own arguments as the stored relaunch
// command line, after printing its process id.

#include "updatemanager/src/updater/UpdaterApp.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char* argv[])
{
    std::printf("pid %ld\n", static_cast<long>(getpid()));
    std::vector<std::string> commandLine(argv + 1, argv + argc);
    Norvale::Updater::Relaunch(commandLine);
}
