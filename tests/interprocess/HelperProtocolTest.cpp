// The protocol of the updater and its helper against the wire's bytes, written
// out here: a change to either end's texts fails these before it reaches a
// peer of the other.

#include "interprocess/src/HelperProtocol.h"

#include <gtest/gtest.h>

#include <string>

using namespace Norvale::IPC::HelperProtocol;
using namespace std::string_literals;

namespace
{

// The exact text, ending in a blank, that comes before the package path in an install command;
// cases append a path or other bytes to it.
const std::string kInstaller = "/usr/sbin/installer -verboseR -target / -pkg ";

// Gives each reply kind a word, so that EXPECT_STREQ shows readable kinds when a parse goes wrong;
// "?" covers a value outside the listed kinds.
const char* KindName(ReplyKind kind)
{
    switch (kind)
    {
    case ReplyKind::kOk:
        return "ok";
    case ReplyKind::kRefused:
        return "refused";
    case ReplyKind::kNotApplicable:
        return "not applicable";
    case ReplyKind::kFailed:
        return "failed";
    case ReplyKind::kUnknown:
        return "unknown";
    }
    return "?";
}

} // namespace

TEST(HelperProtocolTest, NamesAndRequestAreTheWiresBytes)
{
    EXPECT_STREQ(kServiceName, "UpdaterHelper");
    EXPECT_STREQ(kClientName, "updater");
    // InstallCommand appends the path after the fixed prefix without quoting it, and RunRequest
    // puts "run " in front of any command.
    EXPECT_EQ(InstallCommand("/Volumes/updatemanager-1/Product.pkg"),
              "/usr/sbin/installer -verboseR -target / -pkg /Volumes/updatemanager-1/Product.pkg");
    EXPECT_EQ(RunRequest(InstallCommand("/Volumes/updatemanager-1/Product.pkg")),
              "run /usr/sbin/installer -verboseR -target / -pkg /Volumes/updatemanager-1/Product.pkg");
    EXPECT_EQ(RunRequest("/bin/true"), "run /bin/true");
}

// The helper takes whatever a peer sends: only the exact command line gives
// a path, and the path comes out as it was sent, for the helper to check.
TEST(HelperProtocolTest, ParseInstallRequestTakesThePathOutOfTheRequestOnly)
{
    // Everything after the exact prefix is the path: in the case with a blank and a line end, "/a
    // b\nc.pkg -target /etc" comes back whole, not split into options.
    const struct
    {
        const char* name;
        std::string request;
        bool parsed;
        std::string path;
    } cases[] = {
        {"a package", "run " + kInstaller + "/Volumes/u-1/Product.pkg", true, "/Volumes/u-1/Product.pkg"},
        {"no path", "run " + kInstaller, true, ""},
        {"a relative path", "run " + kInstaller + "Product.pkg", true, "Product.pkg"},
        {"a path with blanks and a line end", "run " + kInstaller + "/a b\nc.pkg -target /etc", true,
         "/a b\nc.pkg -target /etc"},
        {"a path with a zero byte", "run " + kInstaller + "/a\0b.pkg"s, true, "/a\0b.pkg"s},
        {"empty", "", false, ""},
        {"the verb alone", "run", false, ""},
        {"the verb and its blank", "run ", false, ""},
        {"the installer without its options", "run /usr/sbin/installer /a.pkg", false, ""},
        {"no blank after -pkg", "run /usr/sbin/installer -verboseR -target / -pkg", false, ""},
        {"another target", "run /usr/sbin/installer -verboseR -target /tmp -pkg /a.pkg", false, ""},
        {"the options in another order", "run /usr/sbin/installer -target / -verboseR -pkg /a.pkg", false,
         ""},
        {"another program", "run /bin/sh -c /a.pkg", false, ""},
        {"the verb in capitals", "RUN " + kInstaller + "/a.pkg", false, ""},
        {"a blank first", " run " + kInstaller + "/a.pkg", false, ""},
        {"two blanks after the verb", "run  " + kInstaller + "/a.pkg", false, ""},
        {"the command line without the verb", kInstaller + "/a.pkg", false, ""},
        {"a zero byte after the verb", "run\0"s + kInstaller + "/a.pkg", false, ""},
        {"a zero byte in the command line", "run /usr/sbin/installer\0-verboseR -target / -pkg /a.pkg"s,
         false, ""},
        {"the command line cut short", "run /usr/sbin/installer -verboseR -tar", false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The preset "untouched" shows that a failed parse leaves the output argument as it was.
        std::string path = "untouched";
        EXPECT_EQ(ParseInstallRequest(c.request, path), c.parsed);
        EXPECT_EQ(path, c.parsed ? c.path : "untouched");
    }
}

TEST(HelperProtocolTest, ParseInstallRequestReadsWhatTheUpdaterSends)
{
    // The empty package is a round trip too: it parses, with an empty path, as in the "no path"
    // case above.
    for (const std::string package : {"/Volumes/updatemanager-12/Product_v1.2-3.pkg", "/p.pkg", ""})
    {
        SCOPED_TRACE(package);
        std::string path;
        ASSERT_TRUE(ParseInstallRequest(RunRequest(InstallCommand(package)), path));
        EXPECT_EQ(path, package);
    }
}

// An uninstall request from any peer: only the exact verb gives a name, and
// only a plain product name may name one. Hostile names come out as they
// were sent and are then not product names; nothing else is an uninstall.
TEST(HelperProtocolTest, ParseUninstallRequestTakesOnlyAPlainProductName)
{
    // A name of exactly kMaxProductNameBytes bytes is still a product name; the case with one more
    // byte still parses but fails IsProductName.
    const std::string longest(kMaxProductNameBytes, 'A');
    const struct
    {
        const char* name;
        std::string request;
        bool parsed;
        std::string sku;
        bool productName;
    } cases[] = {
        {"a product", "uninstall ACME", true, "ACME", true},
        {"dots, dashes and underscores", "uninstall Acme_Notes-2.x", true, "Acme_Notes-2.x", true},
        {"the longest name", "uninstall " + longest, true, longest, true},
        {"one byte too long", "uninstall " + longest + "A", true, longest + "A", false},
        {"no name", "uninstall ", true, "", false},
        {"a path", "uninstall ../state/ACME", true, "../state/ACME", false},
        {"an absolute path", "uninstall /etc/passwd", true, "/etc/passwd", false},
        {"dot dot", "uninstall ..", true, "..", false},
        {"a hidden name", "uninstall .ACME", true, ".ACME", false},
        {"a blank in the name", "uninstall AC ME", true, "AC ME", false},
        {"a blank after the name", "uninstall ACME ", true, "ACME ", false},
        {"two blanks after the verb", "uninstall  ACME", true, " ACME", false},
        {"a line end", "uninstall ACME\nuninstall B", true, "ACME\nuninstall B", false},
        {"a zero byte", "uninstall AC\0ME"s, true, "AC\0ME"s, false},
        {"a byte above ASCII", "uninstall AC\xc3\xa9ME", true, "AC\xc3\xa9ME", false},
        {"a glob", "uninstall *", true, "*", false},
        {"empty", "", false, "", false},
        {"the verb alone", "uninstall", false, "", false},
        {"the verb in capitals", "UNINSTALL ACME", false, "", false},
        {"a blank first", " uninstall ACME", false, "", false},
        {"a zero byte for the blank", "uninstall\0ACME"s, false, "", false},
        {"as a command to run", "run uninstall ACME", false, "", false},
        {"an install request", "run " + kInstaller + "/a.pkg", false, "", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string sku = "untouched";
        EXPECT_EQ(ParseUninstallRequest(c.request, sku), c.parsed);
        EXPECT_EQ(sku, c.parsed ? c.sku : "untouched");
        // IsProductName is also checked for cases that do not parse, where the expected name is
        // empty and must therefore be rejected.
        EXPECT_EQ(IsProductName(c.sku), c.productName);
        // Neither request passes for the other.
        std::string path;
        // For every parsed uninstall request the install parser must return false.
        EXPECT_FALSE(ParseInstallRequest(c.request, path) && c.parsed);
    }
    // UninstallRequest and ParseUninstallRequest must round-trip a plain name.
    EXPECT_EQ(UninstallRequest("ACME"), "uninstall ACME");
    std::string sku;
    ASSERT_TRUE(ParseUninstallRequest(UninstallRequest("Product"), sku));
    EXPECT_EQ(sku, "Product");
}

// The updater takes a reply apart the same way whoever sent it: a kind only
// for the exact words, anything else unknown.
TEST(HelperProtocolTest, ParseReplyTellsTheKindAndTheReason)
{
    // After "refused: ", the words "not applicable:" in lower case give kNotApplicable and drop at
    // most one following blank: "refused: not applicable:  two blanks" yields " two blanks". Every
    // other refusal keeps its whole detail, and kinds need the exact prefixes "ok", "refused: "
    // and "failed: ".
    const struct
    {
        std::string reply;
        ReplyKind kind;
        std::string detail;
    } cases[] = {
        {"ok", ReplyKind::kOk, ""},
        {"refused: busy", ReplyKind::kRefused, "busy"},
        {"refused: the package /a.pkg does not exist", ReplyKind::kRefused,
         "the package /a.pkg does not exist"},
        {"refused: ", ReplyKind::kRefused, ""},
        {"refused: failed: x", ReplyKind::kRefused, "failed: x"},
        {"refused: a\0b"s, ReplyKind::kRefused, "a\0b"s},
        {"refused: not applicable: opt/p/a.so changed", ReplyKind::kNotApplicable, "opt/p/a.so changed"},
        {"refused: not applicable:opt/p/a.so changed", ReplyKind::kNotApplicable, "opt/p/a.so changed"},
        {"refused: not applicable:  two blanks", ReplyKind::kNotApplicable, " two blanks"},
        {"refused: not applicable: ", ReplyKind::kNotApplicable, ""},
        {"refused: not applicable:", ReplyKind::kNotApplicable, ""},
        {"refused: not applicable", ReplyKind::kRefused, "not applicable"},
        {"refused: Not applicable: x", ReplyKind::kRefused, "Not applicable: x"},
        {"refused:  not applicable: x", ReplyKind::kRefused, " not applicable: x"},
        {"failed: the installer exited with 3", ReplyKind::kFailed, "the installer exited with 3"},
        {"failed: ", ReplyKind::kFailed, ""},
        {"", ReplyKind::kUnknown, ""},
        {"OK", ReplyKind::kUnknown, ""},
        {"ok ", ReplyKind::kUnknown, ""},
        {"okay", ReplyKind::kUnknown, ""},
        {"ok\0"s, ReplyKind::kUnknown, ""},
        {"refused", ReplyKind::kUnknown, ""},
        {"refused:busy", ReplyKind::kUnknown, ""},
        {"Refused: busy", ReplyKind::kUnknown, ""},
        {"failed", ReplyKind::kUnknown, ""},
        {"failed:", ReplyKind::kUnknown, ""},
        {" failed: x", ReplyKind::kUnknown, ""},
        {"not applicable: x", ReplyKind::kUnknown, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reply);
        const Reply reply = ParseReply(c.reply);
        EXPECT_STREQ(KindName(reply.kind), KindName(c.kind));
        EXPECT_EQ(reply.detail, c.detail);
    }
}

// Each builder must produce the exact bytes on the wire and parse back to its own kind and detail.
TEST(HelperProtocolTest, RepliesAreTheWiresBytesAndReadBackAsTheirKind)
{
    const struct
    {
        std::string reply;
        std::string wire;
        ReplyKind kind;
        std::string detail;
    } cases[] = {
        {OkReply(), "ok", ReplyKind::kOk, ""},
        {RefusedReply("the request names no package"), "refused: the request names no package",
         ReplyKind::kRefused, "the request names no package"},
        {RefusedReply(kNoMessage), "refused: no message", ReplyKind::kRefused, "no message"},
        {RefusedReply(kNotAllowed), "refused: not allowed", ReplyKind::kRefused, "not allowed"},
        {RefusedReply(kBusy), "refused: busy", ReplyKind::kRefused, "busy"},
        {RefusedReply(NotApplicableReason("opt/p/a.so changed")),
         "refused: not applicable: opt/p/a.so changed", ReplyKind::kNotApplicable, "opt/p/a.so changed"},
        {FailedReply("the installer exited with 3"), "failed: the installer exited with 3",
         ReplyKind::kFailed, "the installer exited with 3"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(c.reply, c.wire);
        const Reply reply = ParseReply(c.reply);
        EXPECT_STREQ(KindName(reply.kind), KindName(c.kind));
        EXPECT_EQ(reply.detail, c.detail);
    }
}
