/*
 * Drives the minisign tool at a fixed path to make key pairs, sign files and verify signatures,
 * each time by running it as a child process. Key creation and signing record a non-zero exit as a
 * non-fatal test failure but still return what they read back from the files. Verification records
 * nothing and returns the process result for the caller to judge.
 */
#include "tests/support/MinisignTools.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace fs = boost::filesystem;

namespace testsupport
{

// An absolute path, so the tool is never looked up on the search path.
const char* const kMinisign = "/usr/bin/minisign";

MinisignKeyPair MakeMinisignKeyPair(const fs::path& folder, const std::string& name,
                                    const std::string& password)
{
    // keyId starts empty and is filled from the first line of the public key file below.
    MinisignKeyPair pair{folder / (name + ".pub"), folder / (name + ".key"), ""};
    std::vector<std::string> argv = {
        kMinisign, "-G", "-f", "-p", pair.publicKey.string(), "-s", pair.secretKey.string()};
    if (password.empty())
        argv.push_back("-W");
    // minisign reads the password twice from its standard input when that is
    // not a terminal.
    const ProcessResult made = RunProcessWithInput(argv, password + "\n" + password + "\n");
    // EXPECT rather than ASSERT: execution continues, and the key id check below reports a second
    // time when no key was written.
    EXPECT_EQ(made.exitStatus, 0) << "minisign -G: " << made.err << "(is the package minisign installed?)";
    std::istringstream lines(ReadFile(pair.publicKey));
    std::string comment;
    std::getline(lines, comment);
    const std::string prefix = "untrusted comment: minisign public key ";
    // rfind at position 0 is a starts-with test, and the rest of the line is the key id; a first
    // line without the prefix leaves keyId empty and fails the expectation below.
    if (comment.rfind(prefix, 0) == 0)
        pair.keyId = comment.substr(prefix.size());
    EXPECT_FALSE(pair.keyId.empty()) << ReadFile(pair.publicKey);
    return pair;
}

std::string MinisignSign(const MinisignKeyPair& pair, const fs::path& file, const fs::path& signatureFile,
                         const std::string& trustedComment, bool legacy)
{
    std::vector<std::string> argv = {kMinisign,
                                     "-S",
                                     "-W",
                                     "-s",
                                     pair.secretKey.string(),
                                     "-m",
                                     file.string(),
                                     "-x",
                                     signatureFile.string(),
                                     "-t",
                                     trustedComment};
    if (legacy)
        argv.push_back("-l");
    // The signature file is read back even when signing failed, so the caller gets whatever that
    // file holds.
    const ProcessResult signedRun = RunProcess(argv);
    EXPECT_EQ(signedRun.exitStatus, 0) << "minisign -S: " << signedRun.err;
    return ReadFile(signatureFile);
}

ProcessResult MinisignVerify(const MinisignKeyPair& pair, const fs::path& file, const fs::path& signatureFile,
                             bool requirePrehashed)
{
    // No expectation is recorded here, so tests can also assert that verification fails.
    std::vector<std::string> argv = {kMinisign, "-V",          "-p", pair.publicKey.string(),
                                     "-m",      file.string(), "-x", signatureFile.string()};
    // -H is added only on request.
    if (requirePrehashed)
        argv.push_back("-H");
    return RunProcess(argv);
}

} // namespace testsupport
