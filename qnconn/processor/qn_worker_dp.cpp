#include "qnconn/processor/qn_worker_dp.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "qnconn/processor/qn_processor.h"
#include "qnconn/processor/qn_worker_queue.h"
#include "tessel/common/qn_log.h"

const char *g_DpOnCpuList = nullptr;
uint64_t g_CpuDpMask[2];

namespace {

QN_WORKER_SET s_DpWorkers; // gs_DpWorkerNum is its count
std::atomic<QN_DP_PROCESS_FUNC> s_ProcessFunc{nullptr};

const char *ListText(void)
{
    return g_DpOnCpuList != nullptr ? g_DpOnCpuList : "NULL";
}

} // namespace

int QN_DpWorkerModInit(void)
{
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_DEBUG, "Parse g_DpOnCpuList=%s\n", ListText());
    uint32_t len = g_DpOnCpuList != nullptr ? static_cast<uint32_t>(strlen(g_DpOnCpuList)) : 0;
    int ret = QN_CpuListStr2BitmapMask(g_DpOnCpuList, len, g_CpuDpMask, QN_CPU_MASK_BITS);
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error mod param g_DpOnCpuList=\"%s\"\n", ListText());
        return ret;
    }
    ret = QN_WorkerSetBuild(&s_DpWorkers, g_CpuDpMask);
    if (ret == -EINVAL)
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error mod param g_DpOnCpuList=\"%s\" selects no cpu\n",
               ListText());
    if (ret < 0)
        return ret;
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Processor Dp inited. Dp worker number %d, first 64 bitmap = 0x%lx\n",
           (int)QN_DpWorkerNum(), (unsigned long)g_CpuDpMask[0]);
    return 0;
}

void QN_DpWorkerModExit(void)
{
    QN_WorkerSetRelease(&s_DpWorkers);
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Dp Task Mod exited... \n");
}

int QN_DpWorkerEnqueuePkt(QN_OPAQUE_PACKET *Packet, const QN_DP_WORKER_INPUT *Input, uint8_t MatchType, uint8_t Index)
{
    uint8_t count = QN_DpWorkerNum();
    QN_WORKER_QUEUE *w = nullptr;
    if (Index == QN_DP_WORKER_BY_HASH) {
        if (count != 0)
            w = QN_WorkerSetGet(&s_DpWorkers, static_cast<uint8_t>((QN_OpaquePacketHashIdx(Packet) & 0x7f) % count));
    } else {
        w = QN_WorkerSetGet(&s_DpWorkers, Index);
        if (w == nullptr)
            QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error DP taskid %d\n", (int)Index);
    }
    if (w == nullptr) {
        QN_OpaquePacketDestory(Packet);
        return 0;
    }
    Packet->WorkerPriData[QN_DP_WORKER_FROM_WAN_OFFSET] = MatchType;
    memcpy(Packet->WorkerPriData, Input, sizeof(QN_DP_WORKER_INPUT));
    QN_WorkerQueuePut(w, Packet, QN_PROCESSOR_TASK_DP_WORKER);
    return 0;
}

int QN_DpWorker(uint8_t Index, uint16_t Budget)
{
    QN_WORKER_QUEUE *w = QN_WorkerSetGet(&s_DpWorkers, Index);
    if (w == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error DP taskid %d\n", (int)Index);
        return 0;
    }
    w->FnCallCnt.store(w->FnCallCnt.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    int taken = 0;
    QN_OPAQUE_PACKET *pkt;
    while (taken < Budget && (pkt = QN_WorkerQueueTake(w)) != nullptr) {
        taken++;
        s_ProcessFunc.load(std::memory_order_acquire)(pkt);
    }
    return taken;
}

uint8_t QN_DpWorkerNum(void)
{
    return s_DpWorkers.Num.load(std::memory_order_acquire);
}

uint8_t QN_DpWorkerGetCpuId(uint8_t Index)
{
    QN_WORKER_QUEUE *w = QN_WorkerSetGet(&s_DpWorkers, Index);
    return w != nullptr ? w->CpuId : QN_PROCESSOR_NO_WORKER;
}

uint32_t QN_DpWorkerPktsInQueue(uint8_t Index)
{
    QN_WORKER_QUEUE *w = QN_WorkerSetGet(&s_DpWorkers, Index);
    return w != nullptr ? QN_QueueCount(w->Queue) : 0;
}

int QN_DpWorkerStats(uint8_t Index, QN_DP_WORKER_STATS *Stats)
{
    QN_WORKER_QUEUE *w = QN_WorkerSetGet(&s_DpWorkers, Index);
    if (w == nullptr || Stats == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error DP taskid %d or Stats=%p\n", (int)Index,
               static_cast<void *>(Stats));
        return 0;
    }
    Stats->DpWorkerEnqueuePkt = w->EnqueuePkt.load(std::memory_order_relaxed);
    Stats->DpWorkerProcessPkt = w->ProcessPkt.load(std::memory_order_relaxed);
    Stats->DpWorkerCrossCorePkt = w->CrossCorePkt.load(std::memory_order_relaxed);
    Stats->DpWorkerEnQueueFullDiscard = w->EnQueueFullDiscard.load(std::memory_order_relaxed);
    Stats->DpWorkerFnCallCnt = w->FnCallCnt.load(std::memory_order_relaxed);
    return 1;
}

void QN_DpWorkerProcessFuncSet(QN_DP_PROCESS_FUNC Func)
{
    s_ProcessFunc.store(Func, std::memory_order_release);
}
