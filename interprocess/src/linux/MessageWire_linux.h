#pragma once

// The messages of the Unix-socket channel and their bytes on the wire: a 4-byte
// big-endian length, then entries of a type byte ('s' string, 'd' data), a
// 4-byte big-endian key length, the key, a 4-byte big-endian value length and
// the value. Plain functions and values: any thread, one socket per caller.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Norvale
{
namespace IPC
{

// A message: string and data entries by key, in the order they were set.
class MessageDictionary
{
public:
    enum class Type : char
    {
        String = 's',
        Data = 'd'
    };

    struct Entry
    {
        Type type;
        std::string key;
        std::string value;
    };

    // Setting a key again replaces its entry in place.
    void SetString(const std::string& key, const std::string& value);
    void SetData(const std::string& key, const std::string& value);

    // The value of the key's entry when it has that type, else null.
    const std::string* GetString(const std::string& key) const;
    const std::string* GetData(const std::string& key) const;

    const std::vector<Entry>& Entries() const { return mEntries; }

private:
    void Set(Type type, const std::string& key, const std::string& value);
    const std::string* Get(Type type, const std::string& key) const;

    std::vector<Entry> mEntries;
};

namespace Wire
{

// Largest body a reader accepts: a peer cannot make us allocate more.
constexpr std::uint32_t kMaxMessageSize = 1u << 20;

// The body of a message (without its length).
std::string EncodeBody(const MessageDictionary& message);
// Length and body, ready to be written.
std::string Encode(const MessageDictionary& message);
// False for a body that is not a sequence of well-formed entries: an unknown
// type, a length past the end, a repeated key, or a string holding a zero byte.
bool DecodeBody(const std::string& body, MessageDictionary& message);

enum class ReadStatus
{
    Message,   // a whole, well-formed message was read
    Closed,    // the peer closed (or shut down) the connection, or it broke
    Malformed, // the length is too big, or the body cannot be decoded
    TimedOut   // the whole message did not arrive in time
};

// Reads one message from a stream socket. timeoutMs bounds the whole message
// (negative: no limit).
ReadStatus ReadMessage(int fd, MessageDictionary& message, std::uint32_t maxSize = kMaxMessageSize,
                       int timeoutMs = -1);
// Writes one message whole; false when the connection broke. Never raises SIGPIPE.
bool WriteMessage(int fd, const MessageDictionary& message);

} // namespace Wire
} // namespace IPC
} // namespace Norvale
