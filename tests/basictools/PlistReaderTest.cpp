/*
 * Writes Info.plist files into a temporary Example.app bundle and reads them with PlistReader. A
 * value is the element right after a matching key in the first dict of the first plist element.
 * The tests pin how GetBundleVersion reduces CFBundleShortVersionString to three or four numbers,
 * and how keys, duplicates, empty values, line breaks and carriage returns are handled. Missing,
 * unparseable, binary or over-deep files leave the reader without a dictionary and give defaults
 * without throwing. XmlElementDepth and ReadXml, the helpers these rely on, are tested on their
 * own.
 */
#include "basictools/PlistReader.h"
#include "basictools/xml_tools.h"

#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace
{

using Norvale::PlistReader;
using testsupport::TempDir;
using testsupport::WriteFile;

// The shape of a real application bundle's Info.plist.
std::string InfoPlist(const std::string& dictBody)
{
    // Puts two keys before the given entries and one after, so every lookup under test has
    // neighbours on both sides and a match must skip unrelated keys.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>CFBundleExecutable</key>\n"
           "\t<string>Example</string>\n"
           "\t<key>CFBundleIdentifier</key>\n"
           "\t<string>com.example.Example</string>\n" +
           dictBody +
           "\t<key>LSMinimumSystemVersion</key>\n"
           "\t<string>10.9</string>\n"
           "</dict>\n"
           "</plist>\n";
}

// Uses the same tab and newline layout as the template, so each entry is a self-contained key and
// string pair that can be concatenated, as FirstOfTwoEqualKeysWins does.
std::string VersionEntry(const std::string& version)
{
    return "\t<key>CFBundleShortVersionString</key>\n\t<string>" + version + "</string>\n";
}

// Example.app/Contents/Info.plist inside a temporary folder.
class BundleLayout : public ::testing::Test
{
protected:
    // Creates Example.app/Contents under the fixture's folder and overwrites the same Info.plist
    // on each call, so one test can write several files in turn; returns the path PlistReader
    // opens.
    std::string WritePlist(const std::string& content)
    {
        const boost::filesystem::path contents = mDir / "Example.app" / "Contents";
        boost::filesystem::create_directories(contents);
        WriteFile(contents / "Info.plist", content);
        return (contents / "Info.plist").string();
    }

    // The folder every case writes under; UnreadablePlist also builds its never-written path from
    // it.
    TempDir mDir;
};

// written is the raw CFBundleShortVersionString; expected is what GetBundleVersion must return,
// with empty meaning the version is refused.
struct VersionCase
{
    const char* written;
    const char* expected;
};

// Quoted so that empty and space-led versions are visible in test names.
void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << '"' << c.written << '"';
}

class BundleVersion : public BundleLayout, public ::testing::WithParamInterface<VersionCase>
{
};

// The raw string must read back unchanged, so any difference in GetBundleVersion comes from
// normalisation alone.
TEST_P(BundleVersion, IsNormalisedToThreeOrFourNumbers)
{
    const PlistReader reader(WritePlist(InfoPlist(VersionEntry(GetParam().written))));
    ASSERT_TRUE(reader.HasDictionary());
    EXPECT_EQ(reader.GetStringProperty("CFBundleShortVersionString", "<none>"), GetParam().written);
    EXPECT_EQ(reader.GetBundleVersion(), GetParam().expected);
}

// From the table: empty components between dots are dropped, leading zeros and spaces are removed,
// and trailing non-digits are cut ("3.4.5b2" gives 3.4.5). Each of the first three components must
// start with a digit and fit, or the result is empty. A bad or overflowing fourth component is
// dropped instead ("1.2.3.x" gives 1.2.3), and anything past four is ignored.
INSTANTIATE_TEST_SUITE_P(
    Values, BundleVersion,
    ::testing::Values(
        VersionCase{"1.2.3", "1.2.3"}, VersionCase{"1.02.3", "1.2.3"}, VersionCase{"2.1", ""},
        VersionCase{"3.4.5b2", "3.4.5"}, VersionCase{"1.2.3.x", "1.2.3"}, VersionCase{"1.2.3.4.5", "1.2.3.4"},
        VersionCase{"1.2.3.04", "1.2.3.4"}, VersionCase{"v1.2.3", ""}, VersionCase{"1.v2.3", ""},
        VersionCase{"1.2.b3", ""}, VersionCase{"1..2.3", "1.2.3"}, VersionCase{".1.2.3.", "1.2.3"},
        VersionCase{"", ""}, VersionCase{"...", ""}, VersionCase{" 1. 2. 3", "1.2.3"},
        VersionCase{"99999999999999999999999.1.2", ""}, VersionCase{"1.2.3.99999999999999999999999", "1.2.3"},
        VersionCase{"10.0.0 (1234)", "10.0.0"}, VersionCase{"-1.2.3", ""}, VersionCase{"1.+2.3", ""},
        VersionCase{"1.2.3.-4", "1.2.3"}, VersionCase{" -1.2.3", ""}));

// GetPropertyNode returns whatever element follows the key, here an integer; GetStringProperty
// accepts only a string element and falls back, and GetBundleVersion does not turn to
// CFBundleVersion although it holds 1.2.3.
TEST_F(BundleLayout, KeyFollowedByAnotherElementGivesTheDefault)
{
    const PlistReader reader(
        WritePlist(InfoPlist("\t<key>CFBundleShortVersionString</key>\n\t<integer>3</integer>\n"
                             "\t<key>CFBundleVersion</key>\n\t<string>1.2.3</string>\n")));
    ASSERT_TRUE(reader.HasDictionary());
    const rapidxml::xml_node<char>* node = reader.GetPropertyNode("CFBundleShortVersionString");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(std::string(node->name()), "integer");
    EXPECT_EQ(reader.GetStringProperty("CFBundleShortVersionString", "fallback"), "fallback");
    EXPECT_EQ(reader.GetBundleVersion(), "");
}

// A key with nothing after it inside the dict has no value node at all, so lookups give null and
// the default.
TEST_F(BundleLayout, KeyAsLastChildHasNoValue)
{
    const PlistReader reader(WritePlist("<plist><dict><key>A</key><string>x</string>"
                                        "<key>CFBundleShortVersionString</key></dict></plist>"));
    ASSERT_TRUE(reader.HasDictionary());
    EXPECT_EQ(reader.GetPropertyNode("CFBundleShortVersionString"), nullptr);
    EXPECT_EQ(reader.GetStringProperty("CFBundleShortVersionString", "d"), "d");
    EXPECT_EQ(reader.GetBundleVersion(), "");
}

// Lookup stops at the first matching key, so the later 2.0.0 is never seen.
TEST_F(BundleLayout, FirstOfTwoEqualKeysWins)
{
    const PlistReader reader(WritePlist(InfoPlist(VersionEntry("1.0.0") + VersionEntry("2.0.0"))));
    EXPECT_EQ(reader.GetBundleVersion(), "1.0.0");
}

// Keys and values are compared after references are expanded, so the numeric reference spells the
// real key and yields 1.2.3. A different case or a trailing space makes a different key, and the
// escaped spelling of A&B no longer matches it.
TEST_F(BundleLayout, KeysAreComparedExactlyAfterEntityExpansion)
{
    const PlistReader reader(
        WritePlist(InfoPlist("\t<key>cfbundleshortversionstring</key><string>9.9.9</string>\n"
                             "\t<key>CFBundleShortVersionString </key><string>8.8.8</string>\n"
                             "\t<key>CFBundleShort&#86;ersionString</key><string>1.&#50;.3</string>\n"
                             "\t<key>A&amp;B</key><string>&lt;x&gt;</string>\n")));
    EXPECT_EQ(reader.GetBundleVersion(), "1.2.3");
    EXPECT_EQ(reader.GetStringProperty("A&B", ""), "<x>");
    EXPECT_EQ(reader.GetStringProperty("A&amp;B", "none"), "none");
    EXPECT_EQ(reader.GetStringProperty("CFBundleShortVersionString ", ""), "8.8.8");
}

// Both the self-closing and the open-close forms count as a present empty string; only a missing
// key gives the default.
TEST_F(BundleLayout, EmptyStringElementIsAValueNotTheDefault)
{
    const PlistReader reader(
        WritePlist(InfoPlist("\t<key>Empty</key><string/>\n\t<key>Empty2</key><string></string>\n")));
    EXPECT_EQ(reader.GetStringProperty("Empty", "default"), "");
    EXPECT_EQ(reader.GetStringProperty("Empty2", "default"), "");
    EXPECT_EQ(reader.GetStringProperty("Missing", "default"), "default");
}

// Spreading the markup over lines changes nothing for key lookup or the version, but line feeds
// inside a value are removed, so the two Notes lines join without a separator and equal the
// one-line file.
TEST_F(BundleLayout, LineLayoutDoesNotMatterButLineBreaksInsideValuesAreLost)
{
    const std::string oneLine = "<plist><dict><key>CFBundleShortVersionString</key><string>4.5.6</string>"
                                "<key>Notes</key><string>first linesecond line</string></dict></plist>";
    const std::string manyLines = "<plist>\n<dict>\n<key>\nCFBundleShortVersionString</key>\n"
                                  "<string>4.5\n.6</string>\n<key>Notes</key>\n"
                                  "<string>first line\nsecond line</string>\n</dict>\n</plist>\n";
    const PlistReader single(WritePlist(oneLine));
    // Values are taken from the first reader before WritePlist overwrites the same file for the
    // second.
    const std::string singleVersion = single.GetBundleVersion();
    const std::string singleNotes = single.GetStringProperty("Notes", "");

    const PlistReader multi(WritePlist(manyLines));
    EXPECT_EQ(singleVersion, "4.5.6");
    EXPECT_EQ(multi.GetBundleVersion(), singleVersion);
    EXPECT_EQ(multi.GetStringProperty("Notes", ""), singleNotes);
}

// Only line feeds are removed: each CR-LF leaves its carriage return, so Notes reads a, CR, b.
TEST_F(BundleLayout, CarriageReturnsStay)
{
    const PlistReader reader(WritePlist(
        "<plist>\r\n<dict>\r\n<key>Notes</key>\r\n<string>a\r\nb</string>\r\n</dict>\r\n</plist>\r\n"));
    ASSERT_TRUE(reader.HasDictionary());
    EXPECT_EQ(reader.GetStringProperty("Notes", ""), "a\rb");
}

// Only the first plist element and the first dict directly inside it are searched. An earlier
// non-plist root, a preceding array, a second dict and a second plist are all ignored, so L in the
// second dict is absent.
TEST_F(BundleLayout, OnlyTheFirstPlistAndTheFirstDictCount)
{
    {
        const PlistReader reader(
            WritePlist("<other><dict><key>K</key><string>0</string></dict></other>"
                       "<plist><array/><dict><key>K</key><string>1</string></dict>"
                       "<dict><key>K</key><string>2</string><key>L</key><string>x</string>"
                       "</dict></plist>"
                       "<plist><dict><key>K</key><string>3</string></dict></plist>"));
        ASSERT_TRUE(reader.HasDictionary());
        EXPECT_EQ(reader.GetStringProperty("K", ""), "1");
        EXPECT_EQ(reader.GetStringProperty("L", "absent"), "absent");
    }
    {
        // A nested dictionary is not the top-level one.
        const PlistReader reader(
            WritePlist("<plist><array><dict><key>K</key><string>1</string></dict></array></plist>"));
        // A dict inside an array is not a direct child of plist, so there is no dictionary at all.
        EXPECT_FALSE(reader.HasDictionary());
        EXPECT_EQ(reader.GetStringProperty("K", "d"), "d");
    }
    {
        // Names are compared whole and with their case.
        const PlistReader reader(
            WritePlist("<Plist><dict/></Plist><plists><dict/></plists><plist><dicts/><DICT/></plist>"));
        // Element names must be plist and dict exactly, so none of these variants yields a
        // dictionary.
        EXPECT_FALSE(reader.HasDictionary());
    }
}

// When missing is set, Info.plist is never written, so the reader is given a path that does not
// exist.
struct UnreadableCase
{
    const char* name;
    std::string content; // written to Info.plist unless `missing`
    bool missing;
};

void PrintTo(const UnreadableCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnreadablePlist : public BundleLayout, public ::testing::WithParamInterface<UnreadableCase>
{
};

// Construction must not throw, even for the empty and malformed files that make ReadXml throw, and
// every accessor then reports absence.
TEST_P(UnreadablePlist, GivesDefaultsWithoutThrowing)
{
    const UnreadableCase& c = GetParam();
    std::string path = (mDir / "Example.app" / "Contents" / "Info.plist").string();
    if (!c.missing)
        path = WritePlist(c.content);

    // Held in a pointer so construction can run inside ASSERT_NO_THROW and the reader can still be
    // used afterwards.
    std::unique_ptr<PlistReader> reader;
    ASSERT_NO_THROW(reader.reset(new PlistReader(path)));
    EXPECT_FALSE(reader->HasDictionary());
    EXPECT_EQ(reader->GetPropertyNode("CFBundleShortVersionString"), nullptr);
    EXPECT_EQ(reader->GetStringProperty("CFBundleShortVersionString", "dflt"), "dflt");
    EXPECT_EQ(reader->GetBundleVersion(), "");
}

// A binary property list (as written by macOS) holding
// CFBundleShortVersionString 1.2.3.
const unsigned char kBinaryPlistBytes[] = {
    0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd1, 0x01, 0x02, 0x5f, 0x10, 0x1a, 0x43, 0x46, 0x42,
    0x75, 0x6e, 0x64, 0x6c, 0x65, 0x53, 0x68, 0x6f, 0x72, 0x74, 0x56, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e,
    0x53, 0x74, 0x72, 0x69, 0x6e, 0x67, 0x55, 0x31, 0x2e, 0x32, 0x2e, 0x33, 0x08, 0x0b, 0x28, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2e};
// Sized from the array, so embedded zero bytes are kept rather than ending the string.
const std::string kBinaryPlist(reinterpret_cast<const char*>(kBinaryPlistBytes), sizeof(kBinaryPlistBytes));

// The last argument names each instance after its case instead of an index. Truncated keeps the
// first 300 characters of a complete file, which stops partway through its entries before any
// closing tags.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadablePlist,
    ::testing::Values(
        UnreadableCase{"Missing", "", true}, UnreadableCase{"Empty", "", false},
        UnreadableCase{"Binary", kBinaryPlist, false},
        UnreadableCase{"NotXml", "CFBundleShortVersionString = 1.2.3;\n", false},
        UnreadableCase{"Truncated", InfoPlist(VersionEntry("1.2.3")).substr(0, 300), false},
        UnreadableCase{"UnclosedElement", "<plist><dict><key>K</key><string>1.2.3</string>", false},
        UnreadableCase{"NoPlist", "<dict><key>CFBundleShortVersionString</key><string>1.2.3</string></dict>",
                       false},
        UnreadableCase{"NoDict", "<plist><array><string>1.2.3</string></array></plist>", false},
        UnreadableCase{"NewlinesOnly", "\n\n\n", false}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

// bound is the exact depth XmlElementDepth must report for xml.
struct DepthCase
{
    const char* xml;
    std::size_t bound;
};

void PrintTo(const DepthCase& c, std::ostream* os)
{
    *os << c.xml;
}

class XmlDepth : public ::testing::TestWithParam<DepthCase>
{
};

// Counted shallower than the parser nests, a file could still exhaust the stack.
TEST_P(XmlDepth, CountsWhatTheParserNests)
{
    // Compared exactly: a count that differs either way from the parser's nesting fails.
    EXPECT_EQ(Norvale::XmlElementDepth(GetParam().xml), GetParam().bound) << GetParam().xml;
}

// Siblings add no depth, so <a/><b/><c/> is 1, and the plist sample reaches 3 through plist, dict
// and key or string. A start tag whose attribute runs straight into another name gives 0, and
// unterminated markup counts only the elements opened before it.
INSTANTIATE_TEST_SUITE_P(
    Markup, XmlDepth,
    ::testing::Values(DepthCase{"", 0}, DepthCase{"no markup", 0}, DepthCase{"<a/>", 1},
                      DepthCase{"<a><b/></a>", 2}, DepthCase{"<a/><b/><c/>", 1},
                      DepthCase{"<plist><dict><key>k</key><string>v</string></dict></plist>", 3},
                      // "</" and "/>" inside what the parser skips end nothing.
                      DepthCase{"<a><!--</a>--><b><c/></b></a>", 3},
                      DepthCase{"<a><![CDATA[</a>]]><b/></a>", 2}, DepthCase{"<a><?pi </a> ?><b/></a>", 2},
                      DepthCase{"<?xml version='1.0'?><a><b/></a>", 2},
                      DepthCase{"<!DOCTYPE a [<!ENTITY e '</a>'>]><a><b/></a>", 2},
                      DepthCase{"<a t='/>' u=\"</a>\"><b/></a>", 2},
                      // Only a real DOCTYPE has a bracketed part; any other
                      // declaration ends at its first '>'.
                      DepthCase{"<a><!X [>]<b><c/></b></a>", 3},
                      // Quotes belong to names as much as any other character.
                      DepthCase{"<a\"><b><c/></b></a\">", 3}, DepthCase{"<a b=\"x\"c><d><e/></d></a>", 0},
                      // Unterminated: the parser stops there.
                      DepthCase{"<a><b><!-- <c><d><e>", 2}));

// 200000 unclosed arrays are far past the limit, so the whole file is refused: even K, which comes
// before the nesting, falls back to the default.
TEST_F(BundleLayout, DeepNestingIsRefusedWithoutExhaustingTheStack)
{
    std::string deep = "<plist><dict><key>K</key><string>v</string><key>CFBundleShortVersionString</key>";
    for (int i = 0; i < 200000; ++i)
        deep += "<array>";
    deep += "</dict></plist>";
    const PlistReader reader(WritePlist(deep));
    EXPECT_FALSE(reader.HasDictionary());
    EXPECT_EQ(reader.GetStringProperty("K", "d"), "d");

    std::string atLimit = "<plist><dict><key>Deep</key>";
    // plist, dict and the innermost string add three levels, so nested arrays plus 3 is exactly
    // kMaxXmlElementDepth, and a file at that depth is still read.
    const std::size_t nested = Norvale::kMaxXmlElementDepth - 3;
    for (std::size_t i = 0; i < nested; ++i)
        atLimit += "<array>";
    atLimit += "<string/>";
    for (std::size_t i = 0; i < nested; ++i)
        atLimit += "</array>";
    atLimit += VersionEntry("6.5.4") + "</dict></plist>";
    const PlistReader deepButAllowed(WritePlist(atLimit));
    EXPECT_TRUE(deepButAllowed.HasDictionary());
    EXPECT_EQ(deepButAllowed.GetBundleVersion(), "6.5.4");
}

// Line feeds are dropped before parsing while carriage returns stay, so b's value reads onetwo.
// The parse is in place, so node text points into text, which must outlive the document.
TEST(ReadXml, JoinsLinesAndParsesInPlace)
{
    TempDir dir;
    WriteFile(dir / "a.xml", "<a>\n<b>one\ntwo</b>\r\n</a>\n");
    auto document = std::make_unique<rapidxml::xml_document<char>>();
    std::string text;
    ASSERT_TRUE(Norvale::ReadXml((dir / "a.xml").string(), document, text));
    const rapidxml::xml_node<char>* b =
        document->first_node("a") ? document->first_node("a")->first_node("b") : nullptr;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b->value()), "onetwo");
    // The node's text lives inside the caller's buffer.
    EXPECT_GE(b->value(), text.data());
    EXPECT_LT(b->value(), text.data() + text.size());
}

// Each failure is reported differently: a missing file returns false, an empty one throws
// std::out_of_range, and malformed XML throws rapidxml::parse_error, so callers must both test the
// result and catch.
TEST(ReadXml, ReportsEachFailureItsOwnWay)
{
    TempDir dir;
    auto document = std::make_unique<rapidxml::xml_document<char>>();
    std::string text;
    EXPECT_FALSE(Norvale::ReadXml((dir / "missing.xml").string(), document, text));

    WriteFile(dir / "empty.xml", "");
    EXPECT_THROW(Norvale::ReadXml((dir / "empty.xml").string(), document, text), std::out_of_range);

    WriteFile(dir / "bad.xml", "<a><b></a>");
    // Buffer and document are reset so the next read starts from an empty state.
    text.clear();
    document = std::make_unique<rapidxml::xml_document<char>>();
    EXPECT_THROW(Norvale::ReadXml((dir / "bad.xml").string(), document, text), rapidxml::parse_error);
}

} // namespace
