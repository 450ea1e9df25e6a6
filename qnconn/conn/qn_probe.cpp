// Probe, path-change and keepalive messages of version-2 connections, and the version switch.
#include "qnconn/conn/qn_probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_data.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_ltt.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "qnconn/conn/qn_conn_peer.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_link_peer.h"
#include "qnconn/conn/qn_lsw.h"
#include "qnconn/conn/qn_param_ext.h"
#include "qnconn/conn/qn_prot_v1.h"
#include "qnconn/conn/qn_sim_user_ka.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

const uint32_t kProbeBuf = 1140;
const uint16_t kProbeHeadroom = 76;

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

bool Persistent(const QN_CONN *Conn)
{
    return (Conn->Flags & QN_CONN_F_PERSISTENT) != 0;
}

// A persistent connection accepts any stamp while the controller link is down.
bool Relaxed(const QN_CONN *Conn)
{
    return Persistent(Conn) && g_OrchConnected.load() == 0;
}

// Whether a probe's stamp is taken whatever the connection's is: at a persistent connection, whose
// active end asks with stamp 0 while its own controller link is down, or while this end's is.
// Stamp 0 from the peer of any other connection is no stamp at all: nothing asks with it.
bool AnyStamp(const QN_CONN *Conn, uint64_t TimeStamp)
{
    return Relaxed(Conn) || (TimeStamp == 0 && Persistent(Conn));
}

uint8_t VersionOf(const QN_CONN *Conn, const char **Err)
{
    *Err = nullptr;
    if (Conn->ProtoVersion != 1 && Conn->ProtoVersion != 2)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Current ver %d Error.", Conn->ProtoVersion);
    return Conn->ProtoVersion;
}

uint16_t LinkMtuOr1500(QN_LINK *Link)
{
    const uint16_t m = Link->Mtu.load();
    return m != 0 ? m : 1500;
}

// Advances the state after a probe exchange: CONNECTED, and at once UP for a raw connection or a
// pair whose engine tunnels are already up.
int Advance(QN_CONN *Conn)
{
    const bool direct = QN_ConnModeOf(Conn) == QN_CONN_MODE_RAW ||
                        (QN_ConnIsDupConn_NL(Conn) && Conn->LttSet != nullptr && QN_EngLttIsAllUp(Conn->LttSet));
    const int st = QNCon_StateUpdate(Conn, QNCONN_STATE_CONNECTED);
    if (direct && st == QNCONN_STATE_CONNECTED) {
        (void)QNCon_StateUpdate(Conn, QNCONN_STATE_UP);
        QN_ConnNotifyPendingReport(Conn, QNC_NOTIFY_CONN_UP);
    }
    return 0;
}

// The stamp a passive end's path was last taken with: a path message of an older one is refused,
// one of the same names the path it set.
void PathStampTake(QN_CONN *Conn, uint64_t TimeStamp)
{
    if (Conn->Passive && TimeStamp != 0 && static_cast<int64_t>(TimeStamp - Conn->PathTimeStamp) > 0)
        Conn->PathTimeStamp = TimeStamp;
}

// Whether the path a request names (network order, as the wire has it, the first hop first) is the
// passive end's route (which it keeps the other way round).
bool SamePath(const QN_CONN *Conn, uint8_t LinkNum, const uint32_t *Path)
{
    if (LinkNum != Conn->LinkNum || LinkNum > QN_CONN_PATH_MAX)
        return false;
    for (uint8_t i = 0; i < LinkNum; i++)
        if (Conn->Path[i] != static_cast<int32_t>(ntohl(Path[LinkNum - 1 - i])))
            return false;
    return true;
}

} // namespace

QN_PROBE_NEWNESS QN_ProbeRequestNewness(const QN_CONN *Conn, uint8_t NextHdr, uint64_t TimeStamp, uint8_t LinkNum,
                                        const uint32_t *Path)
{
    if (!Conn->Passive)
        return QN_PROBE_NEW;
    if (NextHdr == QN_QNC_NH_PROBE_REQUEST)
        return QN_ConnStateOf(Conn) == QNCONN_STATE_CONNECTED ? QN_PROBE_REPEAT : QN_PROBE_NEW;
    if (NextHdr != QN_QNC_NH_PATHCHG_REQUEST || Conn->PathTimeStamp == 0 || TimeStamp != Conn->PathTimeStamp)
        return QN_PROBE_NEW;
    return SamePath(Conn, LinkNum, Path) ? QN_PROBE_REPEAT : QN_PROBE_CONFLICT;
}

int QN_ConnXmit(QN_OPAQUE_PACKET *Pkt, QN_LINK *Link, uint8_t Tos, uint8_t Ttl, bool Counted)
{
    if (Counted)
        return QN_LinkXmitSkb(Pkt, Link, Tos, Ttl, QN_LINK_MODE_UDP);
    // The same datagram from the link's address and port to its peer's, outside the link's sent
    // count.
    QN_INET_ADDR local, peer;
    uint16_t localPort = 0, peerPort = 0;
    const int ret = QN_LinkFourTupleGet(Link, &local, &localPort, &peer, &peerPort);
    if (ret != 0) {
        QN_CONN_STAT_INC(tx_no_linkinfo_drop);
        QN_OpaquePacketDestory(Pkt);
        return ret;
    }
    return QN_LinkXmitSkbTo(Pkt, Link, Tos, Ttl, &peer, peerPort);
}

int QN_ConnProbeRequestSend(QN_CONN *Conn)
{
    const char *e;
    const uint8_t v = VersionOf(Conn, &e);
    return v == 2 ? QN_ProbeReqSend_V2(Conn) : v == 1 ? QN_ConnProbeRequestSend_V1(Conn) : 0;
}

int QN_ConnPathChangeRequestSend(QN_CONN *Conn)
{
    const char *e;
    const uint8_t v = VersionOf(Conn, &e);
    return v == 2 ? QN_ProbePathChangeReqSend_V2(Conn) : v == 1 ? QN_ConnPathChangeRequestSend_V1(Conn) : 0;
}

namespace {

// A keep-alive of sequence 0: 64 random bits it keeps with their send time, which only its echo
// carries back (the peer echoes the whole stamp, as every build has); its echo is awaited, and
// asked again for when it does not come (Again: this is such an ask), at the time its schedule
// says, for which its timer is armed.
int KeepaliveAsk(QN_CONN *Conn, uint64_t NowMs, bool Again)
{
    const char *e;
    const uint8_t v = VersionOf(Conn, &e);
    if (v != 1 && v != 2)
        return 0;
    const uint64_t drawn = QN_AskStampNew();
    uint64_t stamp;
    {
        // An ask again is no periodic keep-alive: the re-measurement drawn behind the last one
        // stays drawn, or each late echo of the asks again would draw ten keep-alives more.
        QN_SpinGuard g(&Conn->SlaLock);
        const uint8_t remeasured = Conn->KaAsks.Drawn;
        stamp = QN_AskKeep(&Conn->KaAsks, 0, drawn, static_cast<uint32_t>(QN_GetCurrentMsecs()));
        if (Again)
            Conn->KaAsks.Drawn = remeasured;
    }
    QN_ConnKaAsked(Conn, NowMs, stamp, Again);
    const int ret = v == 1 ? QN_ConnKeepaliveSend_V1(Conn, 0, stamp) : QN_ProtQncKeepaliveSend_V2(Conn, 0, stamp);
    QN_ConnKaTimerArm(Conn, NowMs);
    return ret;
}

} // namespace

int QN_ConnKeepaliveSend(QN_CONN *Conn)
{
    return KeepaliveAsk(Conn, QN_ConnNowMs(), false);
}

int QN_ConnKeepaliveAskAgainSend(QN_CONN *Conn, uint64_t NowMs)
{
    return KeepaliveAsk(Conn, NowMs, true);
}

uint32_t QN_ConnKaCookieOut(QN_CONN *Conn)
{
    if (Conn->Passive)
        return QN_ConnCookieOf(Conn);
    QN_SpinGuard g(&Conn->SlaLock);
    return Conn->KaCookie.Peer;
}

uint8_t QN_CtlKindOf(uint8_t NextHdr, bool FromPassive)
{
    switch (NextHdr) {
    case QN_QNC_NH_KEEPALIVE:
        return FromPassive ? QN_CTL_KEEPALIVE_ECHO : QN_CTL_KEEPALIVE;
    case QN_QNC_NH_PROBE_REQUEST:
        return QN_CTL_PROBE_REQUEST;
    case QN_QNC_NH_PROBE_REPLY:
        return QN_CTL_PROBE_REPLY;
    case QN_QNC_NH_PATHCHG_REQUEST:
        return QN_CTL_PATH_REQUEST;
    case QN_QNC_NH_PATHCHG_REPLY:
        return QN_CTL_PATH_REPLY;
    default:
        return 0;
    }
}

void QN_ConnSealV2(QN_CONN *Conn, QN_OPAQUE_PACKET *Pkt, uint8_t Kind, const QN_CTL_SEAL *Seal)
{
    // A request of this build always carries it; an answer only when what it answers did, so that
    // it is never larger than that.
    const bool request = !Conn->Passive;
    if (!request && (Seal == nullptr || !Seal->Trailer))
        return;
    QN_ENV_PACKET *e = &Pkt->EnvPacket;
    const uint32_t chain = e->Data[1] * 4U;
    if (chain > e->DataLen || chain > QN_CTL_MSG_MAX)
        return;
    uint8_t canon[QN_CTL_MSG_MAX];
    const uint32_t n = QN_CtlCanonV2(e->Data, chain, canon);
    QN_CTL_TRAILER t;
    {
        QN_RcuReadGuard rg;
        QN_ConnTrailerMake(Conn, Kind, canon, n, request ? 0 : Seal->Answers, &t, !request && Seal->Untaken);
    }
    QN_CtlTrailerPut(QN_PlatformOpaquePacketPut(e, QN_CTL_TRAILER_LEN), &t);
    Pkt->L2Len = static_cast<uint16_t>(Pkt->L2Len + QN_CTL_TRAILER_LEN);
}

void QN_ConnRequestUnheard(QN_CONN *Conn)
{
    // The request went out on the first link of the path asked for, counted there and on the
    // connection; its peer received it nowhere.
    uint32_t tx = __atomic_load_n(&Conn->Stats.TxPackets, __ATOMIC_RELAXED);
    while (tx != 0 && !__atomic_compare_exchange_n(&Conn->Stats.TxPackets, &tx, tx - 1U, true, __ATOMIC_RELAXED,
                                                   __ATOMIC_RELAXED)) {
    }
    // Over a path of more links the node at the far end of the first one received it, in transit.
    if (Conn->LinkNum > 1)
        return;
    QN_LINK *link =
        QN_LinkGet(static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id)), static_cast<uint32_t>(Conn->NewPath[0]));
    if (link == nullptr)
        return;
    QN_LinkSentTakeBack(link);
    QN_LinkPut(link);
}

void QN_ConnKaCookieRestart(QN_CONN *Conn)
{
    QN_ConnPeerRestart(Conn, QN_ConnNowMs());
}

int QN_ConnPingRequestSend(QN_CONN *Conn)
{
    const char *e;
    const uint8_t v = VersionOf(Conn, &e);
    if (v == 2)
        return QN_ProtSimUserKeepaliveSend_V2(
            Conn, 0,
            QN_SimUserAskStamp(Conn, 0, static_cast<uint32_t>(QN_GetCurrentMsecs()), QN_SimUserAllTunnels(Conn)));
    if (v == 1)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "Current ver %d not support ltt keepalive.", Conn->ProtoVersion);
    return 0;
}

int _QN_ProbeSend(QN_CONN *Conn, uint8_t NextHdr, uint8_t Seq, uint64_t TimeStamp, uint32_t ExtraLen, bool Counted,
                  const QN_CTL_SEAL *Seal)
{
    // The answers of the shared probe handlers leave in the connection's own version.
    if (Conn->ProtoVersion == 1) {
        const uint8_t cmd = NextHdr == QN_QNC_NH_PROBE_REQUEST     ? QN_V1_CMD_PROBE_REQUEST
                            : NextHdr == QN_QNC_NH_PROBE_REPLY     ? QN_V1_CMD_PROBE_REPLY
                            : NextHdr == QN_QNC_NH_PATHCHG_REQUEST ? QN_V1_CMD_PATHCHG_REQUEST
                                                                   : QN_V1_CMD_PATHCHG_REPLY;
        return _QN_ConnSendCtrlCmd_V1(Conn, cmd, Seq, TimeStamp, 0, Counted, Seal);
    }
    QN_OPAQUE_PACKET *pkt =
        QN_OpaquePacketAllocWithBuf(ExtraLen + kProbeBuf + QN_CTL_TRAILER_LEN, QN_OPAQUE_PACKET_SRC_CONN_PROBE);
    if (pkt == nullptr) {
        QN_CONN_STAT_INC(tx_link_no_mem_drop);
        return -ENOMEM;
    }
    const uint8_t net = static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id));
    // The active end asks for the path it was given (a path change names the new one, which
    // takes over only once the passive end answers); the passive end answers on the path it took.
    const int32_t *path = Conn->Passive ? Conn->Path : Conn->NewPath;
    QN_LINK *link = QN_LinkGet(net, Conn->Passive ? Conn->FirstLinkId.load() : static_cast<uint32_t>(Conn->NewPath[0]));
    if (link == nullptr) {
        QN_CONN_STAT_INC(tx_conn_no_link_drop);
        Drop(pkt);
        return 0;
    }
    QN_PlatformOpaquePacketReserve(&pkt->EnvPacket, kProbeHeadroom);
    uint8_t *p = QN_PlatformOpaquePacketPut(&pkt->EnvPacket, QN_QNC_PROBE_HDR_LEN);
    memset(p, 0, QN_QNC_PROBE_HDR_LEN);
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + QN_QNC_PROBE_HDR_LEN);
    const uint16_t mtu = LinkMtuOr1500(link);
    p[0] = static_cast<uint8_t>((Seq & 7) << 5);
    p[1] = static_cast<uint8_t>(0x02 | ((Conn->LinkNum & 7) << 5));
    PutBe16(p + 2, mtu);
    PutBe32(p + 4, Conn->Id);
    PutBe32(p + 8, static_cast<uint32_t>(TimeStamp >> 32));
    PutBe32(p + 12, static_cast<uint32_t>(TimeStamp));
    for (uint32_t i = 0; i < QN_CONN_PATH_MAX && i < Conn->LinkNum; i++)
        PutBe32(p + 16 + 4 * i, static_cast<uint32_t>(path[i]));
    uint8_t *ext = QN_PlatformOpaquePacketPut(&pkt->EnvPacket, QN_PARAM_EXT_FIXED_LEN);
    memset(ext, 0, QN_PARAM_EXT_FIXED_LEN);
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + QN_PARAM_EXT_FIXED_LEN);
    int ret = QN_ProtParamExtHdrGenerate_V2(pkt, ext, Conn, mtu);
    if (ret != 0) {
        QN_LinkPut(link);
        Drop(pkt);
        return ret;
    }
    p[1] |= 0x01;
    const uint16_t len = static_cast<uint16_t>(pkt->EnvPacket.DataLen);
    uint8_t *hdr = QN_PlatformOpaquePacketPush(&pkt->EnvPacket, QN_QNC_HDR_LEN);
    QN_ProtQncHdrGenerate_V2(hdr, QN_LinkIdOf(link), Conn->Passive ? 1 : 0, NextHdr, 0,
                             static_cast<uint32_t>(net) << 24, len);
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + QN_QNC_HDR_LEN);
    // A challenge answers a request this end did not take: it teaches this node no path.
    const bool challenge = Conn->Passive && Seal != nullptr && Seal->Trailer && Seal->Answers == 0;
    ret = challenge ? 0 : QN_LswUpdate(Conn->Id, TimeStamp, Conn->Passive ? 1 : 0, 0);
    if (ret != 0) {
        QN_LinkPut(link);
        Drop(pkt);
        return ret;
    }
    QN_ConnSealV2(Conn, pkt, QN_CtlKindOf(NextHdr, Conn->Passive), Seal);
    const uint32_t bytes = pkt->EnvPacket.DataLen + 42U + ((link->Flags2.load() & QN_LINK_F2_IPV6) != 0 ? 20U : 0U);
    ret = QN_ConnXmit(pkt, link, 0, 255, Counted);
    if (ret < 0) {
        QN_CONN_STAT_INC(tx_conn_ctrl_drop);
    } else if (Counted) {
        __atomic_fetch_add(&Conn->Stats.TxPackets, 1U, __ATOMIC_RELAXED);
        __atomic_fetch_add(&Conn->Stats.TxBytes, static_cast<uint64_t>(bytes), __ATOMIC_RELAXED);
    }
    QN_LinkPut(link);
    return ret < 0 ? ret : 0;
}

void QN_ConnMsgTrailerV2(const uint8_t *Hdr, const QN_QNC_RX_INFO *Info, QN_CONN_MSG *M, uint8_t *Canon)
{
    const uint32_t chain = Info->TotalHdrLen;
    if (Info->DgramLen < chain + QN_CTL_TRAILER_LEN ||
        !QN_CtlTrailerGet(Hdr + chain, Info->DgramLen - chain, &M->Trailer))
        return;
    M->HasTrailer = true;
    M->CanonLen = QN_CtlCanonV2(Hdr, chain, Canon);
    M->Canon = Canon;
}

int QN_ProbeReqSend_V2(QN_CONN *Conn)
{
    return _QN_ProbeSend(Conn, QN_QNC_NH_PROBE_REQUEST, 0, Relaxed(Conn) ? 0 : Conn->TimeStamp, 0);
}

int QN_ProbePathChangeReqSend_V2(QN_CONN *Conn)
{
    return _QN_ProbeSend(Conn, QN_QNC_NH_PATHCHG_REQUEST, 0, Conn->TimeStamp, 0);
}

int _QN_ProbeReplySend(QN_CONN *Conn, uint8_t Seq, uint64_t TimeStamp, const QN_CTL_SEAL *Seal, bool Counted)
{
    return _QN_ProbeSend(Conn, QN_QNC_NH_PROBE_REPLY, Seq, TimeStamp, 0, Counted, Seal);
}

int _QN_ProbePathChangeReplySend(QN_CONN *Conn, uint8_t Seq, uint64_t TimeStamp, bool Counted, const QN_CTL_SEAL *Seal)
{
    return _QN_ProbeSend(Conn, QN_QNC_NH_PATHCHG_REPLY, Seq, TimeStamp, 0, Counted, Seal);
}

int QN_ProtQncKeepaliveSend_V2(QN_CONN *Conn, uint8_t Seq, uint64_t TimeStamp)
{
    return _QN_ProtQncKeepaliveSend(Conn, Seq, TimeStamp, true);
}

int _QN_ProtQncKeepaliveSend(QN_CONN *Conn, uint8_t Seq, uint64_t TimeStamp, bool Counted, const QN_CTL_SEAL *Seal)
{
    const bool keyUpdate = Conn->Crypto != nullptr && QN_ConnCryptoKeyUpdateOf(Conn->Crypto);
    // An active end's periodic keep-alive runs from the second its per-second work sent the last
    // one: an ask again or a re-measurement in the second after it would put the next one off by
    // an interval.
    if (Conn->Passive)
        Conn->KeepaliveSndTicks.store(g_ConnSecondTicks.load());
    QN_OPAQUE_PACKET *pkt =
        QN_OpaquePacketAllocWithBuf(kProbeHeadroom + 64 + QN_CTL_TRAILER_LEN, QN_OPAQUE_PACKET_SRC_CONN_KA);
    if (pkt == nullptr) {
        QN_CONN_STAT_INC(tx_link_no_mem_drop);
        return -ENOMEM;
    }
    const uint8_t net = static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id));
    // The active end sends on the first link of the path it was given (a path change names the new
    // one, which takes over only once the passive end answers); the passive end answers on the link
    // the path it took arrived by.
    QN_LINK *link = QN_LinkGet(net, Conn->Passive ? Conn->FirstLinkId.load() : static_cast<uint32_t>(Conn->NewPath[0]));
    if (link == nullptr) {
        QN_CONN_STAT_INC(tx_conn_no_link_drop);
        Drop(pkt);
        return 0;
    }
    QN_PlatformOpaquePacketReserve(&pkt->EnvPacket, kProbeHeadroom);
    uint8_t *ctrl = QN_PlatformOpaquePacketPut(&pkt->EnvPacket, QN_QNC_CTRL_HDR_LEN);
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + QN_QNC_CTRL_HDR_LEN);
    uint16_t loss, smooth;
    bool valid;
    QN_SpinLock(&Conn->SlaLock);
    loss = Conn->SlaStats.ConnLossRate;
    smooth = Conn->SlaStats.ConnSmoothLossRate;
    valid = (Conn->SlaStats.Flags & QN_CONN_SLA_SMOOTH_LOSS_VALID) != 0;
    QN_SpinUnlock(&Conn->SlaLock);
    const uint16_t lm = link->Mtu.load();
    QN_ProtCtrlHdrGenerate_V2(ctrl, Seq,
                              static_cast<uint32_t>(__atomic_load_n(&Conn->Stats.TxPackets, __ATOMIC_RELAXED)),
                              valid ? 0 : 1, loss, smooth, lm < 256 ? 1500 : lm, TimeStamp);
    PutBe32(ctrl + 12, QN_ConnKaCookieOut(Conn));
    if (keyUpdate) {
        uint8_t *ext = QN_PlatformOpaquePacketPut(&pkt->EnvPacket, QN_PARAM_EXT_FIXED_LEN);
        memset(ext, 0, QN_PARAM_EXT_FIXED_LEN);
        pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + QN_PARAM_EXT_FIXED_LEN);
        QN_PARAM_SA_SYN_INFO info = {};
        QN_CONN_CRYPTO *c = Conn->Crypto;
        QN_SpinLock(&c->Lock);
        const uint8_t w = (c->Flags.load() & QN_CONN_CRYPTO_F_WORK_IDX) != 0 ? 1 : 0;
        info.WorkKeyTimestamp = c->Key[w].KeyTimestamp;
        info.NegoKeyTimestamp = c->Key[w ^ 1].State == 2 ? c->Key[w ^ 1].KeyTimestamp : 0;
        QN_SpinUnlock(&c->Lock);
        if (QN_ProtParamExtHdrGenerateWithSASynInfo_V2(pkt, ext, Conn, &info) == 0)
            ctrl[1] |= 0x80;
    }
    const uint16_t len = static_cast<uint16_t>(pkt->EnvPacket.DataLen);
    uint8_t *hdr = QN_PlatformOpaquePacketPush(&pkt->EnvPacket, QN_QNC_HDR_LEN);
    QN_ProtQncHdrGenerate_V2(hdr, QN_LinkIdOf(link), Conn->Passive ? 1 : 0, QN_QNC_NH_KEEPALIVE, 0, Conn->Id, len);
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + QN_QNC_HDR_LEN);
    QN_ConnSealV2(Conn, pkt, QN_CtlKindOf(QN_QNC_NH_KEEPALIVE, Conn->Passive), Seal);
    (void)QN_LswLinkInfoGet(Conn->Id, nullptr, nullptr);
    const uint32_t bytes = pkt->EnvPacket.DataLen + 22U + ((link->Flags2.load() & QN_LINK_F2_IPV6) != 0 ? 40U : 20U);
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

int QN_ProtIkeMsgSend(QN_CONN *Conn, const uint8_t *Msg, uint32_t Length)
{
    // The length word keeps the message and its 4-byte head in its top 12 bits.
    if (Msg == nullptr || Length + QN_QNC_IKE_HDR_LEN > QN_QNC_IKE_MSG_MAX)
        return -EINVAL;
    QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithBuf(Length + 80U, QN_OPAQUE_PACKET_SRC_IKE);
    if (pkt == nullptr) {
        QN_CONN_STAT_INC(tx_link_no_mem_drop);
        return QN_ERR_QNCONN_NO_MEM_FAILED;
    }
    QN_PlatformOpaquePacketReserve(&pkt->EnvPacket, kProbeHeadroom);
    uint8_t *p = QN_PlatformOpaquePacketPut(&pkt->EnvPacket, static_cast<int16_t>(QN_QNC_IKE_HDR_LEN + Length));
    const uint16_t word = static_cast<uint16_t>((Length + QN_QNC_IKE_HDR_LEN) << 4);
    p[0] = static_cast<uint8_t>(word);
    p[1] = static_cast<uint8_t>(word >> 8);
    p[2] = p[3] = 0;
    memcpy(p + QN_QNC_IKE_HDR_LEN, Msg, Length);
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + QN_QNC_IKE_HDR_LEN + Length);
    const uint32_t linkId = Conn->FirstLinkId.load();
    const uint16_t len = static_cast<uint16_t>(pkt->EnvPacket.DataLen);
    uint8_t *hdr = QN_PlatformOpaquePacketPush(&pkt->EnvPacket, QN_QNC_HDR_LEN);
    QN_ProtQncHdrGenerate_V2(hdr, linkId, Conn->Passive ? 1 : 0, QN_QNC_NH_IKE, 0, Conn->Id, len);
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + QN_QNC_HDR_LEN);
    (void)QN_LswLinkInfoGet(Conn->Id, nullptr, nullptr);
    QN_LINK *link = QN_LinkGet(static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id)), linkId);
    if (link == nullptr) {
        QN_CONN_STAT_INC(tx_conn_no_link_drop);
        Drop(pkt);
        return QN_ERR_NOLINK;
    }
    const uint32_t bytes = Length + 42U + ((link->Flags2.load() & QN_LINK_F2_IPV6) != 0 ? 20U : 0U);
    const int ret = QN_LinkXmitSkb(pkt, link, 0, 255, 0);
    QN_LinkPut(link);
    if (ret < 0) {
        QN_CONN_STAT_INC(tx_conn_ctrl_drop);
        return QN_ERR_CRYPTO_IKE_SEND_FAILED;
    }
    __atomic_fetch_add(&Conn->Stats.TxPackets, 1U, __ATOMIC_RELAXED);
    __atomic_fetch_add(&Conn->Stats.TxBytes, static_cast<uint64_t>(bytes), __ATOMIC_RELAXED);
    return 0;
}

int _QN_ProbeReqHandle(QN_CONN *Conn, uint8_t Seq, uint16_t Mtu, uint8_t LinkNum, const uint32_t *Path,
                       uint64_t TimeStamp, const QN_CTL_SEAL *Seal)
{
    if (!Conn->Passive)
        return QN_ERR_RX_PROBE_REQ_ON_NOPASSIVE;
    switch (QN_ConnStateOf(Conn)) {
    case QNCONN_STATE_CONNECTED:
        // A lost reply costs nothing: the repeated request is answered again.
        if (TimeStamp == Conn->TimeStamp || AnyStamp(Conn, TimeStamp)) {
            (void)_QN_ProbeReplySend(Conn, Seq, TimeStamp, Seal);
            return 0;
        }
        return QN_ERR_UNEXPECT_PROBE_REQ;
    case QNCONN_STATE_PROBE:
        if (TimeStamp < Conn->TimeStamp && !AnyStamp(Conn, TimeStamp))
            return QN_ERR_OLD_CTRL_PKT;
        (void)QN_ConnUpdatePath(Conn, Mtu, LinkNum, Path, TimeStamp);
        PathStampTake(Conn, TimeStamp);
        {
            // An earlier build's request carries no trailer, nor will its keep-alives the cookie.
            QN_SpinGuard g(&Conn->SlaLock);
            Conn->PeerUntrailed = Seal == nullptr || !Seal->Trailer ? 1 : 0;
        }
        (void)_QN_ProbeReplySend(Conn, Seq, TimeStamp, Seal);
        return Advance(Conn);
    default:
        return QN_ERR_RX_PROBE_REQ_ON_ERR_CONN_STATE;
    }
}

int _QN_ProbeReplyHandle(QN_CONN *Conn, uint16_t Mtu, uint64_t TimeStamp)
{
    if (Conn->Passive)
        return QN_ERR_RX_PROBE_REPLY_ON_PASSIVE;
    if (QN_ConnStateOf(Conn) != QNCONN_STATE_PROBE)
        return QN_ERR_RX_PROBE_REQ_ON_ERR_CONN_STATE;
    if (TimeStamp != Conn->TimeStamp && !AnyStamp(Conn, TimeStamp))
        return QN_ERR_OLD_CTRL_PKT;
    QN_ConnMtuUpdateFromPMtu(Conn, Mtu);
    return Advance(Conn);
}

int _QN_ProbePathChangeReqHandle(QN_CONN *Conn, uint8_t Seq, uint16_t Mtu, uint8_t LinkNum, const uint32_t *Path,
                                 uint64_t TimeStamp, const QN_CTL_SEAL *Seal)
{
    if (!Conn->Passive)
        return QN_ERR_RX_PROBE_REQ_ON_NOPASSIVE;
    if (QN_ConnStateOf(Conn) < QNCONN_STATE_CONNECTED || QN_ConnStateOf(Conn) == QNCONN_STATE_DOWN)
        return QN_ERR_RX_PROBE_REQ_ON_ERR_CONN_STATE;
    if (TimeStamp < Conn->TimeStamp || TimeStamp < Conn->PathTimeStamp)
        return QN_ERR_OLD_CTRL_PKT;
    // The active end takes one answer of a path change without a MAC, to the request that moved
    // the path or its stamp: an answer to a request that moves nothing (its repeats while the
    // answer is on the way, or a third party's in its name) does not count as sent then, or its
    // loss sample would read the answers it refuses as lost (the receive path answers a MAC-right
    // repeat, counted, as its asker takes it).
    const bool fresh = TimeStamp != Conn->PathTimeStamp;
    const bool moved = QN_ConnUpdatePath(Conn, Mtu, LinkNum, Path, TimeStamp) != 0 || fresh;
    PathStampTake(Conn, TimeStamp);
    (void)_QN_ProbePathChangeReplySend(Conn, Seq, TimeStamp, moved, Seal);
    return 0;
}

int _QN_ProbePathChangeReplyHandle(QN_CONN *Conn, uint16_t Mtu, uint8_t LinkNum, const uint32_t *Path,
                                   uint64_t TimeStamp)
{
    if (Conn->Passive)
        return QN_ERR_RX_PROBE_REPLY_ON_PASSIVE;
    {
        // The answer takes the pending change only while it is still the change it answers: a
        // newer record moves the stamp with the change under the same lock.
        QN_SpinGuard g(&Conn->PathLock);
        if ((Conn->StateFlags.load() & QN_CONN_SF_PATH_CHANGE) == 0 || QN_ConnStateOf(Conn) < QNCONN_STATE_CONNECTED ||
            QN_ConnStateOf(Conn) == QNCONN_STATE_DOWN)
            return QN_ERR_PATH_CHANGE_STATE;
        if (TimeStamp != Conn->TimeStamp)
            return QN_ERR_OLD_CTRL_PKT;
        Conn->StateFlags.fetch_and(static_cast<uint8_t>(~QN_CONN_SF_PATH_CHANGE));
    }
    (void)QN_ConnUpdatePath(Conn, Mtu, LinkNum, Path, TimeStamp);
    (void)QN_ConnGenlStateNotify(Conn->Id, QNC_NOTIFY_CONN_PATH_CHANGE_OK, 0, 0, Conn->SessionId,
                                 Conn->BuddyConnId.load());
    return 0;
}

int _QN_ProbeAccepted(QN_CONN *Conn, uint8_t NextHdr, uint8_t Direction, uint64_t TimeStamp, uint32_t LinkId)
{
    // Requests come from the active end, answers from the passive end.
    const bool request = NextHdr == QN_QNC_NH_PROBE_REQUEST || NextHdr == QN_QNC_NH_PATHCHG_REQUEST;
    if (request && (!Conn->Passive || Direction != 0))
        return QN_ERR_RX_PROBE_REQ_ON_NOPASSIVE;
    if (!request && (Conn->Passive || Direction == 0))
        return QN_ERR_RX_PROBE_REPLY_ON_PASSIVE;
    // A request sets or moves the passive end's route: only over a link its peer may come by. An
    // answer goes back the road its request took, so it arrives over the link that left on.
    if (request ? !QN_ConnRouteLinkOk(Conn, LinkId) : LinkId != static_cast<uint32_t>(Conn->NewPath[0]))
        return QN_ERR_RX_PROBE_NOT_FROM_PEER;
    const uint8_t st = QN_ConnStateOf(Conn);
    // What the handler refuses, before anything of the message is taken (its parameters, its MTU).
    const bool anyStamp = AnyStamp(Conn, TimeStamp);
    switch (NextHdr) {
    case QN_QNC_NH_PROBE_REQUEST:
        if (st != QNCONN_STATE_PROBE && st != QNCONN_STATE_CONNECTED)
            return QN_ERR_RX_PROBE_REQ_ON_ERR_CONN_STATE;
        if (anyStamp)
            return 0;
        if (st == QNCONN_STATE_CONNECTED)
            return TimeStamp == Conn->TimeStamp ? 0 : QN_ERR_UNEXPECT_PROBE_REQ;
        return TimeStamp >= Conn->TimeStamp ? 0 : QN_ERR_OLD_CTRL_PKT;
    case QN_QNC_NH_PROBE_REPLY:
        if (st != QNCONN_STATE_PROBE)
            return QN_ERR_RX_PROBE_REQ_ON_ERR_CONN_STATE;
        return anyStamp || TimeStamp == Conn->TimeStamp ? 0 : QN_ERR_OLD_CTRL_PKT;
    case QN_QNC_NH_PATHCHG_REQUEST:
        if (st < QNCONN_STATE_CONNECTED || st == QNCONN_STATE_DOWN)
            return QN_ERR_RX_PROBE_REQ_ON_ERR_CONN_STATE;
        return TimeStamp >= Conn->TimeStamp && TimeStamp >= Conn->PathTimeStamp ? 0 : QN_ERR_OLD_CTRL_PKT;
    default:
        if ((Conn->StateFlags.load() & QN_CONN_SF_PATH_CHANGE) == 0 || st < QNCONN_STATE_CONNECTED ||
            st == QNCONN_STATE_DOWN)
            return QN_ERR_PATH_CHANGE_STATE;
        return TimeStamp == Conn->TimeStamp ? 0 : QN_ERR_OLD_CTRL_PKT;
    }
}

void QN_ConnPopForward(QN_OPAQUE_PACKET *Pkt, uint8_t NetId, uint32_t LinkId)
{
    QN_LINK *link = QN_LinkGet(NetId, LinkId);
    if (link == nullptr) {
        QN_CONN_STAT_INC(tx_forward_no_link_drop);
        Drop(Pkt);
        return;
    }
    uint8_t tos = 0, ttl = 255;
    const QN_ENV_PACKET *e = &Pkt->EnvPacket;
    const size_t dataOff = static_cast<size_t>(e->Data - e->Buf);
    if (e->L3Offset + 20U <= dataOff) {
        const uint8_t *ip = e->Buf + e->L3Offset;
        if ((ip[0] >> 4) == 4) {
            tos = ip[1];
            ttl = ip[8];
        } else if (e->L3Offset + 40U <= dataOff) {
            tos = static_cast<uint8_t>(((ip[0] & 0x0F) << 4) | (ip[1] >> 4));
            ttl = ip[7];
        }
    }
    const int ret = QN_LinkXmitSkb(Pkt, link, tos, ttl, static_cast<uint8_t>(link->Mode));
    if (ret != 0)
        QN_CONN_STAT_INC(tx_forward_drop);
    else
        QN_CONN_STAT_INC(tx_forward_stats);
    QN_LinkPut(link);
}

void _QN_ProtQncProbeHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info)
{
    if (Info->ParsedLen + QN_QNC_PROBE_HDR_LEN > Info->TotalHdrLen) {
        QN_CONN_RX_INVAL_LEN_INC();
        Drop(Pkt);
        return;
    }
    Info->ParsedLen += QN_QNC_PROBE_HDR_LEN;
    uint8_t *p = Ext;
    const uint8_t linkNum = p[1] >> 5;
    if (linkNum > QN_CONN_PATH_MAX) {
        QN_CONN_STAT_INC(rx_inval_lnknum_drop);
        Drop(Pkt);
        return;
    }
    const uint8_t index = static_cast<uint8_t>((((p[1] >> 2) & 7) + 1) & 7);
    // The path names the link each hop sends on: this one came in over the link before this hop.
    if (index == 0 || index > linkNum || Be32(p + 16 + 4 * (index - 1)) != Info->LinkId) {
        QN_CONN_STAT_INC(rx_conn_probe_drop);
        Drop(Pkt);
        return;
    }
    p[1] = static_cast<uint8_t>((p[1] & ~0x1C) | (index << 2));
    const uint32_t next = index < linkNum ? Be32(p + 16 + 4 * index) : 0;
    const uint8_t net = static_cast<uint8_t>(Info->ConnId >> 24);
    const uint32_t probeId = Be32(p + 4);
    const uint64_t ts = Be64(p + 8);
    const uint8_t dir = (Hdr[0] >> 4) & 1;
    QN_LINK *arrival = QN_LinkGet(net, Info->LinkId);
    if (arrival == nullptr) {
        QN_CONN_STAT_INC(rx_no_link_drop);
        Drop(Pkt);
        return;
    }
    uint16_t mtu = Be16(p + 2);
    const uint16_t am = arrival->Mtu.load();
    QN_LinkPut(arrival);
    if (am != 0 && am < mtu)
        mtu = am;
    PutBe16(p + 2, mtu);
    if (index < linkNum) {
        QN_LINK *fwd = QN_LinkGet(net, next);
        if (fwd == nullptr) {
            QN_CONN_STAT_INC(tx_no_link_drop);
            Drop(Pkt);
            return;
        }
        const uint16_t fm = fwd->Mtu.load();
        QN_LinkPut(fwd);
        // A connection that ends here is never in transit here: such a probe would move its
        // packets onto the links it names.
        bool mine;
        {
            QN_RcuReadGuard rg;
            mine = QN_ConnLookupById_RCU(probeId) != nullptr;
        }
        if (mine) {
            QN_CONN_STAT_INC(rx_conn_probe_drop);
            Drop(Pkt);
            return;
        }
        if (QN_LswUpdate(probeId, ts, dir, Info->LinkId) != 0) {
            Drop(Pkt);
            return;
        }
        if (fm != 0 && fm < mtu)
            PutBe16(p + 2, fm);
        // In transit: the link it came in over received it.
        if (QN_LINK *in = QN_LinkGet(net, Info->LinkId)) {
            in->Stats.RecvPkts.fetch_add(1, std::memory_order_relaxed);
            in->Stats.RecvBytes.fetch_add(Pkt->OrigPktL3Size + 14U, std::memory_order_relaxed);
            QN_LinkPut(in);
        }
        QN_CONN_STAT_INC(rx_probe_cnt);
        QN_ProtQncHdrUpdateLinkId_V2(Hdr, next);
        QN_ConnPopForward(Pkt, net, next);
        return;
    }
    QN_RcuReadGuard rg;
    QN_CONN *conn = QN_ConnLookupById_RCU(probeId);
    if (conn == nullptr) {
        QN_CONN_STAT_INC(rx_conn_no_conn_drop);
        Drop(Pkt);
        return;
    }
    const uint8_t nh = Info->NextHdr;
    const bool request = nh == QN_QNC_NH_PROBE_REQUEST || nh == QN_QNC_NH_PATHCHG_REQUEST;
    const uint8_t st = QN_ConnStateOf(conn);
    if (st == QNCONN_STATE_DOWN || (nh == QN_QNC_NH_PROBE_REQUEST && st == QNCONN_STATE_UP)) {
        QN_CONN_STAT_INC(rx_conn_probe_drop);
        Drop(Pkt);
        return;
    }
    const uint8_t seq = p[0] >> 5;
    uint32_t path[QN_CONN_PATH_MAX];
    memcpy(path, p + 16, sizeof(path));
    // The connection ends here: its route is learnt only from a message its end takes, so that
    // a request to the active end, an answer to the passive end, or an answer nobody waits for
    // changes neither where its packets go nor its parameters. An answer that the state no longer
    // waits for (a superseded path change's, back on the road that change named; a repeated
    // probe's) is still its peer's when its MAC binds it to a request of this end: it counts as
    // received, as its peer counted it sent, and moves nothing.
    int ret = _QN_ProbeAccepted(conn, nh, dir, ts, Info->LinkId);
    const bool late = !request && ret != 0 && ret != QN_ERR_RX_PROBE_REPLY_ON_PASSIVE;
    // Who speaks for the connection (qn_conn_peer.h): a request within the connection's ceiling
    // (or, MAC-right and fresh, its own budget), an answer bound to a request of this end.
    QN_CONN_MSG m = {};
    QN_CONN_RX_OUT out = {};
    uint8_t canon[QN_CTL_MSG_MAX];
    if (ret == 0 || late) {
        m.Kind = QN_CtlKindOf(nh, dir != 0);
        QN_ConnMsgTrailerV2(Hdr, Info, &m, canon);
        m.Cookie = m.HasTrailer ? m.Trailer.Cookie : 0;
        m.ArrivalUp = true;
        m.Late = late;
        QN_ConnCtlRx(conn, &m, &out);
        if (out.Unheard)
            QN_ConnRequestUnheard(conn);
        if (late) {
            if (out.Belief == QN_CONN_BELIEVED && out.Bound) {
                QN_CONN_STAT_INC(rx_probe_cnt);
                QN_ConnTakenOnArrival(conn, Info->LinkId, Pkt);
            } else {
                QN_CONN_STAT_INC(rx_conn_probe_drop);
            }
            Drop(Pkt);
            return;
        }
        if (out.Belief == QN_CONN_REFUSED) {
            if (out.Counter == QN_CONN_CNT_UNBELIEVED)
                QN_CONN_STAT_INC(rx_conn_unbelieved_drop);
            else
                QN_CONN_STAT_INC(rx_conn_probe_drop);
            Drop(Pkt);
            return;
        }
        if (out.Belief != QN_CONN_BELIEVED) {
            // A request of a life this end does not know yet is answered with a reply that answers
            // nothing, carrying the cookie; an active end that got one asks again carrying it.
            const QN_CTL_SEAL seal = {true, 0, false};
            if (out.Challenge && nh == QN_QNC_NH_PROBE_REQUEST)
                (void)_QN_ProbeReplySend(conn, seq, ts, &seal, false);
            else if (out.Challenge)
                (void)_QN_ProbePathChangeReplySend(conn, seq, ts, false, &seal);
            if (out.AskAgain && QN_ConnStateOf(conn) == QNCONN_STATE_PROBE)
                (void)QN_ConnProbeRequestSend(conn);
            else if (out.AskAgain && (conn->StateFlags.load() & QN_CONN_SF_PATH_CHANGE) != 0)
                (void)QN_ConnPathChangeRequestSend(conn);
            QN_CONN_STAT_INC(rx_conn_unbelieved_drop);
            Drop(Pkt);
            return;
        }
    }
    const QN_CTL_SEAL answerSeal = {out.Trailer, out.Answers, false};
    if (ret == 0 && request) {
        // A request that asks for nothing new is answered again; nothing of it is taken but its
        // receipt (its peer counted it sent). Its answer counts as sent when the request's MAC
        // binds it to the peer, which takes every answer so bound.
        const QN_PROBE_NEWNESS nw = QN_ProbeRequestNewness(conn, nh, ts, linkNum, path);
        if (nw == QN_PROBE_CONFLICT) {
            QN_CONN_STAT_INC(rx_conn_probe_drop);
            Drop(Pkt);
            return;
        }
        if (nw == QN_PROBE_REPEAT) {
            if (nh == QN_QNC_NH_PROBE_REQUEST)
                (void)_QN_ProbeReplySend(conn, seq, ts, &answerSeal, out.Bound);
            else
                (void)_QN_ProbePathChangeReplySend(conn, seq, ts, out.Bound, &answerSeal);
            QN_CONN_STAT_INC(rx_probe_cnt);
            QN_ConnTakenOnArrival(conn, Info->LinkId, Pkt);
            Drop(Pkt);
            return;
        }
    }
    if (ret == 0)
        ret = QN_LswUpdate(probeId, ts, dir, Info->LinkId);
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG,
               "rx conn probe packet failed,timestamp=%lu,qnconn->timestamp=%lu ret=%d", static_cast<unsigned long>(ts),
               static_cast<unsigned long>(conn->TimeStamp), ret);
        QN_CONN_STAT_INC(rx_conn_probe_drop);
        Drop(Pkt);
        return;
    }
    conn->KeepaliveTimedOut.store(false);
    if ((p[1] & 0x01) == 0) {
        if ((p[1] & 0x02) == 0)
            conn->V6Cap.store(false);
        conn->LttRecoverCap.store(false);
    } else {
        const uint8_t *ext = p + QN_QNC_PROBE_HDR_LEN;
        if (Info->ParsedLen + QN_PARAM_EXT_FIXED_LEN > Info->TotalHdrLen ||
            Info->ParsedLen + ext[1] * 4U > Info->TotalHdrLen) {
            QN_CONN_RX_INVAL_LEN_INC();
            Drop(Pkt);
            return;
        }
        if (QN_ProtParamExtHdrPhrase_V2(Pkt, conn, ext, true) != 0) {
            Drop(Pkt);
            return;
        }
    }
    switch (nh) {
    case QN_QNC_NH_PROBE_REQUEST:
        ret = _QN_ProbeReqHandle(conn, seq, mtu, linkNum, path, ts, &answerSeal);
        break;
    case QN_QNC_NH_PROBE_REPLY:
        ret = _QN_ProbeReplyHandle(conn, mtu, ts);
        break;
    case QN_QNC_NH_PATHCHG_REQUEST:
        ret = _QN_ProbePathChangeReqHandle(conn, seq, mtu, linkNum, path, ts, &answerSeal);
        break;
    default:
        ret = _QN_ProbePathChangeReplyHandle(conn, mtu, linkNum, path, ts);
        break;
    }
    if (ret != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG,
               "rx conn probe packet failed,timestamp=%lu,qnconn->timestamp=%lu ret=%d", static_cast<unsigned long>(ts),
               static_cast<unsigned long>(conn->TimeStamp), ret);
        QN_CONN_STAT_INC(rx_conn_probe_drop);
    } else {
        QN_CONN_STAT_INC(rx_probe_cnt);
        QN_ConnTakenOnArrival(conn, Info->LinkId, Pkt);
    }
    Drop(Pkt);
}
