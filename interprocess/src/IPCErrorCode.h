#pragma once

// The result of every operation of the interprocess client: a code from a fixed
// list and an optional detail text. It converts to true when it reports an
// error. A plain value: any thread may copy it; IPCErrorCode::ok is constant.

#include <cstdint>
#include <string>

namespace Norvale
{
namespace IPC
{

enum IPCErrorCodeEnum : std::int32_t
{
    NoError = 0,
    UnknownError = 1,
    ConnectionFailed = 2,
    ReplyTimeout = 3,
    OperationInProgress = 4,
    NoMessageSent = 5,
    MalformedMessage = 6
};

// The text of each code, indexed by its value.
extern const char* const IPCErrorCodeMessages[7];

class IPCErrorCode
{
public:
    IPCErrorCode(IPCErrorCodeEnum code, std::string message = std::string());
    virtual ~IPCErrorCode();

    IPCErrorCode(const IPCErrorCode&) = default;
    IPCErrorCode& operator=(const IPCErrorCode&) = default;

    // True when the value reports an error (any code but NoError).
    explicit operator bool() const;
    // Compares the codes only; the detail texts do not matter.
    bool operator==(const IPCErrorCode& other) const;
    bool operator!=(const IPCErrorCode& other) const { return !(*this == other); }

    IPCErrorCodeEnum GetValue() const;
    // The code's text followed directly by the detail text.
    std::string GetErrorMessage() const;
    // The code's text; empty for NoError and for values outside the list.
    static std::string GetErrorMessage(IPCErrorCodeEnum code);

    static const IPCErrorCode ok;

private:
    IPCErrorCodeEnum mCode;
    std::string mMessage;
};

} // namespace IPC
} // namespace Norvale
