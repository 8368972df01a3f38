/*
 * Serves scripted HTTP/1.1 replies on a loopback port. The constructor binds a kernel-chosen port
 * and starts an accept thread, which starts one thread per connection running Serve. Serve reads
 * request heads, records each request under mMutex, takes the next reply from the script (or the
 * default) through NextReply, and hands it to SendReply. SendReply writes the head and leaves
 * framing, pacing, cut-offs and stalls to SendBody. Every blocking wait polls in kPollMs slices
 * and checks mStopping, so the destructor can set that flag and then join the accept thread and
 * every connection thread.
 */
#include "tests/support/HttpTestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <strings.h>

namespace testsupport
{

namespace
{

// Slice in milliseconds of every poll and sleep; it bounds how long a thread takes to notice
// mStopping, and so how long the destructor waits for it.
constexpr int kPollMs = 20;

// Reason phrase for the statuses the tests use; any other status gets the word "Status", and a
// Reply with a non-empty reason bypasses this in SendReply.
std::string ReasonFor(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// The size check comes first, so strncasecmp compares two strings of equal length and never reads
// past the shorter one.
bool SameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

// Appends rather than replaces, so calling it twice with one name sends that header twice; it
// returns the reply so calls can be chained.
HttpTestServer::Reply& HttpTestServer::Reply::Header(const std::string& name, const std::string& value)
{
    headers.emplace_back(name, value);
    return *this;
}

HttpTestServer::Reply HttpTestServer::Reply::Ok(const std::string& body, const std::string& contentType)
{
    Reply reply;
    reply.body = body;
    reply.Header("Content-Type", contentType);
    return reply;
}

HttpTestServer::Reply HttpTestServer::Reply::Status(int status, const std::string& body)
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

// from is clamped so substr never throws. Example: a 10-byte fullBody with from 4 gives a 6-byte
// body and "Content-Range: bytes 4-9/10".
HttpTestServer::Reply HttpTestServer::Reply::Partial(const std::string& fullBody, std::size_t from)
{
    Reply reply;
    reply.status = 206;
    reply.body = fullBody.substr(std::min(from, fullBody.size()));
    reply.Header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                      std::to_string(fullBody.size() - 1) + "/" +
                                      std::to_string(fullBody.size()));
    return reply;
}

HttpTestServer::Reply HttpTestServer::Reply::Redirect(int status, const std::string& location)
{
    // Built on Status, so the small page gets the same Content-Length framing as any other reply.
    Reply reply = Status(status, "<html>moved</html>");
    reply.Header("Location", location);
    return reply;
}

// When a name repeats, the first matching header's value is returned.
std::string HttpTestServer::Request::Header(const std::string& name) const
{
    for (const auto& header : headers)
        if (SameName(header.first, name))
            return header.second;
    return std::string();
}

bool HttpTestServer::Request::HasHeader(const std::string& name) const
{
    for (const auto& header : headers)
        if (SameName(header.first, name))
            return true;
    return false;
}

HttpTestServer::HttpTestServer()
{
    // Port 0 lets the kernel pick a free port, and getsockname reads it back, so servers in
    // parallel tests get distinct ports.
    mListenFd = socket(AF_INET, SOCK_STREAM, 0);
    if (mListenFd < 0)
        throw std::runtime_error("HttpTestServer: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(mListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(mListenFd, 16) != 0 ||
        getsockname(mListenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        // The socket is closed before throwing because a destructor does not run for a constructor
        // that throws.
        close(mListenFd);
        throw std::runtime_error("HttpTestServer: cannot listen on 127.0.0.1");
    }
    mPort = ntohs(address.sin_port);
    // The thread starts last, after mPort is set and the socket listens.
    mAcceptThread = std::thread(&HttpTestServer::AcceptLoop, this);
}

HttpTestServer::~HttpTestServer()
{
    // The order matters. The flag comes first, so AcceptLoop and every Serve, Send, Pause and Hold
    // loop leaves within about kPollMs. The accept thread is joined before the connection threads
    // are taken, so no thread can be added to mConnectionThreads after the swap.
    mStopping = true;
    if (mAcceptThread.joinable())
        mAcceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Swapped out under the lock and joined outside it, because connection threads take mMutex
        // themselves (to record requests and in NextReply) and would block on a join held under
        // the lock.
        threads.swap(mConnectionThreads);
    }
    for (std::thread& thread : threads)
        thread.join();
    // The listening socket is closed only once no thread can still poll it.
    close(mListenFd);
}

std::string HttpTestServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

void HttpTestServer::Script(const std::vector<Reply>& replies)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Replies already queued keep their place and are served before these.
    mScript.insert(mScript.end(), replies.begin(), replies.end());
}

void HttpTestServer::Add(const Reply& reply)
{
    Script({reply});
}

void HttpTestServer::SetDefaultReply(const Reply& reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDefault = reply;
    // A separate flag is needed because a default-constructed Reply is itself a valid 200 reply
    // and cannot mark "no default".
    mHasDefault = true;
}

std::vector<HttpTestServer::Request> HttpTestServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

std::size_t HttpTestServer::RequestCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests.size();
}

std::size_t HttpTestServer::PendingReplies() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mScript.size();
}

int HttpTestServer::Connections() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnections;
}

void HttpTestServer::AcceptLoop()
{
    // Polls with a timeout instead of blocking in accept, so mStopping is checked every kPollMs; a
    // timed-out poll or a failed accept simply retries.
    while (!mStopping)
    {
        pollfd entry{mListenFd, POLLIN, 0};
        if (poll(&entry, 1, kPollMs) <= 0)
            continue;
        const int fd = accept(mListenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mMutex);
        // Numbers start at 1 and follow the order of acceptance; each connection thread gets its
        // number so every Request records which connection it came on.
        const int number = ++mConnections;
        mConnectionThreads.emplace_back(&HttpTestServer::Serve, this, fd, number);
    }
}

// The script comes first, then the default; false only when both are used up or absent, which
// Serve turns into a test failure.
bool HttpTestServer::NextReply(Reply& reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mScript.empty())
    {
        reply = mScript.front();
        mScript.pop_front();
        return true;
    }
    if (mHasDefault)
    {
        reply = mDefault;
        return true;
    }
    return false;
}

// Serves successive requests on one kept-alive connection. Bytes left in pending after one head
// belong to the next request. The loop ends when the peer closes, a reply ends the connection, or
// the server stops.
void HttpTestServer::Serve(int fd, int connection)
{
    std::string pending;
    bool keepOpen = true;
    while (keepOpen && !mStopping)
    {
        // Read one request head (GET requests carry no body).
        std::size_t end = pending.find("\r\n\r\n");
        bool closed = false;
        while (end == std::string::npos && !mStopping)
        {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, kPollMs) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
            // 0 means the peer closed and a negative value is an error; either ends the
            // connection.
            if (got <= 0)
            {
                closed = true;
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            end = pending.find("\r\n\r\n");
        }
        // end still npos means the read loop left because the server is stopping.
        if (closed || end == std::string::npos)
            break;

        Request request;
        request.connection = connection;
        // The head keeps the last header's CRLF (end + 2) so getline sees every header line, and
        // erasing end + 4 also drops the blank line. Example: "GET / HTTP/1.1\r\nA: b\r\n\r\nX"
        // has end 20, giving the head "GET / HTTP/1.1\r\nA: b\r\n" and leaving "X" in pending.
        std::istringstream head(pending.substr(0, end + 2));
        pending.erase(0, end + 4);
        std::string line;
        std::getline(head, line);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream requestLine(line);
        // The request line is split on whitespace; a missing part leaves its field empty.
        requestLine >> request.method >> request.target >> request.version;
        while (std::getline(head, line))
        {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::size_t colon = line.find(':');
            // Lines without a colon are skipped rather than failing the request.
            if (colon == std::string::npos)
                continue;
            std::string value = line.substr(colon + 1);
            // Only leading blanks are trimmed; a value of blanks alone becomes empty because
            // erase(0, npos) clears it.
            value.erase(0, value.find_first_not_of(" \t"));
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Recorded before a reply is chosen, so a request answered with the unexpected-request
            // 500 still shows in Requests().
            mRequests.push_back(request);
        }

        Reply reply;
        if (!NextReply(reply))
        {
            ADD_FAILURE() << "HttpTestServer: unexpected request " << request.method << " " << request.target;
            reply = Reply::Status(500, "unexpected request");
            // The connection is closed after the 500, so no further request is read on it.
            reply.closeAfter = true;
        }
        SendReply(fd, reply, keepOpen);
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

void HttpTestServer::SendReply(int fd, const Reply& reply, bool& keepOpen)
{
    // Starts false so every early return (a stall, a failed send) ends the connection; only a
    // complete reply can set it back.
    keepOpen = false;
    if (reply.stallBeforeHead)
    {
        // Hold returns only when the peer closes or the server stops, and keepOpen stays false.
        Hold(fd);
        return;
    }

    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? ReasonFor(reply.status) : reply.reason) + "\r\n";
    bool lengthGiven = false;
    for (const auto& header : reply.headers)
    {
        // A Content-Length header set by the test suppresses the automatic one.
        lengthGiven = lengthGiven || SameName(header.first, "Content-Length");
        head += header.first + ": " + header.second + "\r\n";
    }
    switch (reply.framing)
    {
    case Reply::Framing::kContentLength:
        // A contentLength of -1 means the body's size. Example: body "abc" announces 3; with
        // contentLength 10 it announces 10, yet SendBody still sends only 3 bytes.
        if (!lengthGiven)
            head += "Content-Length: " +
                    std::to_string(reply.contentLength >= 0 ? reply.contentLength
                                                            : static_cast<std::int64_t>(reply.body.size())) +
                    "\r\n";
        break;
    case Reply::Framing::kChunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
    case Reply::Framing::kUntilClose:
        break;
    }
    // The connection is closed whenever the client could not otherwise find the end of the body or
    // the body never ends: kUntilClose, endless, chunked without the terminating chunk, or
    // closeAfter. The head announces it.
    const bool closeAfter = reply.closeAfter || reply.endless ||
                            reply.framing == Reply::Framing::kUntilClose ||
                            (reply.framing == Reply::Framing::kChunked && !reply.lastChunk);
    if (closeAfter)
        head += "Connection: close\r\n";
    head += "\r\n";
    // With trickleHead, the head goes out in pieces of chunkSize bytes (at least 1) with
    // pieceDelay between them; otherwise it goes out as one piece with no pause.
    const std::size_t headPiece = reply.trickleHead ? std::max<std::size_t>(1, reply.chunkSize) : head.size();
    if (!SendPaced(fd, head.data(), head.size(), headPiece,
                   reply.trickleHead ? reply.pieceDelay : std::chrono::milliseconds(0)))
        return;
    SendBody(fd, reply, keepOpen);
    // Kept alive only if SendBody finished the body and nothing above requires closing.
    keepOpen = keepOpen && !closeAfter;
}

void HttpTestServer::SendBody(int fd, const Reply& reply, bool& keepOpen)
{
    // A chunkSize of 0 is treated as 1, so every piece loop below makes progress.
    const std::size_t chunkSize = std::max<std::size_t>(1, reply.chunkSize);
    // The endless loop leaves only through a failed send or pause, so keepOpen stays false. An
    // empty body returns at once, since there is nothing to repeat.
    if (reply.endless)
    {
        if (reply.body.empty())
            return;
        std::size_t at = 0; // where the next piece starts in the body
        while (true)
        {
            std::string bytes;
            while (bytes.size() < chunkSize)
            {
                // Pieces wrap around the body. Example: body "abc" with chunkSize 5 sends "abcab",
                // then starts at 2 and sends "cabca".
                const std::size_t take = std::min(chunkSize - bytes.size(), reply.body.size() - at);
                bytes.append(reply.body, at, take);
                at = (at + take) % reply.body.size();
            }
            std::ostringstream size;
            size << std::hex << bytes.size() << "\r\n";
            // The size line and the trailing CRLF are written only for chunked framing; the other
            // framings get the raw bytes.
            if (reply.framing == Reply::Framing::kChunked && !Send(fd, size.str().data(), size.str().size()))
                return;
            if (!Send(fd, bytes.data(), bytes.size()))
                return;
            if (reply.framing == Reply::Framing::kChunked && !Send(fd, "\r\n", 2))
                return;
            if (!Pause(reply.pieceDelay))
                return;
        }
    }

    // limit is the number of body bytes that go out at all.
    const std::size_t limit = std::min({reply.cutAfter, reply.stallAfter, reply.body.size()});
    // A stall wins when it comes at or before the cut, and a stallAfter equal to the body's size
    // stalls after the whole body. A cut counts only strictly inside the body. Example: a 100-byte
    // body with stallAfter 40 and cutAfter 60 gives limit 40 and a stall; with cutAfter 30
    // instead, it gives limit 30 and a cut.
    const bool stall = reply.stallAfter != kWholeBody && reply.stallAfter <= reply.cutAfter &&
                       reply.stallAfter <= reply.body.size();
    const bool cut = !stall && reply.cutAfter != kWholeBody && reply.cutAfter < reply.body.size();

    if (reply.framing == Reply::Framing::kChunked)
    {
        std::size_t sent = 0;
        while (sent < reply.body.size())
        {
            const std::size_t piece = std::min(chunkSize, reply.body.size() - sent);
            // No new chunk is started at or past the limit.
            if (sent >= limit && (stall || cut))
                break;
            std::ostringstream size;
            size << std::hex << piece << "\r\n";
            if (!Send(fd, size.str().data(), size.str().size()))
                return;
            // The size line announces the whole piece, but only bytes up to limit follow, so a cut
            // or stall falls mid-chunk. Example: chunkSize 1000 and limit 1500 give one full
            // chunk, then a chunk announced as 3e8 (hex for 1000) that carries only 500 bytes.
            const std::size_t now = std::min(piece, limit - sent);
            if (!Send(fd, reply.body.data() + sent, now))
                return;
            sent += now;
            if (now < piece)
                break;
            if (!Send(fd, "\r\n", 2) || !Pause(reply.pieceDelay))
                return;
        }
        // The terminating chunk goes out only after a whole body and only when lastChunk asks for
        // it.
        if (!stall && !cut && reply.lastChunk && !Send(fd, "0\r\n\r\n", 5))
            return;
    }
    else
    {
        // Without a delay, the body goes out as a single piece of limit bytes (at least 1, so
        // SendPaced's step is never 0); with a delay, it goes out in chunkSize pieces.
        const std::size_t piece = reply.pieceDelay.count() > 0 ? chunkSize : std::max<std::size_t>(1, limit);
        if (!SendPaced(fd, reply.body.data(), limit, piece, reply.pieceDelay))
            return;
    }

    if (stall)
    {
        Hold(fd);
        return;
    }
    // Only a complete body allows keep-alive; after a cut, keepOpen stays false and Serve closes
    // the connection mid-body.
    keepOpen = !cut;
}

bool HttpTestServer::SendPaced(int fd, const char* data, std::size_t length, std::size_t piece,
                               std::chrono::milliseconds delay)
{
    // The pause falls between pieces, never before the first one or after the last.
    for (std::size_t sent = 0; sent < length; sent += piece)
    {
        if (sent > 0 && !Pause(delay))
            return false;
        if (!Send(fd, data + sent, std::min(piece, length - sent)))
            return false;
    }
    return true;
}

// Waits for POLLOUT in kPollMs slices so mStopping is checked. MSG_NOSIGNAL stops a closed peer
// from raising SIGPIPE, and MSG_DONTWAIT keeps send from blocking. EINTR and EAGAIN are retried; 0
// or any other error means the client went.
bool HttpTestServer::Send(int fd, const char* data, std::size_t length)
{
    while (length > 0)
    {
        if (mStopping)
            return false;
        pollfd entry{fd, POLLOUT, 0};
        if (poll(&entry, 1, kPollMs) <= 0)
            continue;
        const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool HttpTestServer::Pause(std::chrono::milliseconds delay)
{
    // The deadline is fixed once, and sleeps last at most kPollMs, so a stop ends the pause within
    // one slice. A delay of 0 returns at once.
    const auto end = std::chrono::steady_clock::now() + delay;
    while (!mStopping && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(
            std::min<std::chrono::milliseconds>(delay, std::chrono::milliseconds(kPollMs)));
    return !mStopping;
}

// Reads and discards whatever the client sends, returning when recv reports a close or an error.
void HttpTestServer::Hold(int fd)
{
    while (!mStopping)
    {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, kPollMs) <= 0)
            continue;
        char buffer[1024];
        if (recv(fd, buffer, sizeof(buffer), 0) <= 0)
            return;
    }
}

} // namespace testsupport
