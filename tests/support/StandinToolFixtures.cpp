#include "tests/support/StandinToolFixtures.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

namespace standintest
{

// The function-local static is initialised once, on the first call, and later calls return the
// same text; the first check that fails wins, in order: no test user, a settings problem, then the
// mount probe itself.
const std::string& UserMountUnavailableReason()
{
    static const std::string reason = []
    {
        const TestUser user = FindTestUser();
        if (!user.problem.empty())
            return user.problem;
        // The settings object lives until the lambda returns, so it is still in place while the
        // probe on the next lines runs.
        const DesktopFuseSettings settings(true);
        if (!settings.Problem().empty())
            return settings.Problem();
        return UserFuseMountUnavailableReason(user);
    }();
    return reason;
}

void MakePackage(const fs::path& stage, const fs::path& package, const std::vector<PackageEntry>& entries,
                 const std::vector<std::string>& tarOptions)
{
    fs::remove_all(stage);
    fs::create_directories(stage);
    // With --no-recursion a folder entry archives only the folder itself, and -C makes every name
    // relative to the stage; tarOptions go after these and before the entry names.
    std::vector<std::string> arguments = {"--create",       "--file", package.string(),
                                          "--no-recursion", "-C",     stage.string()};
    arguments.insert(arguments.end(), tarOptions.begin(), tarOptions.end());
    for (const PackageEntry& entry : entries)
    {
        const fs::path path = stage / entry.path;
        // The parent is made first, so an entry such as "a/b/c" works without separate folder
        // entries for "a" and "a/b".
        fs::create_directories(path.parent_path());
        switch (entry.type)
        {
        case 'd':
            fs::create_directories(path);
            break;
        case 'l':
            fs::create_symlink(entry.data, path);
            break;
        case 'h':
            // The link's target is looked up in the stage, so `data` must name an entry staged
            // earlier in the list.
            fs::create_hard_link(stage / entry.data, path);
            break;
        // Every type other than 'd', 'l' and 'h', including 'f', becomes a regular file.
        default:
            WriteFile(path, entry.data);
            break;
        }
        // Only folders and files get a mode: chmod on a symbolic link would follow it, and a hard
        // link shares its target's inode and mode. For example, a folder with mode 0 gets 0755.
        if (entry.type == 'd' || entry.type == 'f')
        {
            const mode_t mode = entry.mode != 0 ? entry.mode : entry.type == 'd' ? 0755 : 0644;
            ASSERT_EQ(0, chmod(path.c_str(), mode));
        }
        arguments.push_back(entry.path);
    }
    // ASSERT_EQ returns from this void function at once, so the test stops unless RunTar returns
    // an empty string.
    ASSERT_EQ("", RunTar(arguments));
}

std::string Snapshot(const fs::path& root, const std::set<std::string>& skip)
{
    // Keying the map by relative path sorts the lines by name, so two equal trees give the same
    // text however the directory walk happens to order them.
    std::map<std::string, std::string> entries;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        const fs::path relative = it->path().lexically_relative(root);
        // Only the first component is compared, and disable_recursion_pending keeps the walk out
        // of a skipped folder.
        if (skip.count(relative.begin()->string()) != 0)
        {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info
        {
        };
        // lstat describes a link itself rather than what it points to; an entry that vanished
        // after being listed is recorded as "<gone>".
        if (lstat(it->path().c_str(), &info) != 0)
        {
            entries[relative.string()] = "<gone>";
            continue;
        }
        std::ostringstream line;
        // The mode is written in octal together with its type bits, so a regular file with mode
        // 0644 shows as "100644".
        line << std::oct << info.st_mode << std::dec << " uid " << info.st_uid;
        if (S_ISREG(info.st_mode))
        {
            const std::string content = ReadFile(it->path());
            line << " mtime " << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec << " size "
                 << content.size() << " "
                 << (content.size() <= 40 ? "\"" + content + "\"" : "md5 " + Md5Hex(content));
        }
        else if (S_ISLNK(info.st_mode))
            line << " -> " << fs::read_symlink(it->path()).string();
        entries[relative.string()] = line.str();
    }
    std::string text;
    for (const auto& entry : entries)
        text += entry.first + ": " + entry.second + "\n";
    return text;
}

std::vector<std::string> HiddenEntries(const fs::path& root)
{
    std::vector<std::string> hidden;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        // Names are matched at every depth, and the walk still goes into hidden folders, so both a
        // hidden folder and everything inside it are listed.
        if (it->path().filename().string().front() == '.')
            hidden.push_back(it->path().string());
    }
    return hidden;
}

std::string MountSmallFileSystem(const fs::path& folder, const std::string& options)
{
    fs::create_directories(folder);
    // The mount gets MS_NOSUID and MS_NODEV; on failure, errno names the reason.
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return std::string("cannot mount a tmpfs (") + options + ") here: " + std::strerror(errno);
    return std::string();
}

} // namespace standintest
