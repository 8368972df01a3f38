// The privileged helper removing an installed product: asked by a real
// unprivileged user it serves, or by root through updater-uninstall, it
// removes what the product's record says it placed and nothing else (not
// another product's file, not a file changed since or made by a user, a
// folder only when empty), then the record; a product that blocked another's
// install no longer does. And the removal is an install's kind of change:
// the helper and its installer killed at any point of it leave the product
// whole or removed, and the helper's next start undoes or finishes it. The
// real installer is run by the root helper; the installer stops itself at
// the point a case names (INSTALLER_TEST_PAUSE), so that the kill comes
// exactly there.

#include "basictools/InstalledState.h"
#include "interprocess/src/HelperProtocol.h"
#include "tests/helper/HelperTestFixture.h"
#include "tests/support/StandinToolFixtures.h"

#include <signal.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

namespace fs = boost::filesystem;
using namespace helpertest;
using Norvale::IPC::HelperProtocol::UninstallRequest;

namespace
{

const uid_t kDaemon = 1;
// A second product, signed by the fixture's key too.
const std::string kOther = "Other";

// Every path under `root`, relative to it.
std::set<std::string> PathsUnder(const fs::path& root)
{
    std::set<std::string> paths;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        paths.insert(it->path().lexically_relative(root).string());
    return paths;
}

std::string Joined(const std::set<std::string>& paths)
{
    std::string text;
    for (const std::string& path : paths)
        text += "  " + path + "\n";
    return text;
}

class UninstallTest : public AsAnotherUserTest
{
protected:
    // The helper with the real installer, serving the unprivileged user (and
    // root, who is always served), with the fixture's key trusted for the
    // second product too.
    std::unique_ptr<ChildProcess> StartServing(const std::string& installer = Standin("installer").string())
    {
        return Start(installer, {kNobody}, {"--trusted-key", kOther + "=" + mKeys.publicKey.string()});
    }

    // SKU-VERSION.pkg under the mount base: the "opt" folder of `stage`,
    // signed for VERSION of `sku`.
    fs::path Release(const fs::path& stage, const std::string& sku, const std::string& version)
    {
        const fs::path package = mBase / "updatemanager" / (sku + "-" + version + ".pkg");
        EXPECT_EQ("", RunTar({"--create", "--file", package.string(), "--owner=0", "--group=0", "-C",
                              stage.string(), "opt"}));
        Sign(package, nullptr, sku, version);
        return package;
    }

    // The files of `stage` written with their content.
    static void Lay(const fs::path& stage, const std::vector<std::pair<std::string, std::string>>& files)
    {
        for (const auto& file : files)
        {
            fs::create_directories((stage / file.first).parent_path());
            WriteFile(stage / file.first, file.second);
            // Whole seconds, as the archive keeps them.
            fs::last_write_time(stage / file.first, 1700000000);
        }
    }

    std::string Uninstall(uid_t uid, const std::string& sku)
    {
        return AskAsUser(mSocket.string(), uid, UninstallRequest(sku));
    }

    // updater-uninstall run as root (whom no option of the helper names).
    ProcessResult UninstallAsRoot(const std::string& sku)
    {
        return RunProcess({(BinaryDir() / "updater-uninstall").string(), sku},
                          {"UPDATER_HELPER_SOCKET_DIR=" + mSockets.string()});
    }

    bool OnRecord(const std::string& sku)
    {
        Norvale::InstalledState::Record record;
        std::string problem;
        const bool read = Norvale::InstalledState::Read(mState, sku, record, problem);
        EXPECT_EQ(problem, "");
        return read;
    }
};

// The case the product B made for an uninstall: B's package held a file of
// A's folder, so that A could not be installed while B was; root removes B
// with updater-uninstall, and A installs.
TEST_F(UninstallTest, TheAdministratorRemovesAProductThatBlocksAnother)
{
    const fs::path otherStage = mDir / "stage-other";
    Lay(otherStage, {{"opt/product/VERSION", "Other's file in the product's folder"},
                     {"opt/other/bin/other", "other program"}});
    const fs::path productStage = mDir / "stage-product";
    Lay(productStage, {{"opt/product/VERSION", "1.0"}, {"opt/product/bin/product", "product program"}});
    auto helper = StartServing();

    ASSERT_EQ(InstallAsNobody(Release(otherStage, kOther, "1.0")), "ok") << ReadFile(mLog);
    const fs::path product = Release(productStage, kSku, "1.0");
    const std::string blocked = InstallAsNobody(product);
    EXPECT_EQ(blocked.rfind("refused: ", 0), 0u) << blocked;
    EXPECT_NE(blocked.find("Other 1.0"), std::string::npos) << blocked;

    const ProcessResult removed = UninstallAsRoot(kOther);
    EXPECT_EQ(removed.exitStatus, 0) << removed.err << ReadFile(mLog);
    EXPECT_EQ(removed.out, "Uninstalled Other\n");
    EXPECT_FALSE(OnRecord(kOther));
    EXPECT_TRUE(
        Logged("Uninstalled Other 1.0: removed 2 files and links and 3 empty folders, and its record in " +
               mState.string()))
        << ReadFile(mLog);
    // What is left is the target's own first-level folder.
    EXPECT_EQ(Joined(PathsUnder(mTarget)), Joined({"opt"}));

    EXPECT_EQ(InstallAsNobody(product), "ok") << ReadFile(mLog);
    EXPECT_EQ(standintest::Snapshot(mTarget), standintest::Snapshot(productStage));
    EXPECT_TRUE(OnRecord(kSku));

    // Nothing of it is on record now: asked again, the command says so.
    const ProcessResult again = UninstallAsRoot(kOther);
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.err, "updater-uninstall: refused: Other is not installed: there is no record of it in " +
                             mState.string() + "\n");
    EXPECT_EQ(helper->Stop(), 0);
}

// A product whose folder holds what a user made, a file a user changed and a
// folder an administrator replaced by a link to another product's, and a
// folder it shares with another product: refused requests change nothing;
// the uninstall removes exactly what the product placed and is still as it
// was (never through a link, though the file there has the bytes it placed),
// its folders when they are left empty, and its record.
TEST_F(UninstallTest, RemovesOnlyWhatTheProductPlacedAndIsStillAsPlaced)
{
    const fs::path productStage = mDir / "stage-product";
    Lay(productStage, {{"opt/product/VERSION", "1.0"},
                       {"opt/product/bin/product", "product program"},
                       {"opt/product/lib/core.so", "core"},
                       {"opt/product/lib/plugins/a.so", "plug-in"},
                       {"opt/product/doc/README", "read me"},
                       {"opt/product/share/data", "data"},
                       {"opt/shared/product.conf", "the product's settings"}});
    fs::create_symlink("bin/product", productStage / "opt/product/current");
    const fs::path otherStage = mDir / "stage-other";
    Lay(otherStage, {{"opt/shared/other.conf", "the other's settings"},
                     {"opt/other/bin/other", "other"},
                     {"opt/other/share/data", "data"}});
    auto helper = StartServing();
    ASSERT_EQ(InstallAsNobody(Release(productStage, kSku, "1.0")), "ok") << ReadFile(mLog);
    ASSERT_EQ(InstallAsNobody(Release(otherStage, kOther, "1.0")), "ok") << ReadFile(mLog);
    // A user's own file in the product's folder, and a file changed since.
    WriteFile(mTarget / "opt/product/doc/NOTES", "a user's notes");
    WriteFile(mTarget / "opt/product/lib/core.so", "core, patched by hand");
    fs::remove_all(mTarget / "opt/product/share");
    fs::create_symlink("../other/share", mTarget / "opt/product/share");

    const std::string before = standintest::Snapshot(mTarget);
    const struct
    {
        const char* name;
        uid_t uid;
        std::string request;
        std::string reply;
    } refused[] = {
        {"a user the helper does not serve", kDaemon, UninstallRequest(kSku), "refused: not allowed"},
        {"no name", kNobody, UninstallRequest(""), "refused: the request names no product"},
        {"a path for a name", kNobody, UninstallRequest("../state/" + kSku),
         "refused: the request names no product"},
        {"a name with a line end", kNobody, UninstallRequest(kSku + "\n"),
         "refused: the request names no product"},
        {"a product not installed", kNobody, UninstallRequest("Nothing"),
         "refused: Nothing is not installed: there is no record of it in " + mState.string()},
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AskAsUser(mSocket.string(), c.uid, c.request), c.reply) << ReadFile(mLog);
        EXPECT_EQ(standintest::Snapshot(mTarget), before);
        EXPECT_TRUE(OnRecord(kSku));
    }

    EXPECT_EQ(Uninstall(kNobody, kSku), "ok") << ReadFile(mLog);
    EXPECT_EQ(Joined(PathsUnder(mTarget)),
              Joined({"opt", "opt/other", "opt/other/bin", "opt/other/bin/other", "opt/other/share",
                      "opt/other/share/data", "opt/shared", "opt/shared/other.conf", "opt/product",
                      "opt/product/doc", "opt/product/doc/NOTES", "opt/product/lib",
                      "opt/product/lib/core.so", "opt/product/share"}));
    EXPECT_EQ(ReadFile(mTarget / "opt/product/doc/NOTES"), "a user's notes");
    EXPECT_EQ(ReadFile(mTarget / "opt/product/lib/core.so"), "core, patched by hand");
    EXPECT_EQ(ReadFile(mTarget / "opt/shared/other.conf"), "the other's settings");
    EXPECT_EQ(ReadFile(mTarget / "opt/other/share/data"), "data");
    EXPECT_FALSE(OnRecord(kSku));
    EXPECT_TRUE(OnRecord(kOther));
    EXPECT_TRUE(fs::is_empty(mState / "journal"));
    EXPECT_TRUE(Logged("Kept opt/product/lib/core.so, which Product 1.0 placed: it changed since"))
        << ReadFile(mLog);
    EXPECT_TRUE(Logged("Kept opt/product/share/data, which Product 1.0 placed: a link leads to it"))
        << ReadFile(mLog);
    // VERSION, README, a.so, product, product.conf and the link; bin and
    // plugins.
    EXPECT_TRUE(Logged("Uninstalled Product 1.0: removed 6 files and links and 2 empty folders"))
        << ReadFile(mLog);
    EXPECT_TRUE(fs::is_empty(mWork));
    EXPECT_EQ(helper->Stop(), 0);
}

// Files and folders of the uninstall case below.
constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 40;
constexpr int kFiles = kFolders * kFilesPerFolder + 1;

// Where a case kills the uninstall, and whether the product is then removed.
struct KillPoint
{
    const char* name;
    std::string pause; // INSTALLER_TEST_PAUSE
    bool removed;      // the product removed once recovered, else whole
    // Only the installer is killed: the helper undoes it at once.
    bool helperSurvives = false;
};

void PrintTo(const KillPoint& point, std::ostream* os)
{
    *os << point.name;
}

// The children of a process, as /proc lists them.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> pids;
    pid_t child = 0;
    while (children >> child)
        pids.push_back(child);
    return pids;
}

class InterruptedUninstallTest : public UninstallTest, public ::testing::WithParamInterface<KillPoint>
{
};

// Every case: 1.0 installed, its uninstall asked for and the helper and its
// installer killed at the case's point, then the helper started again.
TEST_P(InterruptedUninstallTest, TheProductIsWholeOrRemovedAfterTheHelperStartsAgain)
{
    const KillPoint& point = GetParam();
    const fs::path stage = mDir / "stage";
    for (int folder = 0; folder < kFolders; ++folder)
        for (int file = 0; file < kFilesPerFolder; ++file)
            Lay(stage, {{"opt/product/part-" + std::to_string(folder) + "/file-" + std::to_string(file),
                         "part " + std::to_string(folder) + ", file " + std::to_string(file)}});
    Lay(stage, {{"opt/product/VERSION", "1.0"}});
    const std::string installer = Standin("installer").string();
    mLog = mDir / "helper-install.log";
    {
        auto helper = StartServing(installer);
        ASSERT_EQ(InstallAsNobody(Release(stage, kSku, "1.0")), "ok") << ReadFile(mLog);
        EXPECT_EQ(helper->Stop(), 0);
    }
    const std::string whole = standintest::Snapshot(mTarget);
    const std::string recorded = ReadFile(mState / (kSku + ".json"));

    const fs::path pidFile = mDir / "installer.pid";
    const fs::path pausing = mDir / "pausing-installer";
    WriteScript(pausing, "echo $$ > '" + pidFile.string() + "'\nexport INSTALLER_TEST_PAUSE='" + point.pause +
                             "'\nexec '" + installer + "' \"$@\"\n");
    mLog = mDir / "helper-killed.log";
    auto helper = StartServing(pausing.string());
    std::future<std::string> asking =
        std::async(std::launch::async, [&] { return Uninstall(kNobody, kSku); });
    // However the case ends, the request ends with it: a helper that still
    // holds it is killed.
    struct Ending
    {
        ~Ending()
        {
            if (asking.valid() && asking.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                helper->Kill();
        }
        std::future<std::string>& asking;
        std::unique_ptr<ChildProcess>& helper;
    } ending{asking, helper};
    const auto answered = [&]
    { return asking.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    pid_t pid = 0;
    const auto stopped = [&]
    {
        std::istringstream(ReadFile(pidFile)) >> pid;
        return pid > 0 && ProcessState(pid) == 'T';
    };
    WaitFor([&] { return stopped() || answered(); }, std::chrono::minutes(3));
    ASSERT_TRUE(stopped()) << "the installer did not stop at " << point.pause
                           << "; the reply: " << (answered() ? asking.get() : "none") << "\n"
                           << ReadFile(mLog);
    if (point.helperSurvives)
    {
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        const std::string reply = asking.get();
        EXPECT_EQ(reply.rfind("failed: the installer", 0), 0u) << reply;
    }
    else
    {
        std::vector<pid_t> dying = ChildrenOf(pid);
        dying.push_back(pid);
        helper->Kill();
        const std::string reply = asking.get();
        EXPECT_EQ(reply.rfind("<", 0), 0u) << reply;
        for (const pid_t one : dying)
            EXPECT_TRUE(WaitFor([&] { return ProcessState(one) == 0 || ProcessState(one) == 'Z'; })) << one;
        EXPECT_TRUE(fs::exists(mState / "journal" / "placement"));
        EXPECT_TRUE(fs::exists(mState / "journal" / (kSku + ".uninstall")));
        mLog = mDir / "helper-again.log";
        helper = StartServing(installer);
    }
    EXPECT_TRUE(Logged("Recovered the uninstall of " + kSku + " 1.0 that was cut short")) << ReadFile(mLog);
    EXPECT_TRUE(Logged(point.removed
                           ? "; removed " + std::to_string(kFolders + 1) +
                                 " empty folders and the record of " + kSku + " in " + mState.string()
                           : mTarget.string() + " is as it was before it"))
        << ReadFile(mLog);
    if (point.removed)
    {
        EXPECT_EQ(Joined(PathsUnder(mTarget)), Joined({"opt"}));
        EXPECT_FALSE(OnRecord(kSku));
    }
    else
    {
        EXPECT_EQ(standintest::Snapshot(mTarget), whole);
        EXPECT_EQ(ReadFile(mState / (kSku + ".json")), recorded);
    }
    EXPECT_TRUE(fs::is_empty(mState / "journal"));

    // And it serves: what is left to do is done.
    if (point.helperSurvives)
    {
        EXPECT_EQ(helper->Stop(), 0);
        mLog = mDir / "helper-again.log";
        helper = StartServing(installer);
    }
    if (point.removed)
        EXPECT_EQ(InstallAsNobody(mBase / "updatemanager" / (kSku + "-1.0.pkg")), "ok") << ReadFile(mLog);
    else
    {
        EXPECT_EQ(Uninstall(kNobody, kSku), "ok") << ReadFile(mLog);
        EXPECT_EQ(Joined(PathsUnder(mTarget)), Joined({"opt"}));
        EXPECT_FALSE(OnRecord(kSku));
    }
    EXPECT_EQ(helper->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, InterruptedUninstallTest,
    ::testing::Values(
        KillPoint{"AfterTheFirstRemoval", "placed:1", false},
        KillPoint{"HalfWayThroughTheRemovals", "placed:" + std::to_string(kFiles / 2), false},
        KillPoint{"WithEveryRemovalMadeButNotCommitted", "placed:" + std::to_string(kFiles), false},
        KillPoint{"AfterTheCommitBeforeTheRecordGoes", "committed", true},
        KillPoint{"OnlyTheInstallerHalfWay", "placed:" + std::to_string(kFiles / 2), false, true}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

} // namespace
