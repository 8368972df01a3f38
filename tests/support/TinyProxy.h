#pragma once

// Debian's tinyproxy as a child process on 127.0.0.1 and a free port, for
// tests that send requests through a real HTTP proxy: it forwards plain http
// requests (adding its "Via" header) and tunnels CONNECT to port 443 and the
// ports given; with a user, it asks for basic authentication (407 without
// it). Its log tells which requests reached it. The configuration and log
// live in a temporary folder. Construct and destroy it on one thread; the
// destructor stops tinyproxy.
//
//   testsupport::TinyProxy proxy({{nginx.Port()}, "", ""});
//   ASSERT_TRUE(proxy.Started()) << proxy.ErrorLog();
//   env.Set("http_proxy", proxy.Url());
//   ...
//   EXPECT_EQ(proxy.Requests().size(), 1u);

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport
{

class TinyProxy
{
public:
    struct Options
    {
        std::vector<int> connectPorts; // tunnelled besides 443
        // Basic authentication for every request when user is not empty
        // (tinyproxy's configuration takes no blanks in either).
        std::string user;
        std::string password;
    };

    explicit TinyProxy(const Options& options = Options());
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    // tinyproxy runs and accepts connections.
    bool Started() const { return mStarted; }
    int Port() const { return mPort; }
    // "http://127.0.0.1:<port>".
    std::string Url() const;
    // The request lines that reached it so far, in order, as the client sent
    // them: "GET http://127.0.0.1:8080/file HTTP/1.1", "CONNECT localhost:8443 HTTP/1.1".
    std::vector<std::string> Requests() const;
    // Its log and what went wrong while starting, for failure messages.
    std::string ErrorLog() const;

private:
    // Writes the configuration for a port; returns tinyproxy's command line.
    std::vector<std::string> Configure(int port) const;

    Options mOptions;
    TempDir mDir;
    std::unique_ptr<ChildProcess> mProcess;
    int mPort = 0;
    bool mStarted = false;
    std::string mProblem;
};

} // namespace testsupport
