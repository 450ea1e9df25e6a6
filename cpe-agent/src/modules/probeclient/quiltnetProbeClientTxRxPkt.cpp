#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientTxRxPkt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentRtpPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientList.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeGB28181.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeH323.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeHB.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeRTSP.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeSipPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeWebRtc.h"
#include "librtc/agent_log.h"
#include "tessel/include/qn_secs.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"

namespace {

#define QN_PROBE_DEFAULT_PKT_BUF 65536

template <QN_TIMER_S QN_PROBE_PROTOCOL_LIST_NODE::*Member>
QN_PROBE_PROTOCOL_LIST_NODE *TaskOfTimer(QN_TIMER_S *Timer)
{
    const QN_PROBE_PROTOCOL_LIST_NODE *probe = nullptr;
    const size_t off = reinterpret_cast<size_t>(&(probe->*Member));
    return reinterpret_cast<QN_PROBE_PROTOCOL_LIST_NODE *>(reinterpret_cast<char *>(Timer) - off);
}

void PutHeader(char *Pkt, size_t Len)
{
    Pkt[0] = QN_PROBE_DATA_MSG;
    const uint16_t len = htons(static_cast<uint16_t>(Len));
    memcpy(Pkt + 2, &len, 2);
    const uint16_t op = htons(QN_PROBE_DATA_PKT);
    memcpy(Pkt + 4, &op, 2);
}

// The template of a signalling protocol: its length and its builder; false for other protocols.
bool Template(uint32_t Protocol, size_t *Len, QN_ERR_T (**Build)(char *, size_t))
{
    switch (Protocol) {
    case QN_PROBE_PROTO_TCP_SIP:
        *Len = QN_GetTcpSipPktLength();
        *Build = QN_CreateSipTcpPkt;
        return true;
    case QN_PROBE_PROTO_UDP_SIP:
        *Len = QN_GetUdpSipPktLength();
        *Build = QN_CreateSipUdpPkt;
        return true;
    case QN_PROBE_PROTO_WEBRTC_TCP:
        *Len = QN_GetWebRtcPktLength();
        *Build = QN_CreateWebRtcPkt;
        return true;
    case QN_PROBE_PROTO_RTSP_TCP:
        *Len = QN_GetRtspPktLength();
        *Build = QN_CreateRtspPkt;
        return true;
    case QN_PROBE_PROTO_GB28181_TCP:
        *Len = QN_GetGB28181PktLength();
        *Build = QN_CreateGB28181Pkt;
        return true;
    case QN_PROBE_PROTO_H323_TCP:
        *Len = QN_GetH323PktLength();
        *Build = QN_CreateH323Pkt;
        return true;
    default:
        return false;
    }
}

bool IsStreamProtocol(uint32_t Protocol)
{
    return Protocol == QN_PROBE_PROTO_TCP_SIP || Protocol == QN_PROBE_PROTO_WEBRTC_TCP ||
           Protocol == QN_PROBE_PROTO_RTSP_TCP || Protocol == QN_PROBE_PROTO_GB28181_TCP ||
           Protocol == QN_PROBE_PROTO_H323_TCP;
}

// The send path runs on the timer thread that every agent timer shares, so no send may wait for
// a peer that stopped reading: MSG_DONTWAIT, and what the socket refuses is lost.
QN_LEN_ERR_T SendNoWait(QN_SOCKET Fd, const char *Buf, size_t Len)
{
    QN_LEN_ERR_T n;
    do {
        n = QN_Send(Fd, Buf, Len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n == -EINTR);
    return n;
}

// Sends what is left of a stream's partly sent packet: true when nothing is left (or the socket
// failed and the tail was dropped), false while the socket still refuses it.
bool FlushPending(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    if (T->TxPendPkt == nullptr)
        return true;
    const QN_LEN_ERR_T n = SendNoWait(T->Fd, T->TxPendPkt + T->TxPendOff, T->TxPendLen - T->TxPendOff);
    if (n == -EAGAIN)
        return false;
    if (n > 0)
        T->TxPendOff += static_cast<size_t>(n);
    if (n >= 0 && T->TxPendOff < T->TxPendLen)
        return false;
    QN_ProbeDropPendingTx(T);
    return true;
}

static_assert(QN_PROBE_RX_MSG_KEEP == QN_PROBE_SERVER_RESULT_MSG_LEN, "the longest message read");

// Type, Length and Operation: what tells a message's length.
constexpr size_t kStreamHead = 6;

// The length of the message whose head is H: its Length, but never less than its type and
// operation take, so that a server that leaves Length unset still frames message by message.
size_t StreamMsgLen(const char *H)
{
    const uint8_t type = static_cast<uint8_t>(H[0]);
    const size_t length = (static_cast<size_t>(static_cast<uint8_t>(H[2])) << 8) | static_cast<uint8_t>(H[3]);
    size_t least = kStreamHead;
    if (type == QN_PROBE_CTRL_MSG) {
        least = QN_PROBE_CTRL_MSG_LEN;
    } else if (type == QN_PROBE_DATA_MSG) {
        const uint16_t op = static_cast<uint16_t>((static_cast<uint8_t>(H[4]) << 8) | static_cast<uint8_t>(H[5]));
        if (op == QN_PROBE_SIP_RESULT)
            least = QN_PROBE_SIP_RESULT_MSG_LEN;
        else if (op >= QN_PROBE_H323_RESULT && op <= QN_PROBE_GB28181_RESULT)
            least = QN_PROBE_SERVER_RESULT_MSG_LEN;
        else
            least = QN_PROBE_DATA_MSG_LEN;
    }
    return length > least ? length : least;
}

void EndTx(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    T->LastTxPktTimeStamp = QN_ProbeClockSecs();
    T->IsTxTaskEnd = TRUE;
}

} // namespace

size_t QN_ProbeSendPktBufLen(const QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    size_t tpl = 0;
    QN_ERR_T (*build)(char *, size_t) = nullptr;
    if (Template(T->Protocol, &tpl, &build))
        return QN_PROBE_DATA_MSG_LEN + tpl;
    return T->TxPktLen != 0 ? T->TxPktLen : QN_PROBE_DEFAULT_PKT_BUF;
}

QN_ERR_T _QN_CreateSendPkt(char *Pkt, size_t *PktLen, QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    if (*PktLen < QN_PROBE_DATA_MSG_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Pktlen is too short!\n");
        return -ENOMEM;
    }
    size_t tpl = 0;
    QN_ERR_T (*build)(char *, size_t) = nullptr;
    switch (T->Protocol) {
    case QN_PROBE_PROTO_UDP:
    case QN_PROBE_PROTO_AUDIO:
    case QN_PROBE_PROTO_VIDEO:
        PutHeader(Pkt, *PktLen);
        return 0;
    case QN_PROBE_PROTO_AUDIO_RTP:
    case QN_PROBE_PROTO_VIDEO_RTP: {
        QN_ERR_T ret = QN_CreateRtpDataPkt(Pkt, PktLen, &T->RtpConf, static_cast<uint16_t>(T->TxCurrentPktNum));
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create RTP data pkt failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    case QN_PROBE_PROTO_TCP:
    case QN_PROBE_PROTO_HTTP:
        return 0;
    default:
        break;
    }
    if (!Template(T->Protocol, &tpl, &build)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Unknown probe protocol %u!\n", T->Protocol);
        return -EINVAL;
    }
    // The template goes behind the headers only when the buffer holds both.
    if (*PktLen < QN_PROBE_DATA_MSG_LEN + tpl) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create protocol %u pkt failed(%d:%s)\n", T->Protocol, EOVERFLOW,
                     strerror(EOVERFLOW));
        return -EOVERFLOW;
    }
    *PktLen = QN_PROBE_DATA_MSG_LEN + tpl;
    PutHeader(Pkt, *PktLen);
    QN_ERR_T ret = build(Pkt + QN_PROBE_DATA_MSG_LEN, tpl);
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create protocol %u pkt failed(%d:%s)\n", T->Protocol, -ret, strerror(-ret));
    return ret;
}

void QN_ProbeSendDataPkt(QN_TIMER_S *Timer)
{
    QN_PROBE_PROTOCOL_LIST_NODE *T = TaskOfTimer<&QN_PROBE_PROTOCOL_LIST_NODE::SendPktTimer>(Timer);
    if (T->IsRxTaskEnd) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Probe task rx end, so stop tx\n");
        EndTx(T);
        return;
    }
    size_t len = QN_ProbeSendPktBufLen(T);
    char *pkt = static_cast<char *>(QN_AgentMemZeroAlloc(len));
    if (pkt == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't apply memory!\n");
        return;
    }
    if (_QN_CreateSendPkt(pkt, &len, T) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create pkt failed!\n");
        QN_AgentMemFree(pkt);
        return;
    }
    if (T->TxTotalPktNum != 0) {
        if (T->TxCurrentPktNum >= T->TxTotalPktNum) {
            EndTx(T);
            QN_AgentMemFree(pkt);
            return;
        }
        // Re-armed before the send, so the interval runs from expiry to expiry.
        if (QN_TimerMod(&T->SendPktTimer, static_cast<uint64_t>(T->SendPktTime.tv_sec),
                        static_cast<uint64_t>(T->SendPktTime.tv_nsec)) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Mod send data pkt timer failed!\n");
    }
    T->ProbeStats.PacketSendCounter++;
    T->TxCurrentPktNum++;
    // A packet the socket has no room for is lost, as on the wire; the counters have counted it.
    // On a stream, the tail of an earlier packet goes first, so the peer's framing stays whole.
    if (!FlushPending(T)) {
        QN_AgentMemFree(pkt);
        return;
    }
    const QN_LEN_ERR_T n = SendNoWait(T->Fd, pkt, len);
    if (n >= 0 && static_cast<size_t>(n) < len && IsStreamProtocol(T->Protocol)) {
        T->TxPendPkt = pkt;
        T->TxPendLen = len;
        T->TxPendOff = static_cast<size_t>(n);
        return;
    }
    if (n < 0 && n != -EAGAIN)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "send data pkt failed! (%d:%s)\n", static_cast<int>(n),
                     strerror(static_cast<int>(-n)));
    QN_AgentMemFree(pkt);
}

void QN_ProbeDropPendingTx(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    QN_AgentMemFree(T->TxPendPkt);
    T->TxPendPkt = nullptr;
    T->TxPendLen = 0;
    T->TxPendOff = 0;
}

void QN_ProbeSendHeartBeatPkt(QN_TIMER_S *Timer)
{
    QN_PROBE_PROTOCOL_LIST_NODE *T = TaskOfTimer<&QN_PROBE_PROTOCOL_LIST_NODE::CtrlTimer>(Timer);
    if (T->TxTotalPktNum != 0) {
        if (T->TxCurrentPktNum >= T->TxTotalPktNum || T->IsTxTaskEnd) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Probe task has been finished\n");
            return;
        }
        QN_ERR_T ret = QN_TimerMod(&T->CtrlTimer, static_cast<uint64_t>(T->CtrlTime.tv_sec),
                                   static_cast<uint64_t>(T->CtrlTime.tv_nsec));
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Mod timer failed, ret = %d!\n", ret);
    }
    QN_ERR_T ret = QN_ProbeClientSendCtrlMsg(T->Fd, &T->ProbeStats);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send ctrl msg failed, ret = %d!\n", ret);
}

QN_ERR_T QN_ProbeRecvPktHandler(const char *Pkt, QN_SOCKET Fd)
{
    const uint16_t op = static_cast<uint16_t>((static_cast<uint8_t>(Pkt[4]) << 8) | static_cast<uint8_t>(Pkt[5]));
    QN_ERR_T ret;
    switch (op) {
    case QN_PROBE_DATA_PKT:
        if ((ret = QN_ProbeEventIncRecvPktCnt(Fd)) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Inc rcv pkt counter failed, ret = %d!\n", ret);
        return ret;
    case QN_PROBE_RX_TASK_END:
        if ((ret = QN_ProbeEventSetRxTaskEndFlag(Fd)) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set rx probe task end flag failed, ret = %d!\n", ret);
        return ret;
    case QN_PROBE_SIP_RESULT:
    case QN_PROBE_H323_RESULT:
    case QN_PROBE_WEBRTC_RESULT:
    case QN_PROBE_RTSP_RESULT:
    case QN_PROBE_GB28181_RESULT: {
        if ((ret = QN_ProbeEventIncRecvPktCnt(Fd)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Inc rcv pkt counter failed, ret = %d!\n", ret);
            return ret;
        }
        const char *rec = Pkt + QN_PROBE_DATA_MSG_LEN;
        if (op == QN_PROBE_SIP_RESULT) {
            QN_AGENT_PROBE_SHARED_RESULT r;
            memcpy(&r, rec, sizeof(r));
            ret = QN_ProbeEventUpdateSharedResult(Fd, &r);
        } else {
            QN_AGENT_PROBE_H323_RESULT_FROM_SERVER r;
            memcpy(&r, rec, sizeof(r));
            ret = op == QN_PROBE_H323_RESULT     ? QN_ProbeEventUpdateH323Result(Fd, &r)
                  : op == QN_PROBE_WEBRTC_RESULT ? QN_ProbeEventUpdateWebRtcResult(Fd, &r)
                  : op == QN_PROBE_RTSP_RESULT   ? QN_ProbeEventUpdateRtspResult(Fd, &r)
                                                 : QN_ProbeEventUpdateGB28181Result(Fd, &r);
        }
        if (ret != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Update sip result failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "The pkt operation is invalid!\n");
        return -EINVAL;
    }
}

void QN_ProbeDispatchMsg(const char *Msg, size_t MsgLen, QN_SOCKET Fd)
{
    if (!QN_CheckPktValid(Msg, MsgLen)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv pkt is length(%zu) invalid!\n", MsgLen);
        return;
    }
    const uint8_t type = static_cast<uint8_t>(Msg[0]);
    if (type == QN_PROBE_DATA_MSG) {
        QN_ERR_T ret = QN_ProbeRecvPktHandler(Msg, Fd);
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Probe recv pkt handler failed(%d:%s)\n", -ret, strerror(-ret));
    } else if (type == QN_PROBE_CTRL_MSG) {
        QN_PROBE_CTL_MSG_HEADER b;
        memcpy(&b, Msg + QN_PROBE_MSG_HEADER_LEN, sizeof(b));
        QN_ERR_T ret = QN_UpdateProbeStatsByCtrlMsg(ntohl(b.PacketSendCounter), ntohl(b.TimeStamp), Fd,
                                                    ntohs(b.SmoothedPacketLoss));
        if (ret < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "update probe stats when recv ctrl msg failed, ret = %d!\n", ret);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Msg type(%u) is wrong\n", static_cast<unsigned>(type));
    }
}

void QN_ProbeStreamFrame(QN_PROBE_PROTOCOL_LIST_NODE *T, const char *Data, size_t Len, QN_SOCKET Fd)
{
    while (Len > 0) {
        if (T->RxMsgSkip > 0) {
            const size_t n = T->RxMsgSkip < Len ? T->RxMsgSkip : Len;
            T->RxMsgSkip -= static_cast<uint32_t>(n);
            Data += n;
            Len -= n;
            continue;
        }
        // The head first, then the message up to what is kept of it.
        const size_t want =
            T->RxMsgHave < kStreamHead ? kStreamHead : std::min<size_t>(StreamMsgLen(T->RxMsg), sizeof(T->RxMsg));
        const size_t n = std::min(want - T->RxMsgHave, Len);
        memcpy(T->RxMsg + T->RxMsgHave, Data, n);
        T->RxMsgHave += static_cast<uint32_t>(n);
        Data += n;
        Len -= n;
        if (T->RxMsgHave < kStreamHead)
            continue;
        const size_t msgLen = StreamMsgLen(T->RxMsg);
        const size_t keep = std::min<size_t>(msgLen, sizeof(T->RxMsg));
        if (T->RxMsgHave < keep)
            continue;
        T->RxMsgSkip = static_cast<uint32_t>(msgLen - keep);
        T->RxMsgHave = 0;
        QN_ProbeDispatchMsg(T->RxMsg, keep, Fd);
    }
}

void QN_ProbeRecvPkt(evutil_socket_t Fd, short, void *)
{
    char buf[QN_PROBE_RECV_BUF_LEN] = {0};
    // The loop's thread never waits in a read: readable is not always a datagram to read.
    QN_LEN_ERR_T n = QN_Recv(Fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == -EAGAIN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Read msg timedout!\n");
        return;
    }
    if (n < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv pkt failed! (%d:%s)\n", static_cast<int>(-n),
                     strerror(static_cast<int>(-n)));
        return;
    }
    if (n == 0) {
        // An empty datagram means nothing; end of stream on a TCP socket means the server closed it,
        // and a persistent read event would report it readable forever.
        int type = 0;
        socklen_t len = sizeof(type);
        if (getsockopt(Fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM)
            (void)QN_ProbeEventEndOfStream(Fd);
        return;
    }
    // A datagram is one message; a stream carries the server's messages back to back, cut anywhere.
    QN_LockProbeMapList();
    QN_PROBE_PROTOCOL_LIST_NODE *T = QN_GetProbeTaskInEventMapByFd_NL(Fd);
    if (T != nullptr && IsStreamProtocol(T->Protocol))
        QN_ProbeStreamFrame(T, buf, static_cast<size_t>(n), Fd);
    else
        QN_ProbeDispatchMsg(buf, static_cast<size_t>(n), Fd);
    QN_UnLockProbeMapList();
}
