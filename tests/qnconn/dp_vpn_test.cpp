// The VPN table: VPN 0 and its sets, create and destroy with their refusals, the getters for
// present and absent VPNs, the LAN DNS access name, IMC module 16 with its lengths, the
// configuration line and the table text.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

#include "ipset/src/qn_ipset.h"
#include "qnconn/acsname/acs_name.h"
#include "qnconn/conn/qn_dp_vpn.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_hdr.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tests/tessel/log_capture.h"

namespace {

bool SetExists(const std::string &Name)
{
    int32_t id = -1;
    return QN_IPSetGetIdByName(Name.c_str(), Name.size(), &id) == 0;
}

class DpVpn : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QN_RcuRegisterThread();
        ASSERT_EQ(QN_TimerModuleInit(nullptr), 0);
        QN_FlexMsgInit();
    }
    static void TearDownTestSuite()
    {
        QN_FlexMsgRelease();
        QN_TimerModuleExit();
        QN_RcuUnregisterThread();
    }
    void SetUp() override
    {
        ASSERT_EQ(QN_IPSetInit(), 0);
        ASSERT_EQ(QN_AcsNameInit(), 0);
        ASSERT_EQ(QN_DpVpnInit(), 0);
        msg_ = QN_FlexMsgAlloc();
        ASSERT_NE(msg_, nullptr);
    }
    void TearDown() override
    {
        QN_FlexMsgFree(msg_);
        QN_DpVpnExit();
        QN_AcsNameExit();
        QN_IPSetExit();
    }
    int Ask(uint16_t Op, const std::string &Payload, std::string *Reply)
    {
        QN_FlexMsgResetDataLen(msg_);
        QN_ImcRequstInitHdr(msg_, QN_IMC_MOD_VPN, Op);
        if (!Payload.empty()) {
            EXPECT_EQ(QN_ImcSafeSetRequestPayload(msg_, Payload.data(), Payload.size()), 0);
        }
        _QN_DpVpnImcConfFunc(msg_);
        QN_IMC_REPLY_HDR *hdr = QN_ImcReplyHdr(msg_);
        Reply->assign(QN_ImcReplyPayload(msg_), hdr->PayloadBytes);
        return hdr->RetCode;
    }
    static std::string Conf(uint8_t Type, uint32_t VpnId, uint32_t NoNamespace)
    {
        QN_CONF_VPN c;
        memset(&c, 0, sizeof(c));
        c.Type = Type;
        c.VpnId = VpnId;
        c.NoNamespace = NoNamespace;
        return std::string(reinterpret_cast<const char *>(&c), sizeof(c));
    }
    QN_FLEXIBLE_MSG *msg_ = nullptr;
    qntest::LogCapture log_{QN_LOG_MOD_DATAPATH};
};

TEST_F(DpVpn, DefaultVpnAndGetters)
{
    EXPECT_EQ(QN_DpVpnEntryTest(0), 1);
    EXPECT_TRUE(SetExists("vpn0_LPMPolicy"));
    EXPECT_TRUE(SetExists("vpn0_FlowAudit"));
    uint32_t id = 0;
    EXPECT_EQ(QN_DpVpnGetLpmPolicyIpset(0, &id), 0);
    EXPECT_EQ(QN_DpVpnGetFlowAuditIpset(0, &id), 0);
    EXPECT_EQ(QN_DpVpnGetBlockListIpset(0, &id), -EINVAL) << "never created";
    EXPECT_EQ(QN_DpVpnGetLanDnsAcsId(0, &id), -EINVAL);
    EXPECT_EQ(QN_DpVpnGetIfUseNamespace(0), 0u);
    {
        QN_RcuReadGuard rcu;
        QN_LAN_ONLINE_STATS *s = nullptr;
        EXPECT_EQ(QN_DpVpnGetLanOnlineStats_RCU(0, &s), 0);
        EXPECT_NE(s, nullptr);
    }
    // An absent VPN: -2 from the set and access-name getters, 0 and null from the others.
    EXPECT_EQ(QN_DpVpnGetLpmPolicyIpset(77, &id), -ENOENT);
    EXPECT_EQ(QN_DpVpnGetFlowAuditIpset(77, &id), -ENOENT);
    EXPECT_EQ(QN_DpVpnGetBlockListIpset(77, &id), -ENOENT);
    EXPECT_EQ(QN_DpVpnGetLanDnsAcsId(77, &id), -ENOENT);
    EXPECT_EQ(QN_DpVpnGetIfUseNamespace(77), 0u);
    EXPECT_EQ(QN_DpVpnGetNet(77), nullptr);
    EXPECT_EQ(QN_DpVpnEntryTest(77), 0);
}

TEST_F(DpVpn, CreateAndDestroy)
{
    struct Case {
        uint8_t Type;
        uint32_t NoNamespace;
        bool Sets;
    } cases[] = {{QN_CONF_VPN_TYPE_OVERLAY, 0, true}, {QN_CONF_VPN_TYPE_OVERLAY, 1, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(QN_DpVpnEntryAdd(c.Type, 5, c.NoNamespace), 0);
        EXPECT_EQ(SetExists("vpn5_LPMPolicy"), c.Sets);
        EXPECT_EQ(SetExists("vpn5_FlowAudit"), c.Sets);
        uint32_t id = 0;
        EXPECT_EQ(QN_DpVpnGetLpmPolicyIpset(5, &id), c.Sets ? 0 : -EINVAL);
        EXPECT_EQ(QN_DpVpnGetIfUseNamespace(5), c.NoNamespace == 0 ? 1u : 0u);
        // A second create is refused, and the first entry keeps its sets.
        EXPECT_EQ(QN_DpVpnEntryAdd(c.Type, 5, c.NoNamespace), -EEXIST);
        EXPECT_EQ(SetExists("vpn5_LPMPolicy"), c.Sets);
        EXPECT_EQ(QN_DpVpnEntryTest(5), 1);
        // Another type does not match.
        EXPECT_EQ(QN_DpVpnEntryDel(QN_CONF_VPN_TYPE_UNDERLAY, 5), -ENOENT);
        EXPECT_EQ(QN_DpVpnEntryDel(c.Type, 5), 0);
        EXPECT_EQ(QN_DpVpnEntryTest(5), 0);
        EXPECT_FALSE(SetExists("vpn5_LPMPolicy"));
        EXPECT_FALSE(SetExists("vpn5_FlowAudit"));
    }
    // A set name already taken by a set of another kind fails the creation with the set
    // module's error, and leaves nothing of the creation behind.
    ASSERT_EQ(QN_IPSetCreate("vpn6_FlowAudit", 14, QN_IPSET_TYPE_HASH_IP, 16), 0);
    EXPECT_NE(QN_DpVpnEntryAdd(QN_CONF_VPN_TYPE_OVERLAY, 6, 0), 0);
    EXPECT_EQ(QN_DpVpnEntryTest(6), 0);
    EXPECT_FALSE(SetExists("vpn6_LPMPolicy"));
    EXPECT_TRUE(SetExists("vpn6_FlowAudit")) << "not the creation's own";
    EXPECT_GT(log_.Count("Failed to create vpn. Vpn id:6"), 0);
}

TEST_F(DpVpn, LanDnsAccessName)
{
    ASSERT_EQ(QN_DpVpnEntryAdd(QN_CONF_VPN_TYPE_OVERLAY, 5, 1), 0);
    uint32_t id = 0, want = 0;
    EXPECT_LT(QN_DpVpnEntryAddLanDnsAcs(5), 0) << "no access name vpn5_lan_dns yet";
    ASSERT_EQ(QN_AcsNameCreate("vpn5_lan_dns", 12, 16, 16), 0);
    ASSERT_EQ(QN_AcsNameCreate("vpn9_lan_dns", 12, 16, 16), 0);
    ASSERT_EQ(QN_AcsNameIdGet("vpn5_lan_dns", 12, &want), 0);
    EXPECT_EQ(QN_DpVpnEntryAddLanDnsAcs(5), 0);
    EXPECT_EQ(QN_DpVpnGetLanDnsAcsId(5, &id), 0);
    EXPECT_EQ(id, want);
    EXPECT_LT(QN_DpVpnEntryAddLanDnsAcs(7), 0) << "no such access name";
    EXPECT_EQ(QN_DpVpnEntryAddLanDnsAcs(9), 0) << "an absent VPN with the name: nothing stored";
    EXPECT_EQ(QN_DpVpnEntryDelLanDnsAcs(5), 0);
    EXPECT_EQ(QN_DpVpnGetLanDnsAcsId(5, &id), -EINVAL);
    EXPECT_EQ(QN_DpVpnEntryDelLanDnsAcs(9), -ENOENT);
    QN_AcsNameDestroyByName("vpn5_lan_dns", 12);
    QN_AcsNameDestroyByName("vpn9_lan_dns", 12);
}

TEST_F(DpVpn, ImcModule)
{
    // The access names' answer for a name they do not hold.
    uint32_t unused = 0;
    const int kNoAcs = QN_AcsNameIdGet("vpn7_lan_dns", 12, &unused);
    ASSERT_LT(kNoAcs, 0);
    std::string reply;
    struct Case {
        uint16_t Op;
        std::string Payload;
        int Ret;
        size_t ReplyLen;
    } cases[] = {
        {0, Conf(2, 5, 1), 0, 0},
        {0, Conf(2, 5, 1), -EEXIST, 0},
        {0, Conf(2, 5, 1).substr(0, 15), -EINVAL, 0},
        {2, Conf(2, 5, 1), 0, 16},
        {2, Conf(2, 77, 1), 0, 16},
        {2, "", -EINVAL, 16},
        {3, "", 0, 0},
        {4, Conf(0, 7, 0), kNoAcs, 0},
        {260, Conf(0, 7, 0), kNoAcs, 0}, // only the low byte counts
        {5, Conf(0, 5, 0), 0, 0},
        {5, Conf(0, 77, 0), -ENOENT, 0},
        {6, Conf(2, 5, 1), -EINVAL, 0},
        {1, Conf(1, 5, 1), -ENOENT, 0},
        {1, Conf(2, 5, 1), 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Ask(c.Op, c.Payload, &reply), c.Ret) << c.Op << " " << c.Payload.size();
        EXPECT_EQ(reply.size(), c.ReplyLen) << c.Op;
        if (c.ReplyLen == 16) {
            EXPECT_EQ(reply, std::string(16, '\0'));
        }
    }
    EXPECT_GT(log_.Count("The length of payload is less than QN_CONF_VPN: 15, 16."), 0);
    EXPECT_GT(log_.Count("Invalid vpn operation from Imc: 6."), 0);
    EXPECT_EQ(QN_DpVpnConfig(nullptr, 0), -EINVAL);
}

TEST_F(DpVpn, ConfigurationLine)
{
    struct Case {
        const char *Text;
        int Ret;
        uint32_t Op;
        uint8_t Type;
        uint32_t VpnId;
        uint32_t NoNamespace;
    } cases[] = {
        {"create overlay 5", 0, 0, 2, 5, 1},
        {"CREATE,Underlay,0x10,1", 0, 0, 1, 16, 0},
        {"destroy\toverlay 010 0", 0, 1, 2, 8, 1},
        {"  create overlay 7\r\n", 0, 0, 2, 7, 1},
        {"", -EINVAL, 0, 0, 0, 0},
        {"make overlay 5", -EINVAL, 0, 0, 0, 0},
        {"created overlay 5", -EINVAL, 0, 0, 0, 0},
        {"create", -EINVAL, 0, 0, 0, 0},
        {"create overlayx 5", -EINVAL, 0, 0, 0, 0},
        {"create overlay", -EINVAL, 0, 0, 0, 0},
        {"create overlay 5x", -EINVAL, 0, 0, 0, 0},
        {"create overlay -5", -EINVAL, 0, 0, 0, 0},
        {"create overlay 4294967296", -EINVAL, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        QN_CONF_VPN conf;
        uint32_t op = 99;
        EXPECT_EQ(QN_DpVpnCmdParse(c.Text, &conf, &op), c.Ret) << c.Text;
        if (c.Ret != 0)
            continue;
        EXPECT_EQ(op, c.Op) << c.Text;
        EXPECT_EQ(conf.Type, c.Type) << c.Text;
        EXPECT_EQ(conf.VpnId, c.VpnId) << c.Text;
        EXPECT_EQ(conf.NoNamespace, c.NoNamespace) << c.Text;
    }
    EXPECT_GT(log_.Count("Vpn operation parse failed (wrong operation type string): make."), 0);
    EXPECT_GT(log_.Count("Vpn type parse failed (empty string)."), 0);
    EXPECT_GT(log_.Count("Vpn id parse failed (wrong id string): 5x."), 0);
    EXPECT_EQ(QN_DpVpnCmdParse(nullptr, nullptr, nullptr), -EINVAL);
}

TEST_F(DpVpn, TableText)
{
    ASSERT_EQ(QN_DpVpnEntryAdd(QN_CONF_VPN_TYPE_OVERLAY, 5, 1), 0);
    char buf[4096];
    uint32_t n = QN_DpVpnTableInfoPrintf(buf, sizeof(buf));
    std::string head(buf, n);
    EXPECT_EQ(head.substr(0, head.find("Entry Number")), "VPN Table\nVersion v.6.1.0.1436\nTable Size: 1024\n");
    EXPECT_NE(head.find("Entry Number: 2\n\nId             Type           UseNamespace   LPMPolicyIpset "),
              std::string::npos);
    std::string rows;
    QN_DpVpnTableAccessLock();
    uint32_t bucket = 0;
    do {
        uint32_t w = QN_DpVpnEntryPrintf(buf, sizeof(buf), bucket);
        rows.append(buf, w);
    } while (QN_DpVpnEntryNext(&bucket) == 1);
    QN_DpVpnTableAccessUnlock();
    EXPECT_NE(rows.find("5              overlay        No             n/a            n/a            n/a            "
                        "n/a            n/a            \n"),
              std::string::npos)
        << rows;
    EXPECT_NE(rows.find("0              underlay       No             "), std::string::npos) << rows;
    // A buffer too small for a line answers its full size.
    uint32_t b0 = 0;
    while (QN_DpVpnEntryPrintf(buf, sizeof(buf), b0) == 0 && QN_DpVpnEntryNext(&b0) == 1) {
    }
    EXPECT_EQ(QN_DpVpnEntryPrintf(buf, 10, b0), 10u);
}

} // namespace
