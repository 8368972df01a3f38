/*
 * Runs tinyproxy as a child process: the constructor hands StartOnAFreePort a callback that writes
 * a configuration file for a given port and returns the command line. Configuration, process ID
 * file, log and the child's standard error all live in the object's temporary folder, which
 * Requests and ErrorLog read later. Requests finds the forwarded request lines by a marker in the
 * log.
 */
#include "tests/support/TinyProxy.h"

namespace testsupport
{

namespace
{

const char* const kTinyproxy = "/usr/bin/tinyproxy";

} // namespace

TinyProxy::TinyProxy(const Options& options) : mOptions(options)
{
    std::string problem;
    ChildProcess::Options childOptions;
    childOptions.log = mDir / "stderr.log";
    // The port and process come from the server result; a null process means startup failed, and
    // only then is the reason kept in mProblem.
    ListeningServer server =
        StartOnAFreePort([this](int port) { return Configure(port); }, childOptions, "tinyproxy", problem);
    mProcess = std::move(server.process);
    mPort = server.port;
    mStarted = mProcess != nullptr;
    if (!mStarted)
        mProblem = problem;
}

// The child process goes first, before the folder it works in.
TinyProxy::~TinyProxy() = default;

std::string TinyProxy::Url() const
{
    return "http://127.0.0.1:" + std::to_string(mPort);
}

std::vector<std::string> TinyProxy::Requests() const
{
    // "CONNECT   Dec 14 12:38:19.453 [22546]: Request (file descriptor 5): GET http://... HTTP/1.1"
    const std::string marker = "]: Request (file descriptor ";
    std::vector<std::string> requests;
    for (const std::string& line : Lines(ReadFile(mDir / "tinyproxy.log")))
    {
        const std::size_t at = line.find(marker);
        if (at == std::string::npos)
            continue;
        const std::size_t start = line.find("): ", at + marker.size());
        if (start != std::string::npos)
            requests.push_back(line.substr(start + 3));
    }
    return requests;
}

std::string TinyProxy::ErrorLog() const
{
    // The startup problem comes first, then the captured standard error, then tinyproxy's own log;
    // missing files add nothing.
    return mProblem + "\n" + ReadFile(mDir / "stderr.log") + ReadFile(mDir / "tinyproxy.log");
}

std::vector<std::string> TinyProxy::Configure(int port) const
{
    // Listen and Allow keep it on loopback, serving only local clients, and the log and PID file
    // go into the object's own folder.
    std::string config = "Port " + std::to_string(port) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Allow 127.0.0.1\n"
                         "Timeout 60\n"
                         "MaxClients 50\n"
                         "LogLevel Info\n"
                         "LogFile \"" +
                         (mDir / "tinyproxy.log").string() + "\"\nPidFile \"" +
                         (mDir / "tinyproxy.pid").string() +
                         "\"\n"
                         // tinyproxy tunnels no port unless told, and a test server's port is never 443.
                         "ConnectPort 443\n";
    for (const int port : mOptions.connectPorts)
        config += "ConnectPort " + std::to_string(port) + "\n";
    // A BasicAuth line is written only when a user is set, and without one the proxy asks for no
    // credentials.
    if (!mOptions.user.empty())
        config += "BasicAuth " + mOptions.user + " " + mOptions.password + "\n";
    // The file is rewritten on every call, so it always matches the port of the command line
    // returned.
    WriteFile(mDir / "tinyproxy.conf", config);

    // -d: in the foreground, so that the child is tinyproxy itself.
    return {kTinyproxy, "-d", "-c", (mDir / "tinyproxy.conf").string()};
}

} // namespace testsupport
