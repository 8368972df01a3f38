#pragma once

// The client end of a request/reply channel to a named local service: messages
// tagged with the client's name, one outstanding request at a time. Its
// operations are meant for one caller thread at a time and take no lock.

#include "interprocess/src/IPCErrorCode.h"

#include <string>
#include <utility>

namespace Norvale
{
namespace IPC
{

class IMessageClient
{
public:
    IMessageClient(std::string clientName, std::string serverName);
    virtual ~IMessageClient();

    IMessageClient(const IMessageClient&) = delete;
    IMessageClient& operator=(const IMessageClient&) = delete;

    // Later messages carry the new name as their source.
    virtual void SetClientName(const std::string& name);
    // One-way message; no reply expected.
    virtual IPCErrorCode Send(const std::string& message, bool reconnect) = 0;
    // Sends a request and arms its reply; does not wait.
    virtual IPCErrorCode AsyncSendWithReply(const std::string& message, bool reconnect) = 0;
    // Waits for the reply of the outstanding request.
    virtual IPCErrorCode ReceiveReply(std::string& reply) = 0;
    // (ok, false) when connected; otherwise (result of a reconnection, true).
    virtual std::pair<IPCErrorCode, bool> ReconnectIfNeeded() = 0;
    virtual IPCErrorCode ForceReconnect() = 0;

    // AsyncSendWithReply, then ReceiveReply.
    IPCErrorCode SyncSendWithReply(const std::string& message, std::string& reply, bool reconnect);

protected:
    std::string mClientName;
    std::string mServerName;
};

} // namespace IPC
} // namespace Norvale
