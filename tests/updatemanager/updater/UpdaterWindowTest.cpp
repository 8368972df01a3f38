// The real `updater` program with its window on a private Xvfb display (with
// openbox for the title bar), against a scripted HTTP server on loopback. One
// process per case; the cases read its exit status, its standard output, the
// requests the server got and the files in its Downloads folder, and click
// its buttons like a user. With UPDATER_SCREENSHOT_DIR set, they also save
// screenshots of the window while it downloads and after the install failed.

#include "tests/updatemanager/updater/UpdaterTestTools.h"

#include "tests/support/HttpTestServer.h"
#include "tests/support/MissingFacility.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = boost::filesystem;
using testsupport::BinaryDir;
using testsupport::ChildProcess;
using testsupport::HttpTestServer;
using updatertest::XDisplay;

const char kSku[] = "demo";
const char kResourcePath[] = "/api/resources/soft/demo/mac/latest";
const char kRelaunchMarker[] = "relaunch-marker";
const std::chrono::seconds kProcessTimeout(90);

std::string Payload(std::size_t size)
{
    std::string bytes(size, '\0');
    unsigned value = 12345;
    for (char& byte : bytes)
    {
        value = value * 1103515245u + 12345u;
        byte = static_cast<char>(value >> 16);
    }
    return bytes;
}

// The resources server's reply for the latest release of kSku.
std::string Release(const std::string& permalink, const std::string& installer, const std::string& extra = "")
{
    return std::string("{\"total\": 1, \"resources\": [{\"product_sku\": \"") + kSku +
           "\", \"name\": \"Demo\", \"version\": \"2.0.0\", \"permalink\": \"" + permalink +
           "\", \"resources_site_link\": \"http://127.0.0.1/\", \"size\": \"" +
           std::to_string(installer.size()) + "\", \"checksum\": \"" + testsupport::Md5Hex(installer) + "\"" +
           extra + "}]}";
}

// The same reply without "size" and "checksum".
std::string ReleaseWithoutSize(const std::string& permalink)
{
    return std::string("{\"total\": 1, \"resources\": [{\"product_sku\": \"") + kSku +
           "\", \"name\": \"Demo\", \"version\": \"2.0.0\", \"permalink\": \"" + permalink +
           "\", \"resources_site_link\": \"http://127.0.0.1/\"}]}";
}

// The files in a folder, by name.
std::vector<std::string> FilesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    boost::system::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t Count(const std::string& text, const std::string& piece)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

// A proxy's answer to CONNECT that comes two bytes at a time: the whole of it
// would take minutes.
HttpTestServer::Reply TrickledAnswer()
{
    HttpTestServer::Reply reply = HttpTestServer::Reply::Ok("").Header("X-Filler", std::string(4000, 'x'));
    reply.trickleHead = true;
    reply.chunkSize = 2;
    reply.pieceDelay = std::chrono::milliseconds(100);
    return reply;
}

class UpdaterWindowTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { sDisplay = new XDisplay(); }
    static void TearDownTestSuite()
    {
        delete sDisplay;
        sDisplay = nullptr;
    }

    void SetUp() override
    {
        if (!sDisplay->Problem().empty())
            SKIP_FOR_WANT_OF() << "no X display for the window tests: " << sDisplay->Problem();
    }

    // Starts the updater for kSku against `server`, relaunching the argv
    // printer with the marker when it completes an install.
    // `wrapper`: a command line that runs the updater's own as its last words.
    ChildProcess* StartUpdater(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                               const std::vector<std::string>& wrapper = {})
    {
        std::vector<std::string> argv = wrapper;
        argv.push_back((BinaryDir() / "updater").string());
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess::Options options;
        options.extraEnv = {sDisplay->EnvEntry(), "HOME=" + mHome.Path().string()};
        options.extraEnv.insert(options.extraEnv.end(), env.begin(), env.end());
        mUpdater = std::make_unique<ChildProcess>(argv, options);
        return mUpdater.get();
    }

    void TearDown() override
    {
        if (HasFailure() && mUpdater)
        {
            mUpdater->Kill();
            std::cout << "updater's standard output:\n"
                      << mUpdater->Out() << "\nupdater's standard error:\n"
                      << mUpdater->Err() << "\n";
            for (const HttpTestServer::Request& request : mServer.Requests())
                std::cout << "request on connection " << request.connection << ": " << request.method << " "
                          << request.target << " Range: " << request.Header("Range") << "\n";
        }
    }

    std::vector<std::string> StandardArgs(int port)
    {
        return {"--product-sku",
                kSku,
                "--server",
                "127.0.0.1:" + std::to_string(port),
                "--",
                (BinaryDir() / "updater_print_argv").string(),
                kRelaunchMarker};
    }

    fs::path Installer() const { return mHome.Path() / "Downloads" / "Demo.dmg"; }
    // The installer while it downloads.
    fs::path Partial() const { return Installer().string() + ".updater-part"; }

    // Waits until the silent install has failed: the refresh that follows it
    // is the third request.
    ::testing::AssertionResult WaitForTheFailedSilentInstall(ChildProcess& updater)
    {
        if (!testsupport::WaitFor([&] { return mServer.RequestCount() == 3 || !updater.Running(); },
                                  std::chrono::seconds(60)))
            return ::testing::AssertionFailure() << "no refresh after the install";
        if (!updater.Running())
            return ::testing::AssertionFailure() << "the updater ended: " << updater.Out();
        return ::testing::AssertionSuccess();
    }

    // "Launch Installer" and "Quit", the left and right buttons of the 300 x
    // 100 panel (on the current X window: JUCE replaces it while it sets the
    // window up).
    std::string ClickLaunchInstaller()
    {
        return sDisplay->Click(sDisplay->FindWindow("Auto Update"), 75, 63);
    }
    std::string ClickQuit() { return sDisplay->Click(sDisplay->FindWindow("Auto Update"), 225, 63); }

    // The window's inside is centred on the 800 x 600 screen, give or take
    // the frame and title bar that the window manager adds around it (a
    // window centred before its content set its size sits 88 pixels right).
    // JUCE replaces its X window while it sets the window up: ask for the current one.
    void ExpectCentred()
    {
        const testsupport::ProcessResult geometry = sDisplay->Run(
            {updatertest::kXdotool, "getwindowgeometry", "--shell", sDisplay->FindWindow("Auto Update")});
        std::map<std::string, int> values;
        std::istringstream lines(geometry.out);
        for (std::string line; std::getline(lines, line);)
        {
            const std::string::size_type equals = line.find('=');
            if (equals != std::string::npos)
                values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
        }
        ASSERT_EQ(values["WIDTH"], 300) << geometry.out;
        ASSERT_EQ(values["HEIGHT"], 100) << geometry.out;
        EXPECT_NEAR(values["X"] + 150, 800 / 2, 12) << geometry.out;
        // Vertically the title bar and the frame's top edge push the inside down.
        EXPECT_NEAR(values["Y"] + 50, 600 / 2, 45) << geometry.out;
    }

    // Waits for the updater to end, watching for its window meanwhile: false
    // when it did not end in time; `sawWindow` tells whether the window showed.
    static bool WaitForEnd(ChildProcess& updater, bool& sawWindow)
    {
        return testsupport::WaitFor(
            [&]
            {
                sawWindow = sawWindow || !sDisplay->FindWindow("Auto Update").empty();
                return !updater.Running();
            },
            kProcessTimeout);
    }

    std::string WaitForWindow(ChildProcess& updater)
    {
        std::string window;
        testsupport::WaitFor(
            [&]
            {
                window = sDisplay->FindWindow("Auto Update");
                return !window.empty() || !updater.Running();
            },
            std::chrono::seconds(60));
        return window;
    }

    // The window once it is the one that stays: JUCE replaces its first X
    // window when it makes it stay on top, and a click on the first one would
    // be lost. The window manager marks the one that stays "above".
    std::string WaitForSettledWindow(ChildProcess& updater)
    {
        std::string window;
        testsupport::WaitFor(
            [&]
            {
                window = sDisplay->FindWindow("Auto Update");
                return (!window.empty() &&
                        sDisplay->WindowState(window).find("_NET_WM_STATE_ABOVE") != std::string::npos) ||
                       !updater.Running();
            },
            std::chrono::seconds(60));
        return updater.Running() ? window : std::string();
    }

    // Closes the window as a user would (the way named by `how`), then waits
    // for the process to end; the time from the close to the end, or a
    // failure that says what went wrong.
    ::testing::AssertionResult CloseAndTime(ChildProcess& updater, const std::string& how,
                                            std::chrono::milliseconds& took)
    {
        const std::string window = sDisplay->FindWindow("Auto Update");
        std::string problem;
        const auto start = std::chrono::steady_clock::now();
        if (how == "Quit")
            problem = sDisplay->Click(window, 225, 63);
        else if (how == "the title bar's close button")
            problem = sDisplay->Click(window, 290, -10);
        else if (how == "alt+F4")
        {
            const testsupport::ProcessResult pressed =
                sDisplay->Run({updatertest::kXdotool, "key", "alt+F4"});
            if (pressed.exitStatus != 0)
                problem = "xdotool key failed: " + pressed.err;
        }
        else
            problem = "no way to close called " + how;
        if (!problem.empty())
            return ::testing::AssertionFailure() << problem;
        if (!updater.Wait(kProcessTimeout))
            return ::testing::AssertionFailure() << "the updater did not end after " << how;
        took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::cout << "closed by " << how << ": the process ended " << took.count() << " ms later\n";
        return ::testing::AssertionSuccess();
    }

    static void Screenshot(const std::string& name)
    {
        const char* dir = std::getenv("UPDATER_SCREENSHOT_DIR");
        if (dir == nullptr || dir[0] == '\0')
            return;
        EXPECT_TRUE(sDisplay->Screenshot((fs::path(dir) / name).string())) << name;
    }

    static XDisplay* sDisplay;
    testsupport::TempDir mHome;
    HttpTestServer mServer;
    std::unique_ptr<ChildProcess> mUpdater;
};

XDisplay* UpdaterWindowTest::sDisplay = nullptr;

TEST_F(UpdaterWindowTest, UnreachableServerEndsWithOneBeforeAnyWindow)
{
    const int closedPort = testsupport::FreePort();
    auto updater = StartUpdater(StandardArgs(closedPort));

    bool sawWindow = false;
    ASSERT_TRUE(WaitForEnd(*updater, sawWindow));
    EXPECT_FALSE(sawWindow);
    EXPECT_EQ(updater->ExitStatus(), 1);
    EXPECT_NE(updater->Out().find(" Could not connect to resources server."), std::string::npos)
        << updater->Out();
    EXPECT_EQ(updater->Out().find(kRelaunchMarker), std::string::npos);
    EXPECT_EQ(updater->Err(), "");
    // The log ends with the log engine's closing notices, as every run's does.
    const std::string closing = "LOG FLUSH DONE ";
    EXPECT_NE(updater->Out().find(closing), std::string::npos) << updater->Out();
    const std::string last = "#### Log engine destruction.\n";
    EXPECT_EQ(updater->Out().size() >= last.size()
                  ? updater->Out().substr(updater->Out().size() - last.size())
                  : "",
              last)
        << updater->Out();
}

TEST_F(UpdaterWindowTest, ReleaseThatDoesNotSupportThisSystemEndsWithOne)
{
    const std::string installer = Payload(1000);
    mServer.Script({HttpTestServer::Reply::Ok(
        Release(mServer.Url("/files/Demo.dmg"), installer, ", \"platform_max_version\": \"1.0\""),
        "application/json")});
    auto updater = StartUpdater(StandardArgs(mServer.Port()));

    ASSERT_TRUE(updater->Wait(kProcessTimeout));
    EXPECT_EQ(updater->ExitStatus(), 1);
    ASSERT_EQ(mServer.RequestCount(), 1u);
    EXPECT_EQ(mServer.Requests()[0].target, kResourcePath);
    EXPECT_FALSE(fs::exists(Installer()));
}

// With 2.0.0 on record, a reply that names 2.0.0 ends the run with 0 and one
// line, an older 1.5.0 with 1 and one error line: both before any window and
// without a download.
TEST_F(UpdaterWindowTest, TheInstalledVersionOnRecordOrANewerOneEndsTheRunBeforeAnyWindow)
{
    if (geteuid() != 0)
        SKIP_FOR_WANT_OF() << "the state folder is root's: run as root";
    const struct
    {
        const char* latest;
        int status;
        std::string said;
    } cases[] = {
        {"2.0.0", 0, "RECORDED 2.0.0 is up to date\n"},
        {"1.5.0", 1, "The latest release of RECORDED, 1.5.0, is older than the installed 2.0.0"},
    };
    const updatertest::ScopedInstalledRecord record("RECORDED", "2.0.0");
    ASSERT_EQ(record.Problem(), "");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.latest);
        HttpTestServer server;
        const std::string installer = Payload(1000);
        server.Script({HttpTestServer::Reply::Ok(
            std::string(
                "{\"total\": 1, \"resources\": [{\"product_sku\": \"RECORDED\", \"name\": \"Recorded\", "
                "\"version\": \"") +
                c.latest + "\", \"permalink\": \"" + server.Url("/files/Recorded.dmg") +
                "\", \"resources_site_link\": \"http://127.0.0.1/\", \"size\": \"1000\", \"checksum\": \"" +
                testsupport::Md5Hex(installer) + "\"}]}",
            "application/json")});
        auto updater = StartUpdater({"--product-sku", "RECORDED", "--server",
                                     "127.0.0.1:" + std::to_string(server.Port()), "--",
                                     (BinaryDir() / "updater_print_argv").string(), kRelaunchMarker});
        bool sawWindow = false;
        ASSERT_TRUE(WaitForEnd(*updater, sawWindow));
        EXPECT_FALSE(sawWindow);
        EXPECT_EQ(updater->ExitStatus(), c.status) << updater->Out();
        EXPECT_NE(updater->Out().find(c.said), std::string::npos) << updater->Out();
        EXPECT_EQ(updater->Out().find(kRelaunchMarker), std::string::npos);
        EXPECT_EQ(server.RequestCount(), 1u) << "only the resources request, no download";
        EXPECT_FALSE(fs::exists(mHome.Path() / "Downloads" / "Recorded.dmg"));
    }
}

struct SkuCase
{
    const char* name;
    std::vector<std::string> args; // "SERVER" stands for the test server
    std::string path;              // the request the server gets
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SkuCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdaterSkuTest : public UpdaterWindowTest, public ::testing::WithParamInterface<SkuCase>
{
};

TEST_P(UpdaterSkuTest, AsksTheServerForTheChosenSku)
{
    mServer.SetDefaultReply(HttpTestServer::Reply::Status(404));
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args)
    {
        if (arg == "SERVER")
            arg = "127.0.0.1:" + std::to_string(mServer.Port());
    }
    auto updater = StartUpdater(args);
    ASSERT_TRUE(updater->Wait(kProcessTimeout));
    // No release: nothing to download, so the updater gives up.
    EXPECT_EQ(updater->ExitStatus(), 1);
    ASSERT_EQ(mServer.RequestCount(), 1u);
    EXPECT_EQ(mServer.Requests()[0].target, GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, UpdaterSkuTest,
    ::testing::Values(SkuCase{"laterSkuWins",
                              {"--server", "SERVER", "--product-sku", "A", "--product-sku", "B"},
                              "/api/resources/soft/B/mac/latest"},
                      SkuCase{"skuIsTheSeparator",
                              {"--server", "SERVER", "--product-sku", "--", "X"},
                              "/api/resources/soft/--/mac/latest"},
                      SkuCase{"danglingServerKeepsTheFirst",
                              {"--server", "SERVER", "--product-sku", "A", "--server"},
                              "/api/resources/soft/A/mac/latest"},
                      SkuCase{"skuAfterSeparatorIsNotTaken",
                              {"--product-sku", "A", "--server", "SERVER", "--", "/bin/true", "--product-sku",
                               "B"},
                              "/api/resources/soft/A/mac/latest"}),
    [](const ::testing::TestParamInfo<SkuCase>& info) { return std::string(info.param.name); });

TEST_F(UpdaterWindowTest, VerifiedDownloadLaunchesOneSilentInstallAndQuitLeavesWithoutRelaunch)
{
    const std::string installer = Payload(600 * 1024);
    const HttpTestServer::Reply release =
        HttpTestServer::Reply::Ok(Release(mServer.Url("/files/Demo.dmg"), installer), "application/json");
    // The release, the installer, and the release again for the refresh that
    // follows the install.
    mServer.Script({release, HttpTestServer::Reply::Ok(installer), release});
    // A verified installer of the same size left by an earlier run: it counts
    // as available, yet the updater deletes it and fetches the release anew.
    fs::create_directories(Installer().parent_path());
    testsupport::WriteFile(Installer(), Payload(installer.size() + 1).substr(1));
    testsupport::WriteFile(Installer().string() + ".confirm", "{\n    \"size\": \"" +
                                                                  std::to_string(installer.size()) +
                                                                  "\",\n    \"checksum\": \"\"\n}\n");
    ASSERT_NE(testsupport::ReadFile(Installer()), installer);
    auto updater = StartUpdater(StandardArgs(mServer.Port()));

    const std::string window = WaitForWindow(*updater);
    ASSERT_FALSE(window.empty()) << updater->Out();
    ExpectCentred();

    // The silent install cannot succeed here (the file is no disk image and
    // no privileged helper runs): the window then offers the manual install
    // and stays. The refresh after the install shows that it has ended.
    ASSERT_TRUE(testsupport::WaitFor([&] { return mServer.RequestCount() == 3 || !updater->Running(); },
                                     std::chrono::seconds(60)));
    ASSERT_TRUE(updater->Running()) << updater->Out();

    EXPECT_EQ(testsupport::ReadFile(Installer()), installer);
    EXPECT_TRUE(fs::exists(Installer().string() + ".confirm"));
    const std::vector<HttpTestServer::Request> requests = mServer.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, kResourcePath);
    EXPECT_EQ(requests[1].target, "/files/Demo.dmg");
    // From the first byte: nothing of the stale file was kept.
    EXPECT_FALSE(requests[1].HasHeader("Range")) << requests[1].Header("Range");
    EXPECT_EQ(requests[2].target, kResourcePath);

    if (std::getenv("UPDATER_SCREENSHOT_DIR") != nullptr)
    {
        // The window repaints on its own schedule.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    Screenshot("window-install-failed.png");

    // "Quit", the right-hand button of the 300 x 100 panel. JUCE replaces its
    // X window while it sets the window up, so ask for the current one.
    ASSERT_EQ(sDisplay->Click(sDisplay->FindWindow("Auto Update"), 225, 63), "")
        << updater->Running() << " " << updater->ExitStatus() << " " << updater->Signal() << updater->Out();
    ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();
    // "Install failed." then Quit: the update ended in failure.
    EXPECT_EQ(updater->ExitStatus(), 2);
    EXPECT_EQ(updater->Out().find(kRelaunchMarker), std::string::npos);
    // One install only, although "installer available" comes back once the
    // failed install has been collected and the product refreshed.
    EXPECT_EQ(Count(updater->Out(), "Error during install of"), 1u) << updater->Out();
    EXPECT_EQ(Count(updater->Out(), "Update status not handled: "), 0u) << updater->Out();
    EXPECT_EQ(mServer.RequestCount(), 3u);
}

TEST_F(UpdaterWindowTest, LaunchInstallerOpensTheImageForTheUserThenRelaunches)
{
    // The user's opener, which the open stand-in finds in the configuration
    // under HOME: it notes what it was given and stays open, as an installer
    // application would, until the test lets it go.
    const fs::path opened = mHome.Path() / "opened";
    const fs::path handler = mHome.Path() / "opener.sh";
    testsupport::WriteFile(handler, "#!/bin/sh\n"
                                    "printf '%s\\n' \"$1\" >> \"$HOME/opened.log\"\n"
                                    "printf '%s' \"$1\" > \"$HOME/opened.part\"\n"
                                    "mv \"$HOME/opened.part\" \"$HOME/opened\"\n"
                                    "n=0\n"
                                    "while [ ! -e \"$HOME/release\" ] && [ $n -lt 6000 ]; do\n"
                                    "  sleep 0.05; n=$((n + 1))\n"
                                    "done\n");
    fs::permissions(handler, fs::owner_all);
    fs::create_directories(mHome.Path() / ".config" / "updater");
    testsupport::WriteFile(mHome.Path() / ".config" / "updater" / "open-handler", handler.string() + "\n");

    const std::string installer = testsupport::UnmountableDiskImage(300 * 1024);
    const HttpTestServer::Reply release =
        HttpTestServer::Reply::Ok(Release(mServer.Url("/files/Demo.dmg"), installer), "application/json");
    // The release, the installer, then the release for the refresh after the
    // failed silent install. The button and the complete manual install ask
    // the server nothing: anything more would be an unexpected request.
    mServer.Script({release, HttpTestServer::Reply::Ok(installer), release});
    auto updater = StartUpdater(StandardArgs(mServer.Port()), {"XDG_CONFIG_HOME"});

    ASSERT_FALSE(WaitForWindow(*updater).empty()) << updater->Out();
    // The silent install has failed once the refresh that follows it comes in.
    ASSERT_TRUE(testsupport::WaitFor([&] { return mServer.RequestCount() == 3 || !updater->Running(); },
                                     std::chrono::seconds(60)));
    ASSERT_TRUE(updater->Running()) << updater->Out();
    EXPECT_NE(sDisplay->WindowState(sDisplay->FindWindow("Auto Update")).find("_NET_WM_STATE_ABOVE"),
              std::string::npos);

    // "Launch Installer", the left-hand button of the 300 x 100 panel.
    ASSERT_EQ(sDisplay->Click(sDisplay->FindWindow("Auto Update"), 75, 63), "") << updater->Out();
    // The image cannot be mounted here, so the image itself goes to the opener.
    ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(opened) || !updater->Running(); },
                                     std::chrono::seconds(60)))
        << updater->Out();
    EXPECT_EQ(testsupport::ReadFile(opened), Installer().string());
    // While the user installs, the window no longer stays above the installer.
    std::string state;
    EXPECT_TRUE(testsupport::WaitFor(
        [&]
        {
            state = sDisplay->WindowState(sDisplay->FindWindow("Auto Update"));
            return state.find("_NET_WM_STATE") != std::string::npos &&
                   state.find("_NET_WM_STATE_ABOVE") == std::string::npos;
        },
        std::chrono::seconds(30)))
        << state;
    ASSERT_TRUE(updater->Running()) << updater->Out();

    // A second press while the manual install runs does nothing: no second
    // install is queued and the server is not asked again. The pointer then
    // moves onto "Quit" (the right-hand button), which lights up only once the
    // updater has handled every event before the move, the press among them.
    const std::string window = sDisplay->FindWindow("Auto Update");
    const std::string quitAtRest = sDisplay->RegionColour(window, 160, 50, 130, 26);
    ASSERT_NE(quitAtRest, "");
    ASSERT_EQ(sDisplay->Click(window, 75, 63), "") << updater->Out();
    ASSERT_EQ(sDisplay->MoveTo(window, 225, 63), "");
    std::string quitNow;
    ASSERT_TRUE(testsupport::WaitFor(
        [&]
        {
            quitNow = sDisplay->RegionColour(window, 160, 50, 130, 26);
            return !quitNow.empty() && quitNow != quitAtRest;
        },
        std::chrono::seconds(30)))
        << "\"Quit\" stayed " << quitNow << " under the pointer";
    EXPECT_EQ(mServer.RequestCount(), 3u);
    EXPECT_EQ(testsupport::ReadFile(mHome.Path() / "opened.log"), Installer().string() + "\n");

    // The user closes the installer: the manual install counts as complete.
    testsupport::WriteFile(mHome.Path() / "release", "");
    ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();
    EXPECT_EQ(updater->ExitStatus(), 0);
    EXPECT_NE(updater->Out().find(kRelaunchMarker), std::string::npos) << updater->Out();
    EXPECT_FALSE(fs::exists(Installer()));
    EXPECT_FALSE(fs::exists(Installer().string() + ".confirm"));
    // One failed silent install before, none after, and the installer was
    // handed to the user once.
    EXPECT_EQ(Count(updater->Out(), "Error during install of"), 1u) << updater->Out();
    EXPECT_EQ(testsupport::ReadFile(mHome.Path() / "opened.log"), Installer().string() + "\n");
    // Nothing between the complete install and the relaunch asked the server.
    EXPECT_EQ(mServer.RequestCount(), 3u);
}

TEST_F(UpdaterWindowTest, SixthPauseOfTheDownloadEndsTheUpdateWithoutRelaunch)
{
    const std::size_t chunk = 10000;
    const std::string installer = Payload(20 * chunk);
    std::vector<HttpTestServer::Reply> replies = {
        HttpTestServer::Reply::Ok(Release(mServer.Url("/files/Demo.dmg"), installer), "application/json")};
    HttpTestServer::Reply first = HttpTestServer::Reply::Ok(installer);
    first.cutAfter = chunk;
    replies.push_back(first);
    for (std::size_t resume = 1; resume <= 5; ++resume)
    {
        HttpTestServer::Reply partial = HttpTestServer::Reply::Partial(installer, resume * chunk);
        partial.cutAfter = chunk;
        replies.push_back(partial);
    }
    mServer.Script(replies);

    auto updater = StartUpdater(StandardArgs(mServer.Port()));
    ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();
    EXPECT_EQ(updater->ExitStatus(), 2);
    EXPECT_EQ(updater->Out().find(kRelaunchMarker), std::string::npos);

    // The first transfer and five resumes, each from where the last one broke off.
    const std::vector<HttpTestServer::Request> requests = mServer.Requests();
    ASSERT_EQ(requests.size(), 7u);
    for (std::size_t resume = 1; resume <= 5; ++resume)
    {
        EXPECT_EQ(requests[1 + resume].target, "/files/Demo.dmg");
        EXPECT_EQ(requests[1 + resume].Header("Range"), "bytes=" + std::to_string(resume * chunk) + "-");
    }
    EXPECT_EQ(mServer.PendingReplies(), 0u);
    // The paused partial file is what the run leaves, for the next one to resume.
    EXPECT_EQ(fs::file_size(Partial()), 6 * chunk);
    EXPECT_EQ(FilesIn(Installer().parent_path()), std::vector<std::string>{Partial().filename().string()});
}

TEST_F(UpdaterWindowTest, DownloadThatFailsVerificationEndsWithTwo)
{
    const std::string installer = Payload(50000);
    std::string tampered = installer;
    tampered[100] = static_cast<char>(tampered[100] ^ 0x5a);
    mServer.Script(
        {HttpTestServer::Reply::Ok(Release(mServer.Url("/files/Demo.dmg"), installer), "application/json"),
         HttpTestServer::Reply::Ok(tampered)});

    auto updater = StartUpdater(StandardArgs(mServer.Port()));
    ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();
    EXPECT_EQ(updater->ExitStatus(), 2) << updater->Out();
    EXPECT_NE(updater->Out().find("Bad checksum for "), std::string::npos) << updater->Out();
    EXPECT_EQ(updater->Out().find(kRelaunchMarker), std::string::npos);
    // The file that failed is gone, and nothing else was left.
    EXPECT_EQ(FilesIn(Installer().parent_path()), std::vector<std::string>{});
}

// A link to anything but an http or https address fails the update at once,
// without a request: "Update failed." and the end of the run with 2.
TEST_F(UpdaterWindowTest, ALinkWithAnotherSchemeFailsTheUpdateWithoutARequest)
{
    const std::string installer = Payload(1000);
    for (const std::string& permalink :
         {mServer.Url("/files/Demo.dmg").replace(0, 4, "ftp"), std::string("file:///etc/passwd")})
    {
        SCOPED_TRACE(permalink);
        const std::size_t before = mServer.RequestCount();
        mServer.Add(HttpTestServer::Reply::Ok(Release(permalink, installer), "application/json"));
        auto updater = StartUpdater(StandardArgs(mServer.Port()));
        ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();
        EXPECT_EQ(updater->ExitStatus(), 2) << updater->Out();
        EXPECT_EQ(Count(updater->Out(), "| error  | "), 1u) << updater->Out();
        EXPECT_NE(updater->Out().find("| error  | Refused download of " + permalink + ": the scheme "),
                  std::string::npos)
            << updater->Out();
        EXPECT_EQ(updater->Out().find(kRelaunchMarker), std::string::npos);
        EXPECT_EQ(mServer.RequestCount(), before + 1) << "only the resources request";
    }
}

TEST_F(UpdaterWindowTest, TitleBarCloseButtonEndsWithoutRelaunch)
{
    const std::string installer = Payload(400000);
    HttpTestServer::Reply stalled = HttpTestServer::Reply::Ok(installer);
    stalled.stallAfter = 200000;
    mServer.Script(
        {HttpTestServer::Reply::Ok(Release(mServer.Url("/files/Demo.dmg"), installer), "application/json"),
         stalled});
    auto updater = StartUpdater(StandardArgs(mServer.Port()));

    const std::string window = WaitForWindow(*updater);
    ASSERT_FALSE(window.empty()) << updater->Out();
    // Half the installer is sent, then the server holds the rest back. The
    // file is written through a buffer, so its size trails a little.
    ASSERT_TRUE(testsupport::WaitFor(
        [&]
        {
            boost::system::error_code error;
            const auto size = fs::file_size(Partial(), error);
            return !error && size >= 150000 && size <= 200000;
        }));
    ASSERT_TRUE(updater->Running()) << updater->Out();
    if (std::getenv("UPDATER_SCREENSHOT_DIR") != nullptr)
    {
        // Let the bar glide to the half it now shows.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        Screenshot("window-downloading.png");
    }

    // openbox draws the close button at the right end of the title bar,
    // above the window's inside (the current X window: JUCE replaces it while
    // it sets the window up).
    ASSERT_EQ(sDisplay->Click(sDisplay->FindWindow("Auto Update"), 290, -10), "")
        << updater->Running() << " " << updater->ExitStatus() << " " << updater->Signal() << updater->Out();
    ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();
    EXPECT_EQ(updater->ExitStatus(), 0);
    EXPECT_EQ(updater->Out().find(kRelaunchMarker), std::string::npos);
    EXPECT_FALSE(fs::exists(Installer().string() + ".confirm"));
}

// The resources request through a proxy that trickles its answer to CONNECT
// ends at its deadline (30 s): the run ends with 1 and says why, before any
// window.
TEST_F(UpdaterWindowTest, AProxyThatTricklesItsAnswerToConnectEndsTheRunWithOne)
{
    mServer.Add(TrickledAnswer());
    const std::string proxy = "http://127.0.0.1:" + std::to_string(mServer.Port());
    const auto start = std::chrono::steady_clock::now();
    auto updater = StartUpdater({"--product-sku", kSku, "--server", "https://updates.example.com", "--",
                                 (BinaryDir() / "updater_print_argv").string(), kRelaunchMarker},
                                {"https_proxy=" + proxy});

    bool sawWindow = false;
    ASSERT_TRUE(WaitForEnd(*updater, sawWindow)) << updater->Out();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(sawWindow);
    EXPECT_EQ(updater->ExitStatus(), 1);
    // The deadline and the start of a process on a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(75));
    const std::string said = std::string("| web             | error  | Error connecting to "
                                         "https://updates.example.com") +
                             kResourcePath + ": no complete reply within 30 s (through the proxy " + proxy +
                             ")\n";
    EXPECT_NE(updater->Out().find(said), std::string::npos) << said << updater->Out();
    EXPECT_NE(updater->Out().find(" Could not connect to resources server."), std::string::npos);
    ASSERT_EQ(mServer.RequestCount(), 1u);
    EXPECT_EQ(mServer.Requests()[0].method, "CONNECT");
    EXPECT_EQ(mServer.Requests()[0].target, "updates.example.com:443");
}

// Closing the window while the download waits for a proxy that trickles its
// answer to CONNECT ends the process within seconds.
TEST_F(UpdaterWindowTest, ClosingTheWindowWhileAProxyTricklesItsAnswerEndsTheProcess)
{
    const std::string installer = Payload(1000);
    mServer.Add(HttpTestServer::Reply::Ok(Release("https://updates.example.com/files/Demo.dmg", installer),
                                          "application/json"));
    HttpTestServer proxy;
    proxy.Add(TrickledAnswer());
    auto updater = StartUpdater(StandardArgs(mServer.Port()),
                                {"https_proxy=http://127.0.0.1:" + std::to_string(proxy.Port())});

    ASSERT_FALSE(WaitForSettledWindow(*updater).empty()) << updater->Out();
    ASSERT_TRUE(testsupport::WaitFor([&] { return proxy.RequestCount() > 0 || !updater->Running(); }));
    ASSERT_TRUE(updater->Running()) << updater->Out();
    EXPECT_EQ(proxy.Requests().at(0).method, "CONNECT");

    std::chrono::milliseconds took{};
    ASSERT_TRUE(CloseAndTime(*updater, "the title bar's close button", took)) << updater->Out();
    // Within a second, give or take the start of xdotool on a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(updater->ExitStatus(), 0);
    EXPECT_EQ(updater->Out().find(kRelaunchMarker), std::string::npos);
    EXPECT_FALSE(fs::exists(Installer()));
}

// After a failed silent install the updater asks the server for the release
// again; a server that trickles that answer holds no close back, whichever
// way the user closes the window. The failed install makes the status 2.
TEST_F(UpdaterWindowTest, ClosingTheWindowWhileTheRefreshAfterAFailedInstallTricklesEndsTheProcess)
{
    const std::string installer = Payload(1000);
    const HttpTestServer::Reply release =
        HttpTestServer::Reply::Ok(Release(mServer.Url("/files/Demo.dmg"), installer), "application/json");
    for (const std::string how : {"Quit", "the title bar's close button", "alt+F4"})
    {
        SCOPED_TRACE(how);
        const std::size_t before = mServer.RequestCount();
        // The release, the installer (no disk image: the silent install
        // fails), then the refresh, trickled for minutes.
        mServer.Script({release, HttpTestServer::Reply::Ok(installer), TrickledAnswer()});
        auto updater = StartUpdater(StandardArgs(mServer.Port()));
        ASSERT_FALSE(WaitForSettledWindow(*updater).empty()) << updater->Out();
        ASSERT_TRUE(
            testsupport::WaitFor([&] { return mServer.RequestCount() == before + 3 || !updater->Running(); },
                                 std::chrono::seconds(60)));
        ASSERT_TRUE(updater->Running()) << updater->Out();

        std::chrono::milliseconds took{};
        ASSERT_TRUE(CloseAndTime(*updater, how, took)) << updater->Out();
        EXPECT_LT(took, std::chrono::seconds(5)) << updater->Out();
        EXPECT_EQ(updater->ExitStatus(), 2) << updater->Out();
        EXPECT_EQ(updater->Out().find(kRelaunchMarker), std::string::npos);
        EXPECT_EQ(mServer.RequestCount(), before + 3);
    }
}

// A listening socket on loopback whose queue of connections is full: the
// handshake of every further connection to it stays unanswered for as long
// as it lives.
class StalledListener
{
public:
    StalledListener()
    {
        mListener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (mListener < 0 || bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(mListener, 0) != 0 ||
            getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        mPort = ntohs(address.sin_port);
        // A queue of length 0 holds one connection, which this one fills.
        mFiller = socket(AF_INET, SOCK_STREAM, 0);
        if (mFiller < 0 || connect(mFiller, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            mPort = 0;
    }
    ~StalledListener()
    {
        if (mFiller >= 0)
            close(mFiller);
        if (mListener >= 0)
            close(mListener);
    }
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    // 0 when the listener could not be set up.
    int Port() const { return mPort; }

    // Whether a connection to it waits in its handshake (SYN_SENT in /proc/net/tcp).
    bool Asked() const
    {
        char remote[16];
        std::snprintf(remote, sizeof(remote), ":%04X 02 ", static_cast<unsigned>(mPort));
        return Count(testsupport::ReadFile("/proc/net/tcp"), remote) > 0;
    }

private:
    int mListener = -1;
    int mFiller = -1;
    int mPort = 0;
};

// A name server on a loopback address of its own that never answers, and the
// wrapper that runs a program in a mount namespace of its own where
// /etc/resolv.conf names only that server. Needs root.
class SilentNameServer
{
public:
    explicit SilentNameServer(const fs::path& folder)
    {
        if (geteuid() != 0 || !fs::exists("/usr/bin/unshare"))
        {
            mProblem = "a name server of its own needs root and /usr/bin/unshare";
            return;
        }
        // 127.0.0.0/8 is loopback as a whole: the first free address of a few.
        for (int last = 2; last < 40 && mSocket < 0; ++last)
        {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            address.sin_addr.s_addr =
                htonl((127u << 24) | (83u << 16) | (7u << 8) | static_cast<unsigned>(last));
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
            {
                mSocket = fd;
                mAddress = "127.83.7." + std::to_string(last);
            }
            else if (fd >= 0)
                close(fd);
        }
        if (mSocket < 0)
        {
            mProblem = "no loopback address with a free port 53";
            return;
        }
        mResolvConf = folder / "resolv.conf";
        testsupport::WriteFile(mResolvConf, "nameserver " + mAddress + "\n");
    }
    ~SilentNameServer()
    {
        if (mSocket >= 0)
            close(mSocket);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    const std::string& Problem() const { return mProblem; }
    std::vector<std::string> Wrapper() const
    {
        return {"/usr/bin/unshare",
                "--mount",
                "/bin/sh",
                "-c",
                "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                mResolvConf.string()};
    }
    // Whether a question came.
    bool Asked() const
    {
        char byte = 0;
        return recv(mSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }

private:
    int mSocket = -1;
    std::string mAddress;
    fs::path mResolvConf;
    std::string mProblem;
};

// The download's server never answers, neither its name server nor its
// handshake: closing the window ends the process at once, without waiting
// for the lookup or the connection to give up; nothing of the download stays.
TEST_F(UpdaterWindowTest, ClosingTheWindowWhileTheDownloadWaitsForTheNetworkEndsTheProcess)
{
    const std::string installer = Payload(1000);
    {
        SCOPED_TRACE("a handshake that is never answered");
        StalledListener stalled;
        ASSERT_NE(stalled.Port(), 0) << std::strerror(errno);
        mServer.Add(HttpTestServer::Reply::Ok(
            Release("http://127.0.0.1:" + std::to_string(stalled.Port()) + "/files/Demo.dmg", installer),
            "application/json"));
        auto updater = StartUpdater(StandardArgs(mServer.Port()));
        ASSERT_FALSE(WaitForSettledWindow(*updater).empty()) << updater->Out();
        ASSERT_TRUE(testsupport::WaitFor([&] { return stalled.Asked() || !updater->Running(); }));
        ASSERT_TRUE(updater->Running()) << updater->Out();

        std::chrono::milliseconds took{};
        ASSERT_TRUE(CloseAndTime(*updater, "the title bar's close button", took)) << updater->Out();
        EXPECT_LT(took, std::chrono::seconds(5)) << updater->Out();
        EXPECT_EQ(updater->ExitStatus(), 0) << updater->Out();
        EXPECT_EQ(updater->Out().find(kRelaunchMarker), std::string::npos);
        EXPECT_EQ(FilesIn(Installer().parent_path()), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("a name server that never answers");
        SilentNameServer names(mHome.Path());
        if (!names.Problem().empty())
            SKIP_FOR_WANT_OF() << names.Problem();
        mServer.Add(HttpTestServer::Reply::Ok(Release("http://updates.example.com/files/Demo.dmg", installer),
                                              "application/json"));
        auto updater = StartUpdater(StandardArgs(mServer.Port()), {}, names.Wrapper());
        ASSERT_FALSE(WaitForSettledWindow(*updater).empty()) << updater->Out() << updater->Err();
        ASSERT_TRUE(testsupport::WaitFor([&] { return names.Asked() || !updater->Running(); }));
        ASSERT_TRUE(updater->Running()) << updater->Out();

        std::chrono::milliseconds took{};
        ASSERT_TRUE(CloseAndTime(*updater, "the title bar's close button", took)) << updater->Out();
        EXPECT_LT(took, std::chrono::seconds(5)) << updater->Out();
        EXPECT_EQ(updater->ExitStatus(), 0) << updater->Out();
        EXPECT_EQ(updater->Out().find(kRelaunchMarker), std::string::npos);
        EXPECT_EQ(FilesIn(Installer().parent_path()), std::vector<std::string>{});
    }
}

// A release whose "size" is there but cannot be used is refused like any
// other malformed reply: status 1 before any window, no download.
TEST_F(UpdaterWindowTest, AnUnusableSizeEndsWithOneBeforeAnyWindow)
{
    for (const std::string size : {"-1", "1.5", "\"lots\"", "9007199254740993"})
    {
        SCOPED_TRACE(size);
        HttpTestServer server;
        std::string reply = ReleaseWithoutSize(server.Url("/files/Demo.dmg"));
        reply.insert(reply.rfind("}]"), ", \"size\": " + size);
        server.Script({HttpTestServer::Reply::Ok(reply, "application/json")});
        auto updater = StartUpdater(StandardArgs(server.Port()));
        bool sawWindow = false;
        ASSERT_TRUE(WaitForEnd(*updater, sawWindow));
        EXPECT_FALSE(sawWindow);
        EXPECT_EQ(updater->ExitStatus(), 1) << updater->Out();
        EXPECT_NE(updater->Out().find("| error  | Unusable installer size "), std::string::npos)
            << updater->Out();
        EXPECT_EQ(server.RequestCount(), 1u);
        EXPECT_FALSE(fs::exists(Installer().parent_path()));
    }
}

// Without a size, an endless body stops before the home's small file system
// is full: a reserve stays free (5 % of 64 MiB, less than 1 GiB), the error
// line says why, and nothing of the download stays.
TEST_F(UpdaterWindowTest, WithoutASizeTheDownloadStopsShortOfAFullDisk)
{
    const testsupport::ScopedTmpfs home(mHome.Path(), "64m");
    if (!home.Problem().empty())
        SKIP_FOR_WANT_OF() << home.Problem();
    const std::uintmax_t freeAtStart = fs::space(mHome.Path()).available;
    HttpTestServer::Reply endless = HttpTestServer::Reply::Ok(Payload(64 * 1024));
    endless.framing = HttpTestServer::Reply::Framing::kUntilClose;
    endless.endless = true;
    endless.chunkSize = 64 * 1024;
    mServer.Script(
        {HttpTestServer::Reply::Ok(ReleaseWithoutSize(mServer.Url("/files/Demo.dmg")), "application/json"),
         endless});

    auto updater = StartUpdater(StandardArgs(mServer.Port()));
    ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();
    EXPECT_EQ(updater->ExitStatus(), 2) << updater->Out();
    const std::string reserve = std::to_string(64 * 1024 * 1024 / 100 * 5);
    EXPECT_NE(updater->Out().find("| error  | The release gives no size: " + Partial().string() +
                                  " may take at most "),
              std::string::npos)
        << updater->Out();
    EXPECT_NE(updater->Out().find(" bytes) allows while " + reserve + " bytes stay free\n"),
              std::string::npos)
        << updater->Out();
    EXPECT_EQ(updater->Out().find("Could not write to"), std::string::npos) << updater->Out();
    EXPECT_EQ(FilesIn(Installer().parent_path()), std::vector<std::string>{});
    // The space the download took is free again (the folders it made aside).
    EXPECT_GE(fs::space(mHome.Path()).available + 1024 * 1024, freeAtStart);
}

// A size in the release, however large (2^53 bytes, the most a reply may
// give), takes the download no further than the home's free space less the
// reserve: the release is not asked for, the error line says why, and nothing
// is written.
TEST_F(UpdaterWindowTest, AHugeSizeTakesTheDownloadNoFurtherThanTheFreeSpace)
{
    const testsupport::ScopedTmpfs home(mHome.Path(), "64m");
    if (!home.Problem().empty())
        SKIP_FOR_WANT_OF() << home.Problem();
    const std::uintmax_t freeAtStart = fs::space(mHome.Path()).available;
    HttpTestServer::Reply endless = HttpTestServer::Reply::Ok(Payload(64 * 1024));
    endless.framing = HttpTestServer::Reply::Framing::kUntilClose;
    endless.endless = true;
    endless.chunkSize = 64 * 1024;
    std::string release = ReleaseWithoutSize(mServer.Url("/files/Demo.dmg"));
    release.insert(release.rfind("}]"), ", \"size\": 9007199254740992");
    mServer.Script({HttpTestServer::Reply::Ok(release, "application/json"), endless});

    auto updater = StartUpdater(StandardArgs(mServer.Port()));
    ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();
    EXPECT_EQ(updater->ExitStatus(), 2) << updater->Out();
    const std::string reserve = std::to_string(64 * 1024 * 1024 / 100 * 5);
    EXPECT_NE(updater->Out().find("| error  | The release's 9007199254740992 bytes do not fit: " +
                                  Partial().string() + " may take at most "),
              std::string::npos)
        << updater->Out();
    EXPECT_NE(updater->Out().find(" bytes) allows while " + reserve + " bytes stay free\n"),
              std::string::npos)
        << updater->Out();
    EXPECT_EQ(updater->Out().find("Could not write to"), std::string::npos) << updater->Out();
    EXPECT_EQ(mServer.RequestCount(), 1u) << updater->Out();
    EXPECT_EQ(FilesIn(Installer().parent_path()), std::vector<std::string>{});
    EXPECT_GE(fs::space(mHome.Path()).available + 1024 * 1024, freeAtStart);
}

// A permalink that names a file of the user's own (here keep.txt): whatever
// the server answers, the file stays as it was; a download goes to a free
// name beside it, "keep (1).txt".
TEST_F(UpdaterWindowTest, AUsersFileOfTheInstallersNameStaysUntouched)
{
    const std::string installer = Payload(100 * 1024);
    const fs::path downloads = mHome.Path() / "Downloads";
    const fs::path keep = downloads / "keep.txt";
    for (const bool served : {false, true})
    {
        SCOPED_TRACE(served ? "200" : "500");
        fs::remove_all(downloads);
        fs::create_directories(downloads);
        testsupport::WriteFile(keep, "the user's own notes\n");
        HttpTestServer server;
        const HttpTestServer::Reply release =
            HttpTestServer::Reply::Ok(Release(server.Url("/files/keep.txt"), installer), "application/json");
        server.Script({release,
                       served ? HttpTestServer::Reply::Ok(installer)
                              : HttpTestServer::Reply::Status(500, "<html>oops</html>"),
                       release});
        auto updater = StartUpdater(StandardArgs(server.Port()));
        if (served)
        {
            // Downloaded and verified beside it; the silent install of a
            // file that is no disk image fails, and the user quits.
            ASSERT_FALSE(WaitForWindow(*updater).empty()) << updater->Out();
            ASSERT_TRUE(testsupport::WaitFor(
                [&] { return server.RequestCount() == 3 || !updater->Running(); }, std::chrono::seconds(60)));
            ASSERT_TRUE(updater->Running()) << updater->Out();
            EXPECT_EQ(testsupport::ReadFile(downloads / "keep (1).txt"), installer);
            ASSERT_EQ(ClickQuit(), "");
        }
        ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();
        if (served)
        {
            EXPECT_NE(updater->Out().find("Error during install of " + (downloads / "keep (1).txt").string()),
                      std::string::npos)
                << updater->Out();
        }
        EXPECT_EQ(updater->ExitStatus(), 2) << updater->Out();
        EXPECT_EQ(testsupport::ReadFile(keep), "the user's own notes\n");
        const std::vector<std::string> left =
            served ? std::vector<std::string>{"keep (1).txt", "keep (1).txt.confirm", "keep.txt"}
                   : std::vector<std::string>{"keep.txt"};
        EXPECT_EQ(FilesIn(downloads), left);
        if (HasFailure())
            std::cout << updater->Out();
    }
}

// "Launch Installer" after "Install failed." hands the installer to the
// user's installer application (the open stand-in's handler, which exits
// with the outcome it saw). Without a relaunch, the exit status tells what
// came of it: 0 installed, 3 handed on with the outcome unknown, 2 failed.
struct HandOffCase
{
    const char* name;
    int handlerStatus;  // 0 installed, 3 handed on, else failed
    bool relaunch;      // a relaunch command after "--"
    int exitStatus;     // the updater's, or the relaunched product's
    bool installerKept; // the installer and its confirmation file stay
};

void PrintTo(const HandOffCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdaterHandOffTest : public UpdaterWindowTest, public ::testing::WithParamInterface<HandOffCase>
{
};

TEST_P(UpdaterHandOffTest, TheExitStatusTellsWhatCameOfTheManualInstall)
{
    const HandOffCase& c = GetParam();
    const fs::path handler = mHome.Path() / "opener.sh";
    testsupport::WriteFile(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened.log\"\nexit " +
                                        std::to_string(c.handlerStatus) + "\n");
    fs::permissions(handler, fs::owner_all);
    fs::create_directories(mHome.Path() / ".config" / "updater");
    testsupport::WriteFile(mHome.Path() / ".config" / "updater" / "open-handler", handler.string() + "\n");

    const std::string installer = testsupport::UnmountableDiskImage(100 * 1024);
    const HttpTestServer::Reply release =
        HttpTestServer::Reply::Ok(Release(mServer.Url("/files/Demo.dmg"), installer), "application/json");
    mServer.Script({release, HttpTestServer::Reply::Ok(installer), release, release});
    std::vector<std::string> args = StandardArgs(mServer.Port());
    if (!c.relaunch)
        args.resize(args.size() - 2); // "--" stays, with nothing after it
    auto updater = StartUpdater(args, {"XDG_CONFIG_HOME"});

    ASSERT_FALSE(WaitForWindow(*updater).empty()) << updater->Out();
    ASSERT_TRUE(WaitForTheFailedSilentInstall(*updater));
    ASSERT_EQ(ClickLaunchInstaller(), "") << updater->Out();
    if (c.handlerStatus != 0 && c.handlerStatus != 3)
    {
        // "Install failed." again, then the user quits.
        ASSERT_TRUE(testsupport::WaitFor(
            [&] { return Count(updater->Out(), "Error during install of") == 2 || !updater->Running(); },
            std::chrono::seconds(60)))
            << updater->Out();
        ASSERT_TRUE(updater->Running()) << updater->Out();
        ASSERT_EQ(ClickQuit(), "");
    }
    ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();
    EXPECT_EQ(updater->ExitStatus(), c.exitStatus) << updater->Out();
    EXPECT_EQ(testsupport::ReadFile(mHome.Path() / "opened.log"), Installer().string() + "\n");
    EXPECT_EQ(updater->Out().find(kRelaunchMarker) != std::string::npos, c.relaunch) << updater->Out();
    EXPECT_EQ(fs::exists(Installer()), c.installerKept);
    EXPECT_EQ(fs::exists(Installer().string() + ".confirm"), c.installerKept);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, UpdaterHandOffTest,
                         ::testing::Values(HandOffCase{"installed", 0, false, 0, false},
                                           HandOffCase{"handed_on", 3, false, 3, true},
                                           HandOffCase{"handed_on_then_relaunched", 3, true, 0, true},
                                           HandOffCase{"failed_again", 1, false, 2, true}),
                         [](const ::testing::TestParamInfo<HandOffCase>& info)
                         { return std::string(info.param.name); });

// "Launch Installer" hands the user's installer application only a disk
// image: a server that names a desktop entry (which the desktop's opener
// would start) or gives a ".dmg" that is no image gets "Install failed."
// again, and the application is never started.
struct NotAnImageCase
{
    const char* name;
    const char* file;
    std::string content;
};

void PrintTo(const NotAnImageCase& c, std::ostream* os)
{
    *os << c.name;
}

const char kDesktopEntry[] = "[Desktop Entry]\nType=Application\nName=Invoice\n"
                             "Exec=sh -c 'echo started'\n";

class UpdaterNotAnImageTest : public UpdaterWindowTest, public ::testing::WithParamInterface<NotAnImageCase>
{
};

TEST_P(UpdaterNotAnImageTest, LaunchInstallerHandsOverNothingButADiskImage)
{
    const NotAnImageCase& c = GetParam();
    const fs::path handler = mHome.Path() / "opener.sh";
    testsupport::WriteFile(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened.log\"\nexit 0\n");
    fs::permissions(handler, fs::owner_all);
    fs::create_directories(mHome.Path() / ".config" / "updater");
    testsupport::WriteFile(mHome.Path() / ".config" / "updater" / "open-handler", handler.string() + "\n");

    const HttpTestServer::Reply release = HttpTestServer::Reply::Ok(
        Release(mServer.Url(std::string("/files/") + c.file), c.content), "application/json");
    mServer.Script({release, HttpTestServer::Reply::Ok(c.content), release, release});
    auto updater = StartUpdater(StandardArgs(mServer.Port()), {"XDG_CONFIG_HOME"});

    ASSERT_FALSE(WaitForWindow(*updater).empty()) << updater->Out();
    ASSERT_TRUE(WaitForTheFailedSilentInstall(*updater));
    ASSERT_EQ(ClickLaunchInstaller(), "") << updater->Out();
    const std::string refused = " is not a disk image: it is not handed to the user's installer application";
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return updater->Out().find(refused) != std::string::npos || !updater->Running(); },
        std::chrono::seconds(60)))
        << updater->Out();
    ASSERT_TRUE(updater->Running()) << updater->Out();
    ASSERT_EQ(ClickQuit(), "");
    ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();
    // "Install failed." then Quit: the update ended in failure.
    EXPECT_EQ(updater->ExitStatus(), 2) << updater->Out();
    EXPECT_FALSE(fs::exists(mHome.Path() / "opened.log"))
        << testsupport::ReadFile(mHome.Path() / "opened.log");
    EXPECT_EQ(updater->Out().find(kRelaunchMarker), std::string::npos) << updater->Out();
}

INSTANTIATE_TEST_SUITE_P(
    Files, UpdaterNotAnImageTest,
    ::testing::Values(NotAnImageCase{"desktop_entry", "Open-me.desktop", kDesktopEntry},
                      NotAnImageCase{"desktop_entry_named_as_an_image", "Demo.dmg", kDesktopEntry},
                      NotAnImageCase{"image_named_otherwise", "Open-me.desktop",
                                     testsupport::UnmountableDiskImage(100 * 1024)},
                      NotAnImageCase{"image_header_on_a_shorter_file", "Demo.dmg",
                                     testsupport::UnmountableDiskImage(100 * 1024).substr(0, 4096)}),
    [](const ::testing::TestParamInfo<NotAnImageCase>& info) { return std::string(info.param.name); });

// Every start-up failure that ends the run with 1 keeps its own lines and adds
// one that says what to look at: the status and URL asked, the server that
// did not answer, the system and the release's bounds, the versions compared.
struct StartFailureCase
{
    const char* name;
    const char* sku;
    // The server's replies, given the server; none: the server is not there.
    std::vector<HttpTestServer::Reply> (*replies)(HttpTestServer& server);
    // Lines to find in standard output; "{URL}" stands for the URL asked and
    // "{SERVER}" for the --server argument.
    std::vector<std::string> said;
};

void PrintTo(const StartFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string Substitute(std::string text, const std::string& url, const std::string& server)
{
    for (const auto& [key, value] :
         {std::make_pair(std::string("{URL}"), url), std::make_pair(std::string("{SERVER}"), server)})
    {
        const std::string::size_type at = text.find(key);
        if (at != std::string::npos)
            text.replace(at, key.size(), value);
    }
    return text;
}

class UpdaterStartFailureTest : public UpdaterWindowTest,
                                public ::testing::WithParamInterface<StartFailureCase>
{
};

TEST_P(UpdaterStartFailureTest, SaysWhyBeforeItEndsWithOne)
{
    const StartFailureCase& c = GetParam();
    std::unique_ptr<updatertest::ScopedInstalledRecord> record;
    if (std::string(c.sku) != kSku)
    {
        if (geteuid() != 0)
            SKIP_FOR_WANT_OF() << "the state folder is root's: run as root";
        record = std::make_unique<updatertest::ScopedInstalledRecord>(c.sku, "2.0.0");
        ASSERT_EQ(record->Problem(), "");
    }
    int port = testsupport::FreePort();
    if (c.replies != nullptr)
    {
        mServer.Script(c.replies(mServer));
        port = mServer.Port();
    }
    const std::string server = "127.0.0.1:" + std::to_string(port);
    // The URL as the updater forms it from --server, as it asks for it.
    const std::string url = server + "/api/resources/soft/" + c.sku + "/mac/latest";
    auto updater = StartUpdater({"--product-sku", c.sku, "--server", server, "--",
                                 (BinaryDir() / "updater_print_argv").string(), kRelaunchMarker});

    bool sawWindow = false;
    ASSERT_TRUE(WaitForEnd(*updater, sawWindow));
    EXPECT_FALSE(sawWindow);
    EXPECT_EQ(updater->ExitStatus(), 1) << updater->Out();
    for (const std::string& line : c.said)
        EXPECT_NE(updater->Out().find(Substitute(line, url, server)), std::string::npos)
            << Substitute(line, url, server) << "\n in:\n"
            << updater->Out();
    EXPECT_EQ(updater->Out().find(kRelaunchMarker), std::string::npos);
    EXPECT_EQ(updater->Err(), "");
}

std::vector<HttpTestServer::Reply> NotFound(HttpTestServer&)
{
    return {HttpTestServer::Reply::Status(404)};
}
std::vector<HttpTestServer::Reply> ServerError(HttpTestServer&)
{
    return {HttpTestServer::Reply::Status(500)};
}
std::vector<HttpTestServer::Reply> NotJson(HttpTestServer&)
{
    return {HttpTestServer::Reply::Ok("<html>site root</html>", "text/html")};
}
std::vector<HttpTestServer::Reply> NoRelease(HttpTestServer&)
{
    return {HttpTestServer::Reply::Ok("{\"total\": 0, \"resources\": []}", "application/json")};
}
std::vector<HttpTestServer::Reply> UnsupportedSystem(HttpTestServer& server)
{
    return {HttpTestServer::Reply::Ok(
        Release(server.Url("/files/Demo.dmg"), Payload(1000),
                ", \"platform_min_version\": \"0.1\", \"platform_max_version\": \"1.0\""),
        "application/json")};
}
std::vector<HttpTestServer::Reply> OlderRelease(HttpTestServer& server)
{
    return {HttpTestServer::Reply::Ok("{\"total\": 1, \"resources\": [{\"product_sku\": \"STARTOLD\", "
                                      "\"name\": \"Old\", \"version\": \"1.5.0\", "
                                      "\"permalink\": \"" +
                                          server.Url("/files/Old.dmg") +
                                          "\", \"resources_site_link\": \"http://127.0.0.1/\"}]}",
                                      "application/json")};
}

// A release of demo with an unusable rollout.
std::vector<HttpTestServer::Reply> RolloutAboveAHundred(HttpTestServer& server)
{
    return {HttpTestServer::Reply::Ok(
        Release(server.Url("/files/Demo.dmg"), Payload(1000), ", \"rollout\": {\"percent\": 101}"),
        "application/json")};
}
std::vector<HttpTestServer::Reply> RolloutOfNegativeLength(HttpTestServer& server)
{
    return {HttpTestServer::Reply::Ok(Release(server.Url("/files/Demo.dmg"), Payload(1000),
                                              ", \"rollout\": {\"start\": 1700000000, \"days\": -7}"),
                                      "application/json")};
}
std::vector<HttpTestServer::Reply> RolloutInBothForms(HttpTestServer& server)
{
    return {HttpTestServer::Reply::Ok(
        Release(server.Url("/files/Demo.dmg"), Payload(1000),
                ", \"rollout\": {\"percent\": 50, \"start\": 1700000000, \"days\": 7}"),
        "application/json")};
}
std::vector<HttpTestServer::Reply> RolloutNotAnObject(HttpTestServer& server)
{
    return {HttpTestServer::Reply::Ok(
        Release(server.Url("/files/Demo.dmg"), Payload(1000), ", \"rollout\": \"50\""), "application/json")};
}

const char kInvalidResponse[] = "demo: invalid response (no response or invalid json format\n";

INSTANTIATE_TEST_SUITE_P(
    Causes, UpdaterStartFailureTest,
    ::testing::Values(
        StartFailureCase{"notFound",
                         kSku,
                         &NotFound,
                         {kInvalidResponse,
                          "The server answered HTTP 404 (not found) for {URL}: check the product SKU and the "
                          "server's address\n",
                          "No update of demo to install: the installed version is 0.0, the server's latest "
                          "release is unknown\n"}},
        StartFailureCase{"serverError",
                         kSku,
                         &ServerError,
                         {kInvalidResponse, "The server answered HTTP 500 for {URL}\n"}},
        StartFailureCase{
            "notJson",
            kSku,
            &NotJson,
            {kInvalidResponse, "The server's reply (HTTP 200) for {URL} is not a release description\n"}},
        StartFailureCase{"noRelease",
                         kSku,
                         &NoRelease,
                         {"No update of demo to install: the installed version is 0.0, the server's latest "
                          "release is unknown\n"}},
        StartFailureCase{"unsupportedSystem",
                         kSku,
                         &UnsupportedSystem,
                         {"The release 2.0.0 of demo does not support this system (version ",
                          "; the release needs at least 0.1 and at most 1.0)\n"}},
        StartFailureCase{
            "olderRelease",
            "STARTOLD",
            &OlderRelease,
            {"The latest release of STARTOLD, 1.5.0, is older than the installed 2.0.0: nothing to "
             "do\n"}},
        StartFailureCase{"rolloutAboveAHundred",
                         kSku,
                         &RolloutAboveAHundred,
                         {"| error  | Unusable rollout in the release of demo: the rollout's \"percent\" "
                          "(\"101\") is not a whole number from 0 to 100\n"}},
        StartFailureCase{
            "rolloutOfNegativeLength",
            kSku,
            &RolloutOfNegativeLength,
            {"| error  | Unusable rollout in the release of demo: the rollout's \"days\" (\"-7\") "
             "is not a whole number from 1 to 36500\n"}},
        StartFailureCase{"rolloutInBothForms",
                         kSku,
                         &RolloutInBothForms,
                         {"| error  | Unusable rollout in the release of demo: \"rollout\" has both a "
                          "\"percent\" and a schedule\n"}},
        StartFailureCase{"rolloutNotAnObject",
                         kSku,
                         &RolloutNotAnObject,
                         {"| error  | Unusable rollout in the release of demo: \"rollout\" is not an object "
                          "with \"percent\", or \"start\" and \"days\"\n"}},
        StartFailureCase{"unreachableServer",
                         kSku,
                         nullptr,
                         {" Could not connect to resources server.\n",
                          "No answer from the server {SERVER} for {URL}: check the server's address and the "
                          "network\n"}}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) { return std::string(info.param.name); });

// A failed update says why in a second, smaller line below the bar; the
// window logs both lines (at notice) when it shows them.
TEST_F(UpdaterWindowTest, ADownloadThatDoesNotVerifySaysSoBelowUpdateFailed)
{
    const std::string installer = Payload(50000);
    std::string tampered = installer;
    tampered[100] = static_cast<char>(tampered[100] ^ 0x5a);
    mServer.Script(
        {HttpTestServer::Reply::Ok(Release(mServer.Url("/files/Demo.dmg"), installer), "application/json"),
         HttpTestServer::Reply::Ok(tampered)});

    auto updater = StartUpdater(StandardArgs(mServer.Port()), {"UPDATER_LOG_LEVEL=notice"});
    ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();
    EXPECT_EQ(updater->ExitStatus(), 2) << updater->Out();
    EXPECT_EQ(Count(updater->Out(),
                    "The window shows \"Update failed.\" and \"The download did not match its checksum.\"\n"),
              1u)
        << updater->Out();
}

TEST_F(UpdaterWindowTest, AnUnreachableHelperIsNamedBelowInstallFailed)
{
    const std::string installer = Payload(1000);
    const HttpTestServer::Reply release =
        HttpTestServer::Reply::Ok(Release(mServer.Url("/files/Demo.dmg"), installer), "application/json");
    mServer.Script({release, HttpTestServer::Reply::Ok(installer), release});
    auto updater = StartUpdater(StandardArgs(mServer.Port()), {"UPDATER_LOG_LEVEL=notice"});

    const std::string window = WaitForWindow(*updater);
    ASSERT_FALSE(window.empty()) << updater->Out();
    ASSERT_TRUE(WaitForTheFailedSilentInstall(*updater));
    const std::string shown =
        "The window shows \"Install failed.\" and \"The update service is not running.\"\n";
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return Count(updater->Out(), shown) == 1; }, std::chrono::seconds(30)))
        << updater->Out();
    EXPECT_NE(updater->Out().find("The privileged helper is not installed: "), std::string::npos);

    // The line is drawn below the buttons: that strip is no longer the
    // panel's plain background, which an empty strip at the top still is.
    const std::string current = sDisplay->FindWindow("Auto Update");
    const std::string background = sDisplay->RegionColour(current, 10, 0, 280, 8);
    ASSERT_NE(background, "");
    std::string strip;
    EXPECT_TRUE(testsupport::WaitFor(
        [&]
        {
            strip = sDisplay->RegionColour(sDisplay->FindWindow("Auto Update"), 10, 78, 280, 18);
            return !strip.empty() && strip != background;
        },
        std::chrono::seconds(30)))
        << "the strip below the buttons stayed " << strip;
    Screenshot("window-install-failed-reason.png");

    ASSERT_EQ(ClickQuit(), "") << updater->Out();
    ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();
    EXPECT_EQ(updater->ExitStatus(), 2);
}

// UPDATER_LOG_LEVEL chooses the least level printed, for every subsystem;
// UPDATER_LOG_FILE gets the same lines, appended, in a file of the user's
// own that is never reached through a symbolic link. Either, when it cannot
// be used, is named once on standard error and the run goes on.
struct LogCase
{
    const char* name;
    const char* level; // empty: not set
    enum File
    {
        kNoFile,
        kNewFile,
        kSymlink
    } file;
    bool info;
    bool debug;
    const char* err; // a piece of standard error, or empty for none at all
};

void PrintTo(const LogCase& c, std::ostream* os)
{
    *os << c.name;
}

class UpdaterLogTest : public UpdaterWindowTest, public ::testing::WithParamInterface<LogCase>
{
};

// The log lines of an output, in order.
std::string LogLines(const std::string& out)
{
    std::string lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "[LOG] ") == 0)
            lines += line + "\n";
    return lines;
}

TEST_P(UpdaterLogTest, PrintsTheChosenLevelsAndCopiesThemToTheFile)
{
    const LogCase& c = GetParam();
    std::vector<std::string> env;
    if (c.level[0] != '\0')
        env.push_back(std::string("UPDATER_LOG_LEVEL=") + c.level);
    const fs::path file = mHome.Path() / "updater.log";
    const fs::path target = mHome.Path() / "elsewhere.txt";
    if (c.file != LogCase::kNoFile)
        env.push_back("UPDATER_LOG_FILE=" + file.string());
    if (c.file == LogCase::kSymlink)
    {
        testsupport::WriteFile(target, "keep\n");
        fs::create_symlink(target, file);
    }
    auto updater = StartUpdater(StandardArgs(testsupport::FreePort()), env);
    ASSERT_TRUE(updater->Wait(kProcessTimeout)) << updater->Out();

    // The run is the same as without the settings: the server is not there.
    EXPECT_EQ(updater->ExitStatus(), 1) << updater->Out();
    EXPECT_NE(updater->Out().find(" Could not connect to resources server.\n"), std::string::npos);
    EXPECT_EQ(updater->Out().find("|  Initialize UpdateManager\n") != std::string::npos, c.info)
        << updater->Out();
    EXPECT_EQ(updater->Out().find("| info   | ") != std::string::npos, c.info) << updater->Out();
    EXPECT_EQ(updater->Out().find("| debug  | ") != std::string::npos, c.debug) << updater->Out();
    if (c.err[0] == '\0')
        EXPECT_EQ(updater->Err(), "");
    else
    {
        EXPECT_EQ(Count(updater->Err(), c.err), 1u) << updater->Err();
        EXPECT_EQ(Count(updater->Err(), "\n"), 1u) << updater->Err();
    }

    if (c.file == LogCase::kNewFile)
    {
        struct stat info
        {
        };
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        const std::string lines = LogLines(updater->Out());
        EXPECT_NE(lines, "");
        EXPECT_EQ(testsupport::ReadFile(file), lines);
    }
    if (c.file == LogCase::kSymlink)
    {
        EXPECT_EQ(testsupport::ReadFile(target), "keep\n");
        EXPECT_TRUE(fs::is_symlink(file));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UpdaterLogTest,
    ::testing::Values(LogCase{"unset", "", LogCase::kNoFile, false, false, ""},
                      LogCase{"infoToAFile", "info", LogCase::kNewFile, true, false, ""},
                      LogCase{"debug", "debug", LogCase::kNoFile, true, true, ""},
                      LogCase{"warningToAFile", "warning", LogCase::kNewFile, false, false, ""},
                      LogCase{
                          "unknownLevel", "verbose", LogCase::kNoFile, false, false,
                          "updater: UPDATER_LOG_LEVEL=verbose is not one of debug, info, notice, warning; "
                          "keeping warning\n"},
                      LogCase{"fileIsASymlink", "info", LogCase::kSymlink, true, false,
                              "(it is a symbolic link); logging to standard output only\n"}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

} // namespace
