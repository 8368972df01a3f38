#pragma once

// What the tests of publish share: running it (also on a terminal), and
// reading back what it wrote. Test thread only.

#include "tests/support/TestSupport.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace publishtest
{

namespace fs = boost::filesystem;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using testsupport::RunProcess;

const std::string kLatest = "/api/resources/soft/DEMO/mac/latest";

inline std::vector<std::string> PublishCommand(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {(testsupport::BinaryDir() / "publish").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// `extraEnv` as for RunProcess ("NAME=value" sets, "NAME" removes).
inline ProcessResult Publish(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& extraEnv = {})
{
    return RunProcess(PublishCommand(arguments), extraEnv);
}

// An installer whose bytes are not all alike, large enough for several reads.
// MD5 by the system's md5sum, independent of the code under test.
inline std::string Md5Sum(const fs::path& file)
{
    const ProcessResult result = RunProcess({"/usr/bin/md5sum", file.string()});
    return result.exitStatus == 0 ? result.out.substr(0, 32) : std::string();
}

// Every file under a folder, relative to it, sorted.
inline std::vector<std::string> FilesUnder(const fs::path& root)
{
    std::vector<std::string> files;
    if (!fs::exists(root))
        return files;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        files.push_back(fs::relative(it->path(), root).string() + (fs::is_directory(it->path()) ? "/" : ""));
    std::sort(files.begin(), files.end());
    return files;
}

const char kPassword[] = "tr0ub4dor&3";

// The signature text that minisign reads back from a reply property.
inline std::string Property(const boost::property_tree::ptree& properties, const std::string& key)
{
    return properties.get<std::string>(key, "<none>");
}

struct TerminalRun
{
    int exitStatus = -1;
    std::string transcript; // everything the program wrote on its terminal
};

// Runs a program on a pseudo-terminal of its own (its controlling terminal,
// as a person's shell would give it), types `typed` once `prompt` appears and
// reads the terminal until the program ends.
inline TerminalRun RunOnTerminal(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& extraEnv, const std::string& prompt,
                                 const std::string& typed)
{
    const std::vector<std::string> environment = testsupport::Environment(extraEnv);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& entry : environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);

    TerminalRun run;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return run;
    if (pid == 0)
    {
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool typedIn = false;
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[512];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // EIO: the program closed its end of the terminal
        run.transcript.append(buffer, static_cast<std::size_t>(got));
        if (!typedIn && run.transcript.find(prompt) != std::string::npos)
        {
            typedIn = write(master, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
        }
    }
    close(master);
    int status = 0;
    if (std::chrono::steady_clock::now() >= deadline)
        kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        run.exitStatus = WEXITSTATUS(status);
    return run;
}

} // namespace publishtest
