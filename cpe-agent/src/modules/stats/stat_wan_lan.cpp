// The WAN, WAN-priority and LAN parts of a VPN's report element.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/modules/stats/stat_collectors.h"
#include "cpe-agent/src/modules/stats/stat_fragment.h"
#include "cpe-agent/src/modules/stats/stat_rate_buffer.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_netio.h"

namespace {

constexpr uint32_t kInterfaceLan = 1;
constexpr uint32_t kInterfaceWan = 2;
constexpr uint32_t kWanPriNum = QN_CONF_WAN_PRIORITY_NUM;

void SetCounters(InterfaceStats *Intf, const QN_STATS_NETIO &C)
{
    _QN_FillIntfStats(C.BytesInCnt, C.PktsInCnt, C.BytesOutCnt, C.PktsOutCnt, Intf);
}

} // namespace

void _QN_FillIntfStats(uint64_t RxBytes, uint64_t RxPkt, uint64_t TxBytes, uint64_t TxPkt, InterfaceStats *IntfStats)
{
    IntfStats->rxbytes = RxBytes;
    IntfStats->rxpackets = RxPkt;
    IntfStats->txbytes = TxBytes;
    IntfStats->txpackets = TxPkt;
}

WanPriStats **_QN_CreateWanPriStat(QN_MSG *PMsg, size_t *WanPriNum, uint32_t WanID)
{
    const uint8_t wanId = static_cast<uint8_t>(WanID & 0xFFu);
    auto **arr = QnArenaArray<WanPriStats *>(PMsg, kWanPriNum);
    if (arr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        *WanPriNum = 0;
        return nullptr;
    }
    *WanPriNum = kWanPriNum;
    QN_CONF_WAN wan;
    memset(&wan, 0, sizeof(wan));
    int rc = QN_RtcNetioWanGetById(wanId, &wan);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RtcNetioWanGetById failed(%d:%s).\n", -rc, strerror(-rc));
        *WanPriNum = 0;
        return nullptr;
    }
    for (uint32_t p = 0; p < kWanPriNum; p++) {
        WanPriStats *pri = QnArenaNew(PMsg, wan_pri_stats__init);
        if (pri == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
            *WanPriNum = 0;
            return nullptr;
        }
        const QN_STATS_NETIO c = QN_ConfWanStats(&wan, QN_CONF_WAN_STATS_PRIORITY + p);
        pri->wanpriority = p;
        pri->rxbytes = c.BytesInCnt;
        pri->txbytes = c.BytesOutCnt;
        pri->rxpackets = c.PktsInCnt;
        pri->txpackets = c.PktsOutCnt;
        // A scratch record per priority: a new priority must not inherit the rates of the last.
        InterfaceStats scratch;
        interface_stats__init(&scratch);
        SetCounters(&scratch, c);
        char key[QN_STATS_REPORT_NAME_LEN];
        snprintf(key, sizeof(key), "%u_%u", static_cast<unsigned>(wanId), p);
        _QN_CalculateListStatsRate(&scratch, key, QN_WAN_PRI_STATS);
        pri->rxbps = scratch.rxbps;
        pri->txbps = scratch.txbps;
        pri->rxpps = scratch.rxpps;
        pri->txpps = scratch.txpps;
        pri->has_smoothrxbps = pri->has_smoothtxbps = pri->has_smoothrxpps = pri->has_smoothtxpps = TRUE;
        pri->smoothrxbps = scratch.smoothrxbps;
        pri->smoothtxbps = scratch.smoothtxbps;
        pri->smoothrxpps = scratch.smoothrxpps;
        pri->smoothtxpps = scratch.smoothtxpps;
        pri->has_incrxbytes = scratch.has_incrxbytes;
        pri->incrxbytes = scratch.incrxbytes;
        pri->has_inctxbytes = scratch.has_inctxbytes;
        pri->inctxbytes = scratch.inctxbytes;
        pri->has_incrxpkts = scratch.has_incrxpkts;
        pri->incrxpkts = scratch.incrxpkts;
        pri->has_inctxpkts = scratch.has_inctxpkts;
        pri->inctxpkts = scratch.inctxpkts;
        arr[p] = pri;
    }
    return arr;
}

QN_ERR_T _QN_CreateWanStat(QN_MSG *PMsg, StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode)
{
    if (VpnNode->WanNum == 0) {
        StatsReport->n_wanstats = 0;
        StatsReport->wanstats = nullptr;
        return 0;
    }
    auto **arr = QnArenaArray<WanStats *>(PMsg, VpnNode->WanNum);
    if (arr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -ENOSPC;
    }
    StatsReport->wanstats = arr;
    StatsReport->n_wanstats = 0;
    QN_ERR_T result = 0;
    QN_LIST_HEAD *pos;
    QN_LIST_HEAD *n;
    QN_ListForEachSafe(pos, n, &VpnNode->WanList)
    {
        if (!_QN_CheckIfSpaceEnoughForOneItem(PMsg, QN_STATS_TYPE_WAN)) {
            result = -ENOSPC;
            break;
        }
        const QN_CONF_WAN &wan = reinterpret_cast<QN_RTCWanListNode *>(pos)->WanConf;
        // The name field holds at most 15 characters and its end: a full field has none.
        const size_t nameLen = strnlen(wan.PhyIfName, sizeof(wan.PhyIfName));
        if (nameLen >= sizeof(wan.PhyIfName)) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to get ifName by %.16s, ret = %d\n", wan.PhyIfName, -EOVERFLOW);
            return -EOVERFLOW;
        }
        WanStats *item = QnArenaNew(PMsg, wan_stats__init);
        InterfaceStats *intf = item != nullptr ? QnArenaNew(PMsg, interface_stats__init) : nullptr;
        char *name = intf != nullptr ? QnArenaStrDup(PMsg, wan.PhyIfName, nameLen) : nullptr;
        if (name == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
            return -EOVERFLOW;
        }
        item->waninterface = intf;
        intf->interfacename = name;
        item->wanid = wan.CommConf.WanId;
        intf->interfacetype = kInterfaceWan;
        SetCounters(intf, QN_ConfWanStats(&wan, QN_CONF_WAN_STATS_OWN));
        _QN_CalculateListStatsRate(intf, name, QN_WAN_STATS);
        item->iswanup = TRUE;
        item->wanprioritystats = _QN_CreateWanPriStat(PMsg, &item->n_wanprioritystats, wan.CommConf.WanId);
        arr[StatsReport->n_wanstats++] = item;
        QN_ListDel(pos);
        QN_LibrtcMemFree(pos);
        VpnNode->WanNum--;
    }
    return result;
}

QN_ERR_T _QN_CreateLanStat(QN_MSG *PMsg, StatsReportV2C2O *StatsReport, QN_AGENT_MULTI_VPN_LIST_NODE *VpnNode)
{
    const size_t slots = static_cast<size_t>(VpnNode->LanNum) + VpnNode->VsLanNum;
    if (slots == 0) {
        StatsReport->n_lanstat = 0;
        StatsReport->lanstat = nullptr;
        return 0;
    }
    auto **arr = QnArenaArray<LanStats *>(PMsg, slots);
    if (arr == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return -ENOSPC;
    }
    StatsReport->lanstat = arr;
    StatsReport->n_lanstat = 0;
    QN_ERR_T result = 0;
    QN_LIST_HEAD *pos;
    QN_LIST_HEAD *n;
    QN_ListForEachSafe(pos, n, &VpnNode->LanList)
    {
        if (!_QN_CheckIfSpaceEnoughForOneItem(PMsg, QN_STATS_TYPE_LAN)) {
            result = -ENOSPC;
            break;
        }
        const QN_CONF_LAN &lan = reinterpret_cast<QN_RTCLanListNode *>(pos)->LanConf;
        const size_t nameLen = strnlen(lan.PhyIfName, sizeof(lan.PhyIfName));
        LanStats *item = QnArenaNew(PMsg, lan_stats__init);
        InterfaceStats *intf = item != nullptr ? QnArenaNew(PMsg, interface_stats__init) : nullptr;
        char *name = intf != nullptr ? QnArenaStrDup(PMsg, lan.PhyIfName, nameLen) : nullptr;
        if (name == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
            return -EOVERFLOW;
        }
        item->lanid = lan.CommConf.Id;
        item->islanup = TRUE;
        item->lanstats = intf;
        intf->interfacename = name;
        intf->interfacetype = kInterfaceLan;
        SetCounters(intf, QN_ConfLanStats(&lan));
        _QN_CalculateListStatsRate(intf, name, QN_LAN_STATS);
        arr[StatsReport->n_lanstat++] = item;
        QN_ListDel(pos);
        QN_LibrtcMemFree(pos);
        VpnNode->LanNum--;
    }
    return result;
}
