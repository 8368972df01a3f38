/*
 * Exercises the Scanner, which loads product definitions from a JSON file and reports an installed
 * version for each SKU. Each test lays out bundles and files under the fixture's temporary root
 * through MachineLayout, writes a definition file with Definitions and builds the scanner with
 * Build, which puts the constructor's log lines in mOut. The test then checks IsInitialized,
 * HasDefinition, the Scan results and the exact log lines, using Logged and Count. Scans that log
 * get their own StdoutCapture that reassigns mOut, because Build captures construction only.
 */
#include "updatemanager/src/scanner/Scanner.h"

#include "tests/updatemanager/scanner/MachineLayout.h"

#include <boost/algorithm/string/replace.hpp>

#include <vector>

namespace
{

using Norvale::UpdateManager::ProductKey;
using Norvale::UpdateManager::Scanner;
using scannertest::MachineLayout;
using scannertest::ScopedHome;

// Adds definition writing, captured construction and log-line matching to the on-disk machine of
// MachineLayout.
class ScannerTest : public MachineLayout
{
protected:
    // The base runs first so update_manager debug lines are on. The timing tag is then lowered to
    // notice so that the "| notice | Complete Scan : " line appears in the output.
    void SetUp() override
    {
        MachineLayout::SetUp();
        Log()->setLogLevel(LogTag::kTiming, kLogNotice);
    }
    // Runs in the reverse order of SetUp: the timing tag is reset before the base restores
    // update_manager to warning.
    void TearDown() override
    {
        Log()->setLogLevel(LogTag::kTiming, kLogWarning);
        MachineLayout::TearDown();
    }

    // Writes a definition file; "@ROOT@" in the text stands for the machine's root folder.
    boost::filesystem::path Definitions(const std::string& json)
    {
        // The file always has the same name under the root, so a second call overwrites the first;
        // the fallback test relies on this to rebuild from new text.
        const boost::filesystem::path file = mRoot / "scanner.json";
        // Every occurrence is replaced. With root /tmp/r, "@ROOT@/Example.app" becomes
        // "/tmp/r/Example.app".
        testsupport::WriteFile(file, boost::replace_all_copy(json, "@ROOT@", mRoot.string()));
        return file;
    }

    // Builds a scanner while capturing its log lines into mOut.
    std::unique_ptr<Scanner> Build(const boost::filesystem::path& path)
    {
        // The capture stops before the scanner is returned, so only construction output reaches
        // mOut.
        testsupport::StdoutCapture capture;
        auto scanner = std::make_unique<Scanner>(path);
        // mOut is replaced, not appended to, so earlier output is lost.
        mOut = capture.Stop();
        return scanner;
    }

    bool Logged(const std::string& level, const std::string& message) const
    {
        // Matches the end of one whole log line. The level must be padded to the log's column
        // width, as in "info  " or "error ", and the message must run to the newline. For example,
        // Logged("warning", "X") looks for "| warning | X\n".
        return mOut.find("| " + level + " | " + message + "\n") != std::string::npos;
    }

    std::size_t Count(const std::string& piece) const
    {
        std::size_t count = 0;
        // Each search resumes one character past the previous hit, so overlapping hits count: "aa"
        // in "aaa" gives 2.
        for (std::size_t at = mOut.find(piece); at != std::string::npos; at = mOut.find(piece, at + 1))
            ++count;
        return count;
    }

    std::string mOut;
};

TEST_F(ScannerTest, EmptyPathMeansNoDefinitions)
{
    // An empty path loads no file, so the scanner stays uninitialised and has no definitions.
    const auto scanner = Build(boost::filesystem::path());
    EXPECT_FALSE(scanner->IsInitialized());
    EXPECT_FALSE(scanner->HasDefinition("EXAMPLE_SKU"));
    // Construction with an empty path writes no line mentioning update_manager.
    EXPECT_EQ(mOut.find("update_manager"), std::string::npos) << mOut;

    testsupport::StdoutCapture capture;
    // An unknown SKU still gets a result, with its sku echoed, type "soft" and version
    // "not_installed".
    const Scanner::Result result = scanner->Scan("EXAMPLE_SKU");
    const Scanner::Results all = scanner->Scan();
    mOut = capture.Stop();

    EXPECT_EQ(result.sku, "EXAMPLE_SKU");
    EXPECT_EQ(result.type, "soft");
    EXPECT_EQ(result.version, "not_installed");
    EXPECT_TRUE(all.empty());
    // Even without definitions, a single-SKU scan logs its search and found lines, and the full
    // scan logs "Complete Scan" at info plus a timed notice line.
    EXPECT_TRUE(Logged("info  ", "Searching for EXAMPLE_SKU")) << mOut;
    EXPECT_TRUE(Logged("info  ", "Found EXAMPLE_SKU/not_installed")) << mOut;
    EXPECT_TRUE(Logged("info  ", "Complete Scan")) << mOut;
    EXPECT_NE(mOut.find("| notice | Complete Scan : "), std::string::npos) << mOut;
}

TEST_F(ScannerTest, FileProblemsAreLoggedAndLeaveNoProducts)
{
    {
        // The parent folder is missing, so the file is reported as not found.
        const boost::filesystem::path missing = mRoot / "no such folder" / "scanner.json";
        const auto scanner = Build(missing);
        EXPECT_FALSE(scanner->IsInitialized());
        // The path is written plainly, not in the quoted form.
        EXPECT_TRUE(Logged("warning", "Could not find scanner definition file: " + missing.string())) << mOut;
    }
    {
        // Truncated JSON makes the parser throw; the exception is logged and no definition is
        // kept.
        const boost::filesystem::path file =
            Definitions(R"({"scanner": [ {"name": "A", "sku": "A", "rules": [)");
        const auto scanner = Build(file);
        EXPECT_FALSE(scanner->IsInitialized());
        EXPECT_FALSE(scanner->HasDefinition("A"));
        // The doubled space is expected: the error message itself begins with a space.
        const std::string prefix =
            "| error  |  Caught exception while parsing json file " + file.string() + ": ";
        EXPECT_NE(mOut.find(prefix), std::string::npos) << mOut;
    }
    {
        // A folder exists but cannot be read as JSON.
        const auto scanner = Build(mRoot);
        // A folder given as the definition path fails at parse time, not at the existence check.
        EXPECT_FALSE(scanner->IsInitialized());
        EXPECT_NE(mOut.find("| error  |  Caught exception while parsing json file " + mRoot.string() + ": "),
                  std::string::npos)
            << mOut;
    }
    {
        // The status query fails for another reason than "not found": no message.
        const auto scanner = Build(mRoot / std::string(300, 'x') / "scanner.json");
        // The 300-character folder name makes the status query fail, and the scanner still stays
        // uninitialised.
        EXPECT_FALSE(scanner->IsInitialized());
        EXPECT_EQ(mOut.find("update_manager"), std::string::npos) << mOut;
    }
}

TEST_F(ScannerTest, DeepNestingIsRefusedWithoutExhaustingTheStack)
{
    const boost::filesystem::path file =
        Definitions("{\"x\": 1,\n\"scanner\": " + std::string(200000, '[') + std::string(200000, ']') + "}");
    const auto scanner = Build(file);
    EXPECT_FALSE(scanner->IsInitialized());
    EXPECT_TRUE(Logged("error ", " Caught exception while parsing json file " + file.string() + ": " +
                                     file.string() + "(2): nested too deeply"))
        << mOut.substr(0, 2000);

    // Brackets inside strings are text, and moderate nesting elsewhere is fine.
    Bundle("Example.app", "1.0.0");
    // The "extra" member is nested 100 deep and is accepted. The "[[[[" name, the 1000 '[' text
    // and the escaped quote sit inside strings and add no nesting. The SKU "A{{{" is used as it
    // stands.
    const auto fine = Build(
        Definitions(R"({"scanner": [{"name": "[[[[", "sku": "A{{{", "rules": [{"file": "@ROOT@/Example.app"}],
        "extra": )" +
                    std::string(100, '[') + std::string(100, ']') + "}], \"text\": \"" +
                    std::string(1000, '[') + "\\\"[\"}"));
    EXPECT_TRUE(fine->IsInitialized());
    EXPECT_EQ(fine->Scan("A{{{").version, "1.0.0") << mOut;
}

TEST_F(ScannerTest, FileWithoutScannerIsLoadedWithNoProducts)
{
    // Without a "scanner" node the file still counts as loaded. Other top-level keys such as
    // "aliases" create no SKU.
    const auto scanner = Build(Definitions(R"({"aliases": [{"alias": "A", "sku": "B"}], "scan": []})"));
    EXPECT_TRUE(scanner->IsInitialized());
    EXPECT_FALSE(scanner->HasDefinition("A"));
    EXPECT_FALSE(scanner->HasDefinition("B"));
    EXPECT_TRUE(
        Logged("error ", "'scanner' node not found in scanner definition file: No such node (scanner)"))
        << mOut;
    // The full scan of a loaded file with no products is empty.
    EXPECT_TRUE(scanner->Scan().empty());
}

TEST_F(ScannerTest, MalformedEntriesAreSkippedAndTheOthersKept)
{
    Bundle("Applications/Good1.app", "1.0.0");
    Bundle("Applications/Good2.app", "2.0.0");
    // An entry missing its sku, name or rules is dropped with a warning that names the product, or
    // '' when the name is what is missing. The entries around it are kept.
    const auto scanner = Build(Definitions(R"({"scanner": [
        {"name": "Good One", "sku": "GOOD1", "rules": [{"file": "@ROOT@/Applications/Good1.app"}]},
        {"name": "No Sku", "rules": [{"file": "@ROOT@/Applications/Good1.app"}]},
        {"sku": "NONAME", "rules": []},
        {"name": "No Rules", "sku": "NORULES"},
        {"name": "Good Two", "sku": "GOOD2", "rules": [{"file": "@ROOT@/Applications/Good2.app"}]}
    ]})"));
    EXPECT_TRUE(scanner->IsInitialized());
    EXPECT_TRUE(scanner->HasDefinition("GOOD1"));
    EXPECT_TRUE(scanner->HasDefinition("GOOD2"));
    EXPECT_FALSE(scanner->HasDefinition("NONAME"));
    EXPECT_FALSE(scanner->HasDefinition("NORULES"));
    // An empty SKU is never defined.
    EXPECT_FALSE(scanner->HasDefinition(""));
    EXPECT_TRUE(Logged("warning", "Bad scanner definition for product 'No Sku': No such node (sku)")) << mOut;
    EXPECT_TRUE(Logged("warning", "Bad scanner definition for product '': No such node (name)")) << mOut;
    EXPECT_TRUE(Logged("warning", "Bad scanner definition for product 'No Rules': No such node (rules)"))
        << mOut;
    EXPECT_TRUE(Logged("info  ", "1 scan rules to find GOOD1")) << mOut;
    EXPECT_TRUE(Logged("info  ", "1 scan rules to find GOOD2")) << mOut;

    const Scanner::Results all = scanner->Scan();
    // Results is keyed by ProductKey(sku, "soft") and holds only defined SKUs.
    const Scanner::Results expected = {{ProductKey("GOOD1", "soft"), "1.0.0"},
                                       {ProductKey("GOOD2", "soft"), "2.0.0"}};
    EXPECT_EQ(all, expected);
}

TEST_F(ScannerTest, RuleKindsAndTheirMessages)
{
    Bundle("Applications/Example.app", "3.1.4");
    // Only the first member of a rule object decides its kind. TWO_MEMBERS is read as a file rule,
    // while UNKNOWN_FIRST is rejected as 'plist'. A regkey rule is accepted with two or three
    // strings and rejected with one or four. An empty object, a string or a number is skipped
    // without a warning.
    const auto scanner = Build(Definitions(R"({"scanner": [
        {"name": "Two Members", "sku": "TWO_MEMBERS",
         "rules": [{"file": "@ROOT@/Applications/Example.app", "regkey": ["a"]}]},
        {"name": "Unknown First", "sku": "UNKNOWN_FIRST",
         "rules": [{"plist": "x", "file": "@ROOT@/Applications/Example.app"}]},
        {"name": "Regkey One", "sku": "REGKEY1", "rules": [{"regkey": ["HKLM\\Software\\Example"]}]},
        {"name": "Regkey Four", "sku": "REGKEY4", "rules": [{"regkey": ["a", "b", "c", "d"]}]},
        {"name": "Regkey Two", "sku": "REGKEY2", "rules": [{"regkey": ["HKLM\\Software\\Example", "Version"]}]},
        {"name": "Regkey Three", "sku": "REGKEY3", "rules": [{"regkey": ["a", "b", "c"]}]},
        {"name": "Silent", "sku": "SILENT", "rules": [{}, "just text", 12]}
    ]})"));

    EXPECT_TRUE(Logged("info  ", "1 scan rules to find TWO_MEMBERS")) << mOut;
    EXPECT_TRUE(Logged("warning", "Could not add Unknown Rule 'plist'")) << mOut;
    EXPECT_TRUE(Logged("info  ", "0 scan rules to find UNKNOWN_FIRST")) << mOut;
    EXPECT_TRUE(Logged("info  ", "0 scan rules to find REGKEY1")) << mOut;
    EXPECT_TRUE(Logged("info  ", "0 scan rules to find REGKEY4")) << mOut;
    EXPECT_TRUE(Logged("info  ", "1 scan rules to find REGKEY2")) << mOut;
    EXPECT_TRUE(Logged("info  ", "1 scan rules to find REGKEY3")) << mOut;
    EXPECT_TRUE(Logged("info  ", "0 scan rules to find SILENT")) << mOut;
    // One pair of warnings for each regkey rule of a wrong size, nothing for the silent ones.
    EXPECT_EQ(Count("| warning | Missing a string in RegkeyVersionFinder definition in json 'regkey'\n"), 2u)
        << mOut;
    EXPECT_EQ(Count("| warning | Could not add Unknown Rule 'regkey'\n"), 2u) << mOut;
    // Five warnings in all: one for 'plist' and two pairs for REGKEY1 and REGKEY4.
    EXPECT_EQ(Count("| warning |"), 5u) << mOut;

    // Rejected rules still leave a definition, which scans as not installed.
    for (const char* sku : {"UNKNOWN_FIRST", "REGKEY1", "REGKEY2", "SILENT"})
    {
        // A definition exists even when none of its rules was accepted, and it scans as not
        // installed.
        EXPECT_TRUE(scanner->HasDefinition(sku)) << sku;
        EXPECT_EQ(scanner->Scan(sku).version, "not_installed") << sku;
    }
    // The two-member rule is answered through its file member.
    EXPECT_EQ(scanner->Scan("TWO_MEMBERS").version, "3.1.4");
}

TEST_F(ScannerTest, EntriesWithTheSameSkuShareOneSetInFileOrder)
{
    Bundle("first/Example.app", "1.0.0");
    Bundle("second/Example.app", "2.0.0");
    // A SKU defined twice keeps one rule set: the second entry's rules are appended, and the log
    // shows the count growing from 1 to 2.
    const std::string json = R"({"scanner": [
        {"name": "Example", "sku": "EXAMPLE_SKU", "rules": [{"file": "@ROOT@/@FIRST@/Example.app"}]},
        {"name": "Example again", "sku": "EXAMPLE_SKU", "rules": [{"file": "@ROOT@/second/Example.app"}]}
    ]})";

    const auto scanner = Build(Definitions(boost::replace_all_copy(json, "@FIRST@", "first")));
    const std::size_t one = mOut.find("| info   | 1 scan rules to find EXAMPLE_SKU\n");
    const std::size_t two = mOut.find("| info   | 2 scan rules to find EXAMPLE_SKU\n");
    ASSERT_NE(one, std::string::npos) << mOut;
    ASSERT_NE(two, std::string::npos) << mOut;
    // The 1-rule line comes before the 2-rule line, showing the entries are read in file order.
    EXPECT_LT(one, two);
    // Both bundles exist, and the first rule in file order answers.
    EXPECT_EQ(scanner->Scan("EXAMPLE_SKU").version, "1.0.0");

    // With the first item gone the second rule answers.
    const auto fallback = Build(Definitions(boost::replace_all_copy(json, "@FIRST@", "gone")));
    // The first path now points to "gone", which is absent, so the appended rule answers; the full
    // scan agrees.
    EXPECT_EQ(fallback->Scan("EXAMPLE_SKU").version, "2.0.0");
    EXPECT_EQ(fallback->Scan().at(ProductKey("EXAMPLE_SKU", "soft")), "2.0.0");
}

TEST_F(ScannerTest, ScannerObjectInsteadOfArray)
{
    Bundle("Example.app", "5.6.7");
    // When "scanner" is an object, its member names are ignored and each value is read as an
    // entry.
    const auto scanner = Build(Definitions(R"({"scanner": {
        "ignored name": {"name": "Example", "sku": "EXAMPLE_SKU", "rules": [{"file": "@ROOT@/Example.app"}]}
    }})"));
    EXPECT_TRUE(scanner->HasDefinition("EXAMPLE_SKU"));
    EXPECT_FALSE(scanner->HasDefinition("ignored name"));
    EXPECT_EQ(scanner->Scan("EXAMPLE_SKU").version, "5.6.7");
}

// Two installed bundles, one at a known location, an item without a version, a
// bundle without a usable version and a product that is not there.
TEST_F(ScannerTest, ScanOfAMachine)
{
    // The Example bundle sits under the home folder used for <user>, not under the root's
    // Applications.
    Bundle("home/Applications/Example.app", "2.5.1");
    Bundle("Applications/Other.app", "10.04.2.7");
    PlainFile("Applications/Plain.app");
    BundleWithoutVersion("Applications/NoVersion.app");
    // HOME must be set before Build, because a <user> path is expanded when its rule is built.
    const ScopedHome home((mRoot / "home").string().c_str());
    const auto scanner = Build(Definitions(R"({"scanner": [
        {"name": "Other", "sku": "OTHER", "rules": [{"regkey": ["k", "v"]}, {"file": "@ROOT@/Applications/Other.app"}]},
        {"name": "Example", "sku": "EXAMPLE_SKU",
         "rules": [{"file": "<user>Applications/Example.app"}, {"file": "@ROOT@/Applications/Example.app"}]},
        {"name": "Plain", "sku": "PLAIN", "rules": [{"file": "@ROOT@/Applications/Plain.app"}]},
        {"name": "No Version", "sku": "NOVERSION",
         "rules": [{"file": "@ROOT@/Applications/NoVersion.app"}, {"file": "@ROOT@/Applications/Plain.app"}]},
        {"name": "Absent", "sku": "ABSENT", "rules": [{"file": "<data>Absent/Absent.app"}]}
    ]})"));
    ASSERT_TRUE(scanner->IsInitialized());

    testsupport::StdoutCapture capture;
    const Scanner::Results all = scanner->Scan();
    mOut = capture.Stop();
    const Scanner::Results expected = {{ProductKey("ABSENT", "soft"), "not_installed"},
                                       {ProductKey("EXAMPLE_SKU", "soft"), "2.5.1"},
                                       {ProductKey("NOVERSION", "soft"), "unknown"},
                                       {ProductKey("OTHER", "soft"), "10.4.2.7"},
                                       {ProductKey("PLAIN", "soft"), "unknown"}};
    EXPECT_EQ(all, expected);
    EXPECT_TRUE(Logged("info  ", "Complete Scan")) << mOut;
    EXPECT_NE(mOut.find("| notice | Complete Scan : "), std::string::npos) << mOut;
    // A full scan logs no per-SKU "Searching for" or "Found" lines.
    EXPECT_EQ(mOut.find("Searching for"), std::string::npos) << mOut;
    EXPECT_EQ(mOut.find("| info   | Found "), std::string::npos) << mOut;

    testsupport::StdoutCapture second;
    std::vector<Scanner::Result> each;
    // UNDEFINED has no definition and is still answered.
    for (const char* sku : {"EXAMPLE_SKU", "NOVERSION", "PLAIN", "ABSENT", "UNDEFINED"})
        each.push_back(scanner->Scan(sku));
    mOut = second.Stop();
    EXPECT_EQ(each[0].version, "2.5.1");
    EXPECT_EQ(each[1].version, "unknown");
    EXPECT_EQ(each[2].version, "unknown");
    EXPECT_EQ(each[3].version, "not_installed");
    EXPECT_EQ(each[4].version, "not_installed");
    for (const Scanner::Result& r : each)
        EXPECT_EQ(r.type, "soft");
    EXPECT_EQ(each[4].sku, "UNDEFINED");
    EXPECT_TRUE(Logged("info  ", "Found EXAMPLE_SKU/2.5.1")) << mOut;
    EXPECT_TRUE(Logged("info  ", "Found NOVERSION/unknown")) << mOut;
    EXPECT_TRUE(Logged("info  ", "Searching for UNDEFINED")) << mOut;
    EXPECT_TRUE(Logged("info  ", "Found UNDEFINED/not_installed")) << mOut;

    // Every scan looks at the disk again.
    boost::filesystem::remove_all(mRoot / "home");
    // Deleting the home bundle changes the answer, so versions are not cached between scans.
    EXPECT_EQ(scanner->Scan("EXAMPLE_SKU").version, "not_installed");
}

TEST_F(ScannerTest, AddProductAppendsToADefinedSku)
{
    Bundle("Example.app", "1.2.3");
    // A scanner with an empty path, filled only through AddProduct.
    Scanner scanner{boost::filesystem::path()};
    boost::property_tree::ptree rules;
    boost::property_tree::ptree rule;
    // A rule tree shaped like one JSON array element: an object with a "file" member, stored under
    // an empty key.
    rule.put("file", (mRoot / "Example.app").string());
    rules.push_back(std::make_pair("", rule));

    // Empty rules still create the definition, which scans as not installed.
    scanner.AddProduct("EXAMPLE_SKU", boost::property_tree::ptree());
    EXPECT_TRUE(scanner.HasDefinition("EXAMPLE_SKU"));
    EXPECT_EQ(scanner.Scan("EXAMPLE_SKU").version, "not_installed");
    // A second AddProduct for the same SKU appends its rules, and the bundle is then found.
    scanner.AddProduct("EXAMPLE_SKU", rules);
    EXPECT_EQ(scanner.Scan("EXAMPLE_SKU").version, "1.2.3");
    // AddProduct does not mark the scanner as initialised.
    EXPECT_FALSE(scanner.IsInitialized());
}

} // namespace
