#pragma once

// What the privileged helper runs, and for whom: read once at start from its
// own command line and the drop-in files of its configuration folder, never
// from a request or the environment. Built on the main thread before anything
// is served; read-only afterwards.

#include "basictools/Signature.h"

#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Norvale
{
namespace Helper
{

// A key given with --trusted-key SKU=FILE.
struct TrustedKey
{
    std::string sku;
    std::string file;
    Signing::PublicKey key;
};

struct HelperConfig
{
    std::string installer;  // the package installer program (absolute)
    std::string targetRoot; // given to the installer as its target
    // The users served (--allow-uid UID or NAME, allow-user in a drop-in),
    // and the groups whose members are served (--allow-group, allow-group),
    // names resolved at start. Membership is looked up at each request.
    std::set<uid_t> allowedUids;
    std::set<gid_t> allowedGroups;
    std::string socketDir; // where the service's socket is made
    // Packages are accepted only from under here; "%U" in it stands for the
    // uid of the peer that asks (MountBaseOf), so that each user has a base
    // of their own.
    std::string mountBase;
    std::string workDir; // root-only folder for the copies of the packages
    // How long a connection may stay silent, before a request and within
    // one, before the helper drops it and serves the next client.
    int readTimeoutSeconds = 30;
    // The key folder (--key-dir, the platform's release key folder unless
    // given): SKU.pub, and SKU.next.pub during a key rotation, are the keys of
    // the product SKU. Read at each request, so that a vendor is added by
    // dropping its key there. A package is installed only when its
    // PACKAGE.minisig verifies with a key of the product the signature names.
    std::string keyDir;
    // The installed state (--state-dir, the platform's state folder unless
    // given): one record per product of the version installed and the paths
    // it placed, written after each install.
    std::string stateDir;
    // The drop-in folder (--config-dir, the platform's unless given): each
    // NAME.conf in it may allow users and groups and add trusted keys, so that
    // a vendor's package adds its own without editing the configuration file.
    std::string configDir;
    // What was wrong with drop-in files that were skipped, for the log.
    std::vector<std::string> skippedDropIns;
    // The drop-in files that were read.
    std::vector<std::string> readDropIns;
    // Keys given on the command line (--trusted-key SKU=FILE, loaded at
    // start): each is one more key of its product.
    std::vector<TrustedKey> trustedKeys;
    // --allow-unsigned-packages: a package without a signature is installed
    // too (one present must still verify). For test set-ups, never for a
    // machine whose users are not all trusted with root.
    bool allowUnsignedPackages = false;
    bool allowSetuid = false; // passed on to the installer: packages may hold setuid files
    // --max-package-size: the largest package copied into the work folder.
    // A copy never takes more than the work folder's free space either.
    std::uint64_t maxPackageBytes = std::uint64_t(4) << 30;
};

// The mount base of the peer `uid`: the configured one, "%U" replaced by the
// uid.
std::string MountBaseOf(const HelperConfig& config, uid_t uid);

// Whether the peer `uid` is served: it is root, an allowed uid, or the user
// database (getpwuid, getgrouplist) puts it in an allowed group, asked at
// each call, so that a change of membership counts from the next request,
// also on a connection opened before.
bool IsAllowedUser(const HelperConfig& config, uid_t uid);

// The usage text of the program.
std::string Usage();

// Fills `config` from argv and the drop-in folder, and loads the trusted
// keys. False with a reason in `error` for an unknown option, an option given
// more than once that takes one value (or a flag given twice), a missing or
// unusable value, a user or group that does not exist, a drop-in folder that
// somebody else than root could change, nobody allowed, a key file that
// holds no key or that somebody else than root could change, a key folder
// that somebody else than root could change, and for neither a key folder
// nor a trusted key unless unsigned packages are allowed. True with
// `standardOption` set to "--help" or "--version" when one of those was
// given; `config` is then incomplete and unchecked.
bool ParseCommandLine(int argc, char** argv, HelperConfig& config, std::string& standardOption,
                      std::string& error);

} // namespace Helper
} // namespace Norvale
