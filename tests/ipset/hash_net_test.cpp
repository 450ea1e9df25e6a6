// hash:net and hash:net,extension: strict tests, the longest-prefix walk, extensions,
// deadlines, holds and the collection.
#include "tests/ipset/ipset_test_util.h"

using namespace ipsettest;

class HashNetTest : public IpsetTest {
protected:
    static int Add(int32_t Id, const char *Net, uint8_t Mask) { return QN_IPSetAddNetById(Id, Ip(Net), Mask, 0, 0, 0); }
    static int Has(int32_t Id, const char *Addr) { return QN_IPSetQueryIpById(Id, Ip(Addr), nullptr, nullptr); }
    // Asks for the entry with exactly this prefix length, while Has accepts any live prefix that
    // covers the address.
    static int Strict(int32_t Id, const char *Net, uint8_t Mask)
    {
        return QN_IPSetQueryNetById(Id, Ip(Net), Mask, nullptr, nullptr);
    }
    // Returns the policy ids of the answering entry in list order, or an empty list when the
    // result has none. Ret, if given, receives the query code, which tells a miss from an entry
    // without ids.
    static std::vector<uint32_t> Policies(int32_t Id, const char *Addr, int *Ret = nullptr)
    {
        QN_IPSET_QUERY_RESULT *res = QN_IPSetQueryResultAlloc();
        int ret = QN_IPSetQueryIpById(Id, Ip(Addr), nullptr, res);
        if (Ret != nullptr)
            *Ret = ret;
        std::vector<uint32_t> ids;
        // The ids are copied out here because the result that owns them is freed before returning.
        if (res->Policy != nullptr)
            ids.assign(res->Policy->PolicyId, res->Policy->PolicyId + res->Policy->PolicyIdNum);
        QN_IPSetQueryResultFree(res);
        return ids;
    }
    // The returned pointer is used after the read section has ended, so a test may follow it only
    // while its set still exists.
    static const QN_IPSET_HASH_NET *NetObj(int32_t Id)
    {
        QN_RcuReadGuard rcu;
        return static_cast<const QN_IPSET_HASH_NET *>(_QN_IPSetGetById_RCU(Id)->SetData);
    }
};

TEST_F(HashNetTest, StrictTestAndPrefixWalk)
{
    int32_t id = Make("net", QN_IPSET_TYPE_HASH_NET);
    EXPECT_EQ(Add(id, "10.1.2.3", 16), 0);
    EXPECT_EQ(Add(id, "10.1.9.9", 16), -EEXIST);
    EXPECT_EQ(Strict(id, "10.1.0.0", 16), 0);
    EXPECT_EQ(Add(id, "192.0.2.0", 24), 0);
    struct {
        const char *Addr;
        int Want;
    } hosts[] = {{"192.0.2.7", 0}, {"192.0.3.7", -ENOENT}, {"10.1.255.255", 0}, {"10.2.0.0", -ENOENT}};
    for (auto &h : hosts)
        EXPECT_EQ(Has(id, h.Addr), h.Want) << h.Addr;
    EXPECT_EQ(Strict(id, "192.0.2.0", 24), 0);
    // Being covered by the stored /24 is not enough for a strict test of a /25.
    EXPECT_EQ(Strict(id, "192.0.2.0", 25), -ENOENT);
    QN_CONF_IPSET_QUERY_OPTION strict{};
    strict.IsStrict = TRUE;
    // With the strict option a single address must be present as a full-length entry, so the /24
    // around it does not answer.
    EXPECT_EQ(QN_IPSetQueryIpById(id, Ip("192.0.2.7"), &strict, nullptr), -ENOENT);
    // Lengths beyond the family are refused, never used as a mask index.
    EXPECT_EQ(QN_IPSetAddNetById(id, Ip("10.0.0.0"), 33, 0, 0, 0), -EINVAL);
    EXPECT_EQ(QN_IPSetAddNetById(id, Ip("10.0.0.0"), 200, 0, 0, 0), -EINVAL);
    Ip6Addr v6 = Ip6("2001:db8::");
    EXPECT_EQ(QN_IPSetAddNet6ById(id, v6.B, 129, 0, 0, 0), -EINVAL);
    // A query checks the length as well, and reports -EINVAL rather than -ENOENT.
    EXPECT_EQ(QN_IPSetQueryNetById(id, Ip("10.0.0.0"), 40, nullptr, nullptr), -EINVAL);
}

TEST_F(HashNetTest, PrefixLengthListFollowsEntries)
{
    int32_t id = Make("cidr", QN_IPSET_TYPE_HASH_NET);
    Add(id, "10.0.0.0", 8);
    Add(id, "10.1.0.0", 16);
    Ip6Addr v6 = Ip6("2001:db8::");
    QN_IPSetAddNet6ById(id, v6.B, 24, 0, 0, 0);
    Add(id, "192.0.2.0", 24);
    // Taken once and read again after the deletes, so the checks follow the live list and not a
    // copy.
    const QN_IPSET_HASH_NET *net = NetObj(id);
    EXPECT_EQ(net->Cidrs[0].Cidr, 24);
    // Both families share one list of lengths: the IPv6 /24 and the IPv4 /24 are counted together.
    // The list is ordered from the longest prefix to the shortest, which is the order the walk
    // needs.
    EXPECT_EQ(net->Cidrs[0].Count, 2U);
    EXPECT_EQ(net->Cidrs[1].Cidr, 16);
    EXPECT_EQ(net->Cidrs[2].Cidr, 8);
    // This was the only /16, so its slot is closed and the 8 moves up from index 2 to 1. The /24
    // only drops from 2 to 1, since one family still uses it.
    EXPECT_EQ(QN_IPSetDelNetById(id, Ip("10.1.0.0"), 16), 0);
    QN_IPSetDelNet6ById(id, v6.B, 24);
    EXPECT_EQ(net->Cidrs[0].Cidr, 24);
    EXPECT_EQ(net->Cidrs[0].Count, 1U);
    EXPECT_EQ(net->Cidrs[1].Cidr, 8);
    EXPECT_EQ(net->Cidrs[2].Count, 0U);
    EXPECT_EQ(Has(id, "10.1.2.3"), 0); // still inside 10/8
}

TEST_F(HashNetTest, DefaultRouteAndFlush)
{
    int32_t id = Make("all", QN_IPSET_TYPE_HASH_NET);
    // Length 0 covers every IPv4 address, but it must not answer for IPv6 even though no address
    // bits are left to compare.
    Add(id, "0.0.0.0", 0);
    EXPECT_EQ(Has(id, "203.0.113.9"), 0);
    Ip6Addr v6 = Ip6("2001:db8::1");
    EXPECT_EQ(QN_IPSetQueryIp6ById(id, v6.B, nullptr, nullptr), -ENOENT);
    EXPECT_EQ(QN_IPSetFlushById(id), 0);
    EXPECT_EQ(Has(id, "203.0.113.9"), -ENOENT);
    uint32_t n = 1;
    QN_IPSetGetEntryNumById(id, &n);
    EXPECT_EQ(n, 0U);
    // The flush has to empty the list of prefix lengths along with the entries; the add below then
    // starts it again.
    EXPECT_EQ(NetObj(id)->Cidrs[0].Count, 0U);
    EXPECT_EQ(Add(id, "10.0.0.0", 8), 0);
    EXPECT_EQ(Has(id, "10.9.9.9"), 0);
}

TEST_F(HashNetTest, PolicyLists)
{
    int32_t id = Make("vpn1_LPMPolicy", QN_IPSET_TYPE_HASH_NET_EXT);
    EXPECT_EQ(QN_IPSetAddNetWithPolicyById(id, Ip("10.0.0.0"), 8, 7, 0), 0);
    EXPECT_EQ(QN_IPSetAddNetWithPolicyById(id, Ip("10.0.0.0"), 8, 9, 0), 0);
    // A new id goes to the front of the list, so the most recent one comes first.
    EXPECT_EQ(Policies(id, "10.2.3.4"), (std::vector<uint32_t>{9, 7}));
    // Adding an id already in the list moves it to the front instead of storing it twice, and
    // returns 0, not -EEXIST.
    EXPECT_EQ(QN_IPSetAddNetWithPolicyById(id, Ip("10.0.0.0"), 8, 7, 0), 0);
    EXPECT_EQ(Policies(id, "10.2.3.4"), (std::vector<uint32_t>{7, 9}));
    // Takes only this id out; the network stays as long as another id is left.
    EXPECT_EQ(QN_IPSetDelNetWithPolicyById(id, Ip("10.0.0.0"), 8, 9), 0);
    EXPECT_EQ(Policies(id, "10.2.3.4"), (std::vector<uint32_t>{7}));
    // The longest live prefix answers.
    EXPECT_EQ(QN_IPSetAddNetWithPolicyById(id, Ip("10.1.0.0"), 16, 2, 0), 0);
    EXPECT_EQ(Policies(id, "10.1.2.3"), (std::vector<uint32_t>{2}));
    // A strict test with a policy id needs that id in the entry.
    QN_CONF_IPSET_ENTRY e{};
    e.EntryType = QN_CONF_IPSET_ENTRY_TYPE_NET_EXT;
    e.NetExtEntry.Addr.Ip = 0x0A000000;
    e.NetExtEntry.Mask = 8;
    e.NetExtEntry.Ext.Type = QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID;
    e.NetExtEntry.Ext.PolicyId = 7;
    EXPECT_EQ(QN_IPSetQueryById(id, &e, nullptr, nullptr), 0);
    e.NetExtEntry.Ext.PolicyId = 8;
    EXPECT_EQ(QN_IPSetQueryById(id, &e, nullptr, nullptr), -ENOENT);
    // A domain cannot join a policy-id list; the entry keeps what it had.
    e.NetExtEntry.Ext.Type = QN_CONF_IPSET_ENTRY_EXT_TYPE_DOMAIN;
    strcpy(e.NetExtEntry.Ext.Domain, "example.com");
    EXPECT_EQ(QN_IPSetAddById(id, &e), -EINVAL);
    EXPECT_EQ(Policies(id, "10.2.3.4"), (std::vector<uint32_t>{7}));
    // 7 was the last id, so the entry itself goes with it.
    EXPECT_EQ(QN_IPSetDelNetWithPolicyById(id, Ip("10.0.0.0"), 8, 7), 0);
    EXPECT_EQ(Has(id, "10.2.3.4"), -ENOENT);
}

TEST_F(HashNetTest, DeleteByPolicyIdAcrossTheSet)
{
    int32_t id = Make("lpm", QN_IPSET_TYPE_HASH_NET_EXT);
    QN_IPSetAddNetWithPolicyById(id, Ip("10.0.0.0"), 8, 5, 0);
    QN_IPSetAddNetWithPolicyById(id, Ip("10.0.0.0"), 8, 6, 0);
    QN_IPSetAddNetWithPolicyById(id, Ip("172.16.0.0"), 12, 5, 0);
    QN_IPSetAddNetById(id, Ip("192.168.0.0"), 16, 0, 0, 0); // no extension
    EXPECT_EQ(Cmd("del lpm 0.0.0.0/32 policyid=5"), 0);
    EXPECT_EQ(Policies(id, "10.1.1.1"), (std::vector<uint32_t>{6}));
    EXPECT_EQ(Has(id, "172.16.1.1"), -ENOENT);
    EXPECT_EQ(Has(id, "192.168.1.1"), -ENOENT);
    // The first pass left nothing that matches, so the repeat reports -ENOENT.
    EXPECT_EQ(Cmd("del lpm 0.0.0.0/32 policyid=5"), -ENOENT);
    uint32_t n = 0;
    QN_IPSetGetEntryNumById(id, &n);
    EXPECT_EQ(n, 1U);
    // The 255 form is taken only by this delete.
    QN_CONF_IPSET_ENTRY e{};
    e.EntryType = QN_CONF_IPSET_ENTRY_TYPE_NET_EXT;
    // 255 is no valid prefix length. The delete takes it as the whole set, whereas the add below
    // refuses it like any other length beyond the family.
    e.NetExtEntry.Mask = 255;
    e.NetExtEntry.Ext.Type = QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID;
    e.NetExtEntry.Ext.PolicyId = 6;
    EXPECT_EQ(QN_IPSetDelById(id, &e), 0);
    EXPECT_EQ(QN_IPSetAddById(id, &e), -EINVAL);
}

// Only the IPv4 form "0.0.0.0/32 policyid=N" is the whole-set delete: the IPv6 network ::/32,
// whose first 32 bits are zero too, is an entry like any other.
TEST_F(HashNetTest, Ipv6NetworkOfLeadingZerosIsNoWholeSetDelete)
{
    int32_t id = Make("lpm6", QN_IPSET_TYPE_HASH_NET_EXT);
    ASSERT_EQ(Cmd("add lpm6 10.0.0.0/8 policyid=5"), 0);
    ASSERT_EQ(Cmd("add lpm6 ::/32 policyid=5"), 0);
    ASSERT_EQ(Cmd("add lpm6 ::/32 policyid=6"), 0);
    EXPECT_EQ(Cmd("del lpm6 ::/32 policyid=5"), 0);
    EXPECT_EQ(Policies(id, "10.1.1.1"), (std::vector<uint32_t>{5})) << "the IPv4 entry keeps the id";
    uint32_t n = 0;
    QN_IPSetGetEntryNumById(id, &n);
    EXPECT_EQ(n, 2U);
    EXPECT_EQ(Cmd("del lpm6 ::/32 policyid=6"), 0);
    QN_IPSetGetEntryNumById(id, &n);
    EXPECT_EQ(n, 1U) << "the IPv6 entry goes with its last id";
}

TEST_F(HashNetTest, DomainListsAndResults)
{
    int32_t id = Make("acs", QN_IPSET_TYPE_HASH_NET_EXT);
    EXPECT_EQ(QN_IPSetAddIpWithDomainById(id, Ip("198.51.100.1"), "a.example", 0, 0, 0, 11, 12), 0);
    EXPECT_EQ(QN_IPSetAddIpWithDomainById(id, Ip("198.51.100.1"), "b.example", 0, 0, 0, 0, 0), 0);
    // Names compare without regard to case. This replaces "a.example", moves it to the front and
    // keeps the new spelling, so the list holds two names and not three.
    EXPECT_EQ(QN_IPSetAddIpWithDomainById(id, Ip("198.51.100.1"), "A.EXAMPLE", 0, 0, 0, 0, 0), 0);
    QN_CONF_IPSET_QUERY_OPTION opt{};
    opt.IsNeedDomain = TRUE;
    QN_IPSET_QUERY_RESULT *res = QN_IPSetQueryResultAlloc();
    ASSERT_EQ(QN_IPSetQueryIpById(id, Ip("198.51.100.1"), &opt, res), 0);
    ASSERT_NE(res->Domain, nullptr);
    ASSERT_EQ(res->Domain->DomainNum, 2);
    EXPECT_STREQ(res->Domain->Domain[0], "A.EXAMPLE");
    EXPECT_STREQ(res->Domain->Domain[1], "b.example");
    // The ids given with the first add remain, although the later adds passed zeros.
    EXPECT_EQ(res->OrchDomainSetId, 11U);
    EXPECT_EQ(res->OrchAppId, 12U);
    QN_IPSetQueryResultFree(res);
    // The list keeps the most recent names up to the maximum.
    QN_IPSetEntryExtDomainMaxNumSet(2);
    QN_IPSetAddIpWithDomainById(id, Ip("198.51.100.1"), "c.example", 0, 0, 0, 0, 0);
    res = QN_IPSetQueryResultAlloc();
    QN_IPSetQueryIpById(id, Ip("198.51.100.1"), &opt, res);
    ASSERT_EQ(res->Domain->DomainNum, 2);
    EXPECT_STREQ(res->Domain->Domain[0], "c.example");
    EXPECT_STREQ(res->Domain->Domain[1], "A.EXAMPLE");
    QN_IPSetQueryResultFree(res);
    // The limit is kept in eight bits: 256 leaves 0, which is raised to 1, and 300 leaves 300 -
    // 256 = 44.
    QN_IPSetEntryExtDomainMaxNumSet(256);
    EXPECT_EQ(QN_IPSetEntryExtDomainMaxNumGet(), 1);
    QN_IPSetEntryExtDomainMaxNumSet(300);
    EXPECT_EQ(QN_IPSetEntryExtDomainMaxNumGet(), 44);
    // The limit is not tied to a set, so it is put back to a usual size before other tests run.
    QN_IPSetEntryExtDomainMaxNumSet(16);
}

TEST_F(HashNetTest, DeadlinesAreFormedIn64Bits)
{
    uint64_t d = 0;
    // 4294968 seconds are 4294968000 ms, just above 2^32. Formed in 32 bits the deadline would
    // wrap to 704 ms from now. The bound below is one second short of the full time, which leaves
    // room for the clock.
    QN_IPSetTimeoutSet(&d, 4294968);
    EXPECT_GE(d, QN_GetCurrentTime() + 4294967000ULL);
    EXPECT_FALSE(QN_IPSetTimeoutExpired(d));
    // A time-out of 0 is stored as deadline 0, which means that the entry never expires.
    QN_IPSetTimeoutSet(&d, 0);
    EXPECT_EQ(d, 0U);
    EXPECT_FALSE(QN_IPSetTimeoutExpired(0));
    int32_t id = Make("long", QN_IPSET_TYPE_HASH_NET_EXT);
    ASSERT_EQ(Cmd("add long 10.0.0.0/8 timeout=4294968"), 0);
    EXPECT_EQ(Has(id, "10.0.0.1"), 0);
}

TEST_F(HashNetTest, TimeOutHoldAndCollection)
{
    int32_t id = Make("hold", QN_IPSET_TYPE_HASH_NET_EXT);
    QN_CONF_IPSET_ENTRY e{};
    e.EntryType = QN_CONF_IPSET_ENTRY_TYPE_NET_EXT;
    // The address and mask are written through NetEntry although the kind is the extended one,
    // which relies on the two forms sharing their layout up to the extension.
    e.NetEntry.Addr.Ip = 0xC0000200; // 192.0.2.0/24, held after its time-out
    e.NetEntry.Mask = 24;
    e.NetExtEntry.Ext.Type = QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID;
    e.NetExtEntry.Ext.PolicyId = 4;
    e.TimeOut = 1;
    e.TimeOutAct = 1;
    ASSERT_EQ(QN_IPSetAddById(id, &e), 0);
    e.EntryType = QN_CONF_IPSET_ENTRY_TYPE_NET;
    e.NetEntry.Addr.Ip = 0xC6336400; // 198.51.100.0/24, removed at its time-out
    e.TimeOutAct = 0;
    ASSERT_EQ(QN_IPSetAddById(id, &e), 0);
    // A shorter, permanent prefix around the held one answers once it expires.
    QN_IPSetAddNetWithPolicyById(id, Ip("192.0.0.0"), 8, 3, 0);
    // While both are live, the /24 with id 4 hides the /8 with id 3.
    EXPECT_EQ(Policies(id, "192.0.2.9"), (std::vector<uint32_t>{4}));
    // The entry waited for was added after the held one with the same one second, so once it stops
    // matching the held one has expired too.
    ASSERT_TRUE(qntest::WaitUntil([&] { return Has(id, "198.51.100.1") == -ENOENT; }, std::chrono::seconds(5)));
    // A held entry does not answer queries, so the walk goes on to the /8.
    EXPECT_EQ(Policies(id, "192.0.2.9"), (std::vector<uint32_t>{3}));
    QN_CONF_IPSET_QUERY_OPTION ignore{};
    ignore.IgnoreTimeOut = TRUE;
    // An expired entry stays in the table until it is collected, and this option still finds it.
    // The query therefore has to come before the collection below.
    EXPECT_EQ(QN_IPSetQueryIpById(id, Ip("198.51.100.1"), &ignore, nullptr), 0);
    // 0 does not switch holding off: it is stored as the maximum, so the held entry outlives the
    // collection.
    QN_SetIPSetHoldHardTimeout(0);
    QN_IPSetDoGc();
    uint32_t n = 0;
    QN_IPSetGetEntryNumById(id, &n);
    EXPECT_EQ(n, 2U); // 192.0.0.0/8 and the held 192.0.2.0/24
    QN_LIST_HEAD *list = QN_DumpListAlloc();
    ASSERT_EQ(QN_IPSetDump2ListById(id, list), 0);
    int held = 0;
    QN_IPSET_DUMP_HEAD *rec;
    QN_ListForEachEntry(rec, list, List)
    {
        // State 1 marks a held entry. The kind is tested first because the field exists only in
        // this record type.
        if (rec->Kind == QN_IPSET_DUMP_TYPE_NET_EXT && reinterpret_cast<QN_IPSET_DUMP_NET_EXT *>(rec)->State == 1)
            held++;
    }
    EXPECT_EQ(held, 1);
    QN_DumpListRelease(list);
    // A held entry is revived by an add with a time-out.
    e.NetEntry.Addr.Ip = 0xC0000200;
    e.TimeOut = 60;
    e.TimeOutAct = 1;
    // Update type 1 only lengthens; sixty seconds from now is later than the deadline that has
    // passed.
    e.TimeOutUpdateType = 1;
    ASSERT_EQ(QN_IPSetAddById(id, &e), 0);
    EXPECT_EQ(Has(id, "192.0.2.1"), 0);
}

// An address learned for a domain is held after its time-out, but never for good: a hold
// without end would keep every address ever learned for the life of the datapath.
TEST_F(HashNetTest, HeldEntriesAlwaysEnd)
{
    QN_SetIPSetHoldHardTimeout(0);
    // Reading the value back shows that 0 was replaced by the maximum when it was set.
    EXPECT_EQ(QN_GetIPSetHoldHardTimeout(), QN_IPSET_HOLD_HARD_TIMEOUT_MAX) << "no end is not kept";
    int32_t id = Make("learnt", QN_IPSET_TYPE_HASH_NET_EXT);
    ASSERT_EQ(QN_IPSetAddIpWithDomainById(id, Ip("192.0.2.80"), "www.example.com", 1, 1, 1, 0, 0), 0);
    ASSERT_TRUE(qntest::WaitUntil([&] { return Has(id, "192.0.2.80") == -ENOENT; }, std::chrono::seconds(5)));
    // The collection runs after the time-out but well within the hold, so the entry must still be
    // in the dump.
    QN_IPSetDoGc();
    QN_LIST_HEAD *list = QN_DumpListAlloc();
    ASSERT_EQ(QN_IPSetDump2ListById(id, list), 0);
    // Points into the list, so the release comes after the last check.
    const QN_IPSET_DUMP_NET_EXT *held = nullptr;
    QN_IPSET_DUMP_HEAD *rec;
    QN_ListForEachEntry(rec, list, List)
    {
        if (rec->Kind == QN_IPSET_DUMP_TYPE_NET_EXT)
            held = reinterpret_cast<const QN_IPSET_DUMP_NET_EXT *>(rec);
    }
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->State, 1U) << "held after its time-out";
    EXPECT_GT(held->HoldExpire, 0U) << "a hold that ends";
    EXPECT_LE(held->HoldExpire, QN_IPSET_HOLD_HARD_TIMEOUT_MAX);
    QN_DumpListRelease(list);
}

TEST_F(HashNetTest, ExtendOnlyNeverShortens)
{
    int32_t id = Make("ext", QN_IPSET_TYPE_HASH_NET_EXT);
    QN_CONF_IPSET_ENTRY e{};
    e.EntryType = QN_CONF_IPSET_ENTRY_TYPE_NET;
    e.NetEntry.Addr.Ip = 0x0A000000;
    e.NetEntry.Mask = 8;
    e.TimeOut = 100;
    QN_IPSetAddById(id, &e);
    // With update type 1 the later deadline wins: one second does not replace the hundred set
    // before.
    e.TimeOut = 1;
    e.TimeOutUpdateType = 1;
    QN_IPSetAddById(id, &e);
    // Reads the record right after the set info, so it works only while the set has a single
    // entry. TimeOut in the dump is the time left in seconds, and 0 stands for a permanent entry.
    auto left = [&] {
        QN_LIST_HEAD *list = QN_DumpListAlloc();
        QN_IPSetDump2ListById(id, list);
        uint32_t t = reinterpret_cast<QN_IPSET_DUMP_NET_EXT *>(list->next->next)->TimeOut;
        QN_DumpListRelease(list);
        return t;
    };
    // Two seconds of slack for the time the test itself takes.
    EXPECT_GE(left(), 98U);
    // Type 0 overwrites, so the same one second now does shorten the deadline.
    e.TimeOutUpdateType = 0;
    QN_IPSetAddById(id, &e);
    EXPECT_LE(left(), 1U);
    e.TimeOut = 0;
    QN_IPSetAddById(id, &e); // overwriting add without a time-out: permanent
    EXPECT_EQ(left(), 0U);
    e.TimeOut = 5;
    e.TimeOutUpdateType = 1;
    QN_IPSetAddById(id, &e); // extend-only on a permanent entry with action 0: stays permanent
    EXPECT_EQ(left(), 0U);
}
