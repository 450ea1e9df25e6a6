// Host tables: interface add and update with their acknowledgement bits, the order of a host's
// interfaces, hosts kept by connection references, address lookups, and the full-configuration
// snapshots that remove the interfaces not sent again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/conn/conn_ports.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/pipeline/qn_datapath_full_config.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/tessel/log_capture.h"

namespace {

// Builds a zeroed interface record: customer 0 makes it a POP entry, any other customer a CPE
// entry. Ip4 is given in host order. Flags replaces the default rather than adding to it, so a
// caller that passes QN_CONF_LINK_IP_PERSISTENT alone gets a record without
// QN_CONF_LINK_IP_HAS_IPV4.
QN_CONF_LINK_IP_ENTRY IfEntry(uint32_t Customer, uint32_t Site, uint32_t Vpn, uint8_t SiteIpId, uint32_t Ip4,
                              uint8_t Flags = QN_CONF_LINK_IP_HAS_IPV4)
{
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.Type = Customer == 0 ? QN_CONF_LINK_IP_TYPE_POP : QN_CONF_LINK_IP_TYPE_CPE;
    e.CustomerId = Customer;
    e.SiteId = Site;
    e.VpnId = Vpn;
    e.SiteIpId = SiteIpId;
    e.Ip4Addr = Ip4;
    e.Flags = Flags;
    return e;
}

// (VpnId, SiteIpId) of every interface of one host, in list order; empty when the host is absent.
std::vector<std::pair<uint32_t, uint8_t>> Ifs(QN_HOST_INFO_TBL *Tbl, uint32_t Customer, uint32_t Site)
{
    std::vector<std::pair<uint32_t, uint8_t>> out;
    // The table is read through a duplicate that this function must free. The pairs are copied out
    // by value first, so the result stays valid after QN_PopIfTblDupFree.
    QN_HOST_INFO_LIST *copy = QN_PopIfTblDup(Tbl, nullptr);
    for (const QN_HOST_INFO_COPY &h : *copy) {
        if (h.CustomerId == Customer && h.SiteId == Site) {
            for (const QN_HOST_IF_COPY &i : h.Ifs)
                out.emplace_back(i.VpnId, i.SiteIpId);
        }
    }
    QN_PopIfTblDupFree(copy);
    return out;
}

class HostTable : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The thread is registered with RCU before the timer module starts, and the suite's
        // teardown undoes the two in the opposite order.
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
        // The net has to be added before its POP table can be fetched on the next line.
        // QN_ConnNetIdGet() names the one net added here, which is why other tests use that id
        // plus one as a net that does not exist.
        ASSERT_EQ(QNCon_NetAdd(QN_ConnNetIdGet(), 1, 0), 0);
        pop_ = QNCon_PopTblGet(QN_ConnNetIdGet());
        ASSERT_NE(pop_, nullptr);
        ASSERT_EQ(QN_DpFullConfigInit(), 0);
    }
    void TearDown() override
    {
        // gtest runs this even after a fatal failure in a test body, so a full configuration left
        // between Start and End is stopped here, before the net and its POP table go.
        QN_DpFullConfigExit();
        QN_HostInfoFullConfigStop();
        QNCon_NetDelete(QN_ConnNetIdGet());
        QN_NetExit();
        QN_IPSetExit();
    }
    // Borrowed from the net that SetUp adds, so it must not be used after QNCon_NetDelete.
    QN_HOST_INFO_TBL *pop_ = nullptr;
    // A member of the fixture, which gtest builds anew for each test, so counts start from zero in
    // every test and include what SetUp logs.
    qntest::LogCapture log_{QN_LOG_MOD_QNCONN, QN_LOG_MOD_DEFAULT};
};

TEST_F(HostTable, AddUpdateDeleteWithAcknowledgements)
{
    // The rows form one sequence on a single interface, so their order matters: each expected
    // acknowledgement depends on what the row before left stored. For example, the third row
    // expects QN_CONF_ACK_OLD_PERSISTENT because the second made the entry persistent, and the
    // last expects 0 because the fourth removed it.
    struct Row {
        const char *What;
        char Op; // 'a' add, 'd' delete
        uint8_t Flags;
        uint8_t WantAck;
        uint8_t WantIfNum;
    } rows[] = {
        {"new plain", 'a', QN_CONF_LINK_IP_HAS_IPV4, 0, 1},
        {"update to persistent", 'a', QN_CONF_LINK_IP_PERSISTENT, QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_NEW_PERSISTENT,
         1},
        {"update persistent over persistent", 'a', QN_CONF_LINK_IP_PERSISTENT,
         QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT | QN_CONF_ACK_NEW_PERSISTENT, 1},
        {"delete a persistent one", 'd', 0, QN_CONF_ACK_OLD_PERSISTENT, 0},
        {"delete again finds nothing", 'd', 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        // Cleared per row so that bits from the previous call cannot satisfy this row's check.
        uint8_t ack = 0;
        if (r.Op == 'a') {
            QN_CONF_LINK_IP_ENTRY e = IfEntry(7, 11, 3, 1, 0x0a000001, r.Flags);
            ASSERT_EQ(QN_CpeTblIfAdd(&e, &ack), 0);
        } else {
            QN_CpeTblIfDel(7, 11, 3, 1, &ack);
        }
        EXPECT_EQ(ack, r.WantAck);
        EXPECT_EQ(Ifs(&g_CpeTbl, 7, 11).size(), r.WantIfNum);
    }
    EXPECT_EQ(g_CpeTbl.HostNum.load(), 0U) << "the last interface of a host without connections takes it along";
}

TEST_F(HostTable, InterfacesAreOrderedByVpnThenSiteIpId)
{
    // Added out of order on purpose. {3, 9} must come before {7, 1}, so the VPN outranks the
    // SiteIpId, and 0xFFFFFFFF must come last, which a signed comparison would put first as -1.
    const std::pair<uint32_t, uint8_t> adds[] = {{7, 2}, {3, 9}, {7, 1}, {0xFFFFFFFF, 0}, {3, 0}};
    for (const auto &a : adds) {
        QN_CONF_LINK_IP_ENTRY e = IfEntry(0, 20, a.first, a.second, 0x0a000002);
        ASSERT_EQ(QNCon_PopTblIfAdd(QN_ConnNetIdGet(), &e, nullptr), 0);
    }
    const std::vector<std::pair<uint32_t, uint8_t>> want = {{3, 0}, {3, 9}, {7, 1}, {7, 2}, {0xFFFFFFFF, 0}};
    EXPECT_EQ(Ifs(pop_, 0, 20), want);
    // Five interfaces of the same customer and site share one host entry.
    EXPECT_EQ(pop_->HostNum.load(), 1U);
}

TEST_F(HostTable, AddressLookup)
{
    QN_CONF_LINK_IP_ENTRY v4 = IfEntry(0, 5, 1, 1, 0x0a0b0c0d);
    // Carries IPv4 address 0 and the IPv6 flag alone, which lets the third row below ask for an
    // IPv4 address that was never configured.
    QN_CONF_LINK_IP_ENTRY v6only = IfEntry(0, 5, 1, 2, 0, QN_CONF_LINK_IP_HAS_IPV6);
    inet_pton(AF_INET6, "2001:db8::5", &v6only.Ip6Addr);
    ASSERT_EQ(QN_PopTblIfAdd(pop_, &v4, nullptr), 0);
    ASSERT_EQ(QN_PopTblIfAdd(pop_, &v6only, nullptr), 0);
    struct Row {
        const char *What;
        uint32_t Site;
        uint8_t SiteIpId;
        uint8_t V6;
        int Want;
        uint32_t Word0; // first address word as stored (network order)
    } rows[] = {
        {"IPv4 in network order", 5, 1, 0, 0, htonl(0x0a0b0c0d)},
        {"IPv6 bytes as sent", 5, 2, 1, 0, htonl(0x20010db8)},
        {"IPv4 of an IPv6-only interface is the stored zero", 5, 2, 0, 0, 0},
        {"unknown interface", 5, 3, 0, QN_ERR_NOPOPIF, 0},
        {"unknown host", 6, 1, 0, QN_ERR_NOPOPIF, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        QN_INET_ADDR a;
        // Filled with a non-zero pattern so that the row expecting 0 proves the lookup wrote the
        // zero, rather than passing on an untouched buffer.
        memset(&a, 0xEE, sizeof(a));
        ASSERT_EQ(QN_PopTblIfIpGet(pop_, 0, r.Site, 1, r.SiteIpId, r.V6, &a), r.Want);
        // On a failed lookup the contents of the output are left unchecked; the return code is all
        // that is asserted.
        if (r.Want == 0) {
            EXPECT_EQ(a.All[0], r.Word0);
        }
    }
}

TEST_F(HostTable, ConnectionReferencesKeepTheHost)
{
    const uint8_t net = QN_ConnNetIdGet();
    // A reference makes the host exist before any interface.
    QN_HostConnRefInc(1, net, 0, 30);
    EXPECT_EQ(pop_->HostNum.load(), 1U);
    QN_CONF_LINK_IP_ENTRY a = IfEntry(0, 30, 1, 1, 1), b = IfEntry(0, 30, 1, 2, 2);
    ASSERT_EQ(QN_PopTblIfAdd(pop_, &a, nullptr), 0);
    QN_PopTblIfDel(pop_, 0, 30, 1, 1, nullptr);
    EXPECT_EQ(pop_->HostNum.load(), 1U) << "a referenced host outlives its last interface";
    // Dropping the last reference removes the host because its interface is already gone: a host
    // stays while it has either a reference or an interface.
    QN_HostConnRefDec(1, net, 0, 30);
    EXPECT_EQ(pop_->HostNum.load(), 0U);

    // Two interfaces and one reference: deleting one leaves the other configured, so dropping
    // the reference keeps the host, and its remaining interface still answers for the links
    // toward it. The host goes with its last interface.
    QN_HostConnRefInc(1, net, 0, 31);
    // Both records are reused with just the site changed, so their SiteIpIds 1 and 2 and addresses
    // 1 and 2 carry over to the second host.
    a.SiteId = b.SiteId = 31;
    ASSERT_EQ(QN_PopTblIfAdd(pop_, &a, nullptr), 0);
    ASSERT_EQ(QN_PopTblIfAdd(pop_, &b, nullptr), 0);
    QN_PopTblIfDel(pop_, 0, 31, 1, 1, nullptr);
    EXPECT_EQ(Ifs(pop_, 0, 31).size(), 1U);
    QN_HostConnRefDec(1, net, 0, 31);
    EXPECT_EQ(pop_->HostNum.load(), 1U);
    EXPECT_EQ(Ifs(pop_, 0, 31), (std::vector<std::pair<uint32_t, uint8_t>>{{1, 2}}));
    QN_INET_ADDR left;
    memset(&left, 0, sizeof(left));
    EXPECT_EQ(QN_PopTblIfIpGet(pop_, 0, 31, 1, 2, 0, &left), 0);
    // The remaining interface is b, whose address was given as 2 in host order and is read back in
    // network order.
    EXPECT_EQ(left.All[0], htonl(2U));
    QN_PopTblIfDel(pop_, 0, 31, 1, 2, nullptr);
    EXPECT_EQ(pop_->HostNum.load(), 0U);

    // Up counts only touch hosts that exist; a reference on a missing net counts nothing.
    QN_HostUpConnInc(1, net, 0, 99);
    EXPECT_EQ(pop_->HostNum.load(), 0U);
    // SetUp added no net with this id. The single log line is how the test sees that the call got
    // no table, since its result is not looked at.
    QN_HostConnRefInc(1, static_cast<uint8_t>(net + 1), 0, 32);
    EXPECT_EQ(log_.Count("poptbl get failed"), 1);
    // A decrement without a reference leaves a configured host alone.
    ASSERT_EQ(QN_PopTblIfAdd(pop_, &a, nullptr), 0);
    // Record a has named site 31 since the reassignment above, so this hits the host just added
    // again, which has an interface and no reference.
    QN_HostConnRefDec(1, net, 0, 31);
    EXPECT_EQ(pop_->HostNum.load(), 1U);
}

TEST_F(HostTable, FullConfigurationRemovesWhatWasNotSentAgain)
{
    // Each row fills both tables, starts a full configuration, sends some CPE interfaces again and
    // then ends it. The POP interfaces are never sent again, so WantPop is 0 where the end takes
    // effect and 2 where the stop came first.
    struct Row {
        const char *What;
        bool Stop;                   // stop instead of end
        std::vector<uint8_t> Resent; // SiteIpIds of the three CPE interfaces sent again
        std::vector<std::pair<uint32_t, uint8_t>> WantCpe;
        size_t WantPop;
    } rows[] = {
        {"two of three re-sent: the third goes", false, {1, 3}, {{4, 1}, {4, 3}}, 0},
        {"nothing re-sent: everything goes", false, {}, {}, 0},
        {"stop deletes nothing", true, {}, {{4, 1}, {4, 2}, {4, 3}}, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        for (uint8_t id = 1; id <= 3; id++) {
            QN_CONF_LINK_IP_ENTRY e = IfEntry(9, 40, 4, id, id);
            ASSERT_EQ(QN_CpeTblIfAdd(&e, nullptr), 0);
        }
        for (uint8_t id = 1; id <= 2; id++) {
            QN_CONF_LINK_IP_ENTRY e = IfEntry(0, 41, 4, id, id);
            ASSERT_EQ(QNCon_PopTblIfAdd(QN_ConnNetIdGet(), &e, nullptr), 0);
        }
        // Start must follow the adds: the counts below show that it noted the two POP interfaces
        // (type 0) and three CPE interfaces (type 1) then present.
        ASSERT_EQ(QN_DpFullConfigOps()->Start(), 0);
        EXPECT_EQ(QN_HostInfoFullConfigCount(0), 2U);
        EXPECT_EQ(QN_HostInfoFullConfigCount(1), 3U);
        // Sending again is an ordinary add of the same key; no separate call marks the interface
        // as kept.
        for (uint8_t id : r.Resent) {
            QN_CONF_LINK_IP_ENTRY e = IfEntry(9, 40, 4, id, id);
            ASSERT_EQ(QN_CpeTblIfAdd(&e, nullptr), 0);
        }
        if (r.Stop)
            QN_HostInfoFullConfigStop();
        // Called in the stopped row too, to show that an end after a stop finds nothing left to
        // delete.
        QN_DpFullConfigOps()->End();
        EXPECT_EQ(Ifs(&g_CpeTbl, 9, 40), r.WantCpe);
        EXPECT_EQ(Ifs(pop_, 0, 41).size(), r.WantPop);
        EXPECT_EQ(QN_HostInfoFullConfigCount(0), 0U);
        EXPECT_EQ(QN_HostInfoFullConfigCount(1), 0U);
        // Empties both tables for the next row. Many of these interfaces may already be gone, and
        // deleting an absent one does no harm.
        for (uint8_t id = 1; id <= 3; id++)
            QN_CpeTblIfDel(9, 40, 4, id, nullptr);
        for (uint8_t id = 1; id <= 2; id++)
            QNCon_PopTblIfDel(QN_ConnNetIdGet(), 0, 41, 4, id, 0, nullptr);
    }
    // Interface 2 is missing from the resent ids in the first two rows, so each of their ends logs
    // its removal once; the stopped row adds none, which makes two.
    EXPECT_EQ(log_.Count("Del hostinfo[type:1] full config entry: NetId[0], VpnId[4], IfId[2], CustomerId[9], "
                         "SiteId[40]"),
              2)
        << "once at each end that found it";
}

TEST_F(HostTable, PopOperationsWithoutTheNet)
{
    const uint8_t other = static_cast<uint8_t>(QN_ConnNetIdGet() + 1);
    QN_CONF_LINK_IP_ENTRY e = IfEntry(0, 1, 1, 1, 1);
    EXPECT_EQ(QNCon_PopTblIfAdd(other, &e, nullptr), QN_ERR_NONET);
    // Unlike the add, a delete on a missing net answers 0, as there is nothing to remove.
    EXPECT_EQ(QNCon_PopTblIfDel(other, 0, 1, 1, 1, 0, nullptr), 0);
    EXPECT_EQ(QNCon_PopTblGet(other), nullptr);
}

// An initiator link takes its peer from the host tables: a site-to-site link from the CPE
// table, the others from the net's POP table; without the interface it is refused.
TEST_F(HostTable, InitiatorLinksResolveTheirPeer)
{
    const uint8_t net = QN_ConnNetIdGet();
    QN_CONF_LINK_IP_ENTRY pop = IfEntry(0, 50, 2, 1, 0x0a000032), cpe = IfEntry(8, 51, 2, 1, 0x0a000033);
    ASSERT_EQ(QNCon_PopTblIfAdd(net, &pop, nullptr), 0);
    ASSERT_EQ(QN_CpeTblIfAdd(&cpe, nullptr), 0);
    // The third row names customer 0, site 50, which does exist in the POP table, so its refusal
    // shows that a C2C link does not fall back to that table. Site 52 is in neither table.
    struct Row {
        const char *What;
        uint8_t Type;
        uint32_t Customer;
        uint32_t Site;
        int Want;
        uint32_t WantPeer; // host order
    } rows[] = {
        {"C2P from the POP table", QN_CONF_LINK_TYPE_C2P, 0, 50, 0, 0x0a000032},
        {"C2C from the CPE table", QN_CONF_LINK_TYPE_C2C, 8, 51, 0, 0x0a000033},
        {"C2C never reads the POP table", QN_CONF_LINK_TYPE_C2C, 0, 50, QN_ERR_NOPEERIP, 0},
        {"P2P without the interface", QN_CONF_LINK_TYPE_P2P, 0, 52, QN_ERR_NOPEERIP, 0},
    };
    uint32_t id = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        QN_CONF_LINK c;
        memset(&c, 0, sizeof(c));
        QN_ConfLinkSetIds(&c, net, id);
        // The link type is carried in the bits of Flags above QN_CONF_LINK_TYPE_SHIFT, so it is
        // shifted into place; the other flag bits stay zero.
        c.Flags = static_cast<uint8_t>(r.Type << QN_CONF_LINK_TYPE_SHIFT);
        c.PeerCustomerId = r.Customer;
        c.PeerSiteId = r.Site;
        c.PeerVpnId = 2;
        c.PeerSiteIpId = 1;
        // Differs per row, 4101 to 4104, so the port check of a refused link cannot be confused by
        // a port another row used.
        c.LocalSitePort = static_cast<uint16_t>(4100 + id);
        c.PeerSitePort = 4500;
        EXPECT_EQ(QN_LinkAdd(net, &c, nullptr), r.Want);
        QN_LINK *l = QN_LinkGet(net, id);
        if (r.Want == 0) {
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->PeerIp.All[0], htonl(r.WantPeer));
            // The reference taken by QN_LinkGet is given back before the link is deleted, and l is
            // not used afterwards.
            QN_LinkPut(l);
            EXPECT_EQ(QN_LinkDel(net, id, nullptr), 0);
        } else {
            EXPECT_EQ(l, nullptr);
            EXPECT_EQ(QN_IsConnPkt(c.LocalSitePort), 0) << "a refused link gives its port back";
        }
        id++;
    }
}

} // namespace
