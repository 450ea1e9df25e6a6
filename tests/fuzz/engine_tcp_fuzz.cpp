// Arbitrary segments on an established accelerated TCP pair, behind a fake platform that takes
// whatever the engine sends. Each input opens a fresh pair (SYN, SYN-ACK, ACK with MSS, SACK,
// window scale and timestamps), feeds its records, runs the timers and closes the flow: every
// packet handed in must be sent or freed, and no programming-error check may stop the engine.
// Input: records of [length n][direction and clock: bit 0 from the WAN host, bits 1-7 ms to
// advance][sequence delta i16 from what the receiving link expects][acknowledgement delta i16
// from what the partner has outstanding][TCP flags][window u16][data offset byte as sent], then
// n - 9 bytes of options and payload.
#include "tests/fuzz/engine_tcp_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    ORV_ENGINE *e = Engine();
    if (Size > 8192)
        return 0;
    const uint64_t live = LivePackets();
    static const uint8_t synOpts[] = {2, 4, 0x05, 0xb4, 4, 2, 3, 3, 7, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0};
    Send(e, false, 1000, 0, 0x02, 65535, 0xa0, synOpts, sizeof(synOpts));
    Send(e, true, 5000, 1001, 0x12, 65535, 0xa0, synOpts, sizeof(synOpts));
    Send(e, false, 1001, 5001, 0x10, 1024, 0x50, nullptr, 0);
    ORV_FLOW *f = FlowOf(e);
    qnfuzz::Check(f != nullptr && ORV_EFlowIsAccelerated(f));
    size_t i = 0;
    while (i < Size && FlowOf(e) && ORV_EFlowIsAccelerated(FlowOf(e))) {
        const size_t n = Data[i];
        if (n < 9 || i + 1 + n > Size)
            break;
        const uint8_t *r = Data + i + 1;
        i += 1 + n;
        auto *ext = static_cast<ORV_FLOW_TCP_EXT *>(FlowOf(e)->Ext);
        const bool fromWan = r[0] & 1;
        ORV_TCPLINK *link = fromWan ? &ext->W2L : &ext->L2W.TcpLink;
        const int16_t ds = static_cast<int16_t>(r[1] << 8 | r[2]);
        const int16_t da = static_cast<int16_t>(r[3] << 8 | r[4]);
        const uint32_t seq = static_cast<uint32_t>(link->In.NextRecvSeq) + static_cast<uint32_t>(int32_t(ds));
        const uint32_t ack = static_cast<uint32_t>(link->Partner->Out.SndUnaSeq) + static_cast<uint32_t>(int32_t(da));
        Send(e, fromWan, seq, ack, r[5], static_cast<uint16_t>(r[6] << 8 | r[7]), r[8], r + 9, n - 9);
        g_Ms += r[0] >> 1;
    }
    // Timers: RTOs, held segments, probes.
    for (int k = 0; k < 8; k++) {
        g_Ms += 700;
        qnfuzz::Check(ORV_EngineProcessEvents(e, nullptr, nullptr) >= 1);
    }
    if (ORV_FLOW *fl = FlowOf(e))
        ORV_EFlowForceDestroyFlow(fl);
    qnfuzz::Check(LivePackets() == live);
    return 0;
}
