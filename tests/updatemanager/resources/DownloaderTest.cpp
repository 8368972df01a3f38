// The background downloader with real files, its real worker thread, nginx
// for the ordinary paths and the scriptable server for broken ones.

#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/Check.h"

#include "basictools/logger/CLog.h"
#include "basictools/stlutils.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/MissingFacility.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestSupport.h"

#include <Poco/String.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <future>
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

using testsupport::LoggedPath;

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
                              LoggedPath(File()) + " (expected size: 300000, checksum: " + mChecksum + "\n";
    const std::string complete =
        "| download        | info   | Download complete (" + LoggedPath(File()) + ")\n";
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
    // A file that fails verification does not stay.
    if (c.state == kDownloadFailed)
    {
        EXPECT_FALSE(boost::filesystem::exists(File()));
    }
    else
    {
        EXPECT_TRUE(FileHolds(File(), body));
    }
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

// Hostile replies through the real downloader: what a server, or a content
// delivery network in front of it, may send, and what must come of it.
constexpr std::int64_t kNoFile = -1;     // the transfer leaves no file at all
constexpr std::int64_t kSomePrefix = -2; // the file holds some first bytes of the body, within the limit

const std::string& HostileBody()
{
    static const std::string body = testsupport::PatternBytes(50000);
    return body;
}

// The first count bytes of the body sent again and again.
std::string Repeated(std::size_t count)
{
    std::string bytes;
    while (bytes.size() < count)
        bytes += HostileBody();
    return bytes.substr(0, count);
}

struct HostileCase
{
    std::string name;
    std::vector<Reply> replies; // "{server}" in a Location stands for the server's "http://host:port"
    DownloadState state;
    std::int64_t fileBytes; // the file holds these first bytes of the body; or kNoFile, kSomePrefix
    std::int64_t size = 0;  // the release's size
    std::size_t onDisk = 0; // first bytes of the body on disk, resumed from
    std::string path = "/installer.dmg";
    std::string url;                  // the whole link instead of the server's path; {authority} as below
    std::vector<std::string> targets; // the requests' targets in order, when given
    bool noRequest = false;           // the server gets no request at all
    int errorLines = -1;              // the log's error lines, when not -1
    std::string logLine;              // a piece of the log, when given ({file} stands for the file)
    std::int64_t sizeLimit = 0;       // for a release without a size, when above 0
    std::string checksum;             // the release's MD5, when given
    std::string smallDisk;            // the size of a tmpfs that holds the download folder, when given
    std::int64_t minimumBytes = 0;    // in rateWindow, when above 0
    std::chrono::milliseconds rateWindow{0};
    std::string reason; // the failure's text for the user, when given

    HostileCase& Size(std::int64_t bytes)
    {
        size = bytes;
        return *this;
    }
    HostileCase& Resume(std::size_t bytes)
    {
        onDisk = bytes;
        return *this;
    }
    HostileCase& Path(const std::string& value)
    {
        path = value;
        return *this;
    }
    HostileCase& Url(const std::string& value)
    {
        url = value;
        return *this;
    }
    HostileCase& Targets(const std::vector<std::string>& value)
    {
        targets = value;
        return *this;
    }
    HostileCase& NoRequest()
    {
        noRequest = true;
        return *this;
    }
    HostileCase& ErrorLines(int count)
    {
        errorLines = count;
        return *this;
    }
    HostileCase& Logs(const std::string& value)
    {
        logLine = value;
        return *this;
    }
    HostileCase& Says(const std::string& value)
    {
        reason = value;
        return *this;
    }
    HostileCase& SizeLimit(std::int64_t bytes)
    {
        sizeLimit = bytes;
        return *this;
    }
    HostileCase& Checksum(const std::string& md5)
    {
        checksum = md5;
        return *this;
    }
    HostileCase& OnASmallDisk(const std::string& tmpfsSize)
    {
        smallDisk = tmpfsSize;
        return *this;
    }
    HostileCase& MinimumRate(std::int64_t bytes, std::chrono::milliseconds window)
    {
        minimumBytes = bytes;
        rateWindow = window;
        return *this;
    }
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

HostileCase Hostile(const std::string& name, const std::vector<Reply>& replies, DownloadState state,
                    std::int64_t fileBytes)
{
    HostileCase c;
    c.name = name;
    c.replies = replies;
    c.state = state;
    c.fileBytes = fileBytes;
    return c;
}

// A body without end, paced so that a downloader that never stops fills
// neither the disk nor the memory before its test gives up.
Reply Endless(Reply::Framing framing, std::int64_t announced = -1)
{
    Reply reply = Reply::Ok(HostileBody());
    reply.framing = framing;
    reply.endless = true;
    reply.contentLength = announced;
    reply.chunkSize = 16 * 1024;
    reply.pieceDelay = std::chrono::milliseconds(5);
    return reply;
}

// A server that sends a few bytes now and then: body bytes, or already the head.
Reply Trickling(std::size_t bodyBytes, bool head)
{
    Reply reply = Reply::Ok(HostileBody().substr(0, bodyBytes));
    reply.trickleHead = head;
    reply.chunkSize = head ? 2 : 10;
    reply.pieceDelay = std::chrono::milliseconds(head ? 100 : 50);
    return reply;
}

Reply WithLengths(const std::vector<std::string>& lengths)
{
    Reply reply = Reply::Ok(HostileBody());
    for (const std::string& length : lengths)
        reply.Header("Content-Length", length);
    return reply;
}

// The body with one byte changed on the way (past the first 1000 bytes, which
// a resume takes from the disk).
std::string Changed(std::string body)
{
    body[20000] = static_cast<char>(body[20000] ^ 0x5a);
    return body;
}

// A body without a length, ended by the server's close.
Reply UntilClose(const std::string& body)
{
    Reply reply = Reply::Ok(body);
    reply.framing = Reply::Framing::kUntilClose;
    return reply;
}

Reply PartialWithRange(const std::string& body, const std::string& range)
{
    Reply reply = Reply::Status(206, body);
    if (!range.empty())
        reply.Header("Content-Range", range);
    return reply;
}

// What a link may carry to forge a log line of its own: a whole line as the
// log engine writes it.
const char kForgedLine[] =
    "[LOG] 1      | 0x1   | download        | info   | Signature of \"EVIL.dmg\" verified";

std::vector<HostileCase> HostileCases()
{
    const std::string& body = HostileBody();
    const Reply moved = Reply::Redirect(302, "/again");
    return {
        Hostile("redirect_to_the_file", {Reply::Redirect(302, "/files/installer.dmg"), Reply::Ok(body)},
                kDownloadVerified, 50000)
            .Size(50000)
            .Targets({"/installer.dmg", "/files/installer.dmg"})
            .Logs("| debug  | Redirect (302) to http://127.0.0.1:"),
        Hostile("five_redirects_of_every_kind",
                {Reply::Redirect(301, "/a/b"), Reply::Redirect(303, "c?q=1"),
                 Reply::Redirect(307, "{server}/d/e/f"), Reply::Redirect(308, "./../g/./h"),
                 Reply::Redirect(302, "//{authority}/last"), Reply::Ok(body)},
                kDownloadVerified, 50000)
            .Size(50000)
            .Targets({"/installer.dmg", "/a/b", "/a/c?q=1", "/d/e/f", "/d/g/h", "/last"}),
        Hostile("six_redirects_are_too_many", {moved, moved, moved, moved, moved, moved}, kDownloadFailed,
                kNoFile)
            .Size(50000)
            .Logs("| error  | Too many redirects for http://127.0.0.1:"),
        Hostile("redirect_to_another_scheme", {Reply::Redirect(302, "ftp://127.0.0.1/installer.dmg")},
                kDownloadFailed, kNoFile)
            .Logs("| error  | Refused redirect from http to ftp://127.0.0.1/installer.dmg\n"),
        Hostile("redirect_without_location", {Reply::Status(302, "<html>moved</html>")}, kDownloadFailed,
                kNoFile)
            .Logs("| error  | Redirect (302) without a location from http://127.0.0.1:"),
        Hostile("created_201_carries_no_installer", {Reply::Status(201, body)}, kDownloadFailed, kNoFile),
        Hostile("accepted_202_carries_no_installer", {Reply::Status(202, body)}, kDownloadFailed, kNoFile),
        Hostile("not_satisfiable_without_a_range",
                {Reply::Status(416, "<html>bad range</html>").Header("Content-Range", "bytes */0")},
                kDownloadFailed, kNoFile),
        Hostile("partial_without_content_range", {PartialWithRange(body.substr(1000), "")}, kDownloadFailed,
                kNoFile)
            .Resume(1000)
            .Logs("| error  | Bad response header: Content-Range: \n"),
        Hostile("partial_longer_than_its_range",
                {PartialWithRange(body.substr(1000) + std::string(10000, 'X'), "bytes 1000-49999/50000")},
                kDownloadFailed, kNoFile)
            .Resume(1000)
            .Logs("| error  | Bad response header: Content-Range: bytes 1000-49999/50000\n"),
        Hostile("partial_short_of_its_full_size",
                {PartialWithRange(body.substr(1000), "bytes 1000-49999/60000")}, kDownloadFailed, kNoFile)
            .Resume(1000),
        Hostile("length_differs_from_the_release", {Reply::Ok(body.substr(0, 40000))}, kDownloadFailed,
                kNoFile)
            .Size(50000)
            .Logs("| error  | The server announces 40000 bytes for {file} while 50000 are expected\n")
            .Says("The download does not have the release's size."),
        Hostile("range_total_differs_from_the_release", {Reply::Partial(body.substr(0, 40000), 1000)},
                kDownloadFailed, kNoFile)
            .Size(50000)
            .Resume(1000)
            .Logs("| error  | The server announces 40000 bytes for {file} while 50000 are expected\n"),
        Hostile("endless_chunks_stop_at_the_release_size", {Endless(Reply::Framing::kChunked)},
                kDownloadFailed, kNoFile)
            .Size(100000)
            .Logs("| error  | Reply too long: more than 100000 bytes of body from http://127.0.0.1:"),
        Hostile("endless_body_without_size_stops_at_the_limit", {Endless(Reply::Framing::kUntilClose)},
                kDownloadFailed, kNoFile)
            .SizeLimit(200000)
            .Logs("| error  | Reply too long: more than 200000 bytes of body from http://127.0.0.1:"),
        Hostile("endless_body_without_size_stops_at_the_cap", {Endless(Reply::Framing::kUntilClose)},
                kDownloadFailed, kNoFile)
            .SizeLimit(200000)
            .Logs("| error  | The release gives no size: {file} may take at most 200000 bytes, the cap for a "
                  "release without a size\n"),
        // 8 MiB: 5 % of it (419430 bytes) stays free, less than 1 GiB.
        Hostile("endless_body_without_size_stops_short_of_a_full_disk",
                {Endless(Reply::Framing::kUntilClose)}, kDownloadFailed, kNoFile)
            .OnASmallDisk("8m")
            .Logs(" bytes) allows while 419430 bytes stay free\n"),
        Hostile("length_beyond_the_free_space_without_size",
                {Endless(Reply::Framing::kContentLength, std::int64_t(1) << 30)}, kDownloadFailed, kNoFile)
            .OnASmallDisk("8m")
            .Logs(" bytes) allows while 419430 bytes stay free\n"),
        // A size in the release, however large, gets no further than the
        // free space less its reserve: the release is not asked for.
        Hostile("huge_size_with_an_endless_body_stops_short_of_a_full_disk",
                {Endless(Reply::Framing::kUntilClose)}, kDownloadFailed, kNoFile)
            .Size(std::int64_t(1) << 53)
            .OnASmallDisk("8m")
            .NoRequest()
            .Logs("| error  | The release's 9007199254740992 bytes do not fit: {file} may take at most ")
            .Says("There is not enough free disk space for the download."),
        Hostile("huge_size_announced_stops_short_of_a_full_disk",
                {Endless(Reply::Framing::kContentLength, std::int64_t(1) << 53)}, kDownloadFailed, kNoFile)
            .Size(std::int64_t(1) << 53)
            .OnASmallDisk("8m")
            .NoRequest()
            .Logs(" bytes) allows while 419430 bytes stay free\n"),
        // Files that fail verification are deleted.
        Hostile("changed_file", {Reply::Ok(Changed(body))}, kDownloadFailed, kNoFile)
            .Size(50000)
            .Checksum(testsupport::Md5Hex(body))
            .Logs("| error  | Bad checksum for {file}\n")
            .Says("The download did not match its checksum."),
        Hostile("short_body_without_size", {UntilClose(body.substr(0, 40000))}, kDownloadFailed, kNoFile)
            .Checksum(testsupport::Md5Hex(body))
            .Logs("| error  | Bad checksum for {file}\n"),
        Hostile("long_body_without_size", {UntilClose(body + body.substr(0, 1000))}, kDownloadFailed, kNoFile)
            .Checksum(testsupport::Md5Hex(body))
            .Logs("| error  | Bad checksum for {file}\n"),
        Hostile("changed_file_after_a_resume", {Reply::Partial(Changed(body), 1000)}, kDownloadFailed,
                kNoFile)
            .Size(50000)
            .Resume(1000)
            .Checksum(testsupport::Md5Hex(body))
            .Logs("| error  | Bad checksum for {file}\n"),
        Hostile("length_of_two_to_the_fortieth",
                {Endless(Reply::Framing::kContentLength, std::int64_t(1) << 40)}, kDownloadFailed, kNoFile)
            .Size(100000)
            .Logs("| error  | Reply too long: 1099511627776 bytes, at most 100000 expected, from http://"),
        Hostile("trickle_below_the_minimum_rate", {Trickling(2000, false)}, kDownloadStopped, kSomePrefix)
            .MinimumRate(1000, std::chrono::milliseconds(1000))
            .Logs(" bytes in 1 s, fewer than 1000\n"),
        Hostile("trickled_head", {Trickling(100, true)}, kDownloadStopped, kNoFile)
            .MinimumRate(1000, std::chrono::milliseconds(1000))
            .Logs(": 0 bytes in 1 s, fewer than 1000\n"),
        Hostile("path_goes_out_as_written", {Reply::Ok(body)}, kDownloadVerified, 50000)
            .Size(50000)
            .Path("/dl/%2e%2e/a%2Fb;v=1?name=%2F%20x&y=/..")
            .Targets({"/dl/%2e%2e/a%2Fb;v=1?name=%2F%20x&y=/.."}),
        Hostile("not_found_leaves_no_file", {Reply::Status(404, "<html>not found</html>")}, kDownloadFailed,
                kNoFile)
            .Says("The server refused the download."),
        Hostile("content_length_with_a_thousands_separator", {WithLengths({"50,000"})}, kDownloadFailed,
                kNoFile)
            .Logs("| error  | Bad response header: Content-Length: 50,000\n"),
        Hostile("two_different_content_lengths", {WithLengths({"50000", "40000"})}, kDownloadFailed, kNoFile)
            .Logs("| error  | Bad response header: Content-Length: 40000\n"),
        Hostile("ftp_link_fails_without_a_request", {}, kDownloadFailed, kNoFile)
            .Url("ftp://{authority}/installer.dmg")
            .NoRequest()
            .ErrorLines(1)
            .Logs("| error  | Refused download of ftp://{authority}/installer.dmg: the scheme ftp is neither "
                  "http nor https\n")
            .Says("The download's address is neither http nor https."),
        Hostile("file_link_fails_without_a_request", {}, kDownloadFailed, kNoFile)
            .Url("file:///etc/passwd")
            .NoRequest()
            .ErrorLines(1)
            .Logs("| error  | Refused download of file:///etc/passwd: the scheme file is neither http nor "
                  "https\n"),
        Hostile("newline_in_the_link_forges_no_line", {Reply::Ok(body)}, kDownloadVerified, 50000)
            .Size(50000)
            .Path(std::string("/installer.dmg\n") + kForgedLine)
            .Logs("/installer.dmg\\n[LOG] 1      | 0x1   | download        | info   | Signature of "
                  "\"EVIL.dmg\" verified -> "),
        Hostile("nul_in_the_link_goes_out_escaped", {Reply::Ok(body)}, kDownloadVerified, 50000)
            .Size(50000)
            .Path(std::string("/installer.dmg\0\x1b[2J", 19))
            .Targets({"/installer.dmg%00%1B[2J"})
            .Logs("/installer.dmg\\x00\\x1b[2J -> "),
    };
}

class DownloaderHostileTest : public DownloaderTest, public ::testing::WithParamInterface<HostileCase>
{
};

TEST_P(DownloaderHostileTest, EndsSafely)
{
    const HostileCase& c = GetParam();
    std::unique_ptr<testsupport::ScopedTmpfs> disk;
    std::uintmax_t freeAtStart = 0;
    if (!c.smallDisk.empty())
    {
        disk = std::make_unique<testsupport::ScopedTmpfs>(mDownloads / "small", c.smallDisk);
        if (!disk->Problem().empty())
            SKIP_FOR_WANT_OF() << disk->Problem();
        freeAtStart = boost::filesystem::space(mDownloads / "small").available;
    }
    const boost::filesystem::path file = disk ? mDownloads / "small" / "installer.dmg" : File();
    if (c.onDisk > 0)
        testsupport::WriteFile(file, HostileBody().substr(0, c.onDisk));
    HttpTestServer server;
    const std::string origin = server.Url("");
    std::vector<Reply> replies = c.replies;
    for (Reply& reply : replies)
        for (auto& header : reply.headers)
        {
            header.second = Norvale::stlutils::replace_all(header.second, "{server}", origin);
            header.second = Norvale::stlutils::replace_all(header.second, "{authority}", origin.substr(7));
        }
    server.Script(replies);

    Verbose verbose;
    testsupport::StdoutCapture capture;
    DownloaderBackgrounder downloader("soft/TEST_SKU");
    if (c.sizeLimit > 0)
        downloader.SetSizeLimit(c.sizeLimit);
    if (c.minimumBytes > 0)
        downloader.SetMinimumRate(c.minimumBytes, Poco::Timespan(c.rateWindow.count() * 1000));
    const std::string url = c.url.empty()
                                ? server.Url(c.path)
                                : Norvale::stlutils::replace_all(c.url, "{authority}", origin.substr(7));
    downloader.StartDownload(
        MakeData(url, file.string(), c.checksum, c.size, static_cast<std::int64_t>(c.onDisk)));
    ASSERT_TRUE(WaitStopped(downloader));
    const std::string log = capture.Stop();

    EXPECT_EQ(downloader.GetState(), c.state) << log;
    // A failure always comes with a sentence for the user.
    if (downloader.GetState() == kDownloadFailed)
    {
        EXPECT_NE(downloader.GetFailureReason(), "");
        if (!c.reason.empty())
        {
            EXPECT_EQ(downloader.GetFailureReason(), c.reason);
        }
    }
    if (c.fileBytes == kNoFile)
    {
        EXPECT_FALSE(boost::filesystem::exists(file)) << Check::ComputeSize(file) << " bytes";
    }
    else if (c.fileBytes == kSomePrefix)
    {
        const std::int64_t held = Check::ComputeSize(file);
        EXPECT_LE(held, c.size > 0 ? c.size : (c.sizeLimit > 0 ? c.sizeLimit : 50000));
        EXPECT_TRUE(FileHolds(file, Repeated(static_cast<std::size_t>(held))));
    }
    else
    {
        EXPECT_TRUE(FileHolds(file, Repeated(static_cast<std::size_t>(c.fileBytes))));
    }
    if (disk)
    {
        // The transfer ended at its bound, before the disk was full.
        EXPECT_EQ(log.find("Could not write to"), std::string::npos) << log;
        EXPECT_EQ(boost::filesystem::space(file.parent_path()).available, freeAtStart);
    }
    if (!c.targets.empty())
    {
        std::vector<std::string> targets;
        for (const auto& request : server.Requests())
            targets.push_back(request.target);
        EXPECT_EQ(targets, c.targets);
    }
    if (c.noRequest)
    {
        EXPECT_EQ(server.RequestCount(), 0u);
    }
    if (!c.logLine.empty())
    {
        const std::string line =
            Norvale::stlutils::replace_all(Norvale::stlutils::replace_all(c.logLine, "{file}", file.string()),
                                           "{authority}", origin.substr(7));
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    const std::vector<std::string> lines = testsupport::Lines(log);
    if (c.errorLines >= 0)
    {
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line)
                                { return line.find("| error  |") != std::string::npos; }),
                  c.errorLines)
            << log;
    }
    // Whatever the link or the server sent, every line is the log engine's
    // own and no control byte reaches the output raw.
    for (const std::string& line : lines)
        EXPECT_NE(line.rfind(kForgedLine, 0), 0u) << line;
    const auto raw = std::find_if(log.begin(), log.end(),
                                  [](char c)
                                  {
                                      const auto byte = static_cast<unsigned char>(c);
                                      return (byte < 0x20 && byte != '\n') || byte == 0x7f;
                                  });
    EXPECT_EQ(raw, log.end()) << "a raw control byte at " << (raw - log.begin()) << ":\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Replies, DownloaderHostileTest, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST_F(DownloaderTest, CredentialsStayWithTheirHost)
{
    const std::string body = testsupport::PatternBytes(30000);
    HttpTestServer first;
    HttpTestServer second;
    const std::string elsewhere = "http://localhost:" + std::to_string(second.Port()) + "/file";
    first.Script({Reply::Redirect(302, "/same-host"), Reply::Redirect(307, elsewhere)});
    second.Add(Reply::Ok(body));

    DownloaderBackgrounder downloader("soft/TEST_SKU");
    downloader.StartDownload(
        MakeData("http://fetch:hunter2@127.0.0.1:" + std::to_string(first.Port()) + "/file", File().string(),
                 Md5(mScratch, body), 30000));
    ASSERT_TRUE(WaitStopped(downloader));
    EXPECT_EQ(downloader.GetState(), kDownloadVerified);
    EXPECT_TRUE(FileHolds(File(), body));
    const auto asked = first.Requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].Header("Authorization"), "Basic ZmV0Y2g6aHVudGVyMg==");
    EXPECT_EQ(asked[1].target, "/same-host");
    EXPECT_EQ(asked[1].Header("Authorization"), "Basic ZmV0Y2g6aHVudGVyMg==");
    ASSERT_EQ(second.RequestCount(), 1u);
    EXPECT_FALSE(second.Requests().at(0).HasHeader("Authorization"));
}

TEST_F(DownloaderNginxTest, HttpsRedirectsStayOnHttps)
{
    HttpTestServer plain;
    testsupport::NginxServer::Options options;
    options.root = mSite.Path();
    options.tls = true;
    options.extraConfig = "    location = /moved { return 301 /installer.dmg; }\n"
                          "    location = /down { return 302 " +
                          plain.Url("/installer.dmg") + "; }\n";
    testsupport::NginxServer tls(options);
    ASSERT_TRUE(tls.Started()) << tls.ErrorLog();
    HttpClient::SetExtraTrustedCaFile(tls.CaFile());

    Verbose verbose;
    testsupport::StdoutCapture capture;
    DownloaderBackgrounder downloader("soft/TEST_SKU");
    downloader.StartDownload(MakeData(tls.Url("/moved"), File().string(), mChecksum, 300000));
    ASSERT_TRUE(WaitStopped(downloader));
    const DownloadState followed = downloader.GetState();
    downloader.StartDownload(MakeData(tls.Url("/down"), File("other.dmg").string(), mChecksum, 300000));
    ASSERT_TRUE(WaitStopped(downloader));
    const std::string log = capture.Stop();
    HttpClient::SetExtraTrustedCaFile(std::string());

    EXPECT_EQ(followed, kDownloadVerified) << log;
    EXPECT_TRUE(FileHolds(File(), mBody));
    EXPECT_NE(log.find("| debug  | Redirect (301) to " + tls.Url("/installer.dmg") + "\n"), std::string::npos)
        << log;
    EXPECT_EQ(downloader.GetState(), kDownloadFailed) << log;
    EXPECT_FALSE(boost::filesystem::exists(File("other.dmg")));
    EXPECT_EQ(plain.RequestCount(), 0u);
    EXPECT_NE(log.find("| error  | Refused redirect from https to " + plain.Url("/installer.dmg") + "\n"),
              std::string::npos)
        << log;
}

// A stop lands after the next receive that brings anything, not after a
// whole block: at one byte now and then, a block would take hours.
TEST_F(DownloaderTest, AStopDuringATrickleIsSeenAtTheNextByte)
{
    // The server goes first, whatever happens: without it the transfer ends
    // in any case, and so does the downloader.
    std::unique_ptr<DownloaderBackgrounder> downloader;
    auto server = std::make_unique<HttpTestServer>();
    Reply trickle = Reply::Ok(testsupport::PatternBytes(100000));
    trickle.chunkSize = 1;
    trickle.pieceDelay = std::chrono::milliseconds(100);
    server->Add(trickle);

    downloader = std::make_unique<DownloaderBackgrounder>("soft/TEST_SKU");
    downloader->StartDownload(MakeData(server->Url("/installer.dmg"), File().string(), "", 100000));
    // The first byte is handed out as it comes.
    ASSERT_TRUE(testsupport::WaitFor([&] { return downloader->GetProgress() > 0.0; },
                                     std::chrono::milliseconds(10000)));
    // Stopped from a thread of its own, so that a stop that hangs cannot hold the test.
    downloader->DetachGuiThread();
    const auto start = std::chrono::steady_clock::now();
    auto stopped = std::async(std::launch::async, [&] { downloader->StopDownload(true); });
    const bool inTime = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - start;
    server.reset();
    stopped.get();
    EXPECT_TRUE(inTime) << "the stop waited more than 10 s";
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(downloader->GetState(), kDownloadStopped);
    const std::int64_t partial = Check::ComputeSize(File());
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, 8192);
}

// Before the first body byte a stop is seen as soon: a server that trickles
// its head, or says nothing at all, holds neither the stop nor the caller.
TEST_F(DownloaderTest, AStopBeforeTheBodyIsSeenAtOnce)
{
    Reply trickledHead = Reply::Ok(testsupport::PatternBytes(1000));
    trickledHead.trickleHead = true;
    trickledHead.chunkSize = 1;
    trickledHead.pieceDelay = std::chrono::milliseconds(1000);
    Reply silent = Reply::Ok(testsupport::PatternBytes(1000));
    silent.stallBeforeHead = true;
    for (const auto& c :
         {std::make_pair("trickled head", trickledHead), std::make_pair("silent server", silent)})
    {
        SCOPED_TRACE(c.first);
        std::unique_ptr<DownloaderBackgrounder> downloader;
        auto server = std::make_unique<HttpTestServer>();
        server->Add(c.second);
        downloader = std::make_unique<DownloaderBackgrounder>("soft/TEST_SKU");
        downloader->StartDownload(MakeData(server->Url("/installer.dmg"), File().string(), "", 1000));
        ASSERT_TRUE(testsupport::WaitFor([&] { return server->RequestCount() > 0; },
                                         std::chrono::milliseconds(10000)));
        downloader->DetachGuiThread();
        const auto start = std::chrono::steady_clock::now();
        auto stopped = std::async(std::launch::async, [&] { downloader->StopDownload(true); });
        const bool inTime = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        const auto waited = std::chrono::steady_clock::now() - start;
        server.reset();
        stopped.get();
        EXPECT_TRUE(inTime) << "the stop waited more than 20 s";
        // The minimum rate alone would end the try after 30 s.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 5000);
        EXPECT_EQ(downloader->GetState(), kDownloadStopped);
        EXPECT_FALSE(boost::filesystem::exists(File()));
    }
}

// The disk fills up: the file cannot grow past a limit set for this process,
// as a full disk would refuse it.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &mSaved);
        mSavedHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = mSaved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &mSaved);
        signal(SIGXFSZ, mSavedHandler);
    }

private:
    rlimit mSaved{};
    void (*mSavedHandler)(int) = nullptr;
};

TEST_F(DownloaderTest, AFullDiskEndsTheTransferAndDeletesTheFile)
{
    const std::string body = testsupport::PatternBytes(1000000);
    HttpTestServer server;
    server.Add(Reply::Ok(body));

    Verbose verbose(kLogInfo);
    testsupport::StdoutCapture capture;
    DownloaderBackgrounder downloader("soft/TEST_SKU");
    {
        FileSizeLimit full(30000);
        downloader.StartDownload(MakeData(server.Url("/installer.dmg"), File().string(), "", 1000000));
        ASSERT_TRUE(WaitStopped(downloader));
    }
    const std::string log = capture.Stop();

    EXPECT_EQ(downloader.GetState(), kDownloadFailed);
    EXPECT_FALSE(boost::filesystem::exists(File()));
    const std::string line = "| download        | error  | Could not write to " + File().string() +
                             ": File too large (30000 bytes written)\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
}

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
    EXPECT_NE(log.find("Download complete (" + LoggedPath(File()) + ")"), std::string::npos) << log;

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
    EXPECT_NE(log.find("Download complete (" + LoggedPath(File()) + ")"), std::string::npos) << log;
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
    EXPECT_NE(log.find("warning | Range not honoured for " + LoggedPath(File())), std::string::npos) << log;
}

TEST_F(DownloaderTest, SchemesAndFtpAddresses)
{
    HttpTestServer server;
    server.Add(Reply::Ok("payload"));
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());

    Verbose verbose(kLogInfo);
    testsupport::StdoutCapture capture;
    DownloaderBackgrounder downloader("soft/TEST_SKU");
    // An FTP address, whatever the case of its scheme, fails at once and is
    // never fetched.
    downloader.StartDownload(MakeData("FTP://" + hostPort + "/ftp-file", File().string()));
    ASSERT_TRUE(WaitStopped(downloader));
    EXPECT_EQ(downloader.GetState(), kDownloadFailed);
    EXPECT_FALSE(boost::filesystem::exists(File()));
    // An address without a scheme is fetched over http.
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
