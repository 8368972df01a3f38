/*
 * Checks the signing inputs of a release before anything is written, then signs what publish
 * serves: the installer, each delta image and the reply text. CheckSigning fills the Plan, and the
 * other functions read it. It loads the public key, verifies an attached signature against the
 * given installer, and checks that its trusted comment names this release. It also unlocks the
 * secret key and, when a public key was also given, checks that the two belong together. Later, a
 * secret key in the plan wins: the installer is signed with it. Otherwise an attached signature is
 * verified again, on the bytes actually served.
 */
#include "tools/publish/ReleaseSigning.h"

#include <boost/filesystem.hpp>

#include "basictools/signature/ReleaseMatch.h"
#include "basictools/stlutils.h"

#include "tools/publish/Password.h"
#include "tools/publish/PublishText.h"
#include "tools/publish/TreeWriter.h"

#include <unistd.h>

#include <ctime>

namespace fs = boost::filesystem;

namespace Norvale
{
namespace Publish
{

namespace
{

// A signature made elsewhere must say what it is for, as publish's own do:
// clients refuse one that does not name the served file, the SKU and the
// version, or that is a delta's. The message shows the minisign command that
// makes a right one.
bool NamesThisRelease(const Release& release, const Plan& plan, const std::string& trustedComment,
                      std::string& problem)
{
    // The name the installer has in the tree, not the name it was given under. The signature must
    // name the file as clients download it.
    const std::string file = plan.installerInTree.filename().string();
    // The installer of a full release: a delta's signature (from:) is not its.
    if (Signing::MatchRelease(trustedComment, {release.sku, release.version, file, ""}).matches)
        return true;
    // The message ends with a ready-to-run minisign command. Its printf turns each \t into a tab,
    // which separates the file:, sku: and version: fields of the trusted comment.
    problem = "the signature " + stlutils::quoted(release.signature.string()) +
              " does not say that it is for " + file + ", " + release.sku + " " + release.version +
              " (its trusted comment is " + stlutils::quoted(trustedComment) +
              "); sign with: minisign -S -s SECRET_KEY -m " + release.installer.filename().string() +
              " -t \"$(printf 'file:" + file + "\\tsku:" + release.sku + "\\tversion:" + release.version +
              "')\"";
    return false;
}

} // namespace

// The public key is loaded first because the attached signature is verified with plan.publicKey.
// The secret key comes last, so that it can be compared with that public key.
bool CheckSigning(const Release& release, Plan& plan, std::string& problem)
{
    if (!release.publicKey.empty() && !Signing::LoadPublicKeyFile(release.publicKey, plan.publicKey, problem))
        return false;
    if (!release.signature.empty())
    {
        std::string text;
        if (!Signing::LoadSignatureFile(release.signature, text, problem))
            return false;
        std::string reason;
        Signing::Verified verified;
        // Verified against the installer as given. SignInstaller verifies the same text again on
        // the copy that is served.
        if (!Signing::VerifyFile(release.installer, text, {plan.publicKey}, reason, &verified))
        {
            problem = "the signature " + stlutils::quoted(release.signature.string()) +
                      " does not verify the installer " + stlutils::quoted(release.installer.string()) +
                      ": " + reason;
            return false;
        }
        if (!NamesThisRelease(release, plan, verified.trustedComment, problem))
            return false;
        // Kept only after it verifies and names this release. SignInstaller falls back to it when
        // the plan has no secret key.
        plan.attachedSignature = text;
    }
    if (!release.secretKey.empty())
    {
        const std::string keyFile = release.secretKey.string();
        // The callback captures keyFile by reference. It is only called inside LoadSecretKeyFile,
        // while keyFile is still in scope.
        const Signing::PasswordSource password = [&keyFile](std::string& text, std::string& why)
        { return ReadSigningPassword(keyFile, text, why); };
        if (!Signing::LoadSecretKeyFile(release.secretKey, password, plan.secretKey, problem))
            return false;
        const Signing::PublicKey own = plan.secretKey.GetPublicKey();
        // Compared only when a public key was given. Both the key id and the key bytes must match,
        // not just the id.
        if (!release.publicKey.empty() &&
            (own.keyId != plan.publicKey.keyId || own.key != plan.publicKey.key))
        {
            problem = "the secret key " + stlutils::quoted(keyFile) + " (key id " + own.KeyIdText() +
                      ") is not the one of the public key " + stlutils::quoted(release.publicKey.string()) +
                      " (key id " + plan.publicKey.KeyIdText() + ")";
            return false;
        }
    }
    return true;
}

bool SignInstaller(const Release& release, const Plan& plan, const fs::path& installer,
                   const fs::path& measured, std::string& signature, std::string& problem)
{
    // A secret key takes precedence over an attached signature when the plan has both.
    if (!plan.secretKey.IsEmpty())
    {
        // Signed under its temporary name, so the trusted comment names
        // the file as it is served, as minisign's own would.
        Signing::SignOptions options;
        options.trustedComment =
            Signing::ReleaseTrustedComment(installer.filename().string(), options.prehashed,
                                           std::time(nullptr), release.sku, release.version);
        if (!Signing::SignFile(measured, plan.secretKey, options, signature, problem))
            return false;
    }
    else if (!plan.attachedSignature.empty())
    {
        std::string reason;
        // Verified on `measured` rather than on the given installer, so the check covers the bytes
        // that will be served.
        if (!Signing::VerifyFile(measured, plan.attachedSignature, {plan.publicKey}, reason))
        {
            problem = "the copied installer " + stlutils::quoted(installer.string()) +
                      " does not match its signature: " + reason;
            return false;
        }
        signature = plan.attachedSignature;
    }
    // With neither a secret key nor an attached signature, `signature` is left as the caller
    // passed it.
    return true;
}

// The trusted comment names the image's served name and its from: version, while SignFile hashes
// the bytes at `measured`.
bool SignDelta(const Release& release, const Plan& plan, const fs::path& image, const fs::path& measured,
               const std::string& from, std::string& signature, std::string& problem)
{
    Signing::SignOptions options;
    options.trustedComment = Signing::DeltaTrustedComment(
        image.filename().string(), options.prehashed, std::time(nullptr), release.sku, release.version, from);
    return Signing::SignFile(measured, plan.secretKey, options, signature, problem);
}

bool SignReply(const Release& release, const Plan& plan, const fs::path& latest, const std::string& reply,
               std::string& signature, std::string& problem)
{
    // Cleared first, so that an unsigned publish returns an empty signature.
    signature.clear();
    if (plan.secretKey.IsEmpty())
        return true;
    // SignFile takes a path, so the reply bytes go to a temporary file beside `latest`. The
    // process id in its name keeps two concurrent runs from using the same file.
    const fs::path text = latest.string() + ".sign-" + std::to_string(getpid());
    if (!WriteFileAtomically(text, reply, problem))
        return false;
    const std::time_t now = std::time(nullptr);
    Signing::SignOptions options;
    options.trustedComment =
        Signing::ReleaseTrustedComment(latest.filename().string(), options.prehashed, now, release.sku,
                                       release.version) +
        "\texpires:" + std::to_string(static_cast<long long>(now) + plan.expiryDays * 24LL * 60 * 60);
    const bool signedText = Signing::SignFile(text, plan.secretKey, options, signature, problem);
    // The temporary file is removed whether or not signing succeeded, and a failure to remove it
    // is ignored. The result is the signing's.
    boost::system::error_code ignored;
    fs::remove(text, ignored);
    return signedText;
}

} // namespace Publish
} // namespace Norvale
