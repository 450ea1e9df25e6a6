// The rule record as JSON text: records that pass through the text unchanged, the writer's
// exact text, and the reader's refusals and corrections.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/policy/quiltnetAgentRuleConfAndStrTrans.h"

namespace {

std::unique_ptr<QN_CONF_RULE> NewRule()
{
    return std::unique_ptr<QN_CONF_RULE>(new QN_CONF_RULE());
}

QN_IN6_ADDR Ip6(const char *Text)
{
    QN_IN6_ADDR a;
    EXPECT_EQ(1, inet_pton(AF_INET6, Text, &a)) << Text;
    return a;
}

std::string ToText(const QN_CONF_RULE *Rule)
{
    char *t = QN_AgentRuleConfToJsonStr(Rule);
    if (t == nullptr)
        return std::string();
    std::string s(t);
    QN_AgentMemFree(t);
    return s;
}

void FillPolicy(QN_CONF_RULE *R)
{
    R->Table = QN_CONF_RULE_TBL_TYPE_POLICY;
    R->Zone = 1;
    R->Flags = QN_CONF_RULE_DUAL | QN_CONF_RULE_REVAL | QN_CONF_RULE_PROBE | QN_CONF_RULE_L3;
    R->VpnId = 7;
    R->CustomerId = 3000000000U; // written negative, read back to the same bits
    R->Id = 2147483649U;
    R->RuleVer = 5;
    QN_CONF_RULE_MATCH *m = &R->Match;
    m->SrcIpNum = 2;
    m->Src.Ip[0].Ip = 0x0A000000;
    m->Src.Ip[0].Mask = 8;
    m->Src.Ip[1].IpType = 1;
    m->Src.Ip[1].Ip6 = Ip6("2001:db8::");
    m->Src.Ip[1].Mask = 32;
    m->Flags = QN_CONF_RULE_MATCH_DST_IP_RANGE | QN_CONF_RULE_MATCH_IN_VPN | QN_CONF_RULE_MATCH_IN_POLICY |
               QN_CONF_RULE_MATCH_ACS_NAME;
    m->DstIpNum = 2;
    m->Dst.IpRange[0].LowerIp.Ip = 0xC0000201;
    m->Dst.IpRange[0].UpperIp.Ip = 0xC00002FE;
    m->Dst.IpRange[1].IpType = 1;
    m->Dst.IpRange[1].LowerIp.In6 = Ip6("fd00::1");
    m->Dst.IpRange[1].UpperIp.In6 = Ip6("::ffff:10.0.0.9");
    m->InVpnId = 4294967295U;
    m->InPolicyId = 9;
    m->DstCustomerId = 5;
    m->DstClientId = 2147483646U;
    strcpy(m->AcsName, std::string(63, 'n').c_str());
    m->SrcPortNum = 1;
    m->SrcPort[0] = {1024, 65535};
    m->DstPortNum = 2;
    m->DstPort[0] = {7000, 7000};
    m->DstPort[1] = {0, 0};
    m->EthTypeNum = 1;
    m->EthType[0] = 0x86DD;
    m->ProtoNum = 2;
    m->Proto[0] = 6;
    m->Proto[1] = 17;
    m->DscpNum = 1;
    m->Dscp[0] = 46;
    m->TransIdNum = 1;
    m->TransId[0] = 65535;
    m->InPortNum = 1;
    m->InPort[0].Type = QN_CONF_DP_IF_TYPE_LAN;
    m->InPort[0].Id = 4294967295U;
    m->OutPortNum = 1;
    m->OutPort[0].Type = QN_CONF_DP_IF_TYPE_WAN;
    m->OutPort[0].Id = 1;
    QN_CONF_RULE_ACTIONS *a = &R->Actions;
    a->Flags = QN_CONF_RULE_ACTION_ACCE | QN_CONF_RULE_ACTION_SET_DSCP | QN_CONF_RULE_ACTION_SET_VPN |
               QN_CONF_RULE_ACTION_SET_POLICY;
    a->MoreFlags = QN_CONF_RULE_ACTION_RESUBMIT;
    a->OutputNum = 2;
    a->OutputStrategy = 1;
    a->OutputArray[0] = {1, QN_CONF_DP_IF_TYPE_WAN, QN_CONF_RULE_OUTPUT_PRIORITY, {0, 0}};
    a->OutputArray[1] = {0x00A00003, QN_CONF_DP_IF_TYPE_QNCONN_C2C, QN_CONF_RULE_OUTPUT_PROBE, {0, 0}};
    a->SetDscpValue = 46;
    a->SetVpnId = 12;
    a->SetPolicyId = 13;
    a->InboundRateLimitId = 100;
    a->OutboundRateLimitId = 4000000000U;
}

void FillSnat(QN_CONF_RULE *R)
{
    R->Table = QN_CONF_RULE_TBL_TYPE_SNAT;
    R->Zone = 1;
    R->VpnId = 1;
    R->Id = 21;
    R->RuleVer = -3;
    R->Match.Flags = QN_CONF_RULE_MATCH_SRC_IPSET;
    strcpy(R->Match.Src.IpSetName, "vpn1_super_1_2");
    R->Actions.Flags = QN_CONF_RULE_ACTION_SNAT;
    R->Actions.OutputNum = 1;
    R->Actions.OutputArray[0].Type = QN_CONF_DP_IF_TYPE_WAN;
    R->Actions.OutputArray[0].Id = 65535;
    QN_CONF_RULE_ACTION_NAT *n = &R->Actions.NatInfo;
    n->NatMode = 1;
    n->NatIpMode = QN_CONF_RULE_NAT_IP_MODE_SINGLE;
    n->IpType = 0;
    n->IpNum = 2;
    n->Ip[0] = 0x64400001;
    n->Ip[1] = 0xFFFFFFFF;
    n->PortRange.Min = 1024;
    n->PortRange.Max = 2048;
}

void FillDnat(QN_CONF_RULE *R)
{
    R->Table = QN_CONF_RULE_TBL_TYPE_DNAT;
    R->Zone = 255;
    R->VpnId = 4294967294U;
    R->Id = 22;
    R->RuleVer = 1;
    R->Match.Flags = QN_CONF_RULE_MATCH_DST_IP_API;
    R->Match.Dst.IpApiType = QN_CONF_RULE_MATCH_API_TYPE_INTERFACE_IP;
    R->Actions.Flags = QN_CONF_RULE_ACTION_DNAT;
    QN_CONF_RULE_ACTION_NAT *n = &R->Actions.NatInfo;
    n->NatMode = 2;
    n->NatIpMode = QN_CONF_RULE_NAT_IP_MODE_MASK;
    n->IpNum = 3;
    n->IpMask[0].Ip = 0x0A010200;
    n->IpMask[0].Mask = 24;
    n->IpMask[1].IpType = 1;
    n->IpMask[1].Ip6 = Ip6("2001:db8:0:1::");
    n->IpMask[1].Mask = 64;
    n->IpMask[2].IpType = 2;
    n->IpMask[2].Mask = 8;
    n->Port = 8080;
}

void FillNatRangesV6(QN_CONF_RULE *R)
{
    FillSnat(R);
    QN_CONF_RULE_ACTION_NAT *n = &R->Actions.NatInfo;
    memset(n, 0, sizeof(*n));
    n->NatIpMode = QN_CONF_RULE_NAT_IP_MODE_RANGE;
    n->IpType = 1;
    n->IpNum = 1;
    n->IpRange[0].IpType = 1;
    n->IpRange[0].LowerIp.In6 = Ip6("2001:db8::10");
    n->IpRange[0].UpperIp.In6 = Ip6("2001:db8::20");
}

void FillNatSinglesV6(QN_CONF_RULE *R)
{
    FillSnat(R);
    QN_CONF_RULE_ACTION_NAT *n = &R->Actions.NatInfo;
    memset(n, 0, sizeof(*n));
    n->IpType = 1;
    n->IpNum = 64;
    for (int i = 0; i < 64; i++) {
        n->Ip6[i] = Ip6("2001:db8::");
        n->Ip6[i].In6.U6Addr8[15] = static_cast<uint8_t>(i);
    }
}

TEST(RuleJsonText, RecordsPassThroughTheTextByteForByte)
{
    const struct {
        const char *Name;
        void (*Fill)(QN_CONF_RULE *);
    } cases[] = {
        {"policy rule", FillPolicy},
        {"SNAT rule, single IPv4 addresses and a port range", FillSnat},
        {"DNAT rule, address masks and a port", FillDnat},
        {"NAT rule, one IPv6 range", FillNatRangesV6},
        {"NAT rule, 64 single IPv6 addresses", FillNatSinglesV6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        auto want = NewRule();
        c.Fill(want.get());
        const std::string text = ToText(want.get());
        ASSERT_FALSE(text.empty());
        auto got = NewRule();
        ASSERT_EQ(0, QN_AgentRuleJsonStrToConf(got.get(), text.c_str())) << text;
        EXPECT_EQ(0, memcmp(want.get(), got.get(), sizeof(QN_CONF_RULE))) << text;
        EXPECT_EQ(text, ToText(got.get()));
    }
}

TEST(RuleJsonText, WriterTextIsExact)
{
    auto r = NewRule();
    r->Table = QN_CONF_RULE_TBL_TYPE_POLICY;
    r->Zone = 2;
    r->Flags = QN_CONF_RULE_INVALID;
    r->VpnId = 3;
    r->Id = 2147483649U;
    r->RuleVer = 1;
    r->TimeStamp = 99; // never written
    r->Match.SrcIpNum = 1;
    r->Match.Src.Ip[0].Ip = 0xC0000200;
    r->Match.Src.Ip[0].Mask = 24;
    r->Match.DstPortNum = 1;
    r->Match.DstPort[0] = {80, 80};
    r->Match.ProtoNum = 1;
    r->Match.Proto[0] = 6;
    r->Actions.Flags = QN_CONF_RULE_ACTION_DNAT;
    r->Actions.OutputNum = 1;
    r->Actions.OutputArray[0] = {4294967295U, QN_CONF_DP_IF_TYPE_LOCAL, QN_CONF_RULE_OUTPUT_PRIORITY, {0, 0}};
    r->Actions.NatInfo.IpNum = 1;
    r->Actions.NatInfo.Ip[0] = 0x0A000001;
    EXPECT_EQ("{ \"Table\": 0, \"Zone\": 2, \"DualFlag\": false, \"InvalidFlag\": true, \"ExcluFlag\": false, "
              "\"RelatedFlag\": false, \"RevalFlag\": false, \"L2Flag\": false, \"L3Flag\": false, \"ProbeFlag\": "
              "false, \"TransitFlag\": false, \"VpnId\": 3, \"CustomerId\": 0, \"Id\": -2147483647, \"RuleVer\": 1, "
              "\"Match\": { \"SrcIpNum\": 1, \"DstIpNum\": 0, \"SrcPortNum\": 0, \"DstPortNum\": 1, \"EthTypeNum\": "
              "0, \"ProtoNum\": 1, \"DscpNum\": 0, \"TransIdNum\": 0, \"InPortNum\": 0, \"OutPortNum\": 0, "
              "\"SrcIpSetFlag\": false, \"DstIpSetFlag\": false, \"SrcIpRangeFlag\": false, \"DstIpRangeFlag\": "
              "false, \"DstIpApiFlag\": 0, \"AcsNameFlag\": false, \"InVpnFlag\": false, \"InPolicyFlag\": false, "
              "\"SrcIp\": [ { \"IpType\": 0, \"Ip\": \"192.0.2.0\", \"Mask\": 24 } ], \"DstPort\": [ { "
              "\"LowerPort\": 80, \"UpperPort\": 80 } ], \"Proto\": [ 6 ] }, \"Actions\": { \"SnatFlag\": false, "
              "\"DnatFlag\": true, \"AcceFlag\": false, \"SetVpnFlag\": false, \"SetDscpFlag\": false, "
              "\"SetPolicyFlag\": false, \"RevOutForceFlag\": false, \"ResubmitFlag\": false, \"OutputNum\": 1, "
              "\"OutputStrategy\": 0, \"OutputArray\": [ { \"Id\": -1, \"Priority\": 1, \"Type\": 6, \"Probe\": 0 } "
              "], \"InboundRateLimitId\": 0, \"OutboundRateLimitId\": 0, \"SetVpnId\": 0, \"SetPolicyId\": 0, "
              "\"SetDscpValue\": 0, \"NatInfo\": { \"NatMode\": 0, \"NatIpMode\": 0, \"IpType\": 0, \"Ips\": [ "
              "\"10.0.0.1\" ] } } }",
              ToText(r.get()));
}

// A minimal rule object around the given match and actions texts.
std::string RuleText(const std::string &Match, const std::string &Actions, const std::string &Base = "")
{
    std::string s = "{\"Zone\":1,\"VpnId\":2,\"Id\":3,\"RuleVer\":4" + Base;
    if (!Match.empty())
        s += ",\"Match\":" + Match;
    if (!Actions.empty())
        s += ",\"Actions\":" + Actions;
    return s + "}";
}

// A cleared record with marks in the fields the cases show are kept as passed.
void Marked(QN_CONF_RULE *R)
{
    memset(R, 0, sizeof(*R));
    R->Zone = 0xAB;
    R->Table = 0xAB;
    R->Flags = QN_CONF_RULE_L2 | QN_CONF_RULE_INVALID;
    R->Match.InVpnId = 0xABABABABU;
    R->Match.DstCustomerId = 0xABABABABU;
    R->Match.AcsName[0] = static_cast<char>(0xAB);
    R->Match.Src.Ip[0].Ip = 0xABABABABU;
    R->Match.Proto[0] = 0xAB;
    R->Actions.OutputArray[0].Id = 0xABABABABU;
    R->Actions.NatInfo.IpNum = 0xAB;
    R->Actions.NatInfo.Ip[0] = 0xABABABABU;
    R->Actions.NatInfo.Ip[1] = 0xABABABABU;
    R->Actions.NatInfo.PortRange.Max = 0xABAB;
}

TEST(RuleJsonText, ReaderCasesTable)
{
    using Check = std::function<void(const QN_CONF_RULE &)>;
    const Check none = [](const QN_CONF_RULE &) {};
    const std::string acts = "{}";
    auto arrayOf = [](int N, const std::string &Item) {
        std::string s = "[";
        for (int i = 0; i < N; i++)
            s += (i ? "," : "") + Item;
        return s + "]";
    };
    const struct {
        const char *Name;
        std::string Text;
        int Want;
        Check Verify;
    } cases[] = {
        {"not JSON", "{\"Zone\":", -EINVAL, [](const QN_CONF_RULE &r) { EXPECT_EQ(0xAB, r.Zone); }},
        {"a number", "12", -EINVAL, none},
        {"an array", "[1,2]", -EINVAL, none},
        {"no Actions after base and match", RuleText("{\"ProtoNum\":1,\"Proto\":[17]}", ""), -EINVAL,
         [](const QN_CONF_RULE &r) {
             EXPECT_EQ(3u, r.Id);
             EXPECT_EQ(17, r.Match.Proto[0]);
         }},
        {"no Match keeps the match part", RuleText("", acts), 0,
         [](const QN_CONF_RULE &r) {
             EXPECT_EQ(0xABABABABu, r.Match.InVpnId);
             EXPECT_EQ(0u, r.TimeStamp);
         }},
        {"Table 9 kept unchecked", RuleText("", acts, ",\"Table\":9"), 0,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(9, r.Table); }},
        {"Table 256 only noted", RuleText("", acts, ",\"Table\":256"), 0,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(0xAB, r.Table); }},
        {"Zone 256", "{\"Zone\":256,\"VpnId\":2,\"Id\":3,\"RuleVer\":4,\"Actions\":{}}", -EOVERFLOW, none},
        {"Id -1", "{\"Zone\":1,\"VpnId\":2,\"Id\":-1,\"RuleVer\":4,\"Actions\":{}}", 0,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(4294967295u, r.Id); }},
        {"Id 2147483647", "{\"Zone\":1,\"VpnId\":2,\"Id\":2147483647,\"RuleVer\":4,\"Actions\":{}}", -EOVERFLOW, none},
        {"Id 4294967296", "{\"Zone\":1,\"VpnId\":2,\"Id\":4294967296,\"RuleVer\":4,\"Actions\":{}}", -EOVERFLOW, none},
        {"no RuleVer", "{\"Zone\":1,\"VpnId\":2,\"Id\":3,\"Actions\":{}}", -EINVAL, none},
        {"flags by truth value", RuleText("", acts, ",\"L3Flag\":true,\"DualFlag\":1,\"InvalidFlag\":0"), 0,
         [](const QN_CONF_RULE &r) {
             EXPECT_TRUE(r.Flags & QN_CONF_RULE_L3);
             EXPECT_TRUE(r.Flags & QN_CONF_RULE_L2); // left as passed
             EXPECT_TRUE(r.Flags & QN_CONF_RULE_DUAL);
             EXPECT_FALSE(r.Flags & QN_CONF_RULE_INVALID);
         }},
        // Match object.
        {"SrcIpNum 2 with three prefixes",
         RuleText("{\"SrcIpNum\":2,\"SrcIpRangeFlag\":false,\"SrcIp\":" +
                      arrayOf(3, "{\"IpType\":0,\"Ip\":\" 10.1.2.3 \",\"Mask\":24}") + "}",
                  acts),
         0,
         [](const QN_CONF_RULE &r) {
             EXPECT_EQ(3, r.Match.SrcIpNum);
             EXPECT_EQ(0x0A010203u, r.Match.Src.Ip[2].Ip);
             EXPECT_EQ(24, r.Match.Src.Ip[2].Mask);
         }},
        {"SrcIpNum 2 with an empty list", RuleText("{\"SrcIpNum\":2,\"SrcIpRangeFlag\":false,\"SrcIp\":[]}", acts), 0,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(0, r.Match.SrcIpNum); }},
        {"SrcIpNum 1 without SrcIp stops before later keys",
         RuleText("{\"SrcIpNum\":1,\"SrcIpRangeFlag\":false,\"ProtoNum\":1,\"Proto\":[17]}", acts), -EINVAL,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(0xAB, r.Match.Proto[0]); }},
        {"SrcIp an object", RuleText("{\"SrcIpNum\":1,\"SrcIpRangeFlag\":false,\"SrcIp\":{}}", acts), -EINVAL, none},
        {"SrcIp null element", RuleText("{\"SrcIpNum\":1,\"SrcIpRangeFlag\":false,\"SrcIp\":[null]}", acts), -EINVAL,
         none},
        {"65 prefixes refused before any is written",
         RuleText("{\"SrcIpNum\":1,\"SrcIpRangeFlag\":false,\"SrcIp\":" +
                      arrayOf(65, "{\"IpType\":0,\"Ip\":\"1.1.1.1\",\"Mask\":32}") + "}",
                  acts),
         -EOVERFLOW,
         [](const QN_CONF_RULE &r) {
             EXPECT_EQ(1, r.Match.SrcIpNum);
             EXPECT_EQ(0xABABABABu, r.Match.Src.Ip[0].Ip);
         }},
        {"64 prefixes taken",
         RuleText("{\"SrcIpNum\":64,\"SrcIpRangeFlag\":false,\"SrcIp\":" +
                      arrayOf(64, "{\"IpType\":0,\"Ip\":\"1.1.1.1\",\"Mask\":32}") + "}",
                  acts),
         0, [](const QN_CONF_RULE &r) { EXPECT_EQ(0x01010101u, r.Match.Src.Ip[63].Ip); }},
        {"1025 port ranges refused",
         RuleText("{\"DstPortNum\":1,\"DstPort\":" + arrayOf(1025, "{\"LowerPort\":1,\"UpperPort\":2}") + "}", acts),
         -EOVERFLOW, [](const QN_CONF_RULE &r) { EXPECT_EQ(1, r.Match.DstPortNum); }},
        {"1024 port ranges taken",
         RuleText("{\"DstPortNum\":1,\"DstPort\":" + arrayOf(1024, "{\"LowerPort\":-1,\"UpperPort\":70000}") + "}",
                  acts),
         0,
         [](const QN_CONF_RULE &r) {
             EXPECT_EQ(1024, r.Match.DstPortNum);
             EXPECT_EQ(65535, r.Match.DstPort[1023].LowerPort);
             EXPECT_EQ(4464, r.Match.DstPort[1023].UpperPort);
         }},
        {"LowerPort 2147483647",
         RuleText("{\"SrcPortNum\":1,\"SrcPort\":[{\"LowerPort\":2147483647,\"UpperPort\":1}]}", acts), -EOVERFLOW,
         none},
        {"SrcIpNum 300 refused, no list read", RuleText("{\"SrcIpNum\":300,\"SrcIp\":[null]}", acts), 0,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(0, r.Match.SrcIpNum); }},
        {"destination ranges correct DstIpNum only",
         RuleText("{\"DstIpNum\":1,\"DstIpRangeFlag\":true,\"DstIpRange\":[{\"IpType\":0,\"LowerIp\":\"1.0.0.1\","
                  "\"UpperIp\":\"1.0.0.9\"},{\"IpType\":1,\"LowerIpv6\":\"::1\",\"UpperIpv6\":\"::2\"}]}",
                  acts),
         0,
         [](const QN_CONF_RULE &r) {
             EXPECT_EQ(2, r.Match.DstIpNum);
             EXPECT_EQ(0, r.Match.SrcIpNum);
             EXPECT_EQ(0x01000009u, r.Match.Dst.IpRange[0].UpperIp.Ip);
             EXPECT_EQ(2, r.Match.Dst.IpRange[1].UpperIp.In6.In6.U6Addr8[15]);
         }},
        {"set flag with a count reads the list",
         RuleText("{\"DstIpNum\":1,\"DstIpSetFlag\":true,\"DstIpSetName\":\"x\",\"DstIp\":[{\"IpType\":2,\"Mask\":8}]}",
                  acts),
         0,
         [](const QN_CONF_RULE &r) {
             EXPECT_EQ(2, r.Match.Dst.Ip[0].IpType);
             EXPECT_EQ(8, r.Match.Dst.Ip[0].Mask);
         }},
        {"address 10.1.2.256",
         RuleText("{\"SrcIpNum\":1,\"SrcIp\":[{\"IpType\":0,\"Ip\":\"10.1.2.256\",\"Mask\":1}]}", acts), -EINVAL, none},
        {"address 10.1.2.3x read as 10.1.2.3",
         RuleText("{\"SrcIpNum\":1,\"SrcIp\":[{\"IpType\":0,\"Ip\":\"10.1.2.3x\",\"Mask\":1}]}", acts), 0,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(0x0A010203u, r.Match.Src.Ip[0].Ip); }},
        {"Proto 6 then -1", RuleText("{\"ProtoNum\":2,\"Proto\":[6,-1]}", acts), -EINVAL,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(6, r.Match.Proto[0]); }},
        {"Proto 300 stores 44", RuleText("{\"ProtoNum\":1,\"Proto\":[300]}", acts), 0,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(44, r.Match.Proto[0]); }},
        {"DstIpApiType 257 stores 1", RuleText("{\"DstIpApiFlag\":1,\"DstIpApiType\":257}", acts), 0,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(1, r.Match.Dst.IpApiType); }},
        {"AcsName of 63 characters",
         RuleText("{\"AcsNameFlag\":true,\"AcsName\":\"" + std::string(63, 'a') + "\"}", acts), 0,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(std::string(63, 'a'), r.Match.AcsName); }},
        {"AcsName of 64 characters leaves the field",
         RuleText("{\"AcsNameFlag\":true,\"AcsName\":\"" + std::string(64, 'a') + "\"}", acts), -EOVERFLOW,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(static_cast<char>(0xAB), r.Match.AcsName[0]); }},
        {"interface Id 2147483648 fails the match",
         RuleText("{\"InPortNum\":1,\"InPort\":[{\"Type\":1,\"Id\":2147483648}]}", acts), -EOVERFLOW, none},
        {"DstCustomerId 3000000000 kept as passed", RuleText("{\"DstCustomerId\":3000000000}", acts), 0,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(0xABABABABu, r.Match.DstCustomerId); }},
        // Actions object.
        {"OutputNum 0 ignores the array",
         RuleText("", "{\"OutputNum\":0,\"OutputArray\":[{\"Id\":1,\"Priority\":1,\"Probe\":0}]}"), 0,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(0, r.Actions.OutputNum); }},
        {"OutputNum 2 with three items, default Type 2",
         RuleText("", "{\"OutputNum\":2,\"OutputType\":2,\"OutputArray\":" +
                          arrayOf(3, "{\"Id\":1,\"Priority\":1,\"Probe\":false}") + "}"),
         0,
         [](const QN_CONF_RULE &r) {
             EXPECT_EQ(3, r.Actions.OutputNum);
             EXPECT_EQ(2, r.Actions.OutputArray[2].Type);
             EXPECT_EQ(QN_CONF_RULE_OUTPUT_PRIORITY, r.Actions.OutputArray[2].Bits & 3);
         }},
        {"OutputNum 2 without array", RuleText("", "{\"OutputNum\":2}"), -EINVAL, none},
        {"output without Probe", RuleText("", "{\"OutputNum\":1,\"OutputArray\":[{\"Id\":1,\"Priority\":1}]}"), -EINVAL,
         none},
        {"65 outputs refused before any is written",
         RuleText("", "{\"OutputNum\":1,\"OutputArray\":" + arrayOf(65, "{\"Id\":1,\"Priority\":1,\"Probe\":1}") + "}"),
         -EOVERFLOW,
         [](const QN_CONF_RULE &r) {
             EXPECT_EQ(1, r.Actions.OutputNum);
             EXPECT_EQ(0xABABABABu, r.Actions.OutputArray[0].Id);
         }},
        {"NatInfo ignored without NAT flags",
         RuleText("", "{\"SnatFlag\":false,\"DnatFlag\":false,\"NatInfo\":{\"NatIpMode\":1,\"IpType\":0}}"), 0, none},
        {"mask item 300.1.1.1",
         RuleText("", "{\"SnatFlag\":true,\"DnatFlag\":false,\"NatInfo\":{\"NatIpMode\":1,\"IpType\":0,\"IpMasks\":[{"
                      "\"IpType\":0,\"Ip\":\"300.1.1.1\",\"Mask\":1}]}}"),
         -EINVAL, none},
        {"mask item Ip of 19 characters",
         RuleText("", "{\"SnatFlag\":true,\"DnatFlag\":false,\"NatInfo\":{\"NatIpMode\":1,\"IpType\":0,\"IpMasks\":[{"
                      "\"IpType\":0,\"Ip\":\"   10.0.0.1        \",\"Mask\":1}]}}"),
         -EOVERFLOW, none},
        {"single Ip of 19 characters passed over",
         RuleText("", "{\"SnatFlag\":true,\"DnatFlag\":false,\"NatInfo\":{\"NatIpMode\":0,\"IpType\":0,"
                      "\"Ip\":\"   10.0.0.1        \"}}"),
         0, [](const QN_CONF_RULE &r) { EXPECT_EQ(0xAB, r.Actions.NatInfo.IpNum); }},
        {"Ips replaces Ip",
         RuleText("", "{\"SnatFlag\":true,\"DnatFlag\":false,\"NatInfo\":{\"NatIpMode\":0,\"IpType\":0,"
                      "\"Ip\":\"1.1.1.1\",\"Ips\":[\"2.2.2.2\"]}}"),
         0,
         [](const QN_CONF_RULE &r) {
             EXPECT_EQ(1, r.Actions.NatInfo.IpNum);
             EXPECT_EQ(0x02020202u, r.Actions.NatInfo.Ip[0]);
         }},
        {"Ips empty", RuleText("", "{\"SnatFlag\":true,\"NatInfo\":{\"IpType\":0,\"Ip\":\"1.1.1.1\",\"Ips\":[]}}"), 0,
         [](const QN_CONF_RULE &r) { EXPECT_EQ(0, r.Actions.NatInfo.IpNum); }},
        {"Ips with a null in the middle",
         RuleText("", "{\"DnatFlag\":true,\"NatInfo\":{\"IpType\":0,\"Ips\":[\"1.1.1.1\",null,\"3.3.3.3\"],"
                      "\"Port\":70000}}"),
         -EINVAL,
         [](const QN_CONF_RULE &r) {
             EXPECT_EQ(3, r.Actions.NatInfo.IpNum);
             EXPECT_EQ(0xABABABABu, r.Actions.NatInfo.Ip[1]);
             EXPECT_EQ(0x03030303u, r.Actions.NatInfo.Ip[2]);
             EXPECT_EQ(4464, r.Actions.NatInfo.Port);
         }},
        {"65 Ips refused before any is written",
         RuleText("", "{\"SnatFlag\":true,\"NatInfo\":{\"IpType\":0,\"Ips\":" + arrayOf(65, "\"1.1.1.1\"") + "}}"),
         -EOVERFLOW, [](const QN_CONF_RULE &r) { EXPECT_EQ(0xABABABABu, r.Actions.NatInfo.Ip[0]); }},
        {"PortRange Min only",
         RuleText("", "{\"SnatFlag\":true,\"DnatFlag\":false,\"NatInfo\":{\"PortRange\":{\"Min\":1024}}}"), 0,
         [](const QN_CONF_RULE &r) {
             EXPECT_EQ(1024, r.Actions.NatInfo.PortRange.Min);
             EXPECT_EQ(0xABAB, r.Actions.NatInfo.PortRange.Max);
         }},
        {"IPv6 range item",
         RuleText("", "{\"SnatFlag\":true,\"NatInfo\":{\"NatIpMode\":2,\"IpType\":1,\"IpRanges\":[{\"IpType\":1,"
                      "\"LowerIpv6\":\"2001:db8::1\",\"UpperIpv6\":\"2001:db8::ff\"}]}}"),
         0,
         [](const QN_CONF_RULE &r) {
             EXPECT_EQ(1, r.Actions.NatInfo.IpNum);
             EXPECT_EQ(0xff, r.Actions.NatInfo.IpRange[0].UpperIp.In6.In6.U6Addr8[15]);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        auto r = NewRule();
        Marked(r.get());
        r->TimeStamp = 77;
        EXPECT_EQ(c.Want, QN_AgentRuleJsonStrToConf(r.get(), c.Text.c_str())) << c.Text.substr(0, 300);
        if (c.Want == 0) {
            EXPECT_EQ(0u, r->TimeStamp);
        }
        c.Verify(*r);
    }
}

TEST(RuleJsonText, WriterRefusesNothingItCanRender)
{
    // Counts above the record's capacity never make the writer read past its arrays.
    auto r = NewRule();
    r->Match.SrcIpNum = 255;
    r->Match.DstPortNum = 65535;
    r->Actions.OutputNum = 255;
    r->Actions.Flags = QN_CONF_RULE_ACTION_SNAT;
    r->Actions.NatInfo.IpNum = 255;
    const std::string text = ToText(r.get());
    ASSERT_FALSE(text.empty());
    EXPECT_NE(std::string::npos, text.find("\"SrcIpNum\": 255"));
    EXPECT_EQ(nullptr, QN_AgentRuleConfToJsonStr(nullptr));
    EXPECT_EQ(-EINVAL, QN_AgentRuleJsonStrToConf(r.get(), nullptr));
}

} // namespace
