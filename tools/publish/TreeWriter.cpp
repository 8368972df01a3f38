#include "tools/publish/TreeWriter.h"

#include "basictools/stlutils.h"

#include "basictools/digest/Md5.h"
#include "tools/publish/DeltaBuilder.h"
#include "tools/publish/ImageBuilder.h"
#include "tools/publish/Progress.h"
#include "tools/publish/Publish.h"
#include "tools/publish/PublishText.h"
#include "tools/publish/PublishedTree.h"
#include "tools/publish/ReleaseRollout.h"
#include "tools/publish/ReleaseSigning.h"
#include "tools/publish/Undo.h"
#include "updatemanager/src/resources/Check.h"

#include <boost/filesystem.hpp>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <vector>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Publish
{

namespace
{

// Copies `from` to `to` and digests the bytes on the way, in one pass over
// the file: the MD5 in hex, as the reply carries it.
std::string CopyAndDigest(const fs::path& from, const fs::path& to, std::string& problem)
{
    std::ifstream in(from.string(), std::ios::in | std::ios::binary);
    std::ofstream out(to.string(), std::ios::out | std::ios::binary | std::ios::trunc);
    if (!in || !out)
    {
        problem = "cannot copy " + stlutils::quoted(from.string()) + " to " + stlutils::quoted(to.string());
        return std::string();
    }
    boost::system::error_code error;
    const std::uint64_t total = fs::file_size(from, error);
    Progress progress("copying and digesting " + from.filename().string(), error ? 0 : total);
    Md5 md5;
    std::vector<char> buffer(1024 * 1024);
    std::uint64_t done = 0;
    while (in)
    {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        md5.Update(buffer.data(), static_cast<std::size_t>(got));
        out.write(buffer.data(), got);
        if (!out)
            break;
        done += static_cast<std::uint64_t>(got);
        progress.Advance(done);
    }
    out.close();
    if (in.bad() || !out)
    {
        problem = "cannot copy " + stlutils::quoted(from.string()) + " to " + stlutils::quoted(to.string());
        return std::string();
    }
    return md5.Hex();
}

// Puts the bytes to publish under the temporary name `part`: the image built
// around the package, or the installer copied (and digested on the way, into
// `checksum`). An installer that already sits at its place in the tree stays
// there, and `measured` names it instead of `part`.
bool StageInstaller(const Release& release, const Plan& plan, const fs::path& installer, bool existed,
                    const fs::path& part, Undo& undo, fs::path& measured, std::string& checksum,
                    std::string& problem)
{
    boost::system::error_code error;
    if (!release.package.empty())
    {
        undo.AddFile(part);
        if (!BuildImage(release, plan, installer, part, problem))
            return false;
    }
    else if (existed && fs::equivalent(release.installer, installer, error))
    {
        // Publishing an installer that already sits at its place in the
        // tree needs no copy (and copying it onto itself would empty it).
        measured = installer;
    }
    else
    {
        undo.AddFile(part);
        checksum = CopyAndDigest(release.installer, part, problem);
        if (checksum.empty())
            return false;
    }
    return true;
}

// The size and, unless the copy digested it already, the checksum of the
// bytes at `measured`.
bool MeasureInstaller(const fs::path& installer, const fs::path& measured, std::int64_t& size,
                      std::string& checksum, std::string& problem)
{
    size = UpdateManager::Check::ComputeSize(measured);
    if (checksum.empty())
        checksum = UpdateManager::Check::ComputeChecksum(measured);
    if (size <= 0 || checksum.empty())
    {
        problem = "cannot measure the copied installer " + stlutils::quoted(installer.string());
        return false;
    }
    return true;
}

// INSTALLER.minisig beside the installer with `signature`, or none when the
// release is unsigned.
bool WriteSignatureFile(const fs::path& installer, const std::string& signature, std::string& problem)
{
    const fs::path signatureFile = SignatureFileOf(installer);
    if (!signature.empty())
    {
        if (!WriteFileAtomically(signatureFile, signature, problem))
            return false;
    }
    else
    {
        // An unsigned release leaves no signature of an earlier one beside it.
        boost::system::error_code ignored;
        fs::remove(signatureFile, ignored);
    }
    return true;
}

// A delta image made, measured and signed under its temporary name.
struct StagedDelta
{
    fs::path image;
    fs::path part;
    bool existed = false;
    DeltaReply reply;
};

// Each delta image of the plan under a temporary name beside its place: both
// packages unpacked into a private folder, the delta package made from them,
// its image built, measured and signed.
bool StageDeltas(const Release& release, const Plan& plan, Undo& undo, std::vector<StagedDelta>& staged,
                 std::string& problem)
{
    if (plan.deltas.empty())
        return true;
    ScratchFolder scratch;
    if (!scratch.Create("publish-delta", "the deltas", problem))
        return false;
    UnpackedPackage after;
    if (!UnpackPackage(release.package, scratch.Path() / "new", after, problem))
        return false;
    const std::time_t when = PackageTime(release.package);
    for (std::size_t i = 0; i < plan.deltas.size(); ++i)
    {
        const DeltaPlan& delta = plan.deltas[i];
        const fs::path work = scratch.Path() / ("delta-" + std::to_string(i + 1));
        fs::create_directory(work);
        const fs::path deltaPackage = work / release.package.filename();
        UnpackedPackage before;
        if (!UnpackPackage(delta.package, work / "old", before, problem) ||
            !MakeDeltaPackage(release, delta.from, before, after, work, when, deltaPackage, problem))
            return false;

        StagedDelta made;
        made.image = release.output / delta.inTree;
        made.part = made.image.string() + ".part-" + std::to_string(getpid());
        boost::system::error_code error;
        made.existed = fs::exists(made.image, error);
        undo.AddFile(made.part);
        if (!BuildImage(release, plan, deltaPackage, delta.from, made.image, made.part, problem))
            return false;
        made.reply.from = delta.from;
        made.reply.url = delta.url;
        made.reply.size = static_cast<std::uint64_t>(UpdateManager::Check::ComputeSize(made.part));
        made.reply.checksum = UpdateManager::Check::ComputeChecksum(made.part);
        if (made.reply.size == 0 || made.reply.checksum.empty())
        {
            problem = "cannot measure the delta image " + stlutils::quoted(made.image.string());
            return false;
        }
        if (made.existed && !release.replace &&
            UpdateManager::Check::ComputeChecksum(made.image) != made.reply.checksum)
        {
            problem = "the output already has " + stlutils::quoted(made.image.string()) +
                      " with other bytes: give --replace to replace it";
            return false;
        }
        if (!SignDelta(release, plan, made.image, made.part, delta.from, made.reply.signature, problem))
            return false;
        staged.push_back(made);
        // The unpacked old release is not needed again.
        fs::remove_all(work, error);
    }
    return true;
}

} // namespace

fs::path SignatureFileOf(const fs::path& file)
{
    return file.string() + ".minisig";
}

bool WriteFileAtomically(const fs::path& destination, const std::string& content, std::string& problem)
{
    const fs::path part = destination.string() + ".part-" + std::to_string(getpid());
    {
        std::ofstream out(part.string(), std::ios::out | std::ios::binary | std::ios::trunc);
        out << content;
        out.close();
        if (!out)
        {
            boost::system::error_code ignored;
            fs::remove(part, ignored);
            problem = "cannot write " + stlutils::quoted(part.string());
            return false;
        }
    }
    boost::system::error_code error;
    fs::rename(part, destination, error);
    if (error)
    {
        boost::system::error_code ignored;
        fs::remove(part, ignored);
        problem = "cannot write " + stlutils::quoted(destination.string()) + ": " + error.message();
        return false;
    }
    return true;
}

bool WriteTree(const Release& release, const Plan& plan, std::string& problem)
{
    Undo undo;
    try
    {
        const fs::path installer = release.output / plan.installerInTree;
        const fs::path latest = release.output / plan.latestInTree;
        undo.CreateFolders(installer.parent_path());
        undo.CreateFolders(latest.parent_path());

        // The installer is made complete, measured and signed under a
        // temporary name, and only then put in place: a failure on the way
        // leaves no half-written or unsigned installer under its served name.
        boost::system::error_code error;
        const bool existed = fs::exists(installer, error);
        const fs::path part = installer.string() + ".part-" + std::to_string(getpid());
        fs::path measured = part;
        std::string checksum;
        if (!StageInstaller(release, plan, installer, existed, part, undo, measured, checksum, problem))
            return false;

        // Measured on the copy: the reply describes the bytes that are served.
        std::int64_t size = 0;
        if (!MeasureInstaller(installer, measured, size, checksum, problem))
            return false;

        if (!CheckReplacement(release, plan, installer, measured != installer && existed, checksum, problem))
            return false;

        // Signed (or checked once more) on the copy too: the signature must
        // describe the bytes that are served.
        std::string signature;
        if (!SignInstaller(release, plan, installer, measured, signature, problem))
            return false;
        std::vector<StagedDelta> deltas;
        if (!StageDeltas(release, plan, undo, deltas, problem))
            return false;

        if (measured == part)
        {
            fs::rename(part, installer);
            if (!existed)
                undo.AddFile(installer);
        }
        if (!WriteSignatureFile(installer, signature, problem))
            return false;
        std::vector<DeltaReply> deltaReplies;
        for (const StagedDelta& delta : deltas)
        {
            const fs::path signatureFile = SignatureFileOf(delta.image);
            const bool signatureExisted = fs::exists(signatureFile, error);
            fs::rename(delta.part, delta.image);
            if (!delta.existed)
                undo.AddFile(delta.image);
            if (!signatureExisted)
                undo.AddFile(signatureFile);
            if (!WriteSignatureFile(delta.image, delta.reply.signature, problem))
                return false;
            deltaReplies.push_back(delta.reply);
        }
        // The reply is signed before it is written, and its signature goes
        // beside it right after: the installer first, then the reply, then its
        // signature, so that a client never finds a reply naming a file that
        // is not there yet.
        std::string reply =
            MakeReply(release, plan.releaseNotesHtml, size, checksum, signature, deltaReplies);
        if (plan.rollout && !SetReplyRollout(reply, *plan.rollout, problem))
            return false;
        std::string replySignature;
        if (!SignReply(release, plan, latest, reply, replySignature, problem) ||
            !WriteFileAtomically(latest, reply, problem) ||
            !WriteSignatureFile(latest, replySignature, problem))
            return false;
        undo.Keep();
        return true;
    }
    catch (const fs::filesystem_error& e)
    {
        problem = e.what();
        return false;
    }
}

} // namespace Publish
} // namespace Norvale
