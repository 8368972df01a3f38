// The plan of a helper request on its own, without the helper around it: what
// a package installs decided from real files in a folder of the test's (the
// product's record and the other products' in a state folder, the installed
// files in a target, tar packages and a delta made here), and nothing of it
// written but a delta's folder in the work folder.

#include "helper/InstallPlan.h"
#include "basictools/FileSha256.h"
#include "basictools/InstalledState.h"
#include "basictools/delta/DeltaManifest.h"
#include "helper/TargetOwners.h"
#include "tests/support/TestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace Norvale::Helper;
using Norvale::InstalledState::PlacedPath;
using Norvale::InstalledState::Record;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace
{

const std::string kSku = "PLANNED";
const std::string kOther = "OTHER";
// The package as a request names it: only the reasons show it.
const std::string kRequested = "/run/media/updater/Product.pkg";

std::string TarProgram()
{
    return fs::exists("/usr/bin/tar") ? "/usr/bin/tar" : "/bin/tar";
}

std::string Sha256(const fs::path& file)
{
    std::string hex;
    std::string problem;
    EXPECT_TRUE(Norvale::FileSha256(file, hex, problem)) << problem;
    return hex;
}

// Every path under `root` with its type, mode and content, to tell whether
// planning changed anything there.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        struct stat info
        {
        };
        EXPECT_EQ(lstat(it->path().c_str(), &info), 0) << it->path();
        std::string what = std::to_string(info.st_mode);
        if (S_ISLNK(info.st_mode))
            what += " -> " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(info.st_mode))
            what += " " + Sha256(it->path());
        tree[it->path().string().substr(root.string().size() + 1)] = what;
    }
    return tree;
}

std::vector<std::string> PathsOf(const Record& record)
{
    std::vector<std::string> paths;
    for (const PlacedPath& placed : record.paths)
        paths.push_back(placed.path);
    return paths;
}

// The folders of the test and the helper's settings that the plan reads.
class PlanScene
{
public:
    PlanScene()
    {
        for (const char* folder : {"state", "target", "work", "copies", "stage-1.0", "stage-2.0"})
            fs::create_directories(mDir / folder);
        mConfig.stateDir = (mDir / "state").string();
        mConfig.targetRoot = (mDir / "target").string();
        mConfig.workDir = (mDir / "work").string();
        // 1.0, and 2.0 which changes a, adds b, and no longer holds edited
        // and gone.
        Put("stage-1.0", "opt/p/a", "a of 1.0");
        Put("stage-1.0", "opt/p/edited", "placed by 1.0");
        Put("stage-1.0", "opt/p/gone", "dropped in 2.0");
        Put("stage-2.0", "opt/p/a", "a of 2.0, longer");
        Put("stage-2.0", "opt/p/b", "new in 2.0");
    }

    const HelperConfig& Config() const { return mConfig; }
    fs::path Dir() const { return mDir.Path(); }
    fs::path Stage(const std::string& version) const { return mDir / ("stage-" + version); }
    fs::path Target() const { return mDir / "target"; }

    // The stage of `version` in the target, and `version` of `sku` on
    // record with every path of that stage as it is in the target.
    void Install(const std::string& version, const std::string& sku = kSku, const std::string& recorded = "")
    {
        Record record;
        record.sku = sku;
        record.version = recorded.empty() ? version : recorded;
        record.keyId = "TESTKEY";
        for (fs::recursive_directory_iterator it(Stage(version)), end; it != end; ++it)
        {
            const std::string path = it->path().string().substr(Stage(version).string().size() + 1);
            if (fs::is_directory(it->path()))
                fs::create_directories(Target() / path);
            else
                fs::copy_file(it->path(), Target() / path, fs::copy_options::overwrite_existing);
            fs::permissions(Target() / path, fs::status(it->path()).permissions());
            record.paths.push_back(Described(path));
        }
        // In the order the helper records a package's paths: each folder
        // before what it holds.
        std::sort(record.paths.begin(), record.paths.end(),
                  [](const PlacedPath& a, const PlacedPath& b) { return a.path < b.path; });
        WriteRecord(record);
    }

    // A record of `sku` that places `paths` (folders end with '/'), none of
    // them in the target.
    void Claim(const std::string& sku, const std::string& version, const std::vector<std::string>& paths)
    {
        Record record;
        record.sku = sku;
        record.version = version;
        for (std::string path : paths)
        {
            PlacedPath placed;
            placed.type = path.back() == '/' ? "directory" : "file";
            if (path.back() == '/')
                path.pop_back();
            placed.path = path;
            placed.mode = placed.type == "directory" ? 0755 : 0644;
            placed.sha256 = placed.type == "file" ? std::string(64, '0') : "";
            record.paths.push_back(placed);
        }
        WriteRecord(record);
    }

    void WriteRecord(const Record& record)
    {
        std::string problem;
        ASSERT_TRUE(Norvale::InstalledState::Write(mConfig.stateDir, record, problem)) << problem;
    }

    // The full package of the stage of `version`, as the helper's copy.
    fs::path FullPackage(const std::string& version)
    {
        const fs::path package = mDir / "copies" / ("Product-" + version + ".pkg");
        Tar({"--create", "--file", package.string(), "--owner=0", "--group=0", "--sort=name", "-C",
             Stage(version).string(), "opt"});
        return package;
    }

    // The delta package from 1.0 to 2.0 as publish makes it: the manifest
    // first, then the new bytes of a and b.
    fs::path DeltaPackage()
    {
        const fs::path one = Stage("1.0") / "opt" / "p";
        const fs::path two = Stage("2.0") / "opt" / "p";
        Norvale::Delta::Manifest manifest;
        manifest.sku = kSku;
        manifest.from = "1.0";
        manifest.to = "2.0";
        const auto entry = [](const std::string& path, const std::string& action, const std::string& type)
        {
            Norvale::Delta::Entry made;
            made.path = path;
            made.action = action;
            made.type = type;
            made.mode = type == "directory" ? 0755 : 0644;
            return made;
        };
        manifest.entries.push_back(entry("opt", "unchanged", "directory"));
        manifest.entries.push_back(entry("opt/p", "unchanged", "directory"));
        Norvale::Delta::Entry a = entry("opt/p/a", "replaced", "file");
        a.sha256Before = Sha256(one / "a");
        a.sha256After = Sha256(two / "a");
        a.sizeAfter = fs::file_size(two / "a");
        a.data = std::string(Norvale::Delta::kDataPrefix) + "1";
        manifest.entries.push_back(a);
        Norvale::Delta::Entry b = entry("opt/p/b", "added", "file");
        b.sha256After = Sha256(two / "b");
        b.sizeAfter = fs::file_size(two / "b");
        b.data = std::string(Norvale::Delta::kDataPrefix) + "2";
        manifest.entries.push_back(b);
        for (const char* removed : {"edited", "gone"})
        {
            Norvale::Delta::Entry gone = entry(std::string("opt/p/") + removed, "removed", "file");
            gone.sha256Before = Sha256(one / removed);
            manifest.entries.push_back(gone);
        }

        const fs::path folder = mDir / "delta";
        fs::create_directories(folder / Norvale::Delta::kDataPrefix);
        WriteFile(folder / Norvale::Delta::kManifestMember, Norvale::Delta::WriteManifest(manifest));
        fs::copy_file(two / "a", folder / a.data);
        fs::copy_file(two / "b", folder / b.data);
        const fs::path package = mDir / "copies" / "Product-2.0.pkg";
        Tar({"--create", "--file", package.string(), "--owner=0", "--group=0", "-C", folder.string(),
             Norvale::Delta::kManifestMember, a.data, b.data});
        return package;
    }

    // The members of a tar package, as `tar --list` names them.
    static std::vector<std::string> Members(const fs::path& package)
    {
        const testsupport::ProcessResult listed =
            testsupport::RunProcess({TarProgram(), "--list", "--file", package.string()});
        EXPECT_EQ(listed.exitStatus, 0) << listed.err;
        std::vector<std::string> members;
        for (std::string line : testsupport::Lines(listed.out))
        {
            if (!line.empty() && line.back() == '/')
                line.pop_back();
            members.push_back(line);
        }
        return members;
    }

private:
    void Put(const std::string& stage, const std::string& path, const std::string& content)
    {
        const fs::path file = mDir / stage / path;
        fs::create_directories(file.parent_path());
        for (fs::path folder = file.parent_path(); folder != mDir / stage; folder = folder.parent_path())
            fs::permissions(folder, fs::perms(0755));
        WriteFile(file, content);
        fs::permissions(file, fs::perms(0644));
    }

    // `path` as it is in the target, as the helper records it.
    PlacedPath Described(const std::string& path) const
    {
        const fs::path full = Target() / path;
        struct stat info
        {
        };
        EXPECT_EQ(lstat(full.c_str(), &info), 0) << full;
        PlacedPath placed;
        placed.path = path;
        placed.mode = static_cast<unsigned>(info.st_mode & 07777);
        placed.type = S_ISDIR(info.st_mode) ? "directory" : "file";
        if (S_ISREG(info.st_mode))
        {
            placed.size = static_cast<std::uint64_t>(info.st_size);
            placed.sha256 = Sha256(full);
        }
        return placed;
    }

    static void Tar(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv = {TarProgram()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const testsupport::ProcessResult made = testsupport::RunProcess(argv);
        ASSERT_EQ(made.exitStatus, 0) << made.err;
    }

    testsupport::TempDir mDir;
    HelperConfig mConfig;
};

SignedRelease Release(const std::string& version, const std::string& from = "")
{
    SignedRelease release;
    release.sku = kSku;
    release.version = version;
    release.keyId = "TESTKEY";
    release.from = from;
    return release;
}

const std::vector<std::string> kPathsOfTwo = {"opt", "opt/p", "opt/p/a", "opt/p/b"};

struct PlanCase
{
    const char* name;
    // What is installed and on record before the request.
    std::function<void(PlanScene&)> prepare;
    // The request's package, the helper's copy of it.
    std::function<fs::path(PlanScene&)> package;
    SignedRelease release; // empty: an unsigned package
    PlanResult result;
    // The reason (a whole one; "PKG" stands for the package's path), or how
    // it begins when `whyBegins`.
    std::string why;
    bool whyBegins;
    InstallKind kind;
    std::vector<std::string> remove;
    std::vector<std::string> kept;
    std::vector<std::string> recorded; // the paths of the record to write
    bool deltaBegins;                  // whether a delta's folder was made
};

void PrintTo(const PlanCase& c, std::ostream* out)
{
    *out << c.name;
}

const auto kNothing = [](PlanScene&) {};
const auto kFullTwo = [](PlanScene& scene) { return scene.FullPackage("2.0"); };
const auto kDelta = [](PlanScene& scene) { return scene.DeltaPackage(); };
const auto kOneInstalled = [](PlanScene& scene) { scene.Install("1.0"); };
const std::string kKeptEdited =
    "Kept opt/p/edited, which " + kSku + " 1.0 placed and the new version no longer holds: it changed since";

// 1.0 installed, then moved by an administrator to opt/q, who left the link
// opt/p -> q; OTHER's record says it placed opt/q/gone.
const auto kOneBehindALink = [](PlanScene& scene)
{
    scene.Install("1.0");
    fs::rename(scene.Target() / "opt" / "p", scene.Target() / "opt" / "q");
    fs::create_symlink("q", scene.Target() / "opt" / "p");
    scene.Claim(kOther, "3.0", {"opt/q/gone"});
};
const std::string kKeptOthers = "Kept opt/p/gone, which " + kSku +
                                " 1.0 placed and the new version no longer holds: it is opt/q/gone, which " +
                                kOther + " 3.0 placed";

const PlanCase kPlanCases[] = {
    {"FirstInstall",
     kNothing,
     kFullTwo,
     Release("2.0"),
     PlanResult::kReady,
     "",
     false,
     InstallKind::kFull,
     {},
     {},
     kPathsOfTwo,
     false},
    // What 1.0 placed and 2.0 no longer holds goes with the install, but for
    // a file changed since, which stays.
    {"Update",
     [](PlanScene& scene)
     {
         scene.Install("1.0");
         WriteFile(scene.Target() / "opt" / "p" / "edited", "somebody's own words");
     },
     kFullTwo,
     Release("2.0"),
     PlanResult::kReady,
     "",
     false,
     InstallKind::kFull,
     {"opt/p/gone"},
     {kKeptEdited},
     kPathsOfTwo,
     false},
    {"OlderVersionRefused",
     [](PlanScene& scene) { scene.Install("2.0"); },
     [](PlanScene& scene) { return scene.FullPackage("1.0"); },
     Release("1.0"),
     PlanResult::kRefused,
     "the package PKG is version 1.0 of " + kSku + ", older than the installed 2.0",
     false,
     InstallKind::kFull,
     {},
     {},
     {},
     false},
    {"SameVersionAgain",
     [](PlanScene& scene) { scene.Install("2.0"); },
     kFullTwo,
     Release("2.0"),
     PlanResult::kReady,
     "",
     false,
     InstallKind::kFull,
     {},
     {},
     kPathsOfTwo,
     false},
    {"UnreadableRecordRefused",
     [](PlanScene& scene) { WriteFile(scene.Dir() / "state" / (kSku + ".json"), "{ not a record"); },
     kFullTwo,
     Release("2.0"),
     PlanResult::kRefused,
     "the package PKG cannot be checked against the installed state: ",
     true,
     InstallKind::kFull,
     {},
     {},
     {},
     false},
    {"AnotherProductsFileRefused",
     [](PlanScene& scene) {
         scene.Claim(kOther, "3.0", {"opt/", "opt/p/", "opt/p/b"});
     },
     kFullTwo,
     Release("2.0"),
     PlanResult::kRefused,
     "the package PKG of " + kSku + " would overwrite opt/p/b, which " + kOther + " 3.0 placed",
     false,
     InstallKind::kFull,
     {},
     {},
     {},
     false},
    // Folders are shared; only what is in them belongs to one product.
    {"AnotherProductsFoldersShared",
     [](PlanScene& scene) {
         scene.Claim(kOther, "3.0", {"opt/", "opt/p/", "opt/q/c"});
     },
     kFullTwo,
     Release("2.0"),
     PlanResult::kReady,
     "",
     false,
     InstallKind::kFull,
     {},
     {},
     kPathsOfTwo,
     false},
    // A package that is no tar archive places nothing: the installer refuses
    // it, and its record could hold no paths.
    {"UnlistablePackageRecordsNoPaths",
     kNothing,
     [](PlanScene& scene)
     {
         const fs::path package = scene.Dir() / "copies" / "Product-2.0.pkg";
         WriteFile(package, "not a tar archive");
         return package;
     },
     Release("2.0"),
     PlanResult::kReady,
     "",
     false,
     InstallKind::kFull,
     {},
     {},
     {},
     false},
    // The delta's own removals and record; the installer gets its partial
    // package.
    {"DeltaPreparedAgainstTheRecord",
     kOneInstalled,
     kDelta,
     Release("2.0", "1.0"),
     PlanResult::kReady,
     "",
     false,
     InstallKind::kDelta,
     {"opt/p/edited", "opt/p/gone"},
     {},
     kPathsOfTwo,
     true},
    // The same release in full is planned from its own listing instead.
    {"FullReleaseOverTheDeltasVersion",
     kOneInstalled,
     kFullTwo,
     Release("2.0"),
     PlanResult::kReady,
     "",
     false,
     InstallKind::kFull,
     {"opt/p/edited", "opt/p/gone"},
     {},
     kPathsOfTwo,
     false},
    // Removals are decided on the entries the recorded paths reach, and
    // the installer is given those: another product's file stays.
    {"RemovalReachingAnotherProductsFileKept",
     kOneBehindALink,
     kFullTwo,
     Release("2.0"),
     PlanResult::kReady,
     "",
     false,
     InstallKind::kFull,
     {"opt/q/edited"},
     {kKeptOthers},
     kPathsOfTwo,
     false},
    {"DeltaRemovalReachingAnotherProductsFileKept",
     kOneBehindALink,
     kDelta,
     Release("2.0", "1.0"),
     PlanResult::kReady,
     "",
     false,
     InstallKind::kDelta,
     {"opt/q/edited"},
     {kKeptOthers},
     kPathsOfTwo,
     true},
    {"DeltaWithoutRecordNotApplicable",
     kNothing,
     kDelta,
     Release("2.0", "1.0"),
     PlanResult::kNotApplicable,
     "no version of " + kSku + " is on record",
     false,
     InstallKind::kDelta,
     {},
     {},
     {},
     true},
    // The version on record is checked before a delta's folder is made.
    {"DeltaBelowTheRecordRefused",
     [](PlanScene& scene) { scene.Install("1.0", kSku, "3.0"); },
     kDelta,
     Release("2.0", "1.0"),
     PlanResult::kRefused,
     "the package PKG is version 2.0 of " + kSku + ", older than the installed 3.0",
     false,
     InstallKind::kDelta,
     {},
     {},
     {},
     false},
    // The other products' files are checked against what the delta makes.
    {"DeltaOverAnotherProductsFileRefused",
     [](PlanScene& scene)
     {
         scene.Install("1.0");
         scene.Claim(kOther, "3.0", {"opt/p/b"});
     },
     kDelta,
     Release("2.0", "1.0"),
     PlanResult::kRefused,
     "the package PKG of " + kSku + " would overwrite opt/p/b, which " + kOther + " 3.0 placed",
     false,
     InstallKind::kDelta,
     {},
     {},
     {},
     true},
    // Without a signature there is no product to check against nor to
    // record, whatever is on record.
    {"UnsignedUnrecorded",
     [](PlanScene& scene) { scene.Install("1.0", kSku, "3.0"); },
     kFullTwo,
     SignedRelease(),
     PlanResult::kReady,
     "",
     false,
     InstallKind::kUnrecorded,
     {},
     {},
     {},
     false},
};

class InstallPlanTest : public ::testing::TestWithParam<PlanCase>
{
};

TEST_P(InstallPlanTest, DecidesWhatTheRequestInstalls)
{
    const PlanCase& c = GetParam();
    PlanScene scene;
    c.prepare(scene);
    const fs::path copy = c.package(scene);
    const auto target = Snapshot(scene.Target());
    const auto state = Snapshot(scene.Dir() / "state");

    InstallRequest request;
    request.path = kRequested;
    request.copy = copy.string();
    request.release = c.release;
    std::vector<std::string> deltaFolders;
    request.deltaBegins = [&](const std::string& folder) { deltaFolders.push_back(folder); };
    InstallPlan plan;
    std::string why;
    const PlanResult result = MakeInstallPlan(scene.Config(), request, plan, why);

    EXPECT_EQ(result, c.result);
    std::string expected = c.why;
    if (expected.find("PKG") != std::string::npos)
        expected.replace(expected.find("PKG"), 3, kRequested);
    if (c.whyBegins)
        EXPECT_EQ(why.compare(0, expected.size(), expected), 0) << why;
    else
        EXPECT_EQ(why, expected);
    EXPECT_EQ(plan.kind, c.kind);

    // Planning writes nothing but a delta's folder in the work folder.
    EXPECT_EQ(Snapshot(scene.Target()), target);
    EXPECT_EQ(Snapshot(scene.Dir() / "state"), state);
    std::vector<std::string> work;
    for (fs::directory_iterator it(scene.Config().workDir), end; it != end; ++it)
        work.push_back(it->path().string());
    EXPECT_EQ(work, deltaFolders);
    EXPECT_EQ(deltaFolders.size(), c.deltaBegins ? 1u : 0u);
    if (result != PlanResult::kReady)
        return;

    EXPECT_EQ(plan.remove, c.remove);
    EXPECT_EQ(plan.kept, c.kept);
    EXPECT_EQ(PathsOf(plan.record), c.recorded);
    if (c.kind == InstallKind::kUnrecorded)
    {
        EXPECT_EQ(plan.package, copy.string());
        EXPECT_EQ(plan.record.sku, "");
        return;
    }
    EXPECT_EQ(plan.record.sku, kSku);
    EXPECT_EQ(plan.record.version, c.release.version);
    EXPECT_EQ(plan.record.keyId, "TESTKEY");
    if (c.kind == InstallKind::kFull)
    {
        // A full release's record knows the paths, not yet what they hold.
        EXPECT_EQ(plan.package, copy.string());
        for (const PlacedPath& placed : plan.record.paths)
            EXPECT_EQ(placed.sha256, "") << placed.path;
        EXPECT_EQ(plan.pathsProblem.empty(), !c.recorded.empty()) << plan.pathsProblem;
        return;
    }
    // A delta installs the partial package of what it changes, beneath its
    // folder and named as the copy, and records the bytes it checked.
    ASSERT_EQ(deltaFolders.size(), 1u);
    EXPECT_EQ(plan.package.compare(0, deltaFolders[0].size() + 1, deltaFolders[0] + "/"), 0) << plan.package;
    EXPECT_EQ(fs::path(plan.package).filename(), copy.filename());
    EXPECT_EQ(PlanScene::Members(plan.package), kPathsOfTwo);
    EXPECT_EQ(plan.pathsProblem, "");
    for (const PlacedPath& placed : plan.record.paths)
        if (placed.type == "file")
        {
            EXPECT_EQ(placed.sha256, Sha256(scene.Stage("2.0") / placed.path)) << placed.path;
            EXPECT_EQ(placed.size, fs::file_size(scene.Stage("2.0") / placed.path)) << placed.path;
        }
}

INSTANTIATE_TEST_SUITE_P(Plans, InstallPlanTest, ::testing::ValuesIn(kPlanCases),
                         [](const ::testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

// A delta's preparation ends once the helper stops, with its folder left for
// the request to remove.
TEST(InstallPlanStopTest, ADeltaEndsWhenTheHelperStops)
{
    PlanScene scene;
    scene.Install("1.0");
    const fs::path copy = scene.DeltaPackage();
    InstallRequest request;
    request.path = kRequested;
    request.copy = copy.string();
    request.release = Release("2.0", "1.0");
    std::string folder;
    request.deltaBegins = [&](const std::string& made) { folder = made; };
    request.stopping = [] { return true; };
    InstallPlan plan;
    std::string why;
    EXPECT_EQ(MakeInstallPlan(scene.Config(), request, plan, why), PlanResult::kFailed);
    EXPECT_EQ(why, "the helper stopped while it checked the installed files");
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
}

} // namespace

namespace
{

struct ReachCase
{
    const char* path;
    std::string reached;
    std::vector<std::string> links;
    std::string owner; // what another product placed there, as "PATH" or "link PATH"; empty: nothing
};

} // namespace

// Paths are taken as the entries they reach: the links among their folders
// followed beneath the target (a link to a link too), the last component
// not; what is not there yet as it is named; a path whose folders lead out
// of the target or through a file as it is spelt. Another product owns what
// it placed and whatever lies past its link.
TEST(TargetOwnersTest, ReachesTheEntriesPathsLeadTo)
{
    PlanScene scene;
    const fs::path target = scene.Target();
    fs::create_directories(target / "opt" / "a" / "lib");
    fs::create_directories(target / "opt" / "b");
    WriteFile(target / "opt" / "a" / "lib" / "core.so", "A's core");
    fs::create_symlink("lib", target / "opt" / "a" / "lib64");
    fs::create_symlink("../a/lib64", target / "opt" / "b" / "plugins");
    fs::create_symlink("../../..", target / "opt" / "out");
    fs::create_symlink("/etc", target / "opt" / "absolute");
    Record other;
    other.sku = kOther;
    other.version = "3.0";
    for (const auto& path : std::vector<std::pair<std::string, std::string>>{
             {"opt/a", "directory"}, {"opt/a/lib64", "link"}, {"opt/a/lib/core.so", "file"}})
    {
        PlacedPath placed;
        placed.path = path.first;
        placed.type = path.second;
        other.paths.push_back(placed);
    }
    scene.WriteRecord(other);

    TargetOwners owners;
    std::string problem;
    ASSERT_TRUE(owners.Read(scene.Config(), kSku, problem)) << problem;
    const ReachCase cases[] = {
        {"opt/a/lib/core.so", "opt/a/lib/core.so", {}, "opt/a/lib/core.so"},
        {"opt/a/lib64/core.so", "opt/a/lib/core.so", {"opt/a/lib64"}, "link opt/a/lib64"},
        {"opt/b/plugins/core.so", "opt/a/lib/core.so", {"opt/b/plugins", "opt/a/lib64"}, "link opt/a/lib64"},
        {"opt/a/lib64", "opt/a/lib64", {}, "opt/a/lib64"},
        {"opt/a/lib64/later/x", "opt/a/lib/later/x", {"opt/a/lib64"}, "link opt/a/lib64"},
        {"opt/a/other.so", "opt/a/other.so", {}, ""},
        {"opt/new/deeper/x", "opt/new/deeper/x", {}, ""},
        {"opt/out/etc/passwd", "opt/out/etc/passwd", {}, ""},
        {"opt/absolute/passwd", "opt/absolute/passwd", {}, ""},
        {"opt/a/lib/core.so/x", "opt/a/lib/core.so/x", {}, ""},
    };
    for (const ReachCase& c : cases)
    {
        SCOPED_TRACE(c.path);
        const ReachedPath reached = owners.Reach(c.path);
        EXPECT_EQ(reached.path, c.reached);
        EXPECT_EQ(reached.links, c.links);
        Owned owned;
        const bool found = owners.OwnerOf(reached, owned);
        EXPECT_EQ(found ? (owned.link ? "link " : "") + owned.placed : "", c.owner);
        if (found)
        {
            EXPECT_EQ(owned.product, kOther + " 3.0");
        }
    }
}
