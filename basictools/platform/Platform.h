#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Norvale
{
namespace Platform
{

// The running system's version: major, minor and maintenance numbers.
struct SystemVersion
{
    unsigned major = 0;
    unsigned minor = 0;
    unsigned maintenance = 0;
};

// The opener's exit status when it handed the file on to an application
// without learning the outcome; 0 means the install it waited for completed,
// anything else that it failed or was cancelled.
constexpr int kOpenerHandedOn = 3;

// Every fact of the operating system that the update library relies on. The
// library reads them from Get() and nowhere else; tests replace them in code
// with Set() (never through the environment).
struct Facts
{
    // Attaches a disk image: `mountTool attach IMAGE -mountpoint MP`.
    std::string mountTool;
    // Detaches a volume; run through the shell as `unmountCommand -f "MP"`.
    std::string unmountCommand;
    // Hands a file to the user's application and waits: `opener -W PATH`.
    std::string opener;
    // Folder under which disk images are mounted. The tools a program runs
    // get it in their environment (MountBaseEnvironmentEntry), so that a
    // tool started with a clean environment agrees with its caller.
    std::string mountBase;
    // Folder of the sockets of privileged services (the helper's), and of the
    // user's own. The privileged one is the build's unless the program was
    // started with kHelperSocketDirVariable naming an absolute folder; a
    // service found there still counts only when root runs it.
    std::string privilegedSocketDir;
    std::string userSocketDir;
    // Folder of the vendors' public keys for releases (SKU.pub), which only
    // root may change.
    std::string releaseKeyDir;
    // Folder of the installed state (InstalledState.h): written by the
    // privileged helper only, readable by everybody.
    std::string stateDir;
    // Folder of the privileged helper's drop-in files (NAME.conf), which
    // only root may change.
    std::string helperConfigDir;
    // The files that may hold the machine's id, the first one that does
    // wins: systemd's, then D-Bus's. A program started with
    // kMachineIdFileVariable naming an absolute file reads that one only.
    std::vector<std::string> machineIdFiles;
    // Folder of the user's own state of the updater (a machine id of its own
    // when the machine has none): $XDG_STATE_HOME/updater, else
    // ~/.local/state/updater.
    std::string userStateDir;
    // The running system's version.
    std::function<SystemVersion()> systemVersion;
};

// A copy of the facts of this platform, as found on first use or as last
// Set(). A copy, so that a reader on any thread holds facts that a later Set()
// cannot change under it.
Facts Get();

// Replaces the facts (tests and embedding programs); returns the previous ones.
// Any thread.
Facts Set(Facts facts);

// The facts this platform would use, freshly computed. The mount base is the
// one a calling program handed over (kMountBaseVariable) when there is one.
Facts Defaults();

// The variable through which a program hands its mount base to the tools it
// runs, and its entry for a tool's environment ("NAME=<Get().mountBase>").
extern const char* const kMountBaseVariable;
std::string MountBaseEnvironmentEntry();

// The variable that points a program at a helper started with a socket folder
// of its own (`--socket-dir`).
extern const char* const kHelperSocketDirVariable;

// The variable that names the file of the machine's id instead of the
// system's. It only moves the machine's place in a rollout, which decides
// when, not whether, the machine may take a release: harmless in a user's hands.
extern const char* const kMachineIdFileVariable;

} // namespace Platform
} // namespace Norvale
