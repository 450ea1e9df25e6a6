#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mem_quarantine.h"
#include "tests/tessel/test_util.h"

namespace {

std::string Hex(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

// A memory module registered for one test, with the process log on a private file.
class MemTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log_.ok());
        mod_ = QN_MemModRegister("memmod_test", 11);
        ASSERT_GE(mod_, 0);
    }
    void TearDown() override { QN_MemModUnRegister(mod_); }
    QN_USEAGE_INFO Usage() const
    {
        QN_USEAGE_INFO info{};
        QN_MemGetUsage(mod_, &info);
        return info;
    }
    qntest::ProcessLog log_;
    int mod_ = -1;
};

} // namespace

TEST_F(MemTest, RegistrationSharesNamesAndChecksLengths)
{
    EXPECT_EQ(QN_MemModRegister("memmod_test", 11), mod_);
    EXPECT_EQ(QN_MemModRegister("memmod_test_longer", 11), mod_) << "compared over the given length";
    EXPECT_EQ(QN_MemModRegister("0123456789012345678901234567890123", 32), -22);
    EXPECT_EQ(QN_MemModRegister("x", 0), -22);
    EXPECT_EQ(QN_MemModRegister(nullptr, 3), -22);
    EXPECT_TRUE(QN_MemIsModRegistered(mod_));
    EXPECT_FALSE(QN_MemIsModRegistered(-1));
    EXPECT_FALSE(QN_MemIsModRegistered(256));
    EXPECT_TRUE(qntest::HasLine(log_.Lines(), "<QNLog:Info:register memory module memmod_test success, index: " +
                                                  std::to_string(mod_)));
}

TEST_F(MemTest, TableHoldsTwoHundredFiftySixModules)
{
    size_t before = 0;
    for (int id = 0; id < QN_MEM_MOD_MAX; id++)
        before += QN_MemIsModRegistered(id) ? 1 : 0;
    std::vector<int> ids;
    for (int i = 0; i < 300; i++) {
        std::string name = "bulk_" + std::to_string(i);
        int id = QN_MemModRegister(name.c_str(), name.size());
        if (id < 0)
            break;
        ids.push_back(id);
    }
    EXPECT_EQ(ids.size() + before, 256U);
    EXPECT_EQ(QN_MemModRegister("one_too_many", 12), -22);
    EXPECT_FALSE(qntest::HasLine(log_.Lines(), "<QNLog:Info:register memory module one_too_many success, index: -22"));
    for (int id : ids)
        QN_MemModUnRegister(id);
}

TEST_F(MemTest, CountersFollowBlocks)
{
    void *p = QN_MemAlloc_NoTrace(mod_, 10, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Usage().MemCounter, 1U);
    EXPECT_EQ(Usage().MemUsage, 26U);
    EXPECT_STREQ(Usage().Name, "memmod_test");
    QN_MemFree_NoTrace(mod_, p);
    EXPECT_EQ(Usage().MemCounter, 0U);
    EXPECT_EQ(Usage().MemUsage, 0U);

    EXPECT_EQ(QN_MemAlloc_NoTrace(mod_, 0, 0), nullptr);
    EXPECT_EQ(QN_MemAlloc_NoTrace(255, 8, 0), nullptr) << "unregistered module";

    auto *z = static_cast<unsigned char *>(QN_MemZeroAlloc_NoTrace(mod_, 64, 0));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(z[i], 0);
    char *dup = QN_MemStrDup("hello", mod_, 0);
    EXPECT_STREQ(dup, "hello");
    EXPECT_EQ(Usage().MemCounter, 2U);
    QN_MemFree_NoTrace(mod_, z);
    QN_MemFree_NoTrace(mod_, dup);
    QN_MemFree_NoTrace(mod_, nullptr);

    // Large blocks are counted apart; a size of 0 still gives a framed block.
    void *v = QN_VmemAlloc(mod_, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Usage().VmemCounter, 1U);
    EXPECT_EQ(Usage().VmemUsage, 16U);
    void *h = QN_HugePageMemAlloc(mod_, 100);
    EXPECT_EQ(Usage().VmemUsage, 132U);
    QN_VmemFree(mod_, v);
    QN_HugePageMemFree(mod_, h);
    EXPECT_EQ(Usage().VmemCounter, 0U);
    EXPECT_EQ(Usage().MemCounter, 0U);
}

TEST_F(MemTest, SizesThatCannotBeFramedAreRefused)
{
    EXPECT_EQ(QN_MemAlloc_NoTrace(mod_, QN_MEM_MAX_DATA_SIZE + 1, 0), nullptr);
    EXPECT_EQ(QN_VmemAlloc(mod_, SIZE_MAX), nullptr);
    EXPECT_EQ(QN_MemZeroAlloc_NoTrace(mod_, SIZE_MAX - 8, 0), nullptr);
    EXPECT_EQ(Usage().MemCounter, 0U);
}

TEST_F(MemTest, OverrunIsReportedAndTheBlockStillReleased)
{
    auto *p = static_cast<unsigned char *>(QN_MemAlloc_NoTrace(mod_, 10, 0));
    ASSERT_NE(p, nullptr);
    p[10] = 0xAB; // one byte past the caller's data: the first byte of the suffix canary
    QN_MemFree_NoTrace(mod_, p);
    EXPECT_TRUE(qntest::HasLine(log_.Lines(), "<QNLog:Error:MODULE[memmod_test]free mem " + Hex(p) +
                                                  ", suffix is corrupt(0x58494E47 -- > 0x58494EAB), size=26"));
    EXPECT_EQ(Usage().MemCounter, 0U);
    EXPECT_EQ(Usage().MemUsage, 0U);
    // The suffix was written afresh at release: a second release is recognised as such.
    QN_MemFree_NoTrace(mod_, p);
    EXPECT_TRUE(qntest::HasLine(log_.Lines(),
                                "<QNLog:Error:MODULE[memmod_test]free mem " + Hex(p) + ", is already freed, size=26"));
    EXPECT_EQ(Usage().MemCounter, 0U);
}

TEST_F(MemTest, UnderrunIsReportedAndTheBlockLeftAlone)
{
    auto *p = static_cast<unsigned char *>(QN_MemAlloc_NoTrace(mod_, 10, 0));
    ASSERT_NE(p, nullptr);
    p[-8] = 0x00; // low byte of the prefix canary
    QN_MemFree_NoTrace(mod_, p);
    EXPECT_TRUE(qntest::HasLine(log_.Lines(), "<QNLog:Error:MODULE[memmod_test]free mem " + Hex(p) +
                                                  ", prefix is corrupt(0x4A41434B -> 0x4A414300), size=26"));
    EXPECT_EQ(Usage().MemCounter, 1U) << "a block with a damaged prefix is not given back";
    p[-8] = 0x4b; // repaired, it can be released
    QN_MemFree_NoTrace(mod_, p);
    EXPECT_EQ(Usage().MemCounter, 0U);
}

// An underrun of one to four bytes hits only the size word of the prefix (the canary lies
// before it). The claimed size is checked against the room the block has before the suffix is
// read or written there: reported as a damaged prefix, the block left alone, nothing touched
// outside it (the sanitizer build sees any stray access).
TEST_F(MemTest, UnderrunIntoTheSizeIsADamagedPrefix)
{
    const struct {
        const char *Name;
        std::vector<unsigned char> Bytes; // written just before the data, the last one at p[-1]
        uint32_t Size;                    // what the prefix then says
    } cases[] = {
        {"1 byte", {0x41}, 0x4100001A},
        {"2 bytes", {0x00, 0x10}, 0x1000001A},
        {"3 bytes", {0x01, 0x00, 0x00}, 0x0000011A},
        {"4 bytes", {0x40, 0x00, 0x00, 0x00}, 64},
        {"4 bytes, below the guards", {0x08, 0x00, 0x00, 0x00}, 8},
    };
    for (const auto &c : cases) {
        auto *p = static_cast<unsigned char *>(QN_MemAlloc_NoTrace(mod_, 10, 0));
        ASSERT_NE(p, nullptr) << c.Name;
        memcpy(p - c.Bytes.size(), c.Bytes.data(), c.Bytes.size());
        QN_MemFree_NoTrace(mod_, p);
        EXPECT_TRUE(qntest::HasLine(
            log_.Lines(), "<QNLog:Error:MODULE[memmod_test]free mem " + Hex(p) +
                              ", prefix is corrupt(0x4A41434B -> 0x4A41434B), size=" + std::to_string(c.Size)))
            << c.Name;
        EXPECT_EQ(QN_MemRealloc(mod_, p, 100, 0), nullptr) << c.Name << ": not resized either";
        EXPECT_EQ(Usage().MemCounter, 1U) << c.Name << ": a block with a damaged prefix is not given back";
        EXPECT_EQ(Usage().MemUsage, 26U) << c.Name;
        const uint32_t size = 26; // repaired, it is released as usual
        memcpy(p - 4, &size, 4);
        QN_MemFree_NoTrace(mod_, p);
        EXPECT_EQ(Usage().MemCounter, 0U) << c.Name;
    }
    for (const auto &l : log_.Lines())
        EXPECT_EQ(l.find("suffix is corrupt"), std::string::npos) << l;
}

TEST_F(MemTest, ForeignPointerIsReportedAndNeverFreed)
{
    // A pointer into memory that did not come from a module: its "prefix" is whatever lies before.
    auto *foreign = static_cast<unsigned char *>(malloc(64));
    memset(foreign, 0x5a, 64);
    QN_MemFree_NoTrace(mod_, foreign + 16);
    EXPECT_TRUE(qntest::HasLine(log_.Lines(), "<QNLog:Error:MODULE[memmod_test]free mem " + Hex(foreign + 16) +
                                                  ", prefix is corrupt(0x4A41434B -> 0x5A5A5A5A), size=1515870810"));
    EXPECT_EQ(Usage().MemCounter, 0U);
    free(foreign); // still ours: the module did not hand it to the allocator
}

TEST_F(MemTest, SecondReleaseIsReportedAndNotRepeated)
{
    void *p = QN_MemAlloc_NoTrace(mod_, 32, 0);
    void *q = QN_MemAlloc_NoTrace(mod_, 32, 0);
    QN_MemFree_NoTrace(mod_, p);
    QN_MemFree_NoTrace(mod_, p);
    EXPECT_TRUE(qntest::HasLine(log_.Lines(),
                                "<QNLog:Error:MODULE[memmod_test]free mem " + Hex(p) + ", is already freed, size=48"));
    EXPECT_EQ(Usage().MemCounter, 1U) << "counted out once";
    EXPECT_EQ(Usage().MemUsage, 48U);
    QN_MemFree_NoTrace(mod_, q);

    void *v = QN_VmemAlloc(mod_, 8);
    QN_VmemFree(mod_, v);
    QN_VmemFree(mod_, v);
    EXPECT_TRUE(qntest::HasLine(log_.Lines(),
                                "<QNLog:Error:MODULE[memmod_test]free mem " + Hex(v) + ", is already freed, size=24"));
    EXPECT_EQ(Usage().VmemCounter, 0U);
}

// Large blocks are held back like small ones, so their second release is reported too instead
// of reading memory already given back.
TEST_F(MemTest, SecondReleaseOfLargeBlocksIsReported)
{
    const size_t sizes[] = {1048560 - 16, 1048576, 2U * 1048576, 64U * 1048576};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        auto *p = static_cast<char *>(QN_MemAlloc_NoTrace(mod_, size, 0));
        ASSERT_NE(p, nullptr);
        memset(p, 0x11, size);
        QN_MemFree_NoTrace(mod_, p);
        QN_MemFree_NoTrace(mod_, p);
        const std::string total = std::to_string(size + 16);
        EXPECT_TRUE(qntest::HasLine(log_.Lines(), "<QNLog:Error:MODULE[memmod_test]free mem " + Hex(p) +
                                                      ", is already freed, size=" + total));
        EXPECT_EQ(Usage().MemCounter, 0U);

        void *v = QN_VmemAlloc(mod_, size);
        ASSERT_NE(v, nullptr);
        QN_VmemFree(mod_, v);
        QN_VmemFree(mod_, v);
        EXPECT_TRUE(qntest::HasLine(log_.Lines(), "<QNLog:Error:MODULE[memmod_test]free mem " + Hex(v) +
                                                      ", is already freed, size=" + total));
        EXPECT_EQ(Usage().VmemCounter, 0U);
    }
}

// Released blocks are handed out again after a while: they come back framed afresh, zeroed
// when asked, and are not mistaken for released ones.
TEST_F(MemTest, BlocksHandedOutAgainAreFreshlyFramed)
{
    for (int round = 0; round < 4; round++) {
        std::vector<unsigned char *> blocks;
        for (int i = 0; i < 200; i++) {
            auto *b = static_cast<unsigned char *>(QN_MemZeroAlloc_NoTrace(mod_, 40, 0));
            ASSERT_NE(b, nullptr);
            for (int j = 0; j < 40; j++)
                ASSERT_EQ(b[j], 0) << "round " << round << " block " << i;
            memset(b, 0xee, 40);
            blocks.push_back(b);
        }
        EXPECT_EQ(Usage().MemCounter, 200U);
        EXPECT_EQ(Usage().MemUsage, 200U * 56U);
        for (auto *b : blocks)
            QN_MemFree_NoTrace(mod_, b);
    }
    EXPECT_EQ(Usage().MemCounter, 0U);
    for (const auto &l : log_.Lines())
        EXPECT_EQ(l.find("QNLog:Error"), std::string::npos) << l;
}

// A released block is held back before it is handed out again. A write through a stale pointer
// that reaches its guards while it is held is caught when the block would be reused: reported,
// and a fresh block is handed out instead.
TEST_F(MemTest, HeldBlockWrittenThroughAStalePointerIsNotHandedOutAgain)
{
    QN_MemQuarantineDrain(); // this thread's held blocks of earlier tests go first
    auto *stale = static_cast<unsigned char *>(QN_MemAlloc_NoTrace(mod_, 40, 0));
    ASSERT_NE(stale, nullptr);
    QN_MemFree_NoTrace(mod_, stale);
    stale[40] = 0; // one byte past the data: the suffix canary of a block no longer ours
    // Enough releases of the same size after it for it to be due for reuse on this thread.
    std::vector<void *> blocks;
    for (int i = 0; i < 64; i++)
        blocks.push_back(QN_MemAlloc_NoTrace(mod_, 40, 0));
    for (void *b : blocks)
        QN_MemFree_NoTrace(mod_, b);
    blocks.clear();
    for (int i = 0; i < 64; i++) {
        auto *b = static_cast<unsigned char *>(QN_MemZeroAlloc_NoTrace(mod_, 40, 0));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b[0], 0);
        blocks.push_back(b);
    }
    EXPECT_TRUE(qntest::HasLine(log_.Lines(),
                                "<QNLog:Error:freed mem " + Hex(stale) + " was written after its release, size=56"));
    EXPECT_EQ(Usage().MemCounter, 64U);
    for (void *b : blocks)
        QN_MemFree_NoTrace(mod_, b);
    EXPECT_EQ(Usage().MemCounter, 0U);
}

TEST_F(MemTest, ResizeKeepsDataAndFailureLeavesTheOldBlock)
{
    auto *p = static_cast<char *>(QN_MemRealloc(mod_, nullptr, 8, 0));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abcdefg", 8);
    auto *q = static_cast<char *>(QN_MemRealloc(mod_, p, 4096, 0));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "abcdefg");
    EXPECT_EQ(Usage().MemCounter, 1U);
    EXPECT_EQ(Usage().MemUsage, 4096U + 16U);

    // A size that cannot be had: none, and the old block stays valid and releasable.
    EXPECT_EQ(QN_MemRealloc(mod_, q, QN_MEM_MAX_DATA_SIZE + 1, 0), nullptr);
    EXPECT_STREQ(q, "abcdefg");
    QN_MemFree_NoTrace(mod_, q);
    EXPECT_EQ(Usage().MemCounter, 0U);
    auto lines = log_.Lines();
    for (const auto &l : lines)
        EXPECT_EQ(l.find("already freed"), std::string::npos) << l;

    // Size 0 releases.
    void *r = QN_MemAlloc_NoTrace(mod_, 8, 0);
    EXPECT_EQ(QN_MemRealloc(mod_, r, 0, 0), nullptr);
    EXPECT_EQ(Usage().MemCounter, 0U);
    // A released block is not resized.
    EXPECT_EQ(QN_MemRealloc(mod_, r, 16, 0), nullptr);
    EXPECT_TRUE(qntest::HasLine(log_.Lines(), "<QNLog:Error:MODULE[memmod_test]realloc mem " + Hex(r) +
                                                  ", is already freed, size=24"));
    EXPECT_EQ(QN_MemRealloc(255, nullptr, 16, 0), nullptr);
    EXPECT_TRUE(qntest::HasLine(log_.Lines(), "<QNLog:Error:MODULE 255 realloc mem (nil), module is not registered"));
}

TEST_F(MemTest, LargeResizeCopiesTheSmallerLength)
{
    auto *p = static_cast<char *>(QN_VmemZeroAlloc(mod_, 16));
    memcpy(p, "0123456789abcdef", 16);
    auto *q = static_cast<char *>(QN_VmemRealloc(mod_, p, 4, 16));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(memcmp(q, "0123", 4), 0);
    EXPECT_EQ(Usage().VmemCounter, 1U);
    EXPECT_EQ(Usage().VmemUsage, 20U);
    EXPECT_EQ(QN_VmemRealloc(mod_, q, SIZE_MAX, 4), nullptr);
    EXPECT_EQ(memcmp(q, "0123", 4), 0) << "a failed resize leaves the old block untouched";
    EXPECT_EQ(QN_VmemRealloc(mod_, q, 0, 4), nullptr);
    EXPECT_EQ(Usage().VmemCounter, 0U);
    EXPECT_EQ(QN_VmemRealloc(255, nullptr, 4, 0), nullptr);
}

TEST_F(MemTest, UnregisteredModulesKeepTheirBlocksAndWarnAboutLeaks)
{
    int mod = QN_MemModRegister("leaky", 5);
    ASSERT_GE(mod, 0);
    void *blocks[3];
    for (auto &b : blocks)
        b = QN_MemAlloc_NoTrace(mod, 10, 0);
    QN_MemModUnRegister(mod);
    auto lines = log_.Lines();
    EXPECT_TRUE(
        qntest::HasLine(lines, "<QNLog:Info:unregister memory module leaky success, index: " + std::to_string(mod)));
    EXPECT_TRUE(qntest::HasLine(lines, "<QNLog:Warn:MODULE[leaky] unregister with memory leak(MemCounter 3, MemUsage "
                                       "78, VmemCounter 0, VmemUsage 0)."));
    QN_MemFree_NoTrace(mod, blocks[0]);
    EXPECT_TRUE(qntest::HasLine(log_.Lines(), "<QNLog:Error:module " + std::to_string(mod) + " free mem " +
                                                  Hex(blocks[0]) + ", module is not registered"));
    QN_VmemFree(mod, blocks[1]);
    EXPECT_TRUE(qntest::HasLine(log_.Lines(), "<QNLog:Error:MODULE " + std::to_string(mod) + " free mem " +
                                                  Hex(blocks[1]) + ", module is not registered"));
    // The blocks were kept; hand them back through a module of their own to end the test clean.
    int again = QN_MemModRegister("leaky", 5);
    for (auto &b : blocks) {
        // Blocks record the id they were allocated with, which the new registration reuses.
        ASSERT_EQ(again, mod);
        QN_MemFree_NoTrace(again, b);
    }
    QN_MemModUnRegister(again);
}

TEST_F(MemTest, ManyThreadsAllocateAndRelease)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this] {
            std::vector<void *> held;
            for (int i = 0; i < 2000; i++) {
                held.push_back(QN_MemAlloc_NoTrace(mod_, 1 + i % 200, 0));
                if (held.size() > 50) {
                    QN_MemFree_NoTrace(mod_, held.front());
                    held.erase(held.begin());
                }
            }
            for (void *p : held)
                QN_MemFree_NoTrace(mod_, p);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(Usage().MemCounter, 0U);
    EXPECT_EQ(Usage().MemUsage, 0U);
    for (const auto &l : log_.Lines())
        EXPECT_EQ(l.find("QNLog:Error"), std::string::npos) << l;
}

// A snapshot counts the blocks that other threads hold right now, and those of threads that ended.
TEST_F(MemTest, UsageCountsEveryThread)
{
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    void *kept = nullptr;
    std::thread holder([&] {
        void *p = QN_MemAlloc_NoTrace(mod_, 100, 0);
        kept = QN_MemAlloc_NoTrace(mod_, 10, 0); // released by the main thread after this one ends
        std::unique_lock<std::mutex> lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
        QN_MemFree_NoTrace(mod_, p);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return held; });
        EXPECT_EQ(Usage().MemCounter, 2U);
        EXPECT_EQ(Usage().MemUsage, 116U + 26U);
        done = true;
        cv.notify_all();
    }
    holder.join();
    EXPECT_EQ(Usage().MemCounter, 1U);
    EXPECT_EQ(Usage().MemUsage, 26U);
    QN_MemFree_NoTrace(mod_, kept);
    EXPECT_EQ(Usage().MemCounter, 0U);
    EXPECT_EQ(Usage().MemUsage, 0U);
}

TEST(PlatformMem, SystemAllocatorWrappers)
{
    auto *p = static_cast<unsigned char *>(QN_PlatformMemZeroAlloc(32, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[31], 0);
    p = static_cast<unsigned char *>(QN_PlatformMemRealloc(p, 64, 0));
    ASSERT_NE(p, nullptr);
    free(p);
}
