/*
 * Runs a table of hostile and plain strings through the log text escaper and compares each result
 * exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "tessel/common/text_escape.h"

namespace {

TEST(TextEscape, OutsideTextCannotForgeOrHideInALogLine)
{
    // In is a std::string so that a row can hold an embedded NUL. The two "abcd" rows fix the
    // limit: exactly Max bytes pass whole, and one over is cut and marked with "...".
    const struct {
        std::string In;
        size_t Max;
        const char *Out;
    } cases[] = {
        {"adagent status", 256, "adagent status"},
        {"a\n<Error>forged line", 256, "a\\x0a<Error>forged line"},
        {"tab\tcr\r\x1b[2J", 256, "tab\\x09cr\\x0d\\x1b[2J"},
        {"back\\slash", 256, "back\\\\slash"},
        {"\xc3\xa9\x7f", 256, "\\xc3\\xa9\\x7f"},
        {std::string("before\0after", 12), 256, "before"},
        {"abcdefgh", 4, "abcd..."},
        {"abcd", 4, "abcd"},
        {"", 256, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QN_TextEscape(c.In.data(), c.In.size(), c.Max), c.Out) << c.In;
    EXPECT_EQ(QN_TextEscapeStr(nullptr), "");
}

} // namespace
