// Reader of the text form: refusals with their exact texts and lines, value conversions,
// lexical edge cases, stream buffering and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "cpe-agent/src/protobuf-c-text/parse.h"
#include "cpe-agent/src/protobuf-c-text/protobuf-c-text.h"
#include "tests/cpe-agent/text_form_util.h"

using namespace text_form_test;

namespace {

const ProtobufCMessageDescriptor *const kTest = &text_form_test__descriptor;
const ProtobufCMessageDescriptor *const kRequired = &text_form_required__descriptor;

// Valid only for outcomes parsed with kTest, since the cast checks nothing. The pointer belongs to
// the outcome and is dead once that is reset or reassigned; a refused text gives NULL.
const TextFormTest *as_test(const ParseOutcome &o)
{
    return reinterpret_cast<const TextFormTest *>(o.message.get());
}

// Builds depth nested blocks, the outermost being inner: nested("child", 3) is one inner line, two
// child lines and three closing braces. Each block opens on its own line, so level n opens on line
// n, which the nesting limit test relies on. depth must be at least 1, as inner is opened in any
// case.
std::string nested(const char *field, int depth)
{
    std::string text = "inner {\n";
    for (int i = 1; i < depth; i++)
        text += std::string(field) + " {\n";
    for (int i = 0; i < depth; i++)
        text += "}\n";
    return text;
}

struct ErrorCase {
    std::string text;
    std::string error; // without the "Error found on line N.\n" head
    int line;
};

// Each malformed text is refused with its line and exact cause, in memory and from a stream.
TEST(TextParse, RefusalsCarryLineAndExactText)
{
    const ErrorCase cases[] = {
        {"inner {", "Missing '1' closing braces.", 1},
        {"inner {\n  child {\n  }\n", "Missing '1' closing braces.", 4},
        {"}", "Extra closing brace found.", 1},
        {"netId: 1\n}\n", "Extra closing brace found.", 2},
        {"nope: 1", "Can't find field 'nope' in message 'TextFormTest'.", 1},
        {"inner { nope: 1 }", "Can't find field 'nope' in message 'TextFormInner'.", 1},
        {"netid: 1", "Can't find field 'netid' in message 'TextFormTest'.", 1},
        {"netId {", "'netId' is not a message field.", 1},
        {"inner { }\ninner { }", "The 'inner' message has already been assigned.", 2},
        {"inner: 1", "Expected a '{', got a ':' - 'inner' is a message type field.", 1},
        {"netId 1", "Expected ':' or '{'; found '1' instead.", 1},
        {"netId }", "Expected ':' or '{'; found '}' instead.", 1},
        {"netId", "Expected ':' or '{'; found '[EOF]' instead.", 1},
        {"u32: 1\nu32: 2", "'u32' has already been assigned.", 2},
        {"motto: \"a\" motto: \"b\"", "'motto' has already been assigned.", 1},
        {"blob: \"a\" blob: \"b\"", "'blob' has already been assigned.", 1},
        {"u32: \"x\"", "'u32' is not a string or byte field.", 1},
        {"u32: COLOUR_RED", "'u32' is not an enum field.", 1},
        {"db: 1e5", "'db' is not an enum field.", 1},
        {"flag: trueish", "'flag' is not an enum field.", 1},
        {"colour: PURPLE", "Invalid enum 'PURPLE' for field 'colour'.", 1},
        {"colour: 1", "'colour' is not a numeric field.", 1},
        {"rcolour: COLOUR_RED rcolour: 0x1F", "Invalid enum '0x1F' for field 'rcolour'.", 1},
        {"u32: 1.5", "Unable to convert '1.5' for field 'u32'.", 1},
        {"u32: -1", "Unable to convert '-1' for field 'u32'.", 1},
        {"u32: 4294967296", "Unable to convert '4294967296' for field 'u32'.", 1},
        {"f32: -3", "Unable to convert '-3' for field 'f32'.", 1},
        {"s32: 2147483648", "Unable to convert '2147483648' for field 's32'.", 1},
        {"sf32: -2147483649", "Unable to convert '-2147483649' for field 'sf32'.", 1},
        {"i32: 4294967296", "Unable to convert '4294967296' for field 'i32'.", 1},
        {"i32: -2147483649", "Unable to convert '-2147483649' for field 'i32'.", 1},
        {"ri32: 1.0", "Unable to convert '1.0' for field 'ri32'.", 1},
        {"u64: 18446744073709551616", "Unable to convert '18446744073709551616' for field 'u64'.", 1},
        {"i64: -18446744073709551616", "Unable to convert '-18446744073709551616' for field 'i64'.", 1},
        {"s64: 9223372036854775808", "Unable to convert '9223372036854775808' for field 's64'.", 1},
        {"sf64: -9223372036854775809", "Unable to convert '-9223372036854775809' for field 'sf64'.", 1},
        {"fl: 340282366920938463463374607431768211456000",
         "Unable to convert "
         "'340282366920938463463374607431768211456000' for field 'fl'.",
         1},
        {"flag: 1", "'flag' is not a numeric field.", 1},
        {"name: 1", "'name' is not a numeric field.", 1},
        {"u32: true", "'u32' is not a boolean field.", 1},
        {"u32: }", "Expected value; found '}' instead.", 1},
        {"u32: {", "Expected value; found '{' instead.", 1},
        {"u32: :", "Expected value; found ':' instead.", 1},
        {"u32:", "Expected value; found '[EOF]' instead.", 1},
        {"name: \"never closed", "Expected value; found '[EOF]' instead.", 1},
        {": 1", "Expected element name or '}'; found ':' instead.", 1},
        {"{", "Expected element name or '}'; found '{' instead.", 1},
        {"\"x\"", "Expected element name or '}'; found '[string]' instead.", 1},
        {"12", "Expected element name or '}'; found '12' instead.", 1},
        {"true", "Expected element name or '}'; found 'true' instead.", 1},
        {"name: \"bad \\q escape\"", "String unescape or malloc failure.", 1},
        {"name: \"\\400\"", "String unescape or malloc failure.", 1},
        {"name: \"\\01\"", "String unescape or malloc failure.", 1},
        {"pickNum: 1 pickText: \"a\"", "'pickText' has already been assigned.", 1},
        {"pickText: \"a\" pickNum: 2", "'pickNum' has already been assigned.", 1},
        {"pickNum: 1 pickMsg { }", "The 'pickMsg' message has already been assigned.", 1},
        // Bytes that cannot start a token end the parse at their line.
        {"netId: 1\n#", "Expected element name or '}'; found '#' instead.", 2},
        {"netId: 1\r\n", "Expected element name or '}'; found '\\r' instead.", 1},
        {"netId ! 1", "Expected ':' or '{'; found '!' instead.", 1},
        {"netId: -x", "Expected value; found '-' instead.", 1},
        {"netId: -", "Expected value; found '-' instead.", 1},
        {"netId: +1", "Expected value; found '+' instead.", 1},
        {"netId: 12.\n", "Expected element name or '}'; found '.' instead.", 1},
        {"netId: .", "Expected value; found '.' instead.", 1},
        {"\xe4", "Expected element name or '}'; found '\\344' instead.", 1},
        {"\x7f", "Expected element name or '}'; found '\\177' instead.", 1},
        {"netId: 1 \x01", "Expected element name or '}'; found '\\001' instead.", 1},
        // Number lexing: -12abc is -12 and then the word abc.
        {"s32: -12abc: 1", "Can't find field 'abc' in message 'TextFormTest'.", 1},
        // Line counting: line feeds inside a quoted string do not count.
        {"netId: 1\nu32: 2\nbogus: 3", "Can't find field 'bogus' in message 'TextFormTest'.", 3},
        {"name: \"a\nb\"\nbogus: 1", "Can't find field 'bogus' in message 'TextFormTest'.", 2},
        {"\n\n\n\t  \n}", "Extra closing brace found.", 5},
    };
    for (const ErrorCase &c : cases) {
        const std::string expected = "Error found on line " + std::to_string(c.line) + ".\n" + c.error;
        // The text must be the same in both modes, as the stream reader counts lines across buffer
        // refills.
        for (bool file : {false, true}) {
            ParseOutcome o = file ? parse_file(kTest, c.text) : parse(kTest, c.text);
            EXPECT_EQ(o.message, nullptr) << c.text;
            EXPECT_EQ(o.error, expected) << (file ? "stream: " : "string: ") << c.text;
            // -1 marks a refusal. Fields read before the error do not count: the caller gets no
            // partial message.
            EXPECT_EQ(o.complete, -1) << c.text;
        }
    }
}

TEST(TextParse, ErrorTextIsCutTo159Characters)
{
    // A cut error text ends in "...", so its reader sees that the message goes on.
    const std::string name(400, 'x');
    ParseOutcome o = parse(kTest, name + ": 1");
    const std::string full = "Error found on line 1.\nCan't find field '" + name + "' in message 'TextFormTest'.";
    // 156 characters and three dots make the 159 that an error text can hold.
    EXPECT_EQ(o.error, full.substr(0, 156) + "...");

    // Also over-long numbers and words in values.
    o = parse(kTest, "u64: " + std::string(300, '9'));
    // The head with its line feed takes 23 characters and the words up to the quote 19, so 13
    // digits of the number fall into the first 55.
    EXPECT_EQ(o.error.substr(0, 55), "Error found on line 1.\nUnable to convert '9999999999999");
    EXPECT_EQ(o.error.size(), 159u);
    EXPECT_EQ(o.error.substr(156), "...");
    // A message that just fits is whole.
    const std::string fits(159 - strlen("Error found on line 1.\nCan't find field '' in message 'TextFormTest'."), 'y');
    // The fixed words take 69 characters, so a name of 90 gives exactly 159, the longest text that
    // is left uncut.
    o = parse(kTest, fits + ": 1");
    EXPECT_EQ(o.error, "Error found on line 1.\nCan't find field '" + fits + "' in message 'TextFormTest'.");
}

TEST(TextParse, EmptyInputGivesInitialMessage)
{
    for (const char *text : {"", "   \n\t\n  "}) {
        ParseOutcome o = parse(kTest, text);
        ASSERT_NE(o.message, nullptr);
        EXPECT_FALSE(o.error_set);
        EXPECT_EQ(o.complete, 1);
        // The byte 08 is the tag of field 1 as a varint and 00 its value. A required number is
        // packed even if the text never gave it, and it does not make the message incomplete,
        // because it has no unset state to detect.
        EXPECT_EQ(pack(o.message.get()), std::string("\x08\x00", 2)); // netId 0

        // A required string and a required sub-message are missing.
        o = parse(kRequired, text);
        ASSERT_NE(o.message, nullptr);
        // Missing required fields do not refuse the text: the message is returned all the same,
        // and a caller that needs every field has to look at complete.
        EXPECT_EQ(o.complete, 0);
    }
}

TEST(TextParse, CompleteReflectsRequiredFieldsDownTheTree)
{
    // An empty body block counts as given. What matters is that the sub-message exists and lacks
    // no required field of its own.
    ParseOutcome o = parse(kRequired, "key: \"k\"\nbody {\n}\nlevel: 3\n");
    ASSERT_NE(o.message, nullptr);
    EXPECT_EQ(o.complete, 1);
    // Only body is left out here, so this one NULL pointer is what turns complete to 0.
    o = parse(kRequired, "key: \"k\"\nlevel: 3\n");
    ASSERT_NE(o.message, nullptr);
    EXPECT_EQ(o.complete, 0);
}

struct ValueCase {
    std::string text;
    std::string check; // what the field holds, printed back
};

// Conversions of every numeric type, the int32 decision, booleans, enums and strings.
TEST(TextParse, ValuesConvertByFieldType)
{
    // The integer types differ in what they tolerate. i32 takes up to 4294967295 and wraps the
    // upper half, so 4294967295 becomes -1, while s32 and sf32 refuse 2147483648. i64 wraps in the
    // same way at 64 bits. The unsigned 64-bit types take negative numbers modulo 2^64, so -2
    // becomes 18446744073709551614, whereas u32 refuses -1 and accepts only -0. In a bytes field
    // "01 ab" is five characters, 30 31 20 61 62, and not two bytes.
    const ValueCase cases[] = {
        {"i32: -5", "i32: -5\n"},
        {"i32: 2147483647", "i32: 2147483647\n"},
        {"i32: -2147483648", "i32: -2147483648\n"},
        // Values written unsigned still read as their 32-bit pattern.
        {"i32: 4294967295", "i32: -1\n"},
        {"i32: 2147483648", "i32: -2147483648\n"},
        {"s32: -2147483648", "s32: -2147483648\n"},
        {"sf32: 2147483647", "sf32: 2147483647\n"},
        {"u32: 4294967295", "u32: 4294967295\n"},
        {"u32: -0", "u32: 0\n"},
        {"f32: 007", "f32: 7\n"},
        {"u64: -1", "u64: 18446744073709551615\n"},
        {"u64: 18446744073709551615", "u64: 18446744073709551615\n"},
        {"i64: -1", "i64: -1\n"},
        {"i64: 18446744073709551615", "i64: -1\n"},
        {"f64: -2", "f64: 18446744073709551614\n"},
        {"s64: -9223372036854775808", "s64: -9223372036854775808\n"},
        {"sf64: 9223372036854775807", "sf64: 9223372036854775807\n"},
        {"fl: 1.25", "fl: 1.25\n"},
        {"fl: -.5", "fl: -0.5\n"},
        {"db: .75", "db: 0.75\n"},
        {"db: -3", "db: -3\n"},
        {"db: 12.5", "db: 12.5\n"},
        {"flag: true", "flag: true\n"},
        {"flag: false", "flag: false\n"},
        {"colour: COLOUR_GREEN", "colour: COLOUR_GREEN\n"},
        {"name: \"\"", "name: \"\"\n"},
        {"name: \"\\t\\\"\\\\\\344\\001\\n\\r\\'\"", "name: \"\\t\\\"\\\\\\344\\001\\n\\r\\'\"\n"},
        // A bytes field takes the characters as written.
        {"blob: \"01 ab\"", "blob: \"30 31 20 61 62 \"\n"},
        {"blob: \"\"", "blob: \"\"\n"},
        // A required field takes the last value given.
        {"netId: 1 netId: 2", ""},
        {"pickText: \"t\"", "pickText: \"t\"\n"},
        {"pickMsg { id: 1 }", "pickMsg {\n  id: 1\n}\n"},
    };
    for (const ValueCase &c : cases) {
        ParseOutcome o = parse(kTest, c.text);
        ASSERT_NE(o.message, nullptr) << c.text << ": " << o.error;
        const std::string printed = print(o.message.get());
        // The required netId is printed in each case, as 0 unless the text sets it. Only the row
        // giving it twice ends with 2, which shows that the later value wins.
        const std::string head = as_test(o)->netid == 2 ? "netId: 2\n" : "netId: 0\n";
        EXPECT_EQ(printed, head + c.check) << c.text;
    }
}

TEST(TextParse, RepeatedFieldsAppendInTextOrder)
{
    ParseOutcome o = parse(kTest, "ru32: 3\nru32: 1\nru32: 2\n"
                                  "rstr: \"a\" rstr: \"\"\n"
                                  "rblob: \"x\" rblob: \"\"\n"
                                  "items { id: 1 } items { } items { id: 3 }\n"
                                  "rcolour: COLOUR_BLUE rflag: true rflag: false\n"
                                  "rdb: 0.5 ri64: -7 ri32: -1 rs32: -2 rfl: 2.5\n");
    ASSERT_NE(o.message, nullptr) << o.error;
    const TextFormTest *m = as_test(o);
    // ASSERT leaves the test when the count is wrong, before elements past the end of the array
    // are read.
    ASSERT_EQ(m->n_ru32, 3u);
    EXPECT_EQ(m->ru32[0], 3u);
    EXPECT_EQ(m->ru32[1], 1u);
    EXPECT_EQ(m->ru32[2], 2u);
    ASSERT_EQ(m->n_rstr, 2u);
    EXPECT_STREQ(m->rstr[0], "a");
    EXPECT_STREQ(m->rstr[1], "");
    ASSERT_EQ(m->n_rblob, 2u);
    EXPECT_EQ(m->rblob[0].len, 1u);
    // An empty string still adds an element to the bytes array; only its length is checked, not
    // its data pointer.
    EXPECT_EQ(m->rblob[1].len, 0u);
    ASSERT_EQ(m->n_items, 3u);
    EXPECT_EQ(m->items[0]->id, 1u);
    // A block without fields is an element too, so the third block keeps index 2.
    EXPECT_FALSE(m->items[1]->has_id);
    EXPECT_EQ(m->items[2]->id, 3u);
    ASSERT_EQ(m->n_rflag, 2u);
    EXPECT_TRUE(m->rflag[0]);
    EXPECT_FALSE(m->rflag[1]);
    EXPECT_EQ(m->ri64[0], -7);
    EXPECT_EQ(m->ri32[0], -1);
    EXPECT_EQ(m->rs32[0], -2);
    EXPECT_EQ(m->rdb[0], 0.5);
    EXPECT_EQ(m->rfl[0], 2.5f);
}

TEST(TextParse, StringEndingInBackslashReadsBack)
{
    // Without the C++ escapes the text is name: "dir\\". The scanner has to see the second
    // backslash as escaped by the first; if it took it as escaping the quote, the string would run
    // on and swallow the u32 line.
    ParseOutcome o = parse(kTest, "name: \"dir\\\\\"\nu32: 1\n");
    ASSERT_NE(o.message, nullptr) << o.error;
    EXPECT_STREQ(as_test(o)->name, "dir\\");
    EXPECT_EQ(as_test(o)->u32, 1u);
}

TEST(TextParse, NestingBeyondTenGrowsTheStack)
{
    TestAllocator a;
    ParseOutcome o = parse(kTest, nested("child", 25), a.get());
    ASSERT_NE(o.message, nullptr) << o.error;
    const TextFormInner *in = as_test(o)->inner;
    int depth = 0;
    for (; in != nullptr; in = in->child)
        depth++;
    // The stack also holds the top-level message, so 25 nested blocks need 26 entries: more than
    // 20, and within the 30 reached by the second growth.
    EXPECT_EQ(depth, 25);
    // The stack started with 10 entries and grew by 10 twice.
    const size_t p = sizeof(void *);
    EXPECT_NE(std::find(a.sizes.begin(), a.sizes.end(), 10 * p), a.sizes.end());
    EXPECT_NE(std::find(a.sizes.begin(), a.sizes.end(), 20 * p), a.sizes.end());
    EXPECT_NE(std::find(a.sizes.begin(), a.sizes.end(), 30 * p), a.sizes.end());
    // The message still owns blocks of the allocator, so it has to go before live can be 0.
    o.message.reset();
    EXPECT_EQ(a.live, 0);
}

TEST(TextParse, NestingIsLimitedTo100Levels)
{
    ParseOutcome o = parse(kTest, nested("child", 100));
    EXPECT_NE(o.message, nullptr) << o.error;
    o = parse(kTest, nested("child", 101));
    EXPECT_EQ(o.message, nullptr);
    EXPECT_EQ(o.error, "Error found on line 101.\nMessage nesting deeper than 100 levels.");
    // Deep input far past the limit is refused without recursion anywhere.
    std::string deep = "inner {";
    // None of these blocks is closed and all stand on one line. The limit is reported, not the
    // missing braces, so the parser stops at the level that is too deep without reading the rest.
    for (int i = 0; i < 200000; i++)
        deep += "children {";
    o = parse(kTest, deep);
    EXPECT_EQ(o.error, "Error found on line 1.\nMessage nesting deeper than 100 levels.");
}

TEST(TextParse, ScannerTokens)
{
    // A word may begin with a digit, so 1e5, 0x1F and 123abc are single tokens. It cannot begin
    // with a minus sign, so -12abc is cut after the number. A decimal point belongs to a number
    // only when a digit follows: ".5" is one token, "12." is two. A string without its closing
    // quote gives the end of input, also when it ends in a backslash.
    struct Case {
        const char *text;
        std::vector<std::string> tokens; // as token2txt shows them
    } cases[] = {
        {"a_1 {}:", {"a_1", "{", "}", ":", "[EOF]"}},
        {"1e5 0x1F 123abc _x", {"1e5", "0x1F", "123abc", "_x", "[EOF]"}},
        {"-12abc", {"-12", "abc", "[EOF]"}},
        {"12.5 -0.5 -.5 .5 12. ", {"12.5", "-0.5", "-.5", ".5", "12", ".", "[EOF]"}},
        {"true false truex False", {"true", "false", "truex", "False", "[EOF]"}},
        {"\"a\\\"b\" \"\\\\\"", {"[string]", "[string]", "[EOF]"}},
        {"\"open", {"[EOF]"}},
        {"\"open\\", {"[EOF]"}},
        {"x\r", {"x", "\\r"}},
    };
    for (const Case &c : cases) {
        ProtobufCTextScanner s;
        protobuf_c_text::scanner_init_string(&s, c.text);
        // Only as many tokens are scanned as the row lists, so a row without [EOF] does not say
        // what comes next.
        for (const std::string &want : c.tokens) {
            protobuf_c_text::Token t = protobuf_c_text::scan(&s);
            EXPECT_EQ(protobuf_c_text::token2txt(&t), want) << c.text;
            protobuf_c_text::token_free(&t, nullptr);
        }
    }
}

TEST(TextParse, UnescapeTable)
{
    // An octal escape needs exactly three digits and a value of at most 377, which is 255: \400
    // would be 256 and no longer fit a byte. Hexadecimal escapes, unknown letters and a backslash
    // at the very end are refused instead of being copied. The row starting with \000 gives its
    // length, since the expected text begins with a NUL.
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"", true, ""},
        {"abc", true, "abc"},
        {"\\\"\\'\\\\\\n\\r\\t", true, "\"'\\\n\r\t"},
        {"\\000\\377\\101", true, std::string("\0\377A", 3)},
        {"\\400", false, ""},
        {"\\7", false, ""},
        {"\\01", false, ""},
        {"\\08", false, ""},
        {"\\x41", false, ""},
        {"\\a", false, ""},
        {"ends\\", false, ""},
    };
    for (const Case &c : cases) {
        // NULL is the only sign of a bad escape, and a failed allocation looks the same, which is
        // why the parser has one error text for both.
        ProtobufCBinaryData *qs = protobuf_c_text::unesc_str(c.in.data(), c.in.size(), nullptr);
        EXPECT_EQ(qs != nullptr, c.ok) << c.in;
        if (qs != nullptr) {
            // The result can contain NUL bytes, so it is compared by its length and not as a C
            // string.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(qs->data), qs->len), c.out) << c.in;
            // Record and data are two separate blocks; the data goes first, as its address is
            // stored in the record.
            free(qs->data);
            free(qs);
        }
    }
}

// A text much longer than the stream buffer, with tokens across every 4096-byte boundary.
std::string long_text()
{
    std::string text = "netId: 9\n";
    // The numbers run from 0 to 23749081, so the lines differ in length and the 4096-byte
    // boundaries fall at changing places within them.
    for (int i = 0; i < 3000; i++)
        text += "ru32: " + std::to_string(i * 7919u) + "\n";
    // This string is more than twice as long as the buffer, so one token spans several refills.
    // The escapes at its end are still in written form and are decoded only after the whole token
    // is there.
    text += "name: \"" + std::string(10000, 'n') + "\\t\\344\"\n";
    for (int i = 0; i < 500; i++)
        text += "items {\n  id: " + std::to_string(i) + "\n  label: \"item " + std::to_string(i) + "\"\n}\n";
    return text;
}

TEST(TextParse, StreamReadsLikeString)
{
    const std::string text = long_text();
    ParseOutcome s = parse(kTest, text);
    ASSERT_NE(s.message, nullptr) << s.error;
    // Declared before f because the message in f is released through it, at the latest when f goes
    // out of scope.
    TestAllocator a;
    ParseOutcome f = parse_file(kTest, text, a.get());
    ASSERT_NE(f.message, nullptr) << f.error;
    // Packed bytes compare the whole tree at once, including counts and order of the repeated
    // fields.
    EXPECT_EQ(pack(f.message.get()), pack(s.message.get()));

    // Errors past the first buffer name the same line in both modes.
    const std::string bad = text + "bogus: 1\n";
    s = parse(kTest, bad);
    // The assignment releases the earlier message through its own allocator first; the new outcome
    // uses plain malloc and free.
    f = parse_file(kTest, bad);
    EXPECT_EQ(f.error, s.error);
    // The text has 1 + 3000 + 1 + 500 * 4 = 5002 lines, so the added one is 5003. A line counted
    // twice or lost at a refill would show here.
    EXPECT_EQ(s.error, "Error found on line 5003.\nCan't find field 'bogus' in message 'TextFormTest'.");
}

TEST(TextParse, StreamBufferHoldsOneTokenAnd4096Bytes)
{
    std::string text = "netId: 9\n";
    for (int i = 0; i < 5000; i++)
        text += "ru32: 12345\n";
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    // No line feed follows this word, so the end of the file has to finish the last token.
    fputs("trailing", f);
    rewind(f);

    TestAllocator a;
    ProtobufCTextScanner s;
    protobuf_c_text::scanner_init_file(&s, f);
    // The allocator is set after the init call and before the first scan, so that the buffer is
    // taken from it and the blocks are counted from the start.
    s.allocator = a.get();
    size_t tokens = 0;
    for (;;) {
        protobuf_c_text::Token t = protobuf_c_text::scan(&s);
        ASSERT_NE(t.id, protobuf_c_text::TOK_MALLOC_ERR);
        // Kept in a variable because the token is released before the loop decides whether to go
        // on.
        const bool end = t.id == protobuf_c_text::TOK_EOF;
        protobuf_c_text::token_free(&t, a.get());
        if (end)
            break;
        tokens++;
        // Only the current token is kept across a refill.
        EXPECT_LE(static_cast<size_t>(s.limit - s.token), 4096u + 16);
    }
    // Three tokens for the netId line, three for each of the 5000 repeated lines and one for the
    // last word: 15004, with the end token not counted.
    EXPECT_EQ(tokens, 3 + 3 * 5000 + 1u);
    // The input has over 60000 bytes, yet no single request may go beyond one buffer and a short
    // token; otherwise the scanner would be collecting the file in memory.
    for (size_t size : a.sizes)
        EXPECT_LE(size, 4097u + 16);
    protobuf_c_text::scanner_free(&s);
    EXPECT_EQ(a.live, 0);
    // The stream stays open.
    EXPECT_EQ(fseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(fgetc(f), 'n');
    fclose(f);
}

TEST(TextParse, StreamTokenLongerThanTheBuffer)
{
    const std::string value(20000, 'v');
    ParseOutcome o = parse_file(kTest, "name: \"" + value + "\"\nnetId");
    EXPECT_EQ(o.error, "Error found on line 2.\nExpected ':' or '{'; found '[EOF]' instead.");
    o = parse_file(kTest, "name: \"" + value + "\"\n");
    ASSERT_NE(o.message, nullptr);
    EXPECT_EQ(as_test(o)->name, value);
}

TEST(TextParse, NulByteEndsTheInput)
{
    // 9 characters, one NUL and 5 more make 15. The length has to be given, or the string would
    // end at the NUL and bogus would never reach the file. Had the parser read on, the word
    // without a colon would have been refused.
    const std::string text("netId: 4\n\0bogus", 15);
    ParseOutcome o = parse_file(kTest, text);
    ASSERT_NE(o.message, nullptr) << o.error;
    EXPECT_EQ(as_test(o)->netid, 4u);
}

// A text that makes the parser allocate in every way it can: tokens, strings, bytes, arrays
// of each element kind, sub-messages and stack growth.
const char kRich[] = "netId: 1\n"
                     "name: \"n\\001\"\n"
                     "blob: \"xy\"\n"
                     "ru32: 1 ru32: 2 ru32: 3\n"
                     "rstr: \"a\" rstr: \"b\"\n"
                     "rblob: \"c\" rblob: \"\"\n"
                     "items { id: 1 label: \"l\" } items { children { } }\n"
                     "pickMsg { id: 2 }\n"
                     "inner { child { child { child { child { child { child { child { child { child { child { id: 1 "
                     "} } } } } } } } } } }\n";

// Whatever allocation fails, the call ends cleanly: a refusal or NULL, the partly built message
// released through the allocator, nothing left behind.
TEST(TextParse, EveryAllocationFailureIsCleanInBothModes)
{
    for (bool file : {false, true}) {
        TestAllocator counting;
        {
            // The outcome lives in an inner block so that its message is released before live is
            // checked.
            ParseOutcome ok = file ? parse_file(kTest, kRich, counting.get()) : parse(kTest, kRich, counting.get());
            ASSERT_NE(ok.message, nullptr) << ok.error;
        }
        ASSERT_EQ(counting.live, 0);
        // Guards the test itself: if the text took only a few allocations, the loop below would
        // prove little.
        ASSERT_GT(counting.calls, 40u);
        // Parsing the same text makes the same sequence of requests, so the count from the first
        // run covers each point where one can fail.
        for (size_t n = 1; n <= counting.calls; n++) {
            TestAllocator a;
            a.fail_at = n;
            {
                ParseOutcome o = file ? parse_file(kTest, kRich, a.get()) : parse(kTest, kRich, a.get());
                EXPECT_EQ(o.message, nullptr) << "failing allocation " << n;
                if (o.error_set) {
                    // A failure while a string is decoded cannot be told from a bad escape, so
                    // either text is right, depending on which allocation was hit.
                    const bool known = o.error.find("\nMalloc failure.") != std::string::npos ||
                                       o.error.find("\nString unescape or malloc failure.") != std::string::npos;
                    EXPECT_TRUE(known) << o.error;
                } else {
                    // An error text needs a parser state to hold it, and the first requests are
                    // those that build this state. From the fourth on a reason has to be given.
                    EXPECT_LE(n, 3u) << "only the set-up may fail without a text";
                }
            }
            // Checked after the outcome is gone. The error text was already copied and released in
            // finish, so any block left is a leak of the parser.
            EXPECT_EQ(a.live, 0) << "failing allocation " << n << (file ? " (stream)" : "");
        }
    }
}

// A repeated field whose array cannot grow keeps the elements it holds and the count of them.
TEST(TextParse, FailedArrayGrowthKeepsCountConsistent)
{
    TestAllocator counting;
    ProtobufCTextResult result = {};
    // Count the allocations up to the third ru32 element's array.
    const char *text = "ru32: 1 ru32: 2 ru32: 3";
    ProtobufCMessage *m = protobuf_c_text_from_string(kTest, text, &result, counting.get());
    ASSERT_NE(m, nullptr);
    protobuf_c_message_free_unpacked(m, counting.get());

    // The public call gives back NULL on failure and hides the partly built message. The parser is
    // therefore driven by hand here, so that the message can be inspected at the moment the
    // failure stopped it.
    for (size_t n = 1; n <= counting.calls; n++) {
        TestAllocator a;
        a.fail_at = n;
        ProtobufCTextScanner s;
        protobuf_c_text::scanner_init_string(&s, text);
        s.allocator = a.get();
        protobuf_c_text::ParseState state;
        // Without a state there is no message to inspect, so these first failures are passed over.
        if (!protobuf_c_text::state_init(&state, &s, kTest, a.get()))
            continue;
        protobuf_c_text::StateId id = protobuf_c_text::STATE_OPEN;
        // Each handler takes one token and returns the state for the next one. A token that could
        // not be allocated goes to state_error instead, which has to return STATE_DONE for this
        // loop to end.
        while (id != protobuf_c_text::STATE_DONE) {
            protobuf_c_text::Token t = protobuf_c_text::scan(&s);
            id = t.id == protobuf_c_text::TOK_MALLOC_ERR ? protobuf_c_text::state_error(&state, "x")
                                                         : protobuf_c_text::states[id](&state, &t);
            protobuf_c_text::token_free(&t, a.get());
        }
        // msgs[0] is the top-level message, the bottom of the stack. It must be read before it is
        // freed below.
        const TextFormTest *msg = reinterpret_cast<const TextFormTest *>(state.msgs[0]);
        // Every counted element is there with its value.
        for (size_t i = 0; i < msg->n_ru32; i++)
            EXPECT_EQ(msg->ru32[i], i + 1);
        protobuf_c_message_free_unpacked(state.msgs[0], a.get());
        // A NULL error_str does no harm: test_free leaves the count alone and free ignores it.
        a.get()->free(a.get()->allocator_data, state.error_str);
        // Message and error text have just been released by hand, so the flag and the pointer are
        // cleared before state_free looks at them; a stale pointer could be freed a second time.
        state.error = 0;
        state.error_str = nullptr;
        protobuf_c_text::state_free(&state);
        EXPECT_EQ(a.live, 0);
    }
}

TEST(TextParse, LocalReallocKeepsTheOldAreaOnFailure)
{
    TestAllocator a;
    char *old = static_cast<char *>(a.get()->alloc(a.get()->allocator_data, 4));
    memcpy(old, "abcd", 4);
    // One allocation has been made so far, so fail_at becomes 2 and the very next request fails.
    a.fail_at = a.calls + 1;
    // The old size is passed along because the allocator offers only alloc and free, so growing
    // means copying by hand. On failure the caller still owns the old area, with its content
    // untouched.
    EXPECT_EQ(protobuf_c_text::local_realloc(old, 4, 8, a.get()), nullptr);
    EXPECT_EQ(memcmp(old, "abcd", 4), 0);
    a.fail_at = 0;
    // On success the old area is released by the call, so old must not be used or freed from here
    // on.
    char *grown = static_cast<char *>(protobuf_c_text::local_realloc(old, 4, 8, a.get()));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(memcmp(grown, "abcd", 4), 0);
    // Going from 8 to 2 bytes may carry over only 2; copying by the old size would write past the
    // new area.
    char *shrunk = static_cast<char *>(protobuf_c_text::local_realloc(grown, 8, 2, a.get()));
    EXPECT_EQ(memcmp(shrunk, "ab", 2), 0);
    a.get()->free(a.get()->allocator_data, shrunk);
    EXPECT_EQ(a.live, 0);
}

// The parser picks its handler by using the state as an index, so the table must follow the order
// of the enum. STATE_DONE has no handler and has to stop the loop before it is used as an index.
TEST(TextParse, StatesTableOrder)
{
    EXPECT_EQ(protobuf_c_text::states[protobuf_c_text::STATE_OPEN], &protobuf_c_text::state_open);
    EXPECT_EQ(protobuf_c_text::states[protobuf_c_text::STATE_ASSIGNMENT], &protobuf_c_text::state_assignment);
    EXPECT_EQ(protobuf_c_text::states[protobuf_c_text::STATE_VALUE], &protobuf_c_text::state_value);
    EXPECT_EQ(protobuf_c_text::STATE_DONE, 3);
}

TEST(TextParse, ResultRecordIsResetAndErrorTextUsesTheAllocator)
{
    TestAllocator a;
    ProtobufCTextResult result = {};
    // A leftover value must not survive the call, or a caller reusing the record would read the
    // outcome of an earlier parse.
    result.complete = 42;
    ProtobufCMessage *m = protobuf_c_text_from_string(kTest, "}", &result, a.get());
    EXPECT_EQ(m, nullptr);
    ASSERT_NE(result.error_txt, nullptr);
    EXPECT_EQ(result.complete, -1);
    EXPECT_EQ(a.live, 1); // the error text, owned by the caller now
    a.get()->free(a.get()->allocator_data, result.error_txt);
    EXPECT_EQ(a.live, 0);

    // Clearing the record also drops the pointer to the error text freed above.
    result = {};
    m = protobuf_c_text_from_string(kTest, "netId: 5", &result, a.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(result.error_txt, nullptr);
    // 1 means that nothing required is missing; no error text was made, so the message is all
    // there is to release.
    EXPECT_EQ(result.complete, 1);
    protobuf_c_message_free_unpacked(m, a.get());
    EXPECT_EQ(a.live, 0);
}

} // namespace
