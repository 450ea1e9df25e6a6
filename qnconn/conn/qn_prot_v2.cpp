// Version 2 of the tunnel protocol: receive entry, version switch, header chain and the
// connection control messages (link control: qn_prot_v2_link.cpp).
#include "qnconn/conn/qn_prot_v2.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "qnconn/base/qn_features.h"
#include "qnconn/conn/conn_ports.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_data.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_peer.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_link_peer.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_param_ext.h"
#include "qnconn/conn/qn_probe.h"
#include "qnconn/conn/qn_prot_v1.h"
#include "qnconn/conn/qn_prot_v2_link.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/qos/shaper_stats.h"
#include "tessel/common/link_quality.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/qn_datapath_feature.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"

QN_CONN_TUNNEL_STATS g_ConnTunnelStats;

namespace {

typedef void (*QN_PKT_HANDLE_FUN)(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info);

QN_PKT_HANDLE_FUN g_PktHandleFun[QN_QNC_NEXT_HDR_MAX + 1];

uint16_t Be16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

uint32_t Be24(const uint8_t *P)
{
    return (static_cast<uint32_t>(P[0]) << 16) | (static_cast<uint32_t>(P[1]) << 8) | P[2];
}

uint32_t Be32(const uint8_t *P)
{
    return (static_cast<uint32_t>(P[0]) << 24) | Be24(P + 1);
}

uint64_t Be64(const uint8_t *P)
{
    return (static_cast<uint64_t>(Be32(P)) << 32) | Be32(P + 4);
}

void PutBe16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

void PutBe32(uint8_t *P, uint32_t V)
{
    PutBe16(P, static_cast<uint16_t>(V >> 16));
    PutBe16(P + 2, static_cast<uint16_t>(V));
}

void Drop(QN_OPAQUE_PACKET *Pkt)
{
    QN_OpaquePacketDestory(Pkt);
}

void DropInvalLen(QN_OPAQUE_PACKET *Pkt)
{
    QN_CONN_RX_INVAL_LEN_INC();
    QN_OpaquePacketDestory(Pkt);
}

// Takes Bytes more of the chain; false when that runs past its total length.
bool Consume(QN_QNC_RX_INFO *Info, uint32_t Bytes)
{
    if (Info->ParsedLen + Bytes > Info->TotalHdrLen)
        return false;
    Info->ParsedLen += Bytes;
    return true;
}

void Dispatch(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info, uint8_t NextHdr)
{
    Info->NextHdr = NextHdr;
    if (NextHdr > QN_QNC_NEXT_HDR_MAX) {
        QN_CONN_STAT_INC(rx_skip_unsupport_qnc_hdr);
        Drop(Pkt);
        return;
    }
    g_PktHandleFun[NextHdr](Pkt, Hdr, Ext, Info);
}

// ---- handlers ----

void _QN_ProtNoNextHdrHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *, uint8_t *, QN_QNC_RX_INFO *)
{
    Drop(Pkt);
}

void _QN_ProtIdHdrHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info)
{
    if (!Consume(Info, 4)) {
        DropInvalLen(Pkt);
        return;
    }
    Info->PktId = Be24(Ext + 1);
    Dispatch(Pkt, Hdr, Ext + 4, Info, Ext[0]);
}

void _QN_ProtUnsupportHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info)
{
    QN_CONN_STAT_INC(rx_skip_unsupport_qnc_hdr);
    if (Info->ParsedLen + 2 > Info->TotalHdrLen) {
        DropInvalLen(Pkt);
        return;
    }
    const uint32_t len = Ext[1] * 4U;
    if (len == 0 || !Consume(Info, len)) {
        DropInvalLen(Pkt);
        return;
    }
    Dispatch(Pkt, Hdr, Ext + len, Info, Ext[0]);
}

// The fixed part of a parameter extension.
#define QN_QNC_PARAM_EXT_FIXED_LEN 16U

// A keep-alive or its echo that its connection took (qn_conn_peer.h says for what). The active end
// gets here only with a believed echo of one of its own keep-alives, sent at SentMs: liveness, the
// path MTU, its loss, the latency and jitter from that send time, the peer's loss, a re-measurement
// of a latency jump and the SLA check. The passive end keeps the connection alive, and, for a
// believed keep-alive, takes the loss sample; it never takes its MTU (its path MTU is the one its
// peer's probe or path change met on the way), and echoes it, counting as sent only the echo of
// one it believed.
void _QN_ProtQncCtrlKeepaliveHandle(QN_CONN *Conn, const uint8_t *Ctrl, QN_QNC_RX_INFO *Info, const QN_CONN_RX_OUT &Out)
{
    const uint8_t seq = Ctrl[0] >> 5;
    const QN_CTL_SEAL seal = {Out.Trailer, Out.Answers, Conn->Passive && Out.Belief != QN_CONN_BELIEVED};
    if (Conn->Passive && Out.Belief != QN_CONN_BELIEVED) {
        if (Out.Belief == QN_CONN_ALIVE_ONLY)
            QN_ConnHeard(Conn);
        (void)_QN_ProtQncKeepaliveSend(Conn, seq, Be64(Ctrl + 16), false, &seal);
        return;
    }
    QN_ConnHeard(Conn);
    if (!Conn->Passive) {
        QN_LINK *link = QN_LinkGet(static_cast<uint8_t>(Info->ConnId >> 24), Info->LinkId);
        if (link == nullptr) {
            QN_CONN_STAT_INC(rx_no_link_drop);
            return;
        }
        const uint16_t linkMtu = link->Mtu.load(std::memory_order_acquire);
        QN_LinkPut(link);
        uint16_t mtu = Be16(Ctrl + 2);
        if (mtu >= 256) {
            if (linkMtu != 0 && linkMtu < mtu)
                mtu = linkMtu;
            QN_ConnMtuUpdateFromPMtu(Conn, mtu);
        }
    }
    const uint32_t peerSent = Be32(Ctrl + 4);
    const uint32_t recv = __atomic_load_n(&Conn->Stats.RxPackets, __ATOMIC_RELAXED);
    const uint32_t now = static_cast<uint32_t>(QN_GetCurrentMsecs());
    QN_SpinLock(&Conn->SlaLock);
    QN_CONN_SLA_STATS &s = Conn->SlaStats;
    if ((Ctrl[1] & 0x40) != 0)
        s.Flags = static_cast<uint16_t>(s.Flags & ~QN_CONN_SLA_PEER_SMOOTH_LOSS_VALID);
    else
        s.Flags = static_cast<uint16_t>(s.Flags | QN_CONN_SLA_PEER_SMOOTH_LOSS_VALID);
    if ((s.Flags & QN_CONN_SLA_NEED_RESET) != 0) {
        Conn->LossBaseSend = peerSent;
        Conn->LossBaseRecv = recv;
        s.Flags = static_cast<uint16_t>(s.Flags & ~QN_CONN_SLA_NEED_RESET);
    }
    if (seq == 0 &&
        QN_LossRate(peerSent, &Conn->LossBaseSend, recv, &Conn->LossBaseRecv, &s.ConnSmoothLossRate, &s.ConnLossRate))
        s.Flags = static_cast<uint16_t>(s.Flags | QN_CONN_SLA_SMOOTH_LOSS_VALID);
    bool remeasure = false;
    if (!Conn->Passive) {
        remeasure = QN_LatencyJitter(now, Out.SentMs, &s.ConnSmoothSRtt, &s.ConnSRtt, &s.ConnSmoothJitter,
                                     &s.ConnJitter) != 0 &&
                    QN_AskRemeasureDue(&Conn->KaAsks, seq);
        s.ConnPeerLossRate = Be16(Ctrl + 8);
        s.ConnPeerSmoothLossRate = Be16(Ctrl + 10);
        const uint16_t bothValid = QN_CONN_SLA_SMOOTH_LOSS_VALID | QN_CONN_SLA_PEER_SMOOTH_LOSS_VALID;
        if ((s.Flags & bothValid) == bothValid)
            (void)QN_DualLossRate(s.ConnSmoothLossRate, s.ConnPeerSmoothLossRate, &s.ConnSmoothDualLossRate);
        (void)QN_DualLossRate(s.ConnLossRate, s.ConnPeerLossRate, &s.ConnDualLossRate);
    }
    QN_SpinUnlock(&Conn->SlaLock);
    if (Conn->Passive) {
        // The passive end echoes the sequence and the whole stamp for the active end's measure.
        (void)_QN_ProtQncKeepaliveSend(Conn, seq, Be64(Ctrl + 16), true, &seal);
        return;
    }
    // A latency jump is measured again at once: two keepalives of the next sequence, each kept.
    if (remeasure) {
        const uint8_t next = static_cast<uint8_t>(seq + 1);
        for (int i = 0; i < 2; i++) {
            const uint32_t at = static_cast<uint32_t>(QN_GetCurrentMsecs());
            (void)QN_ProtQncKeepaliveSend_V2(Conn, next, QN_ConnAskStamp(Conn, next, at));
        }
    }
    QN_ConnCheckSla(Conn);
}

// Whether the link a packet came in over is UP.
bool ArrivalLinkUp(const QN_QNC_RX_INFO *Info)
{
    QN_LINK *link = QN_LinkGet(static_cast<uint8_t>(Info->ConnId >> 24), Info->LinkId);
    if (link == nullptr)
        return false;
    const bool up = QN_LinkStateOf(link) == QN_LINK_STATE_UP;
    QN_LinkPut(link);
    return up;
}

void _QN_ProtQncCtrlHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info)
{
    if (!Consume(Info, QN_QNC_CTRL_HDR_LEN)) {
        DropInvalLen(Pkt);
        return;
    }
    QN_RcuReadGuard rcu;
    QN_CONN *conn = QN_ConnLookupById_RCU(Info->ConnId);
    if (conn == nullptr) {
        QN_CONN_STAT_INC(rx_conn_no_conn_drop);
        Drop(Pkt);
        return;
    }
    const uint8_t st = QN_ConnStateOf(conn);
    if (st == QNCONN_STATE_DOWN) {
        QN_CONN_STAT_INC(rx_conn_down_drop);
        Drop(Pkt);
        return;
    }
    // Only the connection's own peer keeps it alive, measures it and sets its parameters.
    if (!QN_ConnArrivalLinkOk(conn, Info->LinkId)) {
        QN_CONN_STAT_INC(rx_link_not_peer_drop);
        Drop(Pkt);
        return;
    }
    // A parameter extension behind the keepalive must hold its fixed part and its whole length;
    // a keep-alive whose extension does not is refused whole, before anything of it is taken.
    const bool ext = (Ext[1] & 0x80) != 0;
    const uint8_t *pe = Ext + QN_QNC_CTRL_HDR_LEN;
    if (ext && (Info->ParsedLen + QN_QNC_PARAM_EXT_FIXED_LEN > Info->TotalHdrLen ||
                Info->ParsedLen + pe[1] * 4U > Info->TotalHdrLen)) {
        DropInvalLen(Pkt);
        return;
    }
    // Keep-alives are exchanged while the connection is UP (and, at a passive end whose peer came
    // UP first, CONNECTED: it keeps the connection alive until its own tunnels are up).
    if (st != QNCONN_STATE_UP && !(conn->Passive && st == QNCONN_STATE_CONNECTED)) {
        QN_CONN_STAT_INC(rx_conn_ctrl_stats);
        Drop(Pkt);
        return;
    }
    // Who speaks for the connection (qn_conn_peer.h).
    QN_CONN_MSG m = {};
    uint8_t canon[QN_CTL_MSG_MAX];
    // At an active end a keep-alive is an echo, at a passive end its peer's keep-alive.
    m.Kind = QN_CtlKindOf(QN_QNC_NH_KEEPALIVE, !conn->Passive);
    m.Seq = static_cast<uint8_t>(Ext[0] >> 5);
    m.Stamp = Be64(Ext + 16);
    m.Cookie = Be32(Ext + 12);
    m.ArrivalUp = !conn->Passive || ArrivalLinkUp(Info);
    QN_ConnMsgTrailerV2(Hdr, Info, &m, canon);
    QN_CONN_RX_OUT out;
    QN_ConnCtlRx(conn, &m, &out);
    if (out.Belief == QN_CONN_REFUSED) {
        if (out.Counter == QN_CONN_CNT_LIMIT)
            QN_CONN_STAT_INC(rx_conn_ka_limit_drop);
        else if (out.Counter == QN_CONN_CNT_UNASKED)
            QN_CONN_STAT_INC(rx_conn_unasked_ka_drop);
        else
            QN_CONN_STAT_INC(rx_conn_unbelieved_drop);
        Drop(Pkt);
        return;
    }
    const bool believed = out.Belief == QN_CONN_BELIEVED;
    _QN_ProtQncCtrlKeepaliveHandle(conn, Ext, Info, out);
    // A keep-alive carries only the key-update form (the stamps of the two key slots); nothing
    // else of the connection's parameters is set by one. It is taken with what the keep-alive is
    // believed for.
    if (ext) {
        if (QN_ProtIsParamExtHdrPhraseWithSASynInfo_V2(pe) == 0) {
            QN_CONN_STAT_INC(rx_conn_param_inval_drop);
            QN_CONN_STAT_INC(rx_conn_ctrl_stats);
        } else if (believed && QN_ProtParamExtHdrPhrase_V2(Pkt, conn, pe, false) != 0) {
            QN_CONN_STAT_INC(rx_conn_ctrl_stats);
        }
    }
    QN_CONN_STAT_INC(rx_conn_ctrl_stats);
    // What is answered but believed for nothing is not received either, or a third party's would
    // move the loss sample at either end, of the connection and of its link.
    // An echo that says its keep-alive was taken nowhere takes that keep-alive back instead.
    if (believed && out.Untaken)
        QN_ConnRequestUnheard(conn);
    else if (believed)
        QN_ConnTakenOnArrival(conn, Info->LinkId, Pkt);
    Drop(Pkt);
}

// The IKE service is absent: a message whose length fits its chain is counted and released,
// one that claims more than the chain holds is dropped before anything is read behind it.
void _QN_ProtIkeMsgHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *, uint8_t *Ext, QN_QNC_RX_INFO *Info)
{
    if (Info->ParsedLen + 4 > Info->TotalHdrLen) {
        DropInvalLen(Pkt);
        return;
    }
    const uint32_t len = static_cast<uint32_t>(Ext[0] | (Ext[1] << 8)) >> 4;
    if (len < 4 || !Consume(Info, len)) {
        DropInvalLen(Pkt);
        return;
    }
    QN_CONN_STAT_INC(rx_conn_ctrl_stats);
    Drop(Pkt);
}

// Walks the chain of a packet in transit: every extension lies inside the chain, and a
// keepalive's MTU is lowered to the links it crosses.
int _QN_ProtUpdateQncInfoForward(uint8_t *Hdr, QN_QNC_RX_INFO *Info)
{
    uint32_t off = QN_QNC_HDR_LEN;
    uint8_t nh = Hdr[4];
    for (;;) {
        if (nh == 3 || (nh >= 5 && nh <= 16) || (nh >= 19 && nh <= 32) || (nh >= 37 && nh <= 48) ||
            (nh >= 53 && nh <= 64)) {
            if (off + 2 > Info->TotalHdrLen)
                return -EBADMSG;
            const uint32_t len = Hdr[off + 1] * 4U;
            if (len == 0 || off + len > Info->TotalHdrLen)
                return -EBADMSG;
            nh = Hdr[off];
            off += len;
            continue;
        }
        if (nh == QN_QNC_NH_KEEPALIVE) {
            if (off + QN_QNC_CTRL_HDR_LEN > Info->TotalHdrLen)
                return -EBADMSG;
            uint8_t *ctrl = Hdr + off;
            uint16_t mtu = Be16(ctrl + 2);
            const uint8_t net = static_cast<uint8_t>(Info->ConnId >> 24);
            for (uint32_t id : {Info->LinkId, Info->ForwardLinkId}) {
                QN_LINK *l = QN_LinkGet(net, id);
                if (l == nullptr) {
                    if (id == Info->LinkId)
                        QN_CONN_STAT_INC(rx_no_link_drop);
                    continue;
                }
                const uint16_t lm = l->Mtu.load();
                QN_LinkPut(l);
                if (lm >= 256 && lm < mtu)
                    mtu = lm;
            }
            PutBe16(ctrl + 2, mtu);
        }
        return 0;
    }
}

} // namespace

void QN_QncNextHdrDispatch(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info, uint8_t NextHdr)
{
    Dispatch(Pkt, Hdr, Ext, Info, NextHdr);
}

void QN_ProtQncHdrGenerate_V2(uint8_t *Hdr, uint32_t LinkId, uint8_t Direction, uint8_t NextHdr, uint8_t HashIdx,
                              uint32_t ConnId, uint16_t Length)
{
    memset(Hdr, 0, QN_QNC_HDR_LEN);
    Hdr[0] = static_cast<uint8_t>((QN_QNC_VERSION_2 << 5) | ((Direction & 1) << 4));
    Hdr[1] = static_cast<uint8_t>((QN_QNC_HDR_LEN + Length) / 4);
    Hdr[3] = HashIdx;
    Hdr[4] = NextHdr;
    QN_ProtQncHdrUpdateLinkId_V2(Hdr, LinkId);
    PutBe32(Hdr + 8, ConnId);
}

void QN_ProtQncHdrUpdateLinkId_V2(uint8_t *Hdr, uint32_t LinkId)
{
    Hdr[5] = static_cast<uint8_t>(LinkId >> 16);
    Hdr[6] = static_cast<uint8_t>(LinkId >> 8);
    Hdr[7] = static_cast<uint8_t>(LinkId);
}

void QN_ProtCtrlHdrGenerate_V2(uint8_t *Hdr, uint8_t Seq, uint32_t PktCount, uint8_t LossInvalid, uint16_t CurLoss,
                               uint16_t SmoothLoss, uint16_t Mtu, uint64_t TimeStamp)
{
    memset(Hdr, 0, QN_QNC_CTRL_HDR_LEN);
    Hdr[0] = static_cast<uint8_t>((Seq & 7) << 5);
    Hdr[1] = LossInvalid != 0 ? 0x40 : 0;
    PutBe16(Hdr + 2, Mtu);
    PutBe32(Hdr + 4, PktCount);
    PutBe16(Hdr + 8, CurLoss);
    PutBe16(Hdr + 10, SmoothLoss);
    PutBe32(Hdr + 16, static_cast<uint32_t>(TimeStamp >> 32));
    PutBe32(Hdr + 20, static_cast<uint32_t>(TimeStamp));
}

uint8_t QN_QncPktVerGet(const QN_OPAQUE_PACKET *Pkt)
{
    return Pkt->EnvPacket.Data[0] >> 5;
}

void QN_QncPktRx(QN_OPAQUE_PACKET *Pkt, QN_QNC_RX_INFO *Info)
{
    // A caller that did not read the UDP header hands over the datagram as the packet holds it.
    if (Info->DgramLen == 0 || Info->DgramLen > Pkt->EnvPacket.DataLen)
        Info->DgramLen = Pkt->EnvPacket.DataLen;
    const uint8_t ver = QN_QncPktVerGet(Pkt);
    if (ver == QN_QNC_VERSION_2) {
        QN_QncPktRx_V2(Pkt, Info);
        return;
    }
    if (ver == 1) {
        QN_QncPktRx_V1(Pkt, Info);
        return;
    }
    QN_CONN_STAT_INC(rx_inval_ver_drop);
    Drop(Pkt);
}

void QN_QncPktRx_V2(QN_OPAQUE_PACKET *Pkt, QN_QNC_RX_INFO *Info)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    uint8_t *hdr = e->Data;
    Info->TotalHdrLen = hdr[1] * 4U;
    Info->ParsedLen = 0;
    QN_OpaquePacketSetHashIdx(Pkt, hdr[3]);
    // The chain is held by the packet and lies inside the outer IP datagram.
    if (Info->TotalHdrLen < QN_QNC_HDR_LEN || e->DataLen < Info->TotalHdrLen) {
        DropInvalLen(Pkt);
        return;
    }
    const size_t dataOff = static_cast<size_t>(e->Data - e->Buf);
    const size_t l3 = e->L3Offset;
    size_t ipLen = 0;
    if (l3 < dataOff && dataOff - l3 >= 20) {
        const uint8_t *ip = e->Buf + l3;
        if ((ip[0] >> 4) == 4)
            ipLen = Be16(ip + 2);
        else if ((ip[0] >> 4) == 6 && dataOff - l3 >= 40)
            ipLen = Be16(ip + 4) + 40U;
    }
    if (dataOff - l3 + Info->TotalHdrLen > ipLen || ipLen == 0) {
        DropInvalLen(Pkt);
        return;
    }
    Info->ConnId = Be32(hdr + 8);
    Info->LinkId = Be24(hdr + 5);
    QN_LINK *link = QN_LinkGet(static_cast<uint8_t>(Info->ConnId >> 24), Info->LinkId);
    if (link == nullptr) {
        QN_CONN_STAT_INC(rx_no_link_drop);
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "no link drop: linkid=%u\n", Info->LinkId);
        Drop(Pkt);
        return;
    }
    // Only the link's peer speaks for its link: its liveness, its connections' keep-alives and
    // figures, and their data (refused here, before any key is used on it). Link control from
    // elsewhere goes to the stranger handler, which may challenge a new address of the peer.
    // Nothing else from a stranger counts as received.
    const uint8_t first = hdr[4];
    const uint16_t srcPort = ntohs(Info->SrcPort);
    const bool linkCtrl = first >= QN_QNC_NH_LINK_REQUEST && first <= QN_QNC_NH_LINK_DUMMY_REPLY;
    if (!QN_LinkIsFromPeer(link, &Info->SrcIp, srcPort)) {
        QN_LinkPut(link);
        if (linkCtrl) {
            Info->ParsedLen = QN_QNC_HDR_LEN;
            Dispatch(Pkt, hdr, hdr + QN_QNC_HDR_LEN, Info, first);
            return;
        }
        QN_CONN_STAT_INC(rx_link_not_peer_drop);
        Drop(Pkt);
        return;
    }
    const uint32_t size = Pkt->OrigPktL3Size + 14;
    // What the wire brought in counts in its WAN's leased-line figures; it counts as the link's
    // received once believed: a link message by its link (qn_prot_v2_link.cpp), a connection's
    // control and data by their connection, a packet in transit as it is passed on.
    if ((link->Flags2.load() & QN_LINK_F2_LEASED) != 0) {
        QN_WanShapingBypassPacketToken(link->WanId, 0, 0, size);
        QN_ShaperIncLeasedInStats(QN_WanGetShaperId(link->WanId), size);
    }
    // Label switching: a labelled packet whose entry names a link toward its direction is in
    // transit; one whose entry names none is for this system. Only a node between the two ends
    // (both directions learnt) passes packets on: at an end the entry names the link toward the
    // other end only, and a packet naming that end's own connection is for it.
    if ((Info->ConnId & QN_CONF_CONN_LABEL_MASK) != 0) {
        uint32_t toPassive = 0, toActive = 0;
        if (QN_LswLinkInfoGet(Info->ConnId, &toPassive, &toActive) != 0) {
            QN_LinkPut(link);
            QN_CONN_STAT_INC(rx_no_lsw_entry_drop);
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "no lsw entry drop: QNConnId=%u\n", Info->ConnId);
            Drop(Pkt);
            return;
        }
        const uint32_t fwd = ((hdr[0] >> 4) & 1) != 0 ? toActive : toPassive;
        if (fwd != 0 && toPassive != 0 && toActive != 0) {
            Info->ForwardLinkId = fwd;
            if (_QN_ProtUpdateQncInfoForward(hdr, Info) != 0) {
                QN_LinkPut(link);
                DropInvalLen(Pkt);
                return;
            }
            link->Stats.RecvPkts.fetch_add(1, std::memory_order_relaxed);
            link->Stats.RecvBytes.fetch_add(size, std::memory_order_relaxed);
            QN_LinkPut(link);
            QN_ProtQncHdrUpdateLinkId_V2(hdr, fwd);
            QN_ConnPopForward(Pkt, static_cast<uint8_t>(Info->ConnId >> 24), fwd);
            return;
        }
    }
    QN_LinkPut(link);
    Info->ParsedLen = QN_QNC_HDR_LEN;
    const uint8_t nh = hdr[4];
    if (nh > QN_QNC_NEXT_HDR_MAX) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "[QncPktRx_V2 2]qncHdr->NextHdr=%d\n", nh);
        QN_CONN_STAT_INC(rx_skip_unsupport_qnc_hdr);
        Drop(Pkt);
        return;
    }
    // Control traffic counts in its WAN's shaper at priority 0; the payload counts at its
    // connection's priority once it enters its engine tunnel.
    if ((nh >= QN_QNC_NH_LINK_REQUEST && nh <= QN_QNC_NH_LINK_DUMMY_REPLY) ||
        (nh >= QN_QNC_NH_PROBE_REQUEST && nh <= QN_QNC_NH_PATHCHG_REPLY) || nh == QN_QNC_NH_KEEPALIVE ||
        nh == QN_QNC_NH_CTRL_OTHER)
        QN_ShaperPriIncInStats(Pkt->ShaperId, 0, size);
    Dispatch(Pkt, hdr, hdr + QN_QNC_HDR_LEN, Info, nh);
}

int QN_ConnRx(QN_OPAQUE_PACKET *Packet)
{
    if (QN_ConnIsHABackup()) {
        QN_CONN_STAT_INC(rx_HA_backup_drop);
        Drop(Packet);
        return 0;
    }
    QN_ENV_PACKET *e = &Packet->EnvPacket;
    QN_QNC_RX_INFO info;
    memset(&info, 0, sizeof(info));
    const size_t dataOff = static_cast<size_t>(e->Data - e->Buf);
    const size_t end = dataOff + e->DataLen;
    const size_t l3 = e->L3Offset, l4 = e->L4Offset;
    // The outer headers are read only where the packet holds them.
    if (l3 < dataOff || l4 < l3 || l4 + 8 > end || l3 + 20 > l4) {
        DropInvalLen(Packet);
        return 0;
    }
    const uint8_t *ip = e->Buf + l3;
    if ((ip[0] >> 4) == 4) {
        memcpy(&info.SrcIp.Ip, ip + 12, 4);
        memcpy(&info.DstIp.Ip, ip + 16, 4);
    } else {
        if (l3 + 40 > l4) {
            DropInvalLen(Packet);
            return 0;
        }
        memcpy(&info.SrcIp, ip + 8, 16);
        memcpy(&info.DstIp, ip + 24, 16);
    }
    memcpy(&info.SrcPort, e->Buf + l4, 2);
    memcpy(&info.DstPort, e->Buf + l4 + 2, 2);
    // What the UDP header says it carries, within what the packet holds (a frame may be padded).
    const uint32_t udpLen = static_cast<uint32_t>(e->Buf[l4 + 4] << 8 | e->Buf[l4 + 5]);
    const uint32_t held = static_cast<uint32_t>(end - l4);
    info.DgramLen = (udpLen >= 8 && udpLen <= held ? udpLen : held) - 8;
    const uint16_t toUdp = static_cast<uint16_t>(l4 - dataOff);
    QN_PlatformOpaquePacketPull(e, toUdp);
    Packet->L2Len = Packet->L2Len > toUdp ? static_cast<uint16_t>(Packet->L2Len - toUdp) : 0;
    if (e->DataLen < 16) {
        DropInvalLen(Packet);
        return 0;
    }
    QN_PlatformOpaquePacketPull(e, 8);
    Packet->L2Len = Packet->L2Len > 8 ? static_cast<uint16_t>(Packet->L2Len - 8) : 0;
    QN_QncPktRx(Packet, &info);
    return 0;
}

int QN_ProtQncPktGetHashIdx(const QN_OPAQUE_PACKET *Pkt, uint8_t *HashIdx)
{
    if (Pkt == nullptr || HashIdx == nullptr)
        return 0;
    const QN_ENV_PACKET *e = &Pkt->EnvPacket;
    const size_t end = static_cast<size_t>(e->Data - e->Buf) + e->DataLen;
    if (static_cast<size_t>(e->L4Offset) + 20 > end) {
        QN_CONN_RX_INVAL_LEN_INC();
        return 0;
    }
    *HashIdx = e->Buf[e->L4Offset + 8 + 3];
    return 1;
}

int QN_QncProtV2Init(void)
{
    for (auto &h : g_PktHandleFun)
        h = _QN_ProtUnsupportHandle;
    g_PktHandleFun[QN_QNC_NH_NONE] = _QN_ProtNoNextHdrHandle;
    g_PktHandleFun[QN_QNC_NH_PAYLOAD] = _QN_ProtPayloadHandle;
    g_PktHandleFun[QN_QNC_NH_PAYLOAD_ESP] = _QN_ProtPayloadHandle;
    g_PktHandleFun[QN_QNC_NH_PAYLOAD_ENCRYPTED] = _QN_ProtPayloadHandle;
    g_PktHandleFun[QN_QNC_NH_PKT_ID] = _QN_ProtIdHdrHandle;
    g_PktHandleFun[QN_QNC_NH_PARAM_EXT] = _QN_ProtParamExtHdrHandle;
    for (uint8_t nh = QN_QNC_NH_LINK_REQUEST; nh <= QN_QNC_NH_LINK_DUMMY_REPLY; nh++)
        g_PktHandleFun[nh] = _QN_ProtLinkHandle;
    for (uint8_t nh = QN_QNC_NH_PROBE_REQUEST; nh <= QN_QNC_NH_PATHCHG_REPLY; nh++)
        g_PktHandleFun[nh] = _QN_ProtQncProbeHandle;
    g_PktHandleFun[QN_QNC_NH_KEEPALIVE] = _QN_ProtQncCtrlHandle;
    g_PktHandleFun[QN_QNC_NH_IKE] = _QN_ProtIkeMsgHandle;
    QN_DatapathFeatureEnable(QN_DATAPATH_FEATURE_QNCONN_PROTO_V2);
    return 0;
}

void QN_QncProtV2Exit(void) {}

uint8_t QN_Diff8(uint8_t A, uint8_t B)
{
    return static_cast<uint8_t>(B - A);
}
