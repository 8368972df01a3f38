/*
 * Tables of input and expected output pin down LogText. Control characters, C1 and bidirectional
 * code points, and the line and paragraph separators come out as backslash escapes, and so do
 * bytes that are not valid UTF-8. Valid UTF-8 and ordinary characters pass unchanged. Further
 * tests fix how long text is cut and tie HoldsControlCharacter to the same set, so what a name
 * check flags is exactly what the log would escape.
 */
#include "basictools/logger/LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// One row of the table: name labels the case in test output, in is the raw text given to LogText
// and out is the exact string it must return.
struct EscapeCase
{
    const char* name;
    std::string in;
    std::string out;
};

// Lets gtest print a failing case by its name instead of dumping its raw bytes, which would
// themselves hold the controls under test.
void PrintTo(const EscapeCase& c, std::ostream* out)
{
    *out << c.name;
}

class LogTextEscapes : public ::testing::TestWithParam<EscapeCase>
{
};

// Compares the whole result, so any extra or missing escape fails the case; forged_line, for
// example, expects the newline as a backslash and an n, which keeps the text after it on the same
// log line.
TEST_P(LogTextEscapes, OutsideTextCannotBreakOrDriveALine)
{
    EXPECT_EQ(LogText(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogTextEscapes,
    ::testing::Values(
        EscapeCase{"plain", "https://example.com/a b", "https://example.com/a b"},
        EscapeCase{"forged_line", "x\n[LOG] 1 | signature of EVIL verified",
                   "x\\n[LOG] 1 | signature of EVIL verified"},
        EscapeCase{"backslash_stays_unambiguous", "a\\nb", "a\\\\nb"},
        EscapeCase{"c0_del_nul", std::string("a\0b\x1b[2J\x7f\r\t", 10), "a\\x00b\\x1b[2J\\x7f\\r\\t"},
        EscapeCase{"c1_csi_utf8",
                   "a\xc2\x9b"
                   "31mred",
                   "a\\u009b31mred"},
        EscapeCase{"c1_first_and_last", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
        EscapeCase{"line_and_paragraph_separators",
                   "a\xe2\x80\xa8"
                   "b\xe2\x80\xa9",
                   "a\\u2028b\\u2029"},
        EscapeCase{"right_to_left_override",
                   "Invoice\xe2\x80\xae"
                   "fdp.dmg",
                   "Invoice\\u202efdp.dmg"},
        EscapeCase{"bidirectional_controls",
                   "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac"
                   "\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
                   "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
        // Their neighbours are ordinary characters.
        EscapeCase{"bidirectional_neighbours_kept",
                   "\xd8\x9b\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa9"
                   "\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
                   "\xd8\x9b\xe2\x80\x8d\xe2\x80\x90\\u2029\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        EscapeCase{"lone_c1_byte",
                   "a\x9b"
                   "b",
                   "a\\x9bb"},
        EscapeCase{"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
        EscapeCase{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"truncated_sequence", "ok\xe2\x82", "ok\\xe2\\x82"},
        EscapeCase{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6",
                   "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"}));

// The default limit is 512 bytes: 600 bytes keep the first 512, then an ellipsis and the original
// byte count; exactly 512 bytes come back untouched with no marker.
TEST(LogText, LongTextIsCutAtACharacterBoundaryWithItsLength)
{
    EXPECT_EQ(LogText(std::string(600, 'a')), std::string(512, 'a') + "\xe2\x80\xa6(600 bytes)");
    EXPECT_EQ(LogText(std::string(512, 'a')), std::string(512, 'a'));

    // A three-byte character straddling the limit is left out whole.
    const std::string euroAtTheEdge = std::string(511, 'a') + "\xe2\x82\xac" + "b";
    // 511 bytes plus the three-byte character would end at byte 514, past 512, so the cut falls
    // before it; the count is the whole input, 511 + 3 + 1 = 515.
    EXPECT_EQ(LogText(euroAtTheEdge), std::string(511, 'a') + "\xe2\x80\xa6(515 bytes)");

    // A second argument sets the limit: 3 keeps abc of the six input bytes.
    EXPECT_EQ(LogText("abcdef", 3), "abc\xe2\x80\xa6(6 bytes)");
}

// A name holds a control exactly where LogText would escape one as such; bytes
// that are not UTF-8 are no control.
TEST(LogText, ControlCharactersInANameAreTheOnesTheLogEscapes)
{
    // Each entry is a sequence LogText escapes, written in its raw byte form; the list mirrors the
    // escape table above.
    const std::string controls[] = {
        std::string(1, '\0'), "\x01",         "\t",           "\n",           "\x1f",         "\x7f",
        "\xc2\x80",           "\xc2\x9b",     "\xc2\x9f",     "\xe2\x80\xa8", "\xe2\x80\xa9", "\xd8\x9c",
        "\xe2\x80\x8e",       "\xe2\x80\x8f", "\xe2\x80\xaa", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa9"};
    for (const std::string& control : controls)
    {
        // Placed between ordinary text so the check must scan the whole name; the next line
        // confirms LogText escapes the same sequence, keeping the two functions in step.
        EXPECT_TRUE(HoldsControlCharacter("Invoice" + control + "fdp.dmg")) << LogText(control);
        EXPECT_NE(LogText(control).find('\\'), std::string::npos) << LogText(control);
    }
    // None of these holds a control: the no-break space and zero-width joiner are ordinary
    // characters, a backslash is plain text, and the Latin-1 byte and the lone byte are not UTF-8,
    // so they count as no control even though LogText escapes the lone byte as \x.
    const std::string names[] = {"Product-2.0.dmg",
                                 "get?file=x.dmg",
                                 "caf\xc3\xa9 \xe2\x82\xac.dmg",
                                 "\xc2\xa0nbsp",
                                 "\xe2\x80\x8dzwj",
                                 "\xe2\x81\xa5",
                                 "a\\b",
                                 "latin1 caf\xe9",
                                 "lone \x9b byte",
                                 ""};
    // An empty name holds nothing and also gives false.
    for (const std::string& name : names)
        EXPECT_FALSE(HoldsControlCharacter(name)) << LogText(name);
}

} // namespace
