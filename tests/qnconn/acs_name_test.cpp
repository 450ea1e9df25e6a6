// Access names over a started set engine: the table (ids, reuse, MaxId), domain look-ups by
// suffix, lifetimes and the sweep, hash sizes, entries in text, record and batch form, and the
// IMC module 6 and dispatch module 5 handlers with their dumps.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/acsname/acs_name.h"
#include "qnconn/acsname/acs_name_config.h"
#include "qnconn/acsname/acs_name_internal.h"
#include "qnconn/acsname/qn_dns.h"
#include "tessel/common/addr_text.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

namespace {

// Messages, timers and the work queue are started once for the suite. The set engine and the name
// table are started anew for each test, so ids begin at 1 in every test and no set is left over.
class AcsName : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
    }
    static void TearDownTestSuite()
    {
        // Stopped in the reverse order of the start.
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
    }
    void SetUp() override
    {
        ASSERT_EQ(QN_IPSetInit(), 0);
        // Each name creates a set in the engine, so the engine has to be running first; TearDown
        // stops the names before it.
        ASSERT_EQ(QN_AcsNameInit(), 0);
        // The dispatch tests allocate descriptors, which need a registered memory module in
        // g_MemModId.
        g_MemModId = QN_MemModRegister("dispatch_test", sizeof("dispatch_test") - 1);
    }
    void TearDown() override
    {
        QN_MemModUnRegister(g_MemModId);
        g_MemModId = -1;
        QN_AcsNameExit();
        QN_IPSetExit();
    }

    // Creates a name and returns its id. On failure it returns 0, which is not a valid id, so
    // later look-ups are refused instead of hitting another name.
    static uint32_t Make(const std::string &Name, uint32_t DomainSize = 16, uint32_t IpSize = 16)
    {
        EXPECT_EQ(QN_AcsNameCreate(Name.c_str(), Name.size(), DomainSize, IpSize), 0) << Name;
        uint32_t id = 0;
        EXPECT_EQ(QN_AcsNameIdGet(Name.c_str(), Name.size(), &id), 0) << Name;
        return id;
    }
    // Text in single quotes is an address or prefix, anything else a domain. Timeout is an
    // absolute time in milliseconds, and 0 makes the entry permanent. DomainSet and App are stored
    // with a domain and handed back by Search.
    static int Add(uint32_t Id, const std::string &Text, uint64_t Timeout = 0, uint32_t DomainSet = 0, uint32_t App = 0)
    {
        return QN_AcsNameAddAcsEntry(Id, Text.c_str(), Text.size(), Timeout, DomainSet, App);
    }
    static int Del(uint32_t Id, const std::string &Text)
    {
        return QN_AcsNameDelAcsEntry(Id, Text.c_str(), Text.size());
    }
    static int Search(uint32_t Id, const std::string &Domain, uint32_t *Set = nullptr, uint32_t *App = nullptr)
    {
        return QN_AcsNameSearchDomain(Id, Domain.c_str(), Domain.size(), Set, App);
    }
    // Gives -1 when no set has the name, which the tests use to check that a set is gone.
    static int32_t SetId(const std::string &Name)
    {
        int32_t id = -1;
        return QN_IPSetGetIdByName(Name.c_str(), Name.size(), &id) == 0 ? id : -1;
    }
    static uint32_t SetEntries(const std::string &Name)
    {
        uint32_t n = 0;
        EXPECT_EQ(QN_IPSetGetEntryNumById(SetId(Name), &n), 0);
        return n;
    }
    // The name must be shorter than its 64-byte field: it is copied without a terminator, and the
    // memset provides one.
    static QN_CONF_ACS Conf(const std::string &Name)
    {
        QN_CONF_ACS c;
        memset(&c, 0, sizeof(c));
        memcpy(c.Name, Name.data(), Name.size());
        return c;
    }
    static QN_IP_TYPE_ADDR V4(const char *Text)
    {
        QN_IP_TYPE_ADDR a{};
        a.AddrType = QN_IN_ADDR_TYPE_IPV4;
        inet_pton(AF_INET, Text, &a.Addr);
        return a;
    }
};

// ---- The table ----

TEST_F(AcsName, FullTableThenIdReuseAndMaxId)
{
    // Ids are given out in rising order from 1. With 255 names held the table is full, because id
    // 0 is not used.
    for (int i = 1; i <= 255; i++)
        ASSERT_EQ(Make("aces" + std::to_string(i), 1, 1), static_cast<uint32_t>(i));
    EXPECT_EQ(QN_AcsNameCreate("one-more", 8, 1, 1), -EPERM);
    EXPECT_EQ(SetId("one-more"), -1) << "the set made for a refused name is destroyed again";
    EXPECT_EQ(QN_AcsNameDestroy(7), 0);
    EXPECT_EQ(SetId("aces7"), -1);
    // Slot 7 is the only free one, so the new name must take it.
    EXPECT_EQ(Make("again", 1, 1), 7U);
    EXPECT_EQ(QN_AcsNameExportTable()->MaxId, 255U);
    EXPECT_EQ(QN_AcsNameDestroy(255), 0);
    EXPECT_EQ(QN_AcsNameDestroy(254), 0);
    // MaxId follows the highest id in use. It stayed at 255 while slot 7 was empty, and drops to
    // 253 once both 255 and 254 are gone.
    EXPECT_EQ(QN_AcsNameExportTable()->MaxId, 253U);
    EXPECT_EQ(QN_AcsNameDestroy(254), -EINVAL);
}

TEST_F(AcsName, NamesAndTheirSets)
{
    uint32_t id = Make("aces1");
    uint8_t type = 0;
    ASSERT_EQ(QN_IPSetGetTypeById(SetId("aces1"), &type), 0);
    EXPECT_EQ(type, QN_IPSET_TYPE_HASH_NET_EXT);
    uint32_t setId = 0;
    // Both ways to the set, through the access name and through the set engine, must lead to the
    // same id.
    EXPECT_EQ(QN_AcsNameGetIpsetIdByName("aces1", 5, &setId), 0);
    EXPECT_EQ(static_cast<int32_t>(setId), SetId("aces1"));

    EXPECT_EQ(QN_AcsNameCreate("aces1", 5, 1, 1), -EINVAL) << "a name held already";
    EXPECT_EQ(Add(id, "example.com"), 0);
    EXPECT_EQ(Search(id, "www.example.com"), 0) << "the first keeps working";
    EXPECT_EQ(SetId("aces1"), static_cast<int32_t>(setId));

    // The last case passes length 64 for a string of one character, so the length must be refused
    // before the text is read. 63 is the longest name accepted, as shown below.
    struct Bad {
        const char *Name;
        size_t Len;
    } bad[] = {{"", 0}, {nullptr, 3}, {"x", 64}};
    for (auto &b : bad)
        EXPECT_EQ(QN_AcsNameCreate(b.Name, b.Len, 1, 1), -EINVAL) << b.Len;
    std::string sixtyThree(63, 'n');
    EXPECT_EQ(QN_AcsNameCreate(sixtyThree.c_str(), 63, 1, 1), 0);
    uint32_t none = 0;
    EXPECT_EQ(QN_AcsNameIdGet("nope", 4, &none), -ENOENT);
    EXPECT_EQ(QN_AcsNameIdGet("aces1", 5, nullptr), -EINVAL);

    ASSERT_EQ(QN_IPSetCreate("other", 5, QN_IPSET_TYPE_HASH_IP, 16), 0);
    // The failed create has to tell a set it made itself, which it removes again, from one that
    // was already there, which it must leave alone.
    EXPECT_EQ(QN_AcsNameCreate("other", 5, 1, 1), -EEXIST) << "a set of that name of another type";
    EXPECT_EQ(SetId("other") > 0, true) << "a set that existed before stays";
    EXPECT_EQ(QN_AcsNameDestroyByName("aces1", 5), 0);
    EXPECT_EQ(SetId("aces1"), -1);
}

// The hash size is the number of bits in the domain count, held between 8 and 16: 1023 needs 10
// bits, 1024 needs 11, 1 is raised to 8 and 1 << 20 is cut to 16. A count of 0 selects the default
// of 10.
TEST_F(AcsName, HashSizeFromTheDomainCount)
{
    struct Case {
        uint32_t DomainSize;
        uint8_t HashBit;
    } cases[] = {{0, 10}, {1, 8}, {255, 8}, {256, 9}, {1023, 10}, {1024, 11}, {65535, 16}, {1U << 20, 16}};
    for (auto &c : cases)
        EXPECT_EQ(_QN_AcsLog2(c.DomainSize), c.HashBit) << c.DomainSize;
    uint32_t id = Make("h", 1024, 0);
    EXPECT_EQ(QN_AcsNameExportTable()->Slot[id].HashBit, 11);
}

// Buckets: CRC-32 from 0xFFFFFFFF without the final inversion, times 0x9E370001, top HashBit
// bits. The expected values come from Python's zlib.crc32 (which inverts at both ends).
TEST_F(AcsName, BucketsFollowTheCrc)
{
    struct Case {
        const char *Domain;
        uint8_t HashBit;
        uint32_t Bucket;
    } cases[] = {{"example.com", 8, 147}, {"mail.example.com", 10, 484}, {"a", 16, 16044}, {"video.example", 13, 4989}};
    for (auto &c : cases)
        EXPECT_EQ(_QN_AcsNameHashKeyCacul(c.Domain, strlen(c.Domain), c.HashBit), c.Bucket) << c.Domain;
}

TEST_F(AcsName, DnsResultRecordsComeZeroed)
{
    QN_DNS_DOMAIN_IP *ip = QN_DnsDomainIpAlloc();
    QN_DNS_CNAME_DOMAINS *cn = QN_DnsCnameDomainsAlloc();
    void *dom = QN_DnsDomainsAlloc();
    ASSERT_NE(ip, nullptr);
    ASSERT_NE(cn, nullptr);
    ASSERT_NE(dom, nullptr);
    EXPECT_EQ(ip->IpNum, 0U);
    EXPECT_EQ(cn->CnameNum, 0U);
    // Byte 279 is read to show that zeroing reaches that far into a record whose type is not
    // visible to the caller.
    EXPECT_EQ(static_cast<uint8_t *>(dom)[279], 0);
    QN_DnsDomainIpFree(ip);
    QN_DnsCnameDomainsFree(cn);
    QN_DnsDomainsFree(dom);
    // The three free functions must accept null.
    QN_DnsDomainIpFree(nullptr);
    QN_DnsCnameDomainsFree(nullptr);
    QN_DnsDomainsFree(nullptr);
}

// ---- Domains ----

TEST_F(AcsName, SuffixSearchLongestWinsAndExactConfirm)
{
    uint32_t id = Make("aces1");
    ASSERT_EQ(Add(id, "example.com", 0, 11, 12), 0);
    // Stored in lower case, so that queries in any mix of cases match it.
    ASSERT_EQ(Add(id, "Mail.Example.COM", 0, 21, 22), 0);
    // A query is shortened only at its dots. "a.b.Mail.EXAMPLE.com" ends in both stored names and
    // gets 21 and 22 from the longer one; "badexample.com" has no dot before "example.com" and so
    // does not match.
    struct Case {
        const char *Query;
        int Want;
        uint32_t Set, App;
    } cases[] = {
        {"example.com", 0, 11, 12},
        {"www.example.com", 0, 11, 12},
        {"mail.example.com", 0, 21, 22},
        {"a.b.Mail.EXAMPLE.com", 0, 21, 22},
        {"example.com.cn", -EINVAL, 0, 0},
        {"badexample.com", -EINVAL, 0, 0},
        {"com", -EINVAL, 0, 0},
        {"", -EINVAL, 0, 0},
    };
    for (auto &c : cases) {
        // Started at 0 for each query, so the failing cases also show that a miss writes nothing
        // to the outputs.
        uint32_t set = 0, app = 0;
        EXPECT_EQ(Search(id, c.Query, &set, &app), c.Want) << c.Query;
        EXPECT_EQ(set, c.Set) << c.Query;
        EXPECT_EQ(app, c.App) << c.Query;
    }
    EXPECT_EQ(Search(id, "www.example.com"), 0) << "null outputs are allowed";
    EXPECT_EQ(Search(id, std::string(256, 'a')), -EINVAL);
    EXPECT_EQ(Search(0, "example.com"), -EINVAL);
    EXPECT_EQ(Search(99, "example.com"), -EINVAL);
    // Confirming is an exact test without the suffix walk, so the stored name is found and a host
    // below it is not, although Search accepts that host.
    EXPECT_EQ(QN_AcsNameConfirmDomain(id, "example.com", 11, nullptr, nullptr), 0);
    EXPECT_EQ(QN_AcsNameConfirmDomain(id, "www.example.com", 15, nullptr, nullptr), -ENOENT);
}

TEST_F(AcsName, DomainsLowerCasedOnAddExactOnDelete)
{
    uint32_t id = Make("aces1");
    ASSERT_EQ(Add(id, "Example.COM"), 0);
    EXPECT_EQ(QN_AcsNameGetDomainNumById(id), 1U);
    // Deletion compares the text as given. A caller has to pass the stored, lower-case form, or
    // the domain stays.
    EXPECT_EQ(Del(id, "Example.COM"), -EINVAL);
    EXPECT_EQ(Del(id, "example.com"), 0);
    EXPECT_EQ(QN_AcsNameGetDomainNumById(id), 0U);
    EXPECT_EQ(Add(id, "x.example"), 0);
    // Adding a held domain again succeeds without making a second entry, so the count below stays
    // at 1.
    EXPECT_EQ(Add(id, "X.Example"), 0) << "the same domain again";
    EXPECT_EQ(QN_AcsNameGetDomainNumById(id), 1U);
    EXPECT_EQ(Add(id, ""), -EINVAL);
    EXPECT_EQ(Add(id, std::string(256, 'a')), -EINVAL);
    EXPECT_EQ(Add(99, "a.example"), -EINVAL);
}

TEST_F(AcsName, LifetimesAndTheSweep)
{
    uint32_t id = Make("aces1");
    uint64_t now = QN_GetCurrentTime();
    // A time already past is accepted when adding; the sweep further down is what removes the
    // entry.
    ASSERT_EQ(Add(id, "gone.example", now - 1), 0);
    ASSERT_EQ(Add(id, "later.example", now + 3600 * 1000), 0);
    ASSERT_EQ(Add(id, "kept.example", 0), 0);
    ASSERT_EQ(Add(id, "learned.example", now - 1), 0);
    // Adding again with 0 turns a temporary domain into a permanent one and also replaces its two
    // ids, which the search below returns as 5 and 6.
    ASSERT_EQ(Add(id, "learned.example", 0, 5, 6), 0) << "configured permanent afterwards";
    ASSERT_EQ(Add(id, "kept.example", now - 1), 0) << "a permanent domain stays permanent";
    QN_AcsNameHandleTimeoutDomain();
    EXPECT_EQ(Search(id, "gone.example"), -EINVAL);
    EXPECT_EQ(Search(id, "later.example"), 0);
    EXPECT_EQ(Search(id, "kept.example"), 0);
    uint32_t set = 0, app = 0;
    EXPECT_EQ(Search(id, "learned.example", &set, &app), 0);
    EXPECT_EQ(set, 5U);
    EXPECT_EQ(app, 6U);
    // Four different names were added and only gone.example was swept.
    EXPECT_EQ(QN_AcsNameGetDomainNumById(id), 3U);

    EXPECT_EQ(QN_GetAcsNameTimerInterval(), 10U);
    // An interval of 0 is ignored and the earlier value stays.
    QN_SetAcsNameTimerInterval(0);
    EXPECT_EQ(QN_GetAcsNameTimerInterval(), 10U);
    QN_SetAcsNameTimerInterval(30);
    EXPECT_EQ(QN_GetAcsNameTimerInterval(), 30U);
    // The interval outlives the test, so the value found at the start is put back.
    QN_SetAcsNameTimerInterval(10);
}

TEST_F(AcsName, ResetRefusedUntilFlushed)
{
    uint32_t id = Make("aces1", 16, 16);
    ASSERT_EQ(Add(id, "one.example"), 0);
    ASSERT_EQ(Add(id, "'10.9.0.0/16'"), 0);
    QN_CONF_ACS c = Conf("aces1");
    // 5000 lies between 4096 and 8191 and needs 13 bits, the HashBit expected after the reset.
    c.DomainSize = 5000;
    // Resizing alone is refused while the name holds entries; the name must be flushed first or
    // the combined call used.
    EXPECT_EQ(QN_AcsNameResetHashBit(&c), -EINVAL);
    EXPECT_EQ(QN_AcsNameFlushAcsEntryByName("aces1", 5), 0);
    EXPECT_EQ(SetEntries("aces1"), 0U);
    EXPECT_EQ(QN_AcsNameGetIpEntryNum(id), 0U);
    EXPECT_EQ(QN_AcsNameResetHashBit(&c), 0);
    EXPECT_EQ(QN_AcsNameExportTable()->Slot[id].HashBit, 13);
    EXPECT_EQ(Add(id, "two.example"), 0);
    // Shows that adding and the suffix search both use the new table size.
    EXPECT_EQ(Search(id, "a.two.example"), 0);

    ASSERT_EQ(Add(id, "'10.9.0.0/16'"), 0);
    c.DomainSize = 1;
    // Flushes and resizes in one call, so the prefix and the domain still held do not block it. A
    // count of 1 gives the minimum of 8 bits.
    EXPECT_EQ(QN_AcsNameFlushAndResetHashBit(&c), 0);
    EXPECT_EQ(QN_AcsNameExportTable()->Slot[id].HashBit, 8);
    EXPECT_EQ(QN_AcsNameGetDomainNumById(id), 0U);
    EXPECT_EQ(SetEntries("aces1"), 0U);
    QN_CONF_ACS missing = Conf("missing");
    EXPECT_EQ(QN_AcsNameResetHashBit(&missing), -ENOENT);
    EXPECT_EQ(QN_AcsNameFlushAndResetHashBit(nullptr), -EINVAL);
}

TEST_F(AcsName, CreateAndDestroyAreAnnounced)
{
    // Static because lambdas passed as plain function pointers cannot capture locals, and atomic
    // because the announcements come in later, outside the calls that cause them.
    static std::atomic<int> created{0}, destroyed{0};
    created = 0;
    destroyed = 0;
    // Adds 1 for the name "note" and 0 for any other, so an unrelated announcement does not
    // disturb the counts.
    QN_AcsNameWorkFuncRegister([](const char *Name) { created += strcmp(Name, "note") == 0; },
                               [](const char *Name) { destroyed += strcmp(Name, "note") == 0; });
    uint32_t id = Make("note");
    EXPECT_EQ(QN_AcsNameDestroy(id), 0);
    // The wait ends as soon as both announcements have come; the ten seconds matter only on
    // failure.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((created == 0 || destroyed == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QN_AcsNameWorkFuncUnregister();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(destroyed.load(), 1);
}

// Look-ups from packet threads take no lock: run them against adds, sweeps and table swaps so
// the sanitizer builds see any use of a freed node or table.
TEST_F(AcsName, LookupsRaceConfiguration)
{
    uint32_t id = Make("aces1", 64, 0);
    ASSERT_EQ(Add(id, "stable.example"), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            // A reader thread registers with RCU before its first look-up and unregisters after
            // its last. That is how the writer knows which threads may still hold a node it wants
            // to free.
            QN_RcuRegisterThread();
            while (!stop)
                Search(id, "www.stable.example");
            QN_RcuUnregisterThread();
        });
    // The result of the readers' searches is not checked, because the flush in the loop below
    // removes stable.example for a moment.
    QN_CONF_ACS c = Conf("aces1");
    for (int i = 0; i < 200; i++) {
        std::string d = "d" + std::to_string(i) + ".example";
        // Each domain has expired before it is added, so the sweeps at i = 0, 50, 100 and 150 have
        // nodes to free while the readers run.
        ASSERT_EQ(Add(id, d, QN_GetCurrentTime() - 1), 0);
        if (i % 50 == 0)
            QN_AcsNameHandleTimeoutDomain();
        if (i % 70 == 0) {
            // Reached at i = 0, 70 and 140 with counts of 64, 128 and 256, which give hash sizes
            // of 8, 8 and 9 bits.
            c.DomainSize = static_cast<uint32_t>(64 << (i % 3));
            ASSERT_EQ(QN_AcsNameFlushAndResetHashBit(&c), 0);
            ASSERT_EQ(Add(id, "stable.example"), 0);
        }
    }
    // The readers use stop and id by reference, so they must be joined before these go out of
    // scope.
    stop = true;
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(Search(id, "www.stable.example"), 0);
}

// ---- Entries ----

TEST_F(AcsName, PrefixTexts)
{
    uint32_t id = Make("aces1");
    struct Case {
        std::string Text;
        int Want;
        const char *Addr;
        uint8_t Mask;
    } cases[] = {
        {"'10.0.0.1'", 0, "10.0.0.1", 32},
        {"'10.0.0.0/8'", 0, "10.0.0.0", 8},
        {"'10.0.0.0/0x10'", 0, "10.0.0.0", 16},
        {"'10.0.0.0/40'", 0, "10.0.0.0", 32},
        {"'10.0.0.5/0'", 0, "10.0.0.5", 32},
        {"'10.0.0.1", -EINVAL, nullptr, 0},
        {"'0.0.0.0/0'", -EFAULT, nullptr, 0},
        {"'not.an.address'", -EFAULT, nullptr, 0},
        {"'10.0.0.0/x'", -EFAULT, nullptr, 0},
        {"'2001:db8::/32'", 0, "2001:db8::", 32},
        {"'2001:db8::1/200'", 0, "2001:db8::1", 128},
        {"'10.1.0.0/16' trailing", 0, "10.1.0.0", 16},
    };
    for (auto &c : cases) {
        QN_IP_TYPE_ADDR ip{};
        uint8_t mask = 0;
        EXPECT_EQ(QN_AcsNameParseIpSubnet(c.Text.c_str(), c.Text.size(), &ip, &mask), c.Want) << c.Text;
        if (c.Want != 0)
            continue;
        char text[64];
        EXPECT_STREQ(QN_SafeStrFormatIpTypeAddr(text, sizeof(text), &ip), c.Addr) << c.Text;
        EXPECT_EQ(mask, c.Mask) << c.Text;
        EXPECT_EQ(Add(id, c.Text), 0) << c.Text;
        // Looks in the set with the mask the parser returned, so Add must have stored the prefix
        // under that same length.
        EXPECT_EQ(QN_AcsNameConfirmIP(id, &ip, mask), 0) << c.Text;
    }
    // The prefix text has 12 characters, so 39 spaces bring it to 51, the longest entry accepted.
    std::string fiftyOne = "'10.0.0.0/8'" + std::string(39, ' ');
    EXPECT_EQ(Add(id, fiftyOne), 0);
    EXPECT_EQ(Add(id, fiftyOne + " "), -EINVAL) << "52 characters";
}

TEST_F(AcsName, SamePrefixTwiceThenDeletedOnce)
{
    uint32_t id = Make("aces1");
    ASSERT_EQ(Add(id, "'10.2.0.0/16'", 0, 0, 9), 0);
    ASSERT_EQ(Add(id, "'10.2.0.0/16'"), 0);
    // The name's own list counts every add, while the set stores a prefix once.
    EXPECT_EQ(QN_AcsNameGetIpEntryNum(id), 2U);
    EXPECT_EQ(SetEntries("aces1"), 1U);
    QN_IP_TYPE_ADDR ip = V4("10.2.0.0");
    EXPECT_EQ(QN_AcsNameConfirmIP(id, &ip, 16), 0);
    // The address is held, but the mask is part of the key: /24 does not find the /16 entry.
    EXPECT_EQ(QN_AcsNameConfirmIP(id, &ip, 24), -ENOENT);
    EXPECT_EQ(Del(id, "'10.2.0.0/16'"), 0);
    EXPECT_EQ(SetEntries("aces1"), 0U);
    EXPECT_EQ(QN_AcsNameGetIpEntryNum(id), 1U);
    EXPECT_EQ(QN_AcsNameConfirmIP(id, &ip, 16), -ENOENT) << "the list holds it, the set no more";
    EXPECT_EQ(Del(id, "'10.2.0.0/16'"), -EFAULT) << "the set delete fails";
    EXPECT_EQ(Del(id, "'10.3.0.0/16'"), -EFAULT);
}

// The same operations through the configuration record, which names the access name by text
// instead of by id.
TEST_F(AcsName, EntriesFromRecords)
{
    uint32_t id = Make("aces1");
    QN_CONF_ACS c = Conf("aces1");
    c.Entry.Type = QN_CONF_ACS_ENTRY_TYPE_IP;
    c.Entry.IpEntry.Ip = V4("192.0.2.0");
    c.Entry.IpEntry.Mask = 24;
    c.Entry.IpEntry.OrchIpSetId = 3;
    EXPECT_EQ(QN_AcsNameAddAcsEntryByStruct(&c), 0);
    EXPECT_EQ(QN_AcsNameConfirmIP(id, &c.Entry.IpEntry.Ip, 24), 0);
    EXPECT_EQ(QN_AcsNameDelAcsEntryByStruct(&c), 0);
    EXPECT_EQ(SetEntries("aces1"), 0U);
    c.Entry.IpEntry.Ip.AddrType = static_cast<QN_IN_ADDR_TYPE>(7);
    EXPECT_EQ(QN_AcsNameAddAcsEntryByStruct(&c), -EINVAL) << "an address of no known type";

    QN_CONF_ACS d = Conf("aces1");
    d.Entry.Type = QN_CONF_ACS_ENTRY_TYPE_DOMAIN;
    // Fills the whole field so that it has no terminator; the reader must stop at the field's
    // size.
    memset(d.Entry.DomainEntry.Domain, 'a', sizeof(d.Entry.DomainEntry.Domain));
    EXPECT_EQ(QN_AcsNameAddAcsEntryByStruct(&d), 0) << "256 characters without an end";
    // Ends the text after 11 characters and leaves the old 'a' bytes behind it. Finding
    // rec.example below shows that nothing after the NUL is used.
    strcpy(d.Entry.DomainEntry.Domain, "Rec.Example");
    EXPECT_EQ(QN_AcsNameAddAcsEntryByStruct(&d), 0);
    EXPECT_EQ(Search(id, "rec.example"), 0);
    EXPECT_EQ(QN_AcsNameDelAcsEntryByStruct(&d), -EINVAL) << "deletion does not lower-case";
    QN_CONF_ACS gone = Conf("gone");
    EXPECT_EQ(QN_AcsNameAddAcsEntryByStruct(&gone), -ENOENT);
    EXPECT_EQ(QN_AcsNameAddAcsEntryByStruct(nullptr), -EINVAL);
}

// A batch record with its TLVs, Lenth counting them.
struct Batch {
    std::vector<uint8_t> B;
    // Starts with a full zeroed record, which also ends the name, then cuts it back to where the
    // TLVs begin, so that each added TLV lands at the right offset.
    explicit Batch(const std::string &Name) : B(sizeof(QN_CONF_ACS))
    {
        memcpy(B.data() + offsetof(QN_CONF_ACS, Name), Name.data(), Name.size());
        B.resize(offsetof(QN_CONF_ACS, BatchEntry.Tlv));
    }
    // Appends a type and a length of two bytes each in host order, then exactly Len bytes of
    // value. A longer Value is cut and a shorter one filled with zeros, so a case can state a
    // length that does not fit the entry type.
    Batch &Tlv(uint16_t Type, uint16_t Len, const void *Value, size_t ValueSize)
    {
        uint8_t h[4];
        memcpy(h, &Type, 2);
        memcpy(h + 2, &Len, 2);
        B.insert(B.end(), h, h + 4);
        std::vector<uint8_t> v(Len);
        if (Len > 0)
            memcpy(v.data(), Value, ValueSize < Len ? ValueSize : Len);
        B.insert(B.end(), v.begin(), v.end());
        return *this;
    }
    // Type 0 is a domain entry. A Len other than the default makes a TLV whose size is wrong for
    // its type but which is still well formed for stepping over.
    Batch &Domain(const char *Name, uint16_t Len = sizeof(QN_CONF_ACS_DOMAIN_ENTRY))
    {
        QN_CONF_ACS_DOMAIN_ENTRY d{};
        strcpy(d.Domain, Name);
        return Tlv(0, Len, &d, sizeof(d));
    }
    Batch &Ip(const char *Addr, uint8_t Mask)
    {
        QN_CONF_ACS_IP_ENTRY e{};
        e.Ip.AddrType = QN_IN_ADDR_TYPE_IPV4;
        inet_pton(AF_INET, Addr, &e.Ip.Addr);
        e.Mask = Mask;
        return Tlv(1, sizeof(e), &e, sizeof(e));
    }
    // Lenth as the TLVs add up (plus Extra); the record padded to at least 344 bytes.
    const QN_CONF_ACS *Done(int Extra = 0)
    {
        // Computed before the padding below, so Lenth covers the TLVs alone. Call this once and
        // last, since a second call on a padded record would count the padding too.
        uint16_t lenth = static_cast<uint16_t>(B.size() - offsetof(QN_CONF_ACS, BatchEntry.Tlv) + Extra);
        memcpy(B.data() + offsetof(QN_CONF_ACS, BatchEntry.Lenth), &lenth, 2);
        if (B.size() < sizeof(QN_CONF_ACS))
            B.resize(sizeof(QN_CONF_ACS));
        // Points into B, so it is valid only as long as the Batch exists and gets no further TLVs.
        return reinterpret_cast<const QN_CONF_ACS *>(B.data());
    }
};

TEST_F(AcsName, BatchesKeepWhatTheyCanAndStayInsideThePayload)
{
    uint32_t id = Make("aces1");
    // A TLV of the wrong size is skipped by its own Len and the rest still goes in: the domain of
    // 100 bytes is lost, the prefixes on both sides are stored, and the result is -EINVAL. Reading
    // stops where the payload ends, even if Lenth claims 600 bytes more.
    struct Case {
        const char *What;
        Batch B;
        int Extra;  // added to Lenth
        size_t Cut; // bytes of the record not received
        int Want;
        uint32_t Domains, Ips;
    } cases[] = {
        {"three good TLVs", Batch("aces1").Domain("a.example").Ip("10.1.0.0", 16).Domain("b.example"), 0, 0, 0, 2, 1},
        {"a short middle domain TLV", Batch("aces1").Ip("10.1.0.0", 16).Domain("c.example", 100).Ip("10.2.0.0", 16), 0,
         0, -EINVAL, 0, 2},
        {"a short IP TLV", Batch("aces1").Tlv(1, 8, "x", 1).Domain("d.example"), 0, 0, -EINVAL, 1, 0},
        {"Lenth past the payload", Batch("aces1").Domain("e.example").Domain("f.example"), 600, 0, -EINVAL, 2, 0},
        {"a TLV Len past the payload", Batch("aces1").Domain("g.example").Domain("h.example"), 0, 10, -EINVAL, 1, 0},
        {"a TLV header cut", Batch("aces1").Domain("i.example").Tlv(0, 0, "", 0), 0, 2, -EINVAL, 1, 0},
        {"an empty batch", Batch("aces1"), 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        // Empties the name between cases, so the counts below belong to this batch alone.
        ASSERT_EQ(QN_AcsNameFlushAcsEntryByName("aces1", 5), 0);
        const QN_CONF_ACS *rec = c.B.Done(c.Extra);
        // Taken after Done, which may have padded the record.
        size_t received = c.B.B.size() - c.Cut;
        EXPECT_EQ(QN_AcsNameBatchAddAcsEntryByStruct(rec, received), c.Want) << c.What;
        EXPECT_EQ(QN_AcsNameGetDomainNumById(id), c.Domains) << c.What;
        EXPECT_EQ(QN_AcsNameGetIpEntryNum(id), c.Ips) << c.What;
    }
    Batch other("nobody");
    // Called without the received size, and refused because no access name "nobody" exists.
    EXPECT_EQ(QN_AcsNameBatchAddAcsEntryByStruct(other.Done()), -ENOENT);
}

// ---- IMC module 6 ----

struct Imc {
    // One message serves all runs of a test. The reply is written into the same message, so its
    // payload must be read or copied before the next Run.
    QN_FLEXIBLE_MSG *Msg = QN_FlexMsgAlloc();
    ~Imc() { QN_FlexMsgFree(Msg); }
    int Run(uint16_t Op, const void *Payload, size_t Len)
    {
        // Rewinds the message; otherwise the next request would be placed after the previous
        // content.
        Msg->Pos = 0;
        QN_ImcRequstInitHdr(Msg, QN_IMC_MOD_ACS, Op);
        EXPECT_EQ(QN_ImcSafeSetRequestPayload(Msg, Payload, Len), 0);
        int ret = _QN_AcsnameFlexMsgFunc(Msg);
        // The handler reports its result twice, as return value and in the reply header. Both must
        // agree and must never be positive.
        EXPECT_LE(QN_ImcReplyHdr(Msg)->RetCode, 0);
        EXPECT_EQ(QN_ImcReplyHdr(Msg)->RetCode, ret);
        return ret;
    }
    int Run(uint16_t Op, const QN_CONF_ACS &C) { return Run(Op, &C, sizeof(C)); }
};

TEST_F(AcsName, ImcOperations)
{
    Imc imc;
    QN_CONF_ACS c = Conf("aces7");
    c.DomainSize = 100;
    c.IpSize = 50;
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_CREATE, &c, sizeof(c) - 1), -EINVAL) << "343 bytes";
    // The short record was refused before anything was created.
    EXPECT_EQ(SetId("aces7"), -1);
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_TEST_EXISTED, c), -ENOENT);
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_CREATE, c), 0);
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_TEST_EXISTED, c), 0);

    ASSERT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_GET_PROBE, c), 0);
    ASSERT_EQ(QN_ImcReplyHdr(imc.Msg)->PayloadBytes, sizeof(QN_CONF_ACS));
    std::vector<uint8_t> zero(sizeof(QN_CONF_ACS), 0);
    EXPECT_EQ(memcmp(QN_ImcReplyPayload(imc.Msg), zero.data(), zero.size()), 0) << "a probe never set";

    QN_CONF_ACS p = Conf("aces7");
    p.Probe.IpType = 1;
    p.Probe.ProtocolNum = 1;
    p.Probe.TargetNum = 1;
    p.Probe.Protocol[0] = 6;
    strcpy(p.Probe.Target[0].Domain, "probe.example");
    p.Probe.DstPort = 443;
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_SET_PROBE, p), 0);
    ASSERT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_GET_PROBE, c), 0);
    QN_CONF_ACS back;
    memcpy(&back, QN_ImcReplyPayload(imc.Msg), sizeof(back));
    // The reply fills in just the probe part of the record; the name stays empty.
    EXPECT_EQ(back.Name[0], 0);
    EXPECT_EQ(memcmp(&back.Probe, &p.Probe, sizeof(p.Probe)), 0);

    QN_CONF_ACS e = Conf("aces7");
    e.Entry.Type = QN_CONF_ACS_ENTRY_TYPE_DOMAIN;
    strcpy(e.Entry.DomainEntry.Domain, "imc.example");
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_ADD_ENTRY, e), 0);
    uint32_t id = 0;
    ASSERT_EQ(QN_AcsNameIdGet("aces7", 5, &id), 0);
    EXPECT_EQ(Search(id, "x.imc.example"), 0);
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_DEL_ENTRY, e), 0);

    Batch b("aces7");
    b.Domain("b1.example").Ip("10.7.0.0", 16);
    const QN_CONF_ACS *rec = b.Done();
    // The size is read after Done, so it includes any padding the record received.
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_ADD_ENTRY_BATCH, rec, b.B.size()), 0);
    EXPECT_EQ(QN_AcsNameGetIpEntryNum(id), 1U);
    Batch past("aces7");
    past.Domain("b2.example");
    // Lenth claims 2000 bytes more than were sent, and the handler must measure it against the
    // size received.
    rec = past.Done(2000);
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_ADD_ENTRY_BATCH, rec, past.B.size()), -EINVAL);

    c.DomainSize = 5000;
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_RESET_HASH_BIT, c), -EINVAL) << "not flushed";
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_FLUSH_AND_RESET_HASH_BIT, c), 0);
    EXPECT_EQ(QN_AcsNameExportTable()->Slot[id].HashBit, 13);
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_FLUSH, c), 0);
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_LAST, c), -EINVAL);
    EXPECT_EQ(imc.Run(200, c), -EINVAL);
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_DESTROY, c), 0);
    EXPECT_EQ(SetId("aces7"), -1);
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_GET_PROBE, c), -ENOENT);
    // A failed request carries no payload, so a caller has to look at the return code before
    // reading a record.
    EXPECT_EQ(QN_ImcReplyHdr(imc.Msg)->PayloadBytes, 0U);
    QN_CONF_ACS unnamed = Conf("");
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_CREATE, unnamed), -EINVAL);
    QN_CONF_ACS full;
    // No byte of the 64-character name is zero, so the handler must refuse it rather than read on
    // into the next field.
    memset(&full, 'n', sizeof(full));
    EXPECT_EQ(imc.Run(QN_CONF_ACS_OP_TYPE_TEST_EXISTED, full), -EINVAL) << "a name of 64 characters without an end";
}

// ---- Dispatch module 5 ----

struct Dispatch {
    QN_DISPATCH_DESC *D = nullptr;
    ~Dispatch() { QN_DispatchFreeDesc(D); }
    // Sends the text with its NUL as one request. The previous reply is freed first, so pointers
    // into it end here, and D then takes whatever descriptor the handler returns.
    void Run(uint16_t Type, const std::string &Text)
    {
        QN_DispatchFreeDesc(D);
        D = QN_DispatchAllocDesc(0);
        QN_DispatchInitHdr(D, QN_DISPATCH_MOD_ACS, Type);
        EXPECT_EQ(QN_DispatchPut(D, Text.c_str(), static_cast<uint32_t>(Text.size() + 1)), 0);
        D = _QN_AcsnameConfigFunc(D);
    }
    int Code(uint16_t Type, const std::string &Text)
    {
        Run(Type, Text);
        return QN_DispatchGetRetCode(D);
    }
    std::string Out(uint16_t Type, const std::string &Text)
    {
        Run(Type, Text);
        const char *p = QN_DispatchPayload(D);
        // Bounded by the length in the header, so a reply without a NUL is not read past its end.
        return std::string(p, strnlen(p, QN_DispatchHeader(D)->Length - QN_DISPATCH_HDR_LEN));
    }
};

TEST_F(AcsName, DispatchCreateTexts)
{
    Dispatch d;
    // The text is a name, then optional domain and address counts. Missing or unreadable counts
    // act as 0 and give the default of 10 bits, whereas 100 needs 7 bits and is raised to 8.
    // Blanks and line ends around the name are dropped.
    struct Case {
        const char *Text;
        int Want;
        uint8_t HashBit;
    } cases[] = {
        {"aces7", 0, 10},      {"aces7 100 50", 0, 8}, {"aces7 ", 0, 10},   {"\r\n aces7\n", 0, 10},
        {"aces7 x 50", 0, 10}, {"", -EINVAL, 0},       {"   ", -EINVAL, 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(d.Code(QN_DISPATCH_TYPE_ACSNAME_CREATE_ACSNAME, c.Text), c.Want) << c.Text;
        if (c.Want != 0)
            continue;
        uint32_t id = 0;
        ASSERT_EQ(QN_AcsNameIdGet("aces7", 5, &id), 0) << c.Text;
        EXPECT_EQ(QN_AcsNameExportTable()->Slot[id].HashBit, c.HashBit) << c.Text;
        // The text interface answers -EFAULT for a name already held, where QN_AcsNameCreate
        // itself returns -EINVAL.
        EXPECT_EQ(d.Code(QN_DISPATCH_TYPE_ACSNAME_CREATE_ACSNAME, c.Text), -EFAULT) << "twice: " << c.Text;
        // Removes the name so that the next case can create it again.
        EXPECT_EQ(d.Code(QN_DISPATCH_TYPE_ACSNAME_DESTROY_ACSNAME, "aces7"), 0) << c.Text;
    }
    EXPECT_EQ(d.Code(QN_DISPATCH_TYPE_ACSNAME_DESTROY_ACSNAME, "aces7"), -EFAULT);
    EXPECT_EQ(d.Code(QN_DISPATCH_TYPE_ACSNAME_FLUSH_ACSNAME, "aces7"), -EFAULT);
    // The two ends of the type range are no operations themselves and are refused.
    EXPECT_EQ(d.Code(QN_DISPATCH_TYPE_ACSNAME_UNSPEC, "aces7"), -EINVAL);
    EXPECT_EQ(d.Code(QN_DISPATCH_TYPE_ACSNAME_MAX, "aces7"), -EINVAL);
}

TEST_F(AcsName, DispatchEntriesAndDumps)
{
    Dispatch d;
    // With no names in the table the dump is just its heading row.
    EXPECT_EQ(d.Out(QN_DISPATCH_TYPE_ACSNAME_GET_ACSNAME, ""), "ID\t AccessName\t IpsetID\n");
    ASSERT_EQ(d.Code(QN_DISPATCH_TYPE_ACSNAME_CREATE_ACSNAME, "aces7 100 50"), 0);
    // Here 1 means that the name exists, unlike the IMC operation, which answers 0.
    EXPECT_EQ(d.Code(QN_DISPATCH_TYPE_ACSNAME_EXISTED_ACSNAME, "aces7"), 1);
    EXPECT_EQ(d.Code(QN_DISPATCH_TYPE_ACSNAME_EXISTED_ACSNAME, "aces8"), -ENOENT);
    EXPECT_EQ(d.Code(QN_DISPATCH_TYPE_ACSNAME_EXISTED_ACSNAME, ""), -EINVAL);
    struct Case {
        uint16_t Type;
        const char *Text;
        int Want;
    } cases[] = {
        {QN_DISPATCH_TYPE_ACSNAME_ADD_ACSENTRY, "aces7 '10.1.0.0/16'", 0},
        {QN_DISPATCH_TYPE_ACSNAME_ADD_ACSENTRY, "aces7 sub.example.com", 0},
        {QN_DISPATCH_TYPE_ACSNAME_ADD_ACSENTRY, "aces7", -EINVAL},
        {QN_DISPATCH_TYPE_ACSNAME_ADD_ACSENTRY, "aces8 a.example", -ENOENT},
        {QN_DISPATCH_TYPE_ACSNAME_DEL_ACSENTRY, "aces7 other.example", -EINVAL},
        {QN_DISPATCH_TYPE_ACSNAME_DEL_ACSENTRY, "aces7 '10.9.0.0/16'", -EFAULT},
    };
    for (auto &c : cases)
        EXPECT_EQ(d.Code(c.Type, c.Text), c.Want) << c.Text;

    // Looked up at run time, because the set engine chooses the id and the dumps print it.
    std::string setId = std::to_string(SetId("aces7"));
    EXPECT_EQ(d.Out(QN_DISPATCH_TYPE_ACSNAME_GET_ACSNAME, ""), "ID\t AccessName\t IpsetID\n1\taces7\t" + setId + "\n");
    std::string edge = " " + std::string(52, '-') + " \n";
    // The title is centred in 52 columns: 21 + 11 + 20 here, and 23 + 7 + 22 for the IP list.
    std::string domains = edge + "|" + std::string(21, ' ') + "Domain List" + std::string(20, ' ') + "|\n" + edge;
    std::string ips = edge + "|" + std::string(23, ' ') + "IP List" + std::string(22, ' ') + "|\n" + edge;
    EXPECT_EQ(d.Out(QN_DISPATCH_TYPE_ACSNAME_GET_ACSENTRY, "aces7"),
              "aces7 [acsnameid=1, ipsetid=" + setId +
                  "]\n\nHash Bit: 8\nDomain Number: 1\nIP Number: 1\nProbe Number: 0\n\n" + domains +
                  "sub.example.com domainsetid=0 orchappid=0\n\n" + ips + "10.1.0.0/16 orchipsetid=0 orchappid=0\n");
    EXPECT_EQ(d.Out(QN_DISPATCH_TYPE_ACSNAME_GET_ACSENTRY, "aces8"), "The access name is not existed.\n");

    // After the flush the name, its id and its hash size remain. The dump still prints the domain
    // heading but leaves out the IP section.
    ASSERT_EQ(d.Code(QN_DISPATCH_TYPE_ACSNAME_FLUSH_ACSNAME, "aces7"), 0);
    EXPECT_EQ(d.Out(QN_DISPATCH_TYPE_ACSNAME_GET_ACSENTRY, "aces7"),
              "aces7 [acsnameid=1, ipsetid=" + setId +
                  "]\n\nHash Bit: 8\nDomain Number: 0\nIP Number: 0\nProbe Number: 0\n\n" + domains);
}

TEST_F(AcsName, ProbeDumpPrintsTheOneTargetItHolds)
{
    uint32_t id = Make("aces7");
    QN_CONF_ACS p = Conf("aces7");
    p.Probe.IpType = 0;
    // Both counts say 200 while the record holds one protocol and one target, so the printer must
    // limit itself to what the arrays hold.
    p.Probe.ProtocolNum = 200;
    p.Probe.TargetNum = 200;
    p.Probe.Protocol[0] = 17;
    p.Probe.Target[0].Type = QN_CONF_ACS_PROBE_TARGET_TYPE_IP;
    p.Probe.Target[0].Ip = V4("198.51.100.1");
    p.Probe.DstPort = 53;
    ASSERT_EQ(QN_AcsNameUpdateProbe(&p), 0);
    char buf[QN_ACSNAME_DUMP_BUF_SIZE];
    uint32_t n = QN_AcsNameProbeTargetPrintf(buf, sizeof(buf), id);
    std::string edge = " " + std::string(52, '-') + " \n";
    EXPECT_EQ(std::string(buf, n), edge + "|" + std::string(21, ' ') + "Probe Target" + std::string(19, ' ') + "|\n" +
                                       edge + "IpType:Ipv4\nProtocol:17\nTarget:198.51.100.1\nDstPort:53\n\n");
    // When the buffer is too small the result equals its size, 40, and not the length the whole
    // text would have needed.
    EXPECT_EQ(QN_AcsNameProbeTargetPrintf(buf, 40, id), 40U) << "a piece that does not fit";
    EXPECT_EQ(QN_AcsNameProbeTargetPrintf(buf, sizeof(buf), 0), 0U);
    QN_CONF_ACS_PROBE out;
    EXPECT_EQ(QN_AcsNameProbeDump(&out, id), 0);
    // The dump hands the counts out as they were set, so whoever reads the record has to bound
    // them as the printer does.
    EXPECT_EQ(out.TargetNum, 200);
}

TEST_F(AcsName, FailedStartUndoesItself)
{
    // Undoes the start made by SetUp, so that the failing start below begins from nothing.
    QN_AcsNameExit();
    // Occupies the log module id that the start wants to register, which makes QN_AcsNameInit fail
    // partway.
    ASSERT_EQ(QN_LogModuleRegister(QN_LOG_MOD_ACS, "taken", QN_LOG_LEVEL_WARN, 5, 30), 0);
    EXPECT_EQ(QN_AcsNameInit(), -EEXIST);
    QN_LogModuleUnregister(QN_LOG_MOD_ACS);
    // Succeeds only if the failed start released everything it had taken. It also leaves the table
    // running, as TearDown expects.
    EXPECT_EQ(QN_AcsNameInit(), 0) << "nothing was left behind";
}

} // namespace
