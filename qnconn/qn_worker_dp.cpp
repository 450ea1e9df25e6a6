#include "qnconn/qn_worker_dp.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "qnconn/qn_processor.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_bitset.h"

const char *g_DpOnCpuList = nullptr;
uint64_t g_CpuDpMask[2];

namespace {

std::atomic<QN_DP_WORKER *> s_Workers{nullptr};
std::atomic<uint8_t> s_DpWorkerNum{0}; // gs_DpWorkerNum
int s_WorkersModId = -1;               // the module the array was allocated in

QN_DP_WORKER *Worker(uint8_t Index)
{
    QN_DP_WORKER *workers = s_Workers.load(std::memory_order_acquire);
    if (workers == nullptr || Index >= s_DpWorkerNum.load(std::memory_order_acquire))
        return nullptr;
    return &workers[Index];
}

} // namespace

int QN_DpWorkerModInit(void)
{
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_DEBUG, "Parse g_DpOnCpuList=%s\n",
           g_DpOnCpuList != nullptr ? g_DpOnCpuList : "NULL");
    uint32_t len = g_DpOnCpuList != nullptr ? static_cast<uint32_t>(strlen(g_DpOnCpuList)) : 0;
    int ret = QN_CpuListStr2BitmapMask(g_DpOnCpuList, len, g_CpuDpMask, QN_CPU_MASK_BITS);
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error mod param g_DpOnCpuList=\"%s\"\n",
               g_DpOnCpuList != nullptr ? g_DpOnCpuList : "NULL");
        return ret;
    }
    uint32_t count = 0;
    for (uint32_t cpu = 0; cpu < QN_CPU_MASK_BITS; cpu++)
        count += QN_TestBit(g_CpuDpMask, cpu) ? 1 : 0;
    // Packets are spread by hash modulo the count: a list that selects no CPU in use cannot run.
    if (count == 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error mod param g_DpOnCpuList=\"%s\" selects no cpu\n",
               g_DpOnCpuList != nullptr ? g_DpOnCpuList : "NULL");
        return -EINVAL;
    }
    int modId = QN_ProcessorMemModId();
    void *mem = QN_MemZeroAlloc_NoTrace(modId, sizeof(QN_DP_WORKER) * count, 0);
    if (mem == nullptr)
        return -ENOMEM;
    QN_DP_WORKER *workers = static_cast<QN_DP_WORKER *>(mem);
    for (uint32_t i = 0; i < count; i++)
        new (&workers[i]) QN_DP_WORKER();
    s_WorkersModId = modId;
    uint32_t index = 0;
    for (uint32_t cpu = 0; cpu < QN_CPU_MASK_BITS && index < count; cpu++) {
        if (!QN_TestBit(g_CpuDpMask, cpu))
            continue;
        QN_DP_WORKER *w = &workers[index];
        w->CpuId = static_cast<uint8_t>(cpu);
        w->Index = static_cast<uint8_t>(index);
        if (!QN_QueueInit(&w->Queue)) {
            s_Workers.store(workers, std::memory_order_release);
            s_DpWorkerNum.store(static_cast<uint8_t>(count), std::memory_order_release);
            QN_DpWorkerModExit();
            return -ENOMEM;
        }
        index++;
    }
    s_Workers.store(workers, std::memory_order_release);
    s_DpWorkerNum.store(static_cast<uint8_t>(count), std::memory_order_release);
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Processor Dp inited. Dp worker number %d, first 64 bitmap = 0x%lx\n",
           (int)count, (unsigned long)g_CpuDpMask[0]);
    return 0;
}

void QN_DpWorkerModExit(void)
{
    QN_DP_WORKER *workers = s_Workers.load(std::memory_order_acquire);
    uint8_t count = s_DpWorkerNum.load(std::memory_order_acquire);
    s_DpWorkerNum.store(0, std::memory_order_release);
    s_Workers.store(nullptr, std::memory_order_release);
    if (workers != nullptr) {
        for (uint8_t i = 0; i < count; i++) {
            QN_QueueRelease(workers[i].Queue);
            workers[i].~QN_DP_WORKER();
        }
        QN_MemFree_NoTrace(s_WorkersModId, workers);
    }
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Dp Task Mod exited... \n");
}

int QN_DpWorkerEnqueuePkt(QN_OPAQUE_PACKET *Packet, const QN_DP_WORKER_INPUT *Input, uint8_t MatchType, uint8_t Index)
{
    uint8_t count = s_DpWorkerNum.load(std::memory_order_acquire);
    QN_DP_WORKER *w = nullptr;
    if (Index == QN_DP_WORKER_BY_HASH) {
        if (count != 0)
            w = Worker(static_cast<uint8_t>((QN_OpaquePacketHashIdx(Packet) & 0x7f) % count));
    } else {
        w = Worker(Index);
        if (w == nullptr)
            QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error DP taskid %d\n", (int)Index);
    }
    if (w == nullptr) {
        QN_OpaquePacketDestory(Packet);
        return 0;
    }
    Packet->WorkerPriData[QN_DP_WORKER_FROM_WAN_OFFSET] = MatchType;
    memcpy(Packet->WorkerPriData, Input, sizeof(QN_DP_WORKER_INPUT));
    if (!QN_QueueInsert(Packet, w->Queue, QN_PACKET_QUEUE_RESERVE)) {
        w->DpWorkerEnQueueFullDiscard.fetch_add(1, std::memory_order_relaxed);
        QN_OpaquePacketDestory(Packet);
        return 0;
    }
    w->DpWorkerEnqueuePkt.fetch_add(1, std::memory_order_relaxed);
    if (w->CpuId != 0)
        w->DpWorkerCrossCorePkt.fetch_add(1, std::memory_order_relaxed);
    QN_ProcessorSched(w->CpuId, QN_PROCESSOR_TASK_DP_WORKER);
    return 0;
}

int QN_DpWorker(uint8_t Index, uint16_t Budget)
{
    QN_DP_WORKER *w = Worker(Index);
    if (w == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error DP taskid %d\n", (int)Index);
        return 0;
    }
    w->DpWorkerFnCallCnt.store(w->DpWorkerFnCallCnt.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    int taken = 0;
    while (taken < Budget) {
        QN_OPAQUE_PACKET *pkt = QN_QueueGetOnePacket(w->Queue);
        if (pkt == nullptr)
            break;
        taken++;
        w->DpWorkerProcessPkt.store(w->DpWorkerProcessPkt.load(std::memory_order_relaxed) + 1,
                                    std::memory_order_relaxed);
        QN_DpProcess(pkt);
    }
    return taken;
}

uint8_t QN_DpWorkerNum(void)
{
    return s_DpWorkerNum.load(std::memory_order_acquire);
}

uint8_t QN_DpWorkerGetCpuId(uint8_t Index)
{
    QN_DP_WORKER *w = Worker(Index);
    return w != nullptr ? w->CpuId : QN_PROCESSOR_NO_WORKER;
}

uint32_t QN_DpWorkerPktsInQueue(uint8_t Index)
{
    QN_DP_WORKER *w = Worker(Index);
    return w != nullptr ? QN_QueueCount(w->Queue) : 0;
}

int QN_DpWorkerStats(uint8_t Index, QN_DP_WORKER_STATS *Stats)
{
    QN_DP_WORKER *w = Worker(Index);
    if (w == nullptr || Stats == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error DP taskid %d or Stats=%p\n", (int)Index,
               static_cast<void *>(Stats));
        return 0;
    }
    Stats->DpWorkerEnqueuePkt = w->DpWorkerEnqueuePkt.load(std::memory_order_relaxed);
    Stats->DpWorkerProcessPkt = w->DpWorkerProcessPkt.load(std::memory_order_relaxed);
    Stats->DpWorkerCrossCorePkt = w->DpWorkerCrossCorePkt.load(std::memory_order_relaxed);
    Stats->DpWorkerEnQueueFullDiscard = w->DpWorkerEnQueueFullDiscard.load(std::memory_order_relaxed);
    Stats->DpWorkerFnCallCnt = w->DpWorkerFnCallCnt.load(std::memory_order_relaxed);
    return 1;
}
