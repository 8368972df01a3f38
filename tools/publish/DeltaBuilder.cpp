#include "tools/publish/DeltaBuilder.h"

#include "basictools/FileSha256.h"
#include "basictools/delta/DeltaManifest.h"
#include "basictools/delta/ZstdPatch.h"
#include "basictools/logger/LogText.h"
#include "basictools/platform/Process.h"
#include "basictools/stlutils.h"
#include "tools/publish/PublishText.h"
#include "tools/publish/TreeWriter.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Publish
{

namespace
{

// Runs tar with its output on standard output going to `onLine` (when given)
// and its complaints dropped: the message is publish's own.
int RunTar(const std::vector<std::string>& arguments,
           const std::function<void(const std::string& line)>& onLine = nullptr)
{
    const std::string tar = Platform::FindProgram({"/usr/bin/tar", "/bin/tar"});
    if (tar.empty())
        return -1;
    std::vector<std::string> argv = {tar, "--force-local"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    Platform::SpawnOptions options;
    options.stdinFd = devNull;
    options.stderrFd = devNull;
    int status = -1;
    if (onLine)
        status = Platform::RunReadingLines(argv, options, false, onLine);
    else
    {
        options.stdoutFd = devNull;
        status = Platform::Run(argv, options);
    }
    if (devNull >= 0)
        close(devNull);
    return status == -1 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
}

std::string Quoted(const std::string& text)
{
    return "\"" + LogText(text) + "\"";
}

// A member's name as the record spells the path: without a leading "./" and
// a trailing "/"; empty for the package's top folder. False for a name that
// is not a plain relative path, or not UTF-8 (the manifest is JSON).
bool MemberPath(const std::string& name, std::string& path)
{
    if (!IsUtf8(name))
        return false;
    path = name.compare(0, 2, "./") == 0 ? name.substr(2) : name;
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty() || path == ".")
    {
        path.clear();
        return true;
    }
    return Delta::IsPlainRelativePath(path);
}

bool Describe(const fs::path& root, const std::string& path, PackagePath& described, std::string& problem)
{
    const fs::path full = root / path;
    struct stat info
    {
    };
    if (lstat(full.c_str(), &info) != 0)
    {
        problem = "the member " + Quoted(path) + " is not there once unpacked";
        return false;
    }
    described.mode = static_cast<unsigned>(info.st_mode & 07777);
    if (S_ISDIR(info.st_mode))
        described.type = "directory";
    else if (S_ISLNK(info.st_mode))
    {
        described.type = "link";
        described.link = fs::read_symlink(full).string();
    }
    else if (S_ISREG(info.st_mode))
    {
        described.type = "file";
        described.size = static_cast<std::uint64_t>(info.st_size);
        if (!FileSha256(full, described.sha256, problem))
            return false;
    }
    else
    {
        problem = "the member " + Quoted(path) + " is not a file, a folder or a link";
        return false;
    }
    return true;
}

// Whether some folder above `path` is a link of the package: what lies
// beneath it would land wherever the link points.
bool BeneathALink(const UnpackedPackage& unpacked, const std::string& path)
{
    for (std::string::size_type slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
    {
        const auto above = unpacked.paths.find(path.substr(0, slash));
        if (above != unpacked.paths.end() && above->second.type == "link")
            return true;
    }
    return false;
}

// Puts the new bytes of `path` at `data` whole: a hard link to the unpacked
// file (tar archives its bytes, --hard-dereference), or a copy.
void CarryWhole(const UnpackedPackage& after, const std::string& path, const fs::path& data)
{
    boost::system::error_code error;
    fs::create_hard_link(after.root / path, data, error);
    if (error)
        fs::copy_file(after.root / path, data);
}

} // namespace

bool UnpackPackage(const fs::path& package, const fs::path& into, UnpackedPackage& unpacked,
                   std::string& problem)
{
    unpacked = UnpackedPackage();
    unpacked.root = into;
    std::set<std::string> seen;
    std::string refused;
    // Listed first, one name a line: a name that holds a line break reads as
    // two, which are then refused or not found, never taken for another.
    const int listed = RunTar({"--list", "--quoting-style=literal", "--file=" + package.string()},
                              [&](const std::string& name)
                              {
                                  std::string path;
                                  if (!MemberPath(name, path))
                                  {
                                      if (refused.empty())
                                          refused = name;
                                  }
                                  else if (!path.empty() && seen.insert(path).second)
                                      unpacked.order.push_back(path);
                              });
    if (listed != 0)
    {
        problem = "the package " + stlutils::quoted(package.string()) +
                  " cannot be read as a tar archive (tar " +
                  (listed < 0 ? std::string("did not run") : "exited with " + std::to_string(listed)) + ")";
        return false;
    }
    if (!refused.empty())
    {
        problem = "the package " + stlutils::quoted(package.string()) + " has the member " + Quoted(refused) +
                  ", which is not a plain relative path in UTF-8";
        return false;
    }
    if (unpacked.order.empty())
    {
        problem = "the package " + stlutils::quoted(package.string()) + " holds nothing";
        return false;
    }
    fs::create_directory(into);
    const int extracted =
        RunTar({"--extract", "--file=" + package.string(), "--directory=" + into.string(),
                "--same-permissions", "--no-same-owner", "--no-acls", "--no-selinux", "--no-xattrs"});
    if (extracted != 0)
    {
        problem = "the package " + stlutils::quoted(package.string()) + " cannot be unpacked (tar " +
                  (extracted < 0 ? std::string("did not run") : "exited with " + std::to_string(extracted)) +
                  ")";
        return false;
    }
    for (const std::string& path : unpacked.order)
    {
        if (!Describe(into, path, unpacked.paths[path], problem))
        {
            problem = "the package " + stlutils::quoted(package.string()) + ": " + problem;
            return false;
        }
    }
    for (const std::string& path : unpacked.order)
        if (BeneathALink(unpacked, path))
        {
            problem = "the package " + stlutils::quoted(package.string()) + " has the member " +
                      Quoted(path) + " beneath one of its links";
            return false;
        }
    return true;
}

namespace
{

// The manifest's entry of a path of the new version: its kind, and whether it
// is added, unchanged, replaced or (a file of the same kind and mode with
// other bytes) to be patched. No data is staged yet.
Delta::Entry EntryFor(const UnpackedPackage& before, const UnpackedPackage& after, const std::string& path)
{
    const PackagePath& now = after.paths.at(path);
    Delta::Entry entry;
    entry.path = path;
    entry.type = now.type;
    entry.mode = now.mode;
    entry.link = now.link;
    if (now.type == "file")
    {
        entry.sha256After = now.sha256;
        entry.sizeAfter = now.size;
    }
    const auto old = before.paths.find(path);
    if (old == before.paths.end())
    {
        entry.action = "added";
        return entry;
    }
    const PackagePath& was = old->second;
    entry.sha256Before = was.sha256;
    const bool sameKind = was.type == now.type && was.mode == now.mode;
    entry.action = sameKind && was.sha256 == now.sha256 && was.link == now.link ? "unchanged"
                   : sameKind && now.type == "file"                             ? "patched"
                                                                                : "replaced";
    return entry;
}

// Stages at `data` the bytes of a patched entry: a patch from the old file
// where it is smaller than the file it makes, else the new file whole, and
// then the entry is "replaced".
void StagePatchOrWhole(const UnpackedPackage& before, const UnpackedPackage& after, Delta::Entry& entry,
                       const fs::path& data)
{
    const std::string& path = entry.path;
    std::string ignored;
    const bool patched = entry.sizeAfter <= Delta::kMaxPatchFileBytes &&
                         before.paths.at(path).size <= Delta::kMaxPatchFileBytes &&
                         Delta::MakePatch(before.root / path, after.root / path, data, ignored) &&
                         fs::file_size(data) < entry.sizeAfter;
    if (patched)
        return;
    boost::system::error_code error;
    fs::remove(data, error);
    CarryWhole(after, path, data);
    entry.action = "replaced";
}

// Archives the staged manifest and data, `members` in order, as the delta
// package.
bool ArchiveDelta(const std::vector<std::string>& members, const std::string& from, const fs::path& stage,
                  const fs::path& work, std::time_t when, const fs::path& deltaPackage, std::string& problem)
{
    std::string list;
    for (const std::string& member : members)
        list += member + '\0';
    if (!WriteFileAtomically(work / "members", list, problem))
        return false;
    // The manifest first, then the data in order; regular files only (a
    // file carried twice is archived twice, not as a hard link), owned by
    // root, dated as the image is, so that the same packages make the same
    // delta.
    const int created = RunTar(
        {"--create", "--file=" + deltaPackage.string(), "--directory=" + stage.string(), "--format=gnu",
         "--no-recursion", "--hard-dereference", "--owner=0", "--group=0", "--numeric-owner",
         "--mode=u=rw,go=r", "--mtime=@" + std::to_string(static_cast<long long>(when)), "--null",
         "--files-from=" + (work / "members").string()});
    if (created != 0)
    {
        problem = "tar could not write the delta package from " + from + " (tar " +
                  (created < 0 ? std::string("did not run") : "exited with " + std::to_string(created)) + ")";
        return false;
    }
    return true;
}

} // namespace

bool MakeDeltaPackage(const Release& release, const std::string& from, const UnpackedPackage& before,
                      const UnpackedPackage& after, const fs::path& work, std::time_t when,
                      const fs::path& deltaPackage, std::string& problem)
{
    const fs::path stage = work / "stage";
    fs::create_directories(stage / Delta::kDataPrefix);
    Delta::Manifest manifest;
    manifest.sku = release.sku;
    manifest.from = from;
    manifest.to = release.version;
    std::vector<std::string> members = {Delta::kManifestMember};
    const auto nextData = [&]()
    {
        members.push_back(Delta::kDataPrefix + std::to_string(members.size()));
        return members.back();
    };

    for (const std::string& path : after.order)
    {
        Delta::Entry entry = EntryFor(before, after, path);
        if (entry.action == "patched")
        {
            entry.data = nextData();
            StagePatchOrWhole(before, after, entry, stage / entry.data);
        }
        else if (entry.type == "file" && entry.action != "unchanged")
        {
            entry.data = nextData();
            CarryWhole(after, path, stage / entry.data);
        }
        manifest.entries.push_back(entry);
    }
    for (const std::string& path : before.order)
    {
        if (after.paths.count(path) != 0)
            continue;
        const PackagePath& was = before.paths.at(path);
        manifest.entries.push_back({path, "removed", was.type, was.mode, was.sha256, "", 0, was.link, ""});
    }

    const std::string text = Delta::WriteManifest(manifest);
    if (text.size() > Delta::kMaxManifestBytes)
    {
        problem = "the delta's manifest would be larger than " + std::to_string(Delta::kMaxManifestBytes) +
                  " bytes";
        return false;
    }
    return WriteFileAtomically(stage / Delta::kManifestMember, text, problem) &&
           ArchiveDelta(members, from, stage, work, when, deltaPackage, problem);
}

} // namespace Publish
} // namespace Norvale
