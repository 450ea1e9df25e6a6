// The object stores: for each kind of object that may survive an agent restart, add, update,
// delete and read all, through a table of converters between records and JSON text that the
// agent registers. Only the access-name reader is registered in this system, so every add
// answers 0 without storing and every read answers no list; access units are stored through
// their own family (QN_RtcAcsName*).
#ifndef QN_RTC_PERSISTENT_H
#define QN_RTC_PERSISTENT_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/rtc_netio.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_types.h"

// Records of the stores, defined with their pushes.
typedef struct _QN_CONF_LINK QN_CONF_LINK;
typedef struct _QN_CONF_LINK_IP_ENTRY QN_CONF_LINK_IP_ENTRY;
typedef struct _QN_CONF_RATELIMIT QN_CONF_RATELIMIT;
typedef struct _QN_DNSMASQ_CONF QN_DNSMASQ_CONF;
typedef struct _QN_CONF_RULE QN_CONF_RULE;
typedef struct _QN_GLOBAL_ARG QN_GLOBAL_ARG;
typedef struct _QN_CONF_SHAPER QN_CONF_SHAPER;
typedef struct _QN_CONF_WAN_SUBIF QN_CONF_WAN_SUBIF;
typedef struct _QN_ENGINE_PARAM_CONF QN_ENGINE_PARAM_CONF;
typedef struct _QN_CONF_IP_MAC_FILTER QN_CONF_IP_MAC_FILTER;

// The converters, in their slot order. A ConfToStr entry returns a new text (given back
// through DataTransJsonStrFree) or NULL; a StrToConf entry fills a record: 0 or a negative code.
typedef struct _QN_DATA_CONTENT_TRANS_OP {
    void (*DataTransJsonStrFree)(char *Str);
    char *(*LinkConfToStr)(const QN_CONF_LINK *Link);
    int (*LinkStrToConf)(QN_CONF_LINK *Link, const char *Str);
    char *(*LinkIpConfToStr)(const QN_CONF_LINK_IP_ENTRY *LinkIp);
    int (*LinkIpStrToConf)(QN_CONF_LINK_IP_ENTRY *LinkIp, const char *Str);
    char *(*ConnConfToStr)(const QN_CONF_CONN *Conn);
    int (*ConnStrToConf)(QN_CONF_CONN *Conn, const char *Str);
    char *(*DupConnConfToStr)(const QN_CONF_CONN *Conn, size_t Size);
    int (*DupConnStrToConf)(QN_CONF_CONN *Conn, size_t Size, const char *Str);
    char *(*WanConfToStr)(const QN_CONF_WAN *Wan);
    int (*WanStrToConf)(QN_CONF_WAN *Wan, const char *Str);
    char *(*LanConfToStr)(const QN_RTC_NETIO_CONF_LAN *Lan);
    int (*LanStrToConf)(QN_RTC_NETIO_CONF_LAN *Lan, const char *Str);
    char *(*RatelimitConfToStr)(const QN_CONF_RATELIMIT *RateLimit);
    int (*RatelimitStrToConf)(QN_CONF_RATELIMIT *RateLimit, const char *Str);
    char *(*DnsmasqConfToStr)(const QN_DNSMASQ_CONF *Dnsmasq);
    int (*DnsmasqStrToConf)(QN_DNSMASQ_CONF *Dnsmasq, const char *Str);
    char *(*RuleConfToStr)(const QN_CONF_RULE *Rule);
    int (*RuleStrToConf)(QN_CONF_RULE *Rule, const char *Str);
    int (*AcsNameStrToConf)(QN_AGENT_ACSNAME_CONF *AcsName, const char *Str);
    int (*DpGlobalArgStrToConf)(QN_GLOBAL_ARG *Arg, const char *Str);
    char *(*DpGlobalArgConfToStr)(const QN_GLOBAL_ARG *Arg);
    int (*ShaperStrToConf)(QN_CONF_SHAPER *Shaper, const char *Str);
    char *(*ShaperConfToStr)(const QN_CONF_SHAPER *Shaper);
    int (*IpsetContentStrToConf)(QN_IPSET_PERSIST_CONTENT_CONF *Content, const char *Str);
    char *(*IpsetContentConfToStr)(const QN_IPSET_PERSIST_CONTENT_CONF *Content);
    char *(*WanSubIfConfToStr)(const QN_CONF_WAN_SUBIF *WanSubIf);
    int (*WanSubIfStrToConf)(QN_CONF_WAN_SUBIF *WanSubIf, const char *Str);
    char *(*EngineConfToStr)(const QN_ENGINE_PARAM_CONF *Engine);
    int (*EngineStrToConf)(QN_ENGINE_PARAM_CONF *Engine, const char *Str);
    char *(*IpMacConfToStr)(const QN_CONF_IP_MAC_FILTER *Filter);
    int (*IpMacStrToConf)(QN_CONF_IP_MAC_FILTER **Filter, uint32_t *Count, const char *Str);
} QN_DATA_CONTENT_TRANS_OP;

static_assert(sizeof(QN_DATA_CONTENT_TRANS_OP) == 32 * sizeof(void *), "one slot per converter");

// Copies all 32 entries (a null table changes nothing).
void QN_SetDbDataTransOp(const QN_DATA_CONTENT_TRANS_OP *DbDataTransOp);
QN_DATA_CONTENT_TRANS_OP *QN_GetDbDataTransOp(void);

// Access units.
int QN_RtcAcsNameAddPersistentConf(const QN_AGENT_ACSNAME_CONF *AcsNameConf, const char *AcsNameStr);
int QN_RtcAcsNameUpdatePersistentConf(const QN_AGENT_ACSNAME_CONF *AcsNameConf, const char *AcsNameStr);
int QN_RtcAcsNameDelPersistentconf(const QN_AGENT_ACSNAME_CONF *AcsName);
QN_PersistentConfList *QN_RtcAcsNameGetAllPersistentconf(void);
int QN_RtcAcsNameTableCreate(const QN_AGENT_ACSNAME_CONF *AcsName);

// Links.
int QN_RtcConnLinkAddPersistentConf(const QN_CONF_LINK *Link);
int QN_RtcConnLinkUpdatePersistentConf(const QN_CONF_LINK *Link);
int QN_RtcConnLinkDelPersistentconf(uint8_t NetId, uint32_t LinkId);
QN_PersistentConfList *QN_RtcConnLinkGetAllPersistentconf(void);
void QN_RtcConnLinkReleaseAllPersistentconf(QN_PersistentConfList *List);
// Link addresses.
int QN_RtcConnLinkIpAddPersistentConf(const QN_CONF_LINK_IP_ENTRY *LinkIp);
int QN_RtcConnLinkIpUpdatePersistentConf(const QN_CONF_LINK_IP_ENTRY *LinkIp);
int QN_RtcConnLinkIpDelPersistentconf(const QN_CONF_LINK_IP_ENTRY *LinkIp);
QN_PersistentConfList *QN_RtcConnLinkIpGetAllPersistentconf(void);
void _QN_RtcConnLinkIpReleaseAllPersistentconf(QN_PersistentConfList *List);
// Tunnel connections.
int QN_RtcConnAddPersistentConf(const QN_CONF_CONN *Conn);
int QN_RtcConnUpdatePersistentConf(const QN_CONF_CONN *Conn);
int QN_RtcConnDelPersistentconf(const QN_CONF_CONN *Conn);
QN_PersistentConfList *QN_RtcConnGetAllPersistentconf(void);
// Duplicate connections.
int QN_RtcDupConnAddPersistentConf(const QN_CONF_CONN *ConnConf, size_t DupBuddyNum);
int QN_RtcDupConnDelPersistentconf(const QN_CONF_CONN *ConnConf);
QN_PersistentConfList *QN_RtcDupConnGetAllPersistentconf(void);
void _QN_RtcConnReleaseAllPersistentconf(QN_PersistentConfList *List);
// Shapers.
int QN_RtcShaperAddPersistentConf(const QN_CONF_SHAPER *ShaperConf);
int QN_RtcShaperUpdatePersistentConf(const QN_CONF_SHAPER *ShaperConf);
int QN_RtcShaperDelPersistentConf(uint8_t ShaperId);
QN_PersistentConfList *QN_RtcShaperGetAllPersistentconf(void);
void _QN_RtcShaperReleaseAllPersistentconf(QN_PersistentConfList *List);
// LANs.
int QN_RtcLanAddPersistentConf(const QN_RTC_NETIO_CONF_LAN *Lan);
int QN_RtcLanUpdatePersistentConf(const QN_RTC_NETIO_CONF_LAN *Lan);
int QN_RtcLanDelPersistentconf(const QN_CONF_LAN *Lan);
QN_PersistentConfList *QN_RtcLanGetAllPersistentconf(void);
// WANs.
int QN_RtcWanAddPersistentConf(const QN_CONF_WAN *Wan);
int QN_RtcWanUpdatePersistentConf(const QN_CONF_WAN *Wan);
int QN_RtcWanDelPersistentconf(const QN_CONF_WAN *Wan);
QN_PersistentConfList *QN_RtcWanGetAllPersistentconf(void);
void _QN_RtcWanReleaseAllPersistentconf(QN_PersistentConfList *List);
// WAN sub-interfaces.
int QN_RtcWanSubIfAddPersistentConf(const QN_CONF_WAN_SUBIF *WanSubIf);
int QN_RtcWanSubIfDelPersistentconf(const QN_CONF_WAN_SUBIF *WanSubIf);
QN_PersistentConfList *QN_RtcWanSubIfGetAllPersistentconf(void);
void _QN_RtcWanSubIfReleaseAllPersistentconf(QN_PersistentConfList *List);
// Rate limits.
int QN_RtcRateLimitAddPersistentConf(const QN_CONF_RATELIMIT *RateLimit);
int QN_RtcRateLimitUpdatePersistentConf(const QN_CONF_RATELIMIT *RateLimit);
int QN_RtcRateLimitDelPersistentconf(uint32_t RateLimitId);
QN_PersistentConfList *QN_RtcRateLimitGetAllPersistentconf(void);
void _QN_RtcRateLimitReleaseAllPersistentconf(QN_PersistentConfList *List);
// Datapath global arguments.
int QN_RtcDpGlobalArgAddPersistentConf(const QN_GLOBAL_ARG *DpGlobalArgConf);
int QN_RtcDpGlobalArgUpdatePersistentConf(const QN_GLOBAL_ARG *DpGlobalArgConf);
int QN_RtcDpGlobalArgDelPersistentconf(const QN_GLOBAL_ARG *DpGlobalArg);
QN_PersistentConfList *QN_RtcDpGlobalArgGetAllPersistentconf(void);

// Ipsets (the peer-net store is never opened).
int QN_RtcIpsetAddPersistentConf(const QN_IPSET_PERSIST_CONF *IpsetTableConf);
int QN_RtcIpsetDelPersistentConf(const QN_IPSET_PERSIST_CONF *IpsetTableConf);
int QN_RtcIpsetPolicyResetAllPersistentConf(uint32_t PolicyId);
int QN_RtcIpsetModifyPolicyBySuper(const char *SuperName, uint32_t PolicyId);
BOOL QN_RtcIpsetIsExistByName(const char *IpsetName);
QN_PersistentConfList *QN_RtcIpsetGetAll(void);
int QN_RtcIpsetGetByName(const char *IpsetName, QN_IPSET_PERSIST_CONF *IpsetPersistConf);
int QN_RtcIpsetGetVersionByName(const char *IpsetName, uint64_t *Version);
int QN_RtcIpsetSetVersionByName(const char *IpsetName, uint64_t Version);
int QN_RtcIpsetTableCreate(const char *IpsetName);
int QN_RtcIpsetTableDestory(const char *IpsetName);
int QN_RtcIpsetTableFlush(const char *IpsetName);
BOOL QN_RtcIpsetTableIsExistByName(const char *IpsetName);
int QN_RtcIpsetTableAddContent(const QN_IPSET_CONTENT_CONF *Content, const char *IpsetName);
int QN_RtcIpsetTableDelContent(const QN_IPSET_CONTENT_CONF *Content, const char *IpsetName);
BOOL QN_RtcIpsetTableIsContentExist(const char *Content, const char *IpsetName);
QN_PersistentConfList *QN_RtcIpsetTableGetAllByName(const char *IpsetName);

#endif
