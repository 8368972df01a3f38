/*
 * Checks the ownership and write permissions of the folders and files the helper relies on, and
 * creates its work and state folders. IsSafeFolder judges a single stat result. UnsafeFolderAbove
 * applies the owner and write tests to every ancestor of a resolved path. The Check, Prepare and
 * Load functions combine those two with realpath and lstat on the item itself.
 * MadeByOthersInStickyFolder lets a caller treat a path that another user could have created as
 * absent, and ClearWorkDir deletes leftover request folders from the work folder.
 */
#include "helper/HelperFolders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Norvale
{
namespace Helper
{

// True when the owner is root or the effective user and neither group nor others may write. With
// allowSticky, a group- or other-writable folder also passes if its sticky bit is set, as with
// mode 1777.
bool IsSafeFolder(const struct stat& info, bool allowSticky)
{
    if (info.st_uid != 0 && info.st_uid != geteuid())
        return false;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return allowSticky && (info.st_mode & S_ISVTX) != 0;
}

std::string UnsafeFolderAbove(const std::string& resolved, const std::string& what, bool allowSticky)
{
    std::string folder = resolved;
    // Drops one component per turn: for "/a/b" it checks "/a", then "/", and stops once the folder
    // is "/".
    while (folder.size() > 1)
    {
        folder = folder.substr(0, folder.rfind('/'));
        // rfind found only the leading slash, so the parent is the root folder.
        if (folder.empty())
            folder = "/";
        struct stat info
        {
        };
        const std::string said = "the folder " + folder + " above " + what;
        // lstat is enough, since every caller here passes a path from realpath, which holds no
        // links.
        if (lstat(folder.c_str(), &info) != 0)
            return said + " cannot be examined: " + std::strerror(errno);
        // Tested before IsSafeFolder so that a foreign owner gets its own message, not the
        // writable one.
        if (info.st_uid != 0 && info.st_uid != geteuid())
            return said + " is owned by another user (uid " + std::to_string(info.st_uid) + ")";
        if (IsSafeFolder(info, allowSticky))
            continue;
        // Reached only when allowSticky is false, or when the folder is writable by others without
        // the sticky bit.
        if ((info.st_mode & S_ISVTX) != 0)
            return said + " is writable by others; it is sticky, but anyone could take the name of " + what +
                   " in it while it is missing";
        return said + " is writable by others";
    }
    return std::string();
}

bool CheckTargetRoot(const std::string& targetRoot, std::string& error)
{
    char resolved[PATH_MAX];
    struct stat info
    {
    };
    // realpath resolves links so that the tests apply to the folder actually used; lstat then
    // examines that final folder.
    if (realpath(targetRoot.c_str(), resolved) == nullptr || lstat(resolved, &info) != 0 ||
        !S_ISDIR(info.st_mode))
    {
        error = "the target root " + targetRoot + " is not a folder";
        return false;
    }
    if (!IsSafeFolder(info, false))
    {
        error = "the target root " + targetRoot + " must belong to root and be closed to writing by others";
        return false;
    }
    error = UnsafeFolderAbove(resolved, "the target root", true);
    return error.empty();
}

std::string KeyFolderPlaceProblem(const std::string& keyDir)
{
    struct stat info
    {
    };
    // A key folder that does not exist yields no problem; only an existing one is examined.
    if (lstat(keyDir.c_str(), &info) != 0)
        return errno == ENOENT ? std::string()
                               : "the key folder " + keyDir + " cannot be examined: " + std::strerror(errno);
    // Only the key folder's place is judged here: it must not be a link, and its ancestors are
    // checked after resolving.
    if (S_ISLNK(info.st_mode))
        return "the key folder " + keyDir + " is a symbolic link";
    char resolved[PATH_MAX];
    if (realpath(keyDir.c_str(), resolved) == nullptr)
        return "cannot resolve the key folder " + keyDir;
    return UnsafeFolderAbove(resolved, "the key folder", true);
}

std::string MadeByOthersInStickyFolder(const std::string& path)
{
    // Visits each prefix that ends before a slash, then the whole path. For "/tmp/x/conf" the
    // entries are "/tmp", "/tmp/x" and "/tmp/x/conf", each paired with the folder holding it.
    for (std::size_t slash = path.find('/', 1); true; slash = path.find('/', slash + 1))
    {
        const std::string entry = path.substr(0, slash);
        const std::size_t last = entry.rfind('/');
        const std::string folder = last == 0 ? "/" : entry.substr(0, last);
        struct stat above
        {
        };
        struct stat info
        {
        };
        // Only an entry directly inside a sticky folder that group or others can write is
        // examined. The size test skips empty components from doubled slashes, and stat follows a
        // link for the holding folder.
        if (entry.size() > folder.size() + 1 && stat(folder.c_str(), &above) == 0 &&
            (above.st_mode & S_ISVTX) != 0 && (above.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        {
            // A missing entry means nothing below it exists, so nobody else made the path.
            if (lstat(entry.c_str(), &info) != 0)
                return std::string();
            if (info.st_uid != 0 && info.st_uid != geteuid())
                return entry + " belongs to uid " + std::to_string(info.st_uid) + " in the sticky folder " +
                       folder + ", where anybody may make it";
        }
        if (slash == std::string::npos)
            return std::string();
    }
}

bool PrepareWorkDir(const std::string& workDir, std::string& error)
{
    // An existing folder is accepted here and judged below; mode 0700 applies only to a new one.
    if (mkdir(workDir.c_str(), 0700) != 0 && errno != EEXIST)
    {
        error = "cannot make the work folder " + workDir + ": " + std::strerror(errno);
        return false;
    }
    struct stat info
    {
    };
    // Stricter than IsSafeFolder: owned by the effective user, with no group or other permission
    // bits at all, and not a link, since lstat is used on the path as given.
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

std::size_t ClearWorkDir(const std::string& workDir, std::string& problem)
{
    // The names mkdtemp gives the folders of requests.
    const auto isRequestFolder = [](const std::string& name)
    {
        // mkdtemp replaces six X's, so a request folder's name is the prefix plus six characters,
        // e.g. "package-a1B2c3", 14 long.
        for (const std::string prefix : {"package-", "delta-"})
            if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    };
    std::size_t removed = 0;
    DIR* const dir = opendir(workDir.c_str());
    if (dir == nullptr)
    {
        problem = "cannot read the work folder " + workDir + ": " + std::strerror(errno);
        return 0;
    }
    // Names are collected first and removed only after closedir, so removals do not disturb the
    // listing.
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(dir))
        if (isRequestFolder(entry->d_name))
            names.push_back(entry->d_name);
    closedir(dir);
    for (const std::string& name : names)
    {
        // The work folder is the helper's alone: what is in it was made by
        // the helper, and no link in it leads anywhere else.
        const std::string path = workDir + "/" + name;
        struct stat info
        {
        };
        // A matching name that is not a folder is skipped, so remove_all is never handed a link.
        if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        boost::system::error_code error;
        boost::filesystem::remove_all(path, error);
        // `problem` keeps only the last failure; the returned count covers only folders actually
        // removed.
        if (error)
            problem = "cannot remove " + path + ": " + error.message();
        else
            ++removed;
    }
    return removed;
}

bool PrepareStateDir(const std::string& stateDir, std::string& error)
{
    // A new folder gets 0755; an existing one is taken as it is and judged after resolving.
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

bool LoadTrustedKey(const std::string& file, Signing::PublicKey& key, std::string& error)
{
    struct stat info
    {
    };
    // The folder holding the key: "/etc/k/a.pub" gives "/etc/k", and "/a.pub" gives "/" because
    // the slash at position 0 is raised to length 1.
    const std::string folder = file.substr(0, std::max<std::size_t>(file.rfind('/'), 1));
    // lstat, so that a link is refused instead of followed.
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
    // The holding folder may be sticky and writable by others; the key file itself may not.
    if (stat(folder.c_str(), &info) != 0 || !IsSafeFolder(info, true))
    {
        error = "the folder of the trusted key " + file + " is writable by others";
        return false;
    }
    std::string problem;
    // The file is parsed only after every ownership test has passed.
    if (!Signing::LoadPublicKeyFile(file, key, problem))
    {
        error = "the trusted key cannot be used: " + problem;
        return false;
    }
    return true;
}

} // namespace Helper
} // namespace Norvale
