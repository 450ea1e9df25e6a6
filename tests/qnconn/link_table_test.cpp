// Tunnel nets and their link tables: net refusals, link add and update with their
// acknowledgements, the tunnel port set, the 64-link limit, ids outside the range, peer learning,
// dumps, and a failed add that gives its port back.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ipset/src/qn_ipset.h"
#include "qnconn/conn/conn_ports.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_net.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/tessel/log_capture.h"

namespace {

const uint8_t kNet = 7;

QN_CONF_LINK Conf(uint32_t LinkId, uint8_t Flags, uint16_t LocalPort, uint8_t Type = QN_CONF_LINK_TYPE_P2P,
                  uint32_t Mode = QN_CONF_LINK_MODE_UDP)
{
    QN_CONF_LINK c;
    memset(&c, 0, sizeof(c));
    QN_ConfLinkSetIds(&c, kNet, LinkId);
    c.Flags = static_cast<uint8_t>(Flags | (Type << QN_CONF_LINK_TYPE_SHIFT));
    c.Mode = Mode;
    c.LocalSitePort = LocalPort;
    c.PeerSitePort = 5000;
    c.LocalVpnId = 3;
    c.KeepaliveInterval = 1;
    c.KeepaliveTimeout = 5;
    c.ProtoVersion = 2;
    return c;
}

class LinkTable : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
    }
    static void TearDownTestSuite()
    {
        QN_TimerModuleExit();
        QN_RcuUnregisterThread();
    }
    void SetUp() override
    {
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_NetInit(), 0);
        ASSERT_EQ(QNCon_NetAdd(kNet, 1, 0), 0);
    }
    void TearDown() override
    {
        QNCon_NetDelete(kNet);
        QN_NetExit();
        QN_IPSetExit();
    }
    qntest::LogCapture log_{QN_LOG_MOD_QNCONN};
};

TEST_F(LinkTable, NetRegistryRefusals)
{
    EXPECT_EQ(QNCon_NetAdd(kNet, 1, 0), QN_ERR_NETEXIST);
    EXPECT_EQ(QNCon_NetDelete(kNet + 1), QN_ERR_NONET);
    EXPECT_EQ(QN_NetLinkCnt(kNet + 1), QN_ERR_NONET);
    EXPECT_EQ(QN_NetLinkDirTblGet(kNet + 1), nullptr);
    EXPECT_EQ(QN_NetLinkCnt(kNet), 0);
    QN_CONF_LINK c = Conf(1, QN_CONF_LINK_ROLE, 4000);
    EXPECT_EQ(QN_LinkAdd(kNet + 1, &c, nullptr), QN_ERR_NONET);
    EXPECT_EQ(QN_LinkDel(kNet + 1, 1, nullptr), QN_ERR_NONET);
    uint32_t vpn = 0;
    EXPECT_EQ(QN_LinkGetLocalVpnId(kNet + 1, 1, &vpn), QN_ERR_NONET);
}

TEST_F(LinkTable, AddUpdateDeleteWithAcknowledgements)
{
    struct Step {
        const char *What;
        char Op; // 'a' add, 'd' delete
        QN_CONF_LINK Link;
        int Ret;
        uint8_t Ack;
        int Count;
    };
    const Step steps[] = {
        {"new persistent responder", 'a', Conf(1, QN_CONF_LINK_ROLE | QN_CONF_LINK_PERSISTENT, 4000), 0,
         QN_CONF_ACK_NEW_PERSISTENT, 1},
        {"update to not persistent keeps type, role and mode", 'a',
         Conf(1, 0, 4000, QN_CONF_LINK_TYPE_C2C, QN_CONF_LINK_MODE_RAW), 0,
         QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT, 1},
        {"second link", 'a', Conf(0x10203, QN_CONF_LINK_ROLE, 4001), 0, 0, 2},
        {"delete of an absent link", 'd', Conf(9, 0, 0), QN_ERR_NOLINK, 0, 2},
        {"delete of id 0", 'd', Conf(0, 0, 0), QN_ERR_NOLINK, 0, 2},
        {"delete", 'd', Conf(1, 0, 0), 0, 0, 1},
    };
    for (const Step &s : steps) {
        uint8_t ack = 0xff;
        int ret = s.Op == 'a' ? QN_LinkAdd(kNet, &s.Link, &ack) : QN_LinkDel(kNet, QN_ConfLinkId(&s.Link), &ack);
        EXPECT_EQ(ret, s.Ret) << s.What;
        if (s.Ret == 0) {
            EXPECT_EQ(ack, s.Ack) << s.What;
        }
        EXPECT_EQ(QN_NetLinkCnt(kNet), s.Count) << s.What;
    }
    EXPECT_EQ(QN_LinkGet(kNet, 1), nullptr);
    QN_LINK *l = QN_LinkGet(kNet, 0x10203);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(QN_LinkStateOf(l), QN_LINK_STATE_INIT);
    EXPECT_TRUE(QN_LinkIsResponder(l));
    QN_LinkPut(l);
    // The update above kept the first add's type, role and mode.
    QN_CONF_LINK c = Conf(5, QN_CONF_LINK_ROLE, 4002, QN_CONF_LINK_TYPE_C2P, QN_CONF_LINK_MODE_RAW);
    ASSERT_EQ(QN_LinkAdd(kNet, &c, nullptr), 0);
    c = Conf(5, 0, 4002, QN_CONF_LINK_TYPE_C2C, QN_CONF_LINK_MODE_UDP);
    ASSERT_EQ(QN_LinkAdd(kNet, &c, nullptr), 0);
    EXPECT_TRUE(QN_LinkIsRawMode(kNet, 5));
    l = QN_LinkGet(kNet, 5);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(QN_LinkIsResponder(l));
    EXPECT_EQ(l->Flags1.load() & QN_LINK_F1_TYPE_MASK, QN_LINK_TYPE_C2P);
    QN_LinkPut(l);
    uint32_t vpn = 0;
    EXPECT_EQ(QN_LinkGetLocalVpnId(kNet, 5, &vpn), 0);
    EXPECT_EQ(vpn, 3U);
    EXPECT_EQ(QN_LinkGetLocalVpnId(kNet, 6, &vpn), QN_ERR_NOLINK);
    EXPECT_EQ(log_.Count("add link {7:5} success"), 2);
}

TEST_F(LinkTable, IdsOutsideTheRangeAreNeverFound)
{
    for (uint32_t id : {0U, 0x1000000U, 0xFFFFFFFFU}) {
        EXPECT_EQ(QN_LinkGet(kNet, id), nullptr) << id;
        EXPECT_FALSE(QN_LinkIsRawMode(kNet, id)) << id;
        uint32_t vpn = 0;
        EXPECT_EQ(QN_LinkGetLocalVpnId(kNet, id, &vpn), QN_ERR_NONET) << id;
    }
    // The largest id is a valid one.
    QN_CONF_LINK c = Conf(QN_LINK_ID_MAX, QN_CONF_LINK_ROLE, 4000);
    ASSERT_EQ(QN_LinkAdd(kNet, &c, nullptr), 0);
    QN_LINK *l = QN_LinkGet(kNet, QN_LINK_ID_MAX);
    EXPECT_NE(l, nullptr);
    QN_LinkPut(l);
}

TEST_F(LinkTable, LocalPortMovesInTheTunnelPortSet)
{
    EXPECT_EQ(QN_IsConnPkt(4000), 0);
    QN_CONF_LINK c = Conf(1, QN_CONF_LINK_ROLE, 4000);
    ASSERT_EQ(QN_LinkAdd(kNet, &c, nullptr), 0);
    EXPECT_NE(QN_IsConnPkt(4000), 0);
    c.LocalSitePort = 4001;
    ASSERT_EQ(QN_LinkAdd(kNet, &c, nullptr), 0);
    EXPECT_EQ(QN_IsConnPkt(4000), 0);
    EXPECT_NE(QN_IsConnPkt(4001), 0);
    ASSERT_EQ(QN_LinkDel(kNet, 1, nullptr), 0);
    EXPECT_EQ(QN_IsConnPkt(4001), 0);
}

TEST_F(LinkTable, FailedAddGivesItsPortBack)
{
    // An initiator asks the host tables for its peer; with none configured the add fails.
    QN_CONF_LINK c = Conf(1, 0, 4100);
    EXPECT_EQ(QN_LinkAdd(kNet, &c, nullptr), QN_ERR_NOPEERIP);
    EXPECT_EQ(QN_IsConnPkt(4100), 0);
    EXPECT_EQ(QN_NetLinkCnt(kNet), 0);
    EXPECT_EQ(QN_LinkGet(kNet, 1), nullptr);
    EXPECT_EQ(log_.Count("add link {7:1} failed, ret=-11001"), 1);
}

TEST_F(LinkTable, SixtyFifthLinkIsRefused)
{
    for (uint32_t id = 1; id <= QN_LINK_MAX; id++) {
        QN_CONF_LINK c = Conf(id * 300, QN_CONF_LINK_ROLE, 4000); // spread over directory blocks
        ASSERT_EQ(QN_LinkAdd(kNet, &c, nullptr), 0) << id;
    }
    QN_CONF_LINK extra = Conf(65 * 300, QN_CONF_LINK_ROLE, 4000);
    EXPECT_EQ(QN_LinkAdd(kNet, &extra, nullptr), QN_ERR_LINK_LIMIT_EXCEEDED);
    EXPECT_EQ(log_.Count("max. allowed links 64 exceeded"), 1);
    QN_CONF_LINK again = Conf(300, QN_CONF_LINK_ROLE, 4000);
    uint8_t ack = 0;
    EXPECT_EQ(QN_LinkAdd(kNet, &again, &ack), 0);
    EXPECT_EQ(ack, QN_CONF_ACK_IS_UPDATE);
    EXPECT_EQ(QN_NetLinkCnt(kNet), 64);
    // The shared port stays in the set until its last link goes.
    for (uint32_t id = 1; id < QN_LINK_MAX; id++)
        ASSERT_EQ(QN_LinkDel(kNet, id * 300, nullptr), 0) << id;
    EXPECT_NE(QN_IsConnPkt(4000), 0);
    ASSERT_EQ(QN_LinkDel(kNet, QN_LINK_MAX * 300, nullptr), 0);
    EXPECT_EQ(QN_IsConnPkt(4000), 0);
}

TEST_F(LinkTable, ResponderFollowsItsPeerAndLogsEachChangeOnce)
{
    QN_CONF_LINK c = Conf(2, QN_CONF_LINK_ROLE, 4000);
    ASSERT_EQ(QN_LinkAdd(kNet, &c, nullptr), 0);
    QN_LINK *l = QN_LinkGet(kNet, 2);
    ASSERT_NE(l, nullptr);
    QN_INET_ADDR a;
    memset(&a, 0, sizeof(a));
    const uint8_t ip1[4] = {10, 212, 0, 2};
    const uint8_t ip2[4] = {10, 212, 0, 6};
    struct Row {
        const uint8_t *Ip;
        uint16_t Port;
        const char *Log;
    } rows[] = {
        {ip1, 5000, "link {7:2} peer info changed, 0.0.0.0:5000 => 10.212.0.2:5000"},
        {ip1, 5000, nullptr},
        {ip1, 5001, "link {7:2} peer info changed, 10.212.0.2:5000 => 10.212.0.2:5001"},
        {ip2, 5001, "link {7:2} peer info changed, 10.212.0.2:5001 => 10.212.0.6:5001"},
    };
    for (const Row &r : rows) {
        memcpy(&a, r.Ip, 4);
        const int before = log_.Count("peer info changed");
        EXPECT_EQ(QN_LinkUpdatePeerInfo(l, &a, r.Port), 0);
        if (r.Log == nullptr) {
            EXPECT_EQ(log_.Count("peer info changed"), before);
        } else {
            EXPECT_EQ(log_.Count(r.Log), 1) << r.Log;
        }
        EXPECT_EQ(memcmp(&l->PeerIp, &a, sizeof(a)), 0);
        EXPECT_EQ(l->PeerSitePort, r.Port);
    }
    QN_LinkPut(l);
}

TEST_F(LinkTable, DeleteWaitsForTheLastReference)
{
    QN_CONF_LINK c = Conf(3, QN_CONF_LINK_ROLE, 4000);
    ASSERT_EQ(QN_LinkAdd(kNet, &c, nullptr), 0);
    QN_LINK *held = QN_LinkGet(kNet, 3);
    ASSERT_NE(held, nullptr);
    std::atomic<bool> released{false};
    std::atomic<bool> deletedBeforeRelease{false};
    std::atomic<int> ret{1};
    std::thread deleter([&] {
        QN_RcuRegisterThread();
        ret = QN_LinkDel(kNet, 3, nullptr);
        deletedBeforeRelease = !released.load();
        QN_RcuUnregisterThread();
    });
    // Poll until the link is gone from lookups: the delete is then waiting on our reference.
    for (int i = 0; i < 5000 && QN_NetLinkCnt(kNet) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(QN_LinkGet(kNet, 3), nullptr);
    released = true;
    QN_LinkPut(held);
    deleter.join();
    EXPECT_EQ(ret.load(), 0);
    EXPECT_FALSE(deletedBeforeRelease.load());
}

TEST_F(LinkTable, DumpCopiesEveryLink)
{
    int32_t count = -1;
    QN_LINK_INFO_LIST *list = QN_NetLinkTblDup(kNet, &count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list->First, nullptr);
    QN_NetLinkTblDupFree(list);

    QN_CONF_LINK a =
        Conf(1, QN_CONF_LINK_ROLE | QN_CONF_LINK_PERSISTENT | QN_CONF_LINK_SIMU, 4000, QN_CONF_LINK_TYPE_C2C);
    a.Thresh = 20;
    a.WanId = 2;
    a.PeerSiteId = 77;
    QN_CONF_LINK b = Conf(2, QN_CONF_LINK_ROLE, 4001);
    ASSERT_EQ(QN_LinkAdd(kNet, &a, nullptr), 0);
    ASSERT_EQ(QN_LinkAdd(kNet, &b, nullptr), 0);
    list = QN_NetLinkTblDup(kNet, &count);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 2);
    // Newest first.
    ASSERT_NE(list->First, nullptr);
    EXPECT_EQ(QN_ConfLinkId(&list->First->Info.LinkConf), 2U);
    ASSERT_NE(list->First->Next, nullptr);
    const QN_LINK_INFO &i = list->First->Next->Info;
    EXPECT_EQ(i.LinkConf.IdWord, a.IdWord);
    EXPECT_EQ(i.LinkConf.Flags, a.Flags);
    EXPECT_EQ(i.LinkConf.Thresh, 20);
    EXPECT_EQ(i.LinkConf.WanId, 2);
    EXPECT_EQ(i.LinkConf.PeerSiteId, 77U);
    EXPECT_EQ(i.LinkConf.LocalSitePort, 4000);
    EXPECT_EQ(i.LinkConf.KeepaliveTimeout, 5);
    EXPECT_EQ(i.State, static_cast<uint32_t>(QN_LINK_STATE_INIT));
    EXPECT_EQ(i.Mtu, 1500 - 20 - 8);
    EXPECT_EQ(list->First->Next->Next, nullptr);
    QN_NetLinkTblDupFree(list);
}

} // namespace

namespace {

QN_INET_ADDR Ip4(uint8_t A, uint8_t B, uint8_t C, uint8_t D)
{
    QN_INET_ADDR a;
    memset(&a, 0, sizeof(a));
    const uint8_t b[4] = {A, B, C, D};
    memcpy(&a, b, 4);
    return a;
}

} // namespace

// Links are found by their outer 4-tuple once a grace period has passed after their peer was
// set; a second link of the same 4-tuple stays out of the hash (logged) until the holder leaves
// the tuple, a peer change moves the link, and a deleted link is found no more.
TEST_F(LinkTable, FourTupleLookup)
{
    for (uint32_t id : {1U, 2U}) {
        QN_CONF_LINK c = Conf(id, QN_CONF_LINK_ROLE, 4000);
        ASSERT_EQ(QN_LinkAdd(kNet, &c, nullptr), 0);
    }
    QN_LINK *l1 = QN_LinkGet(kNet, 1);
    QN_LINK *l2 = QN_LinkGet(kNet, 2);
    const QN_INET_ADDR none = Ip4(0, 0, 0, 0), x = Ip4(10, 212, 0, 2), y = Ip4(10, 212, 0, 6);
    auto find = [&](const QN_INET_ADDR &Peer, uint16_t PeerPort) {
        QN_LINK *l = QN_LinkGetBy4Tuple(kNet, &none, &Peer, 4000, PeerPort);
        const uint32_t id = l != nullptr ? QN_LinkIdOf(l) : 0;
        QN_LinkPut(l);
        return id;
    };
    ASSERT_EQ(QN_LinkUpdatePeerInfo(l1, &x, 5000), 0);
    QN_RcuBarrier();
    EXPECT_EQ(find(x, 5000), 1U);
    EXPECT_EQ(find(x, 5001), 0U) << "another peer port";
    EXPECT_EQ(QN_LinkGetBy4Tuple(kNet + 1, &none, &x, 4000, 5000), nullptr) << "another net";

    ASSERT_EQ(QN_LinkUpdatePeerInfo(l2, &x, 5000), 0);
    QN_RcuBarrier();
    EXPECT_EQ(log_.Count("link {7:2} has same 4-tuple link in hash table as link {7:1}"), 1);
    EXPECT_EQ(find(x, 5000), 1U);

    ASSERT_EQ(QN_LinkUpdatePeerInfo(l1, &y, 5000), 0);
    QN_RcuBarrier();
    EXPECT_EQ(find(y, 5000), 1U);
    EXPECT_EQ(find(x, 5000), 2U) << "the link left its old bucket; the second, kept out, takes the tuple";

    // The hash of an IPv4 address: the top 10 bits of its word times 0x9e370001.
    EXPECT_EQ(QN_LinkHashIdx(&x), (x.All[0] * 0x9e370001U) >> 22);
    QN_LinkPut(l1);
    QN_LinkPut(l2);
    EXPECT_EQ(QN_LinkDel(kNet, 1, nullptr), 0);
    EXPECT_EQ(find(y, 5000), 0U);
}

namespace {

QN_INET_ADDR Ip6(uint8_t Last)
{
    QN_INET_ADDR a;
    memset(&a, 0, sizeof(a));
    const uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, Last};
    memcpy(&a, b, sizeof(b));
    return a;
}

// The id of the link the hash answers for the 4-tuple (no local address: the tests have no WAN).
uint32_t Find(const QN_INET_ADDR &Peer, uint16_t LocalPort, uint16_t PeerPort)
{
    const QN_INET_ADDR none = Ip4(0, 0, 0, 0);
    QN_LINK *l = QN_LinkGetBy4Tuple(kNet, &none, &Peer, LocalPort, PeerPort);
    const uint32_t id = l != nullptr ? QN_LinkIdOf(l) : 0;
    QN_LinkPut(l);
    return id;
}

// Adds a responder on the local port and lets it learn its peer; a grace period later the hash
// holds it, or keeps it out when another link has the same 4-tuple.
void AddLearnt(uint32_t LinkId, uint8_t Flags, uint16_t LocalPort, const QN_INET_ADDR &Peer, uint16_t PeerPort)
{
    QN_CONF_LINK c = Conf(LinkId, static_cast<uint8_t>(QN_CONF_LINK_ROLE | Flags), LocalPort);
    ASSERT_EQ(QN_LinkAdd(kNet, &c, nullptr), 0);
    QN_LINK *l = QN_LinkGet(kNet, LinkId);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(QN_LinkUpdatePeerInfo(l, &Peer, PeerPort), 0);
    QN_LinkPut(l);
    QN_RcuBarrier();
}

int ChangePeer(uint32_t LinkId, const QN_INET_ADDR &Peer, uint16_t PeerPort)
{
    QN_LINK *l = QN_LinkGet(kNet, LinkId);
    const int ret = l != nullptr ? QN_LinkUpdatePeerInfo(l, &Peer, PeerPort) : -1;
    QN_LinkPut(l);
    return ret;
}

} // namespace

// A link kept out of the hash because another held its 4-tuple takes the tuple as soon as the
// holder leaves it, deleted or moved by a learnt peer or an update; until then its datagrams
// would find no link. Of those kept out, the one added first takes it, whatever the ids: the
// table is then as it would be had the holder never been added.
TEST_F(LinkTable, KeptOutLinkTakesTheTupleItsHolderLeaves)
{
    enum Leave { kDelete, kNewPeerIp, kNewPeerPort, kNewLocalPort };
    const struct Row {
        const char *Name;
        bool V6;
        Leave How;
    } rows[] = {
        {"holder deleted", false, kDelete},
        {"IPv6 holder deleted", true, kDelete},
        {"holder learns another peer address", false, kNewPeerIp},
        {"IPv6 holder learns another peer address", true, kNewPeerIp},
        {"holder learns another peer port", false, kNewPeerPort},
        {"holder's local port moved by an update", false, kNewLocalPort},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        const QN_INET_ADDR x = r.V6 ? Ip6(2) : Ip4(10, 212, 0, 2);
        const QN_INET_ADDR y = r.V6 ? Ip6(6) : Ip4(10, 212, 0, 6);
        const uint8_t flags = r.V6 ? QN_CONF_LINK_IPV6 : 0;
        const int refused = log_.Count("has same 4-tuple link in hash table as link {7:5}");
        // Added in this order: 5 holds the tuple, 8 and then 6 are kept out.
        for (uint32_t id : {5U, 8U, 6U})
            AddLearnt(id, flags, 4000, x, 5000);
        ASSERT_EQ(Find(x, 4000, 5000), 5U);
        ASSERT_EQ(log_.Count("has same 4-tuple link in hash table as link {7:5}"), refused + 2);

        // Where the holder is found afterwards when it moved.
        QN_INET_ADDR gone = x;
        uint16_t goneLocal = 4000, gonePeer = 5000;
        switch (r.How) {
        case kDelete:
            ASSERT_EQ(QN_LinkDel(kNet, 5, nullptr), 0);
            break;
        case kNewPeerIp:
            ASSERT_EQ(ChangePeer(5, y, 5000), 0);
            gone = y;
            break;
        case kNewPeerPort:
            ASSERT_EQ(ChangePeer(5, x, 5001), 0);
            gonePeer = 5001;
            break;
        case kNewLocalPort: {
            QN_CONF_LINK c = Conf(5, static_cast<uint8_t>(QN_CONF_LINK_ROLE | flags), 4002);
            ASSERT_EQ(QN_LinkAdd(kNet, &c, nullptr), 0);
            goneLocal = 4002;
            break;
        }
        }
        EXPECT_EQ(Find(x, 4000, 5000), 8U) << "at once, with no grace period to wait for";
        QN_RcuBarrier();
        EXPECT_EQ(Find(x, 4000, 5000), 8U);
        if (r.How != kDelete) {
            EXPECT_EQ(Find(gone, goneLocal, gonePeer), 5U);
        }

        // The next in line takes the tuple when 8 goes, and nobody once 6 goes too.
        ASSERT_EQ(QN_LinkDel(kNet, 8, nullptr), 0);
        EXPECT_EQ(Find(x, 4000, 5000), 6U);
        ASSERT_EQ(QN_LinkDel(kNet, 6, nullptr), 0);
        EXPECT_EQ(Find(x, 4000, 5000), 0U);
        if (r.How != kDelete) {
            ASSERT_EQ(QN_LinkDel(kNet, 5, nullptr), 0);
        }
        EXPECT_EQ(QN_NetLinkCnt(kNet), 0);
    }
}

// A link moved by an update or a learnt peer port onto a 4-tuple another link holds is refused
// as a new one would be (logged): the holder keeps the tuple, and the one that came takes it
// when the holder goes.
TEST_F(LinkTable, LinkMovedOntoAHeldTupleLeavesItToTheHolder)
{
    enum Move { kLocalPortUpdate, kPeerPortLearnt };
    const struct Row {
        const char *Name;
        Move How;
    } rows[] = {
        {"local port moved by an update", kLocalPortUpdate},
        {"peer port learnt", kPeerPortLearnt},
    };
    const QN_INET_ADDR x = Ip4(10, 212, 0, 2);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.Name);
        // 6 starts on a 4-tuple of its own: another local port, or another peer port.
        const uint16_t local6 = r.How == kLocalPortUpdate ? 4001 : 4000;
        const uint16_t peer6 = r.How == kPeerPortLearnt ? 5001 : 5000;
        AddLearnt(5, 0, 4000, x, 5000);
        AddLearnt(6, 0, local6, x, peer6);
        ASSERT_EQ(Find(x, 4000, 5000), 5U);
        ASSERT_EQ(Find(x, local6, peer6), 6U);

        const int refused = log_.Count("link {7:6} has same 4-tuple link in hash table as link {7:5}");
        if (r.How == kLocalPortUpdate) {
            QN_CONF_LINK c = Conf(6, QN_CONF_LINK_ROLE, 4000);
            ASSERT_EQ(QN_LinkAdd(kNet, &c, nullptr), 0);
        } else {
            ASSERT_EQ(ChangePeer(6, x, 5000), 0);
        }
        QN_RcuBarrier();
        EXPECT_EQ(log_.Count("link {7:6} has same 4-tuple link in hash table as link {7:5}"), refused + 1);
        EXPECT_EQ(Find(x, 4000, 5000), 5U);
        EXPECT_EQ(Find(x, local6, peer6), 0U);

        ASSERT_EQ(QN_LinkDel(kNet, 5, nullptr), 0);
        EXPECT_EQ(Find(x, 4000, 5000), 6U);
        ASSERT_EQ(QN_LinkDel(kNet, 6, nullptr), 0);
        EXPECT_EQ(QN_NetLinkCnt(kNet), 0);
    }
}
