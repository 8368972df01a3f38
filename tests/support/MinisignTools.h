#pragma once

// Debian's `minisign` (package minisign) driven by the tests, as the
// independent party that makes keys and signatures for our code to verify
// and checks the signatures our code makes. Plain functions; any thread.

#include "tests/support/TestSupport.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace testsupport
{

extern const char* const kMinisign;

// A key pair made by `minisign -G`, with the key id it printed in the public
// key's comment.
struct MinisignKeyPair
{
    boost::filesystem::path publicKey;
    boost::filesystem::path secretKey;
    std::string keyId;
};

// FOLDER/NAME.pub and FOLDER/NAME.key. Without a password the key is stored
// as it is (-W); with one, it is locked by scrypt with minisign's own costs
// (1 GiB, some seconds). Fails the test when minisign fails.
MinisignKeyPair MakeMinisignKeyPair(const boost::filesystem::path& folder, const std::string& name,
                                    const std::string& password = "");

// `minisign -S` of `file` into `signatureFile` (legacy form with -l), by a key
// without a password; returns the signature's text.
std::string MinisignSign(const MinisignKeyPair& pair, const boost::filesystem::path& file,
                         const boost::filesystem::path& signatureFile, const std::string& trustedComment,
                         bool legacy = false);

// `minisign -V` of `file` against `signatureFile`; `requirePrehashed` (-H)
// refuses the legacy form.
ProcessResult MinisignVerify(const MinisignKeyPair& pair, const boost::filesystem::path& file,
                             const boost::filesystem::path& signatureFile, bool requirePrehashed = false);

} // namespace testsupport
