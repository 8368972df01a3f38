/*
 * Passes the command line to RunUpdater, whose result becomes the process's exit status.
 */
#include "updatemanager/src/updater/UpdaterApp.h"

int main(int argc, char* argv[])
{
    return Norvale::Updater::RunUpdater(argc, const_cast<const char**>(argv));
}
