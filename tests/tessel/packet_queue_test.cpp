#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "tessel/common/packet_queue.h"

namespace {

// Distinct non-null stand-ins for packets that the queue only stores and hands back.
QN_OPAQUE_PACKET *Fake(uintptr_t n)
{
    return reinterpret_cast<QN_OPAQUE_PACKET *>((n + 1) * 8);
}

class PacketQueueTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QN_QueueInit(&q_), 1); }
    void TearDown() override
    {
        while (QN_QueueGetOnePacket(q_) != nullptr) {
        }
        QN_QueueRelease(q_);
    }
    QN_PACKET_QUEUE *q_ = nullptr;
};

} // namespace

TEST_F(PacketQueueTest, FirstInFirstOut)
{
    EXPECT_EQ(QN_QueueGetOnePacket(q_), nullptr);
    for (uintptr_t i = 0; i < 5; i++)
        ASSERT_EQ(QN_QueueInsert(Fake(i), q_, QN_PACKET_QUEUE_RESERVE), 1);
    for (uintptr_t i = 0; i < 5; i++)
        EXPECT_EQ(QN_QueueGetOnePacket(q_), Fake(i));
    EXPECT_EQ(QN_QueueGetOnePacket(q_), nullptr);
}

TEST_F(PacketQueueTest, ReserveIsKeptAcrossTheWrap)
{
    // Move the ring's start near its end, so that filling it wraps.
    for (uintptr_t i = 0; i < QN_PACKET_QUEUE_SIZE - 3; i++) {
        ASSERT_EQ(QN_QueueInsert(Fake(i), q_, 0), 1);
        ASSERT_EQ(QN_QueueGetOnePacket(q_), Fake(i));
    }
    uintptr_t n = 0;
    while (QN_QueueInsert(Fake(n), q_, QN_PACKET_QUEUE_RESERVE) == 1)
        n++;
    // 8 free slots still stored one packet, 7 did not.
    EXPECT_EQ(n, (uintptr_t)QN_PACKET_QUEUE_SIZE - QN_PACKET_QUEUE_RESERVE + 1);
    EXPECT_EQ(QN_QueueInsert(Fake(n), q_, 7), 1);
    // Even without a reserve one slot stays empty: a full ring would read as empty.
    while (QN_QueueInsert(Fake(++n), q_, 0) == 1) {
    }
    for (uintptr_t i = 0; i < n; i++)
        ASSERT_EQ(QN_QueueGetOnePacket(q_), Fake(i)) << i;
    EXPECT_EQ(QN_QueueGetOnePacket(q_), nullptr);
    EXPECT_EQ(n, (uintptr_t)QN_PACKET_QUEUE_SIZE - 1);
}

TEST_F(PacketQueueTest, ManyProducersOneConsumer)
{
    const int kProducers = 4, kEach = 20000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; t++)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++)
                while (QN_QueueInsert(Fake((uintptr_t)t * kEach + i), q_, QN_PACKET_QUEUE_RESERVE) == 0)
                    std::this_thread::yield();
        });
    std::set<QN_OPAQUE_PACKET *> seen;
    std::vector<uintptr_t> lastOfProducer(kProducers, 0);
    bool inOrder = true;
    while ((int)seen.size() < kProducers * kEach) {
        QN_OPAQUE_PACKET *p = QN_QueueGetOnePacket(q_);
        if (p == nullptr) {
            std::this_thread::yield();
            continue;
        }
        uintptr_t n = reinterpret_cast<uintptr_t>(p) / 8 - 1;
        uintptr_t t = n / kEach;
        if (n % kEach != 0 && n <= lastOfProducer[t])
            inOrder = false;
        lastOfProducer[t] = n;
        ASSERT_TRUE(seen.insert(p).second) << "packet " << n << " taken twice";
    }
    for (auto &th : producers)
        th.join();
    EXPECT_TRUE(inOrder) << "each producer's packets come out in its order";
    EXPECT_EQ(QN_QueueGetOnePacket(q_), nullptr);
}
