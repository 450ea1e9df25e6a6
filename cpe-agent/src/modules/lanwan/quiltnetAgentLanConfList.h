// The agent's in-memory copy of the last LAN configuration applied for each LAN, with the
// comparisons the LAN handler uses to tell an edit that changes nothing, one that changes only
// the subnets, and one that changes the LAN itself.
#ifndef QN_AGENT_LAN_CONF_LIST_H
#define QN_AGENT_LAN_CONF_LIST_H

#include <stdint.h>

#include "librtc/rtc_netio.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/linux-uspace/qn_list.h"

// The LAN's subnet lists, what RtcLanConf of the agent's LAN record points to. A pointer is null
// only when its count is 0.
typedef struct _QN_RTC_CONF_LAN {
    uint32_t UndSubnetNum;
    uint32_t TrustSubnetNum;
    QN_CONF_IP_MASK *UndSubnet;
    QN_CONF_IP_MASK *TrustSubnet;
} QN_RTC_CONF_LAN;

// Frees what the record points to (subnet lists, their holder, the message text) and zeroes it.
void QN_ReleaseLanConf(QN_RTC_NETIO_CONF_LAN *LanConf);

int QN_InitLanConfList(void);
void QN_ReleaseLanConfList(void);
// Stores a deep copy in place of the LAN's earlier one, at the tail: 0 or -12 (the earlier copy
// is gone then).
int QN_ReplaceLanConfFromList(const QN_RTC_NETIO_CONF_LAN *LanConf);
// A deep copy of the stored record into *LanConf (released by the caller with
// QN_ReleaseLanConf): 0; -2 when there is none (output untouched); -12 out of memory, the
// output then holding no pointer into the list and nothing to free.
int QN_GetLanConfFromListByLanId(uint32_t LanId, QN_RTC_NETIO_CONF_LAN *LanConf);
int QN_GetLanConfFromListByIfname(const char *IfName, QN_RTC_NETIO_CONF_LAN *LanConf);
void QN_DelLanConfFromList(uint32_t LanId);
// 1 when the stored record of the same id has the same LAN settings (or subnets), else 0.
int QN_IsLanConfSame(const QN_RTC_NETIO_CONF_LAN *LanConf);
int QN_IsLanSubnetSame(const QN_RTC_NETIO_CONF_LAN *LanConf);
int QN_AgentLanIsExist(const char *IfName);

// Test hook: the copies' allocations after the given number fail (-1: none fails).
void QN_LanConfListFailAllocAfter(int Allocations);

// One LAN of a snapshot: a deep copy of the stored record, owning its arrays and text.
typedef struct _QN_AGENT_LAN_CONF_NODE {
    QN_RTC_NETIO_CONF_LAN LanConf;
    QN_LIST_HEAD List;
} QN_AGENT_LAN_CONF_NODE;

// A new head holding deep copies of every stored LAN in list order; null before the list
// exists or when memory runs out (nothing is left allocated then).
QN_LIST_HEAD *QN_GetAllLanConfList(void);
// Frees every node of a snapshot and the head itself.
void QN_ReleaseLanConfListByHead(QN_LIST_HEAD *Head);

#endif
