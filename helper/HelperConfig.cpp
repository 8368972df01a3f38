#include "helper/HelperConfig.h"

#include "helper/HelperDropIns.h"
#include "helper/HelperFolders.h"

#include "basictools/ReleaseKeys.h"
#include "basictools/platform/Platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace Norvale
{
namespace Helper
{

namespace
{

bool IsAbsolute(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& value)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoul(text.c_str(), nullptr, 10);
    return value <= max;
}

// "4096", "512K", "64M" or "4G" (binary multiples); at most 2^50 bytes.
bool ParseSize(const std::string& text, std::uint64_t& bytes)
{
    std::string digits = text;
    unsigned shift = 0;
    if (!digits.empty())
    {
        const std::string units = "KMG";
        const std::size_t unit = units.find(digits.back());
        if (unit != std::string::npos)
        {
            shift = 10 * static_cast<unsigned>(unit + 1);
            digits.pop_back();
        }
    }
    unsigned long number = 0;
    if (!ParseNumber(digits, (1ul << 50) >> shift, number) || number == 0)
        return false;
    bytes = std::uint64_t(number) << shift;
    return true;
}

// A product's SKU as key files and records name it: letters, digits, '.',
// '-' and '_', not starting with '.'.
bool IsPlainSku(const std::string& sku)
{
    return !sku.empty() && sku[0] != '.' &&
           sku.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_") ==
               std::string::npos;
}

// The id of the user or group named `text` (a number is an id as it is),
// found with `find` (getpwnam_r or getgrnam_r) in the system's database.
template <typename Entry, typename Id>
bool LookUpId(const std::string& text, int (*find)(const char*, Entry*, char*, std::size_t, Entry**),
              Id Entry::*field, Id& id)
{
    unsigned long number = 0;
    if (ParseNumber(text, static_cast<Id>(-1) - 1, number))
    {
        id = static_cast<Id>(number);
        return true;
    }
    std::vector<char> buffer(16 * 1024);
    Entry entry{};
    Entry* found = nullptr;
    while (find(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr)
        return false;
    id = found->*field;
    return true;
}

// The value of --allow-uid or allow-user into `config`; false with the reason.
bool AllowUser(const std::string& option, const std::string& value, HelperConfig& config, std::string& error)
{
    uid_t uid = 0;
    if (value.empty() || !LookUpId(value, getpwnam_r, &passwd::pw_uid, uid))
    {
        error = option + " needs a user id or the name of a user: there is no user " + value;
        return false;
    }
    config.allowedUids.insert(uid);
    return true;
}

// The value of --allow-group or allow-group into `config`; false with the
// reason.
bool AllowGroup(const std::string& option, const std::string& value, HelperConfig& config, std::string& error)
{
    gid_t gid = 0;
    if (value.empty() || !LookUpId(value, getgrnam_r, &group::gr_gid, gid))
    {
        error = option + " needs a group id or the name of a group: there is no group " + value;
        return false;
    }
    config.allowedGroups.insert(gid);
    return true;
}

bool IsDirectory(const std::string& path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The options whose value is an absolute path, and where each goes.
std::map<std::string, std::string*> PathOptions(HelperConfig& config)
{
    return {
        {"--installer", &config.installer},  {"--target-root", &config.targetRoot},
        {"--socket-dir", &config.socketDir}, {"--mount-base", &config.mountBase},
        {"--work-dir", &config.workDir},     {"--key-dir", &config.keyDir},
        {"--state-dir", &config.stateDir},   {"--config-dir", &config.configDir},
    };
}

// A mount base's "%U" stands for the peer's uid; no other '%' has a meaning.
bool IsMountBase(const std::string& value)
{
    for (std::size_t percent = value.find('%'); percent != std::string::npos;
         percent = value.find('%', percent + 2))
        if (value.compare(percent, 2, "%U") != 0)
            return false;
    return true;
}

// A trusted key's SKU=FILE into `config`, its key not loaded yet; false with
// the reason.
bool AddTrustedKey(const std::string& option, const std::string& value, HelperConfig& config,
                   std::string& error)
{
    // SKU=FILE: a key belongs to one product. A bare FILE was the form
    // of the first versions, when any key could sign any package.
    const std::size_t equals = value.find('=');
    const std::string sku = equals == std::string::npos ? "" : value.substr(0, equals);
    const std::string file = equals == std::string::npos ? value : value.substr(equals + 1);
    if (equals == std::string::npos || !IsPlainSku(sku))
    {
        error = option +
                " needs the form SKU=FILE (the product the key signs for, then its "
                "minisign public key), not " +
                value;
        return false;
    }
    if (!IsAbsolute(file))
    {
        error = option + " needs an absolute path";
        return false;
    }
    config.trustedKeys.push_back({sku, file, {}});
    return true;
}

// The value of one option that takes one, into `config`; false with the
// reason when it is not one that the option takes.
bool SetValue(const std::string& option, const std::string& value, HelperConfig& config,
              const std::map<std::string, std::string*>& paths, std::string& error)
{
    const bool timeout = option == "--read-timeout" || option == "--idle-timeout";
    unsigned long number = 0;
    const auto path = paths.find(option);
    if (path != paths.end())
    {
        if (!IsAbsolute(value))
        {
            error = option + " needs an absolute path";
            return false;
        }
        if (option == "--mount-base" && !IsMountBase(value))
        {
            error = "--mount-base may hold '%' only in %U, which stands for the uid of the user who asks";
            return false;
        }
        *path->second = value;
    }
    else if (option == "--trusted-key")
    {
        return AddTrustedKey(option, value, config, error);
    }
    else if (option == "--max-package-size")
    {
        if (!ParseSize(value, config.maxPackageBytes))
        {
            error = "--max-package-size needs a number of bytes above 0, optionally with K, M or G";
            return false;
        }
    }
    else if (option == "--allow-uid")
    {
        return AllowUser(option, value, config, error);
    }
    else if (option == "--allow-group")
    {
        return AllowGroup(option, value, config, error);
    }
    else if (timeout)
    {
        if (!ParseNumber(value, 3600, number) || number == 0)
        {
            error = option + " needs a number of seconds from 1 to 3600";
            return false;
        }
        config.readTimeoutSeconds = static_cast<int>(number);
    }
    return true;
}

// Every option of the command line into `config`, up to "--help" or
// "--version", which then goes to `standardOption`; false with the reason
// for an unknown option or a missing or unusable value.
bool ReadOptions(int argc, char** argv, HelperConfig& config,
                 const std::map<std::string, std::string*>& paths, std::string& standardOption,
                 std::string& error)
{
    // Each setting is given once: a second value would silently replace the
    // first. Only the lists take an option again and again.
    std::set<std::string> given;
    const auto timeoutSetting = [](const std::string& setting) { return setting == "--read-timeout"; };
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--help" || option == "--version")
        {
            standardOption = option;
            return true;
        }
        const bool list = option == "--allow-uid" || option == "--allow-group" || option == "--trusted-key";
        // "--idle-timeout" is what the read time-out was called first.
        const std::string setting = option == "--idle-timeout" ? "--read-timeout" : option;
        if (!list && !given.insert(setting).second)
        {
            error = timeoutSetting(setting) ? "--read-timeout (or --idle-timeout) is given more than once"
                                            : option + " is given more than once";
            return false;
        }
        if (option == "--allow-setuid")
        {
            config.allowSetuid = true;
            continue;
        }
        if (option == "--allow-unsigned-packages")
        {
            config.allowUnsignedPackages = true;
            continue;
        }
        const bool timeout = timeoutSetting(setting);
        if (paths.count(option) == 0 && !list && option != "--max-package-size" && !timeout)
        {
            error = "unknown option " + option;
            return false;
        }
        if (i + 1 >= argc)
        {
            error = "missing value after " + option;
            return false;
        }
        const std::string value = argv[++i];
        if (!SetValue(option, value, config, paths, error))
            return false;
    }
    return true;
}

// Every option the helper cannot do without was given.
bool CheckComplete(const std::map<std::string, std::string*>& paths, std::string& error)
{
    for (const auto& path : paths)
    {
        if (path.second->empty())
        {
            error = "missing " + path.first;
            return false;
        }
    }
    return true;
}

// Somebody is served: a user or a group, on the command line or in a
// drop-in.
bool CheckAllowed(const HelperConfig& config, std::string& error)
{
    if (config.allowedUids.empty() && config.allowedGroups.empty())
    {
        error =
            "missing --allow-uid: nobody is allowed (--allow-uid USER, --allow-group GROUP, or allow-user "
            "or allow-group in a drop-in of " +
            config.configDir + ")";
        return false;
    }
    return true;
}

// The key folder is one only root can change, and the helper has some key
// to check packages with: the folder or a trusted key, unless unsigned
// packages are allowed.
bool CheckKeys(const HelperConfig& config, std::string& error)
{
    std::string problem;
    const ReleaseKeys::Lookup folder = ReleaseKeys::CheckKeyFolder(config.keyDir, problem);
    if (folder == ReleaseKeys::Lookup::kUntrusted)
    {
        error = problem;
        return false;
    }
    error = KeyFolderPlaceProblem(config.keyDir);
    if (!error.empty())
        return false;
    if (folder == ReleaseKeys::Lookup::kNoKey && config.trustedKeys.empty() && !config.allowUnsignedPackages)
    {
        error = "no key folder " + config.keyDir +
                " and no --trusted-key: packages are installed only when they are signed by a key of "
                "their product, SKU.pub in the key folder (--key-dir DIR) or --trusted-key SKU=FILE (a "
                "minisign public key); --allow-unsigned-packages lifts this for tests";
        return false;
    }
    return true;
}

// One setting of a drop-in line into `added`, as the options of the same
// names do.
bool ApplyDropInSetting(const std::string& setting, const std::string& value, HelperConfig& added,
                        std::string& error)
{
    if (setting == "allow-user")
        return AllowUser(setting, value, added, error);
    if (setting == "allow-group")
        return AllowGroup(setting, value, added, error);
    if (setting == "trusted-key")
        return AddTrustedKey(setting, value, added, error);
    error = "unknown setting " + setting;
    return false;
}

// Each key file given, loaded into `config` in the order given.
bool LoadTrustedKeys(HelperConfig& config, std::string& error)
{
    for (TrustedKey& trusted : config.trustedKeys)
        if (!LoadTrustedKey(trusted.file, trusted.key, error))
            return false;
    return true;
}

// The installer is a program, the target a folder only root can change, and
// the socket folder a folder.
bool CheckPlaces(const HelperConfig& config, std::string& error)
{
    struct stat info
    {
    };
    if (stat(config.installer.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        access(config.installer.c_str(), X_OK) != 0)
    {
        error = "the installer " + config.installer + " is not an executable file";
        return false;
    }
    if (!CheckTargetRoot(config.targetRoot, error))
        return false;
    if (!IsDirectory(config.socketDir))
    {
        error = "the socket folder " + config.socketDir + " is not a folder";
        return false;
    }
    return true;
}

} // namespace

std::string MountBaseOf(const HelperConfig& config, uid_t uid)
{
    std::string base = config.mountBase;
    for (std::size_t at = base.find("%U"); at != std::string::npos; at = base.find("%U", at))
        base.replace(at, 2, std::to_string(uid));
    return base;
}

bool IsAllowedUser(const HelperConfig& config, uid_t uid)
{
    // Root can do all the helper does itself: an administrator is served
    // (to uninstall a product, say) without being named.
    if (uid == 0 || config.allowedUids.count(uid) != 0)
        return true;
    if (config.allowedGroups.empty())
        return false;
    // The groups the user database gives the user (its own group and those
    // that list it), as a login would give them.
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr)
        return false;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
    {
        if (count <= static_cast<int>(groups.size()) || count > 65536)
            return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::any_of(groups.begin(), groups.end(),
                       [&](gid_t gid) { return config.allowedGroups.count(gid) != 0; });
}

std::string Usage()
{
    return "usage: UpdaterHelper --installer PROGRAM --target-root DIR [--allow-uid USER ...]\n"
           "                     [--allow-group GROUP ...] --socket-dir DIR --mount-base DIR --work-dir DIR\n"
           "                     [--read-timeout SECONDS] [--key-dir DIR] [--trusted-key SKU=FILE ...]\n"
           "                     [--allow-unsigned-packages] [--state-dir DIR] [--config-dir DIR]\n"
           "                     [--allow-setuid] [--max-package-size BYTES]\n"
           "       UpdaterHelper --help | --version\n"
           "\n"
           "Serves the updater of the allowed users on SOCKET-DIR/com.Norvale.UpdaterHelper.sock: a\n"
           "package under the mount base is copied into the work folder (closed to all but the\n"
           "helper's user) and the copy installed by PROGRAM under the target root. Each option but\n"
           "--allow-uid, --allow-group and --trusted-key is given at most once.\n"
           "  --allow-uid USER        a user whose requests are served, by uid or name (one option per\n"
           "                          user)\n"
           "  --allow-group GROUP     a group whose members are served, by gid or name; membership is\n"
           "                          looked up in the user database at each connection\n"
           "  --mount-base DIR        packages are installed only from under DIR; %U in it stands for\n"
           "                          the uid of the user who asks (/run/user/%U/updater/Volumes)\n"
           "  --read-timeout SECONDS  how long a connection may stay silent, 1 to 3600 (default 30);\n"
           "                          --idle-timeout is an older name for it\n"
           "  --key-dir DIR           the vendors' minisign public keys, SKU.pub (and SKU.next.pub\n"
           "                          during a key rotation), read at each request (default " +
           Platform::Get().releaseKeyDir +
           "): a package is installed only when PACKAGE.minisig beside it verifies with a key of\n"
           "                          the product its signed sku: names, for its file name and version\n"
           "  --trusted-key SKU=FILE  one more key of the product SKU\n"
           "  --state-dir DIR         the record of what is installed, SKU.json per product (default " +
           Platform::Get().stateDir +
           "):\n"
           "                          a package older than the installed version is refused\n"
           "  --config-dir DIR        drop-in files NAME.conf of lines allow-user USER, allow-group\n"
           "                          GROUP, trusted-key SKU=FILE (default " +
           Platform::Get().helperConfigDir +
           ")\n"
           "  --allow-unsigned-packages  installs packages without a signature too (test set-ups only)\n"
           "  --allow-setuid          lets packages hold setuid, setgid or world-writable entries\n"
           "  --max-package-size BYTES  the largest package copied, with K, M or G for KiB, MiB or GiB\n"
           "                          (default 4G)\n";
}

bool ParseCommandLine(int argc, char** argv, HelperConfig& config, std::string& standardOption,
                      std::string& error)
{
    const std::map<std::string, std::string*> paths = PathOptions(config);
    config.keyDir = Platform::Get().releaseKeyDir;
    config.stateDir = Platform::Get().stateDir;
    config.configDir = Platform::Get().helperConfigDir;
    std::string standard;
    if (!ReadOptions(argc, argv, config, paths, standard, error))
        return false;
    if (!standard.empty())
    {
        standardOption = standard;
        return true;
    }
    // The command line's keys first: the drop-ins' are loaded as they are
    // read.
    return CheckComplete(paths, error) && LoadTrustedKeys(config, error) &&
           ReadDropIns(config, ApplyDropInSetting, error) && CheckAllowed(config, error) &&
           CheckKeys(config, error) && CheckPlaces(config, error);
}

} // namespace Helper
} // namespace Norvale
