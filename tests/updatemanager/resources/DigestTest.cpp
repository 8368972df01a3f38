// MD5 while a file is written: the one MD5 function against the reference
// vectors, the digest thread fed by a writer (blocks, bytes read back from the
// file, a writer that waits), and the downloader's checksum across resumed,
// restarted and already complete downloads from nginx and the scriptable server.

#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/FileDigest.h"

#include "basictools/digest/Md5.h"
#include "basictools/logger/CLog.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>

using namespace Norvale::UpdateManager;
using Norvale::Md5;
using testsupport::HttpTestServer;
using Reply = testsupport::HttpTestServer::Reply;

namespace
{

std::string Md5sum(const boost::filesystem::path& file)
{
    const testsupport::ProcessResult result = testsupport::RunProcess({"/usr/bin/md5sum", file.string()});
    return result.out.substr(0, 32);
}

// Appends bytes to a file in pieces and hands each piece, once written, to the
// digest, as the downloader's file does.
void WriteThrough(const boost::filesystem::path& file, const std::string& bytes, std::size_t piece,
                  FileDigest& digest)
{
    std::ofstream out(file.string(), std::ios::binary | std::ios::app);
    for (std::size_t at = 0; at < bytes.size(); at += piece)
    {
        const std::size_t length = std::min(piece, bytes.size() - at);
        out.write(bytes.data() + at, static_cast<std::streamsize>(length));
        out.flush();
        digest.Written(bytes.data() + at, length);
    }
}

} // namespace

TEST(Md5Test, ReferenceVectorsWholeAndInPieces)
{
    // The test suite of RFC 1321.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    Md5 md5;
    for (const auto& vector : vectors)
    {
        EXPECT_EQ(Md5::Of(vector.first), vector.second) << '"' << vector.first << '"';
        // Byte by byte into one object: Hex() starts the next digest afresh.
        for (const char c : vector.first)
            md5.Update(&c, 1);
        EXPECT_EQ(md5.Hex(), vector.second) << '"' << vector.first << '"';
    }
    md5.Update("something", 9);
    md5.Reset();
    md5.Update("abc", 3);
    EXPECT_EQ(md5.Hex(), "900150983cd24fb0d6963f7d28e17f72");
}

// What the file holds before, what is written after, and how the digest takes it.
struct FileDigestCase
{
    const char* name;
    std::size_t onDisk;  // bytes in the file before the digest starts
    std::size_t written; // bytes written after, in pieces
    std::size_t piece;
    FileDigest::Overflow overflow;
    std::size_t blocks;
    // Bytes read back from the file: exactly onDisk (kExact), or everything (kAll);
    // kSome: anything from onDisk to everything, as the threads happen to run.
    enum ReadBack
    {
        kExact,
        kAll,
        kSome
    } readBack;
};

void PrintTo(const FileDigestCase& c, std::ostream* os)
{
    *os << c.name;
}

class FileDigestTest : public ::testing::TestWithParam<FileDigestCase>
{
};

TEST_P(FileDigestTest, DigestsTheWholeFile)
{
    const FileDigestCase& c = GetParam();
    testsupport::TempDir dir;
    const boost::filesystem::path file = dir / "installer.dmg";
    const std::string content = testsupport::PatternBytes(c.onDisk + c.written, 7);
    testsupport::WriteFile(file, content.substr(0, c.onDisk));

    FileDigest digest(file.string(), static_cast<std::int64_t>(c.onDisk), c.overflow, c.blocks);
    WriteThrough(file, content.substr(c.onDisk), c.piece, digest);
    const std::string hex = digest.Finish();

    EXPECT_EQ(hex, Md5sum(file));
    EXPECT_EQ(hex, Md5::Of(content));
    EXPECT_EQ(digest.Length(), static_cast<std::int64_t>(content.size()));
    switch (c.readBack)
    {
    case FileDigestCase::kExact:
        EXPECT_EQ(digest.ReadBack(), static_cast<std::int64_t>(c.onDisk));
        break;
    case FileDigestCase::kAll:
        EXPECT_EQ(digest.ReadBack(), static_cast<std::int64_t>(content.size()));
        break;
    case FileDigestCase::kSome:
        EXPECT_GE(digest.ReadBack(), static_cast<std::int64_t>(c.onDisk));
        EXPECT_LE(digest.ReadBack(), static_cast<std::int64_t>(content.size()));
        break;
    }
}

constexpr std::size_t kBlock = FileDigest::kBlockSize;
constexpr FileDigest::Overflow kReadBack = FileDigest::Overflow::kReadBack;
constexpr FileDigest::Overflow kWait = FileDigest::Overflow::kWait;

INSTANTIATE_TEST_SUITE_P(
    Streams, FileDigestTest,
    ::testing::Values(FileDigestCase{"empty_file", 0, 0, 8192, kReadBack, 4, FileDigestCase::kExact},
                      FileDigestCase{"one_short_block", 0, 1000, 8192, kWait, 4, FileDigestCase::kExact},
                      FileDigestCase{"exact_blocks", 0, 3 * kBlock, 8192, kWait, 2, FileDigestCase::kExact},
                      FileDigestCase{"odd_pieces_across_blocks", 0, 5 * kBlock + 17, 7777, kWait, 4,
                                     FileDigestCase::kExact},
                      FileDigestCase{"pieces_larger_than_a_block", 0, 4 * kBlock + 3, 3 * kBlock + 1, kWait,
                                     1, FileDigestCase::kExact},
                      FileDigestCase{"start_on_disk_then_written", 100000, 3 * kBlock + 5, 8192, kWait, 4,
                                     FileDigestCase::kExact},
                      FileDigestCase{"whole_file_on_disk", 3 * kBlock + 5, 0, 8192, kReadBack, 4,
                                     FileDigestCase::kExact},
                      FileDigestCase{"no_blocks_reads_everything_back", 1000, 3 * kBlock + 5, 8192, kReadBack,
                                     0, FileDigestCase::kAll},
                      FileDigestCase{"writer_that_never_waits", 100000, 64 * kBlock + 5, 8192, kReadBack, 4,
                                     FileDigestCase::kSome}),
    [](const ::testing::TestParamInfo<FileDigestCase>& info) { return std::string(info.param.name); });

TEST(FileDigestFailureTest, AFileShorterThanItsStartGivesNoDigest)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "short", std::string(500, 'x'));
    FileDigest digest((dir / "short").string(), 1000);
    EXPECT_EQ(digest.Finish(), "");

    FileDigest missing((dir / "missing").string(), 10);
    EXPECT_EQ(missing.Finish(), "");
}

// A stopped download drops its digest while the thread may still be reading
// the file's earlier bytes: that ends at the next block, not at the file's end.
// (With kWait the thread has the usual priority, so that the time measures the
// stop rather than how much idle time the machine has.)
TEST(FileDigestFailureTest, DroppingADigestEndsItsThreadWithoutFinishingTheFile)
{
    testsupport::TempDir dir;
    const boost::filesystem::path file = dir / "large";
    const std::string content = testsupport::PatternBytes(128 * 1024 * 1024, 3);
    testsupport::WriteFile(file, content);

    auto start = std::chrono::steady_clock::now();
    FileDigest whole(file.string(), static_cast<std::int64_t>(content.size()), kWait);
    ASSERT_EQ(whole.Finish(), Md5::Of(content));
    const auto wholeTime = std::chrono::steady_clock::now() - start;

    start = std::chrono::steady_clock::now();
    {
        FileDigest dropped(file.string(), static_cast<std::int64_t>(content.size()), kWait);
        dropped.Written("tail", 4);
    }
    const auto droppedTime = std::chrono::steady_clock::now() - start;
    EXPECT_LT(droppedTime, wholeTime / 4)
        << "digesting the whole file took " << std::chrono::duration<double>(wholeTime).count() << " s";
}

// The downloader's checksum, computed while the file is written, for every way
// a file comes together.
enum class Source
{
    kNginx,   // answers as a real server does: 200, 206 from the offset, or 416 when complete
    kScripted // the scriptable server: 200 with the whole file whatever the range
};

enum class OnDisk
{
    kNothing,
    kStart,      // the body's first bytes
    kOtherBytes, // as many bytes, other than the body's
    kWhole,      // the whole body
    kWholeOther  // the body's size, other bytes
};

struct DigestCase
{
    const char* name;
    Source source;
    OnDisk onDisk;
    bool rightChecksum;  // the release gives the body's MD5 (otherwise another one)
    DownloadState state; // kDownloadVerified or kDownloadFailed ("Bad checksum")
    const char* range;   // the request's Range header, empty for none
};

void PrintTo(const DigestCase& c, std::ostream* os)
{
    *os << c.name;
}

class DownloaderDigestTest : public ::testing::TestWithParam<DigestCase>
{
protected:
    void SetUp() override
    {
        // Larger than the digest's blocks together, so that the writer may run ahead.
        mBody = testsupport::PatternBytes(1024 * 1024 + 123, 5);
        testsupport::WriteFile(mSite / "installer.dmg", mBody);
        Log()->setLogLevel(LogTag::kDownload, kLogDebug);
    }
    void TearDown() override { Log()->setLogLevel(LogTag::kDownload, kLogWarning); }

    std::string DiskBytes(OnDisk onDisk) const
    {
        const std::size_t start = 300000;
        switch (onDisk)
        {
        case OnDisk::kNothing:
            return std::string();
        case OnDisk::kStart:
            return mBody.substr(0, start);
        case OnDisk::kOtherBytes:
            return std::string(start, 'X');
        case OnDisk::kWhole:
            return mBody;
        case OnDisk::kWholeOther:
            return testsupport::PatternBytes(mBody.size(), 99);
        }
        return std::string();
    }

    testsupport::TempDir mSite;
    testsupport::TempDir mDownloads;
    std::string mBody;
};

TEST_P(DownloaderDigestTest, ChecksumOfTheFileAsWritten)
{
    const DigestCase& c = GetParam();
    const boost::filesystem::path file = mDownloads / "installer.dmg";
    const std::string disk = DiskBytes(c.onDisk);
    if (c.onDisk != OnDisk::kNothing)
        testsupport::WriteFile(file, disk);

    std::unique_ptr<testsupport::NginxServer> nginx;
    std::unique_ptr<HttpTestServer> scripted;
    std::string url;
    if (c.source == Source::kNginx)
    {
        nginx = std::make_unique<testsupport::NginxServer>(mSite.Path());
        ASSERT_TRUE(nginx->Started()) << nginx->ErrorLog();
        url = nginx->Url("/installer.dmg");
    }
    else
    {
        scripted = std::make_unique<HttpTestServer>();
        scripted->Add(Reply::Ok(mBody));
        url = scripted->Url("/installer.dmg");
    }

    const std::string expected = c.rightChecksum ? Md5::Of(mBody) : Md5::Of("another release");
    DownloaderBackgrounder::Data data;
    data.url = url;
    data.file = file.string();
    data.checksum = expected;
    data.size = static_cast<std::int64_t>(mBody.size());
    data.startingPosition = static_cast<std::int64_t>(disk.size());

    testsupport::StdoutCapture capture;
    DownloaderBackgrounder downloader("soft/TEST_SKU");
    downloader.StartDownload(data);
    ASSERT_TRUE(testsupport::WaitFor([&] { return downloader.HasStopped(); }, std::chrono::seconds(120)));
    const std::string log = capture.Stop();

    EXPECT_EQ(downloader.GetState(), c.state) << log;
    if (scripted)
    {
        EXPECT_EQ(scripted->Requests().at(0).Header("Range"), c.range);
    }
    // What the file holds is what was digested, right or wrong. A file that
    // fails is deleted: what it held comes from the bytes on disk and the
    // server's answer (nginx sends the rest from the offset, or nothing when
    // the file is whole; the scripted server the whole body again).
    std::string held = testsupport::ReadFile(file);
    if (c.state == kDownloadFailed)
    {
        EXPECT_FALSE(boost::filesystem::exists(file));
        held =
            c.source == Source::kScripted ? mBody : disk + mBody.substr(std::min(disk.size(), mBody.size()));
    }
    const std::string actual = Md5::Of(held);
    EXPECT_EQ(held.size(), mBody.size());
    EXPECT_NE(
        log.find("| download        | debug  | Checksum : '" + actual + "'. Expected: '" + expected + "'\n"),
        std::string::npos)
        << log;
    if (c.state == kDownloadVerified)
    {
        EXPECT_EQ(downloader.GetChecksum(), expected);
        EXPECT_EQ(held, mBody);
        EXPECT_EQ(log.find("| error"), std::string::npos) << log;
    }
    else
    {
        EXPECT_NE(actual, expected);
        EXPECT_NE(log.find("| download        | error  | Bad checksum for " + file.string() + "\n"),
                  std::string::npos)
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, DownloaderDigestTest,
    ::testing::Values(
        DigestCase{"fresh", Source::kNginx, OnDisk::kNothing, true, kDownloadVerified, ""},
        DigestCase{"resumed", Source::kNginx, OnDisk::kStart, true, kDownloadVerified, ""},
        // The bytes on disk are digested from the disk, not taken on trust.
        DigestCase{"resumed_over_other_bytes", Source::kNginx, OnDisk::kOtherBytes, true, kDownloadFailed,
                   ""},
        DigestCase{"complete_file_416", Source::kNginx, OnDisk::kWhole, true, kDownloadVerified, ""},
        DigestCase{"complete_file_416_other_bytes", Source::kNginx, OnDisk::kWholeOther, true,
                   kDownloadFailed, ""},
        // The server ignores the range: the file and its digest start again from byte 0.
        DigestCase{"restarted_from_zero", Source::kScripted, OnDisk::kOtherBytes, true, kDownloadVerified,
                   "bytes=300000-"},
        DigestCase{"fresh_mismatch", Source::kNginx, OnDisk::kNothing, false, kDownloadFailed, ""},
        DigestCase{"resumed_mismatch", Source::kNginx, OnDisk::kStart, false, kDownloadFailed, ""}),
    [](const ::testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); });
