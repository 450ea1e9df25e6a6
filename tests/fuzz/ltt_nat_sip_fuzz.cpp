// The SIP rewrite for tunnel NAT on arbitrary datagrams: the payload sits in a heap buffer of
// exactly the given size plus the room the input asks for, every write stays inside it, and the
// IP and UDP lengths afterwards describe the data.
// Input: [0] room after the payload, [1] bit 0 out of the tunnel, bit 1 tunnel ports set,
// [2-3] the UDP length's excess over the payload (0 .. 255), then the payload.
#include <stdint.h>
#include <string.h>

#include "engine/private/orvexEngineLttNatSip.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static ORV_LTT_NAT_MAP *map = ORV_ELttNatMapCreate();
    if (Size < 4 || Size > 8192)
        return 0;
    const uint32_t room = Data[0], flags = Data[1], excess = Data[3];
    const uint32_t payload = uint32_t(Size - 4);
    const uint32_t size = 28 + payload + room;
    uint8_t *buf = new uint8_t[size];
    memset(buf, 0, 28);
    buf[0] = 0x45;
    buf[12] = 192;
    buf[15] = 7;
    buf[16] = 10;
    buf[19] = 9;
    buf[20] = 0x9C;
    buf[21] = 0x40;
    buf[22] = 0x13;
    buf[23] = 0xC4;
    const uint32_t udpLen = 8 + payload + excess;
    buf[24] = uint8_t(udpLen >> 8);
    buf[25] = uint8_t(udpLen);
    memcpy(buf + 28, Data + 4, payload);
    memset(buf + 28 + payload, 0, room);
    QN_OPAQUE_PACKET p;
    memset(&p, 0, sizeof(p));
    p.CtxId = 1;
    p.EnvPacket.Buf = buf;
    p.EnvPacket.BufSize = uint16_t(size);
    p.EnvPacket.L4Offset = 20;
    const uint16_t port = (flags & 2) ? 18000 : 0;
    const ORV_STATUS s = ORV_ELttNatSipProcess(map, &p, port, port, (flags & 1) != 0);
    qnfuzz::Check(s == ORV_STATUS_OK || s == ORV_STATUS_BUFTOOSMALL);
    const uint32_t ipLen = uint32_t(buf[2]) << 8 | buf[3];
    const uint32_t newUdp = uint32_t(buf[24]) << 8 | buf[25];
    if (p.Flags)
        qnfuzz::Check(ipLen <= size && newUdp + 20 == ipLen);
    delete[] buf;
    // Keep the map from growing without bound over a long run.
    for (int i = 0; i < 300 && map->NatCnt > 10000; i++)
        ORV_ELttOnTimer(map);
    return 0;
}
