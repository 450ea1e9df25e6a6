// The per-VPN lists of one statistics report: the WANs, LANs, rule statistics and connections
// the datapath returned, sorted by the VPN they belong to. The collectors take each record out
// of its VPN node as they report it; what is left is freed with the list.
#ifndef QN_STAT_VPN_LIST_H
#define QN_STAT_VPN_LIST_H

#include <stdint.h>

#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_list.h"

typedef struct _QN_AGENT_MULTI_VPN_LIST_HEAD {
    uint32_t VpnNum;
    QN_LIST_HEAD Head;
} QN_AGENT_MULTI_VPN_LIST_HEAD;

typedef struct _QN_AGENT_MULTI_VPN_LIST_NODE {
    uint32_t VpnId;
    uint32_t LanNum;
    uint32_t VsLanNum;
    uint32_t WanNum;
    uint32_t ConnNum;
    uint32_t PolicyNum;
    uint32_t ActiveFlowNum;
    uint32_t OnlineIpStatsNum;
    QN_LIST_HEAD LanList;           // QN_RTCLanListNode
    QN_LIST_HEAD VsLanList;         // never filled
    QN_LIST_HEAD WanList;           // QN_RTCWanListNode
    QN_LIST_HEAD ConnList;          // QN_RTCConnectionListNode
    QN_LIST_HEAD PolicyList;        // QN_RTCRuleListNode
    QN_LIST_HEAD OnlineIpStatsList; // never filled
    QN_LIST_HEAD List;
} QN_AGENT_MULTI_VPN_LIST_NODE;

QN_ERR_T _QN_InitMultiVpnStatsList(BOOL NeedReportTunnelStats, QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead);
void _QN_ReleaseMultiVpnStatsList(QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead);
QN_AGENT_MULTI_VPN_LIST_NODE *_QN_CreateMultiVpnStatsNode(void);
QN_ERR_T _QN_InsertWanMultiVpnStatsNode(QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead);
QN_ERR_T _QN_InsertLanMultiVpnStatsNode(QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead);
QN_ERR_T _QN_InsertPolicyMultiVpnStatsNode(QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead);
QN_ERR_T _QN_InsertConnMultiVpnStatsNode(QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead);
QN_ERR_T _QN_GetAllVpnForStatsCallback(void *Arg, uint32_t VpnId);

// Sorts the records of one returned list into the VPN nodes: VpnOf gives a record's VPN, or
// FALSE to leave it in the returned list; Pick gives the node's list and count of that kind.
// 0, or -12 when a VPN node cannot be made (the walk stops there). Exposed for the tests.
typedef BOOL (*QN_STATS_VPN_OF_FUNC)(const QN_LIST_HEAD *Record, uint32_t *VpnId);
typedef QN_LIST_HEAD *(*QN_STATS_VPN_PICK_FUNC)(QN_AGENT_MULTI_VPN_LIST_NODE *Node, uint32_t **Num);
QN_ERR_T _QN_SortIntoMultiVpnStatsList(QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead, QN_LIST_HEAD *Returned,
                                       QN_STATS_VPN_OF_FUNC VpnOf, QN_STATS_VPN_PICK_FUNC Pick);

#endif
