// The gateway registry and its switches, the payload entry's length and sequence fix-ups, the
// expected-flow table with its port pool, the dual flows made from expectations, and the dump of
// dispatch module 11.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "qnconn/base/dp_settings.h"
#include "qnconn/nat/qn_exp_flow_config.h"
#include "qnconn/nat/qn_nat_alg.h"
#include "qnconn/nat/qn_nat_ftp.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_text.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/qn_mem.h"
#include "tests/qnconn/nat_alg_fixture.h"

using namespace qnnat;
using qnflow::Addr4;

// The test program links with --wrap for the RCU thread registration (tests/qnconn/CMakeLists.txt):
// a switch setter calls it each time it walks the registry, so a test can send a packet right
// there, between the setter's steps, as a packet thread may.
extern "C" void __real__Z28QN_RcuEnsureThreadRegisteredv(void);

namespace {

std::atomic<std::thread::id> s_StepThread{};
std::function<void()> s_Step;
int s_Steps = 0;

} // namespace

extern "C" void __wrap__Z28QN_RcuEnsureThreadRegisteredv(void)
{
    __real__Z28QN_RcuEnsureThreadRegisteredv();
    if (s_StepThread.load() != std::this_thread::get_id())
        return;
    s_StepThread = std::thread::id(); // no step inside the step
    s_Steps++;
    s_Step();
    s_StepThread = std::this_thread::get_id();
}

namespace {

struct SwitchCase {
    const char *Name;
    void (*Apply)(void);
    uint32_t On, Sip, Ftp, H323;
};

TEST_F(NatAlgTest, SwitchRules)
{
    const SwitchCase cases[] = {
        {"master alone activates nothing", [] { QN_SetDpNatAlgFeature(1); }, 1, 0, 0, 0},
        {"SIP turns the master on", [] { QN_SetDpNatAlgSip(1); }, 1, 1, 0, 0},
        {"FTP too", [] { QN_SetDpNatAlgFtp(1); }, 1, 0, 1, 0},
        {"the last one off turns the master off",
         [] {
             QN_SetDpNatAlgSip(1);
             QN_SetDpNatAlgH323(1);
             QN_SetDpNatAlgSip(0);
             QN_SetDpNatAlgH323(0);
         },
         0, 0, 0, 0},
        {"one left keeps it on",
         [] {
             QN_SetDpNatAlgSip(1);
             QN_SetDpNatAlgFtp(1);
             QN_SetDpNatAlgSip(0);
         },
         1, 0, 1, 0},
        {"master off clears all",
         [] {
             QN_SetDpNatAlgSip(1);
             QN_SetDpNatAlgFtp(1);
             QN_SetDpNatAlgH323(1);
             QN_SetDpNatAlgFeature(0);
         },
         0, 0, 0, 0},
    };
    for (const SwitchCase &c : cases) {
        SCOPED_TRACE(c.Name);
        QN_SetDpNatAlgFeature(0);
        uint32_t before = QN_GetNatAlgVersion();
        c.Apply();
        EXPECT_EQ(QN_GetDpNatAlgFeature(), c.On);
        EXPECT_EQ(QN_GetDpNatAlgSip(), c.Sip);
        EXPECT_EQ(QN_GetDpNatAlgFtp(), c.Ftp);
        EXPECT_EQ(QN_GetDpNatAlgH323(), c.H323);
        EXPECT_NE(QN_GetNatAlgVersion(), before);
    }
}

TEST_F(NatAlgTest, HelperTextFollowsTheSwitches)
{
    char buf[64];
    QN_NatHelperPrintf(buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
    QN_SetDpNatAlgSip(1);
    QN_SetDpNatAlgFtp(1);
    QN_SetDpNatAlgH323(1);
    QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "192.168.1.10", 40000, "198.51.100.7", 1720, "203.0.113.5", 61000, true);
    ASSERT_EQ(QN_H245RegistNatHelper(&d->Flow[0], Addr4("198.51.100.7"), 30000), 0);
    ASSERT_EQ(QN_H245RegistNatHelper(&d->Flow[0], Addr4("198.51.100.8"), 30002), 0);
    EXPECT_EQ(QN_NatHelperPrintf(buf, sizeof(buf)), 47);
    EXPECT_STREQ(buf, "SIP FTP(21) H.323-RAS H.323-Q931 H.323-H245(2) ");
    // A piece that does not fit ends the walk before it.
    char small[14];
    QN_NatHelperPrintf(small, sizeof(small));
    EXPECT_STREQ(small, "SIP FTP(21) ");
    // Per-call helpers go when their call's flow ends (only while H.323 is on).
    QN_FLOW probe = d->Flow[0];
    probe.Key.Ip.V4.DstAddr = Addr4("198.51.100.7");
    probe.Key.DstPort = 30000;
    QN_SetDpNatAlgH323(0);
    QN_H245UnregistNatHelperforFlow(&probe);
    QN_SetDpNatAlgH323(1);
    QN_NatHelperPrintf(buf, sizeof(buf));
    EXPECT_STREQ(buf, "SIP FTP(21) H.323-RAS H.323-Q931 H.323-H245(2) ");
    // An IPv6 flow whose addresses begin with the helper's IPv4 bytes, on its port, is no call's.
    QN_FLOW probe6 = probe;
    probe6.Key.EthType = htons(QN_ETH_TYPE_IPV6);
    memset(&probe6.Key.Ip, 0, sizeof(probe6.Key.Ip));
    const uint32_t helperAddr = Addr4("198.51.100.7");
    memcpy(probe6.Key.Ip.V6.SrcAddr, &helperAddr, 4);
    memcpy(probe6.Key.Ip.V6.DstAddr, &helperAddr, 4);
    probe6.Key.SrcPort = 30000;
    QN_H245UnregistNatHelperforFlow(&probe6);
    QN_NatHelperPrintf(buf, sizeof(buf));
    EXPECT_STREQ(buf, "SIP FTP(21) H.323-RAS H.323-Q931 H.323-H245(2) ");
    QN_H245UnregistNatHelperforFlow(&probe);
    QN_NatHelperPrintf(buf, sizeof(buf));
    EXPECT_STREQ(buf, "SIP FTP(21) H.323-RAS H.323-Q931 H.323-H245(1) ");
    QN_SetDpNatAlgFeature(0);
    QN_NatHelperPrintf(buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
}

// Per-call helpers come and go under the registry's lock while the switch setters walk the
// registry from another thread: the walk must never meet a freed helper (ASan sees it if it does).
TEST_F(NatAlgTest, SwitchSettersRaceRemovalOfPerCallHelpers)
{
    QN_SetDpNatAlgH323(1);
    QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "192.168.1.10", 40000, "198.51.100.7", 1720, "203.0.113.5", 61000, true);
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        QN_RcuRegisterThread();
        while (!stop.load()) {
            QN_SetDpNatAlgH323(1);
            QN_SetDpNatAlgSip(1);
            QN_SetDpNatAlgSip(0);
        }
        QN_RcuUnregisterThread();
    });
    for (uint16_t i = 0; i < 3000; i++) {
        ASSERT_EQ(QN_H245RegistNatHelper(&d->Flow[0], Addr4("198.51.100.7"), static_cast<uint16_t>(30000 + i % 7)), 0);
        QN_H245UnregistNatHelperforDualFlow(&d->Flow[0]);
    }
    stop.store(true);
    setter.join();
    QN_SetDpNatAlgH323(1);
    char buf[64];
    QN_NatHelperPrintf(buf, sizeof(buf));
    EXPECT_EQ(std::string(buf).find("H245"), std::string::npos) << buf;
}

// Which control connections a helper binds to: the server side's port and protocol, looked up
// with the reverse flow's key for packets of either direction.
TEST_F(NatAlgTest, HelperBindingByServerPortAndProtocol)
{
    struct Case {
        const char *Name;
        uint8_t Proto;
        uint16_t ServerPort;
        bool Snat;
        uint32_t Type;
    } cases[] = {
        {"SIP over UDP", IPPROTO_UDP, 5060, true, QN_NAT_HELPER_TYPE_SIP},
        {"SIP over TCP", IPPROTO_TCP, 5060, true, QN_NAT_HELPER_TYPE_SIP},
        {"FTP over TCP", IPPROTO_TCP, 21, true, QN_NAT_HELPER_TYPE_FTP},
        {"FTP port over UDP", IPPROTO_UDP, 21, true, 0},
        {"another port", IPPROTO_TCP, 8080, true, 0},
        {"FTP through DNAT", IPPROTO_TCP, 21, false, QN_NAT_HELPER_TYPE_FTP},
    };
    QN_SetDpNatAlgSip(1);
    QN_SetDpNatAlgFtp(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        QN_DUAL_FLOW *d =
            Control(c.Proto, "192.168.1.10", 40000, "198.51.100.7", c.ServerPort, "203.0.113.5", 61000, c.Snat);
        for (int dir = 1; dir >= 0; dir--) {
            QN_OPAQUE_PACKET *p = PacketOf(d->Flow[dir], Bytes(4, 'x'), 0x10);
            QN_PayLoadNatHandle(p, &d->Flow[dir]);
            EXPECT_EQ(d->NatHelpType, c.Type);
            EXPECT_EQ(d->NatAlgVersion, QN_GetNatAlgVersion());
            QN_OpaquePacketDestory(p);
        }
    }
}

TEST_F(NatAlgTest, FlowWithoutNatMarksNeverReachesAHandler)
{
    QN_SetDpNatAlgFtp(1);
    QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "192.168.1.10", 40000, "198.51.100.7", 21, "203.0.113.5", 61000, true);
    d->Flow[0].Acts[0].Flags = 0;
    QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Text("PORT 192,168,1,10,19,137\r\n"));
    uint64_t handled = Stat(QN_STATS_IDX_DpMatchFtpNatAlg);
    EXPECT_EQ(QN_PayLoadNatHandle(p, &d->Flow[0]), 0);
    EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchFtpNatAlg), handled);
    EXPECT_EQ(d->NatHelperFn, nullptr);
    QN_OpaquePacketDestory(p);
}

TEST_F(NatAlgTest, BindingSurvivesSwitchChangesAndLooksAgainOnlyWithout)
{
    QN_SetDpNatAlgFeature(1);
    QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "192.168.1.10", 40000, "198.51.100.7", 21, "203.0.113.5", 61000, true);
    QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Bytes(4, 'x'), 0x10);
    QN_PayLoadNatHandle(p, &d->Flow[0]);
    EXPECT_EQ(d->NatHelperFn, nullptr); // the master alone binds nothing
    QN_SetDpNatAlgFtp(1);
    QN_PayLoadNatHandle(p, &d->Flow[0]);
    EXPECT_EQ(d->NatHelpType, static_cast<uint32_t>(QN_NAT_HELPER_TYPE_FTP));
    uint64_t handled = Stat(QN_STATS_IDX_DpMatchFtpNatAlg);
    QN_SetDpNatAlgSip(1);
    QN_SetDpNatAlgFtp(0);
    QN_PayLoadNatHandle(p, &d->Flow[0]);
    EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchFtpNatAlg), handled); // bound, but its switch is off
    QN_SetDpNatAlgFtp(1);
    QN_PayLoadNatHandle(p, &d->Flow[0]);
    EXPECT_EQ(Stat(QN_STATS_IDX_DpMatchFtpNatAlg), handled + 1);
    QN_OpaquePacketDestory(p);
}

// A control connection in use while its gateway is switched on, with a packet looked up at every
// point where the setter calls out: once the setter is done, the next packet gets the gateway. A
// lookup in the middle must not record the new version with the old answer, or the connection
// would never get its gateway while the switch stays on (an FTP PORT left untranslated).
TEST_F(NatAlgTest, LookupsDuringASwitchOnStillBindTheGateway)
{
    const struct {
        const char *Name;
        void (*Set)(uint32_t);
        uint8_t Proto;
        uint16_t ServerPort;
        uint32_t Type;
        const char *Cmd, *Want; // a command that the bound gateway rewrites
    } cases[] = {
        {"SIP", QN_SetDpNatAlgSip, IPPROTO_UDP, 5060, QN_NAT_HELPER_TYPE_SIP, nullptr, nullptr},
        {"FTP", QN_SetDpNatAlgFtp, IPPROTO_TCP, 21, QN_NAT_HELPER_TYPE_FTP, "PORT 192,168,1,10,19,137\r\n",
         "PORT 203,0,113,5,195,80\r\n"},
        {"H.323 RAS", QN_SetDpNatAlgH323, IPPROTO_UDP, 1719, QN_NAT_HELPER_TYPE_H323_RAS, nullptr, nullptr},
        {"H.323 Q.931", QN_SetDpNatAlgH323, IPPROTO_TCP, 1720, QN_NAT_HELPER_TYPE_H323_Q931, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ResetTables();
        QN_SetDpNatAlgFeature(0);
        QN_DUAL_FLOW *d =
            Control(c.Proto, "192.168.1.10", 40000, "198.51.100.7", c.ServerPort, "203.0.113.5", 61000, true);
        auto packet = [&] {
            QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Bytes(4, 'x'), 0x10);
            QN_PayLoadNatHandle(p, &d->Flow[0]);
            QN_OpaquePacketDestory(p);
        };
        packet();
        ASSERT_EQ(d->NatHelperFn, nullptr) << "the gateways are off";
        s_Steps = 0;
        s_Step = packet;
        s_StepThread = std::this_thread::get_id();
        c.Set(1);
        s_StepThread = std::thread::id();
        ASSERT_GT(s_Steps, 0) << "a packet stepped in while the setter ran";
        packet();
        EXPECT_EQ(d->NatHelpType, c.Type);
        EXPECT_NE(d->NatHelperFn, nullptr);
        if (c.Cmd != nullptr) {
            QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Text(c.Cmd));
            EXPECT_EQ(QN_PayLoadNatHandle(p, &d->Flow[0]), 0);
            EXPECT_EQ(PayloadOf(p), c.Want);
            QN_OpaquePacketDestory(p);
        }
    }
}

// A helper that inserts three bytes, to see what the entry completes.
int GrowThree(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow)
{
    (void)Flow;
    QN_PlatformOpaquePacketPut(&Packet->EnvPacket, 3);
    Packet->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    return 0;
}

TEST_F(NatAlgTest, EntryFixesIpAndUdpLengths)
{
    QN_SetDpNatAlgSip(1);
    QN_DUAL_FLOW *d = Control(IPPROTO_UDP, "192.168.1.10", 5060, "198.51.100.20", 5060, "203.0.113.5", 5062, true);
    d->NatHelperFn = GrowThree;
    d->NatHelpType = QN_NAT_HELPER_TYPE_SIP;
    QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], Bytes(20, 'x'));
    uint16_t total = IpTotalLen(p);
    EXPECT_EQ(QN_PayLoadNatHandle(p, &d->Flow[0]), 0);
    EXPECT_EQ(IpTotalLen(p), total + 3);
    const uint8_t *udp = p->EnvPacket.Buf + p->EnvPacket.L4Offset;
    EXPECT_EQ(qnflow::Get16(udp + 4), 8 + 20 + 3);
    EXPECT_TRUE(p->PacketFlags & QN_PKT_FLAG_NEEDSUM);
    QN_OpaquePacketDestory(p);
}

TEST_F(NatAlgTest, SequenceAdjustment)
{
    QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "192.168.1.10", 40000, "198.51.100.7", 21, "203.0.113.5", 61000, true);
    QN_FLOW *f = &d->Flow[0], *r = &d->Flow[1];
    QN_SeqAdjustSet(f, htonl(1000), 5);
    struct Case {
        const char *Name;
        QN_FLOW *Flow;
        uint8_t Flags;
        uint32_t Seq, Ack, WantSeq, WantAck;
    } cases[] = {
        {"the segment at the position keeps its number", f, 0x18, 1000, 1, 1000, 1},
        {"a later one moves", f, 0x18, 1001, 1, 1006, 1},
        {"the peer's acknowledgement moves back", r, 0x10, 7, 1011, 7, 1006},
        {"an acknowledgement up to the position stays", r, 0x10, 7, 1000, 7, 1000},
        {"no ACK flag, no change of the ack field", r, 0x02, 7, 1011, 7, 1011},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        QN_OPAQUE_PACKET *p = PacketOf(*c.Flow, {}, c.Flags, c.Seq, c.Ack);
        uint32_t need = 0;
        QN_SeqAdjustDo(c.Flow, p->EnvPacket.Buf + p->EnvPacket.L4Offset, &need);
        EXPECT_EQ(Seq(p, 0), c.WantSeq);
        EXPECT_EQ(Seq(p, 1), c.WantAck);
        EXPECT_EQ(need, c.WantSeq != c.Seq || c.WantAck != c.Ack ? 1U : 0U);
        QN_OpaquePacketDestory(p);
    }
    // A retransmission is not counted twice; a later change stacks.
    QN_SeqAdjustSet(f, htonl(1000), 5);
    QN_SEQ_ADJUST &s = QN_FlowNatData(f)->SeqAdjust;
    EXPECT_EQ(s.lastPos, 1000U);
    EXPECT_EQ(s.offBefore, 0);
    EXPECT_EQ(s.offAfter, 5);
    QN_SeqAdjustSet(f, htonl(2000), -2);
    EXPECT_EQ(s.lastPos, 2000U);
    EXPECT_EQ(s.offBefore, 5);
    EXPECT_EQ(s.offAfter, 3);
    // Across the wrap of sequence space.
    QN_SeqAdjustReset(f);
    QN_SeqAdjustSet(f, htonl(0xfffffff0U), 4);
    QN_OPAQUE_PACKET *p = PacketOf(*f, {}, 0x18, 0x10, 0);
    uint32_t need = 0;
    QN_SeqAdjustDo(f, p->EnvPacket.Buf + p->EnvPacket.L4Offset, &need);
    EXPECT_EQ(Seq(p, 0), 0x14U);
    QN_OpaquePacketDestory(p);
    EXPECT_TRUE(SequenceBefore(0xfffffff0U, 0x10U));
    EXPECT_FALSE(SequenceBefore(0x10U, 0xfffffff0U));
}

TEST_F(NatAlgTest, SynOnABoundFlowClearsBothRecords)
{
    QN_SetDpNatAlgFtp(1);
    QN_DUAL_FLOW *d = Control(IPPROTO_TCP, "192.168.1.10", 40000, "198.51.100.7", 21, "203.0.113.5", 61000, true);
    QN_SeqAdjustSet(&d->Flow[0], htonl(100), 3);
    QN_SeqAdjustSet(&d->Flow[1], htonl(200), 2);
    QN_OPAQUE_PACKET *p = PacketOf(d->Flow[0], {}, 0x02);
    QN_PayLoadNatHandle(p, &d->Flow[0]);
    for (QN_FLOW &f : d->Flow) {
        const QN_SEQ_ADJUST &s = QN_FlowNatData(&f)->SeqAdjust;
        EXPECT_EQ(s.lastPos | static_cast<uint32_t>(s.offBefore) | static_cast<uint32_t>(s.offAfter), 0U);
    }
    QN_OpaquePacketDestory(p);
}

// An FTP data expectation as the gateway builds it: server 198.51.100.7 to NAT 203.0.113.5.
QN_EXP_FLOW FtpExp(uint8_t Keep = 0)
{
    QN_EXP_FLOW e;
    uint32_t src = Addr4("198.51.100.7"), dst = Addr4("203.0.113.5");
    uint16_t port = 5001;
    QN_NatExpFlowInit(&e, QN_EXP_FLOW_CLASS_FTP, &src, &dst, IPPROTO_TCP, nullptr, &port);
    e.SavedSrcAddr = Addr4("192.168.1.10");
    e.SavedSrcPort = 5001;
    e.ExpectFn = QN_ExpFlow2DualFlowFollowMaster;
    e.Keep = Keep;
    e.LanActions.Flags = QN_FLOW_ACT_F_DNAT;
    e.LanActions.OutputIdType = QN_CONF_DP_IF_TYPE_LOCAL;
    e.RevLanActions.Flags = QN_FLOW_ACT_F_SNAT;
    e.RevLanActions.OutputIdType = QN_CONF_DP_IF_TYPE_LOCAL;
    e.CustomerId = 7;
    e.PolicyId = 9;
    return e;
}

QN_DP_KEY KeyOf(const char *Src, uint16_t Sport, const char *Dst, uint16_t Dport, uint8_t Proto = IPPROTO_TCP)
{
    QN_DP_KEY k;
    memset(&k, 0, sizeof(k));
    k.FlowKey.EthType = htons(QN_ETH_TYPE_IPV4);
    k.FlowKey.Proto = Proto;
    k.FlowKey.Ip.V4.SrcAddr = Addr4(Src);
    k.FlowKey.Ip.V4.DstAddr = Addr4(Dst);
    k.FlowKey.SrcPort = Sport;
    k.FlowKey.DstPort = Dport;
    return k;
}

// The copy the match step gets for K, released at once; whether there was one.
bool Matches(QN_DP_KEY K)
{
    void *c = QN_RemoveFlowClashWithExpFlow(&K);
    QN_ExpFlowFree(c);
    return c != nullptr;
}

TEST_F(NatAlgTest, ExpectationMatching)
{
    QN_EXP_FLOW e = FtpExp();
    ASSERT_EQ(QN_ExpFLowAdjustAndInsert(&e), 50000);
    struct Case {
        const char *Name;
        QN_DP_KEY Key;
        bool Match;
    } cases[] = {
        {"another NAT port", KeyOf("198.51.100.7", 20, "203.0.113.5", 50001), false},
        {"another server", KeyOf("198.51.100.8", 20, "203.0.113.5", 50000), false},
        {"UDP", KeyOf("198.51.100.7", 20, "203.0.113.5", 50000, IPPROTO_UDP), false},
        {"below the range", KeyOf("198.51.100.7", 20, "203.0.113.5", 49999), false},
        {"above the range", KeyOf("198.51.100.7", 20, "203.0.113.5", 52048), false},
        {"any source port", KeyOf("198.51.100.7", 33333, "203.0.113.5", 50000), true},
        {"single use", KeyOf("198.51.100.7", 20, "203.0.113.5", 50000), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Matches(c.Key), c.Match);
    }
    EXPECT_EQ(QN_GetExpFlowNum(), 0U);
}

TEST_F(NatAlgTest, KeptExpectationMatchesUntilItAges)
{
    QN_EXP_FLOW e = FtpExp(1);
    ASSERT_EQ(QN_ExpFLowAdjustAndInsert(&e), 50000);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(Matches(KeyOf("198.51.100.7", static_cast<uint16_t>(2000 + i), "203.0.113.5", 50000)));
    NowMs() += 240 * 1000 + 1;
    _QN_ExpFlowTimerFunc();
    EXPECT_FALSE(Matches(KeyOf("198.51.100.7", 2000, "203.0.113.5", 50000)));
    EXPECT_EQ(QN_GetUnUsedPortNum(), QN_EXP_FLOW_NUM);
}

TEST_F(NatAlgTest, AgingAndTimeOuts)
{
    QN_EXP_FLOW e = FtpExp();
    ASSERT_EQ(QN_ExpFLowAdjustAndInsert(&e), 50000);
    EXPECT_EQ(QN_GetUnUsedPortNum(), QN_EXP_FLOW_NUM - 1);
    NowMs() += 240 * 1000;
    _QN_ExpFlowTimerFunc();
    EXPECT_EQ(QN_GetExpFlowNum(), 1U); // not past its time yet
    NowMs() += 1;
    _QN_ExpFlowTimerFunc();
    EXPECT_EQ(QN_GetExpFlowNum(), 0U);
    EXPECT_EQ(QN_GetUnUsedPortNum(), QN_EXP_FLOW_NUM);
    EXPECT_EQ(QN_GetUnUsedPortNumarray(), QN_EXP_FLOW_NUM); // every node back in its place
    // A refresh caps at 600 s and restarts the clock.
    ASSERT_EQ(QN_ExpFLowAdjustAndInsert(&e), 50000);
    QN_DP_KEY k = KeyOf("198.51.100.7", 20, "203.0.113.5", 50000);
    EXPECT_EQ(QN_ExpFlowSetTimeOut(&k.FlowKey, 1000), 1);
    QN_DP_KEY other = KeyOf("198.51.100.9", 20, "203.0.113.5", 50000);
    EXPECT_EQ(QN_ExpFlowSetTimeOut(&other.FlowKey, 10), 0);
    NowMs() += 599 * 1000;
    _QN_ExpFlowTimerFunc();
    EXPECT_EQ(QN_GetExpFlowNum(), 1U);
    NowMs() += 1001;
    _QN_ExpFlowTimerFunc();
    EXPECT_EQ(QN_GetExpFlowNum(), 0U);
}

TEST_F(NatAlgTest, PortPoolSinglesAndPairs)
{
    QN_EXP_FLOW a = FtpExp(), b = FtpExp();
    // Take port 50000 alone: the first pair then starts at 50002, never at an odd port.
    ASSERT_EQ(QN_ExpFLowAdjustAndInsert(&a), 50000);
    a.Class = QN_EXP_FLOW_CLASS_SIP_RTP;
    b.Class = QN_EXP_FLOW_CLASS_SIP_RTCP;
    EXPECT_EQ(QN_ExpFLowRtpRtcpAdjustAndInsert(&a, &b), 50002);
    EXPECT_EQ(b.ExpKey.DstPort, 50003);
    EXPECT_EQ(QN_GetExpFlowNum(), 3U);
    // Pairs stored each in the slot of its own port, whatever the order given.
    QN_EXP_FLOW c = FtpExp(), d = FtpExp();
    c.ExpKey.DstPort = 50011;
    d.ExpKey.DstPort = 50010;
    EXPECT_EQ(QN_ExpFlow2Insert(&c, &d), 0);
    EXPECT_EQ(QN_ExpFlow2Insert(&c, &d), -1); // both slots taken
    EXPECT_EQ(QN_ExpFlow2Update(&c, &d), 0);  // the same records
    EXPECT_EQ(QN_ExpFlow2Insert(&c, &c), -1); // the same port twice
    QN_EXP_FLOW far = FtpExp();
    far.ExpKey.DstPort = 52048;
    EXPECT_EQ(QN_ExpFlow2Insert(&c, &far), -1);
    EXPECT_EQ(QN_ExpFlowInsert(&far), -1);
    // A delete of a pair whose second record is not there removes the first.
    QN_EXP_FLOW gone = FtpExp();
    gone.ExpKey.DstPort = 50020;
    EXPECT_EQ(QN_ExpFlow2Del(&c, &gone), 0);
    EXPECT_EQ(QN_ExpFlow2Del(&c, &gone), -1);
    EXPECT_EQ(QN_GetExpFlowNum(), 4U);
}

TEST_F(NatAlgTest, PortPoolRunsOut)
{
    QN_EXP_FLOW e = FtpExp();
    for (uint32_t i = 0; i < QN_EXP_FLOW_NUM; i++)
        ASSERT_EQ(QN_ExpFLowAdjustAndInsert(&e), QN_EXP_FLOW_PORT_MIN + i);
    EXPECT_EQ(QN_ExpFLowAdjustAndInsert(&e), 0);
    QN_EXP_FLOW b = FtpExp();
    EXPECT_EQ(QN_ExpFLowRtpRtcpAdjustAndInsert(&e, &b), 0);
    // Free every odd port: singles remain, pairs do not.
    for (uint32_t p = QN_EXP_FLOW_PORT_MIN + 1; p <= QN_EXP_FLOW_PORT_MAX; p += 2) {
        e.ExpKey.DstPort = static_cast<uint16_t>(p);
        QN_EXP_FLOW none = FtpExp();
        none.ExpKey.DstPort = 50000; // present but a different master key
        none.MasterKey.SrcPort = 1;
        ASSERT_EQ(QN_ExpFlow2Del(&e, &none), 0);
    }
    EXPECT_EQ(QN_ExpFLowRtpRtcpAdjustAndInsert(&e, &b), 0);
    EXPECT_EQ(QN_ExpFLowAdjustAndInsert(&e), 50001);
}

// The match step's path: copy, dual flow, insertion; the port stays reserved while the dual flow
// lives, and comes back when it ends, whatever the master switch says then.
TEST_F(NatAlgTest, DualFlowFromExpectationHoldsItsPort)
{
    for (uint32_t masterAtEnd : {1U, 0U}) {
        SCOPED_TRACE(masterAtEnd);
        ResetTables();
        QN_SetDpNatAlgFtp(1);
        QN_EXP_FLOW e = FtpExp();
        ASSERT_EQ(QN_ExpFLowAdjustAndInsert(&e), 50000);
        QN_DP_KEY k = KeyOf("198.51.100.7", 20, "203.0.113.5", 50000);
        void *copy = QN_RemoveFlowClashWithExpFlow(&k);
        ASSERT_NE(copy, nullptr);
        QN_FLOW *f = nullptr;
        ASSERT_EQ(QN_GenFlowFromExpFlow(&k, nullptr, 60, copy, &f), 1);
        QN_ExpFlowFree(copy);
        ASSERT_NE(f, nullptr);
        QN_DUAL_FLOW *d = QN_Flow2DualFlow(f);
        EXPECT_EQ(d->GenerateType, QN_FLOW_GENERATE_EXP_FLOW);
        // The reply direction leads back to the announced address and port.
        EXPECT_EQ(d->Flow[1].Key.Ip.V4.SrcAddr, Addr4("192.168.1.10"));
        EXPECT_EQ(d->Flow[1].Key.SrcPort, 5001);
        EXPECT_EQ(d->Flow[0].Acts[0].Flags, QN_FLOW_ACT_F_DNAT);
        EXPECT_TRUE(d->Flow[0].Flags3 & QN_FLOW_F3_RELATED);
        EXPECT_EQ(d->Flow[0].CustomerId, 7U);
        EXPECT_EQ(d->Flow[0].Stats.Packets, 1U);
        EXPECT_EQ(k.OutPortType, QN_CONF_DP_IF_TYPE_LOCAL);
        EXPECT_EQ(QN_GetUnUsedPortNum(), QN_EXP_FLOW_NUM - 1);
        QN_SetDpNatAlgFeature(masterAtEnd);
        EXPECT_EQ(QN_FlowDelete(&k, 0), 1);
        QN_FlowUnref(f);
        EXPECT_EQ(QN_GetUnUsedPortNum(), QN_EXP_FLOW_NUM);
    }
}

TEST_F(NatAlgTest, OnlyConnectionsFromExpectationsGiveAPortBack)
{
    QN_SetDpNatAlgFtp(1);
    QN_EXP_FLOW e = FtpExp();
    ASSERT_EQ(QN_ExpFLowAdjustAndInsert(&e), 50000);
    QN_DP_KEY k = KeyOf("198.51.100.7", 20, "203.0.113.5", 50000);
    void *copy = QN_RemoveFlowClashWithExpFlow(&k);
    QN_FLOW *f = nullptr;
    ASSERT_EQ(QN_GenFlowFromExpFlow(&k, nullptr, 60, copy, &f), 1);
    QN_ExpFlowFree(copy);
    // Another connection toward the same port, made by the rule tables, ends first.
    QN_DP_KEY other = KeyOf("192.0.2.1", 999, "203.0.113.5", 50000);
    QN_DUAL_FLOW *d = QN_DualFlowAlloc();
    QN_DualFlowInitFromKey(&other, d);
    QN_FLOW *o = nullptr;
    ASSERT_EQ(QN_DualFlowInsert(&other, d, nullptr, &o, 1, 1), 0);
    QN_DualFlowUnref(d);
    EXPECT_EQ(QN_FlowDelete(&other, 0), 1);
    EXPECT_EQ(QN_GetUnUsedPortNum(), QN_EXP_FLOW_NUM - 1);
    QN_FlowDelete(&k, 0);
    QN_FlowUnref(f);
    EXPECT_EQ(QN_GetUnUsedPortNum(), QN_EXP_FLOW_NUM);
}

// The rule layer's revalidation and correction, counted instead of run.
int s_Revalidations = 0, s_Corrections = 0;
QN_FLOW_RULE_OPS s_CountingOps;

// A connection made from an expectation keeps its master's rule and translation after the rules
// change: the lookup neither revalidates nor corrects it, while a connection of the rule tables
// with the same kind of tuple is revalidated.
TEST_F(NatAlgTest, ConnectionsFromExpectationsAreNeverRevalidated)
{
    const QN_FLOW_RULE_OPS *real = QN_FlowRuleOps();
    s_CountingOps = *real;
    s_CountingOps.RevalidateFlowForPolicy = [](QN_DP_KEY *, uint8_t, QN_OPAQUE_PACKET *, uint32_t, QN_FLOW **) {
        s_Revalidations++;
        return 0;
    };
    s_CountingOps.RevalidateFlowForAllRules = s_CountingOps.RevalidateFlowForPolicy;
    s_CountingOps.CorrectFlow = [](QN_DP_KEY *, uint8_t, QN_FLOW *) {
        s_Corrections++;
        return 0;
    };
    // The control connection's rule, which both connections carry.
    std::string rule = "insert zone=1 vpn=any customer=7 preid=1 id=9 timestamp=0 match=(proto=6) actions=(output=6)";
    ASSERT_EQ(QN_RuleCmdConfig(&rule[0], 0), 0);
    QN_RULE_ENTRY *entry = nullptr;
    {
        QN_RcuReadGuard g;
        ASSERT_GT(QN_RuleFind(0, 1, QN_RULE_VPN_ANY, 7, 9, 1, &entry), 0);
    }
    uint16_t index = 0;
    while (QN_GetRuleEntry(0, index) != entry)
        ASSERT_LT(++index, 0xffff);
    QN_SetDpNatAlgFtp(1);
    QN_EXP_FLOW e = FtpExp();
    e.RuleId = index;
    ASSERT_EQ(QN_ExpFLowAdjustAndInsert(&e), 50000);
    QN_DP_KEY k = KeyOf("198.51.100.7", 20, "203.0.113.5", 50000);
    void *copy = QN_RemoveFlowClashWithExpFlow(&k);
    QN_FLOW *f = nullptr;
    ASSERT_EQ(QN_GenFlowFromExpFlow(&k, nullptr, 60, copy, &f), 1);
    QN_ExpFlowFree(copy);
    QN_DUAL_FLOW *d = QN_Flow2DualFlow(f);
    EXPECT_TRUE(QN_FlagTest(&d->Flow[0].Flags1, QN_FLOW_F1_EXPECT));
    EXPECT_TRUE(QN_FlagTest(&d->Flow[1].Flags1, QN_FLOW_F1_EXPECT));
    QN_FlowUnref(f);
    QN_DP_KEY other = KeyOf("198.51.100.8", 20, "203.0.113.5", 50001);
    QN_DUAL_FLOW *o = QN_DualFlowAlloc();
    ASSERT_NE(o, nullptr);
    QN_DualFlowInitFromKey(&other, o);
    for (QN_FLOW &x : o->Flow) {
        x.RuleIdx = index;
        x.CustomerId = 7;
        x.PolicyId = 9;
        x.Acts[0].OutputIdType = x.Acts[1].OutputIdType = QN_CONF_DP_IF_TYPE_LOCAL;
    }
    QN_FLOW *of = nullptr;
    ASSERT_EQ(QN_DualFlowInsert(&other, o, nullptr, &of, 1, 1), 0);
    EXPECT_FALSE(QN_FlagTest(&o->Flow[0].Flags1, QN_FLOW_F1_EXPECT));
    QN_DualFlowUnref(o);

    real->UpdateRevalidateVersion(); // the rules changed
    QN_FlowRuleOpsSet(&s_CountingOps);
    struct Case {
        const char *Name;
        QN_DP_KEY Key;
        int Revalidations;
    } cases[] = {
        {"from the expectation", k, 0},
        {"from the rule tables", other, 1},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.Name);
        s_Revalidations = s_Corrections = 0;
        QN_FLOW *got = nullptr;
        EXPECT_EQ(QN_FlowTableLookup(&c.Key, 1, nullptr, 60, 1, 0, &got), 1);
        EXPECT_EQ(s_Revalidations, c.Revalidations);
        if (c.Revalidations == 0) {
            EXPECT_EQ(s_Corrections, 0);
        }
        QN_FlowUnref(got);
    }
    QN_FlowRuleOpsSet(real);
    QN_FlowDelete(&k, 0);
    QN_FlowDelete(&other, 0);
}

TEST_F(NatAlgTest, ClashingFlowDeletedForAnExpectationLeavesThePortReserved)
{
    QN_SetDpNatAlgFtp(1);
    // A first data connection from a kept expectation, then a new one with the same tuple.
    QN_EXP_FLOW e = FtpExp(1);
    ASSERT_EQ(QN_ExpFLowAdjustAndInsert(&e), 50000);
    QN_DP_KEY k = KeyOf("198.51.100.7", 20, "203.0.113.5", 50000);
    void *copy = QN_RemoveFlowClashWithExpFlow(&k);
    QN_FLOW *f = nullptr;
    ASSERT_EQ(QN_GenFlowFromExpFlow(&k, nullptr, 60, copy, &f), 1);
    QN_ExpFlowFree(copy);
    QN_FlowUnref(f);
    // Single-use this time: the old flow clashes and is deleted by the match.
    QN_EXP_FLOW unkept = e;
    unkept.Keep = 0;
    ASSERT_EQ(QN_ExpFlowUpsert(&unkept), 0);
    copy = QN_RemoveFlowClashWithExpFlow(&k);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(QN_GenFlowFromExpFlow(&k, nullptr, 60, copy, &f), 1);
    QN_ExpFlowFree(copy);
    // The port belongs to the new connection: no allocation may hand it out.
    QN_EXP_FLOW probe = FtpExp();
    EXPECT_NE(QN_ExpFLowAdjustAndInsert(&probe), 50000);
    QN_FlowDelete(&k, 0);
    QN_FlowUnref(f);
}

TEST_F(NatAlgTest, ExpectationWithoutCreateFunctionGoesToTheRules)
{
    QN_SetDpNatAlgFtp(1);
    QN_EXP_FLOW e = FtpExp();
    e.ExpectFn = nullptr;
    ASSERT_EQ(QN_ExpFLowAdjustAndInsert(&e), 50000);
    QN_DP_KEY k = KeyOf("198.51.100.7", 20, "203.0.113.5", 50000);
    void *copy = QN_RemoveFlowClashWithExpFlow(&k);
    ASSERT_NE(copy, nullptr);
    QN_FLOW *f = nullptr;
    EXPECT_EQ(QN_GenFlowFromExpFlow(&k, nullptr, 60, copy, &f), 0);
    EXPECT_EQ(f, nullptr);
    QN_ExpFlowFree(copy);
    EXPECT_EQ(QN_GetFlowNum(), 0);
    EXPECT_EQ(QN_GetUnUsedPortNum(), QN_EXP_FLOW_NUM);
}

// The dump text of dispatch module 11.
std::string Dump(uint16_t Type, int32_t *Ret = nullptr)
{
    g_MemModId = QN_MemModRegister("dispatch_test", sizeof("dispatch_test") - 1);
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
    QN_DispatchInitHdr(d, QN_DISPATCH_MOD_EXPFLOW, Type);
    d = _QN_ExpFlowConfigFunc(d);
    std::string s(QN_DispatchPayload(d), QN_DispatchHeader(d)->Length - sizeof(QN_DISPATCH_HDR));
    if (Ret != nullptr)
        *Ret = QN_DispatchGetRetCode(d);
    QN_DispatchFreeDesc(d);
    QN_MemModUnRegister(g_MemModId);
    g_MemModId = -1;
    return s;
}

TEST_F(NatAlgTest, DumpText)
{
    std::string head = std::string("Exp Flow Table\nversion v.") + QN_DpVersion() +
                       "\nExp Flow Number: 0\nUnUsedPort Number: 2048\nNat Alg Version: 0\n";
    EXPECT_EQ(Dump(1), head + "NAT ALG Feature: \n\n");
    QN_SetDpNatAlgFtp(1);
    QN_DUAL_FLOW *c = Control(IPPROTO_TCP, "192.168.1.10", 40000, "198.51.100.7", 21, "203.0.113.5", 61000, true);
    ASSERT_EQ(_QN_FtpExpFlowGenerate(&c->Flow[0], ntohl(Addr4("203.0.113.5")), ntohl(Addr4("192.168.1.10")), 5001),
              50000);
    QN_EXP_FLOW conn = FtpExp();
    conn.ExpKey.DstPort = 50007;
    conn.Class = 42;
    conn.LanActions.OutputIdType = QN_CONF_DP_IF_TYPE_QNCONN_C2C;
    conn.LanActions.OutputId = (1U << 24) | (5U << 21) | 5U;
    conn.LanActions.Flags = QN_FLOW_ACT_F_HIGH_PRIO;
    conn.LanActions.Flags2 = QN_FLOW_ACT_F2_ACCE;
    conn.WanActions.OutputIdType = 99;
    ASSERT_EQ(QN_ExpFlowInsert(&conn), 0);
    NowMs() += 3500;
    std::string want = std::string("Exp Flow Table\nversion v.") + QN_DpVersion() +
                       "\nExp Flow Number: 2\nUnUsedPort Number: 2047\nNat Alg Version: 1\n"
                       "NAT ALG Feature: FTP(21) \n\n"
                       "###Idle Age: 3\tIdle Time Out: 240\n"
                       "match=(srcip:198.51.100.7 dstip:203.0.113.5 srcport:0 dstport:50000 proto:6 transactionid:0 "
                       "class:FTP) mask=(srcip:255.255.255.255 dstip:255.255.255.255 srcport:0 dstport:65535 "
                       "proto:255 transactionid:0) saved=(srcip:192.168.1.10 srcport:5001 ) "
                       "lan_actions=(dnat output=normal) wan_actions=(output=normal) rev_lan_actions=(snat "
                       "output=normal) rev_wan_actions=(output=normal)\n"
                       "###Idle Age: 3\tIdle Time Out: 240\n"
                       "match=(srcip:198.51.100.7 dstip:203.0.113.5 srcport:0 dstport:50007 proto:6 transactionid:0 "
                       "class:UNSUPPORT) mask=(srcip:255.255.255.255 dstip:255.255.255.255 srcport:0 dstport:65535 "
                       "proto:255 transactionid:0) saved=(srcip:192.168.1.10 srcport:5001 ) "
                       "lan_actions=(output=qnconn:<c2c netid=1 vni=5 label=5> priority=high acce=TRUE) "
                       "wan_actions=(Invalid output:99) rev_lan_actions=(snat output=local) "
                       "rev_wan_actions=(output=normal)\n";
    EXPECT_EQ(Dump(1), want);
    int32_t ret = 0;
    std::string other = Dump(2, &ret);
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(other.size(), 4U);
}

} // namespace
