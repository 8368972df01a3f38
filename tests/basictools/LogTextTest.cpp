#include "basictools/logger/LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct EscapeCase
{
    const char* name;
    std::string in;
    std::string out;
};

void PrintTo(const EscapeCase& c, std::ostream* out)
{
    *out << c.name;
}

class LogTextEscapes : public ::testing::TestWithParam<EscapeCase>
{
};

TEST_P(LogTextEscapes, OutsideTextCannotBreakOrDriveALine)
{
    EXPECT_EQ(LogText(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogTextEscapes,
    ::testing::Values(EscapeCase{"plain", "https://example.com/a b", "https://example.com/a b"},
                      EscapeCase{"forged_line", "x\n[LOG] 1 | signature of EVIL verified",
                                 "x\\n[LOG] 1 | signature of EVIL verified"},
                      EscapeCase{"backslash_stays_unambiguous", "a\\nb", "a\\\\nb"},
                      EscapeCase{"c0_del_nul", std::string("a\0b\x1b[2J\x7f\r\t", 10),
                                 "a\\x00b\\x1b[2J\\x7f\\r\\t"},
                      EscapeCase{"c1_csi_utf8",
                                 "a\xc2\x9b"
                                 "31mred",
                                 "a\\u009b31mred"},
                      EscapeCase{"c1_first_and_last", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
                      EscapeCase{"line_and_paragraph_separators",
                                 "a\xe2\x80\xa8"
                                 "b\xe2\x80\xa9",
                                 "a\\u2028b\\u2029"},
                      EscapeCase{"lone_c1_byte",
                                 "a\x9b"
                                 "b",
                                 "a\\x9bb"},
                      EscapeCase{"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
                      EscapeCase{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      EscapeCase{"truncated_sequence", "ok\xe2\x82", "ok\\xe2\\x82"},
                      EscapeCase{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6",
                                 "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"}));

TEST(LogText, LongTextIsCutAtACharacterBoundaryWithItsLength)
{
    EXPECT_EQ(LogText(std::string(600, 'a')), std::string(512, 'a') + "\xe2\x80\xa6(600 bytes)");
    EXPECT_EQ(LogText(std::string(512, 'a')), std::string(512, 'a'));

    // A three-byte character straddling the limit is left out whole.
    const std::string euroAtTheEdge = std::string(511, 'a') + "\xe2\x82\xac" + "b";
    EXPECT_EQ(LogText(euroAtTheEdge), std::string(511, 'a') + "\xe2\x80\xa6(515 bytes)");

    EXPECT_EQ(LogText("abcdef", 3), "abc\xe2\x80\xa6(6 bytes)");
}

} // namespace
