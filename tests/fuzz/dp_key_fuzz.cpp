// The datapath key parser on arbitrary packets.
// Input: [0] in-port type, [1] bit 0: IPv6, bit 1: describe ICMP error payloads, bit 2: intranet
// L2 packet, bit 3: GTP-U tunnel packet; [2] the GTP-U inner offset past the UDP header; then the
// packet bytes.
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include "qnconn/pipeline/qn_datapath_key.h"
#include "tessel/common/opaque_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static bool started = [] {
        QN_OpaquePacketCacheInit();
        return true;
    }();
    (void)started;
    if (Size < 3 || Size > 4096)
        return 0;
    uint8_t flags = Data[1];
    const uint8_t *bytes = Data + 3;
    size_t len = Size - 3;
    QN_OPAQUE_PACKET *p = QN_OpaquePacketAllocWithBuf(static_cast<uint32_t>(len + 64), QN_OPAQUE_PACKET_SRC_OTHERS);
    if (p == nullptr)
        return 0;
    QN_ENV_PACKET &e = p->EnvPacket;
    e.Data = e.Buf + 32;
    if (len != 0)
        memcpy(e.Data, bytes, len);
    e.DataLen = static_cast<uint16_t>(len);
    e.Tail = e.Data + len;
    e.L2Offset = e.L3Offset = 32;
    p->L2Len = static_cast<uint16_t>(len + 1);
    if (flags & 4)
        p->PacketFlags |= QN_PKT_FLAG_INTRANET_L2;
    if (flags & 8) {
        p->UTunnelInfo.TunnelProto = 1;
        p->UTunnelInfo.TunnelPayloadOffset = 0;
        p->UTunnelInfo.InnerL3Offset = Data[2];
        p->UTunnelInfo.InnerL3IpType = (flags >> 4) & 1;
    }
    QN_DP_WORKER_INPUT in;
    memset(&in, 0, sizeof(in));
    in.InType = Data[0];
    in.L3Proto = htons((flags & 1) ? 0x86DD : 0x0800);
    QN_DP_KEY key;
    memset(&key, 0, sizeof(key));
    int ret = QN_DpKeyParse(p, &in, &key, (flags >> 1) & 1);
    if (ret == 0 && (key.ParseFlags & QN_DP_KEY_PF_ICMP_ERR)) {
        // A second parse of the same packet as a plain ICMP message, as the pipeline does.
        key.ParseFlags &= static_cast<uint8_t>(~QN_DP_KEY_PF_ICMP_ERR);
        QN_DpKeyParse(p, &in, &key, 0);
    }
    QN_OpaquePacketDestory(p);
    return 0;
}
