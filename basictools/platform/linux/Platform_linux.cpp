#include "basictools/platform/Platform.h"

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace Norvale
{
namespace Platform
{

namespace
{

// Guards the facts: Get() copies them and Set() replaces them under it.
std::mutex sMutex;

// Where the package installs the stand-ins (<prefix>/libexec/updater); set by
// the build.
const char kInstalledStandinDir[] = UPDATER_LIBEXEC_DIR;

// The stand-ins live in <prefix>/libexec/updater, next to <prefix>/bin where
// the programs are; the build tree has the same layout.
std::string StandinDir()
{
    boost::system::error_code error;
    const boost::filesystem::path exe = boost::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
    {
        const boost::filesystem::path dir = exe.parent_path().parent_path() / "libexec" / "updater";
        if (boost::filesystem::is_directory(dir, error))
            return dir.string();
    }
    return kInstalledStandinDir;
}

SystemVersion KernelVersion()
{
    SystemVersion version;
    struct utsname names
    {
    };
    if (uname(&names) != 0)
        return version;
    unsigned* pieces[3] = {&version.major, &version.minor, &version.maintenance};
    const char* cursor = names.release;
    for (unsigned* piece : pieces)
    {
        while (*cursor != '\0' && (*cursor < '0' || *cursor > '9'))
            ++cursor;
        if (*cursor == '\0')
            break;
        char* end = nullptr;
        *piece = static_cast<unsigned>(std::strtoul(cursor, &end, 10));
        cursor = end;
    }
    return version;
}

std::string UserRuntimeDir()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0')
        return runtime;
    // The tools the updater runs get a cleared environment; they still find
    // the session's own folder, where the updater mounts and listens.
    const std::string session = "/run/user/" + std::to_string(geteuid());
    struct stat info
    {
    };
    if (lstat(session.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid())
        return session;
    return boost::filesystem::temp_directory_path().string();
}

// Root mounts in a folder of the system's, a user in the session's runtime
// folder; a tool follows the base its caller handed it (an absolute path).
std::string MountBase()
{
    const char* given = std::getenv(kMountBaseVariable);
    if (given != nullptr && given[0] == '/')
        return given;
    return geteuid() == 0 ? "/run/updater/Volumes" : UserRuntimeDir() + "/updater/Volumes";
}

// The helper's socket folder: the one the program was pointed at (an absolute
// path), else the build's.
std::string PrivilegedSocketDir()
{
    const char* given = std::getenv(kHelperSocketDirVariable);
    if (given != nullptr && given[0] == '/')
        return given;
    return UPDATER_HELPER_SOCKET_DIR;
}

std::vector<std::string> MachineIdFiles()
{
    const char* given = std::getenv(kMachineIdFileVariable);
    if (given != nullptr && given[0] == '/')
        return {given};
    return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

std::string UserStateDir()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/updater";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state/updater";
    return std::string();
}

// The facts in force, found on first use; call with sMutex held. Never
// destroyed, so that a thread still running at exit can read them.
Facts& Current()
{
    static Facts* const facts = new Facts(Defaults());
    return *facts;
}

} // namespace

const char* const kMountBaseVariable = "UPDATER_MOUNT_BASE";
const char* const kHelperSocketDirVariable = "UPDATER_HELPER_SOCKET_DIR";
const char* const kMachineIdFileVariable = "UPDATER_MACHINE_ID_FILE";

std::string MountBaseEnvironmentEntry()
{
    return std::string(kMountBaseVariable) + "=" + Get().mountBase;
}

Facts Defaults()
{
    Facts facts;
    const std::string dir = StandinDir();
    facts.mountTool = dir + "/hdiutil";
    facts.unmountCommand = dir + "/umount";
    facts.opener = dir + "/open";
    facts.mountBase = MountBase();
    facts.privilegedSocketDir = PrivilegedSocketDir();
    facts.userSocketDir = UserRuntimeDir();
    facts.releaseKeyDir = UPDATER_RELEASE_KEY_DIR;
    facts.stateDir = UPDATER_STATE_DIR;
    facts.helperConfigDir = UPDATER_HELPER_CONFIG_DIR;
    facts.machineIdFiles = MachineIdFiles();
    facts.userStateDir = UserStateDir();
    facts.systemVersion = KernelVersion;
    return facts;
}

Facts Get()
{
    std::lock_guard<std::mutex> lock(sMutex);
    return Current();
}

Facts Set(Facts facts)
{
    std::lock_guard<std::mutex> lock(sMutex);
    Facts previous = std::move(Current());
    Current() = std::move(facts);
    return previous;
}

} // namespace Platform
} // namespace Norvale
