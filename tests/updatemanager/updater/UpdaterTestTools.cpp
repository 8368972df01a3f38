/*
 * Starts a private X display and drives it through command-line X tools, and puts root-owned files
 * in place for the updater's window tests, removing them again on destruction. XDisplay's
 * constructor checks each tool, starts Xvfb, reads the display number it reports, then starts
 * openbox on that display and waits until xdotool can talk to it. Any failure is left as text in
 * mProblem rather than thrown. Every query goes through Run, which adds the DISPLAY entry.
 * ScopedInstalledRecord and ScopedReleaseKey note each folder they create, so their destructors
 * can remove those folders deepest first.
 */
#include "tests/updatemanager/updater/UpdaterTestTools.h"

#include "basictools/InstalledState.h"
#include "basictools/platform/Platform.h"

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace updatertest
{

const char* const kXdotool = "/usr/bin/xdotool";
const char* const kXprop = "/usr/bin/xprop";

XDisplay::XDisplay()
{
    for (const char* tool :
         {"/usr/bin/Xvfb", "/usr/bin/openbox", kXdotool, kXprop, "/usr/bin/xwd", "/usr/bin/convert"})
    {
        // The first tool that is not executable stops the constructor with mNumber still -1 and no
        // process started.
        if (access(tool, X_OK) != 0)
        {
            mProblem = std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
            return;
        }
    }

    // Xvfb picks a free display number itself and writes it to the given
    // descriptor: its standard output, which nothing else is written to.
    mXvfb = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"});
    std::string number;
    testsupport::WaitFor(
        [&]
        {
            number = mXvfb->Out();
            // Waiting ends once Xvfb has written a whole line or has exited; an exit without a
            // line is reported below with Xvfb's standard error.
            return number.find('\n') != std::string::npos || !mXvfb->Running();
        },
        std::chrono::seconds(30));
    if (number.find('\n') == std::string::npos)
    {
        mProblem = "Xvfb did not start: " + mXvfb->Err();
        return;
    }
    // atoi reads only the leading digits, so "37\n" gives display 37.
    mNumber = std::atoi(number.c_str());

    testsupport::ChildProcess::Options options;
    // openbox starts only after mNumber is set, because EnvEntry reads it.
    options.extraEnv = {EnvEntry()};
    mWindowManager =
        std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{"/usr/bin/openbox"}, options);
    // xdotool can tell the current desktop only once a window manager runs.
    if (!testsupport::WaitFor(
            [this] {
                return Run({kXdotool, "get_desktop"}).exitStatus == 0;
            },
            std::chrono::seconds(30)))
        mProblem = "openbox did not start on display :" + std::to_string(mNumber);
}

XDisplay::~XDisplay() = default;

testsupport::ProcessResult XDisplay::Run(const std::vector<std::string>& argv) const
{
    return testsupport::RunProcess(argv, {EnvEntry()}, std::chrono::seconds(60));
}

std::string XDisplay::FindWindow(const std::string& title) const
{
    const testsupport::ProcessResult found =
        Run({kXdotool, "search", "--onlyvisible", "--name", "^" + title + "$"});
    std::istringstream lines(found.out);
    std::string first;
    std::getline(lines, first);
    // When several windows match, only the first id is returned; a nonzero status gives empty even
    // if some output came.
    return found.exitStatus == 0 ? first : std::string();
}

std::string XDisplay::Click(const std::string& window, int x, int y) const
{
    // "--" so that a negative y is not read as an option.
    const std::vector<std::vector<std::string>> steps = {
        {kXdotool, "mousemove", "--window", window, "--", std::to_string(x), std::to_string(y)},
        {kXdotool, "click", "1"}};
    for (const std::vector<std::string>& step : steps)
    {
        const testsupport::ProcessResult result = Run(step);
        // The first failing step stops the loop, so there is no click after a failed move; step[1]
        // ("mousemove" or "click") names the failing step in the message.
        if (result.exitStatus != 0)
            return step[1] + " failed (" + std::to_string(result.exitStatus) + "): " + result.err +
                   result.out;
    }
    return std::string();
}

std::string XDisplay::MoveTo(const std::string& window, int x, int y) const
{
    const testsupport::ProcessResult result =
        Run({kXdotool, "mousemove", "--window", window, "--", std::to_string(x), std::to_string(y)});
    return result.exitStatus == 0 ? std::string() : "mousemove failed: " + result.err + result.out;
}

std::string XDisplay::RegionColour(const std::string& window, int x, int y, int width, int height) const
{
    // For example, width 130, height 26, x 160, y 50 gives "130x26+160+50".
    const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) +
                             "+" + std::to_string(y);
    // +repage drops the crop's offset before the region is scaled to one pixel, whose hex value is
    // printed after a '#'.
    const std::string command = "/usr/bin/xwd -id '" + window + "' -silent | /usr/bin/convert xwd:- -crop " +
                                crop + " +repage -scale '1x1!' -format '#%[hex:p{0,0}]' info:-";
    const testsupport::ProcessResult result = Run({"/bin/sh", "-c", command});
    return result.exitStatus == 0 ? result.out : std::string();
}

std::string XDisplay::WindowState(const std::string& window) const
{
    const testsupport::ProcessResult result = Run({kXprop, "-id", window, "_NET_WM_STATE"});
    return result.exitStatus == 0 ? result.out : std::string();
}

bool XDisplay::Screenshot(const std::string& pngFile) const
{
    const std::string command =
        "/usr/bin/xwd -root -silent | /usr/bin/convert xwd:- -trim +repage '" + pngFile + "'";
    return Run({"/bin/sh", "-c", command}).exitStatus == 0;
}

ScopedInstalledRecord::ScopedInstalledRecord(const std::string& sku, const std::string& version)
{
    namespace fs = boost::filesystem;
    mDir = Norvale::Platform::Get().stateDir;
    // Walks up from stateDir and collects each missing ancestor, deepest first; symlink_status
    // makes a dangling link count as existing.
    for (fs::path at = mDir; !at.empty() && !fs::exists(fs::symlink_status(at)); at = at.parent_path())
        mMadeFolders.push_back(at);
    fs::create_directories(mDir);
    for (const fs::path& folder : mMadeFolders)
        fs::permissions(folder, fs::perms(0755));
    Norvale::InstalledState::Record record;
    record.sku = sku;
    record.version = version;
    record.installedAt = 1765700000;
    mFile = Norvale::InstalledState::RecordFile(mDir, sku);
    // mFile is set before Write, so the destructor removes the record even when Write fails and
    // leaves its reason in mProblem.
    Norvale::InstalledState::Write(mDir, record, mProblem);
}

ScopedInstalledRecord::~ScopedInstalledRecord()
{
    boost::system::error_code error;
    // Error-code overloads keep the destructor from throwing; a folder that is not empty stays.
    boost::filesystem::remove(mFile, error);
    for (const boost::filesystem::path& folder : mMadeFolders)
        boost::filesystem::remove(folder, error);
}

namespace fs = boost::filesystem;

ScopedReleaseKey::ScopedReleaseKey(const fs::path& publicKey, const std::string& sku)
{
    const fs::path dir = Norvale::Platform::Get().releaseKeyDir;
    std::vector<fs::path> missing;
    for (fs::path at = dir; !at.empty() && !fs::exists(fs::symlink_status(at)); at = at.parent_path())
        missing.insert(missing.begin(), at);
    for (const fs::path& folder : missing)
    {
        // chmod follows mkdir because mkdir's mode is masked by the umask.
        if (mkdir(folder.c_str(), 0755) != 0 || chmod(folder.c_str(), 0755) != 0)
        {
            mProblem = "cannot make " + folder.string() + ": " + std::strerror(errno);
            return;
        }
        mMadeFolders.insert(mMadeFolders.begin(), folder);
    }
    mInstalled = dir / (sku + ".pub");
    // A key already there, even a symbolic link, is renamed aside so that the destructor can put
    // it back.
    if (fs::exists(fs::symlink_status(mInstalled)))
    {
        mSaved = mInstalled.string() + ".saved-by-test";
        fs::rename(mInstalled, mSaved);
    }
    fs::copy_file(publicKey, mInstalled);
    if (chown(mInstalled.c_str(), 0, 0) != 0 || chmod(mInstalled.c_str(), 0644) != 0)
        mProblem = "cannot make " + mInstalled.string() + " root's, mode 0644";
}

ScopedReleaseKey::~ScopedReleaseKey()
{
    boost::system::error_code error;
    if (!mInstalled.empty())
        fs::remove(mInstalled, error);
    if (!mSaved.empty())
        fs::rename(mSaved, mInstalled, error);
    for (const fs::path& folder : mMadeFolders)
        fs::remove(folder, error);
}

} // namespace updatertest
