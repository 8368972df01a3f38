/*
 * Builds wire bytes for tests and runs a scripted server. Be32, Entry and Frame write big-endian
 * length-prefixed entries and frames. WireServer listens on a Unix socket and serves one
 * connection at a time on its own thread: it reads each framed request, decodes it loosely into a
 * Request, records it under a mutex, then asks the script whether to reply, close or stall. A pipe
 * wakes every blocking poll so that the destructor can stop the thread, and atomic counters report
 * accepted and closed connections to the tests.
 */
#include "tests/interprocess/WireServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace wiretest
{

// Most significant byte first: 65 becomes the bytes 0, 0, 0, 65.
std::string Be32(std::uint32_t value)
{
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    return std::string(bytes, 4);
}

// Layout: type byte, key length, key, value length, value. Entry('d', "message", "ok") is 1 + 4 +
// 7 + 4 + 2 = 18 bytes.
std::string Entry(char type, const std::string& key, const std::string& value)
{
    return std::string(1, type) + Be32(static_cast<std::uint32_t>(key.size())) + key +
           Be32(static_cast<std::uint32_t>(value.size())) + value;
}

std::string Frame(const std::string& body)
{
    return Be32(static_cast<std::uint32_t>(body.size())) + body;
}

namespace
{

// The reverse of Be32; the caller must make sure 4 bytes exist at `at`.
std::uint32_t ReadBe32(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Unlike the client's decoder, this one checks neither types nor repeated keys, so tests see
// exactly what was sent. A later "source" or "message" entry overwrites an earlier one, and a
// truncated body keeps what was read so far but leaves wellFormed false.
void Decode(Request& request)
{
    const std::string& body = request.body;
    std::size_t at = 0;
    while (at < body.size())
    {
        const char type = body[at++];
        // `at` was below the size before the increment, so this subtraction cannot wrap.
        if (body.size() - at < 4)
            return;
        const std::uint32_t keyLength = ReadBe32(body, at);
        at += 4;
        // Checks room for the key and the following value-length field in one go.
        if (body.size() - at < keyLength + 4)
            return;
        const std::string key = body.substr(at, keyLength);
        at += keyLength;
        const std::uint32_t valueLength = ReadBe32(body, at);
        at += 4;
        if (body.size() - at < valueLength)
            return;
        const std::string value = body.substr(at, valueLength);
        at += valueLength;
        request.order.push_back(key);
        if (key == "source")
        {
            request.sourceType = std::string(1, type);
            request.source = value;
        }
        else if (key == "message")
        {
            request.messageType = std::string(1, type);
            request.message = value;
        }
    }
    request.wellFormed = true;
}

} // namespace

WireServer::WireServer(const boost::filesystem::path& socketPath,
                       std::function<Response(const Request&)> script)
    : mScript(std::move(script))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // sun_path needs a byte for the terminating zero, hence >=; the zero-initialized address
    // supplies that zero after memcpy.
    if (path.size() >= sizeof(address.sun_path))
        throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, path.data(), path.size());
    mListenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListenFd < 0 || bind(mListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(mListenFd, 8) != 0 || pipe2(mWake, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot listen on " + path);
    // Started last, once every descriptor the thread uses is valid.
    mThread = std::thread(&WireServer::Run, this);
}

WireServer::~WireServer()
{
    // The byte wakes both Run's poll and any poll in ReadExactly, so a stalled connection does not
    // block the join.
    const char stop = 'x';
    (void)!write(mWake[1], &stop, 1);
    mThread.join();
    close(mListenFd);
    close(mWake[0]);
    close(mWake[1]);
}

// Returns a copy taken under the lock, so tests can read while the server thread appends.
std::vector<Request> WireServer::Requests()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

void WireServer::Run()
{
    // Each pass accepts one connection or returns, so `index` numbers connections 0, 1, 2, and so
    // on.
    for (int index = 0;; ++index)
    {
        pollfd fds[2] = {{mListenFd, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        // A stop request wins even when a connection is also waiting.
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
            return;
        const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Counted before serving; mClosed rises only after close(fd), so a test that sees Closed()
        // == n knows the socket really is closed.
        mConnections.fetch_add(1);
        Serve(fd, index);
        close(fd);
        mClosed.fetch_add(1);
    }
}

bool WireServer::ReadExactly(int fd, std::string& out, std::size_t size)
{
    out.clear();
    while (out.size() < size)
    {
        // Every blocking read also polls the wake pipe, so shutdown ends even a connection that is
        // waiting for data.
        pollfd fds[2] = {{fd, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
            return false;
        char buffer[4096];
        // Never reads past `size`, so the bytes of the next frame stay in the socket.
        const ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), size - out.size()), 0);
        // 0 means the peer closed; a negative value is an error.
        if (got <= 0)
            return false;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

void WireServer::Serve(int fd, int index)
{
    while (true)
    {
        std::string header;
        if (!ReadExactly(fd, header, 4))
            return;
        Request request;
        request.connection = index;
        // The body length comes from the header with no limit.
        if (!ReadExactly(fd, request.body, ReadBe32(header, 0)))
            return;
        Decode(request);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Recorded before the script runs, so requests answered with Close or Stall appear in
            // Requests() too.
            mRequests.push_back(request);
        }
        const Response response = mScript(request);
        // Close returns, and Run then closes the socket. A stall takes neither branch and loops
        // back to wait for the next request.
        if (response.action == Response::Action::Close)
            return;
        if (response.action == Response::Action::Reply)
        {
            // MSG_NOSIGNAL avoids a SIGPIPE when the client has already gone; a short send ends
            // the connection.
            if (send(fd, response.bytes.data(), response.bytes.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(response.bytes.size()))
                return;
        }
    }
}

} // namespace wiretest
