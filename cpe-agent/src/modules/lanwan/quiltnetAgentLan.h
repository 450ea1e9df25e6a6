// The LAN module's platform hooks: what a LAN needs on the host side once the datapath holds it
// (its static sets, its longest-prefix policy entries, the tunnel address told to the GUI).
#ifndef QN_AGENT_LAN_H
#define QN_AGENT_LAN_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/rtc_netio.h"
#include "librtc/rtc_sqlite.h"

typedef int (*QN_AGENT_LAN_OP_FN)(const QN_RTC_NETIO_CONF_LAN *LanConf, char *ErrorMsg, size_t ErrMsgLen);

typedef struct _QN_AGENT_LAN_OPERATIONS {
    QN_AGENT_LAN_OP_FN LanAdd;
    QN_AGENT_LAN_OP_FN LanDel;
} QN_AGENT_LAN_OPERATIONS;

// The LAN's three policy ids in unsigned 32-bit arithmetic.
static inline uint32_t QN_LanTrustPolicyId(uint32_t LanId)
{
    return 3U * LanId - 2138483651U;
}
static inline uint32_t QN_LanDynRtPolicyId(uint32_t LanId)
{
    return 3U * LanId - 2138483650U;
}
static inline uint32_t QN_LanUndPolicyId(uint32_t LanId)
{
    return 3U * LanId - 2138483649U;
}

void _QN_AgentSetPlatformLanOps(QN_AGENT_LAN_OP_FN LanAdd, QN_AGENT_LAN_OP_FN LanDel);
void QN_AgentSetMacLanOps(void);
void QN_AgentSetApLanOps(void);
void QN_AgentSetWinLanOps(void);
void QN_AgentSetDcpeLanOps(void);
void QN_AgentSetAdLanOps(void);
// The server platform's hooks: the default add and delete below.
void QN_AgentSetCentosLanOps(void);
// The installed hook's result, 0 when none is installed.
int _QN_AgentPlatformLanAdd(const QN_RTC_NETIO_CONF_LAN *LanConf, char *ErrorMsg, size_t ErrMsgLen);
int _QN_AgentPlatformLanDel(const QN_RTC_NETIO_CONF_LAN *LanConf, char *ErrorMsg, size_t ErrMsgLen);
// The desktop's add hook: empties the LAN's policy entries and static sets, puts both default
// routes and the trust subnets into the static trust set and the und subnets into the static
// und set, maps every subnet to its policy (lines sent in 1024-byte batches) and tells the GUI
// each subnet as the tunnel address. Stops at the first failure: 0 or a negative errno value.
int _QN_LANConfigAddPlatformMobile(const QN_RTC_NETIO_CONF_LAN *LanConf, char *ErrorMsg, size_t ErrMsgLen);
// The server platform's refresh of a LAN's static sets and longest-prefix entries: empties
// both sets and the LAN's policy entries, then adds every subnet (IPv4 always with its prefix
// length) and its policy line. An entry of unknown type (-22) or a refused set add is noted and
// the next entry follows; a refused batch ends the refresh, except an entry that exists (-17),
// which counts as success. The result is that of the last step that set it.
int _QN_LanRefreshIpsetAndLpm(const QN_RTC_NETIO_CONF_LAN *LanConf);
// The server platform's add: the refresh above, then a new policy-table version so that flows
// already classified are classified again. 0 or a negative errno value.
int _QN_AddRouteAndIpset(const QN_RTC_NETIO_CONF_LAN *LanConf);
int _QN_AgentDefaultLanAdd(const QN_RTC_NETIO_CONF_LAN *LanConf, char *ErrorMsg, size_t ErrMsgLen);
// The server platform's delete: removes the LAN's trust and und policy entries from the VPN's
// longest-prefix set (the sets themselves go with the LAN), then takes a new policy-table
// version. 0 or a negative errno value.
int _QN_AgentDefaultLanDel(const QN_RTC_NETIO_CONF_LAN *LanConf, char *ErrorMsg, size_t ErrMsgLen);
int _QN_LANConfigDePlatformDcpe(const QN_RTC_NETIO_CONF_LAN *LanConf, char *ErrorMsg, size_t ErrMsgLen);

// The LAN handler's steps. Results are 0 (or a platform hook's non-negative value) or a negative
// errno value. The common add creates the LAN's sets before the datapath is told of it; the
// common delete removes them and then the datapath's LAN.
int _QN_LANConfigAddCommon(const QN_RTC_NETIO_CONF_LAN *LanConf, uint32_t IsHistoryPersistFlag);
int _QN_LANConfigDelCommon(const QN_CONF_LAN *LanConf);
int _QN_AgentConfigAddLan(char *ErrorMsg, size_t ErrMsgLen, const QN_RTC_NETIO_CONF_LAN *LanConf,
                          uint32_t IsHistoryPersistent);
int _QN_AgentConfigDelLan(char *ErrorMsg, size_t ErrMsgLen, const QN_RTC_NETIO_CONF_LAN *LanConf);
// Adds a stored LAN at start-up: common add and list replace, no platform hook.
int QN_AgentLanAddByLanConf(const QN_RTC_NETIO_CONF_LAN *LanConf);
// Adds each stored LAN of the list in order (no platform hook) and stops at the first failure;
// every record is released and the list handed back: 0 or that failure.
int QN_AgentLanConfListReplay(QN_PersistentConfList *List);
// Deletes the datapath's LAN on an interface (0 when there is none).
int QN_DelLanConfByIfName(const char *IfName);
// Adds LAN 1 on an interface to the datapath, without sets or list entry.
int QN_BridgeProxyTriggerLanAdd(const char *IfName);
// 1 when a listed LAN uses the interface, else 0.
int QN_AgentLanIsUp(const char *IfName);

#endif
