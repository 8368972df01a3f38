// The privileged helper and an install cut short: the helper and its
// installer killed (SIGKILL, as by a power loss) at several points of a large
// install, then the helper started again. Before it serves anyone the target
// must be wholly the version before or wholly the new one, byte for byte,
// with no staging folder or temporary entry left, and the record must name
// what is on disk. And the journal it recovers from is a file root reads at
// start: one it cannot trust is not acted on but set aside, nothing is
// touched, and the helper serves all the same; a package whose member the
// installer refuses leaves no journal behind to stop anyone. The real
// installer is run by the root helper for a real unprivileged user; the
// installer stops itself at the point a case names (INSTALLER_TEST_PAUSE), so
// that the kill comes exactly there.

#include "basictools/FileSha256.h"
#include "basictools/InstalledState.h"
#include "tests/helper/HelperTestFixture.h"
#include "tests/support/StandinToolFixtures.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;
using namespace helpertest;

namespace
{

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 75;

// What two snapshots of a tree (standintest::Snapshot) do not share, a few
// lines of each at most; empty when they are the same tree.
std::string Differences(const std::string& actual, const std::string& expected)
{
    const std::vector<std::string> a = Lines(actual);
    const std::vector<std::string> b = Lines(expected);
    const std::set<std::string> inA(a.begin(), a.end());
    const std::set<std::string> inB(b.begin(), b.end());
    std::string text;
    int shown = 0;
    for (const std::string& line : a)
        if (inB.count(line) == 0 && shown++ < 8)
            text += "  on disk:  " + line + "\n";
    for (const std::string& line : b)
        if (inA.count(line) == 0 && shown++ < 16)
            text += "  expected: " + line + "\n";
    return text;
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

// Where a case kills the install, and which version the target must then be.
struct KillPoint
{
    const char* name;
    std::string pause; // INSTALLER_TEST_PAUSE; "placed:all" for every change of the plan
    bool finished;     // the new version once recovered, else the one before
    // Only the installer is killed (by the out-of-memory killer, say): the
    // helper recovers at once.
    bool helperSurvives = false;
};

void PrintTo(const KillPoint& point, std::ostream* os)
{
    *os << point.name;
}

class InterruptedInstallTest : public AsAnotherUserTest, public ::testing::WithParamInterface<KillPoint>
{
protected:
    // Product-VERSION.pkg under the mount base, signed for VERSION: kFolders
    // folders of kFilesPerFolder files whose content is the version's own, a
    // link, and what only one version holds. Its files are laid out in
    // `stage`.
    fs::path MakeRelease(const std::string& version, const fs::path& stage)
    {
        const fs::path product = stage / "opt" / "product";
        for (int folder = 0; folder < kFolders; ++folder)
        {
            const fs::path path = product / ("part-" + std::to_string(folder));
            fs::create_directories(path);
            for (int file = 0; file < kFilesPerFolder; ++file)
                WriteFile(path / ("file-" + std::to_string(file)),
                          "Product " + version + ", part " + std::to_string(folder) + ", file " +
                              std::to_string(file) + std::string(static_cast<std::size_t>(file), '.'));
        }
        WriteFile(product / "VERSION", version);
        if (version == "1.0")
        {
            fs::create_symlink("part-0/file-0", product / "current");
            WriteFile(product / "old-only.so", "what 2.0 no longer holds");
        }
        else
        {
            fs::create_symlink("part-1/file-1", product / "current");
            fs::create_directories(product / "new-in-2.0");
            for (int file = 0; file < 50; ++file)
                WriteFile(product / "new-in-2.0" / ("file-" + std::to_string(file)),
                          "new " + std::to_string(file));
        }
        // Whole seconds, as the archive keeps them.
        for (fs::recursive_directory_iterator it(stage), end; it != end; ++it)
            if (fs::is_regular_file(it->symlink_status()))
                fs::last_write_time(it->path(), 1700000000);
        return PackageRelease(stage, version);
    }

    std::string Install(const fs::path& package) { return InstallAsNobody(package); }

    // Starts a helper that logs to a file of its own, and waits until it
    // serves (when it recovers an install, it does so before).
    std::unique_ptr<ChildProcess> StartServing(const std::string& installer, const std::string& logName)
    {
        mLog = mDir / logName;
        auto helper = Start(installer, {kNobody});
        EXPECT_TRUE(Logged("Listening on")) << ReadFile(mLog);
        return helper;
    }

    Norvale::InstalledState::Record Recorded()
    {
        Norvale::InstalledState::Record record;
        std::string problem;
        EXPECT_TRUE(Norvale::InstalledState::Read(mState, kSku, record, problem)) << problem;
        return record;
    }

    // Whether the record's paths are the target's, each as it is on disk.
    void ExpectRecordMatchesDisk(const std::string& version)
    {
        const Norvale::InstalledState::Record record = Recorded();
        EXPECT_EQ(record.version, version);
        std::set<std::string> onDisk;
        for (fs::recursive_directory_iterator it(mTarget), end; it != end; ++it)
            onDisk.insert(it->path().lexically_relative(mTarget).string());
        std::set<std::string> recorded;
        for (const auto& placed : record.paths)
        {
            recorded.insert(placed.path);
            if (placed.type != "file")
                continue;
            std::string sha256;
            std::string problem;
            EXPECT_TRUE(Norvale::FileSha256((mTarget / placed.path).string(), sha256, problem)) << problem;
            EXPECT_EQ(sha256, placed.sha256) << placed.path;
        }
        EXPECT_EQ(recorded, onDisk);
    }
};

// Every case: 1.0 installed, then 2.0 asked for and the helper and its
// installer killed at the case's point, then the helper started again.
TEST_P(InterruptedInstallTest, TheTargetIsWhollyOneVersionAfterTheHelperStartsAgain)
{
    const KillPoint& point = GetParam();
    const fs::path oldStage = mDir / "stage-1.0";
    const fs::path newStage = mDir / "stage-2.0";
    const fs::path oldRelease = MakeRelease("1.0", oldStage);
    const fs::path newRelease = MakeRelease("2.0", newStage);
    const std::string installer = Standin("installer").string();
    {
        auto helper = StartServing(installer, "helper-1.0.log");
        ASSERT_EQ(Install(oldRelease), "ok") << ReadFile(mLog);
        EXPECT_EQ(helper->Stop(), 0);
    }
    const std::string before = standintest::Snapshot(mTarget);
    ASSERT_EQ(Differences(before, standintest::Snapshot(oldStage)), "");

    // Every change of 2.0's plan: its folders and entries, and the one file
    // of 1.0 that it no longer holds.
    std::size_t changes = 1;
    for (fs::recursive_directory_iterator it(newStage), end; it != end; ++it)
        ++changes;
    const std::string pause = point.pause == "placed:all" ? "placed:" + std::to_string(changes) : point.pause;
    const fs::path pidFile = mDir / "installer.pid";
    const fs::path pausing = mDir / "pausing-installer";
    WriteScript(pausing, "echo $$ > '" + pidFile.string() + "'\nexport INSTALLER_TEST_PAUSE='" + pause +
                             "'\nexec '" + installer + "' \"$@\"\n");

    auto helper = StartServing(pausing.string(), "helper-killed.log");
    std::string reply;
    std::thread asking([&] { reply = Install(newRelease); });
    pid_t pid = 0;
    ASSERT_TRUE(WaitFor(
        [&]
        {
            std::istringstream(ReadFile(pidFile)) >> pid;
            return pid > 0 && ProcessState(pid) == 'T';
        },
        std::chrono::minutes(3)))
        << "the installer did not stop at " << pause << "\n"
        << ReadFile(mLog);
    if (point.helperSurvives)
    {
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        asking.join();
        EXPECT_EQ(reply.rfind("failed: the installer", 0), 0u) << reply;
    }
    else
    {
        // The helper, the installer and what it runs die at once, as in a
        // power loss; the test goes on once none of them can change anything.
        std::vector<pid_t> dying = ChildrenOf(pid);
        dying.push_back(pid);
        helper->Kill();
        asking.join();
        EXPECT_EQ(reply.rfind("<", 0), 0u) << reply;
        for (const pid_t one : dying)
            EXPECT_TRUE(WaitFor([&] { return ProcessState(one) == 0 || ProcessState(one) == 'Z'; })) << one;
        EXPECT_TRUE(fs::exists(mState / "journal" / "placement"));
        helper = StartServing(installer, "helper-again.log");
    }
    EXPECT_TRUE(Logged("Recovered the install of " + kSku + " 2.0 that was cut short")) << ReadFile(mLog);
    EXPECT_TRUE(Logged(point.finished ? "; recorded " + kSku + " 2.0 in " + mState.string()
                                      : mTarget.string() + " is as it was before it"))
        << ReadFile(mLog);
    EXPECT_EQ(Differences(standintest::Snapshot(mTarget),
                          point.finished ? standintest::Snapshot(newStage) : before),
              "");
    ExpectRecordMatchesDisk(point.finished ? "2.0" : "1.0");
    EXPECT_TRUE(fs::is_empty(mState / "journal"));

    // And it serves: 2.0 installs over what was recovered.
    if (!point.finished)
    {
        if (point.helperSurvives)
        {
            EXPECT_EQ(helper->Stop(), 0);
            helper = StartServing(installer, "helper-again.log");
        }
        EXPECT_EQ(Install(newRelease), "ok") << ReadFile(mLog);
        EXPECT_EQ(Differences(standintest::Snapshot(mTarget), standintest::Snapshot(newStage)), "");
        ExpectRecordMatchesDisk("2.0");
    }
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, InterruptedInstallTest,
    ::testing::Values(KillPoint{"WhileUnpackingIntoTheStagingFolder", "unpacked:1500", false},
                      KillPoint{"AfterTheFirstChange", "placed:1", false},
                      KillPoint{"HalfWayThroughThePlacement", "placed:1600", false},
                      KillPoint{"WithEveryChangeMadeButNotCommitted", "placed:all", false},
                      KillPoint{"AfterTheCommitBeforeTheRecord", "committed", true},
                      KillPoint{"OnlyTheInstallerHalfWay", "placed:1600", false, true}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

} // namespace

namespace
{

const std::string kToken = "0123456789abcdef0123456789abcdef";

std::string Field(const std::string& text)
{
    return text + '\0';
}

std::string Header(const fs::path& target)
{
    return Field("updater-placement-journal") + Field("1") + Field(target.string()) + Field(kToken) +
           Field("4242");
}

// A journal that root must not act on, as a forger with a way into the state
// folder would leave one (`write` makes it at `journal`, its plan naming the
// file `victim` outside the target, which the target's link "escape" leads
// to), and the reason the helper gives for refusing it.
struct ForgedJournal
{
    const char* name;
    std::function<void(const fs::path& journal, const fs::path& target, const fs::path& victim)> write;
    std::string refusal;
};

void PrintTo(const ForgedJournal& forged, std::ostream* os)
{
    *os << forged.name;
}

std::string EntryOf(const std::string& path, const fs::path& file)
{
    struct stat info
    {
    };
    EXPECT_EQ(lstat(file.c_str(), &info), 0);
    return Field("entry") + Field(path) + Field(std::to_string(info.st_dev)) +
           Field(std::to_string(info.st_ino));
}

class ForgedJournalTest : public AsAnotherUserTest, public ::testing::WithParamInterface<ForgedJournal>
{
};

TEST_P(ForgedJournalTest, AJournalThatCannotBeTrustedIsSetAsideAndNothingIsTouched)
{
    const ForgedJournal& forged = GetParam();
    const fs::path victim = mOutside / "victim";
    // What an undo through the link would put over the victim.
    const fs::path aside = mOutside / (".installer-" + kToken + "-0");
    WriteFile(victim, "keep");
    WriteFile(aside, "forged");
    fs::create_symlink(mOutside, mTarget / "escape");
    fs::create_directories(mState / "journal");
    fs::permissions(mState, fs::perms(0755));
    fs::permissions(mState / "journal", fs::perms(0700));
    const fs::path journal = mState / "journal" / "placement";
    forged.write(journal, mTarget, victim);

    // The helper starts and serves, the journal set aside as it was.
    auto helper = Start(Standin("installer").string(), {kNobody});
    ASSERT_TRUE(Logged("Set aside the journal of an install cut short that cannot be recovered ("))
        << ReadFile(mLog);
    EXPECT_TRUE(Logged(forged.refusal)) << ReadFile(mLog);
    EXPECT_EQ(ReadFile(mLog).find("not serving until it is"), std::string::npos) << ReadFile(mLog);
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_EQ(ReadFile(aside), "forged");
    EXPECT_TRUE(fs::is_symlink(mTarget / "escape"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
    EXPECT_TRUE(fs::is_empty(mState / "journal"));
    std::vector<fs::path> setAside;
    for (fs::directory_iterator it(mState), end; it != end; ++it)
        if (it->path().filename().string().rfind("journal-set-aside-", 0) == 0)
            setAside.push_back(it->path() / "journal" / "placement");
    ASSERT_EQ(setAside.size(), 1u) << ReadFile(mLog);
    EXPECT_TRUE(fs::exists(fs::symlink_status(setAside.front())));
    EXPECT_TRUE(Logged(" as " + setAside.front().parent_path().string() + ": what it changed in " +
                       mTarget.string() + " stays as it is"))
        << ReadFile(mLog);

    // And it installs, as the allowed user asks.
    const fs::path stage = mDir / "stage";
    fs::create_directories(stage / "opt" / "product");
    WriteFile(stage / "opt" / "product" / "VERSION", "2.0");
    EXPECT_EQ(InstallAsNobody(PackageRelease(stage, "2.0")), "ok") << ReadFile(mLog);
    EXPECT_EQ(ReadFile(mTarget / "opt" / "product" / "VERSION"), "2.0");
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_EQ(ReadFile(aside), "forged");
}

void WriteJournal(const fs::path& journal, const std::string& text, mode_t mode = 0600)
{
    WriteFile(journal, text);
    ASSERT_EQ(chmod(journal.c_str(), mode), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forgeries, ForgedJournalTest,
    ::testing::Values(
        ForgedJournal{"OwnedByAnotherUser",
                      [](const fs::path& journal, const fs::path& target, const fs::path& victim)
                      {
                          WriteJournal(journal, Header(target) + EntryOf("escape/victim", victim));
                          ASSERT_EQ(chown(journal.c_str(), kNobody, kNobody), 0);
                      },
                      "is not a file of the helper's user that only it can write"},
        ForgedJournal{"WritableByOthers",
                      [](const fs::path& journal, const fs::path& target, const fs::path& victim)
                      { WriteJournal(journal, Header(target) + EntryOf("escape/victim", victim), 0666); },
                      "is not a file of the helper's user that only it can write"},
        ForgedJournal{"ALinkToAJournalElsewhere",
                      [](const fs::path& journal, const fs::path& target, const fs::path& victim)
                      {
                          const fs::path elsewhere = victim.parent_path() / "journal";
                          WriteJournal(elsewhere, Header(target) + EntryOf("escape/victim", victim));
                          fs::create_symlink(elsewhere, journal);
                      },
                      "cannot open the journal"},
        ForgedJournal{"TooLargeToRead",
                      [](const fs::path& journal, const fs::path& target, const fs::path&)
                      {
                          WriteJournal(journal, Header(target));
                          // Sparse: nothing is written, and nothing must be read.
                          ASSERT_EQ(truncate(journal.c_str(), (256LL << 20) + 1), 0);
                      },
                      "is larger than 268435456 bytes"},
        ForgedJournal{"OfAnotherTarget",
                      [](const fs::path& journal, const fs::path&, const fs::path& victim)
                      { WriteJournal(journal, Header(victim.parent_path()) + EntryOf("victim", victim)); },
                      "is of an install into"},
        ForgedJournal{"APathThatClimbsOut",
                      [](const fs::path& journal, const fs::path& target, const fs::path& victim)
                      { WriteJournal(journal, Header(target) + EntryOf("../outside/victim", victim)); },
                      "names a path that is not beneath the target"},
        ForgedJournal{"APathThroughALinkOnDisk",
                      [](const fs::path& journal, const fs::path& target, const fs::path& victim)
                      { WriteJournal(journal, Header(target) + EntryOf("escape/victim", victim)); },
                      "\"escape\" leads out of the target"},
        ForgedJournal{"AStagingFolderThatIsNotTheInstalls",
                      [](const fs::path& journal, const fs::path& target, const fs::path&)
                      { WriteJournal(journal, Header(target) + Field("staging") + Field("../outside")); },
                      "names a staging folder that is not the install's"}),
    [](const ::testing::TestParamInfo<ForgedJournal>& info) { return std::string(info.param.name); });

} // namespace

namespace
{

// A package, signed by the vendor, whose one file the installer refuses by
// its name in the archive (`rename` turns "opt/product/lib" into it as the
// archive is made), and the reason the helper gives for refusing it.
struct RefusedMember
{
    const char* name;
    std::string rename;
    std::string refusal;
};

void PrintTo(const RefusedMember& refused, std::ostream* os)
{
    *os << refused.name;
}

class RefusedMemberTest : public AsAnotherUserTest, public ::testing::WithParamInterface<RefusedMember>
{
};

// Every member is checked before the helper journals the record to write:
// the package is refused, nothing stays in the journal folder, and the next
// request and the next start of the helper are served.
TEST_P(RefusedMemberTest, IsRefusedBeforeAnythingIsJournalled)
{
    const RefusedMember& refused = GetParam();
    auto helper = Start(Standin("installer").string(), {kNobody});
    const fs::path stage = mDir / "stage";
    fs::create_directories(stage / "opt" / "product");
    WriteFile(stage / "opt" / "product" / "VERSION", "2.0");
    WriteFile(stage / "opt" / "product" / "lib", "library");
    const fs::path bad = mBase / "updatemanager" / "Product-2.0.pkg";
    ASSERT_EQ(
        "", RunTar({"--create", "--file", bad.string(), "--owner=0", "--group=0",
                    "--transform=s|^opt/product/lib$|" + refused.rename + "|", "-C", stage.string(), "opt"}));
    Sign(bad, nullptr, kSku, "2.0");

    EXPECT_EQ(InstallAsNobody(bad),
              "refused: the package " + bad.string() + " cannot be installed: " + refused.refusal)
        << ReadFile(mLog);
    EXPECT_FALSE(fs::exists(mTarget / "opt"));
    EXPECT_TRUE(fs::is_empty(mState / "journal"));

    // The release without the member installs, and so does the next after a
    // new start of the helper.
    fs::remove(stage / "opt" / "product" / "lib");
    EXPECT_EQ(InstallAsNobody(PackageRelease(stage, "2.0")), "ok") << ReadFile(mLog);
    EXPECT_EQ(ReadFile(mTarget / "opt" / "product" / "VERSION"), "2.0");
    EXPECT_EQ(helper->Stop(), 0);
    helper = Start(Standin("installer").string(), {kNobody});
    WriteFile(stage / "opt" / "product" / "VERSION", "3.0");
    EXPECT_EQ(InstallAsNobody(PackageRelease(stage, "3.0")), "ok") << ReadFile(mLog);
    EXPECT_EQ(ReadFile(mTarget / "opt" / "product" / "VERSION"), "3.0");
    EXPECT_EQ(ReadFile(mLog).find("cannot be recovered"), std::string::npos) << ReadFile(mLog);
}

std::string LongPath()
{
    std::string path = "opt/product";
    while (path.size() < 4200)
        path += "/" + std::string(200, 'd');
    return path + "/lib";
}

INSTANTIATE_TEST_SUITE_P(
    Members, RefusedMemberTest,
    ::testing::Values(RefusedMember{"OneThatClimbsAndComesBack", "opt/product/../product/lib",
                                    "member name \"opt/product/../product/lib\" climbs out with \"..\""},
                      RefusedMember{"OneWithANamePieceOf300Bytes", "opt/product/" + std::string(300, 'n'),
                                    "member name \"opt/product/" + std::string(300, 'n') +
                                        "\" has a piece longer than 255 bytes"},
                      RefusedMember{"OneWhosePathIsOver4KiB", LongPath(),
                                    "a member name of " + std::to_string(LongPath().size()) +
                                        " bytes is longer than 4095 bytes"}),
    [](const ::testing::TestParamInfo<RefusedMember>& info) { return std::string(info.param.name); });

} // namespace
