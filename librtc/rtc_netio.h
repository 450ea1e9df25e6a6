// Interfaces, LANs, WANs and WAN sub-interfaces of the datapath (IMC module NETIO): pushes,
// acknowledged adds that keep the stored copy in step, reads by id, by name or all at once, and
// the L2-only transit switch.
//
// Names: an interface or physical-interface name has at most 15 characters. Every request by
// name refuses a longer one with -75 and sends nothing: a cut name could name another interface.
#ifndef QN_RTC_NETIO_H
#define QN_RTC_NETIO_H

#include <stddef.h>
#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"

// The agent's LAN record: the datapath's part first; the LAN module's own state follows.
typedef struct _QN_RTC_NETIO_CONF_LAN {
    QN_CONF_LAN DpLanConf;
    void *RtcLanConf;
    char *LanPbMsgStr;
} QN_RTC_NETIO_CONF_LAN;

// ---- interfaces ----

// Logs the record's text, sends it (op 1); replaces the datapath's interface of that name.
int QN_RtcNetioInterfaceAdd(const QN_CONF_IF *Inf);
int QN_RtcNetioInterfaceDelete(const QN_CONF_IF *IfConf);
// Sends a record that is all zero but for IfName and VpnId.
int QN_RtcNetioInterfaceDelByIfName(uint32_t VpnId, const char *IfName);
// Ipv4Addr and Ipv6Addr may be absent; the interface type stays 0.
int QN_NetioOneInterfaceAdd(const char *PhyIf, QN_CONF_IF_PROTO Proto, const QN_CONF_IPMULTI *Ipv4Addr,
                            const QN_CONF_IP6MULTI *Ipv6Addr);
int QN_NetioOneStaticInterfaceAddByIpv4(const char *PhyIf, uint32_t Ipaddr, uint8_t Mask);
// The datapath's record of that name (its negative code when it holds none).
int QN_RtcNetioInterfaceGet(const char *IfName, QN_CONF_IF *OutIfConf);
// The first address and prefix; an interface without one succeeds with the outputs untouched.
int QN_RtcNetioInterfaceGetFirstIpv4(const char *IfName, uint32_t *Ipv4, uint8_t *Mask);
int QN_RtcNetioInterfaceGetFirstIpv6(const char *IfName, QN_IN6_ADDR *Ipv6, uint8_t *Mask);
// TRUE only when the read succeeds and the first IPv6 address is not all zero.
BOOL QN_RtcNetioInterfaceIsConfigIpv6(const char *IfName);
int QN_RtcNetioEnableVpn(void);

// ---- LANs and WANs ----

// With the history flag set the add asks for the acknowledgement and adds, updates or deletes
// the stored copy by it (the store's result then replaces the datapath's); else the record is
// only sent. Only the first 400 bytes of the agent's LAN record cross to the datapath.
int QN_RtcNetioLanAdd(const QN_RTC_NETIO_CONF_LAN *Lan, BOOL IsHistoryPersistentFlag);
// The datapath's result; the stored copy goes when the removed LAN was persistent.
int QN_RtcNetioLanDel(const QN_CONF_LAN *Lan);
int QN_RtcNetioWanAdd(QN_CONF_WAN *Wan, BOOL IsHistoryPersistent);
int QN_RtcNetioWanDel(QN_CONF_WAN *Wan);
int QN_RtcNetioWanIpUpdate(QN_CONF_WAN_IP *WanIpConf);
int _QN_RtcLanConfAddAndPersist(const QN_RTC_NETIO_CONF_LAN *Lan);
int _QN_RtcWanConfAddAndPersist(QN_CONF_WAN *Wan);

// ---- reads ----

typedef struct _QN_RTCIfListNode {
    QN_LIST_HEAD list;
    QN_CONF_IF IfConf;
} QN_RTCIfListNode;

typedef struct _QN_RTCLanListNode {
    QN_LIST_HEAD list;
    QN_CONF_LAN LanConf;
} QN_RTCLanListNode;

typedef struct _QN_RTCWanListNode {
    QN_LIST_HEAD list;
    QN_CONF_WAN WanConf;
} QN_RTCWanListNode;

typedef struct _QN_RtcNetioListCount {
    QN_LIST_HEAD *Head;
    uint32_t Count;
} QN_RtcNetioListCount;

int QN_RtcNetioLanGetById(uint16_t LanId, QN_CONF_LAN *OutLanConf);
int QN_RtcNetioLanGetByName(const char *Name, QN_CONF_LAN *OutLanConf);
int QN_RtcNetioWanGetById(uint8_t WanId, QN_CONF_WAN *OutWanConf);
int QN_RtcNetioWanGetByName(const char *Name, QN_CONF_WAN *OutWanConf);
// The WAN id (0-255) of the WAN on that interface; the output stays untouched on failure.
int QN_RtcNetioGetWanIdByIfname(const char *Ifname, uint32_t *WanId);

// The list head (nodes in the datapath's order), or NULL on any failure: never a partial list.
// The counts may be absent. Given back with QN_RtcNetioNodeListRelease.
QN_LIST_HEAD *QN_RtcNetioInterfaceGetAll(uint32_t *IfCount);
QN_LIST_HEAD *QN_RtcNetioInterfaceGetAllByVpnId(uint32_t VpnId, uint32_t *IfCount);
QN_LIST_HEAD *QN_RtcNetioLanGetAll(uint32_t *LanCount);
QN_LIST_HEAD *QN_RtcNetioLanGetAllByVpnId(uint32_t *LanCount, uint32_t VpnId);
QN_LIST_HEAD *QN_RtcNetioWanGetAll(uint32_t *WanCount);
QN_LIST_HEAD *QN_RtcNetioWanGetAllByVpnId(uint32_t *WanCount, uint32_t VpnId);
void QN_RtcNetioNodeListRelease(QN_LIST_HEAD *Head);
// The WANs in falling order of Priority (equal ones as the insertion leaves them), or NULL.
QN_LIST_HEAD *QN_RtcNetioWanGetAllSorted(void);
// FALSE (with a warning) for an unknown WAN and for one without a shaper.
BOOL QN_RtcNetioWanIsValidForConnection(uint32_t Wanid);

// The reply handlers of the get-all reads, exposed for the fuzz entry points: whole records are
// appended, a trailing partial one is dropped with a warning.
QN_ERR_T _QN_IfGetAllProcess(const void *Reply, size_t ReplyBytes, void *Args);
QN_ERR_T _QN_LanGetAllProcess(const void *Reply, size_t ReplyBytes, void *Args);
QN_ERR_T _QN_WanGetAllProcess(const void *Reply, size_t ReplyBytes, void *Args);

// ---- WAN sub-interfaces and L2-only transit ----

int QN_RtcNetioWanSubIfAdd(const QN_CONF_WAN_SUBIF *WanSubIf);
// The store's result replaces the datapath's when the stored copy was deleted.
int QN_RtcNetioWanSubIfDel(const QN_CONF_WAN_SUBIF *WanSubIf);
int QN_RtcNetioWanSubIfCommGetByVpnId(uint8_t WanId, uint32_t VpnId, QN_CONF_WAN_SUBIF_COMM *SubIfCommConf);
int QN_RtcNetioL2OnlyTransitSet(BOOL Enable);
// FALSE after a failed read.
BOOL QN_RtcNetioIsL2OnlyTransitOn(void);

#endif
