/*
 * Runs the datapath, engine and transmit queue workers of each CPU from one tasklet per processor,
 * within a budget per run. Producers mark a processor with QN_ProcessorSched and wake it at once
 * or leave the mark for QN_ProcessorKickPending; a loop timer schedules the tasklet too, so
 * held-back work is still picked up. QN_ProcessorRun then calls the worker bodies round by round,
 * and ends by rescheduling itself, cooling down or slowing the timer. The atomic State bits of
 * each processor tie these paths together. Worker kinds and engine operations must be registered
 * before QN_ProcessorInit, because using a missing one aborts the process.
 */
#include "qnconn/processor/qn_processor.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "qnconn/processor/qn_worker_dp.h"
#include "qnconn/processor/qn_worker_txq.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_bitset.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// Filled by QN_ProcessorWorkerKindRegister and indexed by task type. Only pointers are kept, so a
// registered table must stay valid for as long as the processors use it.
std::atomic<const QN_WORKER_KIND *> s_Kinds[QN_PROCESSOR_TASK_MAX];
std::atomic<const QN_PROCESSOR_ENGINE_OPS *> s_EngineOps{nullptr};

// Type is not range-checked here, so callers pass one of the task constants. A kind that was never
// registered ends the process instead of returning null, which lets callers use the result
// directly.
const QN_WORKER_KIND *Kind(uint32_t Type)
{
    const QN_WORKER_KIND *k = s_Kinds[Type].load(std::memory_order_acquire);
    if (k == nullptr) {
        fprintf(stderr, "processor: worker kind %u not registered\n", Type);
        abort();
    }
    return k;
}

constexpr uint32_t kTaskletTickIntervalMs = 4; // s_TaskletTickIntervalMs
// The longest the loop timer sleeps while the processor is idle; the engines ask for a run at
// least this often too.
constexpr uint32_t kIdleTickMaxMs = 1000;
constexpr uint8_t kLogLevel = QN_LOG_LEVEL_INFO;

// Loop limits bound the work of one Body call, while the total limit bounds a whole run. They are
// read again in every round, so a change takes effect even during a run.
std::atomic<uint16_t> s_DpLoopLimit{64};
std::atomic<uint16_t> s_EngineLoopLimit{64};
std::atomic<uint16_t> s_TxqLoopLimit{64};
std::atomic<uint16_t> s_TotalLoopLimit{256};
std::atomic<uint16_t> s_SchedDelayUs{100};
std::atomic<uint16_t> s_CoolDownTimeMs{1};
std::atomic<uint16_t> s_CoolDownTrigMs{30};

std::atomic<int> s_MemModId{-1};
std::atomic<QN_PROCESSOR *> s_Processors{nullptr};
std::atomic<uint64_t (*)(void)> s_NowUs{nullptr};
// Read once by QN_ProcessorInit. When false, no tasklets or timers are created and the processors
// run only when QN_ProcessorRun is called directly.
std::atomic<bool> s_StartThreads{true};
// Not atomic: readers load s_Processors with acquire first, and the count is written before that
// pointer is published.
uint32_t s_ProcessorNum = 0; // processors in s_Processors; changed by start and stop only

uint64_t NowUs(void)
{
    uint64_t (*now)(void) = s_NowUs.load(std::memory_order_acquire);
    return now != nullptr ? now() : QN_GetCurrentUsecs();
}

// True when at least one of the given bits is set, so a caller may pass several bits joined with
// OR, as the idle test in QN_ProcessorRun does.
bool StateHas(const QN_PROCESSOR *P, uint8_t Bit)
{
    return (P->State.load(std::memory_order_acquire) & Bit) != 0;
}

// Producers and the run change different bits of the same byte concurrently. The atomic
// read-modify-write keeps one side from overwriting the other's bit, which a separate load and
// store could do.
void StateSet(QN_PROCESSOR *P, uint8_t Bit)
{
    P->State.fetch_or(Bit, std::memory_order_acq_rel);
}

void StateClear(QN_PROCESSOR *P, uint8_t Bit)
{
    P->State.fetch_and(static_cast<uint8_t>(~Bit), std::memory_order_acq_rel);
}

// Returns 1 when the value was stored and 0 when it is out of range, in which case the old value
// stays. Both bounds are allowed values. Relaxed order is enough, since no other data is published
// through a tunable.
int StoreLimit(std::atomic<uint16_t> &Word, uint16_t Value, uint16_t Min, uint16_t Max)
{
    if (Value < Min || Value > Max)
        return 0;
    Word.store(Value, std::memory_order_relaxed);
    return 1;
}

// Data is the CPU number QN_ProcessorInit gave to QN_TaskletInitOnCpu, not a pointer.
void TaskletRun(uintptr_t Data)
{
    QN_ProcessorRun(static_cast<uint8_t>(Data));
}

void LoopTimerFire(QN_TIMER_S *Timer)
{
    QN_PROCESSOR *p = reinterpret_cast<QN_PROCESSOR *>(static_cast<uintptr_t>(QN_TIMER_DATA(Timer)));
    // The loop timer runs the processor whatever its state says, so no work waits longer than
    // one tick even when a wake-up was dropped.
    QN_TaskletSchedule(&p->Tasklet);
}

// The work is prepared for every processor, even one without workers or with threads turned off.
// The bit test keeps it from scheduling a tasklet that was never initialised.
void WorkRun(QN_WORKSTRUCT *Work)
{
    QN_PROCESSOR *p = QN_CONTAINER_OF(Work, QN_PROCESSOR, Work);
    if (StateHas(p, QN_PROCESSOR_TASKLET_INITED))
        QN_TaskletSchedule(&p->Tasklet);
}

// Sets the loop timer's period after a run: the 4 ms tick while there is work, and once a run
// found none, the time until its engine's next timed event (at most kIdleTickMaxMs), so that an
// idle processor does not wake 250 times a second for nothing. Producers wake it at once
// meanwhile (QN_ProcessorSched holds nothing back while the tick is slow). Re-armed only when
// the period changes: re-arming restarts the period.
void PaceLoopTimer(QN_PROCESSOR *P, bool Idle)
{
    // With an engine on an idle processor, its next event sets the period: 250 ms gives 250, 2 ms
    // or a negative wait gives 4, and 5000 ms gives 1000. An engine table without NextEventInMs
    // counts as a wait of 0 and keeps the 4 ms tick. An idle processor without an engine gets the
    // full 1000 ms.
    uint32_t periodMs = kTaskletTickIntervalMs;
    if (Idle) {
        periodMs = kIdleTickMaxMs;
        if (P->EngineIdx != QN_PROCESSOR_NO_WORKER) {
            auto next = QN_ProcessorEngineOps()->NextEventInMs;
            int32_t waitMs = next != nullptr ? next(P->EngineIdx) : 0;
            if (waitMs < static_cast<int32_t>(periodMs))
                periodMs = waitMs > static_cast<int32_t>(kTaskletTickIntervalMs) ? static_cast<uint32_t>(waitMs)
                                                                                 : kTaskletTickIntervalMs;
        }
    }
    if (periodMs == P->TickMs.load(std::memory_order_relaxed))
        return;
    // QN_ProcessorExit clears the timer bit under this same lock, so the bit test and the
    // re-arming below cannot be split by the timer's deletion.
    std::lock_guard<std::mutex> lock(P->TimerMu);
    if (!StateHas(P, QN_PROCESSOR_TIMER_IS_INITED))
        return; // never armed, or being deleted
    // Published before the run clears its run bit, so a producer that finds the bit clear also
    // finds the slow tick and does not hold its wake-up back.
    P->TickMs.store(periodMs, std::memory_order_seq_cst);
    // The period is split into seconds and nanoseconds: 1000 ms becomes 1 and 0, 250 ms becomes 0
    // and 250000000.
    QN_TimerMod(&P->Timer, periodMs / 1000U, (periodMs % 1000U) * 1000000ULL);
}

// Requests a run unless one is requested already.
void Wake(QN_PROCESSOR *P)
{
    // The fetch_or makes one caller the winner: of several concurrent wake-ups, only the one that
    // finds the run bit clear schedules the tasklet. The bit is set even when there is no tasklet,
    // and a direct QN_ProcessorRun that reaches its end clears it.
    uint8_t old = P->State.fetch_or(QN_PROCESSOR_SCHEDULED_TO_RUN, std::memory_order_seq_cst);
    if ((old & QN_PROCESSOR_SCHEDULED_TO_RUN) == 0 && (old & QN_PROCESSOR_TASKLET_INITED) != 0)
        QN_TaskletSchedule(&P->Tasklet);
}

// Workers are numbered densely in CPU order, not by CPU number. With CPUs 0 and 2 in the mask, CPU
// 0 gets worker 0, CPU 1 gets none and CPU 2 gets worker 1. The caller keeps one counter per
// worker kind.
uint8_t NextIndex(const uint64_t *Mask, uint32_t Cpu, uint32_t *Next)
{
    if (!QN_TestBit(Mask, Cpu))
        return QN_PROCESSOR_NO_WORKER;
    return static_cast<uint8_t>((*Next)++);
}

} // namespace

// A getter and a range-checked setter for each tunable.
#define QN_PROCESSOR_TUNABLE(GetName, SetName, Word, Min, Max)                                                         \
    uint16_t GetName(void)                                                                                             \
    {                                                                                                                  \
        return Word.load(std::memory_order_relaxed);                                                                   \
    }                                                                                                                  \
    int SetName(uint16_t Value)                                                                                        \
    {                                                                                                                  \
        return StoreLimit(Word, Value, Min, Max);                                                                      \
    }

QN_PROCESSOR_TUNABLE(QN_WorkerDpLoopLimitGet, QN_WorkerDpLoopLimitSet, s_DpLoopLimit, 1, 2048)
QN_PROCESSOR_TUNABLE(QN_WorkerEngineLoopLimitGet, QN_WorkerEngineLoopLimitSet, s_EngineLoopLimit, 1, 2048)
QN_PROCESSOR_TUNABLE(QN_WorkerTxqLoopLimitGet, QN_WorkerTxqLoopLimitSet, s_TxqLoopLimit, 1, 2048)
QN_PROCESSOR_TUNABLE(QN_ProcessorTotalLoopLimitGet, QN_ProcessorTotalLoopLimitSet, s_TotalLoopLimit, 1, 0xffff)
QN_PROCESSOR_TUNABLE(QN_ProcessorCoolDownTimeMSGet, QN_ProcessorCoolDownTimeMSSet, s_CoolDownTimeMs, 1, 1000)
QN_PROCESSOR_TUNABLE(QN_ProcessorCoolDownTrigMSGet, QN_ProcessorCoolDownTrigMSSet, s_CoolDownTrigMs, 1, 1000)

uint16_t QN_ProcessorSchedDelayUSGet(void)
{
    return s_SchedDelayUs.load(std::memory_order_relaxed);
}
// Takes any value. A delay of 0 turns the hold-back off, because the unsigned elapsed time in
// QN_ProcessorSched is never below 0.
void QN_ProcessorSchedDelayUSSet(uint16_t DelayUs)
{
    s_SchedDelayUs.store(DelayUs, std::memory_order_relaxed);
}
uint8_t QN_DefaultLogLevel(void)
{
    return kLogLevel;
}

// -1 before a successful start and after QN_ProcessorExit.
int QN_ProcessorMemModId(void)
{
    return s_MemModId.load(std::memory_order_acquire);
}

// Now must return microseconds; null goes back to the system clock. Hold-back, cool-down and run
// length are all measured on this clock, so a switch while processors run mixes time stamps of two
// clocks.
void QN_ProcessorClockSet(uint64_t (*Now)(void))
{
    s_NowUs.store(Now, std::memory_order_release);
}

void QN_ProcessorThreadsSet(bool Start)
{
    s_StartThreads.store(Start, std::memory_order_release);
}

// Turns a CPU list into a bitmap. With 8 CPUs, "0-2, 5, 6-20" sets 0, 1, 2, 5, 6 and 7. Null Text
// selects all CPUs, while an empty text leaves the mask empty and still returns 0. A mask with
// fewer bits than there are CPUs is refused with -EINVAL before it is touched.
int QN_CpuListStr2BitmapMask(const char *Text, uint32_t Length, uint64_t *Mask, uint32_t MaskBits)
{
    uint32_t cpus = g_CpuCoreNum;
    if (cpus > MaskBits) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Mask Max Num %d small than cpu core num %d\n", (int)MaskBits,
               (int)cpus);
        return -EINVAL;
    }
    for (uint32_t i = 0; i < MaskBits; i++)
        QN_ClearBit(Mask, i);
    if (Text == nullptr) {
        for (uint32_t i = 0; i < cpus; i++)
            QN_SetBit(Mask, i);
        return 0;
    }
    // A private NUL-terminated copy: the number reader needs an end, and Length bounds the text.
    char buf[256];
    // At most 255 characters are read; anything beyond that is ignored without an error.
    uint32_t n = static_cast<uint32_t>(strnlen(Text, Length < sizeof(buf) - 1 ? Length : sizeof(buf) - 1));
    memcpy(buf, Text, n);
    buf[n] = '\0';
    const char *pos = buf;
    int ret = 0;
    // True until one entry was accepted. A bad first entry gives -EINVAL, but a later one just
    // ends the parse and keeps the bits set so far: "3-1" fails, while "0,3-1" sets CPU 0 and
    // returns 0.
    bool first = true;
    for (;;) {
        while (*pos == ' ' || *pos == '\t')
            pos++;
        if (*pos == '\0')
            break;
        uint32_t start = 0;
        char *next = QN_SafeStrGetU32(pos, 0, &start);
        if (next == nullptr || next == pos) {
            if (first)
                ret = -EINVAL;
            break;
        }
        pos = next;
        while (*pos == ' ' || *pos == '\t')
            pos++;
        uint32_t end = start;
        if (*pos == '-') {
            const char *numPos = pos + 1;
            next = QN_SafeStrGetU32(numPos, 0, &end);
            if (next == nullptr || next == numPos) {
                if (first)
                    ret = -EINVAL;
                break;
            }
            if (end < start) {
                if (first)
                    ret = -EINVAL;
                break;
            }
            pos = next;
            while (*pos == ' ' || *pos == '\t')
                pos++;
        }
        // An entry that starts beyond the last CPU sets nothing but still counts as accepted.
        // Cutting the end to the last CPU also keeps the loop finite: with an end of 4294967295, c
        // <= end would hold for every c.
        if (start < cpus) {
            if (end >= cpus)
                end = cpus - 1;
            for (uint32_t c = start; c <= end; c++)
                QN_SetBit(Mask, c);
        }
        first = false;
        // The comma is optional, so entries separated only by blanks are read as well.
        if (*pos == ',')
            pos++;
    }
    if (ret != 0)
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "start=%p, \"%s\"\n", static_cast<const void *>(Text), pos);
    return ret;
}

// Called by producers after queuing work for a CPU. The wake-pending mark is set even when the
// call returns early below, and that mark is what keeps a dropped or held-back wake-up from being
// forgotten.
void QN_ProcessorSched(uint8_t CpuId, uint32_t TaskType)
{
    QN_PROCESSOR *procs = s_Processors.load(std::memory_order_acquire);
    if (CpuId >= g_CpuCoreNum || TaskType >= QN_PROCESSOR_TASK_MAX || procs == nullptr) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR,
               "unexpect error, schedule invalid processor %d, TaskType=%d, (current inited cpu num %d) gp %p.\n",
               (int)CpuId, (int)TaskType, (int)g_CpuCoreNum, static_cast<void *>(procs));
        return;
    }
    QN_PROCESSOR *p = &procs[CpuId];
    // Marked before the run bit is read: either the run under way sees the mark when it ends, or
    // this wake-up sees the run bit clear.
    if (p->State.fetch_or(QN_PROCESSOR_WAKE_PENDING, std::memory_order_seq_cst) & QN_PROCESSOR_SCHEDULED_TO_RUN)
        return;
    // LastSchedTs is the end of the last run. With the default delay of 100 us, a call 40 us after
    // it leaves only the mark, and a call 150 us after it wakes the processor.
    uint64_t last = p->LastSchedTs.load(std::memory_order_relaxed);
    // Held back only while the 4 ms tick runs: an idle processor's loop timer is slow.
    if (NowUs() - last < QN_ProcessorSchedDelayUSGet() &&
        p->TickMs.load(std::memory_order_seq_cst) <= kTaskletTickIntervalMs)
        return; // held back: the producer's end of batch (or the loop timer) takes it
    Wake(p);
}

// Takes up the wake-ups QN_ProcessorSched held back. Processors without the pending mark are
// skipped, so calling it with nothing waiting costs one load per processor.
void QN_ProcessorKickPending(void)
{
    QN_PROCESSOR *procs = s_Processors.load(std::memory_order_acquire);
    if (procs == nullptr)
        return;
    for (uint32_t cpu = 0; cpu < s_ProcessorNum; cpu++) {
        QN_PROCESSOR *p = &procs[cpu];
        uint8_t state = p->State.load(std::memory_order_seq_cst);
        if ((state & QN_PROCESSOR_WAKE_PENDING) == 0)
            continue;
        if ((state & QN_PROCESSOR_SCHEDULED_TO_RUN) == 0) {
            Wake(p);
        } else if ((state & QN_PROCESSOR_FORCE_COOL_DOWN) != 0 && (state & QN_PROCESSOR_TASKLET_INITED) != 0 &&
                   NowUs() - p->LastSchedTs.load(std::memory_order_relaxed) >
                       static_cast<uint64_t>(QN_ProcessorCoolDownTimeMSGet()) * 1000) {
            // The cool-down is over and work waits: resume now rather than at the next tick.
            QN_TaskletSchedule(&p->Tasklet);
        }
    }
}

// One run of a processor, normally from its tasklet. State decides whether it may start, the
// workers share a budget, and the end of the run chooses what happens next.
void QN_ProcessorRun(uint8_t CpuId)
{
    QN_PROCESSOR *procs = s_Processors.load(std::memory_order_acquire);
    if (procs == nullptr || CpuId >= s_ProcessorNum)
        return;
    QN_PROCESSOR *p = &procs[CpuId];
    // The current CPU is taken as CPU 0 throughout the datapath.
    if (p->CpuId != 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "current cpuid=%d, processor expect to run cpuid=%d\n", 0,
               (int)p->CpuId);
        p->SchedOnErrorCpuCnt.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    uint64_t now = NowUs();
    // With the default of 1 ms, a run up to 1000 us after the last one ended is skipped, and one
    // at 1001 us goes ahead. The skipped run leaves the run and pending bits as they are;
    // QN_ProcessorKickPending recognises that combination and resumes the processor once the time
    // is over.
    if (StateHas(p, QN_PROCESSOR_FORCE_COOL_DOWN)) {
        if (now - p->LastSchedTs.load(std::memory_order_relaxed) <=
            static_cast<uint64_t>(QN_ProcessorCoolDownTimeMSGet()) * 1000) {
            p->SkipInCoolDown.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        StateClear(p, QN_PROCESSOR_FORCE_COOL_DOWN);
    }
    // What is queued from here on is either taken by this run or marks it again.
    StateClear(p, QN_PROCESSOR_WAKE_PENDING);
    // A rescheduled run continues a chain and keeps the chain's start time, so the cool-down
    // trigger measures the whole chain and not just its last run.
    if (StateHas(p, QN_PROCESSOR_IS_RESCHEDULE))
        StateClear(p, QN_PROCESSOR_IS_RESCHEDULE);
    else
        p->CurrSchedTs.store(now, std::memory_order_relaxed);

    // The budget is checked between rounds only, so a run can exceed it. If three workers report
    // 64 each, a round costs 192; from 256 that leaves 64, a second round still starts, and the
    // run ends at 384.
    int32_t budget = QN_ProcessorTotalLoopLimitGet();
    int32_t total = 0;
    bool more = true;
    while (budget > 0 && more) {
        int32_t n = 0;
        if (p->DpWorkerIdx != QN_PROCESSOR_NO_WORKER)
            n += Kind(QN_PROCESSOR_TASK_DP_WORKER)->Body(p->DpWorkerIdx, QN_WorkerDpLoopLimitGet());
        if (p->EngineIdx != QN_PROCESSOR_NO_WORKER)
            n += Kind(QN_PROCESSOR_TASK_ENGINE)->Body(p->EngineIdx, QN_WorkerEngineLoopLimitGet());
        if (p->TxqWorkerIdx != QN_PROCESSOR_NO_WORKER)
            n += Kind(QN_PROCESSOR_TASK_TXQ_WORKER)->Body(p->TxqWorkerIdx, QN_WorkerTxqLoopLimitGet());
        // Only a round in which no worker did anything ends the loop early. When the budget runs
        // out first, more stays true and tells the code below that work may be left.
        if (n == 0)
            more = false;
        else
            budget -= n;
        total += n;
    }
    uint64_t end = NowUs();
    p->LastSchedTs.store(end, std::memory_order_relaxed);
    // The division drops part milliseconds: with the default trigger of 30, a chain of 30999 us
    // passes and one of 31000 us starts a cool-down. The reschedule bit is left clear, so the
    // first run after the cool-down begins a new chain with a fresh start time.
    if ((end - p->CurrSchedTs.load(std::memory_order_relaxed)) / 1000 > QN_ProcessorCoolDownTrigMSGet()) {
        p->CoolDownCnt.fetch_add(1, std::memory_order_relaxed);
        StateSet(p, QN_PROCESSOR_FORCE_COOL_DOWN);
        StateClear(p, QN_PROCESSOR_IS_RESCHEDULE);
    } else if (more) {
        StateSet(p, QN_PROCESSOR_IS_RESCHEDULE);
        p->ReschedCnt.fetch_add(1, std::memory_order_relaxed);
        if (StateHas(p, QN_PROCESSOR_TASKLET_INITED))
            QN_TaskletSchedule(&p->Tasklet);
    }
    // A cooling processor is not idle even if this run found nothing; it keeps the 4 ms tick so
    // that it resumes soon after its pause.
    PaceLoopTimer(p, total == 0 && !StateHas(p, QN_PROCESSOR_FORCE_COOL_DOWN | QN_PROCESSOR_IS_RESCHEDULE));
    // Clearing the bit and reading the pending mark is one atomic step, so a concurrent
    // QN_ProcessorSched is seen either here or by its own test of the run bit. Cooling and
    // rescheduled processors are left out of the extra wake-up: the first must pause, the second
    // has already been scheduled.
    uint8_t old = p->State.fetch_and(static_cast<uint8_t>(~QN_PROCESSOR_SCHEDULED_TO_RUN), std::memory_order_seq_cst);
    // A wake-up that reached the run after its workers last looked would otherwise wait for the
    // loop timer: the processor runs again at once, as a new chain (it had emptied its queues).
    if ((old & (QN_PROCESSOR_WAKE_PENDING | QN_PROCESSOR_FORCE_COOL_DOWN | QN_PROCESSOR_IS_RESCHEDULE)) ==
        QN_PROCESSOR_WAKE_PENDING)
        Wake(p);
}

// The caller holds a reference on success and must return it with QN_ProcessorPut, since
// QN_ProcessorExit waits for the count to reach zero. Null means not started or no such CPU, and
// then no reference was taken.
QN_PROCESSOR *QN_ProcessorGet(uint8_t CpuId)
{
    QN_PROCESSOR *procs = s_Processors.load(std::memory_order_acquire);
    if (procs == nullptr || CpuId >= g_CpuCoreNum || CpuId >= s_ProcessorNum)
        return nullptr;
    procs[CpuId].RefCnt.fetch_add(1, std::memory_order_acq_rel);
    return &procs[CpuId];
}

void QN_ProcessorPut(QN_PROCESSOR *Processor)
{
    if (Processor != nullptr)
        Processor->RefCnt.fetch_sub(1, std::memory_order_acq_rel);
}

// Returns 1 when Stats was filled and 0 on a bad argument or before the start. The counters are
// loaded one by one, so during a run they need not belong to the same moment.
int QN_ProcessorStats(uint8_t CpuId, QN_PROCESSOR_STATS *Stats)
{
    QN_PROCESSOR *procs = s_Processors.load(std::memory_order_acquire);
    if (Stats == nullptr || CpuId >= g_CpuCoreNum || procs == nullptr || CpuId >= s_ProcessorNum) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Error CpuId %d or Stats=%p\n", (int)CpuId,
               static_cast<void *>(Stats));
        return 0;
    }
    const QN_PROCESSOR *p = &procs[CpuId];
    Stats->ReschedCnt = p->ReschedCnt.load(std::memory_order_relaxed);
    Stats->CoolDownCnt = p->CoolDownCnt.load(std::memory_order_relaxed);
    Stats->SkipInCoolDown = p->SkipInCoolDown.load(std::memory_order_relaxed);
    Stats->SchedOnErrorCpuCnt = p->SchedOnErrorCpuCnt.load(std::memory_order_relaxed);
    return 1;
}

// Returns 0 or a negative error. Once the processors are published, every failure goes through
// QN_ProcessorExit, which finds them through s_Processors and undoes just the steps whose state
// bits are set. It also calls Exit of every worker kind, so those must cope with an Init that
// failed or never ran.
int QN_ProcessorInit(void)
{
    // The module stays registered for the process: the packet queues find it by name.
    static const char name[] = "DpProcessor";
    int modId = QN_MemModRegister(name, sizeof(name) - 1);
    if (modId < 0)
        return -ENOMEM;
    s_MemModId.store(modId, std::memory_order_release);
    uint32_t cpus = g_CpuCoreNum;
    void *mem = QN_MemZeroAlloc_NoTrace(modId, sizeof(QN_PROCESSOR) * cpus, 0);
    if (mem == nullptr) {
        s_MemModId.store(-1, std::memory_order_release);
        return -ENOMEM;
    }
    QN_PROCESSOR *procs = static_cast<QN_PROCESSOR *>(mem);
    // Zeroed memory is not yet an object: the constructor must run for the mutex and atomics in
    // it. QN_ProcessorExit calls the destructors by hand to match.
    for (uint32_t i = 0; i < cpus; i++)
        new (&procs[i]) QN_PROCESSOR();
    s_ProcessorNum = cpus;
    s_Processors.store(procs, std::memory_order_release);

    int ret = Kind(QN_PROCESSOR_TASK_DP_WORKER)->Init();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Dp Task mod init failed, ret = %d\n", ret);
        QN_ProcessorExit();
        return ret;
    }
    ret = Kind(QN_PROCESSOR_TASK_ENGINE)->Init();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Engine mod init failed, ret = %d\n", ret);
        QN_ProcessorExit();
        return ret;
    }
    ret = Kind(QN_PROCESSOR_TASK_TXQ_WORKER)->Init();
    if (ret < 0) {
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Txq mod init failed, ret = %d\n", ret);
        QN_ProcessorExit();
        return ret;
    }

    uint32_t nextDp = 0, nextEngine = 0, nextTxq = 0;
    bool threads = s_StartThreads.load(std::memory_order_acquire);
    for (uint32_t cpu = 0; cpu < cpus; cpu++) {
        QN_PROCESSOR *p = &procs[cpu];
        p->RefCnt.store(0);
        p->TickMs.store(kTaskletTickIntervalMs);
        p->CpuId = static_cast<uint8_t>(cpu);
        p->DpWorkerIdx = NextIndex(g_CpuDpMask, cpu, &nextDp);
        p->EngineIdx = NextIndex(QN_ProcessorEngineOps()->CpuMap, cpu, &nextEngine);
        p->TxqWorkerIdx = QN_TxqWorkerIsEnable() ? NextIndex(g_CpuTxqMask, cpu, &nextTxq) : QN_PROCESSOR_NO_WORKER;
        bool hasWorker = p->DpWorkerIdx != QN_PROCESSOR_NO_WORKER || p->EngineIdx != QN_PROCESSOR_NO_WORKER ||
                         p->TxqWorkerIdx != QN_PROCESSOR_NO_WORKER;
        // A processor without workers gets neither tasklet nor timer, and its bits for them stay
        // clear, so Wake never schedules it.
        if (!hasWorker || !threads)
            continue;
        ret = QN_TaskletInitOnCpu(&p->Tasklet, TaskletRun, cpu, static_cast<int>(cpu));
        if (ret < 0) {
            QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Processor Tasklet Init failed(cpuid: %d, ret: %d)\n",
                   (int)cpu, ret);
            QN_ProcessorExit();
            return ret;
        }
        StateSet(p, QN_PROCESSOR_TASKLET_INITED);
        ret = QN_TimerInit(&p->Timer, LoopTimerFire, QN_TIMER_TYPE_LOOP, 0);
        if (ret < 0) {
            QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Processor Timer Init failed(cpuid: %d, ret: %d)\n",
                   (int)cpu, ret);
            QN_ProcessorExit();
            return ret;
        }
        QN_TIMER_DATA(&p->Timer) = reinterpret_cast<uintptr_t>(p);
        ret = QN_TimerAddOnCpu(&p->Timer, 0, kTaskletTickIntervalMs * 1000000ULL, static_cast<int32_t>(cpu));
        if (ret < 0) {
            QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_ERROR, "Processor Timer bind cpu failed(cpuid: %d, ret: %d)\n",
                   (int)cpu, ret);
            // The timer bit is not set yet, so QN_ProcessorExit would pass over this timer; it has
            // to be deleted here.
            QN_TimerDel(&p->Timer);
            QN_ProcessorExit();
            return ret;
        }
        StateSet(p, QN_PROCESSOR_TIMER_IS_INITED);
    }
    for (uint32_t cpu = 0; cpu < cpus; cpu++) {
        QN_PROCESSOR *p = &procs[cpu];
        QN_PrepareWork(&p->Work, WorkRun);
        p->Work.CpuId = 0; // one work queue serves every processor
        StateSet(p, QN_PROCESSOR_WQ_IS_INITED);
        QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_DEBUG,
               "Processor %d Inited. DpWorkerId=%d, EngineId=%d, TxqWorkerId=%d, TimerIsInited=%d, WqIsInited=%d\n",
               (int)cpu, (int)p->DpWorkerIdx, (int)p->EngineIdx, (int)p->TxqWorkerIdx,
               StateHas(p, QN_PROCESSOR_TIMER_IS_INITED) ? 1 : 0, StateHas(p, QN_PROCESSOR_WQ_IS_INITED) ? 1 : 0);
    }
    ret = QN_ProcessorConfigInit();
    if (ret < 0) {
        QN_ProcessorExit();
        return ret;
    }
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Processor Inited. cpu cores %d\n", (int)cpus);
    return 0;
}

// Stops everything that can start a run, then the workers, then waits for references and frees the
// processors. It may block without limit if a reference is never returned.
void QN_ProcessorExit(void)
{
    QN_ProcessorEngineOps()->PreRelease();
    QN_ProcessorEngineOps()->LttEventStop();
    QN_ProcessorConfigExit();
    QN_PROCESSOR *procs = s_Processors.load(std::memory_order_acquire);
    if (procs != nullptr) {
        for (uint32_t cpu = 0; cpu < s_ProcessorNum; cpu++) {
            QN_PROCESSOR *p = &procs[cpu];
            // The work and the timer both schedule the tasklet, so they are stopped before it is
            // killed.
            if (StateHas(p, QN_PROCESSOR_WQ_IS_INITED)) {
                QN_CancelWorkSync(&p->Work);
                QN_DestroyWork(&p->Work);
                StateClear(p, QN_PROCESSOR_WQ_IS_INITED);
            }
            if (StateHas(p, QN_PROCESSOR_TIMER_IS_INITED)) {
                // Under the lock of re-arming: a run ending now cannot arm the timer again.
                std::lock_guard<std::mutex> lock(p->TimerMu);
                StateClear(p, QN_PROCESSOR_TIMER_IS_INITED);
                // LoopTimerFire does not take TimerMu, so deleting the timer while holding the
                // lock cannot deadlock with its callback.
                QN_TimerDelSync(&p->Timer);
            }
            if (StateHas(p, QN_PROCESSOR_TASKLET_INITED)) {
                QN_TaskletKill(&p->Tasklet);
                StateClear(p, QN_PROCESSOR_TASKLET_INITED);
            }
        }
    }
    // Comes after the tasklets are killed, because their runs call into the Body functions of
    // these workers.
    Kind(QN_PROCESSOR_TASK_ENGINE)->Exit();
    Kind(QN_PROCESSOR_TASK_DP_WORKER)->Exit();
    Kind(QN_PROCESSOR_TASK_TXQ_WORKER)->Exit();
    if (procs == nullptr)
        return;
    for (uint32_t cpu = 0; cpu < s_ProcessorNum; cpu++) {
        uint32_t ref;
        while ((ref = procs[cpu].RefCnt.load(std::memory_order_acquire)) != 0) {
            QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "Waiting for processor(%d) to unreference. (ref=%d)\n",
                   (int)cpu, (int)ref);
            sleep(1);
        }
    }
    s_Processors.store(nullptr, std::memory_order_release);
    for (uint32_t cpu = 0; cpu < s_ProcessorNum; cpu++)
        procs[cpu].~QN_PROCESSOR();
    // The free needs the module id, so the id is reset only afterwards.
    QN_MemFree_NoTrace(s_MemModId.load(), procs);
    s_ProcessorNum = 0;
    s_MemModId.store(-1, std::memory_order_release);
}

// An unknown kind is ignored without a message. The release store pairs with the acquire load in
// Kind, so a table filled before this call is seen complete.
void QN_ProcessorWorkerKindRegister(uint32_t Kind, const QN_WORKER_KIND *Ops)
{
    if (Kind < QN_PROCESSOR_TASK_MAX)
        s_Kinds[Kind].store(Ops, std::memory_order_release);
}

void QN_ProcessorEngineOpsSet(const QN_PROCESSOR_ENGINE_OPS *Ops)
{
    s_EngineOps.store(Ops, std::memory_order_release);
}

// Never returns null: without registered operations the process aborts. QN_ProcessorExit calls it
// too, so the operations must stay registered until the shutdown is done.
const QN_PROCESSOR_ENGINE_OPS *QN_ProcessorEngineOps(void)
{
    const QN_PROCESSOR_ENGINE_OPS *ops = s_EngineOps.load(std::memory_order_acquire);
    if (ops == nullptr) {
        fprintf(stderr, "processor: engine operations not registered\n");
        abort();
    }
    return ops;
}
