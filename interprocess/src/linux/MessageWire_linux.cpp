/*
 * Turns a MessageDictionary into a length-prefixed byte frame and back, and moves whole frames
 * over a stream socket. The dictionary keeps typed entries in first-set order, with each key held
 * once. EncodeBody writes those entries in order, and Encode puts the body's length in front. On
 * the reading side, ReadMessage reads the 4-byte header and then the body under one shared
 * deadline, and hands the body to DecodeBody. DecodeBody fills the caller's dictionary only when
 * the whole body is valid.
 */
#include "interprocess/src/linux/MessageWire_linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

namespace Norvale
{
namespace IPC
{

void MessageDictionary::SetString(const std::string& key, const std::string& value)
{
    Set(Type::String, key, value);
}

void MessageDictionary::SetData(const std::string& key, const std::string& value)
{
    Set(Type::Data, key, value);
}

const std::string* MessageDictionary::GetString(const std::string& key) const
{
    return Get(Type::String, key);
}

const std::string* MessageDictionary::GetData(const std::string& key) const
{
    return Get(Type::Data, key);
}

void MessageDictionary::Set(Type type, const std::string& key, const std::string& value)
{
    for (Entry& entry : mEntries)
    {
        // Replacing in place keeps the key's first position, and it can change the entry's type.
        // This is what keeps keys unique and makes Entries() follow first-insertion order.
        if (entry.key == key)
        {
            entry.type = type;
            entry.value = value;
            return;
        }
    }
    mEntries.push_back(Entry{type, key, value});
}

const std::string* MessageDictionary::Get(Type type, const std::string& key) const
{
    for (const Entry& entry : mEntries)
    {
        if (entry.key == key)
            return entry.type == type ? &entry.value : nullptr;
    }
    return nullptr;
}

namespace Wire
{

namespace
{

void PutLength(std::string& out, std::size_t length)
{
    // Writes the low 32 bits big-endian: a length of 258 becomes the bytes 00 00 01 02.
    const auto value = static_cast<std::uint32_t>(length);
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

std::uint32_t GetLength(const char* bytes)
{
    // Reading through unsigned char keeps a byte such as 0x80 from sign-extending. The bytes 00 00
    // 01 02 give 258.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
}

// Reads a length-prefixed piece of the body at `offset`; false past the end.
bool TakePiece(const std::string& body, std::size_t& offset, std::string& piece)
{
    // Compares against the remaining size instead of computing offset + length, so a huge length
    // cannot wrap around. This needs offset <= body.size(), which DecodeBody keeps. On failure,
    // offset may already have moved, but the caller discards everything anyway.
    if (body.size() - offset < 4)
        return false;
    const std::uint32_t length = GetLength(body.data() + offset);
    offset += 4;
    if (body.size() - offset < length)
        return false;
    piece.assign(body, offset, length);
    offset += length;
    return true;
}

using Clock = std::chrono::steady_clock;

// Reads exactly `size` bytes. Returns Message when they all came.
ReadStatus ReadExactly(int fd, char* data, std::size_t size, bool hasDeadline, Clock::time_point deadline)
{
    std::size_t done = 0;
    while (done < size)
    {
        // Each poll waits only for the time still left before the caller's fixed deadline, and
        // polling before recv keeps recv from blocking past it. Without a deadline, recv simply
        // blocks.
        if (hasDeadline)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // Less than one whole millisecond left is counted as timed out.
            if (left <= 0)
                return ReadStatus::TimedOut;
            pollfd waiting{fd, POLLIN, 0};
            const int ready = poll(&waiting, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return ReadStatus::Closed;
            if (ready == 0)
                return ReadStatus::TimedOut;
        }
        const ssize_t got = recv(fd, data + done, size - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // A return of 0 is the peer's orderly shutdown; any error other than EINTR is also
        // reported as Closed.
        if (got <= 0)
            return ReadStatus::Closed;
        done += static_cast<std::size_t>(got);
    }
    return ReadStatus::Message;
}

} // namespace

std::string EncodeBody(const MessageDictionary& message)
{
    std::string body;
    for (const MessageDictionary::Entry& entry : message.Entries())
    {
        // Each entry is type byte, key length, key, value length, value. For example,
        // SetString("a", "xy") encodes as 's', 00 00 00 01, 'a', 00 00 00 02, 'x', 'y', which is
        // 12 bytes; Encode makes that a 16-byte frame.
        body.push_back(static_cast<char>(entry.type));
        PutLength(body, entry.key.size());
        body += entry.key;
        PutLength(body, entry.value.size());
        body += entry.value;
    }
    return body;
}

std::string Encode(const MessageDictionary& message)
{
    const std::string body = EncodeBody(message);
    std::string frame;
    frame.reserve(body.size() + 4);
    PutLength(frame, body.size());
    frame += body;
    return frame;
}

bool DecodeBody(const std::string& body, MessageDictionary& message)
{
    // Decoding into a local dictionary leaves the caller's message untouched on any failure. An
    // empty body succeeds and gives an empty message.
    MessageDictionary decoded;
    std::set<std::string> keys;
    std::size_t offset = 0;
    while (offset < body.size())
    {
        // The loop condition guarantees this byte exists, and it leaves offset <= body.size() for
        // TakePiece.
        const char type = body[offset++];
        std::string key;
        std::string value;
        if (!TakePiece(body, offset, key) || !TakePiece(body, offset, value))
            return false;
        // A repeated key would let two readers of one message see different values.
        if (!keys.insert(key).second)
            return false;
        if (type == static_cast<char>(MessageDictionary::Type::String))
        {
            if (value.find('\0') != std::string::npos)
                return false;
            decoded.SetString(key, value);
        }
        else if (type == static_cast<char>(MessageDictionary::Type::Data))
            decoded.SetData(key, value);
        else
            return false;
    }
    message = std::move(decoded);
    return true;
}

ReadStatus ReadMessage(int fd, MessageDictionary& message, std::uint32_t maxSize, int timeoutMs)
{
    const bool hasDeadline = timeoutMs >= 0;
    // One deadline covers the header and the body together, so a sender cannot get a fresh limit
    // between them. With a negative timeoutMs the deadline is never consulted.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(hasDeadline ? timeoutMs : 0);
    char header[4];
    ReadStatus status = ReadExactly(fd, header, sizeof(header), hasDeadline, deadline);
    if (status != ReadStatus::Message)
        return status;
    const std::uint32_t length = GetLength(header);
    // Checked before the body is allocated, so a header alone cannot force a large allocation. A
    // length of 0 reads nothing and decodes to an empty message.
    if (length > maxSize)
        return ReadStatus::Malformed;
    std::string body(length, '\0');
    status = ReadExactly(fd, body.data(), body.size(), hasDeadline, deadline);
    if (status != ReadStatus::Message)
        return status;
    return DecodeBody(body, message) ? ReadStatus::Message : ReadStatus::Malformed;
}

bool WriteMessage(int fd, const MessageDictionary& message)
{
    const std::string frame = Encode(message);
    std::size_t done = 0;
    while (done < frame.size())
    {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Partial sends
        // loop until the whole frame is out, and a return of 0 is treated as a broken connection.
        const ssize_t sent = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

} // namespace Wire
} // namespace IPC
} // namespace Norvale
