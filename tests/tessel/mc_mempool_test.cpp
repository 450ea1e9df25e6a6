/*
 * Exercises the multi-core memory pools: named pools that hand out framed blocks from a ring and a
 * local stack, while work items refill the ring or trim the surplus. Released blocks go back to
 * the stack, the ring or an overflow list, and the tests compare these counts with the pool's
 * total to show that no block is lost or handed out twice. Errors are recognised by their text in
 * the process log. The fixture starts the log, the work queue and the pool module in that order
 * and stops them in reverse.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/tessel/deferred_test_util.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mc_mempool.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mem_guard.h"
#include "tessel/common/qn_mempool.h"
#include "tessel/linux-uspace/qn_workqueue.h"

using qntest::milliseconds;
using qntest::WaitUntil;

namespace {

std::string Hex(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

struct Usage {
    MEMPOOL_INFO Info{};
    LOCAL_MEMPOOL_INFO Local{};
};

// Takes a snapshot of a pool's counters. Both structures start zeroed, and the tests read a
// Capacity of 0 as the sign that the pool is gone.
Usage UsageOf(int id)
{
    Usage u;
    u.Info.LocalPoolNum = 1;
    u.Info.LocalPoolInfo = &u.Local;
    QN_MCMemPoolUsageById(id, &u.Info);
    // The pointer refers to this function's own variable, so it is cleared before the snapshot is
    // returned by value; a copy would otherwise point at a dead object.
    u.Info.LocalPoolInfo = nullptr;
    return u;
}

int Create(const std::string &name, size_t blockSize, uint32_t blockNum, QN_GFP_T gfp = 0)
{
    return QN_MCMemPoolCreate(name.c_str(), static_cast<uint32_t>(name.size()), blockSize, blockNum, gfp);
}

// Reads one 32-bit word of a block's frame; a negative offset reaches the prefix before the data.
// The memcpy avoids any demand on alignment.
uint32_t Word(const void *p, ptrdiff_t offset)
{
    uint32_t w;
    memcpy(&w, static_cast<const char *>(p) + offset, sizeof(w));
    return w;
}

// Allocation fails for a moment when the ring is empty until the work item refills it.
void *AllocRetry(int id)
{
    void *p = nullptr;
    // The predicate stores the last attempt in p, so a wait that gives up returns null, which
    // callers have to check.
    WaitUntil([&] { return (p = QN_MCMemPoolAlloc(id)) != nullptr; });
    return p;
}

class McMemPoolTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log_.ok());
        ASSERT_EQ(QN_LogModuleInit(), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
        ASSERT_EQ(QN_MCMemPoolModuleInit(), 0);
    }
    void TearDown() override
    {
        // The pools go first because their refill and trim work runs on the queue that is stopped
        // next.
        QN_MCMemPoolModuleExit();
        QN_WorkQueueExit();
        // DestroyCountsOnlyBlocksStillHeld raises the delay to 2000; setting it here keeps that
        // from slowing the refills of later tests.
        QN_WorkQueueSchedDelaySet(2);
        QN_LogModuleExit();
    }
    // Searches the whole log text for a fragment, so a match may stem from an earlier call in the
    // same test.
    bool Logged(const std::string &text) { return log_.Text().find(text) != std::string::npos; }
    qntest::ProcessLog log_;
};

} // namespace

// Uses no fixture, since it has to see the module before its start.
TEST(McMemPoolModule, OnlyActiveBetweenStartAndStop)
{
    qntest::ProcessLog log;
    EXPECT_FALSE(QN_MCMemPoolIsInited());
    EXPECT_EQ(Create("early", 8, 8), -13);
    ASSERT_EQ(QN_MCMemPoolModuleInit(), 0);
    EXPECT_TRUE(QN_MCMemPoolIsInited());
    int id = Create("pool", 8, 8);
    EXPECT_GE(id, 0);
    QN_MCMemPoolModuleExit();
    EXPECT_FALSE(QN_MCMemPoolIsInited());
    EXPECT_EQ(UsageOf(id).Info.Capacity, 0U) << "the stop destroys every pool";
    EXPECT_NE(log.Text().find("<QNLog:Info:unregister memory module qn_multicore_mempool success, index: "),
              std::string::npos);
}

TEST_F(McMemPoolTest, NamedPoolsHandOverWhileActive)
{
    // While the multi-core module runs, the plain pool calls pass through to it, so the id is also
    // valid for UsageOf below.
    int id = QN_MemPoolCreate("handed_over", 11, 40, 100, 0);
    ASSERT_GE(id, 0);
    MEMPOOL_INFO info{};
    QN_MemPoolUsageById(id, &info);
    EXPECT_EQ(info.Capacity, 100U) << "the multi-core pool's usage";
    EXPECT_EQ(info.TotalBlockNum, 100U);
    void *p = QN_MemPoolZeroAlloc(id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Word(p, -4), 56U) << "40 bytes framed by the multi-core pool";
    QN_MemPoolFree(id, p);
    QN_MemPoolDestroy(id);
    EXPECT_EQ(UsageOf(id).Info.Capacity, 0U);
}

TEST_F(McMemPoolTest, CreationChecksAndNames)
{
    // The name length is a field of its own so that it can disagree with the name, as in the first
    // case, where a one-letter name is given length 0. In the last case the block size fills 32
    // bits, leaving no room for the frame in the 32-bit size word.
    struct Case {
        const char *name;
        uint32_t nameSize;
        size_t blockSize;
        uint32_t blockNum;
        int ret;
        const char *text;
    } cases[] = {
        {"x", 0, 8, 8, -22, "<QNLog:Error> Invalid memory pool\n"},
        {"0123456789012345678901234567890123", 33, 8, 8, -22, "<QNLog:Error> Invalid memory pool\n"},
        {"zero_size", 9, 0, 8, -22, "<QNLog:Error> Invalid block size(0) or block num(8)\n"},
        {"zero_num", 8, 8, 0, -22, "<QNLog:Error> Invalid block size(8) or block num(0)\n"},
        {"huge", 4, static_cast<size_t>(UINT32_MAX), 1, -22,
         "<QNLog:Error> Invalid block size(4294967295) or block num(1)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QN_MCMemPoolCreate(c.name, c.nameSize, c.blockSize, c.blockNum, 0), c.ret);
        EXPECT_TRUE(Logged(c.text));
    }

    int a = Create("mc_rule_node", 24, 1000);
    ASSERT_GE(a, 0);
    // A known name returns the existing pool and ignores the new sizes: the block size read below
    // is still 24, not 64.
    EXPECT_EQ(Create("mc_rule_node", 64, 4), a);
    EXPECT_TRUE(Logged("<QNLog:Warn> Memory pool mc_rule_node already exists with id " + std::to_string(a) + "\n"));
    Usage u = UsageOf(a);
    EXPECT_STREQ(u.Info.Name, "mc_rule_node");
    EXPECT_EQ(u.Info.BlockSize, 24U);
    EXPECT_EQ(u.Info.Capacity, 512U) << "at most 512 blocks are kept";
    EXPECT_EQ(u.Info.BlockNum, 512U) << "the ring starts full";
    EXPECT_EQ(u.Info.TotalBlockNum, 512U);
    EXPECT_EQ(u.Info.OverflowListNodeNum, 0U);
    EXPECT_EQ(u.Local.BlockNum, 0U);
    EXPECT_EQ(u.Local.Capacity, 512U);

    // The table holds 64 pools.
    std::vector<int> ids = {a};
    // The list already contains a, so 63 more pools fill the table and the next creation must
    // fail.
    for (int i = 0; ids.size() < 64; i++) {
        int id = Create("pool_" + std::to_string(i), 8, 2);
        ASSERT_GE(id, 0);
        ids.push_back(id);
    }
    EXPECT_EQ(Create("one_too_many", 8, 2), -75);
    EXPECT_TRUE(qntest::HasLine(log_.Lines(),
                                "<QNLog:Error:[QN_MCMemPoolCreate]Failed to alloc id for mempool, Name=one_too_many"));
    for (int id : ids)
        QN_MCMemPoolDestroy(id);
}

// Walks the layout of a block with 10 bytes of data: 8 bytes of prefix (canary, then total size),
// the data rounded to 12, the suffix canary at 12 and the pool id at 16. That gives 8 + 12 + 4 + 4
// = 28.
TEST_F(McMemPoolTest, BlocksCarryTheGuardsAndThePoolId)
{
    int id = Create("guarded", 10, 16);
    int zeroed = Create("zeroed", 10, 16, QN_GFP_ZERO);
    ASSERT_GE(id, 0);
    auto *p = static_cast<unsigned char *>(QN_MCMemPoolAlloc(id));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Word(p, -8), QN_MEM_PREFIX_CANARY);
    EXPECT_EQ(Word(p, -4), 28U) << "10 rounded to 12, plus 16";
    EXPECT_EQ(Word(p, 12), QN_MEM_SUFFIX_CANARY);
    EXPECT_EQ(Word(p, 16), static_cast<uint32_t>(id)) << "pool id, freed flag clear";
    // Fills the two rounding bytes as well, but stops right before the suffix canary at offset 12.
    memset(p, 0xa5, 12);
    QN_MCMemPoolFree(id, p);
    // Reading the frame after the release works because the pool keeps the block's memory; the
    // release only sets a flag beside the id.
    EXPECT_EQ(Word(p, 16), static_cast<uint32_t>(id) | QN_MEM_FREED_FLAG);

    // The same block comes back from the stack; zeroed on request or by the pool's mask.
    auto *q = static_cast<unsigned char *>(QN_MCMemPoolZeroAlloc(id));
    ASSERT_EQ(q, p);
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(q[i], 0) << i;
    memset(q, 0xa5, 12);
    QN_MCMemPoolFree(id, q);
    q = static_cast<unsigned char *>(QN_MCMemPoolAlloc(id));
    EXPECT_EQ(q[0], 0xa5) << "the plain allocation leaves the data";
    QN_MCMemPoolFree(id, q);
    auto *z = static_cast<unsigned char *>(QN_MCMemPoolAlloc(zeroed));
    memset(z, 0xa5, 12);
    QN_MCMemPoolFree(zeroed, z);
    z = static_cast<unsigned char *>(QN_MCMemPoolAlloc(zeroed));
    EXPECT_EQ(z[0], 0);
    QN_MCMemPoolFree(zeroed, z);
}

TEST_F(McMemPoolTest, BadReleasesAreReportedAndNeverPushedTwice)
{
    int id = Create("checked", 16, 16);
    int other = Create("other", 16, 16);
    void *p = QN_MCMemPoolAlloc(id);
    ASSERT_NE(p, nullptr);
    std::string tag = "<QNLog:Error> Memory block(" + Hex(p) + ") of pool(" + std::to_string(id) + ")";

    // Freed twice: reported, and handed out once only afterwards.
    QN_MCMemPoolFree(id, p);
    // The local stack's count shows whether a release was accepted: it grows by one for a block
    // taken back and stays for one refused.
    uint32_t top = UsageOf(id).Local.BlockNum;
    QN_MCMemPoolFree(id, p);
    EXPECT_TRUE(Logged(tag + " is already freed\n"));
    EXPECT_EQ(UsageOf(id).Local.BlockNum, top);
    void *a = QN_MCMemPoolAlloc(id);
    void *b = QN_MCMemPoolAlloc(id);
    // A block pushed twice would come out of these two allocations at the same address.
    EXPECT_NE(a, b);

    // An overrun: reported, and the block is still the pool's.
    ASSERT_EQ(a, p);
    // The data is 16 bytes long, so index 16 is the first byte of the suffix canary.
    static_cast<char *>(a)[16] = 'X';
    top = UsageOf(id).Local.BlockNum;
    QN_MCMemPoolFree(id, a);
    EXPECT_TRUE(Logged(tag + " is corrupted\n"));
    EXPECT_EQ(UsageOf(id).Local.BlockNum, top + 1);
    QN_MCMemPoolFree(id, a);
    EXPECT_TRUE(Logged(tag + " is already freed\n")) << "a repaired frame still knows it was freed";
    EXPECT_EQ(UsageOf(id).Local.BlockNum, top + 1);

    // A damaged prefix, or a block of another pool: left alone.
    char *under = static_cast<char *>(b);
    // Flips one bit in the prefix canary. Flipping it again further down restores the frame, so
    // that b can be released normally at the end.
    under[-8] ^= 0x40;
    top = UsageOf(id).Local.BlockNum;
    QN_MCMemPoolFree(id, b);
    EXPECT_TRUE(
        Logged("<QNLog:Error> Memory block(" + Hex(b) + ") of pool(" + std::to_string(id) + ") is corrupted\n"));
    EXPECT_EQ(UsageOf(id).Local.BlockNum, top);
    under[-8] ^= 0x40;
    // Both pools use 16-byte blocks, so the canaries and the size fit and only the pool id in the
    // frame tells them apart.
    void *foreign = QN_MCMemPoolAlloc(other);
    QN_MCMemPoolFree(id, foreign);
    EXPECT_TRUE(
        Logged("<QNLog:Error> Memory block(" + Hex(foreign) + ") of pool(" + std::to_string(id) + ") is corrupted\n"));
    EXPECT_EQ(UsageOf(id).Local.BlockNum, top);
    QN_MCMemPoolFree(other, foreign);
    QN_MCMemPoolFree(id, b);

    // Ids and addresses that are not pools or blocks.
    QN_MCMemPoolFree(64, b);
    EXPECT_TRUE(Logged("<QNLog:Warn> Invalid memory pool id(64)\n"));
    QN_MCMemPoolFree(id, nullptr);
    EXPECT_TRUE(Logged("<QNLog:Warn> Invalid memory block((nil))\n"));
    QN_MCMemPoolDestroy(other);
    QN_MCMemPoolFree(other, b);
    EXPECT_TRUE(Logged("<QNLog:Error> Invalid memory pool(" + std::to_string(other) + ")\n"));
    QN_MCMemPoolDestroy(other);
    QN_MCMemPoolDestroy(-1);
    EXPECT_TRUE(Logged("<QNLog:Warn> Invalid memory pool id(-1)\n"));
    EXPECT_EQ(QN_MCMemPoolAlloc(other), nullptr);
    EXPECT_EQ(QN_MCMemPoolAlloc(64), nullptr);
}

TEST_F(McMemPoolTest, RingIsRefilledAndTrimmedBetweenItsWatermarks)
{
    // C = 64: refill when 8 or fewer are left, up to 32; trim above 56, down to 32.
    int id = Create("watermarks", 32, 64);
    std::vector<void *> held;
    // Holding 300 blocks from a ring of 64 forces repeated refills.
    for (int i = 0; i < 300; i++) {
        void *p = AllocRetry(id);
        ASSERT_NE(p, nullptr) << i;
        held.push_back(p);
    }
    ASSERT_TRUE(WaitUntil([&] { return UsageOf(id).Info.BlockNum >= 32; }));
    Usage u = UsageOf(id);
    // Nothing has been released yet, so a block is either held, in the ring or on the local stack.
    EXPECT_EQ(u.Info.TotalBlockNum, 300 + u.Info.BlockNum + u.Local.BlockNum);
    std::set<void *> distinct(held.begin(), held.end());
    EXPECT_EQ(distinct.size(), held.size());

    for (void *p : held)
        QN_MCMemPoolFree(id, p);
    // Trimming happens in a work item some time after the releases, hence the wait for the ring to
    // fall to 32 and the overflow list to empty.
    ASSERT_TRUE(WaitUntil([&] {
        Usage v = UsageOf(id);
        return v.Info.BlockNum <= 32 && v.Info.OverflowListNodeNum == 0;
    }));
    u = UsageOf(id);
    EXPECT_EQ(u.Info.TotalBlockNum, u.Info.BlockNum + u.Local.BlockNum) << "nothing held, surplus released";
    EXPECT_LE(u.Local.BlockNum, 64U);
    QN_MCMemPoolDestroy(id);
    EXPECT_FALSE(Logged("destroyed with memory leak"));
}

TEST_F(McMemPoolTest, DestroyCountsOnlyBlocksStillHeld)
{
    int id = Create("leaky_mc", 8, 8);
    std::vector<void *> held;
    for (int i = 0; i < 40; i++)
        held.push_back(AllocRetry(id));
    // Keep the trim from running, so that the free blocks pile up on the overflow list.
    QN_WorkQueueSchedDelaySet(2000);
    // Lets work that was already scheduled finish first, so that it cannot trim during the
    // releases below.
    QN_FlushAllWork();
    // Starting at 3 leaves the first three blocks held. The other 37 are far more than the ring's
    // 8 places, so some must end up on the overflow list.
    for (size_t i = 3; i < held.size(); i++)
        QN_MCMemPoolFree(id, held[i]);
    // Without blocks on the overflow list the test would not show that destroying leaves them out
    // of the leak count.
    ASSERT_GT(UsageOf(id).Info.OverflowListNodeNum, 0U);
    QN_MCMemPoolDestroy(id);
    EXPECT_TRUE(Logged("<QNLog:Error> Mempool(leaky_mc) destroyed with memory leak (3 blocks hold)."));
    // What was held is now an allocation of the memory module alone; give it back there.
    int mod = QN_MemModRegister("qn_multicore_mempool", 20);
    for (size_t i = 0; i < 3; i++)
        QN_MemFree_NoTrace(mod, static_cast<char *>(held[i]) - 8);
}

TEST_F(McMemPoolTest, PoolOfASingleBlockHandsItOut)
{
    // An eighth and a half of 1 both round down to 0 as integers, which makes this capacity the
    // edge case for the refill marks.
    int id = Create("single", 100, 1);
    for (int round = 0; round < 20; round++) {
        void *p = AllocRetry(id);
        ASSERT_NE(p, nullptr) << round;
        memset(p, round, 100);
        QN_MCMemPoolFree(id, p);
    }
    QN_MCMemPoolDestroy(id);
    EXPECT_FALSE(Logged("destroyed with memory leak"));
}

// Each thread marks its blocks with its own number and checks the mark before releasing them. Up
// to 8 * 64 = 512 blocks can be held at once against a ring of 128, so refills and trims run
// alongside the threads.
TEST_F(McMemPoolTest, ManyThreadsAllocateAndRelease)
{
    constexpr int kThreads = 8;
    constexpr size_t kSize = 48;
    int id = Create("busy_mc", kSize, 128);
    ASSERT_GE(id, 0);
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            std::vector<unsigned char *> mine;
            for (int i = 0; i < 4000; i++) {
                // An empty list always leads to an allocation, which also keeps the modulo in the
                // other branch from dividing by zero.
                if (mine.size() < 64 && (mine.empty() || rng() % 2 == 0)) {
                    auto *p = static_cast<unsigned char *>(AllocRetry(id));
                    if (p == nullptr)
                        continue;
                    // The marks run from 1 to 8, so zeroed memory never passes for a thread's own
                    // data.
                    memset(p, t + 1, kSize);
                    mine.push_back(p);
                } else {
                    size_t at = rng() % mine.size();
                    unsigned char *p = mine[at];
                    for (size_t b = 0; b < kSize; b++)
                        if (p[b] != t + 1) {
                            clashes++; // another thread was handed the same block
                            break;
                        }
                    // Moves the last entry into the gap, as order does not matter. The block
                    // leaves the list before its release, so the thread cannot release it again.
                    mine[at] = mine.back();
                    mine.pop_back();
                    QN_MCMemPoolFree(id, p);
                }
            }
            for (auto *p : mine)
                QN_MCMemPoolFree(id, p);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(clashes, 0);
    // Pending refills and trims move blocks and change the total; they have to finish before the
    // counts can be compared.
    QN_FlushAllWork();
    Usage u = UsageOf(id);
    EXPECT_EQ(u.Info.TotalBlockNum, u.Info.BlockNum + u.Local.BlockNum + u.Info.OverflowListNodeNum);
    // The leak message is written while the pool is destroyed, so the log is checked only
    // afterwards.
    QN_MCMemPoolDestroy(id);
    EXPECT_FALSE(Logged("destroyed with memory leak"));
    EXPECT_FALSE(Logged("already freed"));
    EXPECT_FALSE(Logged("corrupted"));
}
