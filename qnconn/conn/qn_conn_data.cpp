// The tunnel data road: user packets into a connection, through its engine tunnel, encrypted,
// copied to the buddy and out on the link the label-switch table names; and back from the WAN:
// the header chain removed, duplicates dropped, decrypted, into the engine tunnel and on into
// the datapath. Also the duplicate filter of a connection pair.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <atomic>
#include <new>

#include "qnconn/base/qn_err.h"
#include "qnconn/base/qn_worker_input.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_data.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_sim_user_ka.h"
#include "qnconn/conn/qn_prot_v1.h"
#include "qnconn/conn/qn_conn_dup.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_ltt.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/netio_upcalls.h"
#include "qnconn/netio/qn_netio_query.h"
#include "qnconn/netio/pkt_hdr.h"
#include "qnconn/netio/qn_segment.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/qos/shaper_stats.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/checksum.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/toeplitz.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

// Where the connections hand their tunnels' packets to an engine.
std::atomic<QN_CONN_ENGINE_IN_FN> s_EngineIn{QN_EngineIn};

// Expands to three arguments, so a format string needs three conversions for each use.
#define DATA_ID_ARGS(Id) QN_CONN_ID_NETID(Id), QN_CONN_ID_LABEL(Id), QN_CONN_ID_VNI(Id)

void Drop(QN_OPAQUE_PACKET *Pkt)
{
    QN_OpaquePacketDestory(Pkt);
}

void Count(QN_CONN *Conn, QN_CONN_PKT_DROP Kind)
{
    // Relaxed order is enough for a plain counter, but Conn must still be held by the caller,
    // normally through its read section.
    Conn->PktDrop[Kind].fetch_add(1, std::memory_order_relaxed);
}

bool UpOrConnected(const QN_CONN *Conn)
{
    // The link step and the receive road also accept CONNECTED, while QN_ConnTx asks for UP on the
    // connection or its buddy before it takes user packets.
    const uint8_t s = QN_ConnStateOf(Conn);
    return s == QNCONN_STATE_UP || s == QNCONN_STATE_CONNECTED;
}

bool HasIpLayer(const QN_OPAQUE_PACKET *Pkt)
{
    // L2Len runs from L2Offset over the whole frame, and a layer-3 offset at its very end marks a
    // frame without IP. With L2Offset 100 and L2Len 60, an L3Offset of 160 means no IP layer, and
    // 114 means there is one. Code that moves one of the three values must keep the others in
    // step.
    return Pkt->EnvPacket.L3Offset != static_cast<uint16_t>(Pkt->EnvPacket.L2Offset + Pkt->L2Len);
}

// The link step: the label-switch table names the link toward the other end.
int _QN_ConnTxCont2(QN_CONN *Conn, QN_OPAQUE_PACKET *Pkt, uint32_t PktId, bool Dup)
{
    // The packet is used up on every path from here: dropped when no label or link is found,
    // otherwise handed to the link. A negative return reports a missing label or link; a failed
    // transmit is counted and still returns 0.
    uint32_t toPassive = 0, toActive = 0;
    if (QN_LswLinkInfoGet(Conn->Id, &toPassive, &toActive) != 0) {
        Count(Conn, QN_CONN_DROP_NO_LSW);
        Drop(Pkt);
        return QN_ERR_NOLABEL;
    }
    // Each end sends on the link that leads to the other one, so the passive end takes the link
    // toward the active end.
    const uint32_t linkId = Conn->Passive ? toActive : toPassive;
    QN_LINK *link = QN_LinkGet(static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id)), linkId);
    if (link == nullptr) {
        Count(Conn, QN_CONN_DROP_NO_LINK);
        Drop(Pkt);
        return QN_ERR_NOLINK;
    }
    const bool raw = QN_ConnModeOf(Conn) == QN_CONN_MODE_RAW;
    // A raw packet leaves without a header chain and keeps its output flag.
    if (!raw) {
        QN_ConnHdrConstruct(Conn, Pkt, PktId, linkId, Dup, 0);
        Pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_OUTPUT_L2);
    }
    const bool v6 = (link->Flags2.load() & QN_LINK_F2_IPV6) != 0;
    // The size is taken after the headers are pushed and before the transmit, because the packet
    // is not ours to read afterwards. A DataLen of 1000 counts as 1042 over IPv4, 1062 over IPv6
    // and 1014 in raw mode.
    const uint32_t size = raw ? Pkt->EnvPacket.DataLen + 14U : Pkt->EnvPacket.DataLen + 22U + (v6 ? 40U : 20U);
    const uint8_t wan = link->WanId;
    const int ret = QN_LinkXmitSkb(Pkt, link, Conn->Tos, 255, static_cast<uint8_t>(link->Mode));
    if (ret >= 0) {
        __atomic_fetch_add(&Conn->Stats.TxPackets, 1U, __ATOMIC_RELAXED);
        __atomic_fetch_add(&Conn->Stats.TxBytes, static_cast<uint64_t>(size), __ATOMIC_RELAXED);
        // The backup's copy passed no shaper: its WAN's tokens pay for it.
        if (QN_ConnIsDupConn_NL(Conn) && !QN_ConnIsMaster(Conn))
            QN_WanShapingBypassPacketToken(wan, static_cast<uint8_t>(QN_CONN_ID_VNI(Conn->Id)), 1, size);
    } else {
        Count(Conn, QN_CONN_DROP_TX_CONT_FAILED);
    }
    // Returns the reference QN_LinkGet took. It stands behind the last use of the link and is
    // reached whether or not the transmit worked.
    QN_LinkPut(link);
    return 0;
}

// The duplicate step: a pair sends the packet on both connections with one packet id.
void _QN_ConnEncryptCont_RCU(QN_CONN *Conn, QN_OPAQUE_PACKET *Pkt)
{
    uint32_t pktId = 0;
    const bool dup = QN_ConnIsDupConn_NL(Conn) && Conn->Dup != nullptr;
    if (dup) {
        // One id is drawn for both copies, since the receiver's window recognises the second copy
        // by its equal id. It is used up even when the buddy cannot send.
        pktId = QN_DupConnNextTxId(Conn->Dup);
        QN_CONN *buddy = QN_ConnGetBuddyConn_NL(Conn);
        if (buddy != nullptr && UpOrConnected(buddy)) {
            // The copy has to be made before Conn sends, because that step pushes headers onto Pkt
            // and gives it away. If no copy can be made, the packet still goes out on Conn alone.
            QN_OPAQUE_PACKET *copy = QN_OpaquePacketCopy(Pkt, QN_OPAQUE_PACKET_SRC_DUP_COPY);
            if (copy != nullptr) {
                QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "[dupsend]{%u.%u.%u}state=%d,pktid=%u, state=%d",
                       DATA_ID_ARGS(Conn->Id), QN_ConnStateOf(Conn), pktId, QN_ConnStateOf(buddy));
                const int r = _QN_ConnTxCont2(buddy, copy, pktId, true);
                if (r < 0)
                    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "_QN_ConnTxCont]{%u.%u.%u} failed,ret=%d",
                           DATA_ID_ARGS(buddy->Id), r);
            }
        }
    }
    // Only Conn's own copy is lost here when Conn is not ready; the buddy's may already be on its
    // way, so the pair survives one dead side.
    if (UpOrConnected(Conn)) {
        const int r = _QN_ConnTxCont2(Conn, Pkt, pktId, dup);
        if (r < 0)
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "[_QN_ConnTxCont]{%u.%u.%u} failed,ret=%d",
                   DATA_ID_ARGS(Conn->Id), r);
    } else {
        Count(Conn, QN_CONN_DROP_CONN_NOT_READY);
        Drop(Pkt);
    }
}

// The packet holds an IPv4 header of at least 20 bytes at its layer-3 offset.
bool IpHeaderHeld(const QN_OPAQUE_PACKET *Pkt)
{
    const QN_ENV_PACKET *e = &Pkt->EnvPacket;
    // Offsets count from Buf, while the held bytes start at Data. With a start of 64 and a DataLen
    // of 100, an L3Offset of 64 passes (84 <= 164) and one of 150 fails (170 > 164). The version
    // and the real header length are not looked at.
    const size_t start = static_cast<size_t>(e->Data - e->Buf);
    return e->L3Offset >= start && e->L3Offset + 20U <= start + e->DataLen;
}

// What a UDP datagram out of an engine tunnel is: a simulated-user keepalive of that tunnel (its
// addresses and ports, the control header copied to Ctrl), one that claims to be but cannot hold
// its control header, or user traffic.
enum class KaMatch { None, Keepalive, Short };

KaMatch SimUserKeepaliveOf(const QN_OPAQUE_PACKET *Pkt, const QN_ENG_LTT_CFG *Set, const QN_LTT_TUN_INFO &En,
                           uint8_t *Ctrl)
{
    const QN_ENV_PACKET *e = &Pkt->EnvPacket;
    const uint8_t *ip = e->Buf + e->L3Offset;
    // The low half of the first byte counts 4-byte words: 0x45 gives 5 * 4 = 20. The caller must
    // have run IpHeaderHeld first, because the fixed header bytes are read without a check here.
    const uint32_t ihl = (ip[0] & 0x0F) * 4U;
    const size_t end = static_cast<size_t>(e->Data - e->Buf) + e->DataLen;
    if (ip[9] != 17 || ihl < 20 || e->L3Offset + ihl + 8U > end)
        return KaMatch::None;
    uint32_t src, dst;
    memcpy(&src, ip + 12, 4);
    memcpy(&dst, ip + 16, 4);
    const uint8_t *udp = ip + ihl;
    const uint16_t sport = static_cast<uint16_t>((udp[0] << 8) | udp[1]);
    const uint16_t dport = static_cast<uint16_t>((udp[2] << 8) | udp[3]);
    // The datagram comes from the far end, so its source is compared with the tunnel's peer
    // address and DstPort, its destination with the local address and SrcPort. The addresses are
    // compared as they stand in the packet, the ports after conversion to host order.
    if (src != Set->PeerIp4 || dst != Set->LocalIp4 || sport != En.DstPort || dport != En.SrcPort)
        return KaMatch::None;
    // Tested after the address match, so a truncated keepalive is reported as Short and refused
    // instead of passing on as user traffic. Ctrl is filled in for Keepalive alone.
    if (e->L3Offset + ihl + 8U + QN_QNC_CTRL_HDR_LEN > end)
        return KaMatch::Short;
    memcpy(Ctrl, udp + 8, QN_QNC_CTRL_HDR_LEN);
    return KaMatch::Keepalive;
}

// The TCP header of a tunnel segment at the data start: 20 bytes at least, whole.
bool TcpHeaderOk(const QN_OPAQUE_PACKET *Pkt)
{
    const QN_ENV_PACKET *e = &Pkt->EnvPacket;
    if (e->DataLen < 20)
        return false;
    // The high half of byte 12 is the header length in 4-byte words: 0x50 gives 20, 0xF0 gives 60
    // and then needs 60 bytes of data, and 0x40 gives 16 and is refused.
    const uint32_t doff = (e->Data[12] >> 4) * 4U;
    return doff >= 20 && doff <= e->DataLen;
}

// What a datagram of the connection's peer counted on arrival, which RefusedDrop takes back.
uint64_t ArrivalBytes(const QN_OPAQUE_PACKET *Pkt)
{
    // Built from the original layer-3 size and not from DataLen, which shrinks as headers are
    // pulled. Adding and taking back therefore use the same number: an original size of 1086 gives
    // 1100 both times.
    return static_cast<uint64_t>(Pkt->OrigPktL3Size) + 14U;
}

// A datagram counted as received on arrival that a check behind refuses: taken back from its
// connection and its link, and dropped.
void RefusedDrop(QN_CONN *Conn, QN_OPAQUE_PACKET *Pkt)
{
    QN_CONN_ARRIVAL a;
    // The link is taken from the arrival record, and just when that record belongs to this
    // connection. Otherwise it is 0, and QN_ConnRefusedOnArrival corrects the connection without
    // touching a link.
    const uint32_t link = QN_ConnArrivalGet(Pkt, &a) && a.ConnId == Conn->Id ? a.LinkId : 0;
    QN_ConnRefusedOnArrival(Conn, link, ArrivalBytes(Pkt));
    Drop(Pkt);
}

// Re-encapsulation after decryption: the segment goes back into the engine on its tunnel.
void _QN_ConnDecryptCont_RCU(QN_CONN *Conn, QN_CONN *Master, QN_OPAQUE_PACKET *Pkt)
{
    // The tunnels belong to the master, whichever connection of the pair brought the packet. Conn
    // stays the one whose counters, link and shaper are charged.
    QN_ENG_LTT_CFG *ltt = Master->LttSet;
    // With ESP the engine opens each record it carries; the tunnel segment itself is plain TCP.
    if (ltt == nullptr || !TcpHeaderOk(Pkt)) {
        QN_CONN_STAT_INC(rx_engine_inval_tcphdr_drop);
        RefusedDrop(Conn, Pkt);
        return;
    }
    uint8_t *tcp = Pkt->EnvPacket.Data;
    // A half without tunnels, or an index the UDP half does not have, has no entry to give.
    const bool udp = (tcp[0 + 1] & 0x40) != 0; // source port, low byte
    // Seven bits of the hash pick the tunnel. With hash 77 and 8 TCP tunnels the index is 77 % 8 =
    // 5, and for the UDP half the entry is 8 + 5 = 13, which needs more than 5 UDP tunnels. The
    // zero test below comes first, so the modulo never divides by 0.
    const uint32_t h = QN_OpaquePacketHashIdx(Pkt) & 0x7FU;
    if (ltt->TcpTunNum == 0 || (udp && h % ltt->TcpTunNum >= ltt->UdpTunNum)) {
        QN_CONN_STAT_INC(rx_conn_no_ltt_drop);
        RefusedDrop(Conn, Pkt);
        return;
    }
    const uint32_t idx = h % ltt->TcpTunNum;
    const QN_LTT_TUN_INFO &te = ltt->Entry[idx];
    // For the UDP half the two entries differ: the engine is taken from the TCP entry at the
    // index, the Tid from the UDP entry.
    const QN_LTT_TUN_INFO &ue = udp ? ltt->Entry[ltt->TcpTunNum + idx] : te;
    if (te.EngineId == 255) {
        Count(Conn, QN_CONN_DROP_NO_ENGINE_OR_WAN);
        RefusedDrop(Conn, Pkt);
        return;
    }
    tcp[18] = tcp[19] = 0; // urgent pointer
    Pkt->Tid = ue.LttTid;
    const bool v6 = QN_ConnLttIsIpv6(ltt);
    const uint8_t engine = te.EngineId;
    const uint8_t proto = 6;
    QN_OPAQUE_PACKET *out = v6 ? QN_EncapIpv6Hdr(Pkt, reinterpret_cast<const QN_IN6_ADDR *>(ltt->PeerIp6),
                                                 reinterpret_cast<const QN_IN6_ADDR *>(ltt->LocalIp6), proto, 0, 64, 0)
                               : QN_EncapIpv4Hdr(Pkt, ltt->PeerIp4, ltt->LocalIp4, proto, 0, 64, 0);
    if (out == nullptr) {
        Count(Conn, QN_CONN_DROP_ENGINE_RX_FAILED);
        RefusedDrop(Conn, Pkt);
        return;
    }
    // The new IP header sits directly in front of the TCP header, so layer 4 begins 40 or 20 bytes
    // behind layer 3.
    Pkt->EnvPacket.L4Offset = static_cast<uint16_t>(Pkt->EnvPacket.L3Offset + (v6 ? 40 : 20));
    Pkt->CtxId = Master->VpnId;
    // Read before the hand-over, since the packet belongs to the engine once it is called. For the
    // same reason a refusal there is counted without another drop.
    const uint32_t bytes = Pkt->OrigPktL3Size + 14U;
    if (s_EngineIn.load(std::memory_order_relaxed)(Pkt, engine) != 0)
        Count(Conn, QN_CONN_DROP_ENGINE_RX_FAILED);
    else // what the tunnel brings counts in its WAN's shaper at the connection's priority
        QN_ShaperPriIncInStats(Conn->ShaperId, static_cast<uint8_t>(QN_CONN_ID_VNI(Conn->Id)), bytes);
}

// The bytes an inner packet may have so that its tunnel datagram fits the path: the
// connection's MTU (the room behind the header chain) less the packet-id header, the engine
// tunnel's TCP header and what encryption may add: the ESP header and IV in front, padding and
// the ICV behind.
uint32_t InnerMtu(const QN_CONN *Conn)
{
    uint32_t m = Conn->QNConnMtu.load(std::memory_order_relaxed);
    // No MTU is known yet, so one is assumed: a 1500-byte path less the IPv4, UDP and tunnel
    // headers.
    if (m == 0)
        m = 1500 - 20 - 8 - QN_QNC_HDR_LEN;
    const QN_CONN_CRYPTO *c = Conn->Crypto;
    const uint32_t over = 4 + 20 + (c != nullptr ? static_cast<uint32_t>(c->TrailerBound) + c->EspHdrLen : 0);
    // With an MTU of 1460 and no crypto context the overhead is 24 and the result 1436. An MTU of
    // 590 is not above 24 + 576 = 600, so the floor of 576 is returned. Comparing before
    // subtracting keeps the unsigned difference from wrapping.
    return m > over + 576 ? m - over : 576;
}

// The bytes an inner packet may have on its road: the connection's inner MTU, and no more than
// the engine tunnel it takes can carry in one record (the tunnel's TCP segment less its cut and
// record header, as the engine reports it): a larger packet the engine would refuse whole.
uint32_t RoadMtu(const QN_CONN *Conn, const QN_OPAQUE_PACKET *Pkt, uint16_t LttIndex)
{
    const uint32_t inner = InnerMtu(Conn);
    if (QN_ConnModeOf(Conn) == QN_CONN_MODE_RAW || Conn->LttSet == nullptr)
        return inner;
    const QN_ENG_LTT_CFG *ltt = Conn->LttSet;
    const bool tcp = (Pkt->PacketFlags & QN_PKT_FLAG_ACC) != 0;
    // An index outside its half has no entry to read. The connection's own limit is returned, and
    // QN_ConnTx refuses the index later with its own counter.
    if (LttIndex >= (tcp ? ltt->TcpTunNum : ltt->UdpTunNum))
        return inner;
    const QN_LTT_TUN_INFO &e = ltt->Entry[tcp ? LttIndex : ltt->TcpTunNum + LttIndex];
    // Loaded atomically because the value can change while packets are sent. Zero means nothing is
    // reported yet, and the configured MTU of the tunnel set stands in.
    uint32_t m = __atomic_load_n(&e.EffectiveMtu, __ATOMIC_RELAXED);
    if (m == 0)
        m = ltt->Mtu;
    // The tunnel's value counts when it is at least 576 and below the connection's. With an inner
    // limit of 1436, a report of 1400 gives 1400, while 500 or 1500 leaves 1436.
    return m != 0 && m >= 576 && m < inner ? m : inner;
}

bool IsTcpAtData(const QN_OPAQUE_PACKET *Pkt)
{
    const QN_ENV_PACKET *e = &Pkt->EnvPacket;
    // Forty bytes cover the smallest IPv4 and TCP headers together, or an IPv6 header. The IP
    // header must also start the data, because the bytes below are read from there.
    if (e->DataLen < 40 || e->L3Offset != static_cast<size_t>(e->Data - e->Buf))
        return false;
    const uint8_t v = e->Data[0] >> 4;
    // For IPv6 the TCP header must follow directly. A packet with extension headers answers false,
    // so QN_ConnTx does not cut it into segments.
    return (v == 4 && e->Data[9] == 6) || (v == 6 && e->Data[6] == 6);
}

} // namespace

// ---- duplicate filter ----

QN_DUP_CONN_INFO *QN_DupConnInfoCreate(void)
{
    QN_DUP_CONN_INFO *d = new (std::nothrow) QN_DUP_CONN_INFO();
    if (d == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Failed to create Duplicate Connection Info.");
        return nullptr;
    }
    QN_SpinlockInit(&d->Lock);
    // 0xFF is also a valid epoch, so this fill cannot mark a slot as empty. The cleared Seen bits
    // do that, and QN_DupConnWindowCheck tests them first.
    memset(d->Window, 0xFF, sizeof(d->Window));
    memset(d->Seen, 0, sizeof(d->Seen));
    return d;
}

void QN_DupConnWindowReset(QN_DUP_CONN_INFO *Info)
{
    if (Info == nullptr)
        return;
    QN_SpinLock(&Info->Lock);
    // Clearing the bits is enough: an unseen slot counts as fresh whatever epoch Window still
    // holds. The sender's id counter is left alone.
    memset(Info->Seen, 0, sizeof(Info->Seen));
    QN_SpinUnlock(&Info->Lock);
}

void QN_DupConnInfoDelete(QN_DUP_CONN_INFO *Info)
{
    if (Info == nullptr)
        return;
    // The lock and the memory go at once, with no waiting for readers, so the caller must make
    // sure nobody can still reach Info. Null is accepted.
    QN_SpinlockDestroy(&Info->Lock);
    delete Info;
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "DupConn: Delete Conn Info succeed");
}

uint32_t QN_DupConnNextTxId(QN_DUP_CONN_INFO *Info)
{
    // The low 24 bits count and the top byte stays as it is. From 0x05FFFFFF the caller gets
    // 0xFFFFFF and 0x05000000 is stored, so ids wrap to 0. A failed exchange reloads v, and the
    // value before the step is returned.
    uint32_t v = Info->TxPktId.load(std::memory_order_relaxed);
    // One atomic step: concurrent senders never share an id.
    while (
        !Info->TxPktId.compare_exchange_weak(v, (v & 0xFF000000U) | ((v + 1) & 0xFFFFFFU), std::memory_order_relaxed)) {
    }
    return v & 0xFFFFFFU;
}

bool QN_DupConnWindowCheck(QN_DUP_CONN_INFO *Info, uint32_t PktId)
{
    // An id splits into a slot (low 16 bits) and an epoch (next 8). Id 0x020005 uses slot 5, epoch
    // 2, bit 0x20 of byte 0. Its second copy finds the bit set and the same epoch and is a
    // duplicate, while 0x030005 has another epoch and is fresh. A slot remembers just its latest
    // epoch.
    const uint32_t slot = PktId & 0xFFFFU;
    const uint8_t epoch = static_cast<uint8_t>((PktId >> 16) & 0xFFU);
    const uint8_t bit = static_cast<uint8_t>(1U << (slot & 7U));
    // Test and mark form one step under the lock. The two copies can arrive on different threads
    // at the same time, and without it both could be found fresh.
    QN_SpinLock(&Info->Lock);
    const bool fresh = (Info->Seen[slot >> 3] & bit) == 0 || Info->Window[slot] != epoch;
    if (fresh) {
        Info->Window[slot] = epoch;
        Info->Seen[slot >> 3] |= bit;
    }
    QN_SpinUnlock(&Info->Lock);
    return fresh;
}

int QN_DupConnPktRcv(QN_DUP_CONN_INFO *Info, QN_OPAQUE_PACKET *Pkt, uint32_t ConnId, uint32_t PktId, uint8_t WanId,
                     uint8_t Priority)
{
    if (!QN_DupConnWindowCheck(Info, PktId)) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "dup drop:lttpktid=%x, high8bits=%d", PktId,
               (PktId >> 16) & 0xFF);
        // The size is kept because the shaper is still charged after the packet is gone.
        const uint32_t size = Pkt->OrigPktL3Size;
        QN_ConnStatsInc(ConnId, QN_CONN_STATS_DUP_LATER_DROP, size);
        Drop(Pkt);
        // The copy crossed its WAN all the same.
        QN_ShaperPriIncInStats(QN_WanGetShaperId(WanId), Priority, size + 14U);
        return 0;
    }
    // The first copy goes on, whichever connection brought it. Either way the packet is used up
    // here and the result is 0.
    QN_ConnRxDupUniqueCont(Pkt, ConnId);
    return 0;
}

// ---- header chain ----

void QN_ProtQncHdrConstruct_V2(QN_CONN *Conn, QN_OPAQUE_PACKET *Pkt, uint32_t PktId, uint32_t LinkId, bool Dup)
{
    // The chain is built from the inside out, as each push lands in front of the last. The payload
    // kind therefore goes into the innermost header, and the outer header names whatever follows
    // it.
    uint8_t payload = QN_QNC_NH_PAYLOAD;
    if (QN_ConnCryptoIsEsp(Conn->Crypto))
        payload = QN_QNC_NH_PAYLOAD_ESP;
    else if (QN_ConnCryptoIsOldCapsulate(Conn->Crypto))
        payload = QN_QNC_NH_PAYLOAD_ENCRYPTED;
    uint8_t nh = payload;
    uint16_t len = 0;
    if (Dup) {
        // Four bytes: the payload kind, then the id with its high byte first. Id 0x020005 is
        // written as 02 00 05. The main header then announces a packet-id header of length 4 and
        // no longer the payload itself.
        uint8_t *id = QN_PlatformOpaquePacketPush(&Pkt->EnvPacket, 4);
        id[0] = payload;
        id[1] = static_cast<uint8_t>(PktId >> 16);
        id[2] = static_cast<uint8_t>(PktId >> 8);
        id[3] = static_cast<uint8_t>(PktId);
        Pkt->L2Len = static_cast<uint16_t>(Pkt->L2Len + 4);
        nh = QN_QNC_NH_PKT_ID;
        len = 4;
    }
    uint8_t *hdr = QN_PlatformOpaquePacketPush(&Pkt->EnvPacket, QN_QNC_HDR_LEN);
    QN_ProtQncHdrGenerate_V2(hdr, LinkId, Conn->Passive ? 1 : 0, nh,
                             static_cast<uint8_t>(QN_OpaquePacketHashIdx(Pkt) & 0x7FU), Conn->Id, len);
    // L2Len must grow with each push, or the test in HasIpLayer and the later length sums no
    // longer fit the frame.
    Pkt->L2Len = static_cast<uint16_t>(Pkt->L2Len + QN_QNC_HDR_LEN);
}

void QN_ConnHdrConstruct(QN_CONN *Conn, QN_OPAQUE_PACKET *Pkt, uint32_t PktId, uint32_t LinkId, bool Dup,
                         uint32_t V1Arg)
{
    // The link id and the Dup mark are used by version 2 alone, V1Arg by version 1 alone.
    if (Conn->ProtoVersion == 2)
        QN_ProtQncHdrConstruct_V2(Conn, Pkt, PktId, LinkId, Dup);
    else if (Conn->ProtoVersion == 1)
        QN_ConnHdrConstruct_V1(Conn, Pkt, PktId, V1Arg);
    else
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Current ver %d Error.", Conn->ProtoVersion);
}

// ---- transmit ----

void QN_ConnEngineInSet(QN_CONN_ENGINE_IN_FN Fn)
{
    // Null puts the default engine entry back, so the stored pointer can be called without a test.
    // Raw connections call QN_EngineIn directly and do not pass through this hook.
    s_EngineIn.store(Fn != nullptr ? Fn : QN_EngineIn, std::memory_order_relaxed);
}

int QN_ConnTx(QN_OPAQUE_PACKET *Packet, uint32_t ConnId, uint16_t LttIndex, uint8_t EngineId)
{
    // Locked by hand and not by a guard, because the read section must end before the packet is
    // segmented, fragmented, answered by ICMP or given to the engine. After each unlock c may be
    // gone and must not be used.
    QN_RcuReadLock();
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    if (c == nullptr) {
        QN_RcuReadUnlock();
        QN_CONN_STAT_INC(tx_conn_no_conn_drop);
        Drop(Packet);
        return -1;
    }
    QN_ConnOutputCheck_RCU(c);
    QN_CONN *buddy = QN_ConnGetBuddyConn_NL(c);
    // One side of a pair being UP is enough, as the copy on that side can still carry the packet.
    if (QN_ConnStateOf(c) != QNCONN_STATE_UP && (buddy == nullptr || QN_ConnStateOf(buddy) != QNCONN_STATE_UP)) {
        Count(c, QN_CONN_DROP_CONN_NOT_READY);
        QN_RcuReadUnlock();
        Drop(Packet);
        return -1;
    }
    // A TCP packet larger than the tunnel carries (a GSO packet among them) is cut into
    // segments before the engine and encryption see it; each segment takes the road alone.
    const uint32_t mtu = RoadMtu(c, Packet, LttIndex);
    if (QN_ConnModeOf(c) != QN_CONN_MODE_RAW && HasIpLayer(Packet) && Packet->EnvPacket.DataLen > mtu &&
        IsTcpAtData(Packet)) {
        QN_RcuReadUnlock();
        QN_OPAQUE_PACKET *segs[QN_SEGMENT_MAX];
        uint32_t n = 0;
        // A result of 0 means no payload fits beside the headers, which is treated like a failed
        // cut.
        const uint16_t mss = QN_NetIoTcpMssFor(Packet, mtu);
        const int sr = mss == 0 ? -EINVAL : QN_NetIoTcpSegment(Packet, mss, segs, QN_SEGMENT_MAX, &n);
        // The segments are packets of their own, so the original goes whether or not the cut
        // worked.
        Drop(Packet);
        if (sr != 0) {
            QN_CONN_STAT_INC(tx_conn_segment_drop);
            return -1;
        }
        int ret = 0;
        for (uint32_t i = 0; i < n; i++) {
            // Each segment runs through this function from the start and looks the connection up
            // again by its id, since the read section has ended. One failure does not stop the
            // rest, and the last error is returned.
            const int r = QN_ConnTx(segs[i], ConnId, LttIndex, EngineId);
            if (r != 0)
                ret = r;
        }
        return ret;
    }
    // A packet from a socket of this host may carry only the pseudo-header sum, left for the
    // card to complete; inside the tunnel no card does, so the sums are completed here.
    if ((Packet->PacketFlags & QN_PKT_FLAG_NEEDSUM) != 0 && HasIpLayer(Packet)) {
        // This has to come before the fragmentation below: a transport checksum covers the whole
        // datagram and cannot be completed from one fragment. Clearing the flag keeps the work
        // from being done twice.
        QN_TxCsumCalc(Packet);
        Packet->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_NEEDSUM);
    }
    // Any other packet too large for the tunnel is fragmented; one that must not be (IPv4 with
    // don't-fragment, or IPv6) is answered with the MTU by ICMP instead.
    if (QN_ConnModeOf(c) != QN_CONN_MODE_RAW && HasIpLayer(Packet) && Packet->EnvPacket.DataLen > mtu &&
        Packet->EnvPacket.L3Offset == static_cast<size_t>(Packet->EnvPacket.Data - Packet->EnvPacket.Buf)) {
        // Copied while c is still protected, because the ICMP answers are sent after the unlock.
        const uint32_t vpn = c->VpnId;
        QN_RcuReadUnlock();
        QN_OPAQUE_PACKET *frags[QN_SEGMENT_MAX];
        uint32_t n = 0;
        if ((Packet->EnvPacket.Data[0] >> 4) != 4) {
            // Only the host's own datagram may be fragmented here, as the host itself would.
            if (!(Packet->PacketFlags & QN_PKT_FLAG_FROM_LOCAL) ||
                QN_NetIoIpv6Fragment(Packet, mtu, frags, QN_SEGMENT_MAX, &n) != 0) {
                QN_CONN_STAT_INC(tx_conn_too_big_drop);
                // Type 2, code 0 is the ICMPv6 Packet Too Big message. Its mtu tells the sender
                // which size fits this tunnel.
                QN_NetIoIcmp6Send(Packet, vpn, 2, 0, mtu);
                return -1;
            }
        } else if ((Packet->EnvPacket.Data[6] & 0x40) != 0 ||
                   QN_NetIoIpv4Fragment(Packet, mtu, frags, QN_SEGMENT_MAX, &n) != 0) {
            QN_CONN_STAT_INC(tx_conn_too_big_drop);
            // Type 3, code 4 is the IPv4 message that fragmentation is needed but forbidden, with
            // the usable size in mtu.
            QN_NetIoIcmpSend(Packet, vpn, 3, 4, mtu);
            return -1;
        }
        // The original is kept until the cut has worked, because the ICMP answers above are made
        // from it.
        Drop(Packet);
        int ret = 0;
        for (uint32_t i = 0; i < n; i++) {
            const int r = QN_ConnTx(frags[i], ConnId, LttIndex, EngineId);
            if (r != 0)
                ret = r;
        }
        return ret;
    }
    if (HasIpLayer(Packet) && (Packet->PacketFlags & QN_PKT_FLAG_IPV6) != 0 && !c->V6Cap.load()) {
        QN_RcuReadUnlock();
        QN_CONN_STAT_INC(tx_conn_not_support_v6flow_drop);
        Drop(Packet);
        return -1;
    }
    // 255 stands for a connection without a shaper, and the receive road tests for the same value.
    if (c->ShaperId == 255) {
        QN_RcuReadUnlock();
        QN_CONN_STAT_INC(no_shaper_drop);
        Drop(Packet);
        return -1;
    }
    Packet->ShaperId = c->ShaperId;
    // User traffic is counted here and not at the top, so a packet that was cut counts through its
    // segments or fragments and not a second time as a whole.
    __atomic_fetch_add(&c->Stats.UserTxPackets, 1U, __ATOMIC_RELAXED);
    __atomic_fetch_add(&c->Stats.UserTxBytes, static_cast<uint64_t>(Packet->EnvPacket.DataLen) + 14U, __ATOMIC_RELAXED);
    // The receive road sets this mark on what the link brings, so a packet going out must not
    // carry it.
    Packet->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_W2L);
    Packet->Priority = static_cast<uint8_t>(QN_CONN_ID_VNI(ConnId));
    Packet->CtxId = c->VpnId;
    if (QN_ConnModeOf(c) == QN_CONN_MODE_RAW) {
        Packet->Tid = 0;
        // The shift pushes the net id out of the 32 bits. ConnId 0x01000203 becomes 0x00020380,
        // and QN_ConnTxCont rebuilds the id from 0x000203 and the host's own net id.
        Packet->IfIndex = (ConnId << 8) | 0x80U;
        QN_RcuReadUnlock();
        const int r = QN_EngineIn(Packet, EngineId);
        if (r != 0) {
            QN_RcuReadLock();
            // The connection may have been deleted since the unlock, so it is looked up again and
            // the failure goes uncounted when it is gone.
            if (QN_CONN *again = QN_ConnLookupById_RCU(ConnId))
                Count(again, QN_CONN_DROP_TX_HOOK_FAILED);
            QN_RcuReadUnlock();
        }
        return r;
    }
    QN_ENG_LTT_CFG *ltt = c->LttSet;
    if (ltt == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "{%u:%u:%u} Engine Ltt not existed", DATA_ID_ARGS(ConnId));
        QN_RcuReadUnlock();
        QN_CONN_STAT_INC(tx_conn_no_ltt_drop);
        Drop(Packet);
        return -1;
    }
    const bool tcp = (Packet->PacketFlags & QN_PKT_FLAG_ACC) != 0;
    const uint32_t half = tcp ? ltt->TcpTunNum : ltt->UdpTunNum;
    if (!tcp)
        __atomic_fetch_add(&c->Stats.NonTcpTxPackets, 1U, __ATOMIC_RELAXED);
    // This check keeps the entry index below in range. It also refuses everything when the half
    // has no tunnels.
    if (LttIndex >= half) {
        if (tcp)
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Conn{%u:%u:%u}: invalid tcp ltt index %u (max %u)",
                   DATA_ID_ARGS(ConnId), LttIndex, half);
        else
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Conn{%u:%u:%u}: invalid udp ltt index %u (max %u)",
                   DATA_ID_ARGS(ConnId), LttIndex, half);
        QN_RcuReadUnlock();
        QN_CONN_STAT_INC(tx_conn_invalid_ltt_index_drop);
        Drop(Packet);
        return -1;
    }
    // The TCP entries come first and the UDP entries follow. With 4 TCP tunnels, UDP index 1 is
    // entry 5. The counters use the same index.
    const uint32_t at = tcp ? LttIndex : ltt->TcpTunNum + LttIndex;
    const QN_LTT_TUN_INFO &e = ltt->Entry[at];
    QN_CONN_LTT_COUNTERS &ct = QN_ConnLttCounters(ltt)[at];
    ct.TxPackets++;
    ct.TxBytes += Packet->EnvPacket.DataLen;
    // In tunnel mode the entry decides the engine, and the EngineId argument is used by raw
    // connections alone. The value is copied because e points into the tunnel set, which may go
    // after the unlock.
    const uint8_t engine = e.EngineId;
    Packet->EngineId = engine;
    Packet->Tid = e.LttTid;
    Packet->PacketFlags |= QN_PKT_FLAG_LTTV3;
    // Decided while c is protected. Adding the header touches just the packet and can wait until
    // after the unlock.
    const bool l2Only = !HasIpLayer(Packet) && c->L2OnlyEncapIpHdr;
    QN_RcuReadUnlock();
    if (l2Only)
        _QN_L2OnlyPacketAddIpHdr(Packet);
    const int r = s_EngineIn.load(std::memory_order_relaxed)(Packet, engine);
    if (r != 0) {
        QN_RcuReadGuard rg;
        if (QN_CONN *again = QN_ConnLookupById_RCU(ConnId))
            Count(again, QN_CONN_DROP_TX_HOOK_FAILED);
    }
    return r;
}

int QN_RawConnTx(QN_OPAQUE_PACKET *Packet, uint32_t ConnId, uint16_t LttIndex, uint8_t EngineId)
{
    // The connection's mode, not the function called, selects the raw branch inside QN_ConnTx.
    return QN_ConnTx(Packet, ConnId, LttIndex, EngineId);
}

void _QN_L2OnlyPacketAddIpHdr(QN_OPAQUE_PACKET *Pkt)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    // Head room is secured before any offset changes, so a failure leaves the packet as it was.
    if (QN_PlatformOpaquePacketHeadRoomCheckAndExpand(e, 34) != 0)
        return;
    const uint16_t oldL2 = e->L2Offset;
    // The new header is placed in front of the frame, which becomes its payload. With L2Offset 100
    // both L3Offset and L2Offset become 80 and L4Offset becomes 100. HasIpLayer then answers true.
    e->L3Offset = static_cast<uint16_t>(oldL2 - 20);
    e->L2Offset = e->L3Offset;
    e->L4Offset = oldL2;
    uint8_t *ip = QN_PlatformOpaquePacketPush(e, 20);
    Pkt->L2Len = static_cast<uint16_t>(Pkt->L2Len + 20);
    memset(ip, 0, 20);
    ip[0] = 0x45;
    // L2Len already includes the 20 new bytes, so it is the IPv4 total length: a 60-byte frame
    // gives 80.
    ip[2] = static_cast<uint8_t>(Pkt->L2Len >> 8);
    ip[3] = static_cast<uint8_t>(Pkt->L2Len);
    ip[8] = 255;
    // Protocol 254 together with equal source and destination is the mark by which QN_ConnRxCont
    // recognises and removes this header. Both ends must agree on it.
    ip[9] = 254;
    const uint32_t one = htonl(0x01010101U);
    memcpy(ip + 12, &one, 4);
    memcpy(ip + 16, &one, 4);
    // The IPv4 header checksum, summed while its own field is still zero. For a total length of 80
    // the words add up to 0x14952, the carry folds in to give 0x4953, and the complement 0xB6AC is
    // stored.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += static_cast<uint32_t>((ip[i] << 8) | ip[i + 1]);
    while ((sum >> 16) != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t ck = static_cast<uint16_t>(~sum);
    ip[10] = static_cast<uint8_t>(ck >> 8);
    ip[11] = static_cast<uint8_t>(ck);
}

void _QN_L2OnlyPacketRemoveIpHdr(QN_OPAQUE_PACKET *Pkt)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    QN_PlatformOpaquePacketPull(e, 20);
    // The clamp keeps a length below 20 from wrapping around.
    Pkt->L2Len = Pkt->L2Len > 20 ? static_cast<uint16_t>(Pkt->L2Len - 20) : 0;
    e->L2Offset = static_cast<uint16_t>(e->L3Offset + 20);
    // Uses the L2Offset and L2Len just updated, so the order matters. From L3Offset 80 and L2Len
    // 80 come L2Len 60, L2Offset 100 and L3Offset 160, the position that makes HasIpLayer answer
    // false again.
    e->L3Offset = static_cast<uint16_t>(e->L2Offset + Pkt->L2Len);
}

void _QN_ConnLttSegmentSum(uint8_t *Ip, uint16_t IpLen, uint32_t Len, bool V6)
{
    // Without room for a whole TCP header the segment is left untouched.
    if (Len < IpLen + 20U)
        return;
    uint32_t tcpLen = Len - IpLen;
    if (!V6) {
        // The IPv4 total length bounds the segment when the buffer holds more.
        const uint32_t total = (static_cast<uint32_t>(Ip[2]) << 8) | Ip[3];
        // With 1060 bytes held, a 20-byte header and a total length of 1040, the sum covers 1020
        // bytes and not 1040. A total length too small for a TCP header, or not below Len, is
        // ignored.
        if (total >= IpLen + 20U && total < Len)
            tcpLen = total - IpLen;
    }
    auto *tcp = reinterpret_cast<QN_TCP_HEADER *>(Ip + IpLen);
    if (V6) {
        QN_IN6_ADDR src, dst;
        // TCP checksums cover both IP addresses, so this must run while the IP header is still in
        // front. They are copied out because the packet bytes need not be aligned.
        memcpy(&src, Ip + 8, 16);
        memcpy(&dst, Ip + 24, 16);
        QN_TcpV6SendCheck(nullptr, tcp, tcpLen, &src, &dst, TRUE);
    } else {
        QN_BE32 src, dst;
        memcpy(&src, Ip + 12, 4);
        memcpy(&dst, Ip + 16, 4);
        QN_TcpV4SendCheck(nullptr, tcp, tcpLen, src, dst, TRUE);
    }
}

// The policy of a tunnel segment that starts with a version 2 record: its header carries the
// policy id 4 bytes in, so what the link really sends counts for it.
void _QN_ConnUpdatePolicyIdFromLttHdr(QN_OPAQUE_PACKET *Pkt, uint16_t IpLen)
{
    const QN_ENV_PACKET *e = &Pkt->EnvPacket;
    if (e->DataLen < IpLen + 20U)
        return;
    const uint8_t *ip = e->Data;
    // The protocol number is at byte 6 of an IPv6 header and at byte 9 of an IPv4 one.
    const uint8_t proto = (ip[0] >> 4) == 6 ? ip[6] : ip[9];
    const uint32_t doff = (ip[IpLen + 12] >> 4) * 4U;
    // Eight bytes of payload must be present, since the policy id occupies bytes 4 to 7 of the
    // record. A bare acknowledgement stops here and keeps the PolicyId it had.
    if (proto != 6 || doff < 20 || IpLen + doff + 8U > e->DataLen)
        return;
    const uint8_t *rec = ip + IpLen + doff;
    if ((rec[0] >> 4) != 2)
        return;
    // Read with the high byte first: bytes 00 00 01 02 give policy 258.
    Pkt->PolicyId = (static_cast<uint32_t>(rec[4]) << 24) | (static_cast<uint32_t>(rec[5]) << 16) |
                    (static_cast<uint32_t>(rec[6]) << 8) | rec[7];
}

int QN_ConnTxCont(QN_OPAQUE_PACKET *Packet, uint32_t IfIndex)
{
    // A packet that has no hash yet gets its tunnel index as one, so the packets of one tunnel
    // share it.
    if (QN_OpaquePacketHashIdxFlag(Packet) == 0)
        QN_OpaquePacketSetHashIdx(Packet, static_cast<uint8_t>(IfIndex & 0x1FU));
    // Undoes the packing of the interface index. With net id 1, IfIndex 0x00020345 names
    // connection 0x01000203; in its low byte 0x45, bit 0x40 means the UDP half and the low five
    // bits give tunnel 5.
    const uint32_t connId = (static_cast<uint32_t>(QN_ConnNetIdGet()) << 24) | (IfIndex >> 8);
    QN_RcuReadGuard rg;
    QN_CONN *c = QN_ConnLookupById_RCU(connId);
    if (c == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "conn{%u.%u.%u} not found", DATA_ID_ARGS(connId));
        QN_CONN_STAT_INC(tx_conn_no_conn_drop);
        Drop(Packet);
        return 0;
    }
    Packet->CtxId = c->VpnId;
    if (QN_ConnModeOf(c) == QN_CONN_MODE_RAW) {
        if (!UpOrConnected(c)) {
            Count(c, QN_CONN_DROP_CONN_NOT_READY);
            Drop(Packet);
            return 0;
        }
        // Raw packets take neither encryption nor the copy to a buddy, so the packet id is 0.
        const int r = _QN_ConnTxCont2(c, Packet, 0, false);
        if (r < 0)
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "[_QN_ConnTxCont]{%u.%u.%u} failed,ret=%d",
                   DATA_ID_ARGS(connId), r);
        return 0;
    }
    QN_ENG_LTT_CFG *ltt = c->LttSet;
    const bool udp = (IfIndex & 0x40U) != 0;
    const uint32_t idx = IfIndex & 0x1FU;
    const bool known = ltt != nullptr && (udp ? idx < ltt->UdpTunNum : idx < ltt->TcpTunNum);
    // A tunnel being created sends its own handshake: only an idle one has nothing to send.
    if (!known || QN_ConnLttEntryIdle(&ltt->Entry[udp ? ltt->TcpTunNum + idx : idx])) {
        Count(c, QN_CONN_DROP_CONN_NOT_READY);
        Drop(Packet);
        return 0;
    }
    // A pair shares the master's crypto context, so the master is needed even when the packet
    // leaves on the backup.
    QN_CONN *master = QN_ConnGetMasterConn_NL(c);
    if (master == nullptr) {
        Count(c, QN_CONN_DROP_NO_MASTER_CONN);
        Drop(Packet);
        return 0;
    }
    // The engine's IP header goes.
    QN_ENV_PACKET *e = &Packet->EnvPacket;
    const bool v6 = QN_ConnLttIsIpv6(ltt);
    // An empty packet takes 20 here so that its first byte is not read, and the length check below
    // then refuses it.
    const uint16_t ipLen = v6 ? 40 : static_cast<uint16_t>(e->DataLen > 0 ? (e->Data[0] & 0x0F) * 4U : 20U);
    if (e->DataLen < ipLen + 20U) {
        QN_CONN_STAT_INC(rx_engine_inval_tcphdr_drop);
        Drop(Packet);
        return 0;
    }
    // Both this step and the checksum need the IP header and so come before the pull. The checksum
    // must also be final before encryption, since nothing behind can reach the TCP header any
    // more.
    if (QN_RuleGetPolicyStatsRealSendCountEnable())
        _QN_ConnUpdatePolicyIdFromLttHdr(Packet, ipLen);
    _QN_ConnLttSegmentSum(e->Data, ipLen, e->DataLen, v6);
    Packet->Flags &= static_cast<uint16_t>(~(QN_TRANSIT_FLAG_CHKSUM_TCP | QN_TRANSIT_FLAG_CHKSUM_IP));
    QN_PlatformOpaquePacketPull(e, ipLen);
    Packet->L2Len = Packet->L2Len > ipLen ? static_cast<uint16_t>(Packet->L2Len - ipLen) : 0;
    // Applies to suite 1 alone. For the ESP suites the test is false, and the segment passes
    // unchanged because the engine does their encryption.
    if (QN_ConnCryptoIsOldCapsulate(master->Crypto) && QN_ConnCryptoEncrypt(master->Crypto, Packet) != 0) {
        Count(master, QN_CONN_DROP_ENCRYPT_ERR);
        Drop(Packet);
        return 0;
    }
    // The packet is encrypted once and copied afterwards, so both connections of a pair carry the
    // same bytes.
    _QN_ConnEncryptCont_RCU(c, Packet);
    return 0;
}

int QN_ConnGetLttIndexAndEngineIdByHashIdx(uint32_t ConnId, uint32_t HashIdx, uint8_t Acce, uint16_t *LttIndex,
                                           uint8_t *EngineId)
{
    QN_RcuReadGuard rg;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    if (c == nullptr)
        return QN_ERR_NO_QNCONN;
    QN_CONN *buddy = QN_ConnGetBuddyConn_NL(c);
    // The same readiness rule as in QN_ConnTx, so a tunnel is not chosen for a connection that
    // would refuse the packet. The outputs stay unwritten on an error.
    if (QN_ConnStateOf(c) != QNCONN_STATE_UP && (buddy == nullptr || QN_ConnStateOf(buddy) != QNCONN_STATE_UP))
        return QN_ERR_NO_QNCONN;
    const uint32_t h = HashIdx & 0x7FU;
    if (QN_ConnModeOf(c) == QN_CONN_MODE_RAW) {
        // At least one engine is assumed, which keeps the modulo from dividing by 0. Hash 77 over
        // 4 engines gives engine 1.
        const uint8_t n = QN_EngineNum() != 0 ? QN_EngineNum() : 1;
        if (LttIndex != nullptr)
            *LttIndex = 0;
        if (EngineId != nullptr)
            *EngineId = static_cast<uint8_t>(h % n);
        return 0;
    }
    QN_ENG_LTT_CFG *ltt = c->LttSet;
    const uint32_t half = ltt == nullptr ? 0 : (Acce != 0 ? ltt->TcpTunNum : ltt->UdpTunNum);
    // A half without tunnels has no entry: never a division by zero.
    if (half == 0) {
        QN_CONN_STAT_INC(tx_conn_no_ltt_drop);
        return QN_ERR_NO_QNCONN;
    }
    const uint32_t idx = h % half;
    // The index is relative to its half, as QN_ConnTx expects it. With hash 77 and 8 tunnels in
    // each half it is 5, while the engine of a UDP flow is read from entry 13.
    if (LttIndex != nullptr)
        *LttIndex = static_cast<uint16_t>(idx);
    if (EngineId != nullptr)
        *EngineId = ltt->Entry[Acce != 0 ? idx : ltt->TcpTunNum + idx].EngineId;
    return 0;
}

// ---- receive ----

void _QN_ProtPayloadHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *, uint8_t *, QN_QNC_RX_INFO *Info)
{
    // The link is referenced before the connection is looked up. From here on each way out has to
    // return that reference exactly once and end the read section.
    QN_LINK *link = QN_LinkGet(static_cast<uint8_t>(Info->ConnId >> 24), Info->LinkId);
    if (link == nullptr) {
        QN_CONN_STAT_INC(rx_no_link_drop);
        Drop(Pkt);
        return;
    }
    QN_RcuReadLock();
    QN_CONN *c = QN_ConnLookupById_RCU(Info->ConnId);
    if (c == nullptr) {
        QN_RcuReadUnlock();
        QN_LinkPut(link);
        QN_CONN_STAT_INC(rx_conn_no_conn_drop);
        Drop(Pkt);
        return;
    }
    if (!UpOrConnected(c)) {
        Count(c, QN_CONN_DROP_CONN_NOT_READY);
        QN_RcuReadUnlock();
        QN_LinkPut(link);
        QN_CONN_STAT_INC(rx_conn_not_ready_drop);
        Drop(Pkt);
        return;
    }
    // Only the connection's own peer speaks into its engine tunnels.
    if (!QN_ConnArrivalLinkOk(c, Info->LinkId)) {
        QN_RcuReadUnlock();
        QN_LinkPut(link);
        QN_CONN_STAT_INC(rx_link_not_peer_drop);
        Drop(Pkt);
        return;
    }
    const uint8_t shaper = c->ShaperId;
    if (shaper == 255) {
        QN_RcuReadUnlock();
        QN_LinkPut(link);
        QN_CONN_STAT_INC(no_shaper_drop);
        Drop(Pkt);
        return;
    }
    const uint16_t chain = static_cast<uint16_t>(Info->TotalHdrLen);
    // The header chain comes off after the checks above, so a refused datagram is dropped as it
    // arrived.
    QN_PlatformOpaquePacketPull(&Pkt->EnvPacket, chain);
    Pkt->L2Len = Pkt->L2Len > chain ? static_cast<uint16_t>(Pkt->L2Len - chain) : 0;
    QN_DUP_CONN_INFO *dup = QN_ConnIsDupConn_NL(c) ? c->Dup : nullptr;
    const bool backup = dup != nullptr && !QN_ConnIsMaster(c);
    const uint8_t wan = c->WanId;
    // Received from the peer, on the connection and on its link: counted before the road behind
    // takes it, which takes the count back from both when a check of its refuses the datagram (a
    // tunnel segment the connection cannot carry, a suite 1 payload that does not decrypt, an ESP
    // record whose ICV is wrong), so that nothing refused counts as received. A later copy of a
    // pair's packet stays received: its peer sent it on this connection.
    __atomic_fetch_add(&c->Stats.RxPackets, 1U, __ATOMIC_RELAXED);
    __atomic_fetch_add(&c->Stats.RxBytes, ArrivalBytes(Pkt), __ATOMIC_RELAXED);
    link->Stats.RecvPkts.fetch_add(1, std::memory_order_relaxed);
    link->Stats.RecvBytes.fetch_add(ArrivalBytes(Pkt), std::memory_order_relaxed);
    QN_LinkPut(link);
    // Written before the packet goes on, so that a refusal further along knows which link was
    // credited after this function has returned the link.
    QN_ConnArrivalSet(Pkt, c->Id, Info->LinkId);
    QN_RcuReadUnlock();
    Pkt->ShaperId = shaper;
    Pkt->Priority = static_cast<uint8_t>(QN_CONN_ID_VNI(Info->ConnId));
    Pkt->PacketFlags |= QN_PKT_FLAG_ACC | QN_PKT_FLAG_LTTV3 | QN_PKT_FLAG_W2L;
    Pkt->PolicyId = 0;
    const uint32_t bytes = Pkt->OrigPktL3Size + 14U;
    const uint32_t id = Info->ConnId;
    // The backup's copy passes no shaper: its WAN's tokens pay for it.
    if (backup)
        QN_WanShapingBypassPacketToken(wan, static_cast<uint8_t>(QN_CONN_ID_VNI(id)), 0, bytes);
    // A pair's packet passes the duplicate filter before decryption, so the later copy costs no
    // decryption.
    if (dup != nullptr)
        (void)QN_DupConnPktRcv(dup, Pkt, id, Info->PktId, wan, static_cast<uint8_t>(QN_CONN_ID_VNI(id)));
    else
        QN_ConnRxDupUniqueCont(Pkt, id);
}

void QN_ConnRxDupUniqueCont(QN_OPAQUE_PACKET *Packet, uint32_t ConnId)
{
    QN_RcuReadGuard rg;
    // Looked up anew because the caller's read section has ended. If the connection is gone, no
    // counter of it is left to correct and a plain drop follows.
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    if (c == nullptr) {
        QN_CONN_STAT_INC(rx_conn_no_conn_drop);
        Drop(Packet);
        return;
    }
    QN_CONN *master = QN_ConnGetMasterConn_NL(c);
    if (master == nullptr) {
        Count(c, QN_CONN_DROP_NO_MASTER_CONN);
        RefusedDrop(c, Packet);
        return;
    }
    // The mirror of QN_ConnTxCont: the master holds the key. The error is counted on the master,
    // but the received count is taken back from c, which was credited on arrival.
    if (QN_ConnCryptoIsOldCapsulate(master->Crypto) && QN_ConnCryptoDecrypt(master->Crypto, Packet) != 0) {
        Count(master, QN_CONN_DROP_DECRYPT_ERR);
        RefusedDrop(c, Packet);
        return;
    }
    _QN_ConnDecryptCont_RCU(c, master, Packet);
}

void QN_ConnRxTakeBack(QN_CONN *Conn, uint64_t Bytes)
{
    // Bytes must be exactly what was added on arrival. The counters are unsigned, and a larger
    // value could wrap them.
    __atomic_fetch_sub(&Conn->Stats.RxPackets, 1U, __ATOMIC_RELAXED);
    __atomic_fetch_sub(&Conn->Stats.RxBytes, Bytes, __ATOMIC_RELAXED);
}

void QN_ConnTakenOnArrival(QN_CONN *Conn, uint32_t LinkId, const QN_OPAQUE_PACKET *Pkt)
{
    const uint64_t bytes = ArrivalBytes(Pkt);
    __atomic_fetch_add(&Conn->Stats.RxPackets, 1U, __ATOMIC_RELAXED);
    __atomic_fetch_add(&Conn->Stats.RxBytes, bytes, __ATOMIC_RELAXED);
    // Link id 0 means no link is known. In that case, or when the link has gone, the connection
    // alone is credited.
    QN_LINK *link = LinkId != 0 ? QN_LinkGet(static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id)), LinkId) : nullptr;
    if (link == nullptr)
        return;
    link->Stats.RecvPkts.fetch_add(1, std::memory_order_relaxed);
    link->Stats.RecvBytes.fetch_add(bytes, std::memory_order_relaxed);
    QN_LinkPut(link);
}

void QN_ConnRefusedOnArrival(QN_CONN *Conn, uint32_t LinkId, uint64_t Bytes)
{
    // The reverse of QN_ConnTakenOnArrival. The connection is corrected first and does not depend
    // on the link still existing.
    QN_ConnRxTakeBack(Conn, Bytes);
    QN_LINK *link = LinkId != 0 ? QN_LinkGet(static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id)), LinkId) : nullptr;
    if (link == nullptr)
        return;
    link->Stats.RecvPkts.fetch_sub(1, std::memory_order_relaxed);
    link->Stats.RecvBytes.fetch_sub(Bytes, std::memory_order_relaxed);
    QN_LinkPut(link);
}

void QN_ConnArrivalSet(QN_OPAQUE_PACKET *Pkt, uint32_t ConnId, uint32_t LinkId)
{
    const QN_CONN_ARRIVAL a = {ConnId, LinkId};
    static_assert(QN_CONN_ARRIVAL_OFFSET >= QN_DP_WORKER_FROM_WAN_OFFSET + 1 &&
                      QN_CONN_ARRIVAL_OFFSET + sizeof(a) <= sizeof(Pkt->WorkerPriData),
                  "behind the worker input record and its from-WAN byte");
    // Copied as bytes, since the private area need not be aligned for the record. The record lasts
    // until QN_ConnRxCont clears that area for the worker input.
    memcpy(Pkt->WorkerPriData + QN_CONN_ARRIVAL_OFFSET, &a, sizeof(a));
}

bool QN_ConnArrivalGet(const QN_OPAQUE_PACKET *Pkt, QN_CONN_ARRIVAL *Out)
{
    // Only the descriptor of a datagram from the wire holds it: one the engine made for a record
    // starts with a cleared descriptor, and no size of the datagram it came in.
    if (Pkt->OrigPktL3Size == 0)
        return false;
    memcpy(Out, Pkt->WorkerPriData + QN_CONN_ARRIVAL_OFFSET, sizeof(*Out));
    // The record is copied out even when its connection id is 0, so callers have to heed the
    // result before they use it.
    return Out->ConnId != 0;
}

int QN_ConnRxCont(QN_OPAQUE_PACKET *Packet, uint32_t IfIndex, uint32_t PolicyId)
{
    const uint32_t connId = (static_cast<uint32_t>(QN_ConnNetIdGet()) << 24) | (IfIndex >> 8);
    const uint32_t idx = IfIndex & 0x1FU;
    const bool udp = (IfIndex & 0x40U) != 0;
    QN_ENV_PACKET *e = &Packet->EnvPacket;
    int ret = 0;
    // These values are filled in from the connection inside the read section and used after it has
    // ended. They keep their defaults when no usable connection is found.
    bool c2p = false;
    bool l2 = false;
    uint16_t lanId = 0;
    bool consumed = false;
    (void)QN_ConnPktHash(Packet);
    {
        QN_RcuReadGuard rg;
        QN_CONN *first = QN_ConnLookupById_RCU(connId);
        QN_CONN *c = first;
        if (c == nullptr) {
            QN_CONN_STAT_INC(rx_cont_no_conn_drop);
            ret = QN_ERR_NO_QNCONN;
        } else if (QN_ConnStateOf(c) != QNCONN_STATE_UP && QN_ConnIsDupConn_NL(c)) {
            c = QN_ConnGetBuddyConn_NL(c);
            if (c == nullptr) {
                QN_CONN_STAT_INC(rx_cont_dup_no_conn_drop);
                ret = QN_ERR_NO_QNCONN;
            }
        }
        if (ret == 0) {
            Packet->CtxId = c->VpnId;
            if (QN_ConnModeOf(c) != QN_CONN_MODE_RAW)
                Packet->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_OUTPUT_L2);
            if (QN_ConnStateOf(c) != QNCONN_STATE_UP) {
                Count(c, QN_CONN_DROP_CONN_NOT_READY);
                ret = -1;
            } else {
                const uint32_t len = e->DataLen;
                QN_ENG_LTT_CFG *ltt = c->LttSet;
                const QN_LTT_TUN_INFO *en = nullptr;
                QN_CONN_LTT_COUNTERS *ct = nullptr;
                // A packet with an unknown tunnel index is still delivered. It just has no entry
                // to match keepalives against and no tunnel counters.
                if (ltt != nullptr && (udp ? idx < ltt->UdpTunNum : idx < ltt->TcpTunNum)) {
                    const uint32_t at = udp ? ltt->TcpTunNum + idx : idx;
                    en = &ltt->Entry[at];
                    ct = &QN_ConnLttCounters(ltt)[at];
                    Packet->LttIndex = static_cast<uint16_t>(idx);
                    Packet->EngineId = en->EngineId;
                }
                c2p = c->C2P;
                l2 = QN_ConnModeOf(c) == QN_CONN_MODE_LAYER2;
                lanId = c->LanId;
                // A simulated-user keep-alive counts as received on its tunnel only once it is
                // taken (an echo its active end awaited, a keep-alive its passive end believes):
                // what is refused would hide the tunnel's loss (qn_sim_user_ka.h). Everything else
                // out of the tunnel is received.
                QN_SIM_KA_RESULT kaDid = QN_SIM_KA_TAKEN;
                KaMatch ka = KaMatch::None;
                if (HasIpLayer(Packet) && (Packet->PacketFlags & QN_PKT_FLAG_IPV6) == 0 &&
                    QN_ConnModeOf(c) != QN_CONN_MODE_RAW && IpHeaderHeld(Packet)) {
                    const uint8_t *ip = e->Buf + e->L3Offset;
                    uint32_t one;
                    memcpy(&one, ip + 12, 4);
                    uint8_t ctrl[QN_QNC_CTRL_HDR_LEN];
                    ka = en != nullptr ? SimUserKeepaliveOf(Packet, ltt, *en, ctrl) : KaMatch::None;
                    // The mark set by _QN_L2OnlyPacketAddIpHdr. Once the header is removed
                    // HasIpLayer answers false, so the Ethernet type is later read from the frame
                    // itself.
                    if (ip[9] == 254 && one == htonl(0x01010101U) && memcmp(ip + 12, ip + 16, 4) == 0) {
                        ka = KaMatch::None;
                        _QN_L2OnlyPacketRemoveIpHdr(Packet);
                    } else if (ka == KaMatch::Keepalive) {
                        kaDid = QN_ConnCtrlPingHandler(c, IfIndex, ctrl);
                        // The keepalive ends here and is not delivered to the datapath. The drop
                        // waits until the read section is over.
                        consumed = true;
                    } else if (ka == KaMatch::Short) {
                        QN_CONN_RX_INVAL_LEN_INC();
                        kaDid = QN_SIM_KA_REFUSED;
                        consumed = true;
                    } else if (ip[9] != 6) {
                        __atomic_fetch_add(&c->Stats.NonTcpRxPackets, 1U, __ATOMIC_RELAXED);
                    }
                }
                // A taken keepalive counts as control and as received traffic, a refused one as
                // neither, and any other result as control alone. ct is set here because a
                // keepalive is matched against an entry, and both pointers are assigned together.
                if (ka == KaMatch::Keepalive && kaDid != QN_SIM_KA_REFUSED) {
                    ct->RxCtrlPackets++;
                    ct->RxCtrlBytes += len + 14U;
                }
                if (kaDid == QN_SIM_KA_TAKEN) {
                    __atomic_fetch_add(&first->Stats.UserRxPackets, 1U, __ATOMIC_RELAXED);
                    __atomic_fetch_add(&first->Stats.UserRxBytes, static_cast<uint64_t>(len) + 14U, __ATOMIC_RELAXED);
                    if (ct != nullptr) {
                        ct->RxPackets++;
                        ct->RxBytes += len;
                    }
                }
            }
        }
    }
    if (consumed) {
        Drop(Packet);
        return 0;
    }
    if (ret != 0) {
        // A reset of a connection that has just gone still reaches the flow it ends, in either
        // family.
        bool rst = false;
        const size_t end = static_cast<size_t>(e->Data - e->Buf) + e->DataLen;
        if (HasIpLayer(Packet) && (Packet->PacketFlags & QN_PKT_FLAG_IPV6) == 0 && IpHeaderHeld(Packet)) {
            const uint8_t *ip = e->Buf + e->L3Offset;
            const uint32_t ihl = (ip[0] & 0x0F) * 4U;
            // The flags are byte 13 of the TCP header, so 14 bytes of it must be held before bit
            // 0x04, the reset flag, is tested.
            rst = ip[9] == 6 && e->L3Offset + ihl + 14U <= end && (ip[ihl + 13] & 0x04) != 0;
        } else if (HasIpLayer(Packet) && (Packet->PacketFlags & QN_PKT_FLAG_IPV6) != 0 &&
                   e->L3Offset >= static_cast<size_t>(e->Data - e->Buf) &&
                   e->L3Offset + static_cast<size_t>(QN_IP6_HDR_LEN) <= end) {
            uint8_t nh = e->Buf[e->L3Offset + 6];
            uint16_t l4 = static_cast<uint16_t>(e->L3Offset + QN_IP6_HDR_LEN);
            rst =
                QN_SkipIpv6ExtHdr(Packet, &nh, &l4) == 0 && nh == 6 && l4 + 14U <= end && (e->Buf[l4 + 13] & 0x04) != 0;
        }
        if (!rst) {
            Drop(Packet);
            return ret;
        }
        QN_CONN_STAT_INC(tx_cont_no_conn_tcprst);
    }
    QN_DP_WORKER_INPUT in;
    memset(&in, 0, sizeof(in));
    in.InType = c2p ? QN_CONF_DP_IF_TYPE_QNCONN_C2P : QN_CONF_DP_IF_TYPE_QNCONN_C2C;
    in.InId = connId;
    in.Tag = PolicyId;
    // A frame without IP supplies its own type from bytes 12 and 13, already in network order. All
    // others get the type that matches their IP family.
    if (!HasIpLayer(Packet) && e->L2Offset + 14U <= static_cast<size_t>(e->Data - e->Buf) + e->DataLen)
        memcpy(&in.L3Proto, e->Buf + e->L2Offset + 12, 2);
    else
        in.L3Proto = htons((Packet->PacketFlags & QN_PKT_FLAG_IPV6) != 0 ? 0x86DD : 0x0800);
    // The whole area is cleared first, so the arrival record and other leftovers do not reach the
    // worker beside the new input record.
    memset(Packet->WorkerPriData, 0, sizeof(Packet->WorkerPriData));
    memcpy(Packet->WorkerPriData, &in, sizeof(in));
    // From here the packet is ordinary datapath traffic: the tunnel's Tid and mark are removed,
    // and IfIndex holds the LAN id and no longer the packed connection and tunnel.
    Packet->Tid = 0;
    Packet->IfIndex = lanId;
    Packet->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_LTTV3);
    if (l2)
        Packet->PacketFlags |= QN_PKT_FLAG_INTRANET_L2;
    QN_NetIoUpcalls()->DpProcess(Packet);
    return 0;
}

int QN_ConnPktHash(QN_OPAQUE_PACKET *Packet)
{
    const QN_ENV_PACKET *e = &Packet->EnvPacket;
    uint32_t h = 0;
    if (!HasIpLayer(Packet)) {
        const size_t end = static_cast<size_t>(e->Data - e->Buf) + e->DataLen;
        // Hashes the source and destination MAC addresses, the first 12 bytes of the frame. A
        // shorter frame keeps hash 0.
        if (e->L2Offset + 12U <= end)
            h = QN_DoCalcToeplitzHashMac(e->Buf + e->L2Offset + 6, e->Buf + e->L2Offset);
    } else {
        memset(&Packet->UTunnelInfo, 0, sizeof(Packet->UTunnelInfo));
        // The addresses are read only from a header the packet holds whole.
        const size_t start = static_cast<size_t>(e->Data - e->Buf);
        const uint32_t need = (Packet->PacketFlags & QN_PKT_FLAG_IPV6) != 0 ? 40U : 20U;
        if (e->L3Offset < start || e->L3Offset + need > start + e->DataLen) {
            // Zero is stored explicitly, so a hash from an earlier step does not remain on a
            // packet whose addresses cannot be read.
            QN_OpaquePacketSetHashIdx(Packet, 0);
            return 0;
        }
        QN_5TUPLE t;
        QN_NetIoGet5TupleFromPkt(Packet, &t);
        h = QN_DoCalcToeplitzHashBy4Tuple(&t);
    }
    // The top bit is dropped: 0x9234ABCD is stored as 0x1234ABCD.
    QN_OpaquePacketSetHashIdx(Packet, h & 0x7FFFFFFFU);
    return 0;
}

int QN_RawConnRx(QN_OPAQUE_PACKET *Packet, uint32_t ConnId)
{
    uint8_t engine = 0;
    {
        QN_RcuReadGuard rg;
        QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
        if (c == nullptr) {
            QN_CONN_STAT_INC(rx_conn_no_conn_drop);
            Drop(Packet);
            return QN_ERR_NO_QNCONN;
        }
        if (!UpOrConnected(c)) {
            Count(c, QN_CONN_DROP_CONN_NOT_READY);
            QN_CONN_STAT_INC(rx_conn_not_ready_drop);
            Drop(Packet);
            return -1;
        }
        // A raw packet has no header chain to name its link, so the connection's first link is
        // credited.
        QN_LINK *link = QN_LinkGet(static_cast<uint8_t>(QN_CONN_ID_NETID(ConnId)), c->FirstLinkId.load());
        if (link == nullptr) {
            QN_CONN_STAT_INC(rx_no_link_drop);
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "no link drop: linkid=%u", c->FirstLinkId.load());
            Drop(Packet);
            return -1;
        }
        const uint32_t size = Packet->OrigPktL3Size + 14U;
        link->Stats.RecvPkts.fetch_add(1, std::memory_order_relaxed);
        link->Stats.RecvBytes.fetch_add(size, std::memory_order_relaxed);
        QN_LinkPut(link);
        __atomic_fetch_add(&c->Stats.RxPackets, 1U, __ATOMIC_RELAXED);
        __atomic_fetch_add(&c->Stats.RxBytes, static_cast<uint64_t>(size), __ATOMIC_RELAXED);
        Packet->CtxId = c->VpnId;
        Packet->Tid = 0;
        // The low byte stays 0 here, whereas QN_ConnTx sets 0x80 in it for a raw packet going out.
        Packet->IfIndex = ConnId << 8;
        const uint8_t n = QN_EngineNum() != 0 ? QN_EngineNum() : 1;
        engine = static_cast<uint8_t>(QN_OpaquePacketHashIdx(Packet) % n);
    }
    // Called outside the read section. That is why the engine number was copied out, and why a
    // failure looks the connection up again before counting.
    const int r = QN_EngineIn(Packet, engine);
    if (r != 0) {
        QN_RcuReadGuard rg;
        if (QN_CONN *c = QN_ConnLookupById_RCU(ConnId))
            Count(c, QN_CONN_DROP_RX_HOOK_FAILED);
    }
    return r;
}
