// The HTTP and HTTPS probes: one GET of a URL built from the task's domain or address, on a
// detached "httpProbe" thread working on its own copy of the task record, redirects followed;
// the result goes back into the live task through the object list. The URL builders and the two
// domain operations are shared with the probe task engine.
#ifndef QUILTNET_PROBE_HTTP_H
#define QUILTNET_PROBE_HTTP_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientDefs.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

// URL builders: 0 when the URL and its terminating zero fit Size; -75 otherwise (Url then holds
// the first Size - 1 characters), also for Size 0 or an IPv6 text of 50 characters or more. A
// domain URL never carries a port; an address URL leaves the port out when it is 0.
QN_ERR_T QN_CreateHttpURLByDomain(const char *Domain, char *Url, size_t Size);
QN_ERR_T QN_CreateHttpsURLByDomain(const char *Domain, char *Url, size_t Size);
QN_ERR_T QN_CreateHttpURLByDstIpAndPort(uint32_t DstIp, uint16_t DstPort, char *Url, size_t Size);
QN_ERR_T QN_CreateHttpsURLByDstIpAndPort(uint32_t DstIp, uint16_t DstPort, char *Url, size_t Size);
QN_ERR_T QN_CreateHttpURLByDstIpv6AndPort(const QN_IN6_ADDR *DstIp, uint16_t DstPort, char *Url, size_t Size);
QN_ERR_T QN_CreateHttpsURLByDstIpv6AndPort(const QN_IN6_ADDR *DstIp, uint16_t DstPort, char *Url, size_t Size);

// The text between the scheme and the first "/" after it (a port or user part stays): 0; -22 for
// a missing argument or neither "http://" nor "https://" in Url; -105 when it does not fit.
QN_ERR_T QN_GetDomainFromUrl(char *UrlDomain, size_t UrlDomainLen, const char *Url, size_t UrlLen);
// Whether the shorter of the two (each without anything up to its first "www.") ends the longer
// and occurs nowhere earlier in it; FALSE for a missing or empty argument.
BOOL QN_AreDomainsEqual(const char *DomainA, size_t DomainALen, const char *DomainB, size_t DomainBLen);

QN_ERR_T _QN_CreateProbeHttpTask(const ProbeTask *ProbeTaskItem, QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
QN_ERR_T _QN_StartHttpProbeTask(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
void *QN_RunProbeHttpTask(void *Arg);
void QN_UpdateHttpResult(const QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask);

#endif
