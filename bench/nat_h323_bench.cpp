// The H.323 gateway's decoder: a Q.931 Setup with 30 fastStart elements and a RAS registration
// request, each beside a plain loop that reads the same bytes once (the baseline).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bench/bench_report.h"
#include "ipset/src/qn_ipset.h"
#include "qnconn/nat/qn_exp_flow.h"
#include "qnconn/nat/qn_nat_ftp.h"
#include "qnconn/nat/qn_nat_h323.h"
#include "qnconn/nat/qn_nat_h323_asn1.h"
#include "qnconn/nat/qn_payload_nat.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/qnconn/per_writer.h"

namespace {

using qnper::Writer;
using Bytes = std::vector<uint8_t>;

void H245Ip4(Writer &W, std::initializer_list<uint8_t> Addr, uint16_t Port)
{
    W.Bits(0, 2).Bits(0, 4).Bits(0, 1).Octets(Addr).Octets({(uint8_t)(Port >> 8), (uint8_t)Port});
}

Bytes Olc(uint8_t Host, uint16_t Port)
{
    Writer w;
    w.Bits(0, 2).Octets({0x00, 0x01}).Bits(0, 2);
    w.Bits(0, 1).Bits(3, 3).Bits(0, 1).Bits(3, 4).Octets({19});
    Writer h;
    h.Bits(0, 1).Bits(0xA0, 10).Octets({1});
    H245Ip4(h, {10, 0, 1, Host}, Port);
    H245Ip4(h, {10, 0, 1, Host}, (uint16_t)(Port + 1));
    w.Bits(1, 1).Bits(0, 7).Open(h.Data());
    return w.Data();
}

Bytes SetupWith(uint8_t FastStart)
{
    Writer w;
    w.Bits(0, 2).Bits(0, 2).Bits(0, 4).Bits(1, 1).Bits(0x48, 7);
    w.Octets({0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x04});
    w.Ip4({10, 0, 0, 2}, 1503);
    w.Bits(0, 1).Bits(0x01, 6).Bits(0, 4);
    w.Ip4({172, 16, 5, 5}, 1720);
    w.Bits(0, 1).Octets(Bytes(16, 0x77)).Bits(0, 6);
    w.Bits(6, 7).Bits(0x51, 7).Align();
    Writer src;
    src.Ip4({10, 0, 0, 2}, 1720);
    w.Open(src.Data()).Open(Bytes(17, 0x11));
    Writer fs;
    fs.Len(FastStart);
    for (uint8_t i = 0; i < FastStart; i++)
        fs.Open(Olc(i, (uint16_t)(5000 + 2 * i)));
    w.Open(fs.Data());
    const Bytes &u = w.Data();
    size_t len = u.size() + 1;
    Bytes m = {0x08, 0x02, 0x12, 0x34, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA5};
    m.insert(m.end(), {0x7E, (uint8_t)(len >> 8), (uint8_t)len, 0x05});
    m.insert(m.end(), u.begin(), u.end());
    return m;
}

Bytes Setup30()
{
    return SetupWith(30);
}

Bytes Rrq()
{
    Writer w;
    w.Bits(0, 1).Bits(3, 5).Bits(1, 1).Bits(0, 3).Octets({0x00, 0x01});
    w.Octets({0x06, 0x00, 0x08, 0x91, 0x4A, 0x00, 0x05}).Bits(0, 1);
    w.Len(1);
    w.Ip4({10, 0, 0, 2}, 1720);
    w.Len(1);
    w.Ip4({10, 0, 0, 2}, 1719);
    w.Bits(0, 1).Bits(0x01, 6).Bits(0, 4).Bits(0, 4).Octets({0xB5, 0x00, 0x12, 0x34});
    Writer ttl;
    ttl.Bits(1, 2).Octets({0x01, 0x2B});
    w.Bits(1, 7).Bits(0x1, 2).Open(ttl.Data());
    return w.Data();
}

uint32_t PlainRead(const Bytes &B)
{
    uint32_t sum = 0;
    for (uint8_t b : B)
        sum = sum * 31 + b;
    return sum;
}

void BM_Q931Setup30FastStart(benchmark::State &State)
{
    const Bytes m = Setup30();
    std::unique_ptr<QN_H323_Q931> q(new QN_H323_Q931);
    for (auto _ : State) {
        int r = QN_H323DecodeQ931(m.data(), m.size(), q.get());
        benchmark::DoNotOptimize(r);
        if (r < 0 || q->UUIE.Pdu.Body.Setup.FastStart.Count != 30) {
            State.SkipWithError("the Setup did not decode");
            break;
        }
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)m.size());
}
BENCHMARK(BM_Q931Setup30FastStart);

void BM_PlainReadSetup(benchmark::State &State)
{
    const Bytes m = Setup30();
    for (auto _ : State)
        benchmark::DoNotOptimize(PlainRead(m));
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)m.size());
}
BENCHMARK(BM_PlainReadSetup);

void BM_RasRrq(benchmark::State &State)
{
    const Bytes m = Rrq();
    QN_H323_RAS_MESSAGE ras;
    for (auto _ : State) {
        int r = QN_H323DecodeRasMessage(m.data(), m.size(), &ras);
        benchmark::DoNotOptimize(r);
        if (r < 0 || ras.RegistrationRequest.TimeToLive != 300) {
            State.SkipWithError("the registration request did not decode");
            break;
        }
    }
}
BENCHMARK(BM_RasRrq);

void BM_PlainReadRrq(benchmark::State &State)
{
    const Bytes m = Rrq();
    for (auto _ : State)
        benchmark::DoNotOptimize(PlainRead(m));
}
BENCHMARK(BM_PlainReadRrq);

// One translated TCP connection 10.0.0.5:40000 -> 198.51.100.7:Port (NAT 203.0.113.1:40003) and
// a segment on it; each iteration restores the segment, as the gateway rewrites it in place.
struct Segment {
    QN_DUAL_FLOW Dual;
    std::vector<uint8_t> Orig, Buf;
    QN_OPAQUE_PACKET Pkt;

    Segment(uint16_t Port, const Bytes &Payload)
    {
        static bool ready = [] {
            QN_RcuRegisterThread();
            QN_FlexMsgInit();
            QN_TimerModuleInit(nullptr);
            return QN_IPSetInit() == 0 && QN_RuleInit() == 0 && QN_ExpFlowInit() == 0 && QN_PayLoadNatInit() == 0;
        }();
        (void)ready;
        memset(&Dual.Flow, 0, sizeof(Dual.Flow));
        QN_SpinlockInit(&Dual.Lock);
        QN_FLOW &f = Dual.Flow[0], &r = Dual.Flow[1];
        for (QN_FLOW *x : {&f, &r}) {
            x->Key.EthType = htons(0x0800);
            x->Key.Proto = IPPROTO_TCP;
            x->Stats.Packets = 1;
        }
        f.Key.Ip.V4.SrcAddr = htonl(0x0a000005);
        f.Key.Ip.V4.DstAddr = htonl(0xc6336407);
        f.Key.SrcPort = 40000;
        f.Key.DstPort = Port;
        r.Key.Ip.V4.SrcAddr = f.Key.Ip.V4.DstAddr;
        r.Key.Ip.V4.DstAddr = htonl(0xcb007101);
        r.Key.SrcPort = Port;
        r.Key.DstPort = 40003;
        f.Acts[0].Flags = QN_FLOW_ACT_F_SNAT;
        r.Acts[0].Flags = QN_FLOW_ACT_F_DNAT;
        r.Flags1 = QN_FLOW_F1_IS_REV | QN_FLOW_F1_DIR;
        Orig.assign(40, 0);
        Orig[0] = 0x45;
        Orig[2] = (uint8_t)((40 + Payload.size()) >> 8);
        Orig[3] = (uint8_t)(40 + Payload.size());
        Orig[9] = IPPROTO_TCP;
        Orig[20 + 12] = 5 << 4;
        Orig[20 + 13] = 0x18;
        Orig.insert(Orig.end(), Payload.begin(), Payload.end());
        Buf = Orig;
        Buf.resize(Orig.size() + 64);
        memset(&Pkt, 0, sizeof(Pkt));
        QN_ENV_PACKET &e = Pkt.EnvPacket;
        e.Buf = e.Data = Buf.data();
        e.L4Offset = 20;
        e.BufSize = (uint16_t)Buf.size();
        e.DataLen = (uint16_t)Orig.size();
        e.Tail = e.Data + e.DataLen;
    }
    QN_OPAQUE_PACKET *Fresh()
    {
        memcpy(Buf.data(), Orig.data(), Orig.size());
        Pkt.EnvPacket.DataLen = (uint16_t)Orig.size();
        Pkt.EnvPacket.Tail = Pkt.EnvPacket.Data + Orig.size();
        Pkt.PacketFlags = 0;
        return &Pkt;
    }
};

// A call proposes a few channels (a flow direction maps at most eight): four here.
Bytes SetupSegment()
{
    Bytes q = SetupWith(4);
    Bytes t(q.size() + 4);
    t[0] = 0x03;
    t[2] = (uint8_t)((q.size() + 4) >> 8);
    t[3] = (uint8_t)(q.size() + 4);
    std::copy(q.begin(), q.end(), t.begin() + 4);
    return t;
}

void BM_Q931HandlerSetup(benchmark::State &State)
{
    static Segment s(1720, SetupSegment());
    for (auto _ : State) {
        int r = QN_H323PayLoadNatQ931Handle(s.Fresh(), &s.Dual.Flow[0]);
        if (r != 0) {
            State.SkipWithError("the Setup was not processed");
            break;
        }
    }
    State.counters["payload"] = (double)SetupSegment().size();
}
BENCHMARK(BM_Q931HandlerSetup);

// The FTP gateway on a segment of the same length (a command it passes over).
void BM_FtpHandlerSameLength(benchmark::State &State)
{
    Bytes text(SetupSegment().size(), 'd');
    memcpy(text.data(), "NOOP ", 5);
    static Segment s(21, text);
    for (auto _ : State)
        benchmark::DoNotOptimize(QN_FtpPayLoadNatHandle(s.Fresh(), &s.Dual.Flow[0]));
    State.counters["payload"] = (double)text.size();
}
BENCHMARK(BM_FtpHandlerSameLength);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        printf("Setup with 30 fastStart decode / plain read: %s\n",
               R.TimeRatio("BM_Q931Setup30FastStart", "BM_PlainReadSetup").c_str());
        printf("RRQ decode / plain read: %s\n", R.TimeRatio("BM_RasRrq", "BM_PlainReadRrq").c_str());
        printf("Q.931 handler on the Setup segment / FTP handler on a segment of the same length: %s\n",
               R.TimeRatio("BM_Q931HandlerSetup", "BM_FtpHandlerSameLength").c_str());
        printf("Setup size %zu octets, RRQ size %zu octets\n", Setup30().size(), Rrq().size());
    });
}
