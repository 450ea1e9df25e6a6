// Printer of the text form: exact output for every field type, what is left out, escapes,
// bytes, long lines and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpe-agent/src/protobuf-c-text/generate.h"
#include "cpe-agent/src/protobuf-c-text/protobuf-c-text.h"
#include "tests/cpe-agent/text_form_util.h"

using namespace text_form_test;

namespace {

// Generated structs begin with their ProtobufCMessage base, so both share one address. The void
// pointer accepts anything, so the caller must pass a generated message.
const ProtobufCMessage *msg(const void *m)
{
    return static_cast<const ProtobufCMessage *>(m);
}

TEST(TextGenerate, EveryScalarTypeOneLineInFieldOrder)
{
    TextFormTest m;
    text_form_test__init(&m);
    m.netid = 0; // required: printed although 0
    m.has_i32 = 1;
    m.i32 = -7;
    m.has_s32 = 1;
    // The literal 2147483648 does not fit an int, so the minimum is written as a subtraction; the
    // 64-bit minimum below is built the same way.
    m.s32 = -2147483647 - 1;
    m.has_sf32 = 1;
    m.sf32 = 2147483647;
    m.has_i64 = 1;
    m.i64 = -9223372036854775807LL - 1;
    m.has_s64 = 1;
    m.s64 = -3;
    m.has_sf64 = 1;
    m.sf64 = 9223372036854775807LL;
    m.has_u32 = 1;
    m.u32 = 4294967295u;
    m.has_f32 = 1;
    m.f32 = 12;
    m.has_u64 = 1;
    m.u64 = 18446744073709551615ull;
    m.has_f64 = 1;
    m.f64 = 99;
    m.has_fl = 1;
    // 1.5 and -0.25 have exact binary forms, so the expected text does not depend on rounding.
    m.fl = 1.5f;
    m.has_db = 1;
    m.db = -0.25;
    m.has_flag = 1;
    m.flag = 5; // any non-zero value is true
    m.has_colour = 1;
    m.colour = TEXT_FORM_COLOUR__COLOUR_BLUE;
    m.has_transactionid = 1;
    m.transactionid = 7;

    EXPECT_EQ(print(msg(&m)), "netId: 0\n"
                              "i32: -7\n"
                              "s32: -2147483648\n"
                              "sf32: 2147483647\n"
                              "i64: -9223372036854775808\n"
                              "s64: -3\n"
                              "sf64: 9223372036854775807\n"
                              "u32: 4294967295\n"
                              "f32: 12\n"
                              "u64: 18446744073709551615\n"
                              "f64: 99\n"
                              "fl: 1.5\n"
                              "db: -0.25\n"
                              "flag: true\n"
                              "colour: COLOUR_BLUE\n"
                              "transactionId: 7\n");
}

TEST(TextGenerate, AbsentFieldsAreLeftOut)
{
    TextFormTest m;
    text_form_test__init(&m);
    m.netid = 3;
    m.i32 = 5; // value without its presence flag
    m.motto = const_cast<char *>(text_form_test__motto__default_value);
    EXPECT_EQ(print(msg(&m)), "netId: 3\n");

    // The default pointer is left out, an equal text in another buffer is a value.
    char motto[] = "carry on";
    m.motto = motto;
    EXPECT_EQ(print(msg(&m)), "netId: 3\nmotto: \"carry on\"\n");
}

// NULL stands for a message with nothing to print and for a NULL message, but also for a failed
// allocation, so the return value alone does not tell these apart.
TEST(TextGenerate, MessageWithoutPresentFieldGivesNull)
{
    TextFormInner inner;
    text_form_inner__init(&inner);
    EXPECT_EQ(protobuf_c_text_to_string(msg(&inner), nullptr), nullptr);
    EXPECT_EQ(protobuf_c_text_to_string(nullptr, nullptr), nullptr);
}

// An empty sub-message still prints its two brace lines, although an empty top-level message
// prints nothing. The same child hangs under inner and items[0]; that works because everything
// lives on the stack and the tree is only printed, not freed.
TEST(TextGenerate, NestedBlocksIndentTwoPerLevel)
{
    TextFormInner grandchild;
    text_form_inner__init(&grandchild);
    grandchild.has_id = 1;
    grandchild.id = 3;
    TextFormInner child;
    text_form_inner__init(&child);
    child.has_id = 1;
    child.id = 2;
    child.child = &grandchild;
    TextFormInner empty;
    text_form_inner__init(&empty);
    TextFormInner *items[] = {&child, &empty};

    TextFormTest m;
    text_form_test__init(&m);
    m.netid = 1;
    m.inner = &child;
    m.n_items = 2;
    m.items = items;
    EXPECT_EQ(print(msg(&m)), "netId: 1\n"
                              "inner {\n"
                              "  id: 2\n"
                              "  child {\n"
                              "    id: 3\n"
                              "  }\n"
                              "}\n"
                              "items {\n"
                              "  id: 2\n"
                              "  child {\n"
                              "    id: 3\n"
                              "  }\n"
                              "}\n"
                              "items {\n"
                              "}\n");
}

// Elements have no presence flag, so zero, false and the empty string are printed like other
// values. The n_ counts alone tell the printer how many elements an array has.
TEST(TextGenerate, RepeatedFieldsOneLinePerElementInOrder)
{
    uint32_t ru32[] = {3, 1, 2};
    int64_t ri64[] = {-1, 0};
    char a[] = "x", b[] = "";
    char *rstr[] = {a, b};
    TextFormColour rcolour[] = {TEXT_FORM_COLOUR__COLOUR_GREEN, TEXT_FORM_COLOUR__COLOUR_RED};
    protobuf_c_boolean rflag[] = {0, 1};
    double rdb[] = {0.5};
    int32_t ri32[] = {-1};
    int32_t rs32[] = {-2};
    float rfl[] = {2.5f};

    TextFormTest m;
    text_form_test__init(&m);
    m.netid = 1;
    m.n_ru32 = 3;
    m.ru32 = ru32;
    m.n_ri64 = 2;
    m.ri64 = ri64;
    m.n_rstr = 2;
    m.rstr = rstr;
    m.n_rcolour = 2;
    m.rcolour = rcolour;
    m.n_rflag = 2;
    m.rflag = rflag;
    m.n_rdb = 1;
    m.rdb = rdb;
    m.n_ri32 = 1;
    m.ri32 = ri32;
    m.n_rs32 = 1;
    m.rs32 = rs32;
    m.n_rfl = 1;
    m.rfl = rfl;
    EXPECT_EQ(print(msg(&m)), "netId: 1\n"
                              "ru32: 3\nru32: 1\nru32: 2\n"
                              "ri64: -1\nri64: 0\n"
                              "rstr: \"x\"\nrstr: \"\"\n"
                              "rcolour: COLOUR_GREEN\nrcolour: COLOUR_RED\n"
                              "rflag: false\nrflag: true\n"
                              "rdb: 0.5\n"
                              "ri32: -1\n"
                              "rs32: -2\n"
                              "rfl: 2.5\n");
}

// Characters without a short escape become three octal digits: 0xe4 is 228, or 3 * 64 + 4 * 8 + 4,
// hence \344.
TEST(TextGenerate, StringsAreEscaped)
{
    char name[] = "\t\"\\\xe4\x01\x7f\xff\n\r'ok";
    TextFormTest m;
    text_form_test__init(&m);
    m.netid = 1;
    m.name = name;
    EXPECT_EQ(print(msg(&m)), "netId: 1\nname: \"\\t\\\"\\\\\\344\\001\\177\\377\\n\\r\\'ok\"\n");
}

// Each byte gives two hexadecimal digits and a blank, also the last one, so three bytes make nine
// characters. This form does not survive a round trip: the reader stores those characters as they
// stand and does not turn them back into bytes.
TEST(TextGenerate, BytesInHexadecimalPairs)
{
    uint8_t data[] = {1, 171, 255};
    ProtobufCBinaryData rblob[] = {{0, nullptr}, {1, data}};
    TextFormTest m;
    text_form_test__init(&m);
    m.netid = 1;
    m.has_blob = 1;
    m.blob = {3, data};
    m.n_rblob = 2;
    m.rblob = rblob;
    EXPECT_EQ(print(msg(&m)), "netId: 1\nblob: \"01 ab ff \"\nrblob: \"\"\nrblob: \"01 \"\n");
}

// A number without a name in the enum does not fail the print; the line carries a fixed word and
// the number is lost.
TEST(TextGenerate, UnknownEnumValuePrintsUnknown)
{
    TextFormTest m;
    text_form_test__init(&m);
    m.netid = 1;
    m.has_colour = 1;
    m.colour = static_cast<TextFormColour>(9);
    EXPECT_EQ(print(msg(&m)), "netId: 1\ncolour: unknown\n");
}

TEST(TextGenerate, LongEnumValueNameIsPrintedWhole)
{
    TextFormTest m;
    text_form_test__init(&m);
    m.netid = 1;
    m.has_colour = 1;
    m.colour =
        TEXT_FORM_COLOUR__COLOUR_WITH_A_VALUE_NAME_THAT_IS_FAR_LONGER_THAN_THE_FIELD_NAME_AND_THE_INDENT_TOGETHER;
    const std::string value = "COLOUR_WITH_A_VALUE_NAME_THAT_IS_FAR_LONGER_THAN_THE_FIELD_NAME_AND_THE_INDENT_TOGETHER";
    TestAllocator a;
    EXPECT_EQ(print(msg(&m), a.get()), "netId: 1\ncolour: " + value + "\n");
    // The value name is part of the line's estimate: one growth of twice that estimate
    // (indent 0 + name + value + 20) holds the line, no second try is needed.
    ASSERT_EQ(a.sizes.size(), 2u);
    // The estimate for a number counts the 5 characters of netId but no value length: 2 * 25 = 50
    // bytes, of which the line uses 9.
    EXPECT_EQ(a.sizes[0], 2 * (5 + 20u));
    // Growth adds to the present size. The value name has 87 characters, so the request is 50 + 2
    // * (6 + 87 + 20) = 276 bytes.
    EXPECT_EQ(a.sizes[1], a.sizes[0] + 2 * (6 + value.size() + 20));
}

TEST(TextGenerate, OnlyTheActiveUnionMemberIsPrinted)
{
    TextFormTest m;
    text_form_test__init(&m);
    m.netid = 1;
    m.choice_case = TEXT_FORM_TEST__CHOICE_PICK_NUM;
    m.picknum = 0x41414141; // would be a wild pointer if read as pickText or pickMsg
    EXPECT_EQ(print(msg(&m)), "netId: 1\npickNum: 1094795585\n");

    char text[] = "t";
    // The choice members share storage, so the case must change along with the member; under the
    // old case the pointer would be printed as a number.
    m.choice_case = TEXT_FORM_TEST__CHOICE_PICK_TEXT;
    m.picktext = text;
    EXPECT_EQ(print(msg(&m)), "netId: 1\npickText: \"t\"\n");
}

TEST(TextGenerate, RequiredFieldsWithoutValueAreNotRead)
{
    TextFormRequired m;
    text_form_required__init(&m);
    // key and body are NULL: nothing to render; raw and level are always printed.
    EXPECT_EQ(print(msg(&m)), "raw: \"\"\nlevel: 0\n");
}

TEST(TextGenerate, EscapeTable)
{
    // Blank and tilde are the ends of the range that stays as it is: 0x7f, right after the tilde,
    // is already escaped. The single quote is escaped too, although the text is delimited by
    // double quotes.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"\t\"\\\xe4", "\\t\\\"\\\\\\344"},
        {std::string("\x01\x7f\xff\x80 ~", 6), "\\001\\177\\377\\200 ~"},
        {"it's", "it\\'s"},
        {"\n\r", "\\n\\r"},
    };
    for (const Case &c : cases) {
        char *e = protobuf_c_text::esc_str(c.in.data(), c.in.size(), nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e), c.out) << c.in;
        free(e);
    }

    // Worst case: every byte unprintable fills the area to its last byte.
    std::string all(300, '\x80');
    TestAllocator a;
    char *e = protobuf_c_text::esc_str(all.data(), all.size(), a.get());
    ASSERT_NE(e, nullptr);
    // 300 bytes of four characters each make 1200, and the area is 1201 with the terminating NUL.
    // One escape longer than four characters would overrun it.
    EXPECT_EQ(strlen(e), 4 * all.size());
    EXPECT_EQ(a.sizes.back(), 4 * all.size() + 1);
    a.get()->free(a.get()->allocator_data, e);
}

TEST(TextGenerate, PrintBytesTable)
{
    const uint8_t data[] = {0x00, 0x01, 0xab, 0xff, 0x10};
    char *s = protobuf_c_text::print_bytes(data, sizeof data, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "00 01 ab ff 10 ");
    free(s);
    // No bytes give an allocated empty string, not NULL, so the caller can take NULL as a failure
    // and has to free this result as well.
    s = protobuf_c_text::print_bytes(nullptr, 0, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    free(s);
}

TEST(TextGenerate, AppendGrowsByTwiceTheEstimateAndNeverCutsALine)
{
    TestAllocator a;
    ProtobufCTextOutput rs = {};
    // The first area is 2 * 10 = 20 bytes. position counts the 6 characters without the NUL, so
    // the next line overwrites that NUL.
    protobuf_c_text::rs_append(&rs, 10, a.get(), "%s", "short\n");
    EXPECT_EQ(rs.allocated, 20u);
    EXPECT_EQ(rs.position, 6u);
    protobuf_c_text::rs_append(&rs, 3, a.get(), "%s", "ab\n"); // 14 bytes free >= 6: no growth
    EXPECT_EQ(rs.allocated, 20u);

    // An estimate far too small: the line still goes in whole.
    std::string long_line(500, 'x');
    // Twice the estimate is 2, and 11 of 20 bytes are free, so the estimate alone asks for no
    // growth. The line needs 501 characters and a NUL, so the append has to grow by the real
    // length.
    protobuf_c_text::rs_append(&rs, 1, a.get(), "%s\n", long_line.c_str());
    EXPECT_EQ(std::string(rs.text), "short\nab\n" + long_line + "\n");
    EXPECT_EQ(rs.position, strlen(rs.text));
    // Areas outgrown on the way have been released; only the current one is left.
    EXPECT_EQ(a.live, 1);
    a.get()->free(a.get()->allocator_data, rs.text);
}

TEST(TextGenerate, AppendAfterAnErrorDoesNothing)
{
    TestAllocator a;
    a.fail_at = 2;
    ProtobufCTextOutput rs = {};
    protobuf_c_text::rs_append(&rs, 2, a.get(), "%s", "abc\n");
    protobuf_c_text::rs_append(&rs, 10, a.get(), "%s", "def\n"); // growth fails
    EXPECT_EQ(rs.error, 1);
    EXPECT_EQ(rs.text, nullptr);
    // Just allocation 2 fails, so memory would be available again here. It is the error flag that
    // keeps the text NULL, and a lost line cannot be followed by later ones.
    protobuf_c_text::rs_append(&rs, 10, a.get(), "%s", "ghi\n");
    EXPECT_EQ(rs.text, nullptr);
    EXPECT_EQ(a.live, 0);
}

TEST(TextGenerate, EveryAllocationFailureGivesNullAndLeaksNothing)
{
    uint8_t data[] = {1, 2};
    char name[] = "n\x01";
    TextFormInner inner;
    text_form_inner__init(&inner);
    inner.has_id = 1;
    inner.id = 4;
    TextFormTest m;
    text_form_test__init(&m);
    m.netid = 1;
    m.name = name;
    m.has_blob = 1;
    m.blob = {2, data};
    m.inner = &inner;

    // A first run without failures counts the allocations. The loop then repeats the same print
    // and fails one of them at a time, starting at 1 because a fail_at of 0 means no failure.
    // String, bytes and sub-message are set so that their temporary areas are among the failing
    // ones.
    TestAllocator counting;
    const std::string expected = print(msg(&m), counting.get());
    ASSERT_NE(expected, "<NULL>");
    ASSERT_EQ(counting.live, 0);
    for (size_t n = 1; n <= counting.calls; n++) {
        TestAllocator a;
        a.fail_at = n;
        EXPECT_EQ(protobuf_c_text_to_string(msg(&m), a.get()), nullptr) << "failing allocation " << n;
        EXPECT_EQ(a.live, 0) << "failing allocation " << n;
    }
}

TEST(TextGenerate, UsesTheCallersAllocatorOnly)
{
    TextFormTest m;
    text_form_test__init(&m);
    m.netid = 12;
    TestAllocator a;
    char *text = protobuf_c_text_to_string(msg(&m), a.get());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "netId: 12\n");
    // Working areas are gone by now; the one live block is the returned text, which the caller
    // must release through the same allocator.
    EXPECT_EQ(a.live, 1);
    a.get()->free(a.get()->allocator_data, text);
    EXPECT_EQ(a.live, 0);
}

} // namespace
