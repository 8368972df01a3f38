// The privileged helper and its peers: only the users it was started for are
// served, a package is read with the rights of the peer that asked, a peer
// that stops what it may signal holds up nobody else, and a peer can neither
// forge the helper's log lines nor fill its log.

#include "tests/helper/HelperTestFixture.h"
#include "tests/support/MissingFacility.h"

#include "interprocess/src/linux/MessageWire_linux.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <ostream>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;
using namespace helpertest;

TEST_F(UpdaterHelperTest, ServesOnlyTheUsersItWasStartedFor)
{
    if (geteuid() != 0)
        SKIP_FOR_WANT_OF() << "needs root to ask as another user";
    const uid_t nobody = kNobody;
    const std::string message = "run " + kCommand + mPackage.string();
    {
        auto helper = Start();
        EXPECT_EQ(AskAsUser(mSocket.string(), nobody, message).rfind("refused: ", 0), 0u);
        EXPECT_FALSE(InstallerRan());
        EXPECT_EQ(helper->Stop(), 0);
    }
    {
        // The same request from the same user, now allowed, is served.
        auto helper = Start("", {0, nobody});
        EXPECT_EQ(AskAsUser(mSocket.string(), nobody, message), "ok") << ReadFile(mLog);
        EXPECT_TRUE(InstallerRan());
    }
}

namespace
{

struct PeerCase
{
    const char* name;
    enum class Base
    {
        kFolder,               // the configured mount base is a folder of the user's
        kLinkToRootOnlyFolder, // swapped by the user for a link to a folder only root may enter
        kLinkToReadableFolder, // swapped for a link to a folder anybody may read
        kThroughALinkAboveIt,  // configured on a path that passes through a link
    } base;
    unsigned mode;     // of the package and its signature, both owned by root
    gid_t group;       // their group
    bool throughALink; // the request names a link beside the package, in the mount base
    gid_t peerGroup;   // a supplementary group of the peer, or kNoGroup
    bool installs;
    const char* logged;
};

void PrintTo(const PeerCase& c, std::ostream* out)
{
    *out << c.name;
}

const gid_t kSomeGroup = 4242;
const gid_t kNoGroup = static_cast<gid_t>(-1);
using Base = PeerCase::Base;

const PeerCase kPeerCases[] = {
    {"ReadableByAll", Base::kFolder, 0644, 0, false, kNoGroup, true, "verified with the trusted key"},
    {"RootOnlyPackage", Base::kFolder, 0600, 0, false, kNoGroup, false,
     "cannot be read by uid 65534: Permission denied"},
    {"LinkInTheMountBaseToARootOnlyPackage", Base::kFolder, 0600, 0, true, kNoGroup, false,
     "Link.pkg cannot be read by uid 65534: Permission denied"},
    {"MountBaseSwappedForALinkToARootOnlyFolder", Base::kLinkToRootOnlyFolder, 0600, 0, false, kNoGroup,
     false, "is a symbolic link or passes through one"},
    {"MountBaseSwappedForALinkToAReadableFolder", Base::kLinkToReadableFolder, 0644, 0, false, kNoGroup,
     false, "is a symbolic link or passes through one"},
    {"MountBasePathPassesThroughALink", Base::kThroughALinkAboveIt, 0644, 0, false, kNoGroup, false,
     "is a symbolic link or passes through one"},
    {"ReadableThroughASupplementaryGroup", Base::kFolder, 0640, kSomeGroup, false, kSomeGroup, true,
     "verified with the trusted key"},
    {"GroupReadableWithoutTheGroup", Base::kFolder, 0640, kSomeGroup, false, kNoGroup, false,
     "cannot be read by uid 65534: Permission denied"},
    {"ReadableThroughThePrimaryGroup", Base::kFolder, 0640, kNobody, false, kNoGroup, true,
     "verified with the trusted key"},
};

} // namespace

// Root reads a package only when the user who asked could read it: the
// helper as root, the request from a real unprivileged user with its groups.
class PeerRightsTest : public AsAnotherUserTest, public ::testing::WithParamInterface<PeerCase>
{
};

TEST_P(PeerRightsTest, ReadsThePackageWithTheRightsOfThePeer)
{
    const PeerCase& c = GetParam();
    const fs::path dir = mBase / "updatemanager";
    for (const fs::path& path : {mBase, dir})
        ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
    for (const fs::path& path : {mPackage, SignatureOf(mPackage)})
    {
        ASSERT_EQ(lchown(path.c_str(), 0, c.group), 0);
        fs::permissions(path, fs::perms(c.mode));
    }
    fs::path request = mPackage;
    if (c.throughALink)
    {
        fs::create_symlink("Product-1.0.pkg", dir / "Link.pkg");
        fs::create_symlink("Product-1.0.pkg.minisig", dir / "Link.pkg.minisig");
        request = dir / "Link.pkg";
    }
    switch (c.base)
    {
    case Base::kFolder:
        break;
    case Base::kLinkToRootOnlyFolder:
    case Base::kLinkToReadableFolder:
    {
        const fs::path elsewhere = mDir / "elsewhere";
        fs::rename(mBase, elsewhere);
        ASSERT_EQ(lchown(elsewhere.c_str(), 0, 0), 0);
        fs::permissions(elsewhere, c.base == Base::kLinkToRootOnlyFolder ? fs::owner_all : fs::perms(0755));
        fs::create_symlink(elsewhere, mBase);
        break;
    }
    case Base::kThroughALinkAboveIt:
        fs::create_symlink(mDir.Path(), mDir / "via");
        mMountBase = mDir / "via" / "Volumes";
        request = mMountBase / "updatemanager" / request.filename();
        break;
    }
    auto helper = Start("", {kNobody});

    const std::string reply =
        AskAsUser(mSocket.string(), kNobody, "run " + kCommand + request.string(),
                  c.peerGroup == kNoGroup ? std::vector<gid_t>() : std::vector<gid_t>{c.peerGroup});
    EXPECT_EQ(reply == "ok", c.installs) << reply << "\n" << ReadFile(mLog);
    EXPECT_TRUE(Logged(c.logged)) << ReadFile(mLog);
    EXPECT_EQ(InstallerRan(), c.installs);
    if (c.installs)
    {
        EXPECT_EQ(ReadFile(mRecord / "package"), "payload");
    }
    EXPECT_TRUE(fs::is_empty(mWork));
}

INSTANTIATE_TEST_SUITE_P(PeerRights, PeerRightsTest, ::testing::ValuesIn(kPeerCases),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

namespace
{

// The helper started by this test: the child of this process that runs
// UpdaterHelper (other tests on the machine run helpers of their own). 0 when
// there is none.
pid_t HelperPid()
{
    for (fs::directory_iterator task("/proc/self/task"), end; task != end; ++task)
    {
        std::istringstream children(ReadFile(task->path() / "children"));
        pid_t pid = 0;
        while (children >> pid)
            if (ReadFile(fs::path("/proc") / std::to_string(pid) / "comm") == "UpdaterHelper\n")
                return pid;
    }
    return 0;
}

// Run as the peer: stops every process of the helper that the peer may
// signal, as soon as it sees one, and lets each run for a moment once a
// second (which resets any guard that waits for a reader to make no
// progress). Each process it stopped is written to $2.
const char* const kStopper = R"(
helper=$1 out=$2 last=$SECONDS
declare -A stopped
while :; do
  for f in /proc/$helper/task/*/children; do
    read -r -a kids < "$f"
    for p in "${kids[@]}"; do
      if kill -STOP "$p" 2>/dev/null && [[ -z ${stopped[$p]} ]]; then stopped[$p]=1; echo "$p" >> "$out"; fi
    done
  done
  if (( SECONDS != last )); then
    last=$SECONDS
    for p in "${!stopped[@]}"; do kill -CONT "$p" 2>/dev/null; kill -STOP "$p" 2>/dev/null || unset "stopped[$p]"; done
  fi
done
)";

} // namespace

// An allowed user who stops (and now and then continues) whatever of the
// helper's it may signal, while it asks for a large package again and again,
// holds up neither another allowed user's request beyond its read time-out
// nor the helper's stop.
TEST_F(AsAnotherUserTest, APeerThatStopsItsReaderHoldsUpNobody)
{
    const uid_t otherUser = 4243;
    const int readTimeoutSeconds = 20;
    const fs::path big = mBase / "updatemanager" / "Big.pkg";
    {
        // Large enough that reading it takes a while: real blocks, no holes.
        std::ofstream out(big.string(), std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 64; ++i)
            out << block;
    }
    const fs::path attack = mDir / "attack";
    fs::create_directories(attack);
    ASSERT_EQ(lchown(attack.c_str(), kNobody, kNobody), 0);
    auto helper = Start("", {kNobody, otherUser}, {"--read-timeout", std::to_string(readTimeoutSeconds)});
    const pid_t helperPid = HelperPid();
    ASSERT_GT(helperPid, 0);
    ChildProcess stopper({"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                          "--regid=" + std::to_string(kNobody), "--clear-groups", "/bin/bash", "-c", kStopper,
                          "stopper", std::to_string(helperPid), (attack / "stopped").string()});
    ASSERT_TRUE(stopper.Started()) << stopper.Err();

    std::atomic<bool> attacking{true};
    std::atomic<int> asked{0};
    std::thread attacker(
        [&]
        {
            while (attacking.load())
            {
                AskAsUser(mSocket.string(), kNobody, "run " + kCommand + big.string());
                ++asked;
            }
        });
    // Either its reader is stopped, or it is not there long enough to be.
    EXPECT_TRUE(WaitFor([&] { return fs::exists(attack / "stopped") || asked.load() >= 3; }))
        << ReadFile(mLog);

    Clock::time_point start = Clock::now();
    auto other =
        std::async(std::launch::async, [&]
                   { return AskAsUser(mSocket.string(), otherUser, "run " + kCommand + mPackage.string()); });
    const bool answered =
        other.wait_for(std::chrono::seconds(readTimeoutSeconds)) == std::future_status::ready;
    const long long answeredAfter = MillisecondsSince(start);
    EXPECT_TRUE(answered) << ReadFile(mLog);

    start = Clock::now();
    const int status = helper->Stop(std::chrono::seconds(30));
    const long long stoppedAfter = MillisecondsSince(start);
    attacking.store(false);
    attacker.join();
    const std::size_t stopped =
        fs::exists(attack / "stopped") ? Lines(ReadFile(attack / "stopped")).size() : 0;
    RecordProperty("answered_after_ms", std::to_string(answeredAfter));
    RecordProperty("stopped_after_ms", std::to_string(stoppedAfter));
    std::cout << "the other user answered after " << answeredAfter << " ms, the helper stopped after "
              << stoppedAfter << " ms; " << asked.load() << " requests of the attacker, " << stopped
              << " of its readers stopped\n";
    if (answered)
    {
        EXPECT_EQ(other.get(), "ok") << ReadFile(mLog);
    }
    EXPECT_EQ(status, 0) << ReadFile(mLog);
    // Within a second on an idle machine; the bound leaves room for a loaded one.
    EXPECT_LT(stoppedAfter, 5000);
}

// A peer's texts reach the log with their control characters escaped, so that
// they cannot forge lines, move a terminal's cursor or turn the rest of a line
// round (the right-to-left override U+202E).
TEST_F(UpdaterHelperTest, PeerTextsCannotForgeLogLines)
{
    auto helper = Start();
    const std::string forged = "[LOG] 0      | 0x1 | helper          | info   | Installed /forged";
    const std::string source = "updater\n" + forged + "\r\x1b[2K\x7f\x01\\\xe2\x80\xae" + "gmd.fdp";
    const int fd = ConnectTo(mSocket);
    ASSERT_GE(fd, 0);
    const std::string frame = RequestFrame("run " + kCommand + mPackage.string(), source);
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    Norvale::IPC::MessageDictionary reply;
    ASSERT_EQ(Norvale::IPC::Wire::ReadMessage(fd, reply, 4096, 30000),
              Norvale::IPC::Wire::ReadStatus::Message);
    close(fd);
    EXPECT_EQ(helper->Stop(), 0);

    const std::string log = ReadFile(mLog);
    for (const std::string& line : Lines(log))
        EXPECT_NE(line.compare(0, forged.size(), forged), 0) << line;
    for (const char control : {'\r', '\x1b', '\x7f', '\x01'})
        EXPECT_EQ(log.find(control), std::string::npos) << static_cast<int>(control);
    EXPECT_NE(log.find("(updater\\n[LOG] 0 "), std::string::npos) << log;
    EXPECT_EQ(log.find("\xe2\x80\xae"), std::string::npos) << log;
    EXPECT_NE(log.find("\\r\\x1b[2K\\x7f\\x01\\\\\\u202egmd.fdp)"), std::string::npos) << log;
}

// The count in a "Suppressed N log lines about uid U" line, 0 for any other.
int SuppressedCount(const std::string& line, uid_t uid)
{
    const std::string head = "Suppressed ";
    const std::string tail = " log lines about uid " + std::to_string(uid);
    const std::size_t at = line.find(head);
    if (at == std::string::npos || line.size() < tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return 0;
    return std::atoi(line.c_str() + at + head.size());
}

// The count in a "Suppressed N log lines about peers that are not served"
// line, 0 for any other.
int SuppressedUnservedCount(const std::string& line)
{
    const std::string head = "Suppressed ";
    const std::string tail = " log lines about peers that are not served";
    const std::size_t at = line.find(head);
    if (at == std::string::npos || line.size() < tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return 0;
    return std::atoi(line.c_str() + at + head.size());
}

// Child of RefusalsOfAPeerAreLoggedAtALimitedRate: `count` connections to
// `socketPath` as `uid`, each read until the helper's refusal came. Plain
// system calls only; the exit status says what went wrong.
[[noreturn]] void ConnectRefusedAs(const fs::path& socketPath, uid_t uid, int count)
{
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
        _exit(2);
    for (int i = 0; i < count; ++i)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(3);
        // The refusal comes before any request is read.
        char buffer[256];
        if (read(fd, buffer, sizeof(buffer)) <= 0)
            _exit(4);
        close(fd);
    }
    _exit(0);
}

// A user who is not served cannot fill the log: a few lines a second, then
// one line that says how many were left out. That holds for all the peers
// that are not served together, so that a user with a range of subordinate
// uids (useradd gives one by default) fills it no faster than with one.
TEST_F(UpdaterHelperTest, RefusalsOfAPeerAreLoggedAtALimitedRate)
{
    if (geteuid() != 0)
        SKIP_FOR_WANT_OF() << "needs root to ask as another user";
    constexpr uid_t kSubordinateUids = 100000;
    const struct
    {
        const char* name;
        uid_t firstUid;
        int uids;
        int connectionsEach;
    } cases[] = {
        {"one uid", kNobody, 1, 1000},
        {"a thousand uids", kSubordinateUids, 1000, 1},
    };
    auto helper = Start();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const int connections = c.uids * c.connectionsEach;
        const std::size_t before = ReadFile(mLog).size();
        const Clock::time_point start = Clock::now();
        const pid_t pid = fork();
        if (pid == 0)
        {
            // Child: only plain system calls from here on; one process of
            // its own for each uid.
            for (int i = 0; i < c.uids; ++i)
            {
                const pid_t asking = fork();
                if (asking == 0)
                    ConnectRefusedAs(mSocket, c.firstUid + static_cast<uid_t>(i), c.connectionsEach);
                int status = -1;
                if (asking < 0 || waitpid(asking, &status, 0) != asking || !WIFEXITED(status))
                    _exit(5);
                if (WEXITSTATUS(status) != 0)
                    _exit(WEXITSTATUS(status));
            }
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const long long seconds = MillisecondsSince(start) / 1000 + 1;

        // Every refusal is either logged or counted in a summary.
        int logged = 0;
        int suppressed = 0;
        int summaries = 0;
        std::string grown;
        const auto count = [&]
        {
            logged = 0;
            suppressed = 0;
            summaries = 0;
            grown = ReadFile(mLog).substr(before);
            for (const std::string& line : Lines(grown))
            {
                if (line.find(") is not served") != std::string::npos)
                    ++logged;
                const int left = SuppressedUnservedCount(line) + SuppressedCount(line, c.firstUid);
                suppressed += left;
                summaries += left > 0 ? 1 : 0;
            }
            return logged + suppressed == connections;
        };
        EXPECT_TRUE(WaitFor(count)) << logged << " logged, " << suppressed << " suppressed";
        std::cout << c.name << ": " << connections << " refusals in about " << seconds << " s: " << logged
                  << " logged, " << suppressed << " suppressed in " << summaries << " lines, the log grew by "
                  << grown.size() << " bytes\n";
        EXPECT_GT(suppressed, 0);
        EXPECT_LE(logged, 10 * (seconds + 1));
        EXPECT_LE(summaries, seconds + 2);
        EXPECT_EQ(Ask("run " + kCommand + mPackage.string()), "ok");
    }
}

// An allowed user who floods the helper with requests cannot fill its log
// either: every line about it counts against its limit, and the path it sends
// is logged cut short.
TEST_F(UpdaterHelperTest, AFloodOfRequestsGrowsTheLogAtABoundedRate)
{
    if (geteuid() != 0)
        SKIP_FOR_WANT_OF() << "needs root to ask as another user";
    auto helper = Start("", {kNobody});
    ASSERT_TRUE(Logged("Listening on")) << ReadFile(mLog);
    const std::size_t before = ReadFile(mLog).size();
    // Refused as not under the mount base, with the path in the refusal.
    const std::string frame = RequestFrame("run " + kCommand + (mOutside / std::string(4000, 'a')).string());
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0)
    {
        // Child: only plain system calls from here on. Three seconds of
        // requests, each sent once the reply to the one before came.
        close(report[0]);
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(2);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, mSocket.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            _exit(3);
        timespec began{};
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &began);
        int requests = 0;
        do
        {
            if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
                _exit(4);
            unsigned char reply[16384];
            std::size_t have = 0;
            while (have < 4 ||
                   have < 4 + ((std::size_t(reply[0]) << 24) | (reply[1] << 16) | (reply[2] << 8) | reply[3]))
            {
                const ssize_t got = read(fd, reply + have, sizeof(reply) - have);
                if (got <= 0)
                    _exit(5);
                have += static_cast<std::size_t>(got);
            }
            ++requests;
            clock_gettime(CLOCK_MONOTONIC, &now);
        } while (now.tv_sec - began.tv_sec < 3);
        (void)!write(report[1], &requests, sizeof(requests));
        _exit(0);
    }
    close(report[1]);
    int requests = 0;
    EXPECT_EQ(read(report[0], &requests, sizeof(requests)), static_cast<ssize_t>(sizeof(requests)));
    close(report[0]);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const double seconds = static_cast<double>(MillisecondsSince(start)) / 1000;
    // Stopping writes the summaries of the last second.
    EXPECT_EQ(helper->Stop(), 0);

    const std::string grown = ReadFile(mLog).substr(before);
    const std::vector<std::string> lines = Lines(grown);
    int logged = 0;
    int suppressed = 0;
    std::size_t longest = 0;
    for (const std::string& line : lines)
    {
        const bool aboutThePeer = line.find("Request from uid 65534 ") != std::string::npos ||
                                  line.find("Refused: the package ") != std::string::npos;
        logged += aboutThePeer ? 1 : 0;
        suppressed += SuppressedCount(line, kNobody);
        longest = std::max(longest, line.size());
    }
    std::cout << requests << " requests in " << seconds << " s grew the log by " << lines.size() << " lines, "
              << grown.size() << " bytes (" << logged << " lines about the peer, " << suppressed
              << " suppressed, the longest " << longest << " bytes)\n";
    EXPECT_GT(requests, 100);
    // Every request made two lines, each either logged or counted.
    EXPECT_EQ(logged + suppressed, 2 * requests);
    // Ten lines about the peer a second and a summary, the helper's own few
    // lines, and a generous margin.
    EXPECT_LE(static_cast<double>(lines.size()), 20 * (seconds + 1));
    EXPECT_LE(static_cast<double>(grown.size()), 20 * 1024 * (seconds + 1));
    EXPECT_LT(longest, 1024u);
}

// What the installer prints goes into the log escaped as a peer's text is: a
// member name that holds a line of the log cannot forge it.
TEST_F(UpdaterHelperTest, TheInstallersOutputCannotForgeLogLines)
{
    // No "/" in it: it is one file name.
    const std::string forged = "[LOG] 0      | 0x1 | helper          | info   | Installed forged.pkg";
    const fs::path stage = mDir / "stage";
    fs::create_directories(stage / "bin");
    const fs::path member = stage / "bin" / ("tool\n" + forged);
    WriteFile(member, "#!/bin/sh\n");
    // A setuid file, which the installer refuses by its name.
    ASSERT_EQ(chmod(member.c_str(), 04755), 0);
    ASSERT_EQ("", RunTar({"--create", "--file", mPackage.string(), "-C", stage.string(), "bin"}));
    Sign(mPackage);
    auto helper = Start(Standin("installer").string());
    const std::string reply = Ask("run " + kCommand + mPackage.string());
    EXPECT_EQ(reply.rfind("failed: the installer", 0), 0u) << reply;
    EXPECT_EQ(helper->Stop(), 0);

    // Split where the name holds its line end, the name's second half is a
    // line of the installer's output, marked as such.
    const std::string log = ReadFile(mLog);
    for (const std::string& line : Lines(log))
    {
        EXPECT_NE(line.compare(0, forged.size(), forged), 0) << line;
        std::size_t message = 0;
        for (int column = 0; column < 4 && message != std::string::npos; ++column)
            message = line.find("| ", message == 0 ? 0 : message + 2);
        if (message != std::string::npos)
        {
            EXPECT_NE(line.compare(message + 2, 5, "[LOG]"), 0) << line;
            EXPECT_NE(line.compare(message + 2, 9, "Installed"), 0) << line;
        }
    }
    EXPECT_NE(log.find("| Installer output: " + forged + "\" is setuid"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(mTarget / "bin"));
}
