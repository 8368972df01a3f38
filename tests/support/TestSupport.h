#pragma once

#include "basictools/platform/Platform.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport
{

// A fresh folder under the system's temporary folder (or under `parent`),
// removed with everything in it when the object goes.
class TempDir
{
public:
    TempDir();
    explicit TempDir(const boost::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& Path() const { return mPath; }
    boost::filesystem::path operator/(const std::string& name) const { return mPath / name; }

private:
    boost::filesystem::path mPath;
};

// A folder for TempDirs that only root or this user can write to, and every
// folder above it too, unlike the system's temporary folder, which anybody may
// write to: /run for root, otherwise the user's runtime folder
// (XDG_RUNTIME_DIR) or else the build folder. For what must not lie under a
// folder open to all, such as the privileged helper's socket folder.
boost::filesystem::path ClosedTempParent();

// Sets and removes environment variables for as long as it lives, and puts
// each one it touched back as it found it when it goes. Test thread only,
// while no other thread reads the environment.
//
//   testsupport::ScopedEnvironment env;
//   env.Set("http_proxy", proxy.Url());
//   env.Unset("no_proxy");
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void Set(const std::string& name, const std::string& value);
    void Unset(const std::string& name);

private:
    void Save(const std::string& name);

    std::map<std::string, std::optional<std::string>> mSaved; // as found; nullopt: not set
};

// Saves the platform facts when made and puts them back when it goes, so that
// a test can change them freely meanwhile. Test thread only.
//
//   testsupport::ScopedPlatformFacts facts;
//   facts.Change([&](Norvale::Platform::Facts& f) { f.opener = "/bin/true"; });
class ScopedPlatformFacts
{
public:
    ScopedPlatformFacts();
    ~ScopedPlatformFacts();
    ScopedPlatformFacts(const ScopedPlatformFacts&) = delete;
    ScopedPlatformFacts& operator=(const ScopedPlatformFacts&) = delete;

    // Replaces the facts in force by a copy of them that `change` edits.
    void Change(const std::function<void(Norvale::Platform::Facts&)>& change);
    // Puts the saved facts back now (the end of the scope does it again).
    void Restore();

private:
    Norvale::Platform::Facts mSaved;
};

// A tmpfs of `size` (as mount's "size=" takes it, e.g. "64m") mounted at a
// folder (made when missing) for as long as the object lives: a small disk
// that fills up without filling the machine's. Needs root.
class ScopedTmpfs
{
public:
    ScopedTmpfs(const boost::filesystem::path& folder, const std::string& size);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    // Empty when it is mounted; otherwise why not (for SKIP_FOR_WANT_OF).
    const std::string& Problem() const { return mProblem; }

private:
    boost::filesystem::path mFolder;
    std::string mProblem;
};

// Redirects the process's standard output (file descriptor 1, so both
// std::cout and stdio) into a file until Stop(), which returns what was written.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string Stop();

private:
    int mSavedFd = -1;
    std::string mFile;
};

struct ProcessResult
{
    int exitStatus = -1; // the exit status, or -1 when the process did not exit normally
    int signal = 0;      // the signal that ended it, if any
    bool timedOut = false;
    std::string out;
    std::string err;
};

// This process's environment with "NAME=value" entries set and plain "NAME"
// entries removed.
std::vector<std::string> Environment(const std::vector<std::string>& extraEnv);

// Runs a program (no shell) with extra "NAME=value" environment entries (a
// plain "NAME" removes the variable) as a ChildProcess and waits for it,
// killing it after the time-out.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                         std::chrono::seconds timeout = std::chrono::seconds(120));

// RunProcess with `input` on the program's standard input (for tools that
// read a password there when it is not a terminal).
ProcessResult RunProcessWithInput(const std::vector<std::string>& argv, const std::string& input,
                                  const std::vector<std::string>& extraEnv = {},
                                  std::chrono::seconds timeout = std::chrono::seconds(120));

// Waits until the condition holds or the time-out passes; returns the last answer.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// The folder of the running test program (<build>/bin).
boost::filesystem::path BinaryDir();

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const boost::filesystem::path& path);

// A path as the log engine writes it: in double quotes, with '"' and '&'
// escaped as boost::filesystem writes them.
std::string LoggedPath(const boost::filesystem::path& path);
// Writes a whole file, replacing it.
void WriteFile(const boost::filesystem::path& path, const std::string& content);

// Deterministic pseudo-random bytes (an installer's stand-in content).
std::string PatternBytes(std::size_t size, unsigned seed = 1);

// `size` bytes (at least 96) that are a disk image by their header, a squashfs
// 4.0 superblock (gzip, 128 KiB blocks, as long as the bytes), followed by
// pattern bytes: no file system that mounts, so that a manual install hands
// the image itself to the user's installer application.
std::string UnmountableDiskImage(std::size_t size);

// The MD5 of a text, in lowercase hexadecimal.
std::string Md5Hex(const std::string& content);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Whether something accepts TCP connections on 127.0.0.1 at this port now.
bool Accepts(int port);

} // namespace testsupport
