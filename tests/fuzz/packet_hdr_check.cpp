// Header validation and the transmit checksum completions on arbitrary buffers and offsets.
// Input: 11 bytes of view settings, then the buffer.
//   [0] head room, [1-2] L2Offset, [3-4] L3Offset, [5-6] L4Offset, [7] L4Proto,
//   [8-9] L2Len (frame length), [10] bit 0: IPv6 packet, bits 1-7: transit flags.
// Offsets are taken modulo the buffer size + 8, so that most land inside it.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "tessel/common/checksum.h"
#include "tessel/common/packet_hdr_check.h"

namespace {

uint16_t U16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

// What a successful check promises: the headers it checked can be read in full.
void ReadCheckedHeaders(const QN_OPAQUE_PACKET &pkt)
{
    const QN_ENV_PACKET &env = pkt.EnvPacket;
    volatile uint32_t sink = 0;
    if (env.L2Offset != env.L3Offset)
        sink = sink + QN_CsumPartial(env.Buf + env.L2Offset, 14, 0);
    bool hasL3 = (uint32_t)env.L3Offset != (uint32_t)env.L2Offset + pkt.L2Len;
    if (!hasL3)
        return;
    if (env.L3Offset != env.L4Offset) {
        const uint8_t *ip = env.Buf + env.L3Offset;
        if (ip[0] >> 4 == 4)
            sink = sink + QN_CsumPartial(ip, U16(ip + 2), 0);
        else if (ip[0] >> 4 == 6)
            sink = sink + QN_CsumPartial(ip, 40 + U16(ip + 4), 0);
    }
    const uint8_t *l4 = env.Buf + env.L4Offset;
    switch (env.L4Proto) {
    case QN_IPPROTO_TCP:
        sink = sink + QN_CsumPartial(l4, (l4[12] >> 4) * 4, 0);
        break;
    case QN_IPPROTO_UDP:
        sink = sink + QN_CsumPartial(l4, U16(l4 + 4), 0);
        break;
    case QN_IPPROTO_ICMP:
    case QN_IPPROTO_ICMPV6:
        sink = sink + QN_CsumPartial(l4, 8, 0);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 11 || size - 11 > 65535)
        return 0;
    // An exact-size heap copy, so that any read past the buffer is caught.
    std::vector<uint8_t> buf(data + 11, data + size);
    uint32_t n = (uint32_t)buf.size();
    uint32_t mod = n + 8;
    QN_OPAQUE_PACKET pkt;
    memset(&pkt, 0, sizeof(pkt));
    QN_ENV_PACKET &env = pkt.EnvPacket;
    env.Buf = buf.data();
    env.BufSize = (uint16_t)n;
    uint32_t head = data[0] < n ? data[0] : n;
    env.Data = env.Buf + head;
    env.DataLen = (uint16_t)(n - head);
    env.Tail = env.Buf + n;
    env.L2Offset = (uint16_t)(U16(data + 1) % mod);
    env.L3Offset = (uint16_t)(U16(data + 3) % mod);
    env.L4Offset = (uint16_t)(U16(data + 5) % mod);
    env.L4Proto = data[7];
    pkt.L2Len = U16(data + 8);
    if (data[10] & 1)
        pkt.PacketFlags |= QN_PKT_FLAG_IPV6;
    pkt.Flags = (uint16_t)(data[10] >> 1) << 3;

    if (QN_OpaquePacketCheckHdr(&pkt) == 0 && env.Buf != nullptr && n != 0)
        ReadCheckedHeaders(pkt);

    QN_OPAQUE_PACKET copy = pkt;
    QN_TxCsumCalcWithTransitFlag(&copy);
    QN_TxCsumCalc(&pkt);
    return 0;
}
