#pragma once

// Helpers of the updater's process and window tests: a child process that runs
// while the test watches it, and a private X display (Xvfb with openbox, for a
// real title bar) on a display number of its own. Test thread only.

#include "TestSupport.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace updatertest
{

// A program started with extra "NAME=value" entries in its environment (an
// entry without "=" removes the variable), its standard output and error
// going to files that can be read while it runs. Killed (with its process
// group) by the destructor if still running.
class ChildProcess
{
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return mPid > 0; }
    bool Running();
    // Waits for the end; false when it still runs after the time-out.
    bool Wait(std::chrono::milliseconds timeout);
    void Kill();
    // The exit status, or -1 while running or when ended by a signal.
    int ExitStatus() const { return mExitStatus; }
    int Signal() const { return mSignal; }
    std::string Out() const;
    std::string Err() const;

private:
    testsupport::TempDir mDir;
    pid_t mPid = -1;
    int mExitStatus = -1;
    int mSignal = 0;
};

// Xvfb on a free display number, with openbox managing its windows.
class XDisplay
{
public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Empty when the display is usable; otherwise what is missing.
    const std::string& Problem() const { return mProblem; }
    // "DISPLAY=:N", for a child's environment.
    std::string EnvEntry() const { return "DISPLAY=:" + std::to_string(mNumber); }

    // Runs an X tool (absolute path) on this display.
    testsupport::ProcessResult Run(const std::vector<std::string>& argv) const;
    // The id of the visible window with exactly this title, or empty.
    std::string FindWindow(const std::string& title) const;
    // A left click at a point given relative to a window's inside (negative
    // y lands in the title bar that the window manager draws above it).
    // Returns what went wrong, or an empty text.
    std::string Click(const std::string& window, int x, int y) const;
    // The window's _NET_WM_STATE atoms as xprop prints them (the window
    // manager keeps them), or empty when the window cannot be asked.
    std::string WindowState(const std::string& window) const;
    // Saves the whole screen as a PNG file.
    bool Screenshot(const std::string& pngFile) const;

private:
    int mNumber = -1;
    pid_t mXvfb = -1;
    pid_t mWindowManager = -1;
    std::string mProblem;
};

// Tools that the window tests need, by absolute path.
extern const char* const kXdotool;
extern const char* const kXprop;

} // namespace updatertest
