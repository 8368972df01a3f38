#pragma once

// The publish tool: turns one release (SKU, version, installer file or
// package, the URL it will be served under, the signing key) into the static
// tree that a plain web server serves as the resources API. Single-threaded;
// used by the publish command only.

#include "basictools/Rollout.h"
#include "basictools/Signature.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Norvale
{
namespace Publish
{

// One release as given on the command line. Texts left empty are optional
// product properties that are then not written.
struct Release
{
    std::string sku;
    std::string version;
    boost::filesystem::path installer; // a ready disk image; or
    boost::filesystem::path package;   // a package that publish puts into an image of its own
    std::string url;
    boost::filesystem::path output;
    std::string name; // the SKU when empty
    std::string productPage;
    std::string platformMin;
    std::string platformMax;
    std::string platformDisplay;
    boost::filesystem::path releaseNotes;
    // Signing: with a minisign secret key here, or a signature made elsewhere
    // that must verify with the public key.
    boost::filesystem::path secretKey;
    boost::filesystem::path signature;
    boost::filesystem::path publicKey;
    // Days until the signed reply (latest.minisig) expires, as given; empty
    // for the default.
    std::string expiresIn;
    // An installer already in the output with other bytes is replaced only
    // with `replace`, and never while another product's latest release names it.
    bool replace = false;
    // A version below the published one, or the published one with other
    // bytes, goes out only with `allowDowngrade`.
    bool allowDowngrade = false;
    // Re-sign the SKU's published reply with a new expiry, and a new rollout
    // when one is given.
    bool refresh = false;
    // --rollout PERCENT and --rollout-days DAYS, as given; both empty: no rollout.
    std::string rollout;
    std::string rolloutDays;
    // --delta-from, as given, once per older release: OLD.pkg (its version
    // from OLD.pkg.minisig) or VERSION=OLD.pkg.
    std::vector<std::string> deltaFrom;
};

// One delta image to write beside the full image: from the package of an
// older release to this one.
struct DeltaPlan
{
    std::string from;                // the older version
    boost::filesystem::path package; // its package
    std::string url;                 // where the delta image is served
    boost::filesystem::path inTree;  // and where it goes in the tree
};

// How long a signed reply stays valid when --expires-in is not given, and the
// longest it may be given for.
constexpr long kDefaultExpiryDays = 90;
constexpr long kMaxExpiryDays = 3650;

// What the checks learnt that writing needs.
struct Plan
{
    // Days until the signed reply expires.
    long expiryDays = kDefaultExpiryDays;
    // Where the installer goes inside the output folder (the URL's path).
    boost::filesystem::path installerInTree;
    // The resources API reply of the SKU inside the output folder.
    boost::filesystem::path latestInTree;
    std::string releaseNotesHtml;
    // The unlocked key when publish signs; empty otherwise.
    Signing::SecretKey secretKey;
    // The signature given with --signature, verified against the installer.
    std::string attachedSignature;
    Signing::PublicKey publicKey;
    // mksquashfs, which builds the image for --package.
    std::string imageTool;
    // The version and checksum of the SKU's release already in the output;
    // empty when there is none.
    std::string currentVersion;
    std::string currentChecksum;
    // The delta images to write, in the order given.
    std::vector<DeltaPlan> deltas;
    // The reply's "rollout" member; none: every machine takes the release.
    std::optional<Rollout::Rollout> rollout;
};

// A delta as the reply describes it.
struct DeltaReply
{
    std::string from;
    std::string url;
    std::uint64_t size = 0;
    std::string checksum;
    std::string signature;
};

// The command line: "--option value" (or "--option=value") pairs, each option
// at most once, and the flags --replace and --allow-downgrade. False with a message when it is
// malformed; `help` is set by --help.
bool ParseCommandLine(const std::vector<std::string>& arguments, Release& release, bool& help,
                      std::string& problem);

// Every check of the input, before anything is written: also unlocks the
// secret key (asking for its password, see Password.h) and verifies a given
// signature. False with a message when the release cannot be published.
bool CheckRelease(const Release& release, Plan& plan, std::string& problem);

// --refresh: the checks of a refresh (the published reply is there, the key
// unlocks, the expiry, the rollout), then latest.minisig signed anew for the
// reply, with a new expiry; with --rollout or --rollout-days the reply's
// rollout is set first. False with a message; nothing is written then.
// `version` is set to the published version.
bool RefreshReply(const Release& release, Plan& plan, std::string& version, std::string& problem);

// Puts the installer into the tree (copied, or for --package built as a
// squashfs image holding the package and the package's signature), signs it
// into INSTALLER.minisig beside it, then writes the reply that describes it,
// so that a server never announces an installer it does not have.
bool WriteTree(const Release& release, const Plan& plan, std::string& problem);

// The reply envelope with the one product description, as JSON text; the
// signature (the whole .minisig text) only when there is one, and the
// "deltas" array only when there are deltas.
std::string MakeReply(const Release& release, const std::string& releaseNotesHtml, std::uint64_t size,
                      const std::string& checksum, const std::string& signature = "",
                      const std::vector<DeltaReply>& deltas = {});

// The URL of the delta image from `from` beside the full image at `url`: the
// full image's file name with "-from-FROM" before its extension
// (.../Product-2.0.0.dmg -> .../Product-2.0.0-from-1.0.0.dmg).
std::string DeltaUrl(const std::string& url, const std::string& from);

// Where the installer's signature goes: beside it, named INSTALLER.minisig.
boost::filesystem::path SignatureFileOf(const boost::filesystem::path& file);

// The request path of the SKU's latest release, as the updater asks for it.
std::string LatestPath(const std::string& sku);

extern const char* const kUsage;

} // namespace Publish
} // namespace Norvale
