#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mempool.h"
#include "tests/tessel/test_util.h"

namespace {

std::string Hex(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

int Create(const std::string &name, size_t blockSize = 24)
{
    return QN_MemPoolCreate(name.c_str(), name.size(), blockSize, 16, 0);
}

MEMPOOL_INFO Usage(int id)
{
    MEMPOOL_INFO info{};
    QN_MemPoolUsageById(id, &info);
    return info;
}

class MemPoolTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(log_.ok()); }
    qntest::ProcessLog log_;
};

} // namespace

TEST_F(MemPoolTest, CreatingANameTwiceGivesTheSameId)
{
    int a = Create("mempool_rule_node");
    ASSERT_GE(a, 0);
    EXPECT_EQ(Create("mempool_rule_node"), a);
    int debugLines = 0;
    for (const auto &l : log_.Lines())
        debugLines += l == "<QNLog:Debug:mempool creat success,id=" + std::to_string(a) + ",name=mempool_rule_node";
    EXPECT_EQ(debugLines, 2);
    EXPECT_TRUE(qntest::HasLine(log_.Lines(),
                                "<QNLog:Info:[QN_MemPoolCreate]Create mempool success, MempoolId=" + std::to_string(a) +
                                    ", Name=mempool_rule_node, BlockSize=24, BlockNum=16, Totalsize:384"));
    int b = QN_MemPoolCreateUserCopy("mempool_rule_buf", 16, 100, 4, QN_GFP_ZERO);
    EXPECT_GE(b, 0);
    EXPECT_NE(a, b);
    QN_MemPoolDestroy(a);
    QN_MemPoolDestroy(b);
}

TEST_F(MemPoolTest, NamesAndTableLimits)
{
    std::string name33(33, 'n');
    EXPECT_EQ(QN_MemPoolCreate(name33.c_str(), 33, 8, 1, 0), -22);
    EXPECT_EQ(QN_MemPoolCreate("huge", 4, static_cast<size_t>(UINT32_MAX), 1, 0), -22);

    std::vector<int> ids;
    for (int i = 0; i < 70; i++) {
        int id = Create("pool_" + std::to_string(i));
        if (id < 0) {
            EXPECT_EQ(id, -22);
            break;
        }
        ids.push_back(id);
    }
    EXPECT_LE(ids.size(), 64U);
    EXPECT_TRUE(
        qntest::HasLine(log_.Lines(), "<QNLog:Error:[QN_MemPoolCreate]Create mempool failed, ret=-22, Name=pool_" +
                                          std::to_string(ids.size()) + ", BlockSize=24, BlockNum=16, Totalsize:384"));
    for (int id : ids)
        QN_MemPoolDestroy(id);
    // A destroyed pool's id goes to the next new name.
    int again = Create("reused");
    EXPECT_EQ(again, ids.front());
    QN_MemPoolDestroy(again);
}

TEST_F(MemPoolTest, BlocksAreCountedAndZeroedOnRequest)
{
    int id = QN_MemPoolCreate("mempool_dpkey", 13, 40, 8, QN_GFP_ZERO);
    ASSERT_GE(id, 0);
    auto *a = static_cast<unsigned char *>(QN_MemPoolAlloc(id));
    auto *b = static_cast<unsigned char *>(QN_MemPoolZeroAlloc(id));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(a[i] | b[i], 0);
    MEMPOOL_INFO info = Usage(id);
    EXPECT_EQ(info.BlockSize, 40U);
    EXPECT_EQ(info.BlockNum, 2U);
    EXPECT_STREQ(info.Name, "mempool_dpkey");
    QN_MemPoolFree(id, a);
    QN_MemPoolFree(id, b);
    EXPECT_EQ(Usage(id).BlockNum, 0U);
    QN_MemPoolDestroy(id);

    MEMPOOL_INFO untouched{};
    untouched.BlockSize = 77;
    QN_MemPoolUsageById(id, &untouched);
    EXPECT_EQ(untouched.BlockSize, 77U);
    EXPECT_EQ(QN_MemPoolAlloc(id), nullptr);
    EXPECT_EQ(QN_MemPoolZeroAlloc(-1), nullptr);
    EXPECT_EQ(QN_MemPoolAlloc(64), nullptr);
    QN_MemPoolFree(-1, a);
    QN_MemPoolFree(id, nullptr);
}

TEST_F(MemPoolTest, GuardsAreCheckedOnRelease)
{
    int id = Create("guarded", 10);
    ASSERT_GE(id, 0);
    const std::string tag = "MODULE guarded[" + std::to_string(id) + "] ";

    auto *over = static_cast<unsigned char *>(QN_MemPoolAlloc(id));
    over[10] = 0; // the first byte of the suffix
    QN_MemPoolFree(id, over);
    EXPECT_TRUE(qntest::HasLine(log_.Lines(), "<QNLog:Error:" + tag + "overflow other memory, size=26"));
    EXPECT_EQ(Usage(id).BlockNum, 0U) << "an overrun block is still released";
    QN_MemPoolFree(id, over);
    EXPECT_TRUE(
        qntest::HasLine(log_.Lines(), "<QNLog:Error:" + tag + "free mem " + Hex(over) + ", is already freed, size=26"));
    EXPECT_EQ(Usage(id).BlockNum, 0U) << "and not released twice";

    auto *under = static_cast<unsigned char *>(QN_MemPoolAlloc(id));
    under[-8] = 0;
    QN_MemPoolFree(id, under);
    EXPECT_TRUE(
        qntest::HasLine(log_.Lines(), "<QNLog:Error:" + tag + "memory was overflowed, size=26, Canary=0x4a414300"));
    EXPECT_EQ(Usage(id).BlockNum, 1U) << "a block with a damaged prefix is left alone";
    under[-8] = 0x4b;
    QN_MemPoolFree(id, under);
    EXPECT_EQ(Usage(id).BlockNum, 0U);

    // An underrun into the size word alone: the pool knows its block size, so any other size is a
    // damaged prefix, and the suffix is not looked for where that size would put it.
    const struct {
        int At;
        unsigned char Byte;
        uint32_t Size;
    } sizes[] = {{-1, 0x41, 0x4100001A}, {-4, 0x12, 18}, {-4, 0x40, 64}};
    for (const auto &c : sizes) {
        auto *p = static_cast<unsigned char *>(QN_MemPoolAlloc(id));
        p[c.At] = c.Byte;
        QN_MemPoolFree(id, p);
        EXPECT_TRUE(qntest::HasLine(log_.Lines(), "<QNLog:Error:" + tag + "memory was overflowed, size=" +
                                                      std::to_string(c.Size) + ", Canary=0x4a41434b"))
            << c.Size;
        EXPECT_EQ(Usage(id).BlockNum, 1U) << c.Size;
        const uint32_t size = 26;
        memcpy(p - 4, &size, 4);
        QN_MemPoolFree(id, p);
        EXPECT_EQ(Usage(id).BlockNum, 0U) << c.Size;
    }
    QN_MemPoolDestroy(id);
}

TEST_F(MemPoolTest, DestroyWithBlocksHeldReportsTheLeak)
{
    ASSERT_EQ(QN_LogModuleInit(), 0);
    int id = Create("leaky_pool");
    void *a = QN_MemPoolAlloc(id);
    void *b = QN_MemPoolAlloc(id);
    QN_MemPoolDestroy(id);
    std::string text = log_.Text();
    EXPECT_NE(text.find("]<QNLog:Error> Mempool(leaky_pool) destroyed with memory leak (2 blocks hold)."),
              std::string::npos)
        << text;
    // Releasing blocks of a destroyed pool frees nothing; give them back by hand.
    QN_MemPoolFree(id, a);
    QN_MemPoolFree(id, b);
    free(static_cast<char *>(a) - 8 - sizeof(MEM_BLOCK_HEADER_S));
    free(static_cast<char *>(b) - 8 - sizeof(MEM_BLOCK_HEADER_S));
    QN_LogModuleExit();
}

TEST_F(MemPoolTest, ConcurrentAllocationsAndDestruction)
{
    int id = Create("busy_pool", 64);
    ASSERT_GE(id, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([id] {
            for (int i = 0; i < 5000; i++) {
                void *p = QN_MemPoolZeroAlloc(id);
                ASSERT_NE(p, nullptr);
                QN_MemPoolFree(id, p);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(Usage(id).BlockNum, 0U);
    QN_MemPoolDestroy(id);
}
