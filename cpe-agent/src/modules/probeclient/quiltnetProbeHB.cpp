#include "cpe-agent/src/modules/probeclient/quiltnetProbeHB.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/time.h>

#include "librtc/agent_log.h"
#include "librtc/dp_query.h"
#include "tessel/common/link_quality.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

QN_ERR_T NowMs32(uint32_t *Ms)
{
    struct timeval tv;
    QN_ERR_T ret = QN_GetTimeOfDay(&tv);
    if (ret != 0)
        return ret;
    *Ms = static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
    return 0;
}

// Sent from the timer thread that every agent timer shares: never waits for the socket; a
// heartbeat the socket refuses (-11) is lost like any datagram.
QN_ERR_T SendAll(QN_SOCKET Fd, const void *Buf, size_t Len)
{
    QN_LEN_ERR_T n;
    do {
        n = QN_Send(Fd, Buf, Len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n == -EINTR);
    return n < 0 ? static_cast<QN_ERR_T>(n) : 0;
}

} // namespace

void _QN_ProbeLossRate(uint32_t SendCnt, uint32_t *LastSendCnt, uint32_t RecvCnt, uint32_t *LastRecvCnt,
                       uint16_t *SmoothedLossRate, uint16_t *CurLossRate, uint32_t CaculatePktNum)
{
    if (SmoothedLossRate == nullptr || LastSendCnt == nullptr || LastRecvCnt == nullptr)
        return;
    const uint32_t dS = SendCnt - *LastSendCnt;
    if (dS < CaculatePktNum || dS == 0)
        return;
    uint32_t dR = RecvCnt - *LastRecvCnt;
    if (dR > dS)
        dR = dS;
    uint64_t loss = static_cast<uint64_t>(dS - dR) * 8000u / dS;
    if (loss > 2000)
        loss = 2000;
    *SmoothedLossRate = static_cast<uint16_t>((7u * *SmoothedLossRate + loss) / 8u);
    if (CurLossRate != nullptr)
        *CurLossRate = static_cast<uint16_t>(loss);
    *LastSendCnt = SendCnt;
    *LastRecvCnt = RecvCnt;
}

BOOL _QN_GetSrttFromEngineStats(uint32_t DstIp, uint32_t *Srtt)
{
    int32_t count = 0;
    QN_LIST_HEAD *flows = QN_RTCGetEngineInfo(&count);
    BOOL found = FALSE;
    if (flows == nullptr || count == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "engine info is null.\n");
    } else {
        for (QN_LIST_HEAD *pos = flows->next; pos != flows; pos = pos->next) {
            const QN_TCP_FLOW_STATS &f = QN_PROBE_CONTAINER_OF(pos, QN_ENGINE_REPORT, list)->TcpFlowStats;
            if (f.DstIP == DstIp && f.Proto == IPPROTO_TCP && f.DstPort == QN_PROBE_ENGINE_PROBE_PORT &&
                f.SrcPort == QN_PROBE_ENGINE_PROBE_PORT) {
                *Srtt = f.SRttMS;
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get srtt = %u from diagnose\n", f.SRttMS);
                found = TRUE;
                break;
            }
        }
    }
    if (flows != nullptr)
        QN_RTCEngineInfoRelease(flows);
    return found;
}

QN_ERR_T QN_CalculateProbeStats(uint32_t PacketSendCounter, uint32_t TimeStamp, QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    QN_AGENT_PROBE_STATS &s = T->ProbeStats;
    _QN_ProbeLossRate(PacketSendCounter, &s.LastPeerPacketSendCounter, s.PacketReceiveCounter,
                      &s.LastPacketReceiveCounter, &s.SmoothedPeerPacketLoss, &s.PacketLoss, QN_PROBE_LOSS_SAMPLE_PKTS);
    uint32_t srtt = 0;
    if (_QN_GetSrttFromEngineStats(T->DstIp, &srtt)) {
        const uint32_t scaled = srtt * 8u;
        s.SmoothedJitter =
            s.SmoothedSRtt == 0
                ? 0
                : static_cast<uint16_t>(scaled > s.SmoothedSRtt ? scaled - s.SmoothedSRtt : s.SmoothedSRtt - scaled);
        s.SmoothedSRtt = static_cast<uint16_t>(scaled);
    } else {
        uint32_t now = 0;
        QN_ERR_T ret = NowMs32(&now);
        if (ret != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get time of day failed!\n");
            return ret;
        }
        (void)QN_LatencyJitter(now, TimeStamp, &s.SmoothedSRtt, nullptr, &s.SmoothedJitter, nullptr);
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                 "calculate probe stats : PacketSendCounter = %u, LastPeerPacketSendCounter = %u, "
                 "PacketReceiveCounter=%u, LastPacketReceiveCounter=%u, SmoothedSRtt=%u, SmoothedJitter=%u, "
                 "SmoothedPacketLoss=%u, PacketLoss=%u, SmoothedPeerPacketLoss=%u\n",
                 s.PacketSendCounter, s.LastPeerPacketSendCounter, s.PacketReceiveCounter, s.LastPacketReceiveCounter,
                 s.SmoothedSRtt, s.SmoothedJitter, s.SmoothedPacketLoss, s.PacketLoss, s.SmoothedPeerPacketLoss);
    // The heartbeat counts as a received packet, as the server counts its heartbeats as sent.
    s.PacketReceiveCounter++;
    return 0;
}

QN_ERR_T QN_ProbeClientSendCtrlMsg(QN_SOCKET Fd, const QN_AGENT_PROBE_STATS *Stats)
{
    uint32_t now = 0;
    QN_ERR_T ret = NowMs32(&now);
    if (ret != 0)
        return ret;
    uint8_t msg[QN_PROBE_CTRL_MSG_LEN] = {0};
    QN_AGENT_PROBE_MSG_HEADER h = {QN_PROBE_CTRL_MSG, 0, htons(QN_PROBE_CTRL_MSG_LEN)};
    QN_PROBE_CTL_MSG_HEADER b = {htonl(Stats->PacketSendCounter), htonl(now), htons(Stats->SmoothedPacketLoss),
                                 htons(Stats->PacketLoss)};
    memcpy(msg, &h, sizeof(h));
    memcpy(msg + sizeof(h), &b, sizeof(b));
    return SendAll(Fd, msg, sizeof(msg));
}

QN_ERR_T QN_ProbeServerSendCtrlMsg(QN_PROBE_PROTOCOL_LIST_NODE *T, const QN_PROBE_CTL_MSG_HEADER *Body)
{
    QN_AGENT_PROBE_STATS &s = T->ProbeStats;
    _QN_ProbeLossRate(ntohl(Body->PacketSendCounter), &s.LastPeerPacketSendCounter, s.PacketReceiveCounter,
                      &s.LastPacketReceiveCounter, &s.SmoothedPeerPacketLoss, &s.PacketLoss, QN_PROBE_LOSS_SAMPLE_PKTS);
    s.PacketSendCounter++;
    uint8_t msg[QN_PROBE_CTRL_MSG_LEN] = {0};
    QN_AGENT_PROBE_MSG_HEADER h = {QN_PROBE_CTRL_MSG, 1, htons(QN_PROBE_CTRL_MSG_LEN)};
    QN_PROBE_CTL_MSG_HEADER b = {htonl(s.PacketSendCounter), Body->TimeStamp, htons(s.SmoothedPeerPacketLoss),
                                 htons(s.PacketLoss)};
    memcpy(msg, &h, sizeof(h));
    memcpy(msg + sizeof(h), &b, sizeof(b));
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(T->DstIp);
    to.sin_port = htons(T->DstPort);
    QN_LEN_ERR_T n;
    do {
        n = QN_SendTo(T->Fd, msg, sizeof(msg), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
    } while (n == -EINTR);
    if (n < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Send pkt failed! (%d:%s)\n", static_cast<int>(-n),
                     strerror(static_cast<int>(-n)));
        return static_cast<QN_ERR_T>(n);
    }
    return 0;
}
