// The connection hash tables (buckets of known keys, overflow blocks that come and go, pair
// lookups in either order, release) and a connection's path, MTU and SLA alarms.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "qnconn/base/dp_notify.h"
#include "qnconn/flow/qn_flow_hooks.h"
#include "qnconn/conn/qn_conn.h"
#include "tests/qnconn/ltt_set_holder.h"
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/conn/qn_conn_table.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tests/tessel/log_capture.h"

namespace {

struct Addr16 {
    uint8_t B[16];
};

Addr16 V4(const char *Text)
{
    Addr16 a{};
    EXPECT_EQ(inet_pton(AF_INET, Text, a.B), 1);
    return a;
}

Addr16 V6(const char *Text)
{
    Addr16 a{};
    EXPECT_EQ(inet_pton(AF_INET6, Text, a.B), 1);
    return a;
}

uint32_t Word(const Addr16 &A)
{
    uint32_t w;
    memcpy(&w, A.B, 4);
    return w;
}

std::unique_ptr<QN_CONN> MakeConn(uint32_t Id)
{
    std::unique_ptr<QN_CONN> c(new QN_CONN);
    c->Id = Id;
    return c;
}

class ConnHashTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_ConnHashTblInit(), 0);
    }
    void TearDown() override
    {
        QN_ConnHashTblRelease();
        QN_RcuUnregisterThread();
    }

    static QN_CONN *ById(uint32_t Id)
    {
        QN_RcuReadGuard g;
        return QN_ConnLookupById_RCU(Id);
    }
    static QN_CONN *ByPair(bool IPv6, const Addr16 &A, const Addr16 &B)
    {
        QN_RcuReadGuard g;
        return QN_ConnLookupByLttIp_RCU(IPv6, A.B, B.B);
    }
    static void Counts(uint32_t Bucket, uint16_t ExpUsed, uint16_t ExpFree)
    {
        uint16_t used = 0, free = 0;
        ASSERT_TRUE(QN_ConnHashBucketCounts(QN_CONN_HTBL_ID, Bucket, &used, &free));
        EXPECT_EQ(used, ExpUsed);
        EXPECT_EQ(free, ExpFree);
    }
};

TEST_F(ConnHashTable, BucketsOfKnownKeysAndPairsInEitherOrder)
{
    EXPECT_EQ(QN_ConnIdHashBucket(QN_CONN_ID(1, 0, 42)), 7872U);
    const struct {
        const char *A;
        const char *B;
    } v4[] = {
        {"10.0.0.1", "10.0.0.2"}, {"192.168.1.1", "8.8.8.8"}, {"1.2.3.4", "1.2.3.4"}, {"0.0.0.0", "255.255.255.255"}};
    for (const auto &c : v4) {
        SCOPED_TRACE(std::string(c.A) + " " + c.B);
        uint32_t b = QN_ConnIp4HashBucket(Word(V4(c.A)), Word(V4(c.B)));
        EXPECT_EQ(b, QN_ConnIp4HashBucket(Word(V4(c.B)), Word(V4(c.A))));
        EXPECT_LT(b, QN_CONN_IP4_HTBL_BUCKETS);
    }
    const struct {
        const char *A;
        const char *B;
    } v6[] = {{"2001:db8::1", "2001:db8::2"}, {"fe80::1", "2001:db8:ffff::9"}, {"::1", "ff02::1"}};
    for (const auto &c : v6) {
        SCOPED_TRACE(std::string(c.A) + " " + c.B);
        Addr16 a = V6(c.A), b = V6(c.B);
        uint32_t k = QN_ConnIp6HashBucket(a.B, b.B);
        EXPECT_EQ(k, QN_ConnIp6HashBucket(b.B, a.B));
        EXPECT_LT(k, QN_CONN_IP6_HTBL_BUCKETS);
    }
}

TEST_F(ConnHashTable, EleventhConnectionTakesABlockThatStaysUntilABlockWorthIsFree)
{
    // Eleven ids of one bucket.
    const uint32_t bucket = QN_ConnIdHashBucket(QN_CONN_ID(1, 0, 42));
    std::vector<std::unique_ptr<QN_CONN>> conns;
    for (uint32_t label = 1; conns.size() < 11 && label < 0x1FFFFF; label++) {
        uint32_t id = QN_CONN_ID(1, 0, label);
        if (QN_ConnIdHashBucket(id) == bucket)
            conns.push_back(MakeConn(id));
    }
    ASSERT_EQ(conns.size(), 11U);
    for (auto &c : conns)
        QN_ConnAddToIdHtbl_RCU(c.get());
    Counts(bucket, 11, 59);
    for (auto &c : conns)
        EXPECT_EQ(ById(c->Id), c.get());

    // The block's only entry goes: the block stays, the bucket has 60 free entries.
    QN_ConnUnhashFromIdHtbl_RCU(conns[10].get());
    Counts(bucket, 10, 60);
    EXPECT_EQ(ById(conns[10]->Id), nullptr);
    // It comes back into the same block.
    QN_ConnAddToIdHtbl_RCU(conns[10].get());
    Counts(bucket, 11, 59);

    // The inline entries go first, then the block's one: now the block is released.
    for (int i = 0; i < 10; i++)
        QN_ConnUnhashFromIdHtbl_RCU(conns[i].get());
    Counts(bucket, 1, 69);
    EXPECT_EQ(ById(conns[10]->Id), conns[10].get());
    QN_ConnUnhashFromIdHtbl_RCU(conns[10].get());
    Counts(bucket, 0, 10);
    for (auto &c : conns)
        EXPECT_EQ(ById(c->Id), nullptr);

    // Removing what is not there, and no connection, change nothing.
    QN_ConnUnhashFromIdHtbl_RCU(conns[3].get());
    QN_ConnUnhashFromIdHtbl_RCU(nullptr);
    Counts(bucket, 0, 10);
    EXPECT_EQ(ById(0), nullptr);
}

// Connections the tick's per-second work met, in order.
std::vector<uint32_t> s_Visited;

void RecordVisit(QN_CONN *Conn)
{
    s_Visited.push_back(Conn->Id);
}

// The 100 ms tick walks a tenth of the id table per run (820 buckets, the tenth run up to the
// last bucket), so each connection gets its per-second work once in ten runs, the inline entries
// of a bucket before its overflow block; the run after the tenth starts the next second.
TEST_F(ConnHashTable, TheTickWalksATenthOfTheIdTableSoEachConnectionOnceASecond)
{
    std::vector<std::unique_ptr<QN_CONN>> conns;
    // Fifteen ids of the bucket of {1:42} (7872, the last slice): ten inline, five in a block.
    const uint32_t crowded = QN_ConnIdHashBucket(QN_CONN_ID(1, 0, 42));
    ASSERT_EQ(crowded, 7872U);
    std::vector<uint32_t> crowdedIds;
    for (uint32_t label = 1; crowdedIds.size() < 15 && label < 0x1FFFFF; label++) {
        const uint32_t id = QN_CONN_ID(1, 0, label);
        if (QN_ConnIdHashBucket(id) == crowded)
            crowdedIds.push_back(id);
    }
    ASSERT_EQ(crowdedIds.size(), 15U);
    // And one id in the first and the last bucket of every slice, where one exists among the
    // first labels.
    std::vector<uint32_t> edgeIds;
    for (uint32_t slice = 0; slice < 10; slice++) {
        const uint32_t first = slice * 820, last = slice == 9 ? 8191 : first + 819;
        bool haveFirst = false, haveLast = false;
        for (uint32_t label = 1; (!haveFirst || !haveLast) && label < 0x1FFFFF; label++) {
            const uint32_t id = QN_CONN_ID(2, 1, label);
            const uint32_t b = QN_ConnIdHashBucket(id);
            if ((b == first && !haveFirst) || (b == last && !haveLast)) {
                edgeIds.push_back(id);
                haveFirst = haveFirst || b == first;
                haveLast = haveLast || b == last;
            }
        }
        ASSERT_TRUE(haveFirst && haveLast) << slice;
    }
    for (uint32_t id : crowdedIds)
        conns.push_back(MakeConn(id));
    for (uint32_t id : edgeIds)
        conns.push_back(MakeConn(id));
    for (auto &c : conns)
        QN_ConnAddToIdHtbl_RCU(c.get());
    Counts(crowded, 15, 55);

    QN_ConnPerSecondFnSet(RecordVisit);
    QN_ConnPer100MsTickReset();
    const uint8_t second = g_ConnSecondTicks.load();
    std::map<uint32_t, int> runOf; // id -> the run that met it
    for (int run = 0; run < 10; run++) {
        SCOPED_TRACE(run);
        s_Visited.clear();
        _QN_ConnPer100MsTimerFn(nullptr);
        EXPECT_EQ(g_ConnSecondTicks.load(), second) << "no second starts within the first ten runs";
        const uint32_t first = static_cast<uint32_t>(run) * 820, last = run == 9 ? 8191 : first + 819;
        for (uint32_t id : s_Visited) {
            const uint32_t b = QN_ConnIdHashBucket(id);
            EXPECT_TRUE(b >= first && b <= last) << "bucket " << b;
            EXPECT_EQ(runOf.count(id), 0U) << "met twice: " << id;
            runOf[id] = run;
        }
        if (run == 9) {
            std::vector<uint32_t> inBucket;
            for (uint32_t id : s_Visited)
                if (QN_ConnIdHashBucket(id) == crowded)
                    inBucket.push_back(id);
            EXPECT_EQ(inBucket, crowdedIds) << "inline entries first, then the block, each in its order";
        }
    }
    EXPECT_EQ(runOf.size(), conns.size()) << "every connection once in ten runs";

    // The eleventh run starts a second and walks the first slice again.
    s_Visited.clear();
    _QN_ConnPer100MsTimerFn(nullptr);
    EXPECT_EQ(g_ConnSecondTicks.load(), static_cast<uint8_t>(second + 1));
    std::set<uint32_t> again(s_Visited.begin(), s_Visited.end());
    std::set<uint32_t> firstSlice;
    for (const auto &r : runOf)
        if (r.second == 0)
            firstSlice.insert(r.first);
    EXPECT_EQ(again, firstSlice);
    EXPECT_FALSE(again.empty());

    QN_ConnPerSecondFnSet(nullptr);
    for (auto &c : conns)
        QN_ConnUnhashFromIdHtbl_RCU(c.get());
}

// With no connection, link or switching entry the tick runs a whole second at a time (the
// datapath then wakes once a second for it, not ten times); the first connection is met by the
// next run, and the tick goes back to tenths without meeting it twice in one second.
TEST_F(ConnHashTable, WithNothingToWalkTheTickRunsWholeSeconds)
{
    QN_ConnPerSecondFnSet(RecordVisit);
    QN_ConnPer100MsTickReset();
    for (int run = 0; run < 10; run++)
        _QN_ConnPer100MsTimerFn(nullptr);
    const uint8_t second = g_ConnSecondTicks.load();
    _QN_ConnPer100MsTimerFn(nullptr); // starts a second, finds nothing: whole seconds from here
    _QN_ConnPer100MsTimerFn(nullptr);
    _QN_ConnPer100MsTimerFn(nullptr);
    EXPECT_EQ(g_ConnSecondTicks.load(), static_cast<uint8_t>(second + 3)) << "each run a second";

    // {1:42} sits in the last tenth of the table: a whole run meets it at once.
    auto conn = MakeConn(QN_CONN_ID(1, 0, 42));
    QN_ConnAddToIdHtbl_RCU(conn.get());
    s_Visited.clear();
    _QN_ConnPer100MsTimerFn(nullptr);
    EXPECT_EQ(g_ConnSecondTicks.load(), static_cast<uint8_t>(second + 4));
    EXPECT_EQ(s_Visited, std::vector<uint32_t>{conn->Id});
    // Back to tenths: the rest of that second meets nothing more and starts no second.
    s_Visited.clear();
    for (int run = 0; run < 9; run++)
        _QN_ConnPer100MsTimerFn(nullptr);
    EXPECT_EQ(g_ConnSecondTicks.load(), static_cast<uint8_t>(second + 4));
    EXPECT_TRUE(s_Visited.empty());
    // Then once a second in its tenth, as before.
    for (int run = 0; run < 20; run++)
        _QN_ConnPer100MsTimerFn(nullptr);
    EXPECT_EQ(g_ConnSecondTicks.load(), static_cast<uint8_t>(second + 6));
    EXPECT_EQ(s_Visited.size(), 2U);

    QN_ConnPerSecondFnSet(nullptr);
    QN_ConnUnhashFromIdHtbl_RCU(conn.get());
    QN_ConnPer100MsTickReset();
}

TEST_F(ConnHashTable, EngineTunnelPairsAreFoundAndRemovedInEitherOrder)
{
    const struct {
        bool IPv6;
        const char *Local;
        const char *Peer;
    } cases[] = {
        {false, "10.212.0.1", "10.212.0.2"},
        {false, "192.0.2.7", "198.51.100.9"},
        {true, "2001:db8::1", "2001:db8::2"},
        {true, "fd00:1::5", "2001:db8:77::1"},
    };
    uint32_t label = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.Local) + " " + c.Peer);
        Addr16 l = c.IPv6 ? V6(c.Local) : V4(c.Local);
        Addr16 p = c.IPv6 ? V6(c.Peer) : V4(c.Peer);
        std::unique_ptr<QN_CONN> conn = MakeConn(QN_CONN_ID(1, 0, label++));
        LttSetHolder ltt;
        if (c.IPv6) {
            ltt->Flags = QN_ENG_LTT_CFG_FLAG_IPV6;
            memcpy(ltt->LocalIp6, l.B, 16);
            memcpy(ltt->PeerIp6, p.B, 16);
        } else {
            ltt->LocalIp4 = Word(l);
            ltt->PeerIp4 = Word(p);
        }
        // Without engine tunnels there is nothing to enter.
        EXPECT_EQ(QN_ConnAddToIpTupleHashTbl_RCU(conn.get()), 0);
        EXPECT_EQ(ByPair(c.IPv6, l, p), nullptr);
        conn->LttSet = ltt;
        EXPECT_EQ(QN_ConnAddToIpTupleHashTbl_RCU(conn.get()), 0);
        EXPECT_EQ(ByPair(c.IPv6, l, p), conn.get());
        EXPECT_EQ(ByPair(c.IPv6, p, l), conn.get());
        EXPECT_EQ(ByPair(!c.IPv6, l, p), nullptr);
        QN_ConnUnhashFromIpHashTbl_RCU(c.IPv6, p.B, l.B, conn.get());
        EXPECT_EQ(ByPair(c.IPv6, l, p), nullptr);
        conn->LttSet = nullptr;
    }
}

// Connections on one engine-tunnel address pair, among other pairs of its bucket: while several
// live the pair answers the one entered first, a removal takes only the connection it names
// (whichever order of the addresses it is given), and a connection entered into a free entry
// ahead of the others still comes after them.
TEST_F(ConnHashTable, ConnectionsOnOnePairLeaveOneByOneInTheOrderTheyCame)
{
    const struct {
        const char *What;
        bool IPv6;
        unsigned Others; // other pairs of the bucket entered first
    } cases[] = {
        {"IPv4, all inline", false, 0},
        {"IPv4, the pair's entries straddle the inline ones and a block", false, 9},
        {"IPv6, all inline", true, 0},
        {"IPv6, the pair's entries straddle the inline ones and a block", true, 8},
    };
    uint32_t label = 500;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        const Addr16 l = c.IPv6 ? V6("2001:db8:5::1") : V4("10.213.0.1");
        const Addr16 p = c.IPv6 ? V6("2001:db8:5::2") : V4("10.213.0.2");
        auto bucketOf = [&](const Addr16 &A, const Addr16 &B) {
            return c.IPv6 ? QN_ConnIp6HashBucket(A.B, B.B) : QN_ConnIp4HashBucket(Word(A), Word(B));
        };
        const uint32_t bucket = bucketOf(l, p);
        struct Held {
            std::unique_ptr<QN_CONN> Conn;
            LttSetHolder Ltt;
            Addr16 Peer;
        };
        std::vector<std::unique_ptr<Held>> held;
        auto make = [&](const Addr16 &Peer) {
            held.emplace_back(new Held);
            Held &h = *held.back();
            h.Conn = MakeConn(QN_CONN_ID(1, 0, label++));
            h.Peer = Peer;
            if (c.IPv6) {
                h.Ltt->Flags = QN_ENG_LTT_CFG_FLAG_IPV6;
                memcpy(h.Ltt->LocalIp6, l.B, 16);
                memcpy(h.Ltt->PeerIp6, Peer.B, 16);
            } else {
                h.Ltt->LocalIp4 = Word(l);
                h.Ltt->PeerIp4 = Word(Peer);
            }
            h.Conn->LttSet = h.Ltt;
            EXPECT_EQ(QN_ConnAddToIpTupleHashTbl_RCU(h.Conn.get()), 0);
            return h.Conn.get();
        };
        auto remove = [&](QN_CONN *Conn, bool Swapped) {
            for (auto &h : held)
                if (h->Conn.get() == Conn)
                    QN_ConnUnhashFromIpHashTbl_RCU(c.IPv6, Swapped ? h->Peer.B : l.B, Swapped ? l.B : h->Peer.B, Conn);
        };
        // Other pairs of the same bucket, so the pair's own entries land where the case says.
        std::vector<QN_CONN *> others;
        for (uint32_t n = 1; others.size() < c.Others && n < 0x1000000; n++) {
            Addr16 peer = p;
            if (c.IPv6) {
                memcpy(peer.B + 12, &n, 4);
            } else {
                const uint32_t w = htonl(0x0B000000U + n);
                memcpy(peer.B, &w, 4);
            }
            if (bucketOf(l, peer) == bucket)
                others.push_back(make(peer));
        }
        ASSERT_EQ(others.size(), c.Others);

        QN_CONN *a = make(p);
        QN_CONN *b = make(p);
        QN_CONN *x = make(p);
        EXPECT_EQ(ByPair(c.IPv6, l, p), a) << "the first entered answers";
        // A connection that is not entered takes nothing with it.
        std::unique_ptr<QN_CONN> stranger = MakeConn(QN_CONN_ID(1, 0, label++));
        stranger->LttSet = held.back()->Ltt;
        QN_ConnUnhashFromIpHashTbl_RCU(c.IPv6, l.B, p.B, stranger.get());
        EXPECT_EQ(ByPair(c.IPv6, l, p), a);

        // Free entries ahead of the pair's: one of another pair, and then the first one's.
        if (!others.empty())
            remove(others.front(), false);
        remove(a, true);
        EXPECT_EQ(ByPair(c.IPv6, p, l), b);
        QN_CONN *d = make(p);
        EXPECT_EQ(ByPair(c.IPv6, l, p), b) << "the newest comes last wherever its entry is";
        remove(x, false);
        EXPECT_EQ(ByPair(c.IPv6, l, p), b);
        remove(b, true);
        EXPECT_EQ(ByPair(c.IPv6, l, p), d);
        remove(d, false);
        EXPECT_EQ(ByPair(c.IPv6, l, p), nullptr);
        for (size_t i = 1; i < others.size(); i++) {
            EXPECT_EQ(ByPair(c.IPv6, l, held[i]->Peer), others[i]) << i;
            remove(others[i], false);
        }
        uint16_t used = 0, free = 0;
        ASSERT_TRUE(QN_ConnHashBucketCounts(c.IPv6 ? QN_CONN_HTBL_IP6 : QN_CONN_HTBL_IP4, bucket, &used, &free));
        EXPECT_EQ(used, 0);
        for (auto &h : held)
            h->Conn->LttSet = nullptr;
    }
}

// An id names one connection: a second one is refused with its error and stays out, and the
// removal of the one refused leaves the first in place.
TEST_F(ConnHashTable, ASecondConnectionOnAnIdIsRefused)
{
    qntest::LogCapture log{QN_LOG_MOD_QNCONN};
    const uint32_t id = QN_CONN_ID(1, 0, 42);
    std::unique_ptr<QN_CONN> first = MakeConn(id), second = MakeConn(id);
    EXPECT_EQ(QN_ConnAddToIdHtbl_RCU(first.get()), 0);
    EXPECT_EQ(QN_ConnAddToIdHtbl_RCU(second.get()), QN_ERR_QNCONN_EXISTED);
    EXPECT_EQ(QN_ConnAddToIdHtbl_RCU(first.get()), QN_ERR_QNCONN_EXISTED) << "nor the same one twice";
    EXPECT_EQ(log.Count("ConnId {1:42:0} already in Id Hash tbl, second Conn"), 2);
    Counts(QN_ConnIdHashBucket(id), 1, 9);
    EXPECT_EQ(ById(id), first.get());
    QN_ConnUnhashFromIdHtbl_RCU(second.get());
    EXPECT_EQ(ById(id), first.get());
    QN_ConnUnhashFromIdHtbl_RCU(first.get());
    EXPECT_EQ(ById(id), nullptr);
    EXPECT_EQ(QN_ConnAddToIdHtbl_RCU(second.get()), 0);
    EXPECT_EQ(ById(id), second.get());
    QN_ConnUnhashFromIdHtbl_RCU(second.get());
}

// The peer's parameters set the family of a connection's engine-tunnel set, never its
// addresses: the connection leaves the table it was entered in whichever family the set has
// when it goes.
TEST_F(ConnHashTable, AConnectionLeavesItsPairWhateverFamilyItsSetHasNow)
{
    const Addr16 l4 = V4("10.214.0.1"), p4 = V4("10.214.0.2");
    const Addr16 l6 = V6("2001:db8:6::1"), p6 = V6("2001:db8:6::2");
    for (bool enteredV6 : {false, true}) {
        SCOPED_TRACE(enteredV6 ? "entered as IPv6" : "entered as IPv4");
        std::unique_ptr<QN_CONN> conn = MakeConn(QN_CONN_ID(1, 0, 77));
        LttSetHolder ltt;
        ltt->Flags = enteredV6 ? QN_ENG_LTT_CFG_FLAG_IPV6 : 0;
        ltt->LocalIp4 = Word(l4);
        ltt->PeerIp4 = Word(p4);
        memcpy(ltt->LocalIp6, l6.B, 16);
        memcpy(ltt->PeerIp6, p6.B, 16);
        conn->LttSet = ltt;
        ASSERT_EQ(QN_ConnAddToIpTupleHashTbl_RCU(conn.get()), 0);
        ltt->Flags = enteredV6 ? 0 : QN_ENG_LTT_CFG_FLAG_IPV6;
        QN_ConnUnhashLttFromIpHashTbl_RCU(conn.get());
        EXPECT_EQ(ByPair(false, l4, p4), nullptr);
        EXPECT_EQ(ByPair(true, l6, p6), nullptr);
        conn->LttSet = nullptr;
    }
}

// Readers of a pair while writers enter and remove other connections of it and other pairs of its
// bucket (so entries move forward ahead of the new ones): a reader always finds a connection of
// the pair while its oldest stays, never another pair's; once the writers stop, the oldest.
TEST_F(ConnHashTable, ReadersOfASharedPairAlwaysFindOneOfItsConnections)
{
    const Addr16 l = V4("10.215.0.1"), p = V4("10.215.0.2");
    const uint32_t bucket = QN_ConnIp4HashBucket(Word(l), Word(p));
    struct Held {
        std::unique_ptr<QN_CONN> Conn;
        LttSetHolder Ltt;
        Addr16 Peer;
    };
    std::vector<std::unique_ptr<Held>> others, shared;
    auto make = [&](std::vector<std::unique_ptr<Held>> &Into, const Addr16 &Peer, uint32_t Label) {
        Into.emplace_back(new Held);
        Held &h = *Into.back();
        h.Conn = MakeConn(QN_CONN_ID(2, 0, Label));
        h.Peer = Peer;
        h.Ltt->LocalIp4 = Word(l);
        h.Ltt->PeerIp4 = Word(Peer);
        h.Conn->LttSet = h.Ltt;
    };
    for (uint32_t n = 1; others.size() < 14 && n < 0x1000000; n++) {
        const Addr16 peer = V4(("11.1." + std::to_string(n >> 8 & 0xFF) + "." + std::to_string(n & 0xFF)).c_str());
        if (QN_ConnIp4HashBucket(Word(l), Word(peer)) == bucket)
            make(others, peer, 1000 + n);
    }
    ASSERT_EQ(others.size(), 14U);
    for (uint32_t i = 0; i < 6; i++)
        make(shared, p, 100 + i);
    std::set<const QN_CONN *> ofPair;
    for (auto &h : shared)
        ofPair.insert(h->Conn.get());
    // Other pairs first, then the oldest of the pair behind them.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(QN_ConnAddToIpTupleHashTbl_RCU(others[i]->Conn.get()), 0);
    ASSERT_EQ(QN_ConnAddToIpTupleHashTbl_RCU(shared[0]->Conn.get()), 0);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bad{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; r++)
        readers.emplace_back([&] {
            QN_RcuRegisterThread();
            while (!stop.load()) {
                QN_RcuReadGuard g;
                const QN_CONN *c = QN_ConnLookupByLttIp_RCU(false, p.B, l.B);
                if (ofPair.count(c) == 0)
                    bad.fetch_add(1);
                reads.fetch_add(1);
            }
            QN_RcuUnregisterThread();
        });
    auto unhash = [&](Held &H) { QN_ConnUnhashFromIpHashTbl_RCU(false, l.B, H.Peer.B, H.Conn.get()); };
    while (reads.load() == 0)
        std::this_thread::yield();
    for (int round = 0; round < 300 || reads.load() < 20000; round++) {
        // Holes ahead of the pair's entries, filled by its newer connections, a block that comes
        // and goes behind them.
        const int o = round % 4;
        unhash(*others[o]);
        for (int i = 1; i < 6; i++)
            (void)QN_ConnAddToIpTupleHashTbl_RCU(shared[i]->Conn.get());
        for (int i = 4; i < 14; i++)
            (void)QN_ConnAddToIpTupleHashTbl_RCU(others[i]->Conn.get());
        (void)QN_ConnAddToIpTupleHashTbl_RCU(others[o]->Conn.get());
        for (int i = 5; i >= 1; i -= 2)
            unhash(*shared[i]);
        for (int i = 13; i >= 4; i--)
            unhash(*others[i]);
        for (int i = 4; i >= 2; i -= 2)
            unhash(*shared[i]);
    }
    stop.store(true);
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0U);
    EXPECT_EQ(ByPair(false, l, p), shared[0]->Conn.get());
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(ByPair(false, l, others[i]->Peer), others[i]->Conn.get()) << i;
        unhash(*others[i]);
    }
    unhash(*shared[0]);
    uint16_t used = 0, free = 0;
    ASSERT_TRUE(QN_ConnHashBucketCounts(QN_CONN_HTBL_IP4, bucket, &used, &free));
    EXPECT_EQ(used, 0);
    for (auto *v : {&others, &shared})
        for (auto &h : *v)
            h->Conn->LttSet = nullptr;
}

TEST_F(ConnHashTable, AfterReleaseEveryLookupIsNullAndAddsDoNothing)
{
    std::unique_ptr<QN_CONN> conn = MakeConn(QN_CONN_ID(1, 2, 7));
    LttSetHolder ltt;
    ltt->LocalIp4 = Word(V4("10.0.0.1"));
    ltt->PeerIp4 = Word(V4("10.0.0.2"));
    conn->LttSet = ltt;
    QN_ConnAddToIdHtbl_RCU(conn.get());
    ASSERT_EQ(QN_ConnAddToIpTupleHashTbl_RCU(conn.get()), 0);
    QN_ConnHashTblRelease();
    EXPECT_EQ(ById(conn->Id), nullptr);
    EXPECT_EQ(ByPair(false, V4("10.0.0.1"), V4("10.0.0.2")), nullptr);
    QN_ConnAddToIdHtbl_RCU(conn.get());
    EXPECT_EQ(QN_ConnAddToIpTupleHashTbl_RCU(conn.get()), 1);
    QN_ConnUnhashFromIdHtbl_RCU(conn.get());
    EXPECT_EQ(ById(conn->Id), nullptr);
    uint16_t used, free;
    EXPECT_FALSE(QN_ConnHashBucketCounts(QN_CONN_HTBL_ID, 0, &used, &free));
    // A new start has empty tables again.
    ASSERT_EQ(QN_ConnHashTblInit(), 0);
    EXPECT_EQ(ById(conn->Id), nullptr);
    QN_ConnAddToIdHtbl_RCU(conn.get());
    EXPECT_EQ(ById(conn->Id), conn.get());
}

TEST_F(ConnHashTable, ReadersFindStableEntriesWhileBlocksComeAndGo)
{
    // Two stable ids in one bucket's inline entries, and writers that fill and empty its blocks.
    const uint32_t bucket = QN_ConnIdHashBucket(QN_CONN_ID(3, 0, 1));
    std::vector<std::unique_ptr<QN_CONN>> conns;
    for (uint32_t label = 1; conns.size() < 80 && label < 0x1FFFFF; label++)
        if (QN_ConnIdHashBucket(QN_CONN_ID(3, 0, label)) == bucket)
            conns.push_back(MakeConn(QN_CONN_ID(3, 0, label)));
    ASSERT_EQ(conns.size(), 80U);
    for (int i = 0; i < 10; i++)
        QN_ConnAddToIdHtbl_RCU(conns[i].get());
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> misses{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; r++)
        readers.emplace_back([&] {
            QN_RcuRegisterThread();
            while (!stop.load()) {
                QN_RcuReadGuard g;
                for (int i = 0; i < 10; i++)
                    if (QN_ConnLookupById_RCU(conns[i]->Id) != conns[i].get())
                        misses.fetch_add(1);
                for (int i = 10; i < 80; i++) {
                    QN_CONN *c = QN_ConnLookupById_RCU(conns[i]->Id);
                    if (c != nullptr && c != conns[i].get())
                        misses.fetch_add(1);
                }
            }
            QN_RcuUnregisterThread();
        });
    for (int round = 0; round < 200; round++) {
        for (int i = 10; i < 80; i++)
            QN_ConnAddToIdHtbl_RCU(conns[i].get());
        for (int i = 79; i >= 10; i--)
            QN_ConnUnhashFromIdHtbl_RCU(conns[i].get());
    }
    stop.store(true);
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(misses.load(), 0U);
    // The block emptied first stayed (60 free then, fewer than 70); the other one was released.
    Counts(bucket, 10, 60);
}

// Queries by connection id over the id table.
TEST_F(ConnHashTable, QueriesAnswerFromTheTableAndUnknownIdsGetTheirOwnValues)
{
    const uint32_t up = QN_CONN_ID(1, 0, 1), down = QN_CONN_ID(1, 0, 2), l2 = QN_CONN_ID(1, 3, 3),
                   raw = QN_CONN_ID(1, 0, 4), unknown = QN_CONN_ID(1, 0, 99);
    std::vector<std::unique_ptr<QN_CONN>> conns;
    auto add = [&](uint32_t Id, uint8_t Mode, uint8_t State, bool Master, uint32_t Buddy) {
        conns.push_back(MakeConn(Id));
        QN_CONN *c = conns.back().get();
        QN_ConnModeStateSet(c, Mode, State, Master);
        c->BuddyConnId.store(Buddy);
        c->VpnId = 5;
        QN_ConnAddToIdHtbl_RCU(c);
        return c;
    };
    QN_CONN *u = add(up, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, false, down);
    QN_CONN *d = add(down, QN_CONN_MODE_NORMAL, QNCONN_STATE_DOWN, true, up);
    QN_CONN *l = add(l2, QN_CONN_MODE_LAYER2, QNCONN_STATE_PROBE, true, 0);
    QN_CONN *r = add(raw, QN_CONN_MODE_RAW, QNCONN_STATE_INIT, true, 0);
    u->MinUsage = true;
    d->Backup = true;
    l->HasRateLimit = true;
    for (uint32_t i = 0; i < 6; i++) {
        l->RatelimitInbound[i] = 100 + i;
        l->RatelimitOutbound[i] = 200 + i;
    }

    const struct {
        uint32_t Id;
        int State, IfStatus, MinUsage, Backup, Raw;
        bool L2, Vpn5, RateLimit;
    } rows[] = {
        {up, QNCONN_STATE_UP, 0, 1, 0, 0, false, true, false},
        // DOWN, but its buddy is UP.
        {down, QNCONN_STATE_DOWN, 0, 0, 1, 0, false, true, false},
        {l2, QNCONN_STATE_PROBE, 1, 0, 0, 0, true, true, true},
        {raw, QNCONN_STATE_INIT, 1, 0, 0, 1, false, true, false},
        {unknown, -1, 2, -2, -2, 0, false, false, false},
        {0, -1, 2, -2, -2, 0, false, false, false},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.Id);
        EXPECT_EQ(QN_ConnStateGet(w.Id), w.State);
        EXPECT_EQ(QN_ConnIfStatusGet(w.Id), w.IfStatus);
        EXPECT_EQ(QN_ConnIsMinUsage(w.Id), w.MinUsage);
        EXPECT_EQ(QN_ConnIsBackup(w.Id), w.Backup);
        EXPECT_EQ(QN_ConnIsRawConn(w.Id), w.Raw);
        EXPECT_EQ(QN_ConnIsL2Conn(w.Id), w.L2);
        EXPECT_EQ(QN_ConnVpnIdCheck(5, w.Id), w.Vpn5);
        EXPECT_FALSE(QN_ConnVpnIdCheck(6, w.Id));
        EXPECT_EQ(QN_ConnHasRateLimit(w.Id), w.RateLimit);
    }

    // Master and buddy of the pair, and of a lone connection.
    {
        QN_RcuReadGuard g;
        EXPECT_EQ(QN_ConnGetMasterConn_NL(u), d);
        EXPECT_EQ(QN_ConnGetMasterConn_NL(d), d);
        EXPECT_EQ(QN_ConnGetBuddyConn_NL(d), u);
        EXPECT_EQ(QN_ConnGetMasterConn_NL(r), r);
        EXPECT_EQ(QN_ConnGetBuddyConn_NL(r), nullptr);
    }
    // The master leaves the table: the slave has no master.
    QN_ConnUnhashFromIdHtbl_RCU(d);
    {
        QN_RcuReadGuard g;
        EXPECT_EQ(QN_ConnGetMasterConn_NL(u), nullptr);
    }

    // Rate-limit ids fill entries 1 to 6; entry 0 and the other words stay the caller's.
    QN_RL_STATUS st;
    memset(&st, 0, sizeof(st));
    st.Entry[0].RateLimitId = 7;
    st.Entry[1].Counter = 9;
    EXPECT_EQ(QN_ConnGetDistRatelimit(33, l2, 1, &st), 0);
    EXPECT_EQ(st.Entry[0].RateLimitId, 7U);
    EXPECT_EQ(st.Entry[0].CustomerId, 0U);
    for (uint32_t i = 1; i <= 6; i++) {
        EXPECT_EQ(st.Entry[i].CustomerId, 33U);
        EXPECT_EQ(st.Entry[i].RateLimitId, 200 + i - 1);
    }
    EXPECT_EQ(st.Entry[1].Counter, 9U);
    EXPECT_EQ(st.Entry[7].RateLimitId, 0U);
    EXPECT_EQ(QN_ConnGetDistRatelimit(33, l2, 0, &st), 0);
    EXPECT_EQ(st.Entry[6].RateLimitId, 105U);
    EXPECT_EQ(QN_ConnGetDistRatelimit(33, unknown, 0, &st), -1);

    // Duplicate drops.
    QN_ConnStatsInc(l2, QN_CONN_STATS_DUP_OUT_RANGE_DROP, 100);
    QN_ConnStatsInc(l2, QN_CONN_STATS_DUP_LATER_DROP, 60);
    QN_ConnStatsInc(l2, QN_CONN_STATS_DUP_LATER_DROP, 40);
    QN_ConnStatsInc(l2, 7, 1000);
    QN_ConnStatsInc(unknown, QN_CONN_STATS_DUP_LATER_DROP, 1);
    uint64_t drops[4];
    memcpy(drops, l->Stats.Drops, sizeof(drops));
    EXPECT_EQ(drops[0], 1U);
    EXPECT_EQ(drops[1], 100U);
    EXPECT_EQ(drops[2], 2U);
    EXPECT_EQ(drops[3], 100U);

    uint32_t before = QN_ConnRawCntGet();
    QN_ConnRawCntInc();
    EXPECT_EQ(QN_ConnRawCntGet(), before + 1);
    QN_ConnRawCntDec();
    EXPECT_EQ(QN_ConnRawCntGet(), before);
}

// Path, MTU and SLA.

std::mutex s_Lock;
std::vector<QN_CON_STATE_NOTIFY> s_Notices;

void Notice(uint8_t Module, uint16_t Type, const void *Info, uint32_t Size)
{
    if (Module != QN_DISPATCH_MOD_QNCONN || Type != QN_CONN_NOTIFY_TYPE_STATE || Size != sizeof(QN_CON_STATE_NOTIFY))
        return;
    std::lock_guard<std::mutex> g(s_Lock);
    s_Notices.resize(s_Notices.size() + 1);
    memcpy(&s_Notices.back(), Info, sizeof(QN_CON_STATE_NOTIFY));
}

class ConnPathSla : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_Notices.clear();
        QN_DirectNotifyFuncSet(Notice);
        m_Conn = MakeConn(QN_CONN_ID(1, 0, 42));
        m_Conn->LttSet = m_Ltt;
        m_Conn->SessionId = 77;
    }
    void TearDown() override { QN_DirectNotifyFuncSet(nullptr); }

    static std::vector<uint32_t> Wire(std::initializer_list<uint32_t> Ids)
    {
        std::vector<uint32_t> v;
        for (uint32_t id : Ids)
            v.push_back(htonl(id));
        return v;
    }
    std::vector<int32_t> Path() const { return std::vector<int32_t>(m_Conn->Path, m_Conn->Path + QN_CONN_PATH_MAX); }

    LttSetHolder m_Ltt;
    std::unique_ptr<QN_CONN> m_Conn;
};

TEST_F(ConnPathSla, PathsAreStoredLastHopFirstAndOnlyNewerOnesReplaceThem)
{
    std::vector<uint32_t> p = Wire({10, 20, 30});
    m_Conn->SlaStats.ConnSmoothSRtt = 800;
    EXPECT_EQ(QN_ConnUpdatePath(m_Conn.get(), 0, 3, p.data(), 100), 1);
    EXPECT_EQ(Path(), (std::vector<int32_t>{30, 20, 10, 0, 0, 0}));
    EXPECT_EQ(m_Conn->FirstLinkId.load(), 30U);
    EXPECT_EQ(m_Conn->LinkNum, 3);
    EXPECT_EQ(m_Conn->PathTimeStamp, 100U);
    // A change resets the smoothed values and asks for fresh statistics.
    EXPECT_EQ(m_Conn->SlaStats.ConnSmoothSRtt, 0);
    EXPECT_NE(m_Conn->SlaStats.Flags & QN_CONN_SLA_NEED_RESET, 0);

    // The same path again: nothing changes, nothing is reset.
    m_Conn->SlaStats.ConnSmoothSRtt = 800;
    EXPECT_EQ(QN_ConnUpdatePath(m_Conn.get(), 0, 3, p.data(), 200), 0);
    EXPECT_EQ(m_Conn->SlaStats.ConnSmoothSRtt, 800);
    EXPECT_EQ(m_Conn->PathTimeStamp, 100U);

    // An older path is ignored but its path MTU still counts.
    std::vector<uint32_t> q = Wire({40, 50});
    EXPECT_EQ(QN_ConnUpdatePath(m_Conn.get(), 1400, 2, q.data(), 99), 0);
    EXPECT_EQ(Path(), (std::vector<int32_t>{30, 20, 10, 0, 0, 0}));
    EXPECT_EQ(m_Conn->QNConnMtu.load(), 1388);

    // Time stamp 0 is always considered and leaves the stored one; a shorter path clears the rest.
    EXPECT_EQ(QN_ConnUpdatePath(m_Conn.get(), 0, 2, q.data(), 0), 1);
    EXPECT_EQ(Path(), (std::vector<int32_t>{50, 40, 0, 0, 0, 0}));
    EXPECT_EQ(m_Conn->PathTimeStamp, 100U);
    // A time stamp that wrapped past the stored one is newer.
    m_Conn->PathTimeStamp = UINT64_MAX - 5;
    EXPECT_EQ(QN_ConnUpdatePath(m_Conn.get(), 0, 3, p.data(), 3), 1);
    EXPECT_EQ(m_Conn->PathTimeStamp, 3U);
}

TEST_F(ConnPathSla, PathsLongerThanSixLinksAreRefusedAndNeverStored)
{
    std::vector<uint32_t> six = Wire({1, 2, 3, 4, 5, 6});
    std::vector<uint32_t> seven = Wire({1, 2, 3, 4, 5, 6, 7});
    std::vector<uint32_t> many(255, htonl(9));
    EXPECT_EQ(QN_ConnUpdatePath(m_Conn.get(), 0, 6, six.data(), 10), 1);
    EXPECT_EQ(Path(), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
    const struct {
        uint8_t Count;
        const uint32_t *Ids;
    } refused[] = {{7, seven.data()}, {255, many.data()}, {2, nullptr}};
    for (const auto &r : refused) {
        SCOPED_TRACE(static_cast<int>(r.Count));
        EXPECT_EQ(QN_ConnUpdatePath(m_Conn.get(), 1400, r.Count, r.Ids, 20), -22);
        EXPECT_EQ(Path(), (std::vector<int32_t>{6, 5, 4, 3, 2, 1}));
        EXPECT_EQ(m_Conn->LinkNum, 6);
        EXPECT_EQ(m_Conn->PathTimeStamp, 10U);
        EXPECT_EQ(m_Conn->QNConnMtu.load(), 0);
    }
}

TEST_F(ConnPathSla, MtuFromThePathMtu)
{
    const struct {
        uint16_t PMtu;
        uint32_t Buddy;
        uint16_t CfgMtu;
        uint16_t Mtu;
        uint16_t LttMtu;
    } cases[] = {
        {1400, 0x01000009, 0, 1384, 1348}, {1400, 0, 0, 1388, 1352}, {1400, 0, 1000, 1000, 964},
        {1400, 0, 1500, 1388, 1352},       {385, 0, 0, 373, 337},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.PMtu);
        m_Conn->BuddyConnId.store(c.Buddy);
        m_Conn->CfgMtu = c.CfgMtu;
        std::vector<uint32_t> p = Wire({1});
        (void)QN_ConnUpdatePath(m_Conn.get(), c.PMtu, 1, p.data(), 0);
        EXPECT_EQ(m_Conn->QNConnMtu.load(), c.Mtu);
        EXPECT_EQ(m_Ltt->Mtu, c.LttMtu);
    }
    // A path MTU of 384 or less is ignored.
    m_Conn->QNConnMtu.store(0);
    std::vector<uint32_t> p = Wire({1});
    (void)QN_ConnUpdatePath(m_Conn.get(), 384, 1, p.data(), 0);
    EXPECT_EQ(m_Conn->QNConnMtu.load(), 0);
}

TEST_F(ConnPathSla, SlaAlarmsRiseAndClearWithHysteresis)
{
    m_Conn->SlaCfg.ConnSRttLow = 100;
    m_Conn->SlaCfg.ConnSRttHigh = 200;
    m_Conn->BuddyConnId.store(0x01000009);
    const struct {
        uint16_t Smooth;
        bool Notified;
        uint8_t SubType;
        uint32_t Value;
        bool Raised;
    } steps[] = {
        {1600, false, 0, 0, false},                           // 200 is not above High
        {1608, true, 1, 201, true}, {800, false, 0, 0, true}, // 100 is not below Low
        {792, true, 0, 99, false},  {792, false, 0, 0, false},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.Smooth);
        s_Notices.clear();
        m_Conn->SlaStats.ConnSmoothSRtt = s.Smooth;
        QN_ConnCheckSla(m_Conn.get());
        ASSERT_EQ(s_Notices.size(), s.Notified ? 1U : 0U);
        if (s.Notified) {
            EXPECT_EQ(s_Notices[0].Type, QNC_NOTIFY_CONN_SRTT);
            EXPECT_EQ(s_Notices[0].SubType, s.SubType);
            EXPECT_EQ(s_Notices[0].Value, s.Value);
            EXPECT_EQ(s_Notices[0].Id, m_Conn->Id);
            EXPECT_EQ(s_Notices[0].SessionId, 77U);
            EXPECT_EQ(s_Notices[0].BuddyId, 0x01000009U);
        }
        EXPECT_EQ((m_Conn->SlaStats.Flags & QN_CONN_SLA_SRTT_HIGH) != 0, s.Raised);
    }
}

TEST_F(ConnPathSla, MetricsAreCheckedInOrderAndOnlyWithBothThresholds)
{
    QN_CONN_SLA_CFG &c = m_Conn->SlaCfg;
    QN_CONN_SLA_STATS &s = m_Conn->SlaStats;
    c.ConnSRttLow = 10;
    c.ConnSRttHigh = 20;
    c.ConnJitterLow = 5;
    c.ConnJitterHigh = 8;
    c.ConnLossRateLow = 1;
    c.ConnLossRateHigh = 2;
    s.ConnSmoothSRtt = 8 * 30;
    s.ConnSmoothJitter = 8 * 9;
    s.ConnSmoothDualLossRate = 8 * 3;
    s.ConnSRtt = 8 * 30; // the real-time alarm follows without a notice
    QN_ConnCheckSla(m_Conn.get());
    ASSERT_EQ(s_Notices.size(), 3U);
    EXPECT_EQ(s_Notices[0].Type, QNC_NOTIFY_CONN_SRTT);
    EXPECT_EQ(s_Notices[1].Type, QNC_NOTIFY_CONN_JITTER);
    EXPECT_EQ(s_Notices[2].Type, QNC_NOTIFY_CONN_LOSSRATE);
    EXPECT_EQ(s.Flags & (QN_CONN_SLA_SRTT_HIGH | QN_CONN_SLA_JITTER_HIGH | QN_CONN_SLA_DUAL_LOSS_HIGH |
                         QN_CONN_SLA_RT_SRTT_HIGH),
              QN_CONN_SLA_SRTT_HIGH | QN_CONN_SLA_JITTER_HIGH | QN_CONN_SLA_DUAL_LOSS_HIGH | QN_CONN_SLA_RT_SRTT_HIGH);

    // One threshold 0: that metric is never evaluated.
    QN_ConnClearSlaStat_NL(&s);
    EXPECT_EQ(s.Flags, QN_CONN_SLA_SMOOTH_LOSS_VALID | QN_CONN_SLA_PEER_SMOOTH_LOSS_VALID);
    s_Notices.clear();
    c.ConnJitterLow = 0;
    c.ConnLossRateHigh = 0;
    s.ConnSmoothJitter = 8 * 100;
    s.ConnSmoothDualLossRate = 8 * 100;
    QN_ConnCheckSla(m_Conn.get());
    EXPECT_TRUE(s_Notices.empty());
    EXPECT_EQ(s.Flags & (QN_CONN_SLA_JITTER_HIGH | QN_CONN_SLA_DUAL_LOSS_HIGH), 0);
}

} // namespace
