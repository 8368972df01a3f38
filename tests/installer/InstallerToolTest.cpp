// The installer stand-in on real tar packages: every kind of package it
// unpacks, the dangerous ones it refuses before writing anything, packages
// that cannot be unpacked, wrong command lines, and the modes it takes only
// when allowed to.

#include "tests/support/MissingFacility.h"
#include "tests/support/StandinToolFixtures.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <ostream>

namespace fs = boost::filesystem;
using namespace standintest;
using namespace testsupport;

namespace
{

TEST_F(InstallerToolTest, UnpacksEveryKindOfPackageUnderTheTarget)
{
    // Three levels deep are created at once, so the tool, the odd names and the two links below
    // all share mStage/opt/product as their parent.
    fs::create_directories(mStage / "opt" / "product" / "bin");
    WriteFile(mStage / "opt" / "product" / "bin" / "tool", "#!/bin/sh\necho tool\n");
    // The owner execute bit set here is what the check after the install looks for, to show that
    // modes survive the round trip through tar and the installer.
    fs::permissions(mStage / "opt" / "product" / "bin" / "tool",
                    fs::owner_all | fs::group_read | fs::others_read);
    // Quotes, an arrow and a backslash here, and a line break in the next name, must reach the
    // target byte for byte; a name that was quoted, escaped or split while unpacking would fail
    // the reads below.
    WriteFile(mStage / "opt" / "product" / "odd \"name\" -> x\\y", "odd");
    WriteFile(mStage / "opt" / "product" / "line\nbreak", "break");
    // A relative link target is compared exactly after the install, so it must not be rewritten
    // into an absolute path or resolved.
    fs::create_symlink("bin/tool", mStage / "opt" / "product" / "run");
    // Tar stores the second name of a hard link as a link entry; the fs::equivalent check below
    // passes only if the installer makes a link again rather than a second copy.
    fs::create_hard_link(mStage / "opt" / "product" / "bin" / "tool", mStage / "opt" / "product" / "same");
    // An existing folder of the target keeps its own mode.
    fs::create_directories(mRoot / "opt");
    // Mode 0700 is set on a folder that the package also contains; the check at the end of each
    // format expects it unchanged, so unpacking must not apply the package's folder mode to a
    // folder that already exists.
    fs::permissions(mRoot / "opt", fs::owner_all);

    // Each pair is the file suffix and the tar option that compresses; the empty option marks
    // plain tar, and no option is pushed for it.
    std::vector<std::pair<std::string, std::string>> formats = {{"tar", ""}, {"tar.gz", "--gzip"}};
    // xz is tested only where /usr/bin/xz is executable, so a machine without it still runs the
    // other two formats.
    if (access("/usr/bin/xz", X_OK) == 0)
        formats.push_back({"tar.xz", "--xz"});
    for (const auto& format : formats)
    {
        SCOPED_TRACE(format.first);
        const fs::path package = mDir / ("Product." + format.first);
        // Owner and group 1234 are recorded in the archive; the later uid check expects 0, so the
        // owner recorded in the package must not end up on the installed files.
        std::vector<std::string> arguments = {"--create",     "--file", package.string(), "--owner=1234",
                                              "--group=1234", "-C",     mStage.string(),  "."};
        if (!format.second.empty())
            arguments.push_back(format.second);
        // An empty string from RunTar is what counts as success here; anything else is shown as
        // the failure.
        ASSERT_EQ("", RunTar(arguments));

        // Twice: the second run replaces what the first put there.
        for (int run = 0; run < 2; ++run)
        {
            const ProcessResult result = Install(package);
            ASSERT_EQ(0, result.exitStatus) << result.out << result.err;
            // Both the progress line at 100 percent and the success line are looked for in
            // standard output on each of the two runs.
            EXPECT_NE(std::string::npos, result.out.find("installer:%100.0"));
            EXPECT_NE(std::string::npos, result.out.find("installer: The install was successful."));
        }
        const fs::path product = mRoot / "opt" / "product";
        EXPECT_EQ("#!/bin/sh\necho tool\n", ReadFile(product / "bin" / "tool"));
        // Only the owner execute bit is tested, so group and other bits that a umask might change
        // do not matter.
        EXPECT_TRUE((fs::status(product / "bin" / "tool").permissions() & fs::owner_exe) != 0);
        EXPECT_EQ("odd", ReadFile(product / "odd \"name\" -> x\\y"));
        EXPECT_EQ("break", ReadFile(product / "line\nbreak"));
        EXPECT_EQ(fs::path("bin/tool"), fs::read_symlink(product / "run"));
        EXPECT_TRUE(fs::equivalent(product / "same", product / "bin" / "tool"));
        struct stat info
        {
        };
        ASSERT_EQ(0, stat((product / "bin" / "tool").c_str(), &info));
        EXPECT_EQ(0u, info.st_uid);
        EXPECT_EQ(fs::owner_all, fs::status(mRoot / "opt").permissions());
        // Removing the product after each format makes the next format install into an empty
        // place, so a file left by an earlier archive cannot pass a later check; mRoot/opt stays,
        // and its mode is checked again each time.
        fs::remove_all(product);
    }
}

// With a journal, what was placed is forced to the disk before the commit,
// file by file; a file that the installer may not open (run without root's
// rights, a file of mode 0200) does not fail the install: the whole file
// system is forced instead.
TEST_F(InstallerToolTest, AJournaledInstallPlacesAFileThatItCannotRead)
{
    const TestUser user = FindTestUser();
    // Without root the test cannot hand folders to another user; without a user lacking root's
    // rights, mode 0200 would not stop the read. Either way the test is skipped, not failed.
    if (geteuid() != 0 || !user.problem.empty())
        SKIP_FOR_WANT_OF() << "needs root and a user without root's rights: " << user.problem;
    const ProgramsForUser programs({}, {"installer"});
    // An empty Problem() is required before the installer is run as the other user; otherwise the
    // test stops here.
    ASSERT_EQ(programs.Problem(), "");
    fs::create_directories(mStage / "opt" / "product");
    WriteFile(mStage / "opt" / "product" / "secret", "written, never read");
    WriteFile(mStage / "opt" / "product" / "plain", "plain");
    // Mode 0200 is write-only for the owner, so the installer, running as the other user, cannot
    // open the placed file for reading.
    ASSERT_EQ(0, chmod((mStage / "opt" / "product" / "secret").c_str(), 0200));
    ASSERT_EQ("", RunTar({"--create", "--file", mPackage.string(), "-C", mStage.string(), "opt"}));
    const fs::path work = mDir / "user";
    fs::create_directories(work);
    // Modes 0755 on the test folder and 0644 on the package let the other user reach and read the
    // package; work and mRoot are handed to that user, so it may write the journal and the target.
    ASSERT_EQ(0, chmod(mDir.Path().c_str(), 0755));
    ASSERT_EQ(0, chmod(mPackage.c_str(), 0644));
    ASSERT_EQ(0, chown(work.c_str(), user.uid, user.gid));
    ASSERT_EQ(0, chown(mRoot.c_str(), user.uid, user.gid));

    // The journal lies in work, the one folder besides the target that the other user owns.
    const ProcessResult result = RunProcess(
        user.Command({programs.Standin("installer").string(), "-verboseR", "-target", mRoot.string(), "-pkg",
                      mPackage.string(), "--journal", (work / "journal").string()}));
    ASSERT_EQ(0, result.exitStatus) << result.out << result.err;
    struct stat info
    {
    };
    ASSERT_EQ(0, stat((mRoot / "opt" / "product" / "secret").c_str(), &info));
    // The mask 07777 drops the file type bits and keeps the permission, setuid, setgid and sticky
    // bits, so 0200 must come through exactly.
    EXPECT_EQ(0200u, info.st_mode & 07777);
    EXPECT_EQ("written, never read", ReadFile(mRoot / "opt" / "product" / "secret"));
    EXPECT_EQ("plain", ReadFile(mRoot / "opt" / "product" / "plain"));
}

// Each case gives its trace name, a layout step run before archiving, the tar arguments appended
// after --create --file, and the text the refusal must contain in standard error.
TEST_F(InstallerToolTest, RefusesDangerousPackagesBeforeWritingAnything)
{
    // Each case lays out the stage and archives it; nothing may reach the
    // target, nor the folder above it.
    fs::create_directories(mStage / "sub");
    WriteFile(mStage / "sub" / "file", "file");
    WriteFile(mStage / "escape", "escape");
    // The stage path is taken as a string once, because every case's tar arguments need it after
    // -C.
    const std::string stage = mStage.string();
    const fs::path outside = mDir / "escape";

    const struct
    {
        std::string what;
        // Layouts capture by reference because they build under mStage; cases that need no extra
        // entry pass an empty lambda.
        std::function<void()> layout;
        std::vector<std::string> tarArguments;
        std::string reason;
    } cases[] = {
        {"absolute member",
         [] {},
         {"--absolute-names", (mStage / "escape").string()},
         "absolute member name"},
        {"climbing member",
         [] {},
         {"--absolute-names", "-C", stage, "escape", "--transform=s,^escape$,../escape,"},
         "climbs out"},
        {"device node",
         [&] { ASSERT_EQ(0, mknod((mStage / "null").c_str(), S_IFCHR | 0666, makedev(1, 3))); },
         {"-C", stage, "null"},
         "device node"},
        {"fifo",
         [&] { ASSERT_EQ(0, mkfifo((mStage / "pipe").c_str(), 0644)); },
         {"-C", stage, "pipe"},
         "special file"},
        {"link out of the target",
         [&] { fs::create_symlink("../../etc", mStage / "evil"); },
         {"-C", stage, "evil"},
         "points out of the target"},
        {"absolute link",
         [&] { fs::create_symlink("/etc", mStage / "evil"); },
         {"-C", stage, "evil"},
         "absolute path"},
        {"member behind a link of the package",
         [&] { fs::create_symlink("sub", mStage / "link"); },
         {"-C", stage, "link", "sub/file", "--transform=s,^sub/file$,link/file,"},
         "lies behind a link"},
        {"link through another link",
         [&]
         {
             // A trace of the next two links: d/s points to "..", that is the stage, so q, read as
             // d/s/../escape, follows s up to the stage and then ".." to the folder above it,
             // although a purely textual reading of d/s/.. would stay inside d.
             fs::create_directories(mStage / "d");
             fs::create_symlink("..", mStage / "d" / "s");
             fs::create_symlink("d/s/../escape", mStage / "q");
         },
         {"-C", stage, "d", "q"},
         "through another link"},
        {"hard link climbing out",
         [&] { fs::create_hard_link(mStage / "sub" / "file", mStage / "hard"); },
         {"--absolute-names", "-C", stage, "sub/file", "hard", "--transform=s,^sub/file$,../escape,RSh"},
         "climbs out"},
        {"hard link to a file not in the package",
         [&] { fs::create_hard_link(mStage / "sub" / "file", mStage / "hard"); },
         {"-C", stage, "sub/file", "hard", "--transform=s,^sub/file$,etc/passwd,RSh"},
         "not a file of the package"},
    };
    // Each case is refused, so the target must stay empty and no escape file may appear beside it
    // or in the stage.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Every name any layout creates is cleared first, so each case archives the same base
        // stage plus only its own additions.
        fs::remove_all(mStage / "null");
        fs::remove_all(mStage / "pipe");
        fs::remove_all(mStage / "evil");
        fs::remove_all(mStage / "link");
        fs::remove_all(mStage / "d");
        fs::remove_all(mStage / "q");
        fs::remove_all(mStage / "hard");
        c.layout();
        std::vector<std::string> arguments = {"--create", "--file", mPackage.string()};
        arguments.insert(arguments.end(), c.tarArguments.begin(), c.tarArguments.end());
        ASSERT_EQ("", RunTar(arguments));
        // The staged escape file is removed once archived, so its later presence can only come
        // from the install; it is written again at the end of the loop for the next case's
        // archive.
        fs::remove(mStage / "escape");

        const ProcessResult result = Install(mPackage);
        EXPECT_EQ(1, result.exitStatus) << result.out << result.err;
        EXPECT_NE(std::string::npos, result.out.find("The install failed")) << result.out;
        EXPECT_NE(std::string::npos, result.err.find(c.reason)) << result.err;
        EXPECT_TRUE(RootIsEmpty());
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(mStage / "escape"));
        WriteFile(mStage / "escape", "escape");
    }
}

// Four inputs that cannot be unpacked: plain text, an empty file, a gzip archive cut in half, and
// a path that does not exist.
TEST_F(InstallerToolTest, FailsOnPackagesThatCannotBeUnpacked)
{
    WriteFile(mDir / "text.pkg", "no archive at all");
    WriteFile(mDir / "empty.pkg", "");
    fs::create_directories(mStage / "dir");
    // Of the compressed archive, substr keeps the first whole.size() / 2 bytes, so the gzip stream
    // ends early and the unpack must fail partway.
    WriteFile(mStage / "dir" / "big", std::string(100000, 'x'));
    ASSERT_EQ("", RunTar({"--create", "--gzip", "--file", (mDir / "whole.pkg").string(), "-C",
                          mStage.string(), "dir"}));
    const std::string whole = ReadFile(mDir / "whole.pkg");
    WriteFile(mDir / "cut.pkg", whole.substr(0, whole.size() / 2));

    for (const char* name : {"text.pkg", "empty.pkg", "cut.pkg", "missing.pkg"})
    {
        SCOPED_TRACE(name);
        const ProcessResult result = Install(mDir / name);
        EXPECT_EQ(1, result.exitStatus) << result.out << result.err;
        EXPECT_NE(std::string::npos, result.out.find("The install failed"));
        EXPECT_TRUE(RootIsEmpty());
    }

    // The target holds a folder where the package has a file: the install
    // fails and leaves the folder as it was.
    fs::create_directories(mRoot / "dir" / "big" / "inside");
    const ProcessResult clash = Install(mDir / "whole.pkg");
    EXPECT_EQ(1, clash.exitStatus) << clash.out << clash.err;
    EXPECT_TRUE(fs::is_directory(mRoot / "dir" / "big" / "inside"));
}

TEST_F(InstallerToolTest, WrongCommandLinesAreUsageErrors)
{
    // A valid package is archived first, so each failure below comes from the command line and not
    // from the package.
    ASSERT_EQ("", RunTar({"--create", "--file", mPackage.string(), "-C", mDir.Path().string(), "target"}));
    // The cases are no arguments, no -target, no -pkg, an unknown extra option, and -pkg with no
    // value; each must end with exit status 2.
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"-verboseR", "-pkg", mPackage.string()},
        {"-verboseR", "-target", mRoot.string()},
        {"-target", mRoot.string(), "-pkg", mPackage.string(), "-extra"},
        {"-target", mRoot.string(), "-pkg"},
    };
    for (const auto& line : lines)
        EXPECT_EQ(2, Tool("installer", line).exitStatus);
    // The command line is well formed but its target is a file, which is a failed install with
    // status 1, not a usage error with status 2.
    const ProcessResult notAFolder =
        Tool("installer", {"-target", mPackage.string(), "-pkg", mPackage.string()});
    EXPECT_EQ(1, notAFolder.exitStatus);
}

// ---- installer: modes -------------------------------------------------------

// A package with one entry whose mode lets others run as its owner or change it.
struct ModeCase
{
    // Name of the instantiation, also used as the test name by the name generator below.
    const char* name;
    // Entries are given as path, type letter, content and mode; the letters used below are 'd' for
    // folder, 'f' for file and 'h' for hard link.
    std::vector<PackageEntry> package;
    std::string member; // its path in the target
    std::string reason;
    // The mode expected on the member after an allowed install, compared against the mask 07777 of
    // lstat's mode.
    mode_t mode;
};

// The member as the package lists it, which the refusal names: tar lists a
// folder with a slash at its end.
std::string Listed(const ModeCase& c)
{
    // Worked example: for SetgidFolder the member "share" matches an entry of type 'd', so
    // "share/" is returned; a member with no matching entry is returned unchanged.
    for (const PackageEntry& entry : c.package)
    {
        if (entry.path == c.member)
            return entry.type == 'd' ? entry.path + "/" : entry.path;
    }
    return c.member;
}

// GoogleTest uses this overload to show a parameter by its name instead of its raw bytes in
// failure messages.
void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.name;
}

class InstallerModeTest : public InstallerToolTest, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(InstallerModeTest, RefusedByNameUnlessAllowedAndThenKept)
{
    // One package is used for both installs, so the only difference between refusal and success is
    // the --allow-setuid option.
    MakePackage(mStage, mPackage, GetParam().package);

    const ProcessResult refused = Install(mPackage);
    EXPECT_EQ(1, refused.exitStatus) << refused.out << refused.err;
    // The refusal must name the member in quotes exactly as tar lists it, folders with their
    // trailing slash.
    EXPECT_NE(std::string::npos, refused.err.find("\"" + Listed(GetParam()) + "\"")) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find(GetParam().reason)) << refused.err;
    EXPECT_TRUE(RootIsEmpty());

    const ProcessResult allowed = Install(mPackage, {"--allow-setuid"});
    EXPECT_EQ(0, allowed.exitStatus) << allowed.out << allowed.err;
    struct stat info
    {
    };
    // lstat is used so that a link at the member's path is not followed.
    ASSERT_EQ(0, lstat((mRoot / GetParam().member).c_str(), &info));
    EXPECT_EQ(GetParam().mode, info.st_mode & 07777);
    // Besides the mode, the owner must be uid 0.
    EXPECT_EQ(0u, info.st_uid);
}

// The lambda turns each case's name into the test name, so these names must stay valid GoogleTest
// names.
INSTANTIATE_TEST_SUITE_P(
    Modes, InstallerModeTest,
    ::testing::Values(
        ModeCase{
            "SetuidFile", {{"bin", 'd'}, {"bin/sh", 'f', "#!/bin/sh\n", 04755}}, "bin/sh", "setuid", 04755},
        ModeCase{"SetgidFile", {{"bin", 'd'}, {"bin/tool", 'f', "tool", 02711}}, "bin/tool", "setgid", 02711},
        ModeCase{"SetgidFolder", {{"share", 'd', "", 02775}}, "share", "setgid", 02775},
        ModeCase{"WorldWritableFile",
                 {{"etc", 'd'}, {"etc/conf", 'f', "conf", 0666}},
                 "etc/conf",
                 "world-writable",
                 0666},
        ModeCase{"WorldWritableFolder", {{"spool", 'd', "", 0777}}, "spool", "world-writable", 0777},
        ModeCase{"StickyWorldWritableFolder", {{"tmp", 'd', "", 01777}}, "tmp", "world-writable", 01777},
        ModeCase{"SetuidFileReachedByAHardLink",
                 {{"bin", 'd'}, {"bin/su", 'f', "su", 04750}, {"bin/su2", 'h', "bin/su"}},
                 "bin/su",
                 "setuid",
                 04750}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

} // namespace
