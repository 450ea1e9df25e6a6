// The application gateways' handlers on arbitrary payloads.
// Input: [0] handler (0 FTP, 1 SIP, 2 SIP proxy, 3 the SIP fragment test), [1] tail room in bytes,
// [2] bit 0 the reply direction, bit 1 UDP instead of TCP; the rest is the payload. The packet's
// buffer ends exactly at its tail room, so any read or write past it is caught.
#include <arpa/inet.h>
#include <stddef.h>
#include <string.h>

#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/nat/qn_exp_flow.h"
#include "qnconn/nat/qn_nat_ftp.h"
#include "qnconn/nat/qn_nat_sip.h"
#include "qnconn/nat/qn_payload_nat.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/fuzz/fuzz_quiet.h"
#include "tests/fuzz/fuzz_stop.h"

namespace {

// One flow pair serves every input: index 0 is the original direction, index 1 the reply. Fixture
// rebuilds both before a handler runs, so keys, actions and NAT state a handler wrote into them
// don't reach the next input.
QN_DUAL_FLOW s_Dual;

void Fixture(uint8_t Proto)
{
    // Clears only the two directions; the helper pointer and the lock lie outside that array and
    // are reset on their own.
    memset(&s_Dual.Flow, 0, sizeof(s_Dual.Flow));
    s_Dual.NatHelperFn = nullptr;
    QN_SpinlockInit(&s_Dual.Lock);
    QN_FLOW &f = s_Dual.Flow[0], &r = s_Dual.Flow[1];
    // 192.168.1.10:5060 -> 198.51.100.20:21, translated to 203.0.113.5:5062.
    for (QN_FLOW *x : {&f, &r}) {
        x->Key.EthType = htons(0x0800);
        x->Key.Proto = Proto;
    }
    f.Key.Ip.V4.SrcAddr = htonl(0xc0a8010a);
    f.Key.Ip.V4.DstAddr = htonl(0xc6336414);
    // Ports are stored in host order, unlike the addresses and EthType, which are in network
    // order.
    f.Key.SrcPort = 5060;
    f.Key.DstPort = 21;
    r.Key.Ip.V4.SrcAddr = f.Key.Ip.V4.DstAddr;
    r.Key.Ip.V4.DstAddr = htonl(0xcb007105);
    r.Key.SrcPort = 21;
    r.Key.DstPort = 5062;
    f.Acts[0].Flags = QN_FLOW_ACT_F_SNAT;
    r.Acts[0].Flags = QN_FLOW_ACT_F_DNAT;
    r.Flags1 = QN_FLOW_F1_IS_REV | QN_FLOW_F1_DIR;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    // The static initializer runs once per process, so the modules stay up across inputs. Each
    // stop is registered only after its module has started.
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
        QN_SetDpNatAlgSip(1);
        QN_SetDpNatAlgFtp(1);
        return true;
    }();
    (void)ready;
    // The upper limit also keeps the 16-bit lengths below from wrapping: at most 20 + 20 + 3997 +
    // 255 = 4292 bytes.
    if (Size < 3 || Size > 4000)
        return 0;
    const uint8_t which = Data[0] & 3, room = Data[1], flags = Data[2];
    const uint8_t proto = (flags & 2) ? IPPROTO_UDP : IPPROTO_TCP;
    const size_t l4len = proto == IPPROTO_TCP ? 20 : 8, payLen = Size - 3;
    if (which == 3) {
        // The text has no terminator, so the parser has to stop at the end pointer.
        std::vector<char> text(Data + 3, Data + Size);
        (void)_QN_isSIPFragment(text.data(), text.data() + text.size());
        return 0;
    }
    Fixture(proto);
    // Zero-filled, so header fields not set below, such as addresses and checksums, stay 0. With
    // TCP, 10 payload bytes and room 5 this is 55 bytes, of which 50 are packet.
    std::vector<uint8_t> buf(20 + l4len + payLen + room);
    uint8_t *ip = buf.data();
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>((20 + l4len + payLen) >> 8);
    ip[3] = static_cast<uint8_t>(20 + l4len + payLen);
    ip[9] = proto;
    uint8_t *l4 = ip + 20;
    if (proto == IPPROTO_TCP) {
        l4[12] = 5 << 4;
        l4[13] = 0x18;
    } else {
        l4[4] = static_cast<uint8_t>((8 + payLen) >> 8);
        l4[5] = static_cast<uint8_t>(8 + payLen);
    }
    memcpy(l4 + l4len, Data + 3, payLen);
    QN_OPAQUE_PACKET pkt;
    memset(&pkt, 0, sizeof(pkt));
    QN_ENV_PACKET &e = pkt.EnvPacket;
    e.Buf = e.Data = buf.data();
    e.L3Offset = 0;
    e.L4Offset = 20;
    e.BufSize = static_cast<uint16_t>(buf.size());
    e.DataLen = static_cast<uint16_t>(20 + l4len + payLen);
    // Tail marks the end of the packet, not of the buffer; the gap up to BufSize is what a rewrite
    // may grow into.
    e.Tail = e.Data + e.DataLen;
    pkt.L2Len = e.DataLen;
    QN_FLOW *flow = &s_Dual.Flow[(flags & 1) ? 1 : 0];
    int ret;
    if (which == 0)
        ret = QN_FtpPayLoadNatHandle(&pkt, flow);
    else if (which == 1)
        ret = QN_SipPayLoadNatHandle(&pkt, flow);
    else
        ret = QN_Sip_Proxy(&pkt, flow);
    // A handler may change the payload's length, but must return 0 or less, keep Tail inside the
    // buffer and move DataLen along with it.
    if (ret > 0 || e.Tail < e.Data || e.Tail > e.Buf + e.BufSize || e.DataLen != e.Tail - e.Data)
        __builtin_trap();
    return 0;
}
