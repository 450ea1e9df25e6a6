// hash:ip, hash:mac and hash:ip,port: counted and plain exact-match sets on the bucket tables.
#include "tests/ipset/ipset_test_util.h"

using namespace ipsettest;

class HashIpTest : public IpsetTest {};

TEST_F(HashIpTest, TableBits)
{
    // The size is rounded up to a power of two and kept between 2^6 and 2^20 buckets: 65 needs 128
    // buckets and so 7 bits, 1 is raised to 6 bits, and anything above 2^20 stays at 20. Size 0
    // means no preference and gives 10 bits.
    struct {
        uint32_t Size;
        uint8_t Bits;
    } cases[] = {{0, 10},
                 {1, 6},
                 {64, 6},
                 {65, 7},
                 {1000, 10},
                 {1024, 10},
                 {1025, 11},
                 {1U << 20, 20},
                 {(1U << 20) + 1, 20},
                 {99999999, 20},
                 {(1U << 30) + 1, 20},
                 {0xFFFFFFFFU, 20}};
    for (auto &c : cases)
        EXPECT_EQ(QN_IPSetHashCreateBits(c.Size), c.Bits) << c.Size;
    // This helper only rounds up and applies neither bound: 1 gives 0 bits, and 0x80000001 is one
    // more than 2^31, so it takes 32.
    EXPECT_EQ(QN_IPSetHashTableBits(1), 0);
    EXPECT_EQ(QN_IPSetHashTableBits(0x80000001U), 32);
}

TEST_F(HashIpTest, ReferenceCountedEntries)
{
    int32_t id = Make("ip", QN_IPSET_TYPE_HASH_IP);
    EXPECT_EQ(QN_IPSetAddIpById(id, Ip("10.0.0.1"), 0), 0);
    // Reported as a duplicate, yet it adds a reference. The dump shows RefCnt 2, and two deletes
    // are then needed before the address stops matching.
    EXPECT_EQ(QN_IPSetAddIpById(id, Ip("10.0.0.1"), 0), -EEXIST);
    uint32_t n = 0;
    QN_IPSetGetEntryNumById(id, &n);
    // The entry number counts distinct addresses, not references.
    EXPECT_EQ(n, 1U);
    QN_LIST_HEAD *list = QN_DumpListAlloc();
    ASSERT_EQ(QN_IPSetDump2ListById(id, list), 0);
    // The cast relies on the list link standing at the very start of each dump record.
    auto *rec = reinterpret_cast<QN_IPSET_DUMP_IP *>(list->next->next); // after the set info
    EXPECT_EQ(rec->Head.Kind, QN_IPSET_DUMP_TYPE_IP);
    EXPECT_EQ(rec->RefCnt, 2U);
    // rec points into this list, so its checks have to come before the release.
    QN_DumpListRelease(list);
    EXPECT_EQ(QN_IPSetDelIpById(id, Ip("10.0.0.1")), 0);
    EXPECT_EQ(QN_IPSetQueryIpById(id, Ip("10.0.0.1"), nullptr, nullptr), 0);
    EXPECT_EQ(QN_IPSetDelIpById(id, Ip("10.0.0.1")), 0);
    EXPECT_EQ(QN_IPSetQueryIpById(id, Ip("10.0.0.1"), nullptr, nullptr), -ENOENT);
    EXPECT_EQ(QN_IPSetDelIpById(id, Ip("10.0.0.1")), -ENOENT);
}

TEST_F(HashIpTest, FamiliesNeverMatchEachOther)
{
    int32_t id = Make("fam", QN_IPSET_TYPE_HASH_IP);
    Ip6Addr v6 = Ip6("a00:1::");
    EXPECT_EQ(QN_IPSetAddIp6ById(id, v6.B, 0), 0);
    EXPECT_EQ(QN_IPSetQueryIpById(id, Ip("10.0.0.1"), nullptr, nullptr), -ENOENT);
    EXPECT_EQ(QN_IPSetQueryIp6ById(id, v6.B, nullptr, nullptr), 0);
    // Only IP entries are taken.
    EXPECT_EQ(QN_IPSetAddPortById(id, 80, 0), -EINVAL);
}

// Fills one bucket of a 64-bucket set with addresses that hash into it.
TEST_F(HashIpTest, BucketHoldsAtMost252AndBlocksFollowTheCount)
{
    int32_t id = Make("full", QN_IPSET_TYPE_HASH_IP, 64);
    std::vector<uint32_t> same;
    // About one address in 64 falls into bucket 0, so finding 253 of them takes roughly 16000
    // tries. One more than the limit is collected to test the overflow.
    for (uint32_t a = 1; same.size() < 253; a++) {
        // The hash runs over 24 bytes of the key, not just the address, so the bytes not set here
        // have to be zero to find the same bucket as the set does.
        QN_IPSET_HASH_IP_ENTRY key{};
        uint32_t be = htonl(0x0A000000U + a);
        memcpy(key.Addr, &be, 4);
        if (QN_IPSetHashKey(&key, 24, 0, 6) == 0)
            same.push_back(be);
    }
    for (size_t i = 0; i < 252; i++)
        ASSERT_EQ(QN_IPSetAddIpById(id, same[i], 0), 0) << i;
    // The 253rd entry is turned away without disturbing the 252 already stored, as the queries
    // below confirm.
    EXPECT_EQ(QN_IPSetAddIpById(id, same[252], 0), -EOVERFLOW);
    EXPECT_EQ(QN_IPSetQueryIpById(id, same[252], nullptr, nullptr), -ENOENT);
    for (size_t i = 0; i < 252; i++)
        ASSERT_EQ(QN_IPSetQueryIpById(id, same[i], nullptr, nullptr), 0) << i;
    // Delete down to 7 of 12 slots' worth: the block follows the count in steps of 4.
    for (size_t i = 7; i < 252; i++)
        ASSERT_EQ(QN_IPSetDelIpById(id, same[i]), 0);
    for (size_t i = 0; i < 7; i++)
        EXPECT_EQ(QN_IPSetQueryIpById(id, same[i], nullptr, nullptr), 0);
    // The set, its table and the bucket block are read through raw pointers, so the read section
    // must stay open until the last check.
    QN_RcuReadGuard rcu;
    QN_IPSET_GENERIC *set = _QN_IPSetGetById_RCU(id);
    auto *head = static_cast<QN_IPSET_HASH_HEAD *>(set->SetData);
    QN_IPSET_HASH_BUCKET_DATA *data = head->Table->Buckets[0].Data;
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->Num, 7);
    // Seven entries rounded up to a multiple of 4 give 8 slots.
    EXPECT_EQ(data->Size, 8);
}

TEST_F(HashIpTest, FlushAndDumpOrder)
{
    int32_t id = Make("fl", QN_IPSET_TYPE_HASH_IP);
    Ip6Addr v6 = Ip6("2001:db8::1");
    // Added first on purpose: the dump is expected to list both IPv4 addresses (0) ahead of the
    // IPv6 one (1), whatever the order of the adds.
    QN_IPSetAddIp6ById(id, v6.B, 0);
    QN_IPSetAddIpById(id, Ip("192.0.2.1"), 0);
    QN_IPSetAddIpById(id, Ip("192.0.2.2"), 0);
    QN_LIST_HEAD *list = QN_DumpListAlloc();
    ASSERT_EQ(QN_IPSetDump2ListById(id, list), 0);
    std::vector<uint8_t> families;
    QN_IPSET_DUMP_HEAD *rec;
    QN_ListForEachEntry(rec, list, List)
    {
        // The list also carries the set info record, so the kind has to be checked before the
        // cast.
        if (rec->Kind == QN_IPSET_DUMP_TYPE_IP)
            families.push_back(reinterpret_cast<QN_IPSET_DUMP_IP *>(rec)->IpType);
    }
    EXPECT_EQ(families, (std::vector<uint8_t>{0, 0, 1}));
    QN_DumpListRelease(list);
    EXPECT_EQ(QN_IPSetFlushById(id), 0);
    // Starts at a wrong value, so the 0 below must come from the call.
    uint32_t n = 9;
    QN_IPSetGetEntryNumById(id, &n);
    EXPECT_EQ(n, 0U);
    EXPECT_EQ(QN_IPSetQueryIpById(id, Ip("192.0.2.1"), nullptr, nullptr), -ENOENT);
    // A flushed set has to remain usable.
    EXPECT_EQ(QN_IPSetAddIpById(id, Ip("192.0.2.1"), 0), 0);
}

TEST_F(HashIpTest, MacAndIpPortSets)
{
    int32_t mac = Make("mac", QN_IPSET_TYPE_HASH_MAC);
    const uint8_t m[6] = {0x02, 0, 0, 0, 0, 1};
    EXPECT_EQ(QN_IPSetAddMacById(mac, m, 0), 0);
    EXPECT_EQ(QN_IPSetAddMacById(mac, m, 0), -EEXIST);
    // MAC entries carry no reference count: after the refused duplicate a single delete removes
    // the entry, unlike in hash:ip.
    EXPECT_EQ(QN_IPSetDelMacById(mac, m), 0);
    EXPECT_EQ(QN_IPSetDelMacById(mac, m), -ENOENT);
    EXPECT_EQ(QN_IPSetAddIpById(mac, Ip("1.2.3.4"), 0), -EINVAL);

    int32_t ipp = Make("DomainAudit", QN_IPSET_TYPE_HASH_IP_PORT, 4096);
    EXPECT_EQ(QN_IPSetAddIpPortById(ipp, Ip("192.0.2.1"), 80, 0), 0);
    // The port is part of the key, so this is a second entry and no duplicate.
    EXPECT_EQ(QN_IPSetAddIpPortById(ipp, Ip("192.0.2.1"), 443, 0), 0);
    EXPECT_EQ(QN_IPSetQueryIpPortById(ipp, Ip("192.0.2.1"), 8080, nullptr, nullptr), -ENOENT);
    EXPECT_EQ(QN_IPSetQueryIpPortById(ipp, Ip("192.0.2.1"), 443, nullptr, nullptr), 0);
    Ip6Addr v6{};
    memcpy(v6.B, "\xc0\x00\x02\x01", 4);
    EXPECT_EQ(QN_IPSetQueryIp6PortById(ipp, v6.B, 80, nullptr, nullptr), -ENOENT);
    QN_RcuReadGuard rcu;
    auto *head = static_cast<QN_IPSET_HASH_HEAD *>(_QN_IPSetGetById_RCU(ipp)->SetData);
    // 4096 buckets are 2^12.
    EXPECT_EQ(head->Table->Bits, 12);
}

// The key comparisons of hash:mac and hash:ip,port: all six MAC bytes; for an address and port,
// the same family, its own address length, and the port. A key of no known family equals nothing.
TEST_F(HashIpTest, MacAndIpPortKeysCompareByTheirOwnBytes)
{
    QN_IPSET_HASH_MAC_ENTRY m1 = {{1, 2, 3, 4, 5, 6}, {0, 0}}, m2 = m1, m3 = m1;
    m2.Pad[0] = 9; // padding is no part of the key
    m3.Mac[5] = 7;
    EXPECT_TRUE(QN_IPSetHashKeyMacEqual(&m1, &m2));
    EXPECT_FALSE(QN_IPSetHashKeyMacEqual(&m1, &m3));

    // Last is the fourth address byte, the final one of an IPv4 address. Tail is the sixteenth,
    // which belongs to the key only for IPv6.
    auto key = [](uint8_t Type, uint8_t Last, uint16_t Port, uint8_t Tail) {
        QN_IPSET_HASH_IP_PORT_ENTRY k = {};
        k.IpType = Type;
        k.Addr[3] = Last;
        k.Addr[15] = Tail;
        k.Port = Port;
        return k;
    };
    // Tail 5 against 0 is ignored for IPv4 but separates two IPv6 keys. In the last row both keys
    // are identical and still have to compare as unequal.
    struct Row {
        const char *What;
        QN_IPSET_HASH_IP_PORT_ENTRY A, B;
        bool Equal;
    } rows[] = {
        {"IPv4 same", key(QN_IN_ADDR_TYPE_IPV4, 1, 80, 0), key(QN_IN_ADDR_TYPE_IPV4, 1, 80, 0), true},
        {"IPv4 beyond its 4 bytes", key(QN_IN_ADDR_TYPE_IPV4, 1, 80, 0), key(QN_IN_ADDR_TYPE_IPV4, 1, 80, 5), true},
        {"IPv4 other port", key(QN_IN_ADDR_TYPE_IPV4, 1, 80, 0), key(QN_IN_ADDR_TYPE_IPV4, 1, 81, 0), false},
        {"IPv4 other address", key(QN_IN_ADDR_TYPE_IPV4, 1, 80, 0), key(QN_IN_ADDR_TYPE_IPV4, 2, 80, 0), false},
        {"IPv6 last byte", key(QN_IN_ADDR_TYPE_IPV6, 1, 80, 0), key(QN_IN_ADDR_TYPE_IPV6, 1, 80, 5), false},
        {"families apart", key(QN_IN_ADDR_TYPE_IPV4, 1, 80, 0), key(QN_IN_ADDR_TYPE_IPV6, 1, 80, 0), false},
        {"no known family", key(9, 1, 80, 0), key(9, 1, 80, 0), false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(QN_IPSetHashKeyIpPortEqual(&r.A, &r.B) != 0, r.Equal) << r.What;
}
