/*
 * Groups the device's WAN, LAN, policy and connection records by VPN, one list node per VPN, for
 * the statistics report. _QN_InitMultiVpnStatsList queries each kind in turn and hands the result
 * to _QN_SortIntoMultiVpnStatsList, which uses one function to read a record's VPN and another to
 * choose the list and counter it goes to. Records are moved, not copied, so the VPN nodes own them
 * afterwards and the query's release gets what was left behind. _QN_ReleaseMultiVpnStatsList frees
 * the nodes with the records still on them.
 */
#include "cpe-agent/src/modules/stats/stat_vpn_list.h"

#include <errno.h>
#include <string.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "librtc/agent_log.h"
#include "librtc/dp_command.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_netio.h"
#include "librtc/rtc_query.h"

namespace {

// The readers return whether the record is to be reported and cast the link to the record, so the
// link has to be its first member.
BOOL WanVpn(const QN_LIST_HEAD *Record, uint32_t *VpnId)
{
    *VpnId = reinterpret_cast<const QN_RTCWanListNode *>(Record)->WanConf.CommConf.VpnId;
    return TRUE;
}

BOOL LanVpn(const QN_LIST_HEAD *Record, uint32_t *VpnId)
{
    *VpnId = reinterpret_cast<const QN_RTCLanListNode *>(Record)->LanConf.CommConf.VpnId;
    return TRUE;
}

// Rule 0 carries no rule of the controller's.
BOOL PolicyVpn(const QN_LIST_HEAD *Record, uint32_t *VpnId)
{
    const QN_CONF_RULE_STATS &s = reinterpret_cast<const QN_RTCRuleListNode *>(Record)->RuleStats;
    *VpnId = s.VpnId;
    // The id is filled in either way, but a FALSE leaves the record on the queried list.
    return s.RuleId != 0 ? TRUE : FALSE;
}

// A passive connection is the peer's: it reports its own statistics.
BOOL ConnVpn(const QN_LIST_HEAD *Record, uint32_t *VpnId)
{
    const QN_CONF_CONN &c = reinterpret_cast<const QN_RTCConnectionListNode *>(Record)->ConnInfo.Config;
    *VpnId = c.VpnId;
    return (c.Flags & QN_CONF_CONN_PASSIVE) == 0 ? TRUE : FALSE;
}

// The pickers return a list together with its counter, so that the sort can change both in step.
QN_LIST_HEAD *PickWan(QN_AGENT_MULTI_VPN_LIST_NODE *Node, uint32_t **Num)
{
    *Num = &Node->WanNum;
    return &Node->WanList;
}
QN_LIST_HEAD *PickLan(QN_AGENT_MULTI_VPN_LIST_NODE *Node, uint32_t **Num)
{
    *Num = &Node->LanNum;
    return &Node->LanList;
}
QN_LIST_HEAD *PickPolicy(QN_AGENT_MULTI_VPN_LIST_NODE *Node, uint32_t **Num)
{
    *Num = &Node->PolicyNum;
    return &Node->PolicyList;
}
QN_LIST_HEAD *PickConn(QN_AGENT_MULTI_VPN_LIST_NODE *Node, uint32_t **Num)
{
    *Num = &Node->ConnNum;
    return &Node->ConnList;
}

// Returns the VPN's node, appending one when the id is new, so VPNs stand in the order they were
// first seen. Null means the allocation failed and the list is unchanged.
QN_AGENT_MULTI_VPN_LIST_NODE *FindOrAppend(QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead, uint32_t VpnId)
{
    QN_AGENT_MULTI_VPN_LIST_NODE *node;
    QN_ListForEachEntry(node, &ListHead->Head, List)
    {
        if (node->VpnId == VpnId)
            return node;
    }
    node = _QN_CreateMultiVpnStatsNode();
    if (node == nullptr)
        return nullptr;
    node->VpnId = VpnId;
    QN_ListAddTail(&node->List, &ListHead->Head);
    ListHead->VpnNum++;
    return node;
}

// The records came from librtc and go back through its free, unlike the VPN nodes, which are the
// agent's own memory. The link's address is passed as the record's.
void FreeRecords(QN_LIST_HEAD *List)
{
    QN_LIST_HEAD *pos;
    QN_LIST_HEAD *n;
    QN_ListForEachSafe(pos, n, List)
    {
        QN_ListDel(pos);
        QN_LibrtcMemFree(pos);
    }
}

} // namespace

// Every list is initialised, even those that stay empty, because the release walks them and a
// zeroed list has no valid links. The caller sets VpnId and links the node in.
QN_AGENT_MULTI_VPN_LIST_NODE *_QN_CreateMultiVpnStatsNode(void)
{
    auto *node =
        static_cast<QN_AGENT_MULTI_VPN_LIST_NODE *>(QN_AgentMemZeroAlloc(sizeof(QN_AGENT_MULTI_VPN_LIST_NODE)));
    if (node == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for vpn stats node failed\n");
        return nullptr;
    }
    QN_InitListHead(&node->LanList);
    QN_InitListHead(&node->VsLanList);
    QN_InitListHead(&node->WanList);
    QN_InitListHead(&node->ConnList);
    QN_InitListHead(&node->PolicyList);
    QN_InitListHead(&node->OnlineIpStatsList);
    QN_InitListHead(&node->List);
    return node;
}

// Moves each wanted record from Returned to the node of its VPN. On -ENOMEM the records moved so
// far belong to ListHead and the rest are still on Returned, so each has one owner and both lists
// can be released.
QN_ERR_T _QN_SortIntoMultiVpnStatsList(QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead, QN_LIST_HEAD *Returned,
                                       QN_STATS_VPN_OF_FUNC VpnOf, QN_STATS_VPN_PICK_FUNC Pick)
{
    // No list and an empty list both count as success, and no VPN node is made.
    if (Returned == nullptr || QN_ListEmpty(Returned))
        return 0;
    QN_LIST_HEAD *pos;
    QN_LIST_HEAD *n;
    QN_ListForEachSafe(pos, n, Returned)
    {
        uint32_t vpnId = 0;
        if (!VpnOf(pos, &vpnId))
            continue;
        QN_AGENT_MULTI_VPN_LIST_NODE *node = FindOrAppend(ListHead, vpnId);
        if (node == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for multi vpn stats node failed\n");
            return -ENOMEM;
        }
        uint32_t *num = nullptr;
        QN_LIST_HEAD *list = Pick(node, &num);
        // A record has a single link, so it must leave the queried list before it joins the VPN's.
        QN_ListDel(pos);
        QN_ListAddTail(pos, list);
        (*num)++;
    }
    return 0;
}

// The count only serves the query. WanNum grows with the records actually moved.
QN_ERR_T _QN_InsertWanMultiVpnStatsNode(QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead)
{
    uint32_t count = 0;
    QN_LIST_HEAD *list = QN_RtcNetioWanGetAll(&count);
    QN_ERR_T rc = _QN_SortIntoMultiVpnStatsList(ListHead, list, WanVpn, PickWan);
    // Released whether or not the sort succeeded, as skipped and unsorted records may still be on
    // the list.
    if (list != nullptr)
        QN_RtcNetioNodeListRelease(list);
    return rc;
}

QN_ERR_T _QN_InsertLanMultiVpnStatsNode(QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead)
{
    uint32_t count = 0;
    QN_LIST_HEAD *list = QN_RtcNetioLanGetAll(&count);
    QN_ERR_T rc = _QN_SortIntoMultiVpnStatsList(ListHead, list, LanVpn, PickLan);
    if (list != nullptr)
        QN_RtcNetioNodeListRelease(list);
    return rc;
}

QN_ERR_T _QN_InsertPolicyMultiVpnStatsNode(QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead)
{
    int32_t count = 0;
    QN_LIST_HEAD *list = QN_RtcRulePolicyGetAll(&count);
    QN_ERR_T rc = _QN_SortIntoMultiVpnStatsList(ListHead, list, PolicyVpn, PickPolicy);
    // Each kind of query has its own release: rules and connections do not share the one of the
    // WAN and LAN lists.
    if (list != nullptr)
        QN_RTCRuleNodeListRelease(list);
    return rc;
}

QN_ERR_T _QN_InsertConnMultiVpnStatsNode(QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead)
{
    uint32_t count = 0;
    QN_LIST_HEAD *list = QN_RtcQNConnConnectionGetAll(&count);
    QN_ERR_T rc = _QN_SortIntoMultiVpnStatsList(ListHead, list, ConnVpn, PickConn);
    if (list != nullptr)
        QN_RTCQNConnNodeListRelease(list);
    return rc;
}

// Appends a node without looking for one with the same id, unlike FindOrAppend, so each VPN should
// be passed once. Arg is a list head that is already initialised.
QN_ERR_T _QN_GetAllVpnForStatsCallback(void *Arg, uint32_t VpnId)
{
    auto *listHead = static_cast<QN_AGENT_MULTI_VPN_LIST_HEAD *>(Arg);
    QN_AGENT_MULTI_VPN_LIST_NODE *node = _QN_CreateMultiVpnStatsNode();
    if (node == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Apply memory for multi vpn stats node failed\n");
        return -ENOMEM;
    }
    node->VpnId = VpnId;
    QN_ListAddTail(&node->List, &listHead->Head);
    listHead->VpnNum++;
    return 0;
}

// Gives the caller the whole list or, on a negative return, none of it. The kinds are fetched in a
// chain that stops at the first failure, with policies and connections only when tunnel statistics
// are wanted.
QN_ERR_T _QN_InitMultiVpnStatsList(BOOL NeedReportTunnelStats, QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead)
{
    ListHead->VpnNum = 0;
    // Must come before the first insert, which walks the list, and before the release on failure.
    QN_InitListHead(&ListHead->Head);
    QN_ERR_T rc = _QN_InsertWanMultiVpnStatsNode(ListHead);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Insert wan multi vpn stats node failed(%d:%s)\n", -rc, strerror(-rc));
    } else if ((rc = _QN_InsertLanMultiVpnStatsNode(ListHead)) < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Insert lan multi vpn stats node failed(%d:%s)\n", -rc, strerror(-rc));
    } else if (NeedReportTunnelStats) {
        if ((rc = _QN_InsertPolicyMultiVpnStatsNode(ListHead)) < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Insert policy multi vpn stats node failed(%d:%s)\n", -rc, strerror(-rc));
        else if ((rc = _QN_InsertConnMultiVpnStatsNode(ListHead)) < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Insert conneciton multi vpn stats node failed(%d:%s)\n", -rc,
                         strerror(-rc));
    }
    if (rc < 0) {
        // Drops what the earlier steps had already sorted in, so a failed call leaves the caller
        // no records to free.
        _QN_ReleaseMultiVpnStatsList(ListHead);
        return rc;
    }
    return 0;
}

// Leaves an empty list, so a second call finds nothing to free.
void _QN_ReleaseMultiVpnStatsList(QN_AGENT_MULTI_VPN_LIST_HEAD *ListHead)
{
    // A zeroed head that was never initialised has nothing to walk.
    if (ListHead->Head.next == nullptr)
        return;
    QN_AGENT_MULTI_VPN_LIST_NODE *node;
    QN_AGENT_MULTI_VPN_LIST_NODE *n;
    QN_ListForEachEntrySafe(node, n, &ListHead->Head, List)
    {
        // The records go before their node, because the list heads lie inside the node.
        FreeRecords(&node->WanList);
        FreeRecords(&node->LanList);
        FreeRecords(&node->PolicyList);
        FreeRecords(&node->ConnList);
        FreeRecords(&node->VsLanList);
        FreeRecords(&node->OnlineIpStatsList);
        QN_ListDel(&node->List);
        QN_AgentMemFree(node);
    }
}
