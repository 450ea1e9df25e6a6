// Version 1 link control: the link request, reply, dummy request and dummy reply on the wire and
// their handler. Who is believed is qn_link_peer.h's.
#include "qnconn/conn/qn_prot_v1.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_link_peer.h"
#include "tessel/common/link_quality.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

constexpr uint32_t kHeadroom = 52;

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

void LossUpdate(QN_LINK *Link, uint32_t PeerSent)
{
    const uint32_t recv = Link->Stats.RecvPkts.load();
    if ((Link->MeasureBaseSet & 1) == 0) {
        Link->PeerSendBase = PeerSent;
        Link->RecvBase = recv;
        Link->MeasureBaseSet |= 1;
    }
    (void)QN_LossRate(PeerSent, &Link->PeerSendBase, recv, &Link->RecvBase, &Link->RcvLossRate,
                      &Link->RealTimeRcvLossRate);
}

// As in version 2: a reply is believed only when it carries back the SubType and the whole stamp
// of a request of this link awaiting its reply; the latency runs from that request's send time.
void LinkReply(QN_LINK *Link, const uint8_t *Msg)
{
    const uint8_t sub = Msg[1] & 7;
    const uint32_t now = static_cast<uint32_t>(QN_GetCurrentMsecs());
    bool remeasure = false;
    int notify = -1;
    uint32_t value = 0;
    {
        std::lock_guard<std::mutex> lg(Link->Lock);
        uint32_t sentAt = 0;
        if (!QN_LinkAskAnswered(Link, sub, Be64(Msg + 8), &sentAt)) {
            QN_CONN_STAT_INC(rx_link_unasked_reply_drop);
            return;
        }
        const uint8_t tick = g_ConnSecondTicks.load(std::memory_order_acquire);
        Link->LastReplyRxTicks.store(tick);
        if (sub == 0)
            LossUpdate(Link, Be32(Msg + 20));
        const bool jump = QN_LatencyJitter(now, sentAt, &Link->Latency, &Link->RealTimeLatency, &Link->Jitter,
                                           &Link->RealTimeJitter) != 0;
        if (QN_LinkStateOf(Link) == QN_LINK_STATE_UP) {
            // Two requests of the next sequence once for the last periodic request, however many
            // replies show the jump.
            remeasure = jump && sub <= 4 && QN_AskRemeasureDue(&Link->Asks, sub);
            if (sub == 0 && Link->Thresh != 0) {
                const uint32_t lat = Link->Latency, base = Link->ReportedLatency;
                const uint32_t diff = lat > base ? lat - base : base - lat;
                if (diff * 100U > base * Link->Thresh) {
                    Link->ReportedLatency = Link->Latency;
                    value = lat / 8U;
                    notify = QNC_NOTIFY_LINK_SRTT;
                }
            }
        } else {
            Link->ReportedLatency = Link->Latency;
            QN_LinkStateSet(Link, QN_LINK_STATE_UP);
            Link->Flags2.fetch_or(QN_LINK_F2_RENOTIFY_PENDING);
            Link->RenotifyInterval.store(10);
            Link->LastNotifyTicks.store(tick);
            value = Link->Latency / 8U;
            Link->LastNotifyValue.store(value);
            notify = QNC_NOTIFY_LINK_UP;
        }
        if (sub == 0) {
            // Loss is counted in 1/8000: nothing above everything.
            Link->SndLossRate = std::min<uint16_t>(Be16(Msg + 24), QN_LINK_LOSS_ALL);
            Link->RealTimeSndLossRate = std::min<uint16_t>(Be16(Msg + 26), QN_LINK_LOSS_ALL);
        }
    }
    if (notify >= 0)
        (void)QN_ConnGenlStateNotify(QN_LinkIdOf(Link), static_cast<uint8_t>(notify), 0, value, 0, 0);
    if (remeasure) {
        const uint8_t next = static_cast<uint8_t>((sub + 1) & 7);
        for (int i = 0; i < 2; i++) {
            const uint32_t at = static_cast<uint32_t>(QN_GetCurrentMsecs());
            (void)QN_LinkRequestSend_V1(Link, next, QN_LinkAskStamp(Link, next, at));
        }
    }
}

} // namespace

void _QN_LinkUpdateCtrlHdr(QN_LINK *Link, uint8_t *Buf, uint8_t Cmd, uint8_t SubType, uint64_t TimeStamp)
{
    memset(Buf, 0, QN_QNC_V1_LINK_MSG_LEN);
    Buf[0] = Cmd;
    Buf[1] = static_cast<uint8_t>(7U << 4 | (SubType & 7U));
    PutBe64(Buf + 8, TimeStamp);
    PutBe32(Buf + 16, QN_LinkIdOf(Link) & 0xFFFFFFU);
    PutBe32(Buf + 20, Link->Stats.SendPkts.load());
    std::lock_guard<std::mutex> lg(Link->Lock);
    PutBe16(Buf + 24, Link->RcvLossRate);
    PutBe16(Buf + 26, Link->RealTimeRcvLossRate);
}

void _QN_LinkUpdateHdr_V1(QN_LINK *Link, uint8_t *Hdr)
{
    Hdr[0] = static_cast<uint8_t>(1U << 5 | 1U << 4 | 2U << 2 | 1U << 1);
    Hdr[1] = Hdr[2] = Hdr[3] = 0;
    Hdr[4] = QN_LinkNetIdOf(Link);
    Hdr[5] = Hdr[6] = Hdr[7] = 0;
}

namespace {

// Proof: the proof of the keys in a dummy reply (none toward anyone who did not ask for it); To:
// another destination than the peer (a challenge).
int LinkSendCtrlCmdTo(QN_LINK *Link, uint8_t Cmd, uint8_t SubType, uint64_t TimeStamp, uint32_t Extra,
                      const QN_INET_ADDR *To, uint16_t ToPort, const QN_LINK_PROOF *Proof = nullptr);

} // namespace

int _QN_LinkSendCtrlCmd_V1(QN_LINK *Link, uint8_t Cmd, uint8_t SubType, uint64_t TimeStamp, uint32_t Extra)
{
    return LinkSendCtrlCmdTo(Link, Cmd, SubType, TimeStamp, Extra, nullptr, 0);
}

namespace {

int LinkSendCtrlCmdTo(QN_LINK *Link, uint8_t Cmd, uint8_t SubType, uint64_t TimeStamp, uint32_t Extra,
                      const QN_INET_ADDR *To, uint16_t ToPort, const QN_LINK_PROOF *Proof)
{
    QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithBuf(80 + Extra, QN_OPAQUE_PACKET_SRC_LINK_CTRL);
    if (pkt == nullptr) {
        QN_CONN_STAT_INC(tx_link_no_mem_drop);
        return -ENOMEM;
    }
    QN_PlatformOpaquePacketReserve(&pkt->EnvPacket, kHeadroom);
    uint8_t *m = QN_PlatformOpaquePacketPut(&pkt->EnvPacket, static_cast<int16_t>(QN_QNC_V1_LINK_MSG_LEN + Extra));
    memset(m, 0, QN_QNC_V1_LINK_MSG_LEN + Extra);
    _QN_LinkUpdateCtrlHdr(Link, m, Cmd, SubType, TimeStamp);
    if (Proof != nullptr)
        QN_LinkProofPut(1, m, Proof);
    _QN_LinkUpdateHdr_V1(Link, QN_PlatformOpaquePacketPush(&pkt->EnvPacket, QN_QNC_HDR_LEN_V1));
    pkt->L2Len = pkt->EnvPacket.DataLen;
    const int ret = To != nullptr ? QN_LinkXmitSkbTo(pkt, Link, 0, 64, To, ToPort)
                                  : QN_LinkXmitSkb(pkt, Link, 0, 64, QN_LINK_MODE_UDP);
    if (ret < 0)
        QN_CONN_STAT_INC(tx_link_ctrl_drop);
    else
        Link->Stats.SendCtrls.fetch_add(1, std::memory_order_relaxed);
    return ret < 0 ? ret : 0;
}

} // namespace

int QN_LinkRequestSend_V1(QN_LINK *Link, uint8_t SubType, uint64_t TimeStamp)
{
    return _QN_LinkSendCtrlCmd_V1(Link, QN_V1_CMD_LINK_REQUEST, SubType, TimeStamp, 0);
}

int QN_LinkSimuRequestSend_V1(QN_LINK *Link, uint64_t TimeStamp)
{
    return _QN_LinkSendCtrlCmd_V1(Link, QN_V1_CMD_LINK_DUMMY_REQUEST, 0, TimeStamp, 0);
}

void QN_LinkCtrlHandler_V1(QN_OPAQUE_PACKET *Pkt, uint8_t NetId, const uint8_t *Msg, const QN_QNC_RX_INFO *Info)
{
    QN_LINK *link = QN_LinkGet(NetId, Be32(Msg + 16) & 0xFFFFFFU);
    if (link == nullptr) {
        QN_CONN_STAT_INC(rx_no_link_drop);
        return;
    }
    const uint8_t sub = Msg[1] & 7;
    const uint64_t ts = Be64(Msg + 8);
    const uint16_t port = ntohs(Info->SrcPort);
    QN_LINK_PROOF proof;
    QN_LinkProofGet(1, Msg, &proof);
    // As in version 2 (qn_link_peer.h decides): a request from a source that is not the peer may
    // earn it a challenge, and the echo may make it the peer (with the proof of the keys) or draw
    // one more challenge asking for another of its keys; anything else from it changes nothing.
    if (!QN_LinkIsFromPeer(link, &Info->SrcIp, port)) {
        uint64_t nonce = 0;
        bool taken = false;
        if (Msg[0] == QN_V1_CMD_LINK_REQUEST && QN_LinkPeerChallenge(link, &Info->SrcIp, port, &nonce)) {
            taken = LinkSendCtrlCmdTo(link, QN_V1_CMD_LINK_DUMMY_REQUEST, 0, nonce, 0, &Info->SrcIp, port) == 0;
        } else if (Msg[0] == QN_V1_CMD_LINK_DUMMY_REPLY) {
            taken = QN_LinkPeerAnswer(link, &Info->SrcIp, port, ts, &proof, &nonce);
            if (nonce != 0)
                taken = LinkSendCtrlCmdTo(link, QN_V1_CMD_LINK_DUMMY_REQUEST, 0, nonce, 0, &Info->SrcIp, port) == 0 ||
                        taken;
        }
        // A first request challenged and the echo that answers it are the protocol at work.
        if (!taken)
            QN_CONN_STAT_INC(rx_link_not_peer_drop);
        QN_LinkPut(link);
        return;
    }
    if ((Msg[0] == QN_V1_CMD_LINK_REQUEST || Msg[0] == QN_V1_CMD_LINK_DUMMY_REQUEST) && !QN_LinkReqAdmit(link)) {
        QN_CONN_STAT_INC(rx_link_req_limit_drop);
        QN_LinkPut(link);
        return;
    }
    switch (Msg[0]) {
    case QN_V1_CMD_LINK_REQUEST: {
        // What a responder hears of its peer is its requests; an initiator answers them, but its
        // state follows only the replies to its own requests.
        const bool responder = QN_LinkIsResponder(link);
        if (sub == 0 && responder) {
            std::lock_guard<std::mutex> lg(link->Lock);
            LossUpdate(link, Be32(Msg + 20));
        }
        (void)_QN_LinkSendCtrlCmd_V1(link, QN_V1_CMD_LINK_REPLY, sub, ts, 0);
        if (responder) {
            QN_LinkPeerRequest(link, Be16(Msg + 24) == QN_LINK_LOSS_ALL && Be16(Msg + 26) == QN_LINK_LOSS_ALL);
            uint64_t nonce = 0;
            if (QN_LinkPeerCheck(link, &nonce, true))
                (void)_QN_LinkSendCtrlCmd_V1(link, QN_V1_CMD_LINK_DUMMY_REQUEST, 0, nonce, 0);
        }
        break;
    }
    case QN_V1_CMD_LINK_REPLY:
        LinkReply(link, Msg);
        break;
    case QN_V1_CMD_LINK_DUMMY_REQUEST: {
        QN_LINK_PROOF mine;
        const bool offered = QN_LinkProofFor(link, ts, &mine);
        (void)LinkSendCtrlCmdTo(link, QN_V1_CMD_LINK_DUMMY_REPLY, sub, ts, 0, nullptr, 0, offered ? &mine : nullptr);
        break;
    }
    case QN_V1_CMD_LINK_DUMMY_REPLY: {
        const uint64_t again = QN_LinkPeerEcho(link, ts, &proof);
        if (again != 0)
            (void)_QN_LinkSendCtrlCmd_V1(link, QN_V1_CMD_LINK_DUMMY_REQUEST, 0, again, 0);
        break;
    }
    default:
        break;
    }
    link->Stats.RecvCtrls.fetch_add(1, std::memory_order_relaxed);
    link->Stats.RecvPkts.fetch_add(1, std::memory_order_relaxed);
    link->Stats.RecvBytes.fetch_add(Pkt->EnvPacket.DataLen + 20U, std::memory_order_relaxed);
    QN_LinkPut(link);
}
