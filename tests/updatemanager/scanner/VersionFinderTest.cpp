/*
 * Tests the version finders. FileVersionFinder expands a leading location token and reads the
 * short version string from an item's Contents/Info.plist. RegKeyVersionFinder never reports
 * anything. VersionFinderSet asks its finders in order. Each Get takes a version string and a
 * present flag by reference and returns whether a version was found. The tests start both with
 * known values so they can see what a call overwrites.
 */
#include "updatemanager/src/scanner/VersionFinder.h"

#include "tests/updatemanager/scanner/MachineLayout.h"

#include <memory>
#include <vector>

namespace
{

using Norvale::UpdateManager::FileVersionFinder;
using Norvale::UpdateManager::RegKeyVersionFinder;
using Norvale::UpdateManager::VersionFinder;
using Norvale::UpdateManager::VersionFinderSet;
using scannertest::MachineLayout;
using scannertest::ScopedHome;

// One row of the token table: an input path and its expected expansion.
struct TokenCase
{
    const char* path;
    const char* expected;
};

// Lets gtest print the path when naming a failing case.
void PrintTo(const TokenCase& c, std::ostream* os)
{
    *os << c.path;
}

class KnownLocation : public ::testing::TestWithParam<TokenCase>
{
};

TEST_P(KnownLocation, LeadingTokenIsExpandedOnce)
{
    // HOME is fixed so that the <user> expansions in the table are predictable.
    const ScopedHome home("/Users/someone");
    EXPECT_EQ(FileVersionFinder::ReplaceKnownLocation(GetParam().path), GetParam().expected);
}

// Only an exact lowercase token at the very start is expanded, and only once. <pf86> and <pf64>
// are removed, <data> becomes "/Library/" and <user> becomes HOME plus "/". So "<data><data>x"
// gives "/Library/<data>x". Everything else passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Tokens, KnownLocation,
    ::testing::Values(TokenCase{"<pf86>Applications/Example.app", "Applications/Example.app"},
                      TokenCase{"<pf64>/Applications/Example.app", "/Applications/Example.app"},
                      TokenCase{"<data>Example/Example.app", "/Library/Example/Example.app"},
                      TokenCase{"<user>Applications/Example.app", "/Users/someone/Applications/Example.app"},
                      TokenCase{"<data>", "/Library/"}, TokenCase{"<data><data>x", "/Library/<data>x"},
                      TokenCase{"<data>a>b", "/Library/a>b"},
                      // Not a known token: unchanged.
                      TokenCase{"<USER>Applications/Example.app", "<USER>Applications/Example.app"},
                      TokenCase{"<Data>x", "<Data>x"}, TokenCase{"<home>x", "<home>x"},
                      TokenCase{"<data x", "<data x"}, TokenCase{"<>x", "<>x"},
                      TokenCase{"< data>x", "< data>x"},
                      TokenCase{"/Applications/<data>x", "/Applications/<data>x"},
                      TokenCase{" <data>x", " <data>x"}, TokenCase{"", ""},
                      // A "~" without a token is not the home folder.
                      TokenCase{"~/Applications/Example.app", "~/Applications/Example.app"}));

TEST(KnownLocationWithoutHome, UserTokenKeepsTheTilde)
{
    // With HOME unset, <user> becomes "~/", while <data> is unaffected.
    const ScopedHome home(nullptr);
    EXPECT_EQ(FileVersionFinder::ReplaceKnownLocation("<user>Applications/Example.app"),
              "~/Applications/Example.app");
    EXPECT_EQ(FileVersionFinder::ReplaceKnownLocation("<data>x"), "/Library/x");
}

class FileFinder : public MachineLayout
{
protected:
    // What one Get call left behind: the return value, the present flag and the version text.
    struct Answer
    {
        bool found;
        bool present;
        std::string version;
    };

    static Answer Ask(const VersionFinder& finder, const std::string& initial = "caller's text")
    {
        // The version starts as a marker and present starts as true, so the test can tell which
        // values the finder overwrote.
        Answer answer{false, true, initial};
        answer.found = finder.Get(answer.version, answer.present);
        return answer;
    }
};

TEST_F(FileFinder, UserTokenReadsTheBundleUnderHomeAtConstruction)
{
    Bundle("home/Applications/Example.app", "2.5.1");
    std::unique_ptr<FileVersionFinder> finder;
    {
        const ScopedHome home((mRoot / "home").string().c_str());
        // The finder is built inside the HOME scope, and its path is fixed before HOME is
        // restored.
        finder = std::make_unique<FileVersionFinder>("<user>Applications/Example.app");
    }
    // Expanded when built: a later change of HOME does not move the item.
    EXPECT_EQ(finder->GetPath(), (mRoot / "home").string() + "/Applications/Example.app");
    const Answer answer = Ask(*finder);
    EXPECT_TRUE(answer.found);
    EXPECT_TRUE(answer.present);
    EXPECT_EQ(answer.version, "2.5.1");

    // With HOME unset, the path keeps a literal "~" that is never expanded, so the item is absent
    // and the version is left untouched.
    const ScopedHome unset(nullptr);
    const FileVersionFinder withoutHome("<user>Applications/Example.app");
    EXPECT_EQ(withoutHome.GetPath(), "~/Applications/Example.app");
    const Answer none = Ask(withoutHome);
    EXPECT_FALSE(none.found);
    EXPECT_FALSE(none.present);
    EXPECT_EQ(none.version, "caller's text");
}

TEST_F(FileFinder, BundleVersionIsFoundAndLogged)
{
    const std::string bundle = Bundle("Applications/Example.app", "2.5.1");
    testsupport::StdoutCapture capture;
    const Answer answer = Ask(FileVersionFinder(bundle));
    const std::string out = capture.Stop();

    EXPECT_TRUE(answer.found);
    EXPECT_TRUE(answer.present);
    EXPECT_EQ(answer.version, "2.5.1");
    // A successful lookup writes this exact debug line, with the version and the item path.
    EXPECT_NE(out.find("| debug  | FileVersion: Found version 2.5.1 for item " + bundle + "\n"),
              std::string::npos)
        << out;
}

// Shapes an item can take on disk when it holds no usable version.
enum class Kind
{
    PlainFile,
    FolderWithoutContents,
    BinaryPlist,
    EmptyPlist,
    PlistWithoutVersion,
    TwoPieceVersion,
    Missing,
    DanglingLink,
    NameTooLong,
    UnderAPlainFile
};

struct ItemCase
{
    const char* name;
    Kind kind;
    bool present;
    const char* version; // what the caller's text becomes
};

void PrintTo(const ItemCase& c, std::ostream* os)
{
    *os << c.name;
}

class ItemKinds : public FileFinder, public ::testing::WithParamInterface<ItemCase>
{
protected:
    // Returns the path given to the finder. For Missing, NameTooLong and the folder or link kinds,
    // Missing only builds the path string after any setup.
    std::string Make(Kind kind)
    {
        switch (kind)
        {
        case Kind::PlainFile:
            return PlainFile("Example.app");
        case Kind::FolderWithoutContents:
            boost::filesystem::create_directories(mRoot / "Example.app");
            return Missing("Example.app");
        case Kind::BinaryPlist:
            // The length of 11 makes the string take the literal's bytes by count.
            return BundleWithPlist("Example.app", std::string("bplist00\xd1\x01\x02", 11));
        case Kind::EmptyPlist:
            return BundleWithPlist("Example.app", "");
        case Kind::PlistWithoutVersion:
            return BundleWithoutVersion("Example.app");
        case Kind::TwoPieceVersion:
            return Bundle("Example.app", "2.1");
        case Kind::Missing:
            return Missing("Example.app");
        case Kind::DanglingLink:
            boost::filesystem::create_symlink(mRoot / "nowhere", mRoot / "Example.app");
            return Missing("Example.app");
        case Kind::NameTooLong:
            // A path component of 300 characters.
            return Missing(std::string(300, 'x') + "/Example.app");
        case Kind::UnderAPlainFile:
            // The path runs through a regular file, so a component that should be a folder is not
            // one.
            return PlainFile("file") + "/Example.app";
        }
        // Only reached for a value outside the enum.
        return std::string();
    }
};

TEST_P(ItemKinds, WithoutAVersionNothingIsFound)
{
    const ItemCase& c = GetParam();
    const std::string path = Make(c.kind);
    testsupport::StdoutCapture capture;
    const Answer answer = Ask(FileVersionFinder(path));
    const std::string out = capture.Stop();

    EXPECT_FALSE(answer.found);
    EXPECT_EQ(answer.present, c.present);
    EXPECT_EQ(answer.version, c.version);
    // Failed lookups write no FileVersion debug line.
    EXPECT_EQ(out.find("FileVersion:"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Items, ItemKinds,
    ::testing::Values(
        // There but no bundle, or no readable XML property list: seen, version untouched.
        ItemCase{"PlainFile", Kind::PlainFile, true, "caller's text"},
        ItemCase{"FolderWithoutContents", Kind::FolderWithoutContents, true, "caller's text"},
        ItemCase{"BinaryPlist", Kind::BinaryPlist, true, "caller's text"},
        ItemCase{"EmptyPlist", Kind::EmptyPlist, true, "caller's text"},
        // A readable dictionary without a usable version: seen, version untouched.
        ItemCase{"PlistWithoutVersion", Kind::PlistWithoutVersion, true, "caller's text"},
        ItemCase{"TwoPieceVersion", Kind::TwoPieceVersion, true, "caller's text"},
        ItemCase{"Missing", Kind::Missing, false, "caller's text"},
        ItemCase{"DanglingLink", Kind::DanglingLink, false, "caller's text"},
        // The status query itself fails (not "not found"): absent as well.
        ItemCase{"NameTooLong", Kind::NameTooLong, false, "caller's text"},
        ItemCase{"UnderAPlainFile", Kind::UnderAPlainFile, false, "caller's text"}),
    [](const ::testing::TestParamInfo<ItemCase>& info) { return std::string(info.param.name); });

TEST_F(FileFinder, SymbolicLinkToABundleIsFollowed)
{
    Bundle("Real.app", "7.0.1.3");
    boost::filesystem::create_symlink(mRoot / "Real.app", mRoot / "Example.app");
    // The path is the link itself, and Get follows it to the real bundle.
    const Answer answer = Ask(FileVersionFinder(Missing("Example.app")));
    EXPECT_TRUE(answer.found);
    EXPECT_TRUE(answer.present);
    EXPECT_EQ(answer.version, "7.0.1.3");
}

TEST(RegKeyFinder, NeverSeesAnything)
{
    // Whatever key it is given, Get returns false, clears present and leaves the version as it
    // was.
    const RegKeyVersionFinder finder(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Example", L"Version", L"");
    std::string version = "caller's text";
    bool present = true;
    EXPECT_FALSE(finder.Get(version, present));
    EXPECT_FALSE(present);
    EXPECT_EQ(version, "caller's text");
}

// One item of a set, described in a table.
enum class Item
{
    Missing,
    PlainFile,
    NoVersion,
    Version100,
    Version200,
    RegKey
};

struct SetCase
{
    const char* name;
    std::vector<Item> items;
    bool found;
    bool present;
    const char* version;
};

void PrintTo(const SetCase& c, std::ostream* os)
{
    *os << c.name;
}

class FinderSet : public FileFinder, public ::testing::WithParamInterface<SetCase>
{
protected:
    // The index makes every item name unique: item0.app, item1.app and so on.
    std::unique_ptr<VersionFinder> Make(Item item, int index)
    {
        const std::string name = "item" + std::to_string(index) + ".app";
        switch (item)
        {
        case Item::Missing:
            return std::make_unique<FileVersionFinder>(Missing(name));
        case Item::PlainFile:
            return std::make_unique<FileVersionFinder>(PlainFile(name));
        case Item::NoVersion:
            return std::make_unique<FileVersionFinder>(BundleWithoutVersion(name));
        case Item::Version100:
            return std::make_unique<FileVersionFinder>(Bundle(name, "1.0.0"));
        case Item::Version200:
            return std::make_unique<FileVersionFinder>(Bundle(name, "2.0.0"));
        case Item::RegKey:
            // A registry item creates nothing on disk.
            return std::make_unique<RegKeyVersionFinder>(L"key", L"value", L"");
        }
        return nullptr;
    }
};

TEST_P(FinderSet, GivesTheFirstVersionOrTellsWhyNot)
{
    const SetCase& c = GetParam();
    VersionFinderSet set;
    int index = 0;
    for (Item item : c.items)
        set.Add(Make(item, index++));
    // Size counts every added finder, including those that will find nothing.
    EXPECT_EQ(set.Size(), c.items.size());

    testsupport::StdoutCapture capture;
    const Answer answer = Ask(set);
    const std::string out = capture.Stop();

    EXPECT_EQ(answer.found, c.found);
    EXPECT_EQ(answer.present, c.present);
    EXPECT_EQ(answer.version, c.version);
    const bool loggedNone =
        out.find("| debug  | VersionFinderSet: Didn't find any version number.\n") != std::string::npos;
    // The "Didn't find" line is logged exactly when no finder returns a version.
    EXPECT_EQ(loggedNone, !c.found) << out;
}

// Unlike a single finder, the set always writes a version. It writes "not_installed" with present
// false when nothing exists, and "unknown" when something exists without a version. Otherwise the
// first version found in order wins, even when items before it exist without one.
INSTANTIATE_TEST_SUITE_P(
    Sets, FinderSet,
    ::testing::Values(
        SetCase{"Empty", {}, false, false, "not_installed"},
        SetCase{"RegKeyAlone", {Item::RegKey}, false, false, "not_installed"},
        SetCase{"MissingOnly", {Item::Missing, Item::Missing}, false, false, "not_installed"},
        SetCase{"PlainFileAlone", {Item::PlainFile}, false, true, "unknown"},
        SetCase{"MissingThenBundle", {Item::Missing, Item::Version100}, true, true, "1.0.0"},
        SetCase{"FirstVersionWins", {Item::Version100, Item::Version200}, true, true, "1.0.0"},
        SetCase{"NoVersionThenMissing", {Item::NoVersion, Item::Missing}, false, true, "unknown"},
        SetCase{"NoVersionThenPlainFile", {Item::NoVersion, Item::PlainFile}, false, true, "unknown"},
        SetCase{"NoVersionThenBundle", {Item::NoVersion, Item::Version200}, true, true, "2.0.0"},
        SetCase{
            "PlainFileRegKeyMissing", {Item::PlainFile, Item::RegKey, Item::Missing}, false, true, "unknown"},
        SetCase{"RegKeyThenBundle", {Item::RegKey, Item::Version200}, true, true, "2.0.0"}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

} // namespace
