#include "qnconn/netio/qn_netio_xmit.h"

#include <arpa/inet.h>
#include <string.h>

#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/netio_upcalls.h"
#include "qnconn/netio/pkt_hdr.h"
#include "qnconn/netio/qn_segment.h"
#include "tessel/common/checksum.h"
#include "tessel/common/ip_headers.h"
#include "tessel/common/qn_log.h"

namespace {

// Largest packet that leaves as one segment on an Ethernet-sized link.
constexpr uint32_t kLinkMtu = 1500;
// No IPv6 link is smaller: a packet of this size needs no MTU look-up.
constexpr uint32_t kIpv6MinMtu = 1280;

void ClampSynMss(QN_OPAQUE_PACKET *Pkt, uint32_t OutId)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    if (e->L4Proto != QN_IPPROTO_TCP)
        return;
    uint16_t mtu = 0;
    if (OutId == 0 || OutId >= QN_NETIO_TBL_SIZE || QN_NetIoGetIfMtu(0, OutId, 2, &mtu, 0) != 0)
        return;
    if (QN_NetIoTcpSynMssUpdate(Pkt, mtu, 0, nullptr, nullptr) != 1)
        return;
    uint8_t *l3 = e->Buf + e->L3Offset;
    QN_TCP_HEADER *tcp = reinterpret_cast<QN_TCP_HEADER *>(e->Buf + e->L4Offset);
    if ((l3[0] >> 4) == 4) {
        const QN_IP4_HEADER *ip = reinterpret_cast<const QN_IP4_HEADER *>(l3);
        uint32_t len = ntohs(ip->TotalLen) - (ip->VerHLen & 0x0f) * 4U;
        QN_TcpV4SendCheck(Pkt, tcp, len, ip->SrcAddr, ip->DstAddr, FALSE);
    } else {
        const QN_IP6_HEADER *ip = reinterpret_cast<const QN_IP6_HEADER *>(l3);
        uint32_t end = e->L3Offset + QN_IP6_HDR_LEN + ntohs(ip->PayloadLen);
        QN_TcpV6SendCheck(Pkt, tcp, end - e->L4Offset, QN_Ip6HdrSrcAddr(ip), QN_Ip6HdrDstAddr(ip), FALSE);
    }
    Pkt->Flags &= static_cast<uint16_t>(~QN_TRANSIT_FLAG_CHKSUM_TCP);
    Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_NEEDSUM);
}

// The output argument that tells the TUN write how the transport checksum stands. A packet
// larger than a link segment leaves for segmentation by the kernel, which needs the checksum
// in its partial form (the pseudo-header sum) whatever state it arrived in.
int OutputArg(QN_OPAQUE_PACKET *Pkt)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    bool partial = (Pkt->PacketFlags & QN_PKT_FLAG_NEEDSUM) != 0;
    if (!partial && e->DataLen > kLinkMtu && e->L4Proto == QN_IPPROTO_TCP && QN_NetIoPktHasL3(Pkt) &&
        e->L3Offset == static_cast<uint16_t>(e->Data - e->Buf)) {
        uint8_t *l3 = e->Data;
        QN_TCP_HEADER *tcp = reinterpret_cast<QN_TCP_HEADER *>(e->Buf + e->L4Offset);
        uint32_t len = e->DataLen - (e->L4Offset - e->L3Offset);
        if ((l3[0] >> 4) == 4) {
            const QN_IP4_HEADER *ip = reinterpret_cast<const QN_IP4_HEADER *>(l3);
            tcp->Checksum =
                static_cast<uint16_t>(~QN_CsumTcpV4Magic(static_cast<uint16_t>(len), ip->SrcAddr, ip->DstAddr, 0));
        } else {
            const QN_IP6_HEADER *ip = reinterpret_cast<const QN_IP6_HEADER *>(l3);
            tcp->Checksum =
                static_cast<uint16_t>(~QN_CsumTcpV6Magic(len, QN_Ip6HdrSrcAddr(ip), QN_Ip6HdrDstAddr(ip), 0));
        }
        partial = true;
    }
    // The flow's segment size goes with a partial checksum: only then may the kernel segment.
    return partial ? QN_USPACE_OUT_F_CSUM_PARTIAL | static_cast<int>(Pkt->TcpSegSize) << QN_USPACE_OUT_MSS_SHIFT
                   : QN_USPACE_OUT_ARG_NONE;
}

// The host's own IPv6 datagram longer than the output's MTU: the host would have fragmented it
// after it left the datapath's hands, so the datapath does it (a router on the way may not).
// True when the packet went out as fragments (or was lost making them); Ret is then the result.
bool XmitLocalIpv6Fragments(QN_OPAQUE_PACKET *Pkt, uint32_t OutId, uint8_t OutType, uint8_t Mode, int *Ret)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    if (!(Pkt->PacketFlags & QN_PKT_FLAG_FROM_LOCAL) || !(Pkt->PacketFlags & QN_PKT_FLAG_IPV6) ||
        e->DataLen <= kIpv6MinMtu || e->L4Proto == QN_IPPROTO_TCP || !QN_NetIoPktHasL3(Pkt) ||
        e->L3Offset != static_cast<uint16_t>(e->Data - e->Buf))
        return false;
    uint16_t mtu = 0;
    if (OutId == 0 || OutId >= QN_NETIO_TBL_SIZE || QN_NetIoGetIfMtu(0, OutId, OutType, &mtu, 1) != 0 ||
        e->DataLen <= mtu)
        return false;
    // Fragments carry no partial sum that the kernel could still complete.
    if (Pkt->PacketFlags & QN_PKT_FLAG_NEEDSUM) {
        QN_TxCsumCalc(Pkt);
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_NEEDSUM);
    }
    QN_OPAQUE_PACKET *frags[QN_SEGMENT_MAX];
    uint32_t n = 0;
    if (QN_NetIoIpv6Fragment(Pkt, mtu, frags, QN_SEGMENT_MAX, &n) != 0)
        return false;
    QN_OpaquePacketDestory(Pkt);
    *Ret = 0;
    for (uint32_t i = 0; i < n; i++) {
        int r = QN_NetIoPacketXmit(frags[i], OutId, OutType, Mode);
        if (r < 0)
            *Ret = r;
    }
    return true;
}

} // namespace

int QN_UspaceOutPutFunc(QN_OPAQUE_PACKET *Pkt)
{
    QN_USPACE_OUTPUT_FUNC out = QN_NetIoUpcalls()->UspaceOutputFuncGet();
    int ret = 0;
    if (out != nullptr) {
        int dir;
        if (Pkt->PacketFlags & QN_PKT_FLAG_W2L) {
            QN_PcapLogDpPacket(Pkt, 0, 1);
            dir = 0;
        } else {
            QN_PcapLogDpPacket(Pkt, 1, 1);
            dir = 1;
        }
        int arg = OutputArg(Pkt);
        ret = out(dir, Pkt->EnvPacket.Data, Pkt->EnvPacket.DataLen, arg);
        // The TUN write answers a positive errno (5 for a short write): the packet is lost.
        if (ret > 0)
            ret = -ret;
    }
    QN_OpaquePacketDestory(Pkt);
    return ret;
}

int QN_NetIoPacketXmit(QN_OPAQUE_PACKET *Pkt, uint32_t OutId, uint8_t OutType, uint8_t Mode)
{
    uint32_t bytes = Pkt->EnvPacket.DataLen + QN_ETH_HDR_LEN;
    uint8_t prio = Pkt->Priority;
    bool v4 = !(Pkt->PacketFlags & QN_PKT_FLAG_IPV6);
    Pkt->IfIndex = OutId;
    if (OutType == QN_NETIO_TYPE_WAN)
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_W2L);
    else
        Pkt->PacketFlags |= QN_PKT_FLAG_W2L;
    if (!(Pkt->PacketFlags & (QN_PKT_FLAG_LTT_OUT | QN_PKT_FLAG_ACCELERATED)))
        ClampSynMss(Pkt, OutId);
    int ret;
    if (XmitLocalIpv6Fragments(Pkt, OutId, OutType, Mode, &ret))
        return ret;
    ret = QN_NetIoPacketOutPutFunc(Pkt);
    if (ret >= 0) {
        if (OutType == QN_NETIO_TYPE_WAN && OutId != 0) {
            uint8_t shaper = QN_WanGetShaperId(static_cast<uint8_t>(OutId));
            QN_NetIoUpcalls()->ShaperPriIncOutStats(shaper, prio, bytes);
            QN_NetIoUpcalls()->ShaperIncOutStats(shaper, bytes);
        } else if (OutType == QN_MATCH_TYPE_LAN && OutId != 0) {
            QN_LanIncOutStats(static_cast<uint16_t>(OutId), bytes);
        }
    } else {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_DEBUG,
               "XmitPacket: QN_NetIoPacketXmit failed, drop, OutIfId=%d, OutputType=%d, Mode=%d,isipv4=%d\n",
               static_cast<int>(OutId), OutType, Mode, v4 ? 1 : 0);
    }
    return ret;
}

int QN_XmitPacketToLocal(QN_OPAQUE_PACKET *Pkt, uint32_t LocalId, uint32_t Arg3, uint32_t Arg4)
{
    (void)Arg3;
    (void)Arg4;
    Pkt->PacketFlags |= QN_PKT_FLAG_W2L;
    Pkt->IfIndex = LocalId;
    QN_NETIO_OUTPUT_FUNC f = QN_NetIoPacketGetToLocalFunc();
    if (f == nullptr) {
        QN_OpaquePacketDestory(Pkt);
        return -QN_ERR_NOHOOK;
    }
    return f(Pkt);
}

int QN_NetIoSendEnginePkt(QN_OPAQUE_PACKET *Pkt)
{
    if (!(Pkt->PacketFlags & QN_PKT_FLAG_W2L))
        return QN_NetIoPacketXmit(Pkt, Pkt->IfIndex, QN_NETIO_TYPE_WAN, 0);
    QN_DP_WORKER_INPUT rec;
    memset(&rec, 0, sizeof(rec));
    rec.InType = QN_NETIO_TYPE_WAN;
    rec.InId = Pkt->IfIndex;
    bool v6 = QN_NetIoPktHasL3(Pkt) && (Pkt->PacketFlags & QN_PKT_FLAG_IPV6);
    rec.L3Proto = htons(v6 ? QN_ETH_P_IPV6 : QN_ETH_P_IP);
    memcpy(Pkt->WorkerPriData, &rec, sizeof(rec));
    Pkt->WorkerPriData[QN_DP_WORKER_FROM_WAN_OFFSET] = 0;
    Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_HOOK_L2);
    QN_NetIoUpcalls()->DpProcess(Pkt);
    return 0;
}

int QN_LinkStreamXmit(QN_OPAQUE_PACKET *Pkt)
{
    QN_NETIO_STREAM_XMIT_FUNC f = QN_NetIoPacketGetStreamXmitFunc();
    if (f == nullptr) {
        QN_OpaquePacketDestory(Pkt);
        return -QN_ERR_NOHOOK;
    }
    QN_PcapLogDpPacket(Pkt, 1, 1);
    int ret = f(static_cast<uint8_t>(Pkt->EnvPacket.StreamId), Pkt->EnvPacket.Data, Pkt->EnvPacket.DataLen);
    QN_OpaquePacketDestory(Pkt);
    return ret;
}
