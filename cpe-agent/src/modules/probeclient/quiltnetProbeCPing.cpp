#include "cpe-agent/src/modules/probeclient/quiltnetProbeCPing.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/icmp6.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <mutex>

#include "cpe-agent/src/base/agent_random.h"
#include "cpe-agent/src/modules/probeclient/quiltnetAgentIcmpPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCDnsResolve.h"
#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// Bit n set: echo id n is taken. Its users apply and free on different threads (agent start and
// stop, the policy probe's configuration and clean-up), so one lock serialises them.
uint64_t sg_IcmpEchoIdFullMap[QNCTRL_PROBE_C_ECHO_ID_BITS / 64];
std::mutex sg_IcmpEchoIdLock;

bool TestBit(uint32_t N)
{
    return (sg_IcmpEchoIdFullMap[N / 64] >> (N % 64)) & 1u;
}

void SetBits(uint32_t First, uint32_t Last, bool Set)
{
    for (uint32_t n = First; n <= Last; ++n) {
        uint64_t m = uint64_t(1) << (n % 64);
        if (Set)
            sg_IcmpEchoIdFullMap[n / 64] |= m;
        else
            sg_IcmpEchoIdFullMap[n / 64] &= ~m;
    }
}

uint32_t FindNextSetBit(uint32_t Offset)
{
    for (uint32_t n = Offset; n < QNCTRL_PROBE_C_ECHO_ID_BITS; ++n)
        if (TestBit(n))
            return n;
    return QNCTRL_PROBE_C_ECHO_ID_BITS;
}

} // namespace

uint32_t QN_FindNextZeroBit(const uint64_t *Bitmap, uint32_t NBits, uint32_t Offset)
{
    if (Bitmap == nullptr || Offset >= NBits)
        return NBits;
    uint32_t words = (NBits + 63) / 64;
    for (uint32_t w = Offset / 64; w < words; ++w) {
        uint64_t v = Bitmap[w];
        if (w == Offset / 64 && Offset % 64 != 0)
            v |= (uint64_t(1) << (Offset % 64)) - 1; // bits below Offset count as set
        if (w == words - 1 && NBits % 64 != 0)
            v |= ~((uint64_t(1) << (NBits % 64)) - 1); // bits at or above NBits count as set
        if (v != ~uint64_t(0))
            return w * 64 + static_cast<uint32_t>(__builtin_ctzll(~v));
    }
    return NBits;
}

QN_ERR_T QNCtrl_ProbeCApplyIcmpEchoIdBlock(uint32_t BlockNum, uint16_t *Start)
{
    uint64_t need = static_cast<uint64_t>(BlockNum) * QNCTRL_PROBE_C_ECHO_ID_BLOCK;
    if (Start == nullptr || need > 65535)
        return -EINVAL;
    std::lock_guard<std::mutex> g(sg_IcmpEchoIdLock);
    // Id 0 is never handed out, whether or not the engine has reserved it yet.
    uint32_t start = QN_FindNextZeroBit(sg_IcmpEchoIdFullMap, QNCTRL_PROBE_C_ECHO_ID_BITS, 1);
    while (start < QNCTRL_PROBE_C_ECHO_ID_BITS) {
        uint32_t next = FindNextSetBit(start);
        // The run must end at 65535 at the latest: the free tail counts only when it holds it.
        if (next - start >= need && start + need <= QNCTRL_PROBE_C_ECHO_ID_BITS)
            break;
        if (next >= QNCTRL_PROBE_C_ECHO_ID_BITS) {
            start = QNCTRL_PROBE_C_ECHO_ID_BITS;
            break;
        }
        start = QN_FindNextZeroBit(sg_IcmpEchoIdFullMap, QNCTRL_PROBE_C_ECHO_ID_BITS, next);
    }
    if (start >= QNCTRL_PROBE_C_ECHO_ID_BITS) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "EchoId BitMap Trace: no room for %u blocks\n", BlockNum);
        return -ENOSPC;
    }
    if (need > 0)
        SetBits(start, start + static_cast<uint32_t>(need) - 1, true);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "EchoId BitMap Trace: applyed [%u, %u]", start,
                 start + static_cast<uint32_t>(need) - 1);
    *Start = static_cast<uint16_t>(start);
    return 0;
}

void QNCtrl_ProbeCFreeIcmpEchoIdBlock(uint32_t BlockNum, uint16_t Start)
{
    uint64_t need = static_cast<uint64_t>(BlockNum) * QNCTRL_PROBE_C_ECHO_ID_BLOCK;
    if (need == 0)
        return;
    uint64_t last = Start + need - 1;
    if (last > QNCTRL_PROBE_C_ECHO_ID_BITS - 1)
        last = QNCTRL_PROBE_C_ECHO_ID_BITS - 1;
    std::lock_guard<std::mutex> g(sg_IcmpEchoIdLock);
    SetBits(Start, static_cast<uint32_t>(last), false);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "EchoId BitMap Trace: free [%u, %u]", Start, static_cast<uint32_t>(last));
}

QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewPingTaskConf(void)
{
    auto *c = static_cast<QNCTRL_PROBE_C_TASK_CONF *>(QNCtrl_ProbeCMemAlloc(sizeof(QNCTRL_PROBE_C_TASK_CONF)));
    if (c == nullptr)
        return nullptr;
    memset(c, 0, sizeof(*c));
    c->Protocol = QN_PROBE_PROTO_ICMP_PING;
    c->PingConf.PktNum = 10;
    c->PingConf.PktIntervalMs = 1000;
    c->PingConf.PktTimeoutMs = 2000;
    c->TaskTimeOutMs = 60000;
    c->TaskIntervalMs = 0;
    return c;
}

void QNCtrl_ProbeCPingMethodInit(void)
{
    std::lock_guard<std::mutex> g(sg_IcmpEchoIdLock);
    SetBits(0, 0, true);
}

BOOL QnProbeCEchoIdTaken(uint32_t Id)
{
    std::lock_guard<std::mutex> g(sg_IcmpEchoIdLock);
    return Id < QNCTRL_PROBE_C_ECHO_ID_BITS && TestBit(Id) ? TRUE : FALSE;
}

void QnProbeCEchoIdMapResetForTest(void)
{
    std::lock_guard<std::mutex> g(sg_IcmpEchoIdLock);
    memset(sg_IcmpEchoIdFullMap, 0, sizeof(sg_IcmpEchoIdFullMap));
}

void QNCtrl_ProbeCPingCaculateResult(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TASK_PING_RESULT *Result)
{
    if (Node == nullptr || Result == nullptr)
        return;
    uint32_t tx = Node->PingStat.CurrentPktTx;
    uint32_t rx = Node->PingStat.CurrentPktRx;
    if (tx < rx) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Abnormal packet count: Rx(%u) > Tx(%u) for TaskId=%u\n", rx, tx, Node->TaskId);
        Result->PktLoss = 0;
        return;
    }
    // 64-bit: counts and sums of a long cycle overflow 32 bits.
    Result->PktLoss = tx > 0 ? static_cast<uint32_t>(1000 - uint64_t(rx) * 1000 / tx) : 1000;
    if (Result->PktLoss == 1000)
        return;
    const QNCTRL_PROBE_C_PING_PKT_INFO *pkts = QNCtrl_ProbeCPingPkts(Node);
    uint32_t min = 0, max = 0, prev = 0;
    uint64_t sum = 0, jitterSum = 0;
    bool first = true;
    for (size_t i = 0; i < Node->SpecCount; ++i) {
        if (pkts[i].SendTimestamp == 0 || pkts[i].RecvTimestamp == 0)
            continue;
        uint32_t lat = static_cast<uint32_t>(pkts[i].RecvTimestamp - pkts[i].SendTimestamp);
        if (first || lat < min)
            min = lat;
        if (first || lat > max)
            max = lat;
        first = false;
        sum += lat;
        if (prev != 0)
            jitterSum += lat > prev ? lat - prev : prev - lat;
        prev = lat;
    }
    Result->Latency = rx > 0 ? static_cast<uint32_t>(sum / rx) : 0;
    Result->Jitter = rx > 1 ? static_cast<uint32_t>(jitterSum / (rx - 1)) : 0;
    Result->MaxLatency = max;
    Result->MinLatency = min;
    const QNCTRL_PROBE_C_PING_TASK_CONF &m = Node->MethodConf.PingConf;
    if (m.DstAddrType == QN_NET_ADDR_IPV6) {
        Result->DstIp.IpType = QN_IN_ADDR_TYPE_IPV6;
        memcpy(Result->DstIp.Ip6, m.DstIp.Ipv6.In6.U6Addr8, sizeof(Result->DstIp.Ip6));
    } else {
        Result->DstIp.IpType = QN_IN_ADDR_TYPE_IPV4;
        Result->DstIp.Ip = m.DstIp.Ipv4;
    }
}

// ---- The method's cycle ----

namespace {

QNCTRL_PROBE_EVENT_WORKER sg_ProbeCPingRecverT;

// Latencies are intervals: from the monotonic clock, a step of the wall clock is no latency.
uint64_t NowUs()
{
    return QN_GetCurrentUsecs();
}

void TimevalFromMs(struct timeval *Tv, uint32_t Ms)
{
    if (Ms == 0)
        return;
    Tv->tv_sec = Ms / 1000;
    Tv->tv_usec = static_cast<suseconds_t>(Ms % 1000) * 1000;
}

void PingRecvPkt(evutil_socket_t Fd, short, void *Arg);

// Every raw ICMP socket receives every echo reply of the host; the kernel keeps only the replies
// that carry the task's identifier, so a socket wakes for its own task alone. A socket without
// the filter still works, its replies are matched in user space as before.
void AttachEchoIdFilter(int Fd, bool V4, uint16_t EchoId)
{
    // IPv4 raw sockets see the IP header: X = its length. ICMPv6 raw sockets start at ICMP.
    struct sock_filter v4[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3), // echo reply
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, EchoId, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    struct sock_filter v6[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 129, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, EchoId, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),     BPF_STMT(BPF_RET | BPF_K, 0),
    };
    struct sock_fprog prog;
    prog.len = V4 ? sizeof(v4) / sizeof(v4[0]) : sizeof(v6) / sizeof(v6[0]);
    prog.filter = V4 ? v4 : v6;
    if (setsockopt(Fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Attach echo id filter failed(%d:%s)", errno, strerror(errno));
}

} // namespace

uint32_t QnProbeCKeyOf(void *Arg);

QN_ERR_T QNCtrl_ProbeCPingInitConf(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_PING_TASK_CONF *PingConf,
                                   BOOL *ShouldRetry)
{
    if (Node == nullptr || PingConf == nullptr)
        return -EINVAL;
    const QNCTRL_PROBE_C_TASK_CONF &c = Node->TaskConf;
    QN_ERR_T rc = 0;
    switch (c.DstType) {
    case QNCTRL_PROBE_C_DST_TYPE_IP_V4:
        PingConf->DstAddrType = QN_NET_ADDR_IPV4;
        PingConf->DstIp.Ipv4 = c.DstMatch.Ipv4;
        break;
    case QNCTRL_PROBE_C_DST_TYPE_IP_V6:
        PingConf->DstAddrType = QN_NET_ADDR_IPV6;
        PingConf->DstIp.Ipv6 = c.DstMatch.Ipv6;
        break;
    default: {
        bool v4 = c.DstType == QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4;
        PingConf->DstAddrType = v4 ? QN_NET_ADDR_IPV4 : QN_NET_ADDR_IPV6;
        char domain[QNCTRL_PROBE_C_DOMAIN_LEN];
        snprintf(domain, sizeof(domain), "%.*s", QNCTRL_PROBE_C_DOMAIN_LEN - 1, c.DstMatch.Domain);
        rc = QNCtrl_ProbeCDnsResolveDomain(domain, v4 ? AF_INET : AF_INET6, &PingConf->DstIp, v4 ? 4 : 16,
                                           v4 ? c.SrcMatch.Ipv4 : 0, v4 ? nullptr : &c.SrcMatch.Ipv6,
                                           c.PingConf.PktTimeoutMs);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "DNS probe failed, fallback to system API");
            rc = QNCtrl_ProbeGetIpNumByDomainWithTimeout(domain, v4 ? AF_INET : AF_INET6, &PingConf->DstIp, v4 ? 4 : 16,
                                                         c.VpnId);
        }
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get dst failed! dst type %d, ret %d",
                         static_cast<int>(PingConf->DstAddrType), rc);
            if (ShouldRetry != nullptr)
                *ShouldRetry = TRUE;
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init ping task failed!");
            return -QNCTRL_PROBE_ERROR_PARSE_DOMAIN_FAILED;
        }
    }
    }
    QN_SOCKET fd = -1;
    if (PingConf->DstAddrType == QN_NET_ADDR_IPV4)
        rc = QN_CreateIcmpRawSocket(&fd, c.SrcMatch.Ipv4, c.PingConf.PktTimeoutMs * 1000u);
    else
        rc = QN_CreateIcmpv6RawSocket(&fd, c.PingConf.PktTimeoutMs * 1000u, c.SrcMatch.Ipv6);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create Fd failed, probe src type %d, dst type %d, ret %d",
                     static_cast<int>(c.SrcAddrType), static_cast<int>(PingConf->DstAddrType), rc);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init ping task failed!");
        return -QNCTRL_PROBE_ERROR_CANNOT_ASSIGN_SOCK_FROM_SRC_IP;
    }
    PingConf->Fd = fd;
    AttachEchoIdFilter(fd, PingConf->DstAddrType == QN_NET_ADDR_IPV4, c.PingConf.EchoId);
    if (!QNCtrl_ProbeCEventWorkerIsRunning(&sg_ProbeCPingRecverT) &&
        (rc = QNCtrl_ProbeCEventWorkerInit(&sg_ProbeCPingRecverT, "ProbePingRecver")) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Runing ProbePingRecver failed! ret %d", rc);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init ping task failed!");
        return rc;
    }
    rc = QNCtrl_ProbeCEventWorkerAddEvent(&sg_ProbeCPingRecverT, fd, EV_READ | EV_PERSIST, PingRecvPkt, Node->TaskId,
                                          nullptr, &PingConf->RecvPktEvent);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add event into ProbePingRecver failed! ret %d", rc);
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init ping task failed!");
        return rc;
    }
    TimevalFromMs(&PingConf->PktTimeoutTime, c.PingConf.PktTimeoutMs);
    TimevalFromMs(&PingConf->SendPktTime, c.PingConf.PktIntervalMs);
    return 0;
}

void QNCtrl_ProbeCPingInitStat(QNCTRL_PROBE_C_PING_TASK_STAT *Stat)
{
    // The sequence an echo reply must carry back: not foreseeable from the clock.
    Stat->CurrentPktNo = QN_AgentRandom16();
    Stat->CurrentPktTx = 0;
    Stat->CurrentPktRx = 0;
}

void QNCtrl_ProbeCPingClearConf(QNCTRL_PROBE_C_PING_TASK_CONF *PingConf)
{
    if (PingConf == nullptr)
        return;
    QNCtrl_ProbeCEventWorkerDelEvent(&PingConf->PktTimeoutEvent);
    QNCtrl_ProbeCEventWorkerDelEvent(&PingConf->SendPktEvent);
    QNCtrl_ProbeCEventWorkerDelEvent(&PingConf->RecvPktEvent);
    if (PingConf->Fd >= 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "SocketTrace: Closing ping Fd %d", PingConf->Fd);
        QN_SocketClose(PingConf->Fd);
        PingConf->Fd = -1;
    }
}

void QNCtrl_ProbeCPingSendRequest(evutil_socket_t, short, void *Arg)
{
    uint32_t key = QnProbeCKeyOf(Arg);
    QNCtrl_ProbeCLockHashMap(key);
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    if (n == nullptr) {
        QNCtrl_ProbeCUnlockHashMap(key);
        return;
    }
    QNCTRL_PROBE_C_PING_TASK_CONF &m = n->MethodConf.PingConf;
    const QNCTRL_PROBE_C_TASK_PING_CONF &c = n->TaskConf.PingConf;
    QNCTRL_PROBE_C_PING_TASK_STAT &st = n->PingStat;
    bool v4 = m.DstAddrType == QN_NET_ADDR_IPV4;
    uint32_t len = c.PktLen < (v4 ? 16u : 8u) ? (v4 ? 16u : 8u) : c.PktLen;
    // The request lives on the stack up to this size, so a send allocates nothing.
    uint8_t buf[2048];
    if (len > sizeof(buf))
        len = sizeof(buf);
    memset(buf, 0, len);
    bool ok = true;
    if (v4) {
        if (QN_CreateRawSockIcmpEchoRequstPkt(reinterpret_cast<QN_ICMP_PKT *>(buf), st.CurrentPktNo, c.EchoId) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create icmp pkt failed!");
            ok = false;
        }
    } else {
        QN_CreateRawSockIcmpv6EchoRequstPkt(reinterpret_cast<struct icmp6_hdr *>(buf), st.CurrentPktNo, c.EchoId);
    }
    if (ok && st.CurrentPktTx < n->SpecCount) {
        QNCTRL_PROBE_C_PING_PKT_INFO &p = QNCtrl_ProbeCPingPkts(n)[st.CurrentPktTx];
        p.Seq = st.CurrentPktNo;
        p.SendTimestamp = NowUs();
        p.IsProcessed = FALSE;
        QN_LEN_ERR_T sent;
        if (v4) {
            struct sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(m.DstIp.Ipv4);
            sent = QN_SendTo(m.Fd, buf, len, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
        } else {
            struct sockaddr_in6 to = {};
            to.sin6_family = AF_INET6;
            memcpy(&to.sin6_addr, m.DstIp.Ipv6.In6.U6Addr8, 16);
            sent = QN_SendTo(m.Fd, buf, len, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
        }
        if (sent < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "send icmp pkt failed!(%d:%s), netaddrtye=%d, Fd=%d, TaskId=%u",
                         static_cast<int>(sent), strerror(static_cast<int>(-sent)), static_cast<int>(m.DstAddrType),
                         m.Fd, key);
    }
    // A failed attempt counts as a request that got no reply.
    st.CurrentPktTx++;
    st.CurrentPktNo++;
    if (st.CurrentPktTx >= c.PktNum) {
        QNCtrl_ProbeCEventWorkerDelEvent(&m.SendPktEvent);
        if (QNCtrl_ProbeCAddTimeoutSchduler(key, &m.PktTimeoutTime, &m.PktTimeoutEvent) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add ping last packet timer failed");
    }
    QNCtrl_ProbeCUnlockHashMap(key);
}

QN_ERR_T _QNCtrl_ProbeCPingUpdateResult(uint32_t Key, const uint8_t *Pkt, size_t Len, const void *From, uint64_t NowUs)
{
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCGetFromHashMap_NL(Key);
    if (n == nullptr)
        return -ENOENT;
    const QNCTRL_PROBE_C_PING_TASK_CONF &m = n->MethodConf.PingConf;
    uint64_t timeoutUs =
        static_cast<uint64_t>(m.PktTimeoutTime.tv_sec) * 1000000u + static_cast<uint64_t>(m.PktTimeoutTime.tv_usec);
    uint16_t id = 0, seq = 0;
    QN_ERR_T rc;
    if (m.DstAddrType == QN_NET_ADDR_IPV4)
        rc = QN_GetRawSockIcmpEchoReplyInfo(Pkt, Len, static_cast<const struct sockaddr_in *>(From), m.DstIp.Ipv4, &id,
                                            &seq);
    else
        rc = QN_GetRawSockIcmpv6EchoReplyInfo(Pkt, Len, static_cast<const struct sockaddr_in6 *>(From), m.DstIp.Ipv6,
                                              &id, &seq);
    if (rc == -ENOENT)
        return 0; // someone else's packet
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get icmp echo reply info failed(%d:%s)", rc, strerror(-rc));
        return rc;
    }
    if (id != n->TaskConf.PingConf.EchoId)
        return 0;
    // The sequence is 16 bits: a cycle of more requests sends each value again. A reply belongs
    // to the latest request that carried it, so the search runs back from the last one sent.
    QNCTRL_PROBE_C_PING_PKT_INFO *pkts = QNCtrl_ProbeCPingPkts(n);
    size_t sent = n->PingStat.CurrentPktTx < n->SpecCount ? n->PingStat.CurrentPktTx : n->SpecCount;
    for (size_t i = sent; i-- > 0;) {
        if (pkts[i].Seq != seq || pkts[i].SendTimestamp == 0)
            continue;
        if (pkts[i].IsProcessed) {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                         "Duplicate ICMP Reply detected! Seq = %u, TaskId = %u, CurrentPktTx = %u, CurrentPktRx = %u, "
                         "SendTimestamp = %lu, RecvTimestamp = %lu",
                         seq, Key, n->PingStat.CurrentPktTx, n->PingStat.CurrentPktRx,
                         static_cast<unsigned long>(pkts[i].SendTimestamp),
                         static_cast<unsigned long>(pkts[i].RecvTimestamp));
            return 0;
        }
        pkts[i].IsProcessed = TRUE;
        if (NowUs - pkts[i].SendTimestamp > timeoutUs) {
            pkts[i].RecvTimestamp = 0;
        } else {
            pkts[i].RecvTimestamp = NowUs;
            n->PingStat.CurrentPktRx++;
        }
        break;
    }
    QNCtrl_ProbeCGetOutput_NL(n);
    return 0;
}

namespace {

void PingRecvPkt(evutil_socket_t Fd, short, void *Arg)
{
    uint32_t key = QnProbeCKeyOf(Arg);
    QNCtrl_ProbeCLockHashMap(key);
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    QN_NET_ADDR_TYPE fam = n != nullptr ? n->MethodConf.PingConf.DstAddrType : 0;
    QNCtrl_ProbeCUnlockHashMap(key);
    if (n == nullptr)
        return;
    uint8_t buf[1024] = {};
    struct sockaddr_in6 from = {};
    socklen_t fromLen = fam == QN_NET_ADDR_IPV4 ? sizeof(struct sockaddr_in) : sizeof(from);
    QN_LEN_ERR_T got =
        QN_RecvFrom(Fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from), &fromLen);
    if (got < 1) {
        if (got == -EAGAIN) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "recv icmp pkt timeout");
            return;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "recv icmp pkt failed(%d:%s)", static_cast<int>(got),
                     strerror(static_cast<int>(-got)));
        QNCtrl_ProbeCLockHashMap(key);
        n = QNCtrl_ProbeCGetFromHashMap_NL(key);
        if (n != nullptr)
            QNCtrl_ProbeCEventWorkerDelEvent(&n->MethodConf.PingConf.RecvPktEvent);
        QNCtrl_ProbeCUnlockHashMap(key);
        return;
    }
    uint64_t now = NowUs();
    QNCtrl_ProbeCLockHashMap(key);
    if (_QNCtrl_ProbeCPingUpdateResult(key, buf, static_cast<size_t>(got), &from, now) < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Recv echo reply is invalid");
    n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    if (n != nullptr && n->PingStat.CurrentPktRx == n->TaskConf.PingConf.PktNum && !n->IsSingleTaskEnd) {
        n->IsSingleTaskEnd = TRUE;
        QNCtrl_ProbeCHandleSingleTaskEnd_NL(n);
    }
    QNCtrl_ProbeCUnlockHashMap(key);
}

} // namespace

void QNCtrl_ProbeCPingMethodExit(void)
{
    QNCtrl_ProbeCEventWorkerExit(&sg_ProbeCPingRecverT);
}
