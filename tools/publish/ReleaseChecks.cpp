// The checks of a release and of its inputs, before anything is written
// (the one that needs the published bytes is in PublishedTree.cpp), and the
// refresh of a published reply's signature.

#include "tools/publish/PublishedTree.h"

#include "basictools/Signature.h"
#include "basictools/VersionNumber.h"
#include "basictools/signature/ReleaseMatch.h"
#include "basictools/stlutils.h"

#include "basictools/platform/Process.h"
#include "tools/publish/PublishText.h"
#include "tools/publish/ReleaseRollout.h"
#include "tools/publish/ReleaseSigning.h"
#include "tools/publish/TreeWriter.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/ProductDescription.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Publish
{

namespace
{

bool ReadWhole(const fs::path& file, std::string& content)
{
    std::ifstream in(file.string(), std::ios::in | std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return false;
    content = buffer.str();
    return true;
}

// The updater compares the running system with the bounds as version
// numbers; a bound that does not convert would be ignored (a minimum) or
// would refuse every system (a maximum), so neither is published.
bool CheckPlatformBound(const std::string& option, const std::string& value, bool maximum,
                        std::string& problem)
{
    // A maximum covers every later release within it (11 admits 11.x), which
    // is how the updater reads it: with one more piece appended.
    const std::string asCompared = maximum ? value + ".65535" : value;
    if (value.empty() || UpdateManager::ProductDescription::StringVersionToInt(asCompared) != 0)
        return true;
    problem = option + " " + stlutils::quoted(value) +
              " is not a version number (expected dotted numbers, such as " +
              (maximum ? "11 or 10.15" : "10.15") + ")";
    return false;
}

// Whether one relative path is the other or lies inside it.
bool Overlaps(const fs::path& a, const fs::path& b)
{
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib)
        if (*ia != *ib)
            return false;
    return true;
}

// An input file must be there, be a regular file, be readable and not be empty.
bool CheckInputFile(const char* what, const fs::path& file, std::string& problem)
{
    boost::system::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (!fs::exists(status))
    {
        problem = std::string("the ") + what + " file " + stlutils::quoted(file.string()) + " does not exist";
        return false;
    }
    if (!fs::is_regular_file(status))
    {
        problem =
            std::string("the ") + what + " " + stlutils::quoted(file.string()) + " is not a regular file";
        return false;
    }
    if (access(file.c_str(), R_OK) != 0)
    {
        problem = std::string("the ") + what + " file " + stlutils::quoted(file.string()) + " cannot be read";
        return false;
    }
    if (UpdateManager::Check::ComputeSize(file) == 0)
    {
        problem = std::string("the ") + what + " file " + stlutils::quoted(file.string()) + " is empty";
        return false;
    }
    return true;
}

// The SKU names folders and the version is compared as a number: both, and
// the platform bounds, must read as the tree and the updater read them.
bool CheckSkuAndVersions(const Release& release, std::string& problem)
{
    if (!stlutils::is_plain_name(release.sku))
    {
        problem = "the SKU " + stlutils::quoted(release.sku) +
                  " cannot stand in a path: use letters, digits, \"_\", \"-\" and \".\" only (not \".\" or "
                  "\"..\")";
        return false;
    }
    if (!VersionNumber::IsReleaseVersion(release.version))
    {
        problem = "the version " + stlutils::quoted(release.version) +
                  " is not a version number (expected two to four dotted numbers, such as 2.0.0)";
        return false;
    }
    if (!CheckPlatformBound("--platform-min", release.platformMin, false, problem) ||
        !CheckPlatformBound("--platform-max", release.platformMax, true, problem))
        return false;
    return true;
}

// The installer as given, or the package and the tool that builds its image.
bool CheckInstallerSource(const Release& release, Plan& plan, std::string& problem)
{
    if (release.package.empty())
    {
        if (!CheckInputFile("installer", release.installer, problem))
            return false;
    }
    else
    {
        if (!CheckInputFile("package", release.package, problem))
            return false;
        // The updater looks for the one .pkg file at the image's top level.
        const std::string name = release.package.filename().string();
        if (!stlutils::is_plain_name(name) || name.size() <= 4 ||
            name.compare(name.size() - 4, 4, ".pkg") != 0)
        {
            problem = "the package " + stlutils::quoted(release.package.string()) +
                      " must be named NAME.pkg (letters, digits, \"_\", \"-\" and \".\"): the updater looks "
                      "for a .pkg file in the disk image";
            return false;
        }
        plan.imageTool = Platform::FindProgram(
            {"/usr/bin/mksquashfs", "/usr/sbin/mksquashfs", "/bin/mksquashfs", "/sbin/mksquashfs"});
        if (plan.imageTool.empty())
        {
            problem = "mksquashfs, which builds the disk image for --package, is not installed (package "
                      "squashfs-tools)";
            return false;
        }
    }
    return true;
}

// Where the installer and the reply go in the tree; the one must not lie on
// the other's path.
bool CheckPlacement(const Release& release, Plan& plan, std::string& problem)
{
    if (!CheckUrl(release.url, plan.installerInTree, problem))
        return false;
    plan.latestInTree = fs::path(LatestPath(release.sku)).relative_path();
    if (Overlaps(plan.installerInTree, plan.latestInTree))
    {
        problem = "the URL " + stlutils::quoted(release.url) +
                  " would place the installer on the resources API path " +
                  stlutils::quoted("/" + plan.latestInTree.string());
        return false;
    }
    return true;
}

// The name, product page and platform display text go into the reply as given.
// --expires-in: whole days, from 1 to kMaxExpiryDays, and only when publish
// signs the reply.
bool CheckExpiry(const Release& release, Plan& plan, std::string& problem)
{
    plan.expiryDays = kDefaultExpiryDays;
    if (release.expiresIn.empty())
        return true;
    if (release.secretKey.empty())
    {
        problem = "--expires-in needs --secret-key: only a reply that publish signs expires";
        return false;
    }
    long days = 0;
    const bool digits = release.expiresIn.size() <= 5 &&
                        release.expiresIn.find_first_not_of("0123456789") == std::string::npos;
    if (digits)
        days = std::stol(release.expiresIn);
    if (!digits || days < 1 || days > kMaxExpiryDays)
    {
        problem = "--expires-in " + stlutils::quoted(release.expiresIn) +
                  " is not a number of days from 1 to " + std::to_string(kMaxExpiryDays);
        return false;
    }
    plan.expiryDays = days;
    return true;
}

bool CheckTexts(const Release& release, std::string& problem)
{
    const std::string name = release.name.empty() ? release.sku : release.name;
    if (!IsUtf8(name) || !IsUtf8(release.platformDisplay) || !IsUtf8(release.productPage))
    {
        problem = "the name, product page and platform display text must be UTF-8 text";
        return false;
    }
    return true;
}

// The release notes go into the reply as HTML, read now.
bool ReadReleaseNotes(const Release& release, Plan& plan, std::string& problem)
{
    boost::system::error_code error;
    plan.releaseNotesHtml.clear();
    if (!release.releaseNotes.empty())
    {
        // Any readable file but a folder: a pipe ("<(...)") as well.
        if (fs::is_directory(release.releaseNotes, error) ||
            !ReadWhole(release.releaseNotes, plan.releaseNotesHtml))
        {
            problem = "the release notes file " + stlutils::quoted(release.releaseNotes.string()) +
                      " does not exist or cannot be read";
            return false;
        }
        if (!IsUtf8(plan.releaseNotesHtml))
        {
            problem = "the release notes file " + stlutils::quoted(release.releaseNotes.string()) +
                      " is not UTF-8 text";
            return false;
        }
    }
    return true;
}

// The output, when it is there already, is a folder to write into.
bool CheckOutput(const Release& release, std::string& problem)
{
    boost::system::error_code error;
    if (fs::exists(release.output, error) && !fs::is_directory(release.output, error))
    {
        problem = "the output " + stlutils::quoted(release.output.string()) + " exists and is not a folder";
        return false;
    }
    // publish makes the output folder, not the folders above it: a mistyped
    // path is not laid out from the root.
    const fs::path parent = fs::absolute(release.output).parent_path();
    if (!fs::exists(release.output, error) && !fs::is_directory(parent, error))
    {
        problem = "the folder " + stlutils::quoted(parent.string()) + " of the output " +
                  stlutils::quoted(release.output.string()) + " does not exist";
        return false;
    }
    return true;
}

// The release already published for the SKU, remembered in the plan.
// Clients install whatever the reply names, so going back is a choice.
bool CheckPublishedVersion(const Release& release, Plan& plan, std::string& problem)
{
    boost::property_tree::ptree current;
    plan.currentVersion.clear();
    plan.currentChecksum.clear();
    if (ReadPublishedReply(release.output / plan.latestInTree, current))
    {
        plan.currentVersion = current.get<std::string>("version", "");
        plan.currentChecksum = current.get<std::string>("checksum", "");
        const std::uint64_t published =
            UpdateManager::ProductDescription::StringVersionToInt(plan.currentVersion);
        if (!release.allowDowngrade && published != 0 &&
            UpdateManager::ProductDescription::StringVersionToInt(release.version) < published)
        {
            problem = "the version " + stlutils::quoted(release.version) +
                      " is below the published latest version " + stlutils::quoted(plan.currentVersion) +
                      " of " + release.sku +
                      ", which every client would then install: give --allow-downgrade to publish it anyway";
            return false;
        }
    }
    return true;
}

// The version of the older release a --delta-from names: given before its
// package ("1.0.0=old/Product.pkg"), or signed by the vendor's key in the
// package's signature beside it, which must be a full release's of this SKU.
bool DeltaSourceVersion(const Release& release, const Plan& plan, const std::string& given, DeltaPlan& delta,
                        std::string& problem)
{
    const std::string::size_type equals = given.find('=');
    if (equals != std::string::npos && VersionNumber::IsReleaseVersion(given.substr(0, equals)))
    {
        delta.from = given.substr(0, equals);
        delta.package = given.substr(equals + 1);
        return CheckInputFile("old package", delta.package, problem);
    }
    delta.package = given;
    if (!CheckInputFile("old package", delta.package, problem))
        return false;
    const fs::path signatureFile = SignatureFileOf(delta.package);
    boost::system::error_code error;
    if (!fs::exists(signatureFile, error))
    {
        problem = "the old package " + stlutils::quoted(given) + " has no signature " +
                  stlutils::quoted(signatureFile.string()) +
                  " beside it to tell its version: give --delta-from VERSION=" + given;
        return false;
    }
    const Signing::PublicKey key = release.publicKey.empty() ? plan.secretKey.GetPublicKey() : plan.publicKey;
    std::string text, reason;
    Signing::Verified verified;
    if (!Signing::LoadSignatureFile(signatureFile, text, reason) ||
        !Signing::VerifyFile(delta.package, text, {key}, reason, &verified))
    {
        problem = "the old package " + stlutils::quoted(given) + " does not verify with its signature " +
                  stlutils::quoted(signatureFile.string()) + ": " + reason;
        return false;
    }
    // A full release of this product, whichever version (its file may have
    // been renamed since): the version is what the signature says.
    Signing::ExpectedRelease expected;
    expected.sku = release.sku;
    expected.compared = Signing::kSkuField | Signing::kFromField;
    expected.unknown = Signing::kVersionField;
    const Signing::ReleaseMatch match = Signing::MatchRelease(verified.trustedComment, expected);
    if (!match.readable)
    {
        problem = "the old package " + stlutils::quoted(given) + " does not verify with its signature " +
                  stlutils::quoted(signatureFile.string()) + ": " + match.problem;
        return false;
    }
    if (!match.matches || !VersionNumber::IsReleaseVersion(match.Value("version")))
    {
        problem = "the signature of the old package " + stlutils::quoted(given) +
                  " is not that of a full release of " + release.sku +
                  " (it is signed for sku:" + match.Value("sku") + ", version:" + match.Value("version") +
                  (match.fields.count("from") != 0 ? ", from:" + match.Value("from") : std::string()) + ")";
        return false;
    }
    delta.from = match.Value("version");
    return true;
}

// Each --delta-from: an older release of this product, each version once,
// and where its delta image goes.
bool CheckDeltas(const Release& release, Plan& plan, std::string& problem)
{
    using UpdateManager::ProductDescription;
    plan.deltas.clear();
    for (const std::string& given : release.deltaFrom)
    {
        DeltaPlan delta;
        if (!DeltaSourceVersion(release, plan, given, delta, problem))
            return false;
        if (ProductDescription::StringVersionToInt(delta.from) >=
            ProductDescription::StringVersionToInt(release.version))
        {
            problem = "the old version " + delta.from + " of --delta-from " + stlutils::quoted(given) +
                      " is not below the version " + release.version;
            return false;
        }
        for (const DeltaPlan& other : plan.deltas)
            if (ProductDescription::StringVersionToInt(other.from) ==
                ProductDescription::StringVersionToInt(delta.from))
            {
                problem = "--delta-from names the version " + delta.from + " twice (" +
                          stlutils::quoted(other.package.string()) + " and " +
                          stlutils::quoted(delta.package.string()) + ")";
                return false;
            }
        delta.url = DeltaUrl(release.url, delta.from);
        if (!CheckUrl(delta.url, delta.inTree, problem))
            return false;
        plan.deltas.push_back(delta);
    }
    return true;
}

} // namespace

std::string DeltaUrl(const std::string& url, const std::string& from)
{
    const std::string::size_type slash = url.rfind('/');
    const std::string::size_type dot = url.rfind('.');
    const std::string::size_type end = dot == std::string::npos || dot <= slash + 1 ? url.size() : dot;
    return url.substr(0, end) + "-from-" + from + url.substr(end);
}

bool CheckRelease(const Release& release, Plan& plan, std::string& problem)
{
    return CheckSkuAndVersions(release, problem) && CheckInstallerSource(release, plan, problem) &&
           CheckPlacement(release, plan, problem) && CheckTexts(release, problem) &&
           CheckExpiry(release, plan, problem) && ReadReleaseNotes(release, plan, problem) &&
           CheckOutput(release, problem) && CheckPublishedVersion(release, plan, problem) &&
           CheckSigning(release, plan, problem) && CheckDeltas(release, plan, problem) &&
           CheckRollout(release, std::time(nullptr), plan.rollout, problem);
}

bool RefreshReply(const Release& release, Plan& plan, std::string& version, std::string& problem)
{
    if (!stlutils::is_plain_name(release.sku))
    {
        problem = "the SKU " + stlutils::quoted(release.sku) + " is not a plain name";
        return false;
    }
    plan.latestInTree = fs::path(LatestPath(release.sku)).relative_path();
    const fs::path latest = release.output / plan.latestInTree;
    boost::property_tree::ptree published;
    std::string reply;
    if (!ReadPublishedReply(latest, published) || !ReadWhole(latest, reply))
    {
        problem = "there is no published reply of " + release.sku + " to refresh at " +
                  stlutils::quoted(latest.string());
        return false;
    }
    version = published.get<std::string>("version", "");
    Release signing = release;
    signing.version = version;
    std::string signature;
    if (!CheckExpiry(release, plan, problem) ||
        !CheckRollout(release, std::time(nullptr), plan.rollout, problem) ||
        (plan.rollout && !SetReplyRollout(reply, *plan.rollout, problem)) ||
        !CheckSigning(release, plan, problem) || !SignReply(signing, plan, latest, reply, signature, problem))
        return false;
    // A new rollout goes out with its signature: the reply, then at once the
    // signature over it (until then a client finds them apart and refuses
    // the reply, as it does any unsigned one).
    return (!plan.rollout || WriteFileAtomically(latest, reply, problem)) &&
           WriteFileAtomically(SignatureFileOf(latest), signature, problem);
}

} // namespace Publish
} // namespace Norvale
