// The rule engine, its IMC module and its interface-state notification in their least form:
// two built-in policies classify every packet without a flow. Packets from the local host or a
// LAN take policy 0x80000014 and leave where packet I/O's route lookup sends them; their replies,
// matched on the WAN side, go back through the engine to the LAN side, which delivers them to
// where the connection came from. Packets from a WAN take policy 0x8000000a the other way round.
// Replaced by the module itself.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <initializer_list>
#include <mutex>

#include "ipset/src/qn_ipset.h"
#include "qnconn/base/dp_settings.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/base/module_standin.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/qos/qn_ratelimit.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/rule_imc_standin.h"
#include "tessel/common/qn_log.h"

namespace {

constexpr uint16_t kDesktopRule = 0;
constexpr uint16_t kWanRule = 1;
QN_RULE_ENTRY s_Builtin[2];

void ResetEntries(void)
{
    const uint32_t policy[2] = {0x80000014U, 0x8000000aU};
    for (int i = 0; i < 2; i++) {
        QN_RULE_ENTRY &e = s_Builtin[i];
        e.Flags = 0;
        e.Version = 1;
        e.CustomerId = 0;
        e.PolicyId = policy[i];
        e.RateLimitId[0] = e.RateLimitId[1] = 0;
        e.ActiveFlows.store(0);
        for (int d = 0; d < 2; d++) {
            e.Packets[d].store(0);
            e.Bytes[d].store(0);
        }
    }
}

// The output packet I/O's route lookup chooses for a key without one.
void RouteOutput(QN_DP_KEY *Key)
{
    if (Key->OutPortType != 0)
        return;
    uint8_t type = 0;
    int32_t id = 0;
    int ret = -EINVAL;
    if (QN_DpKeyIsIpv4(Key))
        ret = QN_GetOutputInfo(Key->FlowKey.VpnId, Key->FlowKey.Ip.V4.SrcAddr, Key->FlowKey.Ip.V4.DstAddr,
                               Key->InPortType, Key->InPortId, &type, &id);
    else if (QN_DpKeyIsIpv6(Key))
        ret = QN_GetOutputInfoIp6(Key->FlowKey.VpnId, Key->FlowKey.Ip.V6.SrcAddr, Key->FlowKey.Ip.V6.DstAddr,
                                  Key->InPortType, Key->InPortId, &type, &id);
    if (ret != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "Error happened in looking up System Routing Table.\n");
        type = 0;
        id = 0;
    }
    Key->OutPortType = type;
    Key->OutPortId = static_cast<uint32_t>(id);
}

void SetAct(QN_FLOW_ACTIONS *A, uint8_t Type, uint32_t Id)
{
    A->OutputIdType = Type;
    A->OutputId = Id;
}

void CountPacket(QN_DUAL_FLOW *D, QN_FLOW *F, QN_RULE_ENTRY *E, uint8_t MatchType, uint32_t Len, bool IcmpErr)
{
    {
        QN_SpinGuard g(&D->Lock);
        QN_FLOW_STATS &s = F->Stats;
        uint64_t *side = MatchType == 0 ? &s.LanMatchPackets : &s.WanMatchPackets;
        if (IcmpErr) {
            s.IcmpErrPackets++;
            s.IcmpErrBytes += Len;
            side[2]++;
            side[3] += Len;
        } else {
            s.Packets++;
            s.Bytes += Len;
            side[0]++;
            side[1] += Len;
        }
    }
    if (!IcmpErr)
        D->LastUsedTime.store(QN_FlowNow(), std::memory_order_relaxed);
    uint32_t dir = QN_FlagTest(&F->Flags1, QN_FLOW_F1_DIR) ? 1 : 0;
    E->Packets[dir].fetch_add(1, std::memory_order_relaxed);
    E->Bytes[dir].fetch_add(Len, std::memory_order_relaxed);
}

} // namespace

int QN_RuleInit(void)
{
    ResetEntries();
    _QN_RuleRevalidateVersionSet(0);
    return QN_ModuleStandinStart("QN_RuleInit");
}

void QN_RuleExit(void)
{
    QN_ModuleStandinStop("QN_RuleInit");
}

// The rule tables of IMC module 4 in their least form (rule_imc_standin.cpp): the agent's own
// rules, such as the configuration tool's, are taken and kept.
int QN_RuleImcConfInit(void)
{
    int rc = QN_ModuleStandinStart("QN_RuleImcConfInit");
    if (rc != 0)
        return rc;
    rc = QN_RuleStandinImcRegister();
    if (rc != 0)
        QN_ModuleStandinStop("QN_RuleImcConfInit");
    return rc;
}

void QN_RuleImcConfExit(void)
{
    QN_RuleStandinImcUnregister();
    QN_ModuleStandinStop("QN_RuleImcConfInit");
}

QN_MODULE_STANDIN(QN_RuleIfStateNotifyInit, QN_RuleIfStateNotifyExit)

QN_RULE_ENTRY *QN_GetRuleEntry(uint8_t Table, uint16_t Index)
{
    return Table == 0 && Index < 2 ? &s_Builtin[Index] : nullptr;
}

int QN_RuleTableLookup(QN_DP_KEY *Key, uint8_t MatchType, uint8_t MatchMode, QN_OPAQUE_PACKET *Packet,
                       uint32_t PacketLen, QN_FLOW **Flow)
{
    (void)MatchMode;
    *Flow = nullptr;
    if (!QN_DpKeyIsIpv4(Key) && !QN_DpKeyIsIpv6(Key))
        return 0;
    bool fromWan = Key->InPortType == QN_NETIO_TYPE_WAN;
    uint16_t idx = fromWan ? kWanRule : kDesktopRule;
    QN_RULE_ENTRY *e = &s_Builtin[idx];
    RouteOutput(Key);
    // What comes in from a WAN is for the desktop unless a LAN holds its destination.
    if (fromWan && Key->OutPortType != QN_CONF_DP_IF_TYPE_LAN) {
        Key->OutPortType = QN_CONF_DP_IF_TYPE_LOCAL;
        Key->OutPortId = 0;
    }
    QN_DUAL_FLOW *d = QN_DualFlowAlloc();
    if (d == nullptr) {
        QN_StatsInc(QN_STATS_IDX_DpDualFlowAllocFail);
        return -ENOMEM;
    }
    QN_DualFlowInitFromKey(Key, d);
    QN_FLOW *f = &d->Flow[0], *r = &d->Flow[1];
    for (QN_FLOW *x : {f, r}) {
        x->CustomerId = e->CustomerId;
        x->PolicyId = e->PolicyId;
        x->RuleTblType = 0;
        x->RuleIdx = idx;
        x->PolicyVer = e->Version;
    }
    uint8_t out = Key->OutPortType == 0 ? static_cast<uint8_t>(QN_CONF_DP_IF_TYPE_DROP) : Key->OutPortType;
    if (!fromWan) {
        // Out through the chosen output; the reply comes back on the WAN side and is handed to
        // the LAN side, which delivers it to the connection's origin.
        SetAct(&f->Acts[0], out, Key->OutPortId);
        SetAct(&f->Acts[1], QN_CONF_DP_IF_TYPE_DROP, 0);
        SetAct(&r->Acts[0], Key->InPortType, Key->InPortId);
        SetAct(&r->Acts[1], out == QN_CONF_DP_IF_TYPE_WAN ? QN_DP_IF_TYPE_LAN_BY_ENGINE : QN_CONF_DP_IF_TYPE_DROP, 0);
    } else {
        SetAct(&f->Acts[1], QN_DP_IF_TYPE_LAN_BY_ENGINE, 0);
        SetAct(&f->Acts[0], out, Key->OutPortId);
        SetAct(&r->Acts[0], QN_CONF_DP_IF_TYPE_WAN, Key->InPortId);
        SetAct(&r->Acts[1], QN_CONF_DP_IF_TYPE_DROP, 0);
    }
    if (Key->FlowKey.Proto == 6) {
        QN_FlagAssign(&f->Flags2, QN_FLOW_F2_SYN, (Key->L4Info & QN_DP_KEY_L4_SYN) != 0);
        QN_FlagAssign(&f->Flags2, QN_FLOW_F2_FIN, (Key->L4Info & QN_DP_KEY_L4_FIN) != 0);
        QN_FlagAssign(&f->Flags2, QN_FLOW_F2_RST, (Key->L4Info & QN_DP_KEY_L4_RST) != 0);
        if (Key->L4Info & QN_DP_KEY_L4_SYN)
            d->SynTime = QN_FlowNow();
    }
    struct timespec ts;
    d->CreateTime = clock_gettime(CLOCK_REALTIME, &ts) == 0 ? static_cast<uint64_t>(ts.tv_sec) : 0;
    d->TimeOut.store(QN_GetFlowDefaultTimeOutFromKey(Key));
    d->LastUsedTime.store(0);
    QN_FLOW *got = nullptr;
    int ret = QN_DualFlowInsert(Key, d, Packet, &got, 0, 1);
    bool icmpErr = QN_DpKeyIsIcmpErr(Key);
    if (ret == 0) {
        e->ActiveFlows.fetch_add(2, std::memory_order_relaxed);
        CountPacket(d, f, e, MatchType, PacketLen, icmpErr);
        *Flow = f; // the creator's reference goes to the caller
        return 2;
    }
    QN_DualFlowUnref(d);
    if (ret == 1) {
        CountPacket(QN_Flow2DualFlow(got), got, e, MatchType, PacketLen, icmpErr);
        *Flow = got;
        return 1;
    }
    QN_StatsInc(QN_STATS_IDX_DpMatchFlowInsertErr);
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Dual Flow Insert Error: %d\n", ret);
    return ret;
}

int QN_RuleTableRevalidateFlowForPolicy(QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet, uint32_t PacketLen,
                                        QN_FLOW **Flow)
{
    (void)Key;
    (void)MatchType;
    (void)Packet;
    (void)PacketLen;
    (void)Flow;
    return 0;
}

int QN_RuleTableRevalidateFlowForAllRules(QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet,
                                          uint32_t PacketLen, QN_FLOW **Flow)
{
    return QN_RuleTableRevalidateFlowForPolicy(Key, MatchType, Packet, PacketLen, Flow);
}

void QN_RuleTableRevalidateRevFlowForPolicy(QN_DP_KEY *Key, QN_FLOW *RevFlow, QN_RULE_ENTRY *Entry)
{
    (void)Key;
    (void)RevFlow;
    (void)Entry;
}

void QN_RuleTableCorrectFlow(QN_DP_KEY *Key, uint8_t MatchType, QN_FLOW *Flow)
{
    (void)Key;
    (void)MatchType;
    (void)Flow;
}

uint32_t QN_GetNameserverIpsetId(void)
{
    return 0;
}

int QN_GetRateLimitInfoFromRuleEntry(uint8_t Table, uint16_t Index, uint8_t Side, QN_RL_STATUS *Status)
{
    QN_RULE_ENTRY *e = QN_GetRuleEntry(Table, Index);
    if (e == nullptr || Side > 1 || Status == nullptr)
        return -EINVAL;
    Status->Entry[0].CustomerId = e->CustomerId;
    Status->Entry[0].RateLimitId = e->RateLimitId[Side];
    return 0;
}

bool QN_RuleHasRateLimit(uint8_t Table, uint16_t Index)
{
    QN_RULE_ENTRY *e = QN_GetRuleEntry(Table, Index);
    return e != nullptr && (e->RateLimitId[0] != 0 || e->RateLimitId[1] != 0);
}

// SNAT and default DNS settings: stored for the rule engine to read.
namespace {

std::atomic<uint32_t> s_SnatPortRange{0};
std::atomic<uint8_t> s_SnatMaxAttemptTimes{0};
std::atomic<uint32_t> s_DefaultDns[4];
std::mutex s_DefaultDns6Lock;
uint8_t s_DefaultDns6[4][16];

void SetDns6(uint32_t Which, const uint8_t *Ip6)
{
    std::lock_guard<std::mutex> g(s_DefaultDns6Lock);
    memcpy(s_DefaultDns6[Which], Ip6, 16);
}

} // namespace

void QN_SetSnatPortRange(uint16_t Min, uint16_t Max)
{
    s_SnatPortRange.store((static_cast<uint32_t>(Max) << 16) | Min, std::memory_order_relaxed);
}

void QN_GetSnatPortRange(uint16_t *Min, uint16_t *Max)
{
    uint32_t v = s_SnatPortRange.load(std::memory_order_relaxed);
    *Min = static_cast<uint16_t>(v & 0xffff);
    *Max = static_cast<uint16_t>(v >> 16);
}

void QN_SetSnatMaxAttemptTimes(uint8_t Times)
{
    s_SnatMaxAttemptTimes.store(Times, std::memory_order_relaxed);
}

uint8_t QN_GetSnatMaxAttemptTimes(void)
{
    return s_SnatMaxAttemptTimes.load(std::memory_order_relaxed);
}

void QN_SetQNConnDefaultDns1Ip(uint32_t Ip)
{
    s_DefaultDns[0].store(Ip, std::memory_order_relaxed);
}

void QN_SetQNConnDefaultDns2Ip(uint32_t Ip)
{
    s_DefaultDns[1].store(Ip, std::memory_order_relaxed);
}

void QN_SetWanDefaultDns1Ip(uint32_t Ip)
{
    s_DefaultDns[2].store(Ip, std::memory_order_relaxed);
}

void QN_SetWanDefaultDns2Ip(uint32_t Ip)
{
    s_DefaultDns[3].store(Ip, std::memory_order_relaxed);
}

void QN_SetQNConnDefaultDns1Ip6(const uint8_t *Ip6)
{
    SetDns6(0, Ip6);
}

void QN_SetQNConnDefaultDns2Ip6(const uint8_t *Ip6)
{
    SetDns6(1, Ip6);
}

void QN_SetWanDefaultDns1Ip6(const uint8_t *Ip6)
{
    SetDns6(2, Ip6);
}

void QN_SetWanDefaultDns2Ip6(const uint8_t *Ip6)
{
    SetDns6(3, Ip6);
}

uint32_t QN_GetDefaultDnsIp(uint32_t Which)
{
    return Which < 4 ? s_DefaultDns[Which].load(std::memory_order_relaxed) : 0;
}

void QN_GetDefaultDnsIp6(uint32_t Which, uint8_t *Ip6)
{
    std::lock_guard<std::mutex> g(s_DefaultDns6Lock);
    memcpy(Ip6, s_DefaultDns6[Which < 4 ? Which : 0], 16);
}

// The built-in policies have no outputs to check.
void QN_RuleTableCheckOutput(void) {}

int QN_RuleLpmPolicyIpsetCreate(uint32_t VpnId, uint32_t *SetId)
{
    char name[QN_IPSET_NAME_LEN];
    int n = snprintf(name, sizeof(name), "vpn%u_LPMPolicy", VpnId);
    int32_t id = -1;
    int ret = QN_IPSetCreateWithIdOut(name, static_cast<size_t>(n), QN_IPSET_TYPE_HASH_NET_EXT, 65536, &id);
    if (ret != 0)
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "LPM policy ipset for vpn %u initialization error!\n",
                  VpnId);
    else
        *SetId = static_cast<uint32_t>(id);
    return ret;
}

int QN_RuleLpmPolicyIpsetDestroy(uint32_t SetId)
{
    return QN_IPSetDestroyById(static_cast<int32_t>(SetId), 0);
}
