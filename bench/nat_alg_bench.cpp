// The application gateways on the packet path: the generic NAT step of a translated control
// connection with the gateways switched on (the payload entry runs its helper) beside the same
// step with them off, on a 1400-byte FTP segment without a command and on a 700-byte SIP INVITE
// with SDP; and the expected-flow check of the match step beside the flow-table lookup of the
// same key. Each iteration first restores the packet's bytes, in both runs alike.
#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "ipset/src/qn_ipset.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/nat/qn_datapath_nat.h"
#include "qnconn/nat/qn_nat_alg.h"
#include "qnconn/pipeline/qn_datapath_key.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool Start(void)
{
    static bool ok = [] {
        QN_RcuRegisterThread();
        QN_TimerModuleInit(nullptr);
        QN_FlexMsgInit();
        QN_WorkQueueInit();
        QN_OpaquePacketCacheInit();
        return QN_IPSetInit() == 0 && QN_RuleInit() == 0 && QN_DpKeyInit() == 0 && QN_ExpFlowInit() == 0 &&
               QN_PayLoadNatInit() == 0 && QN_FlowInit() == 0;
    }();
    return ok;
}

void Put16(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

// The packet 192.168.1.10:CPort -> 198.51.100.20:SPort with Payload, as it arrives from the LAN.
Bytes Ip4(uint8_t Proto, uint16_t CPort, uint16_t SPort, const std::string &Payload)
{
    size_t l4 = Proto == IPPROTO_TCP ? 20 : 8;
    Bytes b(20 + l4 + Payload.size());
    b[0] = 0x45;
    Put16(&b[2], static_cast<uint32_t>(b.size()));
    b[8] = 64;
    b[9] = Proto;
    inet_pton(AF_INET, "192.168.1.10", &b[12]);
    inet_pton(AF_INET, "198.51.100.20", &b[16]);
    Put16(&b[20], CPort);
    Put16(&b[22], SPort);
    if (Proto == IPPROTO_TCP) {
        b[32] = 5 << 4;
        b[33] = 0x10;
    } else {
        Put16(&b[24], static_cast<uint32_t>(8 + Payload.size()));
    }
    memcpy(&b[20 + l4], Payload.data(), Payload.size());
    return b;
}

// One translated control connection and its packet: the flow, the parsed key, the descriptor.
struct Conn {
    QN_DUAL_FLOW *Dual = nullptr;
    QN_OPAQUE_PACKET *Pkt = nullptr;
    QN_DP_KEY Key;
    Bytes Orig;
    uint16_t Room = 0;

    bool Make(uint8_t Proto, uint16_t SPort, const std::string &Payload)
    {
        Orig = Ip4(Proto, 5060, SPort, Payload);
        Pkt = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(Orig.size() + 256), QN_OPAQUE_PACKET_SRC_OTHERS);
        if (Pkt == nullptr)
            return false;
        Restore();
        QN_DP_WORKER_INPUT in;
        memset(&in, 0, sizeof(in));
        in.InType = QN_MATCH_TYPE_LAN;
        in.InId = 1;
        in.L3Proto = htons(0x0800);
        memset(&Key, 0, sizeof(Key));
        if (QN_DpKeyParse(Pkt, &in, &Key, 1) != 0)
            return false;
        Dual = QN_DualFlowAlloc();
        if (Dual == nullptr)
            return false;
        QN_DualFlowInitFromKey(&Key, Dual);
        QN_FLOW &r = Dual->Flow[1];
        inet_pton(AF_INET, "203.0.113.5", &r.Key.Ip.V4.DstAddr);
        r.Key.DstPort = 5062;
        Dual->Flow[0].Acts[0].Flags = QN_FLOW_ACT_F_SNAT;
        r.Acts[0].Flags = QN_FLOW_ACT_F_DNAT;
        return true;
    }
    void Restore()
    {
        QN_ENV_PACKET &e = Pkt->EnvPacket;
        e.Data = e.Buf + 64;
        memcpy(e.Data, Orig.data(), Orig.size());
        e.DataLen = static_cast<uint16_t>(Orig.size());
        e.Tail = e.Data + Orig.size();
        e.L2Offset = e.L3Offset = 64;
        e.L4Offset = static_cast<uint16_t>(64 + 20);
        Pkt->L2Len = e.DataLen;
        Pkt->PacketFlags = 0;
    }
};

Conn *Ftp()
{
    static Conn c;
    static bool ok = Start() && c.Make(IPPROTO_TCP, 21, std::string(1400, 'd'));
    return ok ? &c : nullptr;
}

std::string InviteText(void)
{
    std::string sdp = "v=0\r\no=alice 2890844526 2890844526 IN IP4 192.168.1.10\r\ns=-\r\n"
                      "c=IN IP4 192.168.1.10\r\nt=0 0\r\nm=audio 49170 RTP/AVP 0 8 97 101\r\n"
                      "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:97 iLBC/8000\r\n"
                      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";
    std::string s = "INVITE sip:bob@198.51.100.20 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 192.168.1.10:5060;branch=z9hG4bK776asdhds;rport\r\n"
                    "Max-Forwards: 70\r\nTo: Bob <sip:bob@198.51.100.20>\r\n"
                    "From: Alice <sip:alice@192.168.1.10:5060>;tag=1928301774\r\n"
                    "Call-ID: a84b4c76e66710@pc33.example.com\r\nCSeq: 314159 INVITE\r\n"
                    "Contact: <sip:alice@192.168.1.10:5060>\r\nExpires: 120\r\n"
                    "User-Agent: bench\r\nAllow: INVITE, ACK, CANCEL, OPTIONS, BYE\r\nContent-Type: "
                    "application/sdp\r\nContent-Length: " +
                    std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    return s;
}

Conn *Sip()
{
    static Conn c;
    static bool ok = Start() && c.Make(IPPROTO_UDP, 5060, InviteText());
    return ok ? &c : nullptr;
}

void NatStep(benchmark::State &State, Conn *Cp, bool Alg)
{
    if (Cp == nullptr) {
        State.SkipWithError("the connection could not be made");
        return;
    }
    Conn &C = *Cp;
    if (Alg) {
        QN_SetDpNatAlgSip(1);
        QN_SetDpNatAlgFtp(1);
    } else {
        QN_SetDpNatAlgFeature(0);
    }
    for (auto _ : State) {
        C.Restore();
        int r = QN_NatHandle(C.Pkt, &C.Dual->Flow[0], &C.Key);
        benchmark::DoNotOptimize(r);
    }
    State.SetItemsProcessed(State.iterations());
    QN_SetDpNatAlgFeature(0);
}

void BM_NatStepFtp(benchmark::State &State)
{
    if (!Start()) {
        State.SkipWithError("datapath modules did not start");
        return;
    }
    NatStep(State, Ftp(), State.range(0) != 0);
}

void BM_NatStepSipInvite(benchmark::State &State)
{
    if (!Start()) {
        State.SkipWithError("datapath modules did not start");
        return;
    }
    State.counters["payload"] = static_cast<double>(InviteText().size());
    NatStep(State, Sip(), State.range(0) != 0);
}

// A data connection toward NAT port 50000 that already has its flow: the match step's check of
// the expected-flow table beside the flow-table lookup of the same key.
QN_DP_KEY &DataKey(void)
{
    static QN_DP_KEY k = [] {
        QN_DP_KEY key;
        memset(&key, 0, sizeof(key));
        key.FlowKey.EthType = htons(0x0800);
        key.FlowKey.Proto = IPPROTO_TCP;
        inet_pton(AF_INET, "198.51.100.20", &key.FlowKey.Ip.V4.SrcAddr);
        inet_pton(AF_INET, "203.0.113.5", &key.FlowKey.Ip.V4.DstAddr);
        key.FlowKey.SrcPort = 20;
        key.FlowKey.DstPort = 50000;
        key.InPortType = 6;
        QN_DUAL_FLOW *d = QN_DualFlowAlloc();
        if (d != nullptr) {
            QN_DualFlowInitFromKey(&key, d);
            d->Flow[0].Acts[0].OutputIdType = 6;
            d->Flow[1].Acts[0].OutputIdType = 6;
            d->TimeOut.store(600);
            QN_FLOW *out = nullptr;
            QN_DualFlowInsert(&key, d, nullptr, &out, 0, 1);
            QN_DualFlowUnref(d);
        }
        return key;
    }();
    return k;
}

void BM_RemoveFlowClashWithExpFlow(benchmark::State &State)
{
    if (!Start()) {
        State.SkipWithError("datapath modules did not start");
        return;
    }
    QN_DP_KEY &k = DataKey();
    for (auto _ : State) {
        void *c = QN_RemoveFlowClashWithExpFlow(&k);
        benchmark::DoNotOptimize(c);
        QN_ExpFlowFree(c);
    }
    State.SetItemsProcessed(State.iterations());
}

void BM_FlowTableLookupSameKey(benchmark::State &State)
{
    if (!Start()) {
        State.SkipWithError("datapath modules did not start");
        return;
    }
    QN_DP_KEY &k = DataKey();
    for (auto _ : State) {
        QN_FLOW *f = nullptr;
        int r = QN_FlowTableLookup(&k, 0, nullptr, 100, 1, 0, &f);
        benchmark::DoNotOptimize(r);
        QN_FlowUnref(f);
    }
    State.SetItemsProcessed(State.iterations());
}

BENCHMARK(BM_NatStepFtp)->ArgName("alg")->Arg(0)->Arg(1);
BENCHMARK(BM_NatStepSipInvite)->ArgName("alg")->Arg(0)->Arg(1);
BENCHMARK(BM_FlowTableLookupSameKey);
BENCHMARK(BM_RemoveFlowClashWithExpFlow);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        printf("FTP 1400-byte segment, NAT step with gateways / without = %s\n",
               R.TimeRatio("BM_NatStepFtp/alg:1", "BM_NatStepFtp/alg:0").c_str());
        printf("SIP INVITE with SDP, NAT step with gateways / without = %s\n",
               R.TimeRatio("BM_NatStepSipInvite/alg:1", "BM_NatStepSipInvite/alg:0").c_str());
        printf("expected-flow check / flow-table lookup of the same key = %s\n",
               R.TimeRatio("BM_RemoveFlowClashWithExpFlow", "BM_FlowTableLookupSameKey").c_str());
    });
}
