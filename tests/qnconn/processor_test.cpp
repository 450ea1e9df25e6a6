// Processors, datapath workers, transmit-queue workers and the module 16 texts, run without
// their threads on a controlled clock.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "qnconn/base/qn_err.h"
#include "qnconn/pipeline/qn_datapath_actions.h"
#include "qnconn/processor/qn_processor.h"
#include "qnconn/processor/qn_processor_config.h"
#include "qnconn/processor/qn_worker_dp.h"
#include "qnconn/processor/qn_worker_txq.h"
#include "qnconn/qos/qn_engine.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/opaque_packet.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/common/qn_test_common.h"

namespace {

uint64_t s_Now = 1000000;
uint64_t TestNow(void)
{
    return s_Now;
}

class ProcessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_OpaquePacketCacheInit();
        QN_ProcessorThreadsSet(false);
        QN_ProcessorClockSet(TestNow);
        s_Now = 1000000;
    }
    void TearDown() override
    {
        QN_ProcessorExit();
        g_CpuCoreNum = 1;
        g_DpOnCpuList = nullptr;
        g_TxqOnCpuList = nullptr;
        QN_ProcessorClockSet(nullptr);
        QN_ProcessorThreadsSet(true);
    }
    static QN_OPAQUE_PACKET *Packet(uint32_t Hash = 0)
    {
        QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithBuf(64, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_OpaquePacketSetHashIdx(pkt, Hash);
        return pkt;
    }
    static void Enqueue(uint32_t Count, uint8_t Worker = QN_DP_WORKER_BY_HASH)
    {
        QN_DP_WORKER_INPUT input = {};
        for (uint32_t i = 0; i < Count; i++)
            QN_DpWorkerEnqueuePkt(Packet(i), &input, 0, Worker);
    }
    static QN_PROCESSOR *Proc(void)
    {
        QN_PROCESSOR *p = QN_ProcessorGet(0);
        QN_ProcessorPut(p);
        return p;
    }
    static bool Has(uint8_t Bit) { return (Proc()->State.load() & Bit) != 0; }
};

TEST_F(ProcessorTest, WakeUpRightAfterARunIsDropped)
{
    ASSERT_EQ(QN_ProcessorInit(), 0);
    Enqueue(1);
    EXPECT_TRUE(Has(QN_PROCESSOR_SCHEDULED_TO_RUN)) << "the first packet wakes the processor";
    QN_ProcessorRun(0);
    EXPECT_FALSE(Has(QN_PROCESSOR_SCHEDULED_TO_RUN));
    EXPECT_EQ(QN_DpWorkerPktsInQueue(0), 0u);

    s_Now += 50;
    Enqueue(1);
    EXPECT_FALSE(Has(QN_PROCESSOR_SCHEDULED_TO_RUN)) << "50 us after a run the wake-up is dropped";
    s_Now += 60;
    QN_ProcessorSched(0, QN_PROCESSOR_TASK_DP_WORKER);
    EXPECT_TRUE(Has(QN_PROCESSOR_SCHEDULED_TO_RUN)) << "110 us after a run it is taken";
}

// A held-back wake-up is not lost: the producer's end of batch takes it, whatever the time.
TEST_F(ProcessorTest, HeldBackWakeUpIsTakenAtTheEndOfTheBatch)
{
    ASSERT_EQ(QN_ProcessorInit(), 0);
    QN_ProcessorKickPending();
    EXPECT_FALSE(Has(QN_PROCESSOR_SCHEDULED_TO_RUN)) << "nothing held back, nothing woken";
    Enqueue(1);
    QN_ProcessorRun(0);
    s_Now += 10;
    Enqueue(1);
    EXPECT_FALSE(Has(QN_PROCESSOR_SCHEDULED_TO_RUN));
    EXPECT_TRUE(Has(QN_PROCESSOR_WAKE_PENDING));
    QN_ProcessorKickPending();
    EXPECT_TRUE(Has(QN_PROCESSOR_SCHEDULED_TO_RUN)) << "the end of the batch wakes it";
    QN_ProcessorRun(0);
    EXPECT_EQ(QN_DpWorkerPktsInQueue(0), 0u);
    EXPECT_FALSE(Has(QN_PROCESSOR_SCHEDULED_TO_RUN));
    EXPECT_FALSE(Has(QN_PROCESSOR_WAKE_PENDING));
    QN_ProcessorKickPending();
    EXPECT_FALSE(Has(QN_PROCESSOR_SCHEDULED_TO_RUN)) << "a run took what was held back";
}

// A packet whose wake-up reaches a run after its worker last looked: the run goes again at its
// end instead of leaving the packet to the loop timer; a run nobody woke meanwhile does not.
TEST_F(ProcessorTest, WakeUpDuringARunRunsItAgain)
{
    static int s_Wakes;
    QN_DpWorkerProcessFuncSet([](QN_OPAQUE_PACKET *Pkt) {
        QN_OpaquePacketDestory(Pkt);
        for (; s_Wakes > 0; s_Wakes--)
            QN_ProcessorSched(0, QN_PROCESSOR_TASK_DP_WORKER);
    });
    ASSERT_EQ(QN_ProcessorInit(), 0);
    s_Wakes = 1;
    Enqueue(1);
    QN_ProcessorRun(0);
    EXPECT_TRUE(Has(QN_PROCESSOR_SCHEDULED_TO_RUN)) << "woken while under way: runs again";
    EXPECT_FALSE(Has(QN_PROCESSOR_IS_RESCHEDULE)) << "a new chain, not a continued one";
    Enqueue(1);
    QN_ProcessorRun(0);
    EXPECT_FALSE(Has(QN_PROCESSOR_SCHEDULED_TO_RUN));
    QN_DpWorkerProcessFuncSet(QN_DpProcess);
}

TEST_F(ProcessorTest, BudgetRunsOutAndTheRunReschedules)
{
    ASSERT_EQ(QN_ProcessorInit(), 0);
    Enqueue(1000);
    QN_ProcessorRun(0);
    EXPECT_EQ(QN_DpWorkerPktsInQueue(0), 1000u - 256u) << "four passes of 64";
    EXPECT_TRUE(Has(QN_PROCESSOR_IS_RESCHEDULE));
    QN_PROCESSOR_STATS stats;
    ASSERT_EQ(QN_ProcessorStats(0, &stats), 1);
    EXPECT_EQ(stats.ReschedCnt, 1u);
    uint64_t chain = Proc()->CurrSchedTs.load();

    s_Now += 5000;
    QN_ProcessorRun(0);
    EXPECT_EQ(Proc()->CurrSchedTs.load(), chain) << "the next run continues the chain";
    EXPECT_EQ(QN_DpWorkerPktsInQueue(0), 1000u - 512u);

    QN_DP_WORKER_STATS ws;
    ASSERT_EQ(QN_DpWorkerStats(0, &ws), 1);
    EXPECT_EQ(ws.DpWorkerEnqueuePkt, 1000u);
    EXPECT_EQ(ws.DpWorkerProcessPkt, 512u);
    EXPECT_EQ(ws.DpWorkerFnCallCnt, 8u);
}

TEST_F(ProcessorTest, LongChainCoolsDownThenResumes)
{
    ASSERT_EQ(QN_ProcessorInit(), 0);
    Enqueue(2000);
    QN_ProcessorRun(0); // chain begins
    s_Now += 31000;
    QN_ProcessorRun(0); // 31 ms into the chain
    EXPECT_TRUE(Has(QN_PROCESSOR_FORCE_COOL_DOWN));
    EXPECT_FALSE(Has(QN_PROCESSOR_IS_RESCHEDULE));
    uint32_t left = QN_DpWorkerPktsInQueue(0);

    s_Now += 500;
    QN_ProcessorRun(0);
    QN_PROCESSOR_STATS stats;
    QN_ProcessorStats(0, &stats);
    EXPECT_EQ(stats.CoolDownCnt, 1u);
    EXPECT_EQ(stats.SkipInCoolDown, 1u);
    EXPECT_EQ(QN_DpWorkerPktsInQueue(0), left) << "a skipped run takes nothing";

    s_Now += 1000;
    QN_ProcessorRun(0);
    EXPECT_FALSE(Has(QN_PROCESSOR_FORCE_COOL_DOWN));
    EXPECT_EQ(QN_DpWorkerPktsInQueue(0), left - 256);
}

TEST_F(ProcessorTest, InvalidWakeUpAndStatsAreRefused)
{
    ASSERT_EQ(QN_ProcessorInit(), 0);
    QN_ProcessorSched(1, QN_PROCESSOR_TASK_DP_WORKER);
    QN_ProcessorSched(0, QN_PROCESSOR_TASK_MAX);
    EXPECT_FALSE(Has(QN_PROCESSOR_SCHEDULED_TO_RUN));
    EXPECT_EQ(QN_ProcessorStats(0, nullptr), 0);
    EXPECT_EQ(QN_ProcessorStats(1, nullptr), 0);
    EXPECT_EQ(QN_ProcessorGet(1), nullptr);
}

TEST_F(ProcessorTest, QueueIsFullAt14329)
{
    ASSERT_EQ(QN_ProcessorInit(), 0);
    Enqueue(14329);
    EXPECT_EQ(QN_DpWorkerPktsInQueue(0), 14329u);
    Enqueue(1);
    QN_DP_WORKER_STATS ws;
    QN_DpWorkerStats(0, &ws);
    EXPECT_EQ(ws.DpWorkerEnQueueFullDiscard, 1u);
    EXPECT_EQ(QN_DpWorker(0, 1), 1);
    Enqueue(1);
    QN_DpWorkerStats(0, &ws);
    EXPECT_EQ(ws.DpWorkerEnQueueFullDiscard, 1u);
    EXPECT_EQ(QN_DpWorkerPktsInQueue(0), 14329u);
    EXPECT_EQ(QN_DpWorker(0, 64), 64);
    EXPECT_EQ(QN_DpWorker(7, 64), 0);
}

TEST_F(ProcessorTest, WorkerChoiceAndBadIndex)
{
    g_CpuCoreNum = 4;
    ASSERT_EQ(QN_ProcessorInit(), 0);
    EXPECT_EQ(QN_DpWorkerNum(), 4);
    QN_DP_WORKER_INPUT input = {};
    QN_DpWorkerEnqueuePkt(Packet(0x85), &input, 1, QN_DP_WORKER_BY_HASH);
    EXPECT_EQ(QN_DpWorkerPktsInQueue(1), 1u) << "(0x85 & 0x7f) mod 4";
    QN_DpWorkerEnqueuePkt(Packet(0), &input, 0, 9);
    for (uint8_t w = 0; w < 4; w++)
        EXPECT_EQ(QN_DpWorkerPktsInQueue(w), w == 1 ? 1u : 0u);
    QN_DP_WORKER_STATS ws;
    QN_DpWorkerStats(1, &ws);
    EXPECT_EQ(ws.DpWorkerCrossCorePkt, 1u) << "worker 1 runs on CPU 1";
    EXPECT_EQ(QN_DpWorkerGetCpuId(3), 3);
    EXPECT_EQ(QN_DpWorkerGetCpuId(4), 255);
}

TEST_F(ProcessorTest, CpuListSelectingNoCpuFailsTheStart)
{
    struct Case {
        const char *List;
        int Ret;
    } cases[] = {{"5", -EINVAL}, {"3-1", -EINVAL}, {"abc", -EINVAL}, {"0", 0}};
    for (const Case &c : cases) {
        g_DpOnCpuList = c.List;
        EXPECT_EQ(QN_ProcessorInit(), c.Ret) << c.List;
        if (c.Ret != 0) {
            EXPECT_EQ(QN_ProcessorGet(0), nullptr) << "nothing stays started: " << c.List;
        }
        QN_ProcessorExit();
    }
}

TEST_F(ProcessorTest, TransmitQueueOffSendsDirectly)
{
    ASSERT_EQ(QN_ProcessorInit(), 0);
    EXPECT_EQ(QN_TxqWorkerIsEnable(), 0u);
    EXPECT_EQ(QN_TxqWorkerNum(), 0);
    ORV_TRANSIT transit = {};
    EXPECT_EQ(QN_BaseSendPacket(0, Packet(), &transit), 0);
}

TEST_F(ProcessorTest, TransmitQueueByEngineId)
{
    g_CpuCoreNum = 2;
    g_TxqOnCpuList = "0,1";
    ASSERT_EQ(QN_ProcessorInit(), 0);
    EXPECT_EQ(QN_TxqWorkerNum(), 2);
    ORV_TRANSIT transit = {};
    transit.PolicyId = 77;
    EXPECT_EQ(QN_BaseSendPacket(3, Packet(), &transit), 0);
    EXPECT_EQ(QN_TxqWorkerPktsInQueue(1), 1u);
    EXPECT_EQ(QN_TxqWorker(1, 64), 1);
    QN_TXQ_WORKER_STATS ts;
    ASSERT_EQ(QN_TxqWorkerStats(1, &ts), 1);
    EXPECT_EQ(ts.TxqWorkerEnqueuePkt, 1u);
    EXPECT_EQ(ts.TxqWorkerProcessPkt, 1u);
    EXPECT_EQ(ts.TxqWorkerCrossCorePkt, 1u);
}

TEST(ProcessorTunables, SettersKeepTheirRanges)
{
    struct Case {
        int (*Set)(uint16_t);
        uint16_t (*Get)(void);
        uint32_t Value; // cut to 16 bits by the call
        int Ret;
        uint16_t After;
    } cases[] = {
        {QN_WorkerDpLoopLimitSet, QN_WorkerDpLoopLimitGet, 0, 0, 64},
        {QN_WorkerDpLoopLimitSet, QN_WorkerDpLoopLimitGet, 2049, 0, 64},
        {QN_WorkerDpLoopLimitSet, QN_WorkerDpLoopLimitGet, 2048, 1, 2048},
        {QN_WorkerDpLoopLimitSet, QN_WorkerDpLoopLimitGet, 65600, 1, 64},
        {QN_WorkerEngineLoopLimitSet, QN_WorkerEngineLoopLimitGet, 2049, 0, 64},
        {QN_WorkerTxqLoopLimitSet, QN_WorkerTxqLoopLimitGet, 1, 1, 1},
        {QN_WorkerTxqLoopLimitSet, QN_WorkerTxqLoopLimitGet, 64, 1, 64},
        {QN_ProcessorTotalLoopLimitSet, QN_ProcessorTotalLoopLimitGet, 0, 0, 256},
        {QN_ProcessorTotalLoopLimitSet, QN_ProcessorTotalLoopLimitGet, 256, 1, 256},
        {QN_ProcessorCoolDownTrigMSSet, QN_ProcessorCoolDownTrigMSGet, 1000, 1, 1000},
        {QN_ProcessorCoolDownTrigMSSet, QN_ProcessorCoolDownTrigMSGet, 1001, 0, 1000},
        {QN_ProcessorCoolDownTrigMSSet, QN_ProcessorCoolDownTrigMSGet, 30, 1, 30},
        {QN_ProcessorCoolDownTimeMSSet, QN_ProcessorCoolDownTimeMSGet, 0, 0, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.Set(static_cast<uint16_t>(c.Value)), c.Ret) << c.Value;
        EXPECT_EQ(c.Get(), c.After) << c.Value;
    }
    QN_ProcessorSchedDelayUSSet(7);
    EXPECT_EQ(QN_ProcessorSchedDelayUSGet(), 7);
    QN_ProcessorSchedDelayUSSet(100);
}

TEST(ProcessorCpuList, MasksFromLists)
{
    struct Case {
        uint32_t Cpus;
        const char *List;
        uint32_t MaskBits;
        int Ret;
        uint64_t Low; // bits 0-63 after the call
    } cases[] = {
        {1, nullptr, 128, 0, 0x1}, {100, nullptr, 64, -EINVAL, 0}, {8, "0-200", 128, 0, 0xff},
        {4, "5", 128, 0, 0x0},     {4, "3-1", 128, -EINVAL, 0},    {8, "0,2, 4-5", 128, 0, 0x35},
        {8, "0x3", 128, 0, 0x8},   {8, "010", 128, 0, 0x0},        {4, "x", 128, -EINVAL, 0},
    };
    for (const Case &c : cases) {
        g_CpuCoreNum = c.Cpus;
        uint64_t mask[2] = {~0ULL, ~0ULL};
        uint32_t len = c.List != nullptr ? static_cast<uint32_t>(strlen(c.List)) : 0;
        EXPECT_EQ(QN_CpuListStr2BitmapMask(c.List, len, mask, c.MaskBits), c.Ret) << (c.List ? c.List : "none");
        if (c.Ret == 0) {
            EXPECT_EQ(mask[0], c.Low) << (c.List ? c.List : "none");
        }
    }
    g_CpuCoreNum = 1;
}

class ProcessorDispatchTest : public ProcessorTest {
protected:
    // The reply text, or "code N" for a 4-byte code.
    static std::string Ask(uint16_t Type, const std::string &Payload)
    {
        int mod = QN_MemModRegister("dispatch_test", sizeof("dispatch_test") - 1);
        QN_DISPATCH_DESC *d = _QN_DispatchAllocDescIn(mod, 0);
        QN_DispatchInitHdr(d, QN_DISPATCH_MOD_PROCESSOR, Type);
        QN_DispatchPut(d, Payload.data(), static_cast<uint32_t>(Payload.size()));
        d = QN_ProcessorDispatchHandler(d);
        QN_DISPATCH_HDR *hdr = QN_DispatchHeader(d);
        std::string reply(QN_DispatchPayload(d), hdr->Length - QN_DISPATCH_HDR_LEN);
        bool text = reply.size() != 4 || reply[0] == '[';
        std::string out = text ? reply : "code " + std::to_string(QN_DispatchGetRetCode(d));
        QN_DispatchFreeDesc(d);
        return out;
    }
};

TEST_F(ProcessorDispatchTest, GoldenTexts)
{
    ASSERT_EQ(QN_ProcessorInit(), 0);
    EXPECT_EQ(Ask(1, "id=0"), "[Cpu0 Processor Info]\nScheduledToTun:0\nIsReschedule:0\nForceCoolDown:0\n"
                              "TaskletInited:0\nTimerIsInited:0\nWqIsInited:1\nLastSchedTs: 0\nCurrSchedTs: 0\n  \n"
                              "[Cpu0 Processor stats]\nReschedCnt:0\nCoolDownCnt:0\n");
    EXPECT_EQ(Ask(2, "ID=0"), "[DP0 Worker Stats on cpu0]\nDpWorkerEnqueuePkt: 0\nDpWorkerProcessPkt: 0\n"
                              "DpWorkerCrossCorePkt: 0\n  \n  \n");
    Enqueue(3);
    QN_DpWorker(0, 1);
    EXPECT_EQ(Ask(2, "id=0"), "[DP0 Worker Stats on cpu0]\nPktsInQueue: 2\nDpWorkerEnqueuePkt: 3\n"
                              "DpWorkerProcessPkt: 1\nDpWorkerCrossCorePkt: 0\n  \nDpWorkerFnCallCnt: 1\n  \n");
    EXPECT_EQ(Ask(3, "id=0"), "[Engine0 Worker Stats on cpu0]\nEngineLanEnqueuePkt: 0\nEngineWanEnqueuePkt: 0\n"
                              "EngineLanQProcessPkt: 0\nEngineWanQProcessPkt: 0\nEngineLanCrossCorePkt: 0\n"
                              "EngineWanCrossCorePkt: 0\n  \n");
}

TEST_F(ProcessorDispatchTest, BadRequestsAnswerEinval)
{
    ASSERT_EQ(QN_ProcessorInit(), 0);
    const char *bad[] = {"id=1", "idx=0", "id=-1", "id=abc", "", "i", "=0", "xid=0"};
    for (const char *p : bad)
        EXPECT_EQ(Ask(1, p), "code -22") << p;
    EXPECT_EQ(Ask(4, "id=0"), "code -22") << "no transmit-queue workers";
    EXPECT_EQ(Ask(9, "id=0"), "code -22");
    EXPECT_EQ(Ask(0, "id=0"), "code -22");
}

TEST_F(ProcessorDispatchTest, SmallBufferCutsTheText)
{
    ASSERT_EQ(QN_ProcessorInit(), 0);
    char buf[40];
    uint32_t len = 0;
    EXPECT_EQ(QN_ProcessorStatsStr(0, buf, sizeof(buf), &len), QN_ERR_QNCONN_CONVERT_TO_STR_FAILED);
    EXPECT_EQ(len, sizeof(buf) - 1);
    EXPECT_EQ(QN_ProcessorStatsStr(0, nullptr, 10, &len), QN_ERR_QNCONN_CONVERT_TO_STR_FAILED);
    EXPECT_EQ(QN_ProcessorStatsStr(5, buf, sizeof(buf), &len), 0);

    // A text that fills its buffer to the last byte is whole; one byte less and it is cut.
    char whole[512];
    ASSERT_EQ(QN_WorkerEngineStatsStr(0, whole, sizeof(whole), &len), 0);
    const uint32_t exact = len + 1;
    std::vector<char> fits(exact);
    EXPECT_EQ(QN_WorkerEngineStatsStr(0, fits.data(), exact, &len), 0);
    EXPECT_STREQ(fits.data(), whole);
    EXPECT_EQ(QN_WorkerEngineStatsStr(0, fits.data(), exact - 1, &len), QN_ERR_QNCONN_CONVERT_TO_STR_FAILED);
}

} // namespace

namespace {

// Times the processor threads ("QN_tasklet...") of this process have been put on a CPU.
uint64_t TaskletRuns()
{
    return qntest::ThreadRuns("QN_tasklet", true);
}

std::atomic<int> s_Processed{0};

bool WaitFor(const std::function<bool()> &Cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

// With its threads and loop timer, an idle processor does not tick every 4 ms: its loop timer
// waits for the engine's next event. A packet still wakes it at once, and the packet puts the
// 4 ms tick back until a run finds nothing again.
TEST(ProcessorThreads, IdleProcessorSleepsAndAPacketWakesIt)
{
    // Counted from zero in every run of the test, repeated runs included.
    s_Processed = 0;
    QN_OpaquePacketCacheInit();
    ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
    QN_DpWorkerProcessFuncSet([](QN_OPAQUE_PACKET *Pkt) {
        QN_OpaquePacketDestory(Pkt);
        s_Processed++;
    });
    ASSERT_EQ(QN_ProcessorInit(), 0);
    QN_PROCESSOR *p = QN_ProcessorGet(0);
    ASSERT_NE(p, nullptr);
    QN_ProcessorPut(p);
    // The first tick finds nothing to do and slows the timer.
    ASSERT_TRUE(WaitFor([&] { return p->TickMs.load() > 4; }));
    uint64_t before = TaskletRuns();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // A 4 ms tick would run it some 100 times.
    EXPECT_LE(TaskletRuns() - before, 20u);

    for (int round = 1; round <= 3; round++) {
        QN_OPAQUE_PACKET *pkt = QN_OpaquePacketAllocWithBuf(64, QN_OPAQUE_PACKET_SRC_OTHERS);
        QN_DP_WORKER_INPUT input = {};
        QN_DpWorkerEnqueuePkt(pkt, &input, 0, QN_DP_WORKER_BY_HASH);
        ASSERT_TRUE(WaitFor([&] { return s_Processed.load() == round; })) << "round " << round;
        // Back to the slow tick once a run finds the queue empty.
        ASSERT_TRUE(WaitFor([&] { return p->TickMs.load() > 4; }));
    }
    QN_ProcessorExit();
    QN_DpWorkerProcessFuncSet(QN_DpProcess);
}
