/*
 * Tests the parsing of a product's release description and the pieces around it: version strings
 * turned into comparable integers, and the OS range check against the running system version. It
 * covers ProductDescriptionFactory filling a ProductDescription from a JSON property tree, the
 * deltas list and which image ImageFor picks, the resources envelope, the HTTP client that fetches
 * and parses replies, and the status strings. Most tests are tables of inputs with the expected
 * outcome and a piece of the expected log line, captured from standard output. The OS tests swap
 * the platform facts' system version through a fixture so that IsOsSupported sees a chosen
 * version.
 */
#include "updatemanager/src/resources/ProductDescription.h"
#include "basictools/platform/Platform.h"
#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/ProductResources.h"

#include "tests/support/HttpTestServer.h"
#include "tests/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>

using namespace Norvale::UpdateManager;
namespace pt = boost::property_tree;

namespace
{

// Parses test JSON into a property tree. read_json throws on malformed text, so every table entry
// must be valid JSON even where its values are not usable.
pt::ptree Json(const std::string& text)
{
    std::istringstream in(text);
    pt::ptree tree;
    pt::read_json(in, tree);
    return tree;
}

// Builds the expected integer by packing four 16-bit components, the first highest. For example,
// V(1, 2) is 1 << 48 | 2 << 32, so comparing integers compares versions component by component.
constexpr std::uint64_t V(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0, std::uint64_t d = 0)
{
    return (a << 48) | (b << 32) | (c << 16) | d;
}

TEST(StringVersionToInt, Table)
{
    // Per the table, at least two components are needed, so a lone "3" gives 0, and a fifth
    // component and what follows are ignored. A component above 65535, an empty component, blanks
    // or letters give 0, which stands for no usable version.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"3", 0},
        {"1.2", V(1, 2)},
        {"1.2.3.4", V(1, 2, 3, 4)},
        {"1.2.3.4.x", V(1, 2, 3, 4)},
        {"1..2", 0},
        {"1.2.65536", 0},
        {"1.2.65535", V(1, 2, 65535)},
        {" 1.2", 0},
        {"1.2 ", 0},
        {"+1.2", V(1, 2)},
        {"-1.2", V(65535, 2)},
        {"1.-", 0},
        {"", 0},
        {"a.b", 0},
        {"2.0", V(2, 0)},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ProductDescription::StringVersionToInt(text), expected) << "'" << text << "'";

    // Components compare as numbers, so 10 ranks above 9, unlike in a text comparison.
    EXPECT_GT(ProductDescription::StringVersionToInt("1.2.10"),
              ProductDescription::StringVersionToInt("1.2.9"));
    // Missing trailing components count as zeros.
    EXPECT_EQ(ProductDescription::StringVersionToInt("2.0"),
              ProductDescription::StringVersionToInt("2.0.0.0"));
}

class OsSupport : public ::testing::Test
{
protected:
    // Replaces the facts' systemVersion function with one returning the given triple. The lambda
    // copies the three numbers, so it stays usable after this call returns.
    void RunningOn(unsigned major, unsigned minor, unsigned maintenance)
    {
        const auto version = [=] { return Norvale::Platform::SystemVersion{major, minor, maintenance}; };
        mFacts.Change([&](Norvale::Platform::Facts& facts) { facts.systemVersion = version; });
    }

    testsupport::ScopedPlatformFacts mFacts;
};

TEST_F(OsSupport, BoundsAreInclusiveAndAShortMaximumCoversItsLaterReleases)
{
    struct Case
    {
        unsigned major, minor, maintenance;
        std::string min, max;
        bool supported;
    };
    // Both bounds are inclusive. A maximum of just "11" covers 11.7.3, while "10.14" excludes
    // 10.15.0. An unparseable maximum rejects the system but an unparseable minimum is ignored,
    // and a system version of 0.0.0 is supported whatever the bounds say.
    const std::vector<Case> cases = {
        {10, 14, 6, "", "", true},         {10, 14, 6, "10.14", "10.14", true},
        {10, 15, 0, "", "10.14", false},   {11, 7, 3, "", "11", true},
        {10, 12, 0, "10.13", "", false},   {10, 13, 0, "10.13", "", true},
        {10, 14, 6, "", "garbage", false}, {10, 14, 6, "garbage", "", true},
        {0, 0, 0, "99.0", "1.0", true}, // no usable system version: supported
    };
    for (const Case& c : cases)
    {
        RunningOn(c.major, c.minor, c.maintenance);
        ProductDescription description;
        description.platformMinVersion = c.min;
        description.platformMaxVersion = c.max;
        EXPECT_EQ(description.IsOsSupported(), c.supported)
            << c.major << "." << c.minor << "." << c.maintenance << " in [" << c.min << ", " << c.max << "]";
    }
}

TEST_F(OsSupport, TheRunningKernelGivesAUsableVersion)
{
    // Defaults() gives the real platform facts, so this reads the version of the machine running
    // the test; only a positive major is required.
    const Norvale::Platform::SystemVersion version = Norvale::Platform::Defaults().systemVersion();
    EXPECT_GT(version.major, 0u);
}

// Carries every key the factory reads, including the nested links.product_page.href and a numeric
// size, so that each field can be checked below.
const char* const kFullProperties = R"({
    "product_sku": "SKU1", "product_id": "ID1", "name": "Example", "permalink": "http://h/p/Example.dmg",
    "version": "2.1.0", "links": {"product_page": {"href": "http://h/page"}},
    "platform_min_version": "10.13", "platform_max_version": "12", "platform_display_version": "macOS 10.13+",
    "size": 1048576, "checksum": "0123456789abcdef0123456789abcdef"
})";

TEST(ProductDescriptionFactory, FillsEveryField)
{
    ProductDescription description;
    ASSERT_TRUE(
        ProductDescriptionFactory().Create("SKU1", "soft", "1.0", Json(kFullProperties), description));
    EXPECT_EQ(description.sku, "SKU1");
    EXPECT_EQ(description.type, "soft");
    EXPECT_EQ(description.localVersion, "1.0");
    EXPECT_EQ(description.name, "Example");
    EXPECT_EQ(description.downloadURL, "http://h/p/Example.dmg");
    EXPECT_EQ(description.latestVersion, "2.1.0");
    EXPECT_EQ(description.productPageURL, "http://h/page");
    EXPECT_EQ(description.platformMinVersion, "10.13");
    EXPECT_EQ(description.platformMaxVersion, "12");
    EXPECT_EQ(description.platformDisplayVersion, "macOS 10.13+");
    EXPECT_EQ(description.installerSize, 1048576u);
    EXPECT_EQ(description.installerChecksum, "0123456789abcdef0123456789abcdef");
    // There is no release_notes_html key, so no release notes URL is made.
    EXPECT_TRUE(description.releaseNotesURL.empty());
}

TEST(ProductDescriptionFactory, IdentityRequiredKeysAndDefaults)
{
    struct Case
    {
        const char* name;
        std::string json;
        bool accepted;
        std::string expectedLog; // a piece of the error line, if any
    };
    // Keys every case needs besides the identity and the page link, which the cases vary.
    const std::string base = R"("name": "N", "permalink": "http://h/N.dmg", "version": "1.0", )";
    // A product_id equal to the requested SKU is accepted even when product_sku differs. Without
    // links.product_page, or with an empty href, the page URL comes from resources_site_link, and
    // with neither the description is refused.
    const std::vector<Case> cases = {
        {"product_id matches",
         R"({"product_sku": "OTHER", "product_id": "SKU1", )" + base +
             R"("resources_site_link": "http://site"})",
         true, ""},
        {"no product_sku", R"({"product_id": "SKU1", )" + base + R"("resources_site_link": "x"})", false,
         "CreateNo such node (product_sku)"},
        {"sku mismatch", R"({"product_sku": "OTHER", )" + base + R"("resources_site_link": "x"})", false,
         "Failed to find sku\n[LOG] ## sku = OTHER\n[LOG] ## inSKU = SKU1"},
        {"empty page link and no site link",
         R"({"product_sku": "SKU1", )" + base + R"("links": {"product_page": {"href": ""}}})", false,
         "CreateNo such node (resources_site_link)"},
        {"no version",
         R"({"product_sku": "SKU1", "name": "N", "permalink": "p", "resources_site_link": "x"})", false,
         "CreateNo such node (version)"},
    };
    for (const Case& c : cases)
    {
        testsupport::StdoutCapture capture;
        ProductDescription description;
        const bool accepted =
            ProductDescriptionFactory().Create("SKU1", "soft", "0.0", Json(c.json), description);
        const std::string out = capture.Stop();
        EXPECT_EQ(accepted, c.accepted) << c.name;
        if (accepted)
        {
            EXPECT_EQ(description.sku, "SKU1") << c.name;
            EXPECT_EQ(description.productPageURL, "http://site") << c.name;
            // Size and checksum are optional and default to 0 and empty when their keys are
            // absent.
            EXPECT_EQ(description.installerSize, 0u) << c.name;
            EXPECT_TRUE(description.installerChecksum.empty()) << c.name;
        }
        else
        {
            // The expected pieces include the method name run straight into the exception text, as
            // in "CreateNo such node (version)", and the multi-line sku mismatch report.
            EXPECT_NE(out.find(c.expectedLog), std::string::npos) << c.name << ": " << out;
        }
    }
}

// A size that is there must be a whole number of bytes from 1 to 2^53, as a
// JSON number or a string of digits; anything else makes the release unusable.
TEST(ProductDescriptionFactory, ASizeThatIsThereMustBeUsable)
{
    // 9007199254740993 is refused even though a double cannot tell it from 2^53. A whole value
    // written as 4096.0 and a quoted empty string are refused too.
    const std::vector<std::pair<std::string, std::uint64_t>> sizes = {
        {R"("4096")", 4096},
        {"4096", 4096},
        {"9007199254740992", 9007199254740992u},
        {R"("12a")", 0},
        {R"("")", 0},
        {R"("big")", 0},
        {"-5", 0},
        {R"("-1")", 0},
        {"0", 0},
        {"4096.0", 0},
        {"4.5", 0},
        {"1e3", 0},
        {"9007199254740993", 0},
        {"18446744073709551617", 0},
        {"true", 0},
        {"null", 0},
        {"[1]", 0},
        {R"({"bytes": 1})", 0},
    };
    for (const auto& [size, expected] : sizes)
    {
        const std::string json = R"({"product_sku": "S", "name": "N", "permalink": "p", "version": "1.0",
            "resources_site_link": "x", "size": )" +
                                 size + "}";
        testsupport::StdoutCapture capture;
        ProductDescription description;
        const bool accepted = ProductDescriptionFactory().Create("S", "soft", "", Json(json), description);
        const std::string out = capture.Stop();
        // An expected size of 0 marks a reply that must be refused with the unusable-size error.
        EXPECT_EQ(accepted, expected != 0) << size;
        if (accepted)
        {
            EXPECT_EQ(description.installerSize, expected) << size;
        }
        else
        {
            EXPECT_NE(out.find("| error  | Unusable installer size "), std::string::npos) << size << out;
        }
    }
}

// The reply's deltas: each one usable, or none at all with one warning; the
// release stands either way. The image for an installed version is its
// delta when there is one, the full image otherwise.
TEST(ProductDescriptionFactory, DeltasAreUsableAsAWholeOrIgnoredWithOneWarning)
{
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    // Builds one delta object. from is inserted raw, so callers add its quotes or pass other JSON,
    // and the defaults give a usable size and checksum.
    const auto delta = [&](const std::string& from, const std::string& size = "7",
                           const std::string& checksum = "\"0123456789abcdef0123456789abcdef\"")
    {
        return R"({"from": )" + from + R"(, "permalink": "http://h/P-2.0.0-from-)" + "x" +
               R"(.dmg", "size": )" + size + R"(, "checksum": )" + checksum + R"(, "signature": "sig"})";
    };
    struct Case
    {
        std::string deltas; // the member's JSON value; empty: no member
        std::vector<std::string> from;
        std::string warning; // empty: none
    };
    // A single bad delta drops the whole list with one warning. "1.0" and "1.0.0" count as the
    // same starting version, so they clash just as two 1.0.0 entries do.
    const std::vector<Case> cases = {
        {"", {}, ""},
        {"[]", {}, ""},
        {"[" + delta("\"1.0.0\"") + "]", {"1.0.0"}, ""},
        {"[" + delta("\"1.0.0\"") + ", " + delta("\"1.5\"") + "]", {"1.0.0", "1.5"}, ""},
        {"\"none\"", {}, "\"deltas\" is not an array"},
        {R"({"from": "1.0.0"})", {}, "\"deltas\" is not an array"},
        {"[\"1.0.0\"]", {}, "a delta is not an object"},
        {"[[1]]", {}, "a delta is not an object"},
        {"[" + delta("\"1.0.0\"") + ", " + delta("\"1.0.0\"") + "]", {}, "two deltas are from 1.0.0"},
        {"[" + delta("\"1.0\"") + ", " + delta("\"1.0.0\"") + "]", {}, "two deltas are from 1.0.0"},
        {"[" + delta("\"one\"") + "]", {}, "a delta's \"from\" (one) is not a version"},
        {"[" + delta("\"-1.0\"") + "]", {}, "a delta's \"from\" (-1.0) is not a version"},
        {"[" + delta("\"1.0-hotfix\"") + "]", {}, "a delta's \"from\" (1.0-hotfix) is not a version"},
        {"[" + delta("[\"1.0.0\"]") + "]", {}, "a delta has no usable \"from\""},
        {"[" + delta("\"1.0.0\"", "-7") + "]", {}, "the delta from 1.0.0 has no usable \"size\""},
        {"[" + delta("\"1.0.0\"", "{\"n\": 7}") + "]", {}, "the delta from 1.0.0 has no usable \"size\""},
        {"[" + delta("\"1.0.0\"", "7", "\"ABC\"") + "]",
         {},
         "the delta from 1.0.0 has a checksum that is not an MD5 in lowercase hex"},
        {"[" + delta("\"1.0.0\"", "7", "\"\"") + "]", {}, "a delta has no usable \"checksum\""},
        {R"([{"from": "1.0.0", "size": 7, "checksum": ")" + md5 + R"(", "signature": "s"}])",
         {},
         "a delta has no usable \"permalink\""},
        {R"([{"from": "1.0.0", "permalink": "p", "size": 7, "checksum": ")" + md5 + R"("}])",
         {},
         "a delta has no usable \"signature\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.deltas);
        // The full release has its own size, checksum and signature; the deltas member is appended
        // only when the case gives one.
        const std::string json = R"({"product_sku": "S", "name": "N", "permalink": "http://h/P-2.0.0.dmg",
            "version": "2.0.0", "resources_site_link": "x", "size": 100, "checksum": "c", "signature": "full")" +
                                 (c.deltas.empty() ? std::string() : ", \"deltas\": " + c.deltas) + "}";
        testsupport::StdoutCapture capture;
        ProductDescription description;
        // Bad deltas never make the release itself unusable.
        ASSERT_TRUE(ProductDescriptionFactory().Create("S", "soft", "1.0.0", Json(json), description));
        const std::string out = capture.Stop();
        std::vector<std::string> from;
        for (const ReleaseImage& image : description.deltas)
            from.push_back(image.from);
        EXPECT_EQ(from, c.from);
        if (c.warning.empty())
            EXPECT_EQ(out.find("| warning |"), std::string::npos) << out;
        else
            EXPECT_NE(out.find("| warning | Ignoring the deltas of S 2.0.0: " + c.warning + "\n"),
                      std::string::npos)
                << out;
        EXPECT_EQ(description.latestVersion, "2.0.0");
        // With no installed version the full image is chosen in every case.
        EXPECT_EQ(description.ImageFor("").downloadURL, "http://h/P-2.0.0.dmg");
    }

    ProductDescription description;
    ASSERT_TRUE(ProductDescriptionFactory().Create(
        "S", "soft", "1.0.0",
        Json(R"({"product_sku": "S", "name": "N", "permalink": "http://h/P.dmg", "version": "2.0.0",
            "resources_site_link": "x", "size": 100, "checksum": "c", "signature": "full", "deltas": [
            {"from": "1.0.0", "permalink": "http://h/P-from-1.0.0.dmg", "size": 7, "checksum": ")" +
             md5 + R"(", "signature": "delta"}]})"),
        description));
    // The installed 1.0.0 matches the only delta, and every field of the chosen image comes from
    // that delta's entry.
    const ReleaseImage chosen = description.ImageFor("1.0.0");
    EXPECT_EQ(chosen.from, "1.0.0");
    EXPECT_EQ(chosen.downloadURL, "http://h/P-from-1.0.0.dmg");
    EXPECT_EQ(chosen.size, 7u);
    EXPECT_EQ(chosen.checksum, md5);
    EXPECT_EQ(chosen.signature, "delta");
    // Other installed versions, including "1.0", and the empty string get the full image with its
    // own size, checksum and signature.
    for (const std::string installed : {"", "1.0", "1.5.0", "0.0"})
    {
        const ReleaseImage full = description.ImageFor(installed);
        EXPECT_EQ(full.from, "") << installed;
        EXPECT_EQ(full.downloadURL, "http://h/P.dmg") << installed;
        EXPECT_EQ(full.size, 100u);
        EXPECT_EQ(full.checksum, "c");
        EXPECT_EQ(full.signature, "full");
    }
}

TEST(ProductDescriptionFactory, ReleaseNotesWithoutAResourcesFolderAreLoggedAndSkipped)
{
    const std::string json = R"({"product_sku": "S", "name": "N", "permalink": "p", "version": "1.0",
        "resources_site_link": "x", "release_notes_html": "<p>notes</p>"})";
    testsupport::StdoutCapture capture;
    ProductDescription description;
    EXPECT_TRUE(ProductDescriptionFactory().Create("S", "soft", "", Json(json), description));
    // The notes are skipped with a log line, and the release is still accepted with no release
    // notes URL.
    EXPECT_NE(capture.Stop().find("| Resources Folder not yet defined\n"), std::string::npos);
    EXPECT_TRUE(description.releaseNotesURL.empty());
}

TEST(ProductResources, PathPutsTheTypeBeforeTheSku)
{
    // The arguments appear after /api/resources/ as type, SKU, then the last two in the order
    // given.
    EXPECT_EQ(ProductResources::CreatePath("SKU", "soft", "mac", "latest"),
              "/api/resources/soft/SKU/mac/latest");
}

TEST(ProductResources, Envelope)
{
    struct Case
    {
        std::string json;
        bool valid;
        std::string log;
    };
    // total may be a number or a string of digits but must equal the count of resources. An empty
    // list is invalid, and GetProductProperties yields the first resource.
    const std::vector<Case> cases = {
        {R"({"total": 1, "resources": [{"name": "first"}]})", true, ""},
        {R"({"total": "1", "resources": [{"name": "first"}]})", true, ""},
        {R"({"total": 2, "resources": [{"name": "first"}, {"name": "second"}]})", true, ""},
        {R"({"total": 2, "resources": [{"name": "first"}]})", false,
         "Invalid resources: got 1 while total indicates 2"},
        {R"({"total": 0, "resources": []})", false, "| Resource is empty\n"},
        {R"({"resources": [{"name": "first"}]})", false, "Error in resource parsing: No such node (total)"},
        {R"({"total": "one", "resources": [{"name": "first"}]})", false, "Error in resource parsing: "},
    };
    for (const Case& c : cases)
    {
        testsupport::StdoutCapture capture;
        const ProductResources resources(Json(c.json));
        const std::string out = capture.Stop();
        EXPECT_EQ(resources.IsValidResources(), c.valid) << c.json;
        if (c.valid)
            EXPECT_EQ(resources.GetProductProperties().get<std::string>("name"), "first") << c.json;
        else
            EXPECT_NE(out.find(c.log), std::string::npos) << c.json << ": " << out;
    }
}

TEST(HttpResourceClient, ParsesOnlyCompleteAcceptedJsonReplies)
{
    using testsupport::HttpTestServer;
    using Reply = HttpTestServer::Reply;
    struct Case
    {
        const char* name;
        std::vector<Reply> replies;
        bool parsed;
        HttpClient::Result result;
        bool invalidJsonLine;
        const char* errorLine = nullptr; // a piece of an error line, when one is expected
        int deadlineMs = 0;              // a shorter deadline for the whole reply, when above 0
    };
    // Announces 100 bytes in its Content-Length but closes after a shorter body, so the read ends
    // broken off.
    Reply cutOff = Reply::Ok(R"({"total": 1, "resources": []})");
    cutOff.contentLength = 100;
    cutOff.closeAfter = true;
    // The reply stops partway through its body, so the read waits out the 1 s receive time-out set
    // below and ends broken off.
    Reply stalled = Reply::Ok(R"({"total": 1, "resources": []})");
    stalled.stallAfter = 5;
    Reply untilClose = Reply::Ok(R"({"total": 1})");
    untilClose.framing = Reply::Framing::kUntilClose;
    // A whole megabyte of blanks and the one member after it.
    Reply large = Reply::Ok(std::string(HttpResourceClient::kMaxReplyBytes, ' ') + R"({"total": 1})");
    large.framing = Reply::Framing::kUntilClose;
    Reply hugeLength = Reply::Ok(R"({"total": 1}, )");
    hugeLength.endless = true;
    // Declares 1073741824 bytes; the expected message quotes that declared number against the
    // 1048576 limit rather than a count of bytes read.
    hugeLength.contentLength = std::int64_t(1) << 30;
    hugeLength.chunkSize = 64 * 1024;
    // Chunked with no end, so no length is known beforehand and the limit must be counted as bytes
    // arrive.
    Reply endlessChunks = Reply::Ok(R"({"total": 1}, )");
    endlessChunks.framing = Reply::Framing::kChunked;
    endlessChunks.endless = true;
    endlessChunks.chunkSize = 64 * 1024;
    // The head arrives two bytes every 100 ms, so each read gets data before the receive time-out
    // while the whole head takes well over the 1 s deadline.
    Reply tricklingHead = Reply::Ok(R"({"total": 1})");
    tricklingHead.trickleHead = true;
    tricklingHead.chunkSize = 2;
    tricklingHead.pieceDelay = std::chrono::milliseconds(100);
    // The 100 padding characters alone take 5 s at one byte per 50 ms, five times the 1 s
    // deadline. The head has arrived, so the result is broken off rather than no response.
    Reply tricklingBody =
        Reply::Ok(R"({"total": 1, "resources": [], "padding": ")" + std::string(100, 'x') + "\"}");
    tricklingBody.chunkSize = 1;
    tricklingBody.pieceDelay = std::chrono::milliseconds(50);
    const std::vector<Case> cases = {
        {"json", {Reply::Ok(R"({"total": 1})")}, true, HttpClient::kResultComplete, false},
        {"no length, read to the end", {untilClose}, true, HttpClient::kResultComplete, false},
        {"empty body", {Reply::Ok("")}, false, HttpClient::kResultComplete, true},
        {"redirect without a location",
         {Reply::Status(302, "<html>moved</html>")},
         false,
         HttpClient::kResultNone,
         false,
         "Redirect (302) without a location"},
        {"redirect to the reply",
         {Reply::Redirect(302, "/api/moved"), Reply::Ok(R"({"total": 1})")},
         true,
         HttpClient::kResultComplete,
         false},
        {"not found", {Reply::Status(404, R"({"total": 1})")}, false, HttpClient::kResultNone, false},
        {"cut off before the announced length", {cutOff}, false, HttpClient::kResultBrokenOff, false},
        {"stalled body", {stalled}, false, HttpClient::kResultBrokenOff, false},
        // Replies that would fill the memory fail like invalid JSON does:
        // a bad reply, not an unreachable server.
        {"body past a megabyte",
         {large},
         false,
         HttpClient::kResultUnusable,
         false,
         "Reply too long: more than 1048576 bytes of body from "},
        {"length of a gigabyte",
         {hugeLength},
         false,
         HttpClient::kResultUnusable,
         false,
         "Reply too long: 1073741824 bytes, at most 1048576 expected"},
        {"chunks without end",
         {endlessChunks},
         false,
         HttpClient::kResultUnusable,
         false,
         "Reply too long: more than 1048576 bytes of body from "},
        // A byte now and then never lets the receive time-out strike; the
        // deadline ends the wait for the whole reply.
        {"head trickling past the deadline",
         {tricklingHead},
         false,
         HttpClient::kResultNoResponse,
         false,
         ": no complete reply within 1 s\n",
         1000},
        {"body trickling past the deadline",
         {tricklingBody},
         false,
         HttpClient::kResultBrokenOff,
         false,
         " broken off: no complete reply within 1 s\n",
         1000},
    };
    for (const Case& c : cases)
    {
        HttpTestServer server;
        server.Script(c.replies);
        HttpResourceClient client;
        // Only the stall waits out the time-out; the others keep the default
        // so that a loaded machine cannot turn them into stalls.
        if (c.replies.front().stallAfter != HttpTestServer::kWholeBody)
            client.SetTimeout(Poco::Timespan(1, 0));
        if (c.deadlineMs > 0)
            client.SetDeadline(Poco::Timespan(c.deadlineMs * 1000));
        pt::ptree tree;
        testsupport::StdoutCapture capture;
        const bool parsed = client.Get(server.Url("/api/resources/soft/S/mac/latest"), tree, {});
        const std::string out = capture.Stop();
        EXPECT_EQ(parsed, c.parsed) << c.name;
        EXPECT_EQ(client.GetResult(), c.result) << c.name;
        if (parsed)
        {
            EXPECT_EQ(tree.get<int>("total"), 1) << c.name;
        }
        // Only the empty body reaches a JSON parse error; every other failure must not log that
        // line.
        EXPECT_EQ(
            out.find("| web             | error  | Invalid json format Response: <unspecified file>(1): ") !=
                std::string::npos,
            c.invalidJsonLine)
            << c.name << ": " << out;
        if (c.errorLine != nullptr)
        {
            EXPECT_NE(out.find(c.errorLine), std::string::npos) << c.name << ": " << out;
        }
    }

    // Nothing listens: no response at all.
    HttpResourceClient client;
    pt::ptree tree;
    // Nothing listens on FreePort's port, so the connection itself fails.
    EXPECT_FALSE(client.Get("127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/x", tree, {}));
    EXPECT_EQ(client.GetResult(), HttpClient::kResultNoResponse);
}

TEST(UpdateStatus, Strings)
{
    EXPECT_EQ(ToString(kUnknown), "unknown");
    EXPECT_EQ(ToString(kOsNotSupported), "latest update doesn't support this OS");
    EXPECT_EQ(ToString(kError), "error");
    // Values outside the enumeration, above or below, map to the same fallback text.
    EXPECT_EQ(ToString(static_cast<UpdateStatus>(12)), "<error state unknown>");
    EXPECT_EQ(ToString(static_cast<UpdateStatus>(-1)), "<error state unknown>");
}

} // namespace
