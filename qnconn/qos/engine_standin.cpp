// Idle engines in place of the engine integration: one per CPU of the engine mask, with empty
// queues; a packet handed to an engine leaves through packet I/O's engine output at once.
// Replaced by the engine integration itself.
#include <errno.h>
#include <string.h>

#include "qnconn/netio/netio_tables.h"
#include "qnconn/netio/qn_netio_xmit.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/qos/qn_engine.h"
#include "qnconn/qos/shaper_stats.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_bitset.h"

const char *g_EngineOnCpuList = nullptr;
uint64_t g_EngineFullMap[2];
std::atomic<uint16_t> g_ConnPmtuWarningValue{1000};
std::atomic<uint32_t> g_LttMaxNum{1024};
std::atomic<uint64_t> g_LttRecoverTimeoutJiffies{0};

namespace {

uint8_t s_EngineNum = 0;
uint8_t s_EngineCpu[QN_PROCESSOR_CPU_MAX];

} // namespace

int QN_EngineModInit(void)
{
    uint32_t len = g_EngineOnCpuList != nullptr ? static_cast<uint32_t>(strlen(g_EngineOnCpuList)) : 0;
    int ret = QN_CpuListStr2BitmapMask(g_EngineOnCpuList, len, g_EngineFullMap, QN_CPU_MASK_BITS);
    if (ret < 0)
        return ret;
    s_EngineNum = 0;
    for (uint32_t cpu = 0; cpu < QN_CPU_MASK_BITS; cpu++) {
        if (QN_TestBit(g_EngineFullMap, cpu))
            s_EngineCpu[s_EngineNum++] = static_cast<uint8_t>(cpu);
    }
    QN_ShaperModInit();
    ret = QN_PcapModInit();
    if (ret < 0)
        QN_ShaperModRelease();
    return ret;
}

void QN_EngineModRelease(void)
{
    QN_ShaperModRelease();
    QN_PcapModRelease();
    s_EngineNum = 0;
}

uint8_t QN_EngineNum(void)
{
    return s_EngineNum;
}

uint8_t QN_EngineGetCpuId(uint8_t Engine)
{
    return Engine < s_EngineNum ? s_EngineCpu[Engine] : 255;
}

int QN_EngineWorker(uint8_t Engine, uint16_t Budget)
{
    (void)Budget;
    if (Engine >= s_EngineNum) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Get Engine %d failed\n", (int)Engine);
        return 0;
    }
    return 0;
}

int QN_EngineStats(uint8_t Engine, QN_ENGINE_WORKER_STATS *Stats, uint32_t *Flags)
{
    if (Engine >= s_EngineNum || Stats == nullptr)
        return 0;
    memset(Stats, 0, sizeof(*Stats));
    if (Flags != nullptr)
        *Flags = 0;
    return 1;
}

void QN_EngineQueueEleNum(uint8_t Engine, uint32_t *LanNum, uint32_t *WanNum)
{
    (void)Engine;
    if (LanNum != nullptr)
        *LanNum = 0;
    if (WanNum != nullptr)
        *WanNum = 0;
}

int QN_TxqSendPacket(uint8_t EngineId, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit)
{
    (void)EngineId;
    (void)Transit;
    QN_OpaquePacketDestory(Packet);
    return 0;
}

void QN_BaseEnginePreRelease(void) {}

void QN_EngineLttEventStop(void) {}

int QN_ShaperGetPriorityBandWidth(uint8_t ShaperId, uint8_t Priority, uint8_t Direction, uint64_t *Limit,
                                  uint64_t *Remaining)
{
    (void)ShaperId;
    (void)Priority;
    (void)Direction;
    (void)Limit;
    (void)Remaining;
    return -14501; // no shaper exists
}

int QN_EngineIn(QN_OPAQUE_PACKET *Packet, uint8_t EngineId)
{
    (void)EngineId;
    return QN_NetIoSendEnginePkt(Packet);
}
