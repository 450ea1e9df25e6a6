// The engine's IPv4 reassembly of a 1500-byte TCP datagram cut into three fragments (in order,
// and last fragment first) beside the least any reassembly does with the same descriptors: take
// the three fragments, copy their payloads into one buffer, verify the TCP checksum, free them.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench/bench_report.h"
#include "engine/lib/checksum/orvexUtilChksum.h"
#include "engine/platform/quiltnetBasePlatform.h"
#include "engine/private/orvexEngineIpReas.h"

namespace {

// The payload after the 20-byte IP header is 1480 bytes, cut as 496 + 496 + 488. The piece size
// must stay a multiple of 8, because IPv4 counts fragment offsets in 8-byte units, and must give
// three pieces, because the callers' arrays hold three.
constexpr uint32_t kTotal = 1500, kPiece = 496;

// Stores the low 16 bits of V in network byte order; higher bits are dropped.
void Put16(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

std::vector<uint8_t> Datagram()
{
    std::vector<uint8_t> d(kTotal);
    d[0] = 0x45;
    Put16(&d[2], kTotal);
    d[8] = 64;
    d[9] = 6;
    const uint8_t addrs[8] = {10, 0, 0, 2, 10, 1, 0, 2};
    memcpy(&d[12], addrs, 8);
    // Header length of 5 words, so the TCP payload starts at byte 40, where the fill loop begins.
    d[32] = 0x50;
    d[33] = 0x10;
    for (uint32_t i = 40; i < kTotal; i++)
        d[i] = static_cast<uint8_t>(i * 7);
    // Runs last because the TCP checksum covers the payload filled in above.
    ORV_UtilIp4AlignedChecksums(d.data(), kTotal, ORV_TRANSIT_FLAG_CHKSUM_TCP | ORV_TRANSIT_FLAG_CHKSUM_IP);
    return d;
}

// The fragments of D with identification Id, as descriptors of the datapath's pool.
void Fragments(const std::vector<uint8_t> &D, uint16_t Id, QN_OPAQUE_PACKET **Out)
{
    for (uint32_t k = 0, off = 0; off < kTotal - 20; k++, off += kPiece) {
        // For the last piece, 992 + 496 = 1488 passes 1480, so it takes the remaining 488 bytes.
        const uint32_t piece = off + kPiece < kTotal - 20 ? kPiece : kTotal - 20 - off;
        // The extra 128 bytes leave 64 in front of the IP header and 64 behind the payload.
        QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(20 + piece + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_ENV_PACKET &e = p->EnvPacket;
        // 14 bytes before the IP header, the room of an Ethernet header, which L2Len also counts.
        e.L2Offset = 50;
        e.L3Offset = 64;
        e.Data = e.Buf + 64;
        e.Tail = e.Data + 20 + piece;
        e.DataLen = static_cast<uint16_t>(20 + piece);
        memcpy(e.Data, D.data(), 20);
        memcpy(e.Data + 20, D.data() + 20 + off, piece);
        Put16(e.Data + 2, 20 + piece);
        Put16(e.Data + 4, Id);
        // The more-fragments bit is set on all but the last piece: the three fields are 0x2000,
        // 0x203e and 0x007c.
        Put16(e.Data + 6, off / 8 | (off + piece < kTotal - 20 ? 0x2000u : 0u));
        p->L2Len = static_cast<uint16_t>(34 + piece);
        Out[k] = p;
    }
}

void BM_PlainJoinThreeFragments(benchmark::State &State)
{
    QN_OpaquePacketCacheInit();
    const std::vector<uint8_t> d = Datagram();
    QN_OPAQUE_PACKET *frags[3];
    uint16_t id = 0;
    for (auto _ : State) {
        // Building the fragments is timed here and in the reassembly benchmark alike, so the
        // printed ratio includes that cost on both sides.
        Fragments(d, id++, frags);
        QN_OPAQUE_PACKET *whole = QN_OpaquePacketAllocWithBuf(kTotal + 128, QN_OPAQUE_PACKET_SRC_OTHERS);
        uint8_t *out = whole->EnvPacket.Buf + 64;
        memcpy(out, frags[0]->EnvPacket.Data, 20);
        uint32_t at = 20;
        // Offsets are not read: the join relies on the array being in order, and at ends at 1500.
        for (QN_OPAQUE_PACKET *f : frags) {
            const uint32_t n = static_cast<uint32_t>(f->EnvPacket.Tail - f->EnvPacket.Data) - 20;
            memcpy(out + at, f->EnvPacket.Data + 20, n);
            at += n;
            QN_OpaquePacketDestory(f);
        }
        // The header came from the first fragment, so its length (516) and more-fragments bit must
        // be replaced before the checksums are computed.
        Put16(out + 2, at);
        Put16(out + 6, 0);
        benchmark::DoNotOptimize(ORV_UtilIp4AlignedVerifyChecksums(out, at, ORV_TRANSIT_FLAG_CHKSUM_TCP));
        ORV_UtilIp4AlignedChecksums(out, 20, ORV_TRANSIT_FLAG_CHKSUM_IP);
        QN_OpaquePacketDestory(whole);
    }
}
BENCHMARK(BM_PlainJoinThreeFragments);

// Arg 0: in order; 1: last fragment first.
void BM_IpReasThreeFragments(benchmark::State &State)
{
    QN_OpaquePacketCacheInit();
    static ORV_OPAQUE_ENGINE oe{};
    static ORV_ENGINE engine{};
    engine.OpaqueEngine = &oe;
    if (ORV_IpReasCreate(128, 128, &engine) != ORV_STATUS_OK) {
        State.SkipWithError("no reassembly block");
        return;
    }
    const std::vector<uint8_t> d = Datagram();
    QN_OPAQUE_PACKET *frags[3];
    uint16_t id = 0;
    const bool reversed = State.range(0) != 0;
    uint64_t whole = 0;
    for (auto _ : State) {
        Fragments(d, id++, frags);
        if (reversed)
            std::swap(frags[0], frags[2]);
        QN_OPAQUE_PACKET *w = nullptr;
        // w keeps only the last call's result, so a datagram counts as whole only if its third
        // fragment completes it.
        for (QN_OPAQUE_PACKET *f : frags)
            w = ORV_IpReasOnReceivePacket(&engine, f);
        if (w) {
            whole++;
            ORV_BaseFreeOpaquePacket(&oe, w);
        }
    }
    ORV_IpReasDestroy(&engine);
    // One datagram is expected per iteration; any shortfall turns the run into an error instead of
    // a misleading time.
    if (whole != static_cast<uint64_t>(State.iterations()))
        State.SkipWithError("a datagram did not come out whole");
}
// The arguments become the /0 and /1 name suffixes that main looks up.
BENCHMARK(BM_IpReasThreeFragments)->Arg(0)->Arg(1);

} // namespace

int main(int argc, char **argv)
{
    return qnbench::Main(argc, argv, [](const qnbench::Reporter &Reporter) {
        for (const char *name : {"BM_IpReasThreeFragments/0", "BM_IpReasThreeFragments/1"})
            if (Reporter.Ran(name) && Reporter.Ran("BM_PlainJoinThreeFragments"))
                printf("%-44s %6s x the time of a plain join of the same fragments\n",
                       name[strlen(name) - 1] == '0' ? "reassembly of 3 fragments, in order"
                                                     : "reassembly of 3 fragments, last first",
                       Reporter.TimeRatio(name, "BM_PlainJoinThreeFragments").c_str());
    });
}
