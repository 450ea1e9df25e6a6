#include "librtc/rtc_rule.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "librtc/agent_log.h"
#include "librtc/dp_command.h"
#include "librtc/rtc_persistent.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// -57 from an insert: the rule named by PreId is missing; the rule is in force at the end of
// its zone.
const int kPreIdMissing = -EBADSLT;
const size_t kLpmBufLen = 1024;
const size_t kLpmBufLow = 100;

struct FlexMsgDeleter {
    void operator()(QN_FLEXIBLE_MSG *Msg) const { QN_FlexMsgFree(Msg); }
};
using FlexMsgPtr = std::unique_ptr<QN_FLEXIBLE_MSG, FlexMsgDeleter>;

char Sep(uint32_t Index, uint32_t Count)
{
    return Index + 1 < Count ? ',' : ';';
}

// An IPv4 address held as a number whose most significant byte is the first octet.
int Ip4(QN_FLEXIBLE_MSG *Msg, uint32_t Ip)
{
    return QN_FlexMsgSetFormatData(Msg, "%u.%u.%u.%u(%u)", Ip >> 24, (Ip >> 16) & 0xFFU, (Ip >> 8) & 0xFFU, Ip & 0xFFU,
                                   Ip);
}

int AddrList(QN_FLEXIBLE_MSG *Msg, const char *Name, uint8_t Num, BOOL Range, const QN_CONF_RULE_MATCH_ADDR *Addr)
{
    if (Num == 0 || Num > QN_CONF_RULE_LIST_MAX)
        return 0;
    int rc = QN_FlexMsgSetFormatData(Msg, "%s", Name);
    for (uint32_t i = 0; rc == 0 && i < Num; i++) {
        if (Range) {
            rc = Ip4(Msg, Addr->IpRange[i].LowerIp.Ip);
            if (rc == 0)
                rc = QN_FlexMsgSetFormatData(Msg, "-");
            if (rc == 0)
                rc = Ip4(Msg, Addr->IpRange[i].UpperIp.Ip);
            if (rc == 0)
                rc = QN_FlexMsgSetFormatData(Msg, "%c", Sep(i, Num));
        } else {
            rc = Ip4(Msg, Addr->Ip[i].Ip);
            if (rc == 0)
                rc = QN_FlexMsgSetFormatData(Msg, "/%u%c", Addr->Ip[i].Mask, Sep(i, Num));
        }
    }
    return rc;
}

int PortList(QN_FLEXIBLE_MSG *Msg, const char *Name, uint16_t Num, const QN_CONF_RULE_MATCH_KEY_TRANSPORT_RANGE *Ports)
{
    if (Num == 0 || Num > QN_CONF_RULE_PORT_MAX)
        return 0;
    int rc = QN_FlexMsgSetFormatData(Msg, "%s", Name);
    for (uint32_t i = 0; rc == 0 && i < Num; i++) {
        rc = QN_FlexMsgSetFormatData(Msg, "%u", Ports[i].LowerPort);
        if (rc == 0 && Ports[i].UpperPort != 0)
            rc = QN_FlexMsgSetFormatData(Msg, "-%u", Ports[i].UpperPort);
        if (rc == 0)
            rc = QN_FlexMsgSetFormatData(Msg, "%c", Sep(i, Num));
    }
    return rc;
}

template <typename T>
int ValueList(QN_FLEXIBLE_MSG *Msg, const char *Name, uint8_t Num, const T *Values)
{
    if (Num == 0 || Num > QN_CONF_RULE_LIST_MAX)
        return 0;
    int rc = QN_FlexMsgSetFormatData(Msg, "%s", Name);
    for (uint32_t i = 0; rc == 0 && i < Num; i++)
        rc = QN_FlexMsgSetFormatData(Msg, "%u%c", static_cast<unsigned>(Values[i]), Sep(i, Num));
    return rc;
}

// In-ports (IsIn) or out-ports: -22 after the error line for a type without label.
int IfPortList(QN_FLEXIBLE_MSG *Msg, BOOL IsIn, uint8_t Num, const QN_CONF_RULE_MATCH_KEY_IFPORT *Ports)
{
    if (Num == 0 || Num > QN_CONF_RULE_LIST_MAX)
        return 0;
    int rc = QN_FlexMsgSetFormatData(Msg, "%s", IsIn ? "inport Interface " : "Outport Interface ");
    for (uint32_t i = 0; rc == 0 && i < Num; i++) {
        rc = _QN_RtcConfDumpItfType(Msg, Ports[i].Type);
        if (rc != 0) {
            if (IsIn)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "set format data failed, ret : %d type: %d\n", rc, Ports[i].Type);
            else
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "set format data failed\n");
            return rc;
        }
        if (Ports[i].Id != 0)
            rc = QN_FlexMsgSetFormatData(Msg, "Id=%u", Ports[i].Id);
        if (rc == 0)
            rc = QN_FlexMsgSetFormatData(Msg, "%c", Sep(i, Num));
    }
    return rc;
}

int Flag(uint32_t Bits, uint32_t Mask)
{
    return (Bits & Mask) != 0 ? 1 : 0;
}

int MatchText(const QN_CONF_RULE_MATCH *M, QN_FLEXIBLE_MSG *Msg)
{
    int rc = QN_FlexMsgSetFormatData(Msg, "match:{");
    if (rc == 0)
        rc = AddrList(Msg, "srcip=", M->SrcIpNum, Flag(M->Flags, QN_CONF_RULE_MATCH_SRC_IP_RANGE), &M->Src);
    if (rc == 0)
        rc = AddrList(Msg, "dstip=", M->DstIpNum, Flag(M->Flags, QN_CONF_RULE_MATCH_DST_IP_RANGE), &M->Dst);
    if (rc == 0)
        rc = PortList(Msg, "srcport=", M->SrcPortNum, M->SrcPort);
    if (rc == 0)
        rc = PortList(Msg, "dstport=", M->DstPortNum, M->DstPort);
    if (rc == 0)
        rc = IfPortList(Msg, TRUE, M->InPortNum, M->InPort);
    if (rc == 0)
        rc = IfPortList(Msg, FALSE, M->OutPortNum, M->OutPort);
    if (rc == 0)
        rc = ValueList(Msg, "transactionid=", M->TransIdNum, M->TransId);
    if (rc == 0)
        rc = ValueList(Msg, "ethtype=", M->EthTypeNum, M->EthType);
    if (rc == 0)
        rc = ValueList(Msg, "proto=", M->ProtoNum, M->Proto);
    if (rc == 0)
        rc = ValueList(Msg, "dscp=", M->DscpNum, M->Dscp);
    // Names print bounded by their fields: a full field carries no terminating zero.
    const int nameLen = QN_CONF_RULE_NAME_LEN;
    if (rc == 0 && (M->Flags & QN_CONF_RULE_MATCH_SRC_IPSET) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "SrcIpSetName=%.*s;", nameLen, M->Src.IpSetName);
    if (rc == 0 && (M->Flags & QN_CONF_RULE_MATCH_DST_IPSET) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "DstIpSetName=%.*s;", nameLen, M->Dst.IpSetName);
    if (rc == 0 && (M->Flags & QN_CONF_RULE_MATCH_DST_IP_API) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "dstip=interface;");
    if (rc == 0 && (M->Flags & QN_CONF_RULE_MATCH_ACS_NAME) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "dstacsname=%.*s;", nameLen, M->AcsName);
    if (rc == 0 && (M->Flags & QN_CONF_RULE_MATCH_IN_VPN) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "invpnid=%u;", M->InVpnId);
    if (rc == 0 && (M->Flags & QN_CONF_RULE_MATCH_IN_POLICY) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "inpolicyid=%u;", M->InPolicyId);
    return rc;
}

int OutputText(const QN_CONF_RULE_ACTIONS *A, QN_FLEXIBLE_MSG *Msg)
{
    if (A->OutputNum == 0 || A->OutputNum > QN_CONF_RULE_LIST_MAX)
        return 0;
    int rc = QN_FlexMsgSetFormatData(Msg, "output:{");
    for (uint32_t i = 0; rc == 0 && i < A->OutputNum; i++) {
        const QN_CONF_RULE_ACTION_OUTPUT &o = A->OutputArray[i];
        if (_QN_RtcConfDumpItfType(Msg, o.Type) != 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "set format data failed\n");
            return -EINVAL;
        }
        rc = QN_FlexMsgSetFormatData(Msg, "id=%u priority=%u%c", o.Id, Flag(o.Bits, QN_CONF_RULE_OUTPUT_PRIORITY),
                                     Sep(i, A->OutputNum));
    }
    if (rc != 0)
        return rc;
    static const char *const kStrategies[] = {"Failover output strategy(0) ", "Available output strategy(1) ",
                                              "Load sharing output strategy(2) "};
    // The whole byte names the strategy: a byte with high bits set is not one of the three.
    if (A->OutputStrategy >= QN_ARRAY_SIZE(kStrategies)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "unknow outputstragegy : %d\n", A->OutputStrategy);
        return -EINVAL;
    }
    return QN_FlexMsgSetFormatData(Msg, "} outputstrategy=%s", kStrategies[A->OutputStrategy]);
}

int NatText(const QN_CONF_RULE_ACTIONS *A, QN_FLEXIBLE_MSG *Msg)
{
    const QN_CONF_RULE_ACTION_NAT &nat = A->NatInfo;
    int rc = 0;
    if ((A->Flags & QN_CONF_RULE_ACTION_DNAT) != 0) {
        rc = QN_FlexMsgSetFormatData(Msg, "dnat=%u;Ip=", 1U);
        if (rc == 0)
            rc = Ip4(Msg, nat.Ip[0]);
        if (rc == 0)
            rc = QN_FlexMsgSetFormatData(Msg, ";Port=%u;", nat.Port);
    }
    if (rc == 0 && (A->Flags & QN_CONF_RULE_ACTION_SNAT) != 0) {
        rc = QN_FlexMsgSetFormatData(Msg, "snat=%u;Ip=", 1U);
        const uint32_t num = nat.IpNum < QN_CONF_RULE_LIST_MAX ? nat.IpNum : QN_CONF_RULE_LIST_MAX;
        for (uint32_t i = 0; rc == 0 && i < num; i++) {
            if (nat.IpType == QN_IN_ADDR_TYPE_IPV4) {
                rc = Ip4(Msg, nat.Ip[i]);
                if (rc == 0)
                    rc = QN_FlexMsgSetFormatData(Msg, " ");
            } else if (nat.IpType == QN_IN_ADDR_TYPE_IPV6) {
                const uint8_t *b = nat.Ip6[i].In6.U6Addr8;
                rc = QN_FlexMsgSetFormatData(
                    Msg, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x ", b[0], b[1], b[2],
                    b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
            }
        }
        if (rc == 0)
            rc = QN_FlexMsgSetFormatData(Msg, ";PortRange:%u-%u;", nat.PortRange.Min, nat.PortRange.Max);
    }
    return rc;
}

int ActionsText(const QN_CONF_RULE_ACTIONS *A, QN_FLEXIBLE_MSG *Msg)
{
    int rc = QN_FlexMsgSetFormatData(Msg, "} actions:{");
    if (rc == 0)
        rc = OutputText(A, Msg);
    if (rc == 0 && A->InboundRateLimitId != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "inbound_ratelimitid=%u;", A->InboundRateLimitId);
    if (rc == 0 && A->OutboundRateLimitId != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "outbound_ratelimitid=%u;", A->OutboundRateLimitId);
    if (rc == 0 && (A->Flags & QN_CONF_RULE_ACTION_ACCE) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "acce=%u;", 1U);
    if (rc == 0 && (A->Flags & QN_CONF_RULE_ACTION_SET_VPN) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "setvpnid=%u;", A->SetVpnId);
    if (rc == 0 && (A->Flags & QN_CONF_RULE_ACTION_SET_DSCP) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "setdscpvalue=%u;", A->SetDscpValue);
    if (rc == 0 && (A->Flags & QN_CONF_RULE_ACTION_SET_POLICY) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "setpolicyid=%u;", A->SetPolicyId);
    if (rc == 0 && (A->MoreFlags & QN_CONF_RULE_ACTION_REV_OUT_FORCE) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "revoutforce=%u;", 1U);
    if (rc == 0 && (A->MoreFlags & QN_CONF_RULE_ACTION_RESUBMIT) != 0)
        rc = QN_FlexMsgSetFormatData(Msg, "resubmit=%u;", 1U);
    if (rc == 0)
        rc = NatText(A, Msg);
    if (rc == 0)
        rc = QN_FlexMsgSetFormatData(Msg, "}\n");
    return rc;
}

const char *RuleOpsLabel(uint16_t OpType)
{
    static const char *const kActions[] = {"Insert ", "Update ", "Delete ", "Order "};
    static const char *const kTables[] = {"Policy: ", "SNAT: ", "DNAT: ", "DNS: ", "DNS PROXY: "};
    static char labels[QN_ARRAY_SIZE(kTables)][QN_ARRAY_SIZE(kActions)][24];
    static bool filled = [] {
        for (size_t t = 0; t < QN_ARRAY_SIZE(kTables); t++)
            for (size_t a = 0; a < QN_ARRAY_SIZE(kActions); a++)
                snprintf(labels[t][a], sizeof(labels[t][a]), "%s%s", kActions[a], kTables[t]);
        return true;
    }();
    (void)filled;
    const uint32_t table = OpType >> 8, action = OpType & 0xFFU;
    if (table >= QN_ARRAY_SIZE(kTables) || action >= QN_ARRAY_SIZE(kActions))
        return nullptr;
    return labels[table][action];
}

// Puts a finished line into the thread's flex log and the agent log.
void WriteDump(const char *Text)
{
    QN_FlexLogSetFormatData("%s", Text);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "%s", Text);
}

} // namespace

int _QN_RtcConfDumpItfType(QN_FLEXIBLE_MSG *dumpBuf, uint8_t Type)
{
    static const char *const kTypes[__QN_CONF_DP_IF_TYPE_MAX] = {
        "Type=NORMAL(0) ", "Type=LAN(1) ", "Type=WAN(2) ", "Type=C2C(3) ",      "Type=C2P(4) ",  "Type=TRANSCONN(5) ",
        "Type=LOCAL(6) ",  nullptr,        nullptr,        "Type=CONTINUE(9) ", "Type=DROP(10) "};
    if (dumpBuf == nullptr || Type >= QN_ARRAY_SIZE(kTypes) || kTypes[Type] == nullptr)
        return -EINVAL;
    return QN_FlexMsgSetFormatData(dumpBuf, "%s", kTypes[Type]);
}

int _QN_RtcConfRuleText(const QN_CONF_RULE *ConfRule, QN_FLEXIBLE_MSG *Msg)
{
    if (ConfRule == nullptr || Msg == nullptr)
        return -EINVAL;
    static const char *const kOps[] = {"Insert ", "Update ", "Delete ", "Change Order "};
    static const char *const kTables[] = {"Policy: ", "SNAT: ", "DNAT: ", "DNS: ", "DNS Proxy: ", "AUTH: "};
    if (ConfRule->OpType >= QN_ARRAY_SIZE(kOps)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "unknow type : %d\n", ConfRule->OpType);
        return -EINVAL;
    }
    if (ConfRule->Table >= QN_ARRAY_SIZE(kTables)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "unknow rule table : %d\n", ConfRule->Table);
        return -EINVAL;
    }
    const uint32_t id = ConfRule->Id;
    const uint16_t f = ConfRule->Flags;
    int rc = QN_FlexMsgSetFormatData(
        Msg,
        "%s%sinsert zone=%u vpnid=%u customerId=%u preid=%u id=%u(%s:%u) ver=%u revalflag=%u dualflag=%u "
        "invalidFlag=%u excluFlag=%u RelatedFlag=%u CtrlFlowFlag=%u TimeStamp=%lu;",
        kOps[ConfRule->OpType], kTables[ConfRule->Table], ConfRule->Zone, ConfRule->VpnId, ConfRule->CustomerId,
        ConfRule->PreId, id, (id & QN_CONF_RULE_LOCAL_ID) != 0 ? "Local" : "Remote", id & ~QN_CONF_RULE_LOCAL_ID,
        static_cast<uint32_t>(ConfRule->RuleVer), Flag(f, QN_CONF_RULE_REVAL), Flag(f, QN_CONF_RULE_DUAL),
        Flag(f, QN_CONF_RULE_INVALID), Flag(f, QN_CONF_RULE_EXCLU), Flag(f, QN_CONF_RULE_RELATED),
        Flag(f, QN_CONF_RULE_CTRL_FLOW), static_cast<unsigned long>(ConfRule->TimeStamp));
    if (rc == 0)
        rc = MatchText(&ConfRule->Match, Msg);
    if (rc == 0)
        rc = ActionsText(&ConfRule->Actions, Msg);
    return rc;
}

int _QN_RtcConfDumpRule(const QN_CONF_RULE *ConfRule)
{
    if (ConfRule == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "conf rule is NULL \n");
        return -EINVAL;
    }
    FlexMsgPtr msg(QN_FlexMsgAlloc());
    if (msg == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "flex msg is failed\n");
        return -ENOMEM;
    }
    int rc = _QN_RtcConfRuleText(ConfRule, msg.get());
    if (rc == -EINVAL)
        return rc; // already reported where it was found
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "set format data failed\n");
        return rc;
    }
    WriteDump(QN_FlexMsgDataHead(msg.get()));
    return 0;
}

int _QN_RtcConfRuleOpsText(uint8_t Zone, uint32_t Id, uint32_t CustomerId, uint16_t OpType, QN_FLEXIBLE_MSG *Msg)
{
    const char *label = RuleOpsLabel(OpType);
    if (label == nullptr || Msg == nullptr)
        return -EINVAL;
    return QN_FlexMsgSetFormatData(Msg, "%sZone:%u Id:%u CustomerId:%u (%s:%u)\n", label, Zone, Id, CustomerId,
                                   (Id & QN_CONF_RULE_LOCAL_ID) != 0 ? "Local" : "Remote", Id & ~QN_CONF_RULE_LOCAL_ID);
}

int _QN_RtcConfDumpRuleOps(uint8_t Zone, uint32_t Id, uint32_t CustomerId, uint16_t OpType)
{
    FlexMsgPtr msg(QN_FlexMsgAlloc());
    if (msg == nullptr)
        return -ENOMEM;
    int rc = _QN_RtcConfRuleOpsText(Zone, Id, CustomerId, OpType, msg.get());
    if (rc != 0)
        return rc;
    WriteDump(QN_FlexMsgDataHead(msg.get()));
    return 0;
}

int _QN_RtcRuleOpTypeToConfTble(uint16_t OpType, QN_SQL_CONF_TBL *ConfTable)
{
    static const QN_SQL_CONF_TBL kTables[] = {QN_SQL_CONF_POLICY, QN_SQL_CONF_SNAT, QN_SQL_CONF_DNAT, QN_SQL_CONF_DNS};
    const uint32_t table = OpType >> 8, action = OpType & 0xFFU;
    if (ConfTable == nullptr || table >= QN_ARRAY_SIZE(kTables) || action > QN_CONF_RULE_OP_TYPE_ORDER)
        return -EINVAL;
    *ConfTable = kTables[table];
    return 0;
}

int QN_RtcRuleAddPersistentConf(const QN_CONF_RULE *Rule, uint16_t OpType)
{
    QN_SQL_CONF_TBL table;
    if (Rule == nullptr || _QN_RtcRuleOpTypeToConfTble(OpType, &table) != 0)
        return -EINVAL;
    const QN_DATA_CONTENT_TRANS_OP *ops = QN_GetDbDataTransOp();
    if (ops == nullptr || ops->RuleConfToStr == nullptr)
        return 0;
    char *text = ops->RuleConfToStr(Rule);
    if (text == nullptr)
        return -ENOMEM;
    int rc = QN_SqliteRuleConfAdd(Rule->Zone, Rule->Id, Rule->PreId, text, table);
    if (ops->DataTransJsonStrFree != nullptr)
        ops->DataTransJsonStrFree(text);
    return rc;
}

int QN_RtcRuleUpdatePersistentConf(const QN_CONF_RULE *Rule, uint16_t OpType)
{
    return QN_RtcRuleAddPersistentConf(Rule, OpType);
}

int QN_RtcRuleDelPersistentconf(const QN_CONF_RULE *Rule, uint16_t OpType)
{
    QN_SQL_CONF_TBL table;
    if (Rule == nullptr || _QN_RtcRuleOpTypeToConfTble(OpType, &table) != 0)
        return -EINVAL;
    return QN_SqliteRuleConfDel(Rule->Zone, Rule->Id, Rule->PreId, table);
}

int QN_RtcRuleConfAdd(QN_CONF_RULE *Policy, uint16_t OpType, BOOL IsLocalRule)
{
    if (Policy == nullptr)
        return -EINVAL;
    if (IsLocalRule)
        Policy->Id |= QN_CONF_RULE_LOCAL_ID;
    else
        Policy->Id &= ~QN_CONF_RULE_LOCAL_ID;
    _QN_RtcConfDumpRule(Policy);
    int rc = QN_ImcConfSet(QN_IMC_MOD_RULE, OpType, Policy, sizeof(*Policy));
    if (rc == kPreIdMissing) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "pre id is not exist, insert to end of zone\n");
        rc = 0;
    } else if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add rule(zone:%d id:%u) to datapath failed(%d): %s\n", Policy->Zone,
                     Policy->Id, -rc, strerror(-rc));
        return rc;
    }
    if (IsLocalRule || !QN_IsOrchPersistentConfEnable())
        return rc;
    int stored = QN_RtcRuleAddPersistentConf(Policy, OpType);
    if (stored < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add persistent conf failed(%d): %s, ignore this error.\n", -stored,
                     strerror(-stored));
    return rc;
}

int QN_RtcRuleConfDel(uint8_t Zone, uint32_t Id, uint32_t CustomerId, uint16_t OpType, BOOL IsLocalRule)
{
    // A removal carries the whole record, zero but for its key.
    auto rule = std::make_unique<QN_CONF_RULE>();
    memset(rule.get(), 0, sizeof(*rule));
    rule->Zone = Zone;
    rule->CustomerId = CustomerId;
    rule->Id = IsLocalRule ? (Id | QN_CONF_RULE_LOCAL_ID) : (Id & ~QN_CONF_RULE_LOCAL_ID);
    _QN_RtcConfDumpRuleOps(Zone, rule->Id, CustomerId, OpType);
    int rc = QN_ImcConfSet(QN_IMC_MOD_RULE, OpType, rule.get(), sizeof(*rule));
    if (rc == -ENOENT) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "PolicyId(CustomerId=%u Id=%u) is not exist\n", CustomerId, Id);
        rc = 0;
    } else if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Del rule(zone:%d id:%u) from datapath failed(%d): %s\n", Zone, rule->Id, -rc,
                     strerror(-rc));
    }
    if (!IsLocalRule && QN_IsOrchPersistentConfEnable()) {
        rule->Id &= ~QN_CONF_RULE_LOCAL_ID;
        int stored = QN_RtcRuleDelPersistentconf(rule.get(), OpType);
        if (stored < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "del rule(%d:%d) persistent conf failed(%d): %s, ignore this error.\n",
                         Zone, static_cast<int>(rule->Id), -stored, strerror(-stored));
    }
    return rc;
}

int QN_RTCLPMPolicyIpsetEntryAddForIpsecService(const QN_CONF_RULE *Policy)
{
    if (Policy == nullptr || Policy->Zone != 7 || Policy->Match.DstIpNum == 0)
        return 0;
    char buf[kLpmBufLen] = {};
    char *pos = buf;
    char *const end = buf + sizeof(buf);
    int rc = 0;
    const uint32_t num =
        Policy->Match.DstIpNum < QN_CONF_RULE_LIST_MAX ? Policy->Match.DstIpNum : QN_CONF_RULE_LIST_MAX;
    for (uint32_t i = 0; i < num; i++) {
        const QN_CONF_IP_MASK &dst = Policy->Match.Dst.Ip[i];
        const uint32_t ip = dst.Ip;
        pos = QN_SEPrintf(pos, end, "add vpn%u_LPMPolicy %u.%u.%u.%u/%u policyid=%u\n", Policy->VpnId, ip >> 24,
                          (ip >> 16) & 0xFFU, (ip >> 8) & 0xFFU, ip & 0xFFU, dst.Mask, Policy->Id);
        if (static_cast<size_t>(end - pos) < kLpmBufLow) {
            QN_RTCIpsetCmd(buf, static_cast<uint32_t>(pos - buf));
            memset(buf, 0, sizeof(buf));
            pos = buf;
        }
    }
    if (pos != buf)
        rc = QN_RTCIpsetCmd(buf, static_cast<uint32_t>(pos - buf));
    return rc;
}
