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
#include "qnconn/conn/qn_wire_bytes.h"
#include "tessel/common/link_quality.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

using qn_wire::Be16;
using qn_wire::Be32;
using qn_wire::Be64;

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

constexpr uint32_t kMsgLen = QN_QNC_HDR_LEN + QN_QNC_CTRL_HDR_LEN;

uint8_t NextHdrOf(uint8_t Kind)
{
    switch (Kind) {
    case QN_CTL_LINK_REQUEST:
        return QN_QNC_NH_LINK_REQUEST;
    case QN_CTL_LINK_REPLY:
        return QN_QNC_NH_LINK_REPLY;
    case QN_CTL_LINK_CHECK:
        return QN_QNC_NH_LINK_DUMMY_REQUEST;
    default:
        return QN_QNC_NH_LINK_DUMMY_REPLY;
    }
}

uint8_t KindOf(uint8_t NextHdr)
{
    switch (NextHdr) {
    case QN_QNC_NH_LINK_REQUEST:
        return QN_CTL_LINK_REQUEST;
    case QN_QNC_NH_LINK_REPLY:
        return QN_CTL_LINK_REPLY;
    case QN_QNC_NH_LINK_DUMMY_REQUEST:
        return QN_CTL_LINK_CHECK;
    default:
        return QN_CTL_LINK_ECHO;
    }
}

// One link message: the tunnel header, the control header (with a dummy reply's proof, the cookie
// where earlier builds keep 0, and this build's link flags) and, with Trailer, this build's trailer
// (a MAC under Key, or the link's MAC key; Bound: the stamp a challenge or its echo carries back).
// To: another destination than the peer (a challenge).
int LinkCtrlSend(QN_LINK *Link, uint8_t Kind, uint8_t Seq, uint64_t TimeStamp, bool Trailer, uint32_t Answers = 0,
                 const QN_INET_ADDR *To = nullptr, uint16_t ToPort = 0, const QN_LINK_PROOF *Proof = nullptr,
                 const QN_LINK_KEY_REF *Key = nullptr, bool Counted = true, bool Untaken = false, uint64_t Bound = 0)
{
    const uint32_t ipHdr = (Link->Flags2.load() & QN_LINK_F2_IPV6) != 0 ? 40 : 20;
    QN_OPAQUE_PACKET *pkt =
        QN_OpaquePacketAllocWithBuf(ipHdr + 60 + QN_CTL_TRAILER_LEN, QN_OPAQUE_PACKET_SRC_LINK_CTRL);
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
    ctrl[2] = static_cast<uint8_t>(QN_LINK_HDR_BINDS >> 8);
    ctrl[3] = static_cast<uint8_t>(QN_LINK_HDR_BINDS);
    if (Proof != nullptr) {
        QN_LinkProofPut(QN_QNC_VERSION_2, ctrl, Proof);
    } else {
        const uint32_t cookie = QN_LinkCookieOut(Link, Kind, To == nullptr);
        ctrl[12] = static_cast<uint8_t>(cookie >> 24);
        ctrl[13] = static_cast<uint8_t>(cookie >> 16);
        ctrl[14] = static_cast<uint8_t>(cookie >> 8);
        ctrl[15] = static_cast<uint8_t>(cookie);
    }
    uint8_t *hdr = QN_PlatformOpaquePacketPush(&pkt->EnvPacket, QN_QNC_HDR_LEN);
    QN_ProtQncHdrGenerate_V2(hdr, QN_LinkIdOf(Link), 0, NextHdrOf(Kind), 0,
                             static_cast<uint32_t>(QN_LinkNetIdOf(Link)) << 24, QN_QNC_CTRL_HDR_LEN);
    pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + kMsgLen);
    if (Trailer) {
        uint8_t canon[kMsgLen];
        const uint32_t n = QN_CtlCanonV2(hdr, kMsgLen, canon);
        QN_CTL_TRAILER t;
        QN_LinkTrailerMake(Link, Kind, canon, n, Answers, Key, To == nullptr, &t, Untaken, Bound);
        QN_CtlTrailerPut(QN_PlatformOpaquePacketPut(&pkt->EnvPacket, QN_CTL_TRAILER_LEN), &t);
        pkt->L2Len = static_cast<uint16_t>(pkt->L2Len + QN_CTL_TRAILER_LEN);
    }
    const int ret = To != nullptr ? QN_LinkXmitSkbTo(pkt, Link, 0, 255, To, ToPort)
                    : Counted     ? QN_LinkXmitSkb(pkt, Link, 0, 255, QN_LINK_MODE_UDP)
                                  : QN_LinkXmitSkbUncounted(pkt, Link, 0, 255);
    if (ret < 0)
        QN_CONN_STAT_INC(tx_link_ctrl_drop);
    else if (To == nullptr)
        Link->Stats.SendCtrls.fetch_add(1, std::memory_order_relaxed);
    return ret;
}

// Sends what a link message drew, and its notice and re-measurement.
void LinkRxOut(QN_LINK *Link, const QN_QNC_RX_INFO *Info, const QN_LINK_RX_OUT &Out)
{
    for (uint8_t i = 0; i < Out.Answers; i++) {
        const QN_LINK_ANSWER &a = Out.Answer[i];
        (void)LinkCtrlSend(Link, a.Kind, a.Seq, a.Stamp, a.Trailer, a.Answers, a.ToSource ? &Info->SrcIp : nullptr,
                           ntohs(Info->SrcPort), a.Proof ? &a.ProofBytes : nullptr,
                           a.Proof || a.MacWith ? &a.Key : nullptr, !a.Uncounted, a.Untaken, a.Bound);
    }
    if (Out.Notify >= 0)
        (void)QN_ConnGenlStateNotify(QN_LinkIdOf(Link), static_cast<uint8_t>(Out.Notify), 0, Out.NotifyValue, 0, 0);
    if (Out.Remeasure) {
        for (int i = 0; i < 2; i++) {
            const uint32_t at = static_cast<uint32_t>(QN_GetCurrentMsecs());
            (void)QN_LinkRequestSend_V2(Link, Out.RemeasureSeq, QN_LinkAskStamp(Link, Out.RemeasureSeq, at));
        }
    }
}

} // namespace

void _QN_ProtLinkHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info)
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
    QN_LINK_MSG m = {};
    m.Kind = KindOf(Info->NextHdr);
    m.Version = QN_QNC_VERSION_2;
    m.Seq = static_cast<uint8_t>(Ext[0] >> 5);
    m.PeerSent = Be32(Ext + 4);
    m.CurLoss = Be16(Ext + 8);
    m.SmoothLoss = Be16(Ext + 10);
    m.Cookie = Be32(Ext + 12);
    m.Flags = Be16(Ext + 2);
    m.Stamp = Be64(Ext + 16);
    QN_LinkProofGet(QN_QNC_VERSION_2, Ext, &m.Proof);
    // This build's trailer follows the header chain, inside the datagram.
    const uint32_t chain = Info->TotalHdrLen;
    uint8_t canon[QN_CTL_MSG_MAX];
    if (Info->DgramLen >= chain + QN_CTL_TRAILER_LEN &&
        QN_CtlTrailerGet(Hdr + chain, Info->DgramLen - chain, &m.Trailer)) {
        m.HasTrailer = true;
        m.CanonLen = QN_CtlCanonV2(Hdr, chain, canon);
        m.Canon = canon;
    }
    m.Bytes = Pkt->OrigPktL3Size + 14U;
    QN_LINK_RX_OUT out;
    QN_LinkRx(link, &Info->SrcIp, ntohs(Info->SrcPort), &m, &out);
    QN_LinkRxCount(link, &out, m.Bytes);
    LinkRxOut(link, Info, out);
    QN_LinkPut(link);
    Drop(Pkt);
}

namespace {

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
    // What the link learnt with its keys lasts while it holds one.
    QN_LinkKeysRefresh(Link);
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
        bool counted = true;
        if (QN_LinkPeerCheck(Link, &nonce, false, &counted))
            (void)QN_LinkSimuRequestSend(Link, nonce, counted);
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

int QN_LinkSimuRequestSend(QN_LINK *Link, uint64_t TimeStamp, bool Counted)
{
    if (Link->ProtoVersion == QN_QNC_VERSION_2)
        return QN_LinkSimuRequestSend_V2(Link, TimeStamp, Counted);
    if (Link->ProtoVersion == 1)
        return QN_LinkSimuRequestSend_V1(Link, TimeStamp, Counted);
    return QN_ERR_INVAL_PROT_VER;
}

int QN_LinkRequestSend_V2(QN_LINK *Link, uint8_t Seq, uint64_t TimeStamp)
{
    return LinkCtrlSend(Link, QN_CTL_LINK_REQUEST, Seq, TimeStamp, true);
}

int QN_LinkReplySend_V2(QN_LINK *Link, uint8_t Seq, uint64_t TimeStamp)
{
    return LinkCtrlSend(Link, QN_CTL_LINK_REPLY, Seq, TimeStamp, false);
}

int QN_LinkSimuRequestSend_V2(QN_LINK *Link, uint64_t TimeStamp, bool Counted)
{
    return LinkCtrlSend(Link, QN_CTL_LINK_CHECK, 0, TimeStamp, true, 0, nullptr, 0, nullptr, nullptr, Counted);
}

int QN_LinkDummyReplySend_V2(QN_LINK *Link, uint8_t Seq, uint64_t TimeStamp)
{
    return LinkCtrlSend(Link, QN_CTL_LINK_ECHO, Seq, TimeStamp, false);
}
