// Packet-thread queries against configuration changes: adds and deletes that grow and shrink
// blocks, policy lists that change length, collection, flush and destroy with re-create. The
// readers check that what they find is consistent; ASan and TSan builds check the memory.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/ipset/ipset_test_util.h"

using namespace ipsettest;

// Runs three query threads, one thread that changes the sets and one that looks up a set while it
// is being destroyed and created again, for a second and a half. Two sets hold stable members that
// the changes never touch, and a reader that misses one raises the shared counter "bad". The
// atomic "stop" ends the loops, and the totals are read after the joins.
class StressTest : public IpsetTest {};

TEST_F(StressTest, QueriesAgainstChanges)
{
    int32_t ip = Make("s_ip", QN_IPSET_TYPE_HASH_IP, 64);
    int32_t net = Make("s_net", QN_IPSET_TYPE_HASH_NET_EXT, 64);
    // Stable members that every reader must always find.
    for (uint32_t i = 0; i < 64; i++)
        ASSERT_EQ(QN_IPSetAddIpById(ip, htonl(0x0A000000U + i), 0), 0);
    // This /12 covers every address the readers ask of the net set, so a query there has an answer
    // in each state of the churn.
    ASSERT_EQ(QN_IPSetAddNetWithPolicyById(net, Ip("172.16.0.0"), 12, 1, 0), 0);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad{0}, queries{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        // t is captured by value because the loop variable changes while the thread starts; what
        // is captured by reference lives until the joins.
        readers.emplace_back([&, t] {
            QN_RcuRegisterThread();
            uint32_t i = static_cast<uint32_t>(t);
            QN_IPSET_QUERY_RESULT *res = QN_IPSetQueryResultAlloc();
            while (!stop.load(std::memory_order_relaxed)) {
                i++;
                if (QN_IPSetQueryIpById(ip, htonl(0x0A000000U + i % 64), nullptr, nullptr) != 0)
                    bad++;
                // 0xAC100000 is 172.16.0.0. The 4096 addresses from there are exactly the 256 /28
                // blocks of 16 that the churn adds and deletes, so each query races with a more
                // specific entry.
                int r = QN_IPSetQueryIpById(net, htonl(0xAC100000U + (i % 4096)), nullptr, res);
                // The /12 is always there; a longer live prefix may answer instead.
                if (r != 0 || res->Policy == nullptr || res->Policy->PolicyIdNum == 0)
                    bad++;
                QN_IPSetQueryIpById(ip, htonl(0x0B000000U + i % 4096), nullptr, nullptr);
                queries++;
            }
            QN_IPSetQueryResultFree(res);
            QN_RcuUnregisterThread();
        });
    }
    std::thread churn([&] {
        int32_t victim = -1;
        for (uint32_t round = 0; !stop.load(); round++) {
            // The single addresses move on by 256 each round, while the /28 blocks are the same
            // ones each time.
            for (uint32_t i = 0; i < 256; i++) {
                QN_IPSetAddIpById(ip, htonl(0x0B000000U + round * 256 + i), 0);
                QN_IPSetAddNetWithPolicyById(net, htonl(0xAC100000U + (i << 4)), 28, 100 + i % 3, 1);
            }
            // The deletes repeat the adds with the same policy ids (100 to 102 by i % 3). A round
            // is finished even after stop is set, which is why only the 64 stable addresses remain
            // at the end.
            for (uint32_t i = 0; i < 256; i++) {
                QN_IPSetDelIpById(ip, htonl(0x0B000000U + round * 256 + i));
                QN_IPSetDelNetWithPolicyById(net, htonl(0xAC100000U + (i << 4)), 28, 100 + i % 3);
            }
            QN_IPSetDoGc();
            // No set exists yet in the first round, where victim is still -1.
            if (victim > 0)
                QN_IPSetDestroyById(victim, 0);
            victim = -1;
            QN_IPSetCreateWithIdOut("victim", 6, QN_IPSET_TYPE_HASH_NET, 0, &victim);
            QN_IPSetAddNetById(victim, Ip("10.0.0.0"), 8, 0, 0, 0);
            QN_IPSetFlushById(victim);
        }
    });
    std::thread victimReader([&] {
        while (!stop.load()) {
            int32_t id = 0;
            // The set may be gone between the name lookup and the query, so the query's result has
            // no expected value; the point is that a stale id does no harm.
            if (QN_IPSetGetIdByName("victim", 6, &id) == 0)
                QN_IPSetQueryIpById(id, Ip("10.1.1.1"), nullptr, nullptr);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto &t : readers)
        t.join();
    churn.join();
    victimReader.join();
    EXPECT_EQ(bad.load(), 0U);
    // Without this, zero bad answers could also mean that no reader ever ran.
    EXPECT_GT(queries.load(), 0U);
    uint32_t n = 0;
    QN_IPSetGetEntryNumById(ip, &n);
    EXPECT_EQ(n, 64U);
}
