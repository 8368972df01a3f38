/*
 * Keeps the client and server names for implementations and builds the blocking exchange from two
 * virtual steps: SyncSendWithReply sends, then waits for the reply only when sending reported no
 * error.
 */
#include "interprocess/src/IMessageClient.h"

namespace Norvale
{
namespace IPC
{

IMessageClient::IMessageClient(std::string clientName, std::string serverName)
    : mClientName(std::move(clientName)), mServerName(std::move(serverName))
{
}

IMessageClient::~IMessageClient() = default;

void IMessageClient::SetClientName(const std::string& name)
{
    mClientName = name;
}

IPCErrorCode IMessageClient::SyncSendWithReply(const std::string& message, std::string& reply, bool reconnect)
{
    IPCErrorCode result = AsyncSendWithReply(message, reconnect);
    if (result)
        return result;
    return ReceiveReply(reply);
}

} // namespace IPC
} // namespace Norvale
