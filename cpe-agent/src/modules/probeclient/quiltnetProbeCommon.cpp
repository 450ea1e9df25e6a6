#include "cpe-agent/src/modules/probeclient/quiltnetProbeCommon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include "librtc/agent_log.h"

BOOL QN_CheckPktValid(const char *Pkt, size_t PktLen)
{
    if (Pkt == nullptr || PktLen < QN_PROBE_MSG_HEADER_LEN)
        return FALSE;
    const uint8_t type = static_cast<uint8_t>(Pkt[0]);
    if (type == QN_PROBE_CTRL_MSG)
        return PktLen >= QN_PROBE_CTRL_MSG_LEN ? TRUE : FALSE;
    if (type != QN_PROBE_DATA_MSG)
        return TRUE; // the caller refuses the type
    // The operation is read only once the data header is there.
    if (PktLen < QN_PROBE_DATA_MSG_LEN)
        return FALSE;
    const uint16_t op = static_cast<uint16_t>((static_cast<uint8_t>(Pkt[4]) << 8) | static_cast<uint8_t>(Pkt[5]));
    switch (op) {
    case QN_PROBE_DATA_PKT:
    case QN_PROBE_CANCEL_JOB:
    case QN_PROBE_RX_TASK_END:
        return TRUE;
    case QN_PROBE_SIP_RESULT:
        return PktLen >= QN_PROBE_SIP_RESULT_MSG_LEN ? TRUE : FALSE;
    case QN_PROBE_H323_RESULT:
    case QN_PROBE_WEBRTC_RESULT:
    case QN_PROBE_RTSP_RESULT:
    case QN_PROBE_GB28181_RESULT:
        return PktLen >= QN_PROBE_SERVER_RESULT_MSG_LEN ? TRUE : FALSE;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Probe msg operation %u is invalid\n", static_cast<unsigned>(op));
        return FALSE;
    }
}

QN_ERR_T QN_ProbeTcpRecvPkt(int32_t Fd, char *Pkt, size_t PktLen)
{
    size_t got = 0;
    while (got < PktLen) {
        QN_LEN_ERR_T n = QN_Recv(Fd, Pkt + got, PktLen - got, 0);
        if (n == -EINTR)
            continue;
        if (n == 0)
            return -ECONNRESET;
        if (n == -EAGAIN) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Tcp recv pkt timeout!\n");
            return -ETIMEDOUT;
        }
        if (n < 0)
            return static_cast<QN_ERR_T>(n);
        got += static_cast<size_t>(n);
    }
    return 0;
}

QN_ERR_T QN_ProbeTcpSendPkt(int32_t Fd, char *Pkt, size_t PktLen)
{
    size_t sent = 0, tries = 0;
    while (sent < PktLen) {
        if (++tries > 4) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Try write failed with %zu times!\n", tries - 1);
            return -EINVAL;
        }
        QN_LEN_ERR_T n = QN_Send(Fd, Pkt + sent, PktLen - sent, MSG_NOSIGNAL);
        if (n == -EINTR) {
            tries--;
            continue;
        }
        if (n == -EAGAIN) {
            usleep(100000);
            continue;
        }
        if (n == 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "write but peer close fd\n");
            return -ECONNRESET;
        }
        if (n < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "write with unexpeced error:(%d) %s!\n", static_cast<int>(-n),
                         strerror(static_cast<int>(-n)));
            return static_cast<QN_ERR_T>(n);
        }
        sent += static_cast<size_t>(n);
        tries = 0;
    }
    return static_cast<QN_ERR_T>(sent);
}

QN_ERR_T QN_ProbeUdpSendPkt(int32_t Fd, const char *Pkt, size_t PktLen, uint32_t DstIp, uint16_t DstPort)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(DstIp);
    to.sin_port = htons(DstPort);
    size_t sent = 0, tries = 0;
    while (sent < PktLen) {
        if (++tries > 4) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Try write failed with %zu times!\n", tries - 1);
            return -EINVAL;
        }
        QN_LEN_ERR_T n =
            QN_SendTo(Fd, Pkt + sent, PktLen - sent, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
        if (n == -EINTR || n == 0)
            continue;
        if (n == -EAGAIN) {
            usleep(100000);
            continue;
        }
        if (n < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "write with unexpeced error:(%d) %s!\n", static_cast<int>(-n),
                         strerror(static_cast<int>(-n)));
            return static_cast<QN_ERR_T>(n);
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}
