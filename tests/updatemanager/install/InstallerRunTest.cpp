// Installer::Run and its steps, on real squashfs images mounted by the hdiutil
// stand-in and unmounted by the umount stand-in. The opener is a recording
// script; the helper is a scripted one speaking the wire format, or the real
// UpdaterHelper with the installer stand-in.

#include "updatemanager/src/resources/Installer.h"

#include "basictools/logger/CLog.h"
#include "basictools/platform/Platform.h"
#include "interprocess/src/IPCClient.h"
#include "interprocess/src/linux/MessageWire_linux.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MinisignTools.h"
#include "tests/support/MissingFacility.h"
#include "tests/support/MountSupport.h"
#include "tests/support/ScriptedHelper.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;
using namespace testsupport;
using namespace Norvale::UpdateManager;
namespace Platform = Norvale::Platform;
namespace IPC = Norvale::IPC;

namespace
{

// Used as the first statement of a test: the macro's bare if makes SKIP_FOR_WANT_OF(), with the
// reason streamed into it, run only when MountUnavailableReason() returns text. An empty reason
// means images can be mounted here and the test goes on.
#define REQUIRE_MOUNTING()                                                                                   \
    if (!MountUnavailableReason().empty())                                                                   \
    SKIP_FOR_WANT_OF() << "cannot mount disk images here: " << MountUnavailableReason()

// Disk images are made with mksquashfs.
#define REQUIRE_IMAGE_MAKING()                                                                               \
    if (!fs::exists("/usr/bin/mksquashfs"))                                                                  \
    SKIP_FOR_WANT_OF() << "mksquashfs is not installed (package squashfs-tools)"

// A silent install reaches only a helper whose socket belongs to root.
#define REQUIRE_ROOT_OWNED_HELPER()                                                                          \
    if (geteuid() != 0)                                                                                      \
    SKIP_FOR_WANT_OF() << "the helper's socket must belong to root, and these tests do not run as root"

// A substring test on captured logs and file text. An empty piece always matches, because find("")
// returns 0.
bool Contains(const std::string& text, const std::string& piece)
{
    return text.find(piece) != std::string::npos;
}

using testsupport::LoggedPath;

// The request that asks the helper to install a package, as it goes over the
// wire, without the package's path.
const std::string kInstallRequest = "run /usr/sbin/installer -verboseR -target / -pkg ";

// Each test gets a fresh temporary folder holding Downloads, Volumes, an opener script and its
// record files, plus a socket folder outside it. SetUp points the platform facts at these paths,
// so the Installer mounts, opens and unmounts only inside them. Tests change single facts
// afterwards with SetFact.
class InstallerRunTest : public ::testing::Test
{
protected:
    // The folders are made before anything else: MakeDmg writes images into mDownloads, and a
    // scripted helper listens in mRunDir.
    void SetUp() override
    {
        fs::create_directories(mDownloads);
        fs::create_directories(mRunDir);
        // Starting from Platform::Defaults() gives every fact not named here its default value,
        // whatever it held before; only the tools and folders are redirected. Both socket folders
        // are the same private folder, so the privileged and user service paths both resolve
        // inside it.
        mFacts.Change(
            [&](Platform::Facts& facts)
            {
                facts = Platform::Defaults();
                facts.mountTool = Standin("hdiutil").string();
                facts.unmountCommand = Standin("umount").string();
                facts.opener = mOpener.string();
                facts.mountBase = mVolumes.string();
                facts.privilegedSocketDir = mRunDir.string();
                facts.userSocketDir = mRunDir.string();
            });
        // Records what it was given, and whether the file was there to open;
        // reports the outcome that mOpenerStatus holds (0, installed, when
        // there is none).
        WriteScript(mOpener, "printf '%s\\n' \"$@\" >> '" + mOpened.string() +
                                 "'\n[ -f \"$2\" ] && echo present >> '" + mOpened.string() +
                                 "'\nexit \"$(cat '" + mOpenerStatus.string() +
                                 "' 2>/dev/null || echo 0)\"\n");
        // The install tag logs at debug level for the length of the test; TearDown sets it back to
        // warning.
        Log()->setLogLevel(LogTag::kInstall, kLogDebug);
    }

    void TearDown() override
    {
        // Every run unmounts what it mounted; the guard only cleans up after
        // a failure.
        EXPECT_TRUE(MountsUnder(mDir.Path()).empty());
        // Loop devices backed by files under the temporary folder count as leftovers too, not only
        // mounted folders.
        EXPECT_TRUE(LoopDevicesUnder(mDir.Path()).empty());
        Log()->setLogLevel(LogTag::kInstall, kLogWarning);
    }

    // The pointer to member lets one helper change any string fact. For example,
    // SetFact(&Platform::Facts::mountTool, "/bin/false") replaces only that field and leaves the
    // SetUp values of the rest.
    void SetFact(std::string Platform::Facts::*fact, const std::string& value)
    {
        mFacts.Change([&](Platform::Facts& facts) { facts.*fact = value; });
    }

    // A disk image in the downloads folder holding the given files (a name
    // ending in "/" is a folder).
    fs::path MakeDmg(const std::string& name, const std::map<std::string, std::string>& files)
    {
        // The content folder is shared by every image a test makes.
        const fs::path content = mDir / "content";
        // It is wiped first, so the files of an earlier image do not end up in this one; several
        // tests build images in a loop.
        fs::remove_all(content);
        fs::create_directories(content);
        // std::map walks its keys in sorted order, so a folder key sorts before the files in it.
        // For example, "nested/" comes before "nested/Product.pkg", and the folder exists by the
        // time the file is written.
        for (const auto& file : files)
        {
            if (file.first.back() == '/')
                fs::create_directories(content / file.first);
            else
                WriteFile(content / file.first, file.second);
        }
        const fs::path image = mDownloads / name;
        const std::string error = MakeImage(content, image);
        // A failed build is only recorded; the path is returned anyway, and the run that follows
        // shows what went wrong.
        EXPECT_EQ("", error);
        return image;
    }

    // A tar package that installs opt/product/version.
    std::string MakePackage(const std::string& version)
    {
        const fs::path stage = mDir / "stage";
        // The package holds one member, opt/product/version, stored relative to the stage because
        // of -C stage; installing it under a root writes <root>/opt/product/version.
        fs::create_directories(stage / "opt" / "product");
        WriteFile(stage / "opt" / "product" / "version", version);
        const fs::path package = mDir / "package.tar";
        EXPECT_EQ("", RunTar({"--create", "--file", package.string(), "-C", stage.string(), "opt"}));
        // It returns the tar's bytes, not its path, so the caller can put them into an image
        // through MakeDmg's file map.
        return ReadFile(package);
    }

    // The text of a signature of `package` (its bytes) by `keys`, as the
    // vendor puts it beside the package in the image.
    std::string SignatureOf(const std::string& package, const MinisignKeyPair& keys)
    {
        const fs::path file = mDir / "signed.pkg";
        // MinisignSign signs a file, so the bytes are written out first. The trusted comment
        // carries tab-separated file, sku and version fields.
        WriteFile(file, package);
        return MinisignSign(keys, file, mDir / "signed.pkg.minisig",
                            "file:Product.pkg\tsku:Product\tversion:2.0");
    }

    // Runs an install of `file` as the install thread does; returns the log.
    std::string RunInstall(const fs::path& file, bool silent)
    {
        // Each call assigns a fresh Installer, so the status, failure reason and hand-over flag of
        // an earlier run in the same test do not carry over. The URL only mirrors the file's name.
        mInstaller = Installer("http://localhost/" + file.filename().string(), file, kInstallInProgress);
        mInstaller.SetStatus(kInstallInProgress);
        mInstaller.SetSilent(silent);
        // Everything written to standard output during Run is captured; the tests read the
        // Installer's log from this text.
        StdoutCapture capture;
        mInstaller.Run(mCancel);
        return capture.Stop();
    }

    // The opener script appends to this file. Tests remove it before a run and expect an empty
    // result when the opener never started.
    std::string Opened() { return ReadFile(mOpened); }

    // The members are initialised in declaration order, and the later ones are built from earlier
    // ones (mGuard, mDownloads and mVolumes from mDir; mMountPoint from mVolumes; mRunDir from
    // mRunFolder). Reordering them would read members that are not yet constructed.
    TempDir mDir;
    MountGuard mGuard{mDir.Path()};
    fs::path mDownloads = mDir / "Downloads";
    fs::path mVolumes = mDir / "Volumes";
    // Where Product.dmg is mounted.
    fs::path mMountPoint = mVolumes / "updatemanager-Product";
    // The helper's socket folder, not in the temporary folder (which anybody may write to).
    TempDir mRunFolder{ClosedTempParent()};
    // Both socket-folder facts point here, so IPC::ServiceSocketPath("UpdaterHelper", true) names
    // a socket inside this folder.
    fs::path mRunDir = mRunFolder.Path();
    fs::path mOpener = mDir / "opener";
    fs::path mOpened = mDir / "opened";
    fs::path mOpenerStatus = mDir / "opener-status";
    // It is replaced by every RunInstall; the status checks read the most recent run.
    Installer mInstaller;
    // One cancel object is shared by all the runs of a test; it is passed to Run and to
    // ExecuteWithPriviledges.
    HelperRequestCancel mCancel;
    ScopedPlatformFacts mFacts;
};

// ---- the run's outcomes ------------------------------------------------------

TEST_F(InstallerRunTest, ManualInstallOpensThePackageOnTheMountedImage)
{
    // A real squashfs image is mounted here; tests that never mount do without this check.
    REQUIRE_MOUNTING();
    // The image holds a document beside the package; only the .pkg file may be handed to the
    // opener.
    const fs::path image = MakeDmg("Product.dmg", {{"Read Me.pdf", "doc"}, {"Product.pkg", "package"}});

    const std::string log = RunInstall(image, false);

    EXPECT_EQ(kInstallComplete, mInstaller.GetStatus()) << log;
    // A finished manual install reports a progress of -1.0.
    EXPECT_EQ(-1.0, mInstaller.GetProgress());
    // Opened while mounted, and unmounted after the opener returned.
    EXPECT_EQ("-W\n" + (mMountPoint / "Product.pkg").string() + "\npresent\n", Opened());
    EXPECT_FALSE(fs::exists(mMountPoint));
    // The log lines are checked in the order of the run's steps: run, mount, the tool's command
    // line and return, the mounted point, the opener, the unmount. Some messages write paths
    // through LoggedPath and others write them plainly, as the Installer logs them.
    EXPECT_TRUE(Contains(log, "Run " + image.string() + "\n")) << log;
    EXPECT_TRUE(Contains(log, "Mounting installer.")) << log;
    EXPECT_TRUE(Contains(log, Standin("hdiutil").string() + " attach " + image.string() + " -mountpoint " +
                                  mMountPoint.string()))
        << log;
    EXPECT_TRUE(Contains(log, "Returned 0")) << log;
    EXPECT_TRUE(Contains(log, LoggedPath(mMountPoint) + " has been succesfully mounted.")) << log;
    EXPECT_TRUE(Contains(log, "Open installer " + (mMountPoint / "Product.pkg").string())) << log;
    EXPECT_TRUE(Contains(log, LoggedPath(mMountPoint) + " unmounted succesfully")) << log;
    EXPECT_FALSE(Contains(log, "Error during install")) << log;
}

TEST_F(InstallerRunTest, ImageWithoutAFlatPackageEndsInErrorAndIsUnmounted)
{
    REQUIRE_MOUNTING();
    // None of these images has a .pkg file at the top level. In the first, Product.pkg is a
    // folder; the second has no package at all; in the third, the package is one level down.
    const std::vector<std::map<std::string, std::string>> contents = {
        {{"Product.pkg/", ""}, {"Read Me.pdf", "doc"}},
        {{"Read Me.pdf", "doc"}},
        {{"nested/", ""}, {"nested/Product.pkg", "too deep"}},
    };
    for (const auto& content : contents)
    {
        // The first map key names the case, since the keys are sorted: "Product.pkg/", "Read
        // Me.pdf" or "nested/".
        SCOPED_TRACE(content.begin()->first);
        for (const bool silent : {false, true})
        {
            // The image is rebuilt for every run, manual and silent alike.
            const fs::path image = MakeDmg("Product.dmg", content);
            const std::string log = RunInstall(image, silent);
            EXPECT_EQ(kError, mInstaller.GetStatus()) << log;
            EXPECT_TRUE(Contains(log, "Error during install of " + image.string())) << log;
            EXPECT_TRUE(Contains(log, LoggedPath(mMountPoint) + " unmounted succesfully")) << log;
            EXPECT_FALSE(fs::exists(mMountPoint));
            // The opener was never started, whether the run was manual or silent.
            EXPECT_EQ("", Opened());
        }
    }
}

TEST_F(InstallerRunTest, ATakenMountPointIsSkippedAndLeftAlone)
{
    REQUIRE_MOUNTING();
    // The usual mount point already exists and holds a file, as if an earlier run had left it
    // behind.
    fs::create_directories(mMountPoint);
    WriteFile(mMountPoint / "left over", "from an earlier run");
    const fs::path image = MakeDmg("Product.dmg", {{"Product.pkg", "package"}});

    const std::string log = RunInstall(image, false);

    EXPECT_EQ(kInstallComplete, mInstaller.GetStatus()) << log;
    // The installer counts on from the taken name and adds "-1", as FindAvailableVolume does at
    // the end of this file.
    const fs::path taken = mVolumes / "updatemanager-Product-1";
    EXPECT_EQ("-W\n" + (taken / "Product.pkg").string() + "\npresent\n", Opened());
    EXPECT_FALSE(fs::exists(taken));
    // The old folder and its file are not touched, neither by mounting nor by unmounting.
    EXPECT_EQ("from an earlier run", ReadFile(mMountPoint / "left over"));
}

// Two products of one user updating at the same time each mount at a point of
// their own: the mount tool here returns only once both are mounted.
TEST_F(InstallerRunTest, TwoProductsUpdatingAtOnceMountAtPointsOfTheirOwn)
{
    // Each mounts, says so in `arrived` and waits until both have.
    const fs::path arrived = mDir / "arrived";
    // Each mount writes one empty file here, named after its mount point.
    fs::create_directories(arrived);
    // $4 is the mount point, following "attach <image> -mountpoint". mkdir fails on a point that
    // already exists, and the script then exits 1, so two runs given one point would not both
    // mount. The wait loop gives up after 600 × 0.05 s = 30 s.
    WriteScript(mDir / "mount-tool",
                "mkdir \"$4\" || exit 1\n"
                "echo package > \"$4/Product.pkg\"\n"
                "touch '" +
                    arrived.string() +
                    "'/\"$(basename \"$4\")\"\n"
                    "n=0\n"
                    "while [ \"$(ls '" +
                    arrived.string() +
                    "' | wc -l)\" -lt 2 ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done\n");
    // $2 is the mount point, following "-f", as UnmountCommandGetsTheMountPointAsOneArgument
    // shows. Nothing is really mounted, so removing the folder is the whole unmount.
    WriteScript(mDir / "unmount-tool", "rm -r \"$2\"\n");
    WriteScript(mOpener, "printf '%s\\n' \"$2\" > '" + mDir.Path().string() +
                             "/opened-'\"$(basename \"${2%/*}\")\"\n");
    SetFact(&Platform::Facts::mountTool, (mDir / "mount-tool").string());
    SetFact(&Platform::Facts::unmountCommand, (mDir / "unmount-tool").string());
    // The mount tool's mkdir makes no parent folders, so the mount base must already exist.
    fs::create_directories(mVolumes);
    const std::vector<std::string> products = {"Alpha", "Beta"};
    std::vector<Installer> installers;
    for (const std::string& product : products)
    {
        // This mount tool never reads the image; it fills the mount point itself.
        WriteFile(mDownloads / (product + ".dmg"), UnmountableDiskImage(4096));
        installers.emplace_back("http://localhost/" + product + ".dmg", mDownloads / (product + ".dmg"),
                                kInstallInProgress);
        installers.back().SetStatus(kInstallInProgress);
    }
    // Each installer gets its own cancel object, so the two threads share only the facts and the
    // folders.
    std::vector<HelperRequestCancel> cancels(products.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < products.size(); ++i)
        threads.emplace_back([&, i] { installers[i].Run(cancels[i]); });
    for (std::thread& thread : threads)
        thread.join();

    for (std::size_t i = 0; i < products.size(); ++i)
    {
        SCOPED_TRACE(products[i]);
        const std::string volume = "updatemanager-" + products[i];
        EXPECT_EQ(kInstallComplete, installers[i].GetStatus());
        // Each product's package was opened from its own volume, named after its image.
        EXPECT_EQ((mVolumes / volume / "Product.pkg").string() + "\n", ReadFile(mDir / ("opened-" + volume)));
        EXPECT_FALSE(fs::exists(mVolumes / volume));
    }
}

TEST_F(InstallerRunTest, WhenMountingFailsTheImageItselfIsHandedOver)
{
    // No image is ever mounted here, so building one is all the test needs.
    REQUIRE_IMAGE_MAKING();
    // A disk image that the tools here will not mount.
    const fs::path image = MakeDmg("Product.dmg", {{"Product.pkg", "package"}});
    const fs::path toolArguments = mDir / "tool-arguments";
    // The tool overwrites the record on each run (">"), so the file holds the arguments of the
    // last script that ran.
    const std::string record = "printf '%s\\n' \"$@\" > '" + toolArguments.string() + "'\n";
    WriteScript(mDir / "exit1", record + "exit 1\n");
    WriteScript(mDir / "exit0", record + "exit 0\n");
    const struct
    {
        std::string tool;
        std::string returned;
    } cases[] = {
        {(mDir / "exit1").string(), "256"},
        {(mDir / "exit0").string(), "0"}, // "success" without a mount point
        {(mDir / "missing-tool").string(), "-1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.tool);
        SetFact(&Platform::Facts::mountTool, c.tool);
        // The opener appends to its record, so the record is cleared before each case.
        fs::remove(mOpened);

        const std::string log = RunInstall(image, false);

        EXPECT_EQ(kInstallComplete, mInstaller.GetStatus()) << log;
        EXPECT_TRUE(Contains(log, "Returned " + c.returned + "\n")) << log;
        EXPECT_TRUE(
            Contains(log, "Failed to mount " + LoggedPath(mMountPoint) + " (returned " + c.returned + ")"))
            << log;
        EXPECT_TRUE(
            Contains(log, LoggedPath(mMountPoint) +
                              " has not been mounted. Opening the dmg so that the user can install anyway."))
            << log;
        // The opener gets the image file itself, which is present in Downloads.
        EXPECT_EQ("-W\n" + image.string() + "\npresent\n", Opened());
        // Nothing was mounted, so nothing is unmounted.
        EXPECT_FALSE(Contains(log, "unmounted")) << log;
    }
    // The missing tool never ran, so the record is the exit0 script's: attach, the image,
    // -mountpoint and the mount point, each as a separate argument.
    EXPECT_EQ("attach\n" + image.string() + "\n-mountpoint\n" + mMountPoint.string() + "\n",
              ReadFile(toolArguments));

    // Silently, the image goes to the helper as it is.
    REQUIRE_ROOT_OWNED_HELPER();
    // The mount tool is still the missing one from the last case, so the silent run cannot mount
    // either, and it sends the image as it is.
    testsupport::ScriptedHelper helper(IPC::ServiceSocketPath("UpdaterHelper", true), "ok");
    const std::string log = RunInstall(image, true);
    EXPECT_EQ(kInstallComplete, mInstaller.GetStatus()) << log;
    EXPECT_EQ(std::vector<std::string>{kInstallRequest + image.string()}, helper.Requests());
}

TEST_F(InstallerRunTest, AVanishedInstallerFileMeansUpdateNeeded)
{
    // The file is never created.
    const fs::path image = mDownloads / "Product.dmg";
    for (const bool silent : {false, true})
    {
        // Nothing is mounted, so no mounting check is needed.
        const std::string log = RunInstall(image, silent);
        // A missing download asks for a new download rather than failing.
        EXPECT_EQ(kUpdateNeeded, mInstaller.GetStatus()) << log;
        EXPECT_TRUE(Contains(log, LoggedPath(image) + " does not exist")) << log;
        EXPECT_FALSE(Contains(log, "Mounting")) << log;
        EXPECT_EQ("", Opened());
    }
}

TEST_F(InstallerRunTest, NamesWithShellCharactersMountAsTheyAre)
{
    REQUIRE_MOUNTING();
    // Were a shell to read the name, it would make the witness in its
    // working folder.
    const fs::path witness = fs::current_path() / "witness";
    // The mount point keeps only the characters a package path may hold.
    const std::pair<std::string, std::string> names[] = {
        {"My Product.dmg", "updatemanager-My_Product"},
        {"Tom & Jerry.dmg", "updatemanager-Tom___Jerry"},
        {"quote\"d 'name'.dmg", "updatemanager-quote_d__name_"},
        {"semi;colon $(touch witness) `id`.dmg", "updatemanager-semi_colon___touch_witness___id_"},
    };
    for (const auto& named : names)
    {
        const std::string& name = named.first;
        const fs::path mountPoint = mVolumes / named.second;
        SCOPED_TRACE(name);
        // The opener appends, so each name starts with an empty record.
        fs::remove(mOpened);
        const fs::path image = MakeDmg(name, {{"Product.pkg", "package"}});

        const std::string log = RunInstall(image, false);

        EXPECT_EQ(kInstallComplete, mInstaller.GetStatus()) << log;
        EXPECT_TRUE(Contains(log, "has been succesfully mounted.")) << log;
        EXPECT_EQ("-W\n" + (mountPoint / "Product.pkg").string() + "\npresent\n", Opened());
        EXPECT_FALSE(fs::exists(mountPoint));
        // The witness would appear in the test's working folder only if some shell had run the
        // "$(touch witness)" part of the name.
        EXPECT_FALSE(fs::exists(witness));
    }
}

TEST_F(InstallerRunTest, ImageExtensionIsCaseSensitive)
{
    REQUIRE_IMAGE_MAKING();
    const fs::path toolRan = mDir / "tool-ran";
    // Any attempt to mount leaves tool-ran behind and fails, so the check on tool-ran at the end
    // shows that no mount was attempted.
    WriteScript(mDir / "tool", "touch '" + toolRan.string() + "'\nexit 1\n");
    SetFact(&Platform::Facts::mountTool, (mDir / "tool").string());
    // A disk image, yet not one to mount: its name is not "*.dmg".
    const fs::path file = MakeDmg("Product.DMG", {{"Product.pkg", "package"}});
    const struct
    {
        const char* name;
        bool silent;
        // In the silent cases, the reply the scripted helper gives; an empty reply means no helper
        // is started at all.
        std::string helperReply; // silent cases; empty: no helper runs
        bool openerMissing;      // manual cases
        int openerStatus;        // manual cases: the outcome the opener reports
        UpdateStatus status;
        // Whether the Installer reports that the file was handed to the opener and the outcome is
        // unknown; that is the case where the opener's status is 3.
        bool handedOver;
        std::string reason; // the failure's text for the user
    } cases[] = {
        {"installed by the user", false, "", false, 0, kInstallComplete, false, ""},
        {"handed on by the opener, outcome unknown", false, "", false, 3, kInstallComplete, true, ""},
        {"failed in the user's installer", false, "", false, 1, kError, false,
         "The installer application did not install the update."},
        {"an opener that cannot start hands nothing over", false, "", true, 0, kError, false,
         "The installer application could not be started."},
        {"given to the helper as it is", true, "ok", false, 0, kInstallComplete, false, ""},
        {"the helper's failure", true, "failed", false, 0, kError, false,
         "The update service did not install the update."},
        {"no helper runs", true, "", false, 0, kError, false, "The update service is not running."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The silent cases need a root-owned socket, so without root they are left out one by one
        // and the manual cases still run.
        if (c.silent && geteuid() != 0)
        {
            testsupport::LeaveOutForWantOf(
                "the helper's socket must belong to root, and this test does not run "
                "as root");
            continue;
        }
        fs::remove(mOpened);
        // The opener script exits with the number in this file, so each case chooses the outcome
        // the opener reports.
        WriteFile(mOpenerStatus, std::to_string(c.openerStatus));
        // A path to a file that does not exist makes the opener impossible to start.
        SetFact(&Platform::Facts::opener,
                c.openerMissing ? (mDir / "missing-opener").string() : mOpener.string());
        std::unique_ptr<testsupport::ScriptedHelper> helper;
        if (c.silent && !c.helperReply.empty())
            helper = std::make_unique<testsupport::ScriptedHelper>(
                IPC::ServiceSocketPath("UpdaterHelper", true), c.helperReply);

        const std::string log = RunInstall(file, c.silent);

        EXPECT_EQ(c.status, mInstaller.GetStatus()) << log;
        EXPECT_EQ(c.handedOver, mInstaller.WasHandedOver()) << log;
        EXPECT_EQ(c.reason, mInstaller.GetFailureReason()) << log;
        // The opener records something only in manual cases where it exists; it gets the .DMG file
        // itself, since nothing was mounted.
        EXPECT_EQ(!c.silent && !c.openerMissing ? "-W\n" + file.string() + "\npresent\n" : "", Opened());
        if (helper)
        {
            EXPECT_EQ(std::vector<std::string>{kInstallRequest + file.string()}, helper->Requests());
        }
        // The error line appears exactly when the run ends in kError.
        EXPECT_EQ(c.status == kError, Contains(log, "Error during install of " + file.string())) << log;
        EXPECT_EQ(c.openerMissing,
                  Contains(log, "The opener " + (mDir / "missing-opener").string() + " could not be started"))
            << log;
        EXPECT_FALSE(fs::exists(toolRan));
        EXPECT_FALSE(Contains(log, "Mounting")) << log;
        // The helper is stopped and its socket removed, so the next case starts with nothing
        // listening. The last case, "no helper runs", depends on this.
        helper.reset();
        fs::remove(IPC::ServiceSocketPath("UpdaterHelper", true));
    }
}

// By hand, the installer goes to the user's installer application, which does
// with it what its kind says: nothing but a disk image, told by its content
// and its name, is handed over, whatever the server named.
TEST_F(InstallerRunTest, ManualInstallHandsOverNothingButADiskImage)
{
    REQUIRE_IMAGE_MAKING();
    const fs::path toolRan = mDir / "tool-ran";
    // As in ImageExtensionIsCaseSensitive, any mount attempt leaves tool-ran behind.
    WriteScript(mDir / "tool", "touch '" + toolRan.string() + "'\nexit 1\n");
    SetFact(&Platform::Facts::mountTool, (mDir / "tool").string());
    const std::string desktopEntry = "[Desktop Entry]\nType=Application\nName=Invoice\nExec=sh -c 'echo x'\n";
    // Bytes that do not compress, so that the image is longer than its first 4 KiB.
    const fs::path elsewhere = MakeDmg("Elsewhere.dmg", {{"Product.pkg", PatternBytes(64 * 1024)}});
    const std::string image = ReadFile(elsewhere);
    // Without this, the case that keeps only the first 4096 bytes would not be any shorter than
    // the whole image.
    ASSERT_GT(image.size(), 4096u);
    const struct
    {
        const char* name;
        std::string file;
        // Each case makes its file in its own way: text, image bytes, a link or a pipe.
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"a desktop entry", "Open-me.desktop", [&](const fs::path& file) { WriteFile(file, desktopEntry); }},
        {"a desktop entry named as an image", "Product.dmg",
         [&](const fs::path& file) { WriteFile(file, desktopEntry); }},
        {"an image named otherwise", "Open-me.desktop",
         [&](const fs::path& file) { WriteFile(file, image); }},
        {"an image's header on a shorter file", "Product.dmg",
         [&](const fs::path& file) { WriteFile(file, image.substr(0, 4096)); }},
        {"a link to an image", "Product.dmg",
         [&](const fs::path& file) { fs::create_symlink(elsewhere, file); }},
        {"a named pipe", "Product.dmg",
         [&](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0) << std::strerror(errno); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path file = mDownloads / c.file;
        fs::remove(mOpened);
        // The file is made in Downloads under the case's name; two cases reuse "Product.dmg" and
        // "Open-me.desktop".
        c.make(file);

        const std::string log = RunInstall(file, false);

        EXPECT_EQ(kError, mInstaller.GetStatus()) << log;
        EXPECT_EQ("The download is not a disk image.", mInstaller.GetFailureReason()) << log;
        EXPECT_FALSE(mInstaller.WasHandedOver());
        EXPECT_EQ("", Opened());
        // The refusal is logged and the failure reason is set before any mount is attempted, as
        // the checks on "Mounting" and tool-ran confirm.
        EXPECT_TRUE(Contains(log, LoggedPath(file) + " is not a disk image: it is not handed to the user's "
                                                     "installer application"))
            << log;
        EXPECT_FALSE(Contains(log, "Mounting")) << log;
        EXPECT_FALSE(fs::exists(toolRan));
        // The file is removed because create_symlink and mkfifo fail on an existing name, and
        // later cases reuse the same names.
        fs::remove(file);
    }
}

// A package on the image that is a symbolic link could lead to any file of the
// user's: it is no package, and nothing is handed over.
TEST_F(InstallerRunTest, APackageThatIsALinkOnTheImageIsNotHandedOver)
{
    REQUIRE_MOUNTING();
    const fs::path outside = mDir / "Open-me.desktop";
    WriteFile(outside, "[Desktop Entry]\nType=Application\nName=Invoice\nExec=sh -c 'echo x'\n");
    // MakeDmg writes only regular files and folders, so the image with a link in it is built by
    // hand.
    const fs::path content = mDir / "linked-content";
    fs::create_directories(content);
    // The link's target is an absolute path outside the image, to a desktop entry.
    fs::create_symlink(outside, content / "Product.pkg");
    const fs::path image = mDownloads / "Product.dmg";
    ASSERT_EQ("", MakeImage(content, image));

    const std::string log = RunInstall(image, false);

    EXPECT_EQ(kError, mInstaller.GetStatus()) << log;
    EXPECT_EQ("The disk image holds no package.", mInstaller.GetFailureReason()) << log;
    EXPECT_EQ("", Opened());
    // The image itself was mounted; the link was refused only once the installer looked on the
    // volume.
    EXPECT_TRUE(Contains(log, LoggedPath(mMountPoint) + " has been succesfully mounted.")) << log;
    EXPECT_TRUE(Contains(log, LoggedPath(mMountPoint) + " unmounted succesfully")) << log;
    EXPECT_FALSE(fs::exists(mMountPoint));
}

TEST_F(InstallerRunTest, FileSystemErrorsEndTheRunInError)
{
    // A symbolic link loop cannot be tested for existence, and neither can a
    // mount base with a name longer than the system allows.
    const fs::path loop = mDownloads / "Loop.dmg";
    // The link points at itself, so following it fails.
    fs::create_symlink(loop, loop);
    const fs::path image = mDownloads / "Product.dmg";
    // A real download is used here, so the second case's failure comes from the mount base rather
    // than the file.
    WriteFile(image, UnmountableDiskImage(4096));
    const struct
    {
        fs::path file;
        std::string mountBase;
    } cases[] = {
        {loop, mVolumes.string()},
        {image, (mDir / std::string(300, 'v')).string()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file.string());
        // The mount base fact is set in each case, so the first case runs with the usual Volumes
        // folder.
        SetFact(&Platform::Facts::mountBase, c.mountBase);
        const std::string log = RunInstall(c.file, false);
        EXPECT_EQ(kError, mInstaller.GetStatus()) << log;
        EXPECT_TRUE(Contains(log, "Failed to run installer: ")) << log;
        // Neither case got as far as the opener.
        EXPECT_EQ("", Opened());
    }
}

// An error while cleaning up after a complete install (here the volume is
// gone and its mount point cannot even be looked at, as when the daemon of a
// user's mount dies) leaves the install complete.
TEST_F(InstallerRunTest, AnErrorAfterACompleteInstallLeavesItComplete)
{
    REQUIRE_MOUNTING();
    const fs::path image = MakeDmg("Product.dmg", {{"Product.pkg", "package"}});
    // After recording its arguments, the opener unmounts the package's volume, removes the mount
    // point and puts a link there that points at itself. The Installer's cleanup then meets a
    // mount point it cannot inspect.
    WriteScript(mOpener, "printf '%s\\n' \"$@\" >> '" + mOpened.string() +
                             "'\nmp=\"${2%/*}\"\n"
                             "umount \"$mp\" && rmdir \"$mp\" && ln -s \"$mp\" \"$mp\"\n");

    const std::string log = RunInstall(image, false);

    EXPECT_EQ(kInstallComplete, mInstaller.GetStatus()) << log;
    EXPECT_TRUE(fs::is_symlink(mMountPoint)) << "the opener did not pull the volume away\n" << log;
    EXPECT_TRUE(Contains(log, "Failed to run installer: ")) << log;
    // This opener writes no "present" line.
    EXPECT_EQ("-W\n" + (mMountPoint / "Product.pkg").string() + "\n", Opened());
}

// ---- silent installs -----------------------------------------------------------

TEST_F(InstallerRunTest, SilentInstallSendsTheInstallCommandAndTrustsOnlyOk)
{
    REQUIRE_MOUNTING();
    const fs::path image = MakeDmg("Product.dmg", {{"Product.pkg", "package"}});
    // Only the exact reply "ok" counts as success: "failed", "ok" with a trailing blank, and an
    // empty reply all end in kError.
    for (const std::string reply : {"ok", "failed", "ok ", ""})
    {
        SCOPED_TRACE("reply \"" + reply + "\"");
        // A new scripted helper is started for each reply, on the privileged socket path.
        testsupport::ScriptedHelper helper(IPC::ServiceSocketPath("UpdaterHelper", true), reply);

        const std::string log = RunInstall(image, true);

        EXPECT_EQ(reply == "ok" ? kInstallComplete : kError, mInstaller.GetStatus()) << log;
        // One request per run: the install command followed by the package's path on the mounted
        // volume.
        EXPECT_EQ(std::vector<std::string>{"run /usr/sbin/installer -verboseR -target / -pkg " +
                                           (mMountPoint / "Product.pkg").string()},
                  helper.Requests());
        EXPECT_TRUE(Contains(log, "Open silent installer " + (mMountPoint / "Product.pkg").string())) << log;
        EXPECT_FALSE(fs::exists(mMountPoint));
        // A silent install never starts the user's opener.
        EXPECT_EQ("", Opened());
        // The socket file is removed, so the next reply's helper can listen on the same path.
        fs::remove(IPC::ServiceSocketPath("UpdaterHelper", true));
    }
}

// A request the helper answered ends with the answer: the pause between
// attempts comes only before another attempt, not after the last one (every
// update paid it once).
TEST_F(InstallerRunTest, AnAnsweredRequestEndsWithoutAPause)
{
    REQUIRE_ROOT_OWNED_HELPER();
    testsupport::ScriptedHelper helper(IPC::ServiceSocketPath("UpdaterHelper", true), "ok");
    constexpr int kRequests = 40;
    const auto start = std::chrono::steady_clock::now();
    // ExecuteWithPriviledges is called directly, without Run or a mount; the package path does not
    // need to exist for the scripted helper.
    for (int request = 0; request < kRequests; ++request)
        ASSERT_TRUE(mInstaller.ExecuteWithPriviledges("/opt/Product.pkg", mCancel)) << request;
    const auto took = std::chrono::steady_clock::now() - start;
    // Each call sent exactly one request, with no retries.
    EXPECT_EQ(helper.Requests().size(), static_cast<std::size_t>(kRequests));
    // A pause of a tenth of a second after each would take 4 s at least;
    // answered at once, a request takes a few milliseconds.
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(InstallerRunTest, APackageNameWithABlankFailsSilentlyAndOpensManually)
{
    REQUIRE_MOUNTING();
    const fs::path image = MakeDmg("Product.dmg", {{"My Product.pkg", "package"}});
    // The helper is ready to answer "ok", so the silent failure below comes from the Installer's
    // refusal, not from the helper.
    testsupport::ScriptedHelper helper(IPC::ServiceSocketPath("UpdaterHelper", true), "ok");

    const std::string silentLog = RunInstall(image, true);
    EXPECT_EQ(kError, mInstaller.GetStatus()) << silentLog;
    // The silent run refuses the path with a blank before sending anything.
    EXPECT_TRUE(helper.Requests().empty());
    EXPECT_TRUE(Contains(silentLog, "Error during install of " + image.string())) << silentLog;
    EXPECT_FALSE(fs::exists(mMountPoint));

    // A manual run opens the same package through the opener, and the helper is not asked.
    const std::string manualLog = RunInstall(image, false);
    EXPECT_EQ(kInstallComplete, mInstaller.GetStatus()) << manualLog;
    EXPECT_EQ("-W\n" + (mMountPoint / "My Product.pkg").string() + "\npresent\n", Opened());
    EXPECT_TRUE(helper.Requests().empty());
}

TEST_F(InstallerRunTest, SilentCharacterCheck)
{
    REQUIRE_ROOT_OWNED_HELPER();
    testsupport::ScriptedHelper helper(IPC::ServiceSocketPath("UpdaterHelper", true), "ok");
    // This path shows what is allowed: letters, digits, "/", "-", "_" and ".".
    const std::string allowed = "/Volumes/updatemanager-12/Product_v1.2-3.pkg";
    // A default-constructed Installer is enough, because OpenInstaller is given the path directly.
    Installer installer;
    HelperRequestCancel cancel;
    // Each path adds one character outside the allowed set (blank, quotes, shell characters,
    // newline, backslash, a non-ASCII byte sequence), plus the empty path. All of them are refused
    // before a request is sent.
    for (const std::string path : {"/a b.pkg", "/a\"b.pkg", "/a'b.pkg", "/a;b.pkg", "/a&b.pkg", "/a$b.pkg",
                                   "/a\nb.pkg", "/a\\b.pkg", "/a|b.pkg", "/a`b`.pkg", "/\xc3\xa9.pkg", ""})
    {
        SCOPED_TRACE(path);
        EXPECT_FALSE(installer.OpenInstaller(path, true, cancel));
    }
    // None of the refused paths reached the helper.
    EXPECT_TRUE(helper.Requests().empty());
    EXPECT_TRUE(installer.OpenInstaller(allowed, true, cancel));
    EXPECT_EQ(std::vector<std::string>{kInstallRequest + allowed}, helper.Requests());
}

TEST_F(InstallerRunTest, SilentInstallThroughTheRealHelper)
{
    REQUIRE_MOUNTING();
    const fs::path system = mDir / "system";
    fs::create_directories(system);
    const fs::path helperOutput = mDir / "helper.out";
    fs::create_directories(mDir / "keys");
    const MinisignKeyPair keys = MakeMinisignKeyPair(mDir / "keys", "vendor");
    ChildProcess::Options helperOptions;
    helperOptions.log = helperOutput;
    // The helper is a separate process, run with its own folders, as its arguments show. It
    // installs under system, accepts requests from this test's user only and trusts the key pair
    // made above for the Product sku. Its output goes to helper.out, which the test reads.
    ChildProcess helper({Standin("UpdaterHelper").string(), "--installer", Standin("installer").string(),
                         "--target-root", system.string(), "--allow-uid", std::to_string(getuid()),
                         "--socket-dir", mRunDir.string(), "--mount-base", mVolumes.string(), "--work-dir",
                         (mDir / "helper-work").string(), "--key-dir", (mDir / "helper-keys").string(),
                         "--state-dir", (mDir / "helper-state").string(), "--trusted-key",
                         "Product=" + keys.publicKey.string()},
                        helperOptions);
    // Serving once it says it listens (the socket exists a moment before).
    ASSERT_TRUE(WaitFor([&] { return ReadFile(helperOutput).find("| Listening on ") != std::string::npos; }))
        << ReadFile(helperOutput);

    // A good package, signed by the vendor, is installed into the helper's target.
    const std::string package = MakePackage("2.0");
    const fs::path image = MakeDmg(
        "Product.dmg", {{"Product.pkg", package}, {"Product.pkg.minisig", SignatureOf(package, keys)}});
    // A silent run that mounts the image and hands the signed package to the helper.
    std::string log = RunInstall(image, true);
    EXPECT_EQ(kInstallComplete, mInstaller.GetStatus()) << log << ReadFile(helperOutput);
    // The package's one member landed under the helper's target root.
    EXPECT_EQ("2.0", ReadFile(system / "opt" / "product" / "version"));
    EXPECT_FALSE(fs::exists(mMountPoint));

    // A package whose members the installer would refuse (signed all the
    // same) fails the install, and nothing changes.
    const fs::path stage = mDir / "bad-stage";
    fs::create_directories(stage);
    WriteFile(stage / "version", "evil");
    const fs::path badPackage = mDir / "bad.tar";
    // The member "version" is stored as "../version" by the transform, and --absolute-names keeps
    // tar from removing that leading "../". Installed under system, the member would land one
    // level up, at mDir/version.
    ASSERT_EQ("", RunTar({"--create", "--file", badPackage.string(), "-C", stage.string(), "version",
                          "--absolute-names", "--transform=s,^version$,../version,"}));
    const fs::path badImage =
        MakeDmg("Bad.dmg", {{"Product.pkg", ReadFile(badPackage)},
                            {"Product.pkg.minisig", SignatureOf(ReadFile(badPackage), keys)}});
    log = RunInstall(badImage, true);
    // The failure covers the signed package too; the signature alone does not make the install
    // succeed.
    EXPECT_EQ(kError, mInstaller.GetStatus()) << log;
    // The signature verified: the refusal is the member check's, which the
    // helper makes before it journals anything or runs the installer.
    EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile(helperOutput), "climbs out with \"..\""); }))
        << ReadFile(helperOutput);
    // The earlier install is still in place, and nothing was written one level above the target
    // root.
    EXPECT_EQ("2.0", ReadFile(system / "opt" / "product" / "version"));
    EXPECT_FALSE(fs::exists(mDir / "version"));
    // The bad image was unmounted after the failure.
    EXPECT_FALSE(fs::exists(mVolumes / "updatemanager-Bad"));

    // An image that cannot be mounted goes to the helper as it is; the helper
    // installs nothing from outside the mount base.
    SetFact(&Platform::Facts::mountTool, "/bin/false");
    log = RunInstall(image, true);
    EXPECT_EQ(kError, mInstaller.GetStatus()) << log;
    // The helper was asked with the image file itself, not a path on a mounted volume.
    EXPECT_TRUE(Contains(log, "Open silent installer " + image.string())) << log;
}

// ---- mounting and unmounting on their own ------------------------------------

TEST_F(InstallerRunTest, MountVolumeRefusesWithoutRunningTheTool)
{
    const fs::path toolRan = mDir / "tool-ran";
    WriteScript(mDir / "tool", "touch '" + toolRan.string() + "'\n");
    SetFact(&Platform::Facts::mountTool, (mDir / "tool").string());
    const fs::path image = mDir / "Product.dmg";
    WriteFile(image, "image");
    // A folder whose name ends in ".dmg" is no file to mount.
    fs::create_directories(mDir / "folder.dmg");
    // The mount point already exists, so MountVolume refuses it rather than counting on to another
    // name.
    fs::create_directories(mMountPoint);
    Installer installer;

    StdoutCapture capture;
    // Each refusal happens before the tool runs, as tool-ran confirms.
    EXPECT_FALSE(installer.MountVolume(mDir / "folder.dmg", mVolumes / "other"));
    EXPECT_FALSE(installer.MountVolume(mDir / "missing.dmg", mVolumes / "other"));
    EXPECT_FALSE(installer.MountVolume(image, mMountPoint));
    const std::string log = capture.Stop();

    EXPECT_TRUE(Contains(log, LoggedPath(mDir / "folder.dmg") + " is not a valid file and cannot be mounted"))
        << log;
    EXPECT_TRUE(
        Contains(log, LoggedPath(mDir / "missing.dmg") + " is not a valid file and cannot be mounted"))
        << log;
    // The logged line ends with a blank before the newline, and the match includes it.
    EXPECT_TRUE(Contains(log, "The target directory " + LoggedPath(mMountPoint) + " already exists \n"))
        << log;
    EXPECT_FALSE(fs::exists(toolRan));
    EXPECT_FALSE(fs::exists(mVolumes / "other"));
}

TEST_F(InstallerRunTest, UnmountVolumeReportsWhatItCouldNotDo)
{
    Installer installer;
    StdoutCapture capture;
    // There is no folder to unmount yet.
    installer.UnmountVolume(mMountPoint);
    fs::create_directories(mVolumes / "plain");
    installer.UnmountVolume(mVolumes / "plain");
    const std::string log = capture.Stop();

    EXPECT_TRUE(
        Contains(log, "Cannot unmount " + LoggedPath(mMountPoint) + " because the directory does not exist"))
        << log;
    // The folder exists but nothing is mounted on it, so the unmount command from the facts fails
    // with exit code 1, which appears as the wait status 256. The folder is left in place.
    EXPECT_TRUE(Contains(log, "Could not unmount " + LoggedPath(mVolumes / "plain") + " (returned 256)"))
        << log;
    EXPECT_TRUE(fs::is_directory(mVolumes / "plain"));
}

TEST_F(InstallerRunTest, UnmountCommandGetsTheMountPointAsOneArgument)
{
    // The recording unmount command removes the folder as the real one does.
    const fs::path arguments = mDir / "unmount-arguments";
    // It also records the mount base it was handed.
    WriteScript(mDir / "unmount", "printf '%s\\n' \"$@\" \"$UPDATER_MOUNT_BASE\" > '" + arguments.string() +
                                      "'\nrmdir \"$2\"\n");
    SetFact(&Platform::Facts::unmountCommand, (mDir / "unmount").string());
    const fs::path witness = mDir / "witness";
    Installer installer;
    for (const std::string& name : std::vector<std::string>{
             "updatemanager", "Vol base/updatemanager-1", "a\"b&c$(touch " + witness.string() + ")`x`\\/um"})
    {
        SCOPED_TRACE(name);
        const fs::path mountPoint = mVolumes / name;
        fs::create_directories(mountPoint);
        StdoutCapture capture;
        installer.UnmountVolume(mountPoint);
        const std::string log = capture.Stop();
        // The whole mount point arrives as the second argument on one line, followed by the mount
        // base, however many blanks or shell characters it holds.
        EXPECT_EQ("-f\n" + mountPoint.string() + "\n" + mVolumes.string() + "\n", ReadFile(arguments));
        EXPECT_TRUE(Contains(log, LoggedPath(mountPoint) + " unmounted succesfully")) << log;
        EXPECT_FALSE(fs::exists(mountPoint));
        // No shell ran the "$(touch ...)" inside the name.
        EXPECT_FALSE(fs::exists(witness));
    }
}

TEST_F(InstallerRunTest, FindAvailableVolumeCountsFromTheBase)
{
    const fs::path base = mVolumes / "updatemanager";
    // The base name is returned while nothing uses it.
    EXPECT_EQ(base, Installer::FindAvailableVolume(base));
    fs::create_directories(base);
    EXPECT_EQ(mVolumes / "updatemanager-1", Installer::FindAvailableVolume(base));
    fs::create_directories(mVolumes / "updatemanager-1");
    WriteFile(mVolumes / "updatemanager-2", "a file counts as taken too");
    // A name counts as taken when either a folder or a file of that name exists, so -1 and -2 are
    // both skipped here.
    EXPECT_EQ(mVolumes / "updatemanager-3", Installer::FindAvailableVolume(base));
    fs::remove(base);
    // The search always starts from the base, so once the base is free again it is chosen, even
    // though -1 is still taken.
    EXPECT_EQ(base, Installer::FindAvailableVolume(base));
}

} // namespace
