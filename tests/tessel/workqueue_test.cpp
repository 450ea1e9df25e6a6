#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/tessel/deferred_test_util.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_workqueue.h"

using qntest::milliseconds;
using qntest::WaitUntil;

namespace {

struct Job;

// The item with a way back to its job (a plain record, so that the item's offset is defined).
struct JobItem {
    QN_WORKSTRUCT Work;
    Job *Owner;
};

// A work item that records its runs.
struct Job {
    JobItem Item;
    QN_WORKSTRUCT &Work = Item.Work;
    char Name;
    std::atomic<int> Runs{0};
    std::function<void(Job *)> OnRun;
    std::vector<char> *Order = nullptr;
    std::mutex *OrderMu = nullptr;

    explicit Job(char N = '?') : Name(N)
    {
        Item.Owner = this;
        QN_PrepareWork(&Item.Work, Run);
    }
    ~Job()
    {
        // The documented way to know the worker is done with an item before it goes.
        QN_FlushWork(&Work);
        QN_DestroyWork(&Work);
    }

    static void Run(QN_WORKSTRUCT *W)
    {
        Job *j = QN_CONTAINER_OF(W, JobItem, Work)->Owner;
        if (j->Order != nullptr) {
            std::lock_guard<std::mutex> lock(*j->OrderMu);
            j->Order->push_back(j->Name);
        }
        if (j->OnRun)
            j->OnRun(j);
        j->Runs++;
    }
    uint16_t Bits() const { return QN_WorkBits(&Work); }
};

class WorkQueueTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log_.ok());
        ASSERT_EQ(QN_WorkQueueInit(), 0);
    }
    void TearDown() override
    {
        QN_WorkQueueExit();
        QN_WorkQueueSchedDelaySet(2);
    }
    qntest::ProcessLog log_;
};

} // namespace

TEST(WorkQueueModule, StartAndStop)
{
    qntest::ProcessLog log;
    EXPECT_EQ(QN_WorkQueueSchedDelayGet(), 2) << "before any set";
    EXPECT_EQ(qntest::CountThreads("QN_WorkQueue0"), 0);
    ASSERT_EQ(QN_WorkQueueInit(), 0);
    EXPECT_TRUE(WaitUntil([] { return qntest::CountThreads("QN_WorkQueue0") == 1; }));
    // Registered with a length of 11, as the memory statistics have always shown it.
    EXPECT_TRUE(log.Text().find("<QNLog:Info:register memory module memmod_tess success, index: ") != std::string::npos)
        << log.Text();
    Job j;
    EXPECT_TRUE(QN_ScheduleWork(&j.Work));
    QN_WorkQueueExit();
    EXPECT_EQ(qntest::CountThreads("QN_WorkQueue0"), 0) << "joined";
    EXPECT_EQ(j.Runs, 1) << "the stop flushes queued work first";
    EXPECT_EQ(j.Bits(), 0);

    // Without a queue nothing is queued, and nothing waits for ever.
    EXPECT_FALSE(QN_ScheduleWork(&j.Work));
    EXPECT_EQ(j.Bits(), 0);
    EXPECT_FALSE(QN_FlushWork(&j.Work));
    QN_FlushAllWork();
    QN_WorkQueueExit();
}

TEST_F(WorkQueueTest, ItemsOfOnePassRunNewestFirst)
{
    std::mutex mu;
    std::vector<char> order;
    Job a('A'), b('B'), c('C'), d('D');
    for (Job *j : {&a, &b, &c, &d}) {
        j->Order = &order;
        j->OrderMu = &mu;
    }
    // A long sleep between passes puts the three into one batch.
    QN_WorkQueueSchedDelaySet(200);
    QN_FlushAllWork();
    EXPECT_TRUE(QN_ScheduleWork(&a.Work));
    EXPECT_TRUE(QN_ScheduleWork(&b.Work));
    EXPECT_TRUE(QN_ScheduleWork(&c.Work));
    QN_FlushWork(&a.Work);
    QN_FlushWork(&b.Work);
    QN_FlushWork(&c.Work);
    // The next batch runs after the earlier one.
    QN_WorkQueueSchedDelaySet(2);
    EXPECT_TRUE(QN_ScheduleWork(&d.Work));
    QN_FlushWork(&d.Work);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(std::string(order.begin(), order.end()), "CBAD");
}

TEST_F(WorkQueueTest, SchedulingAWaitingItemCollapses)
{
    QN_WorkQueueSchedDelaySet(100);
    QN_FlushAllWork();
    Job j;
    EXPECT_TRUE(QN_ScheduleWork(&j.Work));
    EXPECT_EQ(j.Bits(), QN_WORK_IS_SCHEDULING);
    EXPECT_FALSE(QN_ScheduleWork(&j.Work));
    EXPECT_FALSE(QN_ScheduleWork(&j.Work));
    EXPECT_TRUE(QN_FlushWork(&j.Work));
    EXPECT_EQ(j.Runs, 1);
    EXPECT_EQ(j.Bits(), 0);
    EXPECT_FALSE(QN_FlushWork(&j.Work)) << "an idle item returns at once";
}

TEST_F(WorkQueueTest, SchedulingWhileRunningRunsAgainLater)
{
    qntest::Gate entered, release;
    Job j;
    j.OnRun = [&](Job *self) {
        if (self->Runs == 0) {
            entered.Open();
            release.Wait();
        }
    };
    ASSERT_TRUE(QN_ScheduleWork(&j.Work));
    entered.Wait();
    EXPECT_EQ(j.Bits(), QN_WORK_IS_RUNNING);
    EXPECT_TRUE(QN_ScheduleWork(&j.Work));
    EXPECT_EQ(j.Bits(), QN_WORK_IS_RUNNING | QN_WORK_IS_SCHEDULING);
    release.Open();
    QN_FlushWork(&j.Work);
    EXPECT_EQ(j.Runs, 2);

    // A job may schedule its own item again.
    Job self;
    self.OnRun = [](Job *me) {
        if (me->Runs < 2)
            QN_ScheduleWork(&me->Work);
    };
    ASSERT_TRUE(QN_ScheduleWork(&self.Work));
    EXPECT_TRUE(WaitUntil([&] { return self.Runs == 3 && self.Bits() == 0; }));
}

TEST_F(WorkQueueTest, FlushAndCancelOfRunningQueuedAndIdleItems)
{
    // Running: both wait for the job to finish.
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "flush");
        qntest::Gate entered;
        std::atomic<bool> finished{false};
        Job j;
        j.OnRun = [&](Job *) {
            entered.Open();
            std::this_thread::sleep_for(milliseconds(30));
            finished = true;
        };
        ASSERT_TRUE(QN_ScheduleWork(&j.Work));
        entered.Wait();
        EXPECT_TRUE(cancel ? QN_CancelWorkSync(&j.Work) : QN_FlushWork(&j.Work));
        EXPECT_TRUE(finished);
        EXPECT_EQ(j.Bits(), 0);
    }

    // Queued: a flush runs it, a cancel drops it without a call. A job holds the worker until the
    // cancel has marked its item, so both are still queued then however slow this thread is.
    qntest::Gate held, release;
    Job holder;
    holder.OnRun = [&](Job *) {
        held.Open();
        release.Wait();
    };
    ASSERT_TRUE(QN_ScheduleWork(&holder.Work));
    held.Wait();
    Job flushed, canceled;
    ASSERT_TRUE(QN_ScheduleWork(&flushed.Work));
    ASSERT_TRUE(QN_ScheduleWork(&canceled.Work));
    std::thread opener([&] {
        WaitUntil([&] { return (canceled.Bits() & QN_WORK_IS_CANCELED) != 0; });
        release.Open();
    });
    EXPECT_TRUE(QN_CancelWorkSync(&canceled.Work));
    opener.join();
    QN_FlushWork(&flushed.Work);
    EXPECT_EQ(flushed.Runs, 1);
    EXPECT_EQ(canceled.Runs, 0);
    EXPECT_EQ(canceled.Bits(), 0);
    // A cancelled item is idle and can be scheduled again.
    QN_WorkQueueSchedDelaySet(2);
    ASSERT_TRUE(QN_ScheduleWork(&canceled.Work));
    QN_FlushWork(&canceled.Work);
    EXPECT_EQ(canceled.Runs, 1);

    // Idle: both return at once.
    EXPECT_FALSE(QN_CancelWorkSync(&canceled.Work));
    EXPECT_FALSE(QN_FlushWork(&canceled.Work));
}

TEST_F(WorkQueueTest, ItemRefusedForItsQueueNumberIsLeftIdle)
{
    ASSERT_EQ(QN_LogModuleInit(), 0);
    Job j;
    j.Work.CpuId = 2;
    EXPECT_TRUE(QN_ScheduleWork(&j.Work));
    EXPECT_EQ(j.Bits(), 0) << "not left waiting for a queue that never takes it";
    // Neither waits for ever.
    EXPECT_FALSE(QN_FlushWork(&j.Work));
    EXPECT_FALSE(QN_CancelWorkSync(&j.Work));
    EXPECT_EQ(j.Runs, 0);
    EXPECT_TRUE(log_.Text().find("Work->CpuId = 2, online cpus=1") != std::string::npos) << log_.Text();
    EXPECT_TRUE(log_.Text().find("<QNLog:Error:>[QN_ScheduleWork:") != std::string::npos);
    j.Work.CpuId = 1;
    EXPECT_TRUE(QN_ScheduleWork(&j.Work));
    QN_FlushWork(&j.Work);
    EXPECT_EQ(j.Runs, 1);
    QN_LogModuleExit();
}

TEST_F(WorkQueueTest, FlushAllWorkWaitsForEarlierBatches)
{
    qntest::Gate entered;
    std::atomic<bool> finished{false};
    Job early, later;
    early.OnRun = [&](Job *) {
        entered.Open();
        std::this_thread::sleep_for(milliseconds(30));
        finished = true;
    };
    ASSERT_TRUE(QN_ScheduleWork(&early.Work));
    entered.Wait();
    // The batch of the early item runs; the later one waits for the next batch with the marker.
    ASSERT_TRUE(QN_ScheduleWork(&later.Work));
    QN_FlushAllWork();
    EXPECT_TRUE(finished) << "an item of an earlier batch was still running";
    EXPECT_EQ(early.Bits(), 0);
    QN_FlushWork(&later.Work);
    EXPECT_EQ(later.Runs, 1);
}

TEST_F(WorkQueueTest, ManyThreadsScheduleFlushAndCancel)
{
    constexpr int kJobs = 32;
    std::vector<std::unique_ptr<Job>> jobs;
    for (int i = 0; i < kJobs; i++)
        jobs.push_back(std::make_unique<Job>());
    std::atomic<int> scheduled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; i++) {
                Job &j = *jobs[static_cast<size_t>((i * 7 + t) % kJobs)];
                switch ((i + t) % 5) {
                case 0:
                    QN_CancelWorkSync(&j.Work);
                    break;
                case 1:
                    QN_FlushWork(&j.Work);
                    break;
                default:
                    scheduled += QN_ScheduleWork(&j.Work) ? 1 : 0;
                }
            }
        });
    for (auto &t : threads)
        t.join();
    int runs = 0;
    for (auto &j : jobs) {
        QN_FlushWork(&j->Work);
        EXPECT_EQ(j->Bits(), 0);
        runs += j->Runs;
    }
    // Cancelled items ran fewer times than they were queued, never more.
    EXPECT_LE(runs, scheduled.load());
    EXPECT_GT(runs, 0);
}

// With nothing queued the worker sleeps until an item comes instead of looking every few
// milliseconds, and an item queued to the sleeping worker still runs at once; the pause after
// a batch still gathers what is queued during it into one batch.
TEST_F(WorkQueueTest, IdleWorkerSleepsUntilAnItemIsQueued)
{
    QN_FlushAllWork();
    ASSERT_TRUE(WaitUntil([] { return qntest::CountThreads("QN_WorkQueue0") == 1; }));
    std::this_thread::sleep_for(milliseconds(20)); // past the pause after the flush
    // A worker that polled every 2 ms would run some 150 times.
    EXPECT_LE(qntest::IdleRuns("QN_WorkQueue0", milliseconds(300)), 5U);
    Job a('A');
    for (int round = 1; round <= 3; round++) {
        EXPECT_TRUE(QN_ScheduleWork(&a.Work));
        ASSERT_TRUE(WaitUntil([&] { return a.Runs == round && a.Bits() == 0; }));
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_LE(qntest::IdleRuns("QN_WorkQueue0", milliseconds(50)), 2U);
    }
}
