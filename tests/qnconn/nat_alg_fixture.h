// The gateways' test fixture: the datapath modules they ride on, a controlled clock, and one
// control connection's dual flow with the SNAT or DNAT marks the rule engine would give it.
#ifndef TESTS_QNCONN_NAT_ALG_FIXTURE_H
#define TESTS_QNCONN_NAT_ALG_FIXTURE_H

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/dp_modules.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/nat/qn_exp_flow.h"
#include "qnconn/nat/qn_payload_nat.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/qnconn/flow_test_util.h"

namespace qnnat {

using qnflow::Bytes;

// Builds the surroundings in which a gateway can be called directly: datapath modules, a clock
// that stands still, and a translated connection with packets to match. The suite hooks bring up
// what lasts for a whole suite; SetUp then starts the per-test modules in a fixed order and
// TearDown stops them in reverse. A test usually switches a gateway on, takes a dual flow from
// Control, has PacketOf build a packet for one direction, passes both to the code under test and
// reads the packet back through the small accessors. The clock value is a function static shared
// by all tests, so SetUp resets it.
inline uint64_t &NowMs()
{
    static uint64_t now = 10000000;
    return now;
}
inline uint64_t TestNow(void)
{
    return NowMs();
}

// Reads 0 while no counter block exists, so a caller needs no check of its own. Tests should
// compare differences between two reads.
inline uint64_t Stat(uint32_t Index)
{
    return g_QnStats != nullptr ? QN_StatsCounters(g_QnStats)[Index] : 0;
}

inline Bytes Text(const std::string &S)
{
    return Bytes(S.begin(), S.end());
}

class NatAlgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        QN_OpaquePacketCacheInit();
        QN_FlexMsgInit();
    }
    static void TearDownTestSuite()
    {
        QN_OpaquePacketCacheRelease();
        QN_TimerModuleExit();
        QN_RcuUnregisterThread();
    }
    void SetUp() override
    {
        NowMs() = 10000000;
        QN_FlowClockSet(TestNow);
        ASSERT_EQ(QN_StatsInit(), 0);
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_RuleInit(), 0);
        ASSERT_EQ(QN_DpKeyInit(), 0);
        ASSERT_EQ(QN_ExpFlowInit(), 0);
        ASSERT_EQ(QN_PayLoadNatInit(), 0);
        ASSERT_EQ(QN_FlowInit(), 0);
    }
    void TearDown() override
    {
        // The test's references go first, while the flow module that serves them is still up;
        // QN_FlowExit follows.
        for (QN_DUAL_FLOW *d : held_)
            QN_DualFlowUnref(d);
        held_.clear();
        QN_SetDpNatAlgFeature(0);
        QN_FlowExit();
        QN_PayLoadNatExit();
        QN_ExpFlowExit();
        QN_DpKeyExit();
        QN_RuleExit();
        QN_IPSetExit();
        QN_StatsRelease();
        QN_FlowClockSet(nullptr);
    }
    // Empty expectation table and registry, as after a fresh start (switches kept).
    void ResetTables()
    {
        // The switches are read before the modules go down and written back after they are up
        // again, so the caller's settings survive whatever exit and init do to them.
        uint32_t sip = QN_GetDpNatAlgSip(), ftp = QN_GetDpNatAlgFtp(), h323 = QN_GetDpNatAlgH323();
        QN_PayLoadNatExit();
        QN_ExpFlowExit();
        ASSERT_EQ(QN_ExpFlowInit(), 0);
        ASSERT_EQ(QN_PayLoadNatInit(), 0);
        QN_SetDpNatAlgSip(sip);
        QN_SetDpNatAlgFtp(ftp);
        QN_SetDpNatAlgH323(h323);
    }

    // A control connection Client:CPort -> Server:SPort whose source the NAT translates to
    // Nat:NPort (Snat), or whose destination Nat:NPort the NAT translates to Server:SPort.
    QN_DUAL_FLOW *Control(uint8_t Proto, const char *Client, uint16_t CPort, const char *Server, uint16_t SPort,
                          const char *Nat, uint16_t NPort, bool Snat)
    {
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        EXPECT_NE(d, nullptr);
        // TearDown drops this reference, so a test must not release the flow itself.
        held_.push_back(d);
        QN_FLOW &f = d->Flow[0], &r = d->Flow[1];
        for (QN_FLOW *x : {&f, &r}) {
            x->Key.EthType = htons(QN_ETH_TYPE_IPV4);
            x->Key.Proto = Proto;
            x->CustomerId = 7;
            x->PolicyId = 9;
            x->RuleIdx = 3;
        }
        f.Key.Ip.V4.SrcAddr = qnflow::Addr4(Client);
        f.Key.SrcPort = CPort;
        r.Key.Ip.V4.SrcAddr = qnflow::Addr4(Server);
        r.Key.SrcPort = SPort;
        if (Snat) {
            f.Key.Ip.V4.DstAddr = qnflow::Addr4(Server);
            f.Key.DstPort = SPort;
            r.Key.Ip.V4.DstAddr = qnflow::Addr4(Nat);
            r.Key.DstPort = NPort;
            f.Acts[0].Flags = QN_FLOW_ACT_F_SNAT;
            r.Acts[0].Flags = QN_FLOW_ACT_F_DNAT;
        } else {
            f.Key.Ip.V4.DstAddr = qnflow::Addr4(Nat);
            f.Key.DstPort = NPort;
            r.Key.Ip.V4.DstAddr = qnflow::Addr4(Client);
            r.Key.DstPort = CPort;
            f.Acts[0].Flags = QN_FLOW_ACT_F_DNAT;
            r.Acts[0].Flags = QN_FLOW_ACT_F_SNAT;
        }
        r.Flags1 = QN_FLOW_F1_IS_REV | QN_FLOW_F1_DIR;
        // A known start value: tests that expect the idle time to stay untouched compare with 60.
        d->TimeOut.store(60);
        return d;
    }

    // The packet of Flow's direction as it leaves the header NAT: the addresses of the reverse
    // flow's key, swapped. TailRoom bytes may still be appended.
    static QN_OPAQUE_PACKET *PacketOf(const QN_FLOW &Flow, const Bytes &Payload, uint8_t TcpFlags = 0x18,
                                      uint32_t Seq = 1000, uint32_t Ack = 5000, int TailRoom = 64)
    {
        const QN_FLOW &r = *QN_Flow2RevFlow(&Flow);
        char src[16], dst[16];
        inet_ntop(AF_INET, &r.Key.Ip.V4.DstAddr, src, sizeof(src));
        inet_ntop(AF_INET, &r.Key.Ip.V4.SrcAddr, dst, sizeof(dst));
        Bytes l4;
        if (Flow.Key.Proto == IPPROTO_TCP) {
            l4 = qnflow::Tcp(r.Key.DstPort, r.Key.SrcPort, TcpFlags);
            // Sequence and acknowledgement numbers sit big-endian in bytes 4 to 11 of the TCP
            // header.
            l4[4] = static_cast<uint8_t>(Seq >> 24);
            l4[5] = static_cast<uint8_t>(Seq >> 16);
            l4[6] = static_cast<uint8_t>(Seq >> 8);
            l4[7] = static_cast<uint8_t>(Seq);
            l4[8] = static_cast<uint8_t>(Ack >> 24);
            l4[9] = static_cast<uint8_t>(Ack >> 16);
            l4[10] = static_cast<uint8_t>(Ack >> 8);
            l4[11] = static_cast<uint8_t>(Ack);
            l4 = qnflow::Cat(l4, Payload);
        } else {
            l4 = qnflow::Udp(r.Key.DstPort, r.Key.SrcPort, Payload);
        }
        QN_OPAQUE_PACKET *p = qnflow::Packet(qnflow::Ip4(Flow.Key.Proto, l4, src, dst));
        QN_ENV_PACKET &e = p->EnvPacket;
        // BufSize is the end of the usable buffer, so this sets how far a rewrite may grow in
        // place.
        e.BufSize = static_cast<uint16_t>(e.Tail - e.Buf + TailRoom);
        return p;
    }
    // The high half of TCP byte 12 counts 32-bit words, so 0x50 means 20 bytes. The protocol is
    // read from an IPv4 header only.
    static uint32_t L4Len(const QN_OPAQUE_PACKET *P)
    {
        const uint8_t *l4 = P->EnvPacket.Buf + P->EnvPacket.L4Offset;
        return P->EnvPacket.Buf[P->EnvPacket.L3Offset + 9] == IPPROTO_TCP ? (l4[12] >> 4) * 4U : 8U;
    }
    // Runs up to Tail and not to the IP length, so tests check the length fields separately.
    static std::string PayloadOf(const QN_OPAQUE_PACKET *P)
    {
        const uint8_t *s = P->EnvPacket.Buf + P->EnvPacket.L4Offset + L4Len(P);
        return std::string(reinterpret_cast<const char *>(s), reinterpret_cast<const char *>(P->EnvPacket.Tail));
    }
    static uint16_t IpTotalLen(const QN_OPAQUE_PACKET *P)
    {
        return qnflow::Get16(P->EnvPacket.Buf + P->EnvPacket.L3Offset + 2);
    }
    // Which 0 reads the sequence number, 1 the acknowledgement number.
    static uint32_t Seq(const QN_OPAQUE_PACKET *P, int Which)
    {
        const uint8_t *t = P->EnvPacket.Buf + P->EnvPacket.L4Offset + 4 + 4 * Which;
        return (static_cast<uint32_t>(t[0]) << 24) | (t[1] << 16) | (t[2] << 8) | t[3];
    }

    std::vector<QN_DUAL_FLOW *> held_;
};

} // namespace qnnat

#endif
