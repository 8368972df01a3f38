// The privileged helper and the installed state: the record it writes after an
// install, the older release it refuses once a newer one is installed (a
// rollback to a version whose holes the newer one closed), the package it
// refuses for overwriting another product's files, and the record an install
// that fails leaves as it was. The real installer is run by the root
// helper for a real unprivileged user.

#include "basictools/InstalledState.h"
#include "tests/helper/HelperTestFixture.h"
#include "tests/support/MissingFacility.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace helpertest;

namespace
{

// The SHA-256 of "2.0", as the record keeps it for the file holding it.
const char* const kSha256Of20 = "d84bdb34d4eeef4034d77e5403f850e35bc4a51b1143e3a83510e1aaad839748";

class InstalledStateTest : public AsAnotherUserTest
{
protected:
    // Product-VERSION.pkg under the mount base, holding opt/product/VERSION
    // with `content`, signed by the vendor for `version` of the product.
    fs::path MakeRelease(const std::string& version, const std::string& content)
    {
        const fs::path stage = mDir / ("stage-" + version);
        fs::create_directories(stage / "opt" / "product");
        WriteFile(stage / "opt" / "product" / "VERSION", content);
        return PackageRelease(stage, version);
    }

    std::string Install(const fs::path& package) { return InstallAsNobody(package); }

    // The record of the fixture's product; its version is empty when there
    // is none.
    Norvale::InstalledState::Record Recorded()
    {
        Norvale::InstalledState::Record record;
        std::string problem;
        if (!Norvale::InstalledState::Read(mState, kSku, record, problem))
        {
            EXPECT_EQ(problem, "");
        }
        return record;
    }

    fs::path Installed() const { return mTarget / "opt" / "product" / "VERSION"; }

    // A key pair of another vendor's, whose public key the key folder holds
    // for the product Other.
    MinisignKeyPair TrustOtherProduct()
    {
        const MinisignKeyPair other = MakeMinisignKeyPair(mKeyDir, "other");
        fs::create_directories(mKeyFolder);
        fs::permissions(mKeyFolder, fs::perms(0755));
        fs::copy_file(other.publicKey, mKeyFolder / "Other.pub");
        fs::permissions(mKeyFolder / "Other.pub", fs::perms(0644));
        return other;
    }
};

} // namespace

TEST_F(InstalledStateTest, TheFirstInstallWritesTheRecordOfWhatItPlaced)
{
    auto helper = Start(Standin("installer").string(), {kNobody});
    const fs::path package = MakeRelease("2.0", "2.0");
    ASSERT_EQ(Recorded().version, "");

    EXPECT_EQ(Install(package), "ok") << ReadFile(mLog);
    EXPECT_EQ(ReadFile(Installed()), "2.0");
    const Norvale::InstalledState::Record record = Recorded();
    EXPECT_EQ(record.sku, kSku);
    EXPECT_EQ(record.version, "2.0");
    EXPECT_EQ(record.keyId, mKeys.keyId);
    EXPECT_GT(record.installedAt, 0);
    std::vector<std::string> paths;
    for (const auto& placed : record.paths)
        paths.push_back(placed.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"opt", "opt/product", "opt/product/VERSION"}));
    const auto file = std::find_if(record.paths.begin(), record.paths.end(),
                                   [](const auto& placed) { return placed.path == "opt/product/VERSION"; });
    ASSERT_NE(file, record.paths.end());
    EXPECT_EQ(file->type, "file");
    EXPECT_EQ(file->size, 3u);
    EXPECT_EQ(file->sha256, kSha256Of20);
    EXPECT_EQ(file->mode, static_cast<unsigned>(fs::status(Installed()).permissions()));
    EXPECT_EQ(record.paths.front().type, "directory");
    EXPECT_TRUE(Logged("Recorded " + kSku + " 2.0 in " + mState.string())) << ReadFile(mLog);
}

// The attack: with 2.0 installed, an allowed user asks for the vendor's own,
// signed 1.0. Refused, and 2.0 stays; the same version installs again.
TEST_F(InstalledStateTest, RefusesAnOlderReleaseThanTheInstalledOne)
{
    auto helper = Start(Standin("installer").string(), {kNobody});
    const fs::path fixed = MakeRelease("2.0", "2.0-fixed");
    const fs::path vulnerable = MakeRelease("1.0", "1.0-vulnerable");
    ASSERT_EQ(Install(fixed), "ok") << ReadFile(mLog);
    ASSERT_EQ(ReadFile(Installed()), "2.0-fixed");

    EXPECT_EQ(Install(vulnerable).rfind("refused: ", 0), 0u);
    EXPECT_TRUE(Logged("Refused: the package " + vulnerable.string() + " is version 1.0 of " + kSku +
                       ", older than the installed 2.0"))
        << ReadFile(mLog);
    EXPECT_EQ(ReadFile(Installed()), "2.0-fixed");
    EXPECT_EQ(Recorded().version, "2.0");

    // A repair: the installed version again.
    WriteFile(Installed(), "changed");
    EXPECT_EQ(Install(fixed), "ok") << ReadFile(mLog);
    EXPECT_EQ(ReadFile(Installed()), "2.0-fixed");
    EXPECT_EQ(Recorded().version, "2.0");
    EXPECT_TRUE(fs::is_empty(mWork));
}

// The version a signature vouches for must be a version number as the
// vendor's tool publishes one: a text the helper would read as no version at
// all (3.0-hotfix, after which any older release went in) or as another one
// (-1.0, read as 65535.0, after which the real next release was refused as
// older) is refused before anything is installed or recorded.
TEST_F(InstalledStateTest, RefusesASignedVersionThatIsNotAVersionNumber)
{
    auto helper = Start(Standin("installer").string(), {kNobody});
    const std::vector<std::string> unreadable = {"3.0-hotfix", "-1.0",    "+2.0", "2.0.0.0.1",
                                                 "0.0",        "1.65536", "2",    "2..0"};
    std::size_t count = 0;
    for (const std::string& version : unreadable)
    {
        SCOPED_TRACE(version);
        const fs::path stage = mDir / ("stage-unreadable-" + std::to_string(++count));
        fs::create_directories(stage / "opt" / "product");
        WriteFile(stage / "opt" / "product" / "VERSION", version);
        const fs::path package =
            mBase / "updatemanager" / ("Product-unreadable-" + std::to_string(count) + ".pkg");
        ASSERT_EQ("", RunTar({"--create", "--file", package.string(), "--owner=0", "--group=0", "-C",
                              stage.string(), "opt"}));
        Sign(package, nullptr, kSku, version);
        const std::string why =
            "the package " + package.string() + " has a bad signature: its version \"" + version +
            "\" is not a version number (expected two to four dotted numbers, such as 2.0.0)";
        EXPECT_EQ(Install(package), "refused: " + why) << ReadFile(mLog);
        // The helper bounds the lines one user causes: the first is logged.
        if (count == 1)
        {
            EXPECT_TRUE(Logged("Refused: " + why)) << ReadFile(mLog);
        }
        EXPECT_FALSE(fs::exists(Installed()));
        EXPECT_EQ(Recorded().version, "");
    }

    // The releases themselves still go in, in their order.
    EXPECT_EQ(Install(MakeRelease("1.0", "1.0")), "ok") << ReadFile(mLog);
    EXPECT_EQ(Install(MakeRelease("2.0", "2.0")), "ok") << ReadFile(mLog);
    EXPECT_EQ(ReadFile(Installed()), "2.0");
    EXPECT_EQ(Recorded().version, "2.0");
    EXPECT_TRUE(fs::is_empty(mWork));
}

// An install that fails (here the installer refuses a setuid member) leaves
// the record of the version before it.
TEST_F(InstalledStateTest, AFailedInstallLeavesTheRecordBeforeIt)
{
    auto helper = Start(Standin("installer").string(), {kNobody});
    ASSERT_EQ(Install(MakeRelease("2.0", "2.0")), "ok") << ReadFile(mLog);
    const Norvale::InstalledState::Record before = Recorded();
    ASSERT_EQ(before.version, "2.0");

    const fs::path stage = mDir / "stage-3.0";
    fs::create_directories(stage / "opt" / "product");
    WriteFile(stage / "opt" / "product" / "VERSION", "3.0");
    fs::copy_file("/bin/sh", stage / "opt" / "product" / "shell");
    fs::permissions(stage / "opt" / "product" / "shell", fs::perms(04755));
    const fs::path package = mBase / "updatemanager" / "Product-3.0.pkg";
    ASSERT_EQ("", RunTar({"--create", "--file", package.string(), "--owner=0", "--group=0", "-C",
                          stage.string(), "opt"}));
    Sign(package, nullptr, kSku, "3.0");

    EXPECT_EQ(Install(package).rfind("failed: ", 0), 0u) << ReadFile(mLog);
    EXPECT_EQ(ReadFile(Installed()), "2.0");
    const Norvale::InstalledState::Record after = Recorded();
    EXPECT_EQ(after.version, "2.0");
    EXPECT_EQ(after.installedAt, before.installedAt);
    EXPECT_EQ(after.paths.size(), before.paths.size());
}

// Another vendor's package, signed right for its own product, may not
// overwrite what this product placed; folders are shared.
TEST_F(InstalledStateTest, RefusesToOverwriteWhatAnotherProductPlaced)
{
    const MinisignKeyPair other = TrustOtherProduct();
    auto helper = Start(Standin("installer").string(), {kNobody});
    ASSERT_EQ(Install(MakeRelease("2.0", "2.0")), "ok") << ReadFile(mLog);

    const fs::path stage = mDir / "stage-other";
    fs::create_directories(stage / "opt" / "product");
    fs::create_directories(stage / "opt" / "other");
    WriteFile(stage / "opt" / "other" / "VERSION", "other 1.0");
    WriteFile(stage / "opt" / "product" / "VERSION", "taken over");
    const fs::path package = mBase / "updatemanager" / "Other-1.0.pkg";
    ASSERT_EQ("", RunTar({"--create", "--file", package.string(), "--owner=0", "--group=0", "-C",
                          stage.string(), "opt"}));
    Sign(package, &other, "Other", "1.0");

    EXPECT_EQ(Install(package).rfind("refused: ", 0), 0u);
    EXPECT_TRUE(Logged("Refused: the package " + package.string() +
                       " of Other would overwrite opt/product/VERSION, which " + kSku + " 2.0 placed"))
        << ReadFile(mLog);
    EXPECT_EQ(ReadFile(Installed()), "2.0");
    EXPECT_FALSE(fs::exists(mTarget / "opt" / "other"));

    // Without the other product's file, it installs beside it in the
    // shared folders.
    fs::remove(stage / "opt" / "product" / "VERSION");
    fs::remove(package);
    ASSERT_EQ("", RunTar({"--create", "--file", package.string(), "--owner=0", "--group=0", "-C",
                          stage.string(), "opt"}));
    Sign(package, &other, "Other", "1.0");
    EXPECT_EQ(Install(package), "ok") << ReadFile(mLog);
    EXPECT_EQ(ReadFile(mTarget / "opt" / "other" / "VERSION"), "other 1.0");
    EXPECT_EQ(ReadFile(Installed()), "2.0");
}

// Another product's files are told by the files a path reaches, not by how
// it is spelt: a package holding only files may place nothing through a
// link another product placed, nor reach that product's file through a link
// nobody placed (an administrator's). The refusal names the product, and
// nothing is written. Without such paths it installs.
TEST_F(InstalledStateTest, RefusesToReachWhatAnotherProductPlacedThroughALink)
{
    const MinisignKeyPair other = TrustOtherProduct();
    auto helper = Start(Standin("installer").string(), {kNobody});
    const fs::path stage = mDir / "stage-2.0";
    fs::create_directories(stage / "opt" / "product" / "lib");
    WriteFile(stage / "opt" / "product" / "lib" / "core.so", "the product's core");
    fs::create_symlink("lib", stage / "opt" / "product" / "lib64");
    ASSERT_EQ(Install(MakeRelease("2.0", "2.0")), "ok") << ReadFile(mLog);
    const fs::path lib = mTarget / "opt" / "product" / "lib";
    ASSERT_EQ(fs::read_symlink(mTarget / "opt" / "product" / "lib64"), "lib");
    // The administrator's own link, which no record holds.
    fs::create_symlink("product/lib", mTarget / "opt" / "plugins");

    struct Case
    {
        const char* name;
        std::string member; // the one member besides opt/other/VERSION
        std::string why;    // empty: it installs
    };
    const Case cases[] = {
        {"another product's file through its link", "opt/product/lib64/core.so",
         "would place opt/product/lib64/core.so through opt/product/lib64, a link that " + kSku +
             " 2.0 placed"},
        {"a new file through another product's link", "opt/product/lib64/extra.so",
         "would place opt/product/lib64/extra.so through opt/product/lib64, a link that " + kSku +
             " 2.0 placed"},
        {"another product's file through a link nobody placed", "opt/plugins/core.so",
         "would overwrite opt/plugins/core.so, which " + kSku + " 2.0 placed as opt/product/lib/core.so"},
        {"a new file through a link nobody placed", "opt/plugins/other.so", ""},
    };
    const fs::path package = mBase / "updatemanager" / "Other-1.0.pkg";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path otherStage = mDir / "stage-other";
        fs::remove_all(otherStage);
        fs::create_directories((otherStage / c.member).parent_path());
        fs::create_directories(otherStage / "opt" / "other");
        WriteFile(otherStage / c.member, "other's " + c.member);
        WriteFile(otherStage / "opt" / "other" / "VERSION", "other 1.0");
        fs::remove(package);
        // Files only: no member for the folders they are in.
        ASSERT_EQ("", RunTar({"--create", "--file", package.string(), "--owner=0", "--group=0", "-C",
                              otherStage.string(), c.member, "opt/other/VERSION"}));
        Sign(package, &other, "Other", "1.0");

        const std::string reply = Install(package);
        EXPECT_EQ(ReadFile(lib / "core.so"), "the product's core");
        if (c.why.empty())
        {
            EXPECT_EQ(reply, "ok") << ReadFile(mLog);
            EXPECT_EQ(ReadFile(mTarget / c.member), "other's " + c.member);
            continue;
        }
        EXPECT_EQ(reply, "refused: the package " + package.string() + " of Other " + c.why) << ReadFile(mLog);
        EXPECT_FALSE(fs::exists(lib / "extra.so"));
        EXPECT_FALSE(fs::exists(mTarget / "opt" / "other"));
    }
}

// A removal is decided on the file the recorded path reaches now: once an
// administrator turned another product's folder into a link to this
// product's, what the other product's next version no longer holds there is
// this product's file, and it stays.
TEST_F(InstalledStateTest, NeverRemovesAnotherProductsFileThroughALink)
{
    const MinisignKeyPair other = TrustOtherProduct();
    auto helper = Start(Standin("installer").string(), {kNobody});
    const fs::path stage = mDir / "stage-2.0";
    fs::create_directories(stage / "opt" / "product" / "lib");
    WriteFile(stage / "opt" / "product" / "lib" / "core.so", "the same core");
    ASSERT_EQ(Install(MakeRelease("2.0", "2.0")), "ok") << ReadFile(mLog);

    const auto otherRelease = [&](const std::string& version, bool withCore)
    {
        const fs::path package = mBase / "updatemanager" / ("Other-" + version + ".pkg");
        const fs::path otherStage = mDir / ("stage-other-" + version);
        fs::create_directories(otherStage / "opt" / "other" / "lib");
        WriteFile(otherStage / "opt" / "other" / "VERSION", "other " + version);
        std::vector<std::string> arguments = {"--create",          "--file",           package.string(),
                                              "--owner=0",         "--group=0",        "-C",
                                              otherStage.string(), "opt/other/VERSION"};
        if (withCore)
        {
            WriteFile(otherStage / "opt" / "other" / "lib" / "core.so", "the same core");
            arguments.push_back("opt/other/lib");
        }
        EXPECT_EQ("", RunTar(arguments));
        Sign(package, &other, "Other", version);
        return package;
    };
    ASSERT_EQ(Install(otherRelease("1.0", true)), "ok") << ReadFile(mLog);
    fs::remove_all(mTarget / "opt" / "other" / "lib");
    fs::create_symlink("../product/lib", mTarget / "opt" / "other" / "lib");

    EXPECT_EQ(Install(otherRelease("2.0", false)), "ok") << ReadFile(mLog);
    EXPECT_EQ(ReadFile(mTarget / "opt" / "other" / "VERSION"), "other 2.0");
    EXPECT_EQ(ReadFile(mTarget / "opt" / "product" / "lib" / "core.so"), "the same core");
    EXPECT_TRUE(Logged("Kept opt/other/lib/core.so, which Other 1.0 placed and the new version no longer "
                       "holds: it is opt/product/lib/core.so, which " +
                       kSku + " 2.0 placed"))
        << ReadFile(mLog);
}

// What the version before placed and the new one no longer holds is removed
// with the install (a library dropped because it was vulnerable does not stay
// behind), unless it changed since: then it stays and one line says so. What
// the helper did not place is never touched.
TEST_F(InstalledStateTest, RemovesWhatTheNewVersionNoLongerHolds)
{
    auto helper = Start(Standin("installer").string(), {kNobody});
    const fs::path stage = mDir / "stage-2.0";
    fs::create_directories(stage / "opt" / "product");
    WriteFile(stage / "opt" / "product" / "old.so", "vulnerable library");
    WriteFile(stage / "opt" / "product" / "settings.conf", "defaults");
    ASSERT_EQ(Install(MakeRelease("2.0", "2.0")), "ok") << ReadFile(mLog);
    const fs::path product = mTarget / "opt" / "product";
    ASSERT_EQ(ReadFile(product / "old.so"), "vulnerable library");
    WriteFile(product / "settings.conf", "changed by the user");
    WriteFile(product / "notes.txt", "not the package's");

    ASSERT_EQ(Install(MakeRelease("3.0", "3.0")), "ok") << ReadFile(mLog);
    EXPECT_EQ(ReadFile(Installed()), "3.0");
    EXPECT_FALSE(fs::exists(product / "old.so"));
    EXPECT_EQ(ReadFile(product / "settings.conf"), "changed by the user");
    EXPECT_EQ(ReadFile(product / "notes.txt"), "not the package's");
    EXPECT_TRUE(Logged("Kept opt/product/settings.conf, which " + kSku +
                       " 2.0 placed and the new version no longer holds: it changed since"))
        << ReadFile(mLog);
    std::vector<std::string> paths;
    for (const auto& placed : Recorded().paths)
        paths.push_back(placed.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"opt", "opt/product", "opt/product/VERSION"}));
    EXPECT_TRUE(fs::is_empty(mWork));
}

namespace
{

// The options of a unit's [Service] section, the last of each name.
std::map<std::string, std::string> ServiceOptions(const std::string& unit)
{
    std::map<std::string, std::string> options;
    std::istringstream lines(unit);
    std::string line;
    bool inService = false;
    while (std::getline(lines, line))
    {
        if (!line.empty() && line[0] == '[')
            inService = line == "[Service]";
        const std::size_t equals = line.find('=');
        if (inService && equals != std::string::npos && line[0] != '#' && line[0] != ' ')
            options[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return options;
}

} // namespace

// The helper's unit as the package installs it is hardened, and the helper
// still installs under it: run in the sandbox its options make (built by
// unit-sandbox.sh without systemd, which says which options it only reads),
// with the case's target, state, work and socket folders standing for the
// unit's writable ones. The sandbox has teeth: with the target left
// read-only, or without the capability to take the peer's uid, the install
// fails.
TEST_F(InstalledStateTest, InstallsUnderTheSandboxOfItsUnit)
{
    if (std::system("command -v setpriv > /dev/null && unshare --mount --net --uts true") != 0)
        SKIP_FOR_WANT_OF() << "needs setpriv and unshare (util-linux) and namespaces of its own";
    const std::string unit = ReadFile(UPDATER_TEST_HELPER_UNIT);
    std::map<std::string, std::string> options = ServiceOptions(unit);
    const std::map<std::string, std::string> hardened = {
        {"NoNewPrivileges", "yes"},
        {"PrivateNetwork", "yes"},
        {"ProtectSystem", "strict"},
        {"ProtectHome", "read-only"},
        {"PrivateTmp", "yes"},
        {"PrivateDevices", "yes"},
        {"ProtectKernelTunables", "yes"},
        {"ProtectKernelModules", "yes"},
        {"ProtectKernelLogs", "yes"},
        {"ProtectControlGroups", "yes"},
        {"RestrictAddressFamilies", "AF_UNIX"},
        {"RestrictNamespaces", "yes"},
        {"LockPersonality", "yes"},
        {"MemoryDenyWriteExecute", "yes"},
        {"SystemCallArchitectures", "native"},
        {"CapabilityBoundingSet", "CAP_DAC_OVERRIDE CAP_FOWNER CAP_SETUID CAP_SETGID CAP_KILL"}};
    for (const auto& option : hardened)
    {
        const auto found = options.find(option.first);
        EXPECT_TRUE(found != options.end() && found->second == option.second)
            << option.first << "=" << option.second << " is not in the unit:\n"
            << unit;
    }
    const std::string writable = " " + options["ReadWritePaths"] + " ";
    EXPECT_NE(writable.find(std::string(" ") + UPDATER_STATE_DIR + " "), std::string::npos) << writable;
    EXPECT_NE(writable.find(std::string(" ") + UPDATER_HELPER_SOCKET_DIR + " "), std::string::npos)
        << writable;
    EXPECT_NE(unit.find(std::string("--socket-dir ") + UPDATER_HELPER_SOCKET_DIR + " "), std::string::npos);

    // The same unit without the capability to take the peer's uid.
    const fs::path withoutSetuid = mDir / "without-setuid.service";
    std::string changed = unit;
    const std::size_t setuid = changed.find(" CAP_SETUID");
    ASSERT_NE(setuid, std::string::npos);
    WriteFile(withoutSetuid, changed.erase(setuid, std::string(" CAP_SETUID").size()));

    // Folders the helper would otherwise make in a folder it may not write.
    fs::create_directories(mWork);
    fs::permissions(mWork, fs::owner_all);
    fs::create_directories(mState);
    const fs::path package = MakeRelease("2.0", "2.0");
    struct Case
    {
        const char* name;
        fs::path unit;
        bool targetWritable;
        // Empty when it installs.
        std::string failure;
    };
    const Case cases[] = {
        {"target read-only", UPDATER_TEST_HELPER_UNIT, false,
         "cannot make a staging folder in the target: Read-only file system"},
        {"without CAP_SETUID", withoutSetuid, true,
         "cannot take the rights of uid 65534: Operation not permitted"},
        {"the unit as installed", UPDATER_TEST_HELPER_UNIT, true, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The build's programs as well as the test's folders: either may lie
        // in /tmp (a checkout made with mktemp -d), which PrivateTmp= hides.
        mWrapper = {
            UPDATER_TEST_UNIT_SANDBOX, c.unit.string(), "--keep",
            mDir.Path().string(),      "--keep",        testsupport::BinaryDir().parent_path().string()};
        for (const fs::path& folder : {mState, mWork, mSockets})
            mWrapper.insert(mWrapper.end(), {"--writable", folder.string()});
        if (c.targetWritable)
            mWrapper.insert(mWrapper.end(), {"--writable", mTarget.string()});
        mWrapper.push_back("--");
        auto helper = Start(Standin("installer").string(), {kNobody});
        ASSERT_TRUE(helper->Running()) << ReadFile(mLog);
        const std::string reply = Install(package);
        if (c.failure.empty())
        {
            EXPECT_EQ(reply, "ok") << ReadFile(mLog);
            EXPECT_EQ(ReadFile(Installed()), "2.0");
            EXPECT_EQ(Recorded().version, "2.0");
        }
        else
        {
            EXPECT_NE(reply, "ok") << ReadFile(mLog);
            EXPECT_TRUE(Logged(c.failure)) << ReadFile(mLog);
            EXPECT_FALSE(fs::exists(Installed()));
        }
        EXPECT_EQ(helper->Stop(), 0) << ReadFile(mLog);
    }
}
