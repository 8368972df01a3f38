#pragma once

// Signing a release: the keys and an attached signature checked before
// anything is written, and the installer signed (or its signature checked
// once more) as it is served. Single-threaded; used by the publish command
// only (unlocking a key may ask for its password on the terminal).

#include "tools/publish/Publish.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace Norvale
{
namespace Publish
{

// The keys and the signature: a secret key is unlocked now, so that a wrong
// password stops publishing before anything is written; an attached
// signature must verify the installer as it is given.
bool CheckSigning(const Release& release, Plan& plan, std::string& problem);

// The signature of the installer as it is served, at `measured` (its copy
// under a temporary name, or the installer itself): made with the plan's
// secret key, or the attached one verified once more; empty when the release
// is not signed. A signature it makes names the file as served, the release's
// SKU and its version (Signing::ReleaseTrustedComment).
bool SignInstaller(const Release& release, const Plan& plan, const boost::filesystem::path& installer,
                   const boost::filesystem::path& measured, std::string& signature, std::string& problem);

// The signature of a delta image as it is served, at `measured`, made with
// the plan's secret key: a release's fields and "from:"
// (Signing::DeltaTrustedComment).
bool SignDelta(const Release& release, const Plan& plan, const boost::filesystem::path& image,
               const boost::filesystem::path& measured, const std::string& from, std::string& signature,
               std::string& problem);

// The signature of the reply text as it will be served at `latest`: made with
// the plan's secret key over those bytes, its trusted comment naming "latest",
// the SKU, the version and when it expires (plan.expiryDays from now); empty
// when publish does not sign. The text is signed in a temporary file beside
// `latest`, which goes again.
bool SignReply(const Release& release, const Plan& plan, const boost::filesystem::path& latest,
               const std::string& reply, std::string& signature, std::string& problem);

} // namespace Publish
} // namespace Norvale
