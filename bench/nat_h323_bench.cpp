// The H.323 gateway's decoder: a Q.931 Setup with 30 fastStart elements and a RAS registration
// request, each beside a plain loop that reads the same bytes once (the baseline).
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <memory>
#include <vector>

#include "bench/bench_report.h"
#include "qnconn/nat/qn_nat_h323_asn1.h"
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

Bytes Setup30()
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
    fs.Len(30);
    for (uint8_t i = 0; i < 30; i++)
        fs.Open(Olc(i, (uint16_t)(5000 + 2 * i)));
    w.Open(fs.Data());
    const Bytes &u = w.Data();
    size_t len = u.size() + 1;
    Bytes m = {0x08, 0x02, 0x12, 0x34, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA5};
    m.insert(m.end(), {0x7E, (uint8_t)(len >> 8), (uint8_t)len, 0x05});
    m.insert(m.end(), u.begin(), u.end());
    return m;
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

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &R) {
        printf("Setup with 30 fastStart decode / plain read: %s\n",
               R.TimeRatio("BM_Q931Setup30FastStart", "BM_PlainReadSetup").c_str());
        printf("RRQ decode / plain read: %s\n", R.TimeRatio("BM_RasRrq", "BM_PlainReadRrq").c_str());
        printf("Setup size %zu octets, RRQ size %zu octets\n", Setup30().size(), Rrq().size());
    });
}
