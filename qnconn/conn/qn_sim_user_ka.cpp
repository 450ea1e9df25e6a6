// The simulated-user keepalive of version-2 connections: sending on each engine tunnel, and its
// receipt with the per-tunnel measurement.
#include "qnconn/conn/qn_sim_user_ka.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "qnconn/base/qn_err.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_ltt_cfg.h"
#include "qnconn/conn/qn_conn_peer.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_prot_v2.h"
#include "qnconn/netio/pkt_hdr.h"
#include "tessel/common/link_quality.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// Reading byte by byte lets P sit at any alignment; 0x12, 0x34 give 0x1234. The two wider readers
// build on this one.
uint16_t Be16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

uint32_t Be32(const uint8_t *P)
{
    return (static_cast<uint32_t>(Be16(P)) << 16) | Be16(P + 2);
}

uint64_t Be64(const uint8_t *P)
{
    return (static_cast<uint64_t>(Be32(P)) << 32) | Be32(P + 4);
}

// The place of tunnel Index of a half in the set (its entry and counters), or -1 when none.
int EntryAt(QN_ENG_LTT_CFG *Set, uint32_t Index, bool Udp)
{
    // TCP tunnels fill the front of the set and UDP tunnels follow, so a UDP index is moved past
    // them: with TcpTunNum 4, UDP index 2 is place 6, while TCP index 2 is place 2. An index equal
    // to the half's count is already out of range.
    if (Set == nullptr || Index >= (Udp ? Set->UdpTunNum : Set->TcpTunNum))
        return -1;
    return static_cast<int>(Udp ? Set->TcpTunNum + Index : Index);
}

} // namespace

int _QN_ProtSimUserKeepaliveLttSend(QN_CONN *Conn, uint32_t Index, bool Udp, uint8_t Seq, uint64_t TimeStamp)
{
    QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithBuf(QN_SIM_USER_KA_BUF, QN_OPAQUE_PACKET_SRC_CONN_KA_SIM);
    if (pkt == nullptr) {
        QN_CONN_STAT_INC(tx_link_no_mem_drop);
        return -ENOMEM;
    }
    const uint32_t id = Conn->Id;
    QN_ENV_PACKET *e = &pkt->EnvPacket;
    {
        QN_RcuReadGuard rg;
        QN_ENG_LTT_CFG *set = Conn->LttSet;
        const int at = EntryAt(set, Index, Udp);
        if (at < 0) {
            QN_CONN_STAT_INC(tx_conn_no_ltt_drop);
            QN_OpaquePacketDestory(pkt);
            return -ENOENT;
        }
        const QN_LTT_TUN_INFO &en = set->Entry[at];
        QN_CONN_LTT_COUNTERS &ct = QN_ConnLttCounters(set)[at];
        // The 164 bytes of headroom and the 24-byte control header fill the 188-byte buffer
        // exactly, so a longer control header would need a larger buffer.
        QN_PlatformOpaquePacketReserve(e, QN_SIM_USER_KA_HEADROOM);
        uint8_t *ctrl = QN_PlatformOpaquePacketPut(e, QN_QNC_CTRL_HDR_LEN);
        uint16_t loss, smooth;
        // The receive handler updates both rates under this lock, so the pair copied here belongs
        // together. The peer stores them as its peer's loss.
        QN_SpinLock(&Conn->SlaLock);
        loss = ct.Sla.ConnLossRate;
        smooth = ct.Sla.ConnSmoothLossRate;
        QN_SpinUnlock(&Conn->SlaLock);
        QN_ProtCtrlHdrGenerate_V2(ctrl, Seq, static_cast<uint32_t>(ct.TxPackets), 0, loss, smooth, 0, TimeStamp);
        (void)QN_EncapUdpIpv4Hdr(pkt, set->LocalIp4, set->PeerIp4, 0, 64, htons(0x4000), htons(en.SrcPort),
                                 htons(en.DstPort), true);
        e->L4Offset = static_cast<uint16_t>(e->L3Offset + 20);
        e->L4Proto = 17;
        pkt->L2Len = e->DataLen;
        ct.TxCtrlPackets++;
        ct.TxCtrlBytes += e->DataLen + 14U;
    }
    QN_OpaquePacketSetHashIdx(pkt, Index);
    if (Udp)
        pkt->PacketFlags &= ~static_cast<uint32_t>(QN_PKT_FLAG_ACC);
    else
        pkt->PacketFlags |= QN_PKT_FLAG_ACC;
    uint16_t idx = 0;
    uint8_t engine = 0;
    // Index counts within one half, so the half is given as well (0 for UDP, 1 for TCP). The read
    // section has ended and the tunnel may be gone by now; the packet is then destroyed here, as
    // on the earlier exits that hold one.
    if (QN_ConnGetLttIndexAndEngineIdByHashIdx(id, Index, Udp ? 0 : 1, &idx, &engine) != 0) {
        QN_CONN_STAT_INC(tx_conn_hash_failed_drop);
        QN_OpaquePacketDestory(pkt);
        return QN_ERR_NO_QNCONN;
    }
    const int ret = QN_ConnTx(pkt, id, idx, engine);
    if (ret != 0)
        QN_CONN_STAT_INC(tx_conn_ping_drop);
    return ret;
}

uint64_t QN_SimUserAllTunnels(QN_CONN *Conn)
{
    QN_RcuReadGuard rg;
    const QN_ENG_LTT_CFG *set = Conn->LttSet;
    if (set == nullptr)
        return 0;
    const uint32_t n = static_cast<uint32_t>(set->TcpTunNum) + set->UdpTunNum;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. With 4 TCP and 2 UDP
    // tunnels n is 6 and the mask is 0x3F.
    return n >= 64 ? ~0ULL : (1ULL << n) - 1;
}

uint64_t QN_SimUserAskStamp(QN_CONN *Conn, uint8_t Seq, uint32_t NowMs, uint64_t Tunnels)
{
    const uint64_t stamp = QN_AskStampNew();
    // The receive handler searches this record under the same lock. A caller has to keep the stamp
    // before it sends, or a quick echo would find nothing and be refused.
    QN_SpinLock(&Conn->SlaLock);
    QN_FanAskKeep(&Conn->SimKaAsks, Seq, stamp, NowMs, Tunnels);
    QN_SpinUnlock(&Conn->SlaLock);
    return stamp;
}

int QN_ProtSimUserKeepaliveSend_V2(QN_CONN *Conn, uint8_t Seq, uint64_t TimeStamp)
{
    // As a connection keep-alive: an active end's periodic one runs from its per-second work alone.
    if (Conn->Passive)
        Conn->KeepaliveSndTicks.store(g_ConnSecondTicks.load());
    // The counts alone leave the read section, as each send looks the set up again. If the set
    // shrinks meanwhile, the missing tunnels yield -ENOENT; without a set both counts stay 0 and
    // so does the result.
    uint32_t udp = 0, tcp = 0;
    {
        QN_RcuReadGuard rg;
        if (QN_ENG_LTT_CFG *set = Conn->LttSet) {
            udp = set->UdpTunNum;
            tcp = set->TcpTunNum;
        }
    }
    int ret = 0;
    for (uint32_t i = 0; i < udp; i++) {
        // A failure does not end the loop: the remaining tunnels still get their keep-alive, and
        // ret holds on to the first error.
        const int r = _QN_ProtSimUserKeepaliveLttSend(Conn, i, true, Seq, TimeStamp);
        if (ret == 0)
            ret = r;
    }
    for (uint32_t i = 0; i < tcp; i++) {
        const int r = _QN_ProtSimUserKeepaliveLttSend(Conn, i, false, Seq, TimeStamp);
        if (ret == 0)
            ret = r;
    }
    return ret;
}

QN_SIM_KA_RESULT QN_ConnCtrlPingHandler(QN_CONN *Conn, uint32_t Tid, const uint8_t *Ctrl)
{
    if ((Ctrl[1] >> 4) == 0)
        return QN_SimUserKeepaliveHandle_V2(Conn, Tid, Ctrl);
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "Current ver %d not support ltt keepalive.", Conn->ProtoVersion);
    return QN_SIM_KA_REFUSED;
}

QN_SIM_KA_RESULT QN_SimUserKeepaliveHandle_V2(QN_CONN *Conn, uint32_t Tid, const uint8_t *Ctrl)
{
    if (QN_ConnStateOf(Conn) != QNCONN_STATE_UP)
        return QN_SIM_KA_REFUSED;
    const bool udp = (Tid & QN_LTT_TID_NON_TCP) != 0;
    const uint32_t index = Tid & QN_LTT_TID_INDEX_MASK;
    QN_ENG_LTT_CFG *set = Conn->LttSet;
    const int at = EntryAt(set, index, udp);
    if (at < 0)
        return QN_SIM_KA_REFUSED;
    const uint8_t seq = Ctrl[0] >> 5;
    uint32_t sentAt = 0;
    if (Conn->Passive) {
        // Its peer's keep-alive or one forged in the peer's name: believed only while the peer's
        // link is UP, and echoed either way for the peer's measure.
        if (!QN_ConnRouteLinkUp(Conn)) {
            (void)_QN_ProtSimUserKeepaliveLttSend(Conn, index, udp, seq, Be64(Ctrl + 16));
            return QN_SIM_KA_ANSWERED;
        }
    } else {
        bool answered;
        QN_SpinLock(&Conn->SlaLock);
        // The echo has to match before anything below touches liveness or the measures. A match
        // also yields the send time kept with the stamp, which the latency needs.
        answered = QN_FanAskAnswered(&Conn->SimKaAsks, seq, Be64(Ctrl + 16), static_cast<unsigned>(at), &sentAt);
        QN_SpinUnlock(&Conn->SlaLock);
        if (!answered) {
            QN_CONN_STAT_INC(rx_conn_unasked_ka_drop);
            return QN_SIM_KA_REFUSED;
        }
    }
    QN_ConnHeard(Conn);
    QN_CONN_LTT_COUNTERS &ct = QN_ConnLttCounters(set)[at];
    const uint32_t peerSent = Be32(Ctrl + 4);
    const uint32_t recv = static_cast<uint32_t>(ct.RxPackets);
    const uint32_t now = static_cast<uint32_t>(QN_GetCurrentMsecs());
    // Decided under the lock but acted on after its release, because QN_SimUserAskStamp and the
    // send both take SlaLock themselves.
    bool remeasure = false;
    QN_SpinLock(&Conn->SlaLock);
    QN_CONN_SLA_STATS &s = ct.Sla;
    // As the connection's: the tunnel's baseline is taken anew once the connection came up.
    if ((s.Flags & QN_CONN_SLA_NEED_RESET) != 0) {
        ct.LossBaseSend = peerSent;
        ct.LossBaseRecv = recv;
        s.Flags = static_cast<uint16_t>(s.Flags & ~QN_CONN_SLA_NEED_RESET);
    }
    // Only sequence 0 samples loss; for the others QN_LossRate is not called, so the extra
    // keep-alives of a re-measurement leave the base where it was. Both counts are cut to 32 bits,
    // the width the header carries.
    if (seq == 0 &&
        QN_LossRate(peerSent, &ct.LossBaseSend, recv, &ct.LossBaseRecv, &s.ConnSmoothLossRate, &s.ConnLossRate))
        s.Flags = static_cast<uint16_t>(s.Flags | QN_CONN_SLA_SMOOTH_LOSS_VALID);
    if (!Conn->Passive) {
        // The passive end has no send time to measure from, its sentAt stays 0.
        // QN_FanAskRemeasureDue is asked only when QN_LatencyJitter returned non-zero.
        remeasure =
            QN_LatencyJitter(now, sentAt, &s.ConnSmoothSRtt, &s.ConnSRtt, &s.ConnSmoothJitter, &s.ConnJitter) != 0 &&
            QN_FanAskRemeasureDue(&Conn->SimKaAsks, seq, static_cast<unsigned>(at));
        s.ConnPeerLossRate = Be16(Ctrl + 8);
        s.ConnPeerSmoothLossRate = Be16(Ctrl + 10);
    }
    QN_SpinUnlock(&Conn->SlaLock);
    // Echoing after the sample lets the echo carry the loss rates just computed, since the send
    // reads them from the same counters.
    if (Conn->Passive) {
        // The echo carries the sender's whole stamp back for its latency measure.
        (void)_QN_ProtSimUserKeepaliveLttSend(Conn, index, udp, seq, Be64(Ctrl + 16));
        return QN_SIM_KA_TAKEN;
    }
    if (remeasure) {
        const uint8_t next = static_cast<uint8_t>(seq + 1);
        for (int i = 0; i < 2; i++) {
            // Each of the two asks gets its own stamp and awaits an echo from this tunnel alone:
            // place 6 gives the mask 0x40. After sequence 0 they go out as 1, so their echoes
            // measure latency without sampling loss.
            const uint64_t stamp =
                QN_SimUserAskStamp(Conn, next, static_cast<uint32_t>(QN_GetCurrentMsecs()), 1ULL << at);
            (void)_QN_ProtSimUserKeepaliveLttSend(Conn, index, udp, next, stamp);
        }
    }
    QN_ConnCheckSla(Conn);
    return QN_SIM_KA_TAKEN;
}
