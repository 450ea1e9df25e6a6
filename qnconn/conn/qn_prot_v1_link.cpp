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
#include "qnconn/conn/qn_wire_bytes.h"
#include "tessel/common/link_quality.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

using qn_wire::Be16;
using qn_wire::Be32;
using qn_wire::Be64;
using qn_wire::PutBe16;
using qn_wire::PutBe32;
using qn_wire::PutBe64;

constexpr uint32_t kHeadroom = 52;

uint8_t CmdOf(uint8_t Kind)
{
    switch (Kind) {
    case QN_CTL_LINK_REQUEST:
        return QN_V1_CMD_LINK_REQUEST;
    case QN_CTL_LINK_REPLY:
        return QN_V1_CMD_LINK_REPLY;
    case QN_CTL_LINK_CHECK:
        return QN_V1_CMD_LINK_DUMMY_REQUEST;
    default:
        return QN_V1_CMD_LINK_DUMMY_REPLY;
    }
}

// The kind of a link command, 0 for one that is not a link message's.
uint8_t KindOf(uint8_t Cmd)
{
    switch (Cmd) {
    case QN_V1_CMD_LINK_REQUEST:
        return QN_CTL_LINK_REQUEST;
    case QN_V1_CMD_LINK_REPLY:
        return QN_CTL_LINK_REPLY;
    case QN_V1_CMD_LINK_DUMMY_REQUEST:
        return QN_CTL_LINK_CHECK;
    case QN_V1_CMD_LINK_DUMMY_REPLY:
        return QN_CTL_LINK_ECHO;
    default:
        return 0;
    }
}

// One link message (the 28-byte message behind the 8-byte header) with, when asked, this build's
// trailer (Bound: the stamp a challenge or its echo carries back); the proof of a dummy reply, or
// the cookie where earlier builds keep 0; this build's link flags. To: another destination than
// the peer (a challenge).
int LinkSendCtrlCmdTo(QN_LINK *Link, uint8_t Kind, uint8_t SubType, uint64_t TimeStamp, bool Trailer, uint32_t Answers,
                      const QN_INET_ADDR *To, uint16_t ToPort, const QN_LINK_PROOF *Proof = nullptr,
                      const QN_LINK_KEY_REF *Key = nullptr, bool Counted = true, bool Untaken = false,
                      uint64_t Bound = 0)
{
    QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithBuf(80 + QN_CTL_TRAILER_LEN, QN_OPAQUE_PACKET_SRC_LINK_CTRL);
    if (pkt == nullptr) {
        QN_CONN_STAT_INC(tx_link_no_mem_drop);
        return -ENOMEM;
    }
    QN_PlatformOpaquePacketReserve(&pkt->EnvPacket, kHeadroom);
    uint8_t *m = QN_PlatformOpaquePacketPut(&pkt->EnvPacket, static_cast<int16_t>(QN_QNC_V1_LINK_MSG_LEN));
    _QN_LinkUpdateCtrlHdr(Link, m, CmdOf(Kind), SubType, TimeStamp);
    if (Proof != nullptr) {
        QN_LinkProofPut(1, m, Proof);
    } else {
        PutBe32(m + 4, QN_LinkCookieOut(Link, Kind, To == nullptr));
    }
    uint8_t *h = QN_PlatformOpaquePacketPush(&pkt->EnvPacket, QN_QNC_HDR_LEN_V1);
    _QN_LinkUpdateHdr_V1(Link, h);
    if (Trailer) {
        constexpr uint32_t len = QN_QNC_HDR_LEN_V1 + QN_QNC_V1_LINK_MSG_LEN;
        uint8_t canon[len];
        const uint32_t n = QN_CtlCanonV1(h, len, canon);
        QN_CTL_TRAILER t;
        QN_LinkTrailerMake(Link, Kind, canon, n, Answers, Key, To == nullptr, &t, Untaken, Bound);
        QN_CtlTrailerPut(QN_PlatformOpaquePacketPut(&pkt->EnvPacket, QN_CTL_TRAILER_LEN), &t);
    }
    pkt->L2Len = pkt->EnvPacket.DataLen;
    const int ret = To != nullptr ? QN_LinkXmitSkbTo(pkt, Link, 0, 64, To, ToPort)
                    : Counted     ? QN_LinkXmitSkb(pkt, Link, 0, 64, QN_LINK_MODE_UDP)
                                  : QN_LinkXmitSkbUncounted(pkt, Link, 0, 64);
    if (ret < 0)
        QN_CONN_STAT_INC(tx_link_ctrl_drop);
    else if (To == nullptr)
        Link->Stats.SendCtrls.fetch_add(1, std::memory_order_relaxed);
    return ret < 0 ? ret : 0;
}

} // namespace

void _QN_LinkUpdateCtrlHdr(QN_LINK *Link, uint8_t *Buf, uint8_t Cmd, uint8_t SubType, uint64_t TimeStamp)
{
    memset(Buf, 0, QN_QNC_V1_LINK_MSG_LEN);
    Buf[0] = Cmd;
    Buf[1] = static_cast<uint8_t>(7U << 4 | (SubType & 7U));
    PutBe64(Buf + 8, TimeStamp);
    PutBe32(Buf + 16, QN_LinkIdOf(Link) & 0xFFFFFFU);
    PutBe16(Buf + 2, QN_LINK_HDR_BINDS);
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

int _QN_LinkSendCtrlCmd_V1(QN_LINK *Link, uint8_t Cmd, uint8_t SubType, uint64_t TimeStamp, uint32_t Extra)
{
    (void)Extra;
    const uint8_t kind = KindOf(Cmd);
    // What this end starts carries its trailer; an answer goes through the handler.
    return LinkSendCtrlCmdTo(Link, kind, SubType, TimeStamp, kind == QN_CTL_LINK_REQUEST || kind == QN_CTL_LINK_CHECK,
                             0, nullptr, 0);
}

int QN_LinkRequestSend_V1(QN_LINK *Link, uint8_t SubType, uint64_t TimeStamp)
{
    return _QN_LinkSendCtrlCmd_V1(Link, QN_V1_CMD_LINK_REQUEST, SubType, TimeStamp, 0);
}

int QN_LinkSimuRequestSend_V1(QN_LINK *Link, uint64_t TimeStamp, bool Counted)
{
    return LinkSendCtrlCmdTo(Link, QN_CTL_LINK_CHECK, 0, TimeStamp, true, 0, nullptr, 0, nullptr, nullptr, Counted);
}

void QN_LinkCtrlHandler_V1(QN_OPAQUE_PACKET *Pkt, uint8_t NetId, const uint8_t *Msg, const QN_QNC_RX_INFO *Info)
{
    QN_LINK *link = QN_LinkGet(NetId, Be32(Msg + 16) & 0xFFFFFFU);
    if (link == nullptr) {
        QN_CONN_STAT_INC(rx_no_link_drop);
        return;
    }
    QN_LINK_MSG m = {};
    m.Kind = KindOf(Msg[0]);
    if (m.Kind == 0) {
        QN_LinkPut(link);
        return;
    }
    m.Version = 1;
    m.Seq = static_cast<uint8_t>(Msg[1] & 7);
    m.Stamp = Be64(Msg + 8);
    m.PeerSent = Be32(Msg + 20);
    // Version 1 carries the smoothed loss first.
    m.SmoothLoss = Be16(Msg + 24);
    m.CurLoss = Be16(Msg + 26);
    m.Cookie = Be32(Msg + 4);
    m.Flags = Be16(Msg + 2);
    QN_LinkProofGet(1, Msg, &m.Proof);
    // This build's trailer follows the message (HdrLen words), inside the datagram.
    const uint32_t len = QN_QNC_HDR_LEN_V1 + (Msg[1] >> 4) * 4U;
    uint8_t canon[QN_CTL_MSG_MAX];
    if (len <= QN_CTL_MSG_MAX && Info->DgramLen >= len + QN_CTL_TRAILER_LEN &&
        QN_CtlTrailerGet(Msg - QN_QNC_HDR_LEN_V1 + len, Info->DgramLen - len, &m.Trailer)) {
        m.HasTrailer = true;
        m.CanonLen = QN_CtlCanonV1(Msg - QN_QNC_HDR_LEN_V1, len, canon);
        m.Canon = canon;
    }
    m.Bytes = Pkt->EnvPacket.DataLen + 20U;
    QN_LINK_RX_OUT out;
    QN_LinkRx(link, &Info->SrcIp, ntohs(Info->SrcPort), &m, &out);
    QN_LinkRxCount(link, &out, m.Bytes);
    for (uint8_t i = 0; i < out.Answers; i++) {
        const QN_LINK_ANSWER &a = out.Answer[i];
        (void)LinkSendCtrlCmdTo(link, a.Kind, a.Seq, a.Stamp, a.Trailer, a.Answers, a.ToSource ? &Info->SrcIp : nullptr,
                                ntohs(Info->SrcPort), a.Proof ? &a.ProofBytes : nullptr,
                                a.Proof || a.MacWith ? &a.Key : nullptr, !a.Uncounted, a.Untaken, a.Bound);
    }
    if (out.Notify >= 0)
        (void)QN_ConnGenlStateNotify(QN_LinkIdOf(link), static_cast<uint8_t>(out.Notify), 0, out.NotifyValue, 0, 0);
    if (out.Remeasure) {
        for (int i = 0; i < 2; i++) {
            const uint32_t at = static_cast<uint32_t>(QN_GetCurrentMsecs());
            (void)QN_LinkRequestSend_V1(link, out.RemeasureSeq, QN_LinkAskStamp(link, out.RemeasureSeq, at));
        }
    }
    QN_LinkPut(link);
}
