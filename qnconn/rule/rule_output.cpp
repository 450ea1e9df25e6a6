// The choice of a flow's output out of its rule's output list: failover (and available, which
// chooses the same way), and load sharing by round robin or by remaining bandwidth, keeping a
// revalidated flow on its previous output. Runs on the packet path inside the caller's RCU
// read section: no allocation, no lock; the only log lines are bandwidth figures that cannot
// be used.
#include "qnconn/flow/qn_flow_act.h"
#include "qnconn/rule/qn_rule_actions.h"

#include "qnconn/conn/qn_conn_dp.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "qnconn/base/dp_stats.h"
#include "tessel/common/qn_log.h"

#define QN_LOG_PREFIX_RULE_ACTIONS "<%s:%s:rule_actions>%s[%s:%d] "
#define QN_RULE_ACTIONS_LOG(Level, Format, ...)                                                                        \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_RULE_ACTIONS, Format, ##__VA_ARGS__)

namespace {

std::atomic<const QN_RULE_OUTPUT_OPS *> s_OutputOps{nullptr};

const QN_RULE_OUTPUT_OPS *Ops(void)
{
    const QN_RULE_OUTPUT_OPS *ops = s_OutputOps.load(std::memory_order_acquire);
    if (ops == nullptr) {
        fprintf(stderr, "rule output checks used before they were set\n");
        abort();
    }
    return ops;
}

using namespace qnflowact;

bool IsWildcard(const QN_RULE_ACTION_OUTPUT &O)
{
    return O.Id == QN_RULE_OUTPUT_WILDCARD_ID && !IsConn(O.Type);
}

uint8_t OutputNum(const QN_RULE_ACTIONS *A)
{
    return A->OutputNum <= QN_CONF_RULE_LIST_MAX ? A->OutputNum : QN_CONF_RULE_LIST_MAX;
}

// The usability test: the output's VPN (its own when Vpn is not one of its VPNs) and its
// status there; *Used gets the VPN the test ended with.
bool Usable(const QN_RULE_ACTION_OUTPUT &O, uint32_t Vpn, uint32_t *Used)
{
    const QN_RULE_OUTPUT_OPS *ops = Ops();
    if (!ops->CheckDpIfVpnId(Vpn, O.Type, O.Id)) {
        const int32_t own = ops->GetDpIfVpnId(O.Type, O.Id);
        if (own == -1)
            return false;
        Vpn = static_cast<uint32_t>(own);
    }
    if (ops->GetDpIfStatus(Vpn, O.Type, O.Id) != 0)
        return false;
    *Used = Vpn;
    return true;
}

void Take(QN_RULE_ACTION_OUTPUT &O, uint32_t Vpn, uint32_t *OutVpn, QN_RULE_OUTPUT *Chosen)
{
    *OutVpn = Vpn;
    Chosen->Type = O.Type;
    Chosen->Id = O.Id;
    Chosen->Flags =
        static_cast<uint8_t>((Chosen->Flags & ~QN_RULE_OUTPUT_F_PRIORITY) | (O.Flags & QN_RULE_OUTPUT_F_PRIORITY));
    O.HitCnt.fetch_add(1, std::memory_order_relaxed);
}

int NoOutput(uint32_t Vpn, uint32_t *OutVpn, QN_RULE_OUTPUT *Chosen)
{
    *OutVpn = Vpn;
    Chosen->Id = 0;
    Chosen->Type = 0;
    Chosen->Flags &= static_cast<uint8_t>(~QN_RULE_OUTPUT_F_PRIORITY);
    return -ENOENT;
}

} // namespace

void QN_RuleOutputOpsSet(const QN_RULE_OUTPUT_OPS *OpsIn)
{
    s_OutputOps.store(OpsIn, std::memory_order_release);
}

// The device's own DNS queries follow the system route when the rule lists that output.
int _QN_RuleActionsCheckAndUseDefaultRoute(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn,
                                           QN_RULE_OUTPUT *Chosen)
{
    const QN_RULE_OUTPUT_OPS *ops = Ops();
    const uint32_t vpn = Key->FlowKey.VpnId;
    uint8_t type = 0;
    int32_t id = 0;
    int rc;
    if (QN_DpKeyIsIpv4(Key))
        rc = ops->GetOutputInfo(vpn, Key->FlowKey.Ip.V4.SrcAddr, Key->FlowKey.Ip.V4.DstAddr, Key->InPortType,
                                Key->InPortId, &type, &id);
    else if (QN_DpKeyIsIpv6(Key))
        rc = ops->GetOutputInfoIp6(vpn, Key->FlowKey.Ip.V6.SrcAddr, Key->FlowKey.Ip.V6.DstAddr, Key->InPortType,
                                   Key->InPortId, &type, &id);
    else
        return -EINVAL;
    if (rc < 0)
        return rc;
    for (uint8_t i = 0; i < OutputNum(Actions); i++) {
        QN_RULE_ACTION_OUTPUT &o = Actions->Output[i];
        if (o.Type != type || o.Id != static_cast<uint32_t>(id))
            continue;
        if (!ops->CheckDpIfVpnId(vpn, o.Type, o.Id) || ops->GetDpIfStatus(vpn, o.Type, o.Id) != 0)
            return -EINVAL;
        Take(o, vpn, OutVpn, Chosen);
        return 0;
    }
    return -EINVAL;
}

int _QN_RuleActionsGetOutputForFailover(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn,
                                        QN_RULE_OUTPUT *Chosen)
{
    const uint32_t vpn =
        (Actions->Flags & QN_CONF_RULE_ACTION_SET_VPN) ? Actions->SetVpnId : static_cast<uint32_t>(Key->FlowKey.VpnId);
    Chosen->Flags = static_cast<uint8_t>(
        (Chosen->Flags & ~QN_RULE_OUTPUT_F_REV_OUT_FORCE) |
        ((Actions->Flags2 & QN_RULE_ACTIONS_F2_REV_OUT_FORCE) ? QN_RULE_OUTPUT_F_REV_OUT_FORCE : 0));
    if (Key->InPortType == QN_CONF_DP_IF_TYPE_LOCAL && (Key->MatchFlags & QN_DP_KEY_MF_DNS) &&
        _QN_RuleActionsCheckAndUseDefaultRoute(Key, Actions, OutVpn, Chosen) == 0)
        return 0;
    for (uint8_t i = 0; i < OutputNum(Actions); i++) {
        QN_RULE_ACTION_OUTPUT &o = Actions->Output[i];
        uint32_t used = vpn;
        if (IsWildcard(o) || Usable(o, vpn, &used)) {
            Take(o, used, OutVpn, Chosen);
            return 0;
        }
    }
    return NoOutput(vpn, OutVpn, Chosen);
}

int _QN_RuleActionsGetOutputForAvailable(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn,
                                         QN_RULE_OUTPUT *Chosen)
{
    return _QN_RuleActionsGetOutputForFailover(Key, Actions, OutVpn, Chosen);
}

int _QN_RuleActionsGetOutputForRevalidateLoadSharing(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn,
                                                     QN_RULE_OUTPUT *Chosen)
{
    (void)OutVpn;
    const QN_RULE_OUTPUT_OPS *ops = Ops();
    const uint8_t type = Key->PrevOutPortType;
    const uint32_t id = Key->PrevOutPortId;
    if (ops->GetDpIfIsMinUsage(type, id) || ops->GetDpIfIsBackup(type, id))
        return NoOutput(*OutVpn, OutVpn, Chosen);
    for (uint8_t i = 0; i < OutputNum(Actions); i++) {
        const QN_RULE_ACTION_OUTPUT &o = Actions->Output[i];
        if (o.Type != type || (!IsWildcard(o) && o.Id != id))
            continue;
        Chosen->Type = type;
        Chosen->Id = id;
        Chosen->Flags =
            static_cast<uint8_t>((Chosen->Flags & ~QN_RULE_OUTPUT_F_PRIORITY) | (o.Flags & QN_RULE_OUTPUT_F_PRIORITY));
        return 0;
    }
    return NoOutput(*OutVpn, OutVpn, Chosen);
}

int _QN_RuleActionsGetOutputForLoadSharingByRoundRobin(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn,
                                                       QN_RULE_OUTPUT *Chosen)
{
    const uint32_t vpn = Key->FlowKey.VpnId;
    const uint8_t n = OutputNum(Actions);
    // An empty list has nothing to turn over (and no modulus).
    if (n == 0)
        return NoOutput(vpn, OutVpn, Chosen);
    const uint8_t start = Actions->RrPos.load(std::memory_order_relaxed);
    for (uint8_t i = 0; i < n; i++) {
        const uint8_t idx = static_cast<uint8_t>((start + i) % n);
        QN_RULE_ACTION_OUTPUT &o = Actions->Output[idx];
        uint32_t used = vpn;
        if (IsWildcard(o) || Usable(o, vpn, &used)) {
            Take(o, used, OutVpn, Chosen);
            Actions->RrPos.store(static_cast<uint8_t>((idx + 1) % n), std::memory_order_relaxed);
            return 0;
        }
    }
    Actions->RrPos.store(0, std::memory_order_relaxed);
    return NoOutput(vpn, OutVpn, Chosen);
}

namespace {

int32_t Ratio(int32_t Remaining, int32_t Limit)
{
    return Limit < 1000 ? Remaining * 1000 / Limit : Remaining / (Limit / 1000);
}

// The remaining bandwidth and ratio of the direction with the smaller ratio; false (logged)
// when the figures cannot be used.
bool Measure(const QN_RULE_ACTION_OUTPUT &O, int32_t *Left, int32_t *Ratio_)
{
    const QN_RULE_OUTPUT_OPS *ops = Ops();
    const uint8_t prio = O.Flags & QN_RULE_OUTPUT_F_PRIORITY;
    uint64_t inLimit = 0, inLeft = 0, outLimit = 0, outLeft = 0;
    if (ops->GetDpIfPriorityBandWidth(O.Type, O.Id, prio, 0, &inLimit, &inLeft) != 0) {
        QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_ERROR, "Get inbound bandwidth of the datapath interface %u:%u error.", O.Type,
                            O.Id);
        return false;
    }
    const int32_t il = static_cast<int32_t>(inLimit), ir = static_cast<int32_t>(inLeft);
    if (il < 1) {
        QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_ERROR, "The inbound bandwidth limit of the datapath interface %u:%u is %d.",
                            O.Type, O.Id, il);
        return false;
    }
    if (ops->GetDpIfPriorityBandWidth(O.Type, O.Id, prio, 1, &outLimit, &outLeft) != 0) {
        QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_ERROR, "Get outbound bandwidth of the datapath interface %u:%u error.", O.Type,
                            O.Id);
        return false;
    }
    const int32_t ol = static_cast<int32_t>(outLimit), orr = static_cast<int32_t>(outLeft);
    if (ol < 1) {
        QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_ERROR, "The outbound bandwidth limit of the datapath interface %u:%u is %d.",
                            O.Type, O.Id, ol);
        return false;
    }
    if (ir > il) {
        QN_RULE_ACTIONS_LOG(QN_LOG_LEVEL_ERROR,
                            "The inbound bandwidth left of the datapath interface %u:%u is more than its limit: %d/%d.",
                            O.Type, O.Id, ir, il);
        return false;
    }
    if (orr > ol) {
        QN_RULE_ACTIONS_LOG(
            QN_LOG_LEVEL_ERROR,
            "The outbound bandwidth left of the datapath interface %u:%u is more than its limit: %d/%d.", O.Type, O.Id,
            orr, ol);
        return false;
    }
    const int32_t inRatio = Ratio(ir, il), outRatio = Ratio(orr, ol);
    if (outRatio < inRatio) {
        *Left = orr;
        *Ratio_ = outRatio;
    } else {
        *Left = ir;
        *Ratio_ = inRatio;
    }
    return true;
}

bool Better(int32_t L, int32_t R, uint16_t Hits, int32_t BestL, int32_t BestR, uint16_t BestHits, int32_t T)
{
    const bool above = L >= T, bestAbove = BestL >= T;
    if (above != bestAbove)
        return above;
    if (above ? R != BestR : L != BestL)
        return above ? R > BestR : L > BestL;
    return static_cast<int16_t>(static_cast<uint16_t>(Hits - BestHits)) < 0;
}

} // namespace

int _QN_RuleActionsGetOutputForLoadSharingByRemainBandwidth(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions,
                                                            uint32_t *OutVpn, QN_RULE_OUTPUT *Chosen)
{
    const QN_RULE_OUTPUT_OPS *ops = Ops();
    const uint32_t vpn = Key->FlowKey.VpnId;
    int fallback = -1, best = -1;
    uint32_t fallbackVpn = vpn, bestVpn = vpn;
    int32_t bestL = 0, bestR = 0;
    for (uint8_t i = 0; i < OutputNum(Actions); i++) {
        const QN_RULE_ACTION_OUTPUT &o = Actions->Output[i];
        const int32_t t = static_cast<int32_t>(ops->GetLoadShareThreshold());
        if (IsWildcard(o)) {
            if (fallback < 0 && best < 0) {
                fallback = i;
                fallbackVpn = vpn;
            }
            continue;
        }
        uint32_t used = vpn;
        if (!Usable(o, vpn, &used))
            continue;
        if (ops->GetDpIfIsBackup(o.Type, o.Id) || ops->GetDpIfIsMinUsage(o.Type, o.Id)) {
            if (fallback < 0 && best < 0) {
                fallback = i;
                fallbackVpn = used;
            }
            continue;
        }
        int32_t l = 0, r = 0;
        if (!Measure(o, &l, &r))
            continue;
        const uint16_t hits = o.HitCnt.load(std::memory_order_relaxed);
        if (best < 0 ||
            Better(l, r, hits, bestL, bestR, Actions->Output[best].HitCnt.load(std::memory_order_relaxed), t)) {
            best = i;
            bestVpn = used;
            bestL = l;
            bestR = r;
        }
    }
    if (best >= 0) {
        Take(Actions->Output[best], bestVpn, OutVpn, Chosen);
        return 0;
    }
    if (fallback >= 0) {
        Take(Actions->Output[fallback], fallbackVpn, OutVpn, Chosen);
        return 0;
    }
    return NoOutput(vpn, OutVpn, Chosen);
}

int _QN_RuleActionsGetOutputForLoadSharing(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn,
                                           QN_RULE_OUTPUT *Chosen)
{
    if ((Key->RuleFlags & QN_DP_KEY_RF_REVALIDATE) &&
        _QN_RuleActionsGetOutputForRevalidateLoadSharing(Key, Actions, OutVpn, Chosen) == 0)
        return 0;
    if ((Actions->Strategy >> QN_RULE_ACTIONS_LS_ALGO_SHIFT) == QN_RULE_ACTIONS_LS_ALGO_ROUND_ROBIN)
        return _QN_RuleActionsGetOutputForLoadSharingByRoundRobin(Key, Actions, OutVpn, Chosen);
    return _QN_RuleActionsGetOutputForLoadSharingByRemainBandwidth(Key, Actions, OutVpn, Chosen);
}

int QN_RuleActionsGetOutput(const QN_DP_KEY *Key, QN_RULE_ACTIONS *Actions, uint32_t *OutVpn, QN_RULE_OUTPUT *Chosen)
{
    int rc;
    if (Actions == nullptr)
        rc = -EINVAL;
    else if ((Actions->Strategy & QN_RULE_ACTIONS_STRATEGY_MASK) == QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_FAILOVER)
        rc = _QN_RuleActionsGetOutputForFailover(Key, Actions, OutVpn, Chosen);
    else if ((Actions->Strategy & QN_RULE_ACTIONS_STRATEGY_MASK) == QN_CONF_RULE_ACTION_OUTPUT_STRATEGY_LOAD_SHARING)
        rc = _QN_RuleActionsGetOutputForLoadSharing(Key, Actions, OutVpn, Chosen);
    else
        rc = _QN_RuleActionsGetOutputForAvailable(Key, Actions, OutVpn, Chosen);
    if (rc < 0)
        QN_StatsInc(QN_STATS_IDX_DpMatchNullOutput);
    return rc;
}

int QN_RuleActionsTestOutput(const QN_RULE_ACTIONS *Actions, uint8_t Type, uint32_t Id)
{
    if (Actions == nullptr)
        return 0;
    for (uint8_t i = 0; i < OutputNum(Actions); i++) {
        const QN_RULE_ACTION_OUTPUT &o = Actions->Output[i];
        if (o.Type != Type)
            continue;
        if (Type == QN_CONF_DP_IF_TYPE_NORMAL || Type == QN_CONF_DP_IF_TYPE_LOCAL || Type == QN_CONF_DP_IF_TYPE_DROP ||
            o.Id == Id)
            return 1;
    }
    return 0;
}

int QN_RuleActionsHasAvailableOutput(uint32_t VpnId, const QN_RULE_ACTIONS *Actions)
{
    if (Actions == nullptr)
        return 0;
    const uint32_t vpn = (Actions->Flags & QN_CONF_RULE_ACTION_SET_VPN) ? Actions->SetVpnId : VpnId;
    for (uint8_t i = 0; i < OutputNum(Actions); i++) {
        uint32_t used = vpn;
        if (IsWildcard(Actions->Output[i]) || Usable(Actions->Output[i], vpn, &used))
            return 1;
    }
    return 0;
}

int QN_RuleActionsGetOutVpnIdFromOutput(const QN_DP_KEY *Key, const QN_RULE_ACTIONS *Actions,
                                        const QN_RULE_OUTPUT *Chosen, uint32_t *OutVpn)
{
    if (Actions == nullptr || Chosen == nullptr)
        return -EINVAL;
    const QN_RULE_OUTPUT_OPS *ops = Ops();
    uint32_t vpn =
        (Actions->Flags & QN_CONF_RULE_ACTION_SET_VPN) ? Actions->SetVpnId : static_cast<uint32_t>(Key->FlowKey.VpnId);
    if (!ops->CheckDpIfVpnId(vpn, Chosen->Type, Chosen->Id)) {
        const int32_t own = ops->GetDpIfVpnId(Chosen->Type, Chosen->Id);
        if (own != -1)
            vpn = static_cast<uint32_t>(own);
    }
    *OutVpn = vpn;
    return 0;
}

int QN_RuleActionsGetOutputWithOutVpn_RCU(const QN_RULE_ACTIONS *Actions, uint32_t *OutVpn, uint8_t *Type, uint32_t *Id)
{
    if (Actions == nullptr)
        return -EINVAL;
    const QN_RULE_OUTPUT_OPS *ops = Ops();
    for (uint8_t i = 0; i < OutputNum(Actions); i++) {
        const QN_RULE_ACTION_OUTPUT &o = Actions->Output[i];
        const uint32_t own = static_cast<uint32_t>(ops->GetDpIfVpnId(o.Type, o.Id));
        if (ops->GetDpIfStatus(own, o.Type, o.Id) != 0)
            continue;
        *OutVpn = own;
        *Type = o.Type;
        *Id = o.Id;
        return 0;
    }
    return -ENOENT;
}

int QN_RuleActionsGetRawConnOutput(uint32_t VpnId, const QN_RULE_ACTIONS *Actions, QN_RULE_OUTPUT *Chosen)
{
    memset(Chosen, 0, sizeof(*Chosen));
    if (Actions == nullptr)
        return -EINVAL;
    const QN_RULE_OUTPUT_OPS *ops = Ops();
    for (uint8_t i = 0; i < OutputNum(Actions); i++) {
        const QN_RULE_ACTION_OUTPUT &o = Actions->Output[i];
        if (o.Type != QN_CONF_DP_IF_TYPE_QNCONN_C2C || ops->GetDpIfStatus(VpnId, o.Type, o.Id) != 0 ||
            !QN_ConnIsRawConn(o.Id))
            continue;
        Chosen->Id = o.Id;
        Chosen->Type = o.Type;
        Chosen->Flags = o.Flags & QN_RULE_OUTPUT_F_PRIORITY;
        return 0;
    }
    return -ENOENT;
}
