// The H.323 gateway's handler frame on arbitrary payloads of one translated RAS flow, and the
// TPKT splitter with address rewriting on a call-signalling segment.
// Input: [0] bit 0: 0 the RAS handler over a UDP payload, 1 a TCP payload; bit 1 the reply
// direction; bits 2-3 for TCP: 0 TPKT splitting with each TPKT decoded as Q.931 and its decoded
// addresses rewritten, 1 the Q.931 handler, 2 the H.245 handler; [1] the pending TPKT length's
// low octet; the rest is the payload, in a buffer that ends at the packet's tail.
#include <arpa/inet.h>
#include <stddef.h>
#include <string.h>

#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/nat/qn_exp_flow.h"
#include "qnconn/nat/qn_nat_h323.h"
#include "qnconn/nat/qn_payload_nat.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

namespace {

QN_DUAL_FLOW s_Dual;

void Fixture(uint8_t Proto, uint16_t Port)
{
    memset(&s_Dual.Flow, 0, sizeof(s_Dual.Flow));
    s_Dual.NatHelperFn = nullptr;
    QN_SpinlockInit(&s_Dual.Lock);
    QN_FLOW &f = s_Dual.Flow[0], &r = s_Dual.Flow[1];
    // 10.0.0.5:Port -> 198.51.100.7:Port, translated to 203.0.113.1:40001.
    for (QN_FLOW *x : {&f, &r}) {
        x->Key.EthType = htons(0x0800);
        x->Key.Proto = Proto;
    }
    f.Key.Ip.V4.SrcAddr = htonl(0x0a000005);
    f.Key.Ip.V4.DstAddr = htonl(0xc6336407);
    f.Key.SrcPort = Port;
    f.Key.DstPort = Port;
    r.Key.Ip.V4.SrcAddr = f.Key.Ip.V4.DstAddr;
    r.Key.Ip.V4.DstAddr = htonl(0xcb007101);
    r.Key.SrcPort = Port;
    r.Key.DstPort = 40001;
    f.Acts[0].Flags = QN_FLOW_ACT_F_SNAT;
    r.Acts[0].Flags = QN_FLOW_ACT_F_DNAT;
    r.Flags1 = QN_FLOW_F1_IS_REV | QN_FLOW_F1_DIR;
    QN_FlowNatData(&f)->H323SigPort = 1720;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool ready = [] {
        QN_FuzzQuietStdout();
        qnfuzz::RcuRegisterUntilExit();
        QN_FlexMsgInit();
        QN_TimerModuleInit(nullptr);
        qnfuzz::StopAtExit(QN_TimerModuleExit);
        if (QN_IPSetInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_IPSetExit);
        if (QN_RuleInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_RuleExit);
        if (QN_ExpFlowInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_ExpFlowExit);
        if (QN_PayLoadNatInit() != 0)
            __builtin_trap();
        qnfuzz::StopAtExit(QN_PayLoadNatExit);
        return true;
    }();
    (void)ready;
    if (Size < 2 || Size > 4000)
        return 0;
    const bool tcp = (Data[0] & 1) != 0;
    const uint8_t proto = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    const size_t l4len = tcp ? 20 : 8, payLen = Size - 2;
    Fixture(proto, tcp ? 1720 : 1719);
    std::vector<uint8_t> buf(20 + l4len + payLen);
    uint8_t *ip = buf.data();
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>((20 + l4len + payLen) >> 8);
    ip[3] = static_cast<uint8_t>(20 + l4len + payLen);
    ip[9] = proto;
    uint8_t *l4 = ip + 20;
    if (tcp) {
        l4[12] = 5 << 4;
        l4[13] = 0x18;
    } else {
        l4[4] = static_cast<uint8_t>((8 + payLen) >> 8);
        l4[5] = static_cast<uint8_t>(8 + payLen);
    }
    memcpy(l4 + l4len, Data + 2, payLen);
    QN_OPAQUE_PACKET pkt;
    memset(&pkt, 0, sizeof(pkt));
    QN_ENV_PACKET &e = pkt.EnvPacket;
    e.Buf = e.Data = buf.data();
    e.L3Offset = 0;
    e.L4Offset = 20;
    e.BufSize = static_cast<uint16_t>(buf.size());
    e.DataLen = static_cast<uint16_t>(buf.size());
    e.Tail = e.Data + e.DataLen;
    pkt.L2Len = e.DataLen;
    QN_FLOW *flow = &s_Dual.Flow[(Data[0] & 2) ? 1 : 0];
    if (!tcp) {
        int r = QN_H323PayLoadNatRASHandle(&pkt, flow);
        if (r > 0 || r < -2)
            __builtin_trap();
    } else if (((Data[0] >> 2) & 3) != 0) {
        QN_FlowNatData(flow)->H323TpktLen = Data[1];
        s_Dual.Flow[0].Stats.Packets = s_Dual.Flow[1].Stats.Packets = 1;
        int r = ((Data[0] >> 2) & 3) == 1 ? QN_H323PayLoadNatQ931Handle(&pkt, flow)
                                          : QN_H323PayLoadNatH245Handle(&pkt, flow);
        if (r > 0 || r < -2)
            __builtin_trap();
    } else {
        QN_FlowNatData(flow)->H323TpktLen = Data[1];
        uint8_t *data = nullptr;
        int32_t len = 0, off = 0;
        QN_H323_Q931 *q = &QN_H323Records()->Q931;
        for (int n = 0; n < 64 && _QN_GetTpktData(&pkt, 20, flow, &data, &len, &off) == 1; n++) {
            if (data < e.Data || data + len > e.Tail)
                __builtin_trap();
            if (QN_H323DecodeQ931(data, (size_t)len, q) >= 0 && q->UUIE.Pdu.Body.Choice == QN_H323_BODY_SETUP) {
                // Positions may be stale or bogus: the rewrite must stay inside this TPKT.
                _QN_SetH225Addr(&pkt, 20, data, (uint32_t)len, off, &q->UUIE.Pdu.Body.Setup.H245Address,
                                htonl(0xcb007101), 50000);
                _QN_SetH225Addr(&pkt, 20, data, (uint32_t)len, off, &q->UUIE.Pdu.Body.Setup.DestCallSignalAddress,
                                htonl(0xcb007101), 50001);
            }
        }
    }
    if (e.Tail != e.Data + buf.size())
        __builtin_trap(); // the gateway never changes a length
    return 0;
}
