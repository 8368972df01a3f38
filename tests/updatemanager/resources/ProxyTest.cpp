// Proxies: the choice of proxy from the environment as a table; requests of
// the HTTP client, the downloader and the resources client through a real
// proxy (Debian's tinyproxy) to nginx, plain and through CONNECT; and how the
// client reads a proxy's own answers, with the scriptable server posing as
// the proxy.

#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpClient.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/ProxySettings.h"

#include "basictools/logger/CLog.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TinyProxy.h"

#include <Poco/Base64Encoder.h>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

using namespace Norvale::UpdateManager;
using testsupport::HttpTestServer;
using Reply = testsupport::HttpTestServer::Reply;

namespace
{

// Every variable that could send a request through a proxy, HTTP_PROXY among
// them (which must never do so).
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

const char* const kUser = "updater";
const char* const kPassword = "s3cret-proxy-pw";

// Replaces every "{name}" in text by its value.
std::string Fill(std::string text, const std::map<std::string, std::string>& values)
{
    for (const auto& value : values)
    {
        const std::string key = "{" + value.first + "}";
        for (std::size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + value.second.size()))
            text.replace(at, key.size(), value.second);
    }
    return text;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

std::string ReadAll(HttpClient& client)
{
    std::stringstream out;
    while (client.HasBytesToRead())
    {
        if (client.Read(out) == 0)
            break;
    }
    return out.str();
}

// Compares binary bodies without printing them.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size();
}

// Logs everything of the web and download tags for one test, so that no
// line with a password can hide below the threshold.
class Verbose
{
public:
    Verbose()
    {
        Log()->setLogLevel(LogTag::kWeb, kLogDebug);
        Log()->setLogLevel(LogTag::kDownload, kLogDebug);
    }
    ~Verbose()
    {
        Log()->setLogLevel(LogTag::kWeb, kLogWarning);
        Log()->setLogLevel(LogTag::kDownload, kLogWarning);
    }
};

// Clears every proxy variable for the test, whatever the machine sets, and
// puts them back afterwards.
class ProxyEnvironment
{
public:
    ProxyEnvironment()
    {
        for (const char* name : kProxyVariables)
            mEnv.Unset(name);
    }
    void Set(const std::string& name, const std::string& value) { mEnv.Set(name, value); }

private:
    testsupport::ScopedEnvironment mEnv;
};

} // namespace

// ---------------------------------------------------------------------------
// The choice from the variables.

struct ChoiceCase
{
    const char* name;
    ProxySettings::Variables variables;
    bool secure;
    const char* host;
    const char* proxy;    // ForLog() of the chosen proxy; "" for none
    const char* variable; // the variable that decided
    bool problem = false; // the value is no usable proxy
};

void PrintTo(const ChoiceCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProxyChoiceTest : public ::testing::TestWithParam<ChoiceCase>
{
};

TEST_P(ProxyChoiceTest, FollowsCurlsVariables)
{
    const ChoiceCase& c = GetParam();
    const ProxyChoice choice = ProxySettings(c.variables).For(c.secure, c.host, 8080);
    EXPECT_EQ(choice.server.IsSet() ? choice.server.ForLog() : std::string(), c.proxy);
    EXPECT_EQ(choice.variable, c.variable);
    EXPECT_EQ(!choice.problem.empty(), c.problem) << choice.problem;
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ProxyChoiceTest,
    ::testing::Values(
        ChoiceCase{"nothing_set", {}, false, "example.com", "", ""},
        ChoiceCase{"http_proxy_for_http",
                   {{"http_proxy", "http://p:3128"}},
                   false,
                   "example.com",
                   "http://p:3128",
                   "http_proxy"},
        ChoiceCase{"http_proxy_not_for_https", {{"http_proxy", "p:3128"}}, true, "example.com", "", ""},
        ChoiceCase{"upper_case_HTTP_PROXY_never", {{"HTTP_PROXY", "p:3128"}}, false, "example.com", "", ""},
        ChoiceCase{"https_proxy_for_https",
                   {{"https_proxy", "p:3128"}},
                   true,
                   "example.com",
                   "http://p:3128",
                   "https_proxy"},
        ChoiceCase{"https_proxy_not_for_http", {{"https_proxy", "p:3128"}}, false, "example.com", "", ""},
        ChoiceCase{"upper_case_HTTPS_PROXY",
                   {{"HTTPS_PROXY", "p:3128"}},
                   true,
                   "example.com",
                   "http://p:3128",
                   "HTTPS_PROXY"},
        ChoiceCase{"lower_case_https_proxy_first",
                   {{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:2"}},
                   true,
                   "example.com",
                   "http://lower:1",
                   "https_proxy"},
        ChoiceCase{"all_proxy_for_http",
                   {{"all_proxy", "all:3"}},
                   false,
                   "example.com",
                   "http://all:3",
                   "all_proxy"},
        ChoiceCase{"ALL_PROXY_for_https",
                   {{"ALL_PROXY", "all:3"}},
                   true,
                   "example.com",
                   "http://all:3",
                   "ALL_PROXY"},
        ChoiceCase{"scheme_variable_before_all_proxy",
                   {{"all_proxy", "all:3"}, {"http_proxy", "web:4"}},
                   false,
                   "example.com",
                   "http://web:4",
                   "http_proxy"},
        ChoiceCase{"empty_scheme_variable_means_none",
                   {{"all_proxy", "all:3"}, {"https_proxy", ""}},
                   true,
                   "example.com",
                   "",
                   ""},
        ChoiceCase{"default_port_1080",
                   {{"http_proxy", "http://p"}},
                   false,
                   "example.com",
                   "http://p:1080",
                   "http_proxy"},
        ChoiceCase{"credentials_masked",
                   {{"http_proxy", "http://me:pw@p:3128"}},
                   false,
                   "example.com",
                   "http://me:***@p:3128",
                   "http_proxy"},
        ChoiceCase{"no_proxy_bypasses",
                   {{"http_proxy", "p:3128"}, {"no_proxy", "example.com"}},
                   false,
                   "www.example.com",
                   "",
                   "no_proxy"},
        ChoiceCase{"NO_PROXY_bypasses",
                   {{"https_proxy", "p:3128"}, {"NO_PROXY", ".example.com"}},
                   true,
                   "example.com",
                   "",
                   "NO_PROXY"},
        ChoiceCase{"lower_case_no_proxy_first",
                   {{"http_proxy", "p:3128"}, {"no_proxy", "other.org"}, {"NO_PROXY", "example.com"}},
                   false,
                   "example.com",
                   "http://p:3128",
                   "http_proxy"},
        ChoiceCase{"no_proxy_elsewhere",
                   {{"http_proxy", "p:3128"}, {"no_proxy", "example.org"}},
                   false,
                   "example.com",
                   "http://p:3128",
                   "http_proxy"},
        ChoiceCase{"socks_is_unusable",
                   {{"all_proxy", "socks5://p:1080"}},
                   false,
                   "example.com",
                   "",
                   "all_proxy",
                   true},
        ChoiceCase{"https_proxy_scheme_is_unusable",
                   {{"https_proxy", "https://p:3128"}},
                   true,
                   "example.com",
                   "",
                   "https_proxy",
                   true},
        ChoiceCase{"bad_port_is_unusable",
                   {{"http_proxy", "p:99999"}},
                   false,
                   "example.com",
                   "",
                   "http_proxy",
                   true},
        ChoiceCase{"unusable_but_bypassed",
                   {{"http_proxy", "socks5://p"}, {"no_proxy", "*"}},
                   false,
                   "example.com",
                   "",
                   "no_proxy"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

struct BypassCase
{
    const char* name;
    const char* noProxy;
    const char* host;
    int port;
    bool bypasses;
};

void PrintTo(const BypassCase& c, std::ostream* os)
{
    *os << c.name;
}

class NoProxyTest : public ::testing::TestWithParam<BypassCase>
{
};

TEST_P(NoProxyTest, MatchesHostsAsCurlDoes)
{
    const BypassCase& c = GetParam();
    EXPECT_EQ(ProxySettings::Bypasses(c.noProxy, c.host, static_cast<Poco::UInt16>(c.port)), c.bypasses)
        << "no_proxy=\"" << c.noProxy << "\", host " << c.host << ":" << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NoProxyTest,
    ::testing::Values(BypassCase{"empty_list", "", "example.com", 80, false},
                      BypassCase{"star", "*", "anything.example", 80, true},
                      BypassCase{"star_among_others", "a.org, *", "anything.example", 80, true},
                      BypassCase{"same_host", "example.com", "example.com", 80, true},
                      BypassCase{"subdomain", "example.com", "www.example.com", 80, true},
                      BypassCase{"deep_subdomain", "example.com", "a.b.example.com", 80, true},
                      BypassCase{"not_a_label_boundary", "example.com", "myexample.com", 80, false},
                      BypassCase{"not_a_prefix", "example.com", "example.com.org", 80, false},
                      BypassCase{"leading_dot_subdomain", ".example.com", "www.example.com", 80, true},
                      BypassCase{"leading_dot_domain_itself", ".example.com", "example.com", 80, true},
                      BypassCase{"case_ignored", "Example.COM", "WWW.example.com", 80, true},
                      BypassCase{"trailing_dots", "example.com.", "www.example.com.", 80, true},
                      BypassCase{"second_entry", "a.org,example.com", "example.com", 80, true},
                      BypassCase{"blanks_around_entries", " a.org ,  example.com ", "example.com", 80, true},
                      BypassCase{"empty_entries", ",,example.com,", "example.com", 80, true},
                      BypassCase{"port_matches", "example.com:8080", "example.com", 8080, true},
                      BypassCase{"port_differs", "example.com:8080", "example.com", 80, false},
                      BypassCase{"ipv4_literal", "127.0.0.1", "127.0.0.1", 80, true},
                      BypassCase{"ipv4_other", "127.0.0.1", "127.0.0.2", 80, false},
                      BypassCase{"ipv4_no_suffix_match", "0.0.1", "127.0.0.1", 80, false},
                      BypassCase{"ipv4_no_domain_match", ".0.1", "127.0.0.1", 80, false},
                      BypassCase{"ipv4_with_port", "127.0.0.1:8080", "127.0.0.1", 8080, true},
                      BypassCase{"ipv6_bare", "::1", "::1", 80, true},
                      BypassCase{"ipv6_written_otherwise", "0:0::1", "::1", 80, true},
                      BypassCase{"ipv6_bracketed_with_port", "[::1]:8080", "::1", 8080, true},
                      BypassCase{"ipv6_bracketed_other_port", "[::1]:8080", "::1", 80, false},
                      BypassCase{"ipv6_other", "::1", "::2", 80, false},
                      BypassCase{"name_does_not_match_ip", "localhost", "127.0.0.1", 80, false}),
    [](const ::testing::TestParamInfo<BypassCase>& info) { return std::string(info.param.name); });

struct ProxyUrlCase
{
    const char* name;
    const char* url;
    bool usable;
    const char* host = "";
    int port = 0;
    const char* user = "";
    const char* password = "";
};

void PrintTo(const ProxyUrlCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProxyUrlTest : public ::testing::TestWithParam<ProxyUrlCase>
{
};

TEST_P(ProxyUrlTest, ParsesHttpProxyUrls)
{
    const ProxyUrlCase& c = GetParam();
    ProxyServer server;
    std::string problem;
    ASSERT_EQ(ProxySettings::ParseProxyUrl(c.url, server, problem), c.usable) << problem;
    if (!c.usable)
    {
        EXPECT_FALSE(problem.empty());
        // The reason never repeats the credentials.
        EXPECT_EQ(problem.find("pw"), std::string::npos) << problem;
        return;
    }
    EXPECT_EQ(server.host, c.host);
    EXPECT_EQ(server.port, c.port);
    EXPECT_EQ(server.user, c.user);
    EXPECT_EQ(server.password, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ProxyUrlTest,
    ::testing::Values(ProxyUrlCase{"full", "http://proxy.corp:3128", true, "proxy.corp", 3128},
                      ProxyUrlCase{"upper_case_scheme", "HTTP://proxy.corp:3128/", true, "proxy.corp", 3128},
                      ProxyUrlCase{"no_scheme", "proxy.corp:3128", true, "proxy.corp", 3128},
                      ProxyUrlCase{"no_port", "http://proxy.corp", true, "proxy.corp", 1080},
                      ProxyUrlCase{"blanks_around", "  proxy.corp:8080\n", true, "proxy.corp", 8080},
                      ProxyUrlCase{"ipv6", "http://[::1]:3128", true, "::1", 3128},
                      ProxyUrlCase{"credentials", "http://me:pw@proxy.corp:3128", true, "proxy.corp", 3128,
                                   "me", "pw"},
                      ProxyUrlCase{"encoded_credentials", "http://d%40me:p%3Aw%20x@proxy.corp:3128", true,
                                   "proxy.corp", 3128, "d@me", "p:w x"},
                      ProxyUrlCase{"user_only", "me@proxy.corp:3128", true, "proxy.corp", 3128, "me", ""},
                      ProxyUrlCase{"socks", "socks5h://me:pw@proxy.corp:1080", false},
                      ProxyUrlCase{"https_proxy", "https://me:pw@proxy.corp:443", false},
                      ProxyUrlCase{"port_out_of_range", "http://me:pw@proxy.corp:70000", false},
                      ProxyUrlCase{"port_zero", "http://me:pw@proxy.corp:0", false},
                      ProxyUrlCase{"no_host", "http://me:pw@:3128", false}),
    [](const ::testing::TestParamInfo<ProxyUrlCase>& info) { return std::string(info.param.name); });

TEST(ProxySettingsTest, ReadsTheProcessEnvironment)
{
    ProxyEnvironment env;
    env.Set("HTTP_PROXY", "http://cgi-header:1");
    env.Set("HTTPS_PROXY", "http://secure:2");
    env.Set("no_proxy", "intranet.corp");
    const ProxySettings settings = ProxySettings::FromEnvironment();
    EXPECT_FALSE(settings.For(false, "example.com", 80).server.IsSet());
    EXPECT_EQ(settings.For(true, "example.com", 443).server.ForLog(), "http://secure:2");
    EXPECT_FALSE(settings.For(true, "www.intranet.corp", 443).server.IsSet());
}

// ---------------------------------------------------------------------------
// The HTTP client through tinyproxy to nginx.

// How tinyproxy is set up.
enum class Proxy
{
    kOpen,    // forwards everything, tunnels to nginx's port
    kAsks,    // the same, with basic authentication
    kNoTunnel // refuses CONNECT to nginx's port (403)
};

struct ThroughCase
{
    const char* name;
    bool tls;             // nginx speaks https, as "localhost", with a test CA
    const char* variable; // the proxy variable set
    const char* proxyUrl; // its value; {proxy} is tinyproxy's host:port, {closed} a port nobody listens on
    Proxy kind;
    const char* noProxy;   // no_proxy when not empty
    std::int64_t from;     // the request's starting offset
    bool misnamed;         // the certificate names another host than the URL
    bool succeeds;         // the setup succeeds and the body arrives whole
    const char* proxySees; // the request line tinyproxy logs; {url} is the URL; "" when it sees nothing
};

void PrintTo(const ThroughCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProxyClientTest : public ::testing::TestWithParam<ThroughCase>
{
protected:
    void SetUp() override
    {
        mBody = testsupport::PatternBytes(300000, 11);
        testsupport::WriteFile(mSite / "installer.dmg", mBody);
    }
    void TearDown() override { HttpClient::SetExtraTrustedCaFile(std::string()); }

    ProxyEnvironment mEnv;
    testsupport::TempDir mSite;
    std::string mBody;
};

TEST_P(ProxyClientTest, GoesThroughTheProxyOrAroundIt)
{
    const ThroughCase& c = GetParam();
    testsupport::NginxServer::Options options;
    options.root = mSite.Path();
    options.tls = c.tls;
    options.certificateHost = c.misnamed ? "updates.example.com" : "localhost";
    testsupport::NginxServer nginx(options);
    ASSERT_TRUE(nginx.Started()) << nginx.ErrorLog();
    if (c.tls)
        HttpClient::SetExtraTrustedCaFile(nginx.CaFile());
    testsupport::TinyProxy::Options proxyOptions;
    if (c.kind != Proxy::kNoTunnel)
        proxyOptions.connectPorts = {nginx.Port()};
    if (c.kind == Proxy::kAsks)
    {
        proxyOptions.user = kUser;
        proxyOptions.password = kPassword;
    }
    testsupport::TinyProxy proxy(proxyOptions);
    ASSERT_TRUE(proxy.Started()) << proxy.ErrorLog();

    const std::string url = nginx.Url("/installer.dmg");
    const std::map<std::string, std::string> values = {{"proxy", "127.0.0.1:" + std::to_string(proxy.Port())},
                                                       {"closed", std::to_string(testsupport::FreePort())},
                                                       {"url", url},
                                                       {"port", std::to_string(nginx.Port())},
                                                       {"user", kUser},
                                                       {"password", kPassword}};
    mEnv.Set(c.variable, Fill(c.proxyUrl, values));
    if (*c.noProxy != '\0')
        mEnv.Set("no_proxy", Fill(c.noProxy, values));

    std::string log;
    std::string body;
    HttpClient client;
    // A refusing proxy must not pass as a stall on a loaded machine.
    client.SetTimeout(Poco::Timespan(20, 0));
    {
        Verbose verbose;
        testsupport::StdoutCapture capture;
        client.StartingAt(c.from).Setup(url);
        if (client.HasSetupSucceeded())
            body = ReadAll(client);
        log = capture.Stop();
    }

    if (c.succeeds)
    {
        ASSERT_TRUE(client.HasSetupSucceeded()) << log << proxy.ErrorLog();
        EXPECT_EQ(client.GetStatusCode(), c.from > 0 ? 206 : 200);
        EXPECT_TRUE(SameBytes(body, mBody.substr(static_cast<std::size_t>(c.from))));
        EXPECT_EQ(client.GetResult(), HttpClient::kResultComplete);
    }
    else
    {
        // As for a server that cannot be reached.
        EXPECT_FALSE(client.HasSetupSucceeded());
        EXPECT_EQ(client.GetResult(), HttpClient::kResultNoResponse);
        EXPECT_EQ(client.GetStatusCode(), 0);
        EXPECT_NE(log.find("| web             | error  | Error connecting to " + url + ": "),
                  std::string::npos)
            << log;
    }

    const std::string sees = Fill(c.proxySees, values);
    if (sees.empty())
    {
        EXPECT_TRUE(proxy.Requests().empty()) << Joined(proxy.Requests());
    }
    else
    {
        // tinyproxy logs the request before it answers; the wait only covers its log's write.
        EXPECT_TRUE(testsupport::WaitFor([&] { return !proxy.Requests().empty(); }))
            << log << proxy.ErrorLog();
        EXPECT_EQ(proxy.Requests(), std::vector<std::string>{sees}) << proxy.ErrorLog();
    }
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    // The proxy in the log lines, without its password.
    if (std::string(c.proxyUrl).find("{user}") != std::string::npos && !sees.empty())
    {
        EXPECT_NE(log.find("http://" + std::string(kUser) + ":***@" + values.at("proxy")), std::string::npos)
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ProxyClientTest,
    ::testing::Values(
        ThroughCase{"http_through_the_proxy", false, "http_proxy", "http://{proxy}", Proxy::kOpen, "", 0,
                    false, true, "GET {url} HTTP/1.1"},
        ThroughCase{"proxy_url_without_scheme", false, "http_proxy", "{proxy}", Proxy::kOpen, "", 0, false,
                    true, "GET {url} HTTP/1.1"},
        ThroughCase{"all_proxy_for_http", false, "all_proxy", "http://{proxy}", Proxy::kOpen, "", 0, false,
                    true, "GET {url} HTTP/1.1"},
        ThroughCase{"http_resumed_through_the_proxy", false, "http_proxy", "http://{proxy}", Proxy::kOpen, "",
                    123456, false, true, "GET {url} HTTP/1.1"},
        ThroughCase{"https_through_connect", true, "https_proxy", "http://{proxy}", Proxy::kOpen, "", 0,
                    false, true, "CONNECT localhost:{port} HTTP/1.1"},
        ThroughCase{"upper_case_HTTPS_PROXY", true, "HTTPS_PROXY", "http://{proxy}", Proxy::kOpen, "", 0,
                    false, true, "CONNECT localhost:{port} HTTP/1.1"},
        ThroughCase{"https_resumed_through_connect", true, "https_proxy", "http://{proxy}", Proxy::kOpen, "",
                    200000, false, true, "CONNECT localhost:{port} HTTP/1.1"},
        ThroughCase{"https_misnamed_certificate_through_connect", true, "https_proxy", "http://{proxy}",
                    Proxy::kOpen, "", 0, true, false, "CONNECT localhost:{port} HTTP/1.1"},
        ThroughCase{"upper_case_HTTP_PROXY_ignored", false, "HTTP_PROXY", "http://{proxy}", Proxy::kOpen, "",
                    0, false, true, ""},
        ThroughCase{"https_proxy_not_for_http", false, "https_proxy", "http://{proxy}", Proxy::kOpen, "", 0,
                    false, true, ""},
        ThroughCase{"http_proxy_not_for_https", true, "http_proxy", "http://{proxy}", Proxy::kOpen, "", 0,
                    false, true, ""},
        ThroughCase{"no_proxy_names_the_host", false, "http_proxy", "http://{proxy}", Proxy::kOpen,
                    "127.0.0.1", 0, false, true, ""},
        ThroughCase{"no_proxy_star", true, "https_proxy", "http://{proxy}", Proxy::kOpen, "*", 0, false, true,
                    ""},
        ThroughCase{"no_proxy_domain_with_its_port", true, "https_proxy", "http://{proxy}", Proxy::kOpen,
                    "example.org,.localhost:{port}", 0, false, true, ""},
        ThroughCase{"no_proxy_for_another_port", false, "http_proxy", "http://{proxy}", Proxy::kOpen,
                    "127.0.0.1:1", 0, false, true, "GET {url} HTTP/1.1"},
        ThroughCase{"unreachable_proxy_for_http", false, "http_proxy",
                    "http://127.0.0.1:{closed}", Proxy::kOpen, "", 0, false, false, ""},
        ThroughCase{"unreachable_proxy_for_https", true, "https_proxy",
                    "http://127.0.0.1:{closed}", Proxy::kOpen, "", 0, false, false, ""},
        ThroughCase{"unsupported_proxy_scheme", false, "http_proxy",
                    "socks5://{user}:{password}@{proxy}", Proxy::kOpen, "", 0, false, false, ""},
        ThroughCase{"credentials_accepted_for_http", false, "http_proxy", "http://{user}:{password}@{proxy}",
                    Proxy::kAsks, "", 0, false, true, "GET {url} HTTP/1.1"},
        ThroughCase{"credentials_accepted_for_https", true, "https_proxy", "http://{user}:{password}@{proxy}",
                    Proxy::kAsks, "", 0, false, true, "CONNECT localhost:{port} HTTP/1.1"},
        ThroughCase{"no_credentials_407_for_http", false, "http_proxy", "http://{proxy}", Proxy::kAsks, "", 0,
                    false, false, "GET {url} HTTP/1.1"},
        ThroughCase{"wrong_credentials_for_http", false, "http_proxy", "http://{user}:wrong@{proxy}",
                    Proxy::kAsks, "", 0, false, false, "GET {url} HTTP/1.1"},
        ThroughCase{"wrong_credentials_for_https", true, "https_proxy", "http://{user}:wrong@{proxy}",
                    Proxy::kAsks, "", 0, false, false, "CONNECT localhost:{port} HTTP/1.1"},
        ThroughCase{"connect_to_a_refused_port", true, "https_proxy", "http://{proxy}", Proxy::kNoTunnel, "",
                    0, false, false, "CONNECT localhost:{port} HTTP/1.1"}),
    [](const ::testing::TestParamInfo<ThroughCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The downloader and the resources client through tinyproxy.

class ProxyDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mBody = testsupport::PatternBytes(300000, 5);
        testsupport::WriteFile(mSite / "installer.dmg", mBody);
        testsupport::WriteFile(mSite / "latest.json", R"({"total": 1, "resources": []})");
        testsupport::NginxServer::Options options;
        options.root = mSite.Path();
        mNginx = std::make_unique<testsupport::NginxServer>(options);
        ASSERT_TRUE(mNginx->Started()) << mNginx->ErrorLog();
        options.tls = true;
        mTls = std::make_unique<testsupport::NginxServer>(options);
        ASSERT_TRUE(mTls->Started()) << mTls->ErrorLog();
        HttpClient::SetExtraTrustedCaFile(mTls->CaFile());
        testsupport::TinyProxy::Options proxyOptions;
        proxyOptions.connectPorts = {mTls->Port()};
        proxyOptions.user = kUser;
        proxyOptions.password = kPassword;
        mProxy = std::make_unique<testsupport::TinyProxy>(proxyOptions);
        ASSERT_TRUE(mProxy->Started()) << mProxy->ErrorLog();
    }
    void TearDown() override { HttpClient::SetExtraTrustedCaFile(std::string()); }

    std::string ProxyUrl(const std::string& password = kPassword) const
    {
        return "http://" + std::string(kUser) + ":" + password +
               "@127.0.0.1:" + std::to_string(mProxy->Port());
    }

    // Downloads url into a file that already holds the first `onDisk` bytes,
    // resuming from there; returns the log.
    std::string Download(const std::string& url, std::size_t onDisk, DownloadState& state)
    {
        testsupport::WriteFile(mFile, mBody.substr(0, onDisk));
        DownloaderBackgrounder::Data data;
        data.url = url;
        data.file = mFile.string();
        data.checksum = testsupport::Md5Hex(mBody);
        data.size = static_cast<std::int64_t>(mBody.size());
        data.startingPosition = static_cast<std::int64_t>(onDisk);
        Verbose verbose;
        testsupport::StdoutCapture capture;
        {
            DownloaderBackgrounder downloader("soft/TEST_SKU");
            downloader.StartDownload(data);
            EXPECT_TRUE(
                testsupport::WaitFor([&] { return downloader.HasStopped(); }, std::chrono::seconds(120)));
            state = downloader.GetState();
        }
        return capture.Stop();
    }

    // Declared first: the environment is put back after everything else went.
    ProxyEnvironment mEnv;
    testsupport::TempDir mSite;
    testsupport::TempDir mDownloads;
    boost::filesystem::path mFile = mDownloads / "installer.dmg";
    std::string mBody;
    std::unique_ptr<testsupport::NginxServer> mNginx;
    std::unique_ptr<testsupport::NginxServer> mTls;
    std::unique_ptr<testsupport::TinyProxy> mProxy;
};

TEST_F(ProxyDownloadTest, AResumedDownloadThroughTheProxyIsVerified)
{
    mEnv.Set("http_proxy", ProxyUrl());
    mEnv.Set("https_proxy", ProxyUrl());
    const std::vector<std::string> urls = {mNginx->Url("/installer.dmg"), mTls->Url("/installer.dmg")};
    for (const std::string& url : urls)
    {
        DownloadState state = kDownloadIdle;
        const std::string log = Download(url, 100000, state);
        EXPECT_EQ(state, kDownloadVerified) << url << "\n" << log << mProxy->ErrorLog();
        EXPECT_EQ(testsupport::ReadFile(mFile).size(), mBody.size()) << url;
        EXPECT_TRUE(testsupport::ReadFile(mFile) == mBody) << url;
        EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    }
    EXPECT_EQ(mProxy->Requests(),
              (std::vector<std::string>{"GET " + urls[0] + " HTTP/1.1",
                                        "CONNECT localhost:" + std::to_string(mTls->Port()) + " HTTP/1.1"}));
}

TEST_F(ProxyDownloadTest, NoProxyLetsTheDownloadGoAroundTheProxy)
{
    mEnv.Set("http_proxy", ProxyUrl());
    mEnv.Set("NO_PROXY", "localhost,127.0.0.1");
    DownloadState state = kDownloadIdle;
    const std::string log = Download(mNginx->Url("/installer.dmg"), 0, state);
    EXPECT_EQ(state, kDownloadVerified) << log;
    EXPECT_TRUE(mProxy->Requests().empty()) << Joined(mProxy->Requests());
}

// A proxy that cannot be reached or refuses pauses the download as a server
// that cannot be reached does: the partial file stays for the next try.
TEST_F(ProxyDownloadTest, AnUnreachableOrRefusingProxyPausesTheDownload)
{
    const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
    struct Case
    {
        const char* name;
        std::string variable;
        std::string proxy; // empty: none, straight to a closed port
        std::string url;
    };
    const std::vector<Case> cases = {
        {"server_unreachable_without_proxy", "http_proxy", "", closed + "/installer.dmg"},
        {"proxy_unreachable_for_http", "http_proxy", closed, mNginx->Url("/installer.dmg")},
        {"proxy_unreachable_for_https", "https_proxy", closed, mTls->Url("/installer.dmg")},
        {"proxy_refuses_the_credentials", "http_proxy", ProxyUrl("wrong"), mNginx->Url("/installer.dmg")},
        {"proxy_refuses_the_tunnel", "https_proxy", ProxyUrl("wrong"), mTls->Url("/installer.dmg")},
    };
    for (const Case& c : cases)
    {
        ProxyEnvironment env;
        if (!c.proxy.empty())
            env.Set(c.variable, c.proxy);
        DownloadState state = kDownloadIdle;
        const std::string log = Download(c.url, 1000, state);
        EXPECT_EQ(state, kDownloadStopped) << c.name << "\n" << log;
        EXPECT_EQ(testsupport::ReadFile(mFile), mBody.substr(0, 1000)) << c.name;
        EXPECT_NE(log.find("| web             | error  | Error connecting to " + c.url + ": "),
                  std::string::npos)
            << c.name << "\n"
            << log;
    }
}

TEST_F(ProxyDownloadTest, TheResourcesRequestGoesThroughTheProxy)
{
    const std::string url = mNginx->Url("/latest.json");
    {
        ProxyEnvironment env;
        env.Set("http_proxy", ProxyUrl());
        HttpResourceClient client;
        boost::property_tree::ptree tree;
        ASSERT_TRUE(client.Get(url, tree, {}));
        EXPECT_EQ(tree.get<std::string>("total"), "1");
        EXPECT_EQ(mProxy->Requests(), std::vector<std::string>{"GET " + url + " HTTP/1.1"});
    }
    // As for a resources server that cannot be reached.
    for (const std::string& proxy :
         {ProxyUrl("wrong"), "http://127.0.0.1:" + std::to_string(testsupport::FreePort())})
    {
        ProxyEnvironment env;
        env.Set("http_proxy", proxy);
        HttpResourceClient client;
        boost::property_tree::ptree tree;
        testsupport::StdoutCapture capture;
        EXPECT_FALSE(client.Get(url, tree, {})) << proxy;
        const std::string log = capture.Stop();
        EXPECT_EQ(client.GetResult(), HttpClient::kResultNoResponse) << proxy;
        EXPECT_NE(log.find("Error connecting to " + url + ": "), std::string::npos) << log;
        EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    }
}

// ---------------------------------------------------------------------------
// The scriptable server posing as the proxy: what the client sends it, and
// which of its answers count as the proxy's own.

struct AnswerCase
{
    const char* name;
    Reply reply;
    bool proxyRefuses; // the proxy's own refusal: as an unreachable server
    HttpClient::Result result;
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProxyAnswerTest : public ::testing::TestWithParam<AnswerCase>
{
protected:
    ProxyEnvironment mEnv;
};

Reply Forwarded(Reply reply)
{
    return reply.Header("Via", "1.1 corporate-proxy");
}

TEST_P(ProxyAnswerTest, TellsTheProxysRefusalsFromTheServersReplies)
{
    const AnswerCase& c = GetParam();
    HttpTestServer proxy;
    proxy.Add(c.reply);
    mEnv.Set("http_proxy",
             "http://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(proxy.Port()));
    const std::string url = "http://updates.example.com:8080/files/installer.dmg?build=7";

    HttpClient client;
    testsupport::StdoutCapture capture;
    client.Setup(url);
    const std::string body = client.HasSetupSucceeded() ? ReadAll(client) : std::string();
    const std::string log = capture.Stop();

    ASSERT_EQ(proxy.RequestCount(), 1u);
    const HttpTestServer::Request request = proxy.Requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, url);
    EXPECT_EQ(request.Header("Host"), "updates.example.com:8080");
    std::ostringstream credentials;
    Poco::Base64Encoder encoder(credentials);
    encoder << kUser << ":" << kPassword;
    encoder.close();
    EXPECT_EQ(request.Header("Proxy-Authorization"), "Basic " + credentials.str());
    EXPECT_FALSE(request.HasHeader("Authorization"));

    EXPECT_EQ(client.GetResult(), c.result);
    if (c.proxyRefuses)
    {
        EXPECT_EQ(client.GetStatusCode(), 0);
        EXPECT_NE(log.find("| web             | error  | Error connecting to " + url + ": the proxy http://" +
                           kUser + ":***@127.0.0.1:" + std::to_string(proxy.Port()) + " answered " +
                           std::to_string(c.reply.status)),
                  std::string::npos)
            << log;
    }
    else
    {
        EXPECT_EQ(client.GetStatusCode(), c.reply.status);
        EXPECT_EQ(log.find("Error connecting"), std::string::npos) << log;
    }
    if (c.result == HttpClient::kResultComplete)
    {
        EXPECT_EQ(body, c.reply.body);
    }
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProxyAnswerTest,
    ::testing::Values(
        AnswerCase{"forwarded_200", Forwarded(Reply::Ok("installer")), false, HttpClient::kResultComplete},
        AnswerCase{"forwarded_404_is_the_servers", Forwarded(Reply::Status(404, "gone")), false,
                   HttpClient::kResultNone},
        AnswerCase{"forwarded_403_is_the_servers", Forwarded(Reply::Status(403, "no")), false,
                   HttpClient::kResultNone},
        AnswerCase{"forwarded_502_is_the_servers", Forwarded(Reply::Status(502)), false,
                   HttpClient::kResultNone},
        AnswerCase{"own_407", Reply::Status(407, "credentials"), true, HttpClient::kResultNoResponse},
        AnswerCase{"407_even_with_via", Forwarded(Reply::Status(407)), true, HttpClient::kResultNoResponse},
        AnswerCase{"own_403_access_denied", Reply::Status(403, "denied"), true,
                   HttpClient::kResultNoResponse},
        AnswerCase{"own_502_server_out_of_reach", Reply::Status(502), true, HttpClient::kResultNoResponse},
        AnswerCase{"own_500_unable_to_connect", Reply::Status(500), true, HttpClient::kResultNoResponse}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// Each hop of a redirect gets the choice for its own host: here the proxy's
// redirect leads to a host that no_proxy names, which is asked directly.
TEST(ProxyRedirectTest, EachHopGetsTheChoiceForItsHost)
{
    ProxyEnvironment env;
    HttpTestServer proxy;
    HttpTestServer origin;
    proxy.Add(Forwarded(Reply::Redirect(302, origin.Url("/mirror/installer.dmg"))));
    origin.Add(Reply::Ok("from the mirror"));
    env.Set("http_proxy", "127.0.0.1:" + std::to_string(proxy.Port()));
    env.Set("no_proxy", "127.0.0.1");

    HttpClient client;
    client.Setup("http://updates.example.com/installer.dmg");
    ASSERT_TRUE(client.HasSetupSucceeded());
    EXPECT_EQ(ReadAll(client), "from the mirror");
    ASSERT_EQ(proxy.RequestCount(), 1u);
    EXPECT_EQ(proxy.Requests().at(0).target, "http://updates.example.com:80/installer.dmg");
    ASSERT_EQ(origin.RequestCount(), 1u);
    EXPECT_EQ(origin.Requests().at(0).target, "/mirror/installer.dmg");
}

// A proxy that trickles its answer to CONNECT, two bytes at a time (the whole
// answer would take minutes), cannot hold a request past its deadline nor
// past a stop: the tunnel's exchange is watched as the server's reply is.
TEST(ProxyTunnelTest, ATrickledAnswerToConnectEndsAtTheDeadlineOrTheStop)
{
    for (const bool stop : {false, true})
    {
        SCOPED_TRACE(stop ? "stop" : "deadline");
        ProxyEnvironment env;
        HttpTestServer proxy;
        Reply trickled = Reply::Ok("").Header("X-Filler", std::string(4000, 'x'));
        trickled.trickleHead = true;
        trickled.chunkSize = 2;
        trickled.pieceDelay = std::chrono::milliseconds(100);
        proxy.Add(trickled);
        const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
        env.Set("https_proxy", proxyUrl);
        const std::string url = "https://updates.example.com/installer.dmg";

        HttpClient client;
        if (!stop)
            client.SetDeadline(Poco::Timespan(2, 0));
        std::thread stopper(
            [&]
            {
                if (stop && testsupport::WaitFor([&] { return proxy.RequestCount() > 0; }))
                    client.Interrupt();
            });
        Verbose verbose;
        testsupport::StdoutCapture capture;
        const auto start = std::chrono::steady_clock::now();
        client.Setup(url);
        const auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        const std::string log = capture.Stop();

        EXPECT_FALSE(client.HasSetupSucceeded());
        EXPECT_EQ(client.GetResult(), HttpClient::kResultNoResponse);
        // The answer alone would take 200 s; the deadline is 2 s.
        EXPECT_LT(took, std::chrono::seconds(30));
        const std::string line = std::string(stop ? "| info   | " : "| error  | ") + "Error connecting to " +
                                 url + ": " + (stop ? "stopped on request" : "no complete reply within 2 s") +
                                 " (through the proxy " + proxyUrl + ")\n";
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
        ASSERT_EQ(proxy.RequestCount(), 1u);
        EXPECT_EQ(proxy.Requests().at(0).method, "CONNECT");
        EXPECT_EQ(proxy.Requests().at(0).target, "updates.example.com:443");
    }
}
