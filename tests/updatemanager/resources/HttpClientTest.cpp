// HttpClient against a scriptable loopback server (broken and unusual replies)
// and against nginx (real ranges, 416, 404, basic authentication, https).

#include "updatemanager/src/resources/HttpClient.h"

#include "basictools/logger/CLog.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

using Norvale::UpdateManager::HttpClient;
using testsupport::HttpTestServer;
using Reply = testsupport::HttpTestServer::Reply;

namespace
{

// Compares binary bodies without printing them.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure()
           << actual.size() << " bytes instead of " << expected.size() << ", first difference at byte " << at;
}

struct Transfer
{
    std::string body;
    std::vector<std::int64_t> blocks;
};

// Reads the body as the callers do, into a stream that already holds prefix.
Transfer ReadAll(HttpClient& client, const std::string& prefix = std::string())
{
    std::stringstream out;
    out << prefix;
    Transfer transfer;
    while (client.HasBytesToRead())
    {
        const std::int64_t n = client.Read(out);
        transfer.blocks.push_back(n);
        if (n == 0)
            break;
    }
    transfer.body = out.str().substr(prefix.size());
    return transfer;
}

// Lowers a log tag's threshold for one test and puts it back afterwards.
class LogLevel
{
public:
    LogLevel(const char* tag, ELogLevel level) : mTag(tag) { Log()->setLogLevel(mTag, level); }
    ~LogLevel() { Log()->setLogLevel(mTag, kLogWarning); }

private:
    const char* mTag;
};

testsupport::NginxServer::Options Options(const boost::filesystem::path& root, const std::string& user,
                                          const std::string& password, bool tls = false,
                                          const std::string& certificateHost = "localhost")
{
    testsupport::NginxServer::Options options;
    options.root = root;
    options.user = user;
    options.password = password;
    options.tls = tls;
    options.certificateHost = certificateHost;
    return options;
}

} // namespace

TEST(HttpClientTest, ReadsAWholeBodyInBlocksOfAtMost8192Bytes)
{
    HttpTestServer server;
    const std::string body = testsupport::PatternBytes(20000);
    server.Add(Reply::Ok(body));

    HttpClient client;
    client.Setup(server.Url("/file.bin?x=1"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetTotalLenght(), 20000);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 0.0);

    const Transfer transfer = ReadAll(client);
    EXPECT_TRUE(SameBytes(transfer.body, body));
    // A block holds what has arrived: its size depends on how the bytes came,
    // never above 8192, and every block but the last brings something.
    ASSERT_GE(transfer.blocks.size(), 3u);
    for (std::size_t i = 0; i < transfer.blocks.size(); ++i)
    {
        EXPECT_LE(transfer.blocks[i], 8192) << i;
        if (i + 1 < transfer.blocks.size())
        {
            EXPECT_GT(transfer.blocks[i], 0) << i;
        }
    }
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(client.GetPosition(), 20000);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/file.bin?x=1");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
}

TEST(HttpClientTest, SchemesAreAddedOnlyWhereMissing)
{
    HttpTestServer server;
    server.SetDefaultReply(Reply::Ok("ok"));
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
    for (const std::string& url :
         {hostPort + "/plain", "HTTP://" + hostPort + "/capitals", "http://" + hostPort})
    {
        HttpClient client;
        client.Setup(url);
        EXPECT_TRUE(client.HasSetupSucceeded()) << url;
        EXPECT_EQ(ReadAll(client).body, "ok") << url;
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/plain");
    EXPECT_EQ(requests[1].target, "/capitals");
    EXPECT_EQ(requests[2].target, "/");
}

TEST(HttpClientTest, ResumesWithAnOpenRangeAndAbsolutePositions)
{
    HttpTestServer server;
    const std::string body = testsupport::PatternBytes(10000);
    server.Add(Reply::Partial(body, 4000));

    HttpClient client;
    client.StartingAt(4000).Setup(server.Url("/file.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetTotalLenght(), 10000);
    EXPECT_EQ(client.GetBodyOffset(), 4000);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 0.4);

    const Transfer transfer = ReadAll(client, body.substr(0, 4000));
    EXPECT_TRUE(SameBytes(transfer.body, body.substr(4000)));
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(client.GetPosition(), 10000);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
    EXPECT_EQ(server.Requests().at(0).Header("Range"), "bytes=4000-");
}

// Replies to a request for the range from byte 1000 on: which ones set up, with what result.
struct RangeCase
{
    const char* name;
    int status;
    const char* contentRange; // nullptr: no header
    bool setupSucceeds;
    HttpClient::Result result;
    const char* errorLine; // expected error text, nullptr: no error line
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const RangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpClientRangeTest : public ::testing::TestWithParam<RangeCase>
{
};

TEST_P(HttpClientRangeTest, AnswersToARangeRequest)
{
    const RangeCase& c = GetParam();
    HttpTestServer server;
    Reply reply =
        Reply::Status(c.status, c.status == 206 ? testsupport::PatternBytes(500) : "<html>error page</html>");
    if (c.contentRange != nullptr)
        reply.Header("Content-Range", c.contentRange);
    server.Add(reply);

    testsupport::StdoutCapture capture;
    HttpClient client;
    client.StartingAt(1000).Setup(server.Url("/file.bin"));
    const bool succeeded = client.HasSetupSucceeded();
    const bool more = client.HasBytesToRead();
    const std::string log = capture.Stop();

    EXPECT_EQ(succeeded, c.setupSucceeds);
    EXPECT_EQ(client.GetResult(), c.result);
    if (c.errorLine != nullptr)
        EXPECT_NE(log.find(c.errorLine), std::string::npos) << log;
    else
        EXPECT_EQ(log.find("| error"), std::string::npos) << log;
    if (c.status == 416 && c.setupSucceeds)
    {
        EXPECT_FALSE(more);
        EXPECT_EQ(client.GetTotalLenght(), 1000);
        EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HttpClientRangeTest,
    ::testing::Values(
        RangeCase{"complete_file", 416, "bytes */1000", true, HttpClient::kResultComplete, nullptr},
        RangeCase{"larger_file", 416, "bytes */5000", false, HttpClient::kResultNone, nullptr},
        RangeCase{"no_slash", 416, "bytes 1000", false, HttpClient::kResultNone, nullptr},
        RangeCase{"no_header", 416, nullptr, false, HttpClient::kResultNone, nullptr},
        RangeCase{"bad_size", 416, "bytes */many", false, HttpClient::kResultUnusable,
                  "Bad response header: Content-Range: bytes */many"},
        // Not a decimal number, though a lenient parser reads it as 1000.
        RangeCase{"size_with_comma", 416, "bytes */1,000", false, HttpClient::kResultUnusable,
                  "Bad response header: Content-Range: bytes */1,000"},
        // 2^63: no file has this size, and it does not fit a signed 64-bit length.
        RangeCase{"size_beyond_signed_64_bits", 416, "bytes */9223372036854775808", false,
                  HttpClient::kResultUnusable,
                  "Bad response header: Content-Range: bytes */9223372036854775808"},
        RangeCase{"partial_from_elsewhere", 206, "bytes 0-499/1500", false, HttpClient::kResultUnusable,
                  "Bad response header: Content-Range: bytes 0-499/1500"},
        RangeCase{"partial_unreadable", 206, "bytes x-y/z", false, HttpClient::kResultUnusable,
                  "Bad response header: Content-Range: bytes x-y/z"},
        RangeCase{"partial_with_commas", 206, "bytes 1,000-1,499/1,500", false, HttpClient::kResultUnusable,
                  "Bad response header: Content-Range: bytes 1,000-1,499/1,500"},
        RangeCase{"partial_right_place", 206, "bytes 1000-1499/1500", true, HttpClient::kResultNone, nullptr},
        RangeCase{"partial_size_unknown", 206, "bytes 1000-1499/*", true, HttpClient::kResultNone, nullptr},
        // Every part needs its range, and its range must agree with its length
        // and its full size.
        RangeCase{"partial_without_header", 206, nullptr, false, HttpClient::kResultUnusable,
                  "Bad response header: Content-Range: \n"},
        RangeCase{"partial_longer_than_its_length", 206, "bytes 1000-1999/2000", false,
                  HttpClient::kResultUnusable, "Bad response header: Content-Range: bytes 1000-1999/2000"},
        RangeCase{"partial_short_of_its_full_size", 206, "bytes 1000-1499/5000", false,
                  HttpClient::kResultUnusable, "Bad response header: Content-Range: bytes 1000-1499/5000"},
        RangeCase{"not_found", 404, nullptr, false, HttpClient::kResultNone, nullptr}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(HttpClientTest, AWholeBodyAnsweredToARangeStartsAtByteZero)
{
    HttpTestServer server;
    const std::string body = testsupport::PatternBytes(3000);
    server.Add(Reply::Ok(body));

    HttpClient client;
    client.StartingAt(1000).Setup(server.Url("/file.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(server.Requests().at(0).Header("Range"), "bytes=1000-");
    EXPECT_EQ(client.GetBodyOffset(), 0);
    EXPECT_EQ(client.GetTotalLenght(), 3000);
    EXPECT_TRUE(SameBytes(ReadAll(client).body, body));
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(client.GetPosition(), 3000);
}

TEST(HttpClientTest, ARedirectIsFollowedAndItsOwnBodyNeverRead)
{
    HttpTestServer server;
    const std::string body = testsupport::PatternBytes(3000);
    server.Script(
        {Reply::Status(302, "moved").Header("Location", server.Url("/elsewhere")), Reply::Ok(body)});

    HttpClient client;
    client.StartingAt(0).Setup(server.Url("/file.bin"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetStatusCode(), 200);
    EXPECT_TRUE(SameBytes(ReadAll(client).body, body));
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/elsewhere");
}

// The range goes with every hop, and the credentials with every hop to the
// same host.
TEST(HttpClientTest, ARedirectedRangeRequestKeepsItsRange)
{
    HttpTestServer server;
    const std::string body = testsupport::PatternBytes(3000);
    server.Script({Reply::Redirect(307, "/part"), Reply::Partial(body, 1000)});

    HttpClient client;
    client.StartingAt(1000).Setup("http://user:pw@127.0.0.1:" + std::to_string(server.Port()) + "/file.bin");
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetTotalLenght(), 3000);
    EXPECT_TRUE(SameBytes(ReadAll(client, body.substr(0, 1000)).body, body.substr(1000)));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests)
    {
        EXPECT_EQ(request.Header("Range"), "bytes=1000-") << request.target;
        EXPECT_EQ(request.Header("Authorization"), "Basic dXNlcjpwdw==") << request.target;
    }
}

// A block is handed out as soon as bytes came, not once 8192 of them did: a
// server that sends a little now and then would otherwise hold the reader
// (and a stop request) for as long as it takes to fill the block.
TEST(HttpClientTest, AReadReturnsWhatHasArrived)
{
    HttpTestServer server;
    Reply slow = Reply::Ok(testsupport::PatternBytes(100));
    slow.chunkSize = 10;
    slow.pieceDelay = std::chrono::milliseconds(300);
    server.Add(slow);

    HttpClient client;
    client.Setup(server.Url("/slow"));
    ASSERT_TRUE(client.HasBytesToRead());
    std::stringstream out;
    const std::int64_t first = client.Read(out);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 100);
    const Transfer rest = ReadAll(client);
    EXPECT_TRUE(SameBytes(out.str() + rest.body, slow.body));
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
}

// How bodies end: complete, broken off, or without an announced length.
struct BodyCase
{
    const char* name;
    Reply reply;
    std::size_t expectedBytes;
    HttpClient::Result result;
    std::int64_t totalLength;
};

void PrintTo(const BodyCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpClientBodyTest : public ::testing::TestWithParam<BodyCase>
{
};

Reply Framed(Reply::Framing framing, std::size_t size, std::size_t cutAfter = HttpTestServer::kWholeBody,
             bool lastChunk = true)
{
    Reply reply = Reply::Ok(testsupport::PatternBytes(size));
    reply.framing = framing;
    reply.cutAfter = cutAfter;
    reply.lastChunk = lastChunk;
    reply.chunkSize = 3000;
    return reply;
}

Reply AllBytesFF(Reply::Framing framing, std::size_t size)
{
    Reply reply = Reply::Ok(std::string(size, '\xff'));
    reply.framing = framing;
    reply.chunkSize = 3000;
    return reply;
}

TEST_P(HttpClientBodyTest, ReadsToTheEndAndTellsHowItEnded)
{
    const BodyCase& c = GetParam();
    HttpTestServer server;
    server.Add(c.reply);

    HttpClient client;
    client.Setup(server.Url("/body"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetTotalLenght(), c.totalLength);
    const Transfer transfer = ReadAll(client);
    EXPECT_TRUE(SameBytes(transfer.body, c.reply.body.substr(0, c.expectedBytes)));
    EXPECT_EQ(client.GetResult(), c.result);
    EXPECT_FALSE(client.HasBytesToRead());
}

INSTANTIATE_TEST_SUITE_P(
    Framings, HttpClientBodyTest,
    ::testing::Values(BodyCase{"length_complete", Framed(Reply::Framing::kContentLength, 20000), 20000,
                               HttpClient::kResultComplete, 20000},
                      BodyCase{"length_cut_off", Framed(Reply::Framing::kContentLength, 20000, 9000), 9000,
                               HttpClient::kResultBrokenOff, 20000},
                      BodyCase{"empty_body", Framed(Reply::Framing::kContentLength, 0), 0,
                               HttpClient::kResultComplete, 0},
                      BodyCase{"until_close", Framed(Reply::Framing::kUntilClose, 20000), 20000,
                               HttpClient::kResultComplete, -1},
                      // A byte 0xFF is a byte like any other, not the end of the connection.
                      BodyCase{"until_close_bytes_ff", AllBytesFF(Reply::Framing::kUntilClose, 200000),
                               200000, HttpClient::kResultComplete, -1},
                      BodyCase{"chunked_bytes_ff", AllBytesFF(Reply::Framing::kChunked, 200000), 200000,
                               HttpClient::kResultComplete, -1},
                      BodyCase{"chunked_complete", Framed(Reply::Framing::kChunked, 20000), 20000,
                               HttpClient::kResultComplete, -1},
                      BodyCase{"chunked_without_last_chunk",
                               Framed(Reply::Framing::kChunked, 20000, HttpTestServer::kWholeBody, false),
                               20000, HttpClient::kResultBrokenOff, -1},
                      BodyCase{"chunked_cut_mid_chunk", Framed(Reply::Framing::kChunked, 20000, 10500), 10500,
                               HttpClient::kResultBrokenOff, -1},
                      BodyCase{"chunked_cut_between_chunks", Framed(Reply::Framing::kChunked, 20000, 9000),
                               9000, HttpClient::kResultBrokenOff, -1}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST(HttpClientTest, AHandWrittenChunkedReplyWithExtensionsAndTrailersIsComplete)
{
    HttpTestServer server;
    Reply chunked = Reply::Ok("");
    chunked.framing = Reply::Framing::kUntilClose;
    chunked.Header("Transfer-Encoding", "chunked");
    chunked.body = "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: none\r\n\r\n";
    server.Add(chunked);

    HttpClient client;
    client.Setup(server.Url("/chunked"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(ReadAll(client).body, "hello world");
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
}

TEST(HttpClientTest, AStallMidBodyBreaksOffAfterTheTimeout)
{
    HttpTestServer server;
    Reply reply = Reply::Ok(testsupport::PatternBytes(20000));
    reply.stallAfter = 5000;
    server.Add(reply);

    HttpClient client;
    client.SetTimeout(Poco::Timespan(1, 0));
    client.Setup(server.Url("/stall"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    const Transfer transfer = ReadAll(client);
    EXPECT_TRUE(SameBytes(transfer.body, reply.body.substr(0, 5000)));
    EXPECT_EQ(client.GetResult(), HttpClient::kResultBrokenOff);
    EXPECT_LT(client.GetPosition(), client.GetTotalLenght());
}

// Only http and https are ever asked for: a link to a file or to another
// protocol's server fails the setup without a request.
TEST(HttpClientTest, OtherSchemesFailTheSetupWithoutARequest)
{
    HttpTestServer server;
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://" + hostPort + "/installer.dmg", "ftp"},
        {"FILE:///etc/passwd", "file"},
        {"gopher://" + hostPort + "/", "gopher"},
    };
    for (const auto& c : cases)
    {
        testsupport::StdoutCapture capture;
        HttpClient client;
        client.Setup(c.first);
        const std::string log = capture.Stop();
        EXPECT_FALSE(client.HasSetupSucceeded()) << c.first;
        EXPECT_EQ(client.GetResult(), HttpClient::kResultNoResponse) << c.first;
        EXPECT_NE(log.find("| web             | error  | Error connecting to " + c.first + ": the scheme " +
                           c.second + " is neither http nor https\n"),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpClientTest, NoConnectionOrNoResponseGivesResultFiveAndALogLine)
{
    HttpTestServer server;
    Reply silent;
    silent.stallBeforeHead = true;
    server.Add(silent);
    const int closedPort = testsupport::FreePort();

    for (const std::string& url :
         {server.Url("/silent"), "http://127.0.0.1:" + std::to_string(closedPort) + "/refused"})
    {
        testsupport::StdoutCapture capture;
        HttpClient client;
        client.SetTimeout(Poco::Timespan(1, 0));
        client.Setup(url);
        const std::string log = capture.Stop();
        EXPECT_FALSE(client.HasSetupSucceeded()) << url;
        EXPECT_EQ(client.GetResult(), HttpClient::kResultNoResponse) << url;
        EXPECT_FALSE(client.HasBytesToRead());
        EXPECT_NE(log.find("| web             | error  | Error connecting to " + url + ": "),
                  std::string::npos)
            << log;
    }
}

TEST(HttpClientTest, UrlsThatTheParserRejectsFailTheSetup)
{
    for (const std::string url : {"http://127.0.0.1:99999/x", "http://[::1/x", "http://host:port/x"})
    {
        testsupport::StdoutCapture capture;
        HttpClient client;
        EXPECT_NO_THROW(client.Setup(url)) << url;
        const std::string log = capture.Stop();
        EXPECT_FALSE(client.HasSetupSucceeded()) << url;
        EXPECT_EQ(client.GetResult(), HttpClient::kResultNoResponse) << url;
        EXPECT_NE(log.find("Error connecting to " + url + ": "), std::string::npos) << log;
    }
}

TEST(HttpClientTest, CredentialsInTheUrlBecomeBasicAuthenticationAndThePasswordIsNeverLogged)
{
    HttpTestServer server;
    server.Add(Reply::Ok("secret page"));
    const std::string url = "http://reader:s3cret-pw@127.0.0.1:" + std::to_string(server.Port()) + "/private";

    std::string log;
    {
        LogLevel debug(LogTag::kWeb, kLogDebug);
        testsupport::StdoutCapture capture;
        HttpClient client;
        client.Setup(url);
        EXPECT_TRUE(client.HasSetupSucceeded());
        EXPECT_EQ(ReadAll(client).body, "secret page");
        log = capture.Stop();
    }
    // "reader:s3cret-pw" in base 64.
    EXPECT_EQ(server.Requests().at(0).Header("Authorization"), "Basic cmVhZGVyOnMzY3JldC1wdw==");
    EXPECT_NE(
        log.find("Request URI: http://reader:***@127.0.0.1:" + std::to_string(server.Port()) + "/private"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Authenticate with reader\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Response Header: HTTP/1.1 200 OK"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;

    // The connection error line masks it too.
    const std::string refused =
        "http://reader:s3cret-pw@127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/x";
    testsupport::StdoutCapture capture;
    HttpClient client;
    client.Setup(refused);
    log = capture.Stop();
    EXPECT_NE(log.find("Error connecting to http://reader:***@127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST(HttpClientTest, MasksOnlyThePasswordOfAUrl)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:pw@host/path", "http://user:***@host/path"},
        {"https://user:p:w@host:8443/a?b=c@d", "https://user:***@host:8443/a?b=c@d"},
        {"user:pw@host/path", "user:***@host/path"},
        {"http://user@host/path", "http://user@host/path"},
        {"http://host:8080/path?x=a:b@c", "http://host:8080/path?x=a:b@c"},
        {"http://host/path", "http://host/path"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpClient::MaskPassword(c.first), c.second) << c.first;
}

TEST(HttpClientTest, ABodyLeftUnreadDoesNotSpoilTheNextReply)
{
    HttpTestServer server;
    server.Script({Reply::Ok(testsupport::PatternBytes(100000)), Reply::Ok("second")});

    HttpClient client;
    client.Setup(server.Url("/1"));
    std::stringstream sink;
    ASSERT_TRUE(client.HasBytesToRead());
    EXPECT_EQ(client.Read(sink), 8192);
    client.Setup(server.Url("/2"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(ReadAll(client).body, "second");
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    EXPECT_EQ(server.RequestCount(), 2u);
}

TEST(HttpClientTest, ANewHostOrPortGetsANewSession)
{
    HttpTestServer first;
    HttpTestServer second;
    first.SetDefaultReply(Reply::Ok("one"));
    second.SetDefaultReply(Reply::Ok("two"));

    HttpClient client;
    client.Setup(first.Url("/"));
    EXPECT_EQ(ReadAll(client).body, "one");
    client.Setup(second.Url("/"));
    EXPECT_EQ(ReadAll(client).body, "two");
    client.Setup(first.Url("/"));
    EXPECT_EQ(ReadAll(client).body, "one");
    EXPECT_EQ(first.RequestCount(), 2u);
    EXPECT_EQ(second.RequestCount(), 1u);
}

// Real-server paths against nginx.
class HttpClientNginxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mBody = testsupport::PatternBytes(300000, 7);
        testsupport::WriteFile(mSite / "installer.dmg", mBody);
    }

    testsupport::TempDir mSite;
    std::string mBody;
};

TEST_F(HttpClientNginxTest, FullRangedAndCompleteDownloads)
{
    testsupport::NginxServer nginx(mSite.Path());
    ASSERT_TRUE(nginx.Started()) << nginx.ErrorLog();
    HttpClient client;

    client.Setup(nginx.Url("/installer.dmg"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetTotalLenght(), 300000);
    EXPECT_TRUE(SameBytes(ReadAll(client).body, mBody));
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);

    client.StartingAt(123456).Setup(nginx.Url("/installer.dmg"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetStatusCode(), 206);
    EXPECT_EQ(client.GetTotalLenght(), 300000);
    EXPECT_TRUE(SameBytes(ReadAll(client, mBody.substr(0, 123456)).body, mBody.substr(123456)));
    EXPECT_EQ(client.GetPosition(), 300000);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);

    client.StartingAt(300000).Setup(nginx.Url("/installer.dmg"));
    EXPECT_EQ(client.GetStatusCode(), 416);
    EXPECT_TRUE(client.HasSetupSucceeded());
    EXPECT_FALSE(client.HasBytesToRead());
    EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);

    // The session survives the 416 and its unread error page.
    client.StartingAt(0).Setup(nginx.Url("/installer.dmg"));
    EXPECT_TRUE(SameBytes(ReadAll(client).body, mBody));

    testsupport::StdoutCapture capture;
    client.Setup(nginx.Url("/missing.dmg"));
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetStatusCode(), 404);
    EXPECT_EQ(client.GetResult(), HttpClient::kResultNone);
    EXPECT_EQ(capture.Stop(), "");
}

TEST_F(HttpClientNginxTest, BasicAuthentication)
{
    testsupport::NginxServer nginx(Options(mSite.Path(), "updater", "open sesame"));
    ASSERT_TRUE(nginx.Started()) << nginx.ErrorLog();
    const std::string hostPath = "127.0.0.1:" + std::to_string(nginx.Port()) + "/installer.dmg";

    HttpClient client;
    client.Setup("http://updater:open%20sesame@" + hostPath);
    ASSERT_TRUE(client.HasSetupSucceeded()) << client.GetStatusCode();
    EXPECT_TRUE(SameBytes(ReadAll(client).body, mBody));

    for (const std::string& url : {"http://" + hostPath, "http://updater:wrong@" + hostPath})
    {
        HttpClient other;
        other.Setup(url);
        EXPECT_FALSE(other.HasSetupSucceeded()) << url;
        EXPECT_EQ(other.GetStatusCode(), 401) << url;
        EXPECT_EQ(other.GetResult(), HttpClient::kResultNone) << url;
    }
}

class HttpClientTlsTest : public HttpClientNginxTest
{
protected:
    void TearDown() override { HttpClient::SetExtraTrustedCaFile(std::string()); }
};

TEST_F(HttpClientTlsTest, HttpsWithATrustedCertificate)
{
    testsupport::NginxServer nginx(Options(mSite.Path(), "", "", true));
    ASSERT_TRUE(nginx.Started()) << nginx.ErrorLog();
    HttpClient::SetExtraTrustedCaFile(nginx.CaFile());

    for (const std::string& url : {nginx.Url("/installer.dmg"),
                                   "HTTPS://localhost:" + std::to_string(nginx.Port()) + "/installer.dmg"})
    {
        HttpClient client;
        client.Setup(url);
        ASSERT_TRUE(client.HasSetupSucceeded()) << url;
        EXPECT_TRUE(SameBytes(ReadAll(client).body, mBody));
        EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    }

    HttpClient resumed;
    resumed.StartingAt(200000).Setup(nginx.Url("/installer.dmg"));
    ASSERT_TRUE(resumed.HasSetupSucceeded());
    EXPECT_TRUE(SameBytes(ReadAll(resumed, mBody.substr(0, 200000)).body, mBody.substr(200000)));
}

TEST_F(HttpClientTlsTest, UntrustedOrMisnamedCertificatesAreRefused)
{
    testsupport::NginxServer nginx(Options(mSite.Path(), "", "", true));
    testsupport::NginxServer misnamed(Options(mSite.Path(), "", "", true, "updates.example.com"));
    ASSERT_TRUE(nginx.Started()) << nginx.ErrorLog();
    ASSERT_TRUE(misnamed.Started()) << misnamed.ErrorLog();

    // No test CA: the system's store does not know it.
    {
        testsupport::StdoutCapture capture;
        HttpClient client;
        client.Setup(nginx.Url("/installer.dmg"));
        const std::string log = capture.Stop();
        EXPECT_FALSE(client.HasSetupSucceeded());
        EXPECT_EQ(client.GetResult(), HttpClient::kResultNoResponse);
        EXPECT_NE(log.find("Error connecting to " + nginx.Url("/installer.dmg")), std::string::npos) << log;
    }
    // Signed by the trusted CA, but for another host name.
    HttpClient::SetExtraTrustedCaFile(misnamed.CaFile());
    {
        HttpClient client;
        client.Setup(misnamed.Url("/installer.dmg"));
        EXPECT_FALSE(client.HasSetupSucceeded());
        EXPECT_EQ(client.GetResult(), HttpClient::kResultNoResponse);
    }
    // A plain http server on an https URL does not count as a connection.
    testsupport::NginxServer plain(mSite.Path());
    ASSERT_TRUE(plain.Started()) << plain.ErrorLog();
    HttpClient client;
    client.SetTimeout(Poco::Timespan(3, 0));
    client.Setup("https://127.0.0.1:" + std::to_string(plain.Port()) + "/installer.dmg");
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), HttpClient::kResultNoResponse);
}
