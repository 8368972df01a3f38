#include "interprocess/src/IPCErrorCode.h"

#include <utility>

namespace Norvale
{
namespace IPC
{

const char* const IPCErrorCodeMessages[7] = {
    "No error.",
    "Unknown error.",
    "Connection to server process failed. ",
    "Timeout while waiting for a reply.",
    "Another operation is in progress.",
    "Tried to receive a reply but not message was sent.",
    "The received message is malformed.",
};

const IPCErrorCode IPCErrorCode::ok(NoError);

IPCErrorCode::IPCErrorCode(IPCErrorCodeEnum code, std::string message)
    : mCode(code), mMessage(std::move(message))
{
}

IPCErrorCode::~IPCErrorCode() = default;

IPCErrorCode::operator bool() const
{
    return mCode != NoError;
}

bool IPCErrorCode::operator==(const IPCErrorCode& other) const
{
    return mCode == other.mCode;
}

IPCErrorCodeEnum IPCErrorCode::GetValue() const
{
    return mCode;
}

std::string IPCErrorCode::GetErrorMessage() const
{
    return GetErrorMessage(mCode) + mMessage;
}

std::string IPCErrorCode::GetErrorMessage(IPCErrorCodeEnum code)
{
    // "No error." stays in the table but is never part of a message: a success
    // reads as its detail text alone.
    const auto value = static_cast<std::int32_t>(code);
    if (value < 1 || value > 6)
        return std::string();
    return IPCErrorCodeMessages[value];
}

} // namespace IPC
} // namespace Norvale
