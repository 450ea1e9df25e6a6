// The message trace line made in one walk: the same text as the text form masked by field name,
// made one line and masked by keyword in separate steps, and every secret hidden wherever it
// sits (nested, repeated, in a string value after a keyword).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cpe-agent/src/base/third_lib_init.h"
#include "cpe-agent/src/core/agent_msg_trace.h"
#include "cpe-agent/src/core/msg_trace_line.h"
#include "cpe-agent/src/protobuf-c-text/protobuf-c-text.h"
#include "tessel/common/qn_log_mask.h"
#include "tests/cpe-agent/sample_messages.h"
#include "text_form_test.pb-c.h"

namespace {

// The line as the trace made it in steps: text form, masked by field name, one line (newlines
// a blank, blanks dropped), masked by keyword.
std::string StepwiseLine(const ProtobufCMessage *m)
{
    char *text = protobuf_c_text_to_string(m, &g_AgentLibProtoAllocator);
    if (text == nullptr)
        return "<none>";
    QN_MaskSecretFields(text);
    std::string one;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\n')
            one += ' ';
        else if (*p != ' ')
            one += *p;
    }
    QN_TransProtobufFree(text);
    std::string masked(one.size() + 1, '\0');
    QN_SafeStrFuzzy(&masked[0], static_cast<uint32_t>(masked.size()), one.c_str());
    masked.resize(one.size());
    return masked;
}

std::string OnePassLine(const ProtobufCMessage *m)
{
    std::string line = "stale text of an earlier line";
    EXPECT_TRUE(QN_FormatMaskedMsgLine(m, &line));
    return line;
}

struct Built {
    std::unique_ptr<QN_MSG> Msg = std::make_unique<QN_MSG>();
    const ProtobufCMessage *Top = nullptr;
};

Built FromSample(PayloadType *(*Make)(QN_MSG *))
{
    Built b;
    PayloadType *env = Make(b.Msg.get());
    b.Top = env != nullptr ? &env->base : nullptr;
    return b;
}

// Every field type of the text form's own schema, with blanks, escapes and unprintable bytes in
// its strings and a secret-named field in the second message.
struct EveryType {
    TextFormInner inner, child, item1, item2;
    TextFormInner *items[3];
    TextFormTest m;
    uint32_t ru32[2] = {1, 4294967295u};
    char *rstr[2];
    ProtobufCBinaryData rblob[1];
    uint8_t blob[3] = {0x00, 0x7f, 0xff};
    TextFormRequired req;
    uint8_t raw[2] = {0xab, 0xcd};
    EveryType()
    {
        text_form_inner__init(&inner);
        text_form_inner__init(&child);
        text_form_inner__init(&item1);
        text_form_inner__init(&item2);
        text_form_test__init(&m);
        m.netid = 3;
        m.has_i32 = 1, m.i32 = -7;
        m.has_s64 = 1, m.s64 = -9223372036854775807LL - 1;
        m.has_u64 = 1, m.u64 = 18446744073709551615ull;
        m.has_fl = 1, m.fl = 1.5f;
        m.has_db = 1, m.db = -0.25;
        m.has_flag = 1, m.flag = 1;
        m.has_colour = 1, m.colour = TEXT_FORM_COLOUR__COLOUR_BLUE;
        m.name = const_cast<char *>("a b\t\"q\" \\ \x01 \xc3\xa9 'x'");
        m.has_blob = 1, m.blob.len = sizeof(blob), m.blob.data = blob;
        child.has_id = 1, child.id = 9;
        child.label = const_cast<char *>("deep label");
        inner.has_id = 1, inner.id = 2;
        inner.child = &child;
        m.inner = &inner;
        m.n_ru32 = 2, m.ru32 = ru32;
        rstr[0] = const_cast<char *>("one");
        rstr[1] = const_cast<char *>("");
        m.n_rstr = 2, m.rstr = rstr;
        rblob[0].len = 0, rblob[0].data = nullptr;
        m.n_rblob = 1, m.rblob = rblob;
        item1.label = const_cast<char *>("first");
        items[0] = &item1;
        items[1] = nullptr; // a missing element shows nothing
        items[2] = &item2;
        m.n_items = 3, m.items = items;
        m.choice_case = TEXT_FORM_TEST__CHOICE_PICK_TEXT;
        m.picktext = const_cast<char *>("picked");
        text_form_required__init(&req);
        req.key = const_cast<char *>("k e\"y\n");
        req.body = &child;
        req.raw.len = sizeof(raw), req.raw.data = raw;
        req.level = -1;
    }
};

TEST(MsgTraceLine, SameTextAsTheStepwiseTrace)
{
    EveryType every;
    std::vector<std::pair<const char *, Built>> cases;
    cases.emplace_back("login", FromSample(QnSampleLogin));
    cases.emplace_back("configure", FromSample(QnSampleConfigure));
    cases.emplace_back("statistics fragment", FromSample(QnSampleStatsFragment));
    cases.emplace_back("connection report", FromSample(QnSampleConnReport));
    cases.emplace_back("key reply", FromSample(QnSampleCommKeyReply));
    cases.emplace_back("route", FromSample(QnSampleRoute));
    Built all, req;
    all.Top = &every.m.base;
    req.Top = &every.req.base;
    cases.emplace_back("every field type", std::move(all));
    cases.emplace_back("secret string and bytes of a required message", std::move(req));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        ASSERT_NE(c.second.Top, nullptr);
        EXPECT_EQ(OnePassLine(c.second.Top), StepwiseLine(c.second.Top));
    }
    EXPECT_NE(OnePassLine(&every.req.base).find("key:*********"), std::string::npos) << "quotes and escapes counted";
}

// Secrets wherever they sit: by field name in nested and repeated messages, and by keyword in
// string values, also a keyword inside another keyword's value.
TEST(MsgTraceLine, HidesEverySecret)
{
    struct Case {
        const char *Name;
        const char *Text;                 // a string value that carries keywords
        std::vector<const char *> Hidden; // never in the line
        std::vector<const char *> Shown;  // still in the line
    };
    const Case cases[] = {
        {"settings form", "user=bob&password=hunter2&x=1", {"hunter2"}, {"user=bob", "x=1"}},
        {"two keywords in a row", "token=abc;psk=def;community=ghi", {"abc", "def", "ghi"}, {}},
        {"keyword inside a value that stops early", "AdminNewPassword=a1,token=t2;zz", {"a1", "t2", "zz"}, {}},
        {"repeated keyword", "psk=p1 psk=p2", {"p1", "p2"}, {}},
        {"no keyword", "passwordless=ok", {}, {"passwordless=ok"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        auto msg = std::make_unique<QN_MSG>();
        // Two tunnels (repeated), each with keys in a nested message, and a user's password.
        PayloadType *env = QnSampleConfigure(msg.get());
        ASSERT_NE(env, nullptr);
        ConfigureO2C *conf = env->msgbase->configure;
        ASSERT_NE(conf, nullptr);
        CryptoConf *crypto = nullptr;
        for (size_t i = 0; i < conf->n_tasks && crypto == nullptr; i++) {
            if (conf->tasks[i]->n_tunnelrtt > 0)
                crypto = conf->tasks[i]->tunnelrtt[0]->cryptoconf;
        }
        ASSERT_NE(crypto, nullptr);
        crypto->cipherkey = QnArenaStrDup(msg.get(), "cipher s3cr3t 1");
        crypto->hmackey = QnArenaStrDup(msg.get(), "hmacsecret2");
        auto *second = QnArenaNew(msg.get(), crypto_conf__init);
        ASSERT_NE(second, nullptr);
        second->cryptosuite = 2;
        second->cipherkey = QnArenaStrDup(msg.get(), "cipherthird3");
        auto *auth = QnArenaNew(msg.get(), mobile_auth_info__o2_c__init);
        auto *pop = QnArenaNew(msg.get(), pop_dcpe_info_item__init);
        ASSERT_TRUE(auth != nullptr && pop != nullptr);
        auth->username = QnArenaStrDup(msg.get(), "alice");
        auth->password = QnArenaStrDup(msg.get(), "pw fourth4");
        pop->name = QnArenaStrDup(msg.get(), c.Text);
        pop->ipseckey = QnArenaStrDup(msg.get(), "ipsecfifth5");
        pop->psk = QnArenaStrDup(msg.get(), "psksixth6");

        std::vector<std::string> lines;
        for (const ProtobufCMessage *m : {&env->base, &second->base, &auth->base, &pop->base})
            lines.push_back(OnePassLine(m));
        const std::string all = lines[0] + lines[1] + lines[2] + lines[3];
        for (const char *secret : {"s3cr3t", "hmacsecret2", "cipherthird3", "fourth4", "ipsecfifth5", "psksixth6"})
            EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
        for (const char *secret : c.Hidden)
            EXPECT_EQ(lines[3].find(secret), std::string::npos) << secret << " in " << lines[3];
        for (const char *shown : c.Shown)
            EXPECT_NE(lines[3].find(shown), std::string::npos) << shown << " not in " << lines[3];
        EXPECT_NE(lines[2].find("userName:\"alice\""), std::string::npos) << lines[2];
        // Never less hidden than the stepwise trace hid.
        for (const ProtobufCMessage *m : {&env->base, &pop->base}) {
            const std::string stepwise = StepwiseLine(m), onePass = OnePassLine(m);
            ASSERT_EQ(onePass.size(), stepwise.size());
            for (size_t i = 0; i < onePass.size(); i++) {
                if (onePass[i] != stepwise[i]) {
                    EXPECT_EQ(onePass[i], '*') << "at " << i << " of " << onePass;
                }
            }
        }
    }
}

TEST(MsgTraceLine, KeywordMaskingOfPlainTexts)
{
    struct Case {
        const char *In;
        const char *Want;
    };
    const Case cases[] = {
        {"", ""},
        {"t", "t"},
        {"a token:xyz b", "a token:*** b"},
        {"a token: \"xyz\" b", "a token: \"***\" b"},
        {"token=", "token="},
        {"psk=ab&cd", "psk=**&cd"},
        {"AdminNewPassword=a,b c", "AdminNewPassword=*** c"},
        // Each keyword's value ends at its own separators.
        {"password=x&AdminNewPassword=y,z w", "password=*&AdminNewPassword=*** w"},
        // A keyword inside another's value hides its own value too, past the other's end.
        {"token=xAdminNewPassword=y&z w", "token=********************* w"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.In);
        std::string text = c.In;
        QN_MaskKeywordValues(&text[0], text.size());
        EXPECT_EQ(text, c.Want);
    }
}

TEST(MsgTraceLine, SecretFieldNames)
{
    struct Case {
        const char *Name;
        bool Secret;
    };
    const Case cases[] = {
        {"token", true},      {"psk", true},           {"key", true},      {"cipherKey", true},
        {"privateKey", true}, {"pppoePassword", true}, {"PASSWORD", true}, {"bindPassWord", true},
        {"keys", false},      {"tokenId", false},      {"passwor", false}, {"sn", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QN_MsgTraceIsSecretField(c.Name, strlen(c.Name)), c.Secret) << c.Name;
}

} // namespace
