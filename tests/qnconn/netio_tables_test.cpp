// The NetIo tables with their default configuration, the NETIO handlers on IMC module 5 and
// dispatch module 4, the text converters and the virtual address, driven in process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_conf_convert.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/qos/shaper_stats.h"
#include "qnconn/rule/qn_rule_cls.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_rculist.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/common/qn_test_common.h"

namespace {

// The return code and payload are copied out of the message, so they stay valid after Imc has
// freed it.
struct Reply {
    int32_t Ret;
    std::vector<uint8_t> Data;
};

// Sends one request through the NETIO handler and returns what came back. The handler answers in
// the message it was given, so request and reply share m and the reply can be read only after the
// call. EXPECT is used throughout because gtest's ASSERT macros need a function that returns void.
Reply Imc(uint16_t Op, const void *Payload, size_t Len)
{
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    EXPECT_NE(m, nullptr);
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_NETIO, Op);
    if (Len > 0) {
        EXPECT_EQ(QN_ImcSafeSetRequestPayload(m, Payload, Len), 0);
    }
    _QN_NetIoImcConfigFunc(m);
    Reply r;
    const QN_IMC_REPLY_HDR *h = QN_ImcReplyHdr(m);
    r.Ret = h->RetCode;
    // The handler must leave its write position exactly at the end of the payload it declares. An
    // acknowledgement of 17 bytes, for instance, has to end at QN_IMC_HDR_LEN + 17; a mismatch
    // would mean that header and data disagree.
    EXPECT_EQ(m->Pos, QN_IMC_HDR_LEN + h->PayloadBytes) << "op " << Op;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(QN_ImcReplyPayload(m));
    r.Data.assign(p, p + h->PayloadBytes);
    QN_FlexMsgFree(m);
    return r;
}

// Code and Text are two readings of the same payload bytes, and a test looks at the one that fits
// the operation.
struct DispatchReply {
    int32_t Code; // when the reply is a 4-byte code
    std::string Text;
};

// Runs one dispatch request and takes the reply apart. An operation without an argument leaves
// Text at its default, and then nothing is put into the descriptor.
DispatchReply Dispatch(uint16_t Type, const std::string &Text = "")
{
    QN_DISPATCH_DESC *d = QN_DispatchAllocDesc(0);
    EXPECT_NE(d, nullptr);
    QN_DispatchInitHdr(d, QN_DISPATCH_MOD_NETIO, Type);
    if (!Text.empty()) {
        // size() leaves out the terminating NUL, so "id=3" is put as 4 bytes.
        EXPECT_EQ(QN_DispatchPut(d, Text.c_str(), static_cast<uint32_t>(Text.size())), 0);
    }
    // The reply is read and freed through the descriptor the handler returns, so the pointer from
    // before the call must not be used again.
    d = _QN_NetIoConfigFunc(d);
    DispatchReply r;
    uint32_t len = QN_DispatchHeader(d)->Length - QN_DISPATCH_HDR_LEN;
    // A payload of 4 bytes is taken as a return code; for other lengths Code is 1, which the tests
    // here never expect as a result. The 7 bytes of "as sent" therefore give Code 1, with the
    // bytes themselves in Text.
    r.Code = len == 4 ? QN_DispatchGetRetCode(d) : 1;
    r.Text.assign(QN_DispatchPayload(d), len);
    QN_DispatchFreeDesc(d);
    return r;
}

uint32_t HostIp(const char *Text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, Text, &a), 1);
    return ntohl(a.s_addr);
}

// Fields without a parameter stay zero, so a test sets just what it is about. Copying one byte
// less than the name field holds keeps its last byte zero, which leaves the name terminated
// however long If is.
QN_CONF_WAN WanRec(uint8_t Id, const char *If, uint8_t Shaper = 0)
{
    QN_CONF_WAN w = {};
    w.CommConf.WanId = Id;
    w.CommConf.ShaperId = Shaper;
    strncpy(w.PhyIfName, If, sizeof(w.PhyIfName) - 1);
    return w;
}

QN_CONF_LAN LanRec(uint16_t Id, const char *If)
{
    QN_CONF_LAN l = {};
    l.CommConf.Id = Id;
    strncpy(l.PhyIfName, If, sizeof(l.PhyIfName) - 1);
    return l;
}

// Without Ip the record has an address count of 0 and Prefix is ignored. The record has room for
// hundreds of addresses, which is why the tests mostly keep theirs on the heap.
QN_CONF_IF IfRec(const char *Name, const char *Ip = nullptr, uint8_t Prefix = 24)
{
    QN_CONF_IF c;
    memset(&c, 0, sizeof(c));
    strncpy(c.CommConf.IfName, Name, sizeof(c.CommConf.IfName) - 1);
    if (Ip != nullptr) {
        c.CommConf.IpMulti.IpCnt = 1;
        c.CommConf.IpMulti.Ip[0] = HostIp(Ip);
        c.CommConf.IpMulti.Mask[0] = Prefix;
    }
    return c;
}

// The tables as NetIo starts them, with the set engine beside them for the LAN set names.
class NetIoTables : public ::testing::Test {
protected:
    // Brings up the services shared by all tests of the suite, once. The calling thread is
    // registered with RCU first, since the tests themselves read the tables under RCU;
    // TearDownTestSuite undoes the steps in reverse.
    static void SetUpTestSuite()
    {
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
        // The id is a global that may already have been set elsewhere in the process, so it is
        // registered only while it is still negative. The length passed leaves out the NUL.
        if (g_MemModId < 0)
            g_MemModId = QN_MemModRegister("dispatch_test", sizeof("dispatch_test") - 1);
    }
    static void TearDownTestSuite()
    {
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
        QN_RcuUnregisterThread();
    }
    // The order follows the dependencies: rule tables and the set engine come first because LAN
    // records and virtual addresses install rules and name sets, then the interface, LAN and WAN
    // tables, and last the default records that fill them. Each test thus starts with interface 1
    // "mobile" carrying LAN 1 and WAN 1.
    void SetUp() override
    {
        for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
            ASSERT_EQ(_QN_RuleTableInit(k), 0);
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_NetIoMemModRegister(), 0);
        ASSERT_EQ(QN_NetIoVirtualIpInit(), 0);
        ASSERT_EQ(QN_IfTblInit(), 0);
        ASSERT_EQ(QN_LanTblInit(), 0);
        ASSERT_EQ(QN_WanTblInit(), 0);
        ASSERT_EQ(QN_NetIoDefaultConfAdd(), 0);
    }
    // Takes down in reverse of SetUp, records before their tables and the rule tables last, as
    // removing a LAN also removes its policy rules.
    void TearDown() override
    {
        QN_NetIoDefaultConfDel();
        QN_WanTblRelease();
        QN_LanTblRelease();
        QN_IfTblRelease();
        // Both addresses are kept across the module's exit: the next test starts without them.
        QN_NetIoVirtualIpSet(0);
        const QN_IN6_ADDR none = {};
        QN_NetIoVirtualIpSetV6(&none);
        QN_NetIoVirtualIpExit();
        QN_NetIoMemModUnregister();
        QN_IPSetExit();
        // Clears an error injected with this call, so that it cannot reach the default
        // configuration of the next test.
        QN_ShaperTestFailAdd(0);
        for (uint32_t k = 0; k < QN_RULE_TBL_NUM; k++)
            _QN_RuleTableExit(k);
    }

    // The entries the rule tables of one kind hold, zone by zone in list order.
    static std::vector<QN_RULE_ENTRY *> Rules(uint32_t Kind)
    {
        std::vector<QN_RULE_ENTRY *> out;
        QN_RULE_TBL *t = _QN_GetRuleTbl(Kind);
        // Some tests take the DNAT table away and then count rules; a missing table counts as
        // holding none.
        if (t == nullptr)
            return out;
        // The guard covers the walk alone. The returned pointers are used after it has ended, so a
        // caller has to finish with them before it flushes the table or changes its rules.
        QN_RcuReadGuard g;
        // ZoneMax is itself a valid zone, hence the <=.
        for (uint8_t z = 0; z <= t->ZoneMax; z++) {
            QN_LIST_HEAD *head = &t->Zones[z].Head;
            // The list is circular and ends when it comes back to its head. A node carries just
            // the index of its entry, which is looked up in the table separately.
            for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head; p = QN_RcuDereference(p->next))
                out.push_back(_QN_GetRuleEntry(t, QN_ListEntry(p, QN_RULE_NODE, List)->Index));
        }
        return out;
    }
    // Returns the ids in list order, so a comparison with a vector checks the order of the rules
    // as well as their presence. Unlike Rules it expects the table to exist.
    static std::vector<uint32_t> PolicyIds(uint8_t Zone)
    {
        std::vector<uint32_t> out;
        QN_RULE_TBL *t = _QN_GetRuleTbl(QN_RULE_TABLE_POLICY);
        QN_RcuReadGuard g;
        QN_LIST_HEAD *head = &t->Zones[Zone].Head;
        for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head; p = QN_RcuDereference(p->next))
            out.push_back(_QN_GetRuleEntry(t, QN_ListEntry(p, QN_RULE_NODE, List)->Index)->PolicyId);
        return out;
    }
    static size_t RuleCount(void) { return Rules(QN_RULE_TABLE_DNAT).size() + Rules(QN_RULE_TABLE_SNAT).size(); }
    // Empties both NAT tables so that the next step shows only the rules it installs itself. The
    // stored virtual addresses are not touched by this.
    static void FlushRules(void)
    {
        QN_RuleTableFlush(QN_RULE_TABLE_DNAT);
        QN_RuleTableFlush(QN_RULE_TABLE_SNAT);
    }
    // The first field of the attribute in the entry's classifier.
    static QN_CLS_MATCH *Field(QN_RULE_ENTRY *E, uint8_t Attr)
    {
        QN_RULE_CLS *cls = E->Cls;
        // The macro supplies the loop and declares m, with the if below as its body. The caller
        // casts the result to the structure of the field's kind, such as QN_CLS_MATCH_MASK for a
        // NAT rule's destination.
        QN_CLS_FOR_EACH(cls, m)
        if (m->KeyAttr == Attr)
            return m;
        // An absent attribute gives null, which callers check before they read the field.
        return nullptr;
    }
};

// Pins the defaults down from three sides: the lookup functions, the binary records over IMC, and
// the text listings over dispatch.
TEST_F(NetIoTables, DefaultConfigurationIsMobileWithLanAndWanOne)
{
    EXPECT_EQ(QN_IfGetIfIdByName("mobile"), 1);
    QN_IF_ATTR attr = {};
    ASSERT_EQ(QN_IfGetAttrByIfId(1, &attr), 0);
    EXPECT_EQ(attr.LanId, 1);
    EXPECT_EQ(attr.WanId, 1);
    QN_CONF_IF *rec = new QN_CONF_IF;
    ASSERT_EQ(QN_IfGetIfConfByName("mobile", rec), 0);
    EXPECT_EQ(QN_ConfIfGetType(rec), 1) << "physical";
    EXPECT_EQ(QN_ConfIfGetProto(rec), 2) << "dhcp";
    delete rec;
    uint16_t mtu = 0;
    ASSERT_EQ(QN_NetIoGetIfMtu(0, 1, 2, &mtu, 1), 0);
    EXPECT_EQ(mtu, 1500) << "IPv6 asks fall back to the IPv4 MTU while it is unset";
    EXPECT_EQ(QN_WanGetShaperId(1), 0);
    EXPECT_EQ(QN_IsShaperExist(0), 1);
    EXPECT_EQ(QN_LanIsExist(1), 1);
    EXPECT_EQ(QN_WanIsExist(1), 1);
    // For a physical interface 0 means up and 1 down. QN_NetIoGetIfState below has a further
    // answer, 2, which it gives for a LAN that does not exist.
    EXPECT_EQ(QN_IfGetPhyIfState(1), 0);
    EXPECT_EQ(QN_IfGetPhyIfState(2), 1) << "a free slot is down";
    EXPECT_EQ(QN_NetIoGetIfState(0, 1, 1), 0);
    EXPECT_EQ(QN_NetIoGetIfState(0, 5, 1), 2) << "no LAN 5";
    EXPECT_EQ(QN_NetIoGetIfState(0, 0, 14), 2);
    EXPECT_EQ(QN_WanLanGetSmallestMtu(0, 1), 1500);

    // One record per table over IMC, and the listings as text.
    EXPECT_EQ(Imc(5, nullptr, 0).Data.size(), sizeof(QN_CONF_IF));
    EXPECT_EQ(Imc(11, nullptr, 0).Data.size(), sizeof(QN_CONF_LAN));
    Reply w = Imc(17, nullptr, 0);
    ASSERT_EQ(w.Data.size(), sizeof(QN_CONF_WAN));
    QN_CONF_WAN wan;
    memcpy(&wan, w.Data.data(), sizeof(wan));
    EXPECT_EQ(wan.CommConf.WanId, 1);
    EXPECT_STREQ(wan.PhyIfName, "mobile");
    std::string ifs = Dispatch(4).Text;
    EXPECT_NE(ifs.find("Interface {1}\n**Config**\n{1} Name: mobile\n{1} Type: 1(physical)\n{1} Proto: 2(dhcp)\n"),
              std::string::npos)
        << ifs;
    EXPECT_NE(ifs.find("{1} Ipv4Mtu: 1500\n{1} Ipv6Mtu: 0\n"), std::string::npos) << ifs;
    std::string lans = Dispatch(8).Text;
    // rfind with position 0 can match just at the start, so this checks how the listing begins,
    // while the find checks accept the text anywhere.
    EXPECT_EQ(lans.rfind("Lan {1}\n**Config**\n{1} Name: mobile\n{1} L2: 0\n", 0), 0U) << lans;
    EXPECT_NE(lans.find("{1} IpSet: null\n"), std::string::npos) << lans;
    std::string wans = Dispatch(12).Text;
    EXPECT_EQ(wans.rfind("Wan {1}\n**Config**\n{1} Name: mobile\n{1} Type: 0(none)\n{1} ShaperId: 0\n", 0), 0U) << wans;
    EXPECT_NE(Dispatch(13).Text.find("WanId  Priority"), std::string::npos);
}

// The unit is the smallest MTU on the path minus the WAN's reserve, here with interface 1 set to
// 1400: 1400 - 100 = 1300, and 1400 - 2000 is held at 0. The records go in for the existing WAN 1,
// so each QN_WanAdd is an update.
TEST_F(NetIoTables, EngineUnitIsTheSmallestMtuLessTheReserve)
{
    EXPECT_EQ(QN_WanLanGetSmallestMtu(0, 1), 1500) << "defaults: no reserve";
    ASSERT_EQ(QN_NetIoSetIfMtu(1, 1400, 0), 0);
    QN_CONF_WAN w = WanRec(1, "mobile");
    w.CommConf.MtuReserveSpace = 100;
    ASSERT_EQ(QN_WanAdd(&w, nullptr), 0);
    EXPECT_EQ(QN_WanLanGetSmallestMtu(0, 1), 1300);
    // A reserve beyond the unit leaves nothing rather than wrapping into a huge unit.
    w.CommConf.MtuReserveSpace = 2000;
    ASSERT_EQ(QN_WanAdd(&w, nullptr), 0);
    EXPECT_EQ(QN_WanLanGetSmallestMtu(0, 1), 0);
    EXPECT_EQ(QN_WanLanGetSmallestMtu(0, 9), 1400) << "no WAN 9: no reserve, the LAN MTU";
}

// The control-flow gateway is the gateway unless one is given, in both families; a WAN of
// several sub-interfaces has none for another VPN, and says so with the whole address.
TEST_F(NetIoTables, ControlFlowGatewayOfBothFamilies)
{
    QN_CONF_WAN w = WanRec(1, "mobile");
    w.CommConf.GwIp = HostIp("10.0.0.1");
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &w.CommConf.GwIp6), 1);
    w.CommConf.Flags = 0x08; // several sub-interfaces
    ASSERT_EQ(QN_WanAdd(&w, nullptr), 0);
    struct Case {
        uint32_t Vpn;
        int V6;
        const char *Want;
    } cases[] = {
        {0, 0, "10.0.0.1"},
        {0, 1, "2001:db8::1"},
        {3, 0, "0.0.0.0"},
        {3, 1, "::"},
    };
    // The buffer is filled with 0xAA before each call so that an address written in part shows up:
    // untouched bytes would print as 170 or aaaa where the zero address is expected. For IPv4 just
    // the first 4 bytes are looked at.
    for (const Case &c : cases) {
        uint8_t out[16];
        memset(out, 0xAA, sizeof(out));
        ASSERT_EQ(QN_WanGetCtrlFlowGw(c.Vpn, 1, c.V6, out), 0);
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(c.V6 ? AF_INET6 : AF_INET, out, text, sizeof(text));
        EXPECT_STREQ(text, c.Want) << "VPN " << c.Vpn;
    }
}

// The default configuration is all or nothing: when the shaper cannot be added, its error is
// returned and neither interface, LAN nor WAN stays behind. The defaults SetUp installed have to
// go first, and the last add puts them back for TearDown.
TEST_F(NetIoTables, DefaultsFailWithTheShaperAndLeaveNothing)
{
    QN_NetIoDefaultConfDel();
    EXPECT_EQ(QN_IfGetIfIdByName("mobile"), -ENOENT);
    QN_ShaperTestFailAdd(-ENOMEM);
    EXPECT_EQ(QN_NetIoDefaultConfAdd(), -ENOMEM);
    EXPECT_EQ(QN_IfGetIfIdByName("mobile"), -ENOENT);
    EXPECT_EQ(QN_LanIsExist(1), 0);
    EXPECT_EQ(QN_WanIsExist(1), 0);
    QN_ShaperTestFailAdd(0);
    EXPECT_EQ(QN_NetIoDefaultConfAdd(), 0);
}

// The steps build on one another: WAN 1 is updated, then replaced by WAN 2, which is then deleted
// twice. Moving a block changes what the later ones find.
TEST_F(NetIoTables, ImcOperationsAnswerAsTheirTableSays)
{
    // Refused operations: -22 and no data.
    for (uint16_t op : {0, 12, 18, 19, 25, 26, 27, 28, 30, 35, 39, 40, 41, 200}) {
        Reply r = Imc(op, nullptr, 0);
        EXPECT_EQ(r.Ret, -EINVAL) << op;
        EXPECT_TRUE(r.Data.empty()) << op;
    }
    // LAN id 0 is out of range. Unlike the operations refused above, a failed add still carries
    // its 17-byte acknowledgement, all zero.
    QN_CONF_LAN lan = LanRec(0, "mobile");
    Reply r = Imc(8, &lan, sizeof(lan));
    EXPECT_EQ(r.Ret, -EINVAL);
    EXPECT_EQ(r.Data, std::vector<uint8_t>(17, 0)) << "a cleared acknowledgement follows";
    QN_CONF_IF *q = new QN_CONF_IF(IfRec("nosuch"));
    r = Imc(4, q, sizeof(*q));
    EXPECT_EQ(r.Ret, -QN_ERR_NOPHYIF);
    EXPECT_TRUE(r.Data.empty());
    delete q;
    const uint8_t five[5] = {};
    EXPECT_EQ(Imc(6, five, sizeof(five)).Ret, -EINVAL) << "GET_IF_ALL_BY_VPN_ID wants exactly 4 bytes";
    // The 7 bytes are "mobile" with its NUL. They are refused although the name exists, so it is
    // the size that does not suit this operation.
    EXPECT_EQ(Imc(7, "mobile", 7).Ret, -EINVAL);
    EXPECT_EQ(Imc(29, nullptr, 0).Ret, 0);
    EXPECT_EQ(g_NetIoEnableVpnFlag, 1U);

    // A WAN on a shaper that does not exist.
    QN_CONF_WAN wan = WanRec(2, "mobile", 9);
    // A WAN is checked against its shaper before it is stored: shaper 9 does not exist, and WAN 2
    // is absent afterwards.
    r = Imc(13, &wan, sizeof(wan));
    EXPECT_EQ(r.Ret, -QN_ERR_SHAPER_NOT_FOUND);
    EXPECT_EQ(QN_WanIsExist(2), 0);
    // One byte short of a record is refused on its length, before the shaper is looked at: the
    // error is -EINVAL and no longer the shaper's.
    EXPECT_EQ(Imc(13, &wan, sizeof(wan) - 1).Ret, -EINVAL);

    // WAN 1 again, persistent: an update.
    wan = WanRec(1, "mobile");
    wan.CommConf.Flags = 0x02;
    r = Imc(13, &wan, sizeof(wan));
    ASSERT_EQ(r.Ret, 0);
    ASSERT_EQ(r.Data.size(), 17U);
    // Byte 0 of the acknowledgement holds the flags: WAN 1 was there before, and the new record
    // has the persistent bit 0x02.
    EXPECT_EQ(r.Data[0], QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_NEW_PERSISTENT);

    // WAN 2 on WAN 1's interface replaces WAN 1.
    wan = WanRec(2, "mobile");
    r = Imc(13, &wan, sizeof(wan));
    ASSERT_EQ(r.Ret, 0);
    // The flags are 0 because id 2 is new. An interface carries one WAN at a time, so WAN 1
    // disappears and the interface's attribute moves to 2.
    EXPECT_EQ(r.Data[0], 0);
    EXPECT_EQ(QN_WanIsExist(1), 0);
    QN_IF_ATTR attr = {};
    ASSERT_EQ(QN_IfGetAttrByIfId(1, &attr), 0);
    EXPECT_EQ(attr.WanId, 2);

    // Deleting WAN 2 names the interface it released; an absent WAN leaves the ack zero.
    r = Imc(14, &wan, sizeof(wan));
    ASSERT_EQ(r.Ret, 0);
    // The name of the released interface starts at byte 1, right behind the flags.
    EXPECT_STREQ(reinterpret_cast<const char *>(&r.Data[1]), "mobile");
    r = Imc(14, &wan, sizeof(wan));
    EXPECT_EQ(r.Ret, 0);
    EXPECT_EQ(r.Data, std::vector<uint8_t>(17, 0));

    // GET_LANIF by name ignores the id.
    lan = LanRec(77, "mobile");
    // Id 77 does not exist, yet the LAN is found through the name "mobile" and its real id 1 comes
    // back.
    r = Imc(10, &lan, sizeof(lan));
    ASSERT_EQ(r.Ret, 0);
    QN_CONF_LAN got;
    memcpy(&got, r.Data.data(), sizeof(got));
    EXPECT_EQ(got.CommConf.Id, 1);
    lan = LanRec(77, "");
    EXPECT_EQ(Imc(10, &lan, sizeof(lan)).Ret, -QN_ERR_NOLAN);
}

// Walks LAN 1 through an update, a repeat of it and its replacement by LAN 2, checking at each
// stage which policy rules are in place and whether the counters remain.
TEST_F(NetIoTables, LanTableEdgesAndPolicyRules)
{
    ASSERT_EQ(QN_IPSetCreate("trust1", 6, QN_IPSET_TYPE_HASH_NET, 0), 0);
    ASSERT_EQ(QN_IPSetCreate("und1", 4, QN_IPSET_TYPE_HASH_NET, 0), 0);
    QN_CONF_LAN l = LanRec(0, "mobile");
    EXPECT_EQ(QN_LanAdd(&l, nullptr), -EINVAL);
    // 128 is the first id past the end; the usable ids are 1 to 127.
    l.CommConf.Id = 128;
    EXPECT_EQ(QN_LanAdd(&l, nullptr), -EINVAL);

    // LAN 1 again with a trusted and an undetermined set: an update that installs the rules.
    QN_LanIncInStats(1, 100);
    l = LanRec(1, "mobile");
    strcpy(l.IpsetTrustLocalSubnet, "trust1");
    strcpy(l.IpsetUndLocalSubnet, "und1");
    strcpy(l.IpsetDynRoute, "nosuchset");
    QN_CONF_ACK ack = {};
    ASSERT_EQ(QN_LanAdd(&l, &ack), 0);
    EXPECT_EQ(ack.Flags, QN_CONF_ACK_IS_UPDATE);
    // Both rules reach zone 7 of the Policy table: to LAN 1 for the set's destinations.
    EXPECT_EQ(PolicyIds(7), (std::vector<uint32_t>{2156483650U, 2156483648U}));
    for (QN_RULE_ENTRY *e : Rules(QN_RULE_TABLE_POLICY)) {
        ASSERT_EQ(e->Actions->OutputNum, 1);
        EXPECT_EQ(e->Actions->Output[0].Type, QN_CONF_DP_IF_TYPE_LAN);
        EXPECT_EQ(e->Actions->Output[0].Id, 1U);
        // The destination is matched by set and not by a fixed address, so a change of the set's
        // members needs no new rule.
        QN_CLS_MATCH *dst = Field(e, QN_KEY_ATTR_DIP);
        ASSERT_NE(dst, nullptr);
        EXPECT_EQ(dst->Mode, QN_CLS_MODE_SET);
    }
    QN_STATS_NETIO st = {};
    ASSERT_EQ(QN_LanGetStats(1, &st), 0);
    EXPECT_EQ(st.BytesInCnt, 100U) << "counters survive an update";
    QN_CONF_LAN saved = {};
    ASSERT_EQ(QN_LanGetLanConfById(1, &saved), 0);
    // Names are read back through the stored set ids. "nosuchset" resolved to no set, so it comes
    // back as "null" and not as the text that was given, and the add itself still succeeded.
    EXPECT_STREQ(saved.IpsetTrustLocalSubnet, "trust1");
    EXPECT_STREQ(saved.IpsetDynRoute, "null") << "an unknown set name keeps id 0";

    // The same LAN again installs nothing new.
    ASSERT_EQ(QN_LanAdd(&l, nullptr), 0);
    EXPECT_EQ(PolicyIds(7).size(), 2U);

    // LAN 2 on LAN 1's interface deletes LAN 1 with its rules.
    l = LanRec(2, "mobile");
    // As with WANs, one interface has one LAN. Adding LAN 2 must take LAN 1's two rules along, or
    // they would keep sending traffic to a LAN that is gone.
    ASSERT_EQ(QN_LanAdd(&l, nullptr), 0);
    EXPECT_EQ(QN_LanIsExist(1), 0);
    EXPECT_TRUE(PolicyIds(7).empty());
    // Offset 0 is the first LAN in the table, whatever its id: it gives 2 here and -ENOENT once
    // the table is empty.
    EXPECT_EQ(QN_LanTblGetIdFromOffset(0), 2);
    QN_LanDel(2, nullptr);
    EXPECT_EQ(QN_LanTblGetIdFromOffset(0), -ENOENT);
    ASSERT_EQ(QN_LanGetStats(2, &st), 0) << "an absent LAN leaves the output alone";

    // Trust check: off answers 1 for anything; on, only the trusted or validated sets count.
    EXPECT_EQ(QN_LanTrustIpQuery(0, 0, "\x0a\0\0\x01"), 1);
}

// A LAN's policy rules follow its layer when an update turns it from layer 3 to layer 2 or back:
// a layer-2 LAN keeps none (nor leaves any behind once deleted), a layer-3 LAN has its own.
TEST_F(NetIoTables, LanPolicyRulesFollowTheLayerAcrossUpdates)
{
    ASSERT_EQ(QN_IPSetCreate("trust1", 6, QN_IPSET_TYPE_HASH_NET, 0), 0);
    QN_CONF_LAN l3 = LanRec(1, "mobile");
    strcpy(l3.IpsetTrustLocalSubnet, "trust1");
    // The two records differ in the layer-2 flag alone, so a change in the rules can come only
    // from the layer.
    QN_CONF_LAN l2 = l3;
    l2.CommConf.Flags |= QN_CONF_LAN_FLAG_L2LAN;
    const std::vector<uint32_t> trustRule = {2156483648U};
    struct Step {
        const char *What;
        const QN_CONF_LAN *Rec; // null: delete the LAN
        std::vector<uint32_t> Rules;
    } steps[] = {
        {"layer 3", &l3, trustRule},
        {"turned layer 2: its rule goes", &l2, {}},
        {"deleted as layer 2: nothing left behind", nullptr, {}},
        {"layer 2 from the start", &l2, {}},
        {"turned layer 3: its rule comes", &l3, trustRule},
        {"layer 3 again: the same rule", &l3, trustRule},
        {"deleted as layer 3", nullptr, {}},
    };
    for (const Step &st : steps) {
        if (st.Rec != nullptr)
            ASSERT_EQ(QN_LanAdd(st.Rec, nullptr), 0) << st.What;
        else
            QN_LanDel(1, nullptr);
        EXPECT_EQ(PolicyIds(7), st.Rules) << st.What;
    }
}

TEST_F(NetIoTables, InterfaceTableEdges)
{
    QN_CONF_IF *c = new QN_CONF_IF(IfRec("eth0", "10.0.0.5", 24));
    // The count claims more addresses than the 512 the record has room for; it must be cut when
    // stored, or later readers would run past the array.
    c->CommConf.IpMulti.IpCnt = 600;
    c->Mtu = 0;
    ASSERT_EQ(QN_IfConf(c), 0);
    int id = QN_IfGetIfIdByName("eth0");
    // Interface ids are handed out in order: "mobile" is 1, so eth0 gets 2 and eth1 below gets 3.
    ASSERT_EQ(id, 2);
    uint32_t bc = 0;
    ASSERT_EQ(QN_IfGetLocalBroadcastIpByIfId(2, &bc), 0);
    EXPECT_EQ(ntohl(bc), HostIp("10.0.0.255"));
    uint32_t ip = 0;
    ASSERT_EQ(QN_IfGetLocalIpByIfId(2, 0, &ip), 0);
    EXPECT_EQ(ntohl(ip), HostIp("10.0.0.5"));
    ASSERT_EQ(QN_IfGetIfConfByName("eth0", c), 0);
    EXPECT_EQ(c->CommConf.IpMulti.IpCnt, 512) << "at most 512 addresses";
    EXPECT_EQ(c->CommConf.IpMulti.Ip[0], HostIp("10.0.0.5")) << "saved in host byte order";
    EXPECT_EQ(QN_IfGetLocalIpByIfId(1, 0, &ip), -ENOENT) << "mobile has no address";

    // Two interfaces with one address: the higher id answers the attribute lookup.
    *c = IfRec("eth1", "10.0.0.5", 32);
    ASSERT_EQ(QN_IfConf(c), 0);
    ASSERT_EQ(QN_IfGetLocalBroadcastIpByIfId(3, &bc), 0);
    EXPECT_EQ(bc, 0U) << "prefix 32 has no broadcast";
    QN_IP_TYPE_ADDR a = {};
    a.AddrType = QN_IN_ADDR_TYPE_IPV4;
    a.Addr.Ip = htonl(HostIp("10.0.0.5"));
    EXPECT_EQ(QN_IfIsLocalIp(&a), 1);
    QN_IF_ATTR attr = {};
    // LAN 9 is given to interface 3 alone, so the lookup by the shared address tells which of the
    // two interfaces answered.
    ASSERT_EQ(QN_IfSetLan(3, 9, 0), 0);
    ASSERT_EQ(QN_IfGetAttrbyVpnIdAndAddr(&a, 0, &attr), 0);
    EXPECT_EQ(attr.LanId, 9);

    // The 128th interface does not fit.
    for (int i = 4; i < 128; i++) {
        *c = IfRec(("x" + std::to_string(i)).c_str());
        ASSERT_EQ(QN_IfConf(c), 0) << i;
    }
    *c = IfRec("one-too-many");
    EXPECT_EQ(QN_IfConf(c), -ENOENT);
    EXPECT_EQ(QN_IfGetPhyIfState(0), 1);
    // Id 0 is never an interface: its state is down and asking for its attributes is an error.
    EXPECT_EQ(QN_IfGetAttrByIfId(0, &attr), -EINVAL);
    delete c;
}

// Each converter is run over a table of command texts with their return codes, and then again on
// chosen texts to look at the fields it filled.
TEST_F(NetIoTables, ConvertersReadTheCommandsAsWritten)
{
    struct Case {
        const char *Text;
        int Ret;
    };
    // The rows record habits of the parser that are easy to lose: keys in either case and in some
    // shortened forms, an empty key taken as the type, a stray word that is ignored after the name
    // but refused before it, and a bridge (type 3) that needs its member interfaces.
    const Case ifCases[] = {
        {"ifname=eth0 type=1 ip=10.0.0.1/24,10.0.0.2", 0},
        {"TYPE=1 IFNAME=eth0", 0},
        {"t=1 i=eth0", 0},
        {"=5 ifname=x", 0},
        {"type = 1", -EINVAL},
        {"ifname=eth0 junk", 0},
        {"junk ifname=eth0", -EINVAL},
        {"type=3 ifname=br0", -EINVAL},
        {"type=3 ifname=br0 brLanIf=eth1,,eth2,", 0},
        {"ifname=eth0 ip=", -EIO},
        {"ifname=eth0 ip=1.2.3.4/33", -EINVAL},
        {"ifname=eth0 ip6=fe80::1/0", -EINVAL},
        {"ifname=eth0 proto=static proto6=dhcp", 0},
        {"ifname=eth0 proto=bogus", -EINVAL},
        {"type=16 ifname=eth0", -EINVAL},
        {"", -EINVAL},
    };
    QN_CONF_IF *c = new QN_CONF_IF;
    for (const Case &k : ifCases) {
        // Cleared for each row because a conversion writes just the fields its text names, and
        // values of the row before would otherwise remain.
        memset(c, 0, sizeof(*c));
        EXPECT_EQ(QN_NetIoIfTblCmdToConf(k.Text, static_cast<uint32_t>(strlen(k.Text) + 1), c), k.Ret) << k.Text;
    }
    memset(c, 0, sizeof(*c));
    const char *t = "ifname=eth0 type=1 ip=10.0.0.1/24,10.0.0.2";
    ASSERT_EQ(QN_NetIoIfTblCmdToConf(t, 64, c), 0);
    EXPECT_STREQ(c->CommConf.IfName, "eth0");
    EXPECT_EQ(c->CommConf.IpMulti.IpCnt, 2);
    EXPECT_EQ(c->CommConf.IpMulti.Mask[0], 24);
    // An address without a prefix length gets 32, that of a single host.
    EXPECT_EQ(c->CommConf.IpMulti.Mask[1], 32);
    EXPECT_EQ(c->CommConf.IpMulti.Ip[0], HostIp("10.0.0.1"));
    memset(c, 0, sizeof(*c));
    ASSERT_EQ(QN_NetIoIfTblCmdToConf("=5 ifname=x", 16, c), 0);
    EXPECT_EQ(QN_ConfIfGetType(c), 5);
    memset(c, 0, sizeof(*c));
    ASSERT_EQ(QN_NetIoIfTblCmdToConf("type=3 ifname=br0 brLanIf=eth1,,eth2,", 64, c), 0);
    // The empty items between and after the commas are skipped, so "eth1,,eth2," counts as 2.
    EXPECT_EQ(c->BridgeConf.LanSubIfs.IfCnt, 2);
    std::string many = "ifname=big ip=";
    for (int i = 0; i < 513; i++)
        many += (i ? "," : "") + std::string("10.1.") + std::to_string(i / 256) + "." +
                std::to_string(i % 256 + 1 > 255 ? 1 : i % 256 + 1);
    memset(c, 0, sizeof(*c));
    ASSERT_EQ(QN_NetIoIfTblCmdToConf(many.c_str(), static_cast<uint32_t>(many.size() + 1), c), 0);
    EXPECT_EQ(c->CommConf.IpMulti.IpCnt, 512);
    // The bound is respected: nothing after it is read.
    char unterminated[8];
    // memcpy brings exactly the 8 characters and no NUL, so the length argument alone ends the
    // text.
    memcpy(unterminated, "ifname=e", 8);
    memset(c, 0, sizeof(*c));
    EXPECT_EQ(QN_NetIoIfTblCmdToConf(unterminated, 8, c), 0);
    EXPECT_STREQ(c->CommConf.IfName, "e");
    delete c;

    // Kept in a named string because the table below stores its c_str() pointer, which has to stay
    // valid through the loop.
    const std::string longSet = "id=1 ipset=" + std::string(64, 'n');
    const Case lanCases[] = {
        {"id=0 phyif=eth1", -EINVAL}, {"id=128 phyif=eth1", -EINVAL},  {"id=127 phyif=eth1", 0},
        {"id=1 ipset=a,b", 0},        {"id=1 nexthop=1.2.3", -EINVAL}, {"id=1 l2=1 nexthop6=2001:db8::1", 0},
        {longSet.c_str(), -EINVAL},
    };
    for (const Case &k : lanCases) {
        QN_CONF_LAN l = {};
        EXPECT_EQ(QN_NetIoLanTblCmdToConf(k.Text, static_cast<uint32_t>(strlen(k.Text) + 1), &l), k.Ret) << k.Text;
    }
    QN_CONF_LAN l = {};
    // Filled in beforehand to tell two cases apart: "ipset=a" sets the first name and leaves the
    // dynamic-route one as it was, while "ipset=a,b" overwrites both.
    strcpy(l.IpsetDynRoute, "keep");
    ASSERT_EQ(QN_NetIoLanTblCmdToConf("id=1 ipset=a", 20, &l), 0);
    EXPECT_STREQ(l.IpsetTrustLocalSubnet, "a");
    EXPECT_STREQ(l.IpsetDynRoute, "keep");
    ASSERT_EQ(QN_NetIoLanTblCmdToConf("id=1 ipset=a,b", 20, &l), 0);
    EXPECT_STREQ(l.IpsetDynRoute, "b");

    // An unknown type name answers -ENOENT, unlike the other refusals, which answer -EINVAL. A
    // text without an id is refused too.
    const Case wanCases[] = {
        {"id=1 phyif=eth0", 0},
        {"id=1 type=foo", -ENOENT},
        {"id=1 type=IPSEC", 0},
        {"id=128", -EINVAL},
        {"id=1 gateway=10.0.0.1", 0},
        {"id=1 gate=10.0.0.1", -EINVAL},
        {"id=1 masterip=10.1.1.2/24", 0},
        {"id=1 masterip6=2001:db8:100:200::5/64", 0},
        {"id=1 dns=8.8.8.8", 0},
        {"id=1 dns6=2001:db8::53", 0},
        {"id=1 proxymac=00:11:22:33:44:55", 0},
        {"id=1 proxymac=aabbccddeeff", -EINVAL},
        {"id=1 priority=257", 0},
        {"id=1 shaperId=256", -EINVAL},
        {"id=1 MtuReserve=65536", -EINVAL},
        {"phyif=eth0", -EINVAL},
    };
    for (const Case &k : wanCases) {
        QN_CONF_WAN w = {};
        EXPECT_EQ(QN_NetIoWanTblCmdToConf(k.Text, static_cast<uint32_t>(strlen(k.Text) + 1), &w), k.Ret) << k.Text;
    }
    QN_CONF_WAN w = {};
    ASSERT_EQ(QN_NetIoWanTblCmdToConf("id=1 phyif=eth0 priority=257 masterip=10.1.1.2/24 dns=8.8.8.8", 80, &w), 0);
    EXPECT_EQ(w.CommConf.TypeBits & 0x10, 0x10) << "orchestrated unless told";
    // The priority is stored in 8 bits: 257 is accepted and kept as 257 - 256 = 1, whereas
    // shaperId=256 and MtuReserve=65536 are refused.
    EXPECT_EQ(w.CommConf.Priority, 1);
    EXPECT_EQ(w.CommConf.MasterIpMask, 24);
    EXPECT_EQ(w.CommConf.DnsIp[1], 0U);
    memset(&w, 0, sizeof(w));
    ASSERT_EQ(QN_NetIoWanTblCmdToConf("id=1 orch=0 type=ipsec", 80, &w), 0);
    // With orch=0 the 0x10 bit is clear and just the type value 7 remains.
    EXPECT_EQ(w.CommConf.TypeBits, 7);

    // Starts at 9, a value the converter does not produce here, so that both 1 and 0 are seen to
    // be written. The second text shows that a leading space and hexadecimal are accepted.
    uint32_t on = 9;
    EXPECT_EQ(QN_NetIoPcapEnableCmdToConf("1", 2, &on), 0);
    EXPECT_EQ(on, 1U);
    EXPECT_EQ(QN_NetIoPcapEnableCmdToConf(" 0x0", 5, &on), 0);
    EXPECT_EQ(on, 0U);
    EXPECT_EQ(QN_NetIoPcapEnableCmdToConf("on", 3, &on), -EINVAL);
    QN_PCAP_ARG arg = {};
    EXPECT_EQ(QN_NetIoPcapArgCmdToConf("file_max_num=4", 20, &arg), 0);
    EXPECT_EQ(arg.Type, 1);
    EXPECT_EQ(arg.Value, 4U);
    // Key and value may be separated by '=' or ':' and the key's case does not matter, but the key
    // must be complete and directly followed by its separator: "pkt_max" and "pkt_max_len =" are
    // both refused.
    EXPECT_EQ(QN_NetIoPcapArgCmdToConf("FILE_MAX_SIZE: 10", 20, &arg), 0);
    EXPECT_EQ(arg.Type, 2);
    EXPECT_EQ(QN_NetIoPcapArgCmdToConf("pkt_max=100", 20, &arg), -EINVAL);
    EXPECT_EQ(QN_NetIoPcapArgCmdToConf("pkt_max_len =100", 20, &arg), -EINVAL);

    QN_IP_TYPE_ADDR a = {};
    EXPECT_EQ(QN_NetIoVIPToConf("10.8.0.2", 9, &a), 0);
    EXPECT_EQ(a.AddrType, QN_IN_ADDR_TYPE_IPV4);
    EXPECT_EQ(ntohl(a.Addr.Ip), HostIp("10.8.0.2"));
    EXPECT_EQ(QN_NetIoVIPToConf("fd00::2", 8, &a), 0);
    EXPECT_EQ(a.AddrType, QN_IN_ADDR_TYPE_IPV6);
    // Text that is no address is treated like the zero address and gives success. On the first
    // pass a still holds the IPv6 address from above, so the comparison shows that the whole
    // record is cleared, family included.
    for (const char *zero : {"0.0.0.0", "abc"}) {
        EXPECT_EQ(QN_NetIoVIPToConf(zero, 8, &a), 0);
        QN_IP_TYPE_ADDR z = {};
        EXPECT_EQ(memcmp(&a, &z, sizeof(z)), 0) << zero;
    }

    QN_CONF_IPMULTI m = {};
    char buf[64];
    QN_NetIoGetIpStr(buf, sizeof(buf), &m);
    EXPECT_STREQ(buf, "");
    m.IpCnt = 1;
    QN_NetIoGetIpStr(buf, sizeof(buf), &m);
    EXPECT_STREQ(buf, "0.0.0.0/0");
    EXPECT_STREQ(QN_IfGetTypeStr(16), "null");
    EXPECT_STREQ(QN_IfGetProtoStr(4), "lte");
}

// Follows one virtual address from the dispatch command to the rules it installs. Between the
// stages the NAT tables are flushed, so each check sees the rules of its own stage.
TEST_F(NetIoTables, VirtualAddressOverDispatchAndItsRules)
{
    EXPECT_EQ(Dispatch(22).Text, "0.0.0.0, 0000:0000:0000:0000:0000:0000:0000:0000\n");
    DispatchReply r = Dispatch(21, "10.8.0.2");
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(Dispatch(22).Text, "10.8.0.2, 0000:0000:0000:0000:0000:0000:0000:0000\n");
    EXPECT_TRUE(Rules(QN_RULE_TABLE_DNAT).empty()) << "no local address yet: SNAT only";
    EXPECT_EQ(Rules(QN_RULE_TABLE_SNAT).size(), 1U);
    FlushRules();

    // An address on WAN 1's interface: the DNAT rule follows it.
    QN_CONF_IF *c = new QN_CONF_IF(IfRec("mobile", "192.168.1.5"));
    ASSERT_EQ(QN_IfConf(c), 0);
    delete c;
    std::vector<QN_RULE_ENTRY *> dnat = Rules(QN_RULE_TABLE_DNAT);
    ASSERT_EQ(dnat.size(), 1U);
    // The SNAT rule was flushed above and stays away: a change of the local address renews the
    // DNAT rule and nothing else.
    EXPECT_TRUE(Rules(QN_RULE_TABLE_SNAT).empty());
    EXPECT_EQ(dnat[0]->PolicyId, 0x80000014U);
    QN_CLS_MATCH_MASK *dst = reinterpret_cast<QN_CLS_MATCH_MASK *>(Field(dnat[0], QN_KEY_ATTR_DIP));
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(ntohl(dst->Addrs[0].Addr.Ip), HostIp("10.8.0.2"));
    ASSERT_NE(dnat[0]->Actions->NatAddrs, nullptr);
    EXPECT_EQ(ntohl(dnat[0]->Actions->NatAddrs->Entry[0].Addr.Ip), HostIp("192.168.1.5"));
    EXPECT_EQ(Dispatch(23).Text, "192.168.1.5\n");

    // Re-applying installs both.
    FlushRules();
    QN_IP_TYPE_ADDR a = {};
    // The record sent is all zero, and the rules are made from the address already stored.
    EXPECT_EQ(Imc(22, &a, sizeof(a)).Ret, 0);
    ASSERT_EQ(Rules(QN_RULE_TABLE_DNAT).size(), 1U);
    std::vector<QN_RULE_ENTRY *> snat = Rules(QN_RULE_TABLE_SNAT);
    ASSERT_EQ(snat.size(), 1U);
    QN_CLS_MATCH_EXACT *out = reinterpret_cast<QN_CLS_MATCH_EXACT *>(Field(snat[0], QN_KEY_ATTR_OUTPORT));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Num, 2);

    // A failing DNAT (its table is gone) stops before SNAT.
    FlushRules();
    _QN_RuleTableExit(QN_RULE_TABLE_DNAT);
    // The address is stored before its rules are tried: the set fails here, yet the last check of
    // this test finds 10.8.0.3.
    EXPECT_EQ(QN_NetIoVirtualIpSet(htonl(HostIp("10.8.0.3"))), -ENOMEM);
    EXPECT_EQ(RuleCount(), 0U);
    // The table is needed again by the steps below, and TearDown exits every rule table.
    ASSERT_EQ(_QN_RuleTableInit(QN_RULE_TABLE_DNAT), 0);

    // IPv6 without an IPv6 address on WAN 1: stored, and its SNAT rule only.
    a.AddrType = QN_IN_ADDR_TYPE_IPV6;
    inet_pton(AF_INET6, "fd00::2", &a.Addr);
    uint8_t big[24] = {};
    memcpy(big, &a, sizeof(a));
    // 24 bytes are sent, 4 more than the record needs, and the surplus is ignored.
    EXPECT_EQ(Imc(21, big, sizeof(big)).Ret, 0) << "at least 20 bytes";
    EXPECT_TRUE(Rules(QN_RULE_TABLE_DNAT).empty());
    EXPECT_EQ(Rules(QN_RULE_TABLE_SNAT).size(), 1U);
    EXPECT_EQ(Dispatch(22).Text, "10.8.0.3, fd00:0000:0000:0000:0000:0000:0000:0002\n");
}

// The SNAT rule of a virtual address needs no local address: it goes in at once, in both
// families. The DNAT rule waits for WAN 1's address of the family and follows it, also when that
// address comes back unchanged after the virtual address changed meanwhile.
TEST_F(NetIoTables, VirtualAddressSnatAtOnceDnatWithTheLocalAddress)
{
    struct Case {
        bool V6;
        const char *Vip1, *Vip2, *Local;
        uint32_t RuleId;
    } cases[] = {
        {false, "10.8.0.2", "10.8.0.9", "192.168.1.5", 0x80000014U},
        {true, "fd00::2", "fd00::9", "2001:db8::5", 0x80000015U},
    };
    auto set = [](const Case &C, const char *Vip) {
        QN_IP_TYPE_ADDR a = {};
        a.AddrType = C.V6 ? QN_IN_ADDR_TYPE_IPV6 : QN_IN_ADDR_TYPE_IPV4;
        EXPECT_EQ(inet_pton(C.V6 ? AF_INET6 : AF_INET, Vip, &a.Addr), 1);
        return Imc(21, &a, sizeof(a)).Ret;
    };
    // WAN 1's interface with the family's address, or with none.
    auto local = [](const Case &C, bool Has) {
        QN_CONF_IF *c = new QN_CONF_IF(IfRec("mobile"));
        // IfRec fills in IPv4 addresses alone, so the IPv6 one is written into the record by hand.
        // With Has false the interface is configured again without addresses, which takes the
        // earlier one away.
        if (Has && C.V6) {
            c->CommConf.Ip6Multi.IpCnt = 1;
            EXPECT_EQ(inet_pton(AF_INET6, C.Local, &c->CommConf.Ip6Multi.Ip[0]), 1);
            c->CommConf.Ip6Multi.Mask[0] = 64;
        } else if (Has) {
            *c = IfRec("mobile", C.Local);
        }
        EXPECT_EQ(QN_IfConf(c), 0);
        delete c;
    };
    auto same = [](const QN_INET_ADDR &A, bool V6, const char *Text) {
        QN_INET_ADDR want = {};
        EXPECT_EQ(inet_pton(V6 ? AF_INET6 : AF_INET, Text, &want), 1);
        // Compares only the bytes of the family, 4 or 16; for IPv4 the rest of the address
        // structure carries no meaning.
        return memcmp(&A, &want, V6 ? 16 : 4) == 0;
    };
    // The one rule of the table: its id, the address it translates to, and its matched
    // destination for DNAT.
    auto expectRule = [&](uint32_t Kind, const Case &C, const char *NatTo, const char *Dst) {
        std::vector<QN_RULE_ENTRY *> r = Rules(Kind);
        // An ASSERT in this lambda leaves the lambda alone; the test goes on with its next step.
        ASSERT_EQ(r.size(), 1U) << (Kind == QN_RULE_TABLE_SNAT ? "SNAT" : "DNAT");
        EXPECT_EQ(r[0]->PolicyId, C.RuleId);
        ASSERT_NE(r[0]->Actions->NatAddrs, nullptr);
        EXPECT_EQ(r[0]->Actions->NatAddrs->Family, C.V6 ? 1 : 0);
        EXPECT_TRUE(same(r[0]->Actions->NatAddrs->Entry[0].Addr, C.V6, NatTo)) << NatTo;
        if (Dst != nullptr) {
            QN_CLS_MATCH_MASK *dst = reinterpret_cast<QN_CLS_MATCH_MASK *>(Field(r[0], QN_KEY_ATTR_DIP));
            ASSERT_NE(dst, nullptr);
            EXPECT_TRUE(same(dst->Addrs[0].Addr, C.V6, Dst)) << Dst;
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Vip1);
        FlushRules();
        // Begins without a local address, so that the set which follows can install nothing but
        // its SNAT rule.
        local(c, false);
        EXPECT_EQ(set(c, c.Vip1), 0);
        expectRule(QN_RULE_TABLE_SNAT, c, c.Vip1, nullptr);
        EXPECT_TRUE(Rules(QN_RULE_TABLE_DNAT).empty()) << "no local address: no DNAT";

        local(c, true);
        expectRule(QN_RULE_TABLE_DNAT, c, c.Local, c.Vip1);
        expectRule(QN_RULE_TABLE_SNAT, c, c.Vip1, nullptr);

        // The address goes, the virtual address changes, the same address comes back.
        local(c, false);
        EXPECT_EQ(set(c, c.Vip2), 0);
        expectRule(QN_RULE_TABLE_SNAT, c, c.Vip2, nullptr);
        local(c, true);
        expectRule(QN_RULE_TABLE_DNAT, c, c.Local, c.Vip2);

        // With the address in place a set installs both at once.
        FlushRules();
        EXPECT_EQ(set(c, c.Vip1), 0);
        expectRule(QN_RULE_TABLE_DNAT, c, c.Local, c.Vip1);
        expectRule(QN_RULE_TABLE_SNAT, c, c.Vip1, nullptr);
        // No address (all zero) is stored and leaves the rules as they are.
        EXPECT_EQ(set(c, c.V6 ? "::" : "0.0.0.0"), 0);
        EXPECT_EQ(RuleCount(), 2U);
        // A DNAT rule that cannot go in stops the set before its SNAT rule.
        FlushRules();
        _QN_RuleTableExit(QN_RULE_TABLE_DNAT);
        EXPECT_EQ(set(c, c.Vip2), -ENOMEM);
        EXPECT_EQ(RuleCount(), 0U);
        // The table comes back and the address is removed before the next family starts, which
        // begins from an interface without addresses.
        ASSERT_EQ(_QN_RuleTableInit(QN_RULE_TABLE_DNAT), 0);
        local(c, false);
    }
    FlushRules();
    const QN_IN6_ADDR none6 = {};
    EXPECT_EQ(QN_NetIoVirtualIpSetV6(&none6), 0);
}

// The module's exit takes its rules with the tables: after a new start the DNAT rule follows
// WAN 1's address again, also when it is the address of before.
TEST_F(NetIoTables, ARestartedModuleMakesTheDnatRuleForTheSameAddressAgain)
{
    for (int start = 0; start < 2; start++) {
        SCOPED_TRACE(start == 0 ? "first start" : "after a restart");
        if (start > 0) {
            // The fixture's own functions are called by hand, in this order, so that the test ends
            // in a set-up state and gtest's closing TearDown finds everything in place.
            TearDown();
            SetUp();
        }
        ASSERT_EQ(Dispatch(21, "10.8.0.2").Code, 0);
        QN_CONF_IF *c = new QN_CONF_IF(IfRec("mobile", "192.168.1.5"));
        ASSERT_EQ(QN_IfConf(c), 0);
        delete c;
        // In the second round the address equals that of the first. A remembered "already done"
        // that outlived the exit would leave the table empty.
        EXPECT_EQ(Rules(QN_RULE_TABLE_DNAT).size(), 1U);
    }
}

TEST_F(NetIoTables, DispatchRefusesAndEchoes)
{
    for (uint16_t t : {0, 3, 7, 11, 27, 29, 34, 35, 99})
        EXPECT_EQ(Dispatch(t).Code, -EINVAL) << t;
    // This operation returns its payload as it came. The commands after it go the whole way from
    // text to table: eth7 becomes interface 2, and WAN 3 is added to it and deleted again.
    EXPECT_EQ(Dispatch(14, "as sent").Text, "as sent");
    EXPECT_EQ(Dispatch(1, "ifname=eth7 ip=10.7.0.1/16").Code, 0);
    EXPECT_EQ(QN_IfGetIfIdByName("eth7"), 2);
    EXPECT_EQ(Dispatch(9, "id=3 phyif=eth7").Code, 0);
    EXPECT_EQ(QN_WanIsExist(3), 1);
    EXPECT_EQ(Dispatch(10, "id=3").Code, 0);
    EXPECT_EQ(QN_WanIsExist(3), 0);
    EXPECT_EQ(Dispatch(5, "id=0").Code, -EINVAL);
    EXPECT_EQ(Dispatch(19, "pkt_max_len=64").Code, 0);
    EXPECT_EQ(Dispatch(20).Text.rfind("pkt_max_len=64\n", 0), 0U);
}

// Readers on other threads never see a torn or freed entry while the LAN and WAN are re-added.
TEST_F(NetIoTables, ReadersRunThroughRepeatedReAdds)
{
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            // Each reader registers its own thread with RCU before its first table access and
            // unregisters after its last; the registration made for the suite covers the main
            // thread alone.
            QN_RcuRegisterThread();
            while (!stop.load()) {
                // Counts one packet of one byte, so packets and bytes must be equal at the end,
                // however the threads interleave and however often the entry is replaced.
                QN_LanIncInStats(1, 1);
                uint16_t mtu = 0;
                QN_WanGetMtuReserve(1, &mtu);
                QN_RULE_OFFLOAD_INFO info;
                QN_LanGetRuleOffloadById(1, &info);
                QN_WanIsExist(1);
                reads.fetch_add(1);
            }
            QN_RcuUnregisterThread();
        });
    // On a busy machine the readers may not run before the adds are over: let them start first.
    EXPECT_TRUE(qntest::WaitUntil([&] { return reads.load() > 0; }));
    QN_CONF_LAN l = LanRec(1, "mobile");
    QN_CONF_WAN w = WanRec(1, "mobile");
    for (int i = 0; i < 1000; i++) {
        w.CommConf.MtuReserveSpace = static_cast<uint16_t>(i);
        ASSERT_EQ(QN_LanAdd(&l, nullptr), 0);
        ASSERT_EQ(QN_WanAdd(&w, nullptr), 0);
        if (i % 100 == 0) {
            // The revalidations run inside a read section, unlike the adds around them. They
            // happen in 10 of the 1000 rounds, at i = 0, 100 and so on up to 900.
            QN_RcuReadLock();
            EXPECT_EQ(QN_NetIoLanTblRevalidate(), 0);
            EXPECT_EQ(QN_NetIoWanTblRevalidate(), 0);
            QN_RcuReadUnlock();
        }
    }
    // The readers are stopped and joined before the counters are read, as a count in progress
    // could make the two totals differ for a moment.
    stop.store(true);
    for (std::thread &t : readers)
        t.join();
    EXPECT_GT(reads.load(), 0U);
    QN_STATS_NETIO st = {};
    ASSERT_EQ(QN_LanGetStats(1, &st), 0);
    EXPECT_EQ(st.PktsInCnt, st.BytesInCnt);
    QN_RcuBarrier();
}

// The address-update record (IMC module 5, operation 2), built byte by byte: the count at 4, the
// address area at 8 read as IPv4 and as IPv6 addresses, the IPv4 prefix lengths at 2056, the IPv6
// ones at 8200 and the name at 8728. Every address and prefix length its own value lands in the
// interface's lists.
TEST_F(NetIoTables, AddressUpdateRecordReadAtItsOffsets)
{
    // The two address lists overlap from offset 8 on: 512 IPv4 addresses end at 8 + 2048 = 2056,
    // and 512 IPv6 addresses at 8 + 8192 = 8200. The IPv4 prefix lengths therefore lie inside the
    // IPv6 area, but three IPv6 addresses end at byte 56 and do not reach them.
    std::vector<uint8_t> rec(8744, 0);
    const uint16_t count = 3;
    memcpy(&rec[4], &count, 2);
    for (uint8_t b = 0; b < 48; b++)
        rec[8 + b] = static_cast<uint8_t>(0x10 + b); // three IPv6 addresses, the first three IPv4 in them
    for (uint8_t i = 0; i < count; i++) {
        rec[2056 + i] = static_cast<uint8_t>(20 + i);
        rec[8200 + i] = static_cast<uint8_t>(60 + i);
    }
    // The 6 bytes carry no NUL; the zeros the record was filled with end the name.
    memcpy(&rec[8728], "mobile", 6);
    ASSERT_EQ(Imc(2, rec.data(), rec.size()).Ret, 0);
    QN_CONF_IF req = IfRec("mobile");
    const Reply r = Imc(4, &req, sizeof(req));
    ASSERT_EQ(r.Ret, 0);
    ASSERT_EQ(r.Data.size(), sizeof(QN_CONF_IF));
    std::unique_ptr<QN_CONF_IF> got(new QN_CONF_IF);
    memcpy(got.get(), r.Data.data(), sizeof(QN_CONF_IF));
    ASSERT_EQ(got->CommConf.IpMulti.IpCnt, count);
    ASSERT_EQ(got->CommConf.Ip6Multi.IpCnt, count);
    for (uint8_t i = 0; i < count; i++) {
        uint32_t ip4;
        // The second IPv4 address, for instance, is bytes 12 to 15 of the record, 0x14 to 0x17. It
        // is compared as it stands because the update stores the value without turning its byte
        // order.
        memcpy(&ip4, &rec[8 + 4 * i], 4);
        EXPECT_EQ(got->CommConf.IpMulti.Ip[i], ip4) << i;
        EXPECT_EQ(got->CommConf.IpMulti.Mask[i], 20 + i) << i;
        EXPECT_EQ(memcmp(&got->CommConf.Ip6Multi.Ip[i], &rec[8 + 16 * i], 16), 0) << i;
        EXPECT_EQ(got->CommConf.Ip6Multi.Mask[i], 60 + i) << i;
    }
}

// Counter f (packets in, out, bytes in, out) of block b as a shaper stand-in counts it: every
// counter of every block its own value.
uint64_t BlockCounter(uint32_t Block, uint32_t Field)
{
    // The terms do not run into each other, so a wrong value tells where it came from: block 1,
    // field 2 gives 0x20000000 + 0x200 + 1 = 0x20000201.
    return 0x10000000ULL * (Block + 1) + 0x100 * Field + Block;
}

// The fields are filled in the order in which the test indexes them: 0 packets in, 1 packets out,
// 2 bytes in, 3 bytes out.
void FillBlock(uint32_t Block, QN_STATS_NETIO *S)
{
    S->PktsInCnt = BlockCounter(Block, 0);
    S->PktsOutCnt = BlockCounter(Block, 1);
    S->BytesInCnt = BlockCounter(Block, 2);
    S->BytesOutCnt = BlockCounter(Block, 3);
}

// The WAN record carries its shaper's counters in three blocks, the WAN's own, the leased line's
// and one per priority, and the LAN record the LAN's own four, each counter where the agent's
// statistics read it (the WAN list and the WAN by id alike).
TEST_F(NetIoTables, WanAndLanRecordsCarryEachCounterInItsPlace)
{
    struct Restore {
        const QN_NETIO_UPCALLS *Saved = QN_NetIoUpcalls();
        ~Restore() { QN_NetIoUpcallsSet(Saved); }
    } restore;
    // Starts from a copy of the current upcalls, so the ones not replaced below keep working. The
    // lambdas capture nothing, which lets them convert to plain function pointers.
    QN_NETIO_UPCALLS up = *restore.Saved;
    up.ShaperGetStats = [](uint8_t, QN_STATS_NETIO *S) {
        FillBlock(0, S);
        return 0;
    };
    up.ShaperGetLeasedStats = [](uint8_t, QN_STATS_NETIO *S) {
        FillBlock(1, S);
        return 0;
    };
    up.ShaperGetPriStats = [](uint8_t, QN_STATS_NETIO *S) {
        // The eight priorities take blocks 2 to 9, behind the WAN's own block 0 and the leased
        // line's block 1.
        for (uint32_t p = 0; p < 8; p++)
            FillBlock(2 + p, &S[p]);
        return 0;
    };
    QN_NetIoUpcallsSet(&up);
    QN_CONF_WAN req = WanRec(1, "mobile");
    const Reply one = Imc(QN_IMC_NETIO_OPTYPE_GET_WANIF, &req, sizeof(req));
    const Reply all = Imc(QN_IMC_NETIO_OPTYPE_GET_WANIF_ALL, nullptr, 0);
    for (const Reply *r : {&one, &all}) {
        ASSERT_EQ(r->Ret, 0);
        ASSERT_EQ(r->Data.size(), sizeof(QN_CONF_WAN));
        QN_CONF_WAN got;
        memcpy(&got, r->Data.data(), sizeof(got));
        for (uint32_t b = 0; b < QN_CONF_WAN_STATS_LEN / sizeof(QN_STATS_NETIO); b++) {
            for (uint32_t f = 0; f < 4; f++)
                EXPECT_EQ(got.Stats[4 * b + f], BlockCounter(b, f)) << "block " << b << " counter " << f;
        }
    }

    // Three packets in (700 bytes), five out (1100 bytes): packets in, out, bytes in, out.
    for (uint64_t bytes : {100, 200, 400})
        QN_LanIncInStats(1, bytes);
    for (int i = 0; i < 5; i++)
        QN_LanIncOutStats(1, 220);
    QN_CONF_LAN lreq = LanRec(1, "mobile");
    const Reply lan = Imc(QN_IMC_NETIO_OPTYPE_GET_LANIF, &lreq, sizeof(lreq));
    ASSERT_EQ(lan.Ret, 0);
    ASSERT_EQ(lan.Data.size(), sizeof(QN_CONF_LAN));
    QN_CONF_LAN got;
    memcpy(&got, lan.Data.data(), sizeof(got));
    const uint64_t want[4] = {3, 5, 700, 1100};
    for (int f = 0; f < 4; f++)
        EXPECT_EQ(got.Stats[f], want[f]) << "counter " << f;
}

} // namespace

namespace {

// The capture writer under a private root; packets go in through the packet path's entry.
class NetIoPcap : public ::testing::Test {
protected:
    // Each test gets its own temporary directory. The root below it is set before the module
    // starts and is not created here, which leaves that to the code under test.
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qn_pcap_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir = tmpl;
        Root = Dir + "/orvex/log";
        ASSERT_EQ(QN_NetIoPcapDirRootSet(Root.c_str(), static_cast<uint32_t>(Root.size() + 1)), 0);
        ASSERT_EQ(QN_PcapModInit(), 0);
    }
    // The module is released before the directory is removed, so that nothing is still being
    // written there.
    void TearDown() override
    {
        QN_PcapModRelease();
        std::string cmd = "rm -rf '" + Dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void Log(std::vector<uint8_t> Bytes, uint32_t Side)
    {
        QN_OPAQUE_PACKET p;
        // The packet gets no storage of its own: Buf, Data and Tail point into Bytes, which lives
        // until Log returns. DataLen has 16 bits, so a test packet must stay below 65536 bytes.
        memset(&p, 0, sizeof(p));
        p.EnvPacket.Buf = p.EnvPacket.Data = Bytes.data();
        p.EnvPacket.DataLen = static_cast<uint16_t>(Bytes.size());
        p.EnvPacket.Tail = Bytes.data() + Bytes.size();
        QN_PcapLogDpPacket(&p, Side, 0);
    }
    static std::vector<uint8_t> Read(const std::string &Path)
    {
        std::vector<uint8_t> out;
        FILE *f = fopen(Path.c_str(), "rb");
        // A file that does not exist yet reads as empty, which lets WaitSize poll for it.
        if (f == nullptr)
            return out;
        uint8_t buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.insert(out.end(), buf, buf + n);
        fclose(f);
        return out;
    }
    // Waits until the file holds at least N bytes.
    static std::vector<uint8_t> WaitSize(const std::string &Path, size_t N)
    {
        std::vector<uint8_t> b;
        // Records reach the file some time after Log returns, so the file is read again every 10
        // ms, for about 5 seconds at most. On a timeout the last reading is returned, and the
        // caller's check on its size reports the failure.
        for (int i = 0; i < 500 && (b = Read(Path)).size() < N; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return b;
    }
    std::string Dir, Root;
};

TEST_F(NetIoPcap, RecordsBothFamiliesIntoPrivateFiles)
{
    EXPECT_EQ(QN_PcapStart(2), -EINVAL);
    ASSERT_EQ(QN_PcapStart(1), 0);
    EXPECT_EQ(QN_PcapStart(1), 0) << "already started";
    struct stat st;
    ASSERT_EQ(stat(Root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(stat((Root + "/dplan0.pcap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    std::vector<uint8_t> v4(40, 0), v6(60, 0);
    // The high half of the first byte is the IP version, 4 or 6, and the rest of the packet stays
    // zero.
    v4[0] = 0x45;
    v6[0] = 0x60;
    Log(v4, 0);
    Log(v6, 0);
    // A 24-byte file header, then three records: a first one of 30 bytes, and the two packets,
    // each behind 16 bytes of record header and 14 of Ethernet header. That makes 24 + 30 + 70 +
    // 90 = 214 bytes.
    std::vector<uint8_t> f = WaitSize(Root + "/dplan0.pcap", 24 + 30 + 30 + 40 + 30 + 60);
    ASSERT_EQ(f.size(), 24U + 30 + 30 + 40 + 30 + 60);
    uint32_t magic;
    memcpy(&magic, f.data(), 4);
    EXPECT_EQ(magic, 0xa1b2c3d4U);
    // The first record holds no packet but a text tag in place of the Ethernet header.
    EXPECT_EQ(memcmp(&f[24 + 16], "STM=0", 5), 0);
    // The packet records start at 54 and 124. The EtherType sits 12 bytes into the Ethernet
    // header, so it is at 82 for IPv4 and at 152 for IPv6.
    size_t r1 = 24 + 30, r2 = r1 + 30 + 40;
    EXPECT_EQ(f[r1 + 16 + 12], 0x08);
    EXPECT_EQ(f[r1 + 16 + 13], 0x00);
    EXPECT_EQ(f[r2 + 16 + 12], 0x86) << "IPv6 records carry their own EtherType";
    EXPECT_EQ(f[r2 + 16 + 13], 0xDD);
    QN_PcapStop(1);
    EXPECT_EQ(QN_IsDpPcapEnable(), 0);
}

TEST_F(NetIoPcap, RotatesAndFollowsNoPlantedLink)
{
    std::string victim = Dir + "/victim";
    FILE *v = fopen(victim.c_str(), "w");
    ASSERT_NE(v, nullptr);
    fputs("keep", v);
    fclose(v);
    // The folder has to exist before the capture starts, so that the link can wait under the name
    // of the first capture file.
    ASSERT_EQ(QN_NetIoPcapMkdir(Root.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (Root + "/dplan0.pcap").c_str()), 0);
    ASSERT_EQ(QN_PcapSetMaxFileSize(1), 0);
    EXPECT_EQ(QN_PcapSetMaxFileSize(4096), -EINVAL);
    EXPECT_EQ(QN_PcapSetMaxCapLen(65535), -EINVAL);
    ASSERT_EQ(QN_PcapStart(1), 0);
    EXPECT_EQ(Read(victim), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
    struct stat st;
    // lstat looks at the name itself; stat would follow a link and report the regular file behind
    // it.
    ASSERT_EQ(lstat((Root + "/dplan0.pcap").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::vector<uint8_t> big(1400, 0);
    big[0] = 0x45;
    // 800 packets of 1400 bytes, with 30 bytes of headers each, come to 1,144,000 bytes, enough to
    // pass the size limit set above and open the second file.
    for (int i = 0; i < 800; i++)
        Log(big, 0);
    std::vector<uint8_t> f = WaitSize(Root + "/dplan1.pcap", 24 + 30 + 1);
    EXPECT_GT(f.size(), 24U + 30) << "rotated to index 1";
    QN_PcapStop(1);

    // A symbolic link as the root itself is refused.
    std::string link = Dir + "/linkroot";
    ASSERT_EQ(symlink(Dir.c_str(), link.c_str()), 0);
    EXPECT_EQ(QN_NetIoPcapMkdir(link.c_str()), -ELOOP);
}

// The desktop owner names a capture folder of its own, then swaps a parent of it for a link to a
// folder only root may write before the capture starts: neither capture starts and nothing is
// made in that folder.
TEST_F(NetIoPcap, ParentSwappedForALinkAfterTheFolderWasNamed)
{
    // Only root can give files to another user, so as root the folders go to uid 65534; otherwise
    // they stay with the user running the test.
    const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
    std::string home = Dir + "/home", parent = home + "/a", cap = parent + "/cap", target = Dir + "/rootonly";
    for (const std::string &d : {home, parent, cap})
        ASSERT_TRUE(mkdir(d.c_str(), 0755) == 0 && chown(d.c_str(), owner, owner) == 0) << d;
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(QN_NetIoPcapDirRootSet(cap.c_str(), static_cast<uint32_t>(cap.size() + 1)), 0);
    // The real folder moves aside and a link takes its name, so the path stored as the root now
    // leads into the target although its text is unchanged.
    ASSERT_EQ(rename(parent.c_str(), (home + "/a.real").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), parent.c_str()), 0);
    // lchown changes the link itself, where chown would follow it and change the target.
    ASSERT_EQ(lchown(parent.c_str(), owner, owner), 0);
    EXPECT_EQ(QN_PcapStart(1), -ELOOP);
    EXPECT_EQ(QN_PcapStart(0), -ELOOP);
    EXPECT_EQ(QN_IsDpPcapEnable(), 0);
    // The folder and file functions are also called directly: each must refuse a link in the
    // middle of the path by itself, not just one in the last part.
    EXPECT_EQ(QN_NetIoPcapMkdir(cap.c_str()), -ELOOP);
    int fd = -1;
    EXPECT_EQ(QN_NetIoPcapFileOpen((cap + "/dplan0.pcap").c_str(), &fd), -ELOOP);
    struct stat st;
    // A return code alone would not show that nothing was created before the refusal, so the
    // target is checked for both names.
    EXPECT_NE(lstat((target + "/cap").c_str(), &st), 0) << "made in root's folder";
    EXPECT_NE(lstat((target + "/dplan0.pcap").c_str(), &st), 0);
}

} // namespace
