/*
 * Checks the Linux wire codec: how CreateMessage builds a request dictionary, how a dictionary is
 * encoded as a body and as a length-prefixed frame, strict decoding of bodies, and reading framed
 * messages from a socket with a size limit and a time-out. The expected bytes come from the
 * wiretest helpers Entry, Be32 and Frame, so a change to the layout has to be made there too.
 * Bodies carry zero bytes throughout, to show that data values survive them.
 */
#include "interprocess/src/linux/MessageWire_linux.h"

#include "interprocess/src/IPCClient.h"
#include "tests/interprocess/WireServer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace Norvale::IPC;
using wiretest::Be32;
using wiretest::Entry;

TEST(MessageWireTest, RequestBytesAreTheDocumentedLayout)
{
    const std::string message("run\0this", 8);
    // CreateMessage stores the source as a string entry and the message as a data entry.
    const std::unique_ptr<MessageDictionary> request = CreateMessage("updater", message);
    const std::string body = Entry('s', "source", "updater") + Entry('d', "message", message);
    EXPECT_EQ(Wire::EncodeBody(*request), body);
    // A frame is the body length as 4 big-endian bytes, followed by the body.
    EXPECT_EQ(Wire::Encode(*request), Be32(static_cast<std::uint32_t>(body.size())) + body);

    // A name is a zero-terminated text: a zero byte ends it.
    const std::unique_ptr<MessageDictionary> cut = CreateMessage(std::string("up\0dater", 8), "m");
    // Guards the dereference on the next line.
    ASSERT_NE(cut->GetString(kPropertySource), nullptr);
    EXPECT_EQ(*cut->GetString(kPropertySource), "up");
}

TEST(MessageWireTest, DecodeAcceptsWellFormedBodies)
{
    MessageDictionary empty;
    // An empty body is valid and decodes to a dictionary with no entries.
    ASSERT_TRUE(Wire::DecodeBody("", empty));
    EXPECT_TRUE(empty.Entries().empty());

    const std::string data("o\0k", 3);
    MessageDictionary decoded;
    // Empty keys and empty values are accepted.
    ASSERT_TRUE(Wire::DecodeBody(Entry('s', "a", "text") + Entry('d', "message", data) + Entry('d', "", ""),
                                 decoded));
    ASSERT_EQ(decoded.Entries().size(), 3u);
    ASSERT_NE(decoded.GetData("message"), nullptr);
    EXPECT_EQ(*decoded.GetData("message"), data);
    // An entry of another type counts as absent.
    EXPECT_EQ(decoded.GetData("a"), nullptr);
    EXPECT_EQ(decoded.GetString("message"), nullptr);
}

TEST(MessageWireTest, DecodeRefusesMalformedBodies)
{
    const std::string good = Entry('d', "message", "ok");
    const struct
    {
        const char* name;
        std::string body;
    } cases[] = {
        {"unknown type", Entry('x', "message", "ok")},
        {"type byte alone", "d"},
        {"key length cut", std::string("d\0\0", 3)},
        {"key past the end", "d" + Be32(100) + "message"},
        {"value length missing", "d" + Be32(7) + "message"},
        {"value past the end", "d" + Be32(7) + "message" + Be32(3) + "ok"},
        {"trailing byte", good + "d"},
        {"repeated key", good + Entry('d', "message", "other")},
        {"string with a zero byte", Entry('s', "source", std::string("a\0b", 3))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MessageDictionary decoded;
        // A sentinel entry: after a failed decode it must still be present.
        decoded.SetData("kept", "yes");
        EXPECT_FALSE(Wire::DecodeBody(c.body, decoded));
        // The target is left as it was.
        ASSERT_NE(decoded.GetData("kept"), nullptr);
    }
}

TEST(MessageWireTest, ReadMessageOverASocket)
{
    struct Pair
    {
        int fds[2];
        // fds[1] is the writing end, fds[0] the reading end.
        Pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
        ~Pair()
        {
            close(fds[0]);
            // Hangup sets fds[1] to -1, so the same descriptor is not closed twice.
            if (fds[1] >= 0)
                close(fds[1]);
        }
        void Put(const std::string& bytes)
        {
            ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        }
        void Hangup()
        {
            close(fds[1]);
            fds[1] = -1;
        }
    };

    {
        Pair pair;
        MessageDictionary message;
        message.SetData("message", std::string("\0\0", 2));
        ASSERT_TRUE(Wire::WriteMessage(pair.fds[1], message));
        MessageDictionary read;
        ASSERT_EQ(Wire::ReadMessage(pair.fds[0], read), Wire::ReadStatus::Message);
        ASSERT_NE(read.GetData("message"), nullptr);
        EXPECT_EQ(*read.GetData("message"), std::string("\0\0", 2));
    }
    {
        SCOPED_TRACE("length over the limit is refused before anything is read");
        Pair pair;
        // The header announces 65 bytes against a limit of 64 and no body follows; waiting for
        // that body would block, so the length alone must be refused.
        pair.Put(Be32(65));
        MessageDictionary read;
        EXPECT_EQ(Wire::ReadMessage(pair.fds[0], read, 64), Wire::ReadStatus::Malformed);
    }
    {
        SCOPED_TRACE("undecodable body");
        Pair pair;
        pair.Put(wiretest::Frame(Entry('?', "k", "v")));
        MessageDictionary read;
        EXPECT_EQ(Wire::ReadMessage(pair.fds[0], read), Wire::ReadStatus::Malformed);
    }
    {
        SCOPED_TRACE("peer hangs up in the middle of a body");
        Pair pair;
        // The header promises 10 bytes, 3 arrive, then end of file: the read reports Closed, not
        // Malformed.
        pair.Put(Be32(10) + "abc");
        pair.Hangup();
        MessageDictionary read;
        EXPECT_EQ(Wire::ReadMessage(pair.fds[0], read), Wire::ReadStatus::Closed);
    }
    {
        SCOPED_TRACE("a message that never completes");
        Pair pair;
        // Only the header arrives while the writer stays open; the last argument, 50, is the
        // time-out that ends the wait as TimedOut.
        pair.Put(Be32(10));
        MessageDictionary read;
        EXPECT_EQ(Wire::ReadMessage(pair.fds[0], read, Wire::kMaxMessageSize, 50),
                  Wire::ReadStatus::TimedOut);
    }
}
