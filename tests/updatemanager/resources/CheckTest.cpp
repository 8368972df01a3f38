// Size and MD5 of files, compared with md5sum's answer for the same file.

#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/FileDigest.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Norvale::UpdateManager;

namespace
{

// `md5sum` prints the hex digest and then the file name; the first 32 characters are the digest.
std::string Md5sum(const boost::filesystem::path& file)
{
    const testsupport::ProcessResult result = testsupport::RunProcess({"/usr/bin/md5sum", file.string()});
    return result.out.substr(0, 32);
}

} // namespace

// The sizes fall exactly on, one past and several blocks past both 8192 and
// `FileDigest::kBlockSize`. Each file's size and checksum are compared with its length and with
// `md5sum`.
TEST(CheckTest, MeasuresFilesAroundTheBlockSize)
{
    testsupport::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"abc", "abc"},
        {"block", std::string(8192, 'x')},
        {"block_and_one", std::string(8192, 'x') + "y"},
        {"blocks", std::string(3 * 8192 + 17, '\0')},
        // The blocks that the digest thread hashes.
        {"digest_block", testsupport::PatternBytes(FileDigest::kBlockSize)},
        {"digest_block_and_one", testsupport::PatternBytes(FileDigest::kBlockSize + 1)},
        {"digest_blocks", testsupport::PatternBytes(9 * FileDigest::kBlockSize + 17)},
    };
    for (const auto& file : files)
    {
        const boost::filesystem::path path = dir / file.first;
        testsupport::WriteFile(path, file.second);
        // `ComputeSize` returns `std::int64_t`, so the string's size is cast to compare.
        EXPECT_EQ(Check::ComputeSize(path), static_cast<std::int64_t>(file.second.size())) << file.first;
        const std::string checksum = Check::ComputeChecksum(path);
        EXPECT_EQ(checksum, Md5sum(path)) << file.first;
        // The checksum is 32 hex characters, whatever the file's length.
        EXPECT_EQ(checksum.size(), 32u);
    }
    EXPECT_EQ(Check::ComputeChecksum(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Check::ComputeChecksum(dir / "abc"), "900150983cd24fb0d6963f7d28e17f72");
    // The last byte counts: a file one byte longer has another digest.
    EXPECT_NE(Check::ComputeChecksum(dir / "block"), Check::ComputeChecksum(dir / "block_and_one"));
}

// A missing path gives size 0 and an empty checksum.
TEST(CheckTest, MissingItemsAndFolders)
{
    testsupport::TempDir dir;
    EXPECT_EQ(Check::ComputeSize(dir / "missing"), 0);
    EXPECT_EQ(Check::ComputeChecksum(dir / "missing"), "");
    // A folder also reports size 0.
    EXPECT_EQ(Check::ComputeSize(dir.Path()), 0);
    // A folder exists but yields no block: the digest of empty input.
    EXPECT_EQ(Check::ComputeChecksum(dir.Path()), "d41d8cd98f00b204e9800998ecf8427e");
}

// The link resolves to its 3-byte target. A dangling link is treated like a missing file: size 0
// and an empty checksum.
TEST(CheckTest, FollowsSymbolicLinks)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "target", "abc");
    boost::filesystem::create_symlink(dir / "target", dir / "link");
    boost::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(Check::ComputeSize(dir / "link"), 3);
    EXPECT_EQ(Check::ComputeChecksum(dir / "link"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Check::ComputeSize(dir / "dangling"), 0);
    EXPECT_EQ(Check::ComputeChecksum(dir / "dangling"), "");
}
