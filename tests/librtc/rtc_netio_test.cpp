// Interfaces, LANs and WANs through the real IMC client and server, against a module 5 handler
// that records each request and answers what the test asks: the acknowledgement decision with
// the store calls it makes, names too long for their field, the records sent, the get-all
// replies and the WAN order by priority.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "librtc/agent_log.h"
#include "librtc/rtc_full_config.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_netio.h"
#include "librtc/rtc_persistent.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_flex_log.h"
#include "tests/common/qn_test_common.h"
#include "tests/cpe-agent/agent_test_util.h"

namespace {

struct Request {
    uint16_t Op;
    std::string Payload;
};

// What the module 5 handler saw and what it answers.
std::mutex g_Lock;
std::vector<Request> g_Requests;
int g_Code = 0;
std::string g_Reply; // reply payload
std::vector<std::string> g_Stored;
bool g_StoreFails = false;

QN_ERR_T Module5(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(Msg);
    std::lock_guard<std::mutex> g(g_Lock);
    g_Requests.push_back({hdr->OpType, std::string(Msg->FlexBuf + QN_IMC_HDR_LEN, hdr->PayloadBytes)});
    QN_ImcReplyInitHdr(Msg, g_Code);
    if (!g_Reply.empty())
        return QN_ImcSafeSetReplyPayload(Msg, g_Reply.data(), g_Reply.size()) == 0 ? g_Code : -EIO;
    return g_Code;
}

std::string AckBytes(uint8_t Flags)
{
    QN_CONF_ACK ack;
    memset(&ack, 0, sizeof(ack));
    ack.Flags = Flags;
    return std::string(reinterpret_cast<const char *>(&ack), sizeof(ack));
}

template <typename Rec>
std::string Bytes(const Rec &R)
{
    return std::string(reinterpret_cast<const char *>(&R), sizeof(R));
}

char *StoreLan(const QN_RTC_NETIO_CONF_LAN *Lan)
{
    g_Stored.push_back("lan " + std::to_string(Lan->DpLanConf.CommConf.Id));
    return g_StoreFails ? nullptr : strdup("{}");
}

char *StoreWan(const QN_CONF_WAN *Wan)
{
    g_Stored.push_back("wan " + std::to_string(Wan->CommConf.WanId));
    return g_StoreFails ? nullptr : strdup("{}");
}

class RtcNetio : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "IMC serves root only";
        QN_FlexMsgInit();
        QN_FlexLogInit();
        QN_LibrtcMemModuleRegister();
        ASSERT_EQ(QN_AgentFileLogCtor(dir_.file("qn_agent.log").c_str(), nullptr), 0);
        QN_FullConfigCtrlInit();
        QN_ImcSetServerPort(qnagenttest::FreeLoopbackPort(), 0);
        ASSERT_EQ(QN_ImcConfRegister(QN_IMC_MOD_NETIO, Module5), 0);
        ASSERT_EQ(QN_ImcConfServerInit(), 0);
        ASSERT_EQ(QN_ImcConfClientInit(), 0);
        saved_ = *QN_GetDbDataTransOp();
        QN_DATA_CONTENT_TRANS_OP ops = saved_;
        ops.LanConfToStr = StoreLan;
        ops.WanConfToStr = StoreWan;
        ops.DataTransJsonStrFree = [](char *S) { free(S); };
        QN_SetDbDataTransOp(&ops);
        Answer(0, "");
        g_StoreFails = false;
    }
    void TearDown() override
    {
        if (geteuid() != 0)
            return;
        QN_SetDbDataTransOp(&saved_);
        QN_ImcConfClientRelease();
        QN_ImcConfServerRelease();
        QN_ImcConfUnregister(QN_IMC_MOD_NETIO);
        QN_FullConfigCtrlInit();
        QN_AgentLogDtor();
        QN_FlexMsgRelease();
    }
    static void Answer(int Code, const std::string &Reply)
    {
        std::lock_guard<std::mutex> g(g_Lock);
        g_Code = Code;
        g_Reply = Reply;
        g_Requests.clear();
        g_Stored.clear();
    }
    static std::vector<Request> Requests()
    {
        std::lock_guard<std::mutex> g(g_Lock);
        return g_Requests;
    }
    std::string Log() { return qntest::ReadFile(dir_.file("qn_agent.log")); }

    qntest::TempDir dir_;
    QN_DATA_CONTENT_TRANS_OP saved_;
};

TEST_F(RtcNetio, AcknowledgementDecidesTheStoredCopy)
{
    const uint8_t U = QN_CONF_ACK_IS_UPDATE, O = QN_CONF_ACK_OLD_PERSISTENT, N = QN_CONF_ACK_NEW_PERSISTENT;
    const struct {
        uint8_t Flags;
        bool FullConfig;
        bool Stored; // the add (or update, which adds again) reached the store
    } rows[] = {
        {U | N, false, true},     // replaced plain by persistent: add
        {U | O, false, false},    // persistent by plain: delete
        {U | O | N, false, true}, // persistent by persistent: update
        {U, false, false},        // plain by plain: nothing
        {N, false, true},         // new persistent: add
        {0, false, false},        // new plain: nothing
        {U | O | N, true, true},  // while open only the new flag counts
        {U | O, true, false},
    };
    QN_RTC_NETIO_CONF_LAN lan;
    memset(&lan, 0, sizeof(lan));
    lan.DpLanConf.CommConf.Id = 4;
    QN_CONF_WAN wan;
    memset(&wan, 0, sizeof(wan));
    wan.CommConf.WanId = 5;
    for (const auto &r : rows) {
        QN_FullConfigCtrlInit();
        if (r.FullConfig)
            QN_FullConfigCtrlStart();
        Answer(0, AckBytes(r.Flags));
        EXPECT_EQ(QN_RtcNetioLanAdd(&lan, TRUE), 0);
        EXPECT_EQ(QN_RtcNetioWanAdd(&wan, TRUE), 0);
        std::vector<Request> req = Requests();
        ASSERT_EQ(req.size(), 2u);
        EXPECT_EQ(req[0].Op, QN_IMC_NETIO_OPTYPE_ADD_LANIF);
        EXPECT_EQ(req[0].Payload, Bytes(lan.DpLanConf)) << "only the datapath's 400 bytes";
        EXPECT_EQ(req[1].Op, QN_IMC_NETIO_OPTYPE_ADD_WANIF);
        EXPECT_EQ(req[1].Payload.size(), sizeof(QN_CONF_WAN));
        const std::vector<std::string> want =
            r.Stored ? std::vector<std::string>{"lan 4", "wan 5"} : std::vector<std::string>{};
        EXPECT_EQ(g_Stored, want) << "flags " << int(r.Flags) << " open " << r.FullConfig;
    }
    QN_FullConfigCtrlInit();

    // Without the history flag the acknowledgement is not asked for and nothing is stored.
    Answer(0, AckBytes(N));
    EXPECT_EQ(QN_RtcNetioLanAdd(&lan, FALSE), 0);
    EXPECT_EQ(QN_RtcNetioWanAdd(&wan, FALSE), 0);
    EXPECT_TRUE(g_Stored.empty());
    EXPECT_EQ(Requests().size(), 2u);

    // A refused record leaves the store alone and its code comes back.
    Answer(-17, AckBytes(N));
    EXPECT_EQ(QN_RtcNetioLanAdd(&lan, TRUE), -17);
    EXPECT_TRUE(g_Stored.empty());
    EXPECT_NE(Log().find("QN_ImcConfSetAndGet failed(17:"), std::string::npos);
    EXPECT_NE(Log().find("Lan add persistent failed: 17 "), std::string::npos);

    // A reply without the acknowledgement is a failure too.
    Answer(0, "");
    EXPECT_EQ(QN_RtcNetioWanAdd(&wan, TRUE), -ENODATA);
    EXPECT_TRUE(g_Stored.empty());

    // A store that fails after the datapath took the record: its result is the add's.
    Answer(0, AckBytes(N));
    g_StoreFails = true;
    EXPECT_EQ(QN_RtcNetioLanAdd(&lan, TRUE), -ENOMEM);

    // Deletes return the datapath's result whatever the store does.
    Answer(0, AckBytes(O));
    EXPECT_EQ(QN_RtcNetioLanDel(&lan.DpLanConf), 0);
    EXPECT_EQ(QN_RtcNetioWanDel(&wan), 0);
    std::vector<Request> req = Requests();
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0].Op, QN_IMC_NETIO_OPTYPE_DEL_LANIF);
    EXPECT_EQ(req[1].Op, QN_IMC_NETIO_OPTYPE_DEL_WANIF);
    EXPECT_NE(Log().find("Lan Delete: id: 4"), std::string::npos);
    EXPECT_NE(Log().find("Wan Delete: WanId: 5"), std::string::npos);
}

// Every request by name: a 15-character name is sent whole, a 16-character one gives -75 and
// sends nothing (a cut name could be another interface's).
TEST_F(RtcNetio, NamesLongerThanTheFieldAreRefused)
{
    const std::string ok(15, 'n');
    const std::string cut = ok + "X";
    QN_CONF_IF inf;
    QN_CONF_LAN lan;
    QN_CONF_WAN wan;
    uint32_t u32 = 0;
    uint8_t u8 = 0;
    QN_IN6_ADDR a6;
    const struct {
        const char *Name;
        std::function<int(const char *)> Call;
    } calls[] = {
        {"InterfaceGet", [&](const char *N) { return QN_RtcNetioInterfaceGet(N, &inf); }},
        {"GetFirstIpv4", [&](const char *N) { return QN_RtcNetioInterfaceGetFirstIpv4(N, &u32, &u8); }},
        {"GetFirstIpv6", [&](const char *N) { return QN_RtcNetioInterfaceGetFirstIpv6(N, &a6, &u8); }},
        {"DelByIfName", [&](const char *N) { return QN_RtcNetioInterfaceDelByIfName(3, N); }},
        {"OneInterfaceAdd",
         [&](const char *N) { return QN_NetioOneInterfaceAdd(N, QN_CONF_IF_PROTO_DHCP, nullptr, nullptr); }},
        {"LanGetByName", [&](const char *N) { return QN_RtcNetioLanGetByName(N, &lan); }},
        {"WanGetByName", [&](const char *N) { return QN_RtcNetioWanGetByName(N, &wan); }},
        {"GetWanIdByIfname", [&](const char *N) { return QN_RtcNetioGetWanIdByIfname(N, &u32); }},
    };
    for (const auto &c : calls) {
        Answer(-2, "");
        EXPECT_EQ(c.Call(cut.c_str()), -EOVERFLOW) << c.Name;
        EXPECT_TRUE(Requests().empty()) << c.Name;
        c.Call(ok.c_str());
        std::vector<Request> req = Requests();
        ASSERT_EQ(req.size(), 1u) << c.Name;
        EXPECT_NE(req[0].Payload.find(ok + '\0'), std::string::npos) << c.Name << ": the whole name is sent";
    }
    EXPECT_FALSE(QN_RtcNetioInterfaceIsConfigIpv6(cut.c_str()));
}

TEST_F(RtcNetio, RecordsSentByTheInterfaceCalls)
{
    Answer(0, "");
    ASSERT_EQ(QN_NetioOneStaticInterfaceAddByIpv4("eth9", 0x0a000001, 24), 0);
    ASSERT_EQ(QN_RtcNetioInterfaceDelByIfName(7, "eth9"), 0);
    ASSERT_EQ(QN_RtcNetioEnableVpn(), 0);
    std::vector<Request> req = Requests();
    ASSERT_EQ(req.size(), 3u);

    QN_CONF_IF want;
    memset(&want, 0, sizeof(want));
    strcpy(want.CommConf.IfName, "eth9");
    QN_ConfIfSetProto(&want, QN_CONF_IF_PROTO_STATIC);
    want.CommConf.IpMulti.IpCnt = 1;
    want.CommConf.IpMulti.Ip[0] = 0x0a000001;
    want.CommConf.IpMulti.Mask[0] = 24;
    EXPECT_EQ(req[0].Op, QN_IMC_NETIO_OPTYPE_ADD_IF);
    EXPECT_EQ(req[0].Payload, Bytes(want)) << "one address, static, type 0, no IPv6";

    memset(&want, 0, sizeof(want));
    strcpy(want.CommConf.IfName, "eth9");
    want.VpnId = 7;
    EXPECT_EQ(req[1].Op, QN_IMC_NETIO_OPTYPE_DEL_IF);
    EXPECT_EQ(req[1].Payload, Bytes(want)) << "all zero but the name and the VPN";
    EXPECT_EQ(req[2].Op, QN_IMC_NETIO_OPTYPE_ENABLE_VPN);
    EXPECT_EQ(req[2].Payload, std::string("\1\0\0\0", 4));
    EXPECT_NE(Log().find("Interface Delete: [VPN:7]eth9"), std::string::npos);
}

TEST_F(RtcNetio, FirstAddressesAndIpv6Test)
{
    QN_CONF_IF rec;
    memset(&rec, 0, sizeof(rec));
    Answer(0, Bytes(rec));
    uint32_t ip = 99;
    uint8_t mask = 98;
    EXPECT_EQ(QN_RtcNetioInterfaceGetFirstIpv4("eth0", &ip, &mask), 0);
    EXPECT_EQ(ip, 99u) << "no address: the outputs stay";
    EXPECT_EQ(mask, 98);
    EXPECT_FALSE(QN_RtcNetioInterfaceIsConfigIpv6("eth0"));

    rec.CommConf.IpMulti.IpCnt = 2;
    rec.CommConf.IpMulti.Ip[0] = 0x0a000002;
    rec.CommConf.IpMulti.Mask[0] = 16;
    rec.CommConf.Ip6Multi.IpCnt = 1; // all zero
    Answer(0, Bytes(rec));
    EXPECT_EQ(QN_RtcNetioInterfaceGetFirstIpv4("eth0", &ip, &mask), 0);
    EXPECT_EQ(ip, 0x0a000002u);
    EXPECT_EQ(mask, 16);
    EXPECT_FALSE(QN_RtcNetioInterfaceIsConfigIpv6("eth0"));
    rec.CommConf.Ip6Multi.Ip[0].In6.U6Addr8[15] = 1;
    Answer(0, Bytes(rec));
    EXPECT_TRUE(QN_RtcNetioInterfaceIsConfigIpv6("eth0"));
    Answer(-2, "");
    EXPECT_FALSE(QN_RtcNetioInterfaceIsConfigIpv6("eth0"));
}

std::vector<std::pair<int, int>> WanOrder(QN_LIST_HEAD *Head)
{
    std::vector<std::pair<int, int>> out;
    QN_RTCWanListNode *node;
    QN_ListForEachEntry(node, Head, list)
        out.emplace_back(node->WanConf.CommConf.WanId, node->WanConf.CommConf.Priority);
    return out;
}

TEST_F(RtcNetio, GetAllRepliesAndWanOrder)
{
    // 2.5 LAN records: two nodes and a warning.
    QN_CONF_LAN lans[3];
    memset(lans, 0, sizeof(lans));
    for (int i = 0; i < 3; i++)
        lans[i].CommConf.Id = static_cast<uint16_t>(i + 1);
    Answer(0, std::string(reinterpret_cast<const char *>(lans), 1000));
    uint32_t count = 77;
    QN_LIST_HEAD *head = QN_RtcNetioLanGetAll(&count);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(QN_ListEntry(head->next, QN_RTCLanListNode, list)->LanConf.CommConf.Id, 1);
    EXPECT_EQ(QN_ListEntry(head->prev, QN_RTCLanListNode, list)->LanConf.CommConf.Id, 2);
    QN_RtcNetioNodeListRelease(head);
    EXPECT_NE(Log().find("_QN_LanGetAllProcess: incompleted lan conf left"), std::string::npos);

    Answer(0, "");
    head = QN_RtcNetioInterfaceGetAll(&count);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(QN_ListEmpty(head));
    QN_RtcNetioNodeListRelease(head);

    Answer(-22, "");
    count = 77;
    EXPECT_EQ(QN_RtcNetioWanGetAllByVpnId(&count, 3), nullptr);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(Requests()[0].Payload, std::string("\3\0\0\0", 4));

    auto wans = [](std::vector<std::pair<int, int>> IdPrio) {
        std::string out;
        for (auto &p : IdPrio) {
            QN_CONF_WAN w;
            memset(&w, 0, sizeof(w));
            w.CommConf.WanId = static_cast<uint8_t>(p.first);
            w.CommConf.Priority = static_cast<uint8_t>(p.second);
            out += Bytes(w);
        }
        return out;
    };
    const struct {
        std::vector<std::pair<int, int>> In, Out;
    } orders[] = {
        {{{1, 1}, {2, 3}, {3, 2}}, {{2, 3}, {3, 2}, {1, 1}}},
        {{{1, 5}, {2, 5}, {3, 5}}, {{1, 5}, {3, 5}, {2, 5}}}, // equal to the first: behind it
        {{{1, 200}, {2, 7}, {3, 255}, {4, 7}}, {{3, 255}, {1, 200}, {4, 7}, {2, 7}}},
        {{}, {}},
    };
    for (const auto &o : orders) {
        Answer(0, wans(o.In));
        head = QN_RtcNetioWanGetAllSorted();
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(WanOrder(head), o.Out);
        QN_RtcNetioNodeListRelease(head);
    }
    Answer(-5, "");
    EXPECT_EQ(QN_RtcNetioWanGetAllSorted(), nullptr);
}

TEST_F(RtcNetio, WanUsableForConnectionsAndWanIdByName)
{
    QN_CONF_WAN w;
    memset(&w, 0, sizeof(w));
    w.CommConf.WanId = 9;
    Answer(0, Bytes(w));
    EXPECT_FALSE(QN_RtcNetioWanIsValidForConnection(0x109));
    EXPECT_EQ(Requests()[0].Payload[0], '\x09') << "the low 8 bits of the id";
    EXPECT_NE(Log().find("Wan (265) shaperId is 0"), std::string::npos);
    w.CommConf.ShaperId = 1;
    Answer(0, Bytes(w));
    EXPECT_TRUE(QN_RtcNetioWanIsValidForConnection(9));
    uint32_t id = 0;
    EXPECT_EQ(QN_RtcNetioGetWanIdByIfname("eth2", &id), 0);
    EXPECT_EQ(id, 9u);
    Answer(-11, "");
    id = 42;
    EXPECT_FALSE(QN_RtcNetioWanIsValidForConnection(9));
    EXPECT_NE(Log().find("Wan (9) has not been set to wan-tbl yet"), std::string::npos);
    EXPECT_EQ(QN_RtcNetioGetWanIdByIfname("eth2", &id), -11);
    EXPECT_EQ(id, 42u);
}

TEST_F(RtcNetio, SubInterfacesAndL2OnlyTransit)
{
    QN_CONF_WAN_SUBIF sub;
    memset(&sub, 0, sizeof(sub));
    sub.WanId = 2;
    strcpy(sub.PhyIfName, "eth2.1");
    Answer(-22, "");
    EXPECT_EQ(QN_RtcNetioWanSubIfAdd(&sub), -22);
    EXPECT_NE(Log().find("add wan subinterface failed, wanid: 2, ifname: eth2.1, ret: -22"), std::string::npos);
    EXPECT_EQ(QN_RtcNetioL2OnlyTransitSet(2), -22);
    EXPECT_NE(Log().find("L2OnlyTransit Set Disable."), std::string::npos) << "only TRUE enables";
    EXPECT_FALSE(QN_RtcNetioIsL2OnlyTransitOn());

    Answer(0, AckBytes(0));
    EXPECT_EQ(QN_RtcNetioWanSubIfAdd(&sub), 0);
    Answer(0, AckBytes(QN_CONF_ACK_OLD_PERSISTENT));
    EXPECT_EQ(QN_RtcNetioWanSubIfDel(&sub), 0);
    EXPECT_EQ(Requests()[0].Payload, Bytes(sub));
    Answer(0, std::string("\1\0\0\0", 4));
    EXPECT_TRUE(QN_RtcNetioIsL2OnlyTransitOn());
    QN_CONF_WAN_SUBIF_COMM comm;
    Answer(0, std::string(sizeof(comm), '\0'));
    EXPECT_EQ(QN_RtcNetioWanSubIfCommGetByVpnId(3, 4, &comm), 0);
    QN_CONF_WAN req;
    memset(&req, 0, sizeof(req));
    req.CommConf.WanId = 3;
    req.CommConf.VpnId = 4;
    EXPECT_EQ(Requests()[0].Payload, Bytes(req));
}

} // namespace
