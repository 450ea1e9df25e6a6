// The text form against protoc: for each sample protoc encodes, protobuf-c unpacks, the printer
// must write what protoc's own decoder writes, the reader must give back the same bytes, and
// protoc must encode the printed text to those bytes again.
#include <gtest/gtest.h>

#include <string>

#include "cpe-agent/src/protobuf-c-text/protobuf-c-text.h"
#include "tests/cpe-agent/text_form_util.h"

using namespace text_form_test;

namespace {

// One protoc input with the two ways to name its message: type goes to protoc on the command line,
// descriptor to protobuf-c. Both must mean the same message, or the bytes protoc encodes would be
// unpacked by the wrong layout. name becomes part of the test's name.
struct Sample {
    const char *name;
    const char *type;
    const ProtobufCMessageDescriptor *descriptor;
    std::string text; // protoc's form, which is also the printer's for these samples
};

// A new sample must be written exactly as protoc decodes it, field order and two-blank indent
// included, because the printed text is compared with it character by character. Fractions such as
// 1.5, -0.25 and 0.125 are exact in binary, so rounding cannot make the two sides differ.
// Backslashes are doubled for C++: in the sample ending in a backslash the text form holds "C:\\",
// the value C:\, so its closing quote follows a backslash without being escaped by it.
const Sample kSamples[] = {
    {"scalars", "TextFormTest", &text_form_test__descriptor,
     "netId: 4000000000\n"
     "i32: 123\n"
     "s32: -2147483648\n"
     "sf32: -5\n"
     "i64: -9223372036854775808\n"
     "s64: 9223372036854775807\n"
     "sf64: -1\n"
     "u32: 4294967295\n"
     "f32: 0\n"
     "u64: 18446744073709551615\n"
     "f64: 1\n"
     "fl: 1.5\n"
     "db: -0.25\n"
     "flag: true\n"
     "colour: COLOUR_GREEN\n"
     "transactionId: 7\n"},
    {"negative int32", "TextFormTest", &text_form_test__descriptor,
     "netId: 0\n"
     "i32: -1\n"
     "ri32: -2147483648\n"
     "ri32: -7\n"
     "ri32: 2147483647\n"},
    {"zero values", "TextFormTest", &text_form_test__descriptor,
     "netId: 0\n"
     "i32: 0\n"
     "flag: false\n"
     "colour: COLOUR_RED\n"
     "name: \"\"\n"},
    {"escaped strings", "TextFormTest", &text_form_test__descriptor,
     "netId: 1\n"
     "name: \"\\t\\\"\\\\\\344\\001\\177\\377\\n\\r\\'ok\"\n"
     "motto: \"say \\\"hi\\\"\"\n"
     "rstr: \"\\303\\244\"\n"
     "rstr: \"a b\"\n"},
    {"string ending in a backslash", "TextFormTest", &text_form_test__descriptor,
     "netId: 1\n"
     "name: \"C:\\\\\"\n"
     "rstr: \"\\\\\"\n"
     "rstr: \"next\"\n"},
    {"nesting", "TextFormTest", &text_form_test__descriptor,
     "netId: 2\n"
     "inner {\n"
     "  id: 1\n"
     "  label: \"outer\"\n"
     "  child {\n"
     "    id: 2\n"
     "    child {\n"
     "      label: \"deep\"\n"
     "    }\n"
     "  }\n"
     "  children {\n"
     "    id: 3\n"
     "  }\n"
     "  children {\n"
     "  }\n"
     "}\n"
     "items {\n"
     "  id: 4\n"
     "}\n"
     "items {\n"
     "  label: \"x\"\n"
     "}\n"},
    {"repeated scalars", "TextFormTest", &text_form_test__descriptor,
     "netId: 3\n"
     "ru32: 3\n"
     "ru32: 1\n"
     "ru32: 2\n"
     "ri64: -1\n"
     "ri64: 1099511627776\n"
     "rcolour: COLOUR_BLUE\n"
     "rcolour: COLOUR_RED\n"
     "rflag: true\n"
     "rflag: false\n"
     "rdb: 0.5\n"
     "rdb: -3\n"
     "rs32: -100\n"
     "rfl: 0.125\n"},
    {"union member", "TextFormTest", &text_form_test__descriptor,
     "netId: 5\n"
     "pickMsg {\n"
     "  id: 9\n"
     "}\n"},
    {"required fields", "TextFormRequired", &text_form_required__descriptor,
     "key: \"k\"\n"
     "body {\n"
     "  id: 1\n"
     "}\n"
     "raw: \"\"\n"
     "level: -3\n"
     "extra: 8\n"},
};

class TextRoundTrip : public ::testing::TestWithParam<Sample> {};

TEST_P(TextRoundTrip, PrinterMatchesProtocAndReaderRestoresTheBytes)
{
    const Sample &s = GetParam();
    std::string bytes;
    // These bytes are the reference for all the later comparisons, so a failing protoc run ends
    // the test here.
    ASSERT_EQ(run_protoc("--encode", s.type, s.text, &bytes), 0);

    // A null allocator selects protobuf-c's default one. The result is null when the bytes do not
    // parse as the descriptor's message.
    ProtobufCMessage *m =
        protobuf_c_message_unpack(s.descriptor, nullptr, bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()));
    ASSERT_NE(m, nullptr);
    // Takes ownership at once, since each ASSERT below returns from the test when it fails.
    MessagePtr owner(m, MessageFree{});
    const std::string printed = print(m);

    std::string decoded;
    ASSERT_EQ(run_protoc("--decode", s.type, bytes, &decoded), 0);
    // The first check compares the printer with protoc, the second also pins both to the sample:
    // if only the second fails, the sample is not in protoc's form.
    EXPECT_EQ(printed, decoded);
    EXPECT_EQ(printed, s.text);

    // Read back, in memory and from a stream, the printed text packs to the same bytes.
    ParseOutcome back = parse(s.descriptor, printed);
    ASSERT_NE(back.message, nullptr) << back.error;
    EXPECT_EQ(back.complete, 1);
    // Comparing packed bytes covers every field, including whether an optional one is present:
    // "i32: 0" must come back as a present zero, not as an absent field.
    EXPECT_EQ(pack(back.message.get()), bytes);
    ParseOutcome streamed = parse_file(s.descriptor, printed);
    ASSERT_NE(streamed.message, nullptr) << streamed.error;
    EXPECT_EQ(pack(streamed.message.get()), bytes);

    // protoc reads the printed text to the same bytes.
    std::string encoded;
    // The printed text goes in here, not s.text, so this holds the printer's own output to what
    // protoc accepts.
    ASSERT_EQ(run_protoc("--encode", s.type, printed, &encoded), 0);
    EXPECT_EQ(encoded, bytes);
}

INSTANTIATE_TEST_SUITE_P(Samples, TextRoundTrip, ::testing::ValuesIn(kSamples),
                         [](const ::testing::TestParamInfo<Sample> &info) {
                             // gtest accepts only letters, digits and underscores in a parameter
                             // name and needs each to be unique. "negative int32" becomes
                             // "negative_int32"; two names that differ only in punctuation would
                             // collide.
                             std::string name;
                             for (const char *p = info.param.name; *p; p++)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Where the form differs from protoc's: bytes in hexadecimal pairs and enum numbers that
// have no name.
TEST(TextRoundTripGolden, BytesAndUnknownEnumValues)
{
    std::string bytes;
    // The escapes are octal: \001, \253 and \377 are the bytes 01, ab and ff.
    ASSERT_EQ(run_protoc("--encode", "TextFormTest",
                         "netId: 1\nblob: \"\\001\\253\\377\"\nrblob: \"\"\nrblob: \"AZ\"\n", &bytes),
              0);
    ProtobufCMessage *m = protobuf_c_message_unpack(&text_form_test__descriptor, nullptr, bytes.size(),
                                                    reinterpret_cast<const uint8_t *>(bytes.data()));
    ASSERT_NE(m, nullptr);
    MessagePtr owner(m, MessageFree{});
    // Each byte gives two digits and a blank, the last one too, so "AZ" prints as "41 5a " while
    // an empty value leaves nothing between the quotes.
    EXPECT_EQ(print(m), "netId: 1\nblob: \"01 ab ff \"\nrblob: \"\"\nrblob: \"41 5a \"\n");

    // Field 15 (colour) holding 9, which names no value.
    const std::string unknown("\x08\x01\x78\x09", 4);
    // On the wire 08 01 is field 1 with value 1, and 78 is 15 * 8 + 0, field 15 as a varint,
    // followed by its value 9.
    m = protobuf_c_message_unpack(&text_form_test__descriptor, nullptr, unknown.size(),
                                  reinterpret_cast<const uint8_t *>(unknown.data()));
    ASSERT_NE(m, nullptr);
    // m now points to a second message, which needs its own owner; the first still belongs to
    // owner.
    MessagePtr owner2(m, MessageFree{});
    EXPECT_EQ(print(m), "netId: 1\ncolour: unknown\n");
    std::string decoded;
    ASSERT_EQ(run_protoc("--decode", "TextFormTest", unknown, &decoded), 0);
    // protoc treats the unnamed number as an unknown field and writes field number and value,
    // where the printer keeps the field's name and drops the number.
    EXPECT_EQ(decoded, "netId: 1\n15: 9\n");
}

// Texts protoc writes by hand-typed conventions the printer never uses (values on one line,
// blanks around braces) still read to protoc's encoding.
TEST(TextRoundTripGolden, ReaderAgreesWithProtocEncode)
{
    // The last text puts -42 through all the signed encodings: int32 and int64 as ten-byte
    // varints, sint as zigzag, sfixed at fixed width.
    const char *texts[] = {
        "netId: 1 u32: 2 inner { id: 3 child { label: \"x\" } }",
        "netId:1\n\n\tname:\"a\\tb\"   ru32:1 ru32:2",
        "netId: 7 colour: COLOUR_BLUE rcolour: COLOUR_GREEN db: 2.5 fl: -0.5",
        "netId: 0 items {} items { id: 1 } pickText: \"p\"",
        "netId: 4 i64: -42 s64: -42 sf64: -42 s32: -42 sf32: -42 i32: -42",
    };
    for (const char *text : texts) {
        std::string bytes;
        ASSERT_EQ(run_protoc("--encode", "TextFormTest", text, &bytes), 0) << text;
        ParseOutcome o = parse(&text_form_test__descriptor, text);
        ASSERT_NE(o.message, nullptr) << o.error;
        // These texts are not in the printer's form, so the bytes are compared and not the text.
        EXPECT_EQ(pack(o.message.get()), bytes) << text;
    }
}

} // namespace
