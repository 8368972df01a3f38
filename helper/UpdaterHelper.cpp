// UpdaterHelper: the privileged helper of the updater on Linux. Run as root by
// the service manager (updater-helper.service) or by a test harness, it listens
// on "<socket folder>/com.Norvale.UpdaterHelper.sock" and serves peers whose
// uid, or a group of whose user, it was told to serve (SO_PEERCRED, the user
// database). The only request it carries out is to run the package installer
// on a package under the peer's mount base (interprocess/src/HelperProtocol.h):
// both the package and its PATH.minisig are opened with the peer's rights, the
// signature is checked with a key of the product it names (the key folder's,
// read at each request, or a --trusted-key) before the package is copied into
// the helper's own root-only folder, the bytes are verified as they are
// copied, and the copy is installed with the configured installer program
// (helper/HelperRequest.h). Every request gets one reply, of the kind "ok"
// exactly when the installer exited with 0. How connections are served, and
// why no client can hold up another: helper/ConnectionServer.h.
//
// An install cut short (the helper or its installer killed, a power loss) is
// finished or undone from its journal in the state folder before anyone is
// served (helper/InstallJournal.h).
//
// Everything it runs, and for whom, comes from its command line and its
// drop-in files (see Usage()).
// SIGTERM or SIGINT ends it at once, whatever its clients do: connections are
// dropped and requests not yet started are not run (an install under way is
// finished). Its socket is removed when it is still the one it made.

#include "helper/ConnectionServer.h"
#include "helper/HelperConfig.h"
#include "helper/HelperFolders.h"
#include "helper/HelperSocket.h"
#include "helper/InstallJournal.h"

#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/program/ProgramInfo.h"
#include "interprocess/src/HelperProtocol.h"
#include "interprocess/src/IPCClient.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>

namespace
{

using namespace Norvale;
using Norvale::Helper::HelperConfig;

const char* const kTag = LogTag::kHelper;
// The program's name for --version and --help; the service it offers is
// IPC::HelperProtocol::kServiceName.
const char* const kProgramName = "UpdaterHelper";

// Written to by the signal handler; readable from then on, so that every
// thread that polls it sees the stop.
int sStopPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const int saved = errno;
    const char byte = 's';
    (void)!write(sStopPipe[1], &byte, 1);
    errno = saved;
}

// The drop-ins skipped, said on the way out when the helper does not start:
// one of them may be why nobody is allowed.
void SaySkippedDropIns(const HelperConfig& config)
{
    for (const std::string& skipped : config.skippedDropIns)
        std::cerr << "UpdaterHelper: " << LogText(skipped) << "\n";
}

} // namespace

int main(int argc, char** argv)
{
    HelperConfig config;
    std::string standardOption;
    std::string error;
    if (!Helper::ParseCommandLine(argc, argv, config, standardOption, error))
    {
        SaySkippedDropIns(config);
        std::cerr << "UpdaterHelper: " << error << "\n" << Helper::Usage();
        return ProgramInfo::kUsageStatus;
    }
    if (ProgramInfo::AnswerStandardOption(standardOption, kProgramName, Helper::Usage()))
        return 0;
    // The state folder first: the work folder may be one of its own.
    if (!Helper::CheckSocketDir(config.socketDir, error) ||
        !Helper::PrepareStateDir(config.stateDir, error) || !Helper::PrepareWorkDir(config.workDir, error) ||
        !Helper::PrepareJournalFolder(config, error))
    {
        SaySkippedDropIns(config);
        std::cerr << "UpdaterHelper: " << error << "\n";
        return 1;
    }
    umask(022);
    if (pipe2(sStopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    Helper::ConnectionServer server(config, sStopPipe[0]);
    if (!server.IsReady())
        return 1;
    struct sigaction action
    {
    };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Lines go to the service manager's journal as they are written.
    std::cout << std::unitbuf;
    Log()->setLogLevel(kTag, kLogInfo);
    const std::string socketPath =
        IPC::ServiceSocketPathIn(config.socketDir, IPC::HelperProtocol::kServiceName);
    Helper::SocketFile made;
    const int listener = Helper::Listen(socketPath, made);
    if (listener < 0)
        return 1;
    for (const std::string& file : config.readDropIns)
        Log()->buildLog(kTag, kLogInfo, "Read the drop-in ", LogText(file));
    for (const std::string& skipped : config.skippedDropIns)
        Log()->buildLog(kTag, kLogWarning, LogText(skipped));
    // Only now, with no other helper on the socket, and before anyone is
    // served: the folders that the requests of a helper killed before left in
    // the work folder go, and an install cut short is finished or undone.
    std::string leftover;
    const std::size_t cleared = Helper::ClearWorkDir(config.workDir, leftover);
    if (cleared != 0)
        Log()->buildLog(kTag, kLogInfo, "Removed ", cleared, " folders that an earlier run left in ",
                        LogText(config.workDir));
    if (!leftover.empty())
        Log()->buildLog(kTag, kLogWarning, LogText(leftover));
    if (!Helper::RecoverInstall(config, error))
    {
        Log()->buildLog(kTag, kLogError, "Cannot recover the install that was cut short: ", LogText(error),
                        "; not serving until it is");
        Helper::RemoveIfStill(socketPath, made);
        close(listener);
        CSingleton<CLog>::destroyInstance();
        return 1;
    }
    Log()->buildLog(kTag, kLogInfo, "Reading the products' keys from ", config.keyDir, " at each request");
    for (const Helper::TrustedKey& trusted : config.trustedKeys)
        Log()->buildLog(kTag, kLogInfo, "Trusting the key ", trusted.key.KeyIdText(), " from ", trusted.file,
                        " for ", trusted.sku);
    if (config.allowUnsignedPackages)
        Log()->buildLog(kTag, kLogWarning,
                        "Unsigned packages are installed (--allow-unsigned-packages): any allowed user "
                        "can have root install anything");
    Log()->buildLog(kTag, kLogInfo, "Listening on ", socketPath);

    server.ServeUntilStopped(listener);

    Helper::RemoveIfStill(socketPath, made);
    close(listener);
    Log()->buildLog(kTag, kLogInfo, "Stopped");
    CSingleton<CLog>::destroyInstance();
    return 0;
}
