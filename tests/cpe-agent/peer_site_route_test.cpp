// The peer-subnet queue and worker, route-table reassembly, version checks, reachability waits,
// the version-report schedule and the alarm report; the worker runs against the datapath's set
// engine in this process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentDynRtAlarm.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentIpset.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSite.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSiteOps.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentPeerSubnetQueue.h"
#include "cpe-agent/src/modules/lanwan/quiltnetAgentSiteIpset.h"
#include "ipset/src/qn_ipset.h"
#include "tests/cpe-agent/revalidate_peer.h"
#include "librtc/librtc.h"
#include "librtc/linuxRtcIpset.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/cpe-agent/sent_msg.h"
#include "tests/librtc/rtc_dispatch_peer.h"

namespace {

using rtctest::DispatchPeer;

// ---- Building controller route tables. ----

struct Route {
    // 2 adds the prefix and 3 removes it, as the update test in this file shows.
    uint32_t Method;
    const char *Addr; // "a.b.c.d" or IPv6 text; null: an item without an address
    uint32_t Mask;
};

// A RouteTable and everything it points to, owned here.
struct TableMsg {
    // Rt points into the members below and the items point into each other's vectors. An object
    // therefore has to outlive each use of its Rt and must not be copied, since the copy would
    // still point into the first one.
    RouteTable Rt;
    FragMsgInfo Frag;
    std::vector<RouteItem> Items;
    std::vector<Cidr> V4;
    std::vector<Ipv6Cidr> V6;
    std::vector<RouteItem *> Ptrs;
    std::vector<std::array<uint8_t, 16>> V6Bytes;

    TableMsg(uint32_t Customer, uint32_t Client, const std::vector<Route> &Routes)
    {
        route_table__init(&Rt);
        fragmsginfo_init();
        Rt.customerid = Customer;
        Rt.clientid = Client;
        // The vectors get their final size before any address is taken; growing them inside the
        // loop would move the elements and leave the stored pointers behind.
        Items.resize(Routes.size());
        V4.resize(Routes.size());
        V6.resize(Routes.size());
        V6Bytes.resize(Routes.size());
        for (size_t i = 0; i < Routes.size(); i++) {
            // The initialiser leaves both address pointers null, which is what an item with a null
            // Addr is meant to have.
            route_item__init(&Items[i]);
            Items[i].method = Routes[i].Method;
            // A colon marks IPv6 text, since dotted IPv4 text has none.
            if (Routes[i].Addr != nullptr && strchr(Routes[i].Addr, ':') != nullptr) {
                ipv6_cidr__init(&V6[i]);
                inet_pton(AF_INET6, Routes[i].Addr, V6Bytes[i].data());
                // The bytes field takes a pointer and a length and copies nothing, so the 16 bytes
                // live in V6Bytes.
                V6[i].ipv6.data = V6Bytes[i].data();
                V6[i].ipv6.len = 16;
                V6[i].ipv6mask = Routes[i].Mask;
                Items[i].ipv6addrs = &V6[i];
            } else if (Routes[i].Addr != nullptr) {
                cidr__init(&V4[i]);
                uint32_t be = 0;
                inet_pton(AF_INET, Routes[i].Addr, &be);
                V4[i].ip = ntohl(be);
                V4[i].mask = Routes[i].Mask;
                Items[i].addrs = &V4[i];
            }
            Ptrs.push_back(&Items[i]);
        }
        // Taken after the loop, because push_back may move the pointer array while it grows.
        Rt.table = Ptrs.data();
        Rt.n_table = Ptrs.size();
    }
    void fragmsginfo_init() { frag_msg_info__init(&Frag); }
    // Optional fields count only with their has_ flag set. A table on which this is not called has
    // no port and no version, which the first conversion case relies on. Returning the object lets
    // Fragment and Last be chained.
    TableMsg &Port(uint32_t Vpn, uint32_t PortId, uint64_t Version, bool Static = false)
    {
        Rt.has_vpnid = 1;
        Rt.vpnid = Vpn;
        Rt.has_portid = 1;
        Rt.portid = PortId;
        Rt.has_ipsetversion = 1;
        Rt.ipsetversion = Version;
        Rt.has_isstaticroute = 1;
        Rt.isstaticroute = Static;
        return *this;
    }
    // The whole table's item count is taken as Total fragments of this one's size.
    TableMsg &Fragment(uint32_t Seq, uint32_t Total)
    {
        Frag.seq = Seq;
        Frag.totalfragcnt = Total;
        // 150 items in one of two fragments announce 300. An empty table announces 0 items
        // whatever Total is, and a test may overwrite the number afterwards.
        Frag.totalitemcnt = static_cast<uint32_t>(Items.size()) * Total;
        Rt.fragmsginfo = &Frag;
        return *this;
    }
    // The version an update builds on; without it the conversion picks a base itself.
    TableMsg &Last(uint64_t LastVer)
    {
        Rt.has_lastipsetver = 1;
        Rt.lastipsetver = LastVer;
        return *this;
    }
};

std::vector<Route> Prefixes(uint32_t From, uint32_t Count)
{
    // Static, so that the pointers in the result outlive the call. A later call may move the
    // strings, so a result has to be used up before the next one is asked for.
    static std::vector<std::string> texts;
    std::vector<Route> out;
    for (uint32_t i = From; i < From + Count; i++) {
        texts.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0");
    }
    // texts grows; take pointers only after it stopped growing for this call.
    for (uint32_t i = 0; i < Count; i++)
        out.push_back({2, nullptr, 24});
    // texts still holds the strings of earlier calls; those of this call are its last Count.
    size_t base = texts.size() - Count;
    for (uint32_t i = 0; i < Count; i++)
        out[i].Addr = texts[base + i].c_str();
    return out;
}

// Polls every 10 ms on the steady clock, so a change of the wall time neither shortens nor extends
// the wait.
bool WaitFor(const std::function<bool()> &Cond, int Seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (Cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline: a thread that was not scheduled for a while still sees a
    // condition that came true in the meantime.
    return Cond();
}

// ---- The queue without its worker. ----

class PeerSubnetQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Registration runs again in each test of the process, so any result that is not negative
        // is accepted.
        ASSERT_EQ(QN_AgentMemModuleRegister() >= 0, true);
        ASSERT_TRUE(peer_.Start()); // the captured log
        // Without the worker an item stays in the queue until the test fetches it, which makes the
        // content and the order checkable.
        ASSERT_EQ(_QN_InitPeerSubnetQueueWithoutWorker(), 0);
    }
    void TearDown() override
    {
        // Release writes log lines, so the peer that captures the log is stopped after it.
        QN_ReleasePeerSubnetQueue();
        peer_.Stop();
    }
    // Kind and version of every waiting item, oldest first; the queue is emptied.
    static std::vector<std::string> Drain()
    {
        std::vector<std::string> out;
        // The size is tested first, so an empty queue ends the loop without waiting in the fetch.
        while (QN_PeerSubnetQueueSize() != 0) {
            uint32_t to = 0;
            QN_PEERSUBNET_QUEUE_NODE *n = QN_FetchPeerSubnetQueue(1, &to);
            if (n == nullptr)
                break;
            // Frames 39, 37 and 31 are queued as kinds 0, 1 and 2, so "1@5" is an all reply of
            // version 5 and "2@6" an update of version 6.
            out.push_back(std::to_string(n->MsgType) + "@" + std::to_string(n->RtConf.IpsetVersion));
            // A fetched node belongs to the caller, which has to release it.
            _QN_PeerSubnetQueueNodeRelease(n);
        }
        return out;
    }
    DispatchPeer peer_;
};

// Waiting route tables of the same port are superseded by newer ones; other ports, other kinds
// and other VPNs are left alone.
TEST_F(PeerSubnetQueue, RouteDeduplicationTable)
{
    struct Item {
        // 39 is a full table with reset, 37 a full table, 31 an update.
        uint16_t Frame;
        uint64_t Version;
        uint32_t Frags; // 0: unsplit
        bool Static;
        uint32_t Vpn;
    };
    struct Case {
        const char *Name;
        std::vector<Item> Waiting;
        Item New;
        std::vector<std::string> After;
    };
    // Two rows with the same waiting items show how the kinds differ. A full table of version 5
    // walks past version 3, removing it, meets version 9 and is discarded. An update of version 5
    // looks at the first match, version 3, finds it older and is queued behind both. An update
    // removes nothing, because the tables before it are what it builds on.
    const Case cases[] = {
        {"a newer full table replaces a waiting full table with reset and inherits the reset",
         {{39, 5, 0, false, 1}},
         {37, 6, 0, false, 1},
         {"0@6"}},
        {"an update with a higher version queues behind a waiting full table",
         {{37, 5, 0, false, 1}},
         {31, 6, 0, false, 1},
         {"1@5", "2@6"}},
        {"a repeated unsplit full table of the same version is discarded",
         {{37, 5, 0, false, 1}},
         {37, 5, 0, false, 1},
         {"1@5"}},
        {"a further fragment of a split table of the same version is queued",
         {{37, 5, 2, false, 1}},
         {37, 5, 2, false, 1},
         {"1@5", "1@5"}},
        {"an older full table is discarded after removing still older ones ahead of the newer one",
         {{31, 3, 0, false, 1}, {31, 9, 0, false, 1}},
         {37, 5, 0, false, 1},
         {"2@9"}},
        {"an update is queued as soon as the first matching item is older",
         {{31, 3, 0, false, 1}, {31, 9, 0, false, 1}},
         {31, 5, 0, false, 1},
         {"2@3", "2@9", "2@5"}},
        {"dynamic and static tables of one port never remove each other",
         {{37, 3, 0, false, 1}},
         {37, 9, 0, true, 1},
         {"1@3", "1@9"}},
        {"the same port in two VPNs never removes each other",
         {{37, 3, 0, false, 1}},
         {37, 9, 0, false, 2},
         {"1@3", "1@9"}},
    };
    for (const Case &c : cases) {
        auto insert = [](const Item &It) {
            // The message is gone when the lambda returns, while the item is read later in Drain,
            // so an item must not depend on the message it was made from.
            TableMsg t(5, 6, {{2, "10.0.0.0", 8}});
            t.Port(It.Vpn, 1, It.Version, It.Static);
            if (It.Frags != 0)
                t.Fragment(0, It.Frags);
            return QN_InsertPeerSubnetQueue_RT(&t.Rt, It.Frame);
        };
        for (const Item &w : c.Waiting)
            ASSERT_EQ(insert(w), 0) << c.Name;
        // The caller cannot tell a discarded table from a queued one by the return value; the
        // content of the queue has to be looked at.
        EXPECT_EQ(insert(c.New), 0) << c.Name << ": a discard is no error";
        EXPECT_EQ(Drain(), c.After) << c.Name;
    }
}

TEST_F(PeerSubnetQueue, AcceptsWhileAtMost100000Wait)
{
    // Each item has its own policy id. The size check below ties the constant to 100000.
    for (uint32_t i = 0; i < QN_PEERSUBNET_QUEUE_MAX; i++)
        ASSERT_EQ(QN_InsertPeerSubnetQueue_PolicyDel(1, 5, i), 0);
    ASSERT_EQ(QN_PeerSubnetQueueSize(), 100000u);
    // Starts the captured log afresh, so that "Discard" can come only from the inserts below.
    rtctest::LogText(true);
    EXPECT_EQ(QN_InsertPeerSubnetQueue_PolicyDel(1, 5, 1), 0) << "100000 waiting: accepted";
    EXPECT_EQ(QN_PeerSubnetQueueSize(), 100001u);
    EXPECT_EQ(rtctest::LogText().find("Discard"), std::string::npos);
    // The limit is tested before the item is added: with 100000 waiting one more goes in, with
    // 100001 it is dropped. The queue can therefore stand one above the constant.
    EXPECT_EQ(QN_InsertPeerSubnetQueue_PolicyDel(1, 5, 2), 0) << "100001 waiting: discarded, still 0";
    EXPECT_EQ(QN_PeerSubnetQueueSize(), 100001u);
    EXPECT_NE(rtctest::LogText().find("Discard"), std::string::npos);
    TableMsg t(5, 6, {{2, "10.0.0.0", 8}});
    t.Port(1, 1, 1);
    EXPECT_EQ(QN_InsertPeerSubnetQueue_RT(&t.Rt, 37), 0) << "a route table too";
    EXPECT_EQ(QN_PeerSubnetQueueSize(), 100001u);
}

// An item queued while the worker waits wakes it at once: the list is tested and waited on
// under one mutex. The wait here is a minute long, far beyond the deadline of the check.
TEST_F(PeerSubnetQueue, WakeUpIsNeverLost)
{
    // Even rounds give the worker a millisecond to reach its wait, odd rounds insert at once and
    // race with it. Both orders have to deliver the item.
    for (int round = 0; round < 20; round++) {
        // Written by the worker and polled by this thread, hence atomic.
        std::atomic<QN_PEERSUBNET_QUEUE_NODE *> got{nullptr};
        std::thread worker([&] {
            uint32_t to = 0;
            got.store(QN_FetchPeerSubnetQueue(60000, &to));
        });
        if (round % 2 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(QN_InsertPeerSubnetQueue_PolicyDel(1, 5, static_cast<uint32_t>(round)), 0);
        // The 20 seconds end well before the worker's 60-second wait, so a lost wake-up shows as a
        // failure here instead of being hidden by the worker's own time-out.
        bool woke = WaitFor([&] { return got.load() != nullptr; }, 20);
        // Joined before the assertion: leaving the function with a joinable thread would end the
        // process.
        worker.join();
        ASSERT_TRUE(woke) << "round " << round;
        EXPECT_EQ(got.load()->PolicyConf.PolicyId, static_cast<uint32_t>(round));
        _QN_PeerSubnetQueueNodeRelease(got.load());
    }
}

TEST_F(PeerSubnetQueue, InsertsRefusedBeforeStart)
{
    // SetUp started the queue, so it is released here to reach the state in which inserts are
    // refused.
    QN_ReleasePeerSubnetQueue();
    TableMsg t(5, 6, {});
    EXPECT_EQ(QN_InsertPeerSubnetQueue_RT(&t.Rt, 37), -EINVAL);
    EXPECT_EQ(QN_InsertPeerSubnetQueue_PolicyDel(1, 5, 1), -EINVAL);
    CpeUnreachableInfo u;
    cpe_unreachable_info__init(&u);
    u.cleanipset = 0;
    // Started again, so that the refusals below come from the notice itself and not from a stopped
    // queue.
    ASSERT_EQ(_QN_InitPeerSubnetQueueWithoutWorker(), 0);
    EXPECT_EQ(QN_InsertPeerSubnetQueue_SiteUnreachable(&u), -EINVAL) << "only a clean-up notice is queued";
    EXPECT_EQ(QN_InsertPeerSubnetQueue_SiteUnreachable(nullptr), -EINVAL);
    u.cleanipset = 1;
    EXPECT_EQ(QN_InsertPeerSubnetQueue_SiteUnreachable(&u), 0);
    EXPECT_EQ(QN_PeerSubnetQueueSize(), 1u);
}

// An idle worker logs three empty waits and then stays silent; a kind-10 item gives its start and
// end lines with ret 0; release drops what still waits and says how much.
TEST_F(PeerSubnetQueue, IdleLinesProcessLinesAndRelease)
{
    rtctest::LogText(true);
    uint32_t timedOut = 0;
    // Five empty waits against three expected lines: the fourth and fifth must log nothing.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(QN_FetchPeerSubnetQueue(1, &timedOut), nullptr);
    // A flag and not a count: still 1 after five time-outs.
    EXPECT_EQ(timedOut, 1u);
    std::string log = rtctest::LogText(true);
    for (const char *n : {"(num:1)", "(num:2)", "(num:3)"})
        EXPECT_NE(log.find(std::string("QN_SigEventWaitTimeout is timeout") + n), std::string::npos) << n;
    EXPECT_EQ(log.find("(num:4)"), std::string::npos);

    ASSERT_EQ(QN_InsertPeerSubnetQueue_DummyWanUp(3), 0);
    QN_PEERSUBNET_QUEUE_NODE *n = QN_FetchPeerSubnetQueue(1, &timedOut);
    ASSERT_NE(n, nullptr);
    // Processing does not free the node; the release that follows does, as for each other fetched
    // node.
    EXPECT_EQ(_QN_PeerSubnetProcess(n), 0);
    _QN_PeerSubnetQueueNodeRelease(n);
    log = rtctest::LogText(true);
    EXPECT_NE(log.find("PeerSubnet process start: MsgId:"), std::string::npos);
    EXPECT_NE(log.find("MsgType:10(dynrt dummy wan up) ret:0"), std::string::npos) << log;

    // Left in the queue on purpose, so that the release has three items to drop and to report.
    for (uint32_t i = 0; i < 3; i++)
        ASSERT_EQ(QN_InsertPeerSubnetQueue_PolicyDel(1, 5, i), 0);
    QN_ReleasePeerSubnetQueue();
    EXPECT_NE(rtctest::LogText().find("Clear msg queue, queue size = 3!"), std::string::npos);
    EXPECT_EQ(QN_PeerSubnetQueueInited(), FALSE);
    EXPECT_EQ(QN_FetchPeerSubnetQueue(1, &timedOut), nullptr) << "a stopped queue hands out nothing";
}

TEST(PeerSubnetConversion, RouteTableTable)
{
    ASSERT_GE(QN_AgentMemModuleRegister(), 0);
    struct Case {
        const char *Name;
        // Runs on a table that has items but no port, version or fragment data, so each row states
        // itself which optional fields are present.
        std::function<void(TableMsg &)> Edit;
        std::vector<Route> Routes;
        int Ret;
        uint32_t PortId;
        uint64_t Version;
        uint64_t LastVer;
        BOOL Static;
        // Counts the stored routes, while TotalItems counts the items of the message. The row with
        // one item lacking an address has 3 items and 2 stored routes, so EndOffset is 2 and
        // TotalItems 3.
        uint32_t EndOffset;
        uint32_t TotalItems;
        size_t RouteCnt;
    };
    // The base matters for updates: a static table of version 5 without one gets 4, the version
    // just before it, and a dynamic one gets 0, which means none. In the fragment rows the count
    // must be at least 1, no larger than the number of items, and larger than the sequence number.
    // One bad prefix refuses the table as a whole.
    const Case cases[] = {
        {"no portId: port 1, version 0, dynamic",
         [](TableMsg &t) {
             // The version is given but the port is not, and the expected version is 0: without a
             // port the conversion does not take the version over.
             t.Rt.has_ipsetversion = 1;
             t.Rt.ipsetversion = 9;
         },
         {{2, "10.0.0.0", 8}},
         0,
         1,
         0,
         0,
         FALSE,
         0,
         1,
         1},
        {"static with version 5 and no base: base 4",
         [](TableMsg &t) { t.Port(1, 3, 5, true); },
         {},
         0,
         3,
         5,
         4,
         TRUE,
         0,
         0,
         0},
        {"dynamic with version 5 and no base: base 0",
         [](TableMsg &t) { t.Port(1, 3, 5, false); },
         {},
         0,
         3,
         5,
         0,
         FALSE,
         0,
         0,
         0},
        {"timestamp stands in for a missing ipsetVersion",
         [](TableMsg &t) {
             t.Port(1, 3, 0);
             // Port() has set the flag, so it is taken back here; the time stamp 77 then becomes
             // the version.
             t.Rt.has_ipsetversion = 0;
             t.Rt.has_timestamp = 1;
             t.Rt.timestamp = 77;
         },
         {},
         0,
         3,
         77,
         0,
         FALSE,
         0,
         0,
         0},
        {"an explicit base is kept", [](TableMsg &t) { t.Port(1, 3, 5, true).Last(2); }, {}, 0, 3, 5, 2, TRUE, 0, 0, 0},
        {"port type other than 1 is refused",
         [](TableMsg &t) {
             // Set without Port(): the type alone is enough for the table to be refused.
             t.Rt.has_porttype = 1;
             t.Rt.porttype = 2;
         },
         {},
         -EINVAL,
         0,
         0,
         0,
         FALSE,
         0,
         0,
         0},
        {"entries without an address are skipped",
         [](TableMsg &t) { t.Port(1, 1, 1); },
         {{2, nullptr, 0}, {2, "10.1.0.0", 16}, {3, "2001:db8::", 32}},
         0,
         1,
         1,
         0,
         FALSE,
         2,
         3,
         2},
        {"a fragment count of 0 is refused",
         [](TableMsg &t) { t.Port(1, 1, 1).Fragment(0, 0); },
         {{2, "10.1.0.0", 16}},
         -EINVAL,
         0,
         0,
         0,
         FALSE,
         0,
         0,
         0},
        {"more fragments than items are refused",
         [](TableMsg &t) { t.Port(1, 1, 1).Fragment(0, 3).Frag.totalitemcnt = 2; },
         {{2, "10.1.0.0", 16}},
         -EINVAL,
         0,
         0,
         0,
         FALSE,
         0,
         0,
         0},
        {"an empty table is one fragment, not two",
         [](TableMsg &t) { t.Port(1, 1, 1).Fragment(0, 2); },
         {},
         -EINVAL,
         0,
         0,
         0,
         FALSE,
         0,
         0,
         0},
        {"a sequence number past the count is refused",
         [](TableMsg &t) { t.Port(1, 1, 1).Fragment(2, 2); },
         {{2, "10.1.0.0", 16}},
         -EINVAL,
         0,
         0,
         0,
         FALSE,
         0,
         0,
         0},
        {"an IPv4 prefix longer than 32 fails the whole table",
         [](TableMsg &t) { t.Port(1, 1, 1); },
         {{2, "10.1.0.0", 33}},
         -EINVAL,
         0,
         0,
         0,
         FALSE,
         0,
         0,
         0},
    };
    for (const Case &c : cases) {
        TableMsg t(5, 6, c.Routes);
        c.Edit(t);
        QN_SITE_SUBNET_PEERSUBNET_CONF conf = {};
        // The caller provides the table, with room for each item of the message including those
        // that will be skipped. Zero items are allowed too.
        conf.Table = QN_PeerSiteFragTableAlloc(t.Rt.n_table);
        ASSERT_NE(conf.Table, nullptr);
        int ret = _QN_PeerSubnetProtobuf2Conf(&t.Rt, &conf);
        EXPECT_EQ(ret, c.Ret) << c.Name;
        // After a refusal the record has no defined content, so the zeros in those rows are not
        // compared.
        if (ret == 0) {
            EXPECT_EQ(conf.PortType, 1u) << c.Name;
            EXPECT_EQ(conf.PortId, c.PortId) << c.Name;
            EXPECT_EQ(conf.IpsetVersion, c.Version) << c.Name;
            EXPECT_EQ(conf.LastIpsetVer, c.LastVer) << c.Name;
            EXPECT_EQ(conf.IsStaticRt, c.Static) << c.Name;
            // The rows that pass are unsplit, and an unsplit table counts as fragment 0 of 1.
            // Reassembly can then treat both forms alike.
            EXPECT_EQ(conf.FragMsgInfo.Seq, 0u) << c.Name;
            EXPECT_EQ(conf.FragMsgInfo.TotalFragCnt, 1u) << c.Name;
            EXPECT_EQ(conf.FragMsgInfo.EndOffset, c.EndOffset) << c.Name;
            EXPECT_EQ(conf.FragMsgInfo.TotalItemCnt, c.TotalItems) << c.Name;
            EXPECT_EQ(conf.Table->RouteCnt, c.RouteCnt) << c.Name;
        }
        // The conversion fills the table but does not take it over, so it is freed here whether
        // the row passed or not.
        QN_PeerSiteFragTableFree(conf.Table);
    }
}

// ---- Reassembly. ----

struct Frag {
    uint16_t Frame;
    uint64_t Version;
    uint32_t Seq;
    uint32_t Total;
    QN_PEER_SITE_DEFRAG_STATUS Expect;
    // True when the reassembly takes over the fragment's table.
    bool Stored;
};

TEST(PeerSiteDefrag, StatusTable)
{
    ASSERT_GE(QN_AgentMemModuleRegister(), 0);
    struct Case {
        const char *Name;
        uint16_t StartType; // the reassembly's first type and version, 3 slots
        uint64_t StartVersion;
        uint32_t StartTotal;
        std::vector<Frag> Frags;
        // Fragments counted in the reassembly at the end; dropped ones must not raise it.
        uint32_t FinalRecv;
    };
    // 37 is an all reply and 31 an update. Within one version an update fragment may not enter an
    // all reply, but an all-reply fragment may join an update. It then goes through the same
    // sequence and duplicate checks as any other, or sequence 7 would be written past the 2 slots.
    // A newer version discards what was collected: after the change from 5 to 6 the count is 1,
    // the new fragment alone.
    const Case cases[] = {
        {"fragments in any order complete the table; a repeat is dropped",
         37,
         5,
         3,
         {{37, 5, 2, 3, QN_PEER_SITE_DEFRAG_CONTINUE, true},
          {37, 5, 2, 3, QN_PEER_SITE_DEFRAG_DUP_DROP, false},
          {37, 5, 0, 3, QN_PEER_SITE_DEFRAG_CONTINUE, true},
          {37, 5, 1, 3, QN_PEER_SITE_DEFRAG_SUCCESS, true}},
         3},
        {"one fragment out of one completes at once", 37, 5, 1, {{37, 5, 0, 1, QN_PEER_SITE_DEFRAG_SUCCESS, true}}, 1},
        {"an older version is dropped",
         37,
         5,
         3,
         {{37, 4, 0, 3, QN_PEER_SITE_DEFRAG_INVALID_TIMESTAMP_DROP, false}},
         0},
        {"an update fragment for an all reply of the same version is dropped",
         37,
         5,
         3,
         {{31, 5, 0, 3, QN_PEER_SITE_DEFRAG_INVALID_MSG_TYPE_DROP, false}},
         0},
        {"a sequence number beyond the count is dropped",
         37,
         5,
         3,
         {{37, 5, 3, 3, QN_PEER_SITE_DEFRAG_INVALID_FRAG_DROP, false}},
         0},
        {"another fragment count is dropped",
         37,
         5,
         3,
         {{37, 5, 0, 4, QN_PEER_SITE_DEFRAG_INVALID_FRAG_DROP, false}},
         0},
        {"a newer version starts over with this fragment",
         37,
         5,
         3,
         {{37, 5, 0, 3, QN_PEER_SITE_DEFRAG_CONTINUE, true}, {37, 6, 1, 2, QN_PEER_SITE_DEFRAG_CONTINUE, true}},
         1},
        {"an all-reply fragment joins an update of the same version",
         31,
         5,
         2,
         {{37, 5, 0, 2, QN_PEER_SITE_DEFRAG_CONTINUE, true}, {31, 5, 1, 2, QN_PEER_SITE_DEFRAG_SUCCESS, true}},
         2},
        {"an all-reply fragment joining an update beyond its slots is never stored",
         31,
         5,
         2,
         {{37, 5, 7, 9, QN_PEER_SITE_DEFRAG_INVALID_FRAG_DROP, false}},
         0},
        {"an all-reply fragment joining an update into a filled slot is never stored",
         31,
         5,
         2,
         {{31, 5, 0, 2, QN_PEER_SITE_DEFRAG_CONTINUE, true}, {37, 5, 0, 2, QN_PEER_SITE_DEFRAG_DUP_DROP, false}},
         1},
        {"after a rebuild a sequence number beyond the new count is never stored",
         37,
         5,
         3,
         {{37, 6, 4, 2, QN_PEER_SITE_DEFRAG_INVALID_FRAG_DROP, false}},
         0},
        {"a fragment count of 0 stores nothing",
         37,
         5,
         3,
         {{37, 6, 0, 0, QN_PEER_SITE_DEFRAG_INVALID_FRAG_DROP, false}},
         0},
    };
    for (const Case &c : cases) {
        QN_PEER_SITE_ROUTE_VERSION_INFO ri = {};
        ri.FragInfo = _QN_PeerSiteFragInfoAlloc(c.StartTotal);
        ASSERT_NE(ri.FragInfo, nullptr);
        ri.FragInfo->RouteMsgType = c.StartType;
        ri.FragInfo->IpsetVersion = c.StartVersion;
        for (const Frag &f : c.Frags) {
            QN_SITE_SUBNET_PEERSUBNET_CONF conf = {};
            conf.IpsetVersion = f.Version;
            conf.FragMsgInfo.Seq = f.Seq;
            conf.FragMsgInfo.TotalFragCnt = f.Total;
            // Each fragment brings a table of its own, so a change of ownership can be followed
            // per fragment.
            conf.Table = QN_PeerSiteFragTableAlloc(1);
            EXPECT_EQ(_QN_PeerSiteDefrag(&ri, &conf, f.Frame), f.Expect) << c.Name << " seq " << f.Seq;
            // A stored fragment leaves a null pointer in the record, since its table now belongs
            // to the reassembly. A dropped one stays with the caller. The free below is called in
            // both cases and so frees dropped tables only.
            EXPECT_EQ(conf.Table == nullptr, f.Stored) << c.Name << ": a fragment not stored stays with the record";
            QN_PeerSiteFragTableFree(conf.Table);
        }
        ASSERT_NE(ri.FragInfo, nullptr) << c.Name;
        // Read through ri each time, because a rebuild for a newer version may put another object
        // in its place.
        EXPECT_EQ(ri.FragInfo->RecvFragCnt, c.FinalRecv) << c.Name;
        EXPECT_LE(ri.FragInfo->RecvFragCnt, ri.FragInfo->TotalFragCnt) << c.Name;
        _QN_PeerSiteFragInfoRelease(ri.FragInfo);
    }
}

// ---- The worker against the set engine. ----

class PeerSubnetWorker : public ::testing::Test {
protected:
    // Started once for the suite and stopped in reverse order; the set engine, by contrast, is
    // started anew for each test.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
    }
    static void TearDownTestSuite()
    {
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
    }
    void SetUp() override
    {
        // A skip in SetUp leaves out the test body but not TearDown, so TearDown has to cope with
        // nothing having been started; engine_ is still false then.
        if (geteuid() != 0)
            GTEST_SKIP() << "IMC serves root only";
        ASSERT_GE(QN_AgentMemModuleRegister(), 0);
        // Messages to the controller are collected from here on, and tests pick them up with
        // TakeSent.
        ASSERT_TRUE(qnagenttest::SendQueueReady());
        ASSERT_EQ(QN_IPSetInit(), 0);
        engine_ = true;
        ASSERT_TRUE(peer_.Start());
        ASSERT_TRUE(peer_.StartImc());
        // The revalidation counter and the site list belong to the process, so what an earlier
        // test left there is cleared first.
        qnagenttest::RevalidateReset();
        QN_PeerSiteListRelease();
    }
    void TearDown() override
    {
        // The worker is stopped before the site list and the engine it works on are released.
        QN_SiteSubnetRelease();
        QN_PeerSiteListRelease();
        // Puts the built-in clocks back, since a test's clock must not drive the next test.
        QN_PeerSiteSetClocks(nullptr, nullptr);
        peer_.Stop();
        if (engine_)
            QN_IPSetExit();
        // Drops what the test or the teardown itself sent, so that the next test starts with no
        // messages.
        qnagenttest::TakeSent();
    }
    // Returns "a.b.c.d/len" texts in a sorted set, so the engine's order does not matter. A set
    // that does not exist gives the same empty result as an empty one; Version tells those two
    // apart. The text is built from the IPv4 field, so it fits IPv4 sets.
    static std::set<std::string> Entries(const char *Set)
    {
        std::set<std::string> out;
        QN_LIST_HEAD head;
        QN_InitListHead(&head);
        if (QN_RTCIpsetGetEntryList(Set, strlen(Set), &head, nullptr) != 0)
            return out;
        QN_RTCIPMaskStrNode *n;
        QN_ListForEachEntry(n, &head, List)
        {
            char buf[64];
            // The address is in host order, so the top byte is the first number: 0x0a010000 prints
            // as 10.1.0.0.
            uint32_t ip = n->IpMask.Ip;
            snprintf(buf, sizeof(buf), "%u.%u.%u.%u/%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff,
                     n->IpMask.Mask);
            out.insert(buf);
        }
        QN_RTCIpsetReleaseEntryList(&head);
        return out;
    }
    static uint64_t Version(const char *Set)
    {
        // The query leaves the value alone when it fails, so UINT64_MAX coming back stands for a
        // set that could not be found.
        uint64_t v = UINT64_MAX;
        QN_AgentGetIpsetVersionByName(Set, &v);
        return v;
    }
    // A valid zone-5 policy for peer 5/6 of VPN 1 with port 1, run on the calling thread.
    static int Policy(uint32_t PolicyId, uint64_t DynVersion, bool Invalid = false)
    {
        // The policy and its one port are laid out together and zeroed, so the static version is 0
        // and the flags not named below are off.
        struct {
            QN_SITE_SUBNET_POLICY_CONF C;
            QN_SITE_SUBNET_PORT_IPSET_CONF P[1];
        } rec = {};
        rec.C.VpnId = 1;
        rec.C.CustomerId = 5;
        rec.C.ClientId = 6;
        rec.C.PolicyId = PolicyId;
        rec.C.ZoneId = 5;
        rec.C.IsInvalid = Invalid ? TRUE : FALSE;
        rec.C.PortNum = 1;
        rec.C.PortVersion = rec.P;
        rec.P[0].PortType = 1;
        rec.P[0].PortId = 1;
        rec.P[0].DynIpsetVersion = DynVersion;
        // The synchronous form runs without queue and worker, so the site and any requests can be
        // checked as soon as it returns.
        return QN_SiteSubnetPolicyAddSync(&rec.C);
    }
    // A one-prefix all reply for port 1 of peer 5/6 of VPN 1, applied on the calling thread.
    static int AllReply(uint64_t Version, const char *Prefix)
    {
        // Unsplit, so the reassembly is complete with this one table and the application is tried
        // within the same call. Its result is what the helper returns.
        TableMsg t(5, 6, {{2, Prefix, 16}});
        t.Port(1, 1, Version);
        QN_SITE_SUBNET_PEERSUBNET_CONF conf = {};
        conf.Table = QN_PeerSiteFragTableAlloc(t.Rt.n_table);
        EXPECT_EQ(_QN_PeerSubnetProtobuf2Conf(&t.Rt, &conf), 0);
        int ret = QN_PeerSiteSubnetAllReplyASync(&conf);
        // Frees the table when it was not taken over; after a take-over the pointer in the record
        // is null.
        QN_PeerSiteFragTableFree(conf.Table);
        return ret;
    }
    // The retry record of that port's dynamic table.
    static QN_SITE_SUBNET_PEERSUBNET_CONF Retry(uint64_t Version)
    {
        // Carries no table: a retry names the port and the version, and the routes come from the
        // table the port still holds.
        QN_SITE_SUBNET_PEERSUBNET_CONF retry = {};
        retry.VpnId = 1;
        retry.CustomerId = 5;
        retry.ClientId = 6;
        retry.PortType = 1;
        retry.PortId = 1;
        retry.IpsetVersion = Version;
        return retry;
    }
    // The result points into the messages in Sent, so callers keep that vector in a variable of
    // their own for as long as they read the requests.
    static std::vector<const RouteRequestC2O *> Requests(std::vector<qnagenttest::SentMsg> &Sent)
    {
        std::vector<const RouteRequestC2O *> out;
        for (auto &m : Sent)
            if (m && m->msgbase != nullptr && m->msgbase->routerequest != nullptr)
                out.push_back(m->msgbase->routerequest);
        return out;
    }
    DispatchPeer peer_;
    bool engine_ = false;
};

// The road of a peer site's table: a valid policy asks for the missing table, a two-fragment all
// reply of 300 prefixes then fills the LAN set exactly, with its version, through the worker.
TEST_F(PeerSubnetWorker, TwoFragmentAllReplyFillsTheLanSet)
{
    // Created beforehand because the worker adds the prefixes to it along with the LAN set.
    ASSERT_EQ(QN_RTCIpsetLPMCreate("vpn1_LPMPolicy", 1024), 0);
    // The policy's rule matches the site's super set; the policy configuration makes it.
    ASSERT_EQ(QN_RTCIpsetCreateSuper("vpn1_super_5_6", 64), 0);
    // Announces version 9 of the dynamic table. No such set exists yet, which is what triggers the
    // request checked below.
    ASSERT_EQ(Policy(77, 9), 0);
    std::vector<qnagenttest::SentMsg> sent = qnagenttest::TakeSent();
    auto reqs = Requests(sent);
    ASSERT_EQ(reqs.size(), 1u) << "the missing dynamic table is asked for";
    ASSERT_EQ(reqs[0]->n_routetables, 1u);
    // Three reasons appear in these tests: 0 when a policy finds a table missing or at another
    // version, 1 when an update does not fit, 2 after a version answer.
    EXPECT_EQ(reqs[0]->requestreason, 0u);
    EXPECT_EQ(reqs[0]->routetables[0]->portid, 1u);
    EXPECT_FALSE(reqs[0]->routetables[0]->has_ipsetversion) << "no set yet: no version";

    // The worker starts only now, so the policy above ran alone on this thread and its request was
    // already complete.
    ASSERT_EQ(QN_SiteSubnetInit(), 0);
    std::vector<Route> all = Prefixes(0, 300);
    TableMsg a(5, 6, std::vector<Route>(all.begin(), all.begin() + 150));
    TableMsg b(5, 6, std::vector<Route>(all.begin() + 150, all.end()));
    // The first 150 prefixes go in as fragment 1 and the rest as fragment 0, so the fragments
    // arrive in the wrong order. The two inserts also show that the second fragment does not
    // replace the first in the queue.
    a.Port(1, 1, 9).Fragment(1, 2);
    b.Port(1, 1, 9).Fragment(0, 2);
    ASSERT_EQ(QN_InsertPeerSubnetQueue_RT(&a.Rt, 37), 0);
    ASSERT_EQ(QN_InsertPeerSubnetQueue_RT(&b.Rt, 37), 0);
    const char *lan = "vpn1_cpe_5_6_lan1_dyn";
    // The worker runs on its own thread, so the test waits for the set to reach the table's
    // version.
    ASSERT_TRUE(WaitFor([&] { return Version(lan) == 9; })) << rtctest::LogText();
    std::set<std::string> want;
    for (const Route &r : all)
        want.insert(std::string(r.Addr) + "/24");
    // Compares whole sets: a missing prefix fails the test just as an extra one does.
    EXPECT_EQ(Entries(lan), want);
    EXPECT_EQ(Entries("vpn1_cpe_5_6_lan1_dyn_orch").size(), 0u) << "the staging set is gone";
    EXPECT_EQ(QN_RTCIpsetTestStrictEntry("vpn1_super_5_6", lan), 0) << "a member of the site's super set";
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_LPMPolicy", "10.0.5.1"), 0) << "the LPM set carries the prefixes";
    EXPECT_GE(qnagenttest::Revalidations(), 1u);
}

// An update whose base is ahead of the set's version asks for the whole table and changes
// nothing; one whose base is the set's version is applied.
TEST_F(PeerSubnetWorker, UpdateVersionCheckTable)
{
    // Gives the site and port 1 without announcing a dynamic table. The LAN set is then built by
    // hand at version 4, so that the rows have a known starting point.
    ASSERT_EQ(Policy(77, 0), 0);
    const char *lan = "vpn1_cpe_5_6_lan1_dyn";
    ASSERT_EQ(QN_RTCIpsetCreateSuper("vpn1_super_5_6", 64), 0);
    ASSERT_EQ(QN_PeerSiteLanIpsetCreate(1, 5, 6, lan), 0);
    ASSERT_EQ(QN_RTCIpsetAddEntry(lan, "10.9.0.0/16"), 0);
    ASSERT_EQ(QN_RTCIpsetSetVersion(lan, 4), 0);
    qnagenttest::TakeSent();

    struct Case {
        const char *Name;
        uint64_t Version;
        uint64_t Base; // 0: none
        bool Requested;
        uint64_t SetVersionAfter;
        bool Added;
    };
    // The set stands at 4. Base 6 means that something between 4 and 6 was never received, so the
    // whole table is asked for. Base 2 is behind the set and the update is ignored. Without a base
    // the version itself is compared: 4 is known already, 3 is older and leads to a request. Base
    // 4 fits and moves the set to 5, so this row has to come last.
    const Case cases[] = {
        {"base ahead of the set: request, nothing applied", 7, 6, true, 4, false},
        {"no base and the set's own version: ignored", 4, 0, false, 4, false},
        {"no base and older than the set: request", 3, 0, true, 4, false},
        {"base behind the set: ignored", 6, 2, false, 4, false},
        {"base equal to the set: applied", 5, 4, false, 5, true},
    };
    for (const Case &c : cases) {
        // One prefix to add and one to remove, so an applied update shows in both directions and
        // an ignored one in neither.
        TableMsg t(5, 6, {{2, "10.77.0.0", 16}, {3, "10.9.0.0", 16}});
        t.Port(1, 1, c.Version);
        if (c.Base != 0)
            t.Last(c.Base);
        QN_SITE_SUBNET_PEERSUBNET_CONF conf = {};
        conf.Table = QN_PeerSiteFragTableAlloc(t.Rt.n_table);
        ASSERT_EQ(_QN_PeerSubnetProtobuf2Conf(&t.Rt, &conf), 0);
        // Ignoring an update or asking for the whole table is not an error, so each row returns a
        // value that is not negative.
        EXPECT_GE(QN_PeerSiteSubnetUpdate(&conf), 0) << c.Name;
        QN_PeerSiteFragTableFree(conf.Table);
        std::vector<qnagenttest::SentMsg> sent = qnagenttest::TakeSent();
        auto reqs = Requests(sent);
        EXPECT_EQ(reqs.size(), c.Requested ? 1u : 0u) << c.Name;
        if (c.Requested && !reqs.empty()) {
            EXPECT_EQ(reqs[0]->requestreason, 1u) << c.Name;
            EXPECT_EQ(reqs[0]->routetables[0]->ipsetversion, 4u) << c.Name << ": the version the agent holds";
        }
        EXPECT_EQ(Version(lan), c.SetVersionAfter) << c.Name;
        EXPECT_EQ(QN_RTCIpsetTestEntry(lan, "10.77.1.1") == 0, c.Added) << c.Name;
    }
    EXPECT_NE(QN_RTCIpsetTestEntry(lan, "10.9.1.1"), 0) << "the applied update removed its prefix";
}

// The 30 s wait for the controller's unreachable notice runs on the module's clock.
TEST_F(PeerSubnetWorker, UnavailableWaitExpiresOnTheControlledClock)
{
    // Static, because the clock is passed as a plain function and such a lambda cannot capture a
    // local variable.
    static std::atomic<uint64_t> nowMs;
    nowMs = 1000000; // the clock starts here in every run, repeated runs included
    QN_PeerSiteSetClocks([] { return nowMs.load(); }, nullptr);
    ASSERT_EQ(Policy(77, 0), 0);
    qnagenttest::TakeSent();
    ASSERT_EQ(QN_DealwithPeerHostUnAvailableSync(1, 5, 77), 0);
    // Looks the site up anew at each use instead of keeping a pointer to it across the calls under
    // test.
    auto site = [] { return _QN_PeerSiteListLookup(1, 5, 6); };
    ASSERT_NE(site(), nullptr);
    EXPECT_TRUE(site()->IsWaitTimeout);
    ASSERT_EQ(QN_DealwithPeerHostUnAvailableSync(1, 5, 77), 0);
    // The wait starts at 1000000 ms and ends at 1030000.
    EXPECT_EQ(site()->WaitPolicyTimeout, 1000000u + 30000u) << "a second notice does not move the deadline";

    // Stops one millisecond short, at 1029999; the single millisecond added below reaches the
    // deadline, which already counts as expired.
    nowMs += 29999;
    QN_PeerSiteCheckTimeoutCallback();
    EXPECT_FALSE(site()->IsUnreachable) << "not yet";
    nowMs += 1;
    QN_PeerSiteCheckTimeoutCallback();
    EXPECT_TRUE(site()->IsUnreachable);
    // The expiry takes the policy id away from the site, yet the report below still has to name
    // policy 77.
    EXPECT_EQ(site()->PolicyId, 0u);
    std::vector<qnagenttest::SentMsg> sent = qnagenttest::TakeSent();
    int reports = 0;
    for (auto &m : sent)
        if (m && m->msgbase != nullptr && m->msgbase->peersitepolicystatereport != nullptr) {
            reports++;
            EXPECT_FALSE(m->msgbase->peersitepolicystatereport->isavailable);
            EXPECT_EQ(m->msgbase->peersitepolicystatereport->policyid, 77u);
        }
    // One expiry gives one report, although the unavailable notice came twice.
    EXPECT_EQ(reports, 1);

    // An available notice after the agent's own time-out reports the policy available.
    ASSERT_EQ(QN_DealwithPeerSitePolicyAvailableSync(1, 5, 77), 0);
    sent = qnagenttest::TakeSent();
    bool available = false;
    for (auto &m : sent)
        if (m && m->msgbase != nullptr && m->msgbase->peersitepolicystatereport != nullptr)
            available = m->msgbase->peersitepolicystatereport->isavailable;
    EXPECT_TRUE(available);
}

// The controller's clean-up notice removes the site and its super set with its LAN sets.
TEST_F(PeerSubnetWorker, UnreachableCleanupDestroysTheSuperSet)
{
    ASSERT_EQ(Policy(77, 0), 0);
    ASSERT_EQ(QN_RTCIpsetCreateSuper("vpn1_super_5_6", 64), 0);
    ASSERT_EQ(QN_PeerSiteLanIpsetCreate(1, 5, 6, "vpn1_cpe_5_6_lan1_dyn"), 0);
    // VPN 1, customer 5, client 6, and TRUE for the clean-up.
    QN_SITE_UNREACHABLE_INFO_CONF u = {1, 5, 6, TRUE};
    EXPECT_EQ(QN_PeerSiteUnreachableInfoConfSync(&u), 0);
    EXPECT_EQ(_QN_PeerSiteListLookup(1, 5, 6), nullptr);
    EXPECT_EQ(Version("vpn1_super_5_6"), UINT64_MAX) << "gone";
    EXPECT_EQ(Version("vpn1_cpe_5_6_lan1_dyn"), UINT64_MAX) << "its members too";
    EXPECT_EQ(QN_PeerSiteUnreachableInfoConfSync(&u), 0) << "a site not in the list: still 0";
}

TEST_F(PeerSubnetWorker, FullConfigurationSweepsWhatWasNotResent)
{
    ASSERT_EQ(Policy(77, 0), 0);
    // The start marks what the list holds and the end removes what was not sent again in between.
    // Nothing is sent here, so the site goes.
    QN_SiteSubnetFullConfStartSync();
    QN_SiteSubnetFullConfEndSync();
    EXPECT_EQ(_QN_PeerSiteListLookup(1, 5, 6), nullptr);
    EXPECT_EQ(qnagenttest::Revalidations(), 1u) << "once for the pass (it had a zone-5 policy)";
    ASSERT_EQ(Policy(78, 0), 0);
    QN_SiteSubnetFullConfStartSync();
    ASSERT_EQ(Policy(78, 0), 0);
    QN_SiteSubnetFullConfEndSync();
    ASSERT_NE(_QN_PeerSiteListLookup(1, 5, 6), nullptr) << "resent: kept";

    // The zone-4 policy resent, the zone-5 one not: the site stays without its zone-5 id.
    struct {
        // A policy without ports, as the rest of the record is zero.
        QN_SITE_SUBNET_POLICY_CONF C;
    } z4 = {};
    z4.C.VpnId = 1;
    z4.C.CustomerId = 5;
    z4.C.ClientId = 6;
    z4.C.PolicyId = 90;
    z4.C.ZoneId = 4;
    // The site now has two policies, 78 in zone 5 and 90 in zone 4. Sending only 90 again has to
    // remove 78 without taking the site along.
    ASSERT_EQ(QN_SiteSubnetPolicyAddSync(&z4.C), 0);
    QN_SiteSubnetFullConfStartSync();
    ASSERT_EQ(QN_SiteSubnetPolicyAddSync(&z4.C), 0);
    // Read after the policy was sent again, so the difference below is the work of the end call
    // alone.
    const unsigned revalidations = qnagenttest::Revalidations();
    QN_SiteSubnetFullConfEndSync();
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(1, 5, 6);
    ASSERT_NE(site, nullptr);
    // PolicyId names the site's zone-5 policy, so it falls back to 0 once 78 is gone, although
    // policy 90 remains.
    EXPECT_EQ(site->PolicyId, 0u);
    EXPECT_EQ(_QN_PeerSitePolicyListLookup(&site->PolicyListHead, 78), nullptr);
    EXPECT_NE(_QN_PeerSitePolicyListLookup(&site->PolicyListHead, 90), nullptr);
    EXPECT_EQ(qnagenttest::Revalidations(), revalidations + 1);
}

// A removed LAN set's prefixes leave the LPM policy set unless another LAN set of the site still
// holds them: the same port's other kind or either kind of another port.
TEST_F(PeerSubnetWorker, LpmRemovalKeepsPrefixesOtherLanSetsHold)
{
    ASSERT_EQ(QN_RTCIpsetLPMCreate("vpn1_LPMPolicy", 1024), 0);
    ASSERT_EQ(QN_RTCIpsetCreateSuper("vpn1_super_5_6", 64), 0);
    // Recovery calls build the site with policy 77 and ports 1 and 2 directly, without a policy
    // message and the requests it could cause.
    ASSERT_EQ(QN_RecoverPeerSiteEntry(1, 5, 6, 77), 0);
    ASSERT_EQ(QN_RecoverPeerSiteIntfEntry(1, 5, 6, 1, nullptr), 0);
    ASSERT_EQ(QN_RecoverPeerSiteIntfEntry(1, 5, 6, 2, nullptr), 0);
    struct Case {
        const char *Prefix;
        const char *AlsoIn; // null: only in the removed set
        const char *Probe;
        bool StaysInLpm;
    };
    const Case cases[] = {
        {"10.1.0.0/16", "vpn1_cpe_5_6_lan1_static", "10.1.0.1", true},
        {"10.2.0.0/16", "vpn1_cpe_5_6_lan2_static", "10.2.0.1", true},
        {"10.3.0.0/16", "vpn1_cpe_5_6_lan2_dyn", "10.3.0.1", true},
        {"10.4.0.0/16", nullptr, "10.4.0.1", false},
        {"10.5.0.0/24", "vpn1_cpe_5_6_lan2_dyn", "10.5.0.1", false}, // another length is another prefix
    };
    const char *removed = "vpn1_cpe_5_6_lan1_dyn";
    for (const char *set : {removed, "vpn1_cpe_5_6_lan1_static", "vpn1_cpe_5_6_lan2_static", "vpn1_cpe_5_6_lan2_dyn"})
        ASSERT_EQ(QN_PeerSiteLanIpsetCreate(1, 5, 6, set), 0);
    for (const Case &c : cases) {
        ASSERT_EQ(QN_RTCIpsetAddEntry(removed, c.Prefix), 0);
        if (c.AlsoIn != nullptr) {
            // For the last row the other set gets the /16 instead of the row's own /24.
            ASSERT_EQ(QN_RTCIpsetAddEntry(c.AlsoIn, strcmp(c.Prefix, "10.5.0.0/24") == 0 ? "10.5.0.0/16" : c.Prefix),
                      0);
        }
        std::string line = std::string("add vpn1_LPMPolicy ") + c.Prefix + " policyid=77\n";
        // The LPM entries are written by hand under policy 77, the id passed to the removal, so
        // each row starts with its prefix present.
        ASSERT_EQ(QN_RTCIpsetCmdWithWarnLog(line.c_str(), line.size()), 0);
    }
    QN_LIST_HEAD list;
    QN_InitListHead(&list);
    ASSERT_EQ(QN_RTCIpsetGetEntryList(removed, strlen(removed), &list, nullptr), 0);
    // Port 1 and FALSE name the dynamic set as the one whose prefixes are in the list. Only the
    // LPM set is cleared here; the list still belongs to the test, which releases it afterwards.
    EXPECT_EQ(_QN_PeerSubnetDelFromList(&list, 1, 5, 6, 1, 77, FALSE), 0);
    QN_RTCIpsetReleaseEntryList(&list);
    for (const Case &c : cases)
        EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_LPMPolicy", c.Probe) == 0, c.StaysInLpm) << c.Prefix;
    // The prefix-by-prefix test agrees with what the list removal decided.
    for (const Case &c : cases) {
        QN_CONF_IP_MASK m = {};
        char addr[32];
        unsigned len = 0;
        ASSERT_EQ(sscanf(c.Prefix, "%31[^/]/%u", addr, &len), 2);
        uint32_t be = 0;
        inet_pton(AF_INET, addr, &be);
        m.Ip = ntohl(be);
        m.Mask = static_cast<uint8_t>(len);
        // Must answer yes exactly where the LPM entry was kept, so that the two ways of testing
        // for another holder cannot drift apart.
        EXPECT_EQ(_QN_PeerSubnetDelCheckIfSubnetExistOnOtherLan(1, 5, 6, 1, &m, FALSE) != FALSE, c.StaysInLpm)
            << c.Prefix;
    }
}

// A valid policy checks every port it lists against the datapath: tables whose set is missing,
// outside the super set or at another version are asked for in one request, dynamic before
// static and in port order; current tables only refill the LPM set.
TEST_F(PeerSubnetWorker, ReachablePolicyRequestTable)
{
    ASSERT_EQ(QN_RTCIpsetLPMCreate("vpn1_LPMPolicy", 1024), 0);
    ASSERT_EQ(QN_RTCIpsetCreateSuper("vpn1_super_5_6", 64), 0);
    ASSERT_EQ(QN_PeerSiteLanIpsetCreate(1, 5, 6, "vpn1_cpe_5_6_lan1_static"), 0);
    ASSERT_EQ(QN_RTCIpsetAddEntry("vpn1_cpe_5_6_lan1_static", "10.8.0.0/16"), 0);
    ASSERT_EQ(QN_RTCIpsetSetVersion("vpn1_cpe_5_6_lan1_static", 5), 0);
    // Present at version 3 but outside the super set.
    ASSERT_EQ(QN_RTCIpsetHashNetCreate("vpn1_cpe_5_6_lan2_dyn", 1024), 0);
    // The version matches the one the rows announce, so the missing membership is the one reason
    // left for asking again.
    ASSERT_EQ(QN_RTCIpsetSetVersion("vpn1_cpe_5_6_lan2_dyn", 3), 0);
    qnagenttest::TakeSent();

    struct Port {
        uint32_t Id;
        // The versions the controller announces; 0 means that the port has no table of that kind.
        uint64_t Dyn;
        uint64_t Static;
    };
    struct Case {
        const char *Name;
        std::vector<Port> Ports;
        std::vector<std::string> Asked; // "port:kind:version" ("-" for none)
        bool LpmRefilled;
    };
    // In the last row port 1 has no dynamic set, hence "-", and its static set is at 5 instead of
    // 6. The dynamic set of port 2 is at 3 as announced but outside the super set, and its static
    // set does not exist. The four tables go into one request.
    const Case cases[] = {
        {"the static table current, no dynamic one: nothing asked, the LPM set refilled", {{1, 0, 5}}, {}, true},
        {"the local static set behind", {{1, 0, 6}}, {"1:static:5"}, false},
        {"a missing set is asked for without a version", {{1, 4, 5}}, {"1:dyn:-"}, false},
        {"a set outside the super set is asked for again", {{2, 3, 0}}, {"2:dyn:3"}, false},
        {"two ports needing both tables: one request, in order",
         {{1, 4, 6}, {2, 3, 9}},
         {"1:dyn:-", "1:static:5", "2:dyn:3", "2:static:-"},
         false},
    };
    for (const Case &c : cases) {
        // Forgets the site but leaves the sets in the engine, so each row meets known sets with a
        // site that is new.
        QN_PeerSiteListRelease();
        QN_RTCIpsetCmdWithWarnLog("flush vpn1_LPMPolicy\n", strlen("flush vpn1_LPMPolicy\n"));
        std::vector<QN_SITE_SUBNET_PORT_IPSET_CONF> ports;
        for (const Port &p : c.Ports)
            ports.push_back({1, p.Id, p.Dyn, p.Static});
        QN_SITE_SUBNET_POLICY_CONF conf = {};
        conf.VpnId = 1;
        conf.CustomerId = 5;
        conf.ClientId = 6;
        conf.PolicyId = 77;
        conf.ZoneId = 5;
        conf.PortNum = ports.size();
        // The record points into ports, which therefore has to live until the call has returned.
        conf.PortVersion = ports.data();
        EXPECT_EQ(QN_SiteSubnetPolicyAddSync(&conf), 0) << c.Name;
        std::vector<std::string> asked;
        std::vector<qnagenttest::SentMsg> sent = qnagenttest::TakeSent();
        auto reqs = Requests(sent);
        // At most one message per policy, however many tables it needs.
        EXPECT_LE(reqs.size(), 1u) << c.Name;
        for (auto *r : reqs) {
            EXPECT_EQ(r->requestreason, 0u) << c.Name;
            for (size_t i = 0; i < r->n_routetables; i++) {
                const RouteTable *t = r->routetables[i];
                // Port, kind and the version the agent holds, for example "2:dyn:3"; "-" stands
                // for a request without a version, which means that there is no local set.
                asked.push_back(std::to_string(t->portid) + (t->isstaticroute ? ":static:" : ":dyn:") +
                                (t->has_ipsetversion ? std::to_string(t->ipsetversion) : "-"));
            }
        }
        EXPECT_EQ(asked, c.Asked) << c.Name;
        EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_LPMPolicy", "10.8.1.1") == 0, c.LpmRefilled) << c.Name;
    }

    // A policy that lists no port forgets every port of the site and asks for nothing.
    QN_SITE_SUBNET_POLICY_CONF none = {};
    none.VpnId = 1;
    none.CustomerId = 5;
    none.ClientId = 6;
    none.PolicyId = 77;
    none.ZoneId = 5;
    // PortNum is 0, so each port the site had counts as dropped. The site itself stays, since its
    // policy is valid.
    EXPECT_EQ(QN_SiteSubnetPolicyAddSync(&none), 0);
    std::vector<qnagenttest::SentMsg> sent = qnagenttest::TakeSent();
    EXPECT_TRUE(Requests(sent).empty());
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(1, 5, 6);
    ASSERT_NE(site, nullptr);
    EXPECT_TRUE(QN_ListEmpty(&site->IntfListHead));
    EXPECT_EQ(Version("vpn1_cpe_5_6_lan1_static"), UINT64_MAX) << "its LAN sets are gone";
    EXPECT_NE(QN_RTCIpsetTestEntry("vpn1_LPMPolicy", "10.8.1.1"), 0) << "and their LPM entries";
}

// Zone-5 policies: an invalid one creates the site unreachable and clears its LPM entries; a
// valid one makes it reachable; a valid one that replaces another re-adds the site's prefixes
// under the new id.
TEST_F(PeerSubnetWorker, PolicyValidityAndReplacement)
{
    ASSERT_EQ(QN_RTCIpsetLPMCreate("vpn1_LPMPolicy", 1024), 0);
    ASSERT_EQ(QN_RTCIpsetCreateSuper("vpn1_super_5_6", 64), 0);
    // The invalid policy is the first the agent hears of this site, so it has to create the entry,
    // without taking 77 as the site's policy id.
    ASSERT_EQ(Policy(77, 0, true), 0);
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(1, 5, 6);
    ASSERT_NE(site, nullptr);
    EXPECT_TRUE(site->IsUnreachable);
    EXPECT_EQ(site->PolicyId, 0u);
    EXPECT_FALSE(site->IsPublishRoute);
    EXPECT_EQ(qnagenttest::Revalidations(), 1u);

    ASSERT_EQ(Policy(77, 0), 0);
    // The valid policy changes the entry in place, which is why the pointer taken above is still
    // used.
    EXPECT_FALSE(site->IsUnreachable);
    EXPECT_EQ(site->PolicyId, 77u);
    EXPECT_TRUE(site->IsPublishRoute);

    ASSERT_EQ(QN_PeerSiteLanIpsetCreate(1, 5, 6, "vpn1_cpe_5_6_lan1_dyn"), 0);
    ASSERT_EQ(QN_RTCIpsetAddEntry("vpn1_cpe_5_6_lan1_dyn", "10.9.0.0/16"), 0);
    const char *old = "add vpn1_LPMPolicy 10.9.0.0/16 policyid=77\n";
    // Stands for the entry written while policy 77 was in force, so that the replacement has
    // something to exchange.
    ASSERT_EQ(QN_RTCIpsetCmdWithWarnLog(old, strlen(old)), 0);
    // Zone 5 has one policy per site: 78 pushes 77 out of the list and the prefixes of the LAN set
    // are written again.
    ASSERT_EQ(Policy(78, 0), 0);
    EXPECT_EQ(site->PolicyId, 78u);
    EXPECT_EQ(_QN_PeerSitePolicyListLookup(&site->PolicyListHead, 77), nullptr) << "the old policy left the site";
    EXPECT_EQ(QN_RTCIpsetTestEntry("vpn1_LPMPolicy", "10.9.1.1"), 0) << "re-added under the new id";
    EXPECT_FALSE(site->IsSetLPMFail);

    // Deleting the last policy of the site in zone 4 removes it with its super set.
    EXPECT_EQ(QN_SiteSubnetPolicyDelSync(1, 4, 78), 0);
    EXPECT_EQ(_QN_PeerSiteListLookup(1, 5, 6), nullptr);
    EXPECT_EQ(Version("vpn1_super_5_6"), UINT64_MAX);
}

// The controller's version answer: a port quiet for 120 s whose set differs is asked for again,
// or retried when it still holds a complete table; a port that accepted a table 60 s ago is left
// alone.
TEST_F(PeerSubnetWorker, VersionAnswerTable)
{
    // Quiet time is monotonic: the wall clock stands a day behind and changes nothing.
    static uint64_t mono = 100000;
    // The first function gives monotonic milliseconds and the second wall seconds, 86400 behind.
    // If quiet time were taken from the wall clock, the rows with a receive time would come out
    // differently.
    QN_PeerSiteSetClocks([] { return mono * 1000; }, [] { return mono - 86400; });
    // No worker, so that a queued retry stays in the queue and can be counted.
    ASSERT_EQ(_QN_InitPeerSubnetQueueWithoutWorker(), 0);
    ASSERT_EQ(QN_RTCIpsetCreateSuper("vpn1_super_5_6", 64), 0);
    ASSERT_EQ(Policy(77, 0), 0);
    ASSERT_EQ(QN_PeerSiteLanIpsetCreate(1, 5, 6, "vpn1_cpe_5_6_lan1_dyn"), 0);
    // Version 4 is what the agent holds; the rows answer with 4 for equal and 5 for different.
    ASSERT_EQ(QN_RTCIpsetSetVersion("vpn1_cpe_5_6_lan1_dyn", 4), 0);
    QN_PEER_SITE_DYNRT_INTF_ENTRY *port =
        _QN_PeerSiteDynRtIntfListLookup(&_QN_PeerSiteListLookup(1, 5, 6)->IntfListHead, 1, 1);
    ASSERT_NE(port, nullptr);
    qnagenttest::TakeSent();
    struct Case {
        const char *Name;
        uint64_t LastRecvAgo; // 0: never
        bool HoldsTable;
        uint64_t Controller;
        int Requests;
        size_t Retries;
    };
    // 60 seconds lie within the quiet time of 120 and 121 lie beyond it. A port that never
    // received a table counts as quiet. A held table turns the request into a retry, since the
    // data is already here.
    const Case cases[] = {
        {"equal versions: nothing", 0, false, 4, 0, 0},         {"different, quiet: a request", 0, false, 5, 1, 0},
        {"different, a table held: a retry", 0, true, 5, 0, 1}, {"accepted 60 s ago: not checked", 60, false, 5, 0, 0},
        {"accepted 121 s ago: checked", 121, false, 5, 1, 0},
    };
    for (const Case &c : cases) {
        // 0 has to stay 0, as it stands for "never" and not for a time; otherwise 121 s ago is
        // 100000 - 121 = 99879.
        port->dynRouteInfo.LastRecvTime = c.LastRecvAgo == 0 ? 0 : mono - c.LastRecvAgo;
        if (c.HoldsTable) {
            // A reassembly object at the controller's version stands for a held table; the retry
            // takes its version 5 from there.
            port->dynRouteInfo.FragInfo = _QN_PeerSiteFragInfoAlloc(1);
            port->dynRouteInfo.FragInfo->IpsetVersion = 5;
        }
        QN_SITE_PEERSUBNET_VER_REPLY r = {};
        r.VpnId = 1;
        r.CustomerId = 5;
        r.ClientId = 6;
        r.PortType = 1;
        r.PortId = 1;
        r.HasTimeStamp = TRUE;
        r.TimeStamp = c.Controller;
        EXPECT_EQ(QN_PeerSubnetSynVerReplyProcessSync(&r), 0) << c.Name;
        std::vector<qnagenttest::SentMsg> sent = qnagenttest::TakeSent();
        auto reqs = Requests(sent);
        EXPECT_EQ(static_cast<int>(reqs.size()), c.Requests) << c.Name;
        for (auto *q : reqs) {
            EXPECT_EQ(q->requestreason, 2u) << c.Name;
            // The request carries the local version 4, not the 5 the controller announced.
            EXPECT_EQ(q->routetables[0]->ipsetversion, 4u) << c.Name;
        }
        EXPECT_EQ(QN_PeerSubnetQueueSize(), c.Retries) << c.Name;
        uint32_t to = 0;
        // Takes out what the row queued, so that the next row counts from zero. The loop ends when
        // the one-millisecond wait brings no item.
        while (QN_PEERSUBNET_QUEUE_NODE *n = QN_FetchPeerSubnetQueue(1, &to)) {
            EXPECT_EQ(n->MsgType, static_cast<uint32_t>(QN_PEERSUBNET_MSG_DYNROUTE_RETRY)) << c.Name;
            EXPECT_EQ(n->RtConf.IpsetVersion, 5u) << c.Name;
            _QN_PeerSubnetQueueNodeRelease(n);
        }
        _QN_PeerSiteFragInfoRelease(port->dynRouteInfo.FragInfo);
        // Cleared after the release, or the next row would find a freed table on the port.
        port->dynRouteInfo.FragInfo = nullptr;
    }

    // The receive side: entries without a dynamic version are skipped, the own site only
    // raises the local time stamp, peers are queued.
    DynRouteVersion own = DYN_ROUTE_VERSION__INIT, noStamp = DYN_ROUTE_VERSION__INIT, peer = DYN_ROUTE_VERSION__INIT;
    // The platform's own ids make this entry the agent's own site. It is not queued; its time
    // stamp becomes the local one, checked as 99 below.
    own.customerid = QN_PlatformGetCustomerId();
    own.clientid = QN_PlatformGetDeviceId();
    own.has_timestamp = 1;
    own.timestamp = 99;
    noStamp.customerid = 5;
    noStamp.clientid = 6;
    // Has a static version but no time stamp, which is the dynamic version, so the entry is passed
    // over.
    noStamp.has_staticver = 1;
    noStamp.staticver = 3;
    peer.customerid = 5;
    peer.clientid = 6;
    peer.has_vpnid = 1;
    peer.vpnid = 1;
    peer.has_timestamp = 1;
    peer.timestamp = 8;
    DynRouteVersion *list[] = {&own, &noStamp, &peer};
    SynDynRouteVersionC2O ver = SYN_DYN_ROUTE_VERSION__C2_O__INIT;
    ver.dynrouteversion = list;
    ver.n_dynrouteversion = 3;
    EXPECT_EQ(QN_SiteSubnetSynVerReply(nullptr), -EINVAL);
    EXPECT_EQ(QN_SiteSubnetSynVerReply(&ver), 0);
    EXPECT_EQ(QN_SynVerLocalTimestampGet(), 99u);
    // Of the three entries only the peer's is queued.
    EXPECT_EQ(QN_PeerSubnetQueueSize(), 1u);
    uint32_t to = 0;
    QN_PEERSUBNET_QUEUE_NODE *n = QN_FetchPeerSubnetQueue(1, &to);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->SynVerReply.TimeStamp, 8u);
    EXPECT_EQ(n->SynVerReply.PortId, 1u) << "no portType: port 1";
    _QN_PeerSubnetQueueNodeRelease(n);

    // Queued directly: the port given, both versions with their presence.
    noStamp.has_timestamp = 1;
    noStamp.timestamp = 12;
    QN_PeerSubnetSynVerReplyProcessASync(4, 2, 9, &noStamp);
    // A null version queues nothing: the size below stays at 1, the item from the call before.
    QN_PeerSubnetSynVerReplyProcessASync(4, 2, 9, nullptr);
    EXPECT_EQ(QN_PeerSubnetQueueSize(), 1u);
    n = QN_FetchPeerSubnetQueue(1, &to);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->SynVerReply.VpnId, 4u);
    // Port type 2 is kept as given; nothing is replaced by a default when the item is queued
    // directly.
    EXPECT_EQ(n->SynVerReply.PortType, 2u);
    EXPECT_EQ(n->SynVerReply.PortId, 9u);
    EXPECT_TRUE(n->SynVerReply.HasStaticVer);
    EXPECT_EQ(n->SynVerReply.StaticVer, 3u);
    EXPECT_EQ(n->SynVerReply.TimeStamp, 12u);
    _QN_PeerSubnetQueueNodeRelease(n);
    QN_ReleasePeerSubnetQueue();
}

TEST_F(PeerSubnetWorker, DumpNumbersSitesPoliciesAndPorts)
{
    ASSERT_EQ(_QN_InitPeerSubnetQueueWithoutWorker(), 0);
    // Set by hand, because QN_SiteSubnetInit was not called and a module that is not started
    // answers the dump with -EAGAIN. It is put back before the teardown.
    s_SiteSubnetInitialized = TRUE;
    ASSERT_EQ(Policy(77, 0), 0);
    struct {
        QN_SITE_SUBNET_POLICY_CONF C;
    } rec = {};
    rec.C.VpnId = 1;
    rec.C.CustomerId = 5;
    rec.C.ClientId = 6;
    rec.C.PolicyId = 90;
    rec.C.ZoneId = 4;
    rec.C.PortNum = 0;
    // The same port type and id that Policy(77) listed, so the dump shows two policies but one
    // port.
    QN_SITE_SUBNET_PORT_IPSET_CONF port = {1, 1, 0, 0};
    rec.C.PortNum = 1;
    rec.C.PortVersion = &port;
    ASSERT_EQ(QN_SiteSubnetPolicyAddSync(&rec.C), 0);
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    ASSERT_NE(msg, nullptr);
    EXPECT_GE(QN_DumpPeerSiteInfoToFlexMsg(msg), 0);
    // The length comes from the message's write position, so the text need not end in a zero byte.
    std::string text(reinterpret_cast<const char *>(QN_FlexMsgDataHead(msg)), msg->Pos);
    QN_FlexMsgFree(msg);
    s_SiteSubnetInitialized = FALSE;
    QN_ReleasePeerSubnetQueue();
    const std::string want = "PeerSite dump begin: peerCount=1\n"
                             "PeerSite[1]: vpn=1 peer=5_6 unreachable=0 recvUnAvail=0 waitTimeout=0 needDel=0 "
                             "policyId=77 publishRoute=1 pubRouteFail=0 setLpmFail=0 waitPolicyTimeout=0 "
                             "retryTimeout=0 policyCount=2 intfCount=1\n"
                             "  Policy[1]: policyId=77 zone=5 invalid=0 drop=0 transit=0 unavailable=0 needDel=0\n"
                             "  Policy[2]: policyId=90 zone=4 invalid=0 drop=0 transit=0 unavailable=0 needDel=0\n"
                             "  Intf[1]: portType=1 portId=1 needDel=0 dynVer=0 staticVer=0\n"
                             "PeerSite dump end: iterated=1\n";
    // Compares the beginning only, so text that follows the site part does not matter.
    EXPECT_EQ(text.substr(0, want.size()), want);
}

// A complete table whose application fails stays for retries; the fifth failed retry drops it,
// and the next retry finds nothing.
TEST_F(PeerSubnetWorker, FailedApplicationIsRetriedFiveTimes)
{
    ASSERT_EQ(QN_RTCIpsetLPMCreate("vpn1_LPMPolicy", 1024), 0);
    ASSERT_EQ(QN_RTCIpsetCreateSuper("vpn1_super_5_6", 64), 0);
    ASSERT_EQ(Policy(77, 0), 0);
    // Makes the revalidation answer -EIO, so the application fails although the table itself is
    // complete and valid.
    qnagenttest::SetRevalidateResult(-EIO);
    EXPECT_EQ(AllReply(9, "10.30.0.0"), -EIO);
    // Points at the port's own record, which stays in place during the test. FragInfo in it comes
    // and goes, so it is read anew after each call.
    QN_PEER_SITE_ROUTE_VERSION_INFO *ri =
        &_QN_PeerSiteDynRtIntfListLookup(&_QN_PeerSiteListLookup(1, 5, 6)->IntfListHead, 1, 1)->dynRouteInfo;
    ASSERT_NE(ri->FragInfo, nullptr) << "kept for a retry";
    // The number of retries left. The first application, which failed above, is not counted as one
    // of them.
    EXPECT_EQ(ri->FragInfo->RetryOptCount, 5u);
    QN_SITE_SUBNET_PEERSUBNET_CONF retry = Retry(9);
    for (int i = 1; i <= 4; i++) {
        EXPECT_EQ(QN_PeerSiteSubnetRetry(&retry), -EIO) << i;
        ASSERT_NE(ri->FragInfo, nullptr) << "survives failed retry " << i;
    }
    // The fifth retry uses up the count. It still reports its own failure, and the table is
    // dropped in the same call, so that a table that cannot be applied is not held forever.
    EXPECT_EQ(QN_PeerSiteSubnetRetry(&retry), -EIO);
    EXPECT_EQ(ri->FragInfo, nullptr) << "dropped at the fifth";
    rtctest::LogText(true);
    // Nothing left to retry is no error: an earlier retry may have succeeded, as the log line
    // says.
    EXPECT_EQ(QN_PeerSiteSubnetRetry(&retry), 0);
    EXPECT_NE(rtctest::LogText().find("Not Find FragInfo, maybe retry success."), std::string::npos);

    // Once the datapath answers again, a new table applies and the retry of an old version is
    // ignored.
    qnagenttest::SetRevalidateResult(0);
    // Version 10 starts a new table on the port, and the five failures before it leave no trace in
    // the LAN set.
    EXPECT_EQ(AllReply(10, "10.31.0.0"), 0);
    EXPECT_EQ(Entries("vpn1_cpe_5_6_lan1_dyn"), (std::set<std::string>{"10.31.0.0/16"}));
    EXPECT_EQ(Version("vpn1_cpe_5_6_lan1_dyn"), 10u);
    EXPECT_TRUE(ri->IsNeedDiff) << "an applied all reply";
}

// A table whose application failed after it filled the staging set leaves that set behind; the
// next table of the port starts it empty, so the LAN set holds exactly the new table.
TEST_F(PeerSubnetWorker, StagingSetStartsEmptyAfterAFailedApplication)
{
    // A set of the wrong kind refuses the table's longest-prefix entries.
    ASSERT_EQ(QN_RTCIpsetHashNetCreate("vpn1_LPMPolicy", 1024), 0);
    ASSERT_EQ(QN_RTCIpsetCreateSuper("vpn1_super_5_6", 64), 0);
    ASSERT_EQ(Policy(77, 0), 0);
    const char *lan = "vpn1_cpe_5_6_lan1_dyn";
    EXPECT_LT(AllReply(9, "10.30.0.0"), 0);
    // Its retries fail alike until the table is dropped.
    QN_SITE_SUBNET_PEERSUBNET_CONF retry = Retry(9);
    for (int i = 1; i <= 5; i++)
        EXPECT_LT(QN_PeerSiteSubnetRetry(&retry), 0) << i;
    EXPECT_EQ(Entries("vpn1_cpe_5_6_lan1_dyn_orch"), (std::set<std::string>{"10.30.0.0/16"})) << "left behind";
    // The set of the wrong kind is replaced by a real LPM set, so that the next table can be
    // applied.
    ASSERT_EQ(QN_RTCIpsetDestroy("vpn1_LPMPolicy"), 0);
    ASSERT_EQ(QN_RTCIpsetLPMCreate("vpn1_LPMPolicy", 1024), 0);
    EXPECT_EQ(AllReply(10, "10.31.0.0"), 0);
    EXPECT_EQ(Entries(lan), (std::set<std::string>{"10.31.0.0/16"}));
    EXPECT_EQ(Version(lan), 10u);
}

// The store keeps nothing: recovery finds it empty, sends no command and answers 0.
TEST_F(PeerSubnetWorker, RecoveryOfAnEmptyStoreSendsNothing)
{
    // Starts the log afresh, so that "cmd:" lines from the set-up are not taken for commands of
    // the recovery.
    rtctest::LogText(true);
    const unsigned revalidations = qnagenttest::Revalidations();
    EXPECT_EQ(QN_AgentIpsetPersistentConfRecovery(), 0);
    const std::string log = rtctest::LogText();
    EXPECT_NE(log.find("ipset table is empty"), std::string::npos);
    EXPECT_EQ(log.find("cmd:"), std::string::npos) << "no set command";
    EXPECT_EQ(qnagenttest::Revalidations(), revalidations);
    EXPECT_EQ(s_PeerSiteCount, 0u);
}

// ---- Site ipsets. ----

TEST_F(PeerSubnetWorker, SiteIpsetTaskFillsAndVersionsTheSet)
{
    Cidr c1 = CIDR__INIT;
    c1.ip = 0x0a010000;
    c1.mask = 16;
    Cidr c2 = CIDR__INIT;
    c2.ip = 0xc0a80000;
    c2.mask = 16;
    Cidr *list[] = {&c1, &c2};
    SiteIpsetItem item = SITE_IPSET_ITEM__INIT;
    item.iplist = list;
    item.n_iplist = 2;
    SiteIpset task = SITE_IPSET__INIT;
    char id[] = "abc";
    task.id = id;
    task.version = 7;
    task.ipsetitem = &item;
    // No set exists at this point, so the task has to create it, fill it and give it version 7.
    EXPECT_EQ(QN_ConfigSiteIpSet(&task), 0);
    EXPECT_EQ(Entries("siteIpset_abc"), (std::set<std::string>{"10.1.0.0/16", "192.168.0.0/16"}));
    EXPECT_EQ(Version("siteIpset_abc"), 7u);

    // A newer task leaves exactly its own networks, also in a set that a policy joined and with
    // what an interrupted rebuild left behind; an older or equal one changes nothing.
    const char *super = "vpn1_dst_super_siteIpset_9";
    ASSERT_EQ(QN_RTCIpsetCreateSuper(super, 64), 0);
    ASSERT_EQ(QN_RTCIpsetAddSubIpset(super, "siteIpset_abc"), 0);
    ASSERT_EQ(QN_RTCIpsetHashNetCreate("siteIpset_abc_tmp", 1024), 0);
    ASSERT_EQ(QN_RTCIpsetAddEntry("siteIpset_abc_tmp", "172.16.0.0/12"), 0);
    item.n_iplist = 1;
    task.version = 11;
    EXPECT_EQ(QN_ConfigSiteIpSet(&task), 0);
    EXPECT_EQ(Entries("siteIpset_abc"), (std::set<std::string>{"10.1.0.0/16"}));
    EXPECT_EQ(Version("siteIpset_abc"), 11u);
    EXPECT_EQ(QN_RTCIpsetTestStrictEntry(super, "siteIpset_abc"), 0) << "still a member of the policy's set";
    EXPECT_EQ(Version("siteIpset_abc_tmp"), UINT64_MAX) << "the temporary set is gone";
    SiteIpsetItem empty = SITE_IPSET_ITEM__INIT;
    task.ipsetitem = &empty;
    // 3 is older than the set's 11 and 11 is equal. Both come with an empty list, so a task
    // applied by mistake would show as an emptied set.
    for (uint64_t v : {3u, 11u}) {
        task.version = v;
        EXPECT_EQ(QN_ConfigSiteIpSet(&task), 0) << v;
        EXPECT_EQ(Version("siteIpset_abc"), 11u) << v;
        EXPECT_EQ(Entries("siteIpset_abc"), (std::set<std::string>{"10.1.0.0/16"})) << v;
    }
    task.version = 12;
    EXPECT_EQ(QN_ConfigSiteIpSet(&task), 0);
    EXPECT_TRUE(Entries("siteIpset_abc").empty()) << "a newer empty list empties the set";
    EXPECT_EQ(Version("siteIpset_abc"), 12u);
    // A set that a policy created and no task filled yet takes the first task, whatever its version.
    ASSERT_EQ(QN_RTCIpsetHashNetCreate("siteIpset_def", 1024), 0);
    char def[] = "def";
    task.id = def;
    // A new set has version 0 as well, so a plain "newer than" test would turn this task away and
    // leave the set empty.
    task.version = 0;
    task.ipsetitem = &item;
    EXPECT_EQ(QN_ConfigSiteIpSet(&task), 0);
    EXPECT_EQ(Entries("siteIpset_def"), (std::set<std::string>{"10.1.0.0/16"}));

    struct Case {
        size_t IdLen;
        int Ret;
    };
    // The limit comes from the temporary set, whose name is the longest: "siteIpset_" + 49 +
    // "_tmp" is 63 characters and fits in 64 bytes, with 50 it is 64 and does not. With 54 the
    // set's own name is already too long.
    for (const Case &c : {Case{49, 0}, Case{50, -EOVERFLOW}, Case{54, -EOVERFLOW}}) {
        std::string longId(c.IdLen, 'u');
        task.id = &longId[0];
        std::string set = "siteIpset_" + longId;
        EXPECT_EQ(QN_ConfigSiteIpSet(&task), c.Ret) << c.IdLen;
        // A name of 64 characters cannot be asked for, so the check covers the 50-character id,
        // whose set name has 60.
        if (c.Ret < 0 && set.size() < 64) {
            EXPECT_EQ(Version(set.c_str()), UINT64_MAX) << c.IdLen << ": refused before any set is touched";
        }
    }
    task.id = nullptr;
    EXPECT_EQ(QN_ConfigSiteIpSet(&task), -EINVAL);
}

TEST_F(PeerSubnetWorker, FlushSuperSetJoinsRequestsAndPrunes)
{
    const char *super = "vpn3_dst_super_siteIpset_17";
    ASSERT_EQ(QN_RTCIpsetCreateSuper(super, 64), 0);
    // The super set starts with A, C and 12345 as members; the call below names A, B and 123.
    for (const char *set : {"siteIpset_A", "siteIpset_C", "siteIpset_12345"}) {
        ASSERT_EQ(QN_RTCIpsetHashNetCreate(set, 1024), 0);
        ASSERT_EQ(QN_RTCIpsetAddSubIpset(super, set), 0);
    }
    qnagenttest::TakeSent();
    const char *ids[] = {"A", "B", "123"};
    // A is a member already and stays without being asked for. B and 123 are joined and requested.
    // C is not named and is taken out. 12345 is not named either, but stays because 123 is part of
    // its name.
    EXPECT_EQ(QN_AgentFlushSiteIpsetAmongSuperAndRequest(ids, 3, super), 0);
    std::vector<std::string> asked;
    for (auto &m : qnagenttest::TakeSent())
        if (m && m->msgbase != nullptr && m->msgbase->siteipsetrequest != nullptr)
            for (size_t i = 0; i < m->msgbase->siteipsetrequest->n_ipsets; i++)
                asked.push_back(m->msgbase->siteipsetrequest->ipsets[i]->id);
    EXPECT_EQ(asked, (std::vector<std::string>{"B", "123"})) << "one request, only the sets that just joined";
    EXPECT_EQ(QN_RTCIpsetTestStrictEntry(super, "siteIpset_B"), 0);
    EXPECT_EQ(QN_RTCIpsetTestStrictEntry(super, "siteIpset_A"), 0);
    EXPECT_EQ(QN_RTCIpsetTestStrictEntry(super, "siteIpset_12345"), 0) << "a substring match keeps it";
    EXPECT_NE(QN_RTCIpsetTestStrictEntry(super, "siteIpset_C"), 0) << "no longer named: pruned";
    EXPECT_EQ(Version("siteIpset_C"), 0u) << "the set itself stays";

    // The second call finds the three named sets as members, so it has nothing to join and nothing
    // to ask for.
    EXPECT_EQ(QN_AgentFlushSiteIpsetAmongSuperAndRequest(ids, 3, super), 0);
    bool any = false;
    for (auto &m : qnagenttest::TakeSent())
        any = any || (m && m->msgbase != nullptr && m->msgbase->siteipsetrequest != nullptr);
    EXPECT_FALSE(any) << "all members already: no request";

    // A 33-character id is too long for a request; the call answers with -EOVERFLOW.
    const std::string tooLong(33, 'x');
    const char *bad[] = {tooLong.c_str()};
    EXPECT_EQ(QN_AgentSendSiteIpsetRequest(bad, 1), -EOVERFLOW);
}

// ---- The model, recovery and the interval setting. ----

TEST(PeerSiteModel, PoliciesRecoveryAndInterval)
{
    ASSERT_GE(QN_AgentMemModuleRegister(), 0);
    QN_PeerSiteListRelease();
    // The count is compared with this start value, so the test checks what it adds itself.
    const uint32_t before = s_PeerSiteCount;

    // A policy id the list holds keeps its zone and takes no spare.
    QN_LIST_HEAD policies;
    QN_InitListHead(&policies);
    // The caller allocates the spare entry and passes its address. The list takes it and leaves
    // null when it needs a new entry, and leaves it alone otherwise, so a non-null pointer
    // afterwards is the caller's to free.
    QN_PEER_SITE_POLICY_ENTRY *spare = _QN_PeerSitePolicyEntryAlloc();
    _QN_PeerSitePolicyListAddPolicy(&policies, &spare, 7, 5, FALSE, FALSE, TRUE);
    EXPECT_EQ(spare, nullptr) << "the spare became the entry";
    spare = _QN_PeerSitePolicyEntryAlloc();
    // The same id with other values: the flags are taken over, so the policy is now dropping and
    // valid, but zone 5 stays and zone 3 is ignored.
    _QN_PeerSitePolicyListAddPolicy(&policies, &spare, 7, 3, TRUE, FALSE, FALSE);
    EXPECT_NE(spare, nullptr) << "not needed: the caller frees it";
    _QN_PeerSitePolicyEntryFree(spare);
    QN_PEER_SITE_POLICY_ENTRY *p = _QN_PeerSitePolicyListLookup(&policies, 7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ZoneId, 5u);
    EXPECT_TRUE(p->IsDrop);
    EXPECT_FALSE(p->IsInvalid);
    _QN_PeerSitePolicyListRelease(&policies);
    EXPECT_TRUE(QN_ListEmpty(&policies));

    // A new port answers dynamic and static for its two route infos.
    QN_PEER_SITE_DYNRT_INTF_ENTRY *intf = _QN_PeerSiteDynRtIntfEntryAlloc();
    ASSERT_NE(intf, nullptr);
    EXPECT_FALSE(intf->dynRouteInfo.IsStaticRt);
    EXPECT_TRUE(intf->staticRouteInfo.IsStaticRt);
    _QN_PeerSiteDynRtIntfEntryFree(intf);

    // Recovery: a port of a site not restored is dirty data; the same port twice stays one;
    // a site that has its zone-5 policy keeps it.
    uint32_t policy = 99;
    // Returns 0 although the site is not there: a stored port without its site is skipped and does
    // not stop the recovery.
    EXPECT_EQ(QN_RecoverPeerSiteIntfEntry(2, 7, 8, 1, &policy), 0);
    EXPECT_EQ(policy, 99u) << "no site: nothing written";
    EXPECT_EQ(QN_RecoverPeerSiteEntry(2, 7, 8, 41), 0);
    EXPECT_EQ(s_PeerSiteCount, before + 1);
    EXPECT_EQ(QN_RecoverPeerSiteIntfEntry(2, 7, 8, 1, &policy), 0);
    // The policy output may be null when the caller does not need it. The second call for port 1
    // adds no second entry, as the count below shows.
    EXPECT_EQ(QN_RecoverPeerSiteIntfEntry(2, 7, 8, 1, nullptr), 0);
    EXPECT_EQ(policy, 41u);
    QN_PEER_SITE_ENTRY *site = _QN_PeerSiteListLookup(2, 7, 8);
    ASSERT_NE(site, nullptr);
    // A restored site counts as unreachable until a policy says otherwise.
    EXPECT_TRUE(site->IsUnreachable);
    size_t ports = 0;
    QN_PEER_SITE_DYNRT_INTF_ENTRY *it;
    QN_ListForEachEntry(it, &site->IntfListHead, List) ports++;
    EXPECT_EQ(ports, 1u);
    // The site already has zone-5 policy 41, so 42 does not replace it.
    EXPECT_EQ(QN_RecoverPeerSiteEntry(2, 7, 8, 42), 0);
    EXPECT_EQ(site->PolicyId, 41u) << "an existing zone-5 policy stays";
    QN_PEER_SITE_POLICY_ENTRY *restored = _QN_PeerSitePolicyListLookup(&site->PolicyListHead, 41);
    ASSERT_NE(restored, nullptr);
    EXPECT_TRUE(restored->IsDrop && restored->IsTransit && !restored->IsInvalid) << "it does not make the site publish";
    // Works out the publish flag from the policy list. The restored policy is valid but marked
    // drop and transit, so the site stays unpublished.
    _QN_PeerSiteUpdateAndDealPolicyStatus_NL(site);
    EXPECT_FALSE(site->IsPublishRoute);

    // The route-state reset keeps versions and drops what is being received.
    ASSERT_FALSE(QN_ListEmpty(&site->IntfListHead));
    it = QN_ListFirstEntry(&site->IntfListHead, QN_PEER_SITE_DYNRT_INTF_ENTRY, List);
    it->dynRouteInfo.LastRecvTime = 5;
    it->dynRouteInfo.IsNeedDiff = TRUE;
    it->dynRouteInfo.IpsetVersion = 9;
    // Two slots with nothing received in them: a table on its way in, which the reset has to free.
    it->staticRouteInfo.FragInfo = _QN_PeerSiteFragInfoAlloc(2);
    // The version stays because it describes what the set holds; receive time, diff flag and
    // half-received tables describe what is in progress and are dropped.
    _QN_PeerSiteSubnetIpsetFlushAll(site);
    EXPECT_EQ(it->dynRouteInfo.LastRecvTime, 0u);
    EXPECT_FALSE(it->dynRouteInfo.IsNeedDiff);
    EXPECT_EQ(it->dynRouteInfo.IpsetVersion, 9u);
    EXPECT_EQ(it->staticRouteInfo.FragInfo, nullptr);
    QN_PeerSiteListRelease();
    EXPECT_EQ(s_PeerSiteCount, before);

    struct Case {
        bool Present;
        uint32_t Interval;
        int Ret;
        uint32_t Stored;
    };
    // The rows build on each other: the first stores 30, and the refused 0 and null pointer after
    // it must leave 30 in place.
    for (const Case &c : {Case{true, 30, 0, 30}, Case{true, 0, -EINVAL, 30}, Case{false, 0, -EINVAL, 30}}) {
        RouteSyncInterval r = ROUTE_SYNC_INTERVAL__INIT;
        r.interval = c.Interval;
        EXPECT_EQ(QN_RouteSyncIntervalConf(c.Present ? &r : nullptr), c.Ret) << c.Interval;
        EXPECT_EQ(QN_RouteSyncIntervalGet(), c.Stored) << c.Interval;
    }
}

// ---- Dumps, schedule, alarms. ----

TEST(PeerSiteDump, EmptyAndBeforeStart)
{
    QN_FLEXIBLE_MSG *msg = QN_FlexMsgAlloc();
    ASSERT_NE(msg, nullptr);
    // The null message is refused before the start state is looked at; a usable message then gets
    // -EAGAIN.
    EXPECT_EQ(QN_DumpPeerSiteInfoToFlexMsg(nullptr), -EINVAL);
    EXPECT_EQ(QN_DumpPeerSiteInfoToFlexMsg(msg), -EAGAIN) << "not started";
    QN_FlexMsgFree(msg);
}

// The schedule runs on the monotonic clock: the wall clock set back a day (or ahead) on the way
// neither holds the reports back nor hurries them.
TEST(SynVerSchedule, DoublesUpTo120Seconds)
{
    // Static, so that the clock functions below can read them without a capture.
    static uint64_t now = 0;
    static int64_t step = 0;
    QN_PeerSiteSetClocks([] { return now * 1000; }, [] { return static_cast<uint64_t>(now + step); });
    // No jump, a day back and a day ahead; the three runs must give the same schedule.
    for (int64_t jump : {0L, -86400L, 86400L}) {
        // Starts the intervals over, since the run before left them at their longest.
        _QN_SynVerInfoReset();
        std::vector<uint64_t> due;
        step = 1700000000;
        // Asks once per simulated second. Each yes counts as a sent report and moves the next one
        // on.
        for (now = 1000; now <= 1000 + 400; now++) {
            // The jump falls between the reports at 14 and 30 seconds, so a schedule that used the
            // wall clock would miss 30 or send too early.
            if (now == 1020)
                step += jump;
            if (_QN_IsNeedSendSynVerMsg())
                due.push_back(now - 1000);
        }
        // The gaps are 2, 4, 8, 16, 32 and 64 seconds. The next would be 128 and is held at 120,
        // so 126 is followed by 246 and 366.
        EXPECT_EQ(due, (std::vector<uint64_t>{0, 2, 6, 14, 30, 62, 126, 246, 366})) << jump;
    }
    QN_PeerSiteSetClocks(nullptr, nullptr);
}

TEST(DynRtAlarm, ReportListsTheAreasInDescendingOrder)
{
    ASSERT_GE(QN_AgentMemModuleRegister(), 0);
    ASSERT_TRUE(qnagenttest::SendQueueReady());
    struct Case {
        const char *Name;
        std::function<void()> Raise;
        // Pairs of area and positive error code, in the order the report must list them.
        std::vector<std::pair<uint32_t, uint32_t>> Infos;
    };
    // The persistent store is area 1, the ipsets are area 2 and the LPM set is area 3. In the last
    // row area 1 is raised first but listed last. A code of 0 raises nothing, so no report is
    // sent.
    const Case cases[] = {
        {"nothing raised: nothing sent", [] { QN_AgentAlarmIpsetError(0); }, {}},
        {"the item's -2", [] { QN_AgentAlarmIpsetError(-ENOENT); }, {{2, 2}}},
        {"two store failures keep the first",
         [] {
             QN_AgentAlarmPersistentError(-5);
             QN_AgentAlarmPersistentError(-28);
         },
         {{1, 5}}},
        {"areas 1 and 3",
         [] {
             QN_AgentAlarmPersistentError(-1);
             QN_AgentAlarmLPMError(-3);
         },
         {{3, 3}, {1, 1}}},
    };
    for (const Case &c : cases) {
        // Empties both the sent messages and the latches, so that the report holds this row's
        // alarms alone.
        qnagenttest::TakeSent();
        QN_AgentAlarmInit();
        c.Raise();
        QN_AgentAlarmProcess();
        std::vector<qnagenttest::SentMsg> sent = qnagenttest::TakeSent();
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (auto &m : sent)
            if (m && m->msgbase != nullptr && m->msgbase->alarmreport != nullptr) {
                // The areas are entries of one report, so the first report is the one to read.
                const AlarmReport *r = m->msgbase->alarmreport->reports[0];
                EXPECT_TRUE(r->has_timestamp) << c.Name;
                for (size_t i = 0; i < r->n_infos; i++)
                    got.emplace_back(r->infos[i]->alarmmod, r->infos[i]->alarmcode);
            }
        EXPECT_EQ(got, c.Infos) << c.Name;
    }
    // The last row leaves two areas raised; they are cleared for the tests that follow.
    QN_AgentAlarmInit();
}

} // namespace
