#pragma once

// A strict, scriptable HTTP/1.1 server on 127.0.0.1 and a port of its own, for
// tests of what real servers will not do on demand (stalls, cut-offs, broken
// ranges, missing lengths). Each request gets the next scripted reply, in
// order; a request beyond the script fails the test and gets a 500. Every
// request is recorded. The test thread calls the API; connections are served
// on threads of the server, all joined by the destructor.
//
//   testsupport::HttpTestServer server;
//   server.Script({HttpTestServer::Reply::Ok("{}"), HttpTestServer::Reply::Status(404)});
//   client.Setup(server.Url("/api/x"));
//   EXPECT_EQ(server.Requests().at(0).target, "/api/x");

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport
{

class HttpTestServer
{
public:
    static constexpr std::size_t kWholeBody = static_cast<std::size_t>(-1);

    struct Reply
    {
        enum class Framing
        {
            kContentLength, // "Content-Length" (contentLength, or the body's size when it is -1)
            kUntilClose,    // no length at all: the body ends when the connection closes
            kChunked        // "Transfer-Encoding: chunked", chunks of chunkSize bytes
        };

        int status = 200;
        std::string reason; // empty: the usual phrase for the status
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        Framing framing = Framing::kContentLength;
        std::int64_t contentLength = -1; // announced length when not -1 (may lie)
        std::size_t chunkSize = 1000;    // chunked: chunk size; also the piece size for pieceDelay
        // Pause between pieces of chunkSize bytes (a slow server); 0: no pause.
        std::chrono::milliseconds pieceDelay{0};
        // The head too goes out in pieces of chunkSize bytes with pieceDelay
        // between them (a server that trickles before the body starts).
        bool trickleHead = false;
        bool lastChunk = true; // chunked: send the terminating chunk
        // The body is sent again and again, in pieces of chunkSize bytes, until
        // the client closes the connection or the server goes (a body without
        // end, whatever its framing announces).
        bool endless = false;

        // After this many body bytes the connection is closed (cut off mid-body).
        std::size_t cutAfter = kWholeBody;
        // After this many body bytes nothing more is sent until the client
        // closes the connection or the server goes (a stall). 0 stalls before
        // the first body byte.
        std::size_t stallAfter = kWholeBody;
        // Nothing at all is sent, not even the status line, until the client
        // closes the connection or the server goes.
        bool stallBeforeHead = false;
        // Close the connection after the reply (otherwise it is kept for the next request).
        bool closeAfter = false;

        Reply& Header(const std::string& name, const std::string& value);

        // A 200 reply with this body and its Content-Length.
        static Reply Ok(const std::string& body, const std::string& contentType = "application/octet-stream");
        // Any status with an optional body and its Content-Length.
        static Reply Status(int status, const std::string& body = std::string());
        // A 206 with "Content-Range: bytes FROM-(SIZE-1)/SIZE" and the bytes of
        // fullBody from FROM on.
        static Reply Partial(const std::string& fullBody, std::size_t from);
        // A redirect (301, 302, 303, 307 or 308) to location, with a small page.
        static Reply Redirect(int status, const std::string& location);
    };

    struct Request
    {
        std::string method;
        std::string target; // as sent: path and query
        std::string version;
        std::vector<std::pair<std::string, std::string>> headers;
        int connection = 0; // number of the connection it came on, from 1

        // The value of a header (name compared without regard to case); empty when absent.
        std::string Header(const std::string& name) const;
        bool HasHeader(const std::string& name) const;
    };

    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int Port() const { return mPort; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string Url(const std::string& path = "/") const;

    // Appends replies to the script.
    void Script(const std::vector<Reply>& replies);
    void Add(const Reply& reply);
    // Answers every request with this reply once the script is used up,
    // instead of failing the test.
    void SetDefaultReply(const Reply& reply);

    // The requests received so far, in order of arrival.
    std::vector<Request> Requests() const;
    std::size_t RequestCount() const;
    // Scripted replies not yet sent.
    std::size_t PendingReplies() const;
    // Connections accepted so far.
    int Connections() const;

private:
    void AcceptLoop();
    void Serve(int fd, int connection);
    bool NextReply(Reply& reply);
    void SendReply(int fd, const Reply& reply, bool& keepOpen);
    void SendBody(int fd, const Reply& reply, bool& keepOpen);
    // Sends bytes, in pieces of piece bytes with delay between them; false
    // when the client went or the server stops.
    bool SendPaced(int fd, const char* data, std::size_t length, std::size_t piece,
                   std::chrono::milliseconds delay);
    // Sends all bytes, waiting for room as long as the server runs; false
    // when the client went or the server stops.
    bool Send(int fd, const char* data, std::size_t length);
    // Waits until the peer closes the connection or the server stops.
    void Hold(int fd);
    // Sleeps for delay unless the server stops first; false when it stops.
    bool Pause(std::chrono::milliseconds delay);

    int mListenFd = -1;
    int mPort = 0;
    std::atomic<bool> mStopping{false};
    std::thread mAcceptThread;

    mutable std::mutex mMutex;
    std::deque<Reply> mScript;
    bool mHasDefault = false;
    Reply mDefault;
    std::vector<Request> mRequests;
    std::vector<std::thread> mConnectionThreads;
    int mConnections = 0;
};

} // namespace testsupport
