// ACKs with SACK options from the WAN host on an established accelerated pair with a flight of
// 40 segments toward it: the scoreboard, the retransmission list, the loss verdicts, the RTO
// and the probes. Each input opens a fresh pair, sends the flight, feeds its records, runs the
// timers and closes the flow: every packet handed in must be sent or freed, and no
// programming-error check may stop the engine.
// Input: records of [count c of SACK blocks 0-7 (bits 0-2), bit 3 a new LAN segment first, bits
// 4-7 ms to advance][acknowledgement delta i16 from the WAN link's oldest unacknowledged byte]
// [window u16] then c blocks of [left delta i16][right delta i16] from the same point; the
// option is written with the length the count gives (more than four blocks overrun what a
// header holds and are cut by the header's 40 bytes).
#include "tests/fuzz/engine_tcp_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    ORV_ENGINE *e = Engine();
    if (Size > 8192)
        return 0;
    const uint64_t live = LivePackets();
    static const uint8_t synOpts[] = {2, 4, 0x05, 0xb4, 4, 2, 3, 3, 7, 1, 1, 1};
    static uint8_t payload[1448];
    Send(e, false, 1000, 0, 0x02, 65535, 0x80, synOpts, sizeof(synOpts));
    Send(e, true, 5000, 1001, 0x12, 65535, 0x80, synOpts, sizeof(synOpts));
    Send(e, false, 1001, 5001, 0x10, 1024, 0x50, nullptr, 0);
    ORV_FLOW *f = FlowOf(e);
    qnfuzz::Check(f != nullptr && ORV_EFlowIsAccelerated(f));
    uint32_t lanSeq = 1001;
    for (int k = 0; k < 40; k++) {
        Send(e, false, lanSeq, 5001, 0x10, 1024, 0x50, payload, sizeof(payload));
        lanSeq += sizeof(payload);
    }
    size_t i = 0;
    while (i + 5 <= Size && FlowOf(e) && ORV_EFlowIsAccelerated(FlowOf(e))) {
        const uint8_t *r = Data + i;
        const uint32_t c = r[0] & 7;
        if (i + 5 + 4 * c > Size)
            break;
        i += 5 + 4 * c;
        g_Ms += r[0] >> 4;
        if (r[0] & 8) {
            Send(e, false, lanSeq, 5001, 0x10, 1024, 0x50, payload, sizeof(payload));
            lanSeq += sizeof(payload);
        }
        auto *ext = static_cast<ORV_FLOW_TCP_EXT *>(FlowOf(e)->Ext);
        const uint32_t una = static_cast<uint32_t>(ext->L2W.TcpLink.Out.SndUnaSeq);
        const int16_t da = static_cast<int16_t>(r[1] << 8 | r[2]);
        uint8_t opt[40] = {1, 1, 5, static_cast<uint8_t>(2 + 8 * c)};
        size_t len = 4;
        for (uint32_t b = 0; b < c && len + 8 <= sizeof(opt); b++) {
            const uint8_t *d = r + 5 + 4 * b;
            Put32(opt + len, una + static_cast<uint32_t>(int32_t(int16_t(d[0] << 8 | d[1]))) * 8u);
            Put32(opt + len + 4, una + static_cast<uint32_t>(int32_t(int16_t(d[2] << 8 | d[3]))) * 8u);
            len += 8;
        }
        if (!c)
            len = 0;
        Send(e, true, 5001, una + static_cast<uint32_t>(int32_t(da)) * 8u, 0x10,
             static_cast<uint16_t>(r[3] << 8 | r[4]), static_cast<uint8_t>((20 + len) / 4 << 4), opt, len);
    }
    // Timers: deferred retransmissions, RTOs, probes, pacing.
    for (int k = 0; k < 8; k++) {
        g_Ms += 700;
        qnfuzz::Check(ORV_EngineProcessEvents(e, nullptr, nullptr) >= 1);
    }
    if (ORV_FLOW *fl = FlowOf(e))
        ORV_EFlowForceDestroyFlow(fl);
    qnfuzz::Check(LivePackets() == live);
    return 0;
}
