#include "standins/helper/HelperRequest.h"

#include "basictools/Signature.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/platform/PackagePath.h"
#include "basictools/platform/Process.h"
#include "standins/helper/HelperLog.h"
#include "standins/helper/InstallJournal.h"
#include "standins/helper/InstallRecord.h"
#include "standins/helper/PackageSignature.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Norvale
{
namespace Helper
{

const char* const kRunInstallerRequest = "run /usr/sbin/installer -verboseR -target / -pkg ";
const char* const kReplyOk = "ok";

namespace
{

const char* const kTag = LogTag::kHelper;

std::string Refuse(const std::string& why)
{
    Log()->buildLog(kTag, kLogWarning, "Refused: ", LogText(why));
    return "refused: " + why;
}

std::string Fail(const std::string& why)
{
    Log()->buildLog(kTag, kLogError, "Failed: ", LogText(why));
    return "failed: " + why;
}

// How long reading a package may make no progress before it is given up: a
// peer can make the reading hang (a FUSE mount of its own that never answers).
constexpr int kReadStallSeconds = 60;

const char* const kSignatureSuffix = ".minisig";

// Removes the private copies and their folder when the request is done.
class Cleanup
{
public:
    ~Cleanup()
    {
        for (const int fd : fds)
            if (fd >= 0)
                close(fd);
        for (const std::string& file : files)
            unlink(file.c_str());
        if (!folder.empty())
            rmdir(folder.c_str());
    }
    // Closes what was written; false when a write-back failed.
    bool CloseAll()
    {
        bool closed = true;
        for (int& fd : fds)
        {
            closed = close(fd) == 0 && closed;
            fd = -1;
        }
        return closed;
    }
    std::vector<int> fds;
    std::vector<std::string> files;
    std::string folder;
};

// The reason a file the peer asked for was not copied, or empty when it was.
std::string WhyNotCopied(const PeerFile& file, const std::string& what, const Peer& peer)
{
    const std::string error = file.error != 0 ? std::string(": ") + std::strerror(file.error) : "";
    switch (file.result)
    {
    case PeerFileResult::kCopied:
        return "";
    case PeerFileResult::kMissing:
        return what + " does not exist";
    case PeerFileResult::kOutside:
        return what + " leads out of the mount base";
    case PeerFileResult::kNotRegular:
        return what + " is not a regular file";
    case PeerFileResult::kTooBig:
        return what + " is too large";
    case PeerFileResult::kUnreadable:
        return what + " cannot be read by uid " + std::to_string(peer.uid) + error;
    case PeerFileResult::kChanged:
        return what + " changed while it was copied";
    case PeerFileResult::kNotWritten:
        return what + " could not be copied" + error;
    case PeerFileResult::kNotRead:
        break;
    }
    return what + " was not read";
}

// The package a request names, and its private copies.
struct RequestedPackage
{
    std::string path;          // as the request spells it
    std::string base;          // the mount base, without a slash at its end
    std::string relative;      // the path beneath the mount base
    std::string name;          // the package's file name
    std::string copy;          // the copy the installer runs on
    std::string signatureCopy; // the copy of its signature
    bool isSigned = false;     // whether a signature lies beside it
    SignedRelease release;     // what its signature says, once verified
};

// The package path of `message`, when it is the one request served and names
// a file beneath the mount base. False with the reply otherwise.
bool ReadRequest(const HelperConfig& config, const std::string& message, RequestedPackage& package,
                 std::string& reply)
{
    const std::string prefix = kRunInstallerRequest;
    if (message.compare(0, prefix.size(), prefix) != 0)
    {
        reply = Refuse("not an allowed command");
        return false;
    }
    const std::string path = message.substr(prefix.size());
    // Absolute, so that it can never be read as an option of the installer.
    if (!Platform::IsPlainPackagePath(path) || path[0] != '/')
    {
        reply = Refuse("the package path holds characters that are not allowed");
        return false;
    }

    // The package must name a file beneath the mount base as the request
    // spells it; the kernel resolves the rest (links and "..") and refuses
    // whatever would lead out of it.
    std::string base = config.mountBase;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (path.compare(0, base.size() + 1, base + "/") != 0)
    {
        reply = Refuse("the package " + path + " is not under " + config.mountBase);
        return false;
    }
    std::string relative = path.substr(base.size() + 1);
    relative.erase(0, relative.find_first_not_of('/'));
    const std::string name = path.substr(path.rfind('/') + 1);
    if (relative.empty() || name.empty() || name == "." || name == "..")
    {
        reply = Refuse("the package " + path + " is not a regular file");
        return false;
    }
    package.path = path;
    package.base = base;
    package.relative = relative;
    package.name = name;
    return true;
}

// A fresh folder in the work folder, and in it the empty files of the copies
// of the package and its signature, open for writing. False with the reply
// otherwise.
bool MakeCopies(const HelperConfig& config, RequestedPackage& package, Cleanup& cleanup, std::string& reply)
{
    std::string folder = config.workDir + "/package-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
    {
        reply = Fail(std::string("cannot make a folder in the work folder: ") + std::strerror(errno));
        return false;
    }
    cleanup.folder = folder;
    package.copy = folder + "/" + package.name;
    package.signatureCopy = package.copy + kSignatureSuffix;
    for (const std::string& file : {package.copy, package.signatureCopy})
    {
        const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0)
        {
            reply = Fail(std::string("cannot copy the package: ") + std::strerror(errno));
            return false;
        }
        cleanup.fds.push_back(out);
        cleanup.files.push_back(file);
    }
    return true;
}

// The package and its signature (when there is one) copied with the peer's
// own rights: root reads nothing for a peer that the peer could not read
// itself. False with the reply otherwise.
bool CopyPackage(const HelperConfig& config, const Peer& peer, RequestedPackage& package, Cleanup& cleanup,
                 std::string& reply)
{
    const std::string& path = package.path;
    std::vector<PeerFile> files(2);
    files[0].path = package.relative;
    files[0].out = cleanup.fds[0];
    // The copy may take neither more than the setting nor more than the work
    // folder has free: a full disk would fail every other root service too.
    struct statvfs space
    {
    };
    if (fstatvfs(cleanup.fds[0], &space) != 0)
    {
        reply = Fail(std::string("cannot read the work folder's free space: ") + std::strerror(errno));
        return false;
    }
    const std::uint64_t freeBytes = std::uint64_t(space.f_bavail) * space.f_frsize;
    const bool limitedBySpace = freeBytes < config.maxPackageBytes;
    files[0].maxBytes = static_cast<off_t>(std::min(freeBytes, config.maxPackageBytes));
    files[1].path = package.relative + kSignatureSuffix;
    files[1].out = cleanup.fds[1];
    files[1].maxBytes = static_cast<off_t>(Signing::kMaxSignatureTextBytes);
    std::string problem;
    if (!CopyAsPeer(peer, package.base, files, kReadStallSeconds, problem))
    {
        reply = Refuse("cannot read the package " + path + ": " + problem);
        return false;
    }
    if (files[0].result == PeerFileResult::kTooBig)
    {
        reply = Refuse(
            "the package " + path + " is larger than " +
            (limitedBySpace
                 ? "the free space of the work folder (" + std::to_string(freeBytes) + " bytes)"
                 : "the limit of " + std::to_string(config.maxPackageBytes) + " bytes (--max-package-size)"));
        return false;
    }
    const std::string packageProblem = WhyNotCopied(files[0], "the package " + path, peer);
    if (!packageProblem.empty())
    {
        reply = Refuse(packageProblem);
        return false;
    }
    package.isSigned = files[1].result != PeerFileResult::kMissing;
    const std::string signatureProblem =
        WhyNotCopied(files[1], "the signature " + path + kSignatureSuffix, peer);
    if (package.isSigned && !signatureProblem.empty())
    {
        reply = Refuse(signatureProblem);
        return false;
    }
    if (!cleanup.CloseAll())
    {
        reply = Fail("cannot copy the package " + path);
        return false;
    }
    return true;
}

// The copy verified with a key of the product its signature names, or let
// through unsigned when the helper was started so. False with the reply
// otherwise.
bool CheckSignature(const HelperConfig& config, RequestedPackage& package, std::string& reply)
{
    const std::string& path = package.path;
    if (package.isSigned)
    {
        std::string signature;
        std::string problem;
        if (!Signing::LoadSignatureFile(package.signatureCopy, signature, problem))
        {
            reply = Refuse("the package " + path + " has a bad signature: " + problem);
            return false;
        }
        if (!CheckPackageSignature(config, package.copy, package.name, signature, package.release, problem))
        {
            reply = Refuse("the package " + path + " " + problem);
            return false;
        }
        Log()->buildLog(kTag, kLogInfo, "Signature of ", LogText(path), " verified with the trusted key ",
                        package.release.keyId, " of ", package.release.sku, " for version ",
                        LogText(package.release.version));
    }
    else if (config.allowUnsignedPackages)
    {
        Log()->buildLog(kTag, kLogWarning, "The package ", LogText(path), " is not signed (no ",
                        LogText(package.name), kSignatureSuffix,
                        "); installing it as --allow-unsigned-packages says");
    }
    else
    {
        reply = Refuse("the package " + path + " is not signed: there is no " + package.name +
                       kSignatureSuffix + " beside it");
        return false;
    }
    return true;
}

// The paths to remove written beside the copy for the installer, each ended
// by a NUL byte; the file's path, or empty with the reply when it could not
// be written.
std::string WriteRemovals(const std::vector<std::string>& remove, Cleanup& cleanup, std::string& reply)
{
    const std::string file = cleanup.folder + "/remove-listed";
    const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
    {
        reply = Fail(std::string("cannot write the paths to remove: ") + std::strerror(errno));
        return "";
    }
    cleanup.files.push_back(file);
    std::string text;
    for (const std::string& path : remove)
        text += path + '\0';
    const bool written = write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(out) != 0 || !written)
    {
        reply = Fail("cannot write the paths to remove");
        return "";
    }
    return file;
}

// The configured installer run on the copy, removing what `removeListed`
// names (when not empty); the reply.
std::string RunInstaller(const HelperConfig& config, const RequestedPackage& package,
                         const std::string& removeListed)
{
    const std::string& path = package.path;
    std::vector<std::string> argv = {config.installer,  "-verboseR", "-target",
                                     config.targetRoot, "-pkg",      package.copy};
    if (config.allowSetuid)
        argv.push_back("--allow-setuid");
    if (!removeListed.empty())
        argv.insert(argv.end(), {"--remove-listed", removeListed});
    argv.insert(argv.end(), {"--journal", PlacementJournalFile(config)});
    Log()->buildLog(kTag, kLogInfo, "Running ", config.installer, " on a copy of ", LogText(path));
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Platform::SpawnOptions options;
    options.stdinFd = devNull;
    const int status = Platform::Run(argv, options);
    if (devNull >= 0)
        close(devNull);
    if (status != 0)
        return Fail("the installer " + Platform::DescribeWaitStatus(status));
    Log()->buildLog(kTag, kLogInfo, "Installed ", LogText(path));
    return kReplyOk;
}

} // namespace

std::string HandleRequest(const HelperConfig& config, const Peer& peer, const std::string& message)
{
    RequestedPackage package;
    std::string reply;
    if (!ReadRequest(config, message, package, reply))
        return reply;
    // The installer works on copies that only root can write, so that nobody
    // can change the package between its check and its install.
    Cleanup cleanup;
    if (!MakeCopies(config, package, cleanup, reply) || !CopyPackage(config, peer, package, cleanup, reply) ||
        !CheckSignature(config, package, reply))
        return reply;
    // An install cut short before is finished or undone first, so that the
    // record read below is the one of what is on disk.
    std::string why;
    if (!RecoverInstall(config, why))
        return Fail("an install cut short before cannot be recovered: " + why);
    // A signed package is the version its signature says, and never goes
    // below the one on record: an old release, signed all the same, may be
    // the one whose holes the newer one closed. Nor does it overwrite what
    // another product placed.
    const bool recorded = !package.release.sku.empty();
    if (recorded && (!CheckNotOlder(config, package.release, why) ||
                     !CheckOwners(config, package.release, package.copy, why)))
        return Refuse("the package " + package.path + " " + why);
    // What the version before placed and this one no longer holds goes
    // within the same install, so that a failure puts it back.
    std::vector<std::string> remove;
    std::vector<std::string> kept;
    if (recorded)
        FindRemovals(config, package.release, package.copy, remove, kept);
    for (const std::string& line : kept)
        Log()->buildLog(kTag, kLogWarning, LogText(line));
    std::string removeListed;
    if (!remove.empty() && (removeListed = WriteRemovals(remove, cleanup, reply)).empty())
        return reply;
    // The record to write once the placement is complete, in the journal
    // before the installer begins its own.
    if (recorded && !BeginInstall(config, package.release, package.copy, why))
        return Fail("cannot write the journal of the install: " + why);
    reply = RunInstaller(config, package, removeListed);
    if (reply != kReplyOk)
    {
        // A failed install was undone by the installer; what one that was
        // killed left is finished or undone here.
        if (!RecoverInstall(config, why))
            Log()->buildLog(kTag, kLogError,
                            "Failed: the install cut short cannot be recovered: ", LogText(why));
        return reply;
    }
    std::string pathsProblem;
    if (recorded && !RecordInstall(config, package.release, package.copy, pathsProblem, why))
        return Fail("the package " + package.path + " was installed, but its record was not written: " + why);
    // Recorded (the journal is left otherwise, to be recorded from before
    // the next install): the journal goes.
    EndInstall(config);
    if (!recorded)
        return reply;
    if (!pathsProblem.empty())
        Log()->buildLog(kTag, kLogWarning, "The paths that ", LogText(package.path),
                        " placed are not on record: ", LogText(pathsProblem));
    Log()->buildLog(kTag, kLogInfo, "Recorded ", package.release.sku, " ", LogText(package.release.version),
                    " in ", config.stateDir);
    return reply;
}

} // namespace Helper
} // namespace Norvale
