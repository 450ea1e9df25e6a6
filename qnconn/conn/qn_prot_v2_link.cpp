// Version 2 link control: the link request, reply, dummy request and dummy reply on the wire,
// their receive handler, and each link's second (liveness, the periodic request, the repetition
// of its notice, a responder's check of its peer). Who is believed is qn_link_peer.h's.
#include "qnconn/conn/qn_prot_v2_link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_link_peer.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_prot_v1.h"
#include "tessel/common/link_quality.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

uint16_t Be16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

uint32_t Be32(const uint8_t *P)
{
    return (static_cast<uint32_t>(P[0]) << 24) | (static_cast<uint32_t>(P[1]) << 16) |
           (static_cast<uint32_t>(P[2]) << 8) | P[3];
}

uint64_t Be64(const uint8_t *P)
{
    return (static_cast<uint64_t>(Be32(P)) << 32) | Be32(P + 4);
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

uint8_t NowTick(void)
{
    return g_ConnSecondTicks.load(std::memory_order_acquire);
}

int LinkCtrlSend(QN_LINK *Link, uint8_t NextHdr, uint8_t Seq, uint64_t TimeStamp, const QN_INET_ADDR *To = nullptr,
                 uint16_t ToPort = 0, const QN_LINK_PROOF *Proof = nullptr);

void _QN_LinkReqHandle(QN_LINK *Link, const uint8_t *Ctrl)
{
    const uint8_t seq = Ctrl[0] >> 5;
    const uint32_t peerSent = Be32(Ctrl + 4);
    const uint16_t curLoss = Be16(Ctrl + 8), smoothLoss = Be16(Ctrl + 10);
    const uint64_t ts = Be64(Ctrl + 16);
    // An initiator answers, but its state follows only the replies to its own requests: a request
    // in its responder's name could come from anyone.
    const bool responder = QN_LinkIsResponder(Link);
    if (responder) {
        std::lock_guard<std::mutex> lg(Link->Lock);
        uint32_t recv = Link->Stats.RecvPkts.load();
        if ((Link->MeasureBaseSet & 1) == 0) {
            Link->PeerSendBase = peerSent;
            Link->RecvBase = recv;
            Link->MeasureBaseSet |= 1;
        }
        if (seq == 0)
            (void)QN_LossRate(peerSent, &Link->PeerSendBase, recv, &Link->RecvBase, &Link->RcvLossRate,
                              &Link->RealTimeRcvLossRate);
    }
    // Only the peer gets here: a new source of the peer is learnt through _QN_LinkStrangerHandle.
    (void)QN_LinkReplySend_V2(Link, seq, ts);
    if (!responder)
        return;
    QN_LinkPeerRequest(Link, curLoss == QN_LINK_LOSS_ALL && smoothLoss == QN_LINK_LOSS_ALL);
    // The peer is asked whether it still receives, and for the proof of the keys.
    uint64_t nonce = 0;
    if (QN_LinkPeerCheck(Link, &nonce, true))
        (void)LinkCtrlSend(Link, QN_QNC_NH_LINK_DUMMY_REQUEST, 0, nonce);
}

// A reply is believed only when it carries back the sequence and stamp of a request of this link
// still awaiting its reply: the latency runs from that request's send time, and nothing else a
// third party sends in the responder's name moves the link's state, figures or notices.
void _QN_LinkReplyHandle(QN_LINK *Link, const uint8_t *Ctrl)
{
    const uint8_t seq = Ctrl[0] >> 5;
    const uint32_t peerSent = Be32(Ctrl + 4);
    const uint64_t stamp = Be64(Ctrl + 16);
    const uint32_t now = static_cast<uint32_t>(QN_GetCurrentMsecs());
    bool remeasure = false;
    int notify = -1;
    uint32_t value = 0;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        uint32_t sentAt = 0;
        if (!QN_LinkAskAnswered(Link, seq, stamp, &sentAt)) {
            QN_CONN_STAT_INC(rx_link_unasked_reply_drop);
            return;
        }
        const uint8_t tick = NowTick();
        Link->LastReplyRxTicks.store(tick);
        uint32_t recv = Link->Stats.RecvPkts.load();
        if ((Link->MeasureBaseSet & 1) == 0) {
            Link->PeerSendBase = peerSent;
            Link->RecvBase = recv;
            Link->MeasureBaseSet |= 1;
        }
        if (seq == 0)
            (void)QN_LossRate(peerSent, &Link->PeerSendBase, recv, &Link->RecvBase, &Link->RcvLossRate,
                              &Link->RealTimeRcvLossRate);
        const bool jump = QN_LatencyJitter(now, sentAt, &Link->Latency, &Link->RealTimeLatency, &Link->Jitter,
                                           &Link->RealTimeJitter) != 0;
        if (QN_LinkStateOf(Link) != QN_LINK_STATE_UP) {
            QN_LinkStateSet(Link, QN_LINK_STATE_UP);
            Link->ReportedLatency = Link->Latency;
            Link->Flags2.fetch_or(QN_LINK_F2_RENOTIFY_PENDING);
            Link->RenotifyInterval.store(10);
            Link->LastNotifyTicks.store(tick);
            value = Link->Latency / 8U;
            Link->LastNotifyValue.store(value);
            notify = QNC_NOTIFY_LINK_UP;
        } else {
            // Two requests of the next sequence once for the last periodic request, however many
            // replies show the jump.
            remeasure = seq <= 4 && jump && QN_AskRemeasureDue(&Link->Asks, seq);
            if (seq == 0 && Link->Thresh != 0) {
                const uint32_t lat = Link->Latency, rep = Link->ReportedLatency;
                const uint32_t diff = lat > rep ? lat - rep : rep - lat;
                if (diff * 100U > rep * Link->Thresh) {
                    Link->ReportedLatency = Link->Latency;
                    value = lat / 8U;
                    notify = QNC_NOTIFY_LINK_SRTT;
                }
            }
        }
        if (seq == 0) {
            // Loss is counted in 1/8000: nothing above everything.
            Link->RealTimeSndLossRate = std::min<uint16_t>(Be16(Ctrl + 8), QN_LINK_LOSS_ALL);
            Link->SndLossRate = std::min<uint16_t>(Be16(Ctrl + 10), QN_LINK_LOSS_ALL);
        }
    }
    if (notify >= 0)
        (void)QN_ConnGenlStateNotify(QN_LinkIdOf(Link), static_cast<uint8_t>(notify), 0, value, 0, 0);
    if (remeasure) {
        const uint8_t next = static_cast<uint8_t>((seq + 1) & 7);
        for (int i = 0; i < 2; i++) {
            const uint32_t at = static_cast<uint32_t>(QN_GetCurrentMsecs());
            (void)QN_LinkRequestSend_V2(Link, next, QN_LinkAskStamp(Link, next, at));
        }
    }
}

// Link control from a source that is not the link's peer (qn_link_peer.h decides): a request may
// earn its source a challenge (a dummy request carrying its cookie, which a peer answers with a
// dummy reply to the address it knows for us), and the echo may make it the peer, or draw one more
// challenge that asks for another of its keys. True when the packet did its part; everything else
// from a stranger is counted as refused.
bool _QN_LinkStrangerHandle(QN_LINK *Link, const uint8_t *Ctrl, QN_QNC_RX_INFO *Info)
{
    const uint16_t port = ntohs(Info->SrcPort);
    if (Info->NextHdr == QN_QNC_NH_LINK_REQUEST) {
        uint64_t nonce = 0;
        if (!QN_LinkPeerChallenge(Link, &Info->SrcIp, port, &nonce))
            return false;
        (void)LinkCtrlSend(Link, QN_QNC_NH_LINK_DUMMY_REQUEST, 0, nonce, &Info->SrcIp, port);
        return true;
    }
    if (Info->NextHdr == QN_QNC_NH_LINK_DUMMY_REPLY) {
        QN_LINK_PROOF proof;
        QN_LinkProofGet(QN_QNC_VERSION_2, Ctrl, &proof);
        uint64_t again = 0;
        const bool taken = QN_LinkPeerAnswer(Link, &Info->SrcIp, port, Be64(Ctrl + 16), &proof, &again);
        if (again != 0)
            (void)LinkCtrlSend(Link, QN_QNC_NH_LINK_DUMMY_REQUEST, 0, again, &Info->SrcIp, port);
        return taken || again != 0;
    }
    return false;
}

// The answer to the peer's dummy request: an initiator's carries the proof of the keys of a
// connection over the link when the request asks for it; every other echo has its reserved
// bytes 0 (a responder proves nothing).
int LinkDummyReply(QN_LINK *Link, uint8_t Seq, uint64_t TimeStamp)
{
    QN_LINK_PROOF proof;
    if (QN_LinkProofFor(Link, TimeStamp, &proof))
        return LinkCtrlSend(Link, QN_QNC_NH_LINK_DUMMY_REPLY, Seq, TimeStamp, nullptr, 0, &proof);
    return QN_LinkDummyReplySend_V2(Link, Seq, TimeStamp);
}

} // namespace

void _QN_ProtLinkHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *, uint8_t *Ext, QN_QNC_RX_INFO *Info)
{
    if (!Consume(Info, QN_QNC_CTRL_HDR_LEN)) {
        DropInvalLen(Pkt);
        return;
    }
    QN_LINK *link = QN_LinkGet(static_cast<uint8_t>(Info->ConnId >> 24), Info->LinkId);
    if (link == nullptr) {
        QN_CONN_STAT_INC(rx_no_link_drop);
        Drop(Pkt);
        return;
    }
    if (!QN_LinkIsFromPeer(link, &Info->SrcIp, ntohs(Info->SrcPort))) {
        if (!_QN_LinkStrangerHandle(link, Ext, Info))
            QN_CONN_STAT_INC(rx_link_not_peer_drop);
        QN_LinkPut(link);
        Drop(Pkt);
        return;
    }
    // The peer asks once a second: a flood, even in its name, is answered a few times a second.
    if ((Info->NextHdr == QN_QNC_NH_LINK_REQUEST || Info->NextHdr == QN_QNC_NH_LINK_DUMMY_REQUEST) &&
        !QN_LinkReqAdmit(link)) {
        QN_CONN_STAT_INC(rx_link_req_limit_drop);
        QN_LinkPut(link);
        Drop(Pkt);
        return;
    }
    switch (Info->NextHdr) {
    case QN_QNC_NH_LINK_REQUEST:
        _QN_LinkReqHandle(link, Ext);
        break;
    case QN_QNC_NH_LINK_REPLY:
        _QN_LinkReplyHandle(link, Ext);
        break;
    case QN_QNC_NH_LINK_DUMMY_REQUEST:
        (void)LinkDummyReply(link, Ext[0] >> 5, Be64(Ext + 16));
        break;
    case QN_QNC_NH_LINK_DUMMY_REPLY: {
        // The peer's echo of a check: it receives, and it may prove the keys.
        QN_LINK_PROOF proof;
        QN_LinkProofGet(QN_QNC_VERSION_2, Ext, &proof);
        const uint64_t again = QN_LinkPeerEcho(link, Be64(Ext + 16), &proof);
        if (again != 0)
            (void)LinkCtrlSend(link, QN_QNC_NH_LINK_DUMMY_REQUEST, 0, again);
        break;
    }
    default:
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Program should not run this line.\n");
        break;
    }
    link->Stats.RecvCtrls.fetch_add(1, std::memory_order_relaxed);
    QN_CONN_STAT_INC(rx_link_ctrl_stats);
    QN_LinkPut(link);
    Drop(Pkt);
}

namespace {

// ---- link-control senders ----

int LinkCtrlSend(QN_LINK *Link, uint8_t NextHdr, uint8_t Seq, uint64_t TimeStamp, const QN_INET_ADDR *To,
                 uint16_t ToPort, const QN_LINK_PROOF *Proof)
{
    const uint32_t ipHdr = (Link->Flags2.load() & QN_LINK_F2_IPV6) != 0 ? 40 : 20;
    QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithBuf(ipHdr + 60, QN_OPAQUE_PACKET_SRC_LINK_CTRL);
    if (pkt == nullptr) {
        QN_CONN_STAT_INC(tx_link_no_mem_drop);
        return -ENOMEM;
    }
    QN_PlatformOpaquePacketReserve(&pkt->EnvPacket, static_cast<uint16_t>(ipHdr + QN_QNC_HDR_LEN + 24));
    uint8_t *ctrl = QN_PlatformOpaquePacketPut(&pkt->EnvPacket, QN_QNC_CTRL_HDR_LEN);
    uint16_t cur, smooth;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        // An initiator that considers the link down tells the peer it receives nothing.
        if (!QN_LinkIsResponder(Link) && QN_LinkStateOf(Link) == QN_LINK_STATE_DOWN) {
            cur = smooth = QN_LINK_LOSS_ALL;
        } else {
            cur = Link->RealTimeRcvLossRate;
            smooth = Link->RcvLossRate;
        }
    }
    QN_ProtCtrlHdrGenerate_V2(ctrl, Seq, Link->Stats.SendPkts.load(), 0, cur, smooth, 0, TimeStamp);
    if (Proof != nullptr)
        QN_LinkProofPut(QN_QNC_VERSION_2, ctrl, Proof);
    uint8_t *hdr = QN_PlatformOpaquePacketPush(&pkt->EnvPacket, QN_QNC_HDR_LEN);
    QN_ProtQncHdrGenerate_V2(hdr, QN_LinkIdOf(Link), 0, NextHdr, 0, static_cast<uint32_t>(QN_LinkNetIdOf(Link)) << 24,
                             QN_QNC_CTRL_HDR_LEN);
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + QN_QNC_HDR_LEN + QN_QNC_CTRL_HDR_LEN);
    const int ret = To != nullptr ? QN_LinkXmitSkbTo(pkt, Link, 0, 255, To, ToPort)
                                  : QN_LinkXmitSkb(pkt, Link, 0, 255, QN_LINK_MODE_UDP);
    if (ret < 0)
        QN_CONN_STAT_INC(tx_link_ctrl_drop);
    else
        Link->Stats.SendCtrls.fetch_add(1, std::memory_order_relaxed);
    return ret;
}

// One link's second: liveness, the periodic request and the repetition of its notice; a
// responder's check of its peer.
void LinkPeriod(QN_LINK *Link, bool HaBackup)
{
    const uint8_t tick = NowTick();
    const uint8_t rxAge = QN_Diff8(Link->LastReplyRxTicks.load(), tick);
    const uint8_t txAge = QN_Diff8(Link->LastRequestTxTicks.load(), tick);
    const uint32_t now = static_cast<uint32_t>(QN_GetCurrentMsecs());
    const bool responder = QN_LinkIsResponder(Link);
    bool due = false;
    int notify = -1;
    uint32_t value = 0;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        // A responder's peer that no longer receives, or left its loss marker unanswered, counts
        // as silent.
        const bool deaf = QN_LinkPeerPeriod(Link);
        if ((rxAge >= Link->KeepaliveTimeout || deaf) && QN_LinkStateOf(Link) != QN_LINK_STATE_DOWN) {
            QN_LinkStateSet(Link, QN_LINK_STATE_DOWN);
            Link->Latency = 0;
            // Its loss is measured anew once its peer is heard again: the peer may have started
            // anew, its count back at 0, which the old baseline would read as all lost.
            Link->MeasureBaseSet = static_cast<uint8_t>(Link->MeasureBaseSet & ~1U);
            if (!HaBackup) {
                Link->Flags2.fetch_or(QN_LINK_F2_RENOTIFY_PENDING);
                Link->RenotifyInterval.store(10);
                Link->LastNotifyTicks.store(tick);
                Link->LastNotifyValue.store(0);
                notify = QNC_NOTIFY_LINK_DOWN;
            }
        }
        if (!responder) {
            if (txAge >= Link->KeepaliveInterval) {
                Link->LastRequestTxTicks.store(tick);
                due = true;
            }
            if ((Link->Flags2.load() & QN_LINK_F2_RENOTIFY_PENDING) != 0) {
                if (HaBackup) {
                    Link->Flags2.fetch_and(static_cast<uint8_t>(~QN_LINK_F2_RENOTIFY_PENDING));
                    Link->RenotifyInterval.store(10);
                } else if (QN_Diff8(Link->LastNotifyTicks.load(), tick) >= Link->RenotifyInterval.load()) {
                    const uint8_t state = QN_LinkStateOf(Link);
                    if (state == QN_LINK_STATE_DOWN || state == QN_LINK_STATE_UP) {
                        notify = state == QN_LINK_STATE_DOWN ? QNC_NOTIFY_LINK_DOWN : QNC_NOTIFY_LINK_UP;
                        value = state == QN_LINK_STATE_DOWN ? 0 : Link->Latency / 8U;
                        Link->LastNotifyValue.store(value);
                        Link->LastNotifyTicks.store(tick);
                    }
                    const unsigned twice = Link->RenotifyInterval.load() * 2U;
                    Link->RenotifyInterval.store(static_cast<uint8_t>(twice > 119 ? 120 : twice));
                }
            }
        }
    }
    // A responder sends no notice and no request: it checks that its peer still receives.
    if (responder) {
        uint64_t nonce = 0;
        if (QN_LinkPeerCheck(Link, &nonce, false))
            (void)QN_LinkSimuRequestSend(Link, nonce);
        return;
    }
    if (due)
        (void)QN_LinkRequestSend(Link, 0, QN_LinkAskStamp(Link, 0, now));
    if (notify >= 0)
        (void)QN_ConnGenlStateNotify(QN_LinkIdOf(Link), static_cast<uint8_t>(notify), 0, value, 0, 0);
}

} // namespace

void QN_LinkPeriodFn(void)
{
    QN_LinkPeriodNetFn(0);
}

void QN_LinkPeriodNetFn(uint8_t NetId)
{
    QN_LINK_TBL *tbl = QN_NetLinkDirTblGet(NetId);
    if (tbl == nullptr)
        return;
    const bool ha = QN_ConnIsHABackup();
    QN_RcuReadGuard rg;
    for (QN_LINK *l = tbl->LinkList.load(std::memory_order_acquire); l != nullptr;
         l = l->Next.load(std::memory_order_acquire))
        LinkPeriod(l, ha);
}

void QN_LinkStateReplyHandle(uint8_t Type, uint32_t Id, uint32_t Value)
{
    (void)Type;
    QN_LINK *link = QN_LinkGet(0, Id);
    if (link == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lg(link->Lock);
        if (Value == link->LastNotifyValue.load())
            link->Flags2.fetch_and(static_cast<uint8_t>(~QN_LINK_F2_RENOTIFY_PENDING));
    }
    QN_LinkPut(link);
}

int QN_LinkRequestSend(QN_LINK *Link, uint8_t Seq, uint64_t TimeStamp)
{
    if (Link->ProtoVersion == QN_QNC_VERSION_2)
        return QN_LinkRequestSend_V2(Link, Seq, TimeStamp);
    if (Link->ProtoVersion == 1)
        return QN_LinkRequestSend_V1(Link, Seq, TimeStamp);
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Current ver %d Error.\n", Link->ProtoVersion);
    return QN_ERR_INVAL_PROT_VER;
}

int QN_LinkSimuRequestSend(QN_LINK *Link, uint64_t TimeStamp)
{
    if (Link->ProtoVersion == QN_QNC_VERSION_2)
        return QN_LinkSimuRequestSend_V2(Link, TimeStamp);
    if (Link->ProtoVersion == 1)
        return QN_LinkSimuRequestSend_V1(Link, TimeStamp);
    return QN_ERR_INVAL_PROT_VER;
}

int QN_LinkRequestSend_V2(QN_LINK *Link, uint8_t Seq, uint64_t TimeStamp)
{
    return LinkCtrlSend(Link, QN_QNC_NH_LINK_REQUEST, Seq, TimeStamp);
}

int QN_LinkReplySend_V2(QN_LINK *Link, uint8_t Seq, uint64_t TimeStamp)
{
    return LinkCtrlSend(Link, QN_QNC_NH_LINK_REPLY, Seq, TimeStamp);
}

int QN_LinkSimuRequestSend_V2(QN_LINK *Link, uint64_t TimeStamp)
{
    return LinkCtrlSend(Link, QN_QNC_NH_LINK_DUMMY_REQUEST, 0, TimeStamp);
}

int QN_LinkDummyReplySend_V2(QN_LINK *Link, uint8_t Seq, uint64_t TimeStamp)
{
    return LinkCtrlSend(Link, QN_QNC_NH_LINK_DUMMY_REPLY, Seq, TimeStamp);
}
