// The deployment of a desktop, end to end: the real `updater` runs as a user
// without root's rights (nobody, with a home and a runtime folder of its own,
// as a session gives them) in a window on a private Xvfb display, and the
// real `UpdaterHelper` runs as root, serving that user only and trusting the
// vendor's key. The release is signed and published by `publish` and served
// by nginx. The user's disk image is a squashfuse mount, which the machine is
// prepared for as a Debian desktop is (/dev/fuse open to everybody,
// user_allow_other in /etc/fuse.conf) and put back afterwards. The update
// passes when the helper installed 2.0.0 and the updater relaunched it.
//
// It uses the helper's socket in /run, the updater's key folder and the
// machine's FUSE settings, so it runs alone. Needs root to set up.

#include "tests/updatemanager/updater/UpdaterTestTools.h"

#include "basictools/InstalledState.h"
#include "basictools/platform/Platform.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MinisignTools.h"
#include "tests/support/MissingFacility.h"
#include "tests/support/MountSupport.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = boost::filesystem;
using testsupport::BinaryDir;
using testsupport::ChildProcess;
using testsupport::ReadFile;
using updatertest::ScopedReleaseKey;

const char kSku[] = "DESKTOP";
const char kNewVersion[] = "2.0.0";
const char kImageName[] = "DemoProduct-2.0.0.dmg";
const char kProductPath[] = "opt/norvale-demo/bin/norvale-demo";
// Where the updater looks for the helper: the socket of the privileged
// services' folder.
const char kHelperSocket[] = "/run/com.Norvale.UpdaterHelper.sock";
const std::chrono::seconds kUpdateTimeout(300);

fs::path BuildDir()
{
    return BinaryDir().parent_path();
}

// Whether a process answers on the socket (a helper that already runs, such
// as the machine's own service).
bool SomebodyListensOn(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0)
        close(fd);
    return connected;
}

// A folder of the user's own, closed to everybody else, as a session's home
// and runtime folder are.
void MakeUserFolder(const fs::path& folder, const testsupport::TestUser& user)
{
    fs::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), user.uid, user.gid), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0) << std::strerror(errno);
}

class DesktopUpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            SKIP_FOR_WANT_OF() << "the desktop end-to-end test runs the helper as root and the updater as "
                                  "another user: run it as root";
        mUser = testsupport::FindTestUser("nobody");
        if (!mUser.problem.empty())
            SKIP_FOR_WANT_OF() << "no unprivileged user to run the updater as: " << mUser.problem;
        for (const fs::path& needed :
             {BuildDir() / "bin" / "updater", BuildDir() / "bin" / "publish",
              testsupport::Standin("UpdaterHelper"), testsupport::Standin("installer"),
              BuildDir() / "demo" / "image" / "DemoProduct.pkg",
              BuildDir() / "demo" / "installed-1.0.0" / kProductPath})
        {
            if (!fs::exists(needed))
                SKIP_FOR_WANT_OF() << needed << " is not built (the demo release needs mksquashfs)";
        }
        if (access(testsupport::kMinisign, X_OK) != 0)
            SKIP_FOR_WANT_OF() << testsupport::kMinisign << " is not installed";
        if (SomebodyListensOn(kHelperSocket))
            SKIP_FOR_WANT_OF() << "a helper already serves " << kHelperSocket
                               << " (the updater-helper service?); stop it to run this test";

        mFuse = std::make_unique<testsupport::DesktopFuseSettings>(true);
        ASSERT_EQ(mFuse->Problem(), "");
        const std::string fuseProblem = testsupport::UserFuseMountUnavailableReason(mUser);
        if (!fuseProblem.empty())
            SKIP_FOR_WANT_OF() << "FUSE mounts by a user are not possible here: " << fuseProblem;
        mDisplay = std::make_unique<updatertest::XDisplay>();
        if (!mDisplay->Problem().empty())
            SKIP_FOR_WANT_OF() << "no X display: " << mDisplay->Problem();
    }

    void TearDown() override
    {
        if (HasFailure())
        {
            if (mUpdater)
            {
                mUpdater->Kill();
                std::cout << "updater's standard output:\n"
                          << mUpdater->Out() << "\nupdater's standard error:\n"
                          << mUpdater->Err() << "\n";
            }
            std::cout << "helper's log:\n" << ReadFile(mWork / "helper.log") << "\n";
        }
        // The updater first, then the helper, then whatever is still mounted
        // (as root, a user's FUSE mount too), before the folders go.
        mUpdater.reset();
        mHelper.reset();
        mMounts.reset();
    }

    testsupport::TestUser mUser;
    testsupport::TempDir mWork;
    std::unique_ptr<testsupport::DesktopFuseSettings> mFuse;
    std::unique_ptr<updatertest::XDisplay> mDisplay;
    std::unique_ptr<testsupport::MountGuard> mMounts;
    std::unique_ptr<ChildProcess> mHelper;
    std::unique_ptr<ChildProcess> mUpdater;
};

TEST_F(DesktopUpdateTest, UpdaterAsAUserInstallsThroughTheRootHelperAndRelaunchesTheProduct)
{
    ASSERT_EQ(chmod(mWork.Path().c_str(), 0755), 0);
    const fs::path home = mWork / "home";
    const fs::path runtime = mWork / "runtime";
    MakeUserFolder(home, mUser);
    MakeUserFolder(runtime, mUser);
    mMounts = std::make_unique<testsupport::MountGuard>(runtime);

    // norvale-demo 1.0.0 as installed, root's and readable by all.
    const fs::path target = mWork / "target";
    fs::create_directories(target);
    ASSERT_EQ(
        testsupport::RunProcess(
            {"/bin/cp", "-a", (BuildDir() / "demo" / "installed-1.0.0").string() + "/.", target.string()})
            .exitStatus,
        0);

    // The vendor signs 2.0.0 and publishes it; nginx serves it.
    const fs::path keys = mWork / "keys";
    fs::create_directories(keys);
    const testsupport::MinisignKeyPair key = testsupport::MakeMinisignKeyPair(keys, kSku);
    const fs::path site = mWork / "site";
    fs::create_directories(site);
    testsupport::NginxServer nginx(site);
    ASSERT_TRUE(nginx.Started()) << nginx.ErrorLog();
    const testsupport::ProcessResult published = testsupport::RunProcess(
        {(BuildDir() / "bin" / "publish").string(), "--sku", kSku, "--version", kNewVersion, "--name",
         "Norvale Demo", "--package", (BuildDir() / "demo" / "image" / "DemoProduct.pkg").string(),
         "--secret-key", key.secretKey.string(), "--public-key", key.publicKey.string(), "--url",
         nginx.Url(std::string("/downloads/") + kImageName), "--output", site.string()});
    ASSERT_EQ(published.exitStatus, 0) << published.out << published.err;

    // The updater's key folder holds the vendor's key for the SKU.
    const ScopedReleaseKey releaseKey(key.publicKey, kSku);
    ASSERT_EQ(releaseKey.Problem(), "");

    // The helper as a root service: this user only, the vendor's key, the
    // user's mount base.
    const fs::path mountBase = runtime / "updater" / "Volumes";
    const fs::path helperLog = mWork / "helper.log";
    ChildProcess::Options helperOptions;
    helperOptions.log = helperLog;
    mHelper = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            testsupport::Standin("UpdaterHelper").string(), "--installer",
            testsupport::Standin("installer").string(), "--target-root", target.string(), "--allow-uid",
            std::to_string(mUser.uid), "--socket-dir", "/run", "--mount-base", mountBase.string(),
            "--work-dir", (mWork / "helper-work").string(), "--key-dir", (mWork / "helper-keys").string(),
            "--state-dir", (mWork / "helper-state").string(), "--trusted-key",
            std::string(kSku) + "=" + key.publicKey.string()},
        helperOptions);
    ASSERT_TRUE(testsupport::WaitFor([&] { return SomebodyListensOn(kHelperSocket) || !mHelper->Running(); },
                                     std::chrono::seconds(60)));
    ASSERT_TRUE(mHelper->Running()) << ReadFile(helperLog);

    // The updater as the user, in a session's environment and nothing of
    // root's: its home, its runtime folder and the display. Xvfb started
    // without -auth lets every local client in, so the user reaches it. The
    // user runs copies of the updater and of the stand-ins it starts, as the
    // build folder may be closed to others.
    const testsupport::ProgramsForUser programs({"updater"}, {"hdiutil", "umount", "open"});
    ASSERT_EQ(programs.Problem(), "");
    const fs::path result = home / "result.txt";
    const std::string display = mDisplay->EnvEntry();
    mUpdater = std::make_unique<ChildProcess>(
        mUser.Command({"/usr/bin/env", "-i", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                       display, "USER=" + mUser.name, "LOGNAME=" + mUser.name, "PATH=/usr/bin:/bin",
                       programs.Program("updater").string(), "--product-sku", kSku, "--server",
                       "127.0.0.1:" + std::to_string(nginx.Port()), "--", (target / kProductPath).string(),
                       result.string()}));
    ASSERT_TRUE(mUpdater->Wait(kUpdateTimeout))
        << "the update did not end within " << kUpdateTimeout.count() << " s";

    // The helper checked the vendor's signature on its own copy and installed.
    const std::string helperText = ReadFile(helperLog);
    EXPECT_NE(helperText.find("verified with the trusted key " + key.keyId), std::string::npos) << helperText;
    EXPECT_NE(helperText.find("Installed "), std::string::npos) << helperText;
    // The updater had the key, so it installed only a verified release.
    EXPECT_EQ(mUpdater->Out().find("is not signature-checked"), std::string::npos) << mUpdater->Out();
    // The relaunched product, running as the user, is the new version.
    EXPECT_EQ(mUpdater->ExitStatus(), 0) << mUpdater->Out() << mUpdater->Err();
    EXPECT_NE(mUpdater->Out().find("Norvale Demo 2.0.0 wrote its version to " + result.string()),
              std::string::npos)
        << mUpdater->Out();
    EXPECT_EQ(ReadFile(result), std::string(kNewVersion) + "\n");
    const testsupport::ProcessResult installed = testsupport::RunProcess({(target / kProductPath).string()});
    EXPECT_EQ(installed.out, "Norvale Demo 2.0.0 is running.\n");

    // Nothing is left mounted, and the installer and its confirmation went.
    EXPECT_TRUE(testsupport::MountsUnder(runtime).empty());
    EXPECT_FALSE(fs::exists(home / "Downloads" / kImageName));
    EXPECT_FALSE(fs::exists(home / "Downloads" / (std::string(kImageName) + ".confirm")));
}

// Delta updates end to end, in the same deployment: the vendor publishes
// 1.0.0, which the updater installs whole (the helper records it), then 2.0.0
// with a delta from 1.0.0 (publish --delta-from). The product is small: the
// demo program and a few files, of which 2.0.0 changes some, adds one and
// removes one.
const char kDeltaSku[] = "DELTADEMO";
const char kDeltaProductPath[] = "opt/norvale-delta/bin/norvale-demo";
const char kDeltaPackage[] = "DeltaDemo.pkg";

// What a tree holds, path by path (relative, sorted): the type, the
// permission bits, the owner and the bytes or the link's target.
std::map<std::string, std::string> TreeOf(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        struct stat info
        {
        };
        EXPECT_EQ(lstat(it->path().c_str(), &info), 0) << it->path();
        std::ostringstream entry;
        entry << std::oct << (info.st_mode & 07777) << std::dec << " " << info.st_uid << ":" << info.st_gid
              << " ";
        if (S_ISLNK(info.st_mode))
            entry << "link " << fs::read_symlink(it->path()).string();
        else if (S_ISDIR(info.st_mode))
            entry << "directory";
        else
            entry << "file " << ReadFile(it->path());
        tree[fs::relative(it->path(), root).string()] = entry.str();
    }
    return tree;
}

class DeltaUpdateTest : public DesktopUpdateTest
{
protected:
    void SetUp() override
    {
        DesktopUpdateTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(chmod(mWork.Path().c_str(), 0755), 0);
        mHome = mWork / "home";
        mRuntime = mWork / "runtime";
        MakeUserFolder(mHome, mUser);
        MakeUserFolder(mRuntime, mUser);
        mMounts = std::make_unique<testsupport::MountGuard>(mRuntime);
        mTarget = mWork / "target";
        fs::create_directories(mTarget);

        // nginx keeps an access log: which images the updater fetched.
        mSite = mWork / "site";
        fs::create_directories(mSite);
        testsupport::NginxServer::Options options;
        options.root = mSite;
        options.extraConfig = "    access_log " + (mWork / "access.log").string() + ";\n";
        mNginx = std::make_unique<testsupport::NginxServer>(options);
        ASSERT_TRUE(mNginx->Started()) << mNginx->ErrorLog();

        const fs::path keys = mWork / "keys";
        fs::create_directories(keys);
        mKey = testsupport::MakeMinisignKeyPair(keys, kDeltaSku);
        mReleaseKey = std::make_unique<ScopedReleaseKey>(mKey.publicKey, kDeltaSku);
        ASSERT_EQ(mReleaseKey->Problem(), "");

        // The helper keeps its record where the updater reads it: the
        // platform's state folder, under a SKU of this test's own.
        mStateDir = Norvale::Platform::Get().stateDir;
        mRecord = Norvale::InstalledState::RecordFile(mStateDir, kDeltaSku);
        // The SKU is this test's alone: a record of it is left from a run cut short.
        fs::remove(mRecord);
        ChildProcess::Options helperOptions;
        helperOptions.log = mWork / "helper.log";
        mHelper = std::make_unique<ChildProcess>(
            std::vector<std::string>{
                testsupport::Standin("UpdaterHelper").string(), "--installer",
                testsupport::Standin("installer").string(), "--target-root", mTarget.string(), "--allow-uid",
                std::to_string(mUser.uid), "--socket-dir", "/run", "--mount-base",
                (mRuntime / "updater" / "Volumes").string(), "--work-dir", (mWork / "helper-work").string(),
                "--key-dir", (mWork / "helper-keys").string(), "--state-dir", mStateDir.string(),
                "--trusted-key", std::string(kDeltaSku) + "=" + mKey.publicKey.string()},
            helperOptions);
        ASSERT_TRUE(testsupport::WaitFor([&]
                                         { return SomebodyListensOn(kHelperSocket) || !mHelper->Running(); },
                                         std::chrono::seconds(60)));
        ASSERT_TRUE(mHelper->Running()) << ReadFile(mWork / "helper.log");

        mPrograms = std::make_unique<testsupport::ProgramsForUser>(
            std::vector<std::string>{"updater"}, std::vector<std::string>{"hdiutil", "umount", "open"});
        ASSERT_EQ(mPrograms->Problem(), "");

        // The two versions, packaged as the vendor's build does.
        const fs::path demo = BuildDir() / "demo";
        const std::string table = testsupport::PatternBytes(256 * 1024, 7);
        std::string changedTable = table;
        for (std::size_t at = 1000; at < changedTable.size(); at += 50000)
            changedTable[at] = static_cast<char>(changedTable[at] ^ 0x5a);
        mOldPackage = Package("1.0.0", demo / "installed-1.0.0" / "opt/norvale-demo/bin/norvale-demo",
                              {{"share/notes.txt", "notes of 1.0.0\n"},
                               {"share/old.txt", "only in 1.0.0\n"},
                               {"lib/table.bin", table},
                               {"lib/same.bin", testsupport::PatternBytes(64 * 1024, 3)}});
        mNewPackage = Package("2.0.0", demo / "package-root" / "opt/norvale-demo/bin/norvale-demo",
                              {{"share/notes.txt", "notes of 2.0.0, a little longer\n"},
                               {"share/new.txt", "new in 2.0.0\n"},
                               {"lib/table.bin", changedTable},
                               {"lib/same.bin", testsupport::PatternBytes(64 * 1024, 3)}});
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cout << "nginx's access log:\n" << ReadFile(mWork / "access.log") << "\n";
        DesktopUpdateTest::TearDown();
        mNginx.reset();
        boost::system::error_code error;
        if (!mRecord.empty())
            fs::remove(mRecord, error);
    }

    // A version's tree (the product and its files under opt/norvale-delta,
    // root's, with a link beside the program) and its package, a tar
    // archive as the demo's build makes it.
    fs::path Package(const std::string& version, const fs::path& program,
                     const std::vector<std::pair<std::string, std::string>>& files)
    {
        const fs::path root = mWork / ("tree-" + version);
        const fs::path product = root / "opt/norvale-delta";
        fs::create_directories(product / "bin");
        fs::copy_file(program, product / "bin/norvale-demo");
        fs::permissions(product / "bin/norvale-demo", fs::perms(0755));
        fs::create_symlink("norvale-demo", product / "bin/run");
        for (const auto& [path, bytes] : files)
        {
            fs::create_directories((product / path).parent_path());
            testsupport::WriteFile(product / path, bytes);
            fs::permissions(product / path, fs::perms(0644));
        }
        const fs::path package = mWork / ("package-" + version) / kDeltaPackage;
        fs::create_directories(package.parent_path());
        const testsupport::ProcessResult tar = testsupport::RunProcess(
            {"/bin/tar", "--create", "--file", package.string(), "--directory", root.string(), "--owner=0",
             "--group=0", "--numeric-owner", "--sort=name", "opt"});
        EXPECT_EQ(tar.exitStatus, 0) << tar.err;
        return package;
    }

    // publish of one version (with a delta from 1.0.0 when asked) into the site.
    void Publish(const std::string& version, const fs::path& package, bool withDelta)
    {
        std::vector<std::string> argv = {(BuildDir() / "bin" / "publish").string(),
                                         "--sku",
                                         kDeltaSku,
                                         "--version",
                                         version,
                                         "--name",
                                         "Norvale Delta Demo",
                                         "--package",
                                         package.string(),
                                         "--secret-key",
                                         mKey.secretKey.string(),
                                         "--public-key",
                                         mKey.publicKey.string(),
                                         "--url",
                                         mNginx->Url("/downloads/DeltaDemo-" + version + ".dmg"),
                                         "--output",
                                         mSite.string()};
        if (withDelta)
        {
            argv.push_back("--delta-from");
            argv.push_back("1.0.0=" + mOldPackage.string());
        }
        const testsupport::ProcessResult published = testsupport::RunProcess(argv);
        ASSERT_EQ(published.exitStatus, 0) << published.out << published.err;
    }

    // One run of the updater as the user, which must relaunch `version`;
    // its standard output.
    std::string Update(const std::string& version)
    {
        const fs::path result = mHome / "result.txt";
        fs::remove(result);
        mUpdater = std::make_unique<ChildProcess>(mUser.Command(
            {"/usr/bin/env", "-i", "HOME=" + mHome.string(), "XDG_RUNTIME_DIR=" + mRuntime.string(),
             mDisplay->EnvEntry(), "USER=" + mUser.name, "LOGNAME=" + mUser.name, "PATH=/usr/bin:/bin",
             "UPDATER_LOG_LEVEL=info", mPrograms->Program("updater").string(), "--product-sku", kDeltaSku,
             "--server", "127.0.0.1:" + std::to_string(mNginx->Port()), "--",
             (mTarget / kDeltaProductPath).string(), result.string()}));
        EXPECT_TRUE(mUpdater->Wait(kUpdateTimeout))
            << "the update did not end within " << kUpdateTimeout.count() << " s";
        EXPECT_EQ(mUpdater->ExitStatus(), 0) << mUpdater->Out() << mUpdater->Err();
        EXPECT_EQ(ReadFile(result), version + "\n") << mUpdater->Out() << mUpdater->Err();
        const std::string out = mUpdater->Out();
        mUpdater.reset();
        EXPECT_TRUE(testsupport::MountsUnder(mRuntime).empty());
        return out;
    }

    // The images that nginx served since the last call, one "GET path status" a line.
    std::string Fetched()
    {
        const std::string log = ReadFile(mWork / "access.log");
        std::string fetched;
        std::istringstream lines(log.substr(mSeen));
        mSeen = log.size();
        for (std::string line; std::getline(lines, line);)
        {
            const std::string::size_type get = line.find("\"GET /downloads/");
            if (get != std::string::npos)
                fetched += line.substr(get + 5, line.find(' ', get + 5) - get - 5) + "\n";
        }
        return fetched;
    }

    // 1.0.0 installed whole by the updater and on the helper's record.
    void InstallOldVersion()
    {
        ASSERT_NO_FATAL_FAILURE(Publish("1.0.0", mOldPackage, false));
        Update("1.0.0");
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(Fetched(), "/downloads/DeltaDemo-1.0.0.dmg\n");
        Norvale::InstalledState::Record record;
        std::string problem;
        ASSERT_TRUE(Norvale::InstalledState::Read(mStateDir, kDeltaSku, record, problem)) << problem;
        ASSERT_EQ(record.version, "1.0.0");
    }

    // What a full install of 2.0.0 places: the package unpacked.
    std::map<std::string, std::string> FullInstallOfNewVersion()
    {
        const fs::path unpacked = mWork / "unpacked-2.0.0";
        fs::create_directories(unpacked);
        const testsupport::ProcessResult tar =
            testsupport::RunProcess({"/bin/tar", "--extract", "--file", mNewPackage.string(), "--directory",
                                     unpacked.string(), "--same-permissions", "--same-owner"});
        EXPECT_EQ(tar.exitStatus, 0) << tar.err;
        return TreeOf(unpacked);
    }

    fs::path mHome;
    fs::path mRuntime;
    fs::path mTarget;
    fs::path mSite;
    fs::path mStateDir;
    fs::path mRecord;
    fs::path mOldPackage;
    fs::path mNewPackage;
    std::string::size_type mSeen = 0;
    testsupport::MinisignKeyPair mKey;
    std::unique_ptr<testsupport::NginxServer> mNginx;
    std::unique_ptr<ScopedReleaseKey> mReleaseKey;
    std::unique_ptr<testsupport::ProgramsForUser> mPrograms;
};

TEST_F(DeltaUpdateTest, TheUpdaterInstallsTheDeltaFromTheRecordedVersionAsAFullInstallWould)
{
    ASSERT_NO_FATAL_FAILURE(InstallOldVersion());
    ASSERT_NO_FATAL_FAILURE(Publish("2.0.0", mNewPackage, true));
    const std::string out = Update("2.0.0");

    // Only the delta came over the wire, and the helper applied it.
    EXPECT_EQ(Fetched(), "/downloads/DeltaDemo-2.0.0-from-1.0.0.dmg\n");
    EXPECT_EQ(out.find("does not apply"), std::string::npos) << out;
    EXPECT_NE(out.find("| info   | Updating DELTADEMO from 1.0.0 by a delta of "), std::string::npos) << out;
    const std::string helperLog = ReadFile(mWork / "helper.log");
    EXPECT_NE(helperLog.find("Installed "), std::string::npos) << helperLog;
    EXPECT_EQ(TreeOf(mTarget), FullInstallOfNewVersion());
    Norvale::InstalledState::Record record;
    std::string problem;
    ASSERT_TRUE(Norvale::InstalledState::Read(mStateDir, kDeltaSku, record, problem)) << problem;
    EXPECT_EQ(record.version, "2.0.0");
}

TEST_F(DeltaUpdateTest, AFileChangedSinceTheInstallMakesTheUpdaterFallBackToTheFullImage)
{
    ASSERT_NO_FATAL_FAILURE(InstallOldVersion());
    testsupport::WriteFile(mTarget / "opt/norvale-delta/lib/table.bin", "changed here");
    ASSERT_NO_FATAL_FAILURE(Publish("2.0.0", mNewPackage, true));
    const std::string out = Update("2.0.0");

    EXPECT_EQ(Fetched(), "/downloads/DeltaDemo-2.0.0-from-1.0.0.dmg\n/downloads/DeltaDemo-2.0.0.dmg\n");
    EXPECT_NE(out.find("| warning | The delta of DELTADEMO from 1.0.0 does not apply (opt/norvale-delta/lib/"
                       "table.bin "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("): updating with the full image\n"), std::string::npos) << out;
    EXPECT_EQ(TreeOf(mTarget), FullInstallOfNewVersion());
}

} // namespace
