#include "cpe-agent/src/modules/probeclient/quiltnetProbeHttp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "cpe-agent/src/base/agent_addr_conv.h"
#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/core/agent_http_cb.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClient.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientList.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_netio.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_thread.h"

namespace {

#define QN_PROBE_HTTP_DEFAULT_TIMEOUT_MS 10000
#define QN_PROBE_IPV6_TEXT_MAX 50

QN_ERR_T PutUrl(char *Url, size_t Size, const char *Fmt, const char *Host, unsigned Port, bool WithPort)
{
    if (Url == nullptr || Size == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Url string is overflow\n");
        return -EOVERFLOW;
    }
    int n = WithPort ? snprintf(Url, Size, Fmt, Host, Port) : snprintf(Url, Size, Fmt, Host);
    if (n < 0 || static_cast<size_t>(n) >= Size) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Url string is overflow\n");
        return -EOVERFLOW;
    }
    return 0;
}

QN_ERR_T ByIpv4(const char *Scheme, uint32_t DstIp, uint16_t DstPort, char *Url, size_t Size)
{
    char host[16];
    snprintf(host, sizeof(host), "%u.%u.%u.%u", DstIp >> 24, (DstIp >> 16) & 0xff, (DstIp >> 8) & 0xff, DstIp & 0xff);
    char fmt[32];
    snprintf(fmt, sizeof(fmt), DstPort != 0 ? "%s://%%s:%%u" : "%s://%%s", Scheme);
    return PutUrl(Url, Size, fmt, host, DstPort, DstPort != 0);
}

QN_ERR_T ByIpv6(const char *Scheme, const QN_IN6_ADDR *DstIp, uint16_t DstPort, char *Url, size_t Size)
{
    char host[INET6_ADDRSTRLEN] = {0};
    if (DstIp == nullptr || inet_ntop(AF_INET6, DstIp->In6.U6Addr8, host, sizeof(host)) == nullptr ||
        strlen(host) >= QN_PROBE_IPV6_TEXT_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "ipv6 addr string is overflow\n");
        return -EOVERFLOW;
    }
    char fmt[32];
    snprintf(fmt, sizeof(fmt), DstPort != 0 ? "%s://[%%s]:%%u" : "%s://[%%s]", Scheme);
    return PutUrl(Url, Size, fmt, host, DstPort, DstPort != 0);
}

const char *SkipWww(const char *D)
{
    const char *w = strstr(D, "www.");
    return w != nullptr ? w + 4 : D;
}

bool IsZeroV6(const QN_IN6_ADDR &A)
{
    for (uint8_t b : A.In6.U6Addr8) {
        if (b != 0)
            return false;
    }
    return true;
}

// The source of an unbound task: the first LAN of the default VPN whose interface has an IPv4
// address. The list is released on every path.
QN_ERR_T SourceFromLans(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    uint32_t count = 0;
    QN_LIST_HEAD *lans = QN_RtcNetioLanGetAll(&count);
    if (lans == nullptr || count == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get all lan failed!\n");
        if (lans != nullptr)
            QN_RtcNetioNodeListRelease(lans);
        return -EINVAL;
    }
    for (QN_LIST_HEAD *pos = lans->next; pos != lans; pos = pos->next) {
        const QN_CONF_LAN &lan = QN_PROBE_CONTAINER_OF(pos, QN_RTCLanListNode, list)->LanConf;
        if (lan.CommConf.VpnId != 0)
            continue;
        char ifName[sizeof(T->HttpConf.BindIfName)] = {0};
        memcpy(ifName, lan.PhyIfName, std::min(sizeof(lan.PhyIfName), sizeof(ifName) - 1));
        uint32_t ip = 0;
        uint8_t mask = 0;
        if (QN_RtcNetioInterfaceGetFirstIpv4(ifName, &ip, &mask) < 0 || ip == 0)
            continue;
        T->HttpConf.SrcIp = ip;
        memcpy(T->HttpConf.BindIfName, ifName, sizeof(ifName));
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Http/Https using %s as src, srcip = %u, lanid = %d.\n", ifName, ip,
                     static_cast<int>(lan.CommConf.Id));
        break;
    }
    QN_RtcNetioNodeListRelease(lans);
    return 0;
}

} // namespace

QN_ERR_T QN_CreateHttpURLByDomain(const char *Domain, char *Url, size_t Size)
{
    return PutUrl(Url, Size, "http://%s", Domain != nullptr ? Domain : "", 0, false);
}

QN_ERR_T QN_CreateHttpsURLByDomain(const char *Domain, char *Url, size_t Size)
{
    return PutUrl(Url, Size, "https://%s", Domain != nullptr ? Domain : "", 0, false);
}

QN_ERR_T QN_CreateHttpURLByDstIpAndPort(uint32_t DstIp, uint16_t DstPort, char *Url, size_t Size)
{
    return ByIpv4("http", DstIp, DstPort, Url, Size);
}

QN_ERR_T QN_CreateHttpsURLByDstIpAndPort(uint32_t DstIp, uint16_t DstPort, char *Url, size_t Size)
{
    return ByIpv4("https", DstIp, DstPort, Url, Size);
}

QN_ERR_T QN_CreateHttpURLByDstIpv6AndPort(const QN_IN6_ADDR *DstIp, uint16_t DstPort, char *Url, size_t Size)
{
    return ByIpv6("http", DstIp, DstPort, Url, Size);
}

QN_ERR_T QN_CreateHttpsURLByDstIpv6AndPort(const QN_IN6_ADDR *DstIp, uint16_t DstPort, char *Url, size_t Size)
{
    return ByIpv6("https", DstIp, DstPort, Url, Size);
}

QN_ERR_T QN_GetDomainFromUrl(char *UrlDomain, size_t UrlDomainLen, const char *Url, size_t UrlLen)
{
    if (UrlDomain == nullptr || Url == nullptr || UrlDomainLen == 0 || UrlLen == 0)
        return -EINVAL;
    const char *start;
    if (strstr(Url, "http://") != nullptr)
        start = Url + 7;
    else if (strstr(Url, "https://") != nullptr)
        start = Url + 8;
    else
        return -EINVAL;
    // The scheme was found somewhere in Url, not necessarily at its start: never step past its end.
    const size_t urlLen = strlen(Url);
    if (static_cast<size_t>(start - Url) > urlLen)
        start = Url + urlLen;
    const size_t len = strlen(start);
    if (len + 1 > UrlDomainLen) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Too long domain!\n");
        return -ENOBUFS;
    }
    memcpy(UrlDomain, start, len + 1);
    char *slash = strchr(UrlDomain, '/');
    if (slash != nullptr)
        *slash = '\0';
    return 0;
}

BOOL QN_AreDomainsEqual(const char *DomainA, size_t DomainALen, const char *DomainB, size_t DomainBLen)
{
    if (DomainA == nullptr || DomainB == nullptr || DomainALen == 0 || DomainBLen == 0)
        return FALSE;
    const char *a = SkipWww(DomainA);
    const char *b = SkipWww(DomainB);
    const size_t la = strlen(a), lb = strlen(b);
    const char *longer = la > lb ? a : b;
    const char *shorter = la > lb ? b : a;
    const size_t ll = la > lb ? la : lb, ls = la > lb ? lb : la;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "longer domain: %s , shorter domain: %s\n", longer, shorter);
    if (ls == 0)
        return FALSE;
    const char *hit = strstr(longer, shorter);
    return hit != nullptr && static_cast<size_t>(hit - longer) + ls == ll ? TRUE : FALSE;
}

QN_ERR_T _QN_CreateProbeHttpTask(const ProbeTask *Item, QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    const FiveTuple *m = Item->match;
    const ProbeConfigItem *c = Item->configure;
    T->HttpResult.ParseDstIp.IpType = 2;
    if (c->dstdomain != nullptr && c->dstdomain[0] != '\0') {
        if (strlen(c->dstdomain) >= sizeof(T->Domain)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Http probe domain is overflow\n");
            return -EOVERFLOW;
        }
        snprintf(T->Domain, sizeof(T->Domain), "%s", c->dstdomain);
    }
    QN_ERR_T ret;
    if (m->n_dstips > 0 && m->dstips[0] != nullptr) {
        T->DstIp = m->dstips[0]->ip;
    } else if (m->n_dstipv6s > 0 && m->dstipv6s[0] != nullptr) {
        if ((ret = QN_GetIpv6AddrFromIpv6Pb(&m->dstipv6s[0]->ipv6, &T->DstIpv6)) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get ipv6 addr from ipv6 protobuf failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
    }
    if (m->n_dstports > 0 && m->dstports[0] != nullptr)
        T->DstPort = static_cast<uint16_t>(m->dstports[0]->begin);
    T->HttpConf.SrcIp = 0;
    if (c->has_lanid) {
        QN_CONF_LAN lan = {};
        ret = QN_RtcNetioLanGetById(static_cast<uint16_t>(c->lanid), &lan);
        char ifName[sizeof(T->HttpConf.BindIfName)] = {0};
        memcpy(ifName, lan.PhyIfName, std::min(sizeof(lan.PhyIfName), sizeof(ifName) - 1));
        uint8_t mask = 0;
        if (ret >= 0)
            ret = QN_RtcNetioInterfaceGetFirstIpv4(ifName, &T->HttpConf.SrcIp, &mask);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get LanConf from Lanid failed!\n");
            return ret;
        }
        memcpy(T->HttpConf.BindIfName, ifName, sizeof(ifName));
    } else if (T->ReportOutput && (ret = SourceFromLans(T)) != 0) {
        return ret;
    }
    if (c->has_durationtime)
        T->HttpConf.TimeoutMs = c->durationtime;
    const bool http = Item->probeprotocol == QN_PROBE_PROTO_HTTP;
    char *url = T->HttpConf.Url;
    const size_t size = sizeof(T->HttpConf.Url);
    if (T->Domain[0] != '\0')
        return http ? QN_CreateHttpURLByDomain(T->Domain, url, size) : QN_CreateHttpsURLByDomain(T->Domain, url, size);
    if (T->DstIp != 0)
        return http ? QN_CreateHttpURLByDstIpAndPort(T->DstIp, T->DstPort, url, size)
                    : QN_CreateHttpsURLByDstIpAndPort(T->DstIp, T->DstPort, url, size);
    if (!IsZeroV6(T->DstIpv6))
        return http ? QN_CreateHttpURLByDstIpv6AndPort(&T->DstIpv6, T->DstPort, url, size)
                    : QN_CreateHttpsURLByDstIpv6AndPort(&T->DstIpv6, T->DstPort, url, size);
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Can't create %s url because of domain and ip are invalid\n",
                 http ? "http" : "https");
    return -EINVAL;
}

QN_ERR_T _QN_StartHttpProbeTask(QN_PROBE_PROTOCOL_LIST_NODE *T)
{
    static std::atomic<uint64_t> s_NextRunId{1};
    auto *copy = static_cast<QN_PROBE_PROTOCOL_LIST_NODE *>(QN_AgentMemZeroAlloc(sizeof(QN_PROBE_PROTOCOL_LIST_NODE)));
    if (copy == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Alloc memory for probe task failed\n");
        return -ENOMEM;
    }
    T->HttpRunId = s_NextRunId.fetch_add(1, std::memory_order_relaxed);
    memcpy(copy, T, sizeof(*copy));
    // The copy is the thread's alone: it belongs to no list.
    QN_InitListHead(&copy->List);
    QN_ERR_T ret = _QN_ProbeWorkerRun(QN_RunProbeHttpTask, copy, "httpProbe");
    if (ret != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Http probe thread run failed(%d:%s)\n", -ret, strerror(-ret));
        QN_AgentMemFree(copy);
        return ret;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Http probe thread running!\n");
    return 0;
}

void *QN_RunProbeHttpTask(void *Arg)
{
    auto *T = static_cast<QN_PROBE_PROTOCOL_LIST_NODE *>(Arg);
    char *domain = nullptr;
    if (T->DstIp != 0) {
        T->HttpResult.ParseDstIp.Ip = T->DstIp;
        T->HttpResult.ParseDstIp.IpType = 0;
    }
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "init curl failed\n");
    } else {
        curl_easy_setopt(curl, CURLOPT_URL, T->HttpConf.Url);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        // The thread must not take a signal on a resolver time-out.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        if (T->HttpConf.BindIfName[0] != '\0' && T->HttpConf.SrcIp != 0) {
            const uint32_t s = T->HttpConf.SrcIp;
            char src[16];
            snprintf(src, sizeof(src), "%u.%u.%u.%u", s >> 24, (s >> 16) & 0xff, (s >> 8) & 0xff, s & 0xff);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Http probe task use interface %s SrcIp %s\n", T->HttpConf.BindIfName, src);
            CURLcode rc = curl_easy_setopt(curl, CURLOPT_INTERFACE, src);
            if (rc != CURLE_OK)
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Set curl CURLOPT_INTERFACE failed(%d:%s)\n", static_cast<int>(rc),
                             curl_easy_strerror(rc));
        }
        curl_easy_setopt(
            curl, CURLOPT_TIMEOUT_MS,
            static_cast<long>(T->HttpConf.TimeoutMs != 0 ? T->HttpConf.TimeoutMs : QN_PROBE_HTTP_DEFAULT_TIMEOUT_MS));
        if (strstr(T->HttpConf.Url, "https") != nullptr) {
            // A reachability test that sends nothing secret: the certificate is not verified,
            // neither its chain nor its names, or a server behind a private certificate authority,
            // or one probed by an address or a name its certificate does not name, would be called
            // unreachable.
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        // The body is not kept.
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char *, size_t Size, size_t N, void *) -> size_t { return Size * N; });
        CURLcode rc = QN_AgentCurlPerform(curl);
        long code = 0;
        if (rc != CURLE_OK) {
            T->HttpResult.ErrCode = static_cast<QN_ERR_T>(rc);
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "%s http get error[%d:%s]\n", T->HttpConf.Url, static_cast<int>(rc),
                         curl_easy_strerror(rc));
        } else if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code), code != 200) {
            T->HttpResult.HttpCode = static_cast<uint32_t>(code);
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "curl %s response code = %ld\n", T->HttpConf.Url, code);
        } else {
            bool ok = true;
            if (T->Domain[0] != '\0') {
                char *last = nullptr;
                if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last) != CURLE_OK || last == nullptr ||
                    last[0] == '\0') {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get lasturl failed!\n");
                    ok = false;
                } else {
                    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Last url: %s\n", last);
                    size_t size = std::min(strlen(last) + 1, static_cast<size_t>(QN_PROBE_HTTP_URL_LEN));
                    domain = static_cast<char *>(QN_AgentMemZeroAlloc(size));
                    if (domain == nullptr) {
                        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply mem failed, size %zu!\n", size);
                        ok = false;
                    } else if (QN_GetDomainFromUrl(domain, size, last, strlen(last)) != 0) {
                        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get domain from url %s failed!\n", last);
                        ok = false;
                    } else {
                        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Parsed url domain: %s\n", domain);
                        if (!QN_AreDomainsEqual(domain, size, T->Domain, sizeof(T->Domain))) {
                            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Two domain do not match: %s %s.\n", domain, T->Domain);
                            ok = false;
                        }
                    }
                }
                if (!ok)
                    T->HttpResult.ErrCode = EINVAL;
            }
            char *peer = nullptr;
            if (ok && curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer != nullptr &&
                peer[0] != '\0') {
                struct in6_addr a6;
                struct in_addr a4;
                if (inet_pton(AF_INET6, peer, &a6) == 1 && memcmp(&a6, &in6addr_any, sizeof(a6)) != 0) {
                    memcpy(T->HttpResult.ParseDstIp.Ip6, &a6, 16);
                    T->HttpResult.ParseDstIp.IpType = 1;
                } else if (inet_pton(AF_INET, peer, &a4) == 1 && a4.s_addr != 0) {
                    T->HttpResult.ParseDstIp.Ip = ntohl(a4.s_addr);
                    T->HttpResult.ParseDstIp.IpType = 0;
                } else {
                    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Parse dst ip from http %s invalid\n", T->HttpConf.Url);
                }
            }
            if (ok && (!T->GotOutput || T->ReportOutput)) {
                QN_ERR_T ret = QN_FillTaskResultOutput_NL(T);
                if (ret != 0)
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Get output failed! ret %d\n", ret);
                T->GotOutput = TRUE;
            }
        }
    }
    QN_UpdateHttpResult(T);
    if (curl != nullptr)
        curl_easy_cleanup(curl);
    QN_AgentMemFree(domain);
    QN_AgentMemFree(T);
    return nullptr;
}

void QN_UpdateHttpResult(const QN_PROBE_PROTOCOL_LIST_NODE *Copy)
{
    // A run can outlive the client: once it has stopped, the list and its lock are gone.
    QN_LockProbeClientWork();
    if (!_QN_GetProbeEnableFlag()) {
        QN_UnlockProbeClientWork();
        return;
    }
    // The run's own task, found by its run id: neither another task of the same kind in the object
    // nor an object of the same key (all objects without one share the empty key) is touched.
    QN_LockProbeObjectList();
    QN_LIST_HEAD *head = QN_GetProbeObjectListHead();
    QN_PROBE_PROTOCOL_LIST_NODE *t = nullptr;
    for (QN_LIST_HEAD *pos = head->next; pos != head && t == nullptr; pos = pos->next) {
        QN_PROBE_OBJECT_LIST_NODE *obj = QN_PROBE_CONTAINER_OF(pos, QN_PROBE_OBJECT_LIST_NODE, List);
        for (QN_LIST_HEAD *tp = obj->ProtocolListHead.next; tp != &obj->ProtocolListHead; tp = tp->next) {
            QN_PROBE_PROTOCOL_LIST_NODE *cand = QN_PROBE_CONTAINER_OF(tp, QN_PROBE_PROTOCOL_LIST_NODE, List);
            if (cand->HttpRunId == Copy->HttpRunId && cand->Protocol == Copy->Protocol) {
                t = cand;
                break;
            }
        }
    }
    if (t != nullptr) {
        t->HttpResult = Copy->HttpResult;
        t->GotOutput = Copy->GotOutput;
        if (Copy->GotOutput) {
            t->OutputId = Copy->OutputId;
            t->OutputType = Copy->OutputType;
        }
        t->IsTxTaskEnd = TRUE;
        t->IsRxTaskEnd = TRUE;
    }
    QN_UnLockProbeObjectList();
    QN_UnlockProbeClientWork();
}
