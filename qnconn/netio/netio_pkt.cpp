#include "qnconn/netio/netio_pkt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <atomic>

#include "qnconn/base/dp_stats.h"
#include "qnconn/netio/ip_frag.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/netio_upcalls.h"
#include "qnconn/netio/pkt_hdr.h"
#include "qnconn/netio/qn_netio_xmit.h"
#include "tessel/common/ip_headers.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/toeplitz.h"

namespace {

constexpr uint16_t QN_DNS_PORT = 53;

std::atomic<QN_NETIO_OUTPUT_FUNC> s_OutputFunc{nullptr};
std::atomic<QN_NETIO_OUTPUT_FUNC> s_ToLocalFunc{nullptr};
std::atomic<QN_NETIO_STREAM_XMIT_FUNC> s_StreamXmitFunc{nullptr};
std::atomic<QN_NETIO_IP4_ROUTE_FUNC> s_Ip4RouteFunc{nullptr};
std::atomic<QN_NETIO_IP6_ROUTE_FUNC> s_Ip6RouteFunc{nullptr};
std::atomic<int> s_PktInited{0};

uint16_t Rd16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}

// Bytes of data from L3Offset on.
uint32_t L3Avail(const QN_ENV_PACKET &E)
{
    return static_cast<uint32_t>(E.Data - E.Buf) + E.DataLen - E.L3Offset;
}

int Ipv4HdrCheck(const QN_ENV_PACKET &E)
{
    if (E.DataLen < QN_IP4_HDR_MIN_LEN) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "The IP packet length(%d) is too short.\n", E.DataLen);
        return QN_ERR_PKT_TOO_SHORT;
    }
    const uint8_t *h = E.Data;
    if ((h[0] >> 4) != 4) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "The IP packet version(%d) is error.\n", h[0] >> 4);
        return QN_ERR_PKT_BAD_VERSION;
    }
    uint32_t hlen = (h[0] & 0x0f) * 4U;
    if (hlen < QN_IP4_HDR_MIN_LEN) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "The IP header length field(%d) error.\n", hlen);
        return QN_ERR_PKT_BAD_HDR_LEN;
    }
    uint32_t total = Rd16(h + 2);
    // A header longer than the whole packet would make its payload length negative.
    if (total < QN_IP4_HDR_MIN_LEN || total < hlen) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "The IP packet total length field(%d) error.\n", total);
        return QN_ERR_PKT_BAD_TOTAL_LEN;
    }
    if (total > E.DataLen) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN,
               "The data packet length(%d) is less than the total length field(%d) of the ip packet.\n", E.DataLen,
               total);
        return QN_ERR_PKT_TRUNCATED;
    }
    return 0;
}

int Ipv6HdrCheck(const QN_ENV_PACKET &E)
{
    if (E.DataLen < QN_IP6_HDR_LEN) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "The IP packet length(%d) is too short.\n", E.DataLen);
        return QN_ERR_PKT_TOO_SHORT;
    }
    const uint8_t *h = E.Data;
    if ((h[0] >> 4) != 6) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "The IP packet version(%d) is error.\n", h[0] >> 4);
        return QN_ERR_PKT_BAD_VERSION;
    }
    uint32_t total = Rd16(h + 4) + QN_IP6_HDR_LEN;
    if (total > E.DataLen) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN,
               "The data packet length(%u) is less than the total length field(%u) of the ip packet.\n",
               static_cast<unsigned>(E.DataLen), total);
        return QN_ERR_PKT_TRUNCATED;
    }
    return 0;
}

int L4HdrCheck(const QN_OPAQUE_PACKET *Pkt, uint32_t IpLen)
{
    const QN_ENV_PACKET &e = Pkt->EnvPacket;
    uint32_t l3hl = static_cast<uint32_t>(e.L4Offset - e.L3Offset);
    uint32_t avail = L3Avail(e);
    const uint8_t *l4 = e.Buf + e.L4Offset;
    switch (e.L4Proto) {
    case QN_IPPROTO_TCP: {
        if (avail < l3hl + QN_TCP_HDR_MIN_LEN)
            return -EPERM;
        uint32_t doff = l4[12] >> 4;
        if (doff < 5)
            return -ENOENT;
        if (IpLen < l3hl + doff * 4)
            return -EINVAL;
        return 0;
    }
    case QN_IPPROTO_UDP:
        if (avail < l3hl + QN_UDP_HDR_LEN)
            return -EPERM;
        if (l3hl + Rd16(l4 + 4) != IpLen)
            return -EINVAL;
        return 0;
    case QN_IPPROTO_ICMP:
    case QN_IPPROTO_ICMPV6:
        if (avail < l3hl + QN_ICMP_HDR_LEN)
            return -EPERM;
        return 0;
    default:
        return 0;
    }
}

bool Ipv6LinkLocal(const uint8_t *A)
{
    return A[0] == 0xfe && (A[1] & 0xc0) == 0x80;
}

int _QN_NetIoUserspaceGetRouteInfo(uint8_t IpType, const void *Dst, uint8_t InType, uint8_t *OutType, int32_t *OutId)
{
    if (OutType == nullptr || OutId == nullptr)
        return -EINVAL;
    int id;
    switch (InType) {
    case QN_NETIO_TYPE_WAN:
    case QN_NETIO_TYPE_C2C:
    case QN_NETIO_TYPE_C2P: {
        uint16_t lan = 0;
        QN_IP_TYPE_ADDR dst = {};
        dst.AddrType = IpType == 0 ? QN_IN_ADDR_TYPE_IPV4 : QN_IN_ADDR_TYPE_IPV6;
        memcpy(&dst.Addr, Dst, IpType == 0 ? 4 : 16);
        if (QN_IfIsLocalIp(&dst)) {
            *OutType = QN_NETIO_TYPE_LOCAL;
            id = QN_LanTblGetIdFromOffset(0);
        } else if (QN_LanIpQueryGetLanId(IpType, Dst, &lan) == 0) {
            *OutType = QN_MATCH_TYPE_LAN;
            id = lan;
        } else {
            *OutType = QN_NETIO_TYPE_WAN;
            id = QN_WanTblGetIdFromOffset(0);
        }
        break;
    }
    case QN_MATCH_TYPE_LAN:
    case QN_NETIO_TYPE_LOCAL:
        *OutType = QN_NETIO_TYPE_WAN;
        id = QN_WanTblGetIdFromOffset(0);
        break;
    default:
        return -EEXIST;
    }
    if (id <= 0)
        return -EEXIST;
    *OutId = id;
    return 0;
}

int ProcessPkt(QN_OPAQUE_PACKET *Pkt, uint8_t InType, bool PassOn)
{
    int ret;
    uint8_t port = static_cast<uint8_t>(Pkt->IfIndex & 0xff);
    // Ids outside the tables are refused here, before the tables' logged refusals.
    bool exists = port != 0 && port < QN_NETIO_TBL_SIZE &&
                  (InType == QN_NETIO_TYPE_WAN ? QN_WanIsExist(port) : QN_LanIsExist(port));
    if (!exists) {
        ret = -ENOENT;
        QN_StatsInc(QN_STATS_IDX_L3RxBypassNotFoundLanWan);
    } else {
        if (Pkt->EnvPacket.EnvFlags & QN_ENV_PACKET_FLAG_STREAM) {
            Pkt->L2Len = Pkt->EnvPacket.DataLen;
            ret = 0;
        } else {
            int taken = 0;
            ret = _QN_PktInCheckAndSetPktInfo(Pkt, &taken);
            if (ret == -EINPROGRESS)
                return 0;
            if (ret < 0) {
                QN_StatsInc(QN_STATS_IDX_L3BypassL4HdrCheckFail);
                if (taken)
                    return 0;
            }
        }
        if (ret == 0) {
            Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_HOOK_L2);
            QN_DP_WORKER_INPUT rec;
            memset(&rec, 0, sizeof(rec));
            bool v6 = QN_NetIoPktHasL3(Pkt) && (Pkt->PacketFlags & QN_PKT_FLAG_IPV6);
            uint16_t l3proto = v6 ? QN_ETH_P_IPV6 : QN_ETH_P_IP;
            rec.L3Proto = htons(l3proto);
            rec.InType = InType;
            rec.InId = Pkt->IfIndex;
            uint8_t fromWan = 0;
            bool hash = true;
            if (InType == QN_NETIO_TYPE_WAN) {
                fromWan = 1;
                Pkt->ShaperId = QN_WanGetShaperId(port);
                QN_NetIoUpcalls()->ShaperIncInStats(Pkt->ShaperId, Pkt->EnvPacket.DataLen + QN_ETH_HDR_LEN);
                if (Pkt->EnvPacket.EnvFlags & QN_ENV_PACKET_FLAG_STREAM) {
                    Pkt->PacketFlags |= QN_PKT_FLAG_PROXY_CONN;
                    hash = false;
                }
            } else if (InType == QN_NETIO_TYPE_LOCAL) {
                rec.OutType = QN_NETIO_TYPE_WAN;
                rec.OutId = 1;
            } else {
                QN_LanIncInStats(port, Pkt->EnvPacket.DataLen);
            }
            if (hash && QN_NetIoInitPktHash(Pkt, htons(l3proto), InType, Pkt->IfIndex) != 0) {
                QN_OpaquePacketDestory(Pkt);
                return 0;
            }
            return QN_NetIoUpcalls()->DpWorkerEnqueuePkt(Pkt, &rec, fromWan, QN_DP_WORKER_BY_HASH);
        }
    }
    if (PassOn)
        QN_NetIoPacketOutPutFunc(Pkt);
    else
        QN_OpaquePacketDestory(Pkt);
    return ret;
}

} // namespace

int _QN_PktInCheckAndSetPktInfo(QN_OPAQUE_PACKET *Pkt, int *Taken)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    *Taken = 0;
    if (e->DataLen <= 19) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "The IP packet length(%d) is too short.\n", e->DataLen);
        return QN_ERR_PKT_TOO_SHORT;
    }
    e->L2Offset = e->L3Offset = static_cast<uint16_t>(e->Data - e->Buf);
    uint8_t ver = e->Data[0] >> 4;
    uint32_t ipLen;
    if (ver == 4) {
        int ret = Ipv4HdrCheck(*e);
        if (ret < 0) {
            QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN,
                   "The format of the IPv4 packet is wrong. The error number is %d.\n", ret);
            QN_StatsInc(QN_STATS_IDX_L3BypassIpHdrCheckFail);
            return ret;
        }
        if ((Rd16(e->Data + 6) & 0x3fff) != 0) {
            ret = QN_IpDeFrag(Pkt, Taken);
            if (ret != 0) {
                if (ret != -EINPROGRESS)
                    QN_StatsInc(QN_STATS_IDX_L3RxDropDefragFail);
                return ret;
            }
            // The whole datagram now stands in this descriptor, perhaps in a new buffer; its
            // rebuilt header is checked as any arriving one before the rest reads it.
            e->L2Offset = e->L3Offset = static_cast<uint16_t>(e->Data - e->Buf);
            ret = Ipv4HdrCheck(*e);
            if (ret < 0) {
                QN_StatsInc(QN_STATS_IDX_L3BypassIpHdrCheckFail);
                return ret;
            }
        }
        const uint8_t *h = e->Data;
        ipLen = Rd16(h + 2);
        Pkt->L2Len = static_cast<uint16_t>(ipLen);
        e->L4Offset = static_cast<uint16_t>(e->L3Offset + (h[0] & 0x0f) * 4);
        e->L4Proto = h[9];
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_IPV6);
        if ((h[16] & 0xf0) == 0xe0 || memcmp(h + 16, "\xff\xff\xff\xff", 4) == 0)
            return QN_ERR_PKT_LINK_SCOPE;
    } else if (ver == 6) {
        int ret = Ipv6HdrCheck(*e);
        if (ret < 0) {
            QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN,
                   "The format of the IPv6 packet is wrong. The error number is %d.\n", ret);
            // Counted as a broken IPv4 header is: the counter tells of both families.
            QN_StatsInc(QN_STATS_IDX_L3BypassIpHdrCheckFail);
            return ret;
        }
        const uint8_t *h = e->Data;
        ipLen = Rd16(h + 4) + QN_IP6_HDR_LEN;
        Pkt->L2Len = static_cast<uint16_t>(ipLen);
        uint8_t nh = h[6];
        uint16_t off = static_cast<uint16_t>(e->L3Offset + QN_IP6_HDR_LEN);
        ret = QN_SkipIpv6ExtHdr(Pkt, &nh, &off);
        if (ret < 0) {
            QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN,
                   "Failed to skip the ipv6 extension header. The error number is %d.\n", ret);
            return QN_ERR_PKT_BAD_EXT_HDR;
        }
        e->L4Offset = off;
        e->L4Proto = nh;
        Pkt->PacketFlags |= QN_PKT_FLAG_IPV6;
        // Multicast and link-local traffic, and neighbour discovery, only mean something on the
        // link they came from: re-emitted on the TUN device the kernel would ignore them.
        if (h[24] == 0xff || Ipv6LinkLocal(h + 8) || Ipv6LinkLocal(h + 24))
            return QN_ERR_PKT_LINK_SCOPE;
        if (nh == QN_IPPROTO_ICMPV6 && L3Avail(*e) > static_cast<uint32_t>(off - e->L3Offset)) {
            uint8_t type = e->Buf[off];
            if (type >= 133 && type <= 137)
                return QN_ERR_PKT_LINK_SCOPE;
        }
    } else {
        return QN_ERR_PKT_BAD_VERSION_NIBBLE;
    }
    int ret = L4HdrCheck(Pkt, ipLen);
    if (ret < 0)
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN, "The L4 header verification failed, The error number is %d.\n",
               ret);
    return ret;
}

int QN_NetIoInitPktHash(QN_OPAQUE_PACKET *Pkt, uint16_t L3Proto, uint8_t InType, uint32_t InId)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    if (!QN_NetIoPktHasL3(Pkt) || (L3Proto != htons(QN_ETH_P_IP) && L3Proto != htons(QN_ETH_P_IPV6))) {
        if (e->DataLen >= QN_ETH_HDR_LEN) {
            const uint8_t *l2 = e->Buf + e->L2Offset;
            QN_OpaquePacketSetHashIdx(Pkt, QN_DoCalcToeplitzHashMac(l2 + 6, l2));
        } else {
            g_QnConnRxStats.rx_inval_len_drop.fetch_add(1, std::memory_order_relaxed);
        }
        return 0;
    }
    QN_5TUPLE t;
    QN_NetIoGet5TupleFromPkt(Pkt, &t);
    uint32_t h;
    switch (Pkt->UTunnelInfo.TunnelProto) {
    case 0:
        h = QN_DoCalcToeplitzHashBy4Tuple(&t);
        break;
    case 1: {
        QN_StatsInc(QN_STATS_IDX_DpNetIoGtpUTunnelPkts);
        QN_5TUPLE inner;
        QN_NetIoGet5TupleFromPktForTunnel(Pkt, &inner);
        h = QN_DoCalcToeplitzHashBy5Tuple(&inner);
        break;
    }
    default:
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_DEBUG, "Invalid tunnel protocol %d.\n", Pkt->UTunnelInfo.TunnelProto);
        return 0;
    }
    if (InType == QN_NETIO_TYPE_WAN && e->L4Proto == QN_IPPROTO_UDP) {
        uint8_t outType = 0;
        int32_t outId = 0;
        int ret = t.IpType == QN_IN_ADDR_TYPE_IPV6
                      ? QN_GetOutputInfoIp6(0, t.SrcIp.In6.In6.U6Addr8, t.DstIp.In6.In6.U6Addr8, InType, InId, &outType,
                                            &outId)
                      : QN_GetOutputInfo(0, t.SrcIp.Ip, t.DstIp.Ip, InType, InId, &outType, &outId);
        if (ret != 0) {
            const uint8_t *s = t.SrcIp.In6.In6.U6Addr8, *d = t.DstIp.In6.In6.U6Addr8;
            if (t.IpType == QN_IN_ADDR_TYPE_IPV6)
                QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN,
                       "Error happened in looking up System Routing Table for QNConn Port.\nKey: "
                       "srcip=%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x "
                       "dstip=%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x srcport=%u "
                       "dstport=%u proto=%u\n",
                       s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14],
                       s[15], d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13],
                       d[14], d[15], t.SrcPort, t.DstPort, e->L4Proto);
            else
                QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_WARN,
                       "Error happened in looking up System Routing Table for QNConn Port.\nKey: srcip=%u.%u.%u.%u "
                       "dstip=%u.%u.%u.%u srcport=%u dstport=%u proto=%u\n",
                       s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3], t.SrcPort, t.DstPort, e->L4Proto);
            return ret;
        }
        // The DNS rule queues every datagram from port 53, whoever sent it: from a host that is no
        // link's peer it is a DNS reply, never a tunnel packet.
        if (outType == QN_NETIO_TYPE_LOCAL && QN_NetIoUpcalls()->IsConnPkt(t.DstPort) &&
            (t.SrcPort != QN_DNS_PORT ||
             QN_NetIoUpcalls()->IsConnPeer(&t.SrcIp, t.IpType == QN_IN_ADDR_TYPE_IPV6 ? 1 : 0))) {
            Pkt->PacketFlags |= QN_PKT_FLAG_PROXY_CONN;
            uint8_t idx = 0;
            if (QN_NetIoUpcalls()->ProtQncPktGetHashIdx(Pkt, &idx))
                QN_OpaquePacketSetHashIdx(Pkt, idx);
            else
                g_QnConnRxStats.rx_conn_qnchdr_bad_drop.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
    } else if (InType == QN_NETIO_TYPE_WAN && e->L4Proto == QN_IPPROTO_TCP &&
               QN_NetIoUpcalls()->IsTransConnPkt(t.DstPort)) {
        Pkt->IfIndex = InId;
        Pkt->PacketFlags |= QN_PKT_FLAG_TRANS_CONN;
        return 0;
    }
    if (!QN_OpaquePacketHashIdxFlag(Pkt))
        QN_OpaquePacketSetHashIdx(Pkt, h);
    return 0;
}

int QN_NetIoPktProcess(QN_OPAQUE_PACKET *Pkt, uint8_t InType)
{
    return ProcessPkt(Pkt, InType, false);
}

int QN_NetIoPktProcessOrPassOn(QN_OPAQUE_PACKET *Pkt, uint8_t InType)
{
    return ProcessPkt(Pkt, InType, true);
}

int QN_GetOutputInfo(uint32_t CtxId, QN_BE32 Src, QN_BE32 Dst, uint8_t InType, uint32_t InId, uint8_t *OutType,
                     int32_t *OutId)
{
    QN_NETIO_IP4_ROUTE_FUNC f = s_Ip4RouteFunc.load(std::memory_order_acquire);
    if (f != nullptr)
        return f(CtxId, Src, Dst, InType, InId, OutType, OutId);
    return _QN_NetIoUserspaceGetRouteInfo(QN_IN_ADDR_TYPE_IPV4, &Dst, InType, OutType, OutId);
}

int QN_GetOutputInfoIp6(uint32_t CtxId, const uint8_t *Src, const uint8_t *Dst, uint8_t InType, uint32_t InId,
                        uint8_t *OutType, int32_t *OutId)
{
    QN_NETIO_IP6_ROUTE_FUNC f = s_Ip6RouteFunc.load(std::memory_order_acquire);
    if (f != nullptr)
        return f(CtxId, Src, Dst, InType, InId, OutType, OutId);
    return _QN_NetIoUserspaceGetRouteInfo(QN_IN_ADDR_TYPE_IPV6, Dst, InType, OutType, OutId);
}

void QN_NetIoPacketRegOutPutFunc(QN_NETIO_OUTPUT_FUNC Func)
{
    s_OutputFunc.store(Func, std::memory_order_release);
}
void QN_NetIoPacketRegToLocalFunc(QN_NETIO_OUTPUT_FUNC Func)
{
    s_ToLocalFunc.store(Func, std::memory_order_release);
}
void QN_NetIoPacketRegStreamXmitFunc(QN_NETIO_STREAM_XMIT_FUNC Func)
{
    s_StreamXmitFunc.store(Func, std::memory_order_release);
}
void QN_NetIoRegGetIp4RouteInfoFunc(QN_NETIO_IP4_ROUTE_FUNC Func)
{
    s_Ip4RouteFunc.store(Func, std::memory_order_release);
}
void QN_NetIoRegGetIp6RouteInfoFunc(QN_NETIO_IP6_ROUTE_FUNC Func)
{
    s_Ip6RouteFunc.store(Func, std::memory_order_release);
}

QN_NETIO_OUTPUT_FUNC QN_NetIoPacketGetToLocalFunc(void)
{
    return s_ToLocalFunc.load(std::memory_order_acquire);
}

QN_NETIO_STREAM_XMIT_FUNC QN_NetIoPacketGetStreamXmitFunc(void)
{
    return s_StreamXmitFunc.load(std::memory_order_acquire);
}

int QN_NetIoPacketOutPutFunc(QN_OPAQUE_PACKET *Pkt)
{
    QN_NETIO_OUTPUT_FUNC f = s_OutputFunc.load(std::memory_order_acquire);
    if (f == nullptr) {
        QN_OpaquePacketDestory(Pkt);
        return -QN_ERR_NOHOOK;
    }
    return f(Pkt);
}

int QN_NetIoPktInit(void)
{
    int ret = QN_NetIoIpFilterInit();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, "QN_NetIoIpFilterInit failed(ret = %d)\n", ret);
        return ret;
    }
    ret = QN_NetIoVirtualIpInit();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_NETIO, QN_LOG_LEVEL_ERROR, "QN_NetIoVirtualIpInit failed(ret = %d)\n", ret);
        QN_NetIoIpFilterRelease();
        return ret;
    }
    s_PktInited.store(1, std::memory_order_release);
    return 0;
}

int QN_NetIoPktRelease(void)
{
    if (s_PktInited.exchange(0, std::memory_order_acq_rel) == 0)
        return 0;
    QN_NetIoVirtualIpExit();
    return QN_NetIoIpFilterRelease();
}

int QN_NetIoRegPktHook(uint32_t VpnId)
{
    (void)VpnId;
    return 1;
}
void QN_NetIoUnRegPktHook(uint32_t VpnId)
{
    (void)VpnId;
}
void QN_XmitUpdateTcpSynMss(QN_OPAQUE_PACKET *Pkt)
{
    (void)Pkt;
}
void QN_NetIoL2OnlyTransitSet(int Value)
{
    (void)Value;
}
int QN_NetIoIsL2OnlyTransitOn(void)
{
    return 0;
}
