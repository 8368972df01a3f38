#include "helper/HelperDropIns.h"

#include "helper/HelperFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace Norvale
{
namespace Helper
{

namespace
{

// The drop-in files read at most, and the largest: a few lines each.
constexpr std::size_t kMaxDropIns = 256;
constexpr std::size_t kMaxDropInBytes = 64 * 1024;
const char* const kDropInSuffix = ".conf";

// What keeps a drop-in file from being read, or empty; its text, of at most
// kMaxDropInBytes, into `text`. Opened without following a link, it must be a
// regular file of root's (or the helper's user) that nobody else can write.
std::string ReadDropIn(const std::string& file, std::string& text)
{
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? "it is a symbolic link"
                              : std::string("it cannot be read: ") + std::strerror(errno);
    struct stat info
    {
    };
    std::string why;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        why = "it is not a regular file";
    else if (!IsSafeFolder(info, false))
        why = "it must belong to root and be closed to writing by others";
    text.assign(kMaxDropInBytes + 1, '\0');
    std::size_t have = 0;
    while (why.empty() && have < text.size())
    {
        const ssize_t got = read(fd, &text[have], text.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            why = std::string("it cannot be read: ") + std::strerror(errno);
        if (got <= 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    close(fd);
    if (why.empty() && have > kMaxDropInBytes)
        why = "it is larger than " + std::to_string(kMaxDropInBytes) + " bytes";
    text.resize(have);
    return why;
}

// The settings of one drop-in's text into `config`: all of them, or none with
// the reason. A line is blank, a comment ('#' first) or one setting and its
// value: "allow-user USER", "allow-group GROUP" or "trusted-key SKU=FILE".
std::string ApplyDropIn(const std::string& text, const DropInSetting& set, HelperConfig& config)
{
    HelperConfig added;
    std::istringstream lines(text);
    std::string line;
    for (unsigned number = 1; std::getline(lines, line); ++number)
    {
        std::istringstream words(line);
        std::string setting;
        std::string value;
        std::string more;
        if (!(words >> setting) || setting[0] == '#')
            continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (!(words >> value) || (words >> more))
            return where + setting + " needs one value";
        std::string error;
        const bool used = set(setting, value, added, error);
        if (!used)
            return where + error;
    }
    for (TrustedKey& trusted : added.trustedKeys)
    {
        std::string error;
        if (!LoadTrustedKey(trusted.file, trusted.key, error))
            return error;
    }
    config.allowedUids.insert(added.allowedUids.begin(), added.allowedUids.end());
    config.allowedGroups.insert(added.allowedGroups.begin(), added.allowedGroups.end());
    config.trustedKeys.insert(config.trustedKeys.end(), added.trustedKeys.begin(), added.trustedKeys.end());
    return std::string();
}

} // namespace

bool ReadDropIns(HelperConfig& config, const DropInSetting& set, std::string& error)
{
    struct stat info
    {
    };
    if (lstat(config.configDir.c_str(), &info) != 0 && errno == ENOENT)
        return true;
    // Made by a user in a sticky folder such as /tmp, it is as good as
    // missing: not read, and no reason not to start.
    const std::string maker = MadeByOthersInStickyFolder(config.configDir);
    if (!maker.empty())
    {
        config.skippedDropIns.push_back("Skipped the drop-in folder " + config.configDir + ": " + maker);
        return true;
    }
    char resolved[PATH_MAX];
    if (realpath(config.configDir.c_str(), resolved) == nullptr || lstat(resolved, &info) != 0 ||
        !S_ISDIR(info.st_mode))
    {
        error = "the drop-in folder " + config.configDir + " is not a folder";
        return false;
    }
    if (!IsSafeFolder(info, false))
    {
        error = "the drop-in folder " + config.configDir +
                " must belong to root and be closed to writing by others";
        return false;
    }
    error = UnsafeFolderAbove(resolved, "the drop-in folder", true);
    if (!error.empty())
        return false;
    DIR* const folder = opendir(resolved);
    if (folder == nullptr)
    {
        error = "cannot read the drop-in folder " + config.configDir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    const std::size_t suffix = std::strlen(kDropInSuffix);
    while (const dirent* entry = readdir(folder))
    {
        const std::string name = entry->d_name;
        if (name[0] != '.' && name.size() > suffix &&
            name.compare(name.size() - suffix, suffix, kDropInSuffix) == 0)
            names.push_back(name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        const std::string file = std::string(resolved) + "/" + names[i];
        std::string text;
        std::string why = i < kMaxDropIns ? ReadDropIn(file, text)
                                          : "only the first " + std::to_string(kMaxDropIns) + " are read";
        if (why.empty())
            why = ApplyDropIn(text, set, config);
        if (why.empty())
            config.readDropIns.push_back(file);
        else
            config.skippedDropIns.push_back("Skipped the drop-in " + file + ": " + why);
    }
    return true;
}

} // namespace Helper
} // namespace Norvale
