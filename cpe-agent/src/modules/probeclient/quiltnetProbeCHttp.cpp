#include "cpe-agent/src/modules/probeclient/quiltnetProbeCHttp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <curl/curl.h>

#include "cpe-agent/src/base/format_convert.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeHttp.h"
#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_thread.h"

namespace {

constexpr uint32_t kDefaultCtrlTimeoutMs = 10000;
static_assert(QNCTRL_PROBE_C_HTTP_TIMEDOUT == CURLE_OPERATION_TIMEDOUT, "the engine's time-out is libcurl's");

QNCTRL_PROBE_C_TASK_CONF *NewConf(uint32_t Protocol)
{
    QNCTRL_PROBE_C_TASK_CONF *c = QNCtrl_ProbeCNewTaskConf();
    if (c == nullptr)
        return nullptr;
    c->Protocol = Protocol;
    c->HttpConf.CtrlTimeoutMs = kDefaultCtrlTimeoutMs;
    c->TaskTimeOutMs = 60000;
    c->TaskIntervalMs = 0;
    return c;
}

bool Zero16(const uint8_t *B)
{
    for (int i = 0; i < 16; ++i)
        if (B[i] != 0)
            return false;
    return true;
}

// Eight groups of "%02x%02x" joined by ":", no zero compression.
void V6Text(const uint8_t *B, char *Out, size_t Size)
{
    snprintf(Out, Size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", B[0], B[1], B[2],
             B[3], B[4], B[5], B[6], B[7], B[8], B[9], B[10], B[11], B[12], B[13], B[14], B[15]);
}

bool IsDomain(uint32_t DstType)
{
    return DstType == QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4 || DstType == QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6;
}

void SetOptions(CURL *Curl, const QNCTRL_PROBE_C_LIST_NODE *P, struct curl_slist **Resolve)
{
    const QNCTRL_PROBE_C_TASK_CONF &c = P->TaskConf;
    const char *url = P->MethodConf.HttpConf.Url;
    curl_easy_setopt(Curl, CURLOPT_URL, url);
    if (c.DstType == QNCTRL_PROBE_C_DST_TYPE_IP_V6 || c.DstType == QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6)
        curl_easy_setopt(Curl, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V6));
    curl_easy_setopt(Curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(Curl, CURLOPT_NOBODY, 1L);
    // The cycle runs on a thread of its own: a resolver time-out must not raise a signal.
    curl_easy_setopt(Curl, CURLOPT_NOSIGNAL, 1L);
    char src[48] = {};
    if (c.SrcAddrType == QN_NET_ADDR_IPV4 && c.SrcMatch.Ipv4 != 0) {
        const uint32_t s = c.SrcMatch.Ipv4;
        snprintf(src, sizeof(src), "%u.%u.%u.%u", s >> 24, (s >> 16) & 0xff, (s >> 8) & 0xff, s & 0xff);
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Http probe task use SrcIp %s", src);
    } else if (c.SrcAddrType == QN_NET_ADDR_IPV6 && !Zero16(c.SrcMatch.Ipv6.In6.U6Addr8)) {
        V6Text(c.SrcMatch.Ipv6.In6.U6Addr8, src, sizeof(src));
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Http probe task use SrcIpv6 %s", src);
    }
    if (src[0] != '\0') {
        CURLcode rc = curl_easy_setopt(Curl, CURLOPT_INTERFACE, src);
        if (rc != CURLE_OK)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set curl CURLOPT_INTERFACE failed(%d:%s)", static_cast<int>(rc),
                         curl_easy_strerror(rc));
    }
    if (c.SrcPortStart != 0 && c.SrcPortEnd != 0) {
        curl_easy_setopt(Curl, CURLOPT_LOCALPORT, static_cast<long>(c.SrcPortStart));
        curl_easy_setopt(Curl, CURLOPT_LOCALPORTRANGE, static_cast<long>(c.SrcPortEnd) - c.SrcPortStart + 1);
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Set srcport range: [%u, %u]", c.SrcPortStart, c.SrcPortEnd);
    }
    uint32_t limit = c.HttpConf.CtrlTimeoutMs != 0 ? c.HttpConf.CtrlTimeoutMs : kDefaultCtrlTimeoutMs;
    curl_easy_setopt(Curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit));
    curl_easy_setopt(Curl, CURLOPT_WRITEFUNCTION, _QNCtrl_ProbeCHttpIgnoreWriteData);
    if (strstr(url, "https") != nullptr) {
        // A reachability test that sends nothing secret: the certificate is not verified, neither
        // its chain nor its names, or a server behind a private certificate authority, or one
        // probed by an address its certificate does not name, would be called unreachable.
        curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(Curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    char entry[256];
    QnProbeCHttpResolveEntry(&c, entry, sizeof(entry));
    if (entry[0] != '\0') {
        struct curl_slist *l = curl_slist_append(nullptr, entry);
        if (l != nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Set slist:%s", entry);
            curl_easy_setopt(Curl, CURLOPT_RESOLVE, l);
            *Resolve = l;
        }
    }
}

void ReadServer(CURL *Curl, QNCTRL_PROBE_C_LIST_NODE *P)
{
    long port = 0;
    if (curl_easy_getinfo(Curl, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port >= 1 && port <= 65535)
        P->TaskConf.DstPort = static_cast<uint16_t>(port);
    char *ip = nullptr;
    if (curl_easy_getinfo(Curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && ip[0] != '\0') {
        QN_AGENT_NET_ADDR &a = P->HttpStat.ParseDstIp;
        if (QN_IsStrIpv6(ip)) {
            uint8_t b[16];
            if (inet_pton(AF_INET6, ip, b) == 1 && !Zero16(b)) {
                memcpy(a.Ip6, b, 16);
                a.IpType = QN_IN_ADDR_TYPE_IPV6;
            }
        } else if (QN_IsStrIpv4(ip)) {
            struct in_addr v4;
            if (inet_pton(AF_INET, ip, &v4) == 1 && v4.s_addr != 0) {
                a.Ip = ntohl(v4.s_addr);
                a.IpType = QN_IN_ADDR_TYPE_IPV4;
            }
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Parse dst ip from http %s invalid", P->MethodConf.HttpConf.Url);
        }
    }
    double connect = 0, lookup = 0;
    if (curl_easy_getinfo(Curl, CURLINFO_CONNECT_TIME, &connect) == CURLE_OK &&
        curl_easy_getinfo(Curl, CURLINFO_NAMELOOKUP_TIME, &lookup) == CURLE_OK) {
        double us = (connect - lookup) * 1000000.0;
        P->HttpStat.Latency = us > 0 ? (us < 4294967295.0 ? static_cast<uint32_t>(us) : 0xffffffffu) : 0;
    }
}

// One transfer on the private copy: 0 or the cycle's result code (negative engine codes, or a
// positive libcurl code).
QN_ERR_T RunTransfer(QNCTRL_PROBE_C_LIST_NODE *P, CURL *Curl, char **Host)
{
    const char *url = P->MethodConf.HttpConf.Url;
    CURLcode cc = QN_AgentCurlPerform(Curl);
    if (cc != CURLE_OK) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s http get error[%d:%s] ", url, static_cast<int>(cc),
                     curl_easy_strerror(cc));
        return static_cast<QN_ERR_T>(cc);
    }
    long code = 0;
    curl_easy_getinfo(Curl, CURLINFO_RESPONSE_CODE, &code);
    P->HttpStat.HttpCode = static_cast<uint32_t>(code);
    if (code != 200) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "curl %s response code = %ld ", url, code);
        return -EIO;
    }
    const QNCTRL_PROBE_C_TASK_CONF &c = P->TaskConf;
    if (IsDomain(c.DstType) && c.DstMatch.Domain[0] != '\0') {
        char *last = nullptr;
        if (curl_easy_getinfo(Curl, CURLINFO_EFFECTIVE_URL, &last) != CURLE_OK || last == nullptr || last[0] == '\0') {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get lasturl failed!");
            return -EINVAL;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Last url: %s", last);
        size_t len = strnlen(last, 512);
        *Host = static_cast<char *>(QNCtrl_ProbeCMemAlloc(len));
        if (*Host == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply mem failed, size %zu!", len);
            return -ENOMEM;
        }
        QN_ERR_T rc = QN_GetDomainFromUrl(*Host, len, last, strlen(last));
        if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get domain from url %s failed!", last);
            return rc;
        }
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Parsed url domain: %s", *Host);
        size_t dlen = strnlen(c.DstMatch.Domain, QNCTRL_PROBE_C_DOMAIN_LEN);
        if (!QN_AreDomainsEqual(*Host, strnlen(*Host, len), c.DstMatch.Domain, dlen)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Domain mismatch: %s %.*s.", *Host, static_cast<int>(dlen),
                         c.DstMatch.Domain);
            return -QNCTRL_PROBE_ERROR_HTTP_LAST_JUMP_MISMATCH;
        }
    }
    ReadServer(Curl, P);
    QNCtrl_ProbeCGetOutput_NL(P);
    return 0;
}

} // namespace

QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewHttpTaskConf(void)
{
    return NewConf(QN_PROBE_PROTO_HTTP);
}

QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewHttpsTaskConf(void)
{
    return NewConf(QN_PROBE_PROTO_HTTPS);
}

void QnProbeCHttpResolveEntry(const QNCTRL_PROBE_C_TASK_CONF *Conf, char *Entry, size_t Size)
{
    if (Size == 0)
        return;
    Entry[0] = '\0';
    const QN_AGENT_NET_ADDR &a = Conf->HttpConf.ParsedIp;
    const int port = Conf->Protocol == QN_PROBE_PROTO_HTTP ? 80 : 443;
    char domain[QNCTRL_PROBE_C_DOMAIN_LEN];
    snprintf(domain, sizeof(domain), "%.*s", QNCTRL_PROBE_C_DOMAIN_LEN - 1, Conf->DstMatch.Domain);
    if (Conf->DstType == QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V4 && a.IpType == QN_IN_ADDR_TYPE_IPV4 && a.Ip != 0) {
        snprintf(Entry, Size, "%s:%d:%u.%u.%u.%u", domain, port, a.Ip >> 24, (a.Ip >> 16) & 0xff, (a.Ip >> 8) & 0xff,
                 a.Ip & 0xff);
    } else if (Conf->DstType == QNCTRL_PROBE_C_DST_TYPE_DOMAIN_V6 && a.IpType == QN_IN_ADDR_TYPE_IPV6 &&
               !Zero16(a.Ip6)) {
        char v6[48];
        V6Text(a.Ip6, v6, sizeof(v6));
        snprintf(Entry, Size, "%s:%d:%s", domain, port, v6);
    }
}

QN_ERR_T QNCtrl_ProbeCHttpInitConf(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_HTTP_TASK_CONF *HttpConf)
{
    if (Node == nullptr || HttpConf == nullptr)
        return -EINVAL;
    QNCTRL_PROBE_C_TASK_CONF &c = Node->TaskConf;
    const bool http = c.Protocol == QN_PROBE_PROTO_HTTP;
    QN_ERR_T rc = 0;
    switch (c.DstType) {
    case QNCTRL_PROBE_C_DST_TYPE_IP_V4:
        rc = http ? QN_CreateHttpURLByDstIpAndPort(c.DstMatch.Ipv4, c.DstPort, HttpConf->Url, sizeof(HttpConf->Url))
                  : QN_CreateHttpsURLByDstIpAndPort(c.DstMatch.Ipv4, c.DstPort, HttpConf->Url, sizeof(HttpConf->Url));
        break;
    case QNCTRL_PROBE_C_DST_TYPE_IP_V6:
        rc = http
                 ? QN_CreateHttpURLByDstIpv6AndPort(&c.DstMatch.Ipv6, c.DstPort, HttpConf->Url, sizeof(HttpConf->Url))
                 : QN_CreateHttpsURLByDstIpv6AndPort(&c.DstMatch.Ipv6, c.DstPort, HttpConf->Url, sizeof(HttpConf->Url));
        break;
    default: {
        char domain[QNCTRL_PROBE_C_DOMAIN_LEN];
        snprintf(domain, sizeof(domain), "%.*s", QNCTRL_PROBE_C_DOMAIN_LEN - 1, c.DstMatch.Domain);
        rc = http ? QN_CreateHttpURLByDomain(domain, HttpConf->Url, sizeof(HttpConf->Url))
                  : QN_CreateHttpsURLByDomain(domain, HttpConf->Url, sizeof(HttpConf->Url));
    }
    }
    if (c.DstPort == 0) {
        c.DstPort = http ? 80 : 443;
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "DstPort is 0, set to default port: %u, Taskid: %u", c.DstPort, Node->TaskId);
    }
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Create url failed!");
        return rc;
    }
    return 0;
}

size_t _QNCtrl_ProbeCHttpIgnoreWriteData(void *, size_t Size, size_t Count, void *)
{
    return Size * Count;
}

void *_QNCtrl_ProbeCHttpRunTask(void *Arg)
{
    const uint32_t key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Arg));
    auto *p = static_cast<QNCTRL_PROBE_C_LIST_NODE *>(QNCtrl_ProbeCMemAlloc(sizeof(QNCTRL_PROBE_C_LIST_NODE)));
    if (p == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply mem failed!");
        return nullptr;
    }
    QNCtrl_ProbeCLockHashMap(key);
    QNCTRL_PROBE_C_LIST_NODE *n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    if (n == nullptr) {
        QNCtrl_ProbeCUnlockHashMap(key);
        QNCtrl_ProbeCMemFree(p);
        return nullptr;
    }
    memcpy(static_cast<void *>(p), n, sizeof(*p));
    p->Next = nullptr;
    p->SpecCount = 0;
    QNCtrl_ProbeCUnlockHashMap(key);

    QN_ERR_T rc = 0;
    char *host = nullptr;
    struct curl_slist *resolve = nullptr;
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "init curl failed ");
        rc = -EIO;
    } else {
        SetOptions(curl, p, &resolve);
        rc = RunTransfer(p, curl, &host);
    }
    p->ErrCode = static_cast<uint32_t>(rc < 0 ? -rc : rc);

    QNCtrl_ProbeCLockHashMap(key);
    n = QNCtrl_ProbeCGetFromHashMap_NL(key);
    if (n != nullptr && n->CycleSeq == p->CycleSeq) {
        n->ErrCode = p->ErrCode;
        n->HttpStat = p->HttpStat;
        n->TaskConf.DstPort = p->TaskConf.DstPort;
        n->OutputId = p->OutputId;
        n->OutputType = p->OutputType;
        n->GotOutput = p->GotOutput;
        n->IsSingleTaskEnd = TRUE;
        QNCtrl_ProbeCHandleSingleTaskEnd_NL(n);
    }
    QNCtrl_ProbeCUnlockHashMap(key);
    if (curl != nullptr)
        curl_easy_cleanup(curl);
    curl_slist_free_all(resolve);
    QNCtrl_ProbeCMemFree(host);
    QNCtrl_ProbeCMemFree(p);
    return nullptr;
}

QN_ERR_T QNCtrl_ProbeCHttpRunThread(QNCTRL_PROBE_C_LIST_NODE *Node)
{
    if (Node == nullptr)
        return -EINVAL;
    int rc = _QNCtrl_ProbeCCycleThreadRun(_QNCtrl_ProbeCHttpRunTask,
                                          reinterpret_cast<void *>(static_cast<uintptr_t>(Node->TaskId)), "ProbeHttpT");
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Run http probe thread failed(%d:%s)", -rc, strerror(-rc));
        return rc;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Http probe thread is running...");
    return 0;
}

void QNCtrl_ProbeCHttpCaculateResult(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TASK_HTTP_RESULT *Result)
{
    if (Node != nullptr && Result != nullptr)
        *Result = Node->HttpStat;
}
