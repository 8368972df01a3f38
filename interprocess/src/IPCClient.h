#pragma once

// Client of a named local service (on Linux a Unix stream socket, on macOS an
// XPC mach service): requests tagged with the client's name, replies awaited
// with an optional time-out. One caller thread at a time, except for Cancel()
// (any thread); the connection's own reader thread fulfils the pending reply.
//
// Socket folder: the service "com.Norvale.<server>" listens on
// "<folder>/com.Norvale.<server>.sock", where the folder is
// Platform::Get().privilegedSocketDir for a privileged service and
// Platform::Get().userSocketDir otherwise. Tests point both at their own folder
// with Norvale::Platform::Set() before they connect; the folder is read at every
// (re)connection.

#include "interprocess/src/IMessageClient.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace Norvale
{
namespace IPC
{

// Prefix of every service name.
inline constexpr const char kMacDomainName[] = "com.Norvale.";
// Message keys: the sender's name, and the payload.
inline constexpr const char kPropertySource[] = "source";
inline constexpr const char kPropertyMessage[] = "message";

class MessageDictionary;

// The request layout: "source" (string) = source, "message" (data) = message.
// A source holding a zero byte is cut there (names are zero-terminated texts).
std::unique_ptr<MessageDictionary> CreateMessage(const std::string& source, const std::string& message);

// Where the service of that server name listens (see the socket folder above).
std::string ServiceSocketPath(const std::string& serverName, bool privileged);

// The socket of the service of that server name in a given folder; the one
// place that spells "<folder>/com.Norvale.<server>.sock", for the clients and
// for the service itself.
std::string ServiceSocketPathIn(const std::string& folder, const std::string& serverName);

class IPCClient : public IMessageClient
{
public:
    // replyTimeout in milliseconds, 0 for no limit. A privileged service must
    // be run by root: a server of any other user counts as no service.
    IPCClient(std::string clientName, std::string serverName, std::uint32_t replyTimeout, bool privileged,
              bool connectNow);
    ~IPCClient() override;

    IPCErrorCode Send(const std::string& message, bool reconnect) override;
    IPCErrorCode AsyncSendWithReply(const std::string& message, bool reconnect) override;
    IPCErrorCode ReceiveReply(std::string& reply) override;
    std::pair<IPCErrorCode, bool> ReconnectIfNeeded() override;
    IPCErrorCode ForceReconnect() override;

    // Whether the last request sent was written whole to the service: it may
    // have been carried out even when no reply came. False when the
    // connection could not be opened or the request could not be written, so
    // that sending it again cannot make it happen twice.
    bool LastRequestDelivered() const;

    // Any thread, for good: the outstanding request fails at once (its
    // ReceiveReply returns ConnectionFailed) and every later one fails the same
    // way without reaching the service. For an owner that shuts down while
    // another thread waits for a reply.
    void Cancel();

    struct Implementation;

private:
    std::unique_ptr<Implementation> mImpl;
};

} // namespace IPC
} // namespace Norvale
