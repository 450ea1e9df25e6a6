// The datapath's start and release from the host's start record, and the entry of packets.
#include "qnconn/uspace_datapath.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include <atomic>

#include "qnconn/base/dp_notify.h"
#include "qnconn/base/qn_worker_input.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/datapath_core.h"
#include "qnconn/netio/dns_relay.h"
#include "qnconn/netio/ip_frag.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/qn_netio_xmit.h"
#include "qnconn/processor/qn_processor.h"
#include "tessel/common/checksum.h"
#include "tessel/common/qn_log.h"

namespace {

std::atomic<QN_USPACE_OUTPUT_FUNC> s_UspaceOutput{nullptr};

typedef int (*StreamXmit)(uint8_t StreamId, const uint8_t *Data, uint32_t Length);

// Copies the packet (its headers, then the rest) into a new descriptor with head room for later
// headers. A packet so large that the head room would not fit the 16-bit buffer gets less of it.
QN_OPAQUE_PACKET *NewRxPacket(const uint8_t *Hdr, uint32_t HdrLen, const uint8_t *Bytes, uint32_t Rest)
{
    uint32_t Length = HdrLen + Rest;
    uint32_t size = Length + QN_NETIO_RX_HEADROOM + QN_NETIO_RX_TAILROOM;
    uint32_t headroom = QN_NETIO_RX_HEADROOM;
    if (size > 0xffffU) {
        size = 0xffffU;
        headroom = size - Length;
        if (headroom > QN_NETIO_RX_HEADROOM)
            headroom = QN_NETIO_RX_HEADROOM;
    }
    // Only the rooms around the packet are cleared: clearing what the copy overwrites at once
    // would double the cost of a large (segmentation-offloaded) packet.
    QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithRawBuf(size, QN_OPAQUE_PACKET_SRC_DRV_RX);
    if (pkt == nullptr)
        return nullptr;
    QN_ENV_PACKET *e = &pkt->EnvPacket;
    memset(e->Buf, 0, headroom);
    memset(e->Buf + headroom + Length, 0, e->BufSize - headroom - Length);
    QN_PlatformOpaquePacketReserve(e, static_cast<uint16_t>(headroom));
    uint8_t *dst = e->Tail;
    e->Tail += Length;
    e->DataLen = static_cast<uint16_t>(Length);
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + Length);
    if (HdrLen != 0)
        memcpy(dst, Hdr, HdrLen);
    memcpy(dst + HdrLen, Bytes, Rest);
    pkt->OrigPktL3Size = Length;
    return pkt;
}

int EnterPkt(QN_OPAQUE_PACKET *pkt, int Kind, int StreamFlag, uint8_t StreamId, int Flags, bool PassOn)
{
    if (Flags & QN_USPACE_PKT_F_CSUM_PARTIAL)
        pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    uint8_t inType;
    if (Kind == QN_NETIO_PKT_KIND_RX) {
        inType = QN_NETIO_TYPE_WAN;
        pkt->IfIndex = 1;
        if (StreamFlag) {
            pkt->EnvPacket.EnvFlags |= QN_ENV_PACKET_FLAG_STREAM;
            pkt->EnvPacket.StreamId = static_cast<int8_t>(StreamId);
        }
        QN_PcapLogDpPacket(pkt, 1, 0);
    } else {
        inType = QN_NETIO_TYPE_LOCAL;
        pkt->IfIndex = 1;
        // The host's own: the outputs may fragment it as the host would have (IPv6).
        pkt->PacketFlags |= QN_PKT_FLAG_FROM_LOCAL;
        if (Kind != QN_NETIO_PKT_KIND_LOCAL)
            QN_PcapLogDpPacket(pkt, 0, 1);
    }
    return PassOn ? QN_NetIoPktProcessOrPassOn(pkt, inType) : QN_NetIoPktProcess(pkt, inType);
}

int Enter(int Kind, int StreamFlag, uint8_t StreamId, const uint8_t *Bytes, uint32_t Length, int Flags, bool PassOn)
{
    // What cannot fit a descriptor is not taken.
    if (Bytes == nullptr || Length == 0 || Length > 0xffffU)
        return -EMSGSIZE;
    QN_OPAQUE_PACKET *pkt = NewRxPacket(nullptr, 0, Bytes, Length);
    if (pkt == nullptr)
        return -ENOMEM;
    return EnterPkt(pkt, Kind, StreamFlag, StreamId, Flags, PassOn);
}

uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}

void Wr16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

// The header length (IP and UDP) and IP length of a whole, unfragmented UDP packet, or false.
bool UdpGsoHeaders(const uint8_t *P, uint32_t Length, uint32_t *HdrLen, uint32_t *IpLen, bool *V6)
{
    if (Length < 28)
        return false;
    uint32_t l3;
    if ((P[0] >> 4) == 4) {
        l3 = (P[0] & 0x0fU) * 4U;
        *IpLen = Rd16(P + 2);
        *V6 = false;
        if (l3 < 20 || P[9] != IPPROTO_UDP || (Rd16(P + 6) & 0x3fffU) != 0)
            return false;
    } else if ((P[0] >> 4) == 6 && Length >= 48) {
        l3 = 40;
        *IpLen = 40U + Rd16(P + 4);
        *V6 = true;
        if (P[6] != IPPROTO_UDP)
            return false;
    } else {
        return false;
    }
    *HdrLen = l3 + 8;
    return *IpLen <= Length && *IpLen >= *HdrLen;
}

// Makes the copied headers in front of Seg bytes of payload those of one datagram: lengths, the
// IPv4 identification (the first datagram's plus Index) and header checksum, the UDP checksum
// over the pseudo-header, header and payload.
void UdpGsoFix(QN_OPAQUE_PACKET *Pkt, uint32_t HdrLen, uint32_t Seg, bool V6, uint16_t Index)
{
    uint8_t *ip = Pkt->EnvPacket.Data;
    uint32_t l3 = HdrLen - 8;
    uint8_t *udp = ip + l3;
    uint16_t udpLen = static_cast<uint16_t>(8 + Seg);
    Wr16(udp + 4, udpLen);
    udp[6] = udp[7] = 0;
    QN_WSUM sum = QN_CsumPartial(udp, udpLen, 0);
    QN_SUM16 c;
    if (V6) {
        Wr16(ip + 4, udpLen);
        QN_IN6_ADDR s, d;
        memcpy(&s, ip + 8, 16);
        memcpy(&d, ip + 24, 16);
        c = QN_CsumUdpV6Magic(udpLen, &s, &d, sum);
    } else {
        Wr16(ip + 2, static_cast<uint16_t>(l3 + udpLen));
        Wr16(ip + 4, static_cast<uint16_t>(Rd16(ip + 4) + Index));
        ip[10] = ip[11] = 0;
        uint16_t h = QN_CsumIpFast(ip, l3);
        memcpy(ip + 10, &h, 2);
        QN_BE32 s, d;
        memcpy(&s, ip + 12, 4);
        memcpy(&d, ip + 16, 4);
        c = QN_CsumUdpV4Magic(udpLen, s, d, sum);
    }
    if (c == 0)
        c = 0xffff; // a computed zero is sent as all ones: zero means "no checksum"
    memcpy(udp + 6, &c, 2);
}

} // namespace

QN_USPACE_OUTPUT_FUNC QN_UspaceOutputFuncGet(void)
{
    return s_UspaceOutput.load(std::memory_order_acquire);
}

int QN_UspaceDatapathInit(const QN_USPACE_DATAPATH_CFG *Cfg)
{
    if (Cfg == nullptr)
        return -EINVAL;
    QN_IpFragInit();
    s_UspaceOutput.store(Cfg->OutputFunc, std::memory_order_release);
    QN_NetIoPacketRegOutPutFunc(QN_UspaceOutPutFunc);
    QN_NetIoPacketRegToLocalFunc(QN_UspaceOutPutFunc);
    // The first three stream functions belong to the link table, the fourth transmits; no host
    // of this system passes a table.
    if (Cfg->StreamOps != nullptr) {
        const StreamXmit *ops = static_cast<const StreamXmit *>(Cfg->StreamOps);
        QN_LINK_STREAM_OPS link;
        link.Op = reinterpret_cast<void (*)(void)>(ops[0]);
        link.Close = reinterpret_cast<void (*)(uint8_t)>(reinterpret_cast<void (*)(void)>(ops[1]));
        link.Query = reinterpret_cast<int (*)(uint8_t, uint32_t *, uint16_t *, uint32_t *, uint16_t *, uint8_t *)>(
            reinterpret_cast<void (*)(void)>(ops[2]));
        QN_LinkStreamFuncRegister(&link);
        QN_NetIoPacketRegStreamXmitFunc(ops[3]);
    }
    if (Cfg->NetworkProtect != nullptr)
        QN_NetworkProtectSet(Cfg->NetworkProtect);
    int ret = QN_DatapathInit();
    if (ret < 0) {
        s_UspaceOutput.store(nullptr, std::memory_order_release);
        QN_IpFragExit();
        return ret;
    }
    if (Cfg->PcapDirRoot != nullptr)
        QN_NetIoPcapDirRootSet(Cfg->PcapDirRoot, Cfg->PcapDirRootLen);
    if (Cfg->DirectNotifyFunc != nullptr)
        QN_DirectNotifyFuncSet(Cfg->DirectNotifyFunc);
    QN_IoEventListenerOpSet(static_cast<const QN_IO_EVENT_LISTENER_OPS *>(Cfg->IoEventListenerOps));
    ret = QN_DnsRelayInit(static_cast<const QN_IP_TYPE_ADDR *>(Cfg->DnsRelayConf), Cfg->DnsRelayArg);
    if (ret < 0) {
        QN_DatapathRelease();
        s_UspaceOutput.store(nullptr, std::memory_order_release);
        QN_IpFragExit();
        return ret;
    }
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Userspace datapath init finished.\n");
    return ret;
}

int QN_UspaceDatapathRelease(void)
{
    // Packets stopped coming before the release. The fragments still held are descriptors:
    // they go before the descriptor cache does.
    int ret = QN_IpFragExit();
    QN_DnsRelayDestroy();
    QN_DatapathRelease();
    QN_DirectNotifyFuncSet(nullptr);
    s_UspaceOutput.store(nullptr, std::memory_order_release);
    return ret;
}

int QN_UspaceNetIoPktProcess(int Kind, int StreamFlag, uint8_t StreamId, const uint8_t *Bytes, uint32_t Length,
                             int Flags)
{
    return Enter(Kind, StreamFlag, StreamId, Bytes, Length, Flags, false);
}

int QN_UspaceNetIoUdpGsoProcess(int Kind, const uint8_t *Bytes, uint32_t Length, int Flags, uint16_t GsoSize)
{
    uint32_t hdrLen, ipLen;
    bool v6;
    if (Bytes == nullptr || Length > 0xffffU || GsoSize == 0 || !UdpGsoHeaders(Bytes, Length, &hdrLen, &ipLen, &v6))
        return -EINVAL;
    uint32_t payload = ipLen - hdrLen;
    if (payload <= GsoSize)
        return Enter(Kind, 0, 255, Bytes, Length, Flags, false);
    // Each datagram is built in its own descriptor straight from the frame: headers, then its
    // share of the payload; its sums are complete, so no partial-checksum mark goes with it.
    uint16_t index = 0;
    for (uint32_t off = 0; off < payload; off += GsoSize, index++) {
        uint32_t seg = payload - off < GsoSize ? payload - off : GsoSize;
        QN_OPAQUE_PACKET *pkt = NewRxPacket(Bytes, hdrLen, Bytes + hdrLen + off, seg);
        int r = -ENOMEM;
        if (pkt != nullptr) {
            UdpGsoFix(pkt, hdrLen, seg, v6, index);
            r = EnterPkt(pkt, Kind, 0, 255, Flags & ~QN_USPACE_PKT_F_CSUM_PARTIAL, false);
        }
        // A later datagram refused is lost as one a full queue refuses: the frame is taken.
        if (r < 0 && off == 0)
            return r;
    }
    return 0;
}

void QN_UspaceNetIoPktFlush(void)
{
    QN_ProcessorKickPending();
}

int QN_UspaceNetIoPktInject(const uint8_t *Bytes, uint32_t Length)
{
    int ret = Enter(QN_NETIO_PKT_KIND_RX, 0, 255, Bytes, Length, 0, true);
    QN_ProcessorKickPending(); // a batch of one
    return ret;
}
