/*
 * Drives IPCClient against WireServer, a scripted Unix-socket server running on its own thread,
 * and checks both what the client returns and the exact bytes the server received. The fixture
 * points the privileged and the user socket folders at a fresh temporary directory, so the socket
 * a client looks for is SocketPath(name). Most tests create the server before the client, so the
 * socket already exists when the client first connects. Calls that could block for good are
 * wrapped in Finishes. The tests cover each kind of reply, missing services, time-outs, one
 * request at a time, Cancel(), the ownership check for privileged services and
 * LastRequestDelivered().
 */
#include "interprocess/src/IPCClient.h"

#include "basictools/platform/Platform.h"
#include "tests/interprocess/WireServer.h"
#include "tests/support/MissingFacility.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>

using namespace Norvale::IPC;
using testsupport::WaitFor;
using wiretest::Entry;
using wiretest::Request;
using wiretest::Response;
using wiretest::WireServer;

namespace
{

// Every service of these tests listens in the test's own folder.
class IPCClientTest : public ::testing::Test
{
protected:
    // SetUp runs before each test body, so the folders are set before any client is made; the
    // root-only test calls UseSocketFolder again, with a subfolder, before it creates its clients.
    void SetUp() override { UseSocketFolder(mDir.Path()); }

    // Every service, privileged or not, listens in `folder`.
    void UseSocketFolder(const boost::filesystem::path& folder)
    {
        // Both folders get the same path, so a test does not need to know which folder a
        // privileged or an unprivileged client uses.
        mFacts.Change(
            [&](Norvale::Platform::Facts& facts)
            {
                facts.privilegedSocketDir = folder.string();
                facts.userSocketDir = folder.string();
            });
    }

    // The name the client is expected to derive: for "Svc" in folder D this is
    // D/com.Norvale.Svc.sock. If the client built another name, every connecting test would fail.
    boost::filesystem::path SocketPath(const std::string& server) const
    {
        return mDir / ("com.Norvale." + server + ".sock");
    }

    // Runs `call` on another thread and fails the test (instead of hanging it)
    // when it does not come back.
    template <typename Call> static auto Finishes(Call call)
    {
        // std::launch::async forces a new thread; with a deferred launch the call would only run
        // inside get() and wait_for could never time out.
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        {
            ADD_FAILURE() << "the call did not return";
            // Returning is not possible: the future from std::async would block in its destructor,
            // joining the stuck thread.
            std::abort(); // a blocked client cannot be unwound
        }
        // get() also rethrows any exception the call raised.
        return done.get();
    }

    // Declared before mFacts, so mFacts is destroyed first, while the directory still exists.
    testsupport::TempDir mDir;
    testsupport::ScopedPlatformFacts mFacts;
};

} // namespace

TEST_F(IPCClientTest, ReceiveReplyWithoutRequest)
{
    // No request was ever sent, so ReceiveReply must not touch `reply`; the "untouched" sentinel
    // would show any write.
    IPCClient client("updater", "Svc", 0, false, false);
    std::string reply = "untouched";
    EXPECT_EQ(client.ReceiveReply(reply).GetValue(), NoMessageSent);
    EXPECT_EQ(reply, "untouched");
}

TEST_F(IPCClientTest, RequestReachesTheNamedServiceAndOkComesBack)
{
    // Built before the client so the socket file exists before the first connection.
    WireServer server(SocketPath("UpdaterHelper"),
                      [](const Request&) { return Response::ReplyMessage("ok"); });
    IPCClient client("updater", "UpdaterHelper", 0, true, true);
    std::string reply;
    // The last argument decides whether a client that is not connected may connect; see
    // NoServiceFailsAtOnce.
    const IPCErrorCode result = client.SyncSendWithReply("run something", reply, true);
    // An IPCErrorCode is true only for an error; the streamed message explains a failure.
    EXPECT_FALSE(static_cast<bool>(result)) << result.GetErrorMessage();
    EXPECT_EQ(reply, "ok");

    const std::vector<Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The source goes first as an 's' (string) entry, then the message as a 'd' (data) entry; a
    // different order or type breaks this byte-for-byte comparison.
    EXPECT_EQ(requests[0].body, Entry('s', "source", "updater") + Entry('d', "message", "run something"));
    EXPECT_EQ(server.Connections(), 1);
}

// What the client makes of each kind of answer. Only a time-out leaves `reply`
// untouched: every other outcome hands over the (cleared) reply text.
TEST_F(IPCClientTest, RepliesOfEveryKind)
{
    // Holds a zero byte in the middle, to show that reply data is not cut at the first zero.
    const std::string zero("o\0k", 3);
    const struct
    {
        const char* name;
        Response response;
        IPCErrorCodeEnum code;
        std::string reply;
    } cases[] = {
        {"message data", Response::ReplyMessage("done"), NoError, "done"},
        {"empty dictionary", Response::Reply(""), NoError, ""},
        {"message as a string counts as absent", Response::Reply(Entry('s', "message", "ok")), NoError, ""},
        {"other entries are ignored",
         Response::Reply(Entry('s', "status", "x") + Entry('d', "message", zero) + Entry('d', "more", "y")),
         NoError, zero},
        {"server closes without answering", Response::Close(), ConnectionFailed, ""},
        {"malformed reply", Response::Reply(Entry('?', "message", "ok")), ConnectionFailed, ""},
        {"reply length over the limit", Response{Response::Action::Reply, wiretest::Be32(0xffffffffu)},
         ConnectionFailed, ""},
    };
    // The last case sends only a length header of 0xffffffff and no body. A client that tried to
    // read that body would wait for good, so it must refuse on the length alone.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // WireServer's destructor closes its listening socket but leaves the file behind, and bind
        // fails on an existing path, so the file from the previous case must go first.
        boost::filesystem::remove(SocketPath("Svc"));
        WireServer server(SocketPath("Svc"), [&](const Request&) { return c.response; });
        // A time-out of 0 means none, so a case the client mishandled would hang; Finishes turns
        // that into a failure.
        IPCClient client("updater", "Svc", 0, false, true);
        // No case here times out, so every case must replace the "stale" sentinel.
        std::string reply = "stale";
        EXPECT_EQ(Finishes([&] { return client.SyncSendWithReply("ask", reply, true); }).GetValue(), c.code);
        EXPECT_EQ(reply, c.reply);
    }
}

TEST_F(IPCClientTest, NoServiceFailsAtOnce)
{
    // No time-out is set: a client that waited for the reply would never return.
    {
        SCOPED_TRACE("no socket");
        // No socket file exists at all for "Missing".
        IPCClient client("updater", "Missing", 0, false, true);
        std::string reply = "stale";
        EXPECT_EQ(Finishes([&] { return client.SyncSendWithReply("run", reply, true); }).GetValue(),
                  ConnectionFailed);
        // Even a connection failure clears `reply`.
        EXPECT_EQ(reply, "");
        // The failure also marked the client as not connected.
        EXPECT_TRUE(client.ReconnectIfNeeded().second);
    }
    {
        SCOPED_TRACE("socket left behind by a service that is gone");
        {
            // Binding and then closing leaves a socket file that nothing listens on, so a connect
            // is refused rather than finding no file.
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, SocketPath("Gone").c_str());
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            close(fd);
        }
        IPCClient client("updater", "Gone", 0, false, true);
        std::string reply;
        EXPECT_EQ(Finishes([&] { return client.SyncSendWithReply("run", reply, true); }).GetValue(),
                  ConnectionFailed);
    }
    {
        SCOPED_TRACE("never connected and no reconnection asked");
        WireServer server(SocketPath("Svc"), [](const Request&) { return Response::ReplyMessage("ok"); });
        // This client does not connect when it is constructed, as the two sends below show.
        IPCClient client("updater", "Svc", 0, false, false);
        std::string reply;
        // Not connected and no reconnection allowed: the send fails without trying to connect.
        EXPECT_EQ(client.SyncSendWithReply("run", reply, false).GetValue(), ConnectionFailed);
        // The same client, now allowed to reconnect, reaches the server.
        EXPECT_EQ(client.SyncSendWithReply("run", reply, true).GetValue(), NoError);
        EXPECT_EQ(reply, "ok");
    }
}

TEST_F(IPCClientTest, TimeoutCancelsTheConnectionAndTheNextSendReconnects)
{
    WireServer server(
        SocketPath("Svc"), [](const Request& request)
        { return request.message == "stall" ? Response::Stall() : Response::ReplyMessage("ok"); });
    // A non-zero time-out bounds the wait for the stalled reply.
    IPCClient client("updater", "Svc", 100, false, true);
    std::string reply = "stale";
    // Stall sends nothing and keeps the connection open, so only the time-out can end this call.
    EXPECT_EQ(client.SyncSendWithReply("stall", reply, true).GetValue(), ConnectionFailed);
    EXPECT_EQ(reply, "stale");
    // The cancelled connection is closed for the server too.
    EXPECT_TRUE(WaitFor([&] { return server.Closed() == 1; }));

    // The server handles one connection at a time and stays in the first one until it is closed,
    // so this request is answered only because the time-out closed the old connection and the
    // client opened a new one.
    EXPECT_EQ(client.SyncSendWithReply("again", reply, true).GetValue(), NoError);
    EXPECT_EQ(reply, "ok");
    const std::vector<Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Connection numbers count the connections the server accepted, starting at 0.
    EXPECT_EQ(requests[0].connection, 0);
    EXPECT_EQ(requests[1].connection, 1);
    EXPECT_EQ(requests[1].message, "again");
}

TEST_F(IPCClientTest, ServerGoingAwayFailsTheRequestAndTheClientRecovers)
{
    WireServer server(SocketPath("Svc"),
                      [](const Request& request) {
                          return request.message == "drop" ? Response::Close() : Response::ReplyMessage("ok");
                      });
    IPCClient client("updater", "Svc", 0, false, true);
    std::string reply = "stale";
    // Close makes the server hang up right after reading the request, so no reply arrives.
    EXPECT_EQ(client.SyncSendWithReply("drop", reply, false).GetValue(), ConnectionFailed);
    EXPECT_EQ(reply, "");
    // Still the same client, no reconnection asked: the connection reopens by itself.
    EXPECT_EQ(client.SyncSendWithReply("next", reply, false).GetValue(), NoError);
    EXPECT_EQ(reply, "ok");
    // One connection was dropped, the other was reopened for "next".
    EXPECT_EQ(server.Connections(), 2);
}

TEST_F(IPCClientTest, OneRequestAtATime)
{
    // An echo server: each reply shows which request it answers.
    WireServer server(SocketPath("Svc"),
                      [](const Request& request) { return Response::ReplyMessage(request.message); });
    IPCClient client("updater", "Svc", 0, false, true);
    // The asynchronous send returns once the request is sent; its reply is collected later with
    // ReceiveReply.
    ASSERT_EQ(client.AsyncSendWithReply("first", true).GetValue(), NoError);
    // While a reply is still owed, every further send is refused with OperationInProgress, one-way
    // sends included.
    EXPECT_EQ(client.AsyncSendWithReply("second", true).GetValue(), OperationInProgress);
    EXPECT_EQ(client.Send("one-way", true).GetValue(), OperationInProgress);
    std::string reply;
    EXPECT_EQ(client.ReceiveReply(reply).GetValue(), NoError);
    EXPECT_EQ(reply, "first");
    // The reply has been taken, so no request is outstanding any more.
    EXPECT_EQ(client.ReceiveReply(reply).GetValue(), NoMessageSent);

    EXPECT_EQ(client.SyncSendWithReply("third", reply, true).GetValue(), NoError);
    EXPECT_EQ(reply, "third");
    // Nothing of the refused calls ever reached the server.
    const std::vector<Request> requests = server.Requests();
    // Only the accepted requests arrived, in the order they were sent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].message, "first");
    EXPECT_EQ(requests[1].message, "third");
}

TEST_F(IPCClientTest, SetClientNameChangesTheSourceOfLaterRequests)
{
    WireServer server(SocketPath("Svc"), [](const Request&) { return Response::ReplyMessage("ok"); });
    IPCClient client("updater", "Svc", 0, false, true);
    std::string reply;
    ASSERT_EQ(client.SyncSendWithReply("a", reply, true).GetValue(), NoError);
    client.SetClientName("renamed");
    ASSERT_EQ(client.SyncSendWithReply("b", reply, true).GetValue(), NoError);
    const std::vector<Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The source travels as a string entry, while the message travels as data.
    EXPECT_EQ(requests[0].sourceType, "s");
    EXPECT_EQ(requests[0].source, "updater");
    EXPECT_EQ(requests[1].source, "renamed");
}

TEST_F(IPCClientTest, ZeroBytesTravelWholeBothWays)
{
    // The server appends a zero byte, so the reply is checked across a zero byte as well.
    WireServer server(SocketPath("Svc"), [](const Request& request)
                      { return Response::ReplyMessage(request.message + std::string("\0!", 2)); });
    IPCClient client("updater", "Svc", 0, false, true);
    // Built with an explicit length; the literal alone would stop at its first zero byte.
    const std::string message("run\0me\0", 7);
    std::string reply;
    ASSERT_EQ(client.SyncSendWithReply(message, reply, true).GetValue(), NoError);
    EXPECT_EQ(reply, message + std::string("\0!", 2));
    const std::vector<Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Messages go out as data entries, which may hold zero bytes.
    EXPECT_EQ(requests[0].messageType, "d");
    EXPECT_EQ(requests[0].message, message);
}

TEST_F(IPCClientTest, OneWaySendAndReconnection)
{
    // The server never answers, which is all a one-way send needs.
    WireServer server(SocketPath("Svc"), [](const Request&) { return Response::Stall(); });
    IPCClient client("updater", "Svc", 0, false, false);
    // The reconnect flag lets this unconnected client connect for the one-way send.
    EXPECT_EQ(client.Send("note", true).GetValue(), NoError);
    // Send does not wait for the server, so the test polls until the server has recorded the
    // request.
    EXPECT_TRUE(WaitFor([&] { return server.Requests().size() == 1; }));
    EXPECT_EQ(server.Requests()[0].message, "note");

    // Connected: nothing to do. ForceReconnect opens a new connection anyway.
    const auto again = client.ReconnectIfNeeded();
    EXPECT_FALSE(static_cast<bool>(again.first));
    EXPECT_FALSE(again.second);
    // The server is still blocked on connection 0 until the client closes it, so the new
    // connection is accepted late; hence the polling and connection index 1 below.
    EXPECT_EQ(client.ForceReconnect().GetValue(), NoError);
    EXPECT_EQ(client.Send("second", false).GetValue(), NoError);
    EXPECT_TRUE(WaitFor([&] { return server.Requests().size() == 2; }));
    EXPECT_EQ(server.Requests()[1].connection, 1);
}

TEST_F(IPCClientTest, DestroyingWithAnOutstandingRequestReturns)
{
    WireServer server(SocketPath("Svc"), [](const Request&) { return Response::Stall(); });
    // Held by a unique_ptr so the client can be destroyed inside Finishes.
    auto client = std::make_unique<IPCClient>("updater", "Svc", 0, false, true);
    ASSERT_EQ(client->AsyncSendWithReply("never answered", true).GetValue(), NoError);
    ASSERT_TRUE(WaitFor([&] { return server.Requests().size() == 1; }));
    Finishes(
        [&]
        {
            // The destructor must return although the server never answers the outstanding
            // request.
            client.reset();
            return 0;
        });
    // Destroying the client also closes its connection at the server.
    EXPECT_TRUE(WaitFor([&] { return server.Closed() == 1; }));
}

// A privileged service is root's: the same server run by another user is no
// service for a privileged client, but serves an unprivileged one.
TEST_F(IPCClientTest, PrivilegedServiceMustBeRunByRoot)
{
    // fork followed by setuid and setgid to another user is only allowed for root.
    if (geteuid() != 0)
        SKIP_FOR_WANT_OF() << "needs root to run a server as another user";
    const boost::filesystem::path folder = mDir / "shared";
    boost::filesystem::create_directory(folder);
    // Lets a user other than root create its socket in this folder.
    chmod(folder.c_str(), 0777);
    UseSocketFolder(folder);

    // The same naming as SocketPath, but in the shared subfolder.
    const std::string socketPath = (folder / "com.Norvale.Svc.sock").string();
    // Built in the parent, so the child only has to write bytes it already holds.
    const std::string answer = wiretest::Frame(Entry('d', "message", "ok"));
    int ready[2];
    // The child writes one byte on this pipe once it listens, so no client starts earlier.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Child: only plain system calls from here on.
        close(ready[0]);
        // setgid must come first: once the uid is dropped, changing the gid is no longer allowed.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        // Each failing step in the child ends with its own exit code.
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener, 4) != 0)
            _exit(3);
        (void)!write(ready[1], "r", 1);
        // Reads once, up to 256 bytes, and answers with the fixed frame whatever the request was.
        while (true)
        {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                _exit(4);
            char buffer[256];
            if (read(fd, buffer, sizeof(buffer)) > 0)
                (void)!write(fd, answer.data(), answer.size());
            close(fd);
        }
    }
    close(ready[1]);
    char byte = 0;
    // If the child dies before signalling, read returns 0 because the parent has already closed
    // its own write end of the pipe.
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    // Declared before the ASSERT below, so the child is killed and reaped even when that ASSERT
    // returns early from the test.
    struct Reaper
    {
        pid_t pid;
        ~Reaper()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    ASSERT_TRUE(started) << "the server did not start";

    std::string reply = "stale";
    // The fourth constructor argument is true here: the client must refuse a socket whose server
    // is run by another user.
    IPCClient privileged("updater", "Svc", 0, true, true);
    EXPECT_EQ(privileged.SyncSendWithReply("run", reply, true).GetValue(), ConnectionFailed);
    EXPECT_EQ(reply, "");
    // Nothing was written to the impostor.
    EXPECT_FALSE(privileged.LastRequestDelivered());

    // The same server is acceptable to an unprivileged client.
    IPCClient user("updater", "Svc", 0, false, true);
    EXPECT_EQ(user.SyncSendWithReply("run", reply, true).GetValue(), NoError);
    EXPECT_EQ(reply, "ok");
}

// Whether a failed request may have been carried out: it was, as far as the
// client can tell, once it was written whole; before that it certainly was not.
TEST_F(IPCClientTest, LastRequestDeliveredTellsWhetherTheServiceCanHaveIt)
{
    // A socket file that nothing listens on, made the same way as in NoServiceFailsAtOnce.
    const boost::filesystem::path gone = SocketPath("Gone");
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, gone.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
    }
    WireServer server(SocketPath("Svc"),
                      [](const Request& request)
                      {
                          if (request.message == "drop")
                              return Response::Close();
                          if (request.message == "stall")
                              return Response::Stall();
                          return Response::ReplyMessage("ok");
                      });
    const struct
    {
        const char* name;
        std::string server;
        std::string message;
        IPCErrorCodeEnum code;
        bool delivered;
    } cases[] = {
        {"no socket", "Missing", "ask", ConnectionFailed, false},
        {"socket of a service that is gone", "Gone", "ask", ConnectionFailed, false},
        {"answered", "Svc", "ask", NoError, true},
        {"dropped after reading", "Svc", "drop", ConnectionFailed, true},
        {"no reply in time", "Svc", "stall", ConnectionFailed, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The time-out ends the "stall" case; Finishes guards the other cases.
        IPCClient client("updater", c.server, 200, false, true);
        std::string reply;
        EXPECT_EQ(Finishes([&] { return client.SyncSendWithReply(c.message, reply, true); }).GetValue(),
                  c.code);
        EXPECT_EQ(client.LastRequestDelivered(), c.delivered);
    }
}

// Cancel() frees a thread that waits for a reply without limit, and the client
// sends nothing more.
TEST_F(IPCClientTest, CancelFromAnotherThreadEndsTheWaitForGood)
{
    WireServer server(SocketPath("Svc"), [](const Request&) { return Response::Stall(); });
    IPCClient client("updater", "Svc", 0, false, true);
    std::string reply = "stale";
    // Runs on its own thread because, with no time-out, only Cancel() can end this wait.
    auto waiting =
        std::async(std::launch::async, [&] { return client.SyncSendWithReply("stall", reply, true); });
    // Waits until the request has reached the server, so Cancel() comes while the client waits for
    // the reply.
    ASSERT_TRUE(WaitFor([&] { return server.Requests().size() == 1; }));
    // After 100 ms the call still has not returned, which shows the client is really blocked.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    // Cancel() is called from yet another thread, neither the waiting one nor the test's own.
    std::thread([&] { client.Cancel(); }).join();
    EXPECT_EQ(Finishes([&] { return waiting.get(); }).GetValue(), ConnectionFailed);
    // The request was written whole before the cancellation, so it counts as delivered.
    EXPECT_TRUE(client.LastRequestDelivered());
    EXPECT_TRUE(WaitFor([&] { return server.Closed() == 1; }));

    // After Cancel() even a send that may reconnect fails, and a successful ForceReconnect does
    // not change that.
    EXPECT_EQ(Finishes([&] { return client.SyncSendWithReply("again", reply, true); }).GetValue(),
              ConnectionFailed);
    EXPECT_EQ(Finishes([&] { return client.ForceReconnect(); }).GetValue(), NoError);
    EXPECT_EQ(Finishes([&] { return client.SyncSendWithReply("again", reply, false); }).GetValue(),
              ConnectionFailed);
    EXPECT_FALSE(client.LastRequestDelivered());
    // The server saw only the first request, on a single connection.
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Connections(), 1);
}

// A service that takes no connection (its queue is full) fails the request in
// bounded time, as not delivered, and a Cancel() still gets through.
TEST_F(IPCClientTest, AServiceThatTakesNoConnectionFailsInTime)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, SocketPath("Full").c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // With a backlog of 0 the queue is already full after the one connection below.
    ASSERT_EQ(listen(listener, 0), 0);
    // Fills the queue: the next connection has to wait for a place.
    const int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    {
        // No time-out and no up-front connection: only the client's own limit on connecting can
        // end the call.
        IPCClient client("updater", "Full", 0, false, false);
        std::string reply;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Finishes([&] { return client.SyncSendWithReply("ask", reply, true); }).GetValue(),
                  ConnectionFailed);
        // The failure must come well within the 60 seconds after which Finishes would abort.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // The client never got a connection, so nothing could have been written.
        EXPECT_FALSE(client.LastRequestDelivered());
    }
    {
        IPCClient client("updater", "Full", 0, false, false);
        std::string reply;
        auto request =
            std::async(std::launch::async, [&] { return client.SyncSendWithReply("ask", reply, true); });
        // After 200 ms the call is still waiting, blocked on a connection that is never accepted.
        EXPECT_EQ(request.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        Finishes(
            [&]
            {
                // Cancel() must also end a wait that is still in the connecting stage.
                client.Cancel();
                return 0;
            });
        EXPECT_EQ(Finishes([&] { return request.get(); }).GetValue(), ConnectionFailed);
    }
    // Closed only after both clients are gone, so the queue stays full for both cases.
    close(waiting);
    close(listener);
}
