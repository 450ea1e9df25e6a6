// Processors: one per CPU the datapath uses, each driven by a tasklet thread bound to its CPU.
// One run drains the processor's datapath worker, engine worker and transmit-queue worker in
// turn within a packet budget. Producers wake a processor with QN_ProcessorSched; a 4 ms loop
// timer runs it regardless. Wake-ups right after a run are held back, not lost: the processor
// remembers them (WakePending), a run that a wake-up reached while under way runs again at its
// end, and the producer's end of batch (QN_ProcessorKickPending) wakes a processor whose
// wake-up it held back, so no packet waits for the loop timer. A processor busy for too long is
// forced into a short cool-down.
//
// Threads: QN_ProcessorSched from any thread; runs on the processor's tasklet thread only;
// tunables and state bits are atomics; readers of a processor hold a reference.
#ifndef QN_PROCESSOR_H
#define QN_PROCESSOR_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "tessel/common/opaque_packet.h"
#include "tessel/linux-uspace/qn_tasklet.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

#define QN_PROCESSOR_CPU_MAX 128
#define QN_CPU_MASK_BITS 128
#define QN_CPU_MASK_WORDS (QN_CPU_MASK_BITS / 64)
#define QN_PROCESSOR_NO_WORKER 255

// State bits of a processor.
#define QN_PROCESSOR_SCHEDULED_TO_RUN 0x01U
#define QN_PROCESSOR_TASKLET_INITED 0x02U
#define QN_PROCESSOR_IS_RESCHEDULE 0x04U
#define QN_PROCESSOR_FORCE_COOL_DOWN 0x08U
#define QN_PROCESSOR_TIMER_IS_INITED 0x10U
#define QN_PROCESSOR_WQ_IS_INITED 0x20U
// Work was queued since the current or last run began and its wake-up was held back.
#define QN_PROCESSOR_WAKE_PENDING 0x40U

// Task types of QN_ProcessorSched: only shown in the error line.
typedef enum _QN_PROCESSOR_TASK_TYPE {
    QN_PROCESSOR_TASK_RESCHED = 0,
    QN_PROCESSOR_TASK_TIMER = 1,
    QN_PROCESSOR_TASK_DP_WORKER = 2,
    QN_PROCESSOR_TASK_ENGINE = 3,
    QN_PROCESSOR_TASK_TXQ_WORKER = 4,
    QN_PROCESSOR_TASK_BASECODE = 5,
    QN_PROCESSOR_TASK_MAX = 6,
} QN_PROCESSOR_TASK_TYPE;

typedef struct _QN_PROCESSOR_STATS {
    uint32_t ReschedCnt;
    uint32_t CoolDownCnt;
    uint32_t SkipInCoolDown;
    uint32_t SchedOnErrorCpuCnt;
} QN_PROCESSOR_STATS;

typedef struct _QN_PROCESSOR {
    std::atomic<uint8_t> State; // QN_PROCESSOR_* bits
    uint8_t CpuId;
    uint8_t EngineIdx; // QN_PROCESSOR_NO_WORKER when none
    uint8_t DpWorkerIdx;
    uint8_t TxqWorkerIdx;
    QN_TASKLET Tasklet;
    QN_WORKSTRUCT Work;
    std::atomic<uint32_t> ReschedCnt;
    std::atomic<uint32_t> CoolDownCnt;
    std::atomic<uint32_t> SkipInCoolDown;
    std::atomic<uint32_t> SchedOnErrorCpuCnt;
    std::atomic<uint64_t> LastSchedTs; // us; end of the last run
    std::atomic<uint64_t> CurrSchedTs; // us; start of the current chain of runs
    std::atomic<uint32_t> RefCnt;
    QN_TIMER_S Timer;
    // Period the loop timer runs at now, in ms: the 4 ms tick while the processor has work, a
    // longer one (up to the engine's next event) once a run found nothing to do.
    std::atomic<uint32_t> TickMs;
    std::mutex TimerMu; // serialises re-arming the loop timer with its deletion at exit
} QN_PROCESSOR;

// Wakes every processor that has a held-back wake-up and no run requested, whatever time has
// passed since its last run. Producers call it once at the end of a batch of packets.
void QN_ProcessorKickPending(void);

// CPUs the datapath uses (1 in this system; at most 128): g_CpuCoreNum.
#include "qnconn/base/dp_settings.h"

// The engine's transit record, copied verbatim between the engine and the transmit queue.
#include "engine/platform/orvbase.h"

typedef struct _QN_ENGINE_WORKER_STATS {
    uint64_t LanQProcessPkt;
    uint64_t WanQProcessPkt;
    uint64_t LanCrossCorePkt;
    uint64_t WanCrossCorePkt;
    uint64_t LanEnqueuePkt;
    uint64_t WanEnqueuePkt;
    uint32_t IncomingQueueFullDisc;
} QN_ENGINE_WORKER_STATS;

// A kind of worker the processors run (datapath workers, engines, transmit-queue workers): its
// module start (0 or negative), one run of worker Worker taking at most Budget items (the items
// taken), and its module stop. Each kind registers itself before QN_ProcessorInit.
typedef struct _QN_WORKER_KIND {
    int (*Init)(void);
    int (*Body)(uint8_t Worker, uint16_t Budget);
    void (*Exit)(void);
} QN_WORKER_KIND;

// Kind is QN_PROCESSOR_TASK_DP_WORKER, _ENGINE or _TXQ_WORKER; the record is kept by pointer.
void QN_ProcessorWorkerKindRegister(uint32_t Kind, const QN_WORKER_KIND *Ops);

// What the processors and their statistics ask of the engines beyond their worker kind.
typedef struct _QN_PROCESSOR_ENGINE_OPS {
    const uint64_t *CpuMap; // the engines' CPU mask (two words)
    void (*PreRelease)(void);
    void (*LttEventStop)(void);
    uint8_t (*Num)(void);
    uint8_t (*GetCpuId)(uint8_t Engine);
    int (*Stats)(uint8_t Engine, QN_ENGINE_WORKER_STATS *Stats, uint32_t *Flags);
    void (*QueueEleNum)(uint8_t Engine, uint32_t *LanNum, uint32_t *WanNum);
    // Transmits one packet the engine produced; owns the packet.
    int (*SendPacket)(uint8_t EngineId, QN_OPAQUE_PACKET *Packet, const ORV_TRANSIT *Transit);
    // Milliseconds until the engine's next timed event (0 when due); null: always due soon.
    int32_t (*NextEventInMs)(uint8_t Engine);
} QN_PROCESSOR_ENGINE_OPS;

// Stored by pointer; set before QN_ProcessorInit.
void QN_ProcessorEngineOpsSet(const QN_PROCESSOR_ENGINE_OPS *Ops);
// The record; a call before it is set is a bug and aborts with one line.
const QN_PROCESSOR_ENGINE_OPS *QN_ProcessorEngineOps(void);

int QN_ProcessorInit(void);
void QN_ProcessorExit(void);
void QN_ProcessorSched(uint8_t CpuId, uint32_t TaskType);
QN_PROCESSOR *QN_ProcessorGet(uint8_t CpuId);
void QN_ProcessorPut(QN_PROCESSOR *Processor);
// 1 with the four counters copied; 0 for a missing output or an unknown CPU.
int QN_ProcessorStats(uint8_t CpuId, QN_PROCESSOR_STATS *Stats);
// The memory module "DpProcessor"; -1 when not registered.
int QN_ProcessorMemModId(void);
uint8_t QN_DefaultLogLevel(void);
// Builds a CPU mask of MaskBits bits from a CPU list ("0-3,5"); no text: every CPU in use.
// 0 or -EINVAL.
int QN_CpuListStr2BitmapMask(const char *Text, uint32_t Length, uint64_t *Mask, uint32_t MaskBits);

// Tunables: setters return 1 when they stored the value, 0 when they refused it.
uint16_t QN_WorkerDpLoopLimitGet(void);
int QN_WorkerDpLoopLimitSet(uint16_t Limit);
uint16_t QN_WorkerEngineLoopLimitGet(void);
int QN_WorkerEngineLoopLimitSet(uint16_t Limit);
uint16_t QN_WorkerTxqLoopLimitGet(void);
int QN_WorkerTxqLoopLimitSet(uint16_t Limit);
uint16_t QN_ProcessorTotalLoopLimitGet(void);
int QN_ProcessorTotalLoopLimitSet(uint16_t Limit);
uint16_t QN_ProcessorSchedDelayUSGet(void);
void QN_ProcessorSchedDelayUSSet(uint16_t DelayUs);
uint16_t QN_ProcessorCoolDownTimeMSGet(void);
int QN_ProcessorCoolDownTimeMSSet(uint16_t TimeMs);
uint16_t QN_ProcessorCoolDownTrigMSGet(void);
int QN_ProcessorCoolDownTrigMSSet(uint16_t TimeMs);

// Dispatch module 16 (qn_processor_config.cpp).
int QN_ProcessorConfigInit(void);
void QN_ProcessorConfigExit(void);

// For tests and benchmarks: the microsecond clock of the runs (nullptr: the monotonic clock),
// and whether QN_ProcessorInit starts the tasklet threads and loop timers (without them, runs
// happen only through QN_ProcessorRun).
void QN_ProcessorClockSet(uint64_t (*NowUs)(void));
void QN_ProcessorThreadsSet(bool Start);
// One run of the processor of CpuId, as its tasklet thread makes it.
void QN_ProcessorRun(uint8_t CpuId);

#endif
