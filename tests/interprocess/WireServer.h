#pragma once

// A service for the IPC tests: listens on a Unix socket, decodes each request
// with its own reading of the wire format (not the library's), records it, and
// answers as the test's script says. One connection at a time, on its own thread.

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wiretest
{

// Wire pieces written by hand.
std::string Be32(std::uint32_t value);
std::string Entry(char type, const std::string& key, const std::string& value);
std::string Frame(const std::string& body);

struct Request
{
    int connection = 0; // 0 for the first connection accepted, 1 for the next...
    std::string body;   // the raw body
    bool wellFormed = false;
    std::vector<std::string> order; // keys in the order they came
    std::string sourceType, source, messageType, message;
};

struct Response
{
    enum class Action
    {
        Reply, // write `bytes` as they are (use Frame() for a normal reply)
        Stall, // answer nothing, keep reading
        Close  // close the connection without answering
    };
    Action action = Action::Reply;
    std::string bytes;

    static Response Reply(const std::string& body) { return Response{Action::Reply, Frame(body)}; }
    static Response ReplyMessage(const std::string& text) { return Reply(Entry('d', "message", text)); }
    static Response Stall() { return Response{Action::Stall, ""}; }
    static Response Close() { return Response{Action::Close, ""}; }
};

class WireServer
{
public:
    WireServer(const boost::filesystem::path& socketPath, std::function<Response(const Request&)> script);
    ~WireServer();

    std::vector<Request> Requests();
    int Connections() const { return mConnections.load(); }
    // Connections the client closed (or that we closed).
    int Closed() const { return mClosed.load(); }

private:
    void Run();
    void Serve(int fd, int index);
    bool ReadExactly(int fd, std::string& out, std::size_t size);

    std::function<Response(const Request&)> mScript;
    int mListenFd = -1;
    int mWake[2] = {-1, -1};
    std::mutex mMutex;
    std::vector<Request> mRequests;
    std::atomic<int> mConnections{0};
    std::atomic<int> mClosed{0};
    std::thread mThread;
};

} // namespace wiretest
