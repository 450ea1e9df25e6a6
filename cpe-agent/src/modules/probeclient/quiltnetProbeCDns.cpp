#include "cpe-agent/src/modules/probeclient/quiltnetProbeCDns.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cpe-agent/src/modules/probeclient/quiltnetAgentDNSPktHandler.h"
#include "librtc/agent_log.h"

namespace {

uint16_t Get16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

} // namespace

QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewDnsTaskConf(void)
{
    auto *c = static_cast<QNCTRL_PROBE_C_TASK_CONF *>(QNCtrl_ProbeCMemAlloc(sizeof(QNCTRL_PROBE_C_TASK_CONF)));
    if (c == nullptr)
        return nullptr;
    memset(c, 0, sizeof(*c));
    c->Protocol = QN_PROBE_PROTO_DNS;
    c->DnsConf.PktNum = 10;
    c->DnsConf.PktIntervalMs = 1000;
    c->DnsConf.PktTimeoutMs = 2000;
    c->TaskTimeOutMs = 60000;
    c->TaskIntervalMs = 0;
    return c;
}

void QNCtrl_ProbeCDnsInitStat(QNCTRL_PROBE_C_DNS_TASK_STAT *Stat)
{
    if (Stat == nullptr)
        return;
    srand(static_cast<unsigned>(time(nullptr)));
    Stat->CurrentPktNo = static_cast<uint16_t>(rand());
    Stat->CurrentPktTx = 0;
    Stat->CurrentPktRx = 0;
}

void QNCtrl_ProbeCDnsReadAnswers(const uint8_t *Reply, size_t Len, size_t SendPktLength,
                                 QNCTRL_PROBE_C_TASK_DNS_PKT_RES *Answer)
{
    if (Reply == nullptr || Answer == nullptr || Len < QN_DNS_HEADER_LEN)
        return;
    Answer->Success = 1;
    Answer->ErrorCode = Reply[3] & 0x0F;
    // The RCODE does not stop the walk: a reply's answers are read whatever it says.
    uint16_t anCount = Get16(Reply + 6);
    size_t cur = SendPktLength;
    char name[QN_DNS_NAME_LEN];
    for (uint16_t a = 0; a < anCount; a++) {
        int32_t count = 0;
        if (cur >= Len || QN_ReadName(Reply + cur, Reply, Len, &count, name) != 0)
            return;
        cur += static_cast<size_t>(count);
        if (cur > Len || Len - cur < QN_DNS_R_DATA_LEN)
            return;
        uint16_t type = Get16(Reply + cur);
        uint16_t rdLen = Get16(Reply + cur + 8);
        cur += QN_DNS_R_DATA_LEN;
        if (type == QN_DNS_QUERY_TYPE_A || type == QN_DNS_QUERY_TYPE_AAAA) {
            size_t need = type == QN_DNS_QUERY_TYPE_A ? 4 : 16;
            if (rdLen < need || Len - cur < rdLen)
                return;
            // Addresses past the table are dropped; the walk goes on only to stay in step.
            if (Answer->AnswerIpCount < QNCTRL_PROBE_C_DNS_ANSWER_IP_MAX) {
                QN_AGENT_NET_ADDR &ip = Answer->AnswerIp[Answer->AnswerIpCount++];
                const uint8_t *b = Reply + cur;
                if (type == QN_DNS_QUERY_TYPE_A) {
                    ip.IpType = QN_IN_ADDR_TYPE_IPV4;
                    ip.Ip = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                            (static_cast<uint32_t>(b[2]) << 8) | b[3];
                } else {
                    ip.IpType = QN_IN_ADDR_TYPE_IPV6;
                    memcpy(ip.Ip6, b, sizeof(ip.Ip6));
                }
            }
            cur += rdLen;
        } else {
            // A CNAME in practice: its data is a name.
            if (cur >= Len || QN_ReadName(Reply + cur, Reply, Len, &count, name) != 0)
                return;
            cur += static_cast<size_t>(count);
        }
    }
}

QN_ERR_T QNCtrl_ProbeCDnsMatchReply(QNCTRL_PROBE_C_DNS_PKT_INFO *Pkts, size_t PktNum,
                                    QNCTRL_PROBE_C_DNS_TASK_STAT *Stat, uint64_t TimeoutUs, uint64_t NowUs,
                                    const uint8_t *Reply, size_t Len)
{
    if (Pkts == nullptr || Stat == nullptr || Reply == nullptr)
        return -22;
    uint16_t seq = 0;
    if (QN_GetDgramSockDNSReplyInfo(Reply, Len, &seq) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get dns reply info failed(%d:%s)\n", -22, "reply too short");
        return -22;
    }
    // Only queries already sent can be answered: an unsent record still holds identifier 0.
    size_t sent = Stat->CurrentPktTx < PktNum ? Stat->CurrentPktTx : PktNum;
    for (size_t i = 0; i < sent; ++i) {
        QNCTRL_PROBE_C_DNS_PKT_INFO &p = Pkts[i];
        if (p.Seq != seq)
            continue;
        // A repeated reply would count twice and push the received count past the sent one.
        if (p.Answer.Success != 0)
            return 0;
        if (NowUs - p.SendTimestamp > TimeoutUs) {
            p.RecvTimestamp = 0;
        } else {
            p.RecvTimestamp = NowUs;
            Stat->CurrentPktRx++;
        }
        QNCtrl_ProbeCDnsReadAnswers(Reply, Len, p.SendPktLength, &p.Answer);
        return 0;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Seq mismatch: recv seq: %u.\n", seq);
    return -22;
}

void QNCtrl_ProbeCDnsFigures(const QNCTRL_PROBE_C_DNS_PKT_INFO *Pkts, size_t PktNum,
                             const QNCTRL_PROBE_C_DNS_TASK_STAT *Stat, QNCTRL_PROBE_C_TASK_DNS_RESULT *Result)
{
    if (Pkts == nullptr || Stat == nullptr || Result == nullptr)
        return;
    uint32_t tx = Stat->CurrentPktTx;
    uint32_t rx = Stat->CurrentPktRx;
    Result->PktLoss = tx > 0 ? 1000 - rx * 1000 / tx : 1000;
    if (Result->PktLoss == 1000)
        return;
    Result->AnswerArrNum = 0;
    uint32_t min = 0, max = 0, sum = 0, jitterSum = 0, prev = 0;
    bool first = true;
    for (size_t i = 0; i < PktNum; ++i) {
        if (Pkts[i].SendTimestamp == 0 || Pkts[i].RecvTimestamp == 0)
            continue;
        uint32_t lat = static_cast<uint32_t>(Pkts[i].RecvTimestamp - Pkts[i].SendTimestamp);
        if (first || lat < min)
            min = lat;
        if (first || lat > max)
            max = lat;
        first = false;
        sum += lat;
        if (prev != 0)
            jitterSum += lat > prev ? lat - prev : prev - lat;
        prev = lat;
        if (i < QNCTRL_PROBE_C_DNS_ANSWER_MAX)
            Result->Answers[Result->AnswerArrNum++] = Pkts[i].Answer;
    }
    Result->Latency = rx > 0 ? sum / rx : 0;
    Result->Jitter = rx > 1 ? jitterSum / (rx - 1) : 0;
    Result->MaxLatency = max;
    Result->MinLatency = min;
}
