/*
 * Starts the helper as a child process, reads a process's state from /proc, builds request frames,
 * and opens plain or other-user socket connections to the helper. AskAsUser and HeldConnections
 * fork a child that drops to another uid before it connects, and the child passes its results back
 * through a pipe. Replies are read as frames: a 4-byte big-endian length followed by that many
 * body bytes. The HeldConnections child first writes one byte holding how many connections were
 * taken, then one byte for each connection it later finds closed.
 */
#include "tests/helper/HelperTestFixture.h"

#include "interprocess/src/linux/MessageWire_linux.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <ctime>
#include <fstream>

namespace helpertest
{

fs::path SignatureOf(const fs::path& package)
{
    // Appends to the whole path string, so /v/P.pkg becomes /v/P.pkg.minisig.
    return package.string() + ".minisig";
}

std::unique_ptr<ChildProcess> StartHelper(const std::vector<std::string>& arguments, const fs::path& log,
                                          const std::vector<std::string>& wrapper)
{
    // The wrapper comes first, then the helper, then the arguments: wrapper {"w"} with {"--a"}
    // gives {"w", helper, "--a"}.
    std::vector<std::string> argv = wrapper;
    argv.push_back(Standin("UpdaterHelper").string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options;
    options.extraEnv = {"UPDATER_TEST_MARKER=leaked"};
    options.log = log;
    return std::make_unique<ChildProcess>(argv, options);
}

char ProcessState(pid_t pid)
{
    // The state letter sits two characters after the last ')' in the stat line. rfind is used
    // because the command name in parentheses may itself contain ')'. An unreadable file or a line
    // that is too short gives 0.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos ||
        line.rfind(')') + 2 >= line.size())
        return 0;
    return line[line.rfind(')') + 2];
}

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string RequestFrame(const std::string& message, const std::string& source)
{
    Norvale::IPC::MessageDictionary request;
    request.SetString(Norvale::IPC::kPropertySource, source);
    request.SetData(Norvale::IPC::kPropertyMessage, message);
    return Norvale::IPC::Wire::Encode(request);
}

int ConnectTo(const fs::path& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-filled and the copy stops one byte short, so sun_path stays
    // NUL-terminated and a longer path is cut off.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed socket() skips connect and returns its negative fd.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

std::string AskAsUser(const std::string& socketPath, uid_t uid, const std::string& message,
                      const std::vector<gid_t>& groups)
{
    Norvale::IPC::MessageDictionary request;
    request.SetString(Norvale::IPC::kPropertySource, "updater");
    request.SetData(Norvale::IPC::kPropertyMessage, message);
    const std::string frame = Norvale::IPC::Wire::Encode(request);
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "<no pipe>";
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(pipeFds[0]);
        // The order matters: groups and gid must be set while still privileged, because setuid
        // removes the right to change them. The gid is the same number as the uid. Exit codes 2
        // and 3 show up in the raw child status in the failure reply.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(2);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(3);
        (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        // One reply frame, then done: the helper keeps a served connection open.
        char buffer[4096];
        std::size_t have = 0;
        ssize_t got;
        // Stops once a whole frame is in hand: a prefix of 00 00 00 02 ends the loop at 6 bytes.
        // The helper keeps the connection open, so waiting for end of file would hang.
        while (have < sizeof(buffer) && (got = read(fd, buffer + have, sizeof(buffer) - have)) > 0)
        {
            have += static_cast<std::size_t>(got);
            const auto* b = reinterpret_cast<const unsigned char*>(buffer);
            if (have >= 4 && have >= 4 + ((std::size_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))
                break;
        }
        (void)!write(pipeFds[1], buffer, have);
        _exit(0);
    }
    // With its own write end closed, the parent's read sees end of file as soon as the child
    // exits.
    close(pipeFds[1]);
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        bytes.append(buffer, static_cast<std::size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Norvale::IPC::MessageDictionary reply;
    // The status is the raw wait status, so exit code 3 appears as 768.
    if (bytes.size() < 4 || !Norvale::IPC::Wire::DecodeBody(bytes.substr(4), reply) ||
        reply.GetData(Norvale::IPC::kPropertyMessage) == nullptr)
        return "<no reply, child status " + std::to_string(status) + ">";
    return *reply.GetData(Norvale::IPC::kPropertyMessage);
}

namespace
{

// Child of HeldConnections: an empty frame on `fd` and its reply; 1 when the
// helper took the connection, 0 when it answered "busy", -1 when it closed
// it. Plain system calls only.
int FrameAndRead(int fd)
{
    // A frame with a zero length and no body.
    const char empty[4] = {0, 0, 0, 0};
    if (send(fd, empty, sizeof(empty), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(empty)))
        return -1;
    char reply[512];
    std::size_t have = 0;
    while (have < sizeof(reply))
    {
        pollfd ready{fd, POLLIN, 0};
        // Waits up to 30 seconds for each part of the reply; a timeout counts as closed.
        if (poll(&ready, 1, 30000) != 1)
            return -1;
        const ssize_t got = read(fd, reply + have, sizeof(reply) - have);
        if (got <= 0)
            return -1;
        have += static_cast<std::size_t>(got);
        const auto* b = reinterpret_cast<const unsigned char*>(reply);
        if (have >= 4 && have >= 4 + ((std::size_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))
            break;
    }
    // A reply containing "busy" anywhere counts as refused.
    return memmem(reply, have, "busy", 4) != nullptr ? 0 : 1;
}

} // namespace

HeldConnections::HeldConnections(const fs::path& socketPath, uid_t uid, int count,
                                 std::chrono::milliseconds every)
{
    int report[2];
    if (pipe(report) != 0)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    // The vector is allocated before fork, so the child does not allocate.
    std::vector<int> fds(static_cast<std::size_t>(count), -1);
    mPid = fork();
    if (mPid == 0)
    {
        // Child: plain system calls only from here on.
        close(report[0]);
        // setgroups(0) drops every supplementary group.
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(2);
        for (int& fd : fds)
        {
            fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
                _exit(3);
        }
        char taken = 0;
        for (int& fd : fds)
        {
            const int answer = FrameAndRead(fd);
            taken = static_cast<char>(taken + (answer == 1 ? 1 : 0));
            if (answer != 1)
            {
                close(fd);
                fd = -1;
            }
        }
        (void)!write(report[1], &taken, 1);
        // Each closed connection is reported as one byte; Dropped counts the bytes and ignores
        // their value.
        const char dropped = -1;
        for (;;)
        {
            for (int& fd : fds)
            {
                if (fd < 0)
                    continue;
                pollfd hangUp{fd, POLLRDHUP, 0};
                // With a period set, a probe frame that is not answered as taken means the
                // connection is gone. Otherwise a non-blocking POLLRDHUP check detects the helper
                // hanging up.
                const bool gone = every.count() > 0 ? FrameAndRead(fd) != 1 : poll(&hangUp, 1, 0) > 0;
                if (gone)
                {
                    (void)!write(report[1], &dropped, 1);
                    close(fd);
                    fd = -1;
                }
            }
            // The pause is the period, or 50 ms when no period is set: every=200 gives 200,000,000
            // ns.
            const timespec pause{0, (every.count() > 0 ? every.count() : 50) * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    close(report[1]);
    mReport = report[0];
}

HeldConnections::~HeldConnections()
{
    if (mPid > 0)
    {
        // The child loops forever, so it ends only when killed.
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    if (mReport >= 0)
        close(mReport);
}

int HeldConnections::Taken()
{
    // The first report byte is read once and cached, with a wait of up to 60 seconds.
    if (mTaken < 0 && mPid > 0)
    {
        pollfd ready{mReport, POLLIN, 0};
        char taken = 0;
        if (poll(&ready, 1, 60000) == 1 && read(mReport, &taken, 1) == 1)
            mTaken = taken;
    }
    return mTaken;
}

int HeldConnections::Dropped()
{
    // The count byte must be consumed before any later byte can be counted as a drop.
    if (Taken() < 0)
        return -1;
    pollfd ready{mReport, POLLIN, 0};
    char dropped[64];
    ssize_t got;
    // Drains whatever is waiting without blocking and adds one for each byte.
    while (poll(&ready, 1, 0) == 1 && (got = read(mReport, dropped, sizeof(dropped))) > 0)
        mDropped += static_cast<int>(got);
    return mDropped;
}

} // namespace helpertest
