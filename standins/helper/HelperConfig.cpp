#include "standins/helper/HelperConfig.h"

#include "basictools/ReleaseKeys.h"
#include "basictools/platform/Platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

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

bool IsDirectory(const std::string& path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Only the helper's user (or root) owns it, and nobody else may write to it
// unless the folder is sticky (then nobody can replace what we made in it).
bool IsSafeFolder(const struct stat& info, bool allowSticky)
{
    if (info.st_uid != 0 && info.st_uid != geteuid())
        return false;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return allowSticky && (info.st_mode & S_ISVTX) != 0;
}

// A key file that somebody else could change would let them choose what root
// installs; the file and the folder holding it are checked as the work folder
// is.
bool LoadTrustedKey(const std::string& file, Signing::PublicKey& key, std::string& error)
{
    struct stat info
    {
    };
    const std::string folder = file.substr(0, std::max<std::size_t>(file.rfind('/'), 1));
    if (lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        error = "the trusted key " + file + " is not a regular file (links are not followed)";
        return false;
    }
    if (!IsSafeFolder(info, false))
    {
        error = "the trusted key " + file + " can be changed by another user than the helper's";
        return false;
    }
    if (stat(folder.c_str(), &info) != 0 || !IsSafeFolder(info, true))
    {
        error = "the folder of the trusted key " + file + " is writable by others";
        return false;
    }
    std::string problem;
    if (!Signing::LoadPublicKeyFile(file, key, problem))
    {
        error = "the trusted key cannot be used: " + problem;
        return false;
    }
    return true;
}

// What is wrong with the first folder above `resolved` (a path without links)
// that somebody else than root or the helper's user could change, said of
// `what` (which lies below it); empty when there is none. A sticky folder such
// as /tmp is allowed above it when `allowSticky`.
std::string UnsafeFolderAbove(const std::string& resolved, const std::string& what, bool allowSticky)
{
    std::string folder = resolved;
    while (folder.size() > 1)
    {
        folder = folder.substr(0, folder.rfind('/'));
        if (folder.empty())
            folder = "/";
        struct stat info
        {
        };
        const std::string said = "the folder " + folder + " above " + what;
        if (lstat(folder.c_str(), &info) != 0)
            return said + " cannot be examined: " + std::strerror(errno);
        if (info.st_uid != 0 && info.st_uid != geteuid())
            return said + " is owned by another user (uid " + std::to_string(info.st_uid) + ")";
        if (IsSafeFolder(info, allowSticky))
            continue;
        if ((info.st_mode & S_ISVTX) != 0)
            return said + " is writable by others; it is sticky, but anyone could take the name of " + what +
                   " in it while it is missing";
        return said + " is writable by others";
    }
    return std::string();
}

// The options whose value is an absolute path, and where each goes.
std::map<std::string, std::string*> PathOptions(HelperConfig& config)
{
    return {
        {"--installer", &config.installer},  {"--target-root", &config.targetRoot},
        {"--socket-dir", &config.socketDir}, {"--mount-base", &config.mountBase},
        {"--work-dir", &config.workDir},     {"--key-dir", &config.keyDir},
        {"--state-dir", &config.stateDir},
    };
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
        *path->second = value;
    }
    else if (option == "--trusted-key")
    {
        // SKU=FILE: a key belongs to one product. A bare FILE was the form
        // of the first versions, when any key could sign any package.
        const std::size_t equals = value.find('=');
        const std::string sku = equals == std::string::npos ? "" : value.substr(0, equals);
        const std::string file = equals == std::string::npos ? value : value.substr(equals + 1);
        if (equals == std::string::npos || !IsPlainSku(sku))
        {
            error = "--trusted-key needs the form SKU=FILE (the product the key signs for, then its "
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
        if (!ParseNumber(value, static_cast<uid_t>(-1) - 1, number))
        {
            error = "--allow-uid needs a user id";
            return false;
        }
        config.allowedUids.insert(static_cast<uid_t>(number));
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
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--help" || option == "--version")
        {
            standardOption = option;
            return true;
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
        // "--idle-timeout" is what the read time-out was called first.
        const bool timeout = option == "--read-timeout" || option == "--idle-timeout";
        if (paths.count(option) == 0 && option != "--allow-uid" && option != "--trusted-key" &&
            option != "--max-package-size" && !timeout)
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
bool CheckComplete(const HelperConfig& config, const std::map<std::string, std::string*>& paths,
                   std::string& error)
{
    for (const auto& path : paths)
    {
        if (path.second->empty())
        {
            error = "missing " + path.first;
            return false;
        }
    }
    if (config.allowedUids.empty())
    {
        error = "missing --allow-uid";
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

// Each key file given, loaded into `config` in the order given.
bool LoadTrustedKeys(HelperConfig& config, std::string& error)
{
    for (TrustedKey& trusted : config.trustedKeys)
        if (!LoadTrustedKey(trusted.file, trusted.key, error))
            return false;
    return true;
}

// The installer is a program, and the target and the socket folder are
// folders.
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
    if (!IsDirectory(config.targetRoot))
    {
        error = "the target root " + config.targetRoot + " is not a folder";
        return false;
    }
    if (!IsDirectory(config.socketDir))
    {
        error = "the socket folder " + config.socketDir + " is not a folder";
        return false;
    }
    return true;
}

} // namespace

std::string Usage()
{
    return "usage: UpdaterHelper --installer PROGRAM --target-root DIR --allow-uid UID [--allow-uid UID "
           "...]\n"
           "                     --socket-dir DIR --mount-base DIR --work-dir DIR [--read-timeout SECONDS]\n"
           "                     [--key-dir DIR] [--trusted-key SKU=FILE ...] [--allow-unsigned-packages]\n"
           "                     [--state-dir DIR] [--allow-setuid] [--max-package-size BYTES]\n"
           "       UpdaterHelper --help | --version\n"
           "\n"
           "Serves the updater of the allowed users on SOCKET-DIR/com.Norvale.UpdaterHelper.sock: a\n"
           "package under the mount base is copied into the work folder (closed to all but the\n"
           "helper's user) and the copy installed by PROGRAM under the target root.\n"
           "  --allow-uid UID         a user whose requests are served (one option per user)\n"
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
    std::string standard;
    if (!ReadOptions(argc, argv, config, paths, standard, error))
        return false;
    if (!standard.empty())
    {
        standardOption = standard;
        return true;
    }
    return CheckComplete(config, paths, error) && LoadTrustedKeys(config, error) &&
           CheckKeys(config, error) && CheckPlaces(config, error);
}

bool PrepareWorkDir(const std::string& workDir, std::string& error)
{
    if (mkdir(workDir.c_str(), 0700) != 0 && errno != EEXIST)
    {
        error = "cannot make the work folder " + workDir + ": " + std::strerror(errno);
        return false;
    }
    struct stat info
    {
    };
    if (lstat(workDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    {
        error =
            "the work folder " + workDir + " must be a folder of the helper's user, closed to everybody else";
        return false;
    }
    // A folder above that others could write to would let them swap the work
    // folder for one of their own.
    char resolved[PATH_MAX];
    if (realpath(workDir.c_str(), resolved) == nullptr)
    {
        error = "cannot resolve the work folder " + workDir;
        return false;
    }
    error = UnsafeFolderAbove(resolved, "the work folder", true);
    if (!error.empty())
        return false;
    return true;
}

bool PrepareStateDir(const std::string& stateDir, std::string& error)
{
    if (mkdir(stateDir.c_str(), 0755) != 0 && errno != EEXIST)
    {
        error = "cannot make the state folder " + stateDir + ": " + std::strerror(errno);
        return false;
    }
    char resolved[PATH_MAX];
    struct stat info
    {
    };
    if (realpath(stateDir.c_str(), resolved) == nullptr || lstat(resolved, &info) != 0 ||
        !S_ISDIR(info.st_mode))
    {
        error = "the state folder " + stateDir + " is not a folder";
        return false;
    }
    // Whoever could write a record could make root take an old version for
    // the installed one, or a file of theirs for one a package placed.
    if (!IsSafeFolder(info, false))
    {
        error = "the state folder " + stateDir + " must belong to root and be closed to writing by others";
        return false;
    }
    error = UnsafeFolderAbove(resolved, "the state folder", true);
    if (!error.empty())
        return false;
    return true;
}

bool CheckSocketDir(const std::string& socketDir, std::string& error)
{
    char resolved[PATH_MAX];
    struct stat info
    {
    };
    if (realpath(socketDir.c_str(), resolved) == nullptr || lstat(resolved, &info) != 0 ||
        !S_ISDIR(info.st_mode))
    {
        error = "the socket folder " + socketDir + " is not a folder";
        return false;
    }
    if (!IsSafeFolder(info, false))
    {
        error = "the socket folder " + socketDir + " must belong to root and be closed to writing by others";
        return false;
    }
    // Not even a sticky folder: whoever makes the socket folder's name there
    // while it is missing keeps the helper from starting.
    error = UnsafeFolderAbove(resolved, "the socket folder", false);
    if (!error.empty())
        return false;
    return true;
}

} // namespace Helper
} // namespace Norvale
