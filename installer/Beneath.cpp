/*
 * Resolves paths relative to a target folder so that they never leave it. Open asks openat2 for
 * this, with RESOLVE_BENEATH, or RESOLVE_IN_ROOT when the target is the system root. When told to
 * walk, or when openat2 is refused, it uses Walk instead, which does the same one component at a
 * time. ResolveFolder walks the same way but carries on past missing components, and reports the
 * resulting link-free path and every link it followed. Both walks use Prepend to put a link's text
 * in front of the components still to go, and ReadLink to count links and refuse links on procfs.
 */
#include "installer/Beneath.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <sstream>
#include <vector>

namespace Norvale
{
namespace PackageInstaller
{

namespace
{

// Past this many links a walk gives up, as the kernel does.
constexpr int kMaxLinks = 40;

// Sets errno so that callers read the reason as they would after a failed openat2.
Descriptor Failed(int error)
{
    errno = error;
    return Descriptor();
}

// The components of `text` put in front of `rest`, in their order.
void Prepend(const std::string& text, std::deque<std::string>& rest)
{
    std::deque<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, '/'))
    {
        // Empty parts, from a leading slash or from "//", and "." parts are dropped, so "/a//./b"
        // gives a, b; callers handle an absolute link text themselves.
        if (!part.empty() && part != ".")
            parts.push_back(part);
    }
    // Inserted in front, so a link's target is walked before what followed the link: for a/b/e
    // with b -> c/d, rest becomes c, d, e.
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

// The text of the link `fd` (an O_PATH descriptor), as the `count`th link
// of one walk; false with errno set when it may not be followed: past
// kMaxLinks, a link of the kernel's own, an empty or overlong text.
bool ReadLink(int fd, int& count, std::string& text)
{
    struct statfs fileSystem
    {
    };
    // The count goes up before the test, so the 41st link of one walk fails. A link on procfs may
    // lead anywhere, so it is refused as openat2's RESOLVE_NO_MAGICLINKS would refuse it.
    if (++count > kMaxLinks || fstatfs(fd, &fileSystem) != 0 || fileSystem.f_type == PROC_SUPER_MAGIC)
    {
        errno = ELOOP;
        return false;
    }
    char target[PATH_MAX];
    const ssize_t length = readlinkat(fd, "", target, sizeof target);
    if (length < 0)
        return false;
    // A text that fills the whole buffer may have been cut short, so it counts as too long.
    if (length == 0 || length == static_cast<ssize_t>(sizeof target))
    {
        errno = length == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    text.assign(target, static_cast<std::size_t>(length));
    return true;
}

std::string JoinNames(const std::vector<std::string>& names)
{
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : "/") + name;
    return joined;
}

} // namespace

std::pair<std::string, std::string> SplitParent(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    // With no slash the parent is the target itself: "core.so" gives {"", "core.so"}, and "a/b/c"
    // gives {"a/b", "c"}.
    if (slash == std::string::npos)
        return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

Beneath::Beneath(int folderFd, bool systemRoot, bool walk)
    : mFolderFd(folderFd), mSystemRoot(systemRoot), mWalk(walk)
{
}

void Beneath::UseWalkWithoutOpenat2()
{
    // Switches to walking only when openat2 is missing or forbidden (ENOSYS, EPERM); any other
    // error leaves openat2 in use.
    if (!mWalk && !Open("").Valid() && (errno == ENOSYS || errno == EPERM))
        mWalk = true;
}

Descriptor Beneath::Open(const std::string& path) const
{
    const std::string name = path.empty() ? "." : path;
    if (mWalk)
        return Walk(name);
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS | (mSystemRoot ? RESOLVE_IN_ROOT : RESOLVE_BENEATH);
    return Descriptor(static_cast<int>(syscall(SYS_openat2, mFolderFd, name.c_str(), &how, sizeof how)));
}

// What openat2 does, one component at a time: each one opened without
// following it; a link read and its target walked in its place; ".." taken
// back along the folders walked through, never above the first.
Descriptor Beneath::Walk(const std::string& path) const
{
    std::vector<Descriptor> folders;
    // A duplicate, so that the vector's descriptors can all be closed without closing mFolderFd.
    folders.emplace_back(fcntl(mFolderFd, F_DUPFD_CLOEXEC, 0));
    if (!folders.back().Valid())
        return Descriptor();
    std::deque<std::string> rest;
    Prepend(path, rest);
    int links = 0;
    while (!rest.empty())
    {
        const std::string part = rest.front();
        rest.pop_front();
        if (part == "..")
        {
            // At the first folder, ".." stays put under a system root, as "/.." is "/"; beneath
            // any other target it leaves the target.
            if (folders.size() > 1)
                folders.pop_back();
            else if (!mSystemRoot)
                return Failed(EXDEV);
            continue;
        }
        // O_NOFOLLOW opens a link itself, so that it is read and checked here rather than followed
        // by the kernel.
        Descriptor next(openat(folders.back().Get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info
        {
        };
        if (!next.Valid() || fstat(next.Get(), &info) != 0)
            return Descriptor();
        if (S_ISLNK(info.st_mode))
        {
            std::string text;
            if (!ReadLink(next.Get(), links, text))
                return Descriptor();
            if (text[0] == '/')
            {
                if (!mSystemRoot)
                    return Failed(EXDEV);
                // An absolute link starts again from the target folder.
                folders.resize(1);
            }
            Prepend(text, rest);
            continue;
        }
        // Only the last component may be something other than a folder.
        if (!rest.empty() && !S_ISDIR(info.st_mode))
            return Failed(ENOTDIR);
        folders.push_back(std::move(next));
    }
    // When the path held only "." or "..", this is the starting folder itself.
    return std::move(folders.back());
}

bool Beneath::ResolveFolder(const std::string& path, std::string& resolved,
                            std::vector<std::string>& links) const
{
    // folders[i] is the folder names[0..i) leads to; once a component is
    // missing, nothing below it is opened.
    std::vector<Descriptor> folders;
    std::vector<std::string> names;
    folders.emplace_back(fcntl(mFolderFd, F_DUPFD_CLOEXEC, 0));
    if (!folders.back().Valid())
        return false;
    std::deque<std::string> rest;
    Prepend(path, rest);
    int followed = 0;
    bool missing = false;
    while (!rest.empty())
    {
        const std::string part = rest.front();
        rest.pop_front();
        if (part == "..")
        {
            if (missing)
            {
                errno = ENOENT; // as the kernel answers: no folder to climb from
                return false;
            }
            if (!names.empty())
            {
                names.pop_back();
                folders.pop_back();
            }
            else if (!mSystemRoot)
            {
                errno = EXDEV;
                return false;
            }
            continue;
        }
        // Once one component is missing, the rest are kept as spelt: in a/x/y with x missing, the
        // result is "a/x/y", and nothing is opened below a.
        if (missing)
        {
            names.push_back(part);
            continue;
        }
        Descriptor next(openat(folders.back().Get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid() && errno == ENOENT)
        {
            missing = true;
            names.push_back(part);
            continue;
        }
        struct stat info
        {
        };
        if (!next.Valid() || fstat(next.Get(), &info) != 0)
            return false;
        if (S_ISLNK(info.st_mode))
        {
            std::vector<std::string> link = names;
            link.push_back(part);
            // The link is recorded by the path that leads to it before its text is followed.
            links.push_back(JoinNames(link));
            std::string text;
            if (!ReadLink(next.Get(), followed, text))
                return false;
            if (text[0] == '/')
            {
                if (!mSystemRoot)
                {
                    errno = EXDEV;
                    return false;
                }
                // An absolute link's path starts over from the target, so its names start over
                // too.
                names.clear();
                folders.resize(1);
            }
            Prepend(text, rest);
            continue;
        }
        // Every component, the last one included, must resolve to a folder.
        if (!S_ISDIR(info.st_mode))
        {
            errno = ENOTDIR;
            return false;
        }
        names.push_back(part);
        folders.push_back(std::move(next));
    }
    // Empty when the path leads back to the target itself.
    resolved = JoinNames(names);
    return true;
}

std::string DescribeOpenError(const std::string& path, int error)
{
    const std::string name = "\"" + (path.empty() ? std::string(".") : path) + "\"";
    if (error == EXDEV)
        return name + " leads out of the target";
    if (error == ELOOP)
        return name + " leads through too many links or through a link of the kernel's";
    return name + ": " + std::strerror(error);
}

} // namespace PackageInstaller
} // namespace Norvale
