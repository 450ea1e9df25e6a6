// Links, link addresses and path changes: the records compared byte for byte with records
// built here from the offset tables alone; the category 4 and 5 tasks against a datapath IMC
// server in the test (module 3), which records each request and answers as the test chooses;
// the connection and link reports, the replies handed down, and the notification callback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "cpe-agent/src/Client/comm_conn.h"
#include "cpe-agent/src/Client/send_queue.h"
#include "cpe-agent/src/base/msg_frame.h"
#include "cpe-agent/src/core/agent_notify.h"
#include "cpe-agent/src/core/agent_status.h"
#include "cpe-agent/src/core/conn_report.h"
#include "cpe-agent/src/services/base_conf.h"
#include "cpe-agent/src/services/link_conf.h"
#include "librtc/rtc_client.h"
#include "librtc/rtc_sqlite.h"
#include "tessel/common/dispatch_client.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tests/cpe-agent/agent_test_util.h"
#include "tests/cpe-agent/record_bytes.h"
#include "tests/service/loopback_port.h"

namespace {

using qnagenttest::Bytes;

// Views a record as its raw object bytes, padding included, so a string comparison checks the
// size, the offsets and the gaps at once. Callers zero the record with memset before it is filled;
// otherwise stale stack bytes in padding or in fields left alone would make the comparison fail at
// random.
template <typename T>
std::string Raw(const T &Rec)
{
    return std::string(reinterpret_cast<const char *>(&Rec), sizeof(Rec));
}

// A link message that converts without error as built, for tests to alter one field at a time. The
// two ends carry different ids and WANs (1000/42/5 and 2000/77/3), so a swap of initiator and
// responder shows in the record. Role 0 makes the initiator the local end, role 1 the responder.
struct LinkMsg {
    LinkItem Item = LINK_ITEM__INIT;
    LinkPeer Init = LINK_PEER__INIT;
    LinkPeer Resp = LINK_PEER__INIT;
    // Item points into this same object, so a LinkMsg must be used in place and passed by
    // reference. A copy would still point at the Init and Resp of the object it was copied from.
    // The threshold, ports, VPN ids and keep-alive values stay absent until a test sets them
    // together with their has_ mark.
    LinkMsg(uint32_t Id, uint32_t Type, uint32_t Role)
    {
        Item.linkid = Id;
        Item.linktype = Type;
        Item.initiator = &Init;
        Item.responder = &Resp;
        Item.has_role = 1;
        Item.role = Role;
        Init.customerid = 1000;
        Init.clientid = 42;
        Init.wanid = 5;
        Resp.customerid = 2000;
        Resp.clientid = 77;
        Resp.wanid = 3;
    }
};

class LinkConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The site's own customer id takes part in the leased bit: with 0 here a P2P link, or a
        // C2P link with this site as responder, is not marked leased.
        g_AgentBaseConf.CustomerId = 1000;
        QN_SetPersistentConfEnable(TRUE);
        QN_SetOrchPersistentConfEnable(TRUE);
    }
    void TearDown() override
    {
        g_AgentBaseConf.CustomerId = 0;
        QN_SetPersistentConfEnable(FALSE);
    }
};

TEST_F(LinkConf, LinkRecordByteForByte)
{
    // A C2P link whose responder this site is: the responder's WAN and port are local.
    LinkMsg m(0x123456, QN_LINK_C2P, 1);
    m.Resp.has_port = 1;
    m.Resp.port = 4500;
    m.Resp.has_vpnid = 1;
    m.Resp.vpnid = 7; // the local peer's VPN id is not used
    m.Init.has_port = 1;
    m.Init.port = 65535;
    m.Init.has_vpnid = 1;
    m.Init.vpnid = 9;
    m.Item.has_kaitv = 1;
    m.Item.kaitv = 3;
    m.Item.has_katimeout = 1;
    m.Item.katimeout = 255;
    m.Item.has_protoversion = 1;
    m.Item.protoversion = 0x1202;
    m.Item.has_persistentflag = 1;
    m.Item.persistentflag = 1;
    m.Item.has_historypersistent = 1;
    m.Item.historypersistent = 1;
    m.Item.has_linkmode = 1;
    m.Item.linkmode = 1;
    m.Item.has_netaddrtype = 1;
    m.Item.netaddrtype = 0;
    QN_CONF_LINK link;
    // Cleared before conversion so that bytes the conversion does not write compare equal to the
    // zero gaps in the expected record.
    memset(&link, 0, sizeof(link));
    BOOL history = FALSE;
    ASSERT_EQ(QN_PbToConfLink(&m.Item, &link, &history), 0);
    EXPECT_EQ(history, TRUE);
    // Role 1, Type C2P (1) in bits 2-3, persistent bit 4, IPv6 bit 5 (address type 0), leased
    // bit 6 (C2P and responder with a customer id).
    const uint8_t flags = 0x01 | (1 << 2) | 0x10 | 0x20 | 0x40;
    // Offsets not named below are expected to be 0. The link id fills the upper 24 bits of the
    // first word, the flags come to 0x75, and the absent threshold becomes 20 at offset 12.
    // Protocol version 0x1202 keeps its low byte, 0x02. Local values stand before the peer's: WAN
    // 3 then 5, port 4500 then 65535. The peer is the initiator here, hence VPN 9, client 42 and
    // customer 1000.
    Bytes want(40);
    want.u32(0, 0x123456u << 8)
        .u8(4, flags)
        .u32(8, 1)
        .u8(12, 20)
        .u8(13, 0x02)
        .u8(14, 3)
        .u8(15, 5)
        .u32(20, 9)
        .u16(24, 4500)
        .u16(26, 65535)
        .u32(28, 42)
        .u32(32, 1000)
        .u8(36, 3)
        .u8(37, 128); // 255 sent: the link's time-out is at most 128
    EXPECT_EQ(Raw(link), want.str());
}

// The controller's keep-alive pair is taken into the link's bound (interval 1 to 20, time-out
// twice the interval to 128), as the datapath takes it; a value above 255 is refused as before,
// and a pair with a 0 is left for the datapath's defaults.
TEST_F(LinkConf, KeepalivePairIsTakenIntoTheLinksBound)
{
    // Worked rows: 30/90 has its interval cut to 20 while 90 is already in range; 10/15 has its
    // time-out raised to 2 * 10 = 20; 255/255 is cut at both ends to 20/128. With one half
    // missing, 30/0 and 0/200 pass through unchanged, even though 30 and 200 lie beyond the bounds
    // of a full pair.
    struct Case {
        bool HasItv, HasTimeout;
        uint32_t Itv, Timeout;
        int Rc;
        uint8_t WantItv, WantTimeout;
    } cases[] = {
        {true, true, 2, 9, 0, 2, 9},        {true, true, 20, 128, 0, 20, 128},
        {true, true, 1, 2, 0, 1, 2},        {true, true, 30, 90, 0, 20, 90},
        {true, true, 255, 255, 0, 20, 128}, {true, true, 10, 15, 0, 10, 20},
        {true, false, 30, 0, 0, 30, 0},     {false, true, 0, 200, 0, 0, 200},
        {false, false, 0, 0, 0, 0, 0},      {true, true, 256, 9, -EOVERFLOW, 0, 0},
    };
    for (const Case &c : cases) {
        LinkMsg m(10, QN_LINK_C2C, 0);
        m.Item.has_kaitv = c.HasItv;
        m.Item.kaitv = c.Itv;
        m.Item.has_katimeout = c.HasTimeout;
        m.Item.katimeout = c.Timeout;
        QN_CONF_LINK link;
        memset(&link, 0, sizeof(link));
        BOOL history = FALSE;
        const std::string name = std::to_string(c.Itv) + "/" + std::to_string(c.Timeout);
        EXPECT_EQ(QN_PbToConfLink(&m.Item, &link, &history), c.Rc) << name;
        // For a refused pair the two expected bytes in the table are placeholders, so the record
        // is not looked at.
        if (c.Rc != 0)
            continue;
        EXPECT_EQ(link.KeepaliveInterval, c.WantItv) << name;
        EXPECT_EQ(link.KeepaliveTimeout, c.WantTimeout) << name;
    }
}

TEST_F(LinkConf, LinkRefusalsAndFlags)
{
    // Each row changes one thing in a message that is otherwise accepted, so the return code has a
    // single cause. The edits are lambdas without captures, which is what lets them convert to
    // plain function pointers. Values too wide for their field give -EOVERFLOW; an unknown type or
    // role, or a missing end, gives -EINVAL.
    struct Case {
        const char *Name;
        void (*Edit)(LinkMsg &);
        int Rc;
    } cases[] = {
        {"Plain", [](LinkMsg &) {}, 0},
        {"LinkIdZero", [](LinkMsg &m) { m.Item.linkid = 0; }, -EOVERFLOW},
        {"LinkIdAbove24Bits", [](LinkMsg &m) { m.Item.linkid = 1u << 24; }, -EOVERFLOW},
        {"ThreshAbsentIs20", [](LinkMsg &m) { m.Item.has_thresh = 0; }, 0},
        {"Thresh256", [](LinkMsg &m) { m.Item.has_thresh = 1, m.Item.thresh = 256; }, -EOVERFLOW},
        {"KaInterval256", [](LinkMsg &m) { m.Item.has_kaitv = 1, m.Item.kaitv = 256; }, -EOVERFLOW},
        {"LinkType4", [](LinkMsg &m) { m.Item.linktype = 4; }, -EINVAL},
        {"LinkType0", [](LinkMsg &m) { m.Item.linktype = 0; }, -EINVAL},
        {"RoleAbsent", [](LinkMsg &m) { m.Item.has_role = 0; }, -EINVAL},
        {"Role2", [](LinkMsg &m) { m.Item.role = 2; }, -EINVAL},
        {"NoResponder", [](LinkMsg &m) { m.Item.responder = nullptr; }, -EINVAL},
        {"LocalWan256", [](LinkMsg &m) { m.Init.wanid = 256; }, -EOVERFLOW},
        {"PeerWan256", [](LinkMsg &m) { m.Resp.wanid = 256; }, -EOVERFLOW},
        {"PeerPort65536", [](LinkMsg &m) { m.Resp.has_port = 1, m.Resp.port = 65536; }, -EOVERFLOW},
    };
    for (const Case &c : cases) {
        // A fresh message for each row keeps one edit from leaking into the next. Role 0 makes
        // Init the local end, so LocalWan256 edits Init and PeerWan256 edits Resp.
        LinkMsg m(10, QN_LINK_C2C, 0);
        c.Edit(m);
        QN_CONF_LINK link;
        memset(&link, 0, sizeof(link));
        BOOL history = FALSE;
        EXPECT_EQ(QN_PbToConfLink(&m.Item, &link, &history), c.Rc) << c.Name;
        // A link id of 0 fails the conversion without cutting it short: the error is returned, yet
        // the threshold, type and peer are in place. A caller must therefore go by the return code
        // and not by whether the record looks filled.
        if (strcmp(c.Name, "LinkIdZero") == 0) {
            // The rest of the record is still filled.
            EXPECT_EQ(link.Thresh, 20) << c.Name;
            EXPECT_EQ(QN_ConfLinkType(&link), QN_CONF_LINK_TYPE_C2C) << c.Name;
            EXPECT_EQ(link.PeerSiteId, 77u) << c.Name;
        }
        if (c.Rc == 0) {
            // None of the accepted rows sends a threshold, so each of them must show the default
            // of 20.
            EXPECT_EQ(link.Thresh, 20) << c.Name;
        }
    }

    // Types map 1, 2, 3 to 2, 1, 0; leased needs a customer id and P2P, or C2P as responder;
    // address type 1 or none keeps IPv4.
    struct Flag {
        uint32_t Customer, Type, Role;
        bool HasAddrType;
        uint32_t AddrType;
        uint8_t RecType;
        bool Leased, Ipv6;
    } flags[] = {
        {1000, QN_LINK_C2C, 0, false, 0, 2, false, false}, {1000, QN_LINK_C2P, 0, true, 1, 1, false, false},
        {1000, QN_LINK_C2P, 1, true, 2, 1, true, true},    {1000, QN_LINK_P2P, 0, true, 0, 0, true, true},
        {1000, QN_LINK_P2P, 1, false, 0, 0, true, false},  {0, QN_LINK_P2P, 0, false, 0, 0, false, false},
        {0, QN_LINK_C2P, 1, false, 0, 1, false, false},
    };
    for (const Flag &f : flags) {
        // The customer id is global state read during the conversion, so it has to be set before
        // the call. The last rows leave it at 0, which TearDown sets as well.
        g_AgentBaseConf.CustomerId = f.Customer;
        LinkMsg m(10, f.Type, f.Role);
        m.Item.has_netaddrtype = f.HasAddrType;
        m.Item.netaddrtype = f.AddrType;
        QN_CONF_LINK link;
        memset(&link, 0, sizeof(link));
        BOOL history = FALSE;
        ASSERT_EQ(QN_PbToConfLink(&m.Item, &link, &history), 0);
        EXPECT_EQ(QN_ConfLinkType(&link), f.RecType) << f.Type;
        EXPECT_EQ((link.Flags & QN_CONF_LINK_LEASED) != 0, f.Leased) << f.Customer << " " << f.Type << " " << f.Role;
        EXPECT_EQ((link.Flags & QN_CONF_LINK_IPV6) != 0, f.Ipv6) << f.HasAddrType << " " << f.AddrType;
        // The local WAN follows the role: as responder (role 1) this site uses the responder's WAN
        // 3 and sees 5 as the peer's; as initiator the two change places.
        EXPECT_EQ(link.WanId, f.Role == 1 ? 3 : 5);
        EXPECT_EQ(link.PeerSiteIpId, f.Role == 1 ? 5 : 3);
    }

    // With persistence off the persistent bits are ignored.
    QN_SetOrchPersistentConfEnable(FALSE);
    // The message does carry both persistent marks, so a clear bit and a FALSE history can come
    // only from the switch and not from absent fields.
    LinkMsg m(10, QN_LINK_C2C, 0);
    m.Item.has_persistentflag = m.Item.persistentflag = 1;
    m.Item.has_historypersistent = m.Item.historypersistent = 1;
    QN_CONF_LINK link;
    memset(&link, 0, sizeof(link));
    BOOL history = FALSE;
    ASSERT_EQ(QN_PbToConfLink(&m.Item, &link, &history), 0);
    EXPECT_EQ(history, FALSE);
    EXPECT_EQ(link.Flags & QN_CONF_LINK_PERSISTENT, 0);
}

// Needs no fixture, as the path record is checked without the customer id or the persistence
// switches being set.
TEST(LinkPathConf, RecordAndRefusals)
{
    // Seven entries although a record holds six: the SevenLinks case raises n_path to 7, and the
    // array must really have that many elements behind it.
    uint32_t path[7] = {11, 12, 13, 14, 15, 16, 17};
    PathChange pc = PATH_CHANGE__INIT;
    pc.label = 0x7FFFFF; // bits above 20 are dropped
    pc.vni = 9;          // 1
    pc.netid = 511;      // 255
    pc.sessionid = 0xABCDEF01;
    pc.n_path = 6;
    pc.path = path;
    pc.pathtimestamp = 0x0102030405060708ULL;
    pc.has_initrtt = 1;
    pc.initrtt = 65535;
    pc.has_protoversion = 1;
    pc.protoversion = 2;
    QN_CONF_LINK_PATH rec;
    memset(&rec, 0, sizeof(rec));
    ASSERT_EQ(QN_PbToConfLinkPath(&pc, &rec), 0);
    Bytes want(48);
    // The first word packs three values: the label in bits 0 to 20, the vni in bits 21 to 23 and
    // the net id in bits 24 to 31. The oversized inputs are masked and not refused: 0x7FFFFF
    // becomes 0x1FFFFF, 9 & 7 is 1, and 511 & 255 is 255, so none spills into its neighbour.
    want.u32(0, 0x1FFFFFu | (1u << 21) | (255u << 24)).u32(4, 0xABCDEF01);
    for (int i = 0; i < 6; i++)
        want.u32(8 + 4 * i, path[i]);
    // Bytes 36 to 39 are left at 0 in the expected record: they are the gap that puts the 64-bit
    // time stamp on an 8-byte boundary at offset 40.
    want.u8(32, 6).u8(33, 2).u16(34, 65535).u64(40, 0x0102030405060708ULL);
    EXPECT_EQ(Raw(rec), want.str());

    // Unlike the label, vni and net id, which are masked, these fields are refused when they do
    // not fit: a path longer than 6 links, a round-trip value above 65535, or a protocol version
    // above 255.
    struct Case {
        const char *Name;
        void (*Edit)(PathChange &);
    } cases[] = {
        {"SevenLinks", [](PathChange &p) { p.n_path = 7; }},
        {"InitRtt70000", [](PathChange &p) { p.initrtt = 70000; }},
        {"ProtoVersion256", [](PathChange &p) { p.protoversion = 256; }},
    };
    for (const Case &c : cases) {
        // A plain structure copy is enough: the copy shares the path array with the original, and
        // the edits change numbers in the copy alone.
        PathChange p = pc;
        c.Edit(p);
        memset(&rec, 0, sizeof(rec));
        EXPECT_EQ(QN_PbToConfLinkPath(&p, &rec), -EOVERFLOW) << c.Name;
    }
}

TEST_F(LinkConf, LinkIpEntryByteForByte)
{
    uint8_t v6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    LinkIpTableItem item = LINK_IP_TABLE_ITEM__INIT;
    item.customerid = 1000;
    item.clientid = 77;
    item.wanid = 2;
    item.has_ip = 1;
    item.ip = 0xC0A80001;
    item.has_ipv6 = 1;
    // The binary field is a length and a borrowed pointer. The message does not own v6, so the
    // array has to outlive the calls that read the item.
    item.ipv6 = {16, v6};
    item.has_vpnid = 1;
    item.vpnid = 4;
    item.has_persistentflag = item.persistentflag = 1;
    item.has_historypersistent = item.historypersistent = 1;
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    BOOL history = FALSE;
    ASSERT_EQ(_QN_LinkIpTableEntryFill(&item, TRUE, &e, &history), 0);
    EXPECT_EQ(history, TRUE);
    Bytes want(36);
    // Byte 0 is 1 for an entry with a customer id and 2 for one without. In byte 2, bit 0 is the
    // persistent mark, bit 1 says an IPv4 address is present and bit 2 an IPv6 one, which makes
    // 0x07 here.
    want.u8(0, 1).u8(1, 2).u8(2, 0x01 | 0x02 | 0x04).u32(4, 1000).u32(8, 77).u32(12, 4).u32(16, 0xC0A80001);
    for (int i = 0; i < 16; i++)
        want.u8(20 + i, v6[i]);
    EXPECT_EQ(Raw(e), want.str());

    // A delete carries no address; a customer id of 0 is a POP entry.
    item.customerid = 0;
    memset(&e, 0, sizeof(e));
    // The history argument may be null for a delete. The item still holds both addresses, so the
    // zero address bytes and the clear address bits in the record show that the delete leaves them
    // out. The persistent bit stays.
    ASSERT_EQ(_QN_LinkIpTableEntryFill(&item, FALSE, &e, nullptr), 0);
    Bytes del(36);
    del.u8(0, 2).u8(1, 2).u8(2, 0x01).u32(8, 77).u32(12, 4);
    EXPECT_EQ(Raw(e), del.str());

    // A WAN id of 255 is the last; 256 and above are refused for add and delete alike and fill
    // nothing.
    for (BOOL add : {TRUE, FALSE}) {
        item.wanid = 255;
        memset(&e, 0, sizeof(e));
        ASSERT_EQ(_QN_LinkIpTableEntryFill(&item, add, &e, &history), 0);
        EXPECT_EQ(e.SiteIpId, 255);
        for (uint32_t wan : {256u, 0x102u, 0xFFFFFFFFu}) {
            item.wanid = wan;
            memset(&e, 0, sizeof(e));
            EXPECT_EQ(_QN_LinkIpTableEntryFill(&item, add, &e, &history), -EOVERFLOW) << wan;
            EXPECT_EQ(Raw(e), std::string(sizeof(e), '\0')) << wan;
        }
    }
    // Back to a WAN id that is accepted, so that the length of the IPv6 value is the one reason
    // for the refusals that follow.
    item.wanid = 2;

    // IPv6 values of 0 or more than 16 bytes are refused.
    uint8_t big[20] = {};
    // The buffer really holds 20 bytes, so the length of 20 is backed by memory. A length of 0
    // counts as bad because the item still says, through has_ipv6, that an address is present.
    for (size_t len : {size_t{0}, size_t{20}}) {
        item.ipv6 = {len, big};
        memset(&e, 0, sizeof(e));
        EXPECT_EQ(_QN_LinkIpTableEntryFill(&item, TRUE, &e, &history), -EINVAL) << len;
    }
}

// ---- tasks through a datapath IMC server in the test -------------------------------------

struct ConnRequest {
    uint16_t Op;
    std::string Payload;
};
// Guards the recorded requests, the failing id, the link answer and the address table, which the
// handler and the test bodies share. It is not recursive, so a test must not call Requests() or
// Clear(), or start a task that reaches the handler, while holding it.
std::mutex s_ConnLock;
std::vector<ConnRequest> s_ConnRequests;
// 0 means that no add fails: the conversion refuses link id 0, so a task does not send an add that
// could match it.
uint32_t s_FailLinkId = 0; // a link add with this id answers an error of the datapath's
// The answer to a link read. A test fills it in before it triggers one; Clear() leaves it alone.
QN_IMC_LINK_INFO s_LinkInfo;
// The datapath's address table as the requests leave it: per host (customer, site) and, within a
// host, per interface (VPN, WAN), the IPv4 address.
using LinkIpKey = std::tuple<uint8_t, uint32_t, uint32_t, uint32_t, uint8_t>;
std::map<LinkIpKey, uint32_t> s_LinkIpTable;

// Runs with s_ConnLock already held by RecordConn and so takes no lock itself. A payload of
// another size is no address entry and leaves the table as it is, which also covers the link
// requests that come through the same handler.
void ApplyLinkIp(uint16_t Op, const std::string &Payload)
{
    if (Payload.size() != sizeof(QN_CONF_LINK_IP_ENTRY))
        return;
    QN_CONF_LINK_IP_ENTRY e;
    memcpy(&e, Payload.data(), sizeof(e));
    const LinkIpKey key{e.Type, e.CustomerId, e.SiteId, e.VpnId, e.SiteIpId};
    if (Op == QN_IMC_TYPE_CONN_ADD_CPEIP || Op == QN_IMC_TYPE_CONN_ADD_POPIP)
        s_LinkIpTable[key] = e.Ip4Addr;
    else if (Op == QN_IMC_TYPE_CONN_DEL_CPEIP || Op == QN_IMC_TYPE_CONN_DEL_POPIP)
        s_LinkIpTable.erase(key);
}

// The datapath's side of the tests. It copies the request out, notes it, applies address changes
// to the table and then writes the reply into the same message.
QN_ERR_T RecordConn(QN_FLEXIBLE_MSG *Msg)
{
    // Header and payload are copied before any reply is set up, because the reply header and
    // payload overwrite the message they are read from.
    const QN_IMC_REQ_HDR hdr = *QN_ImcRequestHdr(Msg);
    std::string payload(Msg->FlexBuf + QN_IMC_HDR_LEN, hdr.PayloadBytes);
    std::lock_guard<std::mutex> guard(s_ConnLock);
    // A link read is answered from s_LinkInfo and not recorded, so the counts in Requests() are
    // not disturbed by the look-ups a report makes.
    if (hdr.OpType == QN_IMC_TYPE_CONN_GET_LINK) {
        QN_ImcReplyInitHdr(Msg, 0);
        QN_ImcSafeSetReplyPayload(Msg, &s_LinkInfo, sizeof(s_LinkInfo));
        return 0;
    }
    // Recorded before the result is decided: an add that is about to fail still counts as sent,
    // which is how a test tells a refusal by the datapath from one made before sending.
    s_ConnRequests.push_back({hdr.OpType, payload});
    ApplyLinkIp(hdr.OpType, payload);
    int32_t rc = 0;
    if (hdr.OpType == QN_IMC_TYPE_CONN_DEL_LINK || hdr.OpType == QN_IMC_TYPE_CONN_DEL_CPEIP ||
        hdr.OpType == QN_IMC_TYPE_CONN_DEL_POPIP) {
        // Deletes are acknowledged: nothing was stored.
        QN_CONF_ACK ack;
        memset(&ack, 0, sizeof(ack));
        QN_ImcReplyInitHdr(Msg, 0);
        QN_ImcSafeSetReplyPayload(Msg, &ack, sizeof(ack));
        return 0;
    }
    // The size is checked before the copy, since a shorter payload would not fill the record and
    // the id read from it would be meaningless.
    if (hdr.OpType == QN_IMC_TYPE_CONN_ADD_LINK && payload.size() == sizeof(QN_CONF_LINK)) {
        QN_CONF_LINK l;
        memcpy(&l, payload.data(), sizeof(l));
        if (QN_ConfLinkId(&l) == s_FailLinkId)
            rc = -11005;
    }
    // The result goes both into the reply header for the client and back to the server as the
    // handler's return value.
    QN_ImcReplyInitHdr(Msg, rc);
    return rc;
}

// Runs the configuration tasks over a real loopback connection to an IMC server in the test
// process, with RecordConn as the module's handler. Each test starts with empty records and an
// empty address table.
class LinkTasks : public LinkConf {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp at once, but gtest still runs TearDown. That is why started_ is
        // set only after the server is up: without it, TearDown would release a client and a
        // server that were not started.
        if (geteuid() != 0)
            GTEST_SKIP() << "the IMC server admits root only";
        LinkConf::SetUp();
        QN_SetOrchPersistentConfEnable(FALSE);
        // The order matters: the free port is set before the server starts, so it listens there,
        // and the handler is registered first, so that no request can arrive before there is
        // something to answer it.
        const uint16_t port = qntest::FreeLoopbackPort();
        ASSERT_NE(port, 0);
        QN_ImcSetServerPort(port, 0);
        ASSERT_EQ(0, QN_ImcConfRegister(QN_IMC_MOD_QNCONN, RecordConn));
        ASSERT_EQ(0, QN_ImcConfServerInit());
        started_ = true;
        Clear();
    }
    void TearDown() override
    {
        if (started_) {
            // The client lets go of its connection before the server goes down, and the handler is
            // removed last, when no request can reach it any more.
            QN_ImcConfClientRelease();
            QN_ImcConfServerRelease();
            QN_ImcConfUnregister(QN_IMC_MOD_QNCONN);
        }
        LinkConf::TearDown();
    }
    static void Clear()
    {
        std::lock_guard<std::mutex> guard(s_ConnLock);
        s_ConnRequests.clear();
        s_FailLinkId = 0;
        s_LinkIpTable.clear();
    }
    // Returns a copy made under the lock, so a test can look through it, or keep it across a
    // Clear(), without holding the lock.
    static std::vector<ConnRequest> Requests()
    {
        std::lock_guard<std::mutex> guard(s_ConnLock);
        return s_ConnRequests;
    }
    bool started_ = false;
};

TEST_F(LinkTasks, LinkTableFirstFailureEndsTheTask)
{
    // Type 9 is not a link type, so b fails in the conversion and does not reach the datapath,
    // while a and c are sound.
    LinkMsg a(101, QN_LINK_C2P, 0), b(102, 9, 0), c(103, QN_LINK_C2C, 0);
    LinkItem *items[] = {&a.Item, &b.Item, &c.Item};
    EXPECT_EQ(QN_ConfigLink(items, 3, QN_METHOD_ADD), -EINVAL);
    std::vector<ConnRequest> got = Requests();
    ASSERT_EQ(got.size(), 1u) << "the second fails, the third is not tried";
    EXPECT_EQ(got[0].Op, QN_IMC_TYPE_CONN_ADD_LINK);
    QN_CONF_LINK want;
    memset(&want, 0, sizeof(want));
    BOOL history = FALSE;
    // The expected payload comes from the same conversion the task uses. What is checked here is
    // that the record is sent unchanged; its layout is pinned down byte by byte in
    // LinkRecordByteForByte.
    ASSERT_EQ(QN_PbToConfLink(&a.Item, &want, &history), 0);
    EXPECT_EQ(got[0].Payload, Raw(want));

    // A datapath error of its own still ends the task with -22; edit is an add.
    Clear();
    {
        std::lock_guard<std::mutex> guard(s_ConnLock);
        s_FailLinkId = 102;
    }
    // With a valid type b now passes the conversion and is sent, so the failure comes from the
    // datapath. Two requests are seen, a and the refused b; c is not tried. The datapath's own
    // code is replaced by -EINVAL in the result.
    b.Item.linktype = QN_LINK_C2C;
    EXPECT_EQ(QN_ConfigLink(items, 3, QN_METHOD_EDIT), -EINVAL);
    EXPECT_EQ(Requests().size(), 2u);

    // Method 4 and an empty item list send nothing.
    Clear();
    EXPECT_EQ(QN_ConfigLink(items, 3, QN_METHOD_DELETE_ALL), -EINVAL);
    EXPECT_EQ(QN_ConfigLink(nullptr, 0, QN_METHOD_ADD), -EINVAL);
    EXPECT_EQ(QN_ConfigLink(items, 0, QN_METHOD_ADD), -EINVAL);
    EXPECT_TRUE(Requests().empty());

    // A delete sends the key; link id 0 is refused before anything is sent.
    EXPECT_EQ(QN_ConfigLink(items, 3, QN_METHOD_DELETE), 0);
    got = Requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Op, QN_IMC_TYPE_CONN_DEL_LINK);
    Clear();
    a.Item.linkid = 0;
    EXPECT_EQ(QN_ConfigLink(items, 3, QN_METHOD_DELETE), -EINVAL);
    EXPECT_TRUE(Requests().empty()) << "the loop stops at the first";
}

TEST_F(LinkTasks, LinkIpTableCpeAndPopAddresses)
{
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    uint8_t big[20] = {};
    LinkIpTableItem cpe = LINK_IP_TABLE_ITEM__INIT, pop = LINK_IP_TABLE_ITEM__INIT, bad = LINK_IP_TABLE_ITEM__INIT;
    cpe.customerid = 1000;
    cpe.clientid = 42;
    cpe.wanid = 1;
    cpe.has_ip = 1;
    cpe.ip = 0x0A000001;
    // No customer id is set, which makes this a POP entry. It carries only an IPv6 address, while
    // the CPE entry carries only IPv4, so the two records differ in type, address bits and address
    // fields.
    pop.clientid = 9;
    pop.wanid = 2;
    pop.has_ipv6 = 1;
    pop.ipv6 = {16, v6};
    // Starts as a copy of the good entry, so the 20-byte IPv6 value is the one thing that can get
    // it refused.
    bad = cpe;
    bad.has_ipv6 = 1;
    bad.ipv6 = {20, big};
    LinkIpTableItem *two[] = {&cpe, &pop};
    ASSERT_EQ(QN_ConfigLinkIpTable(two, 2, QN_METHOD_ADD), 0);
    std::vector<ConnRequest> got = Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Op, QN_IMC_TYPE_CONN_ADD_CPEIP);
    EXPECT_EQ(got[1].Op, QN_IMC_TYPE_CONN_ADD_POPIP);
    Bytes wantCpe(36), wantPop(36);
    wantCpe.u8(0, 1).u8(1, 1).u8(2, 0x02).u32(4, 1000).u32(8, 42).u32(16, 0x0A000001);
    wantPop.u8(0, 2).u8(1, 2).u8(2, 0x04).u32(8, 9);
    for (int i = 0; i < 16; i++)
        wantPop.u8(20 + i, v6[i]);
    EXPECT_EQ(got[0].Payload, wantCpe.str());
    EXPECT_EQ(got[1].Payload, wantPop.str());

    Clear();
    // The bad entry stands in the middle: the one request seen shows that the entry before it had
    // already gone out and is not taken back, and that the entry after it was not sent.
    LinkIpTableItem *three[] = {&cpe, &bad, &pop};
    EXPECT_EQ(QN_ConfigLinkIpTable(three, 3, QN_METHOD_ADD), -EINVAL);
    EXPECT_EQ(Requests().size(), 1u) << "the bad second ends the task";

    Clear();
    EXPECT_EQ(QN_ConfigLinkIpTable(two, 2, QN_METHOD_DELETE), 0);
    got = Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Op, QN_IMC_TYPE_CONN_DEL_CPEIP);
    EXPECT_EQ(got[1].Op, QN_IMC_TYPE_CONN_DEL_POPIP);
    Bytes delCpe(36);
    // Byte 2 stays 0 here: no address bits, since a delete carries no address, and no persistent
    // bit, since the entry did not ask for it.
    delCpe.u8(0, 1).u8(1, 1).u32(4, 1000).u32(8, 42);
    EXPECT_EQ(got[0].Payload, delCpe.str()) << "no address in a delete";

    Clear();
    EXPECT_EQ(QN_ConfigLinkIpTable(two, 2, QN_METHOD_DELETE_ALL), -EINVAL);
    EXPECT_EQ(QN_ConfigLinkIpTable(nullptr, 0, QN_METHOD_ADD), -EINVAL);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(QN_IsLinkPort(4500), FALSE);
}

// A WAN id names one of a site's 256 addresses: 256, cut to its low byte, would be WAN 0. An
// add or delete of WAN 256 is refused with -75 before anything is sent, and WAN 0's address stays;
// WAN 255, the last, is a rightful WAN of its own.
TEST_F(LinkTasks, AWanIdBeyond255IsRefusedAndWan0KeepsItsAddress)
{
    auto item = [](uint32_t Wan, uint32_t Ip) {
        LinkIpTableItem i = LINK_IP_TABLE_ITEM__INIT;
        i.customerid = 2000;
        i.clientid = 77;
        i.wanid = Wan;
        i.has_ip = 1;
        i.ip = Ip;
        return i;
    };
    // WAN 256 has an address unlike the other two. Were the id cut to its low byte, the add would
    // turn WAN 0's address into 0x0A090909 and the delete would then remove the entry altogether;
    // either way the final table would differ.
    LinkIpTableItem wan0 = item(0, 0x0A000001), wan255 = item(255, 0x0A0000FF), wan256 = item(256, 0x0A090909);
    LinkIpTableItem *first[] = {&wan0, &wan255};
    ASSERT_EQ(QN_ConfigLinkIpTable(first, 2, QN_METHOD_ADD), 0);
    LinkIpTableItem *wide[] = {&wan256};
    for (uint32_t method : {QN_METHOD_ADD, QN_METHOD_EDIT, QN_METHOD_DELETE})
        EXPECT_EQ(QN_ConfigLinkIpTable(wide, 1, method), -EOVERFLOW) << method;
    // In a list, the refused item ends the task: the item after it is not tried.
    LinkIpTableItem wan3 = item(3, 0x0A000003);
    LinkIpTableItem *mixed[] = {&wan256, &wan3};
    EXPECT_EQ(QN_ConfigLinkIpTable(mixed, 2, QN_METHOD_ADD), -EOVERFLOW);
    // Must stand before the guard below: Requests() takes the same lock, and a second attempt by
    // this thread would hang or worse.
    EXPECT_EQ(Requests().size(), 2u) << "only the two rightful adds were sent";
    std::lock_guard<std::mutex> guard(s_ConnLock);
    const std::map<LinkIpKey, uint32_t> want = {{LinkIpKey{1, 2000, 77, 0, 0}, 0x0A000001},
                                                {LinkIpKey{1, 2000, 77, 0, 255}, 0x0A0000FF}};
    EXPECT_EQ(s_LinkIpTable, want);
}

// A link notice reads the link from the datapath for its type name: C2P for the record's 1.
TEST_F(LinkTasks, LinkReportNamesTheLinkType)
{
    // This fixture does not prepare the message queue, so the test does it: memory module, queue,
    // and a flush of whatever an earlier test left. The state must be RUNNING, or the send gate
    // would refuse the report.
    ASSERT_EQ(0, QN_CommClientMemModuleRegister());
    QN_InitMsgQueue();
    QN_FlushMsgQueue();
    g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    {
        std::lock_guard<std::mutex> guard(s_ConnLock);
        memset(&s_LinkInfo, 0, sizeof(s_LinkInfo));
        QN_ConfLinkSetIds(&s_LinkInfo.LinkConf, 0, 0x1234);
        // Type 1 shifted into bits 2 and 3 gives flags of 0x04. The report has to turn this record
        // value into the text C2P, as the notice itself carries no link type.
        s_LinkInfo.LinkConf.Flags = QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT;
    }
    for (uint8_t kind : {uint8_t{QNC_NOTIFY_LINK_UP}, uint8_t{QNC_NOTIFY_LINK_DOWN}}) {
        QN_CON_STATE_NOTIFY n;
        memset(&n, 0, sizeof(n));
        n.Type = kind;
        n.Id = 0x1234;
        n.Value = 6;
        ASSERT_EQ(_QN_ConnReport(&n), 0) << int(kind);
        QN_CLIENT_MSG_NODE *node = QN_FetchMsgQueue();
        ASSERT_NE(node, nullptr);
        QN_MSG_HEADER_V2 h;
        memcpy(&h, node->Data, sizeof(h));
        EXPECT_EQ(h.Type, 417);
        // A queued frame is a fixed header followed by Len bytes of packed envelope. Unpacking
        // allocates its own copy, so the node can be freed straight afterwards, ahead of the
        // assertions that might leave the test early.
        PayloadType *p = payload_type__unpack(nullptr, h.Len, node->Data + sizeof(h));
        QN_CommClientMemFree(node);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p->msgbase->linkreport, nullptr);
        EXPECT_STREQ(p->msgbase->linkreport->linktype, "C2P");
        EXPECT_EQ(p->msgbase->linkreport->linkid, 0x1234u);
        EXPECT_EQ(p->msgbase->linkreport->notifytype, kind);
        EXPECT_EQ(p->isnormalmsg != 0, kind == QNC_NOTIFY_LINK_UP);
        payload_type__free_unpacked(p, nullptr);
    }
    g_AgentStatus.store(QN_AGENT_STATUS_PENDING);
}

// ---- reports, replies and the callback ------------------------------------------------------

class Reports : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, QN_CommClientMemModuleRegister());
        QN_InitMsgQueue();
        QN_FlushMsgQueue();
        g_AgentBaseConf.Mode = QN_CLIENT_MODE_LEGACY_SOCK;
        g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    }
    void TearDown() override
    {
        QN_FlushMsgQueue();
        g_AgentStatus.store(QN_AGENT_STATUS_PENDING);
    }
    // The next queued frame's type and envelope (the caller frees it), or nullptr.
    static PayloadType *Next(uint16_t *Type)
    {
        QN_CLIENT_MSG_NODE *n = QN_FetchMsgQueue();
        if (n == nullptr)
            return nullptr;
        QN_MSG_HEADER_V2 h;
        memcpy(&h, n->Data, sizeof(h));
        *Type = h.Type;
        PayloadType *p = payload_type__unpack(nullptr, h.Len, n->Data + sizeof(h));
        QN_CommClientMemFree(n);
        return p;
    }
};

TEST_F(Reports, NotifyTypeAndNormalMarks)
{
    // Kinds 3, 8 and 9 are split by SubType, 1 or 0: 3 becomes 8 or 9, 8 becomes 13 or 14, and 9
    // becomes 11 or 12; another SubType is -EINVAL. Kind 10 with SubType 5 becomes 15, and the
    // remaining rows keep their number. Normal is 1 or 0 for the mark's value and -1 for a kind
    // that carries no mark at all.
    struct Case {
        uint8_t Type, SubType;
        int Rc;
        uint32_t NotifyType;
        int Normal;
    } cases[] = {
        {0, 0, 0, 0, 1},       {1, 0, 0, 1, 0},         {3, 1, 0, 8, 0},     {3, 0, 0, 9, 0},     {8, 1, 0, 13, 0},
        {8, 0, 0, 14, 0},      {9, 1, 0, 11, 0},        {9, 0, 0, 12, 0},    {10, 5, 0, 15, 0},   {4, 0, 0, 4, 1},
        {64, 0, 0, 64, 1},     {65, 0, 0, 65, 0},       {68, 0, 0, 68, 1},   {77, 0, 0, 77, 1},   {79, 0, 0, 79, 1},
        {82, 0, 0, 82, 1},     {84, 0, 0, 84, -1},      {128, 0, 0, 128, 1}, {129, 0, 0, 129, 0}, {3, 2, -EINVAL, 0, 0},
        {8, 7, -EINVAL, 0, 0}, {9, 255, -EINVAL, 0, 0},
    };
    for (const Case &c : cases) {
        QN_CON_STATE_NOTIFY n;
        memset(&n, 0, sizeof(n));
        n.Type = c.Type;
        n.SubType = c.SubType;
        // 999 is no row's expected type, so a call that returns 0 without writing its result is
        // noticed.
        uint32_t got = 999;
        EXPECT_EQ(_QN_ConnNotifyType(&n, &got), c.Rc) << int(c.Type) << "/" << int(c.SubType);
        if (c.Rc == 0) {
            EXPECT_EQ(got, c.NotifyType) << int(c.Type) << "/" << int(c.SubType);
            EXPECT_EQ(_QN_ConnReportNormal(c.Type), c.Normal) << int(c.Type);
        }
    }
}

// Every field of a connection notice, each its own value, reaches the report field of its name:
// an IPv4 notice, then the same over IPv6 with its two addresses apart.
TEST_F(Reports, ConnectionNoticeFieldsReachTheirReportFields)
{
    QN_CON_STATE_NOTIFY n;
    memset(&n, 0, sizeof(n));
    n.Type = 0;
    n.ConnMode = 0x23;
    // The id packs the vni above the 21-bit label: 6 << 21 is 0xC00000, which with 0x1A2B3 makes
    // 0xC1A2B3. The report must split it into the two parts again.
    n.Id = (6u << 21) | 0x1a2b3;
    n.Value = 0x0c0d0e0f;
    n.SessionId = 0x10111213;
    n.SrcIp.V4 = 0x0a141e28;
    n.DstIp.V4 = 0xc0a80a14;
    n.SrcPort = 0x3132;
    n.DstPort = 0x4142;
    n.PolicyId = 0x51525354;
    n.BuddyId = 0x61626364;
    n.IpProtocol = 0x71;
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        if (v6) {
            // The flag decides which form of the addresses is reported. The source runs from 0x80
            // to 0x8F and the destination from 0xA0 to 0xAF, so a swapped, shifted or shortened
            // address cannot pass for the right one.
            n.Flags = QN_CON_STATE_NOTIFY_IPV6_LTT;
            for (uint8_t i = 0; i < 16; i++) {
                n.SrcIp.V6[i] = static_cast<uint8_t>(0x80 + i);
                n.DstIp.V6[i] = static_cast<uint8_t>(0xa0 + i);
            }
        }
        ASSERT_EQ(_QN_ConnReport(&n), 0);
        uint16_t type = 0;
        PayloadType *p = Next(&type);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p->msgbase->connreport, nullptr);
        const ConnReportC2O *r = p->msgbase->connreport;
        EXPECT_EQ(r->notifytype, 0u);
        EXPECT_EQ(r->label, 0x1a2b3u);
        EXPECT_EQ(r->vni, 6u);
        EXPECT_EQ(r->value, 0x0c0d0e0fu);
        EXPECT_TRUE(r->has_sessionid && r->sessionid == 0x10111213u);
        EXPECT_TRUE(r->has_mode && r->mode == 0x23u);
        EXPECT_TRUE(r->has_srcport && r->srcport == 0x3132u);
        EXPECT_TRUE(r->has_dstport && r->dstport == 0x4142u);
        EXPECT_TRUE(r->has_policyid && r->policyid == 0x51525354u);
        EXPECT_TRUE(r->has_buddyid && r->buddyid == 0x61626364u);
        EXPECT_TRUE(r->has_ipprotocol && r->ipprotocol == 0x71u);
        if (!v6) {
            EXPECT_TRUE(r->has_srcip && r->srcip == 0x0a141e28u);
            EXPECT_TRUE(r->has_dstip && r->dstip == 0xc0a80a14u);
            EXPECT_FALSE(r->has_srcipv6 || r->has_dstipv6);
        } else {
            EXPECT_FALSE(r->has_srcip || r->has_dstip);
            ASSERT_TRUE(r->has_srcipv6 && r->srcipv6.len == 16);
            ASSERT_TRUE(r->has_dstipv6 && r->dstipv6.len == 16);
            EXPECT_EQ(memcmp(r->srcipv6.data, n.SrcIp.V6, 16), 0);
            EXPECT_EQ(memcmp(r->dstipv6.data, n.DstIp.V6, 16), 0);
        }
        payload_type__free_unpacked(p, nullptr);
    }
}

TEST_F(Reports, ConnectionReportGoesOutInRunningOnly)
{
    QN_CON_STATE_NOTIFY n;
    memset(&n, 0, sizeof(n));
    n.Type = 0;
    n.Id = (5u << 21) | 1234;
    n.Value = 17;
    n.SessionId = 99;
    n.ConnMode = 3;
    // The notice leaves DstPort, PolicyId and BuddyId at 0. Zero stands for not known here, and
    // the report is expected to omit such fields instead of sending 0.
    n.Flags = QN_CON_STATE_NOTIFY_IPV6_LTT;
    n.DstIp.V6[15] = 1; // source all zero: no srcIpv6
    n.SrcPort = 4500;
    ASSERT_EQ(_QN_ConnReport(&n), 0);
    uint16_t type = 0;
    PayloadType *p = Next(&type);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(type, 415);
    ASSERT_NE(p->msgbase, nullptr);
    ConnReportC2O *r = p->msgbase->connreport;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->label, 1234u);
    EXPECT_EQ(r->vni, 5u);
    EXPECT_EQ(r->value, 17u);
    EXPECT_TRUE(r->has_sessionid && r->sessionid == 99);
    EXPECT_TRUE(r->has_mode && r->mode == 3);
    EXPECT_FALSE(r->has_srcipv6);
    ASSERT_TRUE(r->has_dstipv6);
    EXPECT_EQ(r->dstipv6.len, 16u);
    EXPECT_TRUE(r->has_srcport && r->srcport == 4500);
    EXPECT_FALSE(r->has_dstport || r->has_policyid || r->has_buddyid || r->has_srcip);
    EXPECT_TRUE(p->has_isnormalmsg && p->isnormalmsg);
    payload_type__free_unpacked(p, nullptr);

    // Kind 84: no session, mode or normal mark.
    n.Type = 84;
    n.Flags = 0;
    n.SrcIp.V4 = 0x0A000001;
    ASSERT_EQ(_QN_ConnReport(&n), 0);
    p = Next(&type);
    ASSERT_NE(p, nullptr);
    r = p->msgbase->connreport;
    EXPECT_FALSE(r->has_sessionid || r->has_mode || p->has_isnormalmsg);
    EXPECT_TRUE(r->has_srcip && r->srcip == 0x0A000001);
    payload_type__free_unpacked(p, nullptr);

    // A measured notice of an unknown SubType is not reported as a connection coming up.
    n.Type = 3;
    n.SubType = 2;
    EXPECT_EQ(_QN_ConnReport(&n), -EINVAL);
    EXPECT_EQ(QN_MsgQueueSize(), 0u);

    // Outside RUNNING the send gate refuses every report.
    for (uint32_t s : {QN_AGENT_STATUS_LOGIN, QN_AGENT_STATUS_PENDING, QN_AGENT_STATUS_RECONNECTING}) {
        g_AgentStatus.store(s);
        // Kind 1 is put back because the notice still holds the unknown SubType from the step
        // before. With a valid notice, a non-zero result can only come from the state.
        n.Type = 1;
        n.SubType = 0;
        EXPECT_NE(_QN_ConnReport(&n), 0) << s;
        EXPECT_EQ(QN_MsgQueueSize(), 0u) << s;
    }
}

// The datapath's end of the dispatch channel, served by the test: the acknowledgements the agent
// hands down arrive on the notify connection as frames of module 2, type 240.
class NotifyPeer {
public:
    NotifyPeer()
    {
        // Both sockets listen before the client starts. The kernel completes connections into the
        // listen queue, so the client can connect from this same thread before accept4 is called.
        // The accept is made only after a successful start, because it would otherwise block with
        // nobody connecting.
        config_ = Listen(&configPort_);
        notify_ = Listen(&notifyPort_);
        QN_DispatchSetServerPort(configPort_, notifyPort_);
        ok_ = config_ >= 0 && notify_ >= 0 && QN_DispatchClientInit() == 0;
        if (ok_)
            conn_ = accept4(notify_, nullptr, nullptr, SOCK_CLOEXEC);
        ok_ = ok_ && conn_ >= 0;
    }
    ~NotifyPeer()
    {
        // The client is stopped while its peer sockets are still open. Afterwards the ports are
        // set to a fixed pair, so that a later start does not dial the temporary ports closed
        // here.
        QN_DispatchClientExit();
        for (int fd : {conn_, notify_, config_})
            if (fd >= 0)
                close(fd);
        QN_DispatchSetServerPort(54321, 54322);
    }
    bool ok() const { return ok_; }
    // The payloads of the type-240 frames sent since the last call: a fence frame (type 241)
    // follows them on the same connection.
    std::vector<std::string> Down()
    {
        // The fence is sent through the agent's own reply call. TCP keeps the order, so once type
        // 241 is read, all frames sent before it have been read too. An empty result therefore
        // proves that nothing was sent, without waiting for a time-out.
        QN_DispatchNotifyReply(QN_DISPATCH_MOD_QNCONN, 241, "", 0);
        std::vector<std::string> out;
        for (;;) {
            QN_DISPATCH_HDR h;
            // Length counts the header as well as the body. A smaller value would wrap round in
            // the subtraction below and ask for a huge buffer. The marker returned on failure
            // cannot equal a 64-byte record, nor does it pass where no frame is expected.
            if (!Read(&h, sizeof(h)) || h.Length < sizeof(h))
                return {"<broken>"};
            std::string body(h.Length - sizeof(h), '\0');
            if (!body.empty() && !Read(&body[0], body.size()))
                return {"<broken>"};
            if (h.Type == 241)
                return out;
            // Frames of another module or type are read to their end and dropped, which keeps the
            // stream aligned on the next header.
            if (h.Module == QN_DISPATCH_MOD_QNCONN && h.Type == 240)
                out.push_back(body);
        }
    }

private:
    // The port is left at 0, so the kernel picks a free one, and getsockname reads back which.
    // This avoids clashes with other tests on the same machine.
    static int Listen(uint16_t *Port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return -1;
        *Port = ntohs(a.sin_port);
        return fd;
    }
    bool Read(void *Buf, size_t Len)
    {
        char *p = static_cast<char *>(Buf);
        // A stream socket may hand over a frame in pieces, so reading goes on until the full
        // length is there. The 5 seconds apply to each wait and not to the whole read; a time-out,
        // an error or a closed connection all give false.
        while (Len > 0) {
            struct pollfd pfd = {conn_, POLLIN, 0};
            if (poll(&pfd, 1, 5000) <= 0)
                return false;
            ssize_t n = recv(conn_, p, Len, 0);
            if (n <= 0)
                return false;
            p += n;
            Len -= static_cast<size_t>(n);
        }
        return true;
    }
    int config_ = -1, notify_ = -1, conn_ = -1;
    uint16_t configPort_ = 0, notifyPort_ = 0;
    bool ok_ = false;
};

TEST_F(Reports, RepliesHandedDownAsRecords)
{
    NotifyPeer peer;
    ASSERT_TRUE(peer.ok());
    // A reply whose type is not handed down still returns 0: leaving it out is a normal outcome,
    // so the test has to look at the frames and not just at the result.
    struct Case {
        uint32_t NotifyType;
        bool Down;
    } cases[] = {{0, true}, {1, true}, {2, true}, {6, true}, {65, true}, {64, false}, {3, false}, {128, false}};
    for (const Case &c : cases) {
        ConnReportC2O r = CONN_REPORT__C2_O__INIT;
        r.notifytype = c.NotifyType;
        r.label = 1234;
        r.vni = 5;
        r.value = 8;
        r.has_sessionid = 1;
        r.sessionid = 77;
        r.has_srcip = 1;
        r.srcip = 0x0A000001;
        r.has_policyid = 1;
        r.policyid = 3;
        r.has_srcport = 1; // not handed down
        r.srcport = 9;
        EXPECT_EQ(QN_ProcConnReportReply(&r), 0) << c.NotifyType;
        std::vector<std::string> got = peer.Down();
        ASSERT_EQ(got.size(), c.Down ? 1u : 0u) << c.NotifyType;
        if (!c.Down)
            continue;
        // The label and vni are packed into one id again: (5 << 21) | 1234 is 10486994. The value,
        // session, source address and policy id follow at their offsets. The source port that was
        // set must leave its place in the record at 0.
        Bytes want(64);
        want.u8(0, static_cast<uint8_t>(c.NotifyType))
            .u32(4, (5u << 21) | 1234)
            .u32(8, 8)
            .u32(12, 77)
            .u32(16, 0x0A000001)
            .u32(52, 3);
        EXPECT_EQ(got[0], want.str()) << c.NotifyType;
    }

    // An IPv6 reply sets the IPv6 bit; a 17-byte address is refused and nothing goes down.
    uint8_t v6[17] = {0xfd};
    ConnReportC2O r = CONN_REPORT__C2_O__INIT;
    r.notifytype = 1;
    r.has_dstipv6 = 1;
    r.dstipv6 = {16, v6};
    EXPECT_EQ(QN_ProcConnReportReply(&r), 0);
    r.dstipv6 = {17, v6};
    EXPECT_EQ(QN_ProcConnReportReply(&r), -EINVAL);
    // Read once after both calls: a single frame shows that the refused reply sent nothing. In it,
    // byte 3 holds the flags, and the destination address starts at 32, after the 16 bytes of the
    // source.
    std::vector<std::string> got = peer.Down();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(got[0][3]), QN_CON_STATE_NOTIFY_IPV6_LTT);
    EXPECT_EQ(static_cast<uint8_t>(got[0][32]), 0xfd);
    EXPECT_EQ(QN_ProcConnReportReply(nullptr), -EINVAL);

    // Link replies: up and down only.
    for (uint32_t t : {32u, 33u, 34u}) {
        LinkReportC2O l = LINK_REPORT__C2_O__INIT;
        l.notifytype = t;
        l.linkid = 0x123456;
        l.value = 2;
        // The cast only satisfies the field's type. The message lives on the stack and is not
        // passed to a protobuf free function, which would try to free the literal.
        l.linktype = const_cast<char *>("C2P");
        EXPECT_EQ(QN_ProcLinkReportReply(&l), 0);
        got = peer.Down();
        ASSERT_EQ(got.size(), t == 34 ? 0u : 1u) << t;
        if (t != 34) {
            Bytes want(64);
            want.u8(0, static_cast<uint8_t>(t)).u32(4, 0x123456).u32(8, 2);
            EXPECT_EQ(got[0], want.str());
        }
    }
}

// A reply names its connection by label (21 bits) and vni (3 bits); values that do not fit name no
// connection and would run into the neighbouring bits of the id (the vni, the net id): refused,
// nothing goes down.
TEST_F(Reports, RepliesNamingNoConnectionAreRefused)
{
    NotifyPeer peer;
    ASSERT_TRUE(peer.ok());
    // The first row is the largest id that fits: (7 << 21) | 0x1FFFFF is 0xFFFFFF, with the top
    // byte still 0. Label 0x200000 would read as vni 1 with label 0, and vni 8 would set bit 24,
    // the lowest bit of the net id.
    struct Case {
        uint32_t Label, Vni;
        int Result;
    } cases[] = {{0x1FFFFF, 7, 0}, {0x200000, 0, -EINVAL}, {1, 8, -EINVAL}, {1, 0xFF, -EINVAL}};
    for (const Case &c : cases) {
        ConnReportC2O r = CONN_REPORT__C2_O__INIT;
        r.notifytype = 1;
        r.label = c.Label;
        r.vni = c.Vni;
        EXPECT_EQ(QN_ProcConnReportReply(&r), c.Result) << c.Label << "/" << c.Vni;
        std::vector<std::string> got = peer.Down();
        ASSERT_EQ(got.size(), c.Result == 0 ? 1u : 0u) << c.Label << "/" << c.Vni;
        if (c.Result == 0) {
            Bytes want(64);
            want.u8(0, 1).u32(4, (c.Vni << 21) | c.Label);
            EXPECT_EQ(got[0], want.str());
        }
    }
}

TEST_F(Reports, CallbackDispatchesAndDropsInBackup)
{
    QN_RTC_MONITOR_NOTIFY notify;
    memset(&notify, 0, sizeof(notify));
    EXPECT_EQ(QN_NotifyCallBack(0, nullptr, nullptr), -EINVAL);

    // A file-system fault becomes one fault report of kind 3.
    notify.Type = MONITOR_FILE_SYSTEM;
    ASSERT_EQ(QN_NotifyCallBack(0, &notify, nullptr), 0);
    uint16_t type = 0;
    PayloadType *p = Next(&type);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(type, 665);
    ASSERT_NE(p->msgbase->faultreport, nullptr);
    EXPECT_EQ(p->msgbase->faultreport->reporttype, 3u);
    EXPECT_EQ(p->msgbase->faultreport->pppoefaultreport, nullptr);
    payload_type__free_unpacked(p, nullptr);

    // A connection notice becomes a connection report.
    notify.Type = MONITOR_CONN;
    QN_CON_STATE_NOTIFY conn;
    memset(&conn, 0, sizeof(conn));
    conn.Type = 1;
    conn.Id = 42;
    // The notice travels as raw bytes in the payload of the monitor message, so it is copied in
    // and not assigned through a cast pointer.
    memcpy(notify.Payload, &conn, sizeof(conn));
    ASSERT_EQ(QN_NotifyCallBack(0, &notify, nullptr), 0);
    p = Next(&type);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(type, 415);
    payload_type__free_unpacked(p, nullptr);

    // In BACKUP everything but NETIO is dropped; other types are ignored.
    g_AgentStatus.store(QN_AGENT_STATUS_BACKUP);
    for (uint32_t t : {uint32_t{MONITOR_CONN}, uint32_t{MONITOR_FILE_SYSTEM}, uint32_t{MONITOR_NETIO}}) {
        notify.Type = t;
        // A drop in BACKUP is not an error: the callback returns 0. This differs from LOGIN at the
        // end of the test, where the report is attempted and the refusal comes back as a non-zero
        // result.
        EXPECT_EQ(QN_NotifyCallBack(0, &notify, nullptr), 0) << t;
    }
    EXPECT_EQ(QN_MsgQueueSize(), 0u);
    // Back to RUNNING before the other types are tried; otherwise the empty queue could be put
    // down to BACKUP and would not show that the types themselves are ignored.
    g_AgentStatus.store(QN_AGENT_STATUS_RUNNING);
    for (uint32_t t : {0u, 1u, 2u, 8u, 9u, 10u, 12u, 13u, 200u}) {
        notify.Type = t;
        EXPECT_EQ(QN_NotifyCallBack(0, &notify, nullptr), 0) << t;
    }
    EXPECT_EQ(QN_MsgQueueSize(), 0u);

    // In LOGIN the fault report is refused by the send gate.
    g_AgentStatus.store(QN_AGENT_STATUS_LOGIN);
    notify.Type = MONITOR_FILE_SYSTEM;
    EXPECT_NE(QN_NotifyCallBack(0, &notify, nullptr), 0);
    EXPECT_EQ(QN_MsgQueueSize(), 0u);
}

} // namespace
