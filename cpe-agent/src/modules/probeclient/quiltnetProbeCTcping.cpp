/*
 * Measures the time TCP connections to a destination take to establish, using non-blocking
 * sockets. Each firing of the send callback makes one attempt and keeps its socket and start time
 * in a record of the task node; a connection still in progress goes to a shared event worker,
 * whose callback stores the outcome and closes the socket. Both callbacks carry a key, take the
 * hash bucket lock and look the node up again. In a record, a time of 0 means no answer and a
 * negative Fd means no open socket, marks on which the result calculation and the clean-up rely.
 */
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCTcping.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "cpe-agent/src/modules/probeclient/quiltnetAgentProbeTcping.h"
#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_socket.h"

namespace {

// Shared by the attempts of all TCP ping tasks. It is started on demand by the first connection
// that stays in progress and stopped by QNCtrl_ProbeCTcpingMethodExit.
QNCTRL_PROBE_EVENT_WORKER sg_ProbeCTcpingRecverT;

// A reading of 0 is reported as a failed clock, which keeps 0 free to mean "not set" in the
// timestamps of the attempt records.
QN_ERR_T NowUs(uint64_t *Us)
{
    // Latencies are intervals: from the monotonic clock, a step of the wall clock is no latency.
    *Us = QN_GetCurrentUsecs();
    return *Us != 0 ? 0 : -EINVAL;
}

// Splitting off the whole seconds keeps tv_usec below 1000000: 1500 ms becomes 1 s and 500000 us.
void TimevalFromMs(struct timeval *Tv, uint32_t Ms)
{
    Tv->tv_sec = Ms / 1000;
    Tv->tv_usec = static_cast<suseconds_t>(Ms % 1000) * 1000;
}

// The attempt records live in the node's own reserved area, SpecCount of them, so they share the
// node's lifetime and an index must be checked against SpecCount first.
QNCTRL_PROBE_C_TCPING_PKT_INFO *TcpingPkts(QNCTRL_PROBE_C_LIST_NODE *Node)
{
    return reinterpret_cast<QNCTRL_PROBE_C_TCPING_PKT_INFO *>(Node->SpecReserved);
}

bool AllZero(const QN_IN6_ADDR &A)
{
    static const uint8_t zero[16] = {};
    return memcmp(A.In6.U6Addr8, zero, sizeof(zero)) == 0;
}

// A second call on the same record does nothing, because Fd is -1 after the first. The event goes
// before the socket: once closed, the descriptor number can be reused, and an event still
// registered would then watch a foreign socket.
void ClosePkt(QNCTRL_PROBE_C_TCPING_PKT_INFO &P)
{
    if (P.Fd < 0)
        return;
    QNCtrl_ProbeCEventWorkerDelEvent(&P.Event);
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "SocketTrace: Closing tcping Fd %d", P.Fd);
    QN_SocketClose(P.Fd);
    P.Fd = -1;
}

} // namespace

// Gives the key under which a callback locks the bucket and finds its node.
uint32_t QnProbeCKeyOf(void *Arg);

QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewTcpingTaskConf(void)
{
    auto *c = static_cast<QNCTRL_PROBE_C_TASK_CONF *>(QNCtrl_ProbeCMemAlloc(sizeof(QNCTRL_PROBE_C_TASK_CONF)));
    if (c == nullptr)
        return nullptr;
    // Zeroing also sets the source port range to 0 to 0. The bind loop then runs once with port 0,
    // which lets the kernel pick a free port.
    memset(c, 0, sizeof(*c));
    c->Protocol = QN_PROBE_PROTO_TCP_PING;
    c->TcpingConf.PktNum = 10;
    c->TcpingConf.PktIntervalMs = 1000;
    c->TcpingConf.PktTimeoutMs = 2000;
    c->TaskTimeOutMs = 60000;
    c->TaskIntervalMs = 0;
    return c;
}

QN_ERR_T QNCtrl_ProbeCTcpingInitConf(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TCPING_TASK_CONF *TcpingConf,
                                     BOOL *ShouldRetry)
{
    // Zero counts or times are refused before anything is written to TcpingConf.
    if (Node == nullptr || TcpingConf == nullptr || Node->TaskConf.TcpingConf.PktNum == 0 ||
        Node->TaskConf.TcpingConf.PktIntervalMs == 0 || Node->TaskConf.TcpingConf.PktTimeoutMs == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init tcping task failed!");
        return -EINVAL;
    }
    const QNCTRL_PROBE_C_TASK_CONF &c = Node->TaskConf;
    switch (c.DstType) {
    case QNCTRL_PROBE_C_DST_TYPE_IP_V4:
        TcpingConf->DstAddrType = QN_NET_ADDR_IPV4;
        TcpingConf->DstIp.Ipv4 = c.DstMatch.Ipv4;
        break;
    case QNCTRL_PROBE_C_DST_TYPE_IP_V6:
        TcpingConf->DstAddrType = QN_NET_ADDR_IPV6;
        TcpingConf->DstIp.Ipv6 = c.DstMatch.Ipv6;
        break;
    // Every type other than the two address types and the IPv4 domain ends up here as an IPv6
    // domain.
    default: {
        bool v4 = c.DstType == QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4;
        TcpingConf->DstAddrType = v4 ? QN_NET_ADDR_IPV4 : QN_NET_ADDR_IPV6;
        char domain[QNCTRL_PROBE_C_DOMAIN_LEN];
        // The precision limits how much of Domain is read, so a name that fills its field without
        // a terminator is still copied within bounds and terminated.
        snprintf(domain, sizeof(domain), "%.*s", QNCTRL_PROBE_C_DOMAIN_LEN - 1, c.DstMatch.Domain);
        // The address is written straight into the DstIp union, so the length must agree with the
        // family: 4 bytes for AF_INET, 16 for AF_INET6.
        QN_ERR_T rc = QNCtrl_ProbeGetIpNumByDomainWithTimeout(domain, v4 ? AF_INET : AF_INET6, &TcpingConf->DstIp,
                                                              v4 ? 4 : 16, c.VpnId);
        if (rc != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get dst failed! dst type %d, ret %d",
                         static_cast<int>(TcpingConf->DstAddrType), rc);
            // The flag is set on this path and not cleared on the others, so the caller has to
            // initialise it.
            if (ShouldRetry != nullptr)
                *ShouldRetry = TRUE;
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Init tcping task failed!");
            return -QNCTRL_PROBE_ERROR_PARSE_DOMAIN_FAILED;
        }
    }
    }
    TimevalFromMs(&TcpingConf->PktTimeoutTime, c.TcpingConf.PktTimeoutMs);
    TimevalFromMs(&TcpingConf->SendPktTime, c.TcpingConf.PktIntervalMs);
    return 0;
}

// IPv4 addresses and ports are held in host order in the configuration and converted here, while
// IPv6 addresses are byte arrays copied as they are. The socket stays open on failure; closing it
// is up to the caller.
QN_ERR_T _QNCtrl_ProbeCTcpingConnectServer(QNCTRL_PROBE_C_LIST_NODE *Node, int S, QN_NET_ADDR_TYPE Family)
{
    const QNCTRL_PROBE_C_TASK_CONF &c = Node->TaskConf;
    const QNCTRL_PROBE_C_TCPING_TASK_CONF &m = Node->MethodConf.TcpingConf;
    struct sockaddr_storage local = {}, peer = {};
    socklen_t len;
    if (Family == QN_NET_ADDR_IPV4) {
        auto *l = reinterpret_cast<struct sockaddr_in *>(&local);
        l->sin_family = AF_INET;
        l->sin_addr.s_addr = htonl(c.SrcMatch.Ipv4);
        auto *p = reinterpret_cast<struct sockaddr_in *>(&peer);
        p->sin_family = AF_INET;
        p->sin_addr.s_addr = htonl(m.DstIp.Ipv4);
        p->sin_port = htons(c.DstPort);
        len = sizeof(struct sockaddr_in);
    } else if (Family == QN_NET_ADDR_IPV6) {
        auto *l = reinterpret_cast<struct sockaddr_in6 *>(&local);
        l->sin6_family = AF_INET6;
        if (!AllZero(c.SrcMatch.Ipv6))
            memcpy(&l->sin6_addr, c.SrcMatch.Ipv6.In6.U6Addr8, 16);
        auto *p = reinterpret_cast<struct sockaddr_in6 *>(&peer);
        p->sin6_family = AF_INET6;
        if (!AllZero(m.DstIp.Ipv6))
            memcpy(&p->sin6_addr, m.DstIp.Ipv6.In6.U6Addr8, 16);
        p->sin6_port = htons(c.DstPort);
        len = sizeof(struct sockaddr_in6);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid net addr type %d", static_cast<int>(Family));
        return -EINVAL;
    }
    // Ports Start to End, both included; the loop variable is wider so that 65535 ends it. Only a
    // port in use sends the search on: a source the host no longer has fails every port alike.
    QN_ERR_T rc = -EADDRINUSE;
    bool bound = false;
    // With a range of 40000 to 40002 and 40000 in use, the second pass binds 40001 and the loop
    // ends there.
    for (uint32_t port = c.SrcPortStart; port <= c.SrcPortEnd; ++port) {
        if (Family == QN_NET_ADDR_IPV4)
            reinterpret_cast<struct sockaddr_in *>(&local)->sin_port = htons(static_cast<uint16_t>(port));
        else
            reinterpret_cast<struct sockaddr_in6 *>(&local)->sin6_port = htons(static_cast<uint16_t>(port));
        rc = QN_Bind(S, reinterpret_cast<struct sockaddr *>(&local), len);
        if (rc == 0) {
            bound = true;
            break;
        }
        if (rc != -EADDRINUSE)
            break;
    }
    if (!bound) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "bind socket failed(%d:%s)", rc, strerror(-rc));
        return rc;
    }
    // On a non-blocking socket -EINPROGRESS is the usual result here, and the send callback treats
    // it as a pending attempt, not as a failure.
    return QN_Connect(S, reinterpret_cast<struct sockaddr *>(&peer), len);
}

void QNCtrl_ProbeCTcpingSendRequest(evutil_socket_t, short, void *Arg)
{
    uint32_t key = QnProbeCKeyOf(Arg);
    QNCtrl_ProbeCLockHashMap(key);
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    // The task can be gone by the time the timer fires; looking it up by key under the lock turns
    // that into a plain return instead of an access to a freed node.
    if (n == nullptr) {
        QNCtrl_ProbeCUnlockHashMap(key);
        return;
    }
    QNCTRL_PROBE_C_TCPING_TASK_CONF &m = n->MethodConf.TcpingConf;
    QNCTRL_PROBE_C_TCPING_TASK_STAT &st = n->TcpingStat;
    // A record still holding an attempt is never taken over: its socket would leak and its live
    // event be assigned anew under the worker. Nor is it closed here: deleting its event waits for
    // a callback that may be waiting for this bucket lock. Its attempt keeps the record, and this
    // one counts as made and lost.
    if (st.CurrentPktTx < n->SpecCount && TcpingPkts(n)[st.CurrentPktTx].Fd >= 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Tcping record %u still pending on Fd %d, attempt skipped", st.CurrentPktTx,
                     TcpingPkts(n)[st.CurrentPktTx].Fd);
    } else if (st.CurrentPktTx < n->SpecCount) {
        QNCTRL_PROBE_C_TCPING_PKT_INFO &p = TcpingPkts(n)[st.CurrentPktTx];
        QN_SOCKET fd = -1;
        QN_ERR_T rc = QN_CreateNonBlockTcpSock(&fd, m.DstAddrType);
        uint64_t now = 0;
        if (rc != 0) {
            p.Fd = -1;
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create tcp socked failed! ret %d", rc);
        } else {
            p.Fd = fd;
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "SocketTrace: Create non-block tcp socket %d, currentPktTx %u", fd,
                         st.CurrentPktTx);
            if ((rc = NowUs(&now)) != 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get time of day failed(%d:%s)", rc, strerror(-rc));
            } else {
                // Stored before connect, so that the latency covers the whole handshake.
                p.SendTimestamp = now;
                rc = _QNCtrl_ProbeCTcpingConnectServer(n, fd, m.DstAddrType);
                // The connection can be established at once, so no event is needed and both times
                // are taken right here.
                if (rc == 0) {
                    if (NowUs(&now) == 0) {
                        p.RecvTimestamp = now;
                        st.CurrentPktRx++;
                    } else {
                        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get time of day failed(%d:%s)", errno, strerror(errno));
                    }
                    QNCtrl_ProbeCGetOutput_NL(n);
                    ClosePkt(p);
                } else if (rc == -EINPROGRESS) {
                    QN_ERR_T wrc = 0;
                    // While the worker runs, the first test fails, wrc stays 0 and control goes on
                    // to add the event. Otherwise the worker is started first, and the event is
                    // added only if that succeeded.
                    if (!QNCtrl_ProbeCEventWorkerIsRunning(&sg_ProbeCTcpingRecverT) &&
                        (wrc = QNCtrl_ProbeCEventWorkerInit(&sg_ProbeCTcpingRecverT, "ProbeTcpingRecv")) != 0) {
                        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Runing ProbeTcpingRecv failed! ret %d", wrc);
                    } else if ((wrc = QNCtrl_ProbeCEventWorkerAddEvent(
                                    &sg_ProbeCTcpingRecverT, fd, EV_READ | EV_WRITE | EV_PERSIST,
                                    _QNCtrl_ProbeCTcpingRecvConn, key, &m.PktTimeoutTime, &p.Event)) != 0) {
                        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add event into ProbeTcpingRecv failed! ret %d", wrc);
                    }
                } else {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to connect socket Server!%s", strerror(-rc));
                    ClosePkt(p);
                }
            }
        }
    }
    // Counted whatever happened above, so an attempt that could not even get a socket shows up as
    // loss.
    st.CurrentPktTx++;
    if (st.CurrentPktTx >= n->TaskConf.TcpingConf.PktNum) {
        QNCtrl_ProbeCEventWorkerDelEvent(&m.SendPktEvent);
        // The last attempt still needs its full time-out after sending has stopped. With the
        // defaults the timer armed after the tenth attempt runs for 2 s.
        if (QNCtrl_ProbeCAddTimeoutSchduler(key, &m.PktTimeoutTime, &m.PktTimeoutEvent) != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add last pkt timeout event failed!");
    }
    QNCtrl_ProbeCUnlockHashMap(key);
}

void _QNCtrl_ProbeCTcpingRecvConn(evutil_socket_t Fd, short, void *Arg)
{
    uint32_t key = QnProbeCKeyOf(Arg);
    QNCtrl_ProbeCLockHashMap(key);
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    if (n == nullptr) {
        QNCtrl_ProbeCUnlockHashMap(key);
        return;
    }
    // Only one record holds an open socket, and among the attempts made: the search runs back
    // from the latest, where an outcome due within the time-out lies, not over a long cycle's all.
    QNCTRL_PROBE_C_TCPING_PKT_INFO *pkts = TcpingPkts(n);
    // The sender raises CurrentPktTx before it releases the bucket lock, so the record of a
    // pending socket already lies below this bound when the callback gets the lock. With 4
    // attempts made and 10 records, indexes 3 down to 0 are searched.
    const size_t made = n->TcpingStat.CurrentPktTx < n->SpecCount ? n->TcpingStat.CurrentPktTx : n->SpecCount;
    size_t i = made;
    // Without a match the final decrement wraps i round to the largest size_t, which the test i >=
    // made catches, also when made is 0.
    while (i-- > 0)
        if (pkts[i].Fd == Fd)
            break;
    if (i >= made) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Fd %d mismatch!", static_cast<int>(Fd));
    } else {
        uint64_t now = 0;
        if (QN_ProbeGetTcpConnReadyResult(Fd) == 0) {
            if (NowUs(&now) == 0) {
                pkts[i].RecvTimestamp = now;
                n->TcpingStat.CurrentPktRx++;
            }
            QNCtrl_ProbeCGetOutput_NL(n);
        } else {
            // A receive time of 0 makes the result calculation skip this record.
            pkts[i].RecvTimestamp = 0;
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Tcping recv failed, Pos %d, Fd %d", static_cast<int>(i),
                         static_cast<int>(Fd));
        }
        ClosePkt(pkts[i]);
    }
    // Ends the cycle early once every attempt has been answered; after a single loss the counts
    // cannot meet. IsSingleTaskEnd is set before the handler runs, so that the end of a cycle is
    // not handled twice from here.
    if (n->TcpingStat.CurrentPktRx == n->TaskConf.TcpingConf.PktNum && !n->IsSingleTaskEnd) {
        n->IsSingleTaskEnd = TRUE;
        QNCtrl_ProbeCHandleSingleTaskEnd_NL(n);
    }
    QNCtrl_ProbeCUnlockHashMap(key);
}

// Loss is in thousandths, times are in microseconds. The division rounds the answered share down,
// hence the loss up: 2 answers to 3 attempts give 1000 - 666 = 334.
void QNCtrl_ProbeCTcpingCaculateResult(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TASK_TCPING_RESULT *Result)
{
    if (Node == nullptr || Result == nullptr)
        return;
    uint32_t tx = Node->TcpingStat.CurrentPktTx;
    uint32_t rx = Node->TcpingStat.CurrentPktRx;
    // 64-bit: counts and sums of a long cycle overflow 32 bits.
    Result->PktLoss = tx > 0 ? static_cast<uint32_t>(1000 - uint64_t(rx) * 1000 / tx) : 1000;
    // On total loss the other fields are left as the caller set them. This also holds when the
    // answered share rounds down to 0, as with 1 answer to 2000 attempts.
    if (Result->PktLoss == 1000)
        return;
    const QNCTRL_PROBE_C_TCPING_PKT_INFO *pkts = TcpingPkts(Node);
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
        // Jitter is the mean change between successive answered attempts, with lost ones skipped:
        // latencies of 100, 130 and 110 us give (30 + 20) / 2 = 25. A prev of 0 means there is
        // nothing to compare with yet.
        if (prev != 0)
            jitterSum += lat > prev ? lat - prev : prev - lat;
        prev = lat;
    }
    Result->Latency = rx > 0 ? static_cast<uint32_t>(sum / rx) : 0;
    Result->Jitter = rx > 1 ? static_cast<uint32_t>(jitterSum / (rx - 1)) : 0;
    Result->MaxLatency = max;
    Result->MinLatency = min;
    const QNCTRL_PROBE_C_TCPING_TASK_CONF &m = Node->MethodConf.TcpingConf;
    if (m.DstAddrType == QN_NET_ADDR_IPV6) {
        Result->DstIp.IpType = QN_IN_ADDR_TYPE_IPV6;
        memcpy(Result->DstIp.Ip6, m.DstIp.Ipv6.In6.U6Addr8, sizeof(Result->DstIp.Ip6));
    } else {
        Result->DstIp.IpType = QN_IN_ADDR_TYPE_IPV4;
        Result->DstIp.Ip = m.DstIp.Ipv4;
    }
}

// Covers the timers alone; open attempt sockets are left to QNCtrl_ProbeCTcpingClosePkts.
void QNCtrl_ProbeCTcpingClearConf(QNCTRL_PROBE_C_TCPING_TASK_CONF *TcpingConf)
{
    if (TcpingConf == nullptr)
        return;
    QNCtrl_ProbeCEventWorkerDelEvent(&TcpingConf->PktTimeoutEvent);
    QNCtrl_ProbeCEventWorkerDelEvent(&TcpingConf->SendPktEvent);
}

// Unused records must hold -1 in Fd beforehand, as 0 counts as an open descriptor. Deleting an
// event waits for its running callback, and that callback takes the bucket lock, so a caller
// holding the lock could block for good.
void QNCtrl_ProbeCTcpingClosePkts(QNCTRL_PROBE_C_LIST_NODE *Node)
{
    if (Node == nullptr)
        return;
    QNCTRL_PROBE_C_TCPING_PKT_INFO *pkts = TcpingPkts(Node);
    for (size_t i = 0; i < Node->SpecCount; ++i) {
        ClosePkt(pkts[i]);
        // With both times at 0 the records of this cycle cannot enter the figures of the next.
        pkts[i].SendTimestamp = 0;
        pkts[i].RecvTimestamp = 0;
    }
}

// An attempt left in progress after this would start the worker again, since the send callback
// checks whether it is running.
void QNCtrl_ProbeCTcpingMethodExit(void)
{
    QNCtrl_ProbeCEventWorkerExit(&sg_ProbeCTcpingRecverT);
}
