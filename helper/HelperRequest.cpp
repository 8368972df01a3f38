#include "helper/HelperRequest.h"

#include "basictools/Signature.h"
#include "basictools/logger/CLog.h"
#include "basictools/logger/LogText.h"
#include "basictools/platform/Descriptor.h"
#include "basictools/platform/PackagePath.h"
#include "basictools/platform/Process.h"
#include "helper/HelperLog.h"
#include "helper/InstallJournal.h"
#include "helper/InstallPlan.h"
#include "helper/InstallRecord.h"
#include "helper/PackageCopy.h"
#include "helper/PackageSignature.h"
#include "helper/Uninstall.h"
#include "interprocess/src/HelperProtocol.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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

// False with the reply (a refusal or a failure, as `result` says) unless a
// step of the package's copy is done.
bool CopyStepDone(CopyResult result, const std::string& why, std::string& reply)
{
    if (result == CopyResult::kRefused)
        reply = Refuse(why);
    else if (result == CopyResult::kFailed)
        reply = Fail(why);
    return result == CopyResult::kDone;
}

// The package as the helper received it, one that may be copied
// (CheckCopyable), and of the size its signature says when it says one:
// another file beside a genuine signature is refused before a byte of it is
// copied, however large. False with the reply otherwise.
bool CheckPackageFile(const HelperConfig& config, const PeerFile& file, RequestedPackage& package,
                      std::string& reply)
{
    std::string why;
    if (!CopyStepDone(CheckCopyable(config, package.path, file.fd, package.size, why), why, reply))
        return false;
    const SignedRelease& release = package.release;
    if (package.isSigned && release.sized && std::uint64_t(package.size) != release.size)
    {
        reply = Refuse("the package " + package.path + " is " + std::to_string(package.size) +
                       " bytes, and its signature says " + std::to_string(release.size));
        return false;
    }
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
    std::string why;
    if (!ReadSignatureText(file.fd, what, signature, why))
    {
        reply = Refuse(why);
        return false;
    }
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
// into the file that MakeCopy made (PackageCopy.h), checked by `verifier` as
// it is read, and closed. False with the reply otherwise.
bool FillCopy(const RequestedPackage& package, int in, int stopFd, Cleanup& cleanup,
              Signing::FileVerifier& verifier, std::string& reply)
{
    std::string why;
    const auto stopping = [stopFd] { return Stopping(stopFd); };
    if (!CopyStepDone(CopyPackage(package.path, in, package.size, cleanup.fds[0], stopping, verifier, why),
                      why, reply))
        return false;
    if (!cleanup.CloseAll())
    {
        reply = Fail("cannot copy the package " + package.path);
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

// What the request installs (InstallPlan.h), decided before anything is
// journalled or placed; a delta is prepared in a folder of its own in the
// work folder, which goes with the request. False with the reply when the
// package may not be installed, the delta does not apply ("refused: not
// applicable: ...", for the updater to fall back to the full release), or the
// plan could not be made.
bool PlanInstall(const HelperConfig& config, int stopFd, const RequestedPackage& package, Cleanup& cleanup,
                 InstallPlan& plan, std::string& reply)
{
    InstallRequest request;
    request.path = package.path;
    request.copy = package.copy;
    request.release = package.release;
    request.stopping = [stopFd] { return Stopping(stopFd); };
    request.deltaBegins = [&](const std::string& folder)
    {
        cleanup.trees.push_back(folder);
        LogAboutPeer(kLogInfo, "The package ", LogText(package.path), " is a delta of ", package.release.sku,
                     " from ", LogText(package.release.from), " to ", LogText(package.release.version));
    };
    std::string why;
    switch (MakeInstallPlan(config, request, plan, why))
    {
    case PlanResult::kReady:
        return true;
    case PlanResult::kNotApplicable:
        reply = Refuse(Protocol::NotApplicableReason(why));
        return false;
    case PlanResult::kRefused:
        reply = Refuse(why);
        return false;
    case PlanResult::kFailed:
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

// The configured installer run on the plan's package (asked for as `path`),
// removing what `removeListed` names (when not empty); the reply.
std::string RunInstaller(const HelperConfig& config, const std::string& path, const InstallPlan& plan,
                         const std::string& removeListed)
{
    std::vector<std::string> argv = {config.installer,  "-verboseR", "-target",
                                     config.targetRoot, "-pkg",      plan.package};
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

// Carries out `plan` (for the package asked for as `path`): the paths it
// removes written for the installer, and the record to write in the journal
// before the installer begins its own; the installer run; the record written
// once the placement is complete. The reply.
std::string Install(const HelperConfig& config, const std::string& path, const InstallPlan& plan,
                    Cleanup& cleanup)
{
    for (const std::string& line : plan.kept)
        LogAboutPeer(kLogWarning, LogText(line));
    std::string reply;
    std::string removeListed;
    if (!plan.remove.empty() && (removeListed = WriteRemovals(plan.remove, cleanup, reply)).empty())
        return reply;
    const bool recorded = plan.kind != InstallKind::kUnrecorded;
    std::string why;
    if (recorded && !BeginInstall(config, plan.record, why))
        return Fail("cannot write the journal of the install: " + why);
    reply = RunInstaller(config, path, plan, removeListed);
    if (Protocol::ParseReply(reply).kind != Protocol::ReplyKind::kOk)
    {
        // A failed install was undone by the installer; what one that was
        // killed left is finished or undone here.
        if (!RecoverInstall(config, why))
            Log()->buildLog(kTag, kLogError,
                            "Failed: the install cut short cannot be recovered: ", LogText(why));
        return reply;
    }
    // A delta's files were checked as they were built: their record takes
    // the SHA-256 they were checked to have.
    std::string pathsProblem = plan.pathsProblem;
    if (recorded &&
        !(plan.kind == InstallKind::kDelta ? RecordChecked(config, plan.record, pathsProblem, why)
                                           : RecordPlaced(config, plan.record, pathsProblem, why)))
        return Fail("the package " + path + " was installed, but its record was not written: " + why);
    // Recorded (the journal is left otherwise, to be recorded from before
    // the next install): the journal goes.
    EndInstall(config);
    if (!recorded)
        return reply;
    if (!pathsProblem.empty())
        Log()->buildLog(kTag, kLogWarning, "The paths that ", LogText(path),
                        " placed are not on record: ", LogText(pathsProblem));
    Log()->buildLog(kTag, kLogInfo, "Recorded ", plan.record.sku, " ", LogText(plan.record.version), " in ",
                    config.stateDir);
    return reply;
}

// A request to uninstall the product `sku` (Uninstall.h), once an install
// cut short before is finished or undone; the reply.
std::string ServeUninstall(const HelperConfig& config, const std::string& sku)
{
    if (!Protocol::IsProductName(sku))
        return Refuse("the request names no product");
    std::string why;
    if (!RecoverInstall(config, why))
        return Fail("an install cut short before cannot be recovered: " + why);
    UninstallLines lines;
    // What root keeps of a product is always logged: only a product on
    // record has anything to keep, and it is removed once.
    lines.kept = [](const std::string& line) { Log()->buildLog(kTag, kLogWarning, LogText(line)); };
    lines.installerOutput = [](const std::string& line)
    { LogAboutPeerWithin(&PeerLogLimits::installerOutput, kLogInfo, "Installer output: ", LogText(line)); };
    switch (Uninstall(config, sku, lines, why))
    {
    case UninstallResult::kDone:
        return Protocol::OkReply();
    case UninstallResult::kRefused:
        return Refuse(why);
    case UninstallResult::kFailed:
        break;
    }
    return Fail(why);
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
    std::string sku;
    if (Protocol::ParseUninstallRequest(message, sku))
        return ServeUninstall(config, sku);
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
        !FillCopy(package, opened.files[0].fd, stopFd, cleanup, verifier, reply) ||
        !CheckCopy(package, verifier, reply))
        return reply;
    // An install cut short before is finished or undone first, so that the
    // record the plan reads is the one of what is on disk.
    std::string why;
    if (!RecoverInstall(config, why))
        return Fail("an install cut short before cannot be recovered: " + why);
    InstallPlan plan;
    if (!PlanInstall(config, stopFd, package, cleanup, plan, reply))
        return reply;
    return Install(config, package.path, plan, cleanup);
}

} // namespace Helper
} // namespace Norvale
