#include "qnconn/processor/qn_processor_config.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

#include "qnconn/base/qn_err.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/processor/qn_worker_dp.h"
#include "qnconn/processor/qn_worker_txq.h"
#include "tessel/common/dispatch_server.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// Appends with a bounded print; remembers whether any append was cut (a text that fills the
// buffer to its last byte exactly was not).
class TextOut {
public:
    TextOut(char *Buf, uint32_t Size) : m_Pos(Buf), m_Start(Buf), m_End(QN_TextEnd(Buf, Size)) { *Buf = '\0'; }
    template <typename... Args>
    void Add(const char *Format, Args... args)
    {
        if (!m_End.Cut)
            m_Pos = QN_SEPrintf(m_Pos, m_End, Format, args...);
    }
    void AddRaw(const char *Text) { Add("%s", Text); }
    int Finish(uint32_t *Length) const
    {
        if (Length != nullptr)
            *Length = static_cast<uint32_t>(m_Pos - m_Start);
        return m_End.Cut ? QN_ERR_QNCONN_CONVERT_TO_STR_FAILED : 0;
    }

private:
    char *m_Pos;
    char *m_Start;
    QN_TEXT_END m_End;
};

uint32_t Bit(uint8_t State, uint8_t Mask)
{
    return (State & Mask) != 0 ? 1 : 0;
}

// The index of an "id=N" payload, or -1. The payload is copied first: it need not end in NUL.
int32_t ParseId(const QN_DISPATCH_DESC *Desc, uint32_t Bound)
{
    const QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    if (hdr->Length < QN_DISPATCH_HDR_LEN)
        return -1;
    uint32_t len = hdr->Length - QN_DISPATCH_HDR_LEN;
    char text[64];
    if (len > sizeof(text) - 1)
        len = sizeof(text) - 1;
    memcpy(text, QN_DispatchPayload(Desc), len);
    text[len] = '\0';
    const char *eq = strchr(text, '=');
    if (eq == nullptr || eq != text + 2 || strncasecmp(text, "id", 2) != 0)
        return -1;
    int32_t n = 0;
    const char *numStart = eq + 1;
    char *end = QN_SafeStrGetI32(numStart, 0, &n);
    if (end == nullptr || end == numStart || n < 0 || static_cast<uint32_t>(n) >= Bound)
        return -1;
    return n;
}

} // namespace

int QN_ProcessorStatsStr(uint32_t Index, char *Buf, uint32_t Size, uint32_t *Length)
{
    if (Buf == nullptr || Size == 0)
        return QN_ERR_QNCONN_CONVERT_TO_STR_FAILED;
    if (Index >= g_CpuCoreNum) {
        if (Length != nullptr)
            *Length = 0;
        return 0;
    }
    QN_PROCESSOR *p = QN_ProcessorGet(static_cast<uint8_t>(Index));
    QN_PROCESSOR_STATS stats;
    if (p == nullptr || !QN_ProcessorStats(static_cast<uint8_t>(Index), &stats)) {
        QN_ProcessorPut(p);
        return QN_ERR_QNCONN_CONVERT_TO_STR_FAILED;
    }
    uint8_t state = p->State.load(std::memory_order_acquire);
    TextOut out(Buf, Size);
    out.Add("[Cpu%d Processor Info]\n", (int)Index);
    out.Add("ScheduledToTun:%u\n", Bit(state, QN_PROCESSOR_SCHEDULED_TO_RUN));
    out.Add("IsReschedule:%u\n", Bit(state, QN_PROCESSOR_IS_RESCHEDULE));
    out.Add("ForceCoolDown:%u\n", Bit(state, QN_PROCESSOR_FORCE_COOL_DOWN));
    out.Add("TaskletInited:%u\n", Bit(state, QN_PROCESSOR_TASKLET_INITED));
    out.Add("TimerIsInited:%u\n", Bit(state, QN_PROCESSOR_TIMER_IS_INITED));
    out.Add("WqIsInited:%u\n", Bit(state, QN_PROCESSOR_WQ_IS_INITED));
    out.Add("LastSchedTs: %lu\n", (unsigned long)p->LastSchedTs.load(std::memory_order_relaxed));
    out.Add("CurrSchedTs: %lu\n", (unsigned long)p->CurrSchedTs.load(std::memory_order_relaxed));
    out.AddRaw("  \n");
    out.Add("[Cpu%d Processor stats]\n", (int)Index);
    out.Add("ReschedCnt:%u\n", stats.ReschedCnt);
    out.Add("CoolDownCnt:%u\n", stats.CoolDownCnt);
    if (stats.SkipInCoolDown != 0)
        out.Add("SkipInCoolDown:%u\n", stats.SkipInCoolDown);
    if (stats.SchedOnErrorCpuCnt != 0)
        out.Add("SchedOnErrorCpuCnt:%u\n", stats.SchedOnErrorCpuCnt);
    QN_ProcessorPut(p);
    return out.Finish(Length);
}

int QN_WorkerDpWorkerStatsStr(uint32_t Index, char *Buf, uint32_t Size, uint32_t *Length)
{
    QN_DP_WORKER_STATS stats;
    if (Buf == nullptr || Size == 0 || Index > 0xff || !QN_DpWorkerStats(static_cast<uint8_t>(Index), &stats))
        return QN_ERR_QNCONN_CONVERT_TO_STR_FAILED;
    uint8_t w = static_cast<uint8_t>(Index);
    TextOut out(Buf, Size);
    out.Add("[DP%d Worker Stats on cpu%d]\n", (int)Index, (int)QN_DpWorkerGetCpuId(w));
    uint32_t inQueue = QN_DpWorkerPktsInQueue(w);
    if (inQueue != 0)
        out.Add("PktsInQueue: %u\n", inQueue);
    out.Add("DpWorkerEnqueuePkt: %lu\n", (unsigned long)stats.DpWorkerEnqueuePkt);
    out.Add("DpWorkerProcessPkt: %lu\n", (unsigned long)stats.DpWorkerProcessPkt);
    out.Add("DpWorkerCrossCorePkt: %lu\n", (unsigned long)stats.DpWorkerCrossCorePkt);
    out.AddRaw("  \n");
    if (stats.DpWorkerEnQueueFullDiscard != 0)
        out.Add("DpWorkerEnQueueFullDiscard: %u\n", stats.DpWorkerEnQueueFullDiscard);
    if (stats.DpWorkerFnCallCnt != 0)
        out.Add("DpWorkerFnCallCnt: %u\n", stats.DpWorkerFnCallCnt);
    out.AddRaw("  \n");
    return out.Finish(Length);
}

int QN_WorkerEngineStatsStr(uint32_t Index, char *Buf, uint32_t Size, uint32_t *Length)
{
    QN_ENGINE_WORKER_STATS stats;
    uint32_t flags = 0;
    if (Buf == nullptr || Size == 0 || Index > 0xff ||
        !QN_ProcessorEngineOps()->Stats(static_cast<uint8_t>(Index), &stats, &flags))
        return QN_ERR_QNCONN_CONVERT_TO_STR_FAILED;
    uint32_t lan = 0, wan = 0;
    QN_ProcessorEngineOps()->QueueEleNum(static_cast<uint8_t>(Index), &lan, &wan);
    TextOut out(Buf, Size);
    out.Add("[Engine%d Worker Stats on cpu%d]\n", (int)Index,
            (int)QN_ProcessorEngineOps()->GetCpuId(static_cast<uint8_t>(Index)));
    if (lan != 0)
        out.Add("PktsLanInQueue: %u\n", lan);
    if (wan != 0)
        out.Add("PktsWanInQueue: %u\n", wan);
    out.Add("EngineLanEnqueuePkt: %lu\n", (unsigned long)stats.LanEnqueuePkt);
    out.Add("EngineWanEnqueuePkt: %lu\n", (unsigned long)stats.WanEnqueuePkt);
    out.Add("EngineLanQProcessPkt: %lu\n", (unsigned long)stats.LanQProcessPkt);
    out.Add("EngineWanQProcessPkt: %lu\n", (unsigned long)stats.WanQProcessPkt);
    out.Add("EngineLanCrossCorePkt: %lu\n", (unsigned long)stats.LanCrossCorePkt);
    out.Add("EngineWanCrossCorePkt: %lu\n", (unsigned long)stats.WanCrossCorePkt);
    if (stats.IncomingQueueFullDisc != 0)
        out.Add("IncomingQueueFullDisc: %u\n", stats.IncomingQueueFullDisc);
    out.AddRaw("  \n");
    return out.Finish(Length);
}

int QN_WorkerTxqWorkerStatsStr(uint32_t Index, char *Buf, uint32_t Size, uint32_t *Length)
{
    QN_TXQ_WORKER_STATS stats;
    if (Buf == nullptr || Size == 0 || Index > 0xff || !QN_TxqWorkerStats(static_cast<uint8_t>(Index), &stats))
        return QN_ERR_QNCONN_CONVERT_TO_STR_FAILED;
    uint8_t w = static_cast<uint8_t>(Index);
    TextOut out(Buf, Size);
    out.Add("[Txq%d Worker Stats on cpu%d]\n", (int)Index, (int)QN_TxqWorkerGetCpuId(w));
    uint32_t inQueue = QN_TxqWorkerPktsInQueue(w);
    if (inQueue != 0)
        out.Add("PktsInQueue: %u\n", inQueue);
    out.Add("TxqWorkerEnqueuePkt: %lu\n", (unsigned long)stats.TxqWorkerEnqueuePkt);
    out.Add("TxqWorkerProcessPkt: %lu\n", (unsigned long)stats.TxqWorkerProcessPkt);
    out.Add("TxqWorkerCrossCorePkt: %lu\n\n", (unsigned long)stats.TxqWorkerCrossCorePkt);
    if (stats.TxqWorkerEnQueueFullDiscard != 0)
        out.Add("TxqWorkerEnQueueFullDiscard: %u\n", stats.TxqWorkerEnQueueFullDiscard);
    out.AddRaw("  \n");
    return out.Finish(Length);
}

QN_DISPATCH_DESC *QN_ProcessorDispatchHandler(QN_DISPATCH_DESC *Desc)
{
    QN_DISPATCH_HDR *hdr = QN_DispatchHeader(Desc);
    uint16_t type = hdr->Type;
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "[%s:%d]dispatchHdr->Type=%d\n", __func__, __LINE__, (int)type);
    uint32_t bound = 0;
    int (*build)(uint32_t, char *, uint32_t, uint32_t *) = nullptr;
    switch (type) {
    case QN_DISPATCH_TYPE_PROCESSOR_GET_CPU_STATS:
        bound = g_CpuCoreNum;
        build = QN_ProcessorStatsStr;
        break;
    case QN_DISPATCH_TYPE_PROCESSOR_GET_DP_WORKER_STATS:
        bound = QN_DpWorkerNum();
        build = QN_WorkerDpWorkerStatsStr;
        break;
    case QN_DISPATCH_TYPE_PROCESSOR_GET_ENGINE_WORKER_STATS:
        bound = QN_ProcessorEngineOps()->Num();
        build = QN_WorkerEngineStatsStr;
        break;
    case QN_DISPATCH_TYPE_PROCESSOR_GET_TXQ_WORKER_STATS:
        bound = QN_TxqWorkerNum();
        build = QN_WorkerTxqWorkerStatsStr;
        break;
    default:
        QN_DispatchSetRetCode(Desc, -EINVAL);
        return Desc;
    }
    int32_t id = ParseId(Desc, bound);
    if (id < 0) {
        QN_DispatchSetRetCode(Desc, -EINVAL);
        return Desc;
    }
    QN_DispatchResetPayload(Desc);
    uint32_t length = 0;
    int ret = build(static_cast<uint32_t>(id), QN_DispatchPayload(Desc), QN_DispatchSize(Desc) - QN_DISPATCH_HDR_LEN,
                    &length);
    if (ret != 0)
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Get processor stats error.\n");
    hdr = QN_DispatchHeader(Desc);
    hdr->Length += length;
    return Desc;
}

int QN_ProcessorConfigInit(void)
{
    return QN_DispatchAddModuleFunc(QN_DISPATCH_MOD_PROCESSOR, QN_ProcessorDispatchHandler);
}

void QN_ProcessorConfigExit(void)
{
    QN_DispatchDelModuleFunc(QN_DISPATCH_MOD_PROCESSOR, QN_ProcessorDispatchHandler);
}
