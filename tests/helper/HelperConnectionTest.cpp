// The privileged helper's connections: clients that idle, trickle, flood or
// never read hold up nobody else, a request must arrive whole within its
// deadline, the number of connections is bounded, and the helper stops at
// once whatever its clients do.

#include "tests/helper/HelperTestFixture.h"
#include "tests/support/MissingFacility.h"

#include "interprocess/src/linux/MessageWire_linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>
#include <thread>

namespace fs = boost::filesystem;
using namespace helpertest;

namespace
{

// The ways a client can hold on to the helper without getting anywhere.
enum class Misbehaviour
{
    Idles,             // connects and sends nothing
    SendsHalfARequest, // and then nothing
    Trickles,          // one byte of a long request every 100 ms
    AsksAgainAndAgain, // a whole request, reads its reply, and again every 200 ms
    NeverReads,        // floods requests and never reads a reply
    SendsEmptyFrames   // an empty frame, reads its reply, and again every 500 ms
};

struct MisbehaviourCase
{
    const char* name;
    Misbehaviour what;
};

void PrintTo(const MisbehaviourCase& c, std::ostream* out)
{
    *out << c.name;
}

const MisbehaviourCase kMisbehaviours[] = {
    {"Idles", Misbehaviour::Idles},           {"SendsHalfARequest", Misbehaviour::SendsHalfARequest},
    {"Trickles", Misbehaviour::Trickles},     {"AsksAgainAndAgain", Misbehaviour::AsksAgainAndAgain},
    {"NeverReads", Misbehaviour::NeverReads}, {"SendsEmptyFrames", Misbehaviour::SendsEmptyFrames},
};

// A connection to the helper as the user `uid` (as which the test, when
// root, connects for that moment).
int ConnectAs(const fs::path& socketPath, uid_t uid)
{
    if (uid == geteuid())
        return ConnectTo(socketPath);
    if (seteuid(uid) != 0)
        return -1;
    const int fd = ConnectTo(socketPath);
    if (seteuid(0) != 0)
        std::abort();
    return fd;
}

// A client of the helper that misbehaves one way on a thread of its own until
// it is destroyed, and notices when the helper drops it.
class SlowClient
{
public:
    SlowClient(const fs::path& socketPath, Misbehaviour what, uid_t uid = geteuid())
        : mWhat(what), mFd(ConnectAs(socketPath, uid))
    {
        mThread = std::thread([this] { Run(); });
    }
    ~SlowClient()
    {
        mStop.store(true);
        mThread.join();
        if (mFd >= 0)
            close(mFd);
    }
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;

    // It has done its part: the helper holds its bytes, or has stopped taking them.
    bool Engaged() const { return mEngaged.load(); }
    // The helper has closed the connection.
    bool Dropped() const { return mDropped.load(); }

private:
    // Waits that long unless the test ends or the helper drops the connection.
    bool Pause(std::chrono::milliseconds pause)
    {
        const auto until = Clock::now() + pause;
        while (!mStop.load())
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return true;
            pollfd hangUp{mFd, POLLRDHUP, 0};
            if (poll(&hangUp, 1, static_cast<int>(std::min<long long>(left, 50))) > 0)
            {
                mDropped.store(true);
                return false;
            }
        }
        return false;
    }

    bool SendAll(const std::string& bytes)
    {
        return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    void Run()
    {
        if (mFd < 0)
            return;
        const std::string refused = RequestFrame("run /bin/true");
        const std::string longRequest = RequestFrame("run " + kCommand + std::string(4000, 'x'));
        switch (mWhat)
        {
        case Misbehaviour::Idles:
            mEngaged.store(true);
            break;
        case Misbehaviour::SendsHalfARequest:
            mEngaged.store(SendAll(refused.substr(0, refused.size() / 2)));
            break;
        case Misbehaviour::Trickles:
            for (std::size_t i = 0; i < longRequest.size() && !mStop.load(); ++i)
            {
                if (!SendAll(longRequest.substr(i, 1)))
                {
                    mDropped.store(true);
                    return;
                }
                mEngaged.store(true);
                if (!Pause(std::chrono::milliseconds(100)))
                    return;
            }
            break;
        case Misbehaviour::AsksAgainAndAgain:
        case Misbehaviour::SendsEmptyFrames:
        {
            const bool empty = mWhat == Misbehaviour::SendsEmptyFrames;
            while (!mStop.load())
            {
                Norvale::IPC::MessageDictionary reply;
                if (!SendAll(empty ? std::string(4, '\0') : refused) ||
                    Norvale::IPC::Wire::ReadMessage(mFd, reply, 4096, 30000) !=
                        Norvale::IPC::Wire::ReadStatus::Message)
                {
                    mDropped.store(true);
                    return;
                }
                mEngaged.store(true);
                if (!Pause(std::chrono::milliseconds(empty ? 500 : 200)))
                    return;
            }
            return;
        }
        case Misbehaviour::NeverReads:
            while (!mStop.load())
            {
                const ssize_t sent = ::send(mFd, refused.data(), refused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0 && errno == EAGAIN)
                {
                    // The helper takes no more: it is stuck on its replies.
                    mEngaged.store(true);
                    if (!Pause(std::chrono::milliseconds(10)))
                        return;
                }
                else if (sent < 0)
                {
                    mDropped.store(true);
                    return;
                }
            }
            return;
        }
        Pause(std::chrono::hours(1));
    }

    const Misbehaviour mWhat;
    const int mFd;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mEngaged{false};
    std::atomic<bool> mDropped{false};
    std::thread mThread;
};

// Ends the helper with SIGTERM; how long it took, in milliseconds.
long long MillisecondsToStop(ChildProcess& helper, const fs::path& log)
{
    const Clock::time_point start = Clock::now();
    const int status = helper.Stop(std::chrono::seconds(20));
    const long long took = MillisecondsSince(start);
    ::testing::Test::RecordProperty("stopped_after_ms", std::to_string(took));
    std::cout << "stopped after " << took << " ms\n";
    EXPECT_EQ(status, 0) << ReadFile(log);
    return took;
}

} // namespace

// A client that connects and says nothing is dropped after the read time-out
// (the option's old name still works), and the helper goes on serving.
TEST_F(UpdaterHelperTest, DropsASilentConnectionAfterTheReadTimeOutUnderEitherName)
{
    for (const char* option : {"--read-timeout", "--idle-timeout"})
    {
        SCOPED_TRACE(option);
        std::vector<std::string> arguments = Arguments(mRecorder.string(), {geteuid()});
        arguments.push_back(option);
        arguments.push_back("1");
        auto helper = StartServing(arguments);

        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, mSocket.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Well within the default of 30 seconds, generous for a loaded machine.
        pollfd closed{fd, POLLIN, 0};
        EXPECT_EQ(poll(&closed, 1, 20000), 1);
        char byte = 0;
        EXPECT_EQ(read(fd, &byte, 1), 0);
        close(fd);

        EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok") << ReadFile(mLog);
        EXPECT_EQ(helper->Stop(), 0);
        fs::remove_all(mRecord);
        fs::create_directories(mRecord);
    }
}

// However one client behaves, the others are served at once.
class SlowClientTest : public UpdaterHelperTest, public ::testing::WithParamInterface<MisbehaviourCase>
{
};

TEST_P(SlowClientTest, AnotherClientIsServedPromptly)
{
    auto helper = Start();
    SlowClient slow(mSocket, GetParam().what);
    ASSERT_TRUE(WaitFor([&] { return slow.Engaged(); })) << ReadFile(mLog);

    const Clock::time_point start = Clock::now();
    EXPECT_EQ(AskWithin("run " + kCommand + mPackage.string(), std::chrono::seconds(20)), "ok")
        << ReadFile(mLog);
    const long long took = MillisecondsSince(start);
    RecordProperty("served_after_ms", std::to_string(took));
    std::cout << "served after " << took << " ms\n";
    EXPECT_LT(took, 10000);
}

INSTANTIATE_TEST_SUITE_P(Misbehaviours, SlowClientTest, ::testing::ValuesIn(kMisbehaviours),
                         [](const ::testing::TestParamInfo<MisbehaviourCase>& info)
                         { return info.param.name; });

TEST_F(UpdaterHelperTest, StopsWithinASecondWhateverItsClientsDo)
{
    // One user has four places: the clients beyond them are another user's,
    // when the test may connect as one.
    constexpr std::size_t kPerUser = 4;
    auto helper = Start("", {geteuid(), kNobody});
    std::vector<std::unique_ptr<SlowClient>> clients;
    for (const MisbehaviourCase& c : kMisbehaviours)
    {
        const bool another = clients.size() >= kPerUser;
        if (another && geteuid() != 0)
            break;
        clients.push_back(std::make_unique<SlowClient>(mSocket, c.what, another ? kNobody : geteuid()));
    }
    for (const auto& client : clients)
        ASSERT_TRUE(WaitFor([&] { return client->Engaged(); })) << ReadFile(mLog);

    // Within a second on an idle machine; the bound leaves room for a loaded one.
    EXPECT_LT(MillisecondsToStop(*helper, mLog), 5000);
    EXPECT_FALSE(fs::exists(mSocket));
}

// SIGTERM ends an idle helper within a second.
TEST_F(UpdaterHelperTest, StopsWithinASecondWithNoClients)
{
    auto helper = Start();
    ASSERT_TRUE(Logged("Listening on")) << ReadFile(mLog);
    // A few milliseconds on an idle machine.
    EXPECT_LT(MillisecondsToStop(*helper, mLog), 1000);
    EXPECT_TRUE(Logged("Stopped")) << ReadFile(mLog);
}

// A request has one deadline, from the moment the helper waits for it: bytes
// that keep coming do not extend it, nor do frames that carry no request.
TEST_F(UpdaterHelperTest, ARequestMustArriveWholeWithinItsDeadline)
{
    std::vector<std::string> arguments = Arguments(mRecorder.string(), {geteuid()});
    arguments.insert(arguments.end(), {"--read-timeout", "2"});
    auto helper = StartServing(arguments);
    for (const Misbehaviour what : {Misbehaviour::Idles, Misbehaviour::SendsHalfARequest,
                                    Misbehaviour::Trickles, Misbehaviour::SendsEmptyFrames})
    {
        SCOPED_TRACE(static_cast<int>(what));
        const Clock::time_point start = Clock::now();
        SlowClient slow(mSocket, what);
        ASSERT_TRUE(WaitFor([&] { return slow.Dropped(); })) << ReadFile(mLog);
        const long long took = MillisecondsSince(start);
        std::cout << "dropped after " << took << " ms\n";
        EXPECT_GE(took, 1900);
        // The trickled request would take 400 s to arrive whole.
        EXPECT_LT(took, 10000);
    }
    EXPECT_EQ(AskWithin("run " + kCommand + mPackage.string(), std::chrono::seconds(20)), "ok");
}

// More connections than honest clients need are refused at once, and a
// freed place is taken again. One user has a few places only, so it takes
// several users to fill them all.
TEST_F(UpdaterHelperTest, HoldsABoundedNumberOfConnections)
{
    if (geteuid() != 0)
        SKIP_FOR_WANT_OF() << "needs root to connect as other users";
    constexpr int kMaxConnections = 16; // as the helper has it
    constexpr int kPerUser = 4;         // as the helper has it
    const std::vector<uid_t> users = {kNobody, 1, 2, 3};
    std::vector<uid_t> allowed = users;
    allowed.push_back(geteuid());
    auto helper = Start("", allowed);
    std::vector<std::unique_ptr<HeldConnections>> held;
    for (const uid_t uid : users)
    {
        held.push_back(std::make_unique<HeldConnections>(mSocket, uid, kPerUser));
        ASSERT_EQ(held.back()->Taken(), kPerUser) << ReadFile(mLog);
    }
    ASSERT_EQ(static_cast<int>(users.size()) * kPerUser, kMaxConnections);
    const std::string request = "run " + kCommand + mPackage.string();
    EXPECT_EQ(AskWithin(request, std::chrono::seconds(20)), "refused: busy") << ReadFile(mLog);
    EXPECT_FALSE(InstallerRan());

    held.pop_back();
    EXPECT_TRUE(WaitFor([&] { return AskWithin(request, std::chrono::seconds(20)) == "ok"; }))
        << ReadFile(mLog);
}

// One user's connections, however many it opens and however it keeps them
// busy, leave places for every other user.
TEST_F(UpdaterHelperTest, OneUserCannotTakeThePlacesOfAnother)
{
    if (geteuid() != 0)
        SKIP_FOR_WANT_OF() << "needs root to connect as other users";
    const uid_t daemonUser = 1;
    auto helper = Start("", {kNobody, daemonUser});
    // Every place there is, each kept with an empty frame twice a second.
    HeldConnections held(mSocket, kNobody, 16, std::chrono::milliseconds(500));
    const int taken = held.Taken();
    std::cout << "the helper took " << taken << " of 16 connections of one user\n";
    EXPECT_GT(taken, 0);
    EXPECT_LE(taken, 4);

    const std::string reply = AskAsUser(mSocket.string(), daemonUser, "run " + kCommand + mPackage.string());
    EXPECT_EQ(reply, "ok") << ReadFile(mLog);
    EXPECT_TRUE(Logged("has 4 connections open already")) << ReadFile(mLog);
}
