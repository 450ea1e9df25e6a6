// The policy part of a VPN's report element, and the VPN's active flows.
#include <errno.h>
#include <stdio.h>

#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/modules/stats/stat_collectors.h"
#include "cpe-agent/src/modules/stats/stat_fragment.h"
#include "cpe-agent/src/modules/stats/stat_rate_buffer.h"
#include "librtc/agent_log.h"
#include "librtc/dp_command.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_query.h"

namespace {

// The dual flows are counted for the whole device, so only VPN 0 reports them.
void SetActiveFlows(QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode)
{
    // Any other VPN gets an explicit 0, so a sum over the VPNs counts the device's flows once.
    if (VpnNode->VpnId != 0) {
        VpnNode->ActiveFlowNum = 0;
        return;
    }
    int32_t count = 0;
    // A failed query is reported as 0 flows and does not fail the policy report.
    VpnNode->ActiveFlowNum = QN_RtcFlowGetDualFlowNumber(&count) == 0 ? static_cast<uint32_t>(count) : 0;
}

} // namespace

// Moves policies from the VPN's list into the report until the list or the message space runs out.
// Each reported record is unlinked, freed and taken off PolicyNum, so the list and its count hold
// just what has not been reported. Returns 0 when the list was emptied, -ENOSPC when the space ran
// out, before the first item or after some, and -EOVERFLOW when an item could not be allocated.
QN_ERR_T _QN_CreatePolicyStat(QN_MSG *PMsg, StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode)
{
    if (VpnNode->PolicyNum == 0) {
        StatsReport->n_policystats = 0;
        StatsReport->policystats = nullptr;
        return 0;
    }
    const uint32_t free = QN_GetMsgBufferFreeSize(PMsg);
    // This test comes before the subtraction below, which is unsigned and would wrap to a huge
    // estimate.
    if (free < QN_STATS_MSG_FREE_RESERVE)
        return -ENOSPC;
    // How many policies fit: with 1000 bytes above the reserve and an item size of 92, 1000 / (92
    // + 8) gives 10.
    size_t estimate = (free - QN_STATS_MSG_FREE_RESERVE) / (_QN_StatsItemPbMsgSize(QN_STATS_TYPE_POLICY) + 8);
    if (estimate < VpnNode->PolicyNum)
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "estimate[%zu] pmsg free size can't fill all policy\n", estimate);
    else
        estimate = VpnNode->PolicyNum;
    // The array gets the smaller of the estimate and PolicyNum. An estimate of 0 skips the
    // allocation and ends as -ENOSPC below.
    auto **arr = estimate > 0 ? QnArenaArray<PolicyStats *>(PMsg, estimate) : nullptr;
    if (arr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -ENOSPC;
    }
    StatsReport->policystats = arr;
    StatsReport->n_policystats = 0;
    QN_ERR_T result = 0;
    QN_LIST_HEAD *pos;
    QN_LIST_HEAD *n;
    // The walk has to be the safe one, because the body frees the record it stands on.
    QN_ListForEachSafe(pos, n, &VpnNode->PolicyList)
    {
        // The estimate counts the array slots still free, so this test also keeps the loop from
        // writing past arr.
        if (estimate == 0 || !_QN_CheckIfSpaceEnoughForOneItem(PMsg, QN_STATS_TYPE_POLICY)) {
            result = -ENOSPC;
            break;
        }
        PolicyStats *ps = QnArenaNew(PMsg, policy_stats__init);
        if (ps == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
            return -EOVERFLOW;
        }
        // The list link is cast straight to its record, which works only while the link is the
        // record's first member. The free of pos below relies on the same layout.
        const QN_CONF_RULE_STATS &rs = reinterpret_cast<QN_RTCRuleListNode *>(pos)->RuleStats;
        ps->policyid = rs.RuleId;
        ps->rxbytes = rs.RxBytes;
        ps->txbytes = rs.TxBytes;
        ps->rxpackets = rs.RxPackets;
        ps->txpackets = rs.TxPackets;
        // The rate buffer works on InterfaceStats, so the policy's counters pass through a scratch
        // one. It is initialised for every policy, so no flag or rate carries over from the one
        // before.
        InterfaceStats scratch;
        interface_stats__init(&scratch);
        _QN_FillIntfStats(rs.RxBytes, rs.RxPackets, rs.TxBytes, rs.TxPackets, &scratch);
        // Set before the rate call, which reads this counter for the policy type.
        scratch.txbytesrealsend = rs.TxBytesRealSend;
        // Rule ids are per customer: the key keeps two customers' rules apart.
        char key[QN_STATS_REPORT_NAME_LEN];
        snprintf(key, sizeof(key), "%u_%u", rs.CustomerId, rs.RuleId);
        _QN_CalculateListStatsRate(&scratch, key, QN_POLICY_STATS);
        ps->rxbps = scratch.rxbps;
        ps->txbps = scratch.txbps;
        ps->rxpps = scratch.rxpps;
        ps->txpps = scratch.txpps;
        ps->has_txrealsendbps = TRUE;
        ps->txrealsendbps = scratch.txrealsendbps;
        ps->has_smoothrxbps = ps->has_smoothtxbps = ps->has_smoothrxpps = ps->has_smoothtxpps = TRUE;
        ps->smoothrxbps = scratch.smoothrxbps;
        ps->smoothtxbps = scratch.smoothtxbps;
        ps->smoothrxpps = scratch.smoothrxpps;
        ps->smoothtxpps = scratch.smoothtxpps;
        ps->has_activeflows = TRUE;
        // Half the counted flows, rounded down: 9 is reported as 4.
        ps->activeflows = rs.ActiveFlows >> 1;
        ps->has_exclusivemode = TRUE;
        ps->exclusivemode = (rs.Flags & QN_CONF_RULE_STATS_EXCLU) != 0;
        // The increments keep the flags of the rate buffer: a policy's first sample, or a counter
        // that fell, leaves its increment absent and not 0.
        ps->has_incrxbytes = scratch.has_incrxbytes;
        ps->incrxbytes = scratch.incrxbytes;
        ps->has_inctxbytes = scratch.has_inctxbytes;
        ps->inctxbytes = scratch.inctxbytes;
        ps->has_incrxpkts = scratch.has_incrxpkts;
        ps->incrxpkts = scratch.incrxpkts;
        ps->has_inctxpkts = scratch.has_inctxpkts;
        ps->inctxpkts = scratch.inctxpkts;
        // The count grows only once an item is complete, so an early return leaves no half-filled
        // entry within n_policystats.
        arr[StatsReport->n_policystats++] = ps;
        QN_ListDel(pos);
        QN_LibrtcMemFree(pos);
        VpnNode->PolicyNum--;
        estimate--;
    }
    SetActiveFlows(VpnNode);
    return result;
}
