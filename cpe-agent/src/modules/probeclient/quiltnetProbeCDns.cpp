/*
 * Runs a DNS probe cycle: a timer callback sends numbered queries, a receive callback matches
 * replies to them by identifier, and the figures are computed from the per-query records. Both
 * callbacks find their task by key and work on its records and counters under the hash map lock.
 * Set-up opens the socket and registers it with a receive worker shared by the DNS tasks, and the
 * clean-up removes the events before it closes the socket.
 */
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCDns.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "cpe-agent/src/base/agent_random.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentDNSPktHandler.h"
#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// Reads a big-endian value bytewise, so P may be unaligned: 01 2C gives 300. The caller makes sure
// that two bytes are there.
uint16_t Get16(const uint8_t *P)
{
    return static_cast<uint16_t>((P[0] << 8) | P[1]);
}

} // namespace

// The defaults fit together: ten queries one second apart span 9 s, and the 2 s wait for the last
// one ends well inside the 60 s task limit. Returns null when the allocation fails.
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
    // The query identifier a reply must carry back: not foreseeable from the clock.
    Stat->CurrentPktNo = QN_AgentRandom16();
    // Serves both as the sent count and as the index of the next query record.
    Stat->CurrentPktTx = 0;
    Stat->CurrentPktRx = 0;
}

// Collects the A and AAAA addresses of a reply. A record that runs past Len ends the walk, and the
// addresses found before it are kept.
void QNCtrl_ProbeCDnsReadAnswers(const uint8_t *Reply, size_t Len, size_t SendPktLength,
                                 QNCTRL_PROBE_C_TASK_DNS_PKT_RES *Answer)
{
    if (Reply == nullptr || Answer == nullptr || Len < QN_DNS_HEADER_LEN)
        return;
    // Set before the walk, so a reply with damaged answers still counts as received.
    // QNCtrl_ProbeCDnsMatchReply also uses it to recognise a repeat.
    Answer->Success = 1;
    // The RCODE is the low four bits of the fourth byte: 0x83 gives 3, "no such name".
    Answer->ErrorCode = Reply[3] & 0x0F;
    // The RCODE does not stop the walk: a reply's answers are read whatever it says.
    uint16_t anCount = Get16(Reply + 6);
    // A reply repeats the question, so its answers start where the query ended. With 12 bytes of
    // header, a 13-byte name and 4 bytes of type and class, that is offset 29.
    size_t cur = SendPktLength;
    char name[QN_DNS_NAME_LEN];
    for (uint16_t a = 0; a < anCount; a++) {
        int32_t count = 0;
        if (cur >= Len || QN_ReadName(Reply + cur, Reply, Len, &count, name) != 0)
            return;
        cur += static_cast<size_t>(count);
        // Compared by subtraction after cur is known to be within Len, so the check cannot wrap.
        if (cur > Len || Len - cur < QN_DNS_R_DATA_LEN)
            return;
        uint16_t type = Get16(Reply + cur);
        // The data length follows two bytes of type, two of class and four of time to live.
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
            // Advances by the stated length rather than the 4 or 16 bytes used, so a longer record
            // does not shift the next one.
            cur += rdLen;
        } else {
            // A CNAME in practice: its data is a name.
            if (cur >= Len || QN_ReadName(Reply + cur, Reply, Len, &count, name) != 0)
                return;
            cur += static_cast<size_t>(count);
        }
    }
}

// Books a reply on the query that carried its identifier. Returns 0 for a match, even a late or
// repeated one, and -22 for bad input or an unknown identifier. The caller keeps the records
// locked.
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
    // Only queries already sent can be answered: an unsent record still holds identifier 0. The
    // identifier is 16 bits, so a longer cycle sends each value again: a reply belongs to the
    // latest query that carried it, and the search runs back from the last one sent.
    size_t sent = Stat->CurrentPktTx < PktNum ? Stat->CurrentPktTx : PktNum;
    // The test comes before the decrement: 3 sent visits 2, 1, 0, and 0 sent visits nothing.
    for (size_t i = sent; i-- > 0;) {
        QNCTRL_PROBE_C_DNS_PKT_INFO &p = Pkts[i];
        if (p.Seq != seq)
            continue;
        // A repeated reply would count twice and push the received count past the sent one.
        if (p.Answer.Success != 0)
            return 0;
        // A reply exactly at the limit is on time. With a limit of 2000000, a query sent at
        // 1000000 is late from 3000001 on. A late reply stays out of the count and the latencies,
        // but its answers are still read below.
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

// Computes loss in thousandths, then latency and jitter in microseconds over the queries answered
// in time.
void QNCtrl_ProbeCDnsFigures(const QNCTRL_PROBE_C_DNS_PKT_INFO *Pkts, size_t PktNum,
                             const QNCTRL_PROBE_C_DNS_TASK_STAT *Stat, QNCTRL_PROBE_C_TASK_DNS_RESULT *Result)
{
    if (Pkts == nullptr || Stat == nullptr || Result == nullptr)
        return;
    uint32_t tx = Stat->CurrentPktTx;
    uint32_t rx = Stat->CurrentPktRx;
    // 64-bit: counts and sums of a long cycle overflow 32 bits.
    Result->PktLoss = tx > 0 ? static_cast<uint32_t>(1000 - uint64_t(rx) * 1000 / tx) : 1000;
    // At total loss the other fields of Result stay as the caller passed them.
    if (Result->PktLoss == 1000)
        return;
    Result->AnswerArrNum = 0;
    uint32_t min = 0, max = 0, prev = 0;
    uint64_t sum = 0, jitterSum = 0;
    bool first = true;
    for (size_t i = 0; i < PktNum; ++i) {
        // Skips queries never sent, unanswered or answered late; each of them has a zero in one of
        // the two stamps.
        if (Pkts[i].SendTimestamp == 0 || Pkts[i].RecvTimestamp == 0)
            continue;
        uint32_t lat = static_cast<uint32_t>(Pkts[i].RecvTimestamp - Pkts[i].SendTimestamp);
        // min starts at 0, which no latency could go below, so the first sample is taken
        // unconditionally.
        if (first || lat < min)
            min = lat;
        if (first || lat > max)
            max = lat;
        first = false;
        sum += lat;
        // Compares neighbouring answered queries, even when lost ones lie between them. Latencies
        // of 100, 140 and 120 add 40 and 20, which over two gaps gives a jitter of 30.
        if (prev != 0)
            jitterSum += lat > prev ? lat - prev : prev - lat;
        prev = lat;
        // The limit on the query's index also bounds AnswerArrNum, which never runs ahead of i.
        if (i < QNCTRL_PROBE_C_DNS_ANSWER_MAX)
            Result->Answers[Result->AnswerArrNum++] = Pkts[i].Answer;
    }
    Result->Latency = rx > 0 ? static_cast<uint32_t>(sum / rx) : 0;
    Result->Jitter = rx > 1 ? static_cast<uint32_t>(jitterSum / (rx - 1)) : 0;
    Result->MaxLatency = max;
    Result->MinLatency = min;
}

// ---- The method's cycle ----

namespace {

// Started by the first task that needs it and stopped by QNCtrl_ProbeCDNSMethodExit.
QNCTRL_PROBE_EVENT_WORKER sg_ProbeCDnsRecverT;

// The largest datagram a reply can be.
constexpr size_t kDnsBufLen = 65536;

QN_ERR_T NowUs(uint64_t *Us)
{
    // Latencies are intervals: from the monotonic clock, a step of the wall clock is no latency.
    *Us = QN_GetCurrentUsecs();
    return *Us != 0 ? 0 : -EINVAL;
}

// 1500 ms becomes 1 s and 500000 us. For 0 the target keeps what it held.
void TimevalFromMs(struct timeval *Tv, uint32_t Ms)
{
    if (Ms == 0)
        return;
    Tv->tv_sec = Ms / 1000;
    Tv->tv_usec = static_cast<suseconds_t>(Ms % 1000) * 1000;
}

// The per-query records lie in the node's own trailing space; valid indexes are those below
// SpecCount.
QNCTRL_PROBE_C_DNS_PKT_INFO *DnsPkts(QNCTRL_PROBE_C_LIST_NODE *Node)
{
    return reinterpret_cast<QNCTRL_PROBE_C_DNS_PKT_INFO *>(Node->SpecReserved);
}

// Both ends must be IPv4. The result picks the socket's family and also the query type, A or AAAA,
// so the two stay in step.
bool ServerIsIpv4(const QNCTRL_PROBE_C_TASK_CONF &C)
{
    return C.DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V4 && C.SrcAddrType == QN_NET_ADDR_IPV4;
}

} // namespace

// Turns a callback's argument into the task key. Callbacks look the node up by key under the lock
// instead of keeping a pointer, so one that runs after its task is gone finds nothing.
uint32_t QnProbeCKeyOf(void *Arg);

QN_ERR_T QNCtrl_ProbeCDnsInitConf(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_DNS_TASK_CONF *DnsConf)
{
    if (Node == nullptr || DnsConf == nullptr)
        return -EINVAL;
    const QNCTRL_PROBE_C_TASK_CONF &c = Node->TaskConf;
    uint64_t now = 0;
    // Only checks that the clock works before anything is opened; the reading is not kept.
    QN_ERR_T rc = NowUs(&now);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Cannot get time!");
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init dns task failed!");
        return rc;
    }
    QN_SOCKET fd = -1;
    if (ServerIsIpv4(c))
        rc = QN_CreateIpv4DNSDgramSocket(&fd, c.DnsConf.PktTimeoutMs * 1000u, c.SrcMatch.Ipv4, c.DstMatch.Ipv4);
    else
        rc = QN_CreateIpv6DNSDgramSocket(&fd, c.DnsConf.PktTimeoutMs * 1000u, &c.SrcMatch.Ipv6, &c.DstMatch.Ipv6);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create Fd failed, probe src type %d, dst type %d, ret %d",
                     static_cast<int>(c.SrcAddrType), static_cast<int>(c.DstType), rc);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init dns task failed!");
        return -QNCTRL_PROBE_ERROR_CANNOT_ASSIGN_SOCK_FROM_SRC_IP;
    }
    // Stored before the steps that can still fail, so that QNCtrl_ProbeCDNSClearConf finds the
    // socket and closes it.
    DnsConf->Fd = fd;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "SocketTrace: Create Fd %d for dns task.", fd);
    if (!QNCtrl_ProbeCEventWorkerIsRunning(&sg_ProbeCDnsRecverT) &&
        (rc = QNCtrl_ProbeCEventWorkerInit(&sg_ProbeCDnsRecverT, "ProbeDnsRecver")) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Runing ProbeDnsRecver failed! ret %d", rc);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init dns task failed!");
        return rc;
    }
    rc = QNCtrl_ProbeCEventWorkerAddEvent(&sg_ProbeCDnsRecverT, fd, EV_READ | EV_PERSIST, _QNCtrl_ProbeCDnsRecvPkt,
                                          Node->TaskId, nullptr, &DnsConf->RecvPktEvent);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add event into ProbeDnsRecver failed! ret %d", rc);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init dns task failed!");
        return rc;
    }
    TimevalFromMs(&DnsConf->PktTimeoutTime, c.DnsConf.PktTimeoutMs);
    TimevalFromMs(&DnsConf->SendPktTime, c.DnsConf.PktIntervalMs);
    return 0;
}

// Sends the next query of the cycle. The references into the node are valid only while the map
// stays locked, which is until the end of the work.
void QNCtrl_ProbeCDnsSendRequest(evutil_socket_t, short, void *Arg)
{
    uint32_t key = QnProbeCKeyOf(Arg);
    QNCtrl_ProbeCLockHashMap(key);
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    if (n == nullptr) {
        QNCtrl_ProbeCUnlockHashMap(key);
        return;
    }
    QNCTRL_PROBE_C_DNS_TASK_CONF &m = n->MethodConf.DnsConf;
    const QNCTRL_PROBE_C_TASK_DNS_CONF &c = n->TaskConf.DnsConf;
    QNCTRL_PROBE_C_DNS_TASK_STAT &st = n->DnsStat;
    auto *buf = static_cast<uint8_t *>(QNCtrl_ProbeCMemAlloc(kDnsBufLen));
    size_t len = kDnsBufLen;
    uint64_t now = 0;
    QN_ERR_T rc;
    // The configured name may fill its array without a terminator, so the copy has one extra byte.
    char domain[sizeof(c.QuestionDomain) + 1];
    memcpy(domain, c.QuestionDomain, sizeof(c.QuestionDomain));
    domain[sizeof(c.QuestionDomain)] = '\0';
    uint16_t type = ServerIsIpv4(n->TaskConf) ? QN_DNS_QUERY_TYPE_A : QN_DNS_QUERY_TYPE_AAAA;
    // Each step runs only if the ones before it succeeded, and a failure falls through to the
    // counting below. With 10 queries, the closing time-out is armed when the count stands at 9.
    if (buf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply mem faield!");
    } else if (QN_InitDNSSendPkt(domain, type, st.CurrentPktNo, buf, &len) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create dns pkt failed!");
    } else if (st.CurrentPktTx + 1u >= c.PktNum &&
               (rc = QNCtrl_ProbeCAddTimeoutSchduler(key, &m.PktTimeoutTime, &m.PktTimeoutEvent)) != 0) {
        // Without the last-packet timer the cycle could not end on time: the query is not sent.
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add last pkt timeout event failed! ret %d", rc);
    } else if ((rc = NowUs(&now)) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get time of day failed(%d:%s)", rc, strerror(-rc));
    } else if (st.CurrentPktTx < n->SpecCount) {
        // Filled in before the send and under the lock, so even an immediate reply finds its
        // record. After a failed send the receive stamp stays empty and the query counts as lost.
        QNCTRL_PROBE_C_DNS_PKT_INFO &p = DnsPkts(n)[st.CurrentPktTx];
        p.SendPktLength = static_cast<uint32_t>(len);
        p.Seq = st.CurrentPktNo;
        p.SendTimestamp = now;
        QN_LEN_ERR_T sent = QN_Send(m.Fd, buf, len, 0);
        if (sent < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "send dns pkt failed!(%d:%s), Fd=%d, TaskId=%u", static_cast<int>(sent),
                         strerror(static_cast<int>(-sent)), m.Fd, key);
    }
    // A query that was not sent counts as unanswered.
    st.CurrentPktTx++;
    st.CurrentPktNo++;
    // After the last query only the closing time-out remains to end the cycle, unless all replies
    // arrive first.
    if (st.CurrentPktTx >= c.PktNum)
        QNCtrl_ProbeCEventWorkerDelEvent(&m.SendPktEvent);
    QNCtrl_ProbeCUnlockHashMap(key);
    QNCtrl_ProbeCMemFree(buf);
}

// The caller holds the map lock for Key. Returns -ENOENT when the task is already gone.
QN_ERR_T _QNCtrl_ProbeCDNSUpdateResult(uint32_t Key, const uint8_t *Pkt, size_t Len, uint64_t NowUs)
{
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCGetFromHashMap_NL(Key);
    if (n == nullptr)
        return -ENOENT;
    const QNCTRL_PROBE_C_DNS_TASK_CONF &m = n->MethodConf.DnsConf;
    uint64_t timeoutUs =
        static_cast<uint64_t>(m.PktTimeoutTime.tv_sec) * 1000000u + static_cast<uint64_t>(m.PktTimeoutTime.tv_usec);
    return QNCtrl_ProbeCDnsMatchReply(DnsPkts(n), n->SpecCount, &n->DnsStat, timeoutUs, NowUs, Pkt, Len);
}

void _QNCtrl_ProbeCDnsRecvPkt(evutil_socket_t Fd, short, void *Arg)
{
    uint32_t key = QnProbeCKeyOf(Arg);
    // 64 KiB is taken from the heap rather than from the worker thread's stack.
    auto *buf = static_cast<uint8_t *>(QNCtrl_ProbeCMemAlloc(kDnsBufLen));
    if (buf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed");
        return;
    }
    QN_LEN_ERR_T got = QN_Recv(Fd, buf, kDnsBufLen, MSG_DONTWAIT);
    // An empty datagram is dropped here too, as it cannot hold a DNS header.
    if (got < 1) {
        if (got == -EAGAIN)
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Recv dns pkt timeout");
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Recv dns pkt failed(%d:%s)", static_cast<int>(got),
                         strerror(static_cast<int>(-got)));
        QNCtrl_ProbeCMemFree(buf);
        return;
    }
    // Read before the lock is taken, so time spent waiting for it is not added to the latency.
    uint64_t now = 0;
    QN_ERR_T clock = NowUs(&now);
    QNCtrl_ProbeCLockHashMap(key);
    if (clock != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get time of day failed(%d:%s)", clock, strerror(-clock));
    else if (_QNCtrl_ProbeCDNSUpdateResult(key, buf, static_cast<size_t>(got), now) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Recv dns reply is invalid");
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    // Ends the cycle early once each query has a reply in time. Late replies do not raise the
    // count, so such a cycle is left to the closing time-out. The flag keeps a later datagram from
    // ending it twice.
    if (n != nullptr && n->DnsStat.CurrentPktRx == n->TaskConf.DnsConf.PktNum && !n->IsSingleTaskEnd) {
        n->IsSingleTaskEnd = TRUE;
        QNCtrl_ProbeCHandleSingleTaskEnd_NL(n);
    }
    QNCtrl_ProbeCUnlockHashMap(key);
    QNCtrl_ProbeCMemFree(buf);
}

void QNCtrl_ProbeCDnsCaculateResult(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TASK_DNS_RESULT *Result)
{
    if (Node == nullptr || Result == nullptr)
        return;
    QNCtrl_ProbeCDnsFigures(DnsPkts(Node), Node->SpecCount, &Node->DnsStat, Result);
}

void QNCtrl_ProbeCDNSClearConf(QNCTRL_PROBE_C_DNS_TASK_CONF *DnsConf)
{
    if (DnsConf == nullptr)
        return;
    // The events go first, so the worker no longer watches the descriptor when it is closed and
    // its number can be reused.
    QNCtrl_ProbeCEventWorkerDelEvent(&DnsConf->PktTimeoutEvent);
    QNCtrl_ProbeCEventWorkerDelEvent(&DnsConf->SendPktEvent);
    QNCtrl_ProbeCEventWorkerDelEvent(&DnsConf->RecvPktEvent);
    if (DnsConf->Fd >= 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "SocketTrace: Closing Dns Fd %d", DnsConf->Fd);
        QN_SocketClose(DnsConf->Fd);
        // Marks the socket as gone, so a second clean-up does not close a descriptor that by then
        // belongs to something else.
        DnsConf->Fd = -1;
    }
}

void QNCtrl_ProbeCDNSMethodExit(void)
{
    QNCtrl_ProbeCEventWorkerExit(&sg_ProbeCDnsRecverT);
}
