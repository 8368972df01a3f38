// The delta library: the manifest reads back as it was written and refuses
// whatever is not exactly its shape; a zstd patch against the old file turns
// it into the new one, is small when little changed, and fails rather than
// making wrong bytes from a wrong old file, a cut patch or too many bytes.

#include "basictools/Signature.h"
#include "basictools/delta/DeltaManifest.h"
#include "basictools/delta/ZstdPatch.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace
{

namespace fs = boost::filesystem;
using Norvale::Delta::Entry;
using Norvale::Delta::Manifest;

// 64 hex characters, the length of a SHA-256 digest in hex; the parser accepts only exactly 64
// lowercase ones.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');
const std::string kHexC(64, 'c');

// Builds a manifest that uses each action and each type at least once, plus a path with quotes and
// one with non-ASCII letters, so writing and parsing are also tested on escapes.
Manifest EveryKind()
{
    Manifest manifest;
    manifest.sku = "DEMO";
    manifest.from = "1.0.0";
    manifest.to = "2.0.0";
    auto add = [&](Entry entry) { manifest.entries.push_back(entry); };
    // Fields in order: path, action, type, mode, sha256 before and after, size after, link target
    // and data member; empty strings and 0 mark fields the entry leaves out.
    add({"opt/demo", "unchanged", "directory", 0755, "", "", 0, "", ""});
    // 8388608 is 8 MiB, large enough to need more than a 32-bit-looking small number check.
    add({"opt/demo/bin/app", "patched", "file", 0755, kHexA, kHexB, 8388608, "", "updater-delta/data/1"});
    add({"opt/demo/new \"file\".txt", "added", "file", 0644, "", kHexC, 12, "", "updater-delta/data/2"});
    add({"opt/demo/lib.so", "unchanged", "file", 0644, kHexC, kHexC, 4096, "", ""});
    add({"opt/demo/old.txt", "removed", "file", 0600, kHexA, "", 0, "", ""});
    add({"opt/demo/run", "replaced", "link", 0777, kHexB, "", 0, "bin/app", ""});
    add({"opt/demo/gone", "removed", "link", 0777, "", "", 0, "../x", ""});
    add({"opt/demo/etc", "replaced", "directory", 0700, "", "", 0, "", ""});
    // A two-digit data member number, data/10, must be accepted next to data/1 and data/2.
    add({"opt/demo/täglich.txt", "replaced", "file", 0640, "", kHexA, 0, "", "updater-delta/data/10"});
    return manifest;
}

TEST(DeltaManifest, WhatIsWrittenReadsBackTheSame)
{
    const Manifest written = EveryKind();
    const std::string text = Norvale::Delta::WriteManifest(written);
    EXPECT_NE(text.find("\"format\": 1,"), std::string::npos) << text;
    // Each entry is written as a one-line object with its fields in a fixed order and only those
    // that apply; mode is written in decimal, so 0755 appears as 493.
    EXPECT_NE(text.find("\"path\": \"opt/demo/bin/app\", \"action\": \"patched\", \"type\": \"file\", "
                        "\"mode\": 493, \"sha256_before\": \"" +
                        kHexA + "\", \"sha256_after\": \"" + kHexB +
                        "\", \"size_after\": 8388608, \"data\": \"updater-delta/data/1\" }"),
              std::string::npos)
        << text;

    Manifest read;
    std::string problem;
    // On failure the problem text and the whole manifest are printed to show which part was
    // refused.
    ASSERT_TRUE(Norvale::Delta::ParseManifest(text, read, problem)) << problem << "\n" << text;
    EXPECT_EQ(read.format, 1);
    EXPECT_EQ(read.sku, "DEMO");
    EXPECT_EQ(read.from, "1.0.0");
    EXPECT_EQ(read.to, "2.0.0");
    // Entries must come back in the same order with every field equal, including the escaped and
    // non-ASCII paths.
    ASSERT_EQ(read.entries.size(), written.entries.size());
    for (std::size_t i = 0; i < read.entries.size(); ++i)
    {
        const Entry& a = read.entries[i];
        const Entry& b = written.entries[i];
        SCOPED_TRACE(b.path);
        EXPECT_EQ(a.path, b.path);
        EXPECT_EQ(a.action, b.action);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.mode, b.mode);
        EXPECT_EQ(a.sha256Before, b.sha256Before);
        EXPECT_EQ(a.sha256After, b.sha256After);
        EXPECT_EQ(a.sizeAfter, b.sizeAfter);
        EXPECT_EQ(a.link, b.link);
        EXPECT_EQ(a.data, b.data);
    }
}

// One rule broken by a single edit to the written manifest, and a piece of the message it must be
// refused with.
struct RefusalCase
{
    const char* name;
    std::string search;      // in the written manifest of EveryKind(); empty: the whole text
    std::string replacement; // what it becomes
    std::string reason;      // a piece of the problem
};

class DeltaManifestRefusal : public ::testing::TestWithParam<RefusalCase>
{
};

// Replaces only the first occurrence. An empty search gives the replacement as the whole text, and
// a search that is not found gives an empty string, which the test then rejects so no case
// silently parses the untouched manifest.
std::string Replaced(std::string text, const std::string& search, const std::string& replacement)
{
    if (search.empty())
        return replacement;
    const std::string::size_type at = text.find(search);
    if (at == std::string::npos)
        return "";
    return text.replace(at, search.size(), replacement);
}

TEST_P(DeltaManifestRefusal, IsRefusedWithItsReason)
{
    const RefusalCase& c = GetParam();
    const std::string text = Replaced(Norvale::Delta::WriteManifest(EveryKind()), c.search, c.replacement);
    ASSERT_FALSE(text.empty()) << "the case's text is not in the manifest: " << c.search;
    Manifest read;
    std::string problem;
    // Each edited text must be refused with the case's reason somewhere in the message.
    EXPECT_FALSE(Norvale::Delta::ParseManifest(text, read, problem)) << text;
    EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    // The problem stays on one line, and a refusal leaves read.entries empty so no half-read list
    // gets through.
    EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
    EXPECT_TRUE(read.entries.empty());
}

// The directory entry exactly as written, used whole as search text; mode 493 is 0755.
const std::string kDir = R"({ "path": "opt/demo", "action": "unchanged", "type": "directory", "mode": 493 })";
// The start of the added file's entry up to its sha256_after value; mode 420 is 0644.
const std::string kAdded = R"("action": "added", "type": "file", "mode": 420, "sha256_after": ")";

// not_json cuts the text to an unfinished object. Format must be the number 1, so 2 and the string
// "01" both fail. Mode 4096 is one above 07777 and -1 is below zero, so both fall outside the
// permission bits. A size_after of 18446744073709551616 is 2^64, one past the largest 64-bit
// value. path_twice renames lib.so to a second opt/demo; data_twice makes the added file reuse
// data/1. too_large pads the text with kMaxManifestBytes spaces, so it surely exceeds the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, DeltaManifestRefusal,
    ::testing::Values(
        RefusalCase{"not_json", "", "{ \"format\": 1, ", "not JSON"},
        RefusalCase{"an_array", "", "[1, 2]", "not a JSON object"},
        RefusalCase{"format_2", "\"format\": 1", "\"format\": 2", "format \"2\""},
        RefusalCase{"format_01", "\"format\": 1", "\"format\": \"01\"", "format"},
        RefusalCase{"unknown_field", "\"format\": 1,", "\"format\": 1, \"extra\": 0,",
                    "unknown field \"extra\""},
        RefusalCase{"no_to", "\"to\": \"2.0.0\",", "", "no \"to\""},
        RefusalCase{"sku_twice", "\"sku\": \"DEMO\",", "\"sku\": \"DEMO\", \"sku\": \"X\",", "\"sku\" twice"},
        RefusalCase{"sku_not_a_name", "\"sku\": \"DEMO\"", "\"sku\": \"../DEMO\"", "product"},
        RefusalCase{"same_versions", "\"to\": \"2.0.0\"", "\"to\": \"1.0.0\"", "two versions"},
        RefusalCase{"paths_not_a_list", "\"paths\": [", "\"paths\": {\"a\": 1}, \"x\": [", "unknown field"},
        RefusalCase{"paths_empty", "", R"({"format": 1, "sku": "D", "from": "1", "to": "2", "paths": []})",
                    "not a list of paths"},
        RefusalCase{"entry_not_an_object", kDir, "\"opt/demo\"", "not an object"},
        RefusalCase{"absolute_path", "\"path\": \"opt/demo\",", "\"path\": \"/opt/demo\",",
                    "not a plain relative path"},
        RefusalCase{"dot_dot_piece", "\"path\": \"opt/demo\",", "\"path\": \"opt/../demo\",",
                    "not a plain relative path"},
        RefusalCase{"dot_piece", "\"path\": \"opt/demo\",", "\"path\": \"opt/./demo\",",
                    "not a plain relative"},
        RefusalCase{"empty_piece", "\"path\": \"opt/demo\",", "\"path\": \"opt//demo\",",
                    "not a plain relative"},
        RefusalCase{"trailing_slash", "\"path\": \"opt/demo\",", "\"path\": \"opt/demo/\",", "not a plain"},
        RefusalCase{"nul_in_path", "\"path\": \"opt/demo\",", "\"path\": \"opt/de\\u0000mo\",",
                    "not a plain"},
        RefusalCase{"path_twice", "\"path\": \"opt/demo/lib.so\"", "\"path\": \"opt/demo\"",
                    "\"opt/demo\" twice"},
        RefusalCase{"path_is_an_object", "\"path\": \"opt/demo\",", "\"path\": {\"a\": \"b\"},",
                    "plain value"},
        RefusalCase{"no_mode", ", \"mode\": 493 }", " }", "no \"mode\""},
        RefusalCase{"mode_too_large", "\"mode\": 493 }", "\"mode\": 4096 }", "permission bits"},
        RefusalCase{"mode_negative", "\"mode\": 493 }", "\"mode\": -1 }", "permission bits"},
        RefusalCase{"unknown_action", "\"action\": \"removed\", \"type\": \"file\"",
                    "\"action\": \"moved\", \"type\": \"file\"", "\"moved\""},
        RefusalCase{"unknown_type", "\"type\": \"directory\", \"mode\": 493",
                    "\"type\": \"fifo\", \"mode\": 493", "\"fifo\""},
        RefusalCase{"patched_directory", kDir,
                    R"({ "path": "opt/demo", "action": "patched", "type": "directory", "mode": 493 })",
                    "no \"directory\" can be \"patched\""},
        RefusalCase{"unknown_entry_field", "\"mode\": 493 }", "\"mode\": 493, \"owner\": \"root\" }",
                    "unknown field \"owner\""},
        RefusalCase{"added_without_data", ", \"size_after\": 12, \"data\": \"updater-delta/data/2\"",
                    ", \"size_after\": 12", "needs data"},
        RefusalCase{"added_with_before", kAdded,
                    "\"action\": \"added\", \"type\": \"file\", \"mode\": 420, "
                    "\"sha256_before\": \"" +
                        kHexA + "\", \"sha256_after\": \"",
                    "has no sha256_before"},
        RefusalCase{"removed_with_data", "\"sha256_before\": \"" + kHexA + "\" }",
                    "\"sha256_before\": \"" + kHexA + "\", \"data\": \"updater-delta/data/3\" }",
                    "has no data"},
        RefusalCase{"directory_with_sha256", kDir,
                    R"({ "path": "opt/demo", "action": "unchanged", "type": "directory", "mode": 493, )"
                    R"("sha256_after": ")" +
                        kHexA + "\", \"size_after\": 1 }",
                    "has no sha256_after"},
        RefusalCase{"link_without_target", ", \"link\": \"bin/app\"", "", "needs link"},
        RefusalCase{"link_empty_target", "\"link\": \"bin/app\"", "\"link\": \"\"", "empty"},
        RefusalCase{"uppercase_hex", "\"sha256_after\": \"" + kHexC,
                    "\"sha256_after\": \"" + std::string(64, 'C'), "64 lowercase hex"},
        RefusalCase{"short_hex", "\"sha256_after\": \"" + kHexC,
                    "\"sha256_after\": \"" + std::string(63, 'c'), "64 lowercase hex"},
        RefusalCase{"size_not_a_number", "\"size_after\": 12", "\"size_after\": \"12 \"", "not a number"},
        RefusalCase{"size_too_large", "\"size_after\": 12", "\"size_after\": 18446744073709551616",
                    "not a number"},
        RefusalCase{"unchanged_with_other_bytes",
                    "\"sha256_before\": \"" + kHexC + "\", \"sha256_after\": \"" + kHexC,
                    "\"sha256_before\": \"" + kHexC + "\", \"sha256_after\": \"" + kHexA, "other bytes"},
        RefusalCase{"data_leading_zero", "updater-delta/data/1\"", "updater-delta/data/01\"", "data member"},
        RefusalCase{"data_zero", "updater-delta/data/1\"", "updater-delta/data/0\"", "data member"},
        RefusalCase{"data_elsewhere", "updater-delta/data/1\"", "updater-delta/manifest.json\"",
                    "data member"},
        RefusalCase{"data_not_a_number", "updater-delta/data/1\"", "updater-delta/data/1/../2\"",
                    "data member"},
        RefusalCase{"data_twice", "updater-delta/data/2\"", "updater-delta/data/1\"",
                    "\"updater-delta/data/1\" twice"},
        RefusalCase{"too_large", "\"format\": 1,",
                    "\"format\": 1, \"pad\": \"" + std::string(Norvale::Delta::kMaxManifestBytes, ' ') +
                        "\",",
                    "larger than"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(DeltaManifest, PlainRelativePaths)
{
    // Names that start with a dot but are not exactly "." or ".." pass, as do non-ASCII names.
    for (const char* good : {"a", "opt/demo/bin/app", "a/.hidden", "a/..b", "täglich"})
        EXPECT_TRUE(Norvale::Delta::IsPlainRelativePath(good)) << good;
    // Empty pieces, leading or trailing slashes, and "." or ".." as a piece all fail.
    for (const char* bad : {"", "/", "/a", "a/", "a//b", ".", "..", "./a", "a/./b", "a/../b", "a/.."})
        EXPECT_FALSE(Norvale::Delta::IsPlainRelativePath(bad)) << bad;
    // Built with an explicit length of 3 so the NUL stays inside the string instead of ending it.
    EXPECT_FALSE(Norvale::Delta::IsPlainRelativePath(std::string("a\0b", 3)));
}

TEST(DeltaSigning, ADeltaTrustedCommentIsARelease_sWithFrom)
{
    // The trusted comment is tab-separated key:value fields: "hashed" is a bare flag when the
    // second argument is true, and the from version comes last.
    EXPECT_EQ(Norvale::Signing::DeltaTrustedComment("Demo.pkg", true, 1765700000, "DEMO", "2.0.0", "1.0.0"),
              "timestamp:1765700000\tfile:Demo.pkg\thashed\tsku:DEMO\tversion:2.0.0\tfrom:1.0.0");
    Norvale::Signing::SignedFields fields;
    std::string problem;
    // A comment built with false also parses, and from and version come back as separate fields.
    ASSERT_TRUE(Norvale::Signing::ParseSignedFields(
        Norvale::Signing::DeltaTrustedComment("Demo.pkg", false, 1, "DEMO", "2.0.0", "1.0.0"), fields,
        problem))
        << problem;
    EXPECT_EQ(fields["from"], "1.0.0");
    EXPECT_EQ(fields["version"], "2.0.0");
}

// Applies the patch to the old file into a new file; the result's bytes, or
// the problem when it fails.
bool Apply(const fs::path& oldFile, const fs::path& patch, std::uint64_t maxSize, std::string& result)
{
    // ApplyPatch works on descriptors, so the three files are opened here; the output goes next to
    // the patch as <patch>.out and is truncated on each call.
    const int oldFd = ::open(oldFile.c_str(), O_RDONLY | O_CLOEXEC);
    const int patchFd = ::open(patch.c_str(), O_RDONLY | O_CLOEXEC);
    const fs::path out = patch.string() + ".out";
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(oldFd >= 0 && patchFd >= 0 && outFd >= 0);
    std::string problem;
    const bool applied = Norvale::Delta::ApplyPatch(oldFd, patchFd, outFd, maxSize, problem);
    ::close(oldFd);
    ::close(patchFd);
    ::close(outFd);
    // The result is the output's bytes on success, otherwise the problem text, so one string
    // serves both outcomes.
    result = applied ? testsupport::ReadFile(out) : problem;
    // Success and an empty problem must go together.
    EXPECT_EQ(applied, problem.empty()) << problem;
    return applied;
}

class ZstdPatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // 8 MiB (8 << 20) of PatternBytes as the old file.
        oldBytes = testsupport::PatternBytes(8 << 20, 7);
        newBytes = oldBytes;
        // A few hundred bytes altered in place, here and there.
        for (std::size_t at : {std::size_t(1000), std::size_t(3 << 20), newBytes.size() - 300})
            for (std::size_t i = 0; i < 100; ++i)
                newBytes[at + i] = static_cast<char>(newBytes[at + i] ^ 0x5a);
        testsupport::WriteFile(dir / "old", oldBytes);
        testsupport::WriteFile(dir / "new", newBytes);
        std::string problem;
        // Every test in the fixture starts with a patch from old to new already made.
        ASSERT_TRUE(Norvale::Delta::MakePatch(dir / "old", dir / "new", dir / "patch", problem)) << problem;
    }

    testsupport::TempDir dir;
    std::string oldBytes, newBytes;
};

TEST_F(ZstdPatchTest, APatchOfAFewAlteredBytesIsSmallAndMakesTheNewFile)
{
    // Only 300 bytes differ across 8 MiB, so the patch must stay under 64 KiB.
    EXPECT_LT(fs::file_size(dir / "patch"), 64u << 10);
    std::string result;
    ASSERT_TRUE(Apply(dir / "old", dir / "patch", newBytes.size(), result)) << result;
    EXPECT_TRUE(result == newBytes);
}

TEST_F(ZstdPatchTest, AWrongOldFileACutPatchOrTooManyBytesFail)
{
    std::string result;
    // Another old file: the frame's checksum of the new bytes does not match.
    std::string other = oldBytes;
    // One bit flipped at 5 MiB, away from the altered regions near 1000, 3 MiB and the end.
    other[5 << 20] = static_cast<char>(other[5 << 20] ^ 1);
    testsupport::WriteFile(dir / "other", other);
    EXPECT_FALSE(Apply(dir / "other", dir / "patch", newBytes.size(), result));
    EXPECT_NE(result.find("does not apply"), std::string::npos) << result;

    const std::string patch = testsupport::ReadFile(dir / "patch");
    // Dropping the last byte and an empty patch give the same message.
    testsupport::WriteFile(dir / "cut", patch.substr(0, patch.size() - 1));
    EXPECT_FALSE(Apply(dir / "old", dir / "cut", newBytes.size(), result));
    EXPECT_EQ(result, "the patch is cut short");
    testsupport::WriteFile(dir / "empty", "");
    EXPECT_FALSE(Apply(dir / "old", dir / "empty", newBytes.size(), result));
    EXPECT_EQ(result, "the patch is cut short");

    // Two patches back to back; the limit is doubled so it cannot be what trips, which leaves the
    // trailing bytes as the reason.
    testsupport::WriteFile(dir / "longer", patch + patch);
    EXPECT_FALSE(Apply(dir / "old", dir / "longer", 2 * newBytes.size(), result));
    EXPECT_EQ(result, "the patch has bytes after its end");

    // A limit one byte short of the output is refused, and the message names that limit.
    EXPECT_FALSE(Apply(dir / "old", dir / "patch", newBytes.size() - 1, result));
    EXPECT_EQ(result, "the patch makes more than " + std::to_string(newBytes.size() - 1) + " bytes");

    // 5000 pattern bytes that are not a patch at all.
    testsupport::WriteFile(dir / "junk", testsupport::PatternBytes(5000, 3));
    EXPECT_FALSE(Apply(dir / "old", dir / "junk", newBytes.size(), result));
    EXPECT_NE(result.find("does not apply"), std::string::npos) << result;
}

TEST(ZstdPatch, EmptyFilesOnEitherSide)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "empty", "");
    testsupport::WriteFile(dir / "some", "some bytes\n");
    // Patches both ways: from an empty file to a non-empty one and back.
    for (const auto& pair : {std::make_pair("empty", "some"), std::make_pair("some", "empty")})
    {
        SCOPED_TRACE(std::string(pair.first) + " to " + pair.second);
        std::string problem, result;
        ASSERT_TRUE(Norvale::Delta::MakePatch(dir / pair.first, dir / pair.second, dir / "patch", problem))
            << problem;
        // 100 is above both sizes (0 and 11 bytes), so the limit never interferes.
        ASSERT_TRUE(Apply(dir / pair.first, dir / "patch", 100, result)) << result;
        EXPECT_EQ(result, testsupport::ReadFile(dir / pair.second));
    }
}

} // namespace
