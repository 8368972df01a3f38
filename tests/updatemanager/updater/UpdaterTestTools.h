#pragma once

// Helpers of the updater's window tests: a private X display (Xvfb with
// openbox, for a real title bar) on a display number of its own. Test thread
// only.

#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>
#include <vector>

namespace updatertest
{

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
    // Moves the pointer to a point of a window's inside, as Click does.
    std::string MoveTo(const std::string& window, int x, int y) const;
    // The mean colour of a rectangle of a window's inside as "#RRGGBB", or
    // empty when it cannot be read.
    std::string RegionColour(const std::string& window, int x, int y, int width, int height) const;
    // The window's _NET_WM_STATE atoms as xprop prints them (the window
    // manager keeps them), or empty when the window cannot be asked.
    std::string WindowState(const std::string& window) const;
    // Saves the whole screen as a PNG file.
    bool Screenshot(const std::string& pngFile) const;

private:
    int mNumber = -1;
    // Members go in reverse order: the window manager before its display.
    std::unique_ptr<testsupport::ChildProcess> mXvfb;
    std::unique_ptr<testsupport::ChildProcess> mWindowManager;
    std::string mProblem;
};

// A record of the installed state for a product of its own (so that no other
// window test reads it) in the platform's state folder, for as long as it
// lives; a folder made for it goes again. Needs root.
class ScopedInstalledRecord
{
public:
    ScopedInstalledRecord(const std::string& sku, const std::string& version);
    ~ScopedInstalledRecord();
    ScopedInstalledRecord(const ScopedInstalledRecord&) = delete;
    ScopedInstalledRecord& operator=(const ScopedInstalledRecord&) = delete;

    // Empty when the record is in place; otherwise why not.
    const std::string& Problem() const { return mProblem; }

private:
    boost::filesystem::path mDir;
    boost::filesystem::path mFile;
    std::vector<boost::filesystem::path> mMadeFolders; // deepest first
    std::string mProblem;
};

// The vendor's public key in the updater's key folder as SKU.pub for as long
// as the object lives; a key that was there is put back, and the folders made
// for it are removed again. Needs root.
class ScopedReleaseKey
{
public:
    ScopedReleaseKey(const boost::filesystem::path& publicKey, const std::string& sku);
    ~ScopedReleaseKey();
    ScopedReleaseKey(const ScopedReleaseKey&) = delete;
    ScopedReleaseKey& operator=(const ScopedReleaseKey&) = delete;

    // Empty when the key is in place; otherwise why not.
    const std::string& Problem() const { return mProblem; }

private:
    boost::filesystem::path mInstalled;
    boost::filesystem::path mSaved;
    std::vector<boost::filesystem::path> mMadeFolders; // deepest first
    std::string mProblem;
};

// Tools that the window tests need, by absolute path.
extern const char* const kXdotool;
extern const char* const kXprop;

} // namespace updatertest
