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

#include "basictools/platform/Platform.h"
#include "tests/standins/MountSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MinisignTools.h"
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
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace
{

namespace fs = boost::filesystem;
using testsupport::BinaryDir;
using testsupport::ChildProcess;
using testsupport::ReadFile;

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

// The vendor's public key in the updater's key folder as SKU.pub for as long
// as the object lives; a key that was there is put back, and the folders made
// for it are removed again.
class ScopedReleaseKey
{
public:
    ScopedReleaseKey(const fs::path& publicKey, const std::string& sku)
    {
        const fs::path dir = Norvale::Platform::Get().releaseKeyDir;
        std::vector<fs::path> missing;
        for (fs::path at = dir; !at.empty() && !fs::exists(fs::symlink_status(at)); at = at.parent_path())
            missing.insert(missing.begin(), at);
        for (const fs::path& folder : missing)
        {
            if (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0)
            {
                mProblem = "cannot make " + folder.string() + ": " + std::strerror(errno);
                return;
            }
            mMadeFolders.insert(mMadeFolders.begin(), folder);
        }
        mInstalled = dir / (sku + ".pub");
        if (fs::exists(fs::symlink_status(mInstalled)))
        {
            mSaved = mInstalled.string() + ".saved-by-test";
            fs::rename(mInstalled, mSaved);
        }
        fs::copy_file(publicKey, mInstalled);
        if (chown(mInstalled.c_str(), 0, 0) != 0 || chmod(mInstalled.c_str(), 0644) != 0)
            mProblem = "cannot make " + mInstalled.string() + " root's, mode 0644";
    }
    ~ScopedReleaseKey()
    {
        boost::system::error_code error;
        if (!mInstalled.empty())
            fs::remove(mInstalled, error);
        if (!mSaved.empty())
            fs::rename(mSaved, mInstalled, error);
        for (const fs::path& folder : mMadeFolders)
            fs::remove(folder, error);
    }
    ScopedReleaseKey(const ScopedReleaseKey&) = delete;
    ScopedReleaseKey& operator=(const ScopedReleaseKey&) = delete;

    const std::string& Problem() const { return mProblem; }

private:
    fs::path mInstalled;
    fs::path mSaved;
    std::vector<fs::path> mMadeFolders; // deepest first
    std::string mProblem;
};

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
            GTEST_SKIP() << "the desktop end-to-end test runs the helper as root and the updater as another "
                            "user: run it as root";
        mUser = testsupport::FindTestUser("nobody");
        if (!mUser.problem.empty())
            GTEST_SKIP() << "no unprivileged user to run the updater as: " << mUser.problem;
        for (const fs::path& needed :
             {BuildDir() / "bin" / "updater", BuildDir() / "bin" / "publish",
              testsupport::Standin("UpdaterHelper"), testsupport::Standin("installer"),
              BuildDir() / "demo" / "image" / "DemoProduct.pkg",
              BuildDir() / "demo" / "installed-1.0.0" / kProductPath})
        {
            if (!fs::exists(needed))
                GTEST_SKIP() << needed << " is not built (the demo release needs mksquashfs)";
        }
        if (access(testsupport::kMinisign, X_OK) != 0)
            GTEST_SKIP() << testsupport::kMinisign << " is not installed";
        if (SomebodyListensOn(kHelperSocket))
            GTEST_SKIP() << "a helper already serves " << kHelperSocket
                         << " (the updater-helper service?); stop it to run this test";

        mFuse = std::make_unique<testsupport::DesktopFuseSettings>(true);
        ASSERT_EQ(mFuse->Problem(), "");
        const std::string fuseProblem = testsupport::UserFuseMountUnavailableReason(mUser);
        if (!fuseProblem.empty())
            GTEST_SKIP() << "FUSE mounts by a user are not possible here: " << fuseProblem;
        mDisplay = std::make_unique<updatertest::XDisplay>();
        if (!mDisplay->Problem().empty())
            GTEST_SKIP() << "no X display: " << mDisplay->Problem();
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

} // namespace
