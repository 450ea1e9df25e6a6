// IMC module 3 over the real link and host tables: sizes and codes of every operation, the
// acknowledgement bytes, link keep-alive defaults, the link reads, the paged connection dump
// and the full configuration of links.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/qn_err.h"
#include "qnconn/base/qn_features.h"
#include "qnconn/conn/conn_ports.h"
#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_crypto.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_engine_attr.h"
#include "qnconn/conn/qn_conn_fullcfg.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_imc.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "qnconn/conn/qn_conn_query.h"
#include "qnconn/conn/qn_conn_text.h"
#include "qnconn/conn/qn_conn_show.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/conn/qn_host.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_net.h"
#include "qnconn/conn/qn_probe.h"
#include "qnconn/netio/netio.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/pipeline/qn_datapath_full_config.h"
#include "qnconn/qn_conn_cmd.h"
#include "qnconn/qn_global_args.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"
#include "tests/tessel/log_capture.h"

namespace {

struct Reply {
    int32_t Ret;
    std::vector<uint8_t> Data;
};

Reply Imc(uint16_t Op, const void *Payload, size_t Len)
{
    QN_FLEXIBLE_MSG *m = QN_FlexMsgAlloc();
    EXPECT_NE(m, nullptr);
    QN_ImcRequstInitHdr(m, QN_IMC_MOD_QNCONN, Op);
    if (Len > 0) {
        EXPECT_EQ(QN_ImcSafeSetRequestPayload(m, Payload, Len), 0);
    }
    const int32_t before = g_ConnImcConfigRef.load();
    _QNCon_ImcConf(m);
    EXPECT_EQ(g_ConnImcConfigRef.load(), before) << "op " << Op;
    Reply r;
    const QN_IMC_REPLY_HDR *h = QN_ImcReplyHdr(m);
    r.Ret = h->RetCode;
    EXPECT_EQ(m->Pos, QN_IMC_HDR_LEN + h->PayloadBytes) << "op " << Op;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(QN_ImcReplyPayload(m));
    r.Data.assign(p, p + h->PayloadBytes);
    QN_FlexMsgFree(m);
    return r;
}

template <typename T>
Reply Imc(uint16_t Op, const T &Rec)
{
    return Imc(Op, &Rec, sizeof(Rec));
}

// The acknowledgement byte of a reply that carries one (17 bytes, the name left zero).
int AckOf(const Reply &R)
{
    if (R.Data.size() != sizeof(QN_CONF_ACK))
        return -1;
    for (size_t i = 1; i < R.Data.size(); i++)
        if (R.Data[i] != 0)
            return -2;
    return R.Data[0];
}

QN_CONF_LINK Link(uint32_t Id, uint8_t Flags = QN_CONF_LINK_ROLE, uint16_t Port = 0)
{
    QN_CONF_LINK c;
    memset(&c, 0, sizeof(c));
    QN_ConfLinkSetIds(&c, QN_ConnNetIdGet(), Id);
    c.Flags = Flags;
    c.LocalSitePort = Port != 0 ? Port : static_cast<uint16_t>(6000 + Id);
    c.PeerSitePort = 6500;
    c.ProtoVersion = 2;
    c.KeepaliveInterval = 2;
    c.KeepaliveTimeout = 8;
    return c;
}

QN_CONF_LINK_IP_ENTRY HostIf(uint8_t Type, uint32_t Site, uint8_t Flags = 0)
{
    QN_CONF_LINK_IP_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.Type = Type;
    e.CustomerId = Type == QN_CONF_LINK_IP_TYPE_CPE ? 9 : 0;
    e.SiteId = Site;
    e.VpnId = 1;
    e.SiteIpId = 1;
    e.Ip4Addr = 0x0a000009;
    e.Flags = static_cast<uint8_t>(Flags | QN_CONF_LINK_IP_HAS_IPV4);
    return e;
}

QN_CONF_MULTI_ENTRY_MSG_HEAD HeadOf(const Reply &R)
{
    QN_CONF_MULTI_ENTRY_MSG_HEAD h;
    memset(&h, 0xEE, sizeof(h));
    EXPECT_GE(R.Data.size(), sizeof(h));
    if (R.Data.size() >= sizeof(h))
        memcpy(&h, R.Data.data(), sizeof(h));
    return h;
}

class ConnImcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_FlexMsgInit(), 0);
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        ASSERT_EQ(QN_WorkQueueInit(), 0);
    }
    static void TearDownTestSuite()
    {
        QN_WorkQueueExit();
        QN_TimerModuleExit();
        QN_FlexMsgRelease();
        QN_RcuUnregisterThread();
    }
    void SetUp() override
    {
        ASSERT_EQ(QN_IPSetInit(), 0);
        // Connections leave through WAN 1 on the default shaper; without it they are refused.
        ASSERT_EQ(QN_NetIoMemModRegister(), 0);
        ASSERT_EQ(QN_IfTblInit(), 0);
        ASSERT_EQ(QN_LanTblInit(), 0);
        ASSERT_EQ(QN_WanTblInit(), 0);
        ASSERT_EQ(QN_NetIoDefaultConfAdd(), 0);
        QN_CONF_IF ifc;
        memset(&ifc, 0, sizeof(ifc));
        strncpy(ifc.CommConf.IfName, "eth8", sizeof(ifc.CommConf.IfName) - 1);
        ifc.CommConf.IpMulti.IpCnt = 1;
        ifc.CommConf.IpMulti.Ip[0] = 0x0AD40001;
        ifc.CommConf.IpMulti.Mask[0] = 30;
        ifc.Mtu = 1500;
        ASSERT_EQ(QN_IfConf(&ifc), 0);
        QN_CONF_WAN w = {};
        w.CommConf.WanId = 1;
        w.CommConf.ShaperId = 0;
        strncpy(w.PhyIfName, "eth8", sizeof(w.PhyIfName) - 1);
        ASSERT_EQ(QN_WanAdd(&w, nullptr), 0);
        ASSERT_EQ(QN_ConnInit(0), 0);
        ASSERT_EQ(QN_DpFullConfigInit(), 0);
    }
    void TearDown() override
    {
        QN_DpFullConfigExit();
        QN_ConnTestSeed(0, 0, 0);
        QN_ConnExit();
        QN_NetIoDefaultConfDel();
        QN_WanTblRelease();
        QN_LanTblRelease();
        QN_IfTblRelease();
        QN_NetIoMemModUnregister();
        QN_IPSetExit();
    }
    qntest::LogCapture log_{QN_LOG_MOD_QNCONN};
};

TEST_F(ConnImcTest, SizesAndCodesOfEveryOperation)
{
    const std::vector<uint8_t> big(2 * sizeof(QN_CONF_CONN), 0);
    struct Row {
        const char *What;
        uint16_t Op;
        size_t Len;
        int32_t Ret;
        int Ack;     // the acknowledgement byte, or -1 for a reply without one
        size_t Data; // bytes of a reply without acknowledgement
    } rows[] = {
        {"unknown op 20", 20, 0, -EINVAL, -1, 0},
        {"unknown op 33", 33, 40, -EINVAL, -1, 0},
        {"obsolete local-IP op 1", 1, 36, -EINVAL, -1, 0},
        {"engine statistics without engines: a zeroed record", QN_IMC_TYPE_CONN_GET_ENGINE_STAT, 0, 0, -1,
         sizeof(QN_ENGINE_STATS)},
        {"unknown op 31", 31, 0, -EINVAL, -1, 0},
        {"CPE add of 35 bytes", QN_IMC_TYPE_CONN_ADD_CPEIP, 35, -EINVAL, 0, 0},
        {"CPE delete of 35 bytes", QN_IMC_TYPE_CONN_DEL_CPEIP, 35, -EINVAL, 0, 0},
        {"POP add of nothing", QN_IMC_TYPE_CONN_ADD_POPIP, 0, -EINVAL, 0, 0},
        {"POP delete of a missing interface", QN_IMC_TYPE_CONN_DEL_POPIP, 36, 0, 0, 0},
        {"CPE delete of a missing interface", QN_IMC_TYPE_CONN_DEL_CPEIP, 36, 0, 0, 0},
        {"link add of 39 bytes", QN_IMC_TYPE_CONN_ADD_LINK, 39, -EINVAL, 0, 0},
        {"link delete of 39 bytes", QN_IMC_TYPE_CONN_DEL_LINK, 39, -EINVAL, 0, 0},
        {"link delete of link 0", QN_IMC_TYPE_CONN_DEL_LINK, 40, QN_ERR_NOLINK, 0, 0},
        {"link read of nothing", QN_IMC_TYPE_CONN_GET_LINK, 0, -EINVAL, -1, 0},
        {"link read of a missing link", QN_IMC_TYPE_CONN_GET_LINK, 4, QN_ERR_NOLINK, -1, 0},
        {"all links of an empty table", QN_IMC_TYPE_CONN_GET_LINK_ALL, 0, 0, -1, sizeof(QN_CONF_MULTI_ENTRY_MSG_HEAD)},
        {"connection add of 623 bytes", QN_IMC_TYPE_CONN_ADD_TUNNEL, 623, -EINVAL, 0, 0},
        {"connection delete of a missing one", QN_IMC_TYPE_CONN_DEL_TUNNEL, 624, 0, 0, 0},
        {"path change of 47 bytes", QN_IMC_TYPE_CONN_PATHCHG_TUNNEL, 47, -EINVAL, -1, 0},
        {"paged read of 11 bytes", QN_IMC_TYPE_CONN_GET_TUNNEL_ALL, 11, -EINVAL, -1, 0},
        {"duplicate add of one record", QN_IMC_TYPE_CONN_ADD_DUPCONN, 624, -EINVAL, 0, 0},
        {"duplicate add without a master", QN_IMC_TYPE_CONN_ADD_DUPCONN, 1248, -EINVAL, 0, 0},
        {"duplicate delete of 623 bytes", QN_IMC_TYPE_CONN_DEL_DUPCONN, 623, -EINVAL, 0, 0},
        {"global argument of 23 bytes", QN_IMC_TYPE_CONN_UDP_CMD, 23, -EINVAL, -1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        const Reply rep = Imc(r.Op, big.data(), r.Len);
        EXPECT_EQ(rep.Ret, r.Ret);
        if (r.Ack >= 0) {
            EXPECT_EQ(AckOf(rep), r.Ack);
        } else {
            EXPECT_EQ(rep.Data.size(), r.Data);
        }
    }
    const QN_CONF_MULTI_ENTRY_MSG_HEAD h = HeadOf(Imc(QN_IMC_TYPE_CONN_GET_LINK_ALL, nullptr, 0));
    EXPECT_EQ(h.TotalCount, 0U);
    EXPECT_EQ(h.Count, 0U);
    EXPECT_EQ(h.NextOffset, 0U);
    EXPECT_EQ(h.IsLastEntry, 1);
    EXPECT_EQ(h.DataLen, 0U);
    EXPECT_GE(log_.Count("FlexMsg Err,ret=-22"), 8);
    EXPECT_EQ(log_.Count("FlexMsg Err, should only one master, ret=-22"), 1);
}

// Acknowledgement bits of the objects the agent stores, as a sequence on one link and one
// interface of each host table.
TEST_F(ConnImcTest, AcknowledgementBytes)
{
    const uint8_t U = QN_CONF_ACK_IS_UPDATE, O = QN_CONF_ACK_OLD_PERSISTENT, N = QN_CONF_ACK_NEW_PERSISTENT;
    struct Row {
        const char *What;
        uint16_t Op;
        bool Persistent;
        int Ack;
    } rows[] = {
        {"new plain link", QN_IMC_TYPE_CONN_ADD_LINK, false, 0},
        {"plain to persistent", QN_IMC_TYPE_CONN_ADD_LINK, true, U | N},
        {"persistent over persistent", QN_IMC_TYPE_CONN_ADD_LINK, true, U | O | N},
        {"persistent to plain", QN_IMC_TYPE_CONN_ADD_LINK, false, U | O},
        {"delete a plain link", QN_IMC_TYPE_CONN_DEL_LINK, false, 0},
        {"new persistent POP interface", QN_IMC_TYPE_CONN_ADD_POPIP, true, N},
        {"its update", QN_IMC_TYPE_CONN_ADD_POPIP, false, U | O},
        {"POP delete", QN_IMC_TYPE_CONN_DEL_POPIP, false, 0},
        {"new persistent CPE interface", QN_IMC_TYPE_CONN_ADD_CPEIP, true, N},
        {"CPE delete of a persistent one", QN_IMC_TYPE_CONN_DEL_CPEIP, false, O},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        Reply rep;
        if (r.Op == QN_IMC_TYPE_CONN_ADD_LINK || r.Op == QN_IMC_TYPE_CONN_DEL_LINK) {
            rep = Imc(r.Op, Link(3, QN_CONF_LINK_ROLE | (r.Persistent ? QN_CONF_LINK_PERSISTENT : 0)));
        } else {
            const uint8_t type = r.Op == QN_IMC_TYPE_CONN_ADD_POPIP || r.Op == QN_IMC_TYPE_CONN_DEL_POPIP
                                     ? QN_CONF_LINK_IP_TYPE_POP
                                     : QN_CONF_LINK_IP_TYPE_CPE;
            rep = Imc(r.Op, HostIf(type, 4, r.Persistent ? QN_CONF_LINK_IP_PERSISTENT : 0));
        }
        EXPECT_EQ(rep.Ret, 0);
        EXPECT_EQ(AckOf(rep), r.Ack);
    }
}

TEST_F(ConnImcTest, LinkReadsAndKeepaliveDefaults)
{
    // Types 4 and 5 never set: an interval or time-out of 0 takes the link defaults 1 and 5.
    QN_CONF_LINK a = Link(0x10203);
    a.KeepaliveInterval = 0;
    a.KeepaliveTimeout = 9;
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_LINK, a).Ret, 0);
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_LINK, Link(7)).Ret, 0);

    QN_IMC_LINK_GET_REQ req = {a.IdWord};
    const Reply one = Imc(QN_IMC_TYPE_CONN_GET_LINK, req);
    ASSERT_EQ(one.Ret, 0);
    ASSERT_EQ(one.Data.size(), sizeof(QN_IMC_LINK_INFO));
    QN_IMC_LINK_INFO info;
    memcpy(&info, one.Data.data(), sizeof(info));
    EXPECT_EQ(QN_ConfLinkId(&info.LinkConf), 0x10203U);
    EXPECT_EQ(info.LinkConf.KeepaliveInterval, 1);
    EXPECT_EQ(info.LinkConf.KeepaliveTimeout, 5);
    EXPECT_EQ(info.LinkConf.LocalSitePort, a.LocalSitePort);
    EXPECT_NE(info.LinkConf.Flags & QN_CONF_LINK_ROLE, 0);
    EXPECT_EQ(info.PeerIp.IpType, 0);
    EXPECT_EQ(info.Mtu, 1472) << "1500 without a WAN, less the outer IPv4 and UDP headers";

    const Reply all = Imc(QN_IMC_TYPE_CONN_GET_LINK_ALL, nullptr, 0);
    ASSERT_EQ(all.Ret, 0);
    const QN_CONF_MULTI_ENTRY_MSG_HEAD h = HeadOf(all);
    EXPECT_EQ(h.Count, 2U);
    EXPECT_EQ(h.TotalCount, 2U);
    EXPECT_EQ(h.IsLastEntry, 1);
    EXPECT_EQ(h.DataLen, 2 * sizeof(QN_IMC_LINK_INFO));
    ASSERT_EQ(all.Data.size(), sizeof(h) + h.DataLen);
    memcpy(&info, all.Data.data() + sizeof(h), sizeof(info));
    EXPECT_EQ(QN_ConfLinkId(&info.LinkConf), 7U) << "the newest link first";

    // A link in another net is not found by the read either.
    req.IdWord = (0x10203U << 8) | static_cast<uint8_t>(QN_ConnNetIdGet() + 1);
    EXPECT_EQ(Imc(QN_IMC_TYPE_CONN_GET_LINK, req).Ret, QN_ERR_NOLINK);
}

// A link's keep-alive interval and time-out have one bound (interval 1 to 20 s, time-out twice
// the interval to 128 s) at every entry: the global arguments and their text take any value
// their field holds and move it inside, with a line; the IMC record's defaults and the record
// itself are taken into it when the link is added; the link text refuses a pair outside it.
TEST_F(ConnImcTest, EveryEntryOfTheLinkKeepaliveKeepsItsOneBound)
{
    auto arg = [](uint16_t Type, uint32_t Value) {
        QN_GLOBAL_ARG a;
        memset(&a, 0, sizeof(a));
        a.Type = Type;
        a.Lenth = 4;
        a.Value = Value;
        return QN_ConfGlobalArgs(&a);
    };
    auto linkPair = [](uint32_t Id) {
        QN_CONF_LINK l;
        memset(&l, 0, sizeof(l));
        QN_ConfLinkSetIds(&l, QN_ConnNetIdGet(), Id);
        QN_IMC_LINK_GET_REQ req = {l.IdWord};
        const Reply r = Imc(QN_IMC_TYPE_CONN_GET_LINK, req);
        QN_IMC_LINK_INFO info;
        memset(&info, 0, sizeof(info));
        if (r.Ret == 0 && r.Data.size() == sizeof(info))
            memcpy(&info, r.Data.data(), sizeof(info));
        return std::to_string(info.LinkConf.KeepaliveInterval) + "/" + std::to_string(info.LinkConf.KeepaliveTimeout);
    };
    auto defaults = [] {
        return std::to_string(g_ConLinkKeepaliveInterval.load()) + "/" +
               std::to_string(g_ConLinkKeepaliveTimeout.load());
    };

    EXPECT_EQ(arg(QN_CONF_GLOBAL_ARGS_U8_LINK_KALIVE_INTERVAL, 255), 0);
    EXPECT_EQ(arg(QN_CONF_GLOBAL_ARGS_U8_LINK_KALIVE_TIMEOUT, 0), 0);
    EXPECT_EQ(defaults(), "20/2");
    EXPECT_GE(log_.Count("link keepalive interval 255 outside 1-20: 20 taken"), 1);
    EXPECT_EQ(arg(QN_CONF_GLOBAL_ARGS_U8_LINK_KALIVE_INTERVAL, 256), -EINVAL) << "beyond the field";
    EXPECT_EQ(defaults(), "20/2");
    EXPECT_EQ(QN_ConnCmdCmdUpd("link_keepalive_timeout:300"), 0);
    EXPECT_EQ(defaults(), "20/128");
    EXPECT_EQ(QN_ConnCmdCmdUpd("link_keepalive_timeout:5"), 0);
    EXPECT_EQ(QN_ConnCmdCmdUpd("link_keepalive_interval:0"), 0);
    EXPECT_EQ(defaults(), "1/5");
    EXPECT_EQ(QN_ConnCmdCmdUpd("link_keepalive_interval:10"), 0);
    EXPECT_EQ(defaults(), "10/5") << "each default is set alone";

    // The defaults are taken as a pair that fits: the time-out grows to twice the interval.
    QN_CONF_LINK d = Link(0x10203);
    d.KeepaliveInterval = 0;
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_LINK, d).Ret, 0);
    EXPECT_EQ(linkPair(0x10203), "10/20");
    QN_CONF_LINK t;
    memset(&t, 0, sizeof(t));
    const std::string bare = "LinkId=9";
    ASSERT_EQ(QN_CmdToLinkConf(bare.c_str(), static_cast<int>(bare.size()), &t), 0);
    EXPECT_EQ(std::to_string(t.KeepaliveInterval) + "/" + std::to_string(t.KeepaliveTimeout), "10/20");

    // A record's own pair is taken into the bound when the link is added; a pair inside stays.
    QN_CONF_LINK r = Link(8);
    r.KeepaliveInterval = 30;
    r.KeepaliveTimeout = 200;
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_LINK, r).Ret, 0);
    EXPECT_EQ(linkPair(8), "20/128");
    EXPECT_GE(log_.Count("keepalive 30/200 outside interval 1-20 and timeout twice it to 128: 20/128 taken"), 1);
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_LINK, Link(7)).Ret, 0);
    EXPECT_EQ(linkPair(7), "2/8");

    // The link text refuses a pair outside the bound.
    struct Text {
        const char *Pair;
        int Ret;
    } texts[] = {{"1,2", 0},       {"20,128", 0},    {"3,15", 0},        {"30,60", -EINVAL}, {"10,15", -EINVAL},
                 {"0,5", -EINVAL}, {"5,0", -EINVAL}, {"1,129", -EINVAL}, {"255,1", -EINVAL}};
    for (const Text &x : texts) {
        const std::string text = std::string("LinkId=9 Keepalive=") + x.Pair;
        memset(&t, 0, sizeof(t));
        EXPECT_EQ(QN_CmdToLinkConf(text.c_str(), static_cast<int>(text.size()), &t), x.Ret) << text;
    }
    EXPECT_GE(log_.Count("(interval 1-20, timeout twice the interval to 128)"), 1);
    g_ConLinkKeepaliveInterval.store(1);
    g_ConLinkKeepaliveTimeout.store(5);
}

TEST_F(ConnImcTest, InitiatorLinkNeedsItsPeerInterface)
{
    QN_CONF_LINK l = Link(11, static_cast<uint8_t>(QN_CONF_LINK_TYPE_C2P << QN_CONF_LINK_TYPE_SHIFT));
    l.PeerSiteId = 30;
    l.PeerVpnId = 1;
    l.PeerSiteIpId = 1;
    Reply r = Imc(QN_IMC_TYPE_CONN_ADD_LINK, l);
    EXPECT_EQ(r.Ret, QN_ERR_NOPEERIP);
    EXPECT_EQ(AckOf(r), 0);
    EXPECT_EQ(QN_IsConnPkt(l.LocalSitePort), 0);
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_POPIP, HostIf(QN_CONF_LINK_IP_TYPE_POP, 30)).Ret, 0);
    r = Imc(QN_IMC_TYPE_CONN_ADD_LINK, l);
    EXPECT_EQ(r.Ret, 0);
    EXPECT_EQ(QN_IsConnPkt(l.LocalSitePort), 1);
    QN_LINK *link = QN_LinkGet(QN_ConnNetIdGet(), 11);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->PeerIp.All[0], htonl(0x0a000009));
    QN_LinkPut(link);
}

TEST_F(ConnImcTest, PagedConnectionDump)
{
    QN_ConnTestSeed(5, 0, 0);
    struct Row {
        const char *What;
        uint32_t Offset, MaxCount, MaxDataLen;
        uint32_t Count, NextOffset, Last;
    } rows[] = {
        {"MaxCount 2 of five", 0, 2, 0, 2, 2, 0},
        {"the next page goes on with the third", 2, 2, 0, 2, 4, 0},
        {"the last one", 4, 2, 0, 1, 5, 1},
        {"an offset beyond the list", 9, 0, 0, 0, 9, 1},
        {"MaxDataLen 0 is 61440: all five", 0, 0, 0, 5, 5, 1},
        {"the first does not fit", 0, 0, 963, 0, 0, 1},
        {"two fit in 2000 bytes", 0, 0, 2000, 2, 2, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        const QN_CONF_MULTI_REQUEST_HEAD req = {r.Offset, r.MaxCount, r.MaxDataLen};
        const Reply rep = Imc(QN_IMC_TYPE_CONN_GET_TUNNEL_ALL, req);
        ASSERT_EQ(rep.Ret, 0);
        const QN_CONF_MULTI_ENTRY_MSG_HEAD h = HeadOf(rep);
        EXPECT_EQ(h.TotalCount, 5U);
        EXPECT_EQ(h.Count, r.Count);
        EXPECT_EQ(h.NextOffset, r.NextOffset);
        EXPECT_EQ(h.IsLastEntry, r.Last);
        EXPECT_EQ(h.DataLen, r.Count * 916U);
        EXPECT_EQ(rep.Data.size(), sizeof(h) + h.DataLen);
    }

    // With 2 TCP and 1 UDP tunnels a connection carries its LTT part.
    QN_ConnTestSeed(1, 2, 1);
    const QN_CONF_MULTI_REQUEST_HEAD req = {0, 0, 0};
    const Reply rep = Imc(QN_IMC_TYPE_CONN_GET_TUNNEL_ALL, req);
    const QN_CONF_MULTI_ENTRY_MSG_HEAD h = HeadOf(rep);
    EXPECT_EQ(h.DataLen, 916U + 48 + 3 * 112);
    QN_IMC_CONN_INFO_HEAD ch;
    memcpy(&ch, rep.Data.data() + sizeof(h), sizeof(ch));
    EXPECT_EQ(ch.LttInfoIsInclude, 1);
    EXPECT_EQ(ch.DataLen, 912 + 48 + 3 * 112);
    QN_IMC_CONN_LTT_INFO ltt;
    memcpy(&ltt, rep.Data.data() + sizeof(h) + 916, sizeof(ltt));
    EXPECT_EQ(ltt.TcpTunNum, 2);
    EXPECT_EQ(ltt.UdpTunNum, 1);
    EXPECT_EQ(ltt.DataLen, 3 * 112);
}

// A page holds its 20-byte header as well as its records: a page that the records alone fill
// exactly moves its last record to the next page whole, never cutting a tunnel entry off it.
// Paging through, every record carries each of its tunnels and the last page says so.
TEST_F(ConnImcTest, PagedDumpKeepsEveryTunnelEntryAtAPageEdge)
{
    const uint32_t rec = 964 + 2 * 112; // a record with one TCP and one UDP tunnel
    struct Row {
        const char *What;
        uint32_t Conns, MaxDataLen;
        uint32_t FirstCount, FirstLast; // the first page
    } rows[] = {
        {"three records fill the page without its header", 3, 3 * rec, 2, 0},
        {"three records and the header fill it", 3, 3 * rec + 20, 3, 1},
        {"one byte short of that", 3, 3 * rec + 19, 2, 0},
        {"52 records at the largest page", 52, 0, 51, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        QN_ConnTestSeed(r.Conns, 1, 1);
        uint32_t offset = 0, seen = 0, pages = 0;
        for (;;) {
            const QN_CONF_MULTI_REQUEST_HEAD req = {offset, 0, r.MaxDataLen};
            const Reply rep = Imc(QN_IMC_TYPE_CONN_GET_TUNNEL_ALL, req);
            ASSERT_EQ(rep.Ret, 0);
            const QN_CONF_MULTI_ENTRY_MSG_HEAD h = HeadOf(rep);
            ASSERT_EQ(rep.Data.size(), sizeof(h) + h.DataLen);
            EXPECT_LE(rep.Data.size(), r.MaxDataLen != 0 ? r.MaxDataLen : 61440U);
            if (pages == 0) {
                EXPECT_EQ(h.Count, r.FirstCount);
                EXPECT_EQ(h.IsLastEntry, r.FirstLast);
            }
            size_t at = sizeof(h);
            for (uint32_t i = 0; i < h.Count; i++) {
                ASSERT_LE(at + sizeof(QN_IMC_CONN_INFO_HEAD) + 912 + sizeof(QN_IMC_CONN_LTT_INFO), rep.Data.size());
                QN_IMC_CONN_INFO_HEAD ch;
                memcpy(&ch, rep.Data.data() + at, sizeof(ch));
                QN_IMC_CONN_LTT_INFO ltt;
                memcpy(&ltt, rep.Data.data() + at + sizeof(ch) + 912, sizeof(ltt));
                EXPECT_EQ(ch.LttInfoIsInclude, 1);
                EXPECT_EQ(ltt.TcpTunNum + ltt.UdpTunNum, 2) << "record " << seen + i;
                EXPECT_EQ(ltt.DataLen, 2 * 112) << "record " << seen + i << " carries every tunnel it shows";
                at += sizeof(ch) + ch.DataLen;
            }
            EXPECT_EQ(at, rep.Data.size());
            seen += h.Count;
            pages++;
            if (h.IsLastEntry != 0 || h.Count == 0 || pages > r.Conns)
                break;
            offset = h.NextOffset;
        }
        EXPECT_EQ(seen, r.Conns) << "every record on some page";
    }
}

// Each dumped record carries the live connection's state, policy, path, MTUs, timers, counters
// and SLA state ahead of and behind its configuration: the agent's reports read them there.
TEST_F(ConnImcTest, TheDumpCarriesTheLiveStateCountersAndSla)
{
    QN_ConnTestSeed(2, 1, 0);
    struct Row {
        const char *What;
        uint32_t Label;
        uint8_t State;
        uint32_t Policy;
        int32_t Path0;
        uint16_t Mtu;
        uint32_t RxPackets;
        uint64_t TxBytes, UserRxBytes;
        uint16_t Srtt;
    } rows[] = {
        {"an UP connection that carried traffic", 1, 3, 31, 7, 1400, 19710, 177880, 29004856, 12},
        {"a DOWN one with nothing counted", 2, 4, 0, 8, 0, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        QN_RcuReadLock();
        QN_CONN *c = QN_ConnLookupById_RCU(QN_CONN_ID(0, 0, r.Label));
        ASSERT_NE(c, nullptr);
        QN_ConnModeStateSet(c, QN_ConnModeOf(c), r.State, true);
        c->PolicyId = r.Policy;
        c->Path[0] = r.Path0;
        c->QNConnMtu.store(r.Mtu);
        c->Stats.RxPackets = r.RxPackets;
        c->Stats.TxBytes = r.TxBytes;
        c->Stats.UserRxBytes = r.UserRxBytes;
        c->SlaStats.ConnSmoothSRtt = r.Srtt;
        QN_RcuReadUnlock();
    }
    const QN_CONF_MULTI_REQUEST_HEAD req = {0, 0, 0};
    const Reply rep = Imc(QN_IMC_TYPE_CONN_GET_TUNNEL_ALL, req);
    ASSERT_EQ(rep.Ret, 0);
    const QN_CONF_MULTI_ENTRY_MSG_HEAD h = HeadOf(rep);
    ASSERT_EQ(h.Count, 2U);
    size_t at = sizeof(h);
    for (uint32_t i = 0; i < h.Count; i++) {
        QN_IMC_CONN_INFO_HEAD ch;
        memcpy(&ch, rep.Data.data() + at, sizeof(ch));
        const uint8_t *rec = rep.Data.data() + at + sizeof(ch);
        at += sizeof(ch) + ch.DataLen;
        QN_IMC_CONN_INFO info;
        memcpy(&info, rec, sizeof(info));
        const uint32_t label = info.Config.IdWord & QN_CONF_CONN_LABEL_MASK;
        const Row *r = label == 1 ? &rows[0] : &rows[1];
        SCOPED_TRACE(r->What);
        int32_t state, path0;
        uint32_t policy;
        uint16_t mtu;
        QN_CONN_STATISTICS st;
        QN_CONN_SLA_STATS sla;
        memcpy(&state, rec + QN_IMC_CONN_INFO_STATE_OFFSET, 4);
        memcpy(&policy, rec + QN_IMC_CONN_INFO_POLICY_OFFSET, 4);
        memcpy(&path0, rec + 8, 4);
        memcpy(&mtu, rec + 34, 2);
        memcpy(&st, rec + QN_IMC_CONN_INFO_STATS_OFFSET, sizeof(st));
        memcpy(&sla, rec + QN_IMC_CONN_INFO_SLA_OFFSET, sizeof(sla));
        EXPECT_EQ(state, r->State);
        EXPECT_EQ(policy, r->Policy);
        EXPECT_EQ(path0, r->Path0);
        EXPECT_EQ(mtu, r->Mtu);
        EXPECT_EQ(st.RxPackets, r->RxPackets);
        EXPECT_EQ(st.TxBytes, r->TxBytes);
        EXPECT_EQ(st.UserRxBytes, r->UserRxBytes);
        EXPECT_EQ(sla.ConnSmoothSRtt, r->Srtt);
    }
}

// Every traffic counter and SLA figure of a live connection, each its own value, lands in the
// dumped record at the place the agent's report reads it (the counters at their offset, the SLA
// state at its own), and nothing lands on a neighbour.
TEST_F(ConnImcTest, EveryCounterAndSlaFigureOfTheDumpInItsPlace)
{
    QN_ConnTestSeed(1, 0, 0);
    QN_CONN_STATISTICS st;
    memset(&st, 0, sizeof(st));
    st.RxPackets = 0x01010101;
    st.TxPackets = 0x02020202;
    st.RxBytes = 0x0303030303ULL;
    st.TxBytes = 0x0404040404ULL;
    st.NonTcpRxPackets = 0x05050505;
    st.NonTcpTxPackets = 0x06060606;
    st.UserRxPackets = 0x07070707;
    st.UserTxPackets = 0x08080808;
    st.UserRxBytes = 0x0909090909ULL;
    st.UserTxBytes = 0x0a0a0a0a0aULL;
    QN_CONN_SLA_STATS sla;
    memset(&sla, 0, sizeof(sla));
    sla.Flags = 0x03a5;
    sla.ConnSmoothSRtt = 0x1111;
    sla.ConnSmoothOutBW = 0x12121212;
    sla.ConnSmoothJitter = 0x1313;
    sla.ConnSmoothLossRate = 0x1414;
    sla.ConnPeerSmoothLossRate = 0x1515;
    sla.ConnSmoothDualLossRate = 0x1616;
    sla.ConnLossRate = 0x1717;
    sla.ConnPeerLossRate = 0x1818;
    sla.ConnDualLossRate = 0x1919;
    sla.ConnSRtt = 0x1a1a;
    sla.ConnJitter = 0x1b1b;
    {
        QN_RcuReadGuard g;
        QN_CONN *c = QN_ConnLookupById_RCU(QN_CONN_ID(0, 0, 1));
        ASSERT_NE(c, nullptr);
        c->PolicyId = 0x1c1c1c1c;
        memcpy(&c->Stats, &st, offsetof(QN_CONN_STATISTICS, Drops));
        c->SlaStats = sla;
    }
    const QN_CONF_MULTI_REQUEST_HEAD req = {0, 0, 0};
    const Reply rep = Imc(QN_IMC_TYPE_CONN_GET_TUNNEL_ALL, req);
    ASSERT_EQ(rep.Ret, 0);
    ASSERT_GE(rep.Data.size(), sizeof(QN_CONF_MULTI_ENTRY_MSG_HEAD) + sizeof(QN_IMC_CONN_INFO_HEAD) + 912);
    const uint8_t *rec = rep.Data.data() + sizeof(QN_CONF_MULTI_ENTRY_MSG_HEAD) + sizeof(QN_IMC_CONN_INFO_HEAD);
    uint32_t policy;
    memcpy(&policy, rec + QN_IMC_CONN_INFO_POLICY_OFFSET, 4);
    EXPECT_EQ(policy, 0x1c1c1c1cU);
    QN_CONN_STATISTICS gotSt;
    memcpy(&gotSt, rec + QN_IMC_CONN_INFO_STATS_OFFSET, sizeof(gotSt));
    EXPECT_EQ(memcmp(&gotSt, &st, offsetof(QN_CONN_STATISTICS, Drops)), 0);
    const struct {
        const char *Name;
        uint64_t Got, Want;
    } counters[] = {
        {"RxPackets", gotSt.RxPackets, st.RxPackets},
        {"TxPackets", gotSt.TxPackets, st.TxPackets},
        {"RxBytes", gotSt.RxBytes, st.RxBytes},
        {"TxBytes", gotSt.TxBytes, st.TxBytes},
        {"UserRxPackets", gotSt.UserRxPackets, st.UserRxPackets},
        {"UserTxPackets", gotSt.UserTxPackets, st.UserTxPackets},
        {"UserRxBytes", gotSt.UserRxBytes, st.UserRxBytes},
        {"UserTxBytes", gotSt.UserTxBytes, st.UserTxBytes},
    };
    for (const auto &c : counters)
        EXPECT_EQ(c.Got, c.Want) << c.Name;
    QN_CONN_SLA_STATS gotSla;
    memcpy(&gotSla, rec + QN_IMC_CONN_INFO_SLA_OFFSET, sizeof(gotSla));
    EXPECT_EQ(memcmp(&gotSla, &sla, sizeof(sla)), 0) << "the SLA state whole, in its own order";
    EXPECT_EQ(gotSla.ConnPeerSmoothLossRate, 0x1515);
    EXPECT_EQ(gotSla.ConnJitter, 0x1b1b);
}

// The LTT part of a dumped record carries each engine tunnel as the connection keeps it (state,
// tunnel id, engine, MTU, counters and SLA state, from which the agent reports each tunnel's
// latency, jitter and loss), and the record the connection's drop counters and ignored path MTUs.
TEST_F(ConnImcTest, TheDumpCarriesEachEngineTunnelAsTheConnectionKeepsIt)
{
    QN_ConnTestSeed(1, 2, 1);
    const uint8_t created = QN_ENG_LTT_STATE_CREATED, creating = QN_ENG_LTT_STATE_CREATING;
    const uint8_t master = QN_LTT_TUN_FLAG_MASTER, rto = QN_LTT_TUN_FLAG_RTO, long0 = QN_LTT_TUN_FLAG_LONG0WIN;
    struct Row {
        const char *What;
        uint8_t Flags; // of the connection's entry: state and flags
        uint8_t Engine;
        uint16_t Mtu; // 0: the set's
        uint32_t Tid;
        int32_t State; // as dumped, with the flags byte and the MTU
        uint8_t DumpFlags;
        uint16_t DumpMtu;
    } rows[] = {
        {"a created master tunnel", created | master, 1, 1360, 0x11, 2, 1, 1360},
        {"a creating tunnel in a time-out", creating | rto | long0, 2, 0, 0x32, 1, 2, 1380},
        {"an idle UDP tunnel", 0, 3, 1300, 0x40, 0, 0, 1300},
    };
    // Every counter and SLA figure of each tunnel its own value: packets in, out, bytes in, out,
    // then the same of control messages; smoothed latency, latency, jitter, loss rate, peer's.
    auto counter = [](uint32_t Tunnel, uint32_t K) { return 1000000ULL * (Tunnel + 1) + K; };
    auto sla = [](uint32_t Tunnel, uint32_t K) { return static_cast<uint16_t>(100 * (Tunnel + 1) + K); };
    {
        QN_RcuReadGuard g;
        QN_CONN *c = QN_ConnLookupById_RCU(QN_CONN_ID(0, 0, 1));
        ASSERT_NE(c, nullptr);
        QN_ENG_LTT_CFG *ltt = c->LttSet;
        ASSERT_NE(ltt, nullptr);
        ltt->LocalIp4 = htonl(0xC0000201);
        ltt->PeerIp4 = htonl(0xC6336402);
        ltt->Mtu = 1380;
        ltt->Flags = QN_ENG_LTT_CFG_FLAG_MAXTXMODE;
        for (uint32_t i = 0; i < 3; i++) {
            const Row &r = rows[i];
            ltt->Entry[i].Flags = r.Flags;
            ltt->Entry[i].EngineId = r.Engine;
            ltt->Entry[i].EffectiveMtu = r.Mtu;
            ltt->Entry[i].LttTid = r.Tid;
            QN_CONN_LTT_COUNTERS &ct = QN_ConnLttCounters(ltt)[i];
            ct.RxPackets = counter(i, 0);
            ct.TxPackets = counter(i, 1);
            ct.RxBytes = counter(i, 2);
            ct.TxBytes = counter(i, 3);
            ct.RxCtrlPackets = counter(i, 4);
            ct.TxCtrlPackets = counter(i, 5);
            ct.RxCtrlBytes = counter(i, 6);
            ct.TxCtrlBytes = counter(i, 7);
            ct.Sla.ConnSmoothSRtt = sla(i, 0);
            ct.Sla.ConnSRtt = sla(i, 1);
            ct.Sla.ConnJitter = sla(i, 2);
            ct.Sla.ConnLossRate = sla(i, 3);
            ct.Sla.ConnPeerLossRate = sla(i, 4);
        }
        c->PktDrop[QN_CONN_DROP_NO_LINK].store(5);
        c->PktDrop[QN_CONN_DROP_NO_MASTER_CONN].store(6);
        c->PmtuIgnoredCnt.store(7);
    }
    const QN_CONF_MULTI_REQUEST_HEAD req = {0, 0, 0};
    const Reply rep = Imc(QN_IMC_TYPE_CONN_GET_TUNNEL_ALL, req);
    ASSERT_EQ(rep.Ret, 0);
    const QN_CONF_MULTI_ENTRY_MSG_HEAD h = HeadOf(rep);
    ASSERT_EQ(h.DataLen, 916U + 48 + 3 * 112);
    const uint8_t *rec = rep.Data.data() + sizeof(h) + sizeof(QN_IMC_CONN_INFO_HEAD);
    uint32_t drops[12];
    memcpy(drops, rec + QN_IMC_CONN_INFO_STATS_OFFSET + 88, sizeof(drops));
    const uint32_t wantDrops[12] = {0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 6, 7}; // the last: ignored path MTUs
    for (uint32_t i = 0; i < 12; i++)
        EXPECT_EQ(drops[i], wantDrops[i]) << "drop counter " << i;

    QN_IMC_CONN_LTT_INFO ltt;
    memcpy(&ltt, rec + sizeof(QN_IMC_CONN_INFO), sizeof(ltt));
    EXPECT_EQ(ltt.SrcIp.Ip, 0xC0000201U);
    EXPECT_EQ(ltt.DstIp.Ip, 0xC6336402U);
    EXPECT_EQ(ltt.SrcIp.IpType, 0);
    EXPECT_EQ(ltt.Flags, 0x02); // maximum transmit mode
    EXPECT_EQ(ltt.TcpTunNum, 2);
    EXPECT_EQ(ltt.UdpTunNum, 1);
    for (uint32_t i = 0; i < 3; i++) {
        const Row &r = rows[i];
        SCOPED_TRACE(r.What);
        const uint8_t *at = rec + sizeof(QN_IMC_CONN_INFO) + sizeof(ltt) + 112 * i;
        QN_IMC_CONN_LTT_ENTRY_INFO x;
        memcpy(&x, at, sizeof(x));
        EXPECT_EQ(x.State, r.State);
        EXPECT_EQ(x.EngineId, r.Engine);
        EXPECT_EQ(x.Flags, r.DumpFlags);
        EXPECT_EQ(x.EffectiveMtu, r.DumpMtu);
        EXPECT_EQ(x.LttTid, r.Tid);
        uint64_t counters[8];
        memcpy(counters, at + 16, sizeof(counters));
        for (uint32_t k = 0; k < 8; k++)
            EXPECT_EQ(counters[k], counter(i, k)) << "counter " << k;
        QN_CONN_SLA_STATS st;
        memcpy(&st, at + QN_IMC_CONN_LTT_ENTRY_SLA_OFFSET, sizeof(st));
        EXPECT_EQ(st.ConnSmoothSRtt, sla(i, 0));
        EXPECT_EQ(st.ConnSRtt, sla(i, 1));
        EXPECT_EQ(st.ConnJitter, sla(i, 2));
        EXPECT_EQ(st.ConnLossRate, sla(i, 3));
        EXPECT_EQ(st.ConnPeerLossRate, sla(i, 4));
    }
}

QN_CONF_CONN Conn(uint32_t Label)
{
    QN_CONF_CONN c;
    memset(&c, 0, sizeof(c));
    c.IdWord = QN_ConfConnIdWord(Label, 0, 0);
    c.KeepaliveInterval = 1;
    c.KeepaliveTimeout = 5;
    c.ProtoVersion = 2;
    return c;
}

// Connection records are checked before they are taken: keep-alive values, raw mode, protocol
// version and the number of engine tunnels.
TEST_F(ConnImcTest, ConnectionRecordRefusals)
{
    QN_CONF_LINK raw = Link(5);
    raw.Mode = QN_CONF_LINK_MODE_RAW;
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_LINK, raw).Ret, 0);
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_LINK, Link(6)).Ret, 0);
    const int32_t bad = QN_ERR_QNCONN_CONF_INVALID;
    struct Row {
        const char *What;
        uint8_t Interval, Timeout;
        uint32_t Mode;
        uint16_t Flags;
        uint32_t Buddy;
        int32_t FirstLink;
        uint8_t Version, Tcp, Udp;
        int32_t Want;
    } rows[] = {
        {"interval 0", 0, 5, 0, 0, 0, 0, 2, 0, 0, bad},
        {"interval 21", 21, 128, 0, 0, 0, 0, 2, 0, 0, bad},
        {"interval 10, time-out 20", 10, 20, 0, 0, 0, 0, 2, 0, 0, 0},
        {"interval 10, time-out 19", 10, 19, 0, 0, 0, 0, 2, 0, 0, bad},
        {"interval 10, time-out 129", 10, 129, 0, 0, 0, 0, 2, 0, 0, bad},
        {"raw without the master flag", 1, 5, QN_CONN_MODE_RAW, QN_CONF_CONN_PASSIVE, 0, 0, 2, 0, 0, bad},
        {"raw with a buddy", 1, 5, QN_CONN_MODE_RAW, QN_CONF_CONN_MASTER | QN_CONF_CONN_PASSIVE, 9, 0, 2, 0, 0, bad},
        {"passive raw master", 1, 5, QN_CONN_MODE_RAW, QN_CONF_CONN_MASTER | QN_CONF_CONN_PASSIVE, 0, 0, 2, 0, 0, 0},
        {"active raw over a raw link", 1, 5, QN_CONN_MODE_RAW, QN_CONF_CONN_MASTER, 0, 5, 2, 0, 0, 0},
        {"active raw over a UDP link", 1, 5, QN_CONN_MODE_RAW, QN_CONF_CONN_MASTER, 0, 6, 2, 0, 0, bad},
        {"protocol version 3", 1, 5, 0, 0, 0, 0, 3, 0, 0, bad},
        {"protocol version 0", 1, 5, 0, 0, 0, 0, 0, 0, 0, 0},
        {"64 engine tunnels", 1, 5, 0, 0, 0, 0, 2, 32, 32, 0},
        {"65 engine tunnels", 1, 5, 0, 0, 0, 0, 2, 33, 32, bad},
        // A tunnel id names 32 tunnels of a half: the events of a 33rd could not find it.
        {"33 TCP engine tunnels", 1, 5, 0, 0, 0, 0, 2, 33, 1, -QN_ERR_ENGINE_LTT_CREATE_FAILED},
        {"33 NON-TCP engine tunnels", 1, 5, 0, 0, 0, 0, 2, 1, 33, -QN_ERR_ENGINE_LTT_CREATE_FAILED},
    };
    uint32_t label = 100;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        QN_CONF_CONN c = Conn(label++);
        c.KeepaliveInterval = r.Interval;
        c.KeepaliveTimeout = r.Timeout;
        c.Mode = r.Mode;
        c.Flags = r.Flags;
        c.BuddyConnId = r.Buddy;
        c.Path[0] = r.FirstLink;
        c.LinkNum = r.FirstLink != 0 ? 1 : 0;
        c.ProtoVersion = r.Version;
        c.TcpTunNum = r.Tcp;
        c.UdpTunNum = r.Udp;
        const uint32_t before = QN_ConnNumGet();
        const Reply rep = Imc(QN_IMC_TYPE_CONN_ADD_TUNNEL, c);
        EXPECT_EQ(rep.Ret, r.Want);
        EXPECT_EQ(AckOf(rep), 0);
        EXPECT_EQ(QN_ConnNumGet(), before + (r.Want == 0 ? 1 : 0)) << "a refused record is never stored";
    }
    EXPECT_EQ(log_.Count("Raw Conn Check failed, please check config."), 3);
    EXPECT_EQ(log_.Count("Proto Version error(ver=3), current max supported ver=2"), 1);
    EXPECT_EQ(log_.Count("Create QNConn failed,TcpTunNum=33, UdpTunNum=32, exceed 64"), 1);
    EXPECT_EQ(log_.Count("exceed 32 in a half"), 2);
}

TEST_F(ConnImcTest, DuplicateAddTakesTheMasterWhereverItStands)
{
    QN_CONF_CONN pair[2] = {Conn(0), Conn(0)};
    pair[0].IdWord = QN_ConfConnIdWord(21, 0, 0);
    pair[1].IdWord = QN_ConfConnIdWord(22, 0, 0);
    pair[1].Flags = QN_CONF_CONN_MASTER | QN_CONF_CONN_PERSISTENT;
    pair[0].BuddyConnId = pair[1].IdWord;
    pair[1].BuddyConnId = pair[0].IdWord;
    const Reply r = Imc(QN_IMC_TYPE_CONN_ADD_DUPCONN, pair);
    EXPECT_EQ(r.Ret, 0);
    EXPECT_EQ(AckOf(r), QN_CONF_ACK_NEW_PERSISTENT) << "the master's persistent flag";
    std::vector<uint32_t> ids;
    QN_ConnWalk([&ids](const QN_CONN_DUMP_VIEW &V) {
        ids.push_back(V.Info.Config.IdWord);
        return true;
    });
    // The slave is published before its master.
    EXPECT_EQ(ids, (std::vector<uint32_t>{QN_ConfConnIdWord(21, 0, 0), QN_ConfConnIdWord(22, 0, 0)}));
    pair[0].Flags = QN_CONF_CONN_MASTER;
    EXPECT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_DUPCONN, pair).Ret, -EINVAL) << "two masters";
    pair[1].TimeStamp = 1; // a delete must be newer than the record applied
    const Reply del = Imc(QN_IMC_TYPE_CONN_DEL_DUPCONN, pair[1]);
    EXPECT_EQ(del.Ret, 0);
    EXPECT_EQ(AckOf(del), QN_CONF_ACK_OLD_PERSISTENT);
    EXPECT_EQ(QN_ConnNumGet(), 0U) << "the pair leaves together";
}

// Links and connections not sent again during a full configuration are deleted at its end,
// each logged once; a stop deletes nothing.
TEST_F(ConnImcTest, FullConfigurationOfLinksAndConnections)
{
    for (uint32_t id : {1U, 2U, 0x401U})
        ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_LINK, Link(id)).Ret, 0);
    QN_CONF_CONN c = Conn(0);
    for (uint32_t label : {5U, 6U}) {
        c.IdWord = QN_ConfConnIdWord(label, 1, 0);
        ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_TUNNEL, c).Ret, 0);
    }
    ASSERT_EQ(QN_DpFullConfigOps()->Start(), 0);
    EXPECT_EQ(QN_TempIdTableCount(0), 3U);
    EXPECT_EQ(QN_TempIdTableCount(1), 2U);
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_LINK, Link(1)).Ret, 0);
    // 0x401 shares link 1's bucket: refreshing 1 leaves it.
    EXPECT_EQ(QN_TempIdTableCount(0), 2U);
    c.IdWord = QN_ConfConnIdWord(6, 1, 0);
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_TUNNEL, c).Ret, 0);
    // A link deleted by the agent meanwhile is dropped quietly at the end.
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_DEL_LINK, Link(2)).Ret, 0);
    ASSERT_EQ(QN_DpFullConfigOps()->End(), 0);
    EXPECT_EQ(QN_NetLinkCnt(QN_ConnNetIdGet()), 1);
    QN_LINK *l = QN_LinkGet(QN_ConnNetIdGet(), 1);
    EXPECT_NE(l, nullptr);
    QN_LinkPut(l);
    EXPECT_EQ(QN_ConnNumGet(), 1U);
    EXPECT_EQ(log_.Count("Delete left link and temp id(Link id:1025)."), 1);
    EXPECT_EQ(log_.Count("Delete left link and temp id(Link id:2)."), 1);
    EXPECT_EQ(log_.Count("Delete left connection and temp id(conn id:" + std::to_string(QN_ConfConnIdWord(5, 1, 0))),
              1);
    EXPECT_EQ(QN_TempIdTableCount(0), 0U);
    EXPECT_EQ(QN_TempIdTableCount(1), 0U);

    ASSERT_EQ(QN_DpFullConfigOps()->Start(), 0);
    EXPECT_EQ(QN_TempIdTableCount(0), 1U);
    QN_LinkFullConfigStop();
    QN_ConnFullConfigStop();
    ASSERT_EQ(QN_DpFullConfigOps()->End(), 0);
    EXPECT_EQ(QN_NetLinkCnt(QN_ConnNetIdGet()), 1) << "a stop deletes nothing";
    EXPECT_EQ(QN_ConnNumGet(), 1U);
}

TEST_F(ConnImcTest, ExitWaitsForARequestInside)
{
    // A request still inside the handler holds the exit until it leaves.
    g_ConnImcConfigRef.fetch_add(1);
    std::thread leave([] {
        usleep(250 * 1000);
        g_ConnImcConfigRef.fetch_sub(1);
    });
    QNCon_ImcConfigExit();
    EXPECT_EQ(g_ConnImcConfigRef.load(), 0);
    EXPECT_GE(log_.Count("QNConn Imc config module refcnt=1"), 1);
    leave.join();
    ASSERT_EQ(QNCon_ImcConfigInit(), 0);
}

} // namespace

namespace {

// A record the decode takes: WAN 1, one link, one TCP and one UDP tunnel between two addresses.
QN_CONF_CONN Tunnel(uint32_t Label, uint64_t TimeStamp)
{
    QN_CONF_CONN c = Conn(Label);
    c.WanId = 1;
    c.LinkNum = 1;
    c.Path[0] = 7;
    c.TcpTunNum = 1;
    c.UdpTunNum = 1;
    c.LocalIp4.Ip = 0x0A000001;
    c.PeerIp4.Ip = 0x0A000000 + 100 + Label;
    c.TimeStamp = TimeStamp;
    return c;
}

QN_CONN *Find(uint32_t Id)
{
    QN_RcuReadGuard g;
    return QN_ConnLookupById_RCU(Id);
}

QN_CONN *FindByAddr(const QN_CONF_CONN &C)
{
    uint8_t a[16] = {};
    uint8_t b[16] = {};
    const uint32_t la = htonl(C.LocalIp4.Ip);
    const uint32_t pa = htonl(C.PeerIp4.Ip);
    memcpy(a, &la, 4);
    memcpy(b, &pa, 4);
    QN_RcuReadGuard g;
    return QN_ConnLookupByLttIp_RCU(false, a, b);
}

} // namespace

// An existing id is updated in place: the fields a connection is built on may not change, older
// records are ignored, equal and newer ones applied.
TEST_F(ConnImcTest, UpdatesKeepTheFieldsAConnectionIsBuiltOn)
{
    const QN_CONF_CONN base = Tunnel(30, 10);
    QN_CONF_ACK ack = {};
    ASSERT_EQ(QN_ConnAdd(&base, nullptr, &ack), 0);
    EXPECT_EQ(ack.Flags & QN_CONF_ACK_IS_UPDATE, 0);
    QN_CONN *c = Find(base.IdWord);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(FindByAddr(base), c) << "the engine-tunnel addresses find it too";
    EXPECT_EQ(QN_ConnStateGet(base.IdWord), QNCONN_STATE_PROBE) << "a published connection probes";

    const int32_t refused = QN_ERR_QNCONN_UPDATE_NOT_ALLOWED;
    struct Row {
        const char *What;
        std::function<void(QN_CONF_CONN &)> Change;
        int32_t Want;
    } rows[] = {
        {"mode", [](QN_CONF_CONN &r) { r.Mode = QN_CONN_MODE_LAYER2; }, refused},
        {"C2P flag", [](QN_CONF_CONN &r) { r.Flags |= QN_CONF_CONN_C2P; }, refused},
        {"passive flag", [](QN_CONF_CONN &r) { r.Flags |= QN_CONF_CONN_PASSIVE; }, refused},
        {"master flag", [](QN_CONF_CONN &r) { r.Flags |= QN_CONF_CONN_MASTER; }, refused},
        {"buddy", [](QN_CONF_CONN &r) { r.BuddyConnId = 99; }, QN_ERR_QNCONN_NO_SLAVE_CFG},
        {"TCP tunnels", [](QN_CONF_CONN &r) { r.TcpTunNum = 2; }, refused},
        {"UDP tunnels", [](QN_CONF_CONN &r) { r.UdpTunNum = 0; }, refused},
        {"IPv6 tunnels", [](QN_CONF_CONN &r) { r.Flags |= QN_CONF_CONN_IPV6_LTT; }, refused},
        {"local address", [](QN_CONF_CONN &r) { r.LocalIp4.Ip++; }, refused},
        {"peer address", [](QN_CONF_CONN &r) { r.PeerIp4.Ip++; }, refused},
        {"crypto suite", [](QN_CONF_CONN &r) { r.CryptoConf.CryptoSuite = 1, r.CryptoConf.EncryptAlgo = 1; }, refused},
        {"older record", [](QN_CONF_CONN &r) { r.TimeStamp = 9, r.SessionId = 77; }, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        QN_CONF_CONN next = base;
        next.TimeStamp = 11;
        next.SessionId = 5;
        r.Change(next);
        ack = {};
        EXPECT_EQ(QN_ConnAdd(&next, nullptr, &ack), r.Want);
        EXPECT_EQ(Find(base.IdWord), c) << "the connection stays";
        EXPECT_EQ(c->SessionId, 0U) << "and keeps its settings";
        EXPECT_EQ(c->TimeStamp, 10U);
    }
    EXPECT_GE(log_.Count("Mode update error: current=0 config=3"), 1);
    EXPECT_GE(log_.Count("part of the parameters are not allowed to update!"), 9);

    // An equal time stamp is applied, with the new path and the MTU the record allows.
    QN_CONF_CONN same = base;
    same.SessionId = 6;
    same.Flags |= QN_CONF_CONN_PERSISTENT;
    same.Path[0] = 8;
    same.CfgMtu = 1400;
    c->QNConnMtu.store(1500);
    c->LttSet->Mtu = 1464;
    ack = {};
    ASSERT_EQ(QN_ConnAdd(&same, nullptr, &ack), 0);
    EXPECT_EQ(ack.Flags, QN_CONF_ACK_IS_UPDATE);
    EXPECT_EQ(c->SessionId, 6U);
    EXPECT_EQ(c->FirstLinkId.load(), 8U);
    EXPECT_EQ(c->QNConnMtu.load(), 1400);
    EXPECT_EQ(c->LttSet->Mtu, 1364);
    ack = {};
    ASSERT_EQ(QN_ConnAdd(&same, nullptr, &ack), 0);
    EXPECT_EQ(ack.Flags, QN_CONF_ACK_IS_UPDATE | QN_CONF_ACK_OLD_PERSISTENT);
    EXPECT_EQ(QN_ConnNumGet(), 1U);
}

// Deletes and re-creates must be newer than the record applied (all ones always is); a pair
// leaves together whichever id is named.
TEST_F(ConnImcTest, DeletesAndRecreatesOfConnectionsAndPairs)
{
    QN_CONF_CONN one = Tunnel(40, 10);
    ASSERT_EQ(QN_ConnAdd(&one, nullptr, nullptr), 0);
    struct Row {
        const char *What;
        uint64_t TimeStamp;
        int32_t Want;
        bool Gone;
    } rows[] = {
        {"older", 9, QN_ERR_QNCONN_TIMESTAMP_EXPIRED, false},
        {"equal", 10, QN_ERR_QNCONN_TIMESTAMP_EXPIRED, false},
        {"all ones", ~0ULL, 0, true},
        {"a connection no longer there", 11, 0, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        QN_CONF_CONN del = one;
        del.TimeStamp = r.TimeStamp;
        EXPECT_EQ(QN_ConnDelete(&del, nullptr), r.Want);
        EXPECT_EQ(Find(one.IdWord) == nullptr, r.Gone);
        EXPECT_EQ(FindByAddr(one) == nullptr, r.Gone);
    }
    EXPECT_EQ(log_.Count("Timestamp expired"), 2);

    // A re-create of an id that has no connection adds it; of one that has, replaces it.
    ASSERT_EQ(QN_ConnRecreate(&one, nullptr, nullptr), 0);
    EXPECT_EQ(log_.Count("recreating: old MasterConn not exist."), 1);
    QN_CONN *first = Find(one.IdWord);
    ASSERT_NE(first, nullptr);
    QN_CONF_CONN again = one;
    again.TimeStamp = 12;
    again.TcpTunNum = 3; // a re-create may change what an update may not
    QN_CONF_ACK ack = {};
    ASSERT_EQ(QN_ConnRecreate(&again, nullptr, &ack), 0);
    EXPECT_EQ(ack.Flags & QN_CONF_ACK_IS_UPDATE, QN_CONF_ACK_IS_UPDATE);
    QN_CONN *second = Find(one.IdWord);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->LttSet->TcpTunNum, 3);
    EXPECT_EQ(QN_ConnNumGet(), 1U);

    QN_CONF_CONN pair[2] = {Tunnel(41, 1), Tunnel(42, 1)};
    pair[0].Flags = QN_CONF_CONN_MASTER;
    pair[0].BuddyConnId = pair[1].IdWord;
    pair[1].BuddyConnId = pair[0].IdWord;
    EXPECT_EQ(QN_ConnAdd(&pair[0], nullptr, nullptr), QN_ERR_QNCONN_NO_SLAVE_CFG);
    ASSERT_EQ(QN_ConnAdd(&pair[0], &pair[1], nullptr), 0);
    EXPECT_EQ(Find(pair[0].IdWord)->LttSet, Find(pair[1].IdWord)->LttSet) << "one tunnel set for the pair";
    QN_CONF_CONN third = Tunnel(43, 1);
    third.BuddyConnId = pair[0].IdWord;
    QN_CONF_CONN masterAgain = pair[0];
    masterAgain.BuddyConnId = third.IdWord;
    EXPECT_EQ(QN_ConnAdd(&masterAgain, &third, nullptr), QN_ERR_QNCONN_DUP_HALF_EXISTS);
    QN_CONF_CONN delSlave = pair[1];
    delSlave.TimeStamp = 2;
    ASSERT_EQ(QN_ConnDelete(&delSlave, nullptr), 0);
    EXPECT_EQ(Find(pair[0].IdWord), nullptr) << "naming the slave withdraws the master too";
    EXPECT_EQ(Find(pair[1].IdWord), nullptr);
    EXPECT_EQ(FindByAddr(pair[0]), nullptr);
    EXPECT_EQ(QN_ConnNumGet(), 1U);
}

namespace {

// The engine's tunnel set-up for the first TCP tunnel of the record's connection: its set started
// (as when the connection becomes CONNECTED), the engine asks by the tunnel's flow key what the
// tunnel is. 0 and the tunnel id the answer names, or the query's error.
int EngineTunnelSetUp(const QN_CONF_CONN &C, uint32_t *TunnelId)
{
    uint16_t port = static_cast<uint16_t>(16384 + 256 * C.PortSeed);
    if (QN_CONN *own = Find(C.IdWord)) {
        QN_LTT_TUN_INFO &e = own->LttSet->Entry[0];
        __atomic_store_n(&e.Flags, static_cast<uint8_t>((e.Flags & ~QN_ENG_LTT_STATE_MASK) | QN_ENG_LTT_STATE_CREATING),
                         __ATOMIC_RELEASE);
        port = e.SrcPort;
    }
    ORV_FLOW_KEY k{};
    k.SrcIp.V4 = C.LocalIp4.Ip;
    k.DstIp.V4 = C.PeerIp4.Ip;
    k.SrcPort = k.DstPort = port;
    k.Protocol = 6;
    ORV_LTT_CFG cfg;
    const int ret = QN_ConnGetAttrByFlow(&k, &cfg);
    *TunnelId = cfg.TunnelId;
    return ret;
}

} // namespace

// A buddy pair is two connections that name each other. A record pair that names itself, or a
// third connection, is refused with a clear error before anything changes: the delete of one of
// the pair finds its buddy by that name and would free the third connection, or the one
// connection twice. A re-create with such a pair leaves the pair it would replace.
TEST_F(ConnImcTest, ABuddyPairIsTwoConnectionsThatNameEachOther)
{
    QN_CONF_CONN other = Tunnel(60, 1);
    ASSERT_EQ(QN_ConnAdd(&other, nullptr, nullptr), 0);
    struct Row {
        const char *What;
        uint32_t MasterLabel, SlaveLabel, MasterNames, SlaveNames;
    } rows[] = {
        {"the master names a third connection", 61, 62, 60, 61},
        {"the slave names a third connection", 61, 62, 62, 60},
        {"master and slave share one id", 61, 61, 61, 61},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        QN_CONF_CONN pair[2] = {Tunnel(r.MasterLabel, 1), Tunnel(r.SlaveLabel, 1)};
        pair[0].Flags = QN_CONF_CONN_MASTER;
        pair[0].BuddyConnId = QN_ConfConnIdWord(r.MasterNames, 0, 0);
        pair[1].BuddyConnId = QN_ConfConnIdWord(r.SlaveNames, 0, 0);
        EXPECT_EQ(QN_ConnAdd(&pair[0], &pair[1], nullptr), QN_ERR_QNCONN_CONF_INVALID);
        EXPECT_EQ(Find(pair[0].IdWord), nullptr);
        EXPECT_EQ(Find(pair[1].IdWord), nullptr);
        QN_CONF_CONN del = pair[0];
        del.TimeStamp = 2;
        EXPECT_EQ(QN_ConnDelete(&del, nullptr), 0);
        ASSERT_NE(Find(other.IdWord), nullptr) << "the third connection stays";
        EXPECT_EQ(FindByAddr(other), Find(other.IdWord));
    }
    EXPECT_EQ(QN_ConnNumGet(), 1U);

    // A rightful pair comes and goes whole; a re-create with a pair naming a third leaves it.
    QN_CONF_CONN pair[2] = {Tunnel(61, 1), Tunnel(62, 1)};
    pair[0].Flags = QN_CONF_CONN_MASTER;
    pair[0].BuddyConnId = pair[1].IdWord;
    pair[1].BuddyConnId = pair[0].IdWord;
    ASSERT_EQ(QN_ConnAdd(&pair[0], &pair[1], nullptr), 0);
    QN_CONF_CONN bad[2] = {pair[0], pair[1]};
    bad[0].TimeStamp = bad[1].TimeStamp = 5;
    bad[0].BuddyConnId = other.IdWord;
    EXPECT_EQ(QN_ConnRecreate(&bad[0], &bad[1], nullptr), QN_ERR_QNCONN_CONF_INVALID);
    ASSERT_NE(Find(pair[0].IdWord), nullptr);
    ASSERT_NE(Find(pair[1].IdWord), nullptr);
    QN_CONF_CONN del = pair[0];
    del.TimeStamp = 2;
    ASSERT_EQ(QN_ConnDelete(&del, nullptr), 0);
    EXPECT_EQ(Find(pair[0].IdWord), nullptr);
    EXPECT_EQ(Find(pair[1].IdWord), nullptr);
    EXPECT_NE(Find(other.IdWord), nullptr);
    EXPECT_EQ(QN_ConnNumGet(), 1U);
}

// Two connections on one engine-tunnel address pair (a full configuration that renames one adds
// the new before it deletes the old): while both live the pair answers the one added first, and
// deleting either leaves the pair to the other; the engine's query never meets a freed one.
TEST_F(ConnImcTest, TwoConnectionsOnOnePairEachLeaveOnlyThemselves)
{
    struct Row {
        const char *What;
        bool DeleteSecond;
    } rows[] = {{"the second added goes", true}, {"the first added goes", false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        const QN_CONF_CONN a = Tunnel(60, 10);
        QN_CONF_CONN b = Tunnel(61, 10);
        b.PeerIp4 = a.PeerIp4;
        ASSERT_EQ(QN_ConnAdd(&a, nullptr, nullptr), 0);
        ASSERT_EQ(QN_ConnAdd(&b, nullptr, nullptr), 0);
        QN_CONN *ca = Find(a.IdWord);
        QN_CONN *cb = Find(b.IdWord);
        ASSERT_NE(ca, nullptr);
        ASSERT_NE(cb, nullptr);
        EXPECT_EQ(FindByAddr(a), ca) << "the first added answers while both live";

        QN_CONF_CONN gone = r.DeleteSecond ? b : a;
        const QN_CONF_CONN &stays = r.DeleteSecond ? a : b;
        QN_CONN *staying = r.DeleteSecond ? ca : cb;
        gone.TimeStamp = 11;
        ASSERT_EQ(QN_ConnDelete(&gone, nullptr), 0);
        EXPECT_EQ(Find(gone.IdWord), nullptr);
        EXPECT_EQ(FindByAddr(stays), staying);
        uint32_t tid = 0;
        EXPECT_EQ(EngineTunnelSetUp(stays, &tid), 0);
        EXPECT_EQ(tid, staying->LttSet->Entry[0].LttTid);

        QN_CONF_CONN last = stays;
        last.TimeStamp = 11;
        ASSERT_EQ(QN_ConnDelete(&last, nullptr), 0);
        EXPECT_EQ(FindByAddr(stays), nullptr);
        EXPECT_EQ(EngineTunnelSetUp(stays, &tid), QN_ERR_NO_QNCONN);
        EXPECT_EQ(QN_ConnNumGet(), 0U);
    }
}

// A peer's parameters may turn the family bit of a connection's engine-tunnel set (never its
// addresses): deleted afterwards, the connection still leaves the address table it was entered
// in, and nothing finds it there once it is freed.
TEST_F(ConnImcTest, ADeletedConnectionLeavesItsPairWhateverFamilyItsSetHasNow)
{
    QN_CONF_CONN c = Tunnel(65, 10);
    ASSERT_EQ(QN_ConnAdd(&c, nullptr, nullptr), 0);
    QN_CONN *conn = Find(c.IdWord);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(FindByAddr(c), conn);
    __atomic_or_fetch(&conn->LttSet->Flags, QN_ENG_LTT_CFG_FLAG_IPV6, __ATOMIC_RELEASE);
    c.TimeStamp = 11;
    ASSERT_EQ(QN_ConnDelete(&c, nullptr), 0);
    EXPECT_EQ(FindByAddr(c), nullptr);
    uint32_t tid = 0;
    EXPECT_EQ(EngineTunnelSetUp(c, &tid), QN_ERR_NO_QNCONN);
}

// A connection renamed by two full configurations in a row (A to B, then B to C, all on one
// engine-tunnel address pair): each end deletes the old name, and the new one keeps the pair, so
// C's engine tunnels can be made.
TEST_F(ConnImcTest, ARenameByTwoFullConfigurationsKeepsThePairForTheNewName)
{
    const QN_CONF_CONN a = Tunnel(70, 10);
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_TUNNEL, a).Ret, 0);
    QN_CONF_CONN prev = a;
    for (uint32_t label : {71U, 72U}) {
        SCOPED_TRACE(label);
        QN_CONF_CONN next = Tunnel(label, 10);
        next.PeerIp4 = a.PeerIp4;
        ASSERT_EQ(QN_DpFullConfigOps()->Start(), 0);
        ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_TUNNEL, next).Ret, 0);
        ASSERT_EQ(QN_DpFullConfigOps()->End(), 0);
        EXPECT_EQ(Find(prev.IdWord), nullptr) << "the end deleted the old name";
        QN_CONN *c = Find(next.IdWord);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(FindByAddr(next), c);
        uint32_t tid = 0;
        EXPECT_EQ(EngineTunnelSetUp(next, &tid), 0);
        EXPECT_EQ(tid, c->LttSet->Entry[0].LttTid);
        EXPECT_EQ(QN_ConnNumGet(), 1U);
        prev = next;
    }
}

// Path changes of a connection; key updates of the suites that have none.
TEST_F(ConnImcTest, PathChangesAndKeyUpdates)
{
    const QN_CONF_CONN c = Tunnel(50, 10);
    ASSERT_EQ(QN_ConnAdd(&c, nullptr, nullptr), 0);
    QN_CONN *conn = Find(c.IdWord);
    ASSERT_NE(conn, nullptr);
    struct Row {
        const char *What;
        uint32_t Label;
        uint64_t TimeStamp;
        uint8_t Links;
        int32_t Want;
        uint32_t FirstLink;
    } rows[] = {
        {"no such connection", 51, 11, 1, QN_ERR_NO_QNCONN, 7},
        {"older record", 50, 9, 1, 0, 7},
        {"seven links", 50, 11, 7, -EINVAL, 7},
        {"newer record", 50, 11, 2, 0, 9},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        QN_CONF_LINK_PATH p;
        memset(&p, 0, sizeof(p));
        p.IdWord = QN_ConfConnIdWord(r.Label, 0, 0);
        p.TimeStamp = r.TimeStamp;
        p.LinkNum = r.Links;
        p.Path[0] = 9;
        p.Path[1] = 10;
        p.SessionId = 3;
        EXPECT_EQ(QN_ConnPathChg(&p), r.Want);
        EXPECT_EQ(conn->FirstLinkId.load(), r.FirstLink);
    }
    EXPECT_EQ(conn->LinkNum, 2);
    EXPECT_EQ(conn->SessionId, 3U);

    QN_CONF_CONN key = c;
    key.CryptoConf.CryptoSuite = 5;
    EXPECT_EQ(QN_ConnUpdateCryptoKey(&key), QN_ERR_QNCONN_CONF_INVALID) << "suite without pre-shared keys";
    key.CryptoConf.CryptoSuite = 2;
    key.CryptoConf.CipherKeyLen = 16;
    key.CryptoConf.HmacKeyLen = 20;
    key.IdWord = QN_ConfConnIdWord(51, 0, 0);
    EXPECT_EQ(QN_ConnUpdateCryptoKey(&key), 0) << "no connection: nothing to do";
}

// A path change's answer that still carries the time stamp of the change before while the agent
// sends the next path (the record's stamp moves on): the answer may complete the change it
// belongs to, but never takes the pending mark of the next one, which would leave the
// connection on the old path for good. A second thread keeps answering with the old stamp.
TEST_F(ConnImcTest, AnAnswerToThePreviousPathChangeNeverTakesTheNextOne)
{
    QN_CONF_CONN c = Tunnel(70, 10);
    // No peer answers its keep-alives: the time-out outlasts the rounds also on a loaded
    // sanitizer build (15 s seen), or the connection would go down under them.
    c.KeepaliveTimeout = 128;
    ASSERT_EQ(QN_ConnAdd(&c, nullptr, nullptr), 0);
    QN_CONN *conn = Find(c.IdWord);
    ASSERT_NE(conn, nullptr);
    QN_ConnModeStateSet(conn, QN_CONN_MODE_NORMAL, QNCONN_STATE_UP, true);
    std::atomic<uint64_t> stale{0};
    std::atomic<uint32_t> round{0}, parked{0};
    std::atomic<bool> answering{false}, stop{false};
    std::atomic<uint64_t> answers{0}, taken{0};
    std::thread peer([&] {
        QN_RcuRegisterThread();
        const uint32_t path[1] = {htonl(9)}; // the route the change before found
        while (!stop.load()) {
            if (!answering.load()) {
                parked.store(round.load());
                std::this_thread::yield();
                continue;
            }
            QN_RcuReadGuard g;
            if (_QN_ProbePathChangeReplyHandle(conn, 0, 1, path, stale.load()) == 0)
                taken.fetch_add(1);
            answers.fetch_add(1);
        }
        QN_RcuUnregisterThread();
    });
    const int rounds = 5000;
    int lost = 0;
    QN_CONF_LINK_PATH p;
    memset(&p, 0, sizeof(p));
    p.IdWord = c.IdWord;
    p.LinkNum = 1;
    p.ProtoVersion = 2;
    for (int i = 0; i < rounds; i++) {
        stale.store(conn->TimeStamp);
        const uint64_t before = answers.load();
        answering.store(true);
        while (answers.load() < before + 1)
            std::this_thread::yield();
        p.TimeStamp = 11 + static_cast<uint64_t>(i);
        p.Path[0] = 7;
        // Refused when the mark went before the change could start probing.
        const int rc = QN_ConnPathChg(&p);
        const uint64_t after = answers.load();
        while (answers.load() < after + 2)
            std::this_thread::yield();
        answering.store(false);
        const uint32_t r = round.fetch_add(1) + 1;
        while (parked.load() != r)
            std::this_thread::yield();
        lost += rc != 0 || (conn->StateFlags.load() & QN_CONN_SF_PATH_CHANGE) == 0 || conn->NewPath[0] != 7;
    }
    stop.store(true);
    peer.join();
    EXPECT_EQ(lost, 0) << "of " << rounds << " path changes, " << lost << " lost their pending mark";
    EXPECT_GE(taken.load(), static_cast<uint64_t>(rounds) - 1) << "each change but the last is answered";
}

// A counter of the tunnel layer's statistics text, 0 when the text has no line for it.
uint64_t Shown(const std::string &Name)
{
    std::vector<char> buf(8192, '\0');
    EXPECT_EQ(QN_StatisticsToStr(buf.data(), static_cast<int32_t>(buf.size())), 0);
    const std::string text(buf.data());
    for (size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        const std::string line = text.substr(from, nl - from);
        const size_t end = line.find_first_of(" \t");
        if (end != std::string::npos && line.compare(0, end, Name) == 0)
            return strtoull(line.c_str() + line.find('\t') + 1, nullptr, 10);
    }
    return 0;
}

// A key update of a pre-shared-key connection through every step that refuses or drops it: each
// answers its code and is counted by its own counter in the statistics text, and only a key newer
// than both slots is installed. The keys are made into transforms before the connection is looked
// up: keys that make none are refused also for a connection that does not exist.
TEST_F(ConnImcTest, KeyUpdatesCountEachRefusalAndDrop)
{
    QN_CONF_CONN c = Tunnel(60, 10);
    c.CryptoConf.CryptoSuite = QN_CRYPTO_SUITE_IPSEC_PSK_AES128_HMAC_SHA1_96;
    c.CryptoConf.CipherKeyLen = 16;
    c.CryptoConf.HmacKeyLen = 20;
    c.CryptoConf.KeyTimestamp = 10;
    ASSERT_EQ(QN_ConnAdd(&c, nullptr, nullptr), 0);
    QN_CONN *conn = Find(c.IdWord);
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(conn->Crypto, nullptr);
    const char *const counters[] = {"psk_key_update_invalid_suite", "psk_key_update_tmf_alloc_failed",
                                    "psk_key_update_not_enabled", "psk_key_update_dismatch",
                                    "psk_key_update_obsolete_drop"};
    const int32_t invalid = QN_ERR_QNCONN_CONF_INVALID;
    struct Row {
        const char *What;
        bool UpdatesOn; // the peer's keepalives allow key updates
        std::function<void(QN_CONF_CONN &)> Change;
        int32_t Want;
        const char *Counted; // null: nothing
        uint32_t SlotStamp;  // the alternate slot's key stamp afterwards
    } rows[] = {
        {"a suite without pre-shared keys", true, [](QN_CONF_CONN &r) { r.CryptoConf.CryptoSuite = 5; }, invalid,
         counters[0], 0},
        {"keys that make no transform", true, [](QN_CONF_CONN &r) { r.CryptoConf.CipherKeyLen = 7; },
         QN_ERR_CRYPTO_SET_CIPHER_KEY_FAILED, counters[1], 0},
        {"updates not enabled", false, [](QN_CONF_CONN &) {}, QN_ERR_QNCONN_UPDATE_NOT_ALLOWED, counters[2], 0},
        {"another PSK suite", true,
         [](QN_CONF_CONN &r) {
             r.CryptoConf.CryptoSuite = QN_CRYPTO_SUITE_IPSEC_PSK_AES256_HMAC_SHA256_128;
             r.CryptoConf.CipherKeyLen = r.CryptoConf.HmacKeyLen = 32;
         },
         invalid, counters[3], 0},
        {"another cipher key length", true, [](QN_CONF_CONN &r) { r.CryptoConf.CipherKeyLen = 32; }, invalid,
         counters[3], 0},
        {"another HMAC key length", true, [](QN_CONF_CONN &r) { r.CryptoConf.HmacKeyLen = 16; }, invalid, counters[3],
         0},
        {"a newer key", true, [](QN_CONF_CONN &) {}, 0, nullptr, 20},
        {"older than both slots", true, [](QN_CONF_CONN &r) { r.CryptoConf.KeyTimestamp = 15; }, 0, counters[4], 20},
        {"as old as the newest slot", true, [](QN_CONF_CONN &) {}, 0, counters[4], 20},
        {"no such connection", true, [](QN_CONF_CONN &r) { r.IdWord = QN_ConfConnIdWord(61, 0, 0); }, 0, nullptr, 20},
        {"no such connection, with keys that make no transform", true,
         [](QN_CONF_CONN &r) {
             r.IdWord = QN_ConfConnIdWord(61, 0, 0);
             r.CryptoConf.CipherKeyLen = 7;
         },
         QN_ERR_CRYPTO_SET_CIPHER_KEY_FAILED, counters[1], 20},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        QN_ConnCryptoSetKeyUpdate(conn->Crypto, r.UpdatesOn);
        QN_CONF_CONN key = c;
        key.CryptoConf.KeyTimestamp = 20;
        key.CryptoConf.CipherKey[0] = 0x5a;
        r.Change(key);
        std::vector<uint64_t> before;
        for (const char *n : counters)
            before.push_back(Shown(n));
        EXPECT_EQ(QN_ConnUpdateCryptoKey(&key), r.Want);
        for (size_t i = 0; i < before.size(); i++)
            EXPECT_EQ(Shown(counters[i]) - before[i], r.Counted == counters[i] ? 1U : 0U) << counters[i];
        EXPECT_EQ(ntohl(conn->Crypto->Key[1].KeyTimestamp), r.SlotStamp);
    }
    EXPECT_EQ(conn->Crypto->Key[1].State, 2) << "installed, not yet in use";
    EXPECT_EQ(conn->Crypto->Key[1].CipherKey[0], 0x5a);
}

// References of a host by (table, customer, site): -1 when the host is not in the table.
int HostRefs(bool Pop, uint32_t Customer, uint32_t Site)
{
    QN_HOST_INFO_LIST *l = Pop ? QNCon_PopIfTblDup(QN_ConnNetIdGet(), nullptr) : QN_CpeIfTblDup(nullptr);
    int refs = -1;
    if (l != nullptr)
        for (const QN_HOST_INFO_COPY &h : *l)
            if (h.CustomerId == Customer && h.SiteId == Site)
                refs = h.ConnRefCnt;
    QN_PopIfTblDupFree(l);
    return refs;
}

// A published connection counts in its peer host's references: a C2P connection that is not
// passive in the POP table of its net, any other in the CPE table. The host exists while it has
// interfaces or references; deletes, re-creates, pairs and the layer's stop give back what was
// taken, and a refused add takes nothing.
TEST_F(ConnImcTest, ConnectionsKeepTheirPeerHostKnown)
{
    struct Row {
        const char *What;
        uint16_t Flags;
        uint32_t Customer, Site;
        bool Pop;
    } rows[] = {
        {"customer site", 0, 9, 3, false},
        {"active C2P: a point of presence", QN_CONF_CONN_C2P, 0, 4, true},
        {"passive C2P: the customer table", QN_CONF_CONN_C2P | QN_CONF_CONN_PASSIVE, 0, 5, false},
    };
    uint32_t label = 60;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.What);
        QN_CONF_CONN c = Tunnel(label++, 1);
        c.Flags = r.Flags;
        c.CustomerId = r.Customer;
        c.PeerHostId = r.Site;
        ASSERT_EQ(HostRefs(r.Pop, r.Customer, r.Site), -1);
        ASSERT_EQ(QN_ConnAdd(&c, nullptr, nullptr), 0);
        EXPECT_EQ(HostRefs(r.Pop, r.Customer, r.Site), 1) << "the connection makes its host exist";
        EXPECT_EQ(HostRefs(!r.Pop, r.Customer, r.Site), -1) << "and only in its own table";
        // An update takes no second reference; a refused duplicate add takes none either.
        c.TimeStamp = 2;
        ASSERT_EQ(QN_ConnAdd(&c, nullptr, nullptr), 0);
        EXPECT_EQ(HostRefs(r.Pop, r.Customer, r.Site), 1);
        // A re-create gives the old reference back and takes a new one.
        c.TimeStamp = 3;
        ASSERT_EQ(QN_ConnRecreate(&c, nullptr, nullptr), 0);
        EXPECT_EQ(HostRefs(r.Pop, r.Customer, r.Site), 1);
        c.TimeStamp = 4;
        ASSERT_EQ(QN_ConnDelete(&c, nullptr), 0);
        EXPECT_EQ(HostRefs(r.Pop, r.Customer, r.Site), -1) << "the last reference of a host without interfaces";
    }

    // An interface deleted while a connection refers to its host: the host stays with its other
    // interface, which the agent still has, also once the reference goes.
    for (uint8_t ipId : {1, 2}) {
        QN_CONF_LINK_IP_ENTRY e = HostIf(QN_CONF_LINK_IP_TYPE_CPE, 7);
        e.SiteIpId = ipId;
        ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_CPEIP, e).Ret, 0);
    }
    QN_CONF_CONN c = Tunnel(70, 1);
    c.CustomerId = 9;
    c.PeerHostId = 7;
    ASSERT_EQ(QN_ConnAdd(&c, nullptr, nullptr), 0);
    EXPECT_EQ(HostRefs(false, 9, 7), 1);
    QN_CONF_LINK_IP_ENTRY gone = HostIf(QN_CONF_LINK_IP_TYPE_CPE, 7);
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_DEL_CPEIP, gone).Ret, 0);
    EXPECT_EQ(HostRefs(false, 9, 7), 1);
    c.TimeStamp = 2;
    ASSERT_EQ(QN_ConnDelete(&c, nullptr), 0);
    EXPECT_EQ(HostRefs(false, 9, 7), 0) << "kept for its remaining interface";
    QN_CONF_LINK_IP_ENTRY last = HostIf(QN_CONF_LINK_IP_TYPE_CPE, 7);
    last.SiteIpId = 2;
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_DEL_CPEIP, last).Ret, 0);
    EXPECT_EQ(HostRefs(false, 9, 7), -1) << "goes with its last interface";

    // Both halves of a pair count; naming either withdraws both and gives both back.
    QN_CONF_CONN pair[2] = {Tunnel(71, 1), Tunnel(72, 1)};
    pair[0].Flags = QN_CONF_CONN_MASTER;
    pair[0].BuddyConnId = pair[1].IdWord;
    pair[1].BuddyConnId = pair[0].IdWord;
    for (QN_CONF_CONN &p : pair) {
        p.CustomerId = 9;
        p.PeerHostId = 8;
    }
    ASSERT_EQ(QN_ConnAdd(&pair[0], &pair[1], nullptr), 0);
    EXPECT_EQ(HostRefs(false, 9, 8), 2);
    // A refused record (no shaper behind its WAN) publishes nothing and counts nothing.
    QN_CONF_CONN refused = Tunnel(73, 1);
    refused.CustomerId = 9;
    refused.PeerHostId = 8;
    refused.WanId = 5;
    EXPECT_NE(QN_ConnAdd(&refused, nullptr, nullptr), 0);
    EXPECT_EQ(HostRefs(false, 9, 8), 2);
    // The layer's stop gives back what every connection holds.
    QN_ConnDeleteAll();
    EXPECT_EQ(HostRefs(false, 9, 8), -1);
}

namespace {

// The host's ConnUp column as its dump prints it, from "ConnRef/ConnUp": -1 without the host.
int HostUp(uint32_t Customer, uint32_t Site)
{
    QN_HOST_INFO_LIST *l = QN_CpeIfTblDup(nullptr);
    int up = -1;
    if (l != nullptr)
        for (const QN_HOST_INFO_COPY &h : *l)
            if (h.CustomerId == Customer && h.SiteId == Site) {
                char buf[256] = {};
                (void)QN_HostInfoToStr_NL(&h, buf, sizeof(buf));
                int ref = 0;
                EXPECT_EQ(sscanf(buf, "%*d %*d %d/%d", &ref, &up), 2) << buf;
            }
    QN_PopIfTblDupFree(l);
    return up;
}

} // namespace

// The peer host counts the connections that are UP: each connection once, whichever way it
// enters or leaves UP, and a deleted one gives its count back without wrapping below zero.
TEST_F(ConnImcTest, TheHostCountsItsUpConnections)
{
    QN_CONF_LINK_IP_ENTRY e = HostIf(QN_CONF_LINK_IP_TYPE_CPE, 11);
    ASSERT_EQ(Imc(QN_IMC_TYPE_CONN_ADD_CPEIP, e).Ret, 0);
    QN_CONF_CONN a = Tunnel(80, 1), b = Tunnel(81, 1);
    for (QN_CONF_CONN *c : {&a, &b}) {
        c->CustomerId = 9;
        c->PeerHostId = 11;
        ASSERT_EQ(QN_ConnAdd(c, nullptr, nullptr), 0);
    }
    QN_CONN *ca = Find(a.IdWord), *cb = Find(b.IdWord);
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(cb, nullptr);
    struct Step {
        const char *What;
        QN_CONN *Conn;
        uint8_t State;
        int Up; // the host's ConnUp afterwards
    } steps[] = {
        {"published and probing", ca, QNCONN_STATE_PROBE, 0},
        {"the first comes up", ca, QNCONN_STATE_UP, 1},
        {"entering UP again counts nothing more", ca, QNCONN_STATE_UP, 1},
        {"the second comes up", cb, QNCONN_STATE_UP, 2},
        {"the first goes down", ca, QNCONN_STATE_DOWN, 1},
        {"down again lowers nothing more", ca, QNCONN_STATE_DOWN, 1},
        {"the first is back", ca, QNCONN_STATE_UP, 2},
        {"the second is probed again from UP", cb, QNCONN_STATE_PROBE, 1},
        {"and comes up", cb, QNCONN_STATE_UP, 2},
    };
    for (const Step &s : steps) {
        (void)QNCon_StateUpdate(s.Conn, s.State);
        EXPECT_EQ(HostUp(9, 11), s.Up) << s.What;
    }
    a.TimeStamp = 2;
    ASSERT_EQ(QN_ConnDelete(&a, nullptr), 0);
    EXPECT_EQ(HostUp(9, 11), 1) << "a deleted UP connection gives its count back";
    (void)QNCon_StateUpdate(cb, QNCONN_STATE_DOWN);
    EXPECT_EQ(HostUp(9, 11), 0);
    b.TimeStamp = 2;
    ASSERT_EQ(QN_ConnDelete(&b, nullptr), 0);
    EXPECT_EQ(HostUp(9, 11), 0) << "a deleted DOWN connection lowers nothing: no wrap to 255";
}
