#pragma once

// Debian's nginx as a child process on 127.0.0.1 and a free port, serving one
// folder, for tests and benchmarks that need a real HTTP server (ranges, 416,
// 404, basic authentication, https). The configuration, logs and (for https) a
// test CA and server certificate made with openssl live in a temporary folder.
// Construct and destroy it on one thread; the destructor stops nginx.
//
//   testsupport::TempDir site;
//   testsupport::WriteFile(site / "file.bin", "...");
//   testsupport::NginxServer nginx(site.Path());
//   ASSERT_TRUE(nginx.Started()) << nginx.ErrorLog();
//   client.Setup(nginx.Url("/file.bin"));

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>
#include <vector>

namespace testsupport
{

class NginxServer
{
public:
    struct Options
    {
        boost::filesystem::path root; // the folder served at "/"
        // Basic authentication on everything when user is not empty (the
        // password file is made with "openssl passwd -apr1").
        std::string user;
        std::string password;
        // https with a certificate for certificateHost signed by a fresh test CA.
        bool tls = false;
        std::string certificateHost = "localhost";
        // More directives for the server block, such as a location that
        // answers with a redirect.
        std::string extraConfig;
    };

    explicit NginxServer(const Options& options);
    // Plain http without authentication, serving root.
    explicit NginxServer(const boost::filesystem::path& root);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // nginx runs and accepts connections.
    bool Started() const { return mStarted; }
    int Port() const { return mPort; }
    // "http://127.0.0.1:<port>" or, with tls, "https://localhost:<port>",
    // followed by path.
    std::string Url(const std::string& path = "/") const;
    // The test CA's certificate (PEM) that signed the server certificate; empty without tls.
    std::string CaFile() const;
    // nginx's error log and what went wrong while starting, for failure messages.
    std::string ErrorLog() const;

private:
    bool MakeCertificates(std::string& problem);
    // Writes the configuration for a port; returns nginx's command line.
    std::vector<std::string> Configure(int port) const;

    Options mOptions;
    TempDir mDir;
    std::unique_ptr<ChildProcess> mProcess;
    int mPort = 0;
    bool mStarted = false;
    std::string mProblem;
};

} // namespace testsupport
