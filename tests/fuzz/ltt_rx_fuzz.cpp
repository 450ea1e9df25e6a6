// A tunnel's receive side on arbitrary segments: the input is cut into segments, each copied
// into a buffer of exactly its size and fed in order (or skipped ahead); every record delivered
// has a length its header accounts for and lies inside the segment or the reassembly buffer.
// Input: [0] bit 0 version 1, bits 1-7 the MSS step; then segments as [length byte][bytes].
#include <stdint.h>
#include <string.h>

#include <vector>

#include "engine/private/orvexEngineTcpTunnelRx.h"
#include "tests/fuzz/fuzz_check.h"

namespace {
struct Seen {
    const uint8_t *Begin;
    const uint8_t *End;
    const ORV_LTT_RX *Rx;
};

void Put(void *Ctx, const ORV_LTT_RECORD *R)
{
    const Seen *s = static_cast<const Seen *>(Ctx);
    const uint32_t hl = s->Rx->Check.IsV1 ? 4 : 8;
    qnfuzz::Check(R->RecordLen == hl + R->L2Len + R->L3Len);
    if (R->How == ORV_LTT_DELIVER_REAS)
        qnfuzz::Check(R->Record == s->Rx->ReasPacket && R->RecordLen <= s->Rx->ReasCap);
    else
        qnfuzz::Check(R->Record >= s->Begin && R->Record + R->RecordLen <= s->End);
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < R->RecordLen; i++)
        sink = sink ^ R->Record[i];
    (void)sink;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size < 1 || Size > 65536)
        return 0;
    ORV_LTT_RX rx;
    ORV_ELttRxInit(&rx, (Data[0] & 1) != 0, static_cast<uint16_t>(200 + (Data[0] >> 1) * 12), 3940);
    uint32_t seq = 0xFFFFFF00u; // the stream wraps inside the run
    size_t at = 1;
    while (at < Size) {
        const uint32_t n = Data[at] & 0x7F, skip = Data[at] & 0x80;
        ++at;
        const uint32_t len = static_cast<uint32_t>(n < Size - at ? n : Size - at);
        std::vector<uint8_t> seg(Data + at, Data + at + len);
        const Seen s = {seg.data(), seg.data() + len, &rx};
        // A set top bit sends the segment ahead of a gap of its own length.
        const uint32_t segSeq = skip ? seq + len : seq;
        const uint32_t r = ORV_ELttRxSegment(&rx, seg.data(), len, segSeq, skip != 0, Put, const_cast<Seen *>(&s));
        qnfuzz::Check(r <= ORV_LTT_RX_NO_RESOURCE);
        qnfuzz::Check(!rx.ReasPacket || rx.ReasOffset <= rx.ReasCap);
        if (!skip)
            seq += len;
        at += len;
    }
    _ORV_ELttReassembleFree(&rx);
    return 0;
}
