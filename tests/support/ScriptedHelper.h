#pragma once

// Stands where the privileged helper listens (a Unix socket in the helper's
// wire format) and answers each request as the test says, recording the
// "message" of every request. Serves on a thread of its own, joined by the
// destructor; construct and destroy it on the test thread.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport
{

class ScriptedHelper
{
public:
    // Given the request's number (from 1) and its message, the reply's
    // "message", or nothing to drop the connection without an answer.
    using Answer = std::function<std::optional<std::string>(int number, const std::string& message)>;

    ScriptedHelper(const std::string& socketPath, Answer answer);
    // Answers every request with the same text.
    ScriptedHelper(const std::string& socketPath, const std::string& reply);
    ~ScriptedHelper();
    ScriptedHelper(const ScriptedHelper&) = delete;
    ScriptedHelper& operator=(const ScriptedHelper&) = delete;

    // The messages received so far ("<no message>" for a request without one).
    std::vector<std::string> Requests() const;

private:
    void Serve();

    Answer mAnswer;
    int mFd = -1;
    std::atomic<bool> mStop{false};
    mutable std::mutex mMutex;
    std::vector<std::string> mRequests;
    std::thread mThread;
};

} // namespace testsupport
