/*
 * Runs nginx as a child for tests: the constructor prepares any certificates and password file in
 * a temporary folder, then starts nginx on a free port, with Configure writing the configuration
 * for the port being tried and returning the command line. Certificates and the password file must
 * exist before Configure runs, since the configuration names them. Each failure ends construction
 * early with the reason in mProblem, and ErrorLog adds nginx's own logs to it.
 */
#include "tests/support/NginxServer.h"

#include "basictools/stlutils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

namespace testsupport
{

namespace
{

const char* const kNginx = "/usr/sbin/nginx";
const char* const kOpenssl = "/usr/bin/openssl";

bool IsIpv4(const std::string& host)
{
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

std::string Trim(std::string text)
{
    // openssl passwd ends its output with a newline, which would otherwise break the htpasswd line
    // in two.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

NginxServer::NginxServer(const Options& options) : mOptions(options)
{
    // The temp folder must exist before nginx starts, since the configuration points all its
    // temporary paths into it.
    boost::filesystem::create_directories(mDir / "temp");
    std::string problem;
    if (mOptions.tls && !MakeCertificates(problem))
    {
        mProblem = problem;
        return;
    }
    if (!mOptions.user.empty())
    {
        // The password is passed on openssl's command line; the apr1 hash it prints is a format
        // nginx's auth_basic reads.
        const ProcessResult hash = RunProcess({kOpenssl, "passwd", "-apr1", mOptions.password});
        if (hash.exitStatus != 0)
        {
            mProblem = "openssl passwd failed: " + hash.err;
            return;
        }
        WriteFile(mDir / "htpasswd", mOptions.user + ":" + Trim(hash.out) + "\n");
    }
    ChildProcess::Options childOptions;
    childOptions.log = mDir / "stderr.log";
    // The log is set before the start so that whatever nginx writes to stderr while starting lands
    // in stderr.log for ErrorLog.
    ListeningServer server =
        StartOnAFreePort([this](int port) { return Configure(port); }, childOptions, "nginx", problem);
    mProcess = std::move(server.process);
    mPort = server.port;
    // Started means only that a process was obtained; on failure the reason comes from
    // StartOnAFreePort.
    mStarted = mProcess != nullptr;
    if (!mStarted)
        mProblem = problem;
}

// Options in field order: root, no user or password, no tls, certificate host localhost, no extra
// configuration.
NginxServer::NginxServer(const boost::filesystem::path& root)
    : NginxServer(Options{root, "", "", false, "localhost", ""})
{
}

// The child process goes first, before the folder it works in.
NginxServer::~NginxServer() = default;

std::string NginxServer::Url(const std::string& path) const
{
    // With tls the host is the name localhost, which the default certificate is made for; plain
    // http uses the literal address nginx listens on.
    if (mOptions.tls)
        return "https://localhost:" + std::to_string(mPort) + path;
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

std::string NginxServer::CaFile() const
{
    return mOptions.tls ? (mDir / "ca.pem").string() : std::string();
}

std::string NginxServer::ErrorLog() const
{
    return mProblem + "\n" + ReadFile(mDir / "stderr.log") + ReadFile(mDir / "error.log");
}

bool NginxServer::MakeCertificates(std::string& problem)
{
    const std::string dir = mDir.Path().string() + "/";
    const std::string host = mOptions.certificateHost;
    WriteFile(mDir / "server.ext", "subjectAltName=" + std::string(IsIpv4(host) ? "IP:" : "DNS:") + host +
                                       "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                       "extendedKeyUsage=serverAuth\n");
    // Three steps, each needing the files of the one before: a self-signed CA valid three days, a
    // server key with its signing request, and the CA's signature on that request; -nodes leaves
    // the keys without a passphrase so nginx can read them.
    const std::vector<std::vector<std::string>> steps = {
        {kOpenssl,
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         dir + "ca.key",
         "-out",
         dir + "ca.pem",
         "-days",
         "3",
         "-subj",
         "/CN=Updater Test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {kOpenssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir + "server.key", "-out", dir + "server.csr", "-subj", "/CN=" + host},
        {kOpenssl, "x509", "-req", "-in", dir + "server.csr", "-CA", dir + "ca.pem", "-CAkey", dir + "ca.key",
         "-CAcreateserial", "-out", dir + "server.pem", "-days", "3", "-extfile", dir + "server.ext"},
    };
    for (const auto& step : steps)
    {
        const ProcessResult result = RunProcess(step);
        if (result.exitStatus != 0)
        {
            // step[1] names the failing subcommand, e.g. "openssl x509 failed", and the later
            // steps are not run.
            problem = "openssl " + step[1] + " failed: " + result.err;
            return false;
        }
    }
    return true;
}

std::vector<std::string> NginxServer::Configure(int port) const
{
    const boost::filesystem::path dir = mDir.Path();
    // nginx listens on the loopback address only, and " ssl" turns on TLS for that listener.
    std::string server = "    listen 127.0.0.1:" + std::to_string(port) + (mOptions.tls ? " ssl" : "") +
                         ";\n"
                         "    server_name localhost;\n"
                         "    root " +
                         Norvale::stlutils::quoted((mOptions.root).string()) + ";\n";
    if (mOptions.tls)
        server += "    ssl_certificate " + Norvale::stlutils::quoted((dir / "server.pem").string()) +
                  ";\n    ssl_certificate_key " + Norvale::stlutils::quoted((dir / "server.key").string()) +
                  ";\n";
    if (!mOptions.user.empty())
        server += "    auth_basic \"Updater tests\";\n    auth_basic_user_file " +
                  Norvale::stlutils::quoted((dir / "htpasswd").string()) + ";\n";

    // Every temporary path lies inside the folder, so nginx writes nothing outside it.
    const boost::filesystem::path temp = dir / "temp";
    // daemon off and master_process off keep nginx in the foreground as one process, the child
    // that was started; extraConfig goes in before the catch-all location.
    WriteFile(dir / "nginx.conf",
              "daemon off;\n"
              "master_process off;\n"
              "worker_processes 1;\n"
              "pid " +
                  Norvale::stlutils::quoted((dir / "nginx.pid").string()) +
                  ";\n"
                  "error_log " +
                  Norvale::stlutils::quoted((dir / "error.log").string()) +
                  " warn;\n"
                  "events { worker_connections 256; }\n"
                  "http {\n"
                  "  access_log off;\n"
                  "  default_type application/octet-stream;\n"
                  "  sendfile on;\n"
                  "  client_body_temp_path " +
                  Norvale::stlutils::quoted((temp / "body").string()) + ";\n  proxy_temp_path " +
                  Norvale::stlutils::quoted((temp / "proxy").string()) + ";\n  fastcgi_temp_path " +
                  Norvale::stlutils::quoted((temp / "fastcgi").string()) + ";\n  uwsgi_temp_path " +
                  Norvale::stlutils::quoted((temp / "uwsgi").string()) + ";\n  scgi_temp_path " +
                  Norvale::stlutils::quoted((temp / "scgi").string()) +
                  ";\n"
                  "  server {\n" +
                  server + mOptions.extraConfig +
                  "    location / { }\n"
                  "  }\n"
                  "}\n");

    // -p sets the prefix that relative paths resolve against, and -e sends the error log into the
    // folder even before the configuration is read.
    return {kNginx,
            "-p",
            dir.string() + "/",
            "-c",
            (dir / "nginx.conf").string(),
            "-e",
            (dir / "error.log").string()};
}

} // namespace testsupport
