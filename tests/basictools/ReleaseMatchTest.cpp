// Whether a signature's trusted comment names the release expected: one table
// of comments against what the updater, the helper and publish expect, with
// the differences found and the line that says the first of them.

#include "basictools/signature/ReleaseMatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Norvale::Signing;

namespace
{

// A minisign-style trusted comment that carries the release fields; "hashed" is an item with a
// name and no value. Several cases below append a field to it, so it must stay one item per tab
// with no trailing tab.
const char kSigned[] = "timestamp:1700000000\tfile:Product.dmg\thashed\tsku:DEMO\tversion:2.0.0";

// What the updater expects of the full image DEMO 2.0.0 (every field compared).
ExpectedRelease FullImage()
{
    // compared and unknown keep their defaults here. The EveryDifferenceInTheOrderOfTheFields case
    // shows that these defaults compare all four fields. Leaving from empty means a full image is
    // expected, so any from: in the signature is a difference.
    ExpectedRelease expected;
    expected.sku = "DEMO";
    expected.version = "2.0.0";
    expected.file = "Product.dmg";
    return expected;
}

// ... of its delta for the users of 1.0.0.
ExpectedRelease DeltaFrom100()
{
    // Built on FullImage, so a delta expectation differs from the full one only in file and from.
    // A non-empty from is what turns the expectation into a delta's.
    ExpectedRelease expected = FullImage();
    expected.file = "Product-2.0.0-from-1.0.0.dmg";
    expected.from = "1.0.0";
    return expected;
}

// What the helper expects of a package: its product and its file name; the
// version and whether it is a delta only the signature tells.
ExpectedRelease Package()
{
    ExpectedRelease expected;
    expected.sku = "DEMO";
    expected.file = "Product.pkg";
    // Only sku and file are checked against set values. version and from are left blank because
    // their values are not compared.
    expected.compared = kSkuField | kFileField;
    // An unknown field takes the signature's value as long as it has one. version must then be
    // present and non-empty. from may be absent, but if it is given it must name a version (see
    // the AnUnknown... cases).
    expected.unknown = kVersionField | kFromField;
    return expected;
}

// What a reply's signature must say: the product and the version only.
ExpectedRelease Reply()
{
    ExpectedRelease expected;
    expected.sku = "DEMO";
    expected.version = "2.0.0";
    // Only sku and version are compared. A reply's file:latest, an empty from: or an expires: item
    // are never looked at (FieldsNotComparedAreNotLookedAt).
    expected.compared = kSkuField | kVersionField;
    return expected;
}

// One row of the table, built by aggregate initialisation. The order of the members is the order
// of the values in each Case{...} below, and rows that omit readable get true.
struct Case
{
    const char* name;
    std::string comment;
    ExpectedRelease expected;
    // The fields that differ, in the order sku, version, file, from; empty
    // when the comment matches.
    std::vector<std::string> differing;
    // ReleaseMatch::problem: empty when it matches.
    std::string problem;
    // Set to false only for a comment that cannot be read as fields. The test then expects matches
    // to be false and no differences.
    bool readable = true;
};

class ReleaseMatchTable : public ::testing::TestWithParam<Case>
{
};

// Checks four things for each row: readability, the overall verdict, the names of every differing
// field in order, and the single problem line.
TEST_P(ReleaseMatchTable, FindsEveryDifferenceAndSaysTheFirst)
{
    const Case& c = GetParam();
    const ReleaseMatch match = MatchRelease(c.comment, c.expected);
    EXPECT_EQ(match.readable, c.readable) << match.problem;
    // The expected verdict is derived rather than stored. A row matches exactly when it is
    // readable and lists no differing field, so the table cannot contradict itself.
    EXPECT_EQ(match.matches, c.readable && c.differing.empty());
    std::vector<std::string> differing;
    for (const FieldDifference& difference : match.differences)
    {
        differing.push_back(difference.name);
        // Compares addresses, not values. DifferenceIn must hand back a pointer into
        // match.differences itself, and must find each difference by its field.
        EXPECT_EQ(match.DifferenceIn(difference.field), &difference);
    }
    // The names must come out in the fixed order sku, version, file, from. For example,
    // EveryDifferenceInTheOrderOfTheFields gives its items as file, sku, from, yet expects sku
    // first.
    EXPECT_EQ(differing, c.differing);
    // problem describes only the first difference in that order, so a comment wrong in sku and in
    // file reports only the sku.
    EXPECT_EQ(match.problem, c.problem);
}

// Each row's name becomes the test's name through the last argument, so names must be unique and
// made only of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseMatchTable,
    ::testing::Values(
        Case{"AllFieldsMatch", kSigned, FullImage(), {}, ""},
        Case{"ADeltasFieldsMatch",
             "file:Product-2.0.0-from-1.0.0.dmg\tsku:DEMO\tversion:2.0.0\tfrom:1.0.0",
             DeltaFrom100(),
             {},
             ""},
        Case{"AnotherProduct",
             "file:Product.dmg\tsku:OTHER\tversion:2.0.0",
             FullImage(),
             {"sku"},
             "it is signed for sku:OTHER, not sku:DEMO"},
        Case{"AnotherVersion",
             "file:Product.dmg\tsku:DEMO\tversion:1.0.0",
             FullImage(),
             {"version"},
             "it is signed for version:1.0.0, not version:2.0.0"},
        Case{"AnotherFile",
             "file:Other.dmg\tsku:DEMO\tversion:2.0.0",
             FullImage(),
             {"file"},
             "it is signed for file:Other.dmg, not file:Product.dmg"},
        Case{"NoProduct",
             "file:Product.dmg\tversion:2.0.0",
             FullImage(),
             {"sku"},
             "it is signed for sku:(none), not sku:DEMO"},
        Case{"NoVersion",
             "file:Product.dmg\tsku:DEMO",
             FullImage(),
             {"version"},
             "it is signed for version:(none), not version:2.0.0"},
        Case{"NoFile",
             "timestamp:1700000000\tsku:DEMO\tversion:2.0.0",
             FullImage(),
             {"file"},
             "it is signed for file:(none), not file:Product.dmg"},
        Case{"AProductWithoutAValue",
             "file:Product.dmg\tsku:\tversion:2.0.0",
             FullImage(),
             {"sku"},
             "it is signed for sku:(none), not sku:DEMO"},
        Case{"AnExpectedValueThatIsEmptyMatchesNothing",
             "file:Product.dmg\tsku:DEMO\tversion:",
             []
             {
                 // An expected version of "" matches no signed value, not even an empty version:.
                 // The problem then ends in "not version:" with nothing after it.
                 ExpectedRelease expected = FullImage();
                 expected.version.clear();
                 return expected;
             }(),
             {"version"},
             "it is signed for version:(none), not version:"},
        Case{"ADeltasSignatureWhereAFullOneIsExpected",
             std::string(kSigned) + "\tfrom:1.0.0",
             FullImage(),
             {"from"},
             "it is a delta's signature (from:1.0.0)"},
        Case{"AnEmptyFromWhereAFullOneIsExpected",
             std::string(kSigned) + "\tfrom:",
             FullImage(),
             {"from"},
             "it is a delta's signature (from:)"},
        Case{"AFullSignatureWhereADeltasIsExpected",
             "file:Product-2.0.0-from-1.0.0.dmg\tsku:DEMO\tversion:2.0.0",
             DeltaFrom100(),
             {"from"},
             "it is signed for from:(none), not from:1.0.0"},
        Case{"ADeltaFromAnotherVersion",
             "file:Product-2.0.0-from-1.0.0.dmg\tsku:DEMO\tversion:2.0.0\tfrom:0.9.0",
             DeltaFrom100(),
             {"from"},
             "it is signed for from:0.9.0, not from:1.0.0"},
        Case{"ADeltaFromNoVersion",
             "file:Product-2.0.0-from-1.0.0.dmg\tsku:DEMO\tversion:2.0.0\tfrom:",
             DeltaFrom100(),
             {"from"},
             "it is signed for from:(none), not from:1.0.0"},
        Case{"ExtraUnknownFieldsMeanNothing",
             std::string(kSigned) + "\texpires:1700086400\tcolour:blue\tsigned by the release job",
             FullImage(),
             {},
             ""},
        Case{"EveryDifferenceInTheOrderOfTheFields",
             "file:Other.dmg\tsku:OTHER\tfrom:1.0.0",
             FullImage(),
             {"sku", "version", "file", "from"},
             "it is signed for sku:OTHER, not sku:DEMO"},
        Case{"FieldsNotComparedAreNotLookedAt",
             "file:latest\tsku:DEMO\tversion:2.0.0\tfrom:\texpires:1700086400",
             Reply(),
             {},
             ""},
        Case{"AReplyForAnotherVersion",
             "file:latest\tsku:DEMO\tversion:1.0.0\texpires:1700086400",
             Reply(),
             {"version"},
             "it is signed for version:1.0.0, not version:2.0.0"},
        Case{"AnUnknownVersionIsTakenAsSigned", "file:Product.pkg\tsku:DEMO\tversion:7.1", Package(), {}, ""},
        Case{"AnUnknownFromMayBeMissingOrNameAVersion",
             "file:Product.pkg\tsku:DEMO\tversion:7.1\tfrom:7.0",
             Package(),
             {},
             ""},
        Case{"AnUnknownVersionMustBeGiven",
             "file:Product.pkg\tsku:DEMO",
             Package(),
             {"version"},
             "it gives no value for version:"},
        Case{"AnUnknownVersionMustHaveAValue",
             "file:Product.pkg\tsku:DEMO\tversion:",
             Package(),
             {"version"},
             "it gives no value for version:"},
        Case{"AnUnknownFromGivenMustNameAVersion",
             "file:Product.pkg\tsku:DEMO\tversion:7.1\tfrom:",
             Package(),
             {"from"},
             "it gives no value for from:"},
        Case{"APackageRenamed",
             "file:Product-3.0.pkg\tsku:DEMO\tversion:3.0",
             Package(),
             {"file"},
             "it is signed for file:Product-3.0.pkg, not file:Product.pkg"},
        Case{"ACommentNotMadeOfFields",
             "sku:DEMO\tversion:2.0.0\tsku:OTHER",
             FullImage(),
             {},
             "the trusted comment names \"sku\" twice",
             false}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Value gives the signed text of any item, known or not, and "" for an item that is absent. given
// is what tells an absent field from one present with an empty value.
TEST(ReleaseMatch, GivesTheSignedValuesAndWhetherEachDifferingFieldIsGiven)
{
    const ReleaseMatch match =
        MatchRelease("file:Product.dmg\tversion:1.0.0\texpires:1700086400\tfrom:", FullImage());
    EXPECT_EQ(match.Value("version"), "1.0.0");
    EXPECT_EQ(match.Value("expires"), "1700086400");
    EXPECT_EQ(match.Value("sku"), "");

    // The comment has no sku item, so the difference is of kind kValue with given false and still
    // carries the expected DEMO.
    const FieldDifference* sku = match.DifferenceIn(kSkuField);
    ASSERT_NE(sku, nullptr);
    EXPECT_FALSE(sku->given);
    EXPECT_EQ(sku->kind, FieldDifference::Kind::kValue);
    EXPECT_EQ(sku->expected, "DEMO");

    const FieldDifference* version = match.DifferenceIn(kVersionField);
    ASSERT_NE(version, nullptr);
    EXPECT_TRUE(version->given);
    EXPECT_EQ(version->value, "1.0.0");
    EXPECT_EQ(version->expected, "2.0.0");

    // FullImage expects no from, so an empty from: still counts as given and differs as kDelta:
    // the comment claims to be a delta's signature, whatever value it names.
    const FieldDifference* from = match.DifferenceIn(kFromField);
    ASSERT_NE(from, nullptr);
    EXPECT_TRUE(from->given);
    EXPECT_EQ(from->value, "");
    EXPECT_EQ(from->kind, FieldDifference::Kind::kDelta);

    // file:Product.dmg equals the expected file, so there is no difference for it and the lookup
    // yields nullptr.
    EXPECT_EQ(match.DifferenceIn(kFileField), nullptr);
}

// publish's own trusted comments are what the updater expects of them.
TEST(ReleaseMatch, PublishsOwnCommentsMatchWhatTheyAreFor)
{
    // ReleaseTrustedComment takes the file, whether the signature is prehashed, the timestamp, the
    // sku and the version. The SignedFields table shows that a true second argument adds the
    // "hashed" item.
    EXPECT_TRUE(
        MatchRelease(ReleaseTrustedComment("Product.dmg", true, 1700000000, "DEMO", "2.0.0"), FullImage())
            .matches);
    // DeltaTrustedComment adds a from item built from its last argument, here 1.0.0, which is what
    // DeltaFrom100 expects.
    const ExpectedRelease delta = DeltaFrom100();
    EXPECT_TRUE(
        MatchRelease(DeltaTrustedComment(delta.file, true, 1700000000, "DEMO", "2.0.0", "1.0.0"), delta)
            .matches);
    // Neither stands in for the other.
    EXPECT_FALSE(MatchRelease(DeltaTrustedComment("Product.dmg", true, 1700000000, "DEMO", "2.0.0", "1.0.0"),
                              FullImage())
                     .matches);
    // Same file name as the delta but with from cleared, so a full image is expected. The delta's
    // from:1.0.0 now differs, even though the file name still reads like a delta's.
    ExpectedRelease fullNamedAsDelta = delta;
    fullNamedAsDelta.from.clear();
    EXPECT_FALSE(MatchRelease(DeltaTrustedComment(delta.file, true, 1700000000, "DEMO", "2.0.0", "1.0.0"),
                              fullNamedAsDelta)
                     .matches);
}

} // namespace
