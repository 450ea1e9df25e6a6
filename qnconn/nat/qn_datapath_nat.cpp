// Generic NAT: the translation was chosen when the flow was made (the reverse flow's key carries
// the translated tuple); this copies the right fields of that key into the packet, outer headers
// and the packet quoted in an ICMP error alike, and marks the packet for new checksums.
//
// Every header is checked to lie inside the packet data before it is touched; a packet whose
// headers are not where its key says, or whose quoted lengths run past the data, is refused
// with -EINVAL (the LAN actions drop it) and counted.
#include "qnconn/nat/qn_datapath_nat.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <atomic>

#include "qnconn/base/dp_settings.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/nat/qn_nat_alg.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/qn_netio_query.h"
#include "tessel/common/checksum.h"
#include "tessel/common/ip_headers.h"
#include "tessel/common/qn_log.h"

// Rewrites packets of translated flows in place, for IPv4 and IPv6. QN_NatHandle picks the family
// from the flow's key and both families end in Handle, which checks the headers, rewrites the
// outer addresses and ports from the reverse flow's key, and for an ICMP error also restores the
// quoted packet. Outer checksums are left to a later step through QN_PKT_FLAG_NEEDSUM, while
// checksums inside a quoted packet are redone here. A refused packet may already be partly
// rewritten, so a caller must not send it on after a negative result.
#define QN_LOG_PREFIX_NAT "<%s:%s:nat-generic>%s[%s:%d] "
#define QN_LOG_NAT(Level, Format, ...)                                                                                 \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_NAT, Format, ##__VA_ARGS__)

// Goes up once per refused packet: Malformed is the one place that adds to it, and Handle passes
// on the result of the quoted-packet helpers without counting again.
std::atomic<uint64_t> g_NatMalformedDrops{0};

namespace {

struct View {
    uint8_t *Data;
    uint32_t Len;
    // A range that ends exactly at Len fits: with Len 40, position 20 and 20 bytes pass, 21 do
    // not.
    bool Has(uint32_t Pos, uint32_t Bytes) const { return Pos + Bytes <= Len; }
};

int Malformed(void)
{
    g_NatMalformedDrops.fetch_add(1, std::memory_order_relaxed);
    return -EINVAL;
}

// The key holds ports in host order, so the high byte is written first: 5060 (0x13C4) goes out as
// 0x13, 0xC4. Writing bytes also avoids any need for alignment.
void PutPort(uint8_t *At, uint16_t Port)
{
    At[0] = static_cast<uint8_t>(Port >> 8);
    At[1] = static_cast<uint8_t>(Port);
}

bool IsEcho4(uint8_t T)
{
    return T == 0 || T == 8;
}
// Destination unreachable, time exceeded and parameter problem: the types whose body is handled as
// a quoted packet. Other types, such as redirect, get just their outer addresses rewritten.
bool IsErr4(uint8_t T)
{
    return T == 3 || T == 11 || T == 12;
}
bool IsEcho6(uint8_t T)
{
    return T == 128 || T == 129;
}
bool IsErr6(uint8_t T)
{
    return T >= 1 && T <= 4;
}

// The local address, of the packet's own family, of the WAN that carries the connection an ICMP
// error from the local host leaves through.
bool TunnelWanAddr(const QN_FLOW *Flow, uint32_t VpnId, bool V6, QN_INET_ADDR *Addr)
{
    int wan = QN_ConnWanIdGet(Flow->Acts[0].OutputId);
    // The id is tested before it is narrowed to eight bits; otherwise 257 would look up WAN 1.
    if (wan <= 0 || wan > UINT8_MAX)
        return false;
    return QN_WanGetLocalIp(VpnId, static_cast<uint8_t>(wan), V6 ? 1 : 0, Addr) == 0;
}

// Rewrites the layer-4 source (Snat) or destination port, or the echo identifier.
void RewriteL4(View &V, uint32_t L4, uint8_t Proto, bool V6, bool Snat, uint16_t Port)
{
    // Data too short for the field is left alone and is no error here. An echo has one identifier
    // where TCP and UDP have two ports, so Snat makes no difference to the place written.
    if (Proto == QN_IPPROTO_TCP || Proto == QN_IPPROTO_UDP) {
        if (V.Has(L4, 4))
            PutPort(V.Data + L4 + (Snat ? 0 : 2), Port);
    } else if ((Proto == QN_IPPROTO_ICMP && !V6) || (Proto == QN_IPPROTO_ICMPV6 && V6)) {
        if (V.Has(L4, 8) && (V6 ? IsEcho6(V.Data[L4]) : IsEcho4(V.Data[L4])))
            PutPort(V.Data + L4 + 4, Port);
    }
}

// The quoted packet travelled the other way, as the reverse flow left it, so it is put back to
// that flow's own key. Say A:1000 goes out as N:2000 to S. An error from A quotes S to A:1000; the
// reverse flow has DNAT, so the quoted destination becomes N:2000 again, which is what S sent.
int IcmpErr4(View &V, const QN_FLOW *R, const QN_DP_KEY *Key, uint32_t QuotedLen)
{
    uint32_t l3 = Key->InnerL3Offset;
    if (!V.Has(l3, QN_IP4_HDR_MIN_LEN) || QuotedLen > V.Len - l3)
        return Malformed();
    uint8_t *ip = V.Data + l3;
    uint32_t ih = (ip[0] & 0xfU) * 4U;
    uint32_t total = (static_cast<uint32_t>(ip[2]) << 8) | ip[3];
    if (ih < QN_IP4_HDR_MIN_LEN || ih > QuotedLen)
        return Malformed();
    // Takes the smaller of what the quoted header claims and what is there. Header 20, total 1500,
    // quoted 28 gives 8, the usual cut-off quote; total 40, quoted 48 gives 20, leaving padding
    // out. The range stays inside the data, so the port writes below need no further check.
    uint32_t l4len = (QuotedLen > total && total > ih) ? total - ih : QuotedLen - ih;
    uint8_t flags = R->Acts[0].Flags;
    if (flags & QN_FLOW_ACT_F_SNAT)
        memcpy(ip + 12, &R->Key.Ip.V4.SrcAddr, 4);
    if (flags & QN_FLOW_ACT_F_DNAT)
        memcpy(ip + 16, &R->Key.Ip.V4.DstAddr, 4);
    // Must follow the address writes, as the quoted header's checksum covers them.
    QN_IpSendCheck(nullptr, reinterpret_cast<QN_IP4_HEADER *>(ip), TRUE);
    uint32_t l4 = l3 + ih;
    switch (ip[9]) {
    case QN_IPPROTO_TCP:
    case QN_IPPROTO_UDP:
        if (l4len < 8) {
            if (ip[9] == QN_IPPROTO_TCP)
                QN_LOG_NAT(QN_LOG_LEVEL_WARN, "Invalid ICMP Inner TCP packets: innerL4Len=%u.\n", l4len);
            else
                QN_LOG_NAT(QN_LOG_LEVEL_WARN, "Invalid ICMP Inner UDP packets: innerL4Len=%u.\n", l4len);
            return Malformed();
        }
        if (flags & QN_FLOW_ACT_F_SNAT)
            PutPort(V.Data + l4, R->Key.SrcPort);
        if (flags & QN_FLOW_ACT_F_DNAT)
            PutPort(V.Data + l4 + 2, R->Key.DstPort);
        break;
    case QN_IPPROTO_ICMP:
        if (l4len < 8) {
            QN_LOG_NAT(QN_LOG_LEVEL_WARN, "Invalid ICMP Inner ICMP packets: innerL4Len=%u.\n", l4len);
            return Malformed();
        }
        // The identifier is restored whether or not an address flag is set.
        if (IsEcho4(V.Data[l4]))
            PutPort(V.Data + l4 + 4, R->Key.SrcPort);
        break;
    default:
        break;
    }
    return 0;
}

int IcmpErr6(View &V, const QN_FLOW *R, const QN_DP_KEY *Key, uint32_t QuotedLen)
{
    uint32_t l3 = Key->InnerL3Offset, l4 = Key->InnerL4Offset;
    // The order matters: the first test keeps l4 - l3 from wrapping and the second does the same
    // for V.Len - l3. The layer-4 offset comes from the key because extension headers may make the
    // gap larger than the fixed header.
    if (l4 < l3 + QN_IP6_HDR_LEN || !V.Has(l3, QN_IP6_HDR_LEN) || QuotedLen > V.Len - l3 || l4 - l3 > QuotedLen)
        return Malformed();
    uint32_t l4len = QuotedLen - (l4 - l3);
    uint8_t *ip = V.Data + l3;
    uint8_t flags = R->Acts[0].Flags;
    if (flags & QN_FLOW_ACT_F_SNAT)
        memcpy(ip + 8, R->Key.Ip.V6.SrcAddr, 16);
    if (flags & QN_FLOW_ACT_F_DNAT)
        memcpy(ip + 24, R->Key.Ip.V6.DstAddr, 16);
    // These point into the packet after the address writes, so the checksums below cover the new
    // addresses through the IPv6 pseudo-header.
    auto *src = reinterpret_cast<const QN_IN6_ADDR *>(ip + 8);
    auto *dst = reinterpret_cast<const QN_IN6_ADDR *>(ip + 24);
    uint8_t *h = V.Data + l4;
    switch (Key->InnerL4Proto) {
    case QN_IPPROTO_UDP: {
        if (l4len < 8) {
            QN_LOG_NAT(QN_LOG_LEVEL_WARN, "Invalid ICMPv6 Inner UDP packets: innerL4Len=%u.\n", l4len);
            return Malformed();
        }
        if (flags & QN_FLOW_ACT_F_SNAT)
            PutPort(h, R->Key.SrcPort);
        if (flags & QN_FLOW_ACT_F_DNAT)
            PutPort(h + 2, R->Key.DstPort);
        // A zero UDP checksum means the sender gave none, so it stays zero.
        if (h[6] != 0 || h[7] != 0)
            QN_UdpV6SendCheck(nullptr, reinterpret_cast<QN_UDP_HEADER *>(h), l4len, src, dst, FALSE, TRUE);
        break;
    }
    case QN_IPPROTO_ICMPV6:
        if (l4len < 8) {
            QN_LOG_NAT(QN_LOG_LEVEL_WARN, "Invalid ICMPv6 Inner ICMPv6 packets: innerL4Len=%u.\n", l4len);
            return Malformed();
        }
        if (IsEcho6(h[0]))
            PutPort(h + 4, R->Key.SrcPort);
        // Redone for any quoted ICMPv6 message, echo or not, since the changed addresses are part
        // of its checksum.
        QN_IcmpV6SendCheck(nullptr, reinterpret_cast<QN_ICMP6_HEADER *>(h), l4len, src, dst);
        break;
    case QN_IPPROTO_TCP:
        if (l4len < 8) {
            QN_LOG_NAT(QN_LOG_LEVEL_WARN, "Invalid ICMPv6 Inner TCP packets: innerL4Len=%u.\n", l4len);
            return Malformed();
        }
        if (flags & QN_FLOW_ACT_F_SNAT)
            PutPort(h, R->Key.SrcPort);
        if (flags & QN_FLOW_ACT_F_DNAT)
            PutPort(h + 2, R->Key.DstPort);
        // The TCP checksum sits at bytes 16 and 17, so a quote without the full 20-byte header has
        // no field to update.
        if (l4len >= 20)
            QN_TcpV6SendCheck(nullptr, reinterpret_cast<QN_TCP_HEADER *>(h), l4len, src, dst, TRUE);
        break;
    default:
        break;
    }
    return 0;
}

int Handle(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, const QN_DP_KEY *Key, bool V6)
{
    View v{Pkt->EnvPacket.Data, Pkt->EnvPacket.DataLen};
    uint32_t l3 = Key->L3Offset, l4 = Key->L4Offset;
    uint32_t ipLen = V6 ? QN_IP6_HDR_LEN : QN_IP4_HDR_MIN_LEN;
    // The layer-4 offset may equal the data length, leaving no layer-4 bytes at all; that is why
    // later reads test their own range.
    if (!v.Has(l3, ipLen) || l4 < l3 + ipLen || l4 > v.Len)
        return Malformed();
    uint8_t *ip = v.Data + l3;
    // The key was parsed from this packet: another protocol means the headers moved under it. The
    // flow key's protocol is not the one to compare: for an ICMP error it is the quoted packet's.
    // Behind IPv6 extension headers only the parser's walk names the layer-4 protocol.
    uint8_t proto = V6 ? (l4 == l3 + QN_IP6_HDR_LEN ? ip[6] : Key->L4Proto) : ip[9];
    if (proto != Key->L4Proto)
        return Malformed();
    // The reverse key describes the answers: for A:1000 sent to S:80 as N:2000 it is S:80 to
    // N:2000. Its destination is therefore the new source for SNAT, and its source is the new
    // destination for DNAT.
    const QN_FLOW *R = QN_Flow2RevFlow(Flow);
    // An error raised by the local host gets no flow translation. If it leaves through a tunnel,
    // its outer source becomes the WAN's address; if that address cannot be found, the packet goes
    // on unchanged with a warning.
    if (QN_DpKeyIsIcmpErr(Key) && Key->InPortType == QN_NETIO_TYPE_LOCAL) {
        uint8_t t = Flow->Acts[0].OutputIdType;
        if (t == QN_CONF_DP_IF_TYPE_QNCONN_C2C || t == QN_CONF_DP_IF_TYPE_QNCONN_C2P) {
            QN_INET_ADDR a;
            memset(&a, 0, sizeof(a));
            if (!TunnelWanAddr(Flow, Key->FlowKey.VpnId, V6, &a)) {
                if (V6)
                    QN_LOG_NAT(QN_LOG_LEVEL_WARN, "Failed to obtain QNConn WAN Interface IPv6.\n");
                else
                    QN_LOG_NAT(QN_LOG_LEVEL_WARN, "Failed to obtain QNConn WAN Interface IPv4.\n");
            } else {
                memcpy(ip + (V6 ? 8 : 12), &a, V6 ? 16 : 4);
                Pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
            }
        }
        return 0;
    }
    uint8_t flags = Flow->Acts[0].Flags;
    bool icmp = (!V6 && proto == QN_IPPROTO_ICMP) || (V6 && proto == QN_IPPROTO_ICMPV6);
    bool err = false;
    uint32_t quoted = 0;
    if (icmp && v.Has(l4, 8) && (V6 ? IsErr6(v.Data[l4]) : IsErr4(v.Data[l4]))) {
        err = true;
        // The quoted header must follow the ICMP header directly.
        if (Key->InnerL3Offset != l4 + 8)
            return Malformed();
        if (V6) {
            uint32_t payload = (static_cast<uint32_t>(ip[4]) << 8) | ip[5];
            // With l3 14 and payload 1240, end is 1294; the quoted header starts at 14 + 40 + 8 =
            // 62, so 1232 bytes are quoted. The test before the subtraction keeps it from
            // wrapping.
            uint32_t end = payload + QN_IP6_HDR_LEN + l3;
            if (end < Key->InnerL3Offset)
                return Malformed();
            quoted = end - Key->InnerL3Offset;
        } else {
            uint32_t total = (static_cast<uint32_t>(ip[2]) << 8) | ip[3];
            uint32_t ih = (ip[0] & 0xfU) * 4U;
            if (total < ih + 8)
                return Malformed();
            // Total 56 with a 20-byte header leaves 28: a quoted header and eight bytes of its
            // layer 4.
            quoted = total - ih - 8;
        }
        // A length that claims more than the data holds is cut to what is there, not refused: 100
        // claimed with 60 left gives 60.
        if (quoted > v.Len - Key->InnerL3Offset)
            quoted = v.Len - Key->InnerL3Offset;
    }
    const uint32_t addrLen = V6 ? 16 : 4;
    if (flags & QN_FLOW_ACT_F_SNAT) {
        memcpy(ip + (V6 ? 8 : 12), V6 ? static_cast<const void *>(R->Key.Ip.V6.DstAddr) : &R->Key.Ip.V4.DstAddr,
               addrLen);
        if (!err)
            RewriteL4(v, l4, proto, V6, true, R->Key.DstPort);
        Pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    }
    if (flags & QN_FLOW_ACT_F_DNAT) {
        memcpy(ip + (V6 ? 24 : 16), V6 ? static_cast<const void *>(R->Key.Ip.V6.SrcAddr) : &R->Key.Ip.V4.SrcAddr,
               addrLen);
        if (!err)
            RewriteL4(v, l4, proto, V6, false, R->Key.SrcPort);
        Pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    }
    if (err && quoted != 0) {
        int ret = V6 ? IcmpErr6(v, R, Key, quoted) : IcmpErr4(v, R, Key, quoted);
        if (ret < 0) {
            QN_LOG_NAT(QN_LOG_LEVEL_WARN, "Error happened in ICMP Inner NAT Handle.\n");
            return ret;
        }
        // Set even when neither outer flag is, because the helper may have changed bytes that the
        // outer ICMP checksum covers.
        Pkt->PacketFlags |= QN_PKT_FLAG_NEEDSUM;
    }
    // Runs last so the gateway sees the translated headers. Its failure is logged but does not
    // stop the packet.
    if (!err && !V6 && QN_GetDpNatAlgFeature() && QN_PayLoadNatHandle(Pkt, Flow) < 0)
        QN_LOG_NAT(QN_LOG_LEVEL_WARN, "Error happened in NAT ALG Handle.\n");
    return 0;
}

} // namespace

int _QN_NatHandleIpv4(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, const QN_DP_KEY *Key)
{
    // The SIP proxy keeps the signalling's own addresses; only its SDP body is rewritten.
    if (Flow->Acts[0].Proxy == 1) {
        QN_LOG_NAT(QN_LOG_LEVEL_WARN, "sip signaling packets do not require snat.\n");
        return 0;
    }
    return Handle(Pkt, Flow, Key, false);
}

int _QN_NatHandleIpv6(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, const QN_DP_KEY *Key)
{
    return Handle(Pkt, Flow, Key, true);
}

int QN_NatHandle(QN_OPAQUE_PACKET *Pkt, QN_FLOW *Flow, const QN_DP_KEY *Key)
{
    // The key holds the EtherType in network order, hence htons. Any other type passes untouched.
    if (Flow->Key.EthType == htons(QN_ETH_TYPE_IPV4))
        return _QN_NatHandleIpv4(Pkt, Flow, Key);
    if (Flow->Key.EthType == htons(QN_ETH_TYPE_IPV6))
        return _QN_NatHandleIpv6(Pkt, Flow, Key);
    return 0;
}
