#include "tests/standins/HelperTestFixture.h"

#include "interprocess/src/linux/MessageWire_linux.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>

namespace helpertest
{

fs::path SignatureOf(const fs::path& package)
{
    // The signature sits beside the package under the same name plus a suffix: "/x/Product.pkg"
    // gives "/x/Product.pkg.minisig".
    return package.string() + ".minisig";
}

std::unique_ptr<ChildProcess> StartHelper(const std::vector<std::string>& arguments, const fs::path& log)
{
    std::vector<std::string> argv = {Standin("UpdaterHelper").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options;
    // Every helper started here gets UPDATER_TEST_MARKER=leaked as an extra environment entry, so
    // tests have a known value to look for.
    options.extraEnv = {"UPDATER_TEST_MARKER=leaked"};
    options.log = log;
    return std::make_unique<ChildProcess>(argv, options);
}

long long MillisecondsSince(Clock::time_point start)
{
    // duration_cast truncates, so only whole milliseconds count: an elapsed 1.9 ms gives 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string RequestFrame(const std::string& message, const std::string& source)
{
    // Builds the same frame a client would send: the source as a string property and the message
    // as data, both encoded by the library's wire code.
    Norvale::IPC::MessageDictionary request;
    request.SetString(Norvale::IPC::kPropertySource, source);
    request.SetData(Norvale::IPC::kPropertyMessage, message);
    return Norvale::IPC::Wire::Encode(request);
}

int ConnectTo(const fs::path& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most size-1 bytes into the zero-initialised sun_path, so the last byte stays a
    // terminator and an overlong path is cut short.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    // SOCK_CLOEXEC keeps this descriptor out of any process the test starts afterwards.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If connect fails, the socket is closed and -1 is returned. If socket() itself fails, its -1
    // is returned as it is.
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
    // The frame is encoded before fork, so the child only has to send bytes.
    const std::string frame = Norvale::IPC::Wire::Encode(request);
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "<no pipe>";
    const pid_t pid = fork();
    if (pid == 0)
    {
        close(pipeFds[0]);
        // Groups are set first, while the child still has root's rights, because after setuid it
        // could no longer change them. Exit status 2 marks a failed switch and 3 a failed connect,
        // and the parent reports that status when no reply comes.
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
        // The loop stops when the buffer holds the 4-byte big-endian length plus that many body
        // bytes, when the buffer is full, or when the peer closes. For example, a header of 00 00
        // 00 0A stops the loop once 14 bytes are in.
        while (have < sizeof(buffer) && (got = read(fd, buffer + have, sizeof(buffer) - have)) > 0)
        {
            have += static_cast<std::size_t>(got);
            const auto* b = reinterpret_cast<const unsigned char*>(buffer);
            if (have >= 4 && have >= 4 + ((std::size_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]))
                break;
        }
        (void)!write(pipeFds[1], buffer, have);
        // _exit leaves out the exit handlers and stdio buffers the child inherited from the test
        // process.
        _exit(0);
    }
    // The parent closes its copy of the write end so that read returns end of file once the child
    // has written and exited.
    close(pipeFds[1]);
    std::string bytes;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        bytes.append(buffer, static_cast<std::size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    // The child is reaped only after the pipe is drained, and its status is used only in the
    // failure text.
    waitpid(pid, &status, 0);
    Norvale::IPC::MessageDictionary reply;
    // Drops the 4-byte length before decoding the body. A short reply, a body that does not
    // decode, or a reply without a message gives the placeholder instead.
    if (bytes.size() < 4 || !Norvale::IPC::Wire::DecodeBody(bytes.substr(4), reply) ||
        reply.GetData(Norvale::IPC::kPropertyMessage) == nullptr)
        return "<no reply, child status " + std::to_string(status) + ">";
    return *reply.GetData(Norvale::IPC::kPropertyMessage);
}

} // namespace helpertest
