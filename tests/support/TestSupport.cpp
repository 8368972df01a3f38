/*
 * Provides the general test helpers: temporary folders, scoped changes to the environment,
 * platform facts and standard output that are undone on destruction, a tmpfs mount, child
 * processes run with a time-out, file and text utilities, deterministic bytes, and checks on local
 * TCP ports. Each scoped class saves the state it changes when constructed or first used and
 * restores it in its destructor. Child processes all go through RunChild, which waits, then kills,
 * and only then collects status and output.
 */
#include "tests/support/TestSupport.h"

#include "basictools/digest/Md5.h"
#include "tests/support/ChildProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport
{

TempDir::TempDir() : TempDir(boost::filesystem::temp_directory_path()) {}

TempDir::TempDir(const boost::filesystem::path& parent)
{
    // boost replaces each '%' with a random hexadecimal digit, and create_directories throws if
    // the folder cannot be made.
    mPath = parent / boost::filesystem::unique_path("updater-test-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(mPath);
}

boost::filesystem::path ClosedTempParent()
{
    // Root always gets /run; any other user gets XDG_RUNTIME_DIR only when it is an absolute path,
    // and otherwise the folder above BinaryDir().
    if (geteuid() == 0)
        return "/run";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return runtime;
    return BinaryDir().parent_path();
}

TempDir::~TempDir()
{
    boost::system::error_code error;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    boost::filesystem::remove_all(mPath, error);
}

ScopedTmpfs::ScopedTmpfs(const boost::filesystem::path& folder, const std::string& size) : mFolder(folder)
{
    boost::filesystem::create_directories(folder);
    // The size is passed as a mount option, so "64m" becomes "size=64m"; mProblem is set only when
    // the mount fails.
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0)
        mProblem = "cannot mount a tmpfs at " + folder.string() + ": " + std::strerror(errno);
}

ScopedTmpfs::~ScopedTmpfs()
{
    // Only a successful mount is taken down; MNT_DETACH detaches it even when files on it are
    // still open.
    if (mProblem.empty())
        umount2(mFolder.c_str(), MNT_DETACH);
}

ScopedEnvironment::~ScopedEnvironment()
{
    for (const auto& saved : mSaved)
    {
        if (saved.second)
            setenv(saved.first.c_str(), saved.second->c_str(), 1);
        else
            unsetenv(saved.first.c_str());
    }
}

void ScopedEnvironment::Set(const std::string& name, const std::string& value)
{
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::Unset(const std::string& name)
{
    Save(name);
    unsetenv(name.c_str());
}

void ScopedEnvironment::Save(const std::string& name)
{
    // Only the first touch of a name is recorded. For example, if FOO was unset and then Set to
    // "a" and later to "b", the saved value stays nullopt, so the destructor unsets FOO.
    if (mSaved.count(name) != 0)
        return;
    const char* value = std::getenv(name.c_str());
    mSaved[name] = value == nullptr ? std::optional<std::string>() : std::optional<std::string>(value);
}

ScopedPlatformFacts::ScopedPlatformFacts() : mSaved(Norvale::Platform::Get()) {}

ScopedPlatformFacts::~ScopedPlatformFacts()
{
    Restore();
}

void ScopedPlatformFacts::Change(const std::function<void(Norvale::Platform::Facts&)>& change)
{
    // The copy starts from the facts now in force, not from the saved ones, so successive Change
    // calls build on each other.
    Norvale::Platform::Facts facts = Norvale::Platform::Get();
    change(facts);
    Norvale::Platform::Set(std::move(facts));
}

void ScopedPlatformFacts::Restore()
{
    Norvale::Platform::Set(mSaved);
}

StdoutCapture::StdoutCapture()
{
    // Output already buffered is flushed first, so that it goes to the real standard output rather
    // than into the capture file.
    std::cout.flush();
    std::fflush(stdout);
    char name[] = "/tmp/updater-capture-XXXXXX";
    // mkstemp replaces the XXXXXX in `name`, creates the file, and opens it.
    const int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("cannot create a capture file");
    mFile = name;
    mSavedFd = dup(STDOUT_FILENO);
    // After dup2, descriptor 1 refers to the file, so the descriptor from mkstemp is no longer
    // needed; mSavedFd keeps the original output.
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture()
{
    if (mSavedFd >= 0)
        Stop();
}

std::string StdoutCapture::Stop()
{
    if (mSavedFd < 0)
        return std::string();
    // The flush comes before the descriptor is switched back, so that buffered output still lands
    // in the file.
    std::cout.flush();
    std::fflush(stdout);
    dup2(mSavedFd, STDOUT_FILENO);
    close(mSavedFd);
    // Resetting to -1 makes later calls to Stop and the destructor do nothing; a second Stop
    // returns an empty string.
    mSavedFd = -1;
    std::string content = ReadFile(mFile);
    std::remove(mFile.c_str());
    return content;
}

std::vector<std::string> Environment(const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    for (const std::string& entry : extraEnv)
    {
        // "NAME=value" sets NAME; a plain "NAME" removes it.
        const std::string name = entry.substr(0, entry.find('=')) + "=";
        for (auto it = environment.begin(); it != environment.end();)
            it = it->compare(0, name.size(), name) == 0 ? environment.erase(it) : it + 1;
        if (entry.find('=') != std::string::npos)
            environment.push_back(entry);
    }
    return environment;
}

namespace
{

ProcessResult RunChild(const std::vector<std::string>& argv, const ChildProcess::Options& options,
                       std::chrono::seconds timeout)
{
    ChildProcess child(argv, options);
    ProcessResult result;
    // A child that never started is not counted as timed out; Kill is called whether or not the
    // wait succeeded, before the status and output are read.
    result.timedOut = child.Started() && !child.Wait(timeout);
    child.Kill();
    result.exitStatus = child.ExitStatus();
    result.signal = child.Signal();
    result.out = child.Out();
    result.err = child.Err();
    return result;
}

} // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                         std::chrono::seconds timeout)
{
    return RunChild(argv, ChildProcess::Options{extraEnv, {}, {}}, timeout);
}

ProcessResult RunProcessWithInput(const std::vector<std::string>& argv, const std::string& input,
                                  const std::vector<std::string>& extraEnv, std::chrono::seconds timeout)
{
    // The input is passed as a file, which stays in place until RunChild returns, because inputDir
    // is destroyed only after the return value is built.
    TempDir inputDir;
    const boost::filesystem::path inputFile = inputDir.Path() / "in";
    WriteFile(inputFile, input);
    return RunChild(argv, ChildProcess::Options{extraEnv, {}, inputFile}, timeout);
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        // Once the deadline has passed, the condition is checked one last time, so a condition
        // that became true during the final sleep still counts.
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

boost::filesystem::path BinaryDir()
{
    // On Linux, /proc/self/exe is a symbolic link to the running executable.
    return boost::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string LoggedPath(const boost::filesystem::path& path)
{
    std::ostringstream text;
    text << path;
    return text.str();
}

std::string ReadFile(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const boost::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string PatternBytes(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    unsigned value = seed;
    for (char& c : bytes)
    {
        // Unsigned arithmetic wraps around, so the sequence is fully determined by the seed; each
        // byte is the low 8 bits of value >> 16.
        value = value * 1103515245u + 12345u;
        c = static_cast<char>(value >> 16);
    }
    return bytes;
}

std::string UnmountableDiskImage(std::size_t size)
{
    std::string bytes = PatternBytes(size);
    // Writes `value` little-endian, low byte first: 0x0102 with width 2 becomes the bytes 0x02,
    // 0x01. at() throws std::out_of_range if `size` is too small for a field.
    const auto put = [&](std::size_t at, std::uint64_t value, std::size_t width)
    {
        for (std::size_t i = 0; i < width; ++i)
            bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    put(0, 0x73717368, 4); // "hsqs"
    put(12, 128 * 1024, 4);
    put(20, 1, 2);
    put(22, 17, 2);
    put(28, 4, 2);
    put(30, 0, 2);
    put(40, size, 8);
    return bytes;
}

std::string Md5Hex(const std::string& content)
{
    return Norvale::Md5::Of(content);
}

bool Accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Only a completed connect to the loopback port counts, and the socket is closed in either
    // case.
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname reads back the port it chose. The
    // socket is closed at once, so another process may take the port afterwards.
    address.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

} // namespace testsupport
