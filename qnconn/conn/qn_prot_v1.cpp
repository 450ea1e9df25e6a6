// Version 1 of the tunnel protocol: header, connection messages, receive path (link messages:
// qn_prot_v1_link.cpp).
#include "qnconn/conn/qn_prot_v1.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "qnconn/conn/qn_conn_data.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_link_peer.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/conn/qn_probe.h"
#include "tessel/common/link_quality.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"

const char *g_CtlCmdStr[11] = {"Link-Request",     "Link-Reply",          "Probe-Requets",     "Probe-Reply",
                               "Keepavlie",        "Path-Change-Request", "Path-Change-Reply", "Link-Dummy-Request",
                               "Link-Dummy-Reply", "Ping-Request",        "Ping-Reply"};

QN_PROT_V1_STATS g_ProtV1Stats;

namespace {

constexpr uint32_t kHeadroom = 52;

uint16_t Be16(const uint8_t *P)
{
    return static_cast<uint16_t>(P[0] << 8 | P[1]);
}

uint32_t Be32(const uint8_t *P)
{
    return static_cast<uint32_t>(P[0]) << 24 | static_cast<uint32_t>(P[1]) << 16 | static_cast<uint32_t>(P[2]) << 8 |
           P[3];
}

uint64_t Be64(const uint8_t *P)
{
    return static_cast<uint64_t>(Be32(P)) << 32 | Be32(P + 4);
}

void PutBe16(uint8_t *P, uint16_t V)
{
    P[0] = static_cast<uint8_t>(V >> 8);
    P[1] = static_cast<uint8_t>(V);
}

void PutBe32(uint8_t *P, uint32_t V)
{
    P[0] = static_cast<uint8_t>(V >> 24);
    P[1] = static_cast<uint8_t>(V >> 16);
    P[2] = static_cast<uint8_t>(V >> 8);
    P[3] = static_cast<uint8_t>(V);
}

void PutBe64(uint8_t *P, uint64_t V)
{
    PutBe32(P, static_cast<uint32_t>(V >> 32));
    PutBe32(P + 4, static_cast<uint32_t>(V));
}

void Drop(QN_OPAQUE_PACKET *Pkt)
{
    QN_OpaquePacketDestory(Pkt);
}

void DropInvalLen(QN_OPAQUE_PACKET *Pkt)
{
    QN_CONN_RX_INVAL_LEN_INC();
    Drop(Pkt);
}

bool IsPathCmd(uint8_t Cmd)
{
    return Cmd == QN_V1_CMD_PROBE_REQUEST || Cmd == QN_V1_CMD_PROBE_REPLY || Cmd == QN_V1_CMD_PATHCHG_REQUEST ||
           Cmd == QN_V1_CMD_PATHCHG_REPLY;
}

// Whether a connection with that label word ends here.
bool LocalConn(uint32_t Label)
{
    QN_RcuReadGuard rg;
    return QN_ConnLookupById_RCU(Label) != nullptr;
}

} // namespace

int QN_QncHdrLen_V1(void)
{
    return QN_QNC_HDR_LEN_V1;
}

uint32_t QNCon_HdrPktId(const uint8_t *Hdr)
{
    return static_cast<uint32_t>(Hdr[1]) << 16 | static_cast<uint32_t>(Hdr[2]) << 8 | Hdr[3];
}

void QN_ConnHdrConstruct_V1(QN_CONN *Conn, QN_OPAQUE_PACKET *Pkt, uint32_t PktId, uint32_t Ctrl)
{
    uint8_t *h = QN_PlatformOpaquePacketPush(&Pkt->EnvPacket, QN_QNC_HDR_LEN_V1);
    h[0] = static_cast<uint8_t>(1U << 5 | 2U << 2 | (Ctrl != 0 ? 2U : 0U) | (Conn->Passive ? 1U : 0U));
    h[1] = static_cast<uint8_t>(PktId >> 16);
    h[2] = static_cast<uint8_t>(PktId >> 8);
    h[3] = static_cast<uint8_t>(PktId);
    PutBe32(h + 4, Conn->Id);
    Pkt->L2Len = static_cast<uint16_t>(Pkt->L2Len + QN_QNC_HDR_LEN_V1);
}

void _QN_ConnUpdateCtrlHdr(QN_CONN *Conn, uint8_t *Buf, uint8_t Cmd, uint8_t SubType, uint64_t TimeStamp)
{
    const bool path = IsPathCmd(Cmd);
    const uint32_t len = path ? QN_QNC_V1_PATH_MSG_LEN : QN_QNC_V1_SHORT_MSG_LEN;
    memset(Buf, 0, len);
    Buf[0] = Cmd;
    Buf[1] = static_cast<uint8_t>((len / 4U) << 4 | (Conn->KeepaliveTimedOut.load() ? 8U : 0U) | (SubType & 7U));
    PutBe64(Buf + 8, TimeStamp);
    if (path) {
        const uint8_t n = Conn->LinkNum <= QN_CONN_PATH_MAX ? Conn->LinkNum : QN_CONN_PATH_MAX;
        Buf[2] = static_cast<uint8_t>(n << 5);
        // The active end names the path it asks for; the passive end the one it took.
        const int32_t *p = Conn->Passive ? Conn->Path : Conn->NewPath;
        for (uint32_t i = 0; i < n; i++)
            PutBe32(Buf + 16 + 4 * i, static_cast<uint32_t>(p[i]));
        PutBe16(Buf + 40, 1500);
    } else {
        if (Cmd == QN_V1_CMD_KEEPALIVE)
            PutBe32(Buf + 4, QN_ConnKaCookieOut(Conn));
        PutBe32(Buf + 16, static_cast<uint32_t>(__atomic_load_n(&Conn->Stats.TxPackets, __ATOMIC_RELAXED)));
        QN_SpinLock(&Conn->SlaLock);
        PutBe16(Buf + 20, Conn->SlaStats.ConnSmoothLossRate);
        PutBe16(Buf + 22, Conn->SlaStats.ConnLossRate);
        QN_SpinUnlock(&Conn->SlaLock);
    }
}

uint8_t QN_CtlKindOfV1(uint8_t Cmd, bool FromPassive)
{
    switch (Cmd) {
    case QN_V1_CMD_KEEPALIVE:
        return FromPassive ? QN_CTL_KEEPALIVE_ECHO : QN_CTL_KEEPALIVE;
    case QN_V1_CMD_PROBE_REQUEST:
        return QN_CTL_PROBE_REQUEST;
    case QN_V1_CMD_PROBE_REPLY:
        return QN_CTL_PROBE_REPLY;
    case QN_V1_CMD_PATHCHG_REQUEST:
        return QN_CTL_PATH_REQUEST;
    case QN_V1_CMD_PATHCHG_REPLY:
        return QN_CTL_PATH_REPLY;
    default:
        return 0;
    }
}

int _QN_ConnSendCtrlCmd_V1(QN_CONN *Conn, uint8_t Cmd, uint8_t SubType, uint64_t TimeStamp, uint32_t Extra,
                           bool Counted, const QN_CTL_SEAL *Seal)
{
    if (Cmd >= QN_V1_CMD_PING_REPLY) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Unknow cmd %d\n", Cmd);
        return -EINVAL;
    }
    if (Cmd == QN_V1_CMD_PATHCHG_REQUEST)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "Conn{%u:%u:%u}: Send %s packet\n", QN_CONN_ID_NETID(Conn->Id),
               QN_CONN_ID_LABEL(Conn->Id), QN_CONN_ID_VNI(Conn->Id), g_CtlCmdStr[Cmd]);
    const bool path = IsPathCmd(Cmd);
    uint32_t linkId = 0;
    if (path) {
        // An answer leaves on the route the passive end took and is learnt with the stamp of the
        // request it answers, as version 2 does.
        linkId = Conn->Passive ? Conn->FirstLinkId.load() : static_cast<uint32_t>(Conn->NewPath[0]);
        const bool reply = Cmd == QN_V1_CMD_PROBE_REPLY || Cmd == QN_V1_CMD_PATHCHG_REPLY;
        // A challenge answers a request this end did not take: it teaches this node no path.
        const bool challenge = reply && Seal != nullptr && Seal->Trailer && Seal->Answers == 0;
        if (!challenge && QN_LswUpdate(Conn->Id, TimeStamp, reply ? 1 : 0, 0) != 0)
            return -EINVAL;
    } else {
        uint32_t toPassive = 0, toActive = 0;
        if (QN_LswLinkInfoGet(Conn->Id, &toPassive, &toActive) != 0) {
            g_ProtV1Stats.tx_no_lsw_entry_drop.fetch_add(1, std::memory_order_relaxed);
            return -ENOENT;
        }
        linkId = Conn->Passive ? toActive : toPassive;
    }
    QN_LINK *link = QN_LinkGet(static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id)), linkId);
    if (link == nullptr) {
        QN_CONN_STAT_INC(tx_conn_no_link_drop);
        return -ENOENT;
    }
    const uint32_t len = path ? QN_QNC_V1_PATH_MSG_LEN : QN_QNC_V1_SHORT_MSG_LEN;
    QN_OPAQUE_PACKET *pkt =
        QN_OpaquePacketAllocWithBuf(kHeadroom + len + Extra + QN_CTL_TRAILER_LEN,
                                    path ? QN_OPAQUE_PACKET_SRC_CONN_PROBE : QN_OPAQUE_PACKET_SRC_CONN_KA);
    if (pkt == nullptr) {
        g_ProtV1Stats.tx_conn_no_mem_drop.fetch_add(1, std::memory_order_relaxed);
        QN_LinkPut(link);
        return -ENOMEM;
    }
    QN_PlatformOpaquePacketReserve(&pkt->EnvPacket, kHeadroom);
    uint8_t *m = QN_PlatformOpaquePacketPut(&pkt->EnvPacket, static_cast<int16_t>(len + Extra));
    memset(m, 0, len + Extra);
    _QN_ConnUpdateCtrlHdr(Conn, m, Cmd, SubType, TimeStamp);
    pkt->L2Len = pkt->EnvPacket.DataLen;
    QN_ConnHdrConstruct(Conn, pkt, 0, linkId, false, 1);
    // This build's trailer behind the message's HdrLen words: a request's always, an answer's only
    // when what it answers carried one.
    if (!Conn->Passive || (Seal != nullptr && Seal->Trailer)) {
        QN_ENV_PACKET *e = &pkt->EnvPacket;
        uint8_t canon[QN_CTL_MSG_MAX];
        const uint32_t n = QN_CtlCanonV1(e->Data, QN_QNC_HDR_LEN_V1 + len, canon);
        QN_CTL_TRAILER t;
        {
            QN_RcuReadGuard rg;
            QN_ConnTrailerMake(Conn, QN_CtlKindOfV1(Cmd, Conn->Passive), canon, n, Conn->Passive ? Seal->Answers : 0,
                               &t, Conn->Passive && Seal->Untaken);
        }
        QN_CtlTrailerPut(QN_PlatformOpaquePacketPut(e, QN_CTL_TRAILER_LEN), &t);
        pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + QN_CTL_TRAILER_LEN);
    }
    const uint32_t bytes = pkt->EnvPacket.DataLen + 28U;
    const int ret = QN_ConnXmit(pkt, link, 0, 255, Counted);
    if (ret < 0) {
        QN_CONN_STAT_INC(tx_conn_ctrl_drop);
    } else if (Counted) {
        __atomic_fetch_add(&Conn->Stats.TxPackets, 1U, __ATOMIC_RELAXED);
        __atomic_fetch_add(&Conn->Stats.TxBytes, static_cast<uint64_t>(bytes), __ATOMIC_RELAXED);
    }
    QN_LinkPut(link);
    return ret < 0 ? ret : 0;
}

int QN_ConnProbeRequestSend_V1(QN_CONN *Conn)
{
    return _QN_ConnSendCtrlCmd_V1(Conn, QN_V1_CMD_PROBE_REQUEST, 0, Conn->TimeStamp, 0);
}

int QN_ConnKeepaliveSend_V1(QN_CONN *Conn, uint8_t SubType, uint64_t TimeStamp)
{
    return _QN_ConnSendCtrlCmd_V1(Conn, QN_V1_CMD_KEEPALIVE, SubType, TimeStamp, 0);
}

int QN_ConnPathChangeRequestSend_V1(QN_CONN *Conn)
{
    return _QN_ConnSendCtrlCmd_V1(Conn, QN_V1_CMD_PATHCHG_REQUEST, 0, Conn->TimeStamp, 0);
}

void _QNCon_UpdateStats(QN_CONN *Conn, const uint8_t *Msg, uint32_t SentMs)
{
    const uint8_t sub = Msg[1] & 7;
    const uint32_t recv = __atomic_load_n(&Conn->Stats.RxPackets, __ATOMIC_RELAXED);
    const uint32_t now = static_cast<uint32_t>(QN_GetCurrentMsecs());
    bool remeasure = false;
    QN_SpinLock(&Conn->SlaLock);
    QN_CONN_SLA_STATS &s = Conn->SlaStats;
    if ((s.Flags & QN_CONN_SLA_NEED_RESET) != 0) {
        Conn->LossBaseSend = Be32(Msg + 16);
        Conn->LossBaseRecv = recv;
        s.Flags = static_cast<uint16_t>(s.Flags & ~QN_CONN_SLA_NEED_RESET);
    }
    if (sub == 0)
        (void)QN_LossRate(Be32(Msg + 16), &Conn->LossBaseSend, recv, &Conn->LossBaseRecv, &s.ConnSmoothLossRate,
                          &s.ConnLossRate);
    if (!Conn->Passive) {
        remeasure =
            QN_LatencyJitter(now, SentMs, &s.ConnSmoothSRtt, &s.ConnSRtt, &s.ConnSmoothJitter, &s.ConnJitter) != 0 &&
            QN_AskRemeasureDue(&Conn->KaAsks, sub);
        s.ConnPeerSmoothLossRate = Be16(Msg + 20);
        s.ConnPeerLossRate = Be16(Msg + 22);
        (void)QN_DualLossRate(s.ConnSmoothLossRate, s.ConnPeerSmoothLossRate, &s.ConnSmoothDualLossRate);
        (void)QN_DualLossRate(s.ConnLossRate, s.ConnPeerLossRate, &s.ConnDualLossRate);
    }
    QN_SpinUnlock(&Conn->SlaLock);
    if (remeasure) {
        const uint8_t next = static_cast<uint8_t>((sub + 1) & 7);
        for (int i = 0; i < 2; i++) {
            const uint32_t at = static_cast<uint32_t>(QN_GetCurrentMsecs());
            (void)QN_ConnKeepaliveSend_V1(Conn, next, QN_ConnAskStamp(Conn, next, at));
        }
    }
}

bool _QN_ConnCtrlHandler(QN_CONN *Conn, const uint8_t *Msg, const QN_CONN_RX_OUT *Rx, bool *Received)
{
    *Received = false;
    const uint8_t st = QN_ConnStateOf(Conn);
    if (st == QNCONN_STATE_DOWN)
        return true;
    const uint8_t cmd = Msg[0];
    if (cmd >= QN_V1_CMD_PING_REPLY) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Unknow cmd %d\n", cmd);
        return true;
    }
    if (cmd == QN_V1_CMD_PATHCHG_REPLY)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "Conn{%u:%u:%u}: Receive %s packet\n", QN_CONN_ID_NETID(Conn->Id),
               QN_CONN_ID_LABEL(Conn->Id), QN_CONN_ID_VNI(Conn->Id), g_CtlCmdStr[cmd]);
    const uint8_t sub = Msg[1] & 7;
    const uint64_t ts = Be64(Msg + 8);
    const QN_CTL_SEAL seal = {Rx->Trailer, Rx->Answers, false};
    uint32_t path[QN_CONN_PATH_MAX] = {};
    uint8_t linkNum = 0;
    uint16_t mtu = 0;
    if (IsPathCmd(cmd)) {
        linkNum = static_cast<uint8_t>(Msg[2] >> 5);
        // The path goes on as the wire has it (network order), as version 2 hands it over.
        memcpy(path, Msg + 16, sizeof(path));
        mtu = Be16(Msg + 40);
    }
    // Only what this end can believe of its peer clears the keep-alive time-out: an echo of its own
    // keep-alive, its peer's keep-alive believed, or a probe or path change it took.
    int ret = -1;
    switch (cmd) {
    case QN_V1_CMD_PROBE_REQUEST:
        ret = _QN_ProbeReqHandle(Conn, sub, mtu, linkNum, path, ts, &seal);
        break;
    case QN_V1_CMD_PROBE_REPLY:
        ret = _QN_ProbeReplyHandle(Conn, mtu, ts);
        break;
    case QN_V1_CMD_KEEPALIVE:
        // Keep-alives are exchanged while the connection is UP (and at a passive end whose peer
        // came UP first, CONNECTED). The passive end keeps the connection alive for what the rule
        // believes it for, takes the loss sample only from one it believes, and echoes it in any
        // case, counting as sent only the echo of one it believed.
        if (st != QNCONN_STATE_UP && !(Conn->Passive && st == QNCONN_STATE_CONNECTED))
            break;
        if (Rx->Belief == QN_CONN_BELIEVED) {
            ret = 0;
            QN_ConnHeard(Conn);
            _QNCon_UpdateStats(Conn, Msg, Rx->SentMs);
        } else if (Rx->Belief == QN_CONN_ALIVE_ONLY) {
            QN_ConnHeard(Conn);
        }
        if (!Conn->Passive) {
            QN_ConnCheckSla(Conn);
        } else {
            Conn->KeepaliveSndTicks.store(g_ConnSecondTicks.load(std::memory_order_acquire));
            const QN_CTL_SEAL echo = {seal.Trailer, seal.Answers, ret != 0};
            (void)_QN_ConnSendCtrlCmd_V1(Conn, QN_V1_CMD_KEEPALIVE, sub, ts, 0, ret == 0, &echo);
        }
        break;
    case QN_V1_CMD_PATHCHG_REQUEST:
        ret = _QN_ProbePathChangeReqHandle(Conn, sub, mtu, linkNum, path, ts, &seal);
        break;
    case QN_V1_CMD_PATHCHG_REPLY:
        ret = _QN_ProbePathChangeReplyHandle(Conn, mtu, linkNum, path, ts);
        break;
    default:
        break;
    }
    // Only what was taken is received from the peer: a keep-alive the passive end believes for
    // nothing or a path message its state refuses would hide a real loss.
    if (ret == 0) {
        Conn->KeepaliveTimedOut.store(false);
        // An echo that says its keep-alive was taken nowhere takes that keep-alive back instead.
        if (cmd == QN_V1_CMD_KEEPALIVE && !Conn->Passive && Rx->Untaken)
            QN_ConnRequestUnheard(Conn);
        else
            *Received = true;
    }
    return true;
}

void QN_QncPktRx_V1(QN_OPAQUE_PACKET *Pkt, QN_QNC_RX_INFO *Info)
{
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    // The outer addresses of version 1 are IPv4 addresses; another outer header is not read.
    if ((e->Buf[e->L3Offset] >> 4) != 4) {
        g_ProtV1Stats.rx_v1_not_ipv4_drop.fetch_add(1, std::memory_order_relaxed);
        Drop(Pkt);
        return;
    }
    if (e->DataLen < QN_QNC_HDR_LEN_V1) {
        DropInvalLen(Pkt);
        return;
    }
    uint8_t *h = e->Data;
    const uint32_t pktId = QNCon_HdrPktId(h);
    const uint32_t label = Be32(h + 4);
    const uint8_t net = h[4];
    const bool ctrl = (h[0] & 0x02) != 0;
    const bool fromPassive = (h[0] & 0x01) != 0;
    uint8_t *m = h + QN_QNC_HDR_LEN_V1;
    if (ctrl) {
        // Every length is checked before the bytes it covers are read.
        if (e->DataLen < QN_QNC_HDR_LEN_V1 + QN_QNC_V1_CTRL_COMMON_LEN) {
            DropInvalLen(Pkt);
            return;
        }
        const uint32_t hl = (m[1] >> 4) * 4U;
        if (hl < QN_QNC_V1_CTRL_COMMON_LEN || e->DataLen < QN_QNC_HDR_LEN_V1 + hl) {
            DropInvalLen(Pkt);
            return;
        }
        if ((h[0] & 0x10) != 0) {
            if (hl < QN_QNC_V1_LINK_MSG_LEN) {
                DropInvalLen(Pkt);
                return;
            }
            QN_LinkCtrlHandler_V1(Pkt, net, m, Info);
            Drop(Pkt);
            return;
        }
        const uint32_t need = IsPathCmd(m[0])               ? QN_QNC_V1_PATH_MSG_LEN
                              : m[0] == QN_V1_CMD_KEEPALIVE ? QN_QNC_V1_SHORT_MSG_LEN
                                                            : QN_QNC_V1_CTRL_COMMON_LEN;
        if (hl < need) {
            DropInvalLen(Pkt);
            return;
        }
    }
    // The link a packet names it came over: a path message's hop, or the link its connection's
    // entry has toward the side it comes from. Two links of one site may share a 4-tuple (one
    // address and port at both ends), and the hash holds the first of them only.
    const bool pathMsg = ctrl && IsPathCmd(m[0]);
    uint32_t toPassive = 0, toActive = 0, named = 0;
    bool lswKnown = false;
    if (pathMsg) {
        const uint8_t linkNum = static_cast<uint8_t>(m[2] >> 5);
        const uint32_t hop = ((m[2] >> 2) & 7U) + 1U;
        if (linkNum <= QN_CONN_PATH_MAX && hop <= linkNum)
            named = Be32(m + 16 + 4 * (hop - 1));
    } else {
        lswKnown = QN_LswLinkInfoGet(label, &toPassive, &toActive) == 0;
        if (lswKnown)
            named = fromPassive ? toPassive : toActive;
    }
    QN_LINK *link =
        QN_LinkGetBy4TupleFor(net, &Info->DstIp, &Info->SrcIp, ntohs(Info->DstPort), ntohs(Info->SrcPort), named);
    if (link == nullptr) {
        QN_CONN_STAT_INC(rx_no_link_drop);
        Drop(Pkt);
        return;
    }
    const uint32_t arrivalLink = QN_LinkIdOf(link);
    const bool arrivalUp = QN_LinkStateOf(link) == QN_LINK_STATE_UP;
    uint32_t onward = 0;
    if (pathMsg) {
        const uint8_t linkNum = static_cast<uint8_t>(m[2] >> 5);
        if (linkNum > QN_CONN_PATH_MAX) {
            QN_LinkPut(link);
            QN_CONN_STAT_INC(rx_inval_lnknum_drop);
            Drop(Pkt);
            return;
        }
        const uint32_t hop = ((m[2] >> 2) & 7U) + 1U;
        if (hop > linkNum) {
            QN_LinkPut(link);
            g_ProtV1Stats.rx_inval_curlnk_drop.fetch_add(1, std::memory_order_relaxed);
            Drop(Pkt);
            return;
        }
        // The path names the link each hop sends on: this one came in over the link before this
        // hop, which its outer addresses name.
        if (Be32(m + 16 + 4 * (hop - 1)) != arrivalLink) {
            QN_LinkPut(link);
            QN_CONN_STAT_INC(rx_conn_probe_drop);
            Drop(Pkt);
            return;
        }
        m[2] = static_cast<uint8_t>((m[2] & ~0x1CU) | (hop << 2));
        onward = hop < linkNum ? Be32(m + 16 + 4 * hop) : 0;
        // In transit the path is learnt here; a connection that ends here is never in transit
        // here, and learns its path only from a message its end takes (below).
        if (onward != 0 &&
            (LocalConn(label) || QN_LswUpdate(label, Be64(m + 8), fromPassive ? 1 : 0, arrivalLink) != 0)) {
            QN_LinkPut(link);
            g_ProtV1Stats.rx_update_label_drop.fetch_add(1, std::memory_order_relaxed);
            Drop(Pkt);
            return;
        }
        const uint16_t lm = link->Mtu.load();
        if (lm != 0 && lm < Be16(m + 40))
            PutBe16(m + 40, lm);
    } else {
        if (!lswKnown) {
            QN_LinkPut(link);
            QN_CONN_STAT_INC(rx_no_lsw_entry_drop);
            Drop(Pkt);
            return;
        }
        // Only a node between the two ends (both directions learnt) passes a packet on: at an end
        // the entry names the link toward the other end only, and what names that end's own
        // connection is for it.
        if (toPassive != 0 && toActive != 0)
            onward = fromPassive ? toActive : toPassive;
    }
    // A packet in transit counts as its link's received as it is passed on; one for this end once
    // its connection takes it.
    if (onward != 0) {
        link->Stats.RecvPkts.fetch_add(1, std::memory_order_relaxed);
        link->Stats.RecvBytes.fetch_add(Pkt->OrigPktL3Size + 14U, std::memory_order_relaxed);
        QN_LinkPut(link);
        QN_ConnPopForward(Pkt, net, onward);
        return;
    }
    QN_LinkPut(link);
    if (!ctrl) {
        Info->ConnId = label;
        Info->LinkId = arrivalLink;
        Info->PktId = pktId;
        Info->TotalHdrLen = QN_QNC_HDR_LEN_V1;
        _QN_ProtPayloadHandle(Pkt, h, h + QN_QNC_HDR_LEN_V1, Info);
        return;
    }
    bool taken = true;
    {
        QN_RcuReadGuard rg;
        QN_CONN *c = QN_ConnLookupById_RCU(label);
        if (c == nullptr) {
            QN_CONN_STAT_INC(rx_conn_no_conn_drop);
            Drop(Pkt);
            return;
        }
        // Only the connection's own peer speaks for it: a path message its end takes, over a link
        // its peer comes by, is what teaches its route; anything else only over its route.
        int ret = 0;
        const uint8_t nh = static_cast<uint8_t>(m[0] == QN_V1_CMD_PROBE_REQUEST     ? QN_QNC_NH_PROBE_REQUEST
                                                : m[0] == QN_V1_CMD_PROBE_REPLY     ? QN_QNC_NH_PROBE_REPLY
                                                : m[0] == QN_V1_CMD_PATHCHG_REQUEST ? QN_QNC_NH_PATHCHG_REQUEST
                                                                                    : QN_QNC_NH_PATHCHG_REPLY);
        const bool request = nh == QN_QNC_NH_PROBE_REQUEST || nh == QN_QNC_NH_PATHCHG_REQUEST;
        if (pathMsg) {
            ret = _QN_ProbeAccepted(c, nh, fromPassive ? 1 : 0, Be64(m + 8), arrivalLink);
        } else if (!QN_ConnArrivalLinkOk(c, arrivalLink)) {
            ret = QN_ERR_RX_PROBE_NOT_FROM_PEER;
        }
        // An answer the state no longer waits for is still its peer's when its MAC binds it to a
        // request of this end (qn_probe.cpp): received, nothing more.
        const bool late = pathMsg && !request && ret != 0 && ret != QN_ERR_RX_PROBE_REPLY_ON_PASSIVE &&
                          QN_ConnStateOf(c) != QNCONN_STATE_DOWN;
        if (ret != 0 && !late) {
            if (pathMsg)
                QN_CONN_STAT_INC(rx_conn_probe_drop);
            else
                QN_CONN_STAT_INC(rx_link_not_peer_drop);
            Drop(Pkt);
            return;
        }
        // Who speaks for the connection (qn_conn_peer.h), for its keep-alives and path messages:
        // this build's trailer follows the message's HdrLen words.
        QN_CONN_RX_OUT rx = {};
        rx.Belief = QN_CONN_BELIEVED;
        // A path message's kind is its command; a keep-alive is an echo at an active end.
        const uint8_t kind = QN_CtlKindOfV1(m[0], m[0] == QN_V1_CMD_KEEPALIVE ? !c->Passive : fromPassive);
        if (kind != 0) {
            QN_CONN_MSG cm = {};
            uint8_t canon[QN_CTL_MSG_MAX];
            const uint32_t hl = (m[1] >> 4) * 4U;
            const uint32_t whole = QN_QNC_HDR_LEN_V1 + hl;
            cm.Kind = kind;
            cm.Seq = static_cast<uint8_t>(m[1] & 7);
            cm.Stamp = Be64(m + 8);
            cm.ArrivalUp = arrivalUp;
            const uint32_t dgram = Info->DgramLen != 0 && Info->DgramLen <= e->DataLen ? Info->DgramLen : e->DataLen;
            if (dgram >= whole + QN_CTL_TRAILER_LEN && QN_CtlTrailerGet(h + whole, dgram - whole, &cm.Trailer)) {
                cm.HasTrailer = true;
                cm.CanonLen = QN_CtlCanonV1(h, whole, canon);
                cm.Canon = canon;
            }
            cm.Cookie = m[0] == QN_V1_CMD_KEEPALIVE ? Be32(m + 4) : (cm.HasTrailer ? cm.Trailer.Cookie : 0);
            cm.Late = late;
            QN_ConnCtlRx(c, &cm, &rx);
            if (rx.Unheard)
                QN_ConnRequestUnheard(c);
            if (late) {
                if (rx.Belief == QN_CONN_BELIEVED && rx.Bound) {
                    QN_ConnTakenOnArrival(c, arrivalLink, Pkt);
                    QN_CONN_STAT_INC(rx_conn_ctrl_stats);
                } else {
                    QN_CONN_STAT_INC(rx_conn_probe_drop);
                }
                Drop(Pkt);
                return;
            }
            if (rx.Belief == QN_CONN_REFUSED) {
                if (rx.Counter == QN_CONN_CNT_UNBELIEVED)
                    QN_CONN_STAT_INC(rx_conn_unbelieved_drop);
                else if (pathMsg)
                    QN_CONN_STAT_INC(rx_conn_probe_drop);
                else if (rx.Counter == QN_CONN_CNT_LIMIT)
                    QN_CONN_STAT_INC(rx_conn_ka_limit_drop);
                else
                    QN_CONN_STAT_INC(rx_conn_unasked_ka_drop);
                Drop(Pkt);
                return;
            }
            if (pathMsg && rx.Belief != QN_CONN_BELIEVED) {
                // A request of a life this end does not know yet is answered with a reply that
                // answers nothing, carrying the cookie; an active end that got one asks again.
                const QN_CTL_SEAL seal = {true, 0, false};
                if (rx.Challenge)
                    (void)_QN_ConnSendCtrlCmd_V1(c, static_cast<uint8_t>(m[0] + 1), static_cast<uint8_t>(m[1] & 7),
                                                 Be64(m + 8), 0, false, &seal);
                if (rx.AskAgain && QN_ConnStateOf(c) == QNCONN_STATE_PROBE)
                    (void)QN_ConnProbeRequestSend_V1(c);
                else if (rx.AskAgain && (c->StateFlags.load() & QN_CONN_SF_PATH_CHANGE) != 0)
                    (void)QN_ConnPathChangeRequestSend_V1(c);
                QN_CONN_STAT_INC(rx_conn_unbelieved_drop);
                Drop(Pkt);
                return;
            }
        }
        if (pathMsg && request) {
            // A request that asks for nothing new is answered again and only received; one of the
            // stamp the path was taken with that names another path is nobody's.
            uint32_t path[QN_CONN_PATH_MAX];
            memcpy(path, m + 16, sizeof(path));
            const QN_PROBE_NEWNESS nw =
                QN_ProbeRequestNewness(c, nh, Be64(m + 8), static_cast<uint8_t>(m[2] >> 5), path);
            if (nw == QN_PROBE_CONFLICT) {
                QN_CONN_STAT_INC(rx_conn_probe_drop);
                Drop(Pkt);
                return;
            }
            if (nw == QN_PROBE_REPEAT) {
                const QN_CTL_SEAL seal = {rx.Trailer, rx.Answers, false};
                (void)_QN_ConnSendCtrlCmd_V1(c, static_cast<uint8_t>(m[0] + 1), static_cast<uint8_t>(m[1] & 7),
                                             Be64(m + 8), 0, rx.Bound, &seal);
                QN_ConnTakenOnArrival(c, arrivalLink, Pkt);
                QN_CONN_STAT_INC(rx_conn_ctrl_stats);
                Drop(Pkt);
                return;
            }
        }
        if (pathMsg && QN_LswUpdate(label, Be64(m + 8), fromPassive ? 1 : 0, arrivalLink) != 0) {
            QN_CONN_STAT_INC(rx_conn_probe_drop);
            Drop(Pkt);
            return;
        }
        // Counted once taken: the loss sample reads the count while the message is handled, as
        // version 2's does, before the message itself is in it.
        bool received = false;
        taken = _QN_ConnCtrlHandler(c, m, &rx, &received);
        if (received)
            QN_ConnTakenOnArrival(c, arrivalLink, Pkt);
    }
    if (taken)
        QN_CONN_STAT_INC(rx_conn_ctrl_stats);
    Drop(Pkt);
}
