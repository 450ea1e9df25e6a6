// Flow tuples of packets, the MAC hash, the round-robin counter and the connection-packet test.
#include <arpa/inet.h>
#include <string.h>

#include <atomic>

#include "qnconn/netio/netio.h"
#include "qnconn/base/dp_settings.h"
#include "qnconn/base/qn_worker_input.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_upcalls.h"
#include "qnconn/netio/pkt_hdr.h"
#include "tessel/common/ip_headers.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/toeplitz.h"

namespace {

std::atomic<uint32_t> s_RoundRobin{0};

uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}

// Bytes of data from Offset (into Buf) on.
uint32_t AvailFrom(const QN_ENV_PACKET &E, uint32_t Offset)
{
    uint32_t end = static_cast<uint32_t>(E.Data - E.Buf) + E.DataLen;
    return end > Offset ? end - Offset : 0;
}

} // namespace

void QN_NetIoGet5TupleFromPkt(const QN_OPAQUE_PACKET *Pkt, QN_5TUPLE *Tuple)
{
    memset(Tuple, 0, sizeof(*Tuple));
    const QN_ENV_PACKET &e = Pkt->EnvPacket;
    const uint8_t *l3 = e.Buf + e.L3Offset;
    if (!QN_NetIoPktHasL3(Pkt) || (Pkt->PacketFlags & QN_PKT_FLAG_IPV6)) {
        Tuple->IpType = QN_IN_ADDR_TYPE_IPV6;
        memcpy(&Tuple->SrcIp, l3 + 8, 16);
        memcpy(&Tuple->DstIp, l3 + 24, 16);
    } else {
        Tuple->IpType = QN_IN_ADDR_TYPE_IPV4;
        memcpy(&Tuple->SrcIp, l3 + 12, 4);
        memcpy(&Tuple->DstIp, l3 + 16, 4);
    }
    if (Pkt->PacketFlags & QN_PKT_FLAG_FRAGMENT) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN,
               "Don't calculate packet hash for fragment, netio should defrag before.\n");
        return;
    }
    uint32_t avail = AvailFrom(e, e.L4Offset);
    const uint8_t *l4 = e.Buf + e.L4Offset;
    if ((e.L4Proto == QN_IPPROTO_UDP && avail >= QN_UDP_HDR_LEN) ||
        (e.L4Proto == QN_IPPROTO_TCP && avail >= QN_TCP_HDR_MIN_LEN)) {
        Tuple->SrcPort = Rd16(l4);
        Tuple->DstPort = Rd16(l4 + 2);
    }
}

void QN_NetIoGet5TupleFromPktForTunnel(const QN_OPAQUE_PACKET *Pkt, QN_5TUPLE *Tuple)
{
    if (Pkt->PacketFlags & QN_PKT_FLAG_FRAGMENT) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN,
               "Don't calculate packet hash for fragment, netio should defrag before.\n");
        return;
    }
    memset(Tuple, 0, sizeof(*Tuple));
    const QN_ENV_PACKET &e = Pkt->EnvPacket;
    const QN_U_TUNNEL_INFO &t = Pkt->UTunnelInfo;
    if (t.TunnelPayloadOffset != 0 && AvailFrom(e, t.TunnelPayloadOffset) >= 1) {
        const uint8_t *in = e.Buf + t.TunnelPayloadOffset;
        uint32_t avail = AvailFrom(e, t.TunnelPayloadOffset);
        if ((in[0] >> 4) == 4 && avail >= QN_IP4_HDR_MIN_LEN) {
            Tuple->IpType = QN_IN_ADDR_TYPE_IPV4;
            memcpy(&Tuple->SrcIp, in + 12, 4);
            memcpy(&Tuple->DstIp, in + 16, 4);
        } else if ((in[0] >> 4) == 6 && avail >= QN_IP6_HDR_LEN) {
            Tuple->IpType = QN_IN_ADDR_TYPE_IPV6;
            memcpy(&Tuple->SrcIp, in + 8, 16);
            memcpy(&Tuple->DstIp, in + 24, 16);
        }
    }
    Tuple->Proto = t.InnerL4Proto;
    if (!QN_UTunnelInnerIsIpFragment(&t) && t.InnerL4Offset != 0 &&
        __atomic_load_n(&g_IsMatchInner5Tuple, __ATOMIC_RELAXED) != 0 &&
        (t.InnerL4Proto == QN_IPPROTO_TCP || t.InnerL4Proto == QN_IPPROTO_UDP) && AvailFrom(e, t.InnerL4Offset) >= 4) {
        const uint8_t *l4 = e.Buf + t.InnerL4Offset;
        Tuple->SrcPort = Rd16(l4);
        Tuple->DstPort = Rd16(l4 + 2);
    }
}

uint32_t QN_DoCalcToeplitzHashMac(const uint8_t *Mac1, const uint8_t *Mac2)
{
    uint8_t in[12];
    memcpy(in, Mac1, 6);
    memcpy(in + 6, Mac2, 6);
    return QN_ToeplitzHash(in, sizeof(in));
}

uint32_t QN_DoCalcRRHashIPv4(void)
{
    return s_RoundRobin.fetch_add(1, std::memory_order_relaxed) + 1;
}

int QN_NetIoIsConnPkt(const QN_OPAQUE_PACKET *Pkt, uint8_t InType, uint32_t InId)
{
    const QN_ENV_PACKET &e = Pkt->EnvPacket;
    if (AvailFrom(e, e.L4Offset) < 4)
        return 0;
    uint16_t dport = Rd16(e.Buf + e.L4Offset + 2);
    if (e.L4Proto == QN_IPPROTO_UDP) {
        if (!QN_NetIoUpcalls()->IsConnPkt(dport))
            return 0;
        QN_5TUPLE t;
        QN_NetIoGet5TupleFromPkt(Pkt, &t);
        uint8_t outType = 0;
        int32_t outId = 0;
        int ret = t.IpType == QN_IN_ADDR_TYPE_IPV6
                      ? QN_GetOutputInfoIp6(0, t.SrcIp.In6.In6.U6Addr8, t.DstIp.In6.In6.U6Addr8, InType, InId, &outType,
                                            &outId)
                      : QN_GetOutputInfo(0, t.SrcIp.Ip, t.DstIp.Ip, InType, InId, &outType, &outId);
        return ret == 0 && outType == QN_NETIO_TYPE_LOCAL ? 1 : 0;
    }
    if (e.L4Proto == QN_IPPROTO_TCP)
        return QN_NetIoUpcalls()->IsTransConnPkt(dport) ? 1 : 0;
    return 0;
}
