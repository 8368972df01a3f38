#include "helper/HelperRequest.h"

#include "basictools/Signature.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/platform/Descriptor.h"
#include "basictools/platform/PackagePath.h"
#include "basictools/platform/Process.h"
#include "helper/DeltaInstall.h"
#include "helper/HelperLog.h"
#include "helper/InstallJournal.h"
#include "helper/InstallRecord.h"
#include "helper/PackageSignature.h"
#include "helper/PieceQueue.h"
#include "interprocess/src/HelperProtocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace Norvale
{
namespace Helper
{

namespace
{

namespace Protocol = IPC::HelperProtocol;

const char* const kTag = LogTag::kHelper;

// The peer whose request this thread serves, and the limits that the lines
// about it count against. Every line logged while a request is served is one
// its peer caused; HandleRequest sets this for the request's time, so that
// the steps of a request need not pass it along.
struct RequestPeer
{
    PeerLogLimits* limits = nullptr;
    uid_t uid = 0;
};
thread_local RequestPeer tRequestPeer;

// Logs a line about the peer of the request served, when `limit` (one of its
// limits) lets it.
template <typename... Parts>
void LogAboutPeerWithin(PeerLogLimit PeerLogLimits::*limit, ELogLevel level, const Parts&... parts)
{
    if (tRequestPeer.limits == nullptr || (tRequestPeer.limits->*limit).Allow(tRequestPeer.uid))
        Log()->buildLog(kTag, level, parts...);
}

// Logs a line of the helper's about the peer of the request served, when its
// limit lets it.
template <typename... Parts> void LogAboutPeer(ELogLevel level, const Parts&... parts)
{
    LogAboutPeerWithin(&PeerLogLimits::lines, level, parts...);
}

std::string Refuse(const std::string& why)
{
    LogAboutPeer(kLogWarning, "Refused: ", LogText(why));
    return Protocol::RefusedReply(why);
}

std::string Fail(const std::string& why)
{
    LogAboutPeer(kLogError, "Failed: ", LogText(why));
    return Protocol::FailedReply(why);
}

// How long the peer's opener may take for its two opens, however the peer
// stops and continues it: it takes milliseconds.
constexpr int kOpenSeconds = 5;
// How long the helper's own copy of a package may take in all: it reads from
// its own process, which no peer can stop, so only a slow disk needs time.
constexpr int kCopySeconds = 300;
// The package is copied in pieces of this size.
constexpr std::size_t kCopyBytes = 256 * 1024;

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
        boost::system::error_code ignored;
        for (const std::string& tree : trees)
            boost::filesystem::remove_all(tree, ignored);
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
    // Folders of the helper's own making, removed with all they hold.
    std::vector<std::string> trees;
    std::string folder;
};

// The descriptors the peer's opener handed over, closed when the request is
// done.
struct OpenedFiles
{
    ~OpenedFiles()
    {
        for (const PeerFile& file : files)
            if (file.fd >= 0)
                close(file.fd);
    }
    std::vector<PeerFile> files;
};

// Whether the helper stops: `stopFd` is readable from then on.
bool Stopping(int stopFd)
{
    pollfd stop{stopFd, POLLIN, 0};
    return stopFd >= 0 && poll(&stop, 1, 0) > 0;
}

// The reason a file the peer asked for was not opened, or empty when it was.
std::string WhyNotOpened(const PeerFile& file, const std::string& what, const Peer& peer)
{
    const std::string error = file.error != 0 ? std::string(": ") + std::strerror(file.error) : "";
    switch (file.result)
    {
    case PeerFileResult::kOpened:
        return "";
    case PeerFileResult::kMissing:
        return what + " does not exist";
    case PeerFileResult::kOutside:
        return what + " leads out of the mount base";
    case PeerFileResult::kUnreadable:
        return what + " cannot be read by uid " + std::to_string(peer.uid) + error;
    case PeerFileResult::kNotOpened:
        break;
    }
    return what + " was not opened";
}

// The package a request names, and its private copies.
struct RequestedPackage
{
    std::string path;      // as the request spells it
    std::string base;      // the mount base, without a slash at its end
    std::string relative;  // the path beneath the mount base
    std::string name;      // the package's file name
    std::string copy;      // the copy the installer runs on
    off_t size = 0;        // as the package was when it was opened
    bool isSigned = false; // whether a signature lies beside it
    SignedRelease release; // what its signature says, once verified
};

// The package path of `message`, when it is the one request served and names
// a file beneath the mount base of `peer`. False with the reply otherwise.
bool ReadRequest(const HelperConfig& config, const Peer& peer, const std::string& message,
                 RequestedPackage& package, std::string& reply)
{
    std::string path;
    if (!Protocol::ParseInstallRequest(message, path))
    {
        reply = Refuse("not an allowed command");
        return false;
    }
    if (path.empty())
    {
        reply = Refuse("the request names no package");
        return false;
    }
    // Absolute, so that it can never be read as an option of the installer.
    if (path[0] != '/')
    {
        reply = Refuse("the package path " + path + " is not absolute");
        return false;
    }
    if (!Platform::IsPlainPackagePath(path))
    {
        reply = Refuse("the package path holds characters that are not allowed");
        return false;
    }
    if (path.size() >= PATH_MAX)
    {
        reply = Refuse("the package path is too long (" + std::to_string(path.size()) + " bytes, at most " +
                       std::to_string(PATH_MAX - 1) + ")");
        return false;
    }

    // The package must name a file beneath the mount base as the request
    // spells it; the kernel resolves the rest (links and "..") and refuses
    // whatever would lead out of it. Each user has a base of their own when
    // the configured one names the uid: nobody names a package in another's.
    const std::string peerBase = MountBaseOf(config, peer.uid);
    std::string base = peerBase;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (path.compare(0, base.size() + 1, base + "/") != 0)
    {
        reply = Refuse("the package " + path + " is not under " + peerBase);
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
    // Its copy and the copy of its signature (the name and ".minisig") are
    // files of that name in the work folder.
    const std::size_t longest = NAME_MAX - std::strlen(kSignatureSuffix);
    if (name.size() > longest)
    {
        reply = Refuse("the package's file name is too long (" + std::to_string(name.size()) +
                       " bytes, at most " + std::to_string(longest) + ")");
        return false;
    }
    package.path = path;
    package.base = base;
    package.relative = relative;
    package.name = name;
    return true;
}

// The package and its signature opened with the peer's own rights: root
// opens nothing for a peer that the peer could not open itself. False with
// the reply when the package could not be opened.
bool OpenPackage(const Peer& peer, int stopFd, RequestedPackage& package, OpenedFiles& opened,
                 std::string& reply)
{
    const std::string& path = package.path;
    opened.files.resize(2);
    opened.files[0].path = package.relative;
    opened.files[1].path = package.relative + kSignatureSuffix;
    std::string problem;
    if (!OpenAsPeer(peer, package.base, opened.files, kOpenSeconds, stopFd, problem))
    {
        reply = Stopping(stopFd) ? Fail("the helper stopped before it read the package " + path)
                                 : Refuse("cannot read the package " + path + ": " + problem);
        return false;
    }
    const std::string notOpened = WhyNotOpened(opened.files[0], "the package " + path, peer);
    if (!notOpened.empty())
    {
        reply = Refuse(notOpened);
        return false;
    }
    return true;
}

// The package as the helper received it: a regular file, within the size a
// copy may take, without holes. False with the reply otherwise.
bool CheckPackageFile(const HelperConfig& config, const PeerFile& file, RequestedPackage& package,
                      std::string& reply)
{
    const std::string& path = package.path;
    struct stat info
    {
    };
    if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        reply = Refuse("the package " + path + " is not a regular file");
        return false;
    }
    // The copy may take neither more than the setting nor more than the work
    // folder has free: a full disk would fail every other root service too.
    struct statvfs space
    {
    };
    if (statvfs(config.workDir.c_str(), &space) != 0)
    {
        reply = Fail(std::string("cannot read the work folder's free space: ") + std::strerror(errno));
        return false;
    }
    const std::uint64_t freeBytes = std::uint64_t(space.f_bavail) * space.f_frsize;
    const bool limitedBySpace = freeBytes < config.maxPackageBytes;
    if (std::uint64_t(info.st_size) > std::min(freeBytes, config.maxPackageBytes))
    {
        reply = Refuse(
            "the package " + path + " is larger than " +
            (limitedBySpace
                 ? "the free space of the work folder (" + std::to_string(freeBytes) + " bytes)"
                 : "the limit of " + std::to_string(config.maxPackageBytes) + " bytes (--max-package-size)"));
        return false;
    }
    // A file of holes takes no room where it lies and all of its size in a
    // copy: no release is made that way.
    const off_t hole = info.st_size > 0 ? lseek(file.fd, 0, SEEK_HOLE) : 0;
    if (hole >= 0 && hole < info.st_size)
    {
        reply = Refuse("the package " + path + " has holes (a sparse file)");
        return false;
    }
    if (lseek(file.fd, 0, SEEK_SET) != 0)
    {
        reply = Refuse("the package " + path + " cannot be read: " + std::strerror(errno));
        return false;
    }
    package.size = info.st_size;
    return true;
}

// The whole text of the signature the peer's opener handed over, at most a
// signature's length. False with the reply otherwise.
bool ReadSignature(const PeerFile& file, const std::string& what, std::string& text, std::string& reply)
{
    struct stat info
    {
    };
    if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        reply = Refuse(what + " is not a regular file");
        return false;
    }
    text.assign(Signing::kMaxSignatureTextBytes + 1, '\0');
    std::size_t have = 0;
    while (have < text.size())
    {
        const ssize_t got = read(file.fd, &text[have], text.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            reply = Refuse(what + " cannot be read: " + std::strerror(errno));
            return false;
        }
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    if (have > Signing::kMaxSignatureTextBytes)
    {
        reply = Refuse(what + " is too large");
        return false;
    }
    text.resize(have);
    return true;
}

// The signature checked before a byte of the package is copied: present
// (unless the helper was started to let unsigned packages through), readable,
// made by a key of the product it names and for this package's name.
// `verifier` is then ready for the package's bytes. False with the reply
// otherwise.
bool CheckSignatureBeforeCopy(const HelperConfig& config, const Peer& peer, const OpenedFiles& opened,
                              RequestedPackage& package, Signing::FileVerifier& verifier, std::string& reply)
{
    const std::string& path = package.path;
    const PeerFile& file = opened.files[1];
    package.isSigned = file.result != PeerFileResult::kMissing;
    if (!package.isSigned)
    {
        if (!config.allowUnsignedPackages)
        {
            reply = Refuse("the package " + path + " is not signed: there is no " + package.name +
                           kSignatureSuffix + " beside it");
            return false;
        }
        LogAboutPeer(kLogWarning, "The package ", LogText(path), " is not signed (no ", LogText(package.name),
                     kSignatureSuffix, "); installing it as --allow-unsigned-packages says");
        return true;
    }
    const std::string what = "the signature " + path + kSignatureSuffix;
    const std::string notOpened = WhyNotOpened(file, what, peer);
    if (!notOpened.empty())
    {
        reply = Refuse(notOpened);
        return false;
    }
    std::string signature;
    if (!ReadSignature(file, what, signature, reply))
        return false;
    std::string why;
    if (!CheckSignatureFirst(config, package.name, signature, verifier, package.release, why))
    {
        reply = Refuse("the package " + path + " " + why);
        return false;
    }
    return true;
}

// A fresh folder in the work folder, and in it the empty file of the copy,
// open for writing in `cleanup`. False with the reply otherwise.
bool MakeCopy(const HelperConfig& config, RequestedPackage& package, Cleanup& cleanup, std::string& reply)
{
    std::string folder = config.workDir + "/package-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
    {
        reply = Fail(std::string("cannot make a folder in the work folder: ") + std::strerror(errno));
        return false;
    }
    cleanup.folder = folder;
    package.copy = folder + "/" + package.name;
    const int out = open(package.copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
    {
        reply = Fail(std::string("cannot copy the package: ") + std::strerror(errno));
        return false;
    }
    cleanup.fds.push_back(out);
    cleanup.files.push_back(package.copy);
    return true;
}

// The package copied by the helper's own process from the descriptor `in`
// into the work folder, each piece handed to `verifier` as it is read (and
// written as it is, by a second thread), within kCopySeconds in all. It must
// stay the size it had when it was opened. False with the reply otherwise.
bool CopyPackage(const RequestedPackage& package, int in, int stopFd, Cleanup& cleanup,
                 Signing::FileVerifier& verifier, std::string& reply)
{
    using Clock = std::chrono::steady_clock;
    const std::string& path = package.path;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kCopySeconds);
    PieceQueue queue(kCopyBytes);
    int writeError = 0;
    bool written = true;
    std::thread writer([&] { written = queue.WriteAll(cleanup.fds[0], writeError); });
    // Every way out of the loop below ends the writer first.
    struct Joined
    {
        ~Joined()
        {
            queue.Close();
            writer.join();
        }
        PieceQueue& queue;
        std::thread& writer;
    };
    std::string problem;
    off_t copied = 0;
    {
        Joined joined{queue, writer};
        while (true)
        {
            if (Stopping(stopFd))
            {
                problem = Fail("the helper stopped while it copied the package " + path);
                break;
            }
            if (Clock::now() > deadline)
            {
                problem = Refuse("copying the package " + path + " took longer than " +
                                 std::to_string(kCopySeconds) + " seconds");
                break;
            }
            std::vector<unsigned char>* buffer = queue.TakeFree();
            if (buffer == nullptr)
                break; // the writer failed: said below
            const ssize_t got = read(in, buffer->data(), buffer->size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
            {
                problem = Refuse("the package " + path + " cannot be read: " + std::strerror(errno));
                break;
            }
            if (got == 0)
                break;
            copied += got;
            if (copied > package.size)
                break;
            verifier.Add(buffer->data(), static_cast<std::size_t>(got));
            queue.Filled(static_cast<std::size_t>(got));
            // Nothing reads the package again (the installer reads the copy):
            // its cached pages go as they are read, and the memory they held
            // serves the pieces and the copy still to come.
            posix_fadvise(in, copied - got, got, POSIX_FADV_DONTNEED);
        }
    }
    if (!problem.empty())
    {
        reply = problem;
        return false;
    }
    if (!written)
    {
        reply = Fail("the package " + path + " could not be copied: " + std::strerror(writeError));
        return false;
    }
    if (copied != package.size)
    {
        reply = Refuse("the package " + path + " changed while it was copied");
        return false;
    }
    if (!cleanup.CloseAll())
    {
        reply = Fail("cannot copy the package " + path);
        return false;
    }
    return true;
}

// The copy checked against the signature its bytes went through, or let
// through unsigned when the helper was started so. False with the reply
// otherwise.
bool CheckCopy(const RequestedPackage& package, Signing::FileVerifier& verifier, std::string& reply)
{
    if (!package.isSigned)
        return true;
    std::string why;
    if (!CheckPackageBytes(verifier, package.copy, package.release, why))
    {
        reply = Refuse("the package " + package.path + " " + why);
        return false;
    }
    LogAboutPeer(kLogInfo, "Signature of ", LogText(package.path), " verified with the trusted key ",
                 package.release.keyId, " of ", package.release.sku, " for version ",
                 LogText(package.release.version));
    return true;
}

// The delta package (the copy of `package`) prepared for its install in a
// folder of its own in the work folder, which goes with the request:
// `package` then names the partial package to install. False with the reply
// when the delta does not apply ("refused: not applicable: ...", for the
// updater to fall back to the full release), may not be installed or could
// not be prepared.
bool PrepareDeltaPackage(const HelperConfig& config, int stopFd, RequestedPackage& package, Cleanup& cleanup,
                         DeltaInstall& install, std::string& reply)
{
    std::string folder = config.workDir + "/delta-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr)
    {
        reply = Fail(std::string("cannot make a folder in the work folder: ") + std::strerror(errno));
        return false;
    }
    cleanup.trees.push_back(folder);
    LogAboutPeer(kLogInfo, "The package ", LogText(package.path), " is a delta of ", package.release.sku,
                 " from ", LogText(package.release.from), " to ", LogText(package.release.version));
    std::string why;
    const auto stopping = [stopFd] { return Stopping(stopFd); };
    switch (PrepareDelta(config, package.release, package.path, package.copy, folder, stopping, install, why))
    {
    case DeltaResult::kReady:
        package.copy = install.package;
        return true;
    case DeltaResult::kNotApplicable:
        reply = Refuse(Protocol::NotApplicableReason(why));
        return false;
    case DeltaResult::kRefused:
        reply = Refuse(why);
        return false;
    case DeltaResult::kFailed:
        break;
    }
    reply = Fail(why);
    return false;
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
    // What it prints names the package's members, which whoever made the
    // package chose, and a name may hold a line end: each line it prints is
    // escaped as a peer's text is and marked as its own, so that no part of
    // a name can pass for a line of the helper's.
    const int status =
        Platform::RunReadingLines(argv, options, true,
                                  [](const std::string& line) {
                                      LogAboutPeerWithin(&PeerLogLimits::installerOutput, kLogInfo,
                                                         "Installer output: ", LogText(line));
                                  });
    if (devNull >= 0)
        close(devNull);
    if (status != 0)
        return Fail("the installer " + Platform::DescribeWaitStatus(status));
    Log()->buildLog(kTag, kLogInfo, "Installed ", LogText(path));
    return Protocol::OkReply();
}

} // namespace

std::string HandleRequest(const HelperConfig& config, const Peer& peer, const std::string& message,
                          int stopFd, PeerLogLimits& limits)
{
    // Lines about what root does for the peer (the installer run, the install
    // and its record) are always logged: they need a package that a vendor's
    // key signed, and come no faster than installs. The installer's output
    // counts against a limit of its own, everything else against the peer's.
    tRequestPeer = RequestPeer{&limits, peer.uid};
    struct Done
    {
        ~Done() { tRequestPeer = RequestPeer(); }
    } done;
    RequestedPackage package;
    std::string reply;
    if (!ReadRequest(config, peer, message, package, reply))
        return reply;
    // Everything that can be checked without the package's bytes comes
    // first; nothing refused there takes room in the work folder.
    OpenedFiles opened;
    Signing::FileVerifier verifier;
    if (!OpenPackage(peer, stopFd, package, opened, reply) ||
        !CheckSignatureBeforeCopy(config, peer, opened, package, verifier, reply) ||
        !CheckPackageFile(config, opened.files[0], package, reply))
        return reply;
    // The installer works on a copy that only root can write, so that nobody
    // can change the package between its check and its install.
    Cleanup cleanup;
    if (!MakeCopy(config, package, cleanup, reply) ||
        !CopyPackage(package, opened.files[0].fd, stopFd, cleanup, verifier, reply) ||
        !CheckCopy(package, verifier, reply))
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
    if (recorded && !CheckNotOlder(config, package.release, why))
        return Refuse("the package " + package.path + " " + why);
    // A delta becomes a package of what it changes, installed from here on
    // as a full one is, with what it removes and the record it makes.
    const bool delta = !package.release.from.empty();
    DeltaInstall deltaInstall;
    if (delta && !PrepareDeltaPackage(config, stopFd, package, cleanup, deltaInstall, reply))
        return reply;
    // The package's paths, listed once for the checks and the record below.
    const PackagePaths listed = recorded ? ListPackage(package.copy) : PackagePaths();
    if (recorded && !CheckOwners(config, package.release, listed, why))
        return Refuse("the package " + package.path + " " + why);
    // What the version before placed and this one no longer holds goes
    // within the same install, so that a failure puts it back.
    std::vector<std::string> remove = deltaInstall.remove;
    std::vector<std::string> kept;
    if (recorded && !delta)
        FindRemovals(config, package.release, listed, remove, kept);
    for (const std::string& line : kept)
        LogAboutPeer(kLogWarning, LogText(line));
    std::string removeListed;
    if (!remove.empty() && (removeListed = WriteRemovals(remove, cleanup, reply)).empty())
        return reply;
    // The record to write once the placement is complete, in the journal
    // before the installer begins its own.
    std::string pathsProblem;
    InstalledState::Record planned;
    if (recorded)
        planned = delta ? deltaInstall.record : PlannedRecord(package.release, listed, pathsProblem);
    if (recorded && !BeginInstall(config, planned, why))
        return Fail("cannot write the journal of the install: " + why);
    reply = RunInstaller(config, package, removeListed);
    if (Protocol::ParseReply(reply).kind != Protocol::ReplyKind::kOk)
    {
        // A failed install was undone by the installer; what one that was
        // killed left is finished or undone here.
        if (!RecoverInstall(config, why))
            Log()->buildLog(kTag, kLogError,
                            "Failed: the install cut short cannot be recovered: ", LogText(why));
        return reply;
    }
    if (recorded && !(delta ? RecordChecked(config, planned, pathsProblem, why)
                            : RecordPlaced(config, planned, pathsProblem, why)))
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
