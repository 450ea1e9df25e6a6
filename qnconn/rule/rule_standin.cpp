// The rule engine's classification of packets without a flow and its interface-state
// notification in their least form: two of the built-in policies classify
// every packet without a flow. Packets from the local host or a LAN take policy 0x80000014 and leave where packet I/O's
// route lookup sends them; their replies, matched on the WAN side, go back through the engine to the LAN side, which
// delivers them to where the connection came from. Packets from a WAN take policy 0x8000000a the other way round.
// Replaced by the module itself.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <initializer_list>

#include "qnconn/base/dp_settings.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/base/module_standin.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/qos/qn_ratelimit.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/qn_log.h"

namespace {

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

QN_MODULE_STANDIN(QN_RuleIfStateNotifyInit, QN_RuleIfStateNotifyExit)

int QN_RuleTableLookup(QN_DP_KEY *Key, uint8_t MatchType, uint8_t MatchMode, QN_OPAQUE_PACKET *Packet,
                       uint32_t PacketLen, QN_FLOW **Flow)
{
    (void)MatchMode;
    *Flow = nullptr;
    if (!QN_DpKeyIsIpv4(Key) && !QN_DpKeyIsIpv6(Key))
        return 0;
    bool fromWan = Key->InPortType == QN_NETIO_TYPE_WAN;
    // The built-in policy of the packet's side: from the desktop or a LAN the local-out default
    // (zone 9), from a WAN the local-in default (zone 0).
    QN_RULE_NODE *node = nullptr;
    {
        QN_RcuReadGuard g;
        QN_RULE_TBL *t = _QN_GetRuleTbl(QN_CONF_RULE_TBL_TYPE_POLICY);
        if (t == nullptr || _QN_RuleNodeFind(t, fromWan ? 0 : 9, fromWan ? QN_RULE_VPN_ANY : 0, 0,
                                             fromWan ? 0x8000000aU : 0x80000014U, QN_RULE_PREID_FIRST, &node) <= 0)
            return 0;
    }
    const uint16_t idx = node->Index;
    QN_RULE_ENTRY *e = QN_GetRuleEntry(QN_CONF_RULE_TBL_TYPE_POLICY, idx);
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
