// The policy family of the command client against fixture handlers of modules 3 and 9 in this
// process (the requests are recorded as "<type> <text>"), and its text readers on their own.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "librtc/linuxRtcConfigPolicy.h"
#include "librtc/linuxRtcPolicy.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_mem.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_flex_msg.h"
#include "tests/librtc/rtc_dispatch_peer.h"

namespace {

using rtctest::DispatchPeer;

// The example rule: zone 2, id 100, two source prefixes, port 443, TCP, outputs 7 and 9, WAN
// priority 3 with acceleration.
QN_RTCPolicyConfig Example()
{
    QN_RTCPolicyConfig p;
    // Fields not set below have to be zero: an empty group or unset action adds no text, and
    // UpperPort 0 makes port 443 print without a range.
    memset(&p, 0, sizeof(p));
    p.Zone = 2;
    p.Id = 100;
    p.DualFlag = 1;
    p.Match.SrcIp.Num = 2;
    p.Match.SrcIp.Ip[0] = 0x0A010000;
    p.Match.SrcIp.Mask[0] = 16;
    // Mask[1] is left at 0 and comes out as /32 in kExampleText, while Mask[0] gives /16.
    p.Match.SrcIp.Ip[1] = 0x0A020304;
    p.Match.DstPort.Num = 1;
    p.Match.DstPort.LowerPort[0] = 443;
    p.Match.ProtoGroup.Num = 1;
    p.Match.ProtoGroup.Proto[0] = 6;
    p.Action.OutputNum = 2;
    p.Action.OutputId[0] = 7;
    p.Action.OutputId[1] = 9;
    p.Action.OutputType = 1;
    // The second value is written as priority=3 and the third as acce=1.
    p.Action.WanParam = {1, 3, 1};
    return p;
}

// The full text for Example() with outputs, in the dispatch form. Each match group and action item
// closes with ';', and a newline ends the rule. RecordAddsAndDeletesOnTheChannel compares it
// whole, so a changed space matters.
const char *kExampleText = "insert zone=2 preid=0 id=100 revalflag=0 dualflag=1 excluflag=0 "
                           "match=(srcip=10.1.0.0/16,10.2.3.4/32;dstport=443;proto=6;) "
                           "actions=(outputid=7,9;outputidtype=1;outputstrategy=0;priority=3;acce=1;)\n";

// The text the dispatch builder makes of a record (as the /proc one would with ProcForm).
std::string Built(const QN_RTCPolicyConfig &P, bool Outputs, bool ProcForm, int32_t *Ret = nullptr)
{
    std::string out;
    // The builder hands out its text in pieces, and the callback joins them and returns 0 for
    // each. This shows the text without a channel or a table file.
    const int32_t r = _QN_RTCPolicyTextBuild(&P, Outputs, ProcForm, [&](const char *Piece) {
        out += Piece;
        return 0;
    });
    if (Ret != nullptr)
        *Ret = r;
    return out;
}

class RtcPolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The message layer comes up before the peer, and TearDown goes the other way round. A
        // failed ASSERT here keeps the test body from running.
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_TRUE(peer_.Start());
        // Both modules need a handler: rules, listings and LAN counts are requests of the one,
        // rate limits of the other.
        ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_DATAPATH));
        ASSERT_TRUE(peer_.Fake(QN_DISPATCH_MOD_RATELIMIT));
    }
    void TearDown() override
    {
        peer_.Stop();
        QN_FlexMsgRelease();
    }
    DispatchPeer peer_;
};

TEST_F(RtcPolicy, RuleTextsOfRecords)
{
    // The pair sits on both sides of the limit of the 32-byte name field: 31 characters leave room
    // for the closing zero, 32 fill it. The lambdas capture name31 by reference, so it is declared
    // before the table.
    const std::string name31(31, 's'), name32(32, 's');
    // Edit changes a fresh Example(), and Outputs and ProcForm go on to Built. Want is a part of
    // the text and not the whole, so a case pins just the piece it is about.
    struct Case {
        const char *What;
        std::function<void(QN_RTCPolicyConfig *)> Edit;
        bool Outputs, ProcForm;
        std::string Want;
    } cases[] = {
        {"the example", [](QN_RTCPolicyConfig *) {}, true, false, kExampleText},
        {"revalidate 5 is 1, dual 5 stays 5",
         [](QN_RTCPolicyConfig *p) {
             p->RevalFlag = 5;
             p->DualFlag = 5;
         },
         true, false, "insert zone=2 preid=0 id=100 revalflag=1 dualflag=5 excluflag=0 match=("},
        {"a group of 65 is left out whole", [](QN_RTCPolicyConfig *p) { p->Match.SrcIp.Num = 65; }, true, false,
         "match=(dstport=443;proto=6;)"},
        {"443-443 in a match", [](QN_RTCPolicyConfig *p) { p->Match.DstPort.UpperPort[0] = 443; }, true, false,
         "dstport=443-443;"},
        {"a set name of 31 is written", [&](QN_RTCPolicyConfig *p) { memcpy(p->Match.SrcIpset, name31.data(), 31); },
         true, false, "srcipset=" + name31 + ";) "},
        {"invalid flag and time stamp",
         [](QN_RTCPolicyConfig *p) {
             // The time stamp is above 4294967295, so it shows that 64 bits are printed. In
             // kExampleText both fields are zero and neither token is written.
             p->InvalidFlag = 2;
             p->Timestamp = 5000000000ULL;
         },
         true, false, "excluflag=0 invalidflag=2 timestamp=5000000000 match=("},
        {"WAN before LAN",
         [](QN_RTCPolicyConfig *p) {
             p->Action.LanParam = {1, 4, 0};
         },
         true, false, "priority=3;acce=1;priority=4;acce=0;)\n"},
        {"SNAT without address: no ';'",
         [](QN_RTCPolicyConfig *p) {
             // Clearing the whole action removes the outputs and the WAN priority, so that snat
             // stands alone between the parentheses. Without ProcForm it has no ';'.
             memset(&p->Action, 0, sizeof(p->Action));
             p->Action.Snat.IsSet = 1;
         },
         false, false, ") actions=(snat)\n"},
        {"the same on /proc: 'snat;'",
         [](QN_RTCPolicyConfig *p) {
             memset(&p->Action, 0, sizeof(p->Action));
             p->Action.Snat.IsSet = 1;
         },
         false, true, ") actions=(snat;)\n"},
        {"SNAT range equal ends is one port",
         [](QN_RTCPolicyConfig *p) {
             // 0x0A630001 is 10.99.0.1. Equal ends shrink to one port here, whereas a match with
             // equal ends keeps the form 443-443.
             p->Action.Snat = {1, 0x0A630001, 2000, 2000};
         },
         false, false, "snat=10.99.0.1:2000;)\n"},
        {"SNAT range",
         [](QN_RTCPolicyConfig *p) {
             p->Action.Snat = {1, 0x0A630001, 2000, 2009};
         },
         false, false, "snat=10.99.0.1:2000-2009;)\n"},
        {"SNAT address only",
         [](QN_RTCPolicyConfig *p) {
             // A lower port of 0 drops the port part altogether, even with 9 as the upper one.
             p->Action.Snat = {1, 0x0A630001, 0, 9};
         },
         false, false, "snat=10.99.0.1;)\n"},
        {"DNAT",
         [](QN_RTCPolicyConfig *p) {
             p->Action.Dnat = {1, 0xC0A80105, 8080};
         },
         false, false, "dnat=192.168.1.5:8080;"},
        {"ethernet type and local priority on /proc",
         [](QN_RTCPolicyConfig *p) {
             // With ProcForm the ethernet type is written between the ports and the protocol. The
             // local priority set here is checked by the next case.
             p->Match.EthTypeGroup.Num = 1;
             p->Match.EthTypeGroup.EthType[0] = 2048;
             p->Action.LocalParam = {1, 2};
         },
         true, true, "dstport=443;ethtype=2048;proto=6;"},
        {"local priority after the WAN's",
         [](QN_RTCPolicyConfig *p) {
             p->Action.LocalParam = {1, 2};
         },
         true, true, "priority=3;acce=1;priority=2;"},
        {"ports, maps, numbers with separators",
         [](QN_RTCPolicyConfig *p) {
             // The first entry, type 1 with id 4, becomes "1:4". The second has type 3 and id 0,
             // and a zero id is left out with its colon, which gives "3".
             p->Match.InPort.Num = 2;
             p->Match.InPort.PortType[0] = 1;
             p->Match.InPort.PortId[0] = 4;
             p->Match.InPort.PortType[1] = 3;
             p->Match.DscpGroup.Num = 2;
             p->Match.DscpGroup.Dscp[0] = 10;
             p->Match.DscpGroup.Dscp[1] = 46;
         },
         true, false, "inport=1:4,3;proto=6;dscp=10,46;)"},
    };
    // The record is built anew for each case, so one edit can't affect the next.
    for (const Case &c : cases) {
        QN_RTCPolicyConfig p = Example();
        c.Edit(&p);
        const std::string text = Built(p, c.Outputs, c.ProcForm);
        EXPECT_NE(text.find(c.Want), std::string::npos) << c.What << "\n" << text;
    }
    QN_RTCPolicyConfig full = Example();
    // All 32 bytes are letters and no zero ends the name, so the group is dropped rather than read
    // past the field.
    memcpy(full.Match.SrcIpset, name32.data(), 32);
    EXPECT_EQ(Built(full, true, false).find("srcipset"), std::string::npos) << "a full name field is left out";
    QN_RTCPolicyConfig none;
    memset(&none, 0, sizeof(none));
    // Compared whole: the head fields are written even when zero, and empty groups leave bare
    // parentheses without a ';'.
    EXPECT_EQ(Built(none, false, false),
              "insert zone=0 preid=0 id=0 revalflag=0 dualflag=0 excluflag=0 match=() actions=()\n");
}

TEST_F(RtcPolicy, RecordAddsAndDeletesOnTheChannel)
{
    QN_RTCPolicyConfig p = Example();
    EXPECT_EQ(QN_RTCConfigPolicyConfigAdd(&p), 0);
    // The same record goes out as type 8 without its outputs. Snat.IsSet is 0, so no snat item
    // appears either.
    EXPECT_EQ(QN_RTCConfigSnatConfigAdd(&p), 0);
    QN_RTCPolicyConfig none;
    memset(&none, 0, sizeof(none));
    EXPECT_EQ(QN_RTCConfigPolicyConfigAdd(&none), -1) << "no output";
    EXPECT_NE(rtctest::LogText().find("Output number=0 is invalid\n"), std::string::npos);
    // 9 is above the limit of 8 outputs. DNAT accepts the record because its text carries no
    // outputs, while the DNS call just below refuses it.
    none.Action.OutputNum = 9;
    EXPECT_EQ(QN_RTCConfigDnatConfigAdd(&none), 0) << "the count is not looked at for DNAT";
    EXPECT_EQ(QN_RTCConfigDnsPolicyConfigAdd(&none), -1);
    EXPECT_EQ(QN_RTCConfigPolicyConfigAdd(nullptr), -1);
    EXPECT_EQ(QN_RTCConfigPolicyConfigDel(4294967295U, 4294967295U), 0);
    EXPECT_EQ(QN_RTCConfigSnatConfigDel(1, 2), 0);
    // An empty rule of size 0 is still sent, and shows up as "3 " in the list.
    EXPECT_EQ(QN_RTCConfigPolicyConfigAddByStr("", 0), 0);
    // From here on the peer answers with a failure. It still records the requests, so both calls
    // below appear in the list.
    peer_.SetReplyCode(-22);
    EXPECT_EQ(QN_RTCConfigDnsPolicyConfigDel(1, 2), -22);
    EXPECT_EQ(QN_RTCPolicyConfigAddByStr("insert zone=1 bogus", 19), -22) << "the datapath's code unchanged";
    // The requests in call order. The three refused adds, no output, nine outputs on DNS and the
    // null record, have no entry, which shows that they stopped before the channel. The leading
    // number is the message type, with one for each table and operation.
    const std::vector<std::string> want = {
        std::string("3 ") + kExampleText,
        "8 insert zone=2 preid=0 id=100 revalflag=0 dualflag=1 excluflag=0 "
        "match=(srcip=10.1.0.0/16,10.2.3.4/32;dstport=443;proto=6;) actions=(priority=3;acce=1;)\n",
        "13 insert zone=0 preid=0 id=0 revalflag=0 dualflag=0 excluflag=0 match=() actions=()\n",
        "4 delete zone=4294967295 id=4294967295\n",
        "9 delete zone=1 id=2\n",
        "3 ",
        "19 delete zone=1 id=2\n",
        "3 insert zone=1 bogus",
    };
    EXPECT_EQ(peer_.Requests(), want);
}

TEST_F(RtcPolicy, FacadesOnTheSwitch)
{
    // The facades choose their road by this switch. The checks below look at the peer's requests,
    // so they mean something just when the channel is in use.
    ASSERT_TRUE(QN_RTCisSocketConfig());
    // The local-rule bit is set or cleared in the caller's record.
    QN_RTCPolicyConfig p = Example();
    p.Id = 5;
    // Bit 31 marks a local rule: 5 becomes 0x80000005, which the request prints unsigned as
    // 2147483653. The second add starts from that changed record and has to bring the id back to
    // 5.
    p.IsLocalRule = TRUE;
    EXPECT_EQ(QN_RTCPolicyConfigAdd(&p), 0);
    EXPECT_EQ(p.Id, 0x80000005U);
    p.IsLocalRule = FALSE;
    EXPECT_EQ(QN_RTCPolicyConfigAdd(&p), 0);
    EXPECT_EQ(p.Id, 5U);
    std::vector<std::string> got = peer_.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(" id=2147483653 "), std::string::npos);
    EXPECT_NE(got[1].find(" id=5 "), std::string::npos);

    // A failed add becomes an update, whose answer is the result.
    QN_RTCRatelimitConfig rl = {7, 1000, 20000, 500, 10};
    // The codes are chosen by the start of the request text. They differ, so the result -15002 can
    // come from the update alone and not from the add.
    peer_.SetReplyCodeFor("add ", -12);
    peer_.SetReplyCodeFor("update ", -15002);
    const size_t before = peer_.Requests().size();
    EXPECT_EQ(QN_RTCRatelimitAdd(&rl), -15002);
    got = peer_.Requests();
    ASSERT_EQ(got.size(), before + 2);
    // On this road the last field has no space after it when all three values are set; the /proc
    // line for the same record ends with one.
    EXPECT_EQ(got[before + 1], "3 update id=7 BucketRate=1000 CBS=20000 TokenBonus=500");
    peer_.ClearReplyCodes();
    EXPECT_EQ(QN_RTCRatelimitAdd(&rl), 0);
    EXPECT_EQ(peer_.Requests().size(), before + 3) << "no update after a good add";
    // The dispatch road has no NAT switch.
    EXPECT_EQ(QN_RTCNATEnable(QN_RTC_NAT_H323, 5), 0);
    EXPECT_EQ(QN_RTCNATEnable(9, 0), 0);
    EXPECT_EQ(peer_.Requests().size(), before + 3);
}

TEST_F(RtcPolicy, RateLimitCommands)
{
    // The cases mix the QN_RTCConfig functions with the QN_RTC facades, which have to give the
    // same kind of request. Call builds its own record, so nothing is shared between them.
    struct Case {
        const char *What;
        std::function<int32_t()> Call;
        std::string Want;
    } cases[] = {
        {"update: zeros left out",
         [] {
             // The space belongs to the BucketRate field, so it stays at the end when the fields
             // after it are left out.
             QN_RTCRatelimitConfig r = {7, 1000, 0, 0, 0};
             return QN_RTCConfigRatelimitUpdate(&r);
         },
         "3 update id=7 BucketRate=1000 "},
        {"update: id only",
         [] {
             QN_RTCRatelimitConfig r = {7, 0, 0, 0, 0};
             return QN_RTCRatelimitUpdate(&r);
         },
         "3 update id=7 "},
        {"add keeps its zeros",
         [] {
             // 500 and 10 are set but not sent: an add carries the id, BucketRate and CBS alone,
             // and writes the last two even when they are 0.
             QN_RTCRatelimitConfig r = {7, 0, 0, 500, 10};
             return QN_RTCConfigRatelimitAdd(&r);
         },
         "1 add id=7 BucketRate=0 CBS=0 "},
        {"config",
         [] {
             // Of the five values just the last one, 10, is sent.
             QN_RTCRatelimitConfig r = {7, 1, 2, 3, 10};
             return QN_RTCRatelimitConf(&r);
         },
         "5 config report_interval=10"},
        {"delete", [] { return QN_RTCRatelimitDelById(4294967295U); }, "2 delete id=4294967295"},
    };
    for (const Case &c : cases) {
        // Requests pile up over the cases, so the count before the call is taken anew to show that
        // the call sent exactly one.
        const size_t before = peer_.Requests().size();
        EXPECT_EQ(c.Call(), 0) << c.What;
        const std::vector<std::string> got = peer_.Requests();
        ASSERT_EQ(got.size(), before + 1) << c.What;
        EXPECT_EQ(got.back(), c.Want) << c.What;
    }
    // Has to come before the failure code is set below, as that call logs the very text looked for
    // here.
    EXPECT_EQ(rtctest::LogText().find("dispatch error code"), std::string::npos) << "a 0 answer logs no error";
    peer_.SetReplyCode(-22);
    EXPECT_EQ(QN_RTCConfigRatelimitDelById(3), -22);
    const std::string log = rtctest::LogText();
    EXPECT_NE(log.find("dispatch error code is -22\n"), std::string::npos);
    // A null record is refused on this road too, before anything is sent.
    const size_t before = peer_.Requests().size();
    EXPECT_EQ(QN_RTCConfigRatelimitUpdate(nullptr), -1);
    EXPECT_EQ(QN_RTCConfigRatelimitAdd(nullptr), -1);
    EXPECT_EQ(QN_RTCConfigRatelimitConfig(nullptr), -1);
    EXPECT_EQ(peer_.Requests().size(), before);
}

TEST_F(RtcPolicy, RevalidationLanCountsAndTheirFailures)
{
    EXPECT_EQ(QN_RTCPolicyTblVersionUpdate(), 0);
    EXPECT_EQ(QN_RTCPolicyTblVersionUpdate(), 0);
    // Type 31 carries no text, so nothing follows the space.
    EXPECT_EQ(peer_.Requests(), (std::vector<std::string>{"31 ", "31 "}));
    const std::string log = rtctest::LogText(true);
    // The first and the last place differ when the log holds the line at least twice. A missing
    // line would give npos for both and fail too.
    EXPECT_NE(log.find("cmd:revalidate\n"), log.rfind("cmd:revalidate\n")) << "once per call";

    // The count is cut to 32 bits: 5000000000 - 4294967296 = 705032704. Leading blanks are
    // skipped, and a reply that starts with byte 1 holds no number and gives -22.
    struct Case {
        const char *Reply;
        int32_t Want;
        uint32_t Count;
    } cases[] = {{"12\n", 0, 12}, {"0\n", 0, 0}, {"  5000000000\n", 0, 705032704}, {"\x01\x00\x00", -22, 0}};
    for (const Case &c : cases) {
        peer_.SetReplyText(c.Reply);
        uint32_t n = 77;
        EXPECT_EQ(QN_RTCLanIpStatGet(&n), c.Want) << c.Reply;
        // On a failed read the value of n is left open here; the check with the stopped server
        // below covers that it stays as it was.
        if (c.Want == 0) {
            EXPECT_EQ(n, c.Count) << c.Reply;
        }
    }
    EXPECT_NE(rtctest::LogText().find("Get lan online ip number failed\n"), std::string::npos);
    peer_.SetReplyCode(-22);
    EXPECT_EQ(QN_RTCLanIpStatFlush(), -22);
    peer_.SetReplyCode(0);
    EXPECT_EQ(QN_RTCLanIpStatFlush(), 0);

    // No datapath listening: the exchange's code, nothing stored.
    peer_.StopServer();
    rtctest::LogText(true);
    EXPECT_LT(QN_RTCPolicyTblVersionUpdate(), 0);
    EXPECT_NE(rtctest::LogText().find("QN_DispatchConfigure error(ret = "), std::string::npos);
    // 77 is a marker: it has to survive the failed call.
    uint32_t n = 77;
    EXPECT_LT(QN_RTCLanIpStatGet(&n), 0);
    EXPECT_EQ(n, 77u);
    // The order is source port, destination port, source address, destination address, protocol.
    QN_RTC_HOST_IPV4_FIVE_TUPLE t = {40000, 443, 0x0A000002, 0xC0A80105, 6};
    char line[256] = {0};
    // The same lost exchange has different codes by function: -22 from the flow lookup, -12 from
    // the rate limit and the statistics list.
    EXPECT_EQ(QN_RTCFlowStrGetByFiveTuple(&t, line, sizeof(line)), -22);
    EXPECT_EQ(QN_RTCRatelimitDelById(3), -12);
    QN_LIST_HEAD *head = nullptr;
    int32_t count = 0;
    EXPECT_EQ(QN_RTCPolicyStatGet(&head, &count), -12);
    EXPECT_EQ(head, nullptr);
}

// The E in the flags is what sets ExcluFlag in the record.
const char *kPartLine = "zone=1 vpn=2 id=5(remote:5) ver=1 flags=(E|D) timestamp=9 stats=(active_flows:3 n_flows:4 "
                        "n_revflows:0 n_packets:10 n_revpackets:20 n_bytes:700 n_revbytes:900) match=() actions=()\n";
// Tokens such as customer, dstCustomerId and proxy:sip may stand between the known ones, because
// this reader looks for keys and not for positions. The flags hold no E.
const char *kOwnLine =
    "zone=0 vpn=3 customer=5 id=902(remote:902) ver=0 flags=(L2|L3) timestamp=0 "
    "dstCustomerId=1 dstClientId=2 proxy:sip stats=(active_flows:1 n_flows:0 n_revflows:0 "
    "n_packets:11 n_revpackets:12 n_bytes:13 n_revbytes:14) match=(proto=[tcp]) actions=(output=drop)\n";
// 2147483649 is 0x80000001, rule 1 with the local bit set.
const char *kAnyLine = "zone=0 vpn=any customer=5 id=2147483649(local:1) ver=0 flags=(D) timestamp=7 "
                       "stats=(active_flows:0 n_flows:0 n_revflows:0 n_packets:0 n_revpackets:0 n_bytes:0 "
                       "n_revbytes:0) match=() actions=()\n";

// A plain copy of the fields under test, without the list link, so that records can be compared by
// value after their memory is freed.
struct Stat {
    uint32_t Zone, Vpn, Id, Active;
    uint64_t TxP, RxP, TxB, RxB;
    uint8_t Exclu;
    bool operator==(const Stat &o) const
    {
        return Zone == o.Zone && Vpn == o.Vpn && Id == o.Id && Active == o.Active && TxP == o.TxP && RxP == o.RxP &&
               TxB == o.TxB && RxB == o.RxB && Exclu == o.Exclu;
    }
};

// gtest uses this to print the records when a comparison fails. It has to stay in the namespace of
// Stat to be found. Exclu is turned into an int because a uint8_t would print as a character.
std::ostream &operator<<(std::ostream &Os, const Stat &S)
{
    return Os << S.Zone << "/" << S.Vpn << "/" << S.Id << " a" << S.Active << " " << S.TxP << "," << S.RxP << ","
              << S.TxB << "," << S.RxB << " E" << int(S.Exclu);
}

// Runs the reader on a list head of its own, copies the records into Out and frees them. The
// copying doesn't depend on the result, since a failed parse leaves the earlier records on the
// list for the caller to free.
int32_t ParseStats(const std::string &Text, std::vector<Stat> *Out, int32_t *Count)
{
    QN_LIST_HEAD head;
    // An initialised head points at itself, so the loop below ends at once when the reader adds
    // nothing.
    QN_InitListHead(&head);
    *Count = 0;
    const int32_t r = _QN_RTCPolicyStatListParse(Text.c_str(), &head, Count);
    QN_LIST_HEAD *pos = head.next;
    while (pos != &head) {
        // Taken before the free, because the link lies inside the record that goes away. Freeing
        // pos itself relies on the link being the record's first member.
        QN_LIST_HEAD *next = pos->next;
        const QN_RTCPolicyStatInfo *s = reinterpret_cast<QN_RTCPolicyStatInfo *>(pos);
        Out->push_back({s->ZoneId, s->VpnId, s->Id, s->ActiveFlows, s->TxPackets, s->RxPackets, s->TxBytes, s->RxBytes,
                        s->ExcluFlag});
        QN_LibrtcMemFree(pos);
        pos = next;
    }
    return r;
}

TEST(RtcPolicyReaders, StatisticsListingByKey)
{
    // These tests use no fixture, and the records come from the library's allocator, so its module
    // has to be up first.
    ASSERT_EQ(QN_LibrtcMemModuleEnsure(), 0);
    const Stat part = {1, 2, 5, 3, 10, 20, 700, 900, 1};
    const Stat own = {0, 3, 902, 1, 11, 12, 13, 14, 0};
    // Records are expected in listing order, unlike the reversed order of the /proc reader. Keys
    // match in either case, but the exclusion letter has to be a capital E: FLAGS=(e|D) gives 0. A
    // line counts once its newline is there. A counter without digits is an error here, where
    // /proc reads 0.
    struct Case {
        const char *What;
        std::string Text;
        int32_t Want;
        std::vector<Stat> Records;
        int32_t Count;
    } cases[] = {
        {"the example line", kPartLine, 0, {part}, 1},
        {"the datapath's own line with customer and optional tokens", kOwnLine, 0, {own}, 1},
        {"vpn=any is skipped without error", std::string(kAnyLine) + kOwnLine, 0, {own}, 1},
        {"only the header", "Policy Table\nRule Number: 0\n", 0, {}, 0},
        {"a last line without newline gives nothing", std::string(kOwnLine, strlen(kOwnLine) - 1), 0, {}, 0},
        {"listing order", std::string(kPartLine) + "Empty Rule Entry.\n" + kOwnLine, 0, {part, own}, 2},
        {"a wrapped line runs on into the next",
         "zone=1 vpn=2 id=5(remote:5) ver=1 flags=() timestamp=9 stats=(active_flows:3\n"
         "n_flows:4 n_revflows:0 n_packets:10 n_revpackets:20 n_bytes:700 n_revbytes:900)\n",
         0,
         {{1, 2, 5, 3, 10, 20, 700, 900, 0}},
         1},
        {"capital FLAGS, lower-case e",
         "zone=1 vpn=2 id=5 ver=1 FLAGS=(e|D) stats=(active_flows:3 N_PACKETS:1 n_revpackets:2 n_bytes:3 "
         "n_revbytes:4)\n",
         0,
         {{1, 2, 5, 3, 1, 2, 3, 4, 0}},
         1},
        {"a failure on the third line keeps the count at 2",
         std::string(kPartLine) + kOwnLine + "zone=x vpn=1 id=1\n",
         -11,
         {part, own},
         2},
        {"a missing id", "zone=1 vpn=2\n", -11, {}, 0},
        {"a counter without digits", "zone=1 vpn=2 id=5 flags=() stats=(active_flows:3 n_packets:x)\n", -11, {}, 0},
    };
    for (const Case &c : cases) {
        std::vector<Stat> got;
        // -1 is a marker that ParseStats replaces with 0 before it parses, so a count of 0 is a
        // real result.
        int32_t count = -1;
        EXPECT_EQ(ParseStats(c.Text, &got, &count), c.Want) << c.What;
        EXPECT_EQ(got, c.Records) << c.What;
        EXPECT_EQ(count, c.Count) << c.What;
    }
}

TEST(RtcPolicyReaders, NatListingByKey)
{
    ASSERT_EQ(QN_LibrtcMemModuleEnsure(), 0);
    // Unlike the statistics reader, this one keeps lines with vpn=any. The search for the id runs
    // on past the line end, so "zone=2" finds id=9 on the next line and fails with -11 just when
    // no id follows at all.
    struct Case {
        const char *What;
        std::string Text;
        int32_t Want;
        std::vector<std::pair<uint32_t, uint32_t>> Records;
    } cases[] = {
        {"the example", "zone=2 id=7(remote:7) more\n", 0, {{2, 7}}},
        {"the datapath's own SNAT line",
         "zone=0 vpn=any customer=5 id=903(remote:903) ver=0 flags=(C|L2|L3) timestamp=0 stats=(n_flows:0)\n"
         "zone=3 vpn=4 customer=5 id=904(remote:904) ver=0\n",
         0,
         {{0, 903}, {3, 904}}},
        {"a single token takes its id from the next line", "zone=2\nid=9 x\n", 0, {{2, 9}}},
        {"no rule line", "SNAT Table\n", 0, {}},
        {"no id at all", "zone=2\n", -11, {}},
        {"a zone without a number", "zone=x id=1\n", -11, {}},
    };
    for (const Case &c : cases) {
        QN_LIST_HEAD head;
        QN_InitListHead(&head);
        EXPECT_EQ(_QN_RTCPolicyInfoListParse(c.Text.c_str(), &head), c.Want) << c.What;
        std::vector<std::pair<uint32_t, uint32_t>> got;
        QN_LIST_HEAD *pos = head.next;
        while (pos != &head) {
            // Saved first, as the free below takes the link along with the record.
            QN_LIST_HEAD *next = pos->next;
            const QN_RTCPolicyNatInfo *n = reinterpret_cast<QN_RTCPolicyNatInfo *>(pos);
            got.emplace_back(n->ZoneId, n->Id);
            QN_LibrtcMemFree(pos);
            pos = next;
        }
        EXPECT_EQ(got, c.Records) << c.What;
    }
}

TEST(RtcPolicyReaders, FlowMatchTextLookupAndOutputConnection)
{
    QN_RTC_HOST_IPV4_FIVE_TUPLE t = {40000, 443, 0x0A000002, 0xC0A80105, 6};
    char buf[256];
    // Four protocols are written by name; 50 stands for one without a name and comes out as its
    // number.
    struct Case {
        uint8_t Proto;
        const char *Want;
    } protos[] = {{6, "proto=tcp "}, {50, "proto=50 "}, {47, "proto=gre "}, {1, "proto=icmp "}, {17, "proto=udp "}};
    for (const Case &c : protos) {
        t.Proto = c.Proto;
        ASSERT_EQ(_QN_RTCFiveTupleToFlowMatchStr(&t, buf, sizeof(buf)), 0);
        EXPECT_EQ(std::string(buf),
                  std::string("srcip=10.0.0.2 dstip=192.168.1.5 ") + c.Want + "srcport=40000 dstport=443");
    }
    // Nine characters and the closing zero fit. The text is cut there, stays terminated, and the
    // call answers -75, which is EOVERFLOW on Linux.
    char small[10];
    EXPECT_EQ(_QN_RTCFiveTupleToFlowMatchStr(&t, small, sizeof(small)), -75);
    EXPECT_STREQ(small, "srcip=10.");

    // The match text ends in "dstport=443" without a space behind it, so it is also found inside
    // "dstport=4430".
    const std::string a = "1 srcip=10.0.0.2 dstip=192.168.1.5 proto=tcp srcport=40000 dstport=4430 first";
    const std::string b = "2 srcip=10.0.0.2 dstip=192.168.1.5 proto=tcp srcport=40000 dstport=443 second";
    // Size is the room in the output buffer: at 256 a long line is cut to 255 characters and a
    // zero, and is still handed out along with -75. A last line without newline is not looked at.
    struct Find {
        const char *What;
        std::string Table;
        uint32_t Size;
        int32_t Want;
        std::string Line;
    } finds[] = {
        {"the first of two lines", "head\n" + b + "\n" + b + "x\n", 256, 0, b},
        {"a substring test: port 443 matches 4430", "head\n" + a + "\n" + b + "\n", 256, 0, a},
        {"no line", "head\n", 256, -2, ""},
        {"a last line without newline", "head\n" + b, 256, -2, ""},
        {"a line cut to the buffer", b + std::string(300, 'x') + "\n", 256, -75,
         (b + std::string(300, 'x')).substr(0, 255)},
    };
    // The loop above left 17 in the tuple, while the lines in the tables say tcp.
    t.Proto = 6;
    char match[256];
    ASSERT_EQ(_QN_RTCFiveTupleToFlowMatchStr(&t, match, sizeof(match)), 0);
    for (const Find &f : finds) {
        // The finder takes a pointer it may write through, so it gets a copy and the case stays
        // unchanged.
        std::string table = f.Table;
        // Zeroed so that a search without a hit compares equal to an empty line.
        char out[256] = {0};
        EXPECT_EQ(_QN_RTCFlowStrFind(&table[0], match, out, f.Size), f.Want) << f.What;
        EXPECT_EQ(std::string(out), f.Line) << f.What;
    }

    uint32_t netid = 0, label = 0, vni = 0;
    // The text has vni before label, but the arguments are netid, label, vni: values are found by
    // key and not by order.
    EXPECT_EQ(QN_RTCFlowOutputConnIndexGetByFlowStr("x output=<netid=3 vni=7 label=12> y", &netid, &label, &vni), 0);
    EXPECT_EQ(netid, 3u);
    EXPECT_EQ(label, 12u);
    EXPECT_EQ(vni, 7u);
    netid = label = vni = 0;
    // Without a vni the call fails, yet the two values found are already stored. A caller can't
    // take unchanged outputs for granted after -22.
    EXPECT_EQ(QN_RTCFlowOutputConnIndexGetByFlowStr("netid=4 label=5", &netid, &label, &vni), -22);
    EXPECT_EQ(netid, 4u);
    EXPECT_EQ(label, 5u);
    EXPECT_EQ(QN_RTCFlowOutputConnIndexGetByFlowStr(nullptr, &netid, &label, &vni), -22);
    EXPECT_EQ(QN_RTCFlowStrGetByFiveTuple(nullptr, buf, sizeof(buf)), -22);
}

TEST_F(RtcPolicy, ListsOverTheChannel)
{
    // Three rule lines, of which the one with vpn=any is skipped, so the count is 2.
    peer_.SetReplyText(std::string("Policy Table\n") + kPartLine + kAnyLine + kOwnLine);
    QN_LIST_HEAD *head = nullptr;
    int32_t count = 0;
    ASSERT_EQ(QN_RTCPolicyStatGet(&head, &count), 0);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(count, 2);
    QN_RTCPolicyStatRelease(head);
    // Without a place to store the list the call gives up before sending, which the total of three
    // requests below confirms.
    EXPECT_EQ(QN_RTCPolicyStatGet(nullptr, &count), -1);

    peer_.SetReplyText("zone=0 vpn=any customer=5 id=903(remote:903) ver=0\n");
    head = nullptr;
    ASSERT_EQ(QN_RTCPolicySnatGet(&head), 0);
    ASSERT_NE(head, nullptr);
    // Checked before the cast: on an empty list head->next is the head itself, which is no record.
    ASSERT_NE(head->next, head);
    EXPECT_EQ(reinterpret_cast<QN_RTCPolicyNatInfo *>(head->next)->Id, 903u);
    QN_RTCPolicySnatRelease(head);
    head = nullptr;
    // The peer still gives the reply set for SNAT, which the DNAT listing reads in the same way.
    // This list is just released.
    ASSERT_EQ(QN_RTCPolicyDnatGet(&head), 0);
    QN_RTCPolicyDnatRelease(head);
    const std::vector<std::string> got = peer_.Requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "2 ");
    EXPECT_EQ(got[1], "7 ");
    EXPECT_EQ(got[2], "12 ");

    peer_.SetReplyText("zone=x\n");
    // A non-null marker, to show that the failing call sets the pointer to null and leaves nothing
    // to release.
    head = reinterpret_cast<QN_LIST_HEAD *>(1);
    EXPECT_EQ(QN_RTCPolicyDnatGet(&head), -11);
    EXPECT_EQ(head, nullptr);
    EXPECT_NE(rtctest::LogText().find("Get policy table info error: -11\n"), std::string::npos);
    // Releasing a null list has to be harmless, so callers may release after a failed get.
    QN_RTCPolicyInfoRelease(nullptr);
}

} // namespace
