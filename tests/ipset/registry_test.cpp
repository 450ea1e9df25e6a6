// The set registry: ids and names, create and destroy, references, versions, the name index.
#include <mutex>
#include <thread>
#include <vector>

#include "tests/ipset/ipset_test_util.h"

using namespace ipsettest;

// The base fixture starts the engine before each test and shuts it down afterwards, which is why
// tests here can expect exact set counts.
class RegistryTest : public IpsetTest {};

TEST_F(RegistryTest, CreateIsIdempotentForOneNameAndType)
{
    int32_t id = Make("a", QN_IPSET_TYPE_HASH_IP);
    ASSERT_GE(id, 1);
    // The address goes in before the second create; finding it again at the end shows that the
    // repeat did not empty or replace the set.
    ASSERT_EQ(QN_IPSetAddIpById(id, Ip("10.0.0.1"), 0), 0);
    int32_t again = -1;
    EXPECT_EQ(QN_IPSetCreateWithIdOut("a", 1, QN_IPSET_TYPE_HASH_IP, 0, &again), 0);
    EXPECT_EQ(again, id);
    EXPECT_EQ(QN_IPSetCreate("a", 1, QN_IPSET_TYPE_HASH_NET, 0), -EEXIST);
    uint8_t type = 0;
    EXPECT_EQ(QN_IPSetGetTypeById(id, &type), 0);
    EXPECT_EQ(type, QN_IPSET_TYPE_HASH_IP);
    EXPECT_EQ(QN_IPSetQueryIpById(id, Ip("10.0.0.1"), nullptr, nullptr), 0);
    EXPECT_EQ(QN_IPSetUseNumGet(), 1U);
}

TEST_F(RegistryTest, NamesAndIdsAreChecked)
{
    // 63 characters is the longest name accepted; 64 is refused, not cut.
    std::string n63(63, 'x'), n64(64, 'x');
    EXPECT_EQ(QN_IPSetCreate(n63.c_str(), n63.size(), QN_IPSET_TYPE_HASH_IP, 0), 0);
    EXPECT_EQ(QN_IPSetCreate(n64.c_str(), n64.size(), QN_IPSET_TYPE_HASH_IP, 0), -EINVAL);
    EXPECT_EQ(QN_IPSetCreate("", 0, QN_IPSET_TYPE_HASH_IP, 0), -EINVAL);
    // At this level an unknown type comes back as -ENOMEM, whereas the IMC handler answers -EINVAL
    // for the same type 8.
    EXPECT_EQ(QN_IPSetCreate("t8", 2, 8, 0), -ENOMEM); // no such type
    // These ids lie outside the usable range and are called invalid; an id in range that has no
    // set gives -ENOENT instead.
    for (int32_t bad : {0, -1, 65536})
        EXPECT_EQ(QN_IPSetQueryIpById(bad, Ip("1.2.3.4"), nullptr, nullptr), -EINVAL) << bad;
    int32_t id = Make("short", QN_IPSET_TYPE_HASH_IP);
    char buf[4];
    // Four bytes hold three characters and the terminator. The cut is reported as an error, yet
    // the buffer still holds a terminated string.
    EXPECT_EQ(QN_IPSetGetNameById(id, buf, sizeof(buf)), -ENFILE);
    EXPECT_STREQ(buf, "sho");
    int32_t found = 0;
    EXPECT_EQ(QN_IPSetGetIdByName("short", 5, &found), 0);
    EXPECT_EQ(found, id);
    // A length shorter than the text names its first characters.
    EXPECT_EQ(QN_IPSetGetIdByName("shortened", 5, &found), 0);
    EXPECT_EQ(QN_IPSetGetIdByName("missing", 7, &found), -ENOENT);
}

TEST_F(RegistryTest, DestroyFreesTheIdOnlyAfterTheSetIsFreed)
{
    int32_t id = Make("d", QN_IPSET_TYPE_HASH_IP);
    // An operation in progress holds the set across its destroy.
    QN_IPSET_GENERIC *held = _QN_IPSetFindRefById(id);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(QN_IPSetDestroyById(id, 0), 0);
    // The first destroy already took the set out of lookup, so a second one finds nothing,
    // although the held reference keeps the set itself alive.
    EXPECT_EQ(QN_IPSetDestroyById(id, 0), -ENOENT);
    EXPECT_EQ(QN_IPSetQueryIpById(id, Ip("1.1.1.1"), nullptr, nullptr), -ENOENT);
    // The name is free at once, in another slot; the held set still answers its holder.
    int32_t again = Make("d", QN_IPSET_TYPE_HASH_IP);
    EXPECT_NE(again, id);
    // Lets pending RCU callbacks finish. The id must stay taken even then, because the reference
    // in held is still out; the next create therefore has to get another id.
    QN_RcuBarrier();
    QN_RcuBarrier();
    EXPECT_NE(Make("e", QN_IPSET_TYPE_HASH_IP), id);
    {
        // SetData is an RCU pointer, so it is read inside a read-side section.
        QN_RcuReadGuard rcu;
        EXPECT_NE(QN_RcuDereference(held->SetData), nullptr);
    }
    // Drops the last reference, which frees the set and its id; the create that follows gets that
    // id back.
    _QN_IPSetUnref(held);
    EXPECT_EQ(Make("f", QN_IPSET_TYPE_HASH_IP), id);
    // The live sets are the second "d", "e" and "f"; the destroyed "d" no longer counts.
    EXPECT_EQ(QN_IPSetUseNumGet(), 3U);
}

TEST_F(RegistryTest, ConcurrentDestroysActOnce)
{
    // Repeated because a race may not show in a single round. Each round has to leave no set
    // behind, or the next create would return the old one.
    for (int round = 0; round < 50; round++) {
        int32_t id = Make("race", QN_IPSET_TYPE_HASH_NET);
        int ok = 0;
        std::vector<std::thread> threads;
        std::atomic<int> zero{0};
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&] {
                if (QN_IPSetDestroyById(id, 0) == 0)
                    zero++;
            });
        for (auto &t : threads)
            t.join();
        ok = zero.load();
        // Exactly one of the four threads may be told that it destroyed the set.
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(QN_IPSetUseNumGet(), 0U);
    }
}

TEST_F(RegistryTest, VersionsAndCounts)
{
    int32_t id = Make("v", QN_IPSET_TYPE_HASH_IP);
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(_QN_IPSetGetVersionByName("v", 1, msg), 0);
    // Starts at 1 so that reading 0 proves the version was really copied out.
    uint64_t v = 1;
    memcpy(&v, msg->FlexBuf, 8);
    EXPECT_EQ(v, 0U);
    EXPECT_EQ(_QN_IPSetSetVersionByName("v", 1, 77), 0);
    // The written length is reset first, because the version is read from the start of FlexBuf
    // again.
    QN_FlexMsgResetDataLen(msg);
    EXPECT_EQ(_QN_IPSetGetVersionByName("v", 1, msg), 0);
    memcpy(&v, msg->FlexBuf, 8);
    EXPECT_EQ(v, 77U);
    EXPECT_EQ(_QN_IPSetSetVersionByName("nope", 4, 1), -ENOENT);
    QN_IPSetAddIpById(id, Ip("1.1.1.1"), 0);
    QN_IPSetAddIpById(id, Ip("1.1.1.2"), 0);
    uint32_t n = 0;
    EXPECT_EQ(QN_IPSetGetEntryNumById(id, &n), 0);
    EXPECT_EQ(n, 2U);
    EXPECT_GT(QN_IPSetMemSizeById(id), 0U);
    // Only one set exists, so the total has to include memory beyond what that set accounts for.
    EXPECT_GT(QN_IPSetMemSizeTotal(), QN_IPSetMemSizeById(id));
    QN_FlexMsgFree(msg);
}

TEST_F(RegistryTest, NameIndex)
{
    // Sizes are rounded up to a power of two and capped at 65536: 1000 gives 1024 and 100000 gives
    // 65536, while 0 stays 0.
    EXPECT_EQ(QN_IpsetIndexSizeCalc(1), 1U);
    EXPECT_EQ(QN_IpsetIndexSizeCalc(1000), 1024U);
    EXPECT_EQ(QN_IpsetIndexSizeCalc(65536), 65536U);
    EXPECT_EQ(QN_IpsetIndexSizeCalc(100000), 65536U);
    EXPECT_EQ(QN_IpsetIndexSizeCalc(0), 0U);
    EXPECT_EQ(QN_IpsetIndexEntryAdd("x", 3), 0);
    // Adding a name again replaces its id and makes no second entry: the query gives 5, and one
    // delete removes the name.
    EXPECT_EQ(QN_IpsetIndexEntryAdd("x", 5), 0);
    uint32_t id = 0;
    EXPECT_EQ(QN_IpsetIndexEntryQuery("x", &id), 0);
    EXPECT_EQ(id, 5U);
    EXPECT_EQ(QN_IpsetIndexEntryDel("x"), 0);
    EXPECT_EQ(QN_IpsetIndexEntryDel("x"), -ENOENT);
    // A stale index entry is found out and the set still found by its name.
    int32_t real = Make("idx", QN_IPSET_TYPE_HASH_IP);
    EXPECT_EQ(QN_IpsetIndexEntryAdd("idx", 999), 0);
    int32_t got = 0;
    EXPECT_EQ(QN_IPSetGetIdByName("idx", 3, &got), 0);
    EXPECT_EQ(got, real);
}

TEST_F(RegistryTest, TimerSettings)
{
    EXPECT_EQ(QN_GetIPSetTimerInterval(), 10U);
    // An interval of 0 is ignored and the old value stays, whereas a hold timeout that is too
    // large is lowered to the maximum.
    QN_SetIPSetTimerInterval(0);
    EXPECT_EQ(QN_GetIPSetTimerInterval(), 10U);
    QN_SetIPSetHoldHardTimeout(2000000);
    EXPECT_EQ(QN_GetIPSetHoldHardTimeout(), QN_IPSET_HOLD_HARD_TIMEOUT_MAX);
    QN_SetIPSetHoldHardTimeout(0);
}

TEST_F(RegistryTest, TypeRegistry)
{
    // Registration fills the missing functions into this object itself: Query is null here and
    // callable once type 9 is registered. The object must therefore be writable, and static
    // storage keeps it alive while the registry refers to it.
    static QN_SET_OPS empty{};
    EXPECT_EQ(QN_SetOpsRegister(QN_IPSET_TYPE_HASH_IP, &empty), QN_IPSET_ERR_TYPE_REGISTERED);
    EXPECT_EQ(QN_SetOpsGet(8), nullptr);
    EXPECT_EQ(QN_SetOpsRegister(9, &empty), 0);
    // Filled defaults: query answers member, create makes nothing.
    EXPECT_EQ(empty.Query(0, nullptr, nullptr, nullptr, nullptr), 0);
    // The default create yields no set data, which is reported with the same code as an unknown
    // type.
    EXPECT_EQ(QN_IPSetCreate("nine", 4, 9, 0), -ENOMEM);
    QN_SetOpsUnregister(9);
    EXPECT_EQ(QN_SetOpsGet(9), nullptr);
}

namespace {
// Guards g_HookCalls, which the hooks extend on the work-queue thread while the test thread reads
// it.
std::mutex g_HookLock;
std::vector<std::string> g_HookCalls;
void OnCreate(const char *Name)
{
    std::lock_guard<std::mutex> g(g_HookLock);
    g_HookCalls.push_back(std::string("+") + Name);
}
void OnDestroy(const char *Name)
{
    std::lock_guard<std::mutex> g(g_HookLock);
    g_HookCalls.push_back(std::string("-") + Name);
}
// Takes the lock itself, so it must not be called by a thread that already holds g_HookLock;
// std::mutex is not recursive.
size_t HookCount()
{
    std::lock_guard<std::mutex> g(g_HookLock);
    return g_HookCalls.size();
}
} // namespace

// The hooks run on the work-queue thread, in the order the changes were made.
TEST_F(RegistryTest, HooksFollowCreateRenameMoveAndDestroy)
{
    g_HookCalls.clear();
    QN_IPSetInitFuncRegister(OnCreate);
    QN_IPSetExitFuncRegister(OnDestroy);
    Make("h1", QN_IPSET_TYPE_HASH_IP);
    Make("h2", QN_IPSET_TYPE_HASH_IP);
    // A rename is reported as the old name going and the new one coming: "-h1", then "+h3".
    EXPECT_EQ(QN_IPSetRenameByName("h1", 2, "h3", 2), 0);
    // Moving onto an existing name reports only "-h3", since the name h2 stays in use. The destroy
    // after it therefore goes by "h2".
    EXPECT_EQ(QN_IPSetMoveByName("h3", 2, "h2", 2), 0);
    EXPECT_EQ(QN_IPSetDestroyByName("h2", 2, 0), 0);
    // Two creates, two calls for the rename, one for the move and one for the destroy make six.
    // Waiting for them before unregistering keeps queued calls from being missed.
    ASSERT_TRUE(qntest::WaitUntil([] { return HookCount() == 6; }));
    QN_IPSetInitFuncUnregister();
    QN_IPSetExitFuncUnregister();
    std::lock_guard<std::mutex> g(g_HookLock);
    EXPECT_EQ(g_HookCalls, (std::vector<std::string>{"+h1", "+h2", "-h1", "+h3", "-h3", "-h2"}));
}
