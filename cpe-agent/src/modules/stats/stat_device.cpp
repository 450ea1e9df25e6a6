// The device figures (CPU, memory, disk) of the default collector set, the set-table figures of
// element 0, and the CPOP and online-address entries, which report nothing.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cpe-agent/src/base/device_info.h"
#include "cpe-agent/src/base/msg_arena.h"
#include "cpe-agent/src/modules/stats/stat_collectors.h"
#include "cpe-agent/src/services/agent_dev_global.h"
#include "librtc/agent_log.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"

uint64_t *g_CpuIdlesPre = nullptr;
uint64_t *g_CpuTotalsPre = nullptr;
uint64_t *g_CpuIdlesAfter = nullptr;
uint64_t *g_CpuTotalsAfter = nullptr;

namespace {

constexpr uint32_t kUsageAlarm = 8000; // hundredths of a percent
constexpr uint32_t kAlarmPercent = 80;

bool enabledByThis = false;
QN_STATS_SHRINK_GET_FUNC s_ShrinkGet = QN_AgentExternGetShrinkPacketOnStatus;
QN_STATS_SHRINK_SET_FUNC s_ShrinkSet = QN_AgentExternSetShrinkPacketOn;

} // namespace

void _QN_ShrinkStateReset(void)
{
    enabledByThis = false;
}

void _QN_StatsSetShrinkOps(QN_STATS_SHRINK_GET_FUNC Get, QN_STATS_SHRINK_SET_FUNC Set)
{
    s_ShrinkGet = Get != nullptr ? Get : QN_AgentExternGetShrinkPacketOnStatus;
    s_ShrinkSet = Set != nullptr ? Set : QN_AgentExternSetShrinkPacketOn;
}

uint32_t _QN_KibTextToMib(const char *Text)
{
    // 64 bits: 4 TiB and more do not fit 32 bits of KiB, and a wrapped size is a wrong one.
    char *end = nullptr;
    errno = 0;
    unsigned long long kib = strtoull(Text, &end, 10);
    if (end == Text)
        return 0;
    if (errno == ERANGE)
        return UINT32_MAX;
    unsigned long long mib = kib >> 10;
    return mib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mib);
}

BOOL _QN_CpuUsageOf(uint64_t IdlePre, uint64_t TotalPre, uint64_t IdleAfter, uint64_t TotalAfter, uint32_t *Usage)
{
    const uint64_t idle = IdleAfter - IdlePre;
    const uint64_t total = TotalAfter - TotalPre;
    if (IdlePre == 0 || TotalPre == 0 || total == 0 || total < idle)
        return FALSE;
    const float usage = static_cast<float>(100.0 - static_cast<double>(idle) * 100.0 / static_cast<double>(total));
    *Usage = static_cast<uint32_t>(usage * 100.0f);
    return TRUE;
}

void _QN_CpuUsageFill(uint32_t CpuNum, uint64_t *IdlesPre, uint64_t *TotalsPre, const uint64_t *IdlesAfter,
                      const uint64_t *TotalsAfter, uint32_t *Usage)
{
    Usage[CpuNum] = 0;
    for (uint32_t i = 0; i < CpuNum; i++) {
        Usage[i] = 0;
        uint32_t u = 0;
        if (_QN_CpuUsageOf(IdlesPre[i], TotalsPre[i], IdlesAfter[i], TotalsAfter[i], &u)) {
            Usage[i] = u;
            Usage[CpuNum] += u;
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR,
                         "Create cpu%d info failed, unreasonable value: idle(%lu) total(%lu), CpuIdlesAfter(%lu) "
                         "CpuIdlesPre(%lu) CpuTotalsAfter(%lu) CpuTotalsPre(%lu).\n",
                         static_cast<int>(i), static_cast<unsigned long>(IdlesAfter[i] - IdlesPre[i]),
                         static_cast<unsigned long>(TotalsAfter[i] - TotalsPre[i]),
                         static_cast<unsigned long>(IdlesAfter[i]), static_cast<unsigned long>(IdlesPre[i]),
                         static_cast<unsigned long>(TotalsAfter[i]), static_cast<unsigned long>(TotalsPre[i]));
        }
        IdlesPre[i] = IdlesAfter[i];
        TotalsPre[i] = TotalsAfter[i];
    }
    if (CpuNum != 0)
        Usage[CpuNum] /= CpuNum;
}

QN_ERR_T _QN_SetShrinkAccordingMemUsage(uint64_t MemTotal, uint64_t MemUsed)
{
    if (!enabledByThis && MemUsed > MemTotal * 80 / 100) {
        QN_AGENT_SHRINK_CONF conf = {};
        s_ShrinkGet(&conf);
        // Only the automatic mode is ours to switch, and only while it is off.
        if (!(conf.HasBeenSet && conf.Type == QN_AGENT_SHRINK_PACKET_AUTO && !conf.Enable))
            return 0;
        BOOL on = TRUE;
        int32_t rc = s_ShrinkSet(QN_AGENT_SHRINK_PACKET_AUTO, &on);
        if (rc == 0)
            enabledByThis = true;
        return rc;
    }
    if (enabledByThis && MemUsed < MemTotal * 60 / 100) {
        BOOL off = FALSE;
        int32_t rc = s_ShrinkSet(QN_AGENT_SHRINK_PACKET_AUTO, &off);
        if (rc == 0)
            enabledByThis = false;
        return rc;
    }
    return 0;
}

void _QN_StatsPrintDevInfoByThreshold(const uint32_t *CpuUsage, uint32_t CpuUsageNum, uint32_t TotalDisk,
                                      uint32_t UsedDisk, uint32_t TotalMem, uint32_t UsedMem)
{
    if (CpuUsage != nullptr && CpuUsageNum != 0) {
        for (uint32_t i = 0; i + 1 < CpuUsageNum; i++) {
            if (CpuUsage[i] > kUsageAlarm)
                QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Cpu[%u] usage rate takes up more than %u%%, current %0.2f%%\n", i,
                             kAlarmPercent, CpuUsage[i] / 100.0);
        }
        if (CpuUsage[CpuUsageNum - 1] > kUsageAlarm)
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Cpu total usage rate takes up more than %u%%, current %0.2f%%\n",
                         kAlarmPercent, CpuUsage[CpuUsageNum - 1] / 100.0);
    }
    if (TotalDisk == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get total disk is zero\n");
    } else {
        const float rate = static_cast<float>(UsedDisk) / static_cast<float>(TotalDisk) * 100.0f;
        if (rate >= 80.0f)
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                         "Disk takes up more than %u%%, current usage rate  %0.2f%%, total disk %uMB, current %uMB\n",
                         kAlarmPercent, static_cast<double>(rate), TotalDisk, UsedDisk);
    }
    if (TotalMem == 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Get total mem is zero\n");
    } else {
        const float rate = static_cast<float>(UsedMem) / static_cast<float>(TotalMem) * 100.0f;
        if (rate >= 80.0f)
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO,
                         "Memory takes up more than %u%%, current usage rate  %0.2f%%, total memory %uMB, current "
                         "%uMB\n",
                         kAlarmPercent, static_cast<double>(rate), TotalMem, UsedMem);
    }
}

SystemStats *_QN_CreateDevInfo(QN_MSG *PMsg)
{
    SystemStats *ss = QnArenaNew(PMsg, system_stats__init);
    if (ss == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return nullptr;
    }
    const uint32_t cpus = g_CpuNum;
    ss->n_cpuusage = cpus + 1;
    ss->cpuusage = QnArenaArray<uint32_t>(PMsg, ss->n_cpuusage);
    if (ss->cpuusage == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return nullptr;
    }
    if (g_CpuIdlesPre != nullptr && QN_GetTotalCpu(g_CpuTotalsAfter, g_CpuIdlesAfter) == 0)
        _QN_CpuUsageFill(cpus, g_CpuIdlesPre, g_CpuTotalsPre, g_CpuIdlesAfter, g_CpuTotalsAfter, ss->cpuusage);
    char memTotal[QN_DEVICE_INFO_TEXT_LEN] = "0";
    char memFree[QN_DEVICE_INFO_TEXT_LEN] = "0";
    char memUsed[QN_DEVICE_INFO_TEXT_LEN] = "0";
    char diskTotal[QN_DEVICE_INFO_TEXT_LEN] = "0";
    char diskFree[QN_DEVICE_INFO_TEXT_LEN] = "0";
    char diskUsed[QN_DEVICE_INFO_TEXT_LEN] = "0";
    QN_GetMemInfo(memTotal, memFree, memUsed);
    QN_GetDiskInfo(diskTotal, diskFree, diskUsed);
    ss->disktotal = _QN_KibTextToMib(diskTotal);
    ss->diskused = _QN_KibTextToMib(diskUsed);
    ss->memtotal = _QN_KibTextToMib(memTotal);
    ss->memused = _QN_KibTextToMib(memUsed);
    QN_ERR_T rc = _QN_SetShrinkAccordingMemUsage(ss->memtotal, ss->memused);
    if (rc != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set shrink_packet_on failed! ret %d\n", rc);
    _QN_StatsPrintDevInfoByThreshold(ss->cpuusage, static_cast<uint32_t>(ss->n_cpuusage), ss->disktotal, ss->diskused,
                                     ss->memtotal, ss->memused);
    return ss;
}

IpsetStats *_QN_CreateIpsetStat(QN_MSG *PMsg)
{
    QN_CONF_IPSET req;
    memset(&req, 0, sizeof(req));
    QN_STATUS_IPSET_SET_NUM num = {};
    int rc = QN_ImcConfGet(QN_IMC_MOD_IPSET, QN_CONF_IPSET_OP_TYPE_GET_SET_NUM, &req, sizeof(req), &num, sizeof(num));
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to get ipset num\n");
        return nullptr;
    }
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Ipset ArraySize: %u, UseNum: %u\n", num.ArraySize, num.UseNum);
    IpsetStats *is = QnArenaNew(PMsg, ipset_stats__init);
    if (is == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Message is too long.\n");
        return nullptr;
    }
    is->ipsetmaxsize = num.ArraySize;
    is->ipsetusedsize = num.UseNum;
    return is;
}

CPopStats *_QN_CreateCPopStat(QN_MSG *)
{
    return nullptr;
}

QN_ERR_T _QN_CreateOnlineIpNum(StatsReportV2C2O *, QN_AGENT_MULTI_VPN_LIST_NODE *)
{
    return 0;
}
