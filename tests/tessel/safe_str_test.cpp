#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tessel/common/qn_safe_str.h"

namespace {

struct CopyCase {
    const char *src;
    uint32_t size;
    uint32_t result;
    const char *text;
};

} // namespace

TEST(SafeStr, CopyReportsTruncationWithTheBound)
{
    const CopyCase cases[] = {
        {"abcd", 5, 4, "abcd"},
        {"abcd", 4, 4, "abc"},
        {"abcd", 1, 1, ""},
        {"", 3, 0, ""},
    };
    for (const auto &c : cases) {
        char buf[8];
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(QN_SafeStrCopy(buf, c.size, c.src), c.result) << c.src << " into " << c.size;
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(buf[c.size], 'x') << "wrote past the bound";
    }
    char untouched[2] = {'q', 0};
    EXPECT_EQ(QN_SafeStrCopy(untouched, 0, "abc"), 0U);
    EXPECT_EQ(untouched[0], 'q');
}

TEST(SafeStr, CatAppendsWithinTheBound)
{
    struct {
        const char *dst;
        uint32_t size;
        uint32_t result;
        const char *text;
    } cases[] = {
        {"abc", 6, 5, "abcde"},
        {"abc", 5, 5, "abcd"},
        {"", 3, 2, "de"},
    };
    for (const auto &c : cases) {
        char buf[8];
        memset(buf, 'x', sizeof(buf));
        strcpy(buf, c.dst);
        EXPECT_EQ(QN_SafeStrCat(buf, c.size, "de"), c.result);
        EXPECT_STREQ(buf, c.text);
    }
    char full[4] = {'a', 'b', 'c', 'd'}; // no terminator within the bound
    EXPECT_EQ(QN_SafeStrCat(full, 4, "x"), 4U);
    EXPECT_STREQ(full, "abc");
}

TEST(SafeStr, Formatting)
{
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(QN_SNPrintf(buf, 8, "%s", "0123456789"), 8U);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(buf[8], 'x');
    EXPECT_EQ(QN_SNPrintf(buf, sizeof(buf), "%d-%s", 7, "ab"), 4U);
    EXPECT_STREQ(buf, "7-ab");
    EXPECT_EQ(QN_SNPrintf(buf, 0, "abc"), 0U);

    char out[10];
    char *end = out + sizeof(out);
    char *p = QN_SEPrintf(out, end, "%s", "abc");
    EXPECT_EQ(p, out + 3);
    p = QN_SEPrintf(p, end, "%d", 12);
    EXPECT_EQ(p, out + 5);
    EXPECT_STREQ(out, "abc12");
    p = QN_SEPrintf(p, end, "%s", "toolongtext");
    EXPECT_EQ(p, end - 1);
    EXPECT_STREQ(out, "abc12tool");
    EXPECT_EQ(QN_SEPrintf(end, end, "x"), end);
}

// Appends through a text end know whether anything was cut: a text that fills the buffer to its
// last byte is whole, a cut right after a line end is a cut, and a cut stays a cut.
TEST(SafeStr, TextEndSaysWhenAnAppendWasCut)
{
    const struct {
        const char *Name;
        size_t Size;
        std::vector<const char *> Appends;
        const char *Text;
        bool Cut;
    } cases[] = {
        {"fits with room", 16, {"ab\n", "cd\n"}, "ab\ncd\n", false},
        {"fills to the last byte", 7, {"ab\n", "cd\n"}, "ab\ncd\n", false},
        {"one byte short", 6, {"ab\n", "cd\n"}, "ab\ncd", true},
        {"cut right after a line end", 4, {"ab\n", "cd\n"}, "ab\n", true},
        {"cut inside the first append", 3, {"ab\n", "cd\n"}, "ab", true},
        {"a cut stays a cut", 4, {"abc\n", "", "x"}, "abc", true},
        {"no room for a text", 1, {"a"}, "", true},
        {"no room, nothing to add", 1, {""}, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<char> buf(c.Size, 'Z');
        buf[0] = '\0';
        QN_TEXT_END end = QN_TextEnd(buf.data(), buf.size());
        char *p = buf.data();
        for (const char *a : c.Appends)
            p = QN_SEPrintf(p, end, "%s", a);
        EXPECT_STREQ(buf.data(), c.Text);
        EXPECT_EQ(p, buf.data() + strlen(c.Text));
        EXPECT_EQ(end.Cut, c.Cut);
    }
    // Past the end nothing is written; an empty text is no cut.
    char one[1] = {'Z'};
    QN_TEXT_END past = QN_TextEnd(one, 0);
    EXPECT_EQ(QN_SEPrintf(one, past, "%s", ""), one);
    EXPECT_FALSE(past.Cut);
    EXPECT_EQ(QN_SEPrintf(one, past, "%d", 1), one);
    EXPECT_TRUE(past.Cut);
    EXPECT_EQ(one[0], 'Z');

    // A cut text is marked at its end: appended where there is room, else over its last characters.
    const struct {
        const char *Text;
        size_t Size;
        const char *Marked;
    } marks[] = {
        {"abcdefgh", 9, "abcde..."}, {"abc", 9, "abc..."}, {"abcde", 9, "abcde..."},
        {"abcdef", 9, "abcde..."},   {"", 4, "..."},       {"ab", 3, "ab"},
    };
    for (const auto &m : marks) {
        std::vector<char> buf(m.Size, '\0');
        strncpy(buf.data(), m.Text, m.Size - 1);
        QN_TextMarkCut(buf.data(), buf.size());
        EXPECT_STREQ(buf.data(), m.Marked) << m.Text << " in " << m.Size;
    }
}

// A cut by bytes never keeps part of a UTF-8 character: the text ends before the character the
// cut split (up to 3 bytes short of its bound), the result still reports the cut, and the bytes
// dropped are cleared. "\xE4\xB8\xAD" is one character of three bytes, "\xF0\x9F\x98\x80" one of four.
TEST(SafeStr, CutsEndBeforeASplitCharacter)
{
    const struct {
        const char *Text;
        size_t Len;
        size_t Kept;
    } lens[] = {
        {"ab\xE4\xB8\xAD", 5, 5},
        {"ab\xE4\xB8\xAD", 4, 2},
        {"ab\xE4\xB8\xAD", 3, 2},
        {"ab\xE4\xB8\xAD", 2, 2},
        {"a\xF0\x9F\x98\x80", 4, 1},
        {"a\xF0\x9F\x98\x80", 5, 5},
        {"a\xC3\xA9", 2, 1},
        {"\x80\x80\x80\x80", 4, 4}, // not UTF-8: kept as it is
        {"a\xFF", 2, 2},
        {"", 0, 0},
    };
    for (const auto &l : lens)
        EXPECT_EQ(QN_Utf8CutLen(l.Text, l.Len), l.Kept) << l.Text << " " << l.Len;
    EXPECT_EQ(QN_Utf8PrintLen("ab\xE4\xB8\xAD", 4), 2);
    EXPECT_EQ(QN_Utf8PrintLen("ab\xE4\xB8\xAD", 5), 5);
    EXPECT_EQ(QN_Utf8PrintLen("ab\xE4\xB8\xAD", 64), 5);
    EXPECT_EQ(QN_Utf8PrintLen(nullptr, 8), 0);

    const char *zh = "abc\xE4\xB8\xAD\xE6\x96\x87"; // abc and two characters, 9 bytes
    const struct {
        uint32_t Size;
        const char *Text;
    } copies[] = {{10, "abc\xE4\xB8\xAD\xE6\x96\x87"},
                  {9, "abc\xE4\xB8\xAD"},
                  {7, "abc\xE4\xB8\xAD"},
                  {6, "abc"},
                  {5, "abc"},
                  {4, "abc"}};
    for (const auto &c : copies) {
        char buf[12];
        memset(buf, 'x', sizeof(buf));
        const uint32_t n = QN_SafeStrCopy(buf, c.Size, zh);
        EXPECT_EQ(n, c.Size < 10 ? c.Size : 9U) << c.Size;
        EXPECT_STREQ(buf, c.Text) << c.Size;
        for (size_t i = strlen(buf); i < c.Size; i++)
            EXPECT_EQ(buf[i], '\0') << "byte " << i << " of " << c.Size;

        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(QN_SNPrintf(buf, c.Size, "%s", zh), c.Size < 10 ? c.Size : 9U) << c.Size;
        EXPECT_STREQ(buf, c.Text) << c.Size;

        memset(buf, 'x', sizeof(buf));
        strcpy(buf, "ab");
        const uint32_t cat = QN_SafeStrCat(buf, c.Size + 2, zh);
        EXPECT_EQ(cat, c.Size < 10 ? c.Size + 2 : 11U) << c.Size;
        EXPECT_EQ(std::string(buf), std::string("ab") + c.Text) << c.Size;
    }

    // Appends: the cut one ends whole, and the end stays at the bound so that a later short append
    // cannot fill the bytes the split character left.
    char out[8];
    char *end = out + sizeof(out);
    char *p = QN_SEPrintf(out, end, "%s", "ab");
    p = QN_SEPrintf(p, end, "%s", "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(p, end - 1);
    EXPECT_STREQ(out, "ab\xE4\xB8\xAD");
    p = QN_SEPrintf(p, end, "%s", "x");
    EXPECT_STREQ(out, "ab\xE4\xB8\xAD");

    char text[8];
    QN_TEXT_END te = QN_TextEnd(text, sizeof(text));
    char *q = QN_SEPrintf(text, te, "%s", "abcd\xF0\x9F\x98\x80");
    EXPECT_TRUE(te.Cut);
    EXPECT_EQ(q, text + sizeof(text) - 1);
    EXPECT_STREQ(text, "abcd");
    q = QN_SEPrintf(q, te, "%s", "x");
    EXPECT_STREQ(text, "abcd");

    // The cut mark goes over whole characters only.
    const struct {
        const char *Text;
        size_t Size;
        const char *Marked;
    } marks[] = {
        {"ab\xE4\xB8\xAD\xE6\x96\x87", 9, "ab\xE4\xB8\xAD..."},
        {"ab\xE4\xB8\xAD\xE6\x96\x87", 8, "ab..."},
        {"abcd\xE4\xB8\xAD", 8, "abcd..."},
    };
    for (const auto &m : marks) {
        std::vector<char> buf(m.Size, '\0');
        memcpy(buf.data(), m.Text, std::min(strlen(m.Text), m.Size - 1));
        QN_TextMarkCut(buf.data(), buf.size());
        EXPECT_STREQ(buf.data(), m.Marked) << m.Text << " in " << m.Size;
    }
}

TEST(SafeStr, ComparisonsAndSearches)
{
    EXPECT_EQ(QN_SafeStrCmp("abcX", "abcY", 3), 0);
    EXPECT_NE(QN_SafeStrCmp("abcX", "abcY", 4), 0);
    EXPECT_EQ(QN_SafeStrCaseCmp("ABC", "abc", 3), 0);

    const char text[] = "Hello World";
    const char *end = text + strlen(text);
    EXPECT_EQ(QN_SafeStrFindStrInRange(text, end, "world", 5), text + 6);
    EXPECT_EQ(QN_SafeStrFindStrInRange(text, end, "xyz", 0), text);
    EXPECT_EQ(QN_SafeStrFindStrInRange(text, text + 8, "world", 5), nullptr);
    EXPECT_EQ(QN_SafeStrFindStrInRange(text, text + 3, "hello", 5), nullptr); // range too short
    EXPECT_EQ(QN_SafeStrFindStrInRange(end, text, "h", 1), nullptr);          // end before start
    EXPECT_EQ(QN_SafeStrFindStrInRange(nullptr, end, "h", 1), nullptr);

    EXPECT_EQ(QN_StrStr(text, "World"), text + 6);
    EXPECT_EQ(QN_StrStr(text, "world"), nullptr);
    EXPECT_EQ(QN_StrCaseStr(text, "WORLD"), text + 6);
    EXPECT_EQ(QN_StrStr("", ""), nullptr);
    EXPECT_EQ(QN_StrCaseStr("", ""), nullptr);
}

TEST(SafeStr, TokensAreBoundedAndReturnTheRest)
{
    const char text[] = "  log  123";
    char tok[8];
    const char *rest = QN_SafeStrGetStr(text, tok, 8);
    EXPECT_STREQ(tok, "log");
    EXPECT_EQ(rest, text + 7);

    char small[3];
    EXPECT_EQ(QN_SafeStrGetStr(text, small, 3), nullptr);
    EXPECT_STREQ(small, "lo");
    char exact[4];
    EXPECT_EQ(QN_SafeStrGetStr(text, exact, 4), text + 7);
    EXPECT_STREQ(exact, "log");

    EXPECT_EQ(QN_SafeStrGetStr(" \t\n", tok, 8), nullptr);
    EXPECT_STREQ(tok, "");
    EXPECT_EQ(QN_SafeStrGetStr(nullptr, tok, 8), nullptr);
    const char last[] = "end";
    EXPECT_EQ(QN_SafeStrGetStr(last, tok, 8), last + 3);
}

TEST(SafeStr, NumbersSetTheOutValueAlways)
{
    const char text[] = "0x1F rest";
    uint32_t u = 99;
    EXPECT_EQ(QN_SafeStrGetU32(text, 0, &u), text + 5);
    EXPECT_EQ(u, 31U);
    u = 99;
    EXPECT_EQ(QN_SafeStrGetU32("letters", 0, &u), nullptr);
    EXPECT_EQ(u, 0U);
    u = 99;
    EXPECT_EQ(QN_SafeStrGetU32(nullptr, 10, &u), nullptr);
    EXPECT_EQ(u, 0U);

    struct {
        const char *text;
        int radix;
        int64_t value;
    } signedCases[] = {{"-12", 10, -12}, {" 010", 0, 8}, {"ff", 16, 255}, {"+7 x", 10, 7}};
    for (const auto &c : signedCases) {
        int32_t i32 = 0;
        int64_t i64 = 0;
        EXPECT_NE(QN_SafeStrGetI32(c.text, c.radix, &i32), nullptr) << c.text;
        EXPECT_EQ(i32, c.value) << c.text;
        EXPECT_NE(QN_SafeStrGetI64(c.text, c.radix, &i64), nullptr) << c.text;
        EXPECT_EQ(i64, c.value) << c.text;
    }
    uint64_t u64 = 0;
    const char big[] = "18446744073709551615";
    EXPECT_EQ(QN_SafeStrGetU64(big, 10, &u64), big + strlen(big));
    EXPECT_EQ(u64, UINT64_MAX);
    // The 32-bit forms keep the low bits of an out-of-range value.
    EXPECT_NE(QN_SafeStrGetU32("4294967297", 10, &u), nullptr);
    EXPECT_EQ(u, 1U);
}

TEST(SafeStr, KeyValuePairsInPlace)
{
    char text[] = "a=1, b(2 3) c";
    char *pos = text;
    char *key, *value;
    uint32_t keyLen, valueLen;
    ASSERT_TRUE(QN_StrSpecKeyValueParse(&pos, &key, &value, &keyLen, &valueLen));
    EXPECT_STREQ(key, "a");
    EXPECT_STREQ(value, "1");
    EXPECT_EQ(valueLen, 1U);
    ASSERT_TRUE(QN_StrSpecKeyValueParse(&pos, &key, &value, &keyLen, &valueLen));
    EXPECT_STREQ(key, "b");
    EXPECT_STREQ(value, "2 3");
    EXPECT_EQ(valueLen, 3U);
    ASSERT_TRUE(QN_StrSpecKeyValueParse(&pos, &key, &value, &keyLen, &valueLen));
    EXPECT_STREQ(key, "c");
    EXPECT_STREQ(value, "");
    EXPECT_EQ(valueLen, 0U);
    EXPECT_FALSE(QN_StrSpecKeyValueParse(&pos, &key, &value, &keyLen, &valueLen));
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(keyLen, 0U);

    char unclosed[] = "k(abc";
    pos = unclosed;
    ASSERT_TRUE(QN_StrSpecKeyValueParse(&pos, &key, &value, &keyLen, &valueLen));
    EXPECT_STREQ(value, "abc");
    EXPECT_EQ(*pos, '\0');
}

TEST(SafeStr, SizeText)
{
    struct {
        uint64_t size;
        QN_STRING_SIZE_UNITS units;
        const char *text;
    } cases[] = {
        {1536, QN_STRING_SIZE_UNITS_2, "1.50KiB"},
        {1000, QN_STRING_SIZE_UNITS_10, "1KB"},
        {999, QN_STRING_SIZE_UNITS_10, "999B"},
        {0, QN_STRING_SIZE_UNITS_10, "0B"},
        {12345, QN_STRING_SIZE_UNITS_10, "12.3KB"},
        {123456, QN_STRING_SIZE_UNITS_10, "123KB"},
        {1024ULL * 1024 * 1024 * 3 / 2, QN_STRING_SIZE_UNITS_2, "1.50GiB"},
        {UINT64_MAX, QN_STRING_SIZE_UNITS_10, "18.4EB"},
    };
    for (const auto &c : cases) {
        char buf[32];
        QN_StringGetSize(c.size, c.units, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.text) << c.size;
    }
    char tiny[4];
    QN_StringGetSize(1536, QN_STRING_SIZE_UNITS_2, tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "1.5");
    const char *constant = "x";
    EXPECT_EQ(QN_DiscardConst(constant), constant);
}
