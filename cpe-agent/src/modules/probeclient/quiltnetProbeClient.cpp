#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/base/format_convert.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_thread.h"

namespace {

bool NonZero(protobuf_c_boolean Has, uint32_t Value)
{
    return Has && Value != 0;
}

bool HasDomain(const ProbeConfigItem *C)
{
    return C->dstdomain != nullptr;
}

QN_ERR_T Refuse(const char *Text)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s\n", Text);
    return -EINVAL;
}

// Ping, TCP ping and DNS take at most one address of each family.
bool AtMostOneEach(const FiveTuple *M)
{
    return M->n_dstips <= 1 && M->n_dstipv6s <= 1;
}

bool PingTarget(const FiveTuple *M, const ProbeConfigItem *C)
{
    return HasDomain(C) || M->n_dstips == 1 || M->n_dstipv6s == 1;
}

QN_ERR_T CheckEmulation(const ProbeTask *T, const FiveTuple *M, const ProbeConfigItem *C)
{
    if (M->n_dstips != 1 || M->dstips[0] == nullptr || !M->dstips[0]->has_ip || M->n_dstports != 1 ||
        M->dstports[0] == nullptr)
        return Refuse("Ip or Port range invalid!");
    for (size_t i = 0; i < M->n_srcports; i++) {
        if (M->srcports[i] == nullptr)
            return Refuse("Port range invalid!");
    }
    switch (T->probeprotocol) {
    case QN_PROBE_PROTO_UDP:
        if (!NonZero(C->has_txpktinterval, C->txpktinterval) || !NonZero(C->has_rxpktinterval, C->rxpktinterval))
            return Refuse("UDP must has pktInterval!");
        if (T->frequency == QN_PROBE_DISPOSABLE && !C->has_durationtime)
            return Refuse("UDP one-time task must has durationtime!");
        return 0;
    case QN_PROBE_PROTO_TCP_SIP:
    case QN_PROBE_PROTO_UDP_SIP:
    case QN_PROBE_PROTO_WEBRTC_TCP:
    case QN_PROBE_PROTO_RTSP_TCP:
    case QN_PROBE_PROTO_GB28181_TCP:
    case QN_PROBE_PROTO_H323_TCP:
        if (!NonZero(C->has_txpktinterval, C->txpktinterval) || !NonZero(C->has_txtotalpkt, C->txtotalpkt))
            return Refuse("Must has txpktinterval and txtotalpkt");
        return 0;
    case QN_PROBE_PROTO_AUDIO:
    case QN_PROBE_PROTO_AUDIO_RTP:
    case QN_PROBE_PROTO_VIDEO:
    case QN_PROBE_PROTO_VIDEO_RTP:
        if (!C->has_txbandwidth || !C->has_txpktlength || !C->has_rxbandwidth || !C->has_rxpktlength)
            return Refuse("audio/vedio has no bandwidth or pktLength!");
        if (T->frequency == QN_PROBE_DISPOSABLE && !C->has_durationtime)
            return Refuse("UDP one-time task must has durationtime!");
        return 0;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "unknown protocol(%u)\n", T->probeprotocol);
        return -EINVAL;
    }
}

typedef enum _QN_PROBE_PARSE_DOMAIN_STATUS {
    QN_PROBE_PARSE_DOMAIN_STATUS_INIT = 0,
    QN_PROBE_PARSE_DOMAIN_STATUS_TIMEOUT = 1,
    QN_PROBE_PARSE_DOMAIN_STATUS_WORKDOWN = 2,
} QN_PROBE_PARSE_DOMAIN_STATUS;

// Shared by the caller and the lookup thread; whichever decides second under Lock frees it.
typedef struct _QN_PROBE_PARSE_DOMAIN_ARG {
    char Domain[256];
    int32_t Family;
    uint32_t Ipv4;
    QN_IN6_ADDR Ipv6;
    pthread_mutex_t Lock;
    pthread_cond_t Cond;
    QN_PROBE_PARSE_DOMAIN_STATUS Status;
} QN_PROBE_PARSE_DOMAIN_ARG;

std::atomic<QN_PROBE_DOMAIN_LOOKUP_F> s_DomainLookup{nullptr};

void FreeParseArg(QN_PROBE_PARSE_DOMAIN_ARG *Arg)
{
    pthread_cond_destroy(&Arg->Cond);
    pthread_mutex_destroy(&Arg->Lock);
    QN_AgentMemFree(Arg);
}

void *_QN_AgentProbeParseDomainProc(void *ThreadArg)
{
    auto *arg = static_cast<QN_PROBE_PARSE_DOMAIN_ARG *>(ThreadArg);
    char domain[256];
    int32_t family;
    // The caller holds Lock until it waits on Cond.
    pthread_mutex_lock(&arg->Lock);
    memcpy(domain, arg->Domain, sizeof(domain));
    family = arg->Family;
    pthread_mutex_unlock(&arg->Lock);

    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Entering damain parse func...\n");
    QN_PROBE_DOMAIN_LOOKUP_F lookup = s_DomainLookup.load();
    if (lookup == nullptr)
        lookup = QN_GetIpNumByDomain;
    uint32_t ipv4 = 0;
    QN_IN6_ADDR ipv6 = {};
    int ret;
    if (family == AF_INET) {
        ret = lookup(domain, AF_INET, &ipv4, sizeof(ipv4));
    } else if (family == AF_INET6) {
        ret = lookup(domain, AF_INET6, &ipv6, sizeof(ipv6));
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid family %d\n", family);
        ret = -EINVAL;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Exit damain parse func.\n");

    pthread_mutex_lock(&arg->Lock);
    if (arg->Status == QN_PROBE_PARSE_DOMAIN_STATUS_TIMEOUT) {
        pthread_mutex_unlock(&arg->Lock);
        FreeParseArg(arg);
        return nullptr;
    }
    arg->Status = QN_PROBE_PARSE_DOMAIN_STATUS_WORKDOWN;
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ip by domain failed! Domain:%s Family:%d, ret %d \n", domain, family,
                     ret);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get ip by domain success\n");
        if (family == AF_INET)
            arg->Ipv4 = ipv4;
        else
            arg->Ipv6 = ipv6;
    }
    pthread_cond_signal(&arg->Cond);
    pthread_mutex_unlock(&arg->Lock);
    return nullptr;
}

} // namespace

void QN_ProbeSetDomainLookup(QN_PROBE_DOMAIN_LOOKUP_F Lookup)
{
    s_DomainLookup.store(Lookup);
}

QN_ERR_T QN_ProbeGetIpNumByDomainWithTimeout(const char *Domain, int32_t Family, void *IpNum, size_t IpNumLen)
{
    if (Domain == nullptr || strnlen(Domain, 256) > 255 || IpNum == nullptr || IpNumLen == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Invalid domain %s.\n", Domain != nullptr ? Domain : "null");
        return -EINVAL;
    }
    auto *arg = static_cast<QN_PROBE_PARSE_DOMAIN_ARG *>(QN_AgentMemZeroAlloc(sizeof(QN_PROBE_PARSE_DOMAIN_ARG)));
    if (arg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory failed!\n");
        return -ENOMEM;
    }
    memcpy(arg->Domain, Domain, strnlen(Domain, 255));
    arg->Family = Family;
    arg->Status = QN_PROBE_PARSE_DOMAIN_STATUS_INIT;
    pthread_mutex_init(&arg->Lock, nullptr);
    pthread_condattr_t cattr;
    pthread_condattr_init(&cattr);
    pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&arg->Cond, &cattr);
    pthread_condattr_destroy(&cattr);
    if (rc != 0) {
        pthread_mutex_destroy(&arg->Lock);
        QN_AgentMemFree(arg);
        return -rc;
    }
    struct timespec deadline;
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
        int e = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get clock time failed!ret %d:%s\n", e, strerror(e));
        FreeParseArg(arg);
        return -e;
    }
    deadline.tv_sec += 2;
    pthread_attr_t tattr;
    pthread_attr_init(&tattr);
    pthread_attr_setdetachstate(&tattr, PTHREAD_CREATE_DETACHED);
    QN_THREAD_T thread = {};
    pthread_mutex_lock(&arg->Lock);
    rc = QN_ThreadRun(&thread, &tattr, _QN_AgentProbeParseDomainProc, arg, "ProbeParseDomain");
    pthread_attr_destroy(&tattr);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Run probe parse domain thread faield!\n");
        pthread_mutex_unlock(&arg->Lock);
        FreeParseArg(arg);
        return rc;
    }
    while (arg->Status == QN_PROBE_PARSE_DOMAIN_STATUS_INIT) {
        if (pthread_cond_timedwait(&arg->Cond, &arg->Lock, &deadline) == ETIMEDOUT &&
            arg->Status == QN_PROBE_PARSE_DOMAIN_STATUS_INIT) {
            // The record is the thread's from here on.
            arg->Status = QN_PROBE_PARSE_DOMAIN_STATUS_TIMEOUT;
            pthread_mutex_unlock(&arg->Lock);
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Wait timeout!\n");
            return -ETIMEDOUT;
        }
    }
    pthread_mutex_unlock(&arg->Lock);
    QN_ERR_T ret = -EINVAL;
    static const QN_IN6_ADDR zero6 = {};
    if (Family == AF_INET && arg->Ipv4 != 0 && IpNumLen >= 4) {
        memcpy(IpNum, &arg->Ipv4, 4);
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Get ip %u.\n", arg->Ipv4);
        ret = 0;
    } else if (Family == AF_INET6 && memcmp(&arg->Ipv6, &zero6, 16) != 0 && IpNumLen >= 16) {
        memcpy(IpNum, &arg->Ipv6, 16);
        ret = 0;
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ip failed!\n");
    }
    FreeParseArg(arg);
    return ret;
}

QN_ERR_T _QN_CheckProbeTaskParam(const ProbeTask *ProbeTaskItem)
{
    if (ProbeTaskItem == nullptr || ProbeTaskItem->match == nullptr || ProbeTaskItem->configure == nullptr)
        return Refuse("probe task match or configure is null!");
    const FiveTuple *m = ProbeTaskItem->match;
    const ProbeConfigItem *c = ProbeTaskItem->configure;
    switch (ProbeTaskItem->probeprotocol) {
    case QN_PROBE_PROTO_HTTP:
    case QN_PROBE_PROTO_HTTPS:
        if (HasDomain(c) || m->n_dstips > 0 || m->n_dstipv6s > 0)
            return 0;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Probe %s has no domain or dstips!\n",
                     ProbeTaskItem->probeprotocol == QN_PROBE_PROTO_HTTP ? "http" : "https");
        return -EINVAL;
    case QN_PROBE_PROTO_TRACE_RT:
        if ((HasDomain(c) || m->n_dstips > 0) && NonZero(c->has_txtotalpkt, c->txtotalpkt) &&
            NonZero(c->has_tracettl, c->tracettl))
            return 0;
        return Refuse("probe trace route is invalid!");
    case QN_PROBE_PROTO_DNS:
        if (AtMostOneEach(m) && (m->n_dstips + m->n_dstipv6s) >= 1 && NonZero(c->has_txtotalpkt, c->txtotalpkt) &&
            NonZero(c->has_txpktinterval, c->txpktinterval) && NonZero(c->has_durationtime, c->durationtime) &&
            NonZero(c->has_perpkttimeout, c->perpkttimeout) && HasDomain(c))
            return 0;
        return Refuse("probe dns is invalid!");
    case QN_PROBE_PROTO_ICMP_PING:
        if (AtMostOneEach(m) && NonZero(c->has_txtotalpkt, c->txtotalpkt) &&
            NonZero(c->has_txpktinterval, c->txpktinterval) && NonZero(c->has_txpktlength, c->txpktlength) &&
            NonZero(c->has_durationtime, c->durationtime) && NonZero(c->has_perpkttimeout, c->perpkttimeout) &&
            PingTarget(m, c))
            return 0;
        return Refuse("probe icmp ping is invalid!");
    case QN_PROBE_PROTO_TCP_PING:
        if (AtMostOneEach(m) && NonZero(c->has_txtotalpkt, c->txtotalpkt) &&
            NonZero(c->has_txpktinterval, c->txpktinterval) && NonZero(c->has_durationtime, c->durationtime) &&
            NonZero(c->has_perpkttimeout, c->perpkttimeout) && m->n_dstports == 1 && PingTarget(m, c))
            return 0;
        return Refuse("probe tcping is invalid!");
    default:
        return CheckEmulation(ProbeTaskItem, m, c);
    }
}

QN_ERR_T _QN_CheckProbeObjectParam(const ProbeObject *ProbeObjectItem)
{
    if (ProbeObjectItem == nullptr || ProbeObjectItem->n_probetasks == 0 || ProbeObjectItem->probetasks == nullptr)
        return Refuse("probe object item task is null!");
    for (size_t i = 0; i < ProbeObjectItem->n_probetasks; i++) {
        const ProbeTask *t = ProbeObjectItem->probetasks[i];
        if (t == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "probe object item %u is null!\n", static_cast<unsigned>(i));
            return -EINVAL;
        }
        QN_ERR_T ret = _QN_CheckProbeTaskParam(t);
        if (ret != 0)
            return ret;
    }
    return 0;
}

BOOL QN_IsProbeTaskPeriodic(const QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode)
{
    return ProbeTaskNode->TaskFrequencyTime.tv_sec != 0 || ProbeTaskNode->TaskFrequencyTime.tv_nsec != 0;
}

void QN_UpdateCurrentPingResult(QN_AGENT_PROBE_PING_RESULT *ProbePingResult, uint32_t Latency)
{
    QN_AGENT_PROBE_PING_RESULT *r = ProbePingResult;
    if (r->MinLatency == 0 || Latency < r->MinLatency)
        r->MinLatency = Latency;
    if (r->MaxLatency == 0 || Latency > r->MaxLatency)
        r->MaxLatency = Latency;
    r->LatencySum += Latency;
    if (r->LastLatency != 0)
        r->JitterSum += Latency > r->LastLatency ? Latency - r->LastLatency : r->LastLatency - Latency;
    r->LastLatency = Latency;
    r->PktRecvCnt += 1;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG,
                 "MinLatency = %u, MaxLatency = %u LatencySum = %u, JitterSum = %u LastLatency = %u PktRecvCnt = %u "
                 "PktSendCnd = %u\n",
                 r->MinLatency, r->MaxLatency, r->LatencySum, r->JitterSum, r->LastLatency, r->PktRecvCnt,
                 r->PktSendCnt);
}

void QN_PingProbeCalculateResult(QN_AGENT_PROBE_PING_RESULT *PingRes)
{
    if (PingRes->PktRecvCnt > 0) {
        PingRes->LatencyAvg = PingRes->LatencySum / PingRes->PktRecvCnt;
        PingRes->JitterAvg = PingRes->JitterSum / PingRes->PktRecvCnt;
    } else {
        PingRes->LatencyAvg = 0;
        PingRes->JitterAvg = 0;
    }
    PingRes->MaxLatencyDiff = PingRes->MaxLatency - PingRes->MinLatency;
    PingRes->PktLoss =
        PingRes->PktSendCnt > 0 ? (PingRes->PktSendCnt - PingRes->PktRecvCnt) * 1000 / PingRes->PktSendCnt : 0;
}

namespace {

QN_ERR_T FillNetAddr(QN_MSG *PMsg, NetAddr *Addr, bool Ipv6, uint32_t Ipv4, const QN_IN6_ADDR *V6)
{
    if (!Ipv6) {
        Addr->addrtype = QN_NET_ADDR_IPV4;
        Addr->has_ipv4 = 1;
        Addr->ipv4 = Ipv4;
        return 0;
    }
    Addr->addrtype = QN_NET_ADDR_IPV6;
    int ret = QN_SetIpv6PbByIpv6Addr(PMsg, V6->In6.U6Addr8, &Addr->ipv6);
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set ipv6 protobuf by ipv6 addr failed(%d:%s)\n", -ret, strerror(-ret));
        return ret;
    }
    Addr->has_ipv6 = 1;
    return 0;
}

QN_ERR_T NoArena(QN_ERR_T Code)
{
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for message failed.\n");
    return Code;
}

} // namespace

QN_ERR_T _QN_FillTaskDNSResult_NL(QN_MSG *PMsg, QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask,
                                  ProbeTaskResult *ProbeTaskResultItem)
{
    if (PMsg == nullptr || ProbeTask == nullptr || ProbeTaskResultItem == nullptr ||
        ProbeTaskResultItem->dnsresult == nullptr)
        return -EINVAL;
    DNSResult *res = ProbeTaskResultItem->dnsresult;
    const bool v6 = ProbeTask->DstIp == 0;
    NetAddr *src = QnArenaNew<NetAddr>(PMsg, net_addr__init);
    if (src == nullptr)
        return NoArena(-ENOMEM);
    QN_ERR_T ret = FillNetAddr(PMsg, src, v6, ProbeTask->SrcIp, &ProbeTask->SrcIpv6);
    if (ret != 0)
        return ret;
    res->srcaddr = src;

    const uint32_t n = ProbeTask->TxTotalPktNum;
    ResRecord **records = n > 0 ? QnArenaArray<ResRecord *>(PMsg, n) : nullptr;
    if (n > 0 && records == nullptr)
        return NoArena(-ENOMEM);
    for (uint32_t i = 0; i < n; i++) {
        ResRecord *rec = QnArenaNew<ResRecord>(PMsg, res_record__init);
        if (rec == nullptr)
            return NoArena(-EOVERFLOW);
        records[i] = rec;
        // Only the first 128 queries of a cycle have an entry; the others read as unanswered.
        if (i >= QN_PROBE_DNS_PKT_MAX)
            continue;
        const QN_AGENT_PROBE_DNS_PKT &pkt = ProbeTask->DNSResult.DnsPkt[i];
        rec->success = pkt.Success;
        if (pkt.Success != 0) {
            rec->has_errorcode = 1;
            rec->errorcode = pkt.ErrorCode;
        }
        uint32_t ips = pkt.RecvIpCount < QN_PROBE_DNS_IP_MAX ? pkt.RecvIpCount : QN_PROBE_DNS_IP_MAX;
        if (pkt.ErrorCode != 0 || ips == 0)
            continue;
        NetAddr **addrs = QnArenaArray<NetAddr *>(PMsg, ips);
        if (addrs == nullptr)
            return NoArena(-ENOMEM);
        for (uint32_t j = 0; j < ips; j++) {
            addrs[j] = QnArenaNew<NetAddr>(PMsg, net_addr__init);
            if (addrs[j] == nullptr)
                return NoArena(-ENOMEM);
            ret = FillNetAddr(PMsg, addrs[j], v6, pkt.ResIpv4[j], &pkt.ResIpv6[j]);
            if (ret != 0)
                return ret;
        }
        rec->n_dstaddr = ips;
        rec->dstaddr = addrs;
    }
    res->n_resrecords = n;
    res->resrecords = records;
    // The release that follows a periodic cycle sets both again; until then no report repeats it.
    if (QN_IsProbeTaskPeriodic(ProbeTask)) {
        ProbeTask->IsRxTaskEnd = FALSE;
        ProbeTask->IsTxTaskEnd = FALSE;
    }
    return 0;
}
