// The installer stand-in against what is already in its target: links on
// disk or in the package that would lead an install out of it, a target too
// small for the package, a failure half-way that must put everything back,
// file systems mounted inside the target, and packages of more entries than
// it may hold descriptors.

#include "tests/support/MissingFacility.h"
#include "tests/support/StandinToolFixtures.h"

#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <set>

namespace fs = boost::filesystem;
using namespace standintest;
using namespace testsupport;

namespace
{

// A package step of the sequence below: links someone else put into the
// target beforehand, the package, and the refusal expected (empty: it installs,
// and `check` looks at the result).
struct LinkStep
{
    const char* what;
    std::function<void(const fs::path& root)> onDisk;
    std::vector<PackageEntry> package;
    std::string refusal;
    std::function<void(const fs::path& root)> check;
};

// How the installer resolves paths beneath the target: by the kernel, or by
// its own walk, one component at a time (where openat2 is missing).
struct ResolverCase
{
    const char* name;
    std::vector<std::string> env;
    bool walk;
};

void PrintTo(const ResolverCase& c, std::ostream* os)
{
    *os << c.name;
}

class InstallerLinkTest : public InstallerToolTest, public ::testing::WithParamInterface<ResolverCase>
{
};

// The steps run in order against one target that is never reset between them, so later steps lean
// on earlier ones: the a/b/c/up link planted by the first step is what the second, third and sixth
// steps go through, and the esc link planted on disk by the third step is what the ninth replaces.
TEST_P(InstallerLinkTest, NoLinkOnDiskOrInThePackageLeadsAnInstallOutOfTheTarget)
{
    // A file beside the target whose content every step must leave untouched, whichever way the
    // install goes.
    WriteFile(mDir / "outside-file", "keep");
    // Entries of mDir left out of the outside snapshot, so only what lies beside them counts as
    // outside.
    const std::set<std::string> notOutside = {"target", "stage", "Product.pkg"};
    const std::string outside = Snapshot(mDir.Path(), notOutside);
    const std::string outsidePath = (mDir / "outside-file").string();
    // Replaces what an earlier step may have left there.
    const auto link = [](const std::string& target, const fs::path& at)
    {
        // On a link, fs::remove removes the link itself and not what it points to; when nothing is
        // there it just returns false.
        fs::remove(at);
        fs::create_symlink(target, at);
    };

    // Worked trace of the first entry: "../../.." read from a/b/c climbs c to b, b to a, a to the
    // target, so up names the target itself. The second step's "up/.." therefore ends one level
    // above the target.
    const LinkStep steps[] = {
        {"a link to the target itself",
         nullptr,
         {{"a", 'd'}, {"a/b", 'd'}, {"a/b/c", 'd'}, {"a/b/c/up", 'l', "../../.."}},
         "",
         [](const fs::path& root) { EXPECT_TRUE(fs::equivalent(root / "a" / "b" / "c" / "up", root)); }},
        {"a link of the package that climbs out through that link",
         nullptr,
         {{"a/b/c/esc", 'l', "up/.."}},
         "leads out of the target",
         nullptr},
        {"a file behind such a link already on disk",
         [&](const fs::path& root) { link("up/..", root / "a" / "b" / "c" / "esc"); },
         {{"a/b/c/esc/escape/pwned", 'f', "pwned"}},
         "leads out of the target",
         nullptr},
        {"a folder and a file behind an absolute link on disk",
         [&](const fs::path& root) { link(mDir.Path().string(), root / "abs"); },
         {{"abs", 'd'}, {"abs/pwned", 'f', "pwned"}},
         "leads out of the target",
         nullptr},
        {"a file behind a link on disk that climbs out at once",
         [&](const fs::path& root) { link("../..", root / "a" / "out"); },
         {{"a/out/pwned", 'f', "pwned"}},
         "leads out of the target",
         nullptr},
        {"a file through a link on disk that leads to the target itself",
         nullptr,
         {{"a/b/c/up/inside", 'f', "inside"}},
         "",
         [](const fs::path& root) { EXPECT_EQ("inside", ReadFile(root / "inside")); }},
        {"a folder link on disk that stays inside is kept and followed",
         [&](const fs::path& root) { link("a/b", root / "opt"); },
         {{"opt", 'd'}, {"opt/product", 'd'}, {"opt/product/version", 'f', "2.0"}},
         "",
         [](const fs::path& root)
         {
             EXPECT_TRUE(fs::is_symlink(root / "opt"));
             EXPECT_EQ("2.0", ReadFile(root / "a" / "b" / "product" / "version"));
         }},
        {"a file replaces a link on disk to a file outside instead of writing through it",
         [&](const fs::path& root) { link(outsidePath, root / "a" / "file"); },
         {{"a/file", 'f', "new"}},
         "",
         [](const fs::path& root)
         {
             EXPECT_FALSE(fs::is_symlink(root / "a" / "file"));
             EXPECT_EQ("new", ReadFile(root / "a" / "file"));
         }},
        {"a link of the package replaces a link on disk that climbs out",
         nullptr,
         {{"a/b/c/esc", 'l', "up"}},
         "",
         [](const fs::path& root)
         { EXPECT_EQ(fs::path("up"), fs::read_symlink(root / "a" / "b" / "c" / "esc")); }},
        {"a link to nothing yet stays allowed",
         nullptr,
         {{"a/dangling", 'l', "missing"}},
         "",
         [](const fs::path& root)
         { EXPECT_EQ(fs::path("missing"), fs::read_symlink(root / "a" / "dangling")); }},
    };
    // Each step reuses one package path, rebuilt from that step's entries.
    for (const LinkStep& step : steps)
    {
        SCOPED_TRACE(step.what);
        // onDisk runs before the snapshot below, so a refusal must leave the planted link in
        // place.
        if (step.onDisk)
            step.onDisk(mRoot);
        MakePackage(mStage, mPackage, step.package);
        const std::string before = Snapshot(mRoot);

        // The resolver choice reaches the installer only through the environment, with no extra
        // arguments.
        const ProcessResult result = Install(mPackage, {}, GetParam().env);
        if (step.refusal.empty())
        {
            EXPECT_EQ(0, result.exitStatus) << result.out << result.err;
            if (step.check)
                step.check(mRoot);
        }
        else
        {
            // A refused step must exit with status 1, name the reason on stderr, and leave the
            // target byte for byte as it was.
            EXPECT_EQ(1, result.exitStatus) << result.out << result.err;
            EXPECT_NE(std::string::npos, result.err.find(step.refusal)) << result.err;
            EXPECT_EQ(before, Snapshot(mRoot));
        }
        // Checked after every step, refused or not: nothing beside the target changed, not even
        // through a link followed on install.
        EXPECT_EQ(outside, Snapshot(mDir.Path(), notOutside));
        EXPECT_EQ("keep", ReadFile(mDir / "outside-file"));
        // Neither outcome may leave hidden entries behind in the target.
        EXPECT_TRUE(HiddenEntries(mRoot).empty());
        // Holds both ways: the walk must be reported when the walk case is chosen, and must not be
        // reported otherwise.
        EXPECT_EQ(GetParam().walk, result.out.find("component by component") != std::string::npos)
            << result.out;
    }
}

// The third argument names each instance after its case; gtest takes only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Resolvers, InstallerLinkTest,
                         ::testing::Values(ResolverCase{"Openat2", {}, false},
                                           ResolverCase{
                                               "ComponentWalk", {"INSTALLER_RESOLVE_BY_WALK=1"}, true}),
                         [](const ::testing::TestParamInfo<ResolverCase>& info) { return info.param.name; });

// A package against a target that is a small file system of its own.
struct FitCase
{
    const char* name;
    // Passed unchanged to MountSmallFileSystem, which mounts the target with them.
    const char* mountOptions;
    std::vector<PackageEntry> package;
    // Compared against stderr as a substring, as in the link steps.
    std::string refusal; // empty: it fits and installs
};

void PrintTo(const FitCase& c, std::ostream* os)
{
    *os << c.name;
}

class InstallerFitTest : public InstallerToolTest, public ::testing::WithParamInterface<FitCase>
{
};

// Two folders plus count files of one byte each; for example, ManyFiles(40) gives 42 entries
// against the nr_inodes=24 case below.
std::vector<PackageEntry> ManyFiles(int count)
{
    std::vector<PackageEntry> entries = {{"opt", 'd'}, {"opt/product", 'd'}};
    for (int i = 0; i < count; ++i)
        entries.push_back({"opt/product/file" + std::to_string(i), 'f', "x"});
    return entries;
}

TEST_P(InstallerFitTest, APackageThatDoesNotFitIsRefusedBeforeAnythingIsWritten)
{
    // An empty string means the mount is in place; any other text is why it could not be made, and
    // the test is skipped with it.
    const std::string unavailable = MountSmallFileSystem(mRoot, GetParam().mountOptions);
    if (!unavailable.empty())
        SKIP_FOR_WANT_OF() << unavailable;
    // Existing content that a refusal must leave as it is. "old" is in no package, so it also
    // shows nothing was cleared beforehand.
    fs::create_directories(mRoot / "opt" / "product");
    WriteFile(mRoot / "opt" / "product" / "version", "1.0");
    WriteFile(mRoot / "opt" / "product" / "old", "old");
    // Compressed: the archive is small whatever it expands to.
    MakePackage(mStage, mPackage, GetParam().package, {"--gzip"});
    // Taken after the package is built and before the install, so only the install's own effect on
    // the target is compared.
    const std::string before = Snapshot(mRoot);

    const ProcessResult result = Install(mPackage);
    if (GetParam().refusal.empty())
    {
        EXPECT_EQ(0, result.exitStatus) << result.out << result.err;
        // In the Fits case the new version file replaced the old one.
        EXPECT_EQ("2.0", ReadFile(mRoot / "opt" / "product" / "version"));
    }
    else
    {
        EXPECT_EQ(1, result.exitStatus) << result.out << result.err;
        EXPECT_NE(std::string::npos, result.err.find(GetParam().refusal)) << result.err;
        EXPECT_EQ(before, Snapshot(mRoot));
    }
    EXPECT_TRUE(HiddenEntries(mRoot).empty());
}

// Sizes in the cases below: 8 << 20 is 8388608 zero bytes against a 1m file system, which gzip
// shrinks to a small archive. 200 << 10 is 204800 bytes, which fits in 1m.
INSTANTIATE_TEST_SUITE_P(SmallTargets, InstallerFitTest,
                         ::testing::Values(FitCase{"ExpandsFarBeyondTheFreeSpace",
                                                   "size=1m",
                                                   {{"opt", 'd'},
                                                    {"opt/product", 'd'},
                                                    {"opt/product/version", 'f', "2.0"},
                                                    {"opt/product/big", 'f', std::string(8 << 20, '\0')}},
                                                   "does not fit"},
                                           FitCase{"HoldsMoreEntriesThanTheFileSystemHasRoomFor",
                                                   "size=4m,nr_inodes=24", ManyFiles(40), "does not fit"},
                                           FitCase{"Fits",
                                                   "size=1m",
                                                   {{"opt", 'd'},
                                                    {"opt/product", 'd'},
                                                    {"opt/product/version", 'f', "2.0"},
                                                    {"opt/product/data", 'f', std::string(200 << 10, 'd')}},
                                                   ""}),
                         [](const ::testing::TestParamInfo<FitCase>& info) { return info.param.name; });

// A package that fails at its last entry, after others have been put in place.
struct HalfWayCase
{
    // Test name suffix and printed form of the case.
    const char* name;
    // Prepares the target so that `last` cannot be put in place; why not when
    // that is impossible here.
    std::function<std::string(const fs::path& root)> prepare;
    // Appended after every other entry of the package, so the install fails only once the earlier
    // entries are in place.
    PackageEntry last;
};

void PrintTo(const HalfWayCase& c, std::ostream* os)
{
    *os << c.name;
}

class InstallerHalfWayTest : public InstallerToolTest, public ::testing::WithParamInterface<HalfWayCase>
{
};

TEST_P(InstallerHalfWayTest, AFailureHalfWayPutsTheTargetBackAsItWas)
{
    const fs::path product = mRoot / "opt" / "product";
    // The existing product: two files and a link run -> bin/tool, which the package retargets to
    // bin/other, a name it never creates.
    fs::create_directories(product / "bin");
    WriteFile(product / "a.txt", "old a");
    WriteFile(product / "bin" / "tool", "old tool");
    fs::create_symlink("bin/tool", product / "run");
    // Runs after the common setup, so prepare can add to it or mount over part of it.
    const std::string unavailable = GetParam().prepare(mRoot);
    if (!unavailable.empty())
        SKIP_FOR_WANT_OF() << unavailable;
    // Before the last entry fails, a.txt, bin/tool and run are replaced, and new and new/file are
    // created. The rollback has to undo every one of these.
    std::vector<PackageEntry> package = {{"opt", 'd'},
                                         {"opt/product", 'd'},
                                         {"opt/product/a.txt", 'f', "new a"},
                                         {"opt/product/bin", 'd'},
                                         {"opt/product/bin/tool", 'f', "new tool", 0755},
                                         {"opt/product/run", 'l', "bin/other"},
                                         {"opt/product/new", 'd'},
                                         {"opt/product/new/file", 'f', "file"},
                                         GetParam().last};
    MakePackage(mStage, mPackage, package);
    const std::string before = Snapshot(mRoot);

    const ProcessResult result = Install(mPackage);
    // Failure shows as exit status 1 and a message on stdout; the snapshot taken before must match
    // exactly.
    EXPECT_EQ(1, result.exitStatus) << result.out << result.err;
    EXPECT_NE(std::string::npos, result.out.find("The install failed")) << result.out;
    EXPECT_EQ(before, Snapshot(mRoot));
    EXPECT_TRUE(HiddenEntries(mRoot).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, InstallerHalfWayTest,
    ::testing::Values(HalfWayCase{"AFolderIsWhereTheLastFileGoes",
                                  [](const fs::path& root)
                                  {
                                      // A folder with an entry in it stands where the file z goes,
                                      // so it cannot be replaced by a file.
                                      fs::create_directories(root / "opt" / "product" / "z");
                                      WriteFile(root / "opt" / "product" / "z" / "inside", "inside");
                                      return std::string();
                                  },
                                  {"opt/product/z", 'f', "z"}},
                      HalfWayCase{"AFileWhereAFolderGoesComesBack",
                                  [](const fs::path& root)
                                  {
                                      // Also puts a file where the package wants the folder new,
                                      // so the rollback has to restore a file where a folder was
                                      // made.
                                      WriteFile(root / "opt" / "product" / "new", "old new");
                                      fs::create_directories(root / "opt" / "product" / "z");
                                      WriteFile(root / "opt" / "product" / "z" / "inside", "inside");
                                      return std::string();
                                  },
                                  {"opt/product/z", 'f', "z"}},
                      HalfWayCase{"AFileSystemMountedInsideTheTargetIsFull",
                                  [](const fs::path& root)
                                  {
                                      // 64k of room against a 1 MiB file (1 << 20 = 1048576
                                      // bytes). kept is written only once the mount succeeded, so
                                      // it lands inside the mounted file system and must survive
                                      // the rollback.
                                      const fs::path data = root / "opt" / "product" / "data";
                                      const std::string why = MountSmallFileSystem(data, "size=64k");
                                      if (why.empty())
                                          WriteFile(data / "kept", "kept");
                                      return why;
                                  },
                                  {"opt/product/data/big", 'f', std::string(1 << 20, 'b')}}),
    [](const ::testing::TestParamInfo<HalfWayCase>& info) { return info.param.name; });

TEST_F(InstallerToolTest, InstallsIntoAFileSystemMountedInsideTheTarget)
{
    // Mounts at opt, so the package's own opt folder meets a mount point instead of a plain
    // folder.
    const std::string unavailable = MountSmallFileSystem(mRoot / "opt", "size=1m");
    if (!unavailable.empty())
        SKIP_FOR_WANT_OF() << unavailable;
    fs::create_directories(mRoot / "opt" / "product");
    WriteFile(mRoot / "opt" / "product" / "version", "1.0");
    MakePackage(mStage, mPackage,
                {{"opt", 'd'},
                 {"opt/product", 'd'},
                 {"opt/product/bin", 'd'},
                 {"opt/product/bin/tool", 'f', "tool", 0750},
                 {"opt/product/same", 'h', "opt/product/bin/tool"},
                 {"opt/product/run", 'l', "bin/tool"},
                 {"opt/product/version", 'f', "2.0"}});

    // Twice: the second run replaces what the first put there.
    for (int run = 0; run < 2; ++run)
    {
        // ASSERT stops at the first failed run, because the checks below make no sense after it.
        const ProcessResult result = Install(mPackage);
        ASSERT_EQ(0, result.exitStatus) << result.out << result.err;
    }
    const fs::path product = mRoot / "opt" / "product";
    // Exactly one mount still lies under mDir, the one made above, so the installs left the mount
    // at opt in place.
    EXPECT_EQ(1u, MountsUnder(mDir.Path()).size());
    EXPECT_EQ("2.0", ReadFile(product / "version"));
    EXPECT_EQ("tool", ReadFile(product / "bin" / "tool"));
    // owner_all (0700) | group_read (040) | group_exe (010) gives 0750, the mode the package gives
    // bin/tool.
    EXPECT_EQ(fs::owner_all | fs::group_read | fs::group_exe,
              fs::status(product / "bin" / "tool").permissions());
    // The 'h' entry must be a hard link to the same file, not a copy of it.
    EXPECT_TRUE(fs::equivalent(product / "same", product / "bin" / "tool"));
    EXPECT_EQ(fs::path("bin/tool"), fs::read_symlink(product / "run"));
    EXPECT_TRUE(HiddenEntries(mRoot).empty());
}

TEST_F(InstallerToolTest, InstallsAndPutsBackAPackageOfManyEntriesWithFewDescriptors)
{
    // Run with at most 64 open files, far fewer than the package has entries.
    const auto install = [&]
    {
        // The words after the script become $0, $1 and $2, so paths with spaces pass intact. With
        // &&, the installer runs only if the limit was set, and exec keeps that limit for it.
        return RunProcess({"/bin/sh", "-c",
                           "ulimit -n 64 && exec \"$0\" -verboseR -target \"$1\" -pkg \"$2\"",
                           Standin("installer").string(), mRoot.string(), mPackage.string()});
    };
    const auto version = [](const std::string& content)
    {
        // One top folder, four folders and 4 × 100 files: 405 entries, well over the limit of 64
        // open files.
        std::vector<PackageEntry> entries = {{"opt", 'd'}};
        for (int folder = 0; folder < 4; ++folder)
        {
            const std::string path = "opt/f" + std::to_string(folder);
            entries.push_back({path, 'd'});
            for (int file = 0; file < 100; ++file)
                entries.push_back({path + "/file" + std::to_string(file), 'f', content});
        }
        return entries;
    };
    MakePackage(mStage, mPackage, version("1.0"));
    const ProcessResult first = install();
    ASSERT_EQ(0, first.exitStatus) << first.out << first.err;
    EXPECT_EQ("1.0", ReadFile(mRoot / "opt" / "f3" / "file99"));

    // The next version fails at its last entry, after replacing all the others.
    std::vector<PackageEntry> next = version("2.0");
    // The 406th entry. opt/z is made a folder with a folder inside it before the install, so the
    // file cannot go there and the rollback must restore all 405 replaced entries.
    next.push_back({"opt/z", 'f', "z"});
    MakePackage(mStage, mPackage, next);
    fs::create_directories(mRoot / "opt" / "z" / "inside");
    const std::string before = Snapshot(mRoot);
    const ProcessResult second = install();
    EXPECT_EQ(1, second.exitStatus) << second.out << second.err;
    EXPECT_EQ(before, Snapshot(mRoot));
    EXPECT_TRUE(HiddenEntries(mRoot).empty());
}

// What an earlier version placed and the package no longer holds goes with
// the install, and comes back when the install fails.
TEST_F(InstallerToolTest, RemovesListedPathsWithinTheInstall)
{
    const auto install = [&](const fs::path& list)
    {
        // --remove-listed names a file of target-relative paths, each ending in a NUL byte.
        return RunProcess({Standin("installer").string(), "-verboseR", "-target", mRoot.string(), "-pkg",
                           mPackage.string(), "--remove-listed", list.string()});
    };
    MakePackage(mStage, mPackage,
                {{"opt", 'd'}, {"opt/a", 'f', "1.0"}, {"opt/old", 'f', "old"}, {"opt/file", 'f', "f"}});
    // The first install runs without a list and places opt/old, which the next version no longer
    // holds.
    ASSERT_EQ(
        0, RunProcess({Standin("installer").string(), "-target", mRoot.string(), "-pkg", mPackage.string()})
               .exitStatus);

    // The next version fails at its last removal, after the first one: the
    // first comes back.
    MakePackage(mStage, mPackage, {{"opt", 'd'}, {"opt/a", 'f', "2.0"}, {"opt/file", 'f', "f"}});
    // The list is written next to the stage folder, not inside the target, so it does not show up
    // in the target snapshots.
    const fs::path list = mStage.parent_path() / "remove-listed";
    // The explicit length keeps the NUL bytes, which a string built from a bare char pointer would
    // stop at. 23 = "opt/old" (7 + 1) + "opt/file/below" (14 + 1). opt/file is a file, so removing
    // opt/file/below fails after opt/old has gone.
    WriteFile(list, std::string("opt/old\0opt/file/below\0", 23));
    const std::string before = Snapshot(mRoot);
    const ProcessResult failed = install(list);
    EXPECT_EQ(1, failed.exitStatus) << failed.out << failed.err;
    EXPECT_EQ(before, Snapshot(mRoot));
    EXPECT_TRUE(HiddenEntries(mRoot).empty());

    // A path that leads out of the target is refused before anything.
    WriteFile(list, std::string("../outside\0", 11));
    EXPECT_EQ(1, install(list).exitStatus);
    // The same snapshot as before the failed install: the refusal changed nothing.
    EXPECT_EQ(before, Snapshot(mRoot));

    // A path the package holds stays; the others go.
    WriteFile(list, std::string("opt/old\0opt/a\0", 14));
    const ProcessResult removed = install(list);
    EXPECT_EQ(0, removed.exitStatus) << removed.out << removed.err;
    EXPECT_FALSE(fs::exists(mRoot / "opt" / "old"));
    EXPECT_EQ("2.0", ReadFile(mRoot / "opt" / "a"));
    EXPECT_TRUE(HiddenEntries(mRoot).empty());
}

} // namespace
