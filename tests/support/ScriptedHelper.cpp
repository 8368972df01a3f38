/*
 * Serves a Unix socket on a background thread, answering each connection with at most one message:
 * it reads one request, records its text under the mutex, asks the Answer callback with the
 * request's 1-based number, writes the reply if there is one, and closes. The thread starts only
 * once the socket listens, and the destructor stops it by flag and joins it before closing the
 * socket.
 */
#include "tests/support/ScriptedHelper.h"

#include "interprocess/src/IPCClient.h"
#include "interprocess/src/linux/MessageWire_linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testsupport
{

namespace IPC = Norvale::IPC;

ScriptedHelper::ScriptedHelper(const std::string& socketPath, Answer answer) : mAnswer(std::move(answer))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path was zeroed, and copying at most its size less one keeps it terminated; a longer
    // path is cut off.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    mFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(mFd, 8) != 0)
    {
        // Throwing before the thread starts leaves nothing to join.
        close(mFd);
        throw std::runtime_error("cannot listen on " + socketPath);
    }
    mThread = std::thread([this] { Serve(); });
}

// Every request gets the same reply.
ScriptedHelper::ScriptedHelper(const std::string& socketPath, const std::string& reply)
    : ScriptedHelper(socketPath,
                     [reply](int, const std::string&) { return std::optional<std::string>(reply); })
{
}

ScriptedHelper::~ScriptedHelper()
{
    mStop.store(true);
    mThread.join();
    close(mFd);
}

std::vector<std::string> ScriptedHelper::Requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

void ScriptedHelper::Serve()
{
    while (!mStop.load())
    {
        pollfd ready{mFd, POLLIN, 0};
        // The 50 ms poll lets the loop see mStop at least that often while no client comes.
        if (poll(&ready, 1, 50) <= 0)
            continue;
        const int connection = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        IPC::MessageDictionary request;
        if (IPC::Wire::ReadMessage(connection, request, IPC::Wire::kMaxMessageSize, 10000) ==
            IPC::Wire::ReadStatus::Message)
        {
            const std::string* message = request.GetData(IPC::kPropertyMessage);
            int number = 0;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mRequests.push_back(message != nullptr ? *message : "<no message>");
                // The count after the push is the request's number, so the first is 1; mAnswer
                // runs outside the lock, so Requests stays callable meanwhile.
                number = static_cast<int>(mRequests.size());
            }
            const std::optional<std::string> answer = mAnswer(number, message != nullptr ? *message : "");
            // With no answer the connection is closed without a reply.
            if (answer)
            {
                IPC::MessageDictionary reply;
                reply.SetData(IPC::kPropertyMessage, *answer);
                IPC::Wire::WriteMessage(connection, reply);
            }
        }
        close(connection);
    }
}

} // namespace testsupport
