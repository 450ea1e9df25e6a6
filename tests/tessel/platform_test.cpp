#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tessel/linux-uspace/qn_platform.h"

// ---- time

struct TimeCompareCase {
    uint64_t t1, t2;
    bool after, afterEq, before;
};

TEST(PlatformTime, WrapSafeComparisons)
{
    const TimeCompareCase cases[] = {
        {5, 3, true, true, false},           {3, 3, false, true, false},
        {3, 5, false, false, true},          {2, UINT64_MAX, true, true, false}, // across the wrap-around
        {UINT64_MAX, 2, false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.t1 << " vs " << c.t2);
        EXPECT_EQ(QN_TimeAfter(c.t1, c.t2), c.after);
        EXPECT_EQ(QN_TimeAfterEq(c.t1, c.t2), c.afterEq);
        EXPECT_EQ(QN_TimeBefore(c.t1, c.t2), c.before);
    }
}

TEST(PlatformTime, DifferencesAndOffsets)
{
    EXPECT_EQ(QN_TimeDiffSecs(1000, 4999), 3U);
    EXPECT_EQ(QN_TimeDiffSecs(4999, 1000), 3U);
    EXPECT_EQ(QN_TimeDiffMSecs(10, 25), 15U);
    // Long time-outs do not wrap to short ones.
    EXPECT_EQ(QN_GetTimeAfterSecs(0, 4294968), 4294968000ULL);
    EXPECT_EQ(QN_GetTimeAfterSecs(5, UINT32_MAX), 4294967295000ULL + 5U);
    EXPECT_EQ(QN_GetTimeAfterSecs(10, 2), 2010U);
    EXPECT_EQ(QN_GetTimeAfterMSecs(10, 2), 12U);
    EXPECT_TRUE(QN_BEFORE(0xfffffff0U, 5U));
    EXPECT_FALSE(QN_BEFORE(5U, 0xfffffff0U));
}

TEST(PlatformTime, ClocksAdvanceAndLocalTimeIsSane)
{
    uint64_t ms = QN_GetCurrentTime();
    uint64_t us = QN_GetCurrentUsecs();
    EXPECT_GT(ms, 0U);
    EXPECT_GE(us / 1000 + 1, ms);
    EXPECT_GE(QN_GetCurrentMsecs(), ms);
    QN_SYSTIME_T t;
    ASSERT_EQ(QN_GetSystime(&t), 0);
    EXPECT_GE(t.Year, 2024);
    EXPECT_GE(t.Month, 1);
    EXPECT_LE(t.Month, 12);
    EXPECT_LT(t.Milliseconds, 1000);
    EXPECT_GT(QN_GetCurrectSecs(), 1700000000U);
    struct timeval tv;
    EXPECT_EQ(QN_GetTimeOfDay(&tv), 0);
}

// ---- bits

TEST(PlatformBits, FindFirstAndNext)
{
    uint64_t set[2] = {0, 0};
    QN_BitmapZero(set, 70);
    EXPECT_EQ(QN_FindFirstBit(set, 70), 70U);
    EXPECT_EQ(QN_FindFirstZeroBit(set, 70), 0U);
    QN_SetBit(set, 3);
    QN_SetBit(set, 64);
    QN_SetBit(set, 69);
    EXPECT_TRUE(QN_TestBit(set, 64));
    EXPECT_EQ(QN_FindFirstBit(set, 70), 3U);
    EXPECT_EQ(QN_FindNextBit(set, 70, 4), 64U);
    EXPECT_EQ(QN_FindNextBit(set, 70, 65), 69U);
    EXPECT_EQ(QN_FindNextBit(set, 69, 65), 69U); // bit 69 lies at the size: not found
    EXPECT_EQ(QN_FindNextBit(set, 70, 70), 70U);
    EXPECT_EQ(QN_FindNextZeroBit(set, 70, 3), 4U);
    QN_ClearBit(set, 3);
    EXPECT_FALSE(QN_TestBit(set, 3));
    EXPECT_EQ(QN_FindFirstBit(set, 70), 64U);
}

TEST(PlatformBits, FirstZeroOfAFullSetIsTheSize)
{
    uint64_t set[2] = {~0ULL, ~0ULL};
    EXPECT_EQ(QN_FindFirstZeroBit(set, 70), 70U);
    set[1] = (1ULL << 6) - 1; // bits 64-69 set, 70 clear
    EXPECT_EQ(QN_FindFirstZeroBit(set, 70), 70U);
    EXPECT_EQ(QN_FindFirstZeroBit(set, 71), 70U);
    EXPECT_EQ(QN_FindNextZeroBit(set, 128, 10), 70U);
}

TEST(PlatformBits, WordHelpers)
{
    EXPECT_EQ(QN_FindLastBitSet32(0), 0U);
    EXPECT_EQ(QN_FindLastBitSet32(1), 1U);
    EXPECT_EQ(QN_FindLastBitSet32(2147483648U), 32U);
    for (uint32_t i = 0; i < 64; i++)
        EXPECT_EQ(_QN_FFS(1ULL << i), i);
    EXPECT_EQ(_QN_FFS(0xf0ULL), 4U);
    EXPECT_EQ(QN_Rol32(0x80000001U, 1), 0x00000003U);
    EXPECT_EQ(QN_Rol32(0x12345678U, 32), 0x12345678U);
    EXPECT_EQ(QN_Rol64(0x8000000000000001ULL, 65), 0x0000000000000003ULL);
    const unsigned char bytes[] = {0, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(QN_GetUnalignedU32(bytes + 1), 0x12345678U);

    uint64_t words[2] = {0, 0};
    EXPECT_FALSE(QN_AtomicTestAndSetBit(65, words));
    EXPECT_TRUE(QN_AtomicTestAndSetBit(65, words));
    EXPECT_EQ(words[1], 2ULL);
    EXPECT_TRUE(QN_AtomicTestAndClearBit(65, words));
    EXPECT_FALSE(QN_AtomicTestAndClearBit(65, words));
    uint64_t copy[2] = {7, 7};
    words[0] = 5;
    QN_BitmapCopy(copy, words, 64);
    EXPECT_EQ(copy[0], 5ULL);
    EXPECT_EQ(copy[1], 7ULL); // only the words that hold 64 bits
}

TEST(PlatformBits, ErrorPointers)
{
    EXPECT_TRUE(QN_IS_ERR_OR_NULL(nullptr));
    EXPECT_TRUE(QN_IS_ERR_OR_NULL(QN_ERR_PTR(-1)));
    EXPECT_TRUE(QN_IS_ERR_OR_NULL(QN_ERR_PTR(-4095)));
    EXPECT_FALSE(QN_IS_ERR_OR_NULL(QN_ERR_PTR(-4096)));
    int x = 0;
    EXPECT_FALSE(QN_IS_ERR_OR_NULL(&x));
    EXPECT_EQ(QN_PTR_ERR(QN_ERR_PTR(-22)), -22);
}

// ---- atomics

TEST(PlatformAtomic, CountersAcrossThreads)
{
    QN_ATOMIC_T c = QN_ATOMIC_INIT(0);
    QN_ATOMIC64_T c64 = QN_ATOMIC_INIT(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                QN_AtomicInc(&c);
                QN_Atomic64Add(&c64, 2);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(QN_AtomicRead(&c), 40000);
    EXPECT_EQ(QN_Atomic64Read(&c64), 80000);
    QN_AtomicSet(&c, 2);
    EXPECT_EQ(QN_AtomicAddReturn(&c, 3), 5);
    EXPECT_EQ(QN_AtomicSubReturn(&c, 1), 4);
    EXPECT_EQ(QN_AtomicIncReturn(&c), 5);
    EXPECT_EQ(QN_AtomicDecReturn(&c), 4);
    QN_AtomicSet(&c, 1);
    EXPECT_TRUE(QN_AtomicDecAndTest(&c));
    QN_Atomic64Set(&c64, 10);
    EXPECT_EQ(QN_Atomic64SubReturn(&c64, 4), 6);
    EXPECT_EQ(QN_Atomic64DecReturn(&c64), 5);
}

// ---- locks

TEST(PlatformLock, MutexIsRecursiveAndTrylockReports)
{
    QN_MUTEX_T m;
    QN_MutexInit(&m);
    QN_MutexLock(&m);
    QN_MutexLock(&m); // the same thread may take it again
    QN_MutexUnlock(&m);
    QN_MutexUnlock(&m);
    QN_MutexDestroy(&m);

    QN_SPINLOCK_T s;
    QN_SpinlockInit(&s);
    EXPECT_TRUE(QN_SpinTrylock(&s));
    EXPECT_FALSE(QN_SpinTrylock_BH(&s));
    QN_SpinUnlock_BH(&s);
    {
        QN_SpinGuard guard(&s);
    }
    EXPECT_TRUE(QN_SpinTrylock(&s));
    QN_SpinUnlock(&s);
    QN_SpinlockDestroy(&s);

    QN_RWLOCK_T rw;
    QN_RwlockInit(&rw);
    QN_ReadLock(&rw);
    QN_ReadLock_BH(&rw);
    QN_ReadUnlock_BH(&rw);
    QN_ReadUnlock(&rw);
    {
        QN_WriteGuard guard(&rw);
    }
    QN_RwlockDestroy(&rw);
}

TEST(PlatformLockDeathTest, UnlockingAMutexNotHeldStopsTheProcess)
{
    // A recursive mutex knows its owner: unlocking it from a thread that does not hold it fails,
    // and that failure stops the process even in builds with NDEBUG.
    EXPECT_DEATH(
        {
            QN_MUTEX_T m;
            QN_MutexInit(&m);
            QN_MutexUnlock(&m);
        },
        "QN_MutexUnlock: Assertion `!ret' failed");
}

TEST(PlatformLockDeathTest, DestroyingALockedMutexStopsTheProcess)
{
    EXPECT_DEATH(
        {
            QN_MUTEX_T m;
            QN_MutexInit(&m);
            QN_MutexLock(&m);
            QN_MutexDestroy(&m);
        },
        "QN_MutexDestroy");
}

// ---- lists

namespace {

struct Item {
    int Value;
    QN_LIST_HEAD Link;
    QN_HLIST_NODE Node;
};

std::vector<int> Values(QN_LIST_HEAD *head)
{
    std::vector<int> out;
    Item *it;
    QN_ListForEachEntry(it, head, Link) out.push_back(it->Value);
    return out;
}

} // namespace

TEST(PlatformList, InsertDeleteReplaceSplice)
{
    QN_LIST_HEAD head;
    QN_InitListHead(&head);
    EXPECT_TRUE(QN_ListEmpty(&head));
    Item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}}, d{4, {}, {}};
    QN_ListAddTail(&a.Link, &head);
    QN_ListAddTail(&b.Link, &head);
    QN_ListAdd(&c.Link, &head);
    EXPECT_EQ(Values(&head), (std::vector<int>{3, 1, 2}));
    QN_ListDel(&a.Link);
    EXPECT_EQ(Values(&head), (std::vector<int>{3, 2}));
    QN_ListReplace(&b.Link, &d.Link);
    EXPECT_EQ(Values(&head), (std::vector<int>{3, 4}));
    QN_ListDelInit(&c.Link);
    EXPECT_TRUE(QN_ListEmpty(&c.Link));

    QN_LIST_HEAD other;
    QN_InitListHead(&other);
    Item e{5, {}, {}}, f{6, {}, {}};
    QN_ListAddTail(&e.Link, &other);
    QN_ListAddTail(&f.Link, &other);
    QN_ListSplice(&other, &head);
    EXPECT_EQ(Values(&head), (std::vector<int>{5, 6, 4}));
    QN_LIST_HEAD third;
    QN_InitListHead(&third);
    Item g{7, {}, {}};
    QN_ListAddTail(&g.Link, &third);
    QN_ListSpliceTail(&third, &head);
    EXPECT_EQ(Values(&head), (std::vector<int>{5, 6, 4, 7}));
    QN_LIST_HEAD empty;
    QN_InitListHead(&empty);
    QN_ListSplice(&empty, &head);
    EXPECT_EQ(Values(&head), (std::vector<int>{5, 6, 4, 7}));
}

TEST(PlatformList, HashList)
{
    QN_HLIST_HEAD head;
    QN_InitHlistHead(&head);
    EXPECT_TRUE(QN_HlistEmpty(&head));
    Item a{1, {}, {}}, b{2, {}, {}};
    QN_InitHlistNode(&a.Node);
    QN_InitHlistNode(&b.Node);
    EXPECT_TRUE(QN_HlistUnhashed(&a.Node));
    QN_HlistAddHead(&a.Node, &head);
    QN_HlistAddHead(&b.Node, &head);
    EXPECT_EQ(head.next, &b.Node);
    EXPECT_EQ(b.Node.next, &a.Node);
    QN_HlistDelInit(&b.Node);
    EXPECT_TRUE(QN_HlistUnhashed(&b.Node));
    EXPECT_EQ(head.next, &a.Node);
    QN_HlistDelInit(&b.Node); // unhashed: nothing happens
    QN_HlistDel(&a.Node);
    EXPECT_TRUE(QN_HlistEmpty(&head));
}

TEST(PlatformRcu, ReadersSeeCompleteEntriesWhileWriterChangesTheList)
{
    QN_LIST_HEAD head;
    QN_InitListHead_RCU(&head);
    QN_MUTEX_T writer;
    QN_MutexInit(&writer);
    std::atomic<bool> stop{false};
    std::atomic<long> seen{0};

    std::thread reader([&] {
        QN_RcuRegisterThread();
        while (!stop.load()) {
            QN_RcuReadGuard rcu;
            Item *it;
            QN_ListForEachEntry_RCU(it, &head, Link)
            {
                EXPECT_GE(it->Value, 0);
                seen++;
            }
        }
        QN_RcuUnregisterThread();
    });

    for (int round = 0; round < 200; round++) {
        auto *item = new Item{round, {}, {}};
        {
            QN_MutexGuard guard(&writer);
            QN_ListAddTail_RCU(&item->Link, &head);
        }
        if (round % 2 == 1) {
            Item *first = QN_ListFirstEntry(&head, Item, Link);
            auto *replacement = new Item{first->Value + 1000, {}, {}};
            {
                QN_MutexGuard guard(&writer);
                QN_ListReplace_RCU(&first->Link, &replacement->Link);
            }
            QN_SynchronizeRcu(); // readers still on the old entry are done
            first->Value = -1;
            delete first;
        }
    }
    stop = true;
    reader.join();
    Item *it, *next;
    QN_ListForEachEntrySafe(it, next, &head, Link)
    {
        QN_ListDel_RCU(&it->Link);
        QN_SynchronizeRcu();
        delete it;
    }
    EXPECT_TRUE(QN_ListEmpty(&head));
    QN_MutexDestroy(&writer);
}

TEST(PlatformRcu, HashListAndCallbacks)
{
    QN_HLIST_HEAD head;
    QN_InitHlistHead(&head);
    Item a{1, {}, {}}, b{2, {}, {}};
    QN_HlistAddHead_RCU(&a.Node, &head);
    QN_HlistAddHead_RCU(&b.Node, &head);
    {
        QN_RcuReadGuard rcu;
        EXPECT_EQ(QN_HlistFirst_RCU(&head), &b.Node);
        int n = 0;
        QN_HLIST_NODE *pos;
        QN_HlistForEach_RCU(pos, &head) n++;
        EXPECT_EQ(n, 2);
    }
    QN_HlistDelInit_RCU(&b.Node);
    EXPECT_TRUE(QN_HlistUnhashed(&b.Node));
    EXPECT_EQ(b.Node.next, &a.Node); // left for readers still on it
    QN_HlistDel_RCU(&a.Node);
    EXPECT_TRUE(QN_HlistEmpty(&head));

    struct Deferred {
        QN_RCU_HEAD Rcu;
        std::atomic<int> *Count;
    };
    std::atomic<int> count{0};
    auto *d = new Deferred{{}, &count};
    QN_CallRcu(&d->Rcu, [](QN_RCU_HEAD *h) {
        Deferred *self = QN_CONTAINER_OF(h, Deferred, Rcu);
        (*self->Count)++;
        delete self;
    });
    QN_RcuBarrier();
    EXPECT_EQ(count.load(), 1);
}

TEST(PlatformRcu, RegistrationNests)
{
    std::thread t([] {
        EXPECT_FALSE(QN_RcuIsThreadRegistered());
        QN_RcuRegisterThread();
        QN_RcuRegisterThread();
        QN_RcuUnregisterThread();
        EXPECT_TRUE(QN_RcuIsThreadRegistered());
        QN_RcuUnregisterThread();
        EXPECT_FALSE(QN_RcuIsThreadRegistered());
        // A reader that forgot to register is registered on the spot, until the thread ends.
        QN_RcuReadLock();
        QN_RcuReadUnlock();
        EXPECT_TRUE(QN_RcuIsThreadRegistered());
    });
    t.join();
}

// Callbacks run on liburcu's own call_rcu thread, which liburcu registered itself: they may
// enter read sections and queue further callbacks.
TEST(PlatformRcu, CallbacksMayReadAndQueueMore)
{
    struct Deferred {
        QN_RCU_HEAD Rcu;
        std::atomic<int> *Count;
    };
    static std::atomic<int> count{0};
    count = 0;
    auto *d = new Deferred{{}, &count};
    QN_CallRcu(&d->Rcu, [](QN_RCU_HEAD *h) {
        Deferred *self = QN_CONTAINER_OF(h, Deferred, Rcu);
        {
            QN_RcuReadGuard rcu;
            (*self->Count)++;
        }
        QN_CallRcu(&self->Rcu, [](QN_RCU_HEAD *h2) {
            Deferred *again = QN_CONTAINER_OF(h2, Deferred, Rcu);
            (*again->Count)++;
            delete again;
        });
    });
    QN_RcuBarrier();
    QN_RcuBarrier();
    EXPECT_EQ(count.load(), 2);
}
