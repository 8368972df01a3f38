// Linux stand-in of macOS's package installer, for the form the privileged
// helper runs:
//
//   installer -verboseR -target ROOT -pkg PACKAGE [--allow-setuid]
//
// A "package" is a tar archive (plain, gzip, bzip2, xz or zstd) of files laid
// out relative to the target. Every member is listed and checked before
// anything is written: absolute names, names that climb with "..", device
// nodes and other special files, links that lead out of the target, members
// that would be written through a link of the package, and (without
// --allow-setuid) setuid or setgid members and members anybody may write to
// are refused; so is a package whose listed sizes do not fit in the free space
// of the target's file system.
//
// tar(1), run as an argument vector, then unpacks the archive into a staging
// folder on the target's file system, and the installer moves each entry into
// place itself. Every path in the target is resolved by the kernel beneath the
// target (openat2 with RESOLVE_BENEATH, or RESOLVE_IN_ROOT when the target is
// the system's root, whose absolute links such as /var/run -> /run are its
// own; where the kernel lacks openat2, by a walk of its own that opens one
// component at a time without following links), so that no link, of the
// package or already on disk, leads a write out of the target. What an entry
// replaces is kept aside until the end: when any entry fails, everything is
// put back and what was added is removed, so that the target is as it was.
// (Setting INSTALLER_RESOLVE_BY_WALK in the environment picks the walk even
// where openat2 exists, to test it.)
//
// Exit status 0 exactly when every member is in place; 1 when the install
// failed; 2 for a wrong command line.

#include "basictools/platform/Process.h"
#include "basictools/program/ProgramInfo.h"
#include "standins/installer/Beneath.h"
#include "standins/installer/Placer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace Platform = Norvale::Platform;
using namespace Norvale::ProgramInfo;
using Norvale::PackageInstaller::Beneath;
using Norvale::PackageInstaller::Descriptor;
using Norvale::PackageInstaller::Placer;
using Norvale::PackageInstaller::SplitParent;
using Norvale::PackageInstaller::Staging;

constexpr int kFailed = 1;
const char* const kProgram = "installer";
const char* const kUsage = "usage: installer [-verboseR] [--allow-setuid] -target ROOT -pkg PACKAGE\n"
                           "       installer --help | --version\n";

int Usage()
{
    std::cerr << kUsage;
    return kUsageStatus;
}

int Fail(const std::string& why)
{
    std::cerr << "installer: " << why << "\n";
    std::cout << "installer: The install failed (" << why << ")" << std::endl;
    return kFailed;
}

struct Member
{
    char type = '?';  // as tar lists it: '-' file, 'd' folder, 'l' symbolic link, 'h' hard link
    std::string name; // as archived
    std::string path; // normalised, relative to the target; empty for the target itself
    std::string link; // target of a link, as archived
    std::string mode; // as tar lists it, such as "-rwxr-xr-x"
    std::uint64_t size = 0;
};

// Reads a string in tar's "c" quoting style starting at the opening quote;
// returns the position after the closing quote, npos when malformed.
std::string::size_type Unquote(const std::string& line, std::string::size_type pos, std::string& out)
{
    if (pos >= line.size() || line[pos] != '"')
        return std::string::npos;
    out.clear();
    for (++pos; pos < line.size(); ++pos)
    {
        const char c = line[pos];
        if (c == '"')
            return pos + 1;
        if (c != '\\')
        {
            out += c;
            continue;
        }
        if (++pos >= line.size())
            return std::string::npos;
        const char e = line[pos];
        if (e >= '0' && e <= '7')
        {
            int value = 0;
            int digits = 0;
            while (digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7')
            {
                value = value * 8 + (line[pos] - '0');
                ++pos;
                ++digits;
            }
            --pos;
            out += static_cast<char>(value);
            continue;
        }
        switch (e)
        {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'v':
            out += '\v';
            break;
        default:
            out += e;
            break;
        }
    }
    return std::string::npos;
}

// One line of `tar --list --verbose --quoting-style=c`, such as
//   -rw-r--r-- 0/0   5 2024-01-01 00:00 "dir/file"
//   lrwxrwxrwx 0/0   0 2024-01-01 00:00 "link" -> "target"
//   hrw-r--r-- 0/0   0 2024-01-01 00:00 "other" link to "dir/file"
// The name is the first quoted text: nothing before it holds a quote.
bool ParseListing(const std::string& line, Member& member)
{
    const std::string::size_type quote = line.find('"');
    if (line.empty() || quote == std::string::npos)
        return false;
    member.type = line[0];
    std::istringstream fields(line.substr(0, quote));
    std::string owner, size;
    fields >> member.mode >> owner >> size;
    if (member.type == '-')
    {
        char* end = nullptr;
        errno = 0;
        member.size = std::strtoull(size.c_str(), &end, 10);
        if (size.empty() || *end != '\0' || errno != 0)
            return false;
    }
    std::string::size_type pos = Unquote(line, quote, member.name);
    if (pos == std::string::npos)
        return false;
    const std::string rest = line.substr(pos);
    if (member.type == 'l' || member.type == 'h')
    {
        const std::string arrow = member.type == 'l' ? " -> " : " link to ";
        if (rest.compare(0, arrow.size(), arrow) != 0)
            return false;
        pos = Unquote(line, pos + arrow.size(), member.link);
        return pos == line.size();
    }
    return rest.empty();
}

std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(path);
    while (std::getline(in, part, '/'))
    {
        if (!part.empty() && part != ".")
            parts.push_back(part);
    }
    return parts;
}

std::string Join(const std::vector<std::string>& parts, std::size_t count)
{
    std::string joined;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i)
    {
        if (i != 0)
            joined += '/';
        joined += parts[i];
    }
    return joined;
}

// A member name made relative to the target; false (with the reason) when it
// is absolute or climbs with "..".
bool Normalise(const std::string& name, std::string& path, std::string& why)
{
    if (name.empty())
    {
        why = "a member has an empty name";
        return false;
    }
    if (name[0] == '/')
    {
        why = "absolute member name \"" + name + "\"";
        return false;
    }
    const std::vector<std::string> parts = Components(name);
    for (const std::string& part : parts)
    {
        if (part == "..")
        {
            why = "member name \"" + name + "\" climbs out with \"..\"";
            return false;
        }
    }
    path = Join(parts, parts.size());
    return true;
}

// True when some folder above `parts[0..count)` (or that path itself, when
// `includeLast`) is a symbolic link of the archive: anything written there
// would land wherever the link points.
bool PassesThroughLink(const std::vector<std::string>& parts, const std::set<std::string>& links,
                       bool includeLast)
{
    const std::size_t last = includeLast ? parts.size() : parts.size() - (parts.empty() ? 0 : 1);
    for (std::size_t count = 1; count <= last; ++count)
    {
        if (links.count(Join(parts, count)) != 0)
            return true;
    }
    return false;
}

bool CheckSymlink(const Member& member, const std::set<std::string>& links, bool targetIsSystemRoot,
                  std::string& why)
{
    if (member.link.empty())
    {
        why = "link \"" + member.name + "\" has an empty target";
        return false;
    }
    // An absolute target means the running system's file: inside the target
    // only when the target is the system's root.
    std::vector<std::string> resolved;
    if (member.link[0] == '/')
    {
        if (!targetIsSystemRoot)
        {
            why = "link \"" + member.name + "\" points to the absolute path \"" + member.link + "\"";
            return false;
        }
    }
    else
    {
        resolved = Components(member.path);
        resolved.pop_back();
    }
    for (const std::string& part : Components(member.link))
    {
        // Past a link of the archive the real place is not known from the
        // names alone, so no component may follow one.
        if (!resolved.empty() && links.count(Join(resolved, resolved.size())) != 0)
        {
            why = "link \"" + member.name + "\" points through another link of the package";
            return false;
        }
        if (part != "..")
        {
            resolved.push_back(part);
            continue;
        }
        if (resolved.empty())
        {
            why = "link \"" + member.name + "\" points out of the target (\"" + member.link + "\")";
            return false;
        }
        resolved.pop_back();
    }
    return true;
}

// Every check that needs the whole list: what may be written where.
bool CheckMembers(std::vector<Member>& members, bool targetIsSystemRoot, std::string& why)
{
    if (members.empty())
    {
        why = "the package holds nothing";
        return false;
    }
    std::set<std::string> links;
    for (Member& member : members)
    {
        if (!Normalise(member.name, member.path, why))
            return false;
        switch (member.type)
        {
        case '-':
        case 'd':
        case 'h':
            break;
        case 'l':
            links.insert(member.path);
            break;
        case 'c':
        case 'b':
            why = "device node \"" + member.name + "\"";
            return false;
        default:
            why = "special file \"" + member.name + "\" of type '" + std::string(1, member.type) + "'";
            return false;
        }
        if (member.path.empty() && member.type != 'd')
        {
            why = "a member that is not a folder stands for the target itself";
            return false;
        }
    }

    std::set<std::string> files;
    for (const Member& member : members)
    {
        if (PassesThroughLink(Components(member.path), links, false))
        {
            why = "member \"" + member.name + "\" lies behind a link of the package";
            return false;
        }
        if (member.type == 'l' && !CheckSymlink(member, links, targetIsSystemRoot, why))
            return false;
        if (member.type == 'h')
        {
            std::string target;
            if (!Normalise(member.link, target, why))
            {
                why = "hard link \"" + member.name + "\": " + why;
                return false;
            }
            // Only to a file unpacked before it: never to one of the system's.
            if (files.count(target) == 0 || PassesThroughLink(Components(target), links, true))
            {
                why =
                    "hard link \"" + member.name + "\" to \"" + member.link + "\", not a file of the package";
                return false;
            }
        }
        if (member.type == '-' || member.type == 'h')
            files.insert(member.path);
    }
    return true;
}

// Refuses members that would let others run something as their owner or
// group, or change what was installed: setuid and setgid members, and members
// anybody may write to (links, whose own mode means nothing, aside).
bool CheckModes(const std::vector<Member>& members, std::string& why)
{
    for (const Member& member : members)
    {
        const std::string& mode = member.mode;
        if (member.type == 'l' || mode.size() < 10)
            continue;
        std::string what;
        if (mode[3] == 's' || mode[3] == 'S')
            what = "setuid";
        else if (mode[6] == 's' || mode[6] == 'S')
            what = "setgid";
        else if (mode[8] == 'w')
            what = "world-writable";
        else
            continue;
        why = "\"" + member.name + "\" is " + what + " (" + mode +
              "), which this installer takes only when started with --allow-setuid";
        return false;
    }
    return true;
}

// The tar option that reads the package's compression, from its first bytes.
std::string CompressionOption(int fd)
{
    unsigned char head[8] = {};
    const ssize_t got = pread(fd, head, sizeof head, 0);
    if (got >= 2 && head[0] == 0x1f && head[1] == 0x8b)
        return "--gzip";
    if (got >= 3 && std::memcmp(head, "BZh", 3) == 0)
        return "--bzip2";
    if (got >= 6 && std::memcmp(head,
                                "\xfd"
                                "7zXZ\0",
                                6) == 0)
        return "--xz";
    if (got >= 4 && head[0] == 0x28 && head[1] == 0xb5 && head[2] == 0x2f && head[3] == 0xfd)
        return "--zstd";
    return std::string();
}

// Runs tar on the package (given as its standard input, read from the start)
// and hands each line it prints to `onLine`; the wait status.
template <typename OnLine>
int RunTar(std::vector<std::string> argv, const std::string& compression, int packageFd, OnLine onLine)
{
    if (!compression.empty())
        argv.push_back(compression);
    if (lseek(packageFd, 0, SEEK_SET) != 0)
        return -1;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    Platform::SpawnOptions options;
    options.stdinFd = packageFd;
    options.stdoutFd = pipeFds[1];
    const pid_t pid = Platform::Spawn(argv, options);
    close(pipeFds[1]);
    if (pid < 0)
    {
        close(pipeFds[0]);
        return -1;
    }
    std::string pending;
    char buffer[4096];
    for (;;)
    {
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::string::size_type end;
        while ((end = pending.find('\n')) != std::string::npos)
        {
            onLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    if (!pending.empty())
        onLine(pending);
    close(pipeFds[0]);
    return Platform::Wait(pid);
}

// Compares what the package's listing says it unpacks to with the free space
// and free entries of the target's file system: every file rounded up to whole
// blocks, a block for each folder and link. What the package replaces is kept
// until the end, so it frees nothing.
bool CheckFits(int rootFd, const std::map<std::string, const Member*>& entries, std::string& why)
{
    struct statvfs fileSystem
    {
    };
    if (fstatvfs(rootFd, &fileSystem) != 0)
    {
        why = std::string("cannot find the free space of the target: ") + std::strerror(errno);
        return false;
    }
    const std::uint64_t block = fileSystem.f_frsize != 0 ? fileSystem.f_frsize : fileSystem.f_bsize;
    std::uint64_t needed = 0;
    for (const auto& entry : entries)
    {
        const Member& member = *entry.second;
        if (member.type == '-')
            needed += (member.size + block - 1) / block * block;
        else if (member.type != 'h')
            needed += block;
    }
    const std::uint64_t free = static_cast<std::uint64_t>(fileSystem.f_bavail) * block;
    if (needed > free)
    {
        why = "the package does not fit: it unpacks to " + std::to_string(needed) +
              " bytes, and the target's file system has " + std::to_string(free) + " bytes free";
        return false;
    }
    // The staging folder takes an entry too. A file system that does not
    // count its entries has f_files 0.
    const std::uint64_t items = entries.size() + 1;
    if (fileSystem.f_files != 0 && items > fileSystem.f_favail)
    {
        why = "the package does not fit: it holds " + std::to_string(items) +
              " entries, and the target's file system has room for " + std::to_string(fileSystem.f_favail) +
              " more";
        return false;
    }
    return true;
}

bool InPlace(const Beneath& target, const Member& member, std::string& why)
{
    const auto names = SplitParent(member.path);
    const Descriptor folder = target.Open(names.first);
    struct stat info
    {
    };
    bool ok = false;
    if (member.type == 'd')
    {
        // A folder may be an existing link to a folder (kept as it is).
        const Descriptor resolved = target.Open(member.path);
        ok = resolved.Valid() && fstat(resolved.Get(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    else if (folder.Valid() && fstatat(folder.Get(), names.second.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
    {
        switch (member.type)
        {
        case '-':
            ok = S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == member.size;
            break;
        case 'h':
            ok = S_ISREG(info.st_mode);
            break;
        case 'l':
        {
            char target[PATH_MAX];
            const ssize_t length = readlinkat(folder.Get(), names.second.c_str(), target, sizeof target);
            ok = length >= 0 && member.link == std::string(target, static_cast<std::size_t>(length));
            break;
        }
        default:
            break;
        }
    }
    if (!ok)
        why = "\"" + member.name + "\" is not in place after unpacking";
    return ok;
}

// Every entry of the package moved from the staging folder into the target,
// folders first; false with the reason at the first that fails.
bool PlaceAll(Placer& placer, const Beneath& staged, const std::map<std::string, const Member*>& entries,
              std::string& why)
{
    // Folders the package does not list but its members lie in: tar made
    // them in the staging folder; in the target they are plain folders.
    std::map<std::string, const Member*> plan = entries;
    for (const auto& entry : entries)
    {
        const std::vector<std::string> parts = Components(entry.first);
        for (std::size_t count = 1; count < parts.size(); ++count)
            plan.emplace(Join(parts, count), nullptr);
    }
    // In name order a folder comes before what is in it.
    for (const auto& entry : plan)
    {
        const std::string& path = entry.first;
        if (path.empty())
            continue;
        if (entry.second != nullptr && entry.second->type != 'd')
        {
            if (!placer.PlaceEntry(path, why))
                return false;
            continue;
        }
        mode_t mode = 0755;
        if (entry.second != nullptr)
        {
            const auto names = SplitParent(path);
            const Descriptor folder = staged.Open(names.first);
            struct stat info
            {
            };
            if (!folder.Valid() ||
                fstatat(folder.Get(), names.second.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(info.st_mode))
            {
                why = "\"" + entry.second->name + "\" is missing after unpacking";
                return false;
            }
            mode = info.st_mode;
        }
        if (!placer.PlaceFolder(path, mode, why))
            return false;
    }
    return true;
}

int Install(const std::string& rootArgument, const std::string& package, bool allowSetuid)
{
    std::cout << "installer: Package name is " << package << std::endl;

    char rootBuffer[PATH_MAX];
    struct stat info
    {
    };
    if (realpath(rootArgument.c_str(), rootBuffer) == nullptr || stat(rootBuffer, &info) != 0 ||
        !S_ISDIR(info.st_mode))
        return Fail("the target " + rootArgument + " is not a folder");
    const std::string root = rootBuffer;
    std::cout << "installer: Installing at base path " << root << std::endl;
    const Descriptor rootFd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.Valid())
        return Fail("cannot open the target " + root + ": " + std::strerror(errno));
    const char* forceWalk = std::getenv("INSTALLER_RESOLVE_BY_WALK");
    Beneath target(rootFd.Get(), root == "/", forceWalk != nullptr && *forceWalk != '\0');
    // Some container sandboxes answer a system call they do not know with
    // EPERM rather than ENOSYS.
    if (!target.Walks() && !target.Open("").Valid() && (errno == ENOSYS || errno == EPERM))
        target.UseWalk();
    if (target.Walks())
        std::cout << "installer: Resolving paths beneath the target component by component"
                  << (forceWalk != nullptr && *forceWalk != '\0' ? "" : " (openat2 is not available)")
                  << std::endl;

    // Listed and unpacked from one open file, so that both passes read the
    // same package even if its name is replaced meanwhile.
    const Descriptor fd(open(package.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return Fail("cannot open the package " + package + ": " + std::strerror(errno));
    if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Fail("the package " + package + " is not a file");
    const std::string tar = Platform::FindProgram({"/usr/bin/tar", "/bin/tar"});
    if (tar.empty())
        return Fail("tar is not installed");
    const std::string compression = CompressionOption(fd.Get());

    std::cout << "installer:PHASE:Checking the package" << std::endl;
    std::vector<Member> members;
    bool unreadable = false;
    const int listed = RunTar(
        {tar, "--list", "--verbose", "--numeric-owner", "--quoting-style=c", "--absolute-names", "--file=-"},
        compression, fd.Get(),
        [&](const std::string& line)
        {
            Member member;
            if (ParseListing(line, member))
                members.push_back(member);
            else
                unreadable = true;
        });
    if (listed != 0 || unreadable)
    {
        return Fail("the package cannot be read as a tar archive (tar " +
                    Platform::DescribeWaitStatus(listed) + ")");
    }
    std::string why;
    if (!CheckMembers(members, root == "/", why) || (!allowSetuid && !CheckModes(members, why)))
        return Fail("refused: " + why);
    // A name archived twice counts as its last entry.
    std::map<std::string, const Member*> lastEntry;
    for (const Member& member : members)
        lastEntry[member.path] = &member;
    if (!CheckFits(rootFd.Get(), lastEntry, why))
        return Fail(why);

    Staging staging;
    if (!staging.Make(root, why))
        return Fail(why);
    std::cout << "installer:PHASE:Installing " << members.size() << " items" << std::endl;
    std::size_t done = 0;
    const int unpacked =
        RunTar({tar, "--extract", "--verbose", "--quoting-style=c", "--file=-",
                "--directory=" + staging.Path(), "--no-same-owner", "--no-overwrite-dir",
                "--keep-directory-symlink", "--no-acls", "--no-selinux", "--no-xattrs"},
               compression, fd.Get(),
               [&](const std::string&)
               {
                   ++done;
                   std::printf("installer:%%%.1f\n",
                               100.0 * static_cast<double>(done) / static_cast<double>(members.size()));
                   std::fflush(stdout);
               });
    if (unpacked != 0)
        return Fail("unpacking failed (tar " + Platform::DescribeWaitStatus(unpacked) + ")");

    Beneath staged(staging.Fd(), false, target.Walks());
    Placer placer(target, staged);
    bool placed = PlaceAll(placer, staged, lastEntry, why);
    for (auto entry = lastEntry.begin(); placed && entry != lastEntry.end(); ++entry)
        placed = InPlace(target, *entry->second, why);
    if (!placed)
    {
        placer.Undo();
        return Fail(why);
    }
    placer.Commit();
    std::cout << "installer: The install was successful." << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string root;
    std::string package;
    bool allowSetuid = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "-verboseR" || arg == "-verbose")
            continue;
        if (arg == "--allow-setuid")
            allowSetuid = true;
        else if (arg == "-target" && i + 1 < argc)
            root = argv[++i];
        else if (arg == "-pkg" && i + 1 < argc)
            package = argv[++i];
        else if (AnswerStandardOption(arg, kProgram, kUsage))
            return 0;
        else if (arg[0] == '-' && arg != "-target" && arg != "-pkg")
            return RefuseUnknownOption(kProgram, arg, kUsage);
        else
            return Usage();
    }
    if (root.empty() || package.empty())
        return Usage();
    return Install(root, package, allowSetuid);
}
