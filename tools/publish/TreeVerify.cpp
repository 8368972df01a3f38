/*
 * Implements `publish verify`. It parses the command line, optionally loads a public key, lists
 * the product folders of the tree and checks each SKU's release in name order. For each SKU,
 * VerifyRelease reads the reply and checks its SKU, version, URL, installer size and MD5, then
 * every listed delta. It appends the rollout to the line it prints. With a key, it also checks
 * that the reply's signature and the .minisig beside the installer are the same text, what that
 * signature was made for, and the reply's own signature and expiry. VerifySigned, FirstByName and
 * SignedFor are shared by the installer, delta and reply checks. A passing release prints one line
 * to stdout and a failing one prints its problem to stderr; every SKU is checked even after a
 * failure.
 */
#include "tools/publish/TreeVerify.h"

#include "basictools/Rollout.h"
#include "basictools/Signature.h"
#include "basictools/signature/ReleaseMatch.h"
#include "basictools/stlutils.h"
#include "tools/publish/Publish.h"
#include "tools/publish/PublishedTree.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/ProductDescription.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <ctime>
#include <iostream>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Publish
{

// Printed by RunVerify for --help or -h.
const char* const kVerifyUsage =
    "Usage: publish verify DIR [--public-key FILE]\n"
    "\n"
    "Checks the tree in DIR as the updater will read it once it is served: every\n"
    "product's reply (api/resources/soft/SKU/mac/latest), its installer at the\n"
    "URL's path, its size and MD5. With --public-key, also the installer's\n"
    "signature (in the reply and as INSTALLER.minisig) and the reply's\n"
    "(latest.minisig): made by that key, for that SKU, version and file, and the\n"
    "reply not expired. The deltas the reply lists are checked alike (their image,\n"
    "size, MD5 and signature, which must also name the version they apply to).\n"
    "A release's rollout is shown: its percentage, or its schedule with today's.\n"
    "Exit status 0 when every release holds, 1 otherwise.\n";

namespace
{

// A missing signature file gets a message of its own, naming both files. Any other load failure is
// reported by LoadSignatureFile.
bool ReadSignatureOf(const fs::path& file, std::string& text, std::string& problem)
{
    const fs::path signature = SignatureFileOf(file);
    boost::system::error_code error;
    if (!fs::exists(signature, error))
    {
        problem = "there is no " + signature.filename().string() + " beside " + file.filename().string();
        return false;
    }
    return Signing::LoadSignatureFile(signature, text, problem);
}

// Verifies `file` with `signatureText` by `key` and compares the fields it is
// signed for with `expected` into `match`. False with `problem` when it does
// not verify or its fields cannot be read.
bool VerifySigned(const fs::path& file, const std::string& signatureText, const Signing::PublicKey& key,
                  const Signing::ExpectedRelease& expected, Signing::ReleaseMatch& match,
                  std::string& problem)
{
    // True whenever the signature verifies and its trusted comment can be read, even if fields
    // differ. The differences stay in `match` for the caller, and `problem` is cleared so it does
    // not carry stale text.
    Signing::Verified verified;
    if (!Signing::VerifyFile(file, signatureText, {key}, problem, &verified))
        return false;
    match = Signing::MatchRelease(verified.trustedComment, expected);
    problem = match.readable ? std::string() : match.problem;
    return match.readable;
}

// The difference among `fields` that publish reports when several fields
// differ: the first by its name ("file", "from", "sku", "version"); null when
// none does.
const Signing::FieldDifference* FirstByName(const Signing::ReleaseMatch& match, unsigned fields)
{
    // Choosing the smallest name makes the report independent of the order of `differences`. For
    // example, if the sku and the version both differ, "sku" sorts before "version" and is the one
    // reported. The `fields` bitmask keeps out differences the caller does not compare.
    const Signing::FieldDifference* first = nullptr;
    for (const Signing::FieldDifference& difference : match.differences)
        if ((difference.field & fields) != 0 && (first == nullptr || difference.name < first->name))
            first = &difference;
    return first;
}

// Whether `file` verifies with `signatureText` by `key` and is signed for
// `expected`; false with `problem`, the first difference by name, otherwise.
bool SignedFor(const fs::path& file, const std::string& signatureText, const Signing::PublicKey& key,
               const Signing::ExpectedRelease& expected, Signing::ReleaseMatch& match, std::string& problem)
{
    // Verification and readability problems come from VerifySigned. Only differences in the fields
    // named by expected.compared fail here.
    if (!VerifySigned(file, signatureText, key, expected, match, problem))
        return false;
    if (const Signing::FieldDifference* first = FirstByName(match, expected.compared))
    {
        problem = first->Text();
        return false;
    }
    return true;
}

// Checks the deltas the reply lists, each as the updater would: its image at
// its URL with the size and MD5 the reply gives, and with a key its signature
// (in the reply and beside the image) made by the key for this SKU and
// version, from the delta's version. `summary` tells what was checked.
bool VerifyDeltas(const fs::path& root, const std::string& sku, const std::string& version,
                  const boost::property_tree::ptree& properties, const Signing::PublicKey* key,
                  std::string& summary, std::string& problem)
{
    // A reply without "deltas" has nothing more to check.
    const auto deltas = properties.get_child_optional("deltas");
    if (!deltas)
        return true;
    // The from versions seen so far, so that two deltas from the same version are rejected.
    std::vector<std::string> froms;
    for (const auto& item : *deltas)
    {
        const boost::property_tree::ptree& delta = item.second;
        const std::string from = delta.get<std::string>("from", "");
        const std::string url = delta.get<std::string>("permalink", "");
        const std::string size = delta.get<std::string>("size", "");
        const std::string checksum = delta.get<std::string>("checksum", "");
        const std::string signature = delta.get<std::string>("signature", "");
        const std::string which = "the delta from " + stlutils::quoted(from);
        // A from whose version converts to 0, or that repeats an earlier delta's, is refused
        // before its image is looked at.
        if (UpdateManager::ProductDescription::StringVersionToInt(from) == 0 ||
            std::find(froms.begin(), froms.end(), from) != froms.end())
        {
            problem = which + " is not a version of its own";
            return false;
        }
        froms.push_back(from);
        fs::path inTree;
        // CheckUrl maps the permalink to a path inside the tree. Its problem is prefixed with the
        // delta it concerns.
        if (!CheckUrl(url, inTree, problem))
        {
            problem = which + ": " + problem;
            return false;
        }
        const fs::path image = root / inTree;
        boost::system::error_code error;
        if (!fs::is_regular_file(image, error))
        {
            problem = which + " is missing (" + stlutils::quoted(image.string()) + ")";
            return false;
        }
        const std::int64_t actualSize = UpdateManager::Check::ComputeSize(image);
        // Compared as text, so the reply's size must be exactly the decimal size of the image. For
        // example, "0123" fails against 123 bytes.
        if (size != std::to_string(actualSize))
        {
            problem = which + ": the reply gives the size " + stlutils::quoted(size) + ", the image has " +
                      std::to_string(actualSize) + " bytes";
            return false;
        }
        const std::string actualChecksum = UpdateManager::Check::ComputeChecksum(image);
        // Compared as exact text with the MD5 computed from the image.
        if (checksum != actualChecksum)
        {
            problem = which + ": the reply gives the checksum " + stlutils::quoted(checksum) +
                      ", the image's MD5 is " + actualChecksum;
            return false;
        }
        if (key != nullptr)
        {
            std::string beside;
            Signing::ReleaseMatch match;
            // Cleared because the chain below uses an empty `problem` to mean that every step so
            // far passed. If ReadSignatureOf fails, it fills `problem`, so SignedFor is skipped
            // and that failure is reported.
            problem.clear();
            if (signature.empty())
                problem = "the reply has no \"signature\"";
            else if (ReadSignatureOf(image, beside, problem) && beside != signature)
                problem = "the reply's \"signature\" is not the one in " + SignatureFileOf(image).string();
            else if (problem.empty())
                SignedFor(image, signature, *key, {sku, version, image.filename().string(), from}, match,
                          problem);
            if (!problem.empty())
            {
                problem = which + "'s signature: " + problem;
                return false;
            }
        }
        // For example, deltas from 1.2 and 1.3 add ", deltas from 1.2, 1.3" to the release's line.
        summary += (summary.empty() ? ", deltas from " : ", ") + from;
    }
    return true;
}

// Checks one product's release in the tree; prints its line; true when it holds.
bool VerifyRelease(const fs::path& root, const std::string& sku, const Signing::PublicKey* key,
                   std::time_t now)
{
    // relative_path drops the root of LatestPath, so that the reply path is joined under the
    // tree's folder instead of replacing it.
    const fs::path latest = root / fs::path(LatestPath(sku)).relative_path();
    // Prints the problem under the SKU and returns false, so each check below is a single return.
    const auto fail = [&sku](const std::string& problem)
    {
        std::cerr << sku << ": " << problem << "\n";
        return false;
    };
    boost::property_tree::ptree properties;
    if (!ReadPublishedReply(latest, properties))
        return fail("the reply " + stlutils::quoted(latest.string()) + " is not a resources reply");
    const std::string replySku = properties.get<std::string>("product_sku", "");
    const std::string version = properties.get<std::string>("version", "");
    const std::string url = properties.get<std::string>("permalink", "");
    const std::string size = properties.get<std::string>("size", "");
    const std::string checksum = properties.get<std::string>("checksum", "");
    // A reply placed under one SKU's folder but naming another product fails.
    if (replySku != sku)
        return fail("the reply names the product " + stlutils::quoted(replySku));
    if (UpdateManager::ProductDescription::StringVersionToInt(version) == 0)
        return fail("the version " + stlutils::quoted(version) + " is not a version number");
    fs::path inTree;
    std::string problem;
    if (!CheckUrl(url, inTree, problem))
        return fail(problem);
    const fs::path installer = root / inTree;
    boost::system::error_code error;
    if (!fs::is_regular_file(installer, error))
        return fail("the installer of " + url + " is missing (" + stlutils::quoted(installer.string()) + ")");
    // The installer is measured the same way as the deltas: its size compared as exact decimal
    // text, then its MD5.
    const std::int64_t actualSize = UpdateManager::Check::ComputeSize(installer);
    if (size != std::to_string(actualSize))
        return fail("the reply gives the size " + stlutils::quoted(size) + ", the installer has " +
                    std::to_string(actualSize) + " bytes");
    const std::string actualChecksum = UpdateManager::Check::ComputeChecksum(installer);
    if (checksum != actualChecksum)
        return fail("the reply gives the checksum " + stlutils::quoted(checksum) +
                    ", the installer's MD5 is " + actualChecksum);

    std::string deltas;
    // Deltas are checked before the line is built, since their summary becomes part of it.
    if (!VerifyDeltas(root, sku, version, properties, key, deltas, problem))
        return fail(problem);

    std::string line = sku + " " + version + ": ok, " + inTree.string() + " (" + size + " bytes, MD5 " +
                       checksum + ")" + deltas;
    // The rollout is optional. Text(now) shows the rollout as of now, using the schedule when
    // there is one.
    if (const auto member = properties.get_child_optional("rollout"))
    {
        Rollout::Rollout rollout;
        if (!Rollout::Parse(*member, rollout, problem))
            return fail(problem);
        line += ", rollout " + rollout.Text(now);
    }
    const std::string signature = properties.get<std::string>("signature", "");
    // Without a key, a release passes whether or not it is signed. The line only says which case
    // applies.
    if (key == nullptr)
    {
        std::cout << line
                  << (signature.empty() ? ", not signed" : ", signatures not checked (no --public-key)")
                  << "\n";
        return true;
    }
    std::string beside;
    if (signature.empty())
        return fail("the release is not signed (the reply has no \"signature\")");
    // Both copies of the installer's signature must exist and be the same text before either is
    // verified.
    if (!ReadSignatureOf(installer, beside, problem))
        return fail(problem);
    if (beside != signature)
        return fail("the reply's \"signature\" is not the one in " + SignatureFileOf(installer).string());
    // The installer is a full release's: a delta's signature (from:) has a
    // line of its own, once the other fields hold.
    Signing::ReleaseMatch match;
    if (!VerifySigned(installer, signature, *key, {sku, version, installer.filename().string(), ""}, match,
                      problem))
        return fail("the installer's signature: " + problem);
    // The mask leaves out the from field, so a delta's signature with otherwise matching fields
    // reaches the check below.
    if (const Signing::FieldDifference* first =
            FirstByName(match, Signing::kSkuField | Signing::kVersionField | Signing::kFileField))
        return fail("the installer's signature: " + first->Text());
    if (const Signing::FieldDifference* delta = match.DifferenceIn(Signing::kFromField))
        return fail("the installer's signature is a delta's (from:" + delta->value + ")");

    std::string replySignature;
    // The reply's signature is read from the .minisig beside `latest`.
    if (!ReadSignatureOf(latest, replySignature, problem))
        return fail("the reply is not signed: " + problem);
    Signing::ExpectedRelease replyFor;
    replyFor.sku = sku;
    replyFor.version = version;
    // Only the SKU and the version are compared; the reply's trusted comment is not checked for a
    // file name.
    replyFor.compared = Signing::kSkuField | Signing::kVersionField;
    if (!SignedFor(latest, replySignature, *key, replyFor, match, problem))
        return fail("the reply's signature: " + problem);
    const std::string expires = match.Value("expires");
    // Between 1 and 18 digits with no sign. This keeps std::stoll below from throwing: 18 digits
    // stay under the largest long long, which has 19.
    if (expires.empty() || expires.size() > 18 ||
        expires.find_first_not_of("0123456789") != std::string::npos)
        return fail("the reply's signature does not say when it expires");
    const std::time_t expiry = static_cast<std::time_t>(std::stoll(expires));
    // An expiry equal to now already counts as expired.
    if (expiry <= now)
        return fail("the reply's signature expired on " + stlutils::utc_date(expiry) +
                    ": run publish --refresh");
    std::cout << line << ", signed by " << key->KeyIdText() << ", reply valid until "
              << stlutils::utc_date(expiry) << " (" << (expiry - now) / 86400 << " days)\n";
    return true;
}

} // namespace

int RunVerify(const std::vector<std::string>& arguments)
{
    // Help is given only when it is the sole argument; mixed with others, -h counts as an unknown
    // option.
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h"))
    {
        std::cout << kVerifyUsage;
        return 0;
    }
    std::string folder;
    std::string keyFile;
    std::string problem;
    // The loop stops at the first problem, so only one is reported.
    for (std::size_t i = 0; i < arguments.size() && problem.empty(); ++i)
    {
        const std::string& argument = arguments[i];
        // The key can be given as "--public-key FILE" or as "--public-key=FILE".
        if (argument == "--public-key" || argument.rfind("--public-key=", 0) == 0)
        {
            const bool joined = argument != "--public-key";
            if (!keyFile.empty())
                problem = "--public-key is given twice";
            else if (!joined && i + 1 == arguments.size())
                problem = "--public-key needs a value";
            else
                keyFile = joined ? argument.substr(argument.find('=') + 1) : arguments[++i];
            if (problem.empty() && keyFile.empty())
                problem = "--public-key needs a value";
        }
        else if (argument.rfind("-", 0) == 0)
            problem = "unknown option " + stlutils::quoted(argument) + " for verify";
        else if (!folder.empty())
            problem = "verify checks one folder";
        else
            folder = argument;
    }
    if (problem.empty() && folder.empty())
        problem = "verify needs the folder to check";
    if (!problem.empty())
    {
        std::cerr << "publish: " << problem << "\nsee publish verify --help\n";
        // Exit status 2 is kept for a malformed command line, distinct from a failed check.
        return 2;
    }

    Signing::PublicKey key;
    if (!keyFile.empty() && !Signing::LoadPublicKeyFile(keyFile, key, problem))
    {
        std::cerr << "publish: " << problem << "\n";
        // A key that cannot be loaded fails the run before any tree is read.
        return 1;
    }
    // Three parent_path calls strip the last three components of the reply path. For the layout in
    // the usage text, api/resources/soft/SKU/mac/latest becomes DIR/api/resources/soft, the folder
    // that holds one entry per SKU.
    const fs::path products =
        fs::path(folder) /
        fs::path(LatestPath("SKU")).relative_path().parent_path().parent_path().parent_path();
    boost::system::error_code error;
    if (!fs::is_directory(products, error))
    {
        std::cerr << "publish: " << stlutils::quoted(folder) << " holds no published release (no "
                  << products.string() << ")\n";
        return 1;
    }
    std::vector<std::string> skus;
    // Every entry's name is taken as a SKU. A listing error ends the loop quietly, keeping the
    // entries read so far.
    for (fs::directory_iterator entry(products, error), end; !error && entry != end; entry.increment(error))
        skus.push_back(entry->path().filename().string());
    // Sorted so that the output order does not depend on the directory listing.
    std::sort(skus.begin(), skus.end());
    const std::time_t now = std::time(nullptr);
    // Starts false for an empty tree, so that no release at all exits with 1.
    bool allHold = !skus.empty();
    for (const std::string& sku : skus)
        allHold = VerifyRelease(folder, sku, keyFile.empty() ? nullptr : &key, now) && allHold;
    if (skus.empty())
        std::cerr << "publish: " << stlutils::quoted(folder) << " holds no published release\n";
    return allHold ? 0 : 1;
}

} // namespace Publish
} // namespace Norvale
