// The collectors of the statistics report and the table through which the report builder calls
// them: the device-wide parts of element 0 (device figures, set table, engine counters, links)
// and the per-VPN parts (WANs with their priorities, LANs, connections, policies). The per-VPN
// collectors answer -28 when the message has no room for their next item; they take every
// record they report out of the VPN node and free it, so a continued VPN goes on with the rest.
#ifndef QN_STAT_COLLECTORS_H
#define QN_STAT_COLLECTORS_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/modules/stats/stat_vpn_list.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/dpconf/qn_conf_records.h"

typedef struct _QN_AGENT_CREATE_REPORT_STAT {
    SystemStats *(*CreateDevInfo)(QN_MSG *PMsg);
    QN_ERR_T (*CreateWanStat)(QN_MSG *PMsg, StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode);
    QN_ERR_T (*CreateLanStat)(QN_MSG *PMsg, StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode);
    QN_ERR_T (*CreateConnStat)(QN_MSG *PMsg, StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode);
    QN_ERR_T (*CreateLinkStat)(QN_MSG **PMsg, uint32_t *FragSeq);
    QN_ERR_T (*CreatePolicyStat)(QN_MSG *PMsg, StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode);
    NicStats **(*CreateNicStat)(QN_MSG *PMsg, size_t *Num);
    QN_ERR_T (*CreateOnlineIpNum)(StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode);
    EngineStat **(*CreateEngineStat)(QN_MSG *PMsg, size_t *EngineNum);
    CPopStats *(*CreateCPopStat)(QN_MSG *PMsg);
    IpsetStats *(*CreateIpsetStat)(QN_MSG *PMsg);
} QN_AGENT_CREATE_REPORT_STAT;

// WANs, WAN priorities and LANs.
QN_ERR_T _QN_CreateWanStat(QN_MSG *PMsg, StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode);
QN_ERR_T _QN_CreateLanStat(QN_MSG *PMsg, StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode);
WanPriStats **_QN_CreateWanPriStat(QN_MSG *PMsg, size_t *WanPriNum, uint32_t WanID);
void _QN_FillIntfStats(uint64_t RxBytes, uint64_t RxPkt, uint64_t TxBytes, uint64_t TxPkt, InterfaceStats *IntfStats);

// Links (all of them, into element 0, sending fragments as needed) and connections.
QN_ERR_T _QN_CreateLinkStat(QN_MSG **PMsg, uint32_t *FragSeq);
QN_ERR_T _QN_CreateConnStat(QN_MSG *PMsg, StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode);
// The links of a list (QN_RTCLinkListNode) into element 0 of *PMsg and its followers: what the
// link collector does once it has read them. Exposed for the tests.
QN_ERR_T _QN_FillLinkStats(QN_MSG **PMsg, uint32_t *FragSeq, QN_LIST_HEAD *LinkList, uint32_t LinkCount);

// Policies; sets the VPN node's active flows.
QN_ERR_T _QN_CreatePolicyStat(QN_MSG *PMsg, StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode);

// Engine counters as differences against the previous cycle.
EngineStat **_QN_CreateEngineStat(QN_MSG *PMsg, size_t *EngineNum);
void _QN_GetEngineStatDiff(const QN_ENGINE_STATS *OldEngineStat, const QN_ENGINE_STATS *CurtEngineStat,
                           EngineStat *EngineStatMsg);
// The previous sample and the first-report flag, cleared when the thread starts.
void _QN_EngineStatReset(void);

// Device figures, set table, CPOP and online addresses.
SystemStats *_QN_CreateDevInfo(QN_MSG *PMsg);
QN_ERR_T _QN_SetShrinkAccordingMemUsage(uint64_t MemTotal, uint64_t MemUsed);
void _QN_StatsPrintDevInfoByThreshold(const uint32_t *CpuUsage, uint32_t CpuUsageNum, uint32_t TotalDisk,
                                      uint32_t UsedDisk, uint32_t TotalMem, uint32_t UsedMem);
IpsetStats *_QN_CreateIpsetStat(QN_MSG *PMsg);
CPopStats *_QN_CreateCPopStat(QN_MSG *PMsg);
QN_ERR_T _QN_CreateOnlineIpNum(StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode);
// The CPU usage of one sample pair in hundredths of a percent, or FALSE for an unusable one.
BOOL _QN_CpuUsageOf(uint64_t IdlePre, uint64_t TotalPre, uint64_t IdleAfter, uint64_t TotalAfter, uint32_t *Usage);
// The per-CPU usage entries and their mean (the last entry) from the previous and current
// samples; the current samples become the previous ones, usable or not.
void _QN_CpuUsageFill(uint32_t CpuNum, uint64_t *IdlesPre, uint64_t *TotalsPre, const uint64_t *IdlesAfter,
                      const uint64_t *TotalsAfter, uint32_t *Usage);
// The CPU sample arrays of g_CpuNum entries each (one block, released through g_CpuIdlesPre).
extern uint64_t *g_CpuIdlesPre;
extern uint64_t *g_CpuTotalsPre;
extern uint64_t *g_CpuIdlesAfter;
extern uint64_t *g_CpuTotalsAfter;
// A KiB text as MiB, parsed in 64 bits and saturated at UINT32_MAX (0 for a text that is not a
// number).
uint32_t _QN_KibTextToMib(const char *Text);
// Forgets whether shrinking was switched on here, and the shrink-state operations the tests
// put in place of the device settings' (none: those).
void _QN_ShrinkStateReset(void);
struct _QN_AGENT_SHRINK_CONF;
typedef void (*QN_STATS_SHRINK_GET_FUNC)(struct _QN_AGENT_SHRINK_CONF *Conf);
typedef int32_t (*QN_STATS_SHRINK_SET_FUNC)(uint32_t ShrinkType, BOOL *ForceEnable);
void _QN_StatsSetShrinkOps(QN_STATS_SHRINK_GET_FUNC Get, QN_STATS_SHRINK_SET_FUNC Set);

#endif
