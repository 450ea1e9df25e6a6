/*
 * Puts an RTP header and a probe message header at the front of outgoing data packets, and strips
 * the RTP header from received datagrams before handing the message to the dispatcher. The
 * sender's time stamp lives in the configuration and moves on with each header written.
 */
#include "cpe-agent/src/modules/probeclient/quiltnetAgentRtpPktHandler.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientTxRxPkt.h"
#include "librtc/agent_log.h"

QN_ERR_T QN_SetProbePktRtpHeader(char *Pkt, size_t PktLen, QN_AGENT_PROBE_RTP_CONF *Conf, uint16_t Seq)
{
    if (Pkt == nullptr || Conf == nullptr || PktLen < QN_PROBE_RTP_MIN_PKT_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Input pkt len is too small\n");
        return -EOVERFLOW;
    }
    // The step is added first: with a stored stamp of 1000 and a step of 160, this packet carries
    // 1160 and the next 1320.
    const uint32_t ts = Conf->CurTimeStamp + Conf->RtpIncTimeStamp;
    QN_PROBE_RTP_HEADER h = {};
    h.Flags[0] = 0x80; // version 2
    h.Flags[1] = 0x60; // payload type 96
    h.SeqNum = htons(Seq);
    h.Timestamp = htonl(ts);
    h.SSRC = htonl(Conf->Ssrc);
    h.NALU = 1;
    // Built aside and copied, so Pkt needs no alignment.
    memcpy(Pkt, &h, sizeof(h));
    Conf->CurTimeStamp = ts;
    return 0;
}

QN_ERR_T QN_CreateRtpDataPkt(char *Pkt, size_t *PktLen, QN_AGENT_PROBE_RTP_CONF *RtpConf, uint16_t Seq)
{
    // A null PktLen is passed as 0 and fails the minimum length check, so the reads of *PktLen
    // below are reached only with a valid pointer.
    QN_ERR_T ret = QN_SetProbePktRtpHeader(Pkt, PktLen != nullptr ? *PktLen : 0, RtpConf, Seq);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set probe pkt rtp header failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    char *msg = Pkt + QN_PROBE_RTP_HEADER_LEN;
    msg[0] = QN_PROBE_DATA_MSG;
    // The length covers the whole packet, RTP header included, and has to fit 16 bits; 100 goes
    // out as 00 64.
    const uint16_t len = htons(static_cast<uint16_t>(*PktLen));
    memcpy(msg + 2, &len, 2);
    const uint16_t op = htons(QN_PROBE_DATA_PKT);
    memcpy(msg + 4, &op, 2);
    return 0;
}

size_t QN_GetRtpHeaderLen(void)
{
    return QN_PROBE_RTP_HEADER_LEN;
}

const QN_AGENT_PROBE_MSG_HEADER *QN_GetProbeMsgHeaderFromRtpPkt(const char *Pkt, size_t PktLen)
{
    // 16 bytes or fewer are taken as a bare message; from 17 on, the message starts at offset 16.
    return reinterpret_cast<const QN_AGENT_PROBE_MSG_HEADER *>(
        PktLen <= QN_PROBE_RTP_HEADER_LEN ? Pkt : Pkt + QN_PROBE_RTP_HEADER_LEN);
}

void QN_ProbeRtpUnframe(const char *Pkt, size_t PktLen, const char **Msg, size_t *MsgLen)
{
    // Heartbeats come unframed; anything longer than the header carries one in front.
    if (PktLen > QN_PROBE_RTP_HEADER_LEN) {
        *Msg = Pkt + QN_PROBE_RTP_HEADER_LEN;
        *MsgLen = PktLen - QN_PROBE_RTP_HEADER_LEN;
    } else {
        *Msg = Pkt;
        *MsgLen = PktLen;
    }
}

void QN_ProbeRecvRtpPkt(evutil_socket_t Fd, short, void *)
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
    const char *msg = nullptr;
    size_t len = 0;
    // msg points into the stack buffer, so it is valid only until this callback returns.
    QN_ProbeRtpUnframe(buf, static_cast<size_t>(n), &msg, &len);
    QN_ProbeDispatchMsg(msg, len, Fd);
}
