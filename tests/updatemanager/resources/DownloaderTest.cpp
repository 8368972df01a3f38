// The background downloader with real files, its real worker thread, nginx
// for the ordinary paths and the scriptable server for broken ones.

#include "resources/Downloader.h"
#include "resources/Check.h"

#include "HttpTestServer.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "logger/CLog.h"

#include <Poco/String.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using namespace Norvale::UpdateManager;
using testsupport::HttpTestServer;
using Reply = testsupport::HttpTestServer::Reply;
using Data = DownloaderBackgrounder::Data;

namespace
{

::testing::AssertionResult FileHolds(const boost::filesystem::path& file, const std::string& expected)
{
    const std::string actual = testsupport::ReadFile(file);
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure() << file << " holds " << actual.size() << " bytes instead of "
                                         << expected.size() << ", first difference at byte " << at;
}

std::string Md5(const testsupport::TempDir& dir, const std::string& content)
{
    testsupport::WriteFile(dir / "md5-input", content);
    return Check::ComputeChecksum(dir / "md5-input");
}

Data MakeData(const std::string& url, const std::string& file, const std::string& checksum = std::string(),
              std::int64_t size = 0, std::int64_t startingPosition = 0)
{
    Data data;
    data.url = url;
    data.file = file;
    data.checksum = checksum;
    data.size = size;
    data.startingPosition = startingPosition;
    return data;
}

bool WaitStopped(const DownloaderBackgrounder& downloader)
{
    return testsupport::WaitFor([&] { return downloader.HasStopped(); }, std::chrono::seconds(120));
}

// Lowers the thresholds of the download and web tags for one test.
class Verbose
{
public:
    explicit Verbose(ELogLevel level = kLogDebug)
    {
        Log()->setLogLevel(LogTag::kDownload, level);
        Log()->setLogLevel(LogTag::kWeb, level);
    }
    ~Verbose()
    {
        Log()->setLogLevel(LogTag::kDownload, kLogWarning);
        Log()->setLogLevel(LogTag::kWeb, kLogWarning);
    }
};

// A path in the quoted form of the log engine.
std::string Quoted(const boost::filesystem::path& path)
{
    std::ostringstream text;
    text << path;
    return text.str();
}

// A slow reply: pieces of 4 KiB every 20 ms, so that a stop lands mid-transfer.
Reply Trickle(const std::string& body)
{
    Reply reply = Reply::Ok(body);
    reply.chunkSize = 4096;
    reply.pieceDelay = std::chrono::milliseconds(20);
    return reply;
}

} // namespace

class DownloaderTest : public ::testing::Test
{
protected:
    boost::filesystem::path File(const std::string& name = "installer.dmg") const
    {
        return mDownloads / name;
    }

    testsupport::TempDir mDownloads;
    testsupport::TempDir mScratch;
};

class DownloaderNginxTest : public DownloaderTest
{
protected:
    void SetUp() override
    {
        mBody = testsupport::PatternBytes(300000);
        mChecksum = Md5(mScratch, mBody);
        testsupport::WriteFile(mSite / "installer.dmg", mBody);
        mNginx.reset(new testsupport::NginxServer(mSite.Path()));
        ASSERT_TRUE(mNginx->Started()) << mNginx->ErrorLog();
    }

    testsupport::TempDir mSite;
    std::unique_ptr<testsupport::NginxServer> mNginx;
    std::string mBody;
    std::string mChecksum;
};

TEST_F(DownloaderNginxTest, DownloadsVerifiesAndLogs)
{
    Verbose verbose;
    testsupport::StdoutCapture capture;
    DownloaderBackgrounder downloader("soft/TEST_SKU");
    EXPECT_EQ(downloader.GetState(), kDownloadIdle);
    const std::string url = mNginx->Url("/installer.dmg");
    downloader.StartDownload(MakeData(url, File().string(), mChecksum, 300000));
    ASSERT_TRUE(WaitStopped(downloader));
    const std::string log = capture.Stop();

    EXPECT_EQ(downloader.GetState(), kDownloadVerified) << log;
    EXPECT_EQ(downloader.GetChecksum(), mChecksum);
    EXPECT_DOUBLE_EQ(downloader.GetProgress(), 1.0);
    EXPECT_TRUE(FileHolds(File(), mBody));

    const std::string start = "| download        | info   | HttpDownload Start " + url + " -> " +
                              Quoted(File()) + " (expected size: 300000, checksum: " + mChecksum + "\n";
    const std::string complete = "| download        | info   | Download complete (" + Quoted(File()) + ")\n";
    const std::string checksum =
        "| download        | debug  | Checksum : '" + mChecksum + "'. Expected: '" + mChecksum + "'\n";
    ASSERT_NE(log.find(start), std::string::npos) << log;
    ASSERT_NE(log.find(complete), std::string::npos) << log;
    ASSERT_NE(log.find(checksum), std::string::npos) << log;
    EXPECT_LT(log.find(start), log.find(complete));
    EXPECT_LT(log.find(complete), log.find(checksum));
    EXPECT_EQ(log.find("| error"), std::string::npos) << log;
}

// What is on disk before the download, and what the caller says about it.
struct ResumeCase
{
    const char* name;
    std::size_t onDisk; // bytes already in the file (X's, or the real start for "complete")
    bool realBytes;     // the bytes on disk are the file's own (otherwise X's)
    std::int64_t startingPosition;
    bool appended; // the X's stay in front: the transfer resumed instead of starting over
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const ResumeCase& c, std::ostream* os)
{
    *os << c.name;
}

class DownloaderResumeTest : public DownloaderNginxTest, public ::testing::WithParamInterface<ResumeCase>
{
};

TEST_P(DownloaderResumeTest, ResumesOnlyAFileOfTheExpectedSize)
{
    const ResumeCase& c = GetParam();
    const std::string onDisk = c.realBytes ? mBody.substr(0, c.onDisk) : std::string(c.onDisk, 'X');
    testsupport::WriteFile(File(), onDisk);

    DownloaderBackgrounder downloader("soft/TEST_SKU");
    downloader.StartDownload(
        MakeData(mNginx->Url("/installer.dmg"), File().string(), "", 300000, c.startingPosition));
    ASSERT_TRUE(WaitStopped(downloader));

    EXPECT_EQ(downloader.GetState(), kDownloadVerified);
    EXPECT_TRUE(downloader.GetChecksum().empty());
    EXPECT_DOUBLE_EQ(downloader.GetProgress(), 1.0);
    EXPECT_TRUE(FileHolds(File(), c.appended ? onDisk + mBody.substr(c.onDisk) : mBody));
}

INSTANTIATE_TEST_SUITE_P(Files, DownloaderResumeTest,
                         ::testing::Values(ResumeCase{"partial_resumed", 1000, false, 1000, true},
                                           ResumeCase{"old_file_replaced", 1000, false, 0, false},
                                           ResumeCase{"size_differs_from_start", 1000, false, 2000, false},
                                           ResumeCase{"complete_file_416", 300000, true, 300000, true},
                                           ResumeCase{"no_file_but_a_start", 0, false, 5000, false}),
                         [](const ::testing::TestParamInfo<ResumeCase>& info)
                         { return std::string(info.param.name); });

TEST_F(DownloaderNginxTest, HttpsThroughTheDownloader)
{
    testsupport::NginxServer::Options options;
    options.root = mSite.Path();
    options.tls = true;
    testsupport::NginxServer tls(options);
    ASSERT_TRUE(tls.Started()) << tls.ErrorLog();
    HttpClient::SetExtraTrustedCaFile(tls.CaFile());

    DownloaderBackgrounder downloader("soft/TEST_SKU");
    downloader.StartDownload(MakeData("HTTPS://localhost:" + std::to_string(tls.Port()) + "/installer.dmg",
                                      File().string(), mChecksum, 300000));
    ASSERT_TRUE(WaitStopped(downloader));
    HttpClient::SetExtraTrustedCaFile(std::string());
    EXPECT_EQ(downloader.GetState(), kDownloadVerified);
    EXPECT_EQ(downloader.GetChecksum(), mChecksum);
    EXPECT_TRUE(FileHolds(File(), mBody));
}

// Verification outcomes against the scriptable server.
struct VerifyCase
{
    const char* name;
    Reply::Framing framing;
    std::int64_t size;    // the size the description announced
    const char* checksum; // "right", "upper", "wrong" or ""
    DownloadState state;
    const char* logLine; // pieces after "<level> | "; {file} stands for the file
};

void PrintTo(const VerifyCase& c, std::ostream* os)
{
    *os << c.name;
}

class DownloaderVerifyTest : public DownloaderTest, public ::testing::WithParamInterface<VerifyCase>
{
};

TEST_P(DownloaderVerifyTest, ChecksSizeAndChecksum)
{
    const VerifyCase& c = GetParam();
    const std::string body = testsupport::PatternBytes(50000);
    const std::string right = Md5(mScratch, body);
    std::string checksum;
    if (std::string(c.checksum) == "right")
        checksum = right;
    else if (std::string(c.checksum) == "upper")
        checksum = Poco::toUpper(right);
    else if (std::string(c.checksum) == "wrong")
        checksum = Md5(mScratch, "something else");

    HttpTestServer server;
    Reply reply = Reply::Ok(body);
    reply.framing = c.framing;
    server.Add(reply);

    Verbose verbose;
    testsupport::StdoutCapture capture;
    DownloaderBackgrounder downloader("soft/TEST_SKU");
    downloader.StartDownload(MakeData(server.Url("/installer.dmg"), File().string(), checksum, c.size));
    ASSERT_TRUE(WaitStopped(downloader));
    const std::string log = capture.Stop();

    EXPECT_EQ(downloader.GetState(), c.state) << log;
    EXPECT_TRUE(FileHolds(File(), body));
    if (c.state == kDownloadVerified)
    {
        EXPECT_EQ(downloader.GetChecksum(), checksum.empty() ? std::string() : right);
    }
    std::string line = c.logLine;
    const std::size_t at = line.find("{file}");
    if (at != std::string::npos)
        line.replace(at, 6, File().string());
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DownloaderVerifyTest,
    ::testing::Values(VerifyCase{"no_checksum_expected", Reply::Framing::kContentLength, 50000, "",
                                 kDownloadVerified,
                                 "warning | No expected checksum for {file}. Can't verify download.\n"},
                      VerifyCase{"uppercase_checksum", Reply::Framing::kContentLength, 50000, "upper",
                                 kDownloadFailed, "error  | Bad checksum for {file}\n"},
                      VerifyCase{"wrong_checksum", Reply::Framing::kContentLength, 50000, "wrong",
                                 kDownloadFailed, "error  | Bad checksum for {file}\n"},
                      VerifyCase{"chunked_complete", Reply::Framing::kChunked, 50000, "right",
                                 kDownloadVerified, "debug  | Checksum : '"},
                      VerifyCase{"no_length_size_from_description", Reply::Framing::kUntilClose, 50000, "",
                                 kDownloadVerified, "warning | No expected checksum for {file}"},
                      VerifyCase{"no_length_size_mismatch_right_checksum", Reply::Framing::kUntilClose, 60000,
                                 "right", kDownloadFailed,
                                 "error  | The size of {file} is 50000 while 60000 is expected\n"},
                      VerifyCase{"no_length_no_size_right_checksum", Reply::Framing::kUntilClose, 0, "right",
                                 kDownloadVerified, "error  | Invalid expected size for {file} (-1)\n"}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

// Transfers that end early: resumable (kDownloadStopped) or not (kDownloadFailed).
struct EarlyEndCase
{
    const char* name;
    Reply reply;
    DownloadState state;
    std::size_t onDisk; // bytes of the body that must be in the file afterwards
};

void PrintTo(const EarlyEndCase& c, std::ostream* os)
{
    *os << c.name;
}

Reply Broken(std::size_t cutAfter, std::size_t stallAfter = HttpTestServer::kWholeBody,
             Reply::Framing framing = Reply::Framing::kContentLength, bool lastChunk = true)
{
    Reply reply = Reply::Ok(testsupport::PatternBytes(50000));
    reply.cutAfter = cutAfter;
    reply.stallAfter = stallAfter;
    reply.framing = framing;
    reply.lastChunk = lastChunk;
    return reply;
}

class DownloaderEarlyEndTest : public DownloaderTest, public ::testing::WithParamInterface<EarlyEndCase>
{
};

TEST_P(DownloaderEarlyEndTest, EndsInTheRightState)
{
    const EarlyEndCase& c = GetParam();
    HttpTestServer server;
    server.Add(c.reply);

    DownloaderBackgrounder downloader("soft/TEST_SKU");
    downloader.SetNetworkTimeout(Poco::Timespan(1, 0));
    downloader.StartDownload(MakeData(server.Url("/installer.dmg"), File().string(), "", 50000));
    ASSERT_TRUE(WaitStopped(downloader));
    EXPECT_EQ(downloader.GetState(), c.state);
    // Whatever arrived, up to the last byte before the break, stays on disk for a later resume.
    EXPECT_TRUE(FileHolds(File(), c.reply.body.substr(0, c.onDisk)));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DownloaderEarlyEndTest,
    ::testing::Values(
        EarlyEndCase{"cut_off", Broken(20000), kDownloadStopped, 20000},
        EarlyEndCase{"stalled", Broken(HttpTestServer::kWholeBody, 20000), kDownloadStopped, 20000},
        EarlyEndCase{
            "chunked_without_last_chunk",
            Broken(HttpTestServer::kWholeBody, HttpTestServer::kWholeBody, Reply::Framing::kChunked, false),
            kDownloadStopped, 50000},
        EarlyEndCase{"no_response",
                     []
                     {
                         Reply reply;
                         reply.stallBeforeHead = true;
                         return reply;
                     }(),
                     kDownloadStopped, 0},
        EarlyEndCase{"not_found", Reply::Status(404, "<html>not found</html>"), kDownloadFailed, 0},
        EarlyEndCase{"bad_content_range",
                     Reply::Status(416, "<html>bad range</html>").Header("Content-Range", "bytes */lots"),
                     kDownloadFailed, 0}),
    [](const ::testing::TestParamInfo<EarlyEndCase>& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, ANetworkFailureIsResumable)
{
    DownloaderBackgrounder downloader("soft/TEST_SKU");
    downloader.StartDownload(
        MakeData("127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/installer.dmg", File().string()));
    ASSERT_TRUE(WaitStopped(downloader));
    EXPECT_EQ(downloader.GetState(), kDownloadStopped);
}

TEST_F(DownloaderTest, AStopLandsWithinABlockAndTheTransferResumesLater)
{
    const std::string body = testsupport::PatternBytes(2 * 1024 * 1024);
    HttpTestServer server;
    server.Add(Trickle(body));

    Verbose verbose(kLogInfo);
    testsupport::StdoutCapture capture;
    DownloaderBackgrounder downloader("soft/TEST_SKU");
    downloader.StartDownload(MakeData(server.Url("/installer.dmg"), File().string(), Md5(mScratch, body),
                                      static_cast<std::int64_t>(body.size())));
    ASSERT_TRUE(testsupport::WaitFor([&] { return downloader.GetProgress() > 0.0; }));
    downloader.StopDownload(true);
    // Waiting means the job has ended by the time the call returns.
    EXPECT_TRUE(downloader.HasStopped());
    EXPECT_EQ(downloader.GetState(), kDownloadStopped);
    const std::string log = capture.Stop();
    EXPECT_NE(log.find("Download complete (" + Quoted(File()) + ")"), std::string::npos) << log;

    const std::int64_t partial = Check::ComputeSize(File());
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, static_cast<std::int64_t>(body.size()));
    EXPECT_LE(downloader.GetProgress(), static_cast<double>(partial) / static_cast<double>(body.size()));
    EXPECT_TRUE(FileHolds(File(), body.substr(0, static_cast<std::size_t>(partial))));

    server.Add(Reply::Partial(body, static_cast<std::size_t>(partial)));
    downloader.StartDownload(MakeData(server.Url("/installer.dmg"), File().string(), Md5(mScratch, body),
                                      static_cast<std::int64_t>(body.size()), partial));
    ASSERT_TRUE(WaitStopped(downloader));
    EXPECT_EQ(downloader.GetState(), kDownloadVerified);
    EXPECT_TRUE(FileHolds(File(), body));
    EXPECT_EQ(server.Requests().at(1).Header("Range"), "bytes=" + std::to_string(partial) + "-");
}

TEST_F(DownloaderTest, StopRequestsLeftInTheQueueDoNotStopTheNextDownload)
{
    const std::string body = testsupport::PatternBytes(1024 * 1024);
    HttpTestServer server;
    server.Script({Trickle(body), Reply::Ok(body)});

    DownloaderBackgrounder downloader("soft/TEST_SKU");
    downloader.StartDownload(MakeData(server.Url("/first"), File().string()));
    ASSERT_TRUE(testsupport::WaitFor([&] { return downloader.GetProgress() > 0.0; }));
    // The job takes one request in its loop and one at its end: the third is left over.
    for (int i = 0; i < 3; ++i)
        downloader.StopDownload(false);
    ASSERT_TRUE(WaitStopped(downloader));
    EXPECT_EQ(downloader.GetState(), kDownloadStopped);

    downloader.StartDownload(MakeData(server.Url("/second"), File().string(), "", 0, 0));
    ASSERT_TRUE(WaitStopped(downloader));
    EXPECT_EQ(downloader.GetState(), kDownloadVerified);
    EXPECT_TRUE(FileHolds(File(), body));
}

TEST_F(DownloaderTest, AStopBeforeTheJobStartsHasNoEffect)
{
    const std::string body = testsupport::PatternBytes(100000);
    // The first job stalls on a server of its own until that server goes, so
    // the second job is surely still queued (kDownloadIdle) when the stop comes.
    auto busy = std::make_unique<HttpTestServer>();
    Reply slow;
    slow.stallBeforeHead = true;
    busy->Add(slow);
    HttpTestServer server;
    server.Add(Reply::Ok(body));

    DownloaderBackgrounder downloader("soft/TEST_SKU");
    downloader.StartDownload(MakeData(busy->Url("/busy"), (mScratch / "busy").string()));
    ASSERT_TRUE(testsupport::WaitFor([&] { return busy->RequestCount() == 1; }));
    downloader.StartDownload(MakeData(server.Url("/installer.dmg"), File().string()));
    EXPECT_EQ(downloader.GetState(), kDownloadIdle);
    downloader.StopDownload(false);
    busy.reset();
    ASSERT_TRUE(testsupport::WaitFor([&] { return server.RequestCount() == 1 && downloader.HasStopped(); }));
    EXPECT_EQ(downloader.GetState(), kDownloadVerified);
    EXPECT_TRUE(FileHolds(File(), body));
}

TEST_F(DownloaderTest, DestroyingTheDownloaderStopsARunningTransferAndWaits)
{
    const std::string body = testsupport::PatternBytes(4 * 1024 * 1024);
    HttpTestServer server;
    server.Add(Trickle(body));

    Verbose verbose;
    testsupport::StdoutCapture capture;
    auto downloader = std::make_unique<DownloaderBackgrounder>("soft/TEST_SKU");
    downloader->StartDownload(MakeData(server.Url("/installer.dmg"), File().string()));
    ASSERT_TRUE(testsupport::WaitFor([&] { return downloader->GetProgress() > 0.0; }));
    downloader.reset();
    const std::string log = capture.Stop();

    // The job had finished (and closed the file) before the destructor returned.
    EXPECT_NE(log.find("Download complete (" + Quoted(File()) + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("ActiveDownloader Exit Threadsoft/TEST_SKU"), std::string::npos);
    const std::int64_t partial = Check::ComputeSize(File());
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, static_cast<std::int64_t>(body.size()));
}

TEST_F(DownloaderTest, AServerThatIgnoresTheRangeRestartsTheFile)
{
    const std::string body = testsupport::PatternBytes(40000);
    testsupport::WriteFile(File(), std::string(1000, 'X'));
    HttpTestServer server;
    server.Add(Reply::Ok(body));

    testsupport::StdoutCapture capture;
    DownloaderBackgrounder downloader("soft/TEST_SKU");
    // No checksum: only the size test stands between a corrupted file and the installer.
    downloader.StartDownload(MakeData(server.Url("/installer.dmg"), File().string(), "", 40000, 1000));
    ASSERT_TRUE(WaitStopped(downloader));
    const std::string log = capture.Stop();

    EXPECT_EQ(server.Requests().at(0).Header("Range"), "bytes=1000-");
    EXPECT_EQ(downloader.GetState(), kDownloadVerified);
    EXPECT_DOUBLE_EQ(downloader.GetProgress(), 1.0);
    EXPECT_TRUE(FileHolds(File(), body));
    EXPECT_NE(log.find("warning | Range not honoured for " + Quoted(File())), std::string::npos) << log;
}

TEST_F(DownloaderTest, SchemesAndFtpAddresses)
{
    HttpTestServer server;
    server.Add(Reply::Ok("payload"));
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());

    Verbose verbose(kLogInfo);
    testsupport::StdoutCapture capture;
    DownloaderBackgrounder downloader("soft/TEST_SKU");
    // FTP addresses, with the scheme or as a host name beginning with ftp, are
    // never fetched and leave the state idle.
    downloader.StartDownload(MakeData("FTP://" + hostPort + "/ftp-file", File().string()));
    EXPECT_EQ(downloader.GetState(), kDownloadIdle);
    downloader.StartDownload(MakeData("ftp.example.invalid/file", File().string()));
    EXPECT_EQ(downloader.GetState(), kDownloadIdle);
    // Jobs run in order: when this one has finished, the FTP ones have too.
    downloader.StartDownload(MakeData(hostPort + "/file", File().string()));
    ASSERT_TRUE(WaitStopped(downloader));
    const std::string log = capture.Stop();

    EXPECT_EQ(downloader.GetState(), kDownloadVerified);
    EXPECT_TRUE(FileHolds(File(), "payload"));
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests().at(0).target, "/file");
    const std::size_t start = log.find("HttpDownload Start ");
    ASSERT_NE(start, std::string::npos) << log;
    EXPECT_EQ(log.find("HttpDownload Start ", start + 1), std::string::npos) << log;
    EXPECT_NE(log.find("HttpDownload Start http://" + hostPort + "/file -> "), std::string::npos) << log;
}

TEST_F(DownloaderTest, PasswordsInUrlsAreMaskedInTheLog)
{
    HttpTestServer server;
    server.Add(Reply::Ok("payload"));
    const std::string good = "http://fetch:hunter2@127.0.0.1:" + std::to_string(server.Port()) + "/file";
    const std::string unusable = "http://fetch:hunter2@127.0.0.1:99999/file";

    Verbose verbose;
    testsupport::StdoutCapture capture;
    DownloaderBackgrounder downloader("soft/TEST_SKU");
    downloader.StartDownload(MakeData(good, File().string()));
    ASSERT_TRUE(WaitStopped(downloader));
    EXPECT_EQ(downloader.GetState(), kDownloadVerified);
    downloader.StartDownload(MakeData(unusable, File("other.dmg").string()));
    ASSERT_TRUE(WaitStopped(downloader));
    EXPECT_EQ(downloader.GetState(), kDownloadFailed);
    const std::string log = capture.Stop();

    EXPECT_EQ(server.Requests().at(0).Header("Authorization"), "Basic ZmV0Y2g6aHVudGVyMg==");
    EXPECT_NE(log.find("HttpDownload Start http://fetch:***@127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("| error  | Error while downloading http://fetch:***@127.0.0.1:99999/file to " +
                       File("other.dmg").string() + " : "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

// The first progress value, published before the server has answered.
struct ProgressCase
{
    const char* name;
    std::int64_t size;
    std::int64_t startingPosition;
    double progress;
};

void PrintTo(const ProgressCase& c, std::ostream* os)
{
    *os << c.name;
}

class DownloaderProgressTest : public DownloaderTest, public ::testing::WithParamInterface<ProgressCase>
{
};

TEST_P(DownloaderProgressTest, TheFirstProgressValueComesFromTheStartingPosition)
{
    const ProgressCase& c = GetParam();
    testsupport::WriteFile(File(), std::string(static_cast<std::size_t>(c.startingPosition), 'X'));
    // The reply never comes: the first progress value stays until the server
    // goes, which ends the transfer as "no response".
    auto server = std::make_unique<HttpTestServer>();
    Reply silent;
    silent.stallBeforeHead = true;
    server->Add(silent);

    DownloaderBackgrounder downloader("soft/TEST_SKU");
    downloader.StartDownload(
        MakeData(server->Url("/installer.dmg"), File().string(), "", c.size, c.startingPosition));
    ASSERT_TRUE(testsupport::WaitFor([&] { return server->RequestCount() == 1; }));
    EXPECT_EQ(downloader.GetState(), kDownloadRunning);
    EXPECT_DOUBLE_EQ(downloader.GetProgress(), c.progress);
    server.reset();
    ASSERT_TRUE(WaitStopped(downloader));
    EXPECT_EQ(downloader.GetState(), kDownloadStopped);
    EXPECT_EQ(Check::ComputeSize(File()), c.startingPosition);
}

INSTANTIATE_TEST_SUITE_P(Values, DownloaderProgressTest,
                         ::testing::Values(ProgressCase{"no_size_no_start", 0, 0, 0.0},
                                           ProgressCase{"no_size_with_start", 0, 1000, 0.0},
                                           ProgressCase{"quarter_done", 4000, 1000, 0.25},
                                           ProgressCase{"start_beyond_size", 500, 1000, 1.0}),
                         [](const ::testing::TestParamInfo<ProgressCase>& info)
                         { return std::string(info.param.name); });
