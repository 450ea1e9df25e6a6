// The text form on the controller schema: envelopes as the agent builds them print as protoc
// decodes them (bytes aside), and read back to the same frame.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cpe-agent/src/protobuf-c-text/parse.h"
#include "cpe-agent/src/protobuf-c-text/protobuf-c-text.h"
#include "tests/cpe-agent/sample_messages.h"
#include "tests/cpe-agent/text_form_util.h"
#include "test_cpe_agent_paths.h"

using namespace text_form_test;

namespace {

// getline drops the newline, and a final newline adds no empty last line: "a\nb\n" gives two
// lines, an empty text none.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned loop variable keeps both digit indexes within 0 to 15; with a signed char, a
    // byte such as 0xab would shift to a negative index. It gives "ab ", its trailing blank
    // matching the printer's.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// "" when the printed text equals protoc's, line by line, except that a bytes value which
// protoc writes as an escaped string is written in hexadecimal pairs; else the first difference.
std::string differences(const std::string &printed, const std::string &decoded)
{
    const std::vector<std::string> ours = lines(printed);
    const std::vector<std::string> theirs = lines(decoded);
    // Checked first because the loop uses one index for both lists. A bytes value stays on one
    // line in either form, so it does not change the count.
    if (ours.size() != theirs.size())
        return "line counts differ: " + std::to_string(ours.size()) + " and " + std::to_string(theirs.size());
    for (size_t i = 0; i < ours.size(); i++) {
        if (ours[i] == theirs[i])
            continue;
        // Only a quoted value may differ. The comparison runs through the opening quote, three
        // characters from the colon, so indent and field name must still agree.
        const size_t colon = theirs[i].find(": \"");
        if (colon == std::string::npos || ours[i].compare(0, colon + 3, theirs[i], 0, colon + 3) != 0 ||
            theirs[i].back() != '"')
            return "line " + std::to_string(i + 1) + ": " + ours[i] + " | " + theirs[i];
        // Cuts out what stands between the quotes. For raw: "\001" the line has 11 characters and
        // the colon is at 3, so the value starts at 6 and has 11 - 3 - 4 = 4 characters.
        const std::string escaped = theirs[i].substr(colon + 3, theirs[i].size() - colon - 4);
        ProtobufCBinaryData *raw = protobuf_c_text::unesc_str(escaped.data(), escaped.size(), nullptr);
        if (raw == nullptr)
            return "line " + std::to_string(i + 1) + ": protoc's value does not unescape";
        // Built from the length, as a bytes value may hold NULs. The copy is made before both
        // blocks are freed, data first because its pointer lives in raw.
        const std::string value(reinterpret_cast<char *>(raw->data), raw->len);
        free(raw->data);
        free(raw);
        // Rebuilds the line the printer should have written: protoc's raw: "\001\253" must
        // correspond to raw: "01 ab ".
        if (ours[i] != theirs[i].substr(0, colon + 3) + hex_of(value) + "\"")
            return "line " + std::to_string(i + 1) + ": " + ours[i] + " | " + theirs[i];
    }
    return "";
}

// Same contract as run_protoc, but on the controller schema in place of the test schema.
int protoc(const std::string &mode, const std::string &type, const std::string &input, std::string *output)
{
    return run_protoc_on(QN_MSG_PROTO_DIR, "quiltnetMsg.proto", mode, type, input, output);
}

struct Envelope {
    const char *name;
    std::function<PayloadType *(QN_MSG *)> build;
    // True when the sample carries a bytes value that is not empty, so that the printed text must
    // differ from protoc's.
    bool has_bytes;
};

const Envelope kEnvelopes[] = {
    {"login", QnSampleLogin, false},
    {"configuration", QnSampleConfigure, true},
    {"statistics fragment", QnSampleStatsFragment, false},
    {"connection report", QnSampleConnReport, true},
    {"communication key reply", QnSampleCommKeyReply, false},
    {"route table", QnSampleRoute, false},
};

class TextSchema : public ::testing::TestWithParam<Envelope> {};

TEST_P(TextSchema, EnvelopePrintsAsProtocDecodesAndReadsBack)
{
    // Declared ahead of all that uses the envelope, so it is released last.
    auto msg = std::make_unique<QN_MSG>();
    PayloadType *env = GetParam().build(msg.get());
    ASSERT_NE(env, nullptr);
    const ProtobufCMessage *m = &env->base;
    const std::string bytes = pack(m);

    const std::string printed = print(m);
    std::string decoded;
    ASSERT_EQ(protoc("--decode", "PayloadType", bytes, &decoded), 0);
    EXPECT_EQ(differences(printed, decoded), "") << printed;
    // Checks the flag both ways: a sample marked false must print exactly as protoc does, and one
    // marked true must really show a difference, or the hexadecimal path would go untested.
    EXPECT_EQ(printed != decoded, GetParam().has_bytes);

    // protoc's form (bytes as escaped strings) reads to the same frame.
    ParseOutcome o = parse(&payload_type__descriptor, decoded);
    ASSERT_NE(o.message, nullptr) << o.error;
    EXPECT_EQ(o.complete, 1);
    EXPECT_EQ(pack(o.message.get()), bytes);

    // Printed bytes are left out because protoc would take "01 ab " as six literal characters and
    // encode those.
    if (!GetParam().has_bytes) {
        // The printed text itself reads back, here and in protoc.
        o = parse(&payload_type__descriptor, printed);
        ASSERT_NE(o.message, nullptr) << o.error;
        EXPECT_EQ(pack(o.message.get()), bytes);
        std::string encoded;
        ASSERT_EQ(protoc("--encode", "PayloadType", printed, &encoded), 0);
        EXPECT_EQ(encoded, bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Envelopes, TextSchema, ::testing::ValuesIn(kEnvelopes),
                         [](const ::testing::TestParamInfo<Envelope> &info) {
                             // Only blanks are replaced here, so a new envelope name may otherwise
                             // hold just letters, digits and underscores, as gtest requires.
                             std::string name;
                             for (const char *p = info.param.name; *p; p++)
                                 name += *p == ' ' ? '_' : *p;
                             return name;
                         });

TEST(TextSchemaGolden, FragmentEnvelopeIsSixLines)
{
    FragInfo frag;
    frag_info__init(&frag);
    frag.fragseq = 1;
    frag.endflag = 1;
    PayloadType env;
    payload_type__init(&env);
    env.netid = 0;
    // An optional scalar is written only when its has_ flag is set; the submessage below counts as
    // present through its pointer. netId has no flag and prints even as 0.
    env.has_transactionid = 1;
    env.transactionid = 7;
    env.fraginfo = &frag;
    EXPECT_EQ(print(&env.base), "netId: 0\n"
                                "transactionId: 7\n"
                                "fragInfo {\n"
                                "  fragSeq: 1\n"
                                "  endFlag: true\n"
                                "}\n");
}

TEST(TextSchemaGolden, ConfigurationTaskBytesInHexadecimal)
{
    auto msg = std::make_unique<QN_MSG>();
    PayloadType *env = QnSampleConfigure(msg.get());
    ASSERT_NE(env, nullptr);
    const std::string printed = print(&env->base);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(
        printed.rfind("netId: 0\ntransactionId: 42\nmsgBase {\n  configure {\n    tasks {\n      category: 2\n", 0), 0u)
        << printed;
    // The tunnel's IPv6 address is 16 bytes, written as 16 pairs.
    const size_t at = printed.find("localIpv6: \"");
    ASSERT_NE(at, std::string::npos) << printed;
    // 12 is the length of localIpv6: " with its opening quote, so the search for the closing quote
    // starts at the first digit.
    const size_t end = printed.find('"', at + 12);
    EXPECT_EQ(end - (at + 12), 16 * 3u);
}

// The schema's one int32 field: a negative signal strength reads back as printed.
TEST(TextSchemaGolden, NegativeInt32ReadsBack)
{
    // Arrays, not literals, because protobuf-c string fields are plain char pointers.
    char ssid[] = "office", ifname[] = "wlan0";
    WifiStationStatusReport r;
    wifi_station_status_report__init(&r);
    r.ssid = ssid;
    r.ifname = ifname;
    r.has_signalstrength = 1;
    r.signalstrength = -67;
    const std::string printed = print(&r.base);
    EXPECT_EQ(printed, "ssid: \"office\"\nifname: \"wlan0\"\nsignalStrength: -67\n");
    ParseOutcome o = parse(&wifi_station_status_report__descriptor, printed);
    ASSERT_NE(o.message, nullptr) << o.error;
    // The cast works because a protobuf-c message struct begins with its base.
    EXPECT_EQ(reinterpret_cast<const WifiStationStatusReport *>(o.message.get())->signalstrength, -67);
    EXPECT_EQ(pack(o.message.get()), pack(&r.base));
}

TEST(TextSchemaGolden, LoginReadFromAStreamWithTheArenaAllocator)
{
    auto built = std::make_unique<QN_MSG>();
    PayloadType *env = QnSampleLogin(built.get());
    ASSERT_NE(env, nullptr);
    const std::string printed = print(&env->base);

    // The agent's arena allocator: everything the reader allocates comes from the message.
    auto arena_msg = std::make_unique<QN_MSG>();
    // The message in o is allocated from arena_msg, so arena_msg and arena are declared before o
    // and outlive it.
    ProtobufCAllocator arena = QN_MsgArenaAllocator(arena_msg.get());
    ParseOutcome o = parse_file(&payload_type__descriptor, printed, &arena);
    ASSERT_NE(o.message, nullptr) << o.error;
    // Equal bytes cover the whole message; the string checks below show that the values can be
    // reached through the nested structs.
    EXPECT_EQ(pack(o.message.get()), pack(&env->base));
    const auto *login = reinterpret_cast<const PayloadType *>(o.message.get())->msgbase->login;
    ASSERT_NE(login, nullptr);
    EXPECT_STREQ(login->version, "6.1.0");
    EXPECT_STREQ(login->csvrswitchinfo->currentcsvr->addr, "comm2.example.net");
}

TEST(TextSchemaGolden, RefusalsNameSchemaTypes)
{
    // The misspelt field stands on the fourth line, and the error gives the message's schema name,
    // not the field name login.
    ParseOutcome o = parse(&payload_type__descriptor, "netId: 0\nmsgBase {\n  login {\n    versoin: \"1\"\n");
    EXPECT_EQ(o.error, "Error found on line 4.\nCan't find field 'versoin' in message 'Login_C2O'.");
    o = parse(&payload_type__descriptor, "netId: 0\nmsgBase {\n  login {\n    version: \"1\"\n  }\n");
    EXPECT_EQ(o.error, "Error found on line 6.\nMissing '1' closing braces.");
    // Both netId and endFlag are absent, yet the outcome is complete.
    o = parse(&payload_type__descriptor, "fragInfo { fragSeq: 1 }");
    ASSERT_NE(o.message, nullptr);
    EXPECT_EQ(o.complete, 1); // required scalars are not checked by protobuf-c
}

} // namespace
