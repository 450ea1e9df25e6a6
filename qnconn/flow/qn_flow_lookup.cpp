// The flow-table step of the pipeline: find a packet's flow, check that its rule still holds,
// revalidate or correct it, learn asymmetric return routes, account the packet. Also the
// engine's and rate limiter's hooks that name a flow by (flow id, RSS hash).
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <initializer_list>

#include "qnconn/base/dp_settings.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_act.h"
#include "qnconn/flow/qn_flow_audit.h"
#include "qnconn/flow/qn_flow_internal.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rculist.h"

namespace {

struct OutIfDownRecord {
    QN_SPINLOCK_T Lock;
    uint8_t Type;
    uint32_t Id;
    uint64_t Time;
};
OutIfDownRecord s_OutIfDown = {0, 0, 0, 0};
bool s_OutIfDownInit = false;

constexpr uint64_t kOutIfDownIntervalMs = 5000;

using namespace qnflowact;

bool IsToLan(uint8_t T)
{
    return T == QN_DP_IF_TYPE_LAN_BY_ENGINE || T == QN_DP_IF_TYPE_LAN_BY_CONN;
}

// A packet on the LAN side that the WAN-side decision handed over, and that was accounted
// there: through the engine it comes back with the WAN as its input, through a raw connection
// from that connection. Other packets of such a flow (a reply from the host) are counted here.
bool PassedWanSide(const QN_FLOW *R, const QN_DP_KEY *K)
{
    const QN_FLOW_ACTIONS &w = R->Acts[1];
    if (w.OutputIdType == QN_DP_IF_TYPE_LAN_BY_ENGINE)
        return K->InPortType == QN_NETIO_TYPE_WAN;
    if (w.OutputIdType == QN_DP_IF_TYPE_LAN_BY_CONN)
        return IsConn(K->InPortType) && K->InPortId == w.OutputId;
    return false;
}

bool HasAcce(const QN_FLOW_ACTIONS &A)
{
    return QN_FlagTest(&A.Flags2, QN_FLOW_ACT_F2_ACCE);
}

// The action of side M, with the WAN side's hand-over to the LAN side read as its LAN action.
const QN_FLOW_ACTIONS &SideAction(const QN_FLOW *F, uint8_t M)
{
    if (M == 1 && IsToLan(F->Acts[1].OutputIdType))
        return F->Acts[0];
    return F->Acts[M & 1];
}

bool OutputIsUsageSpecial(const QN_FLOW_ACTIONS &A)
{
    return QN_FlowHooks()->GetDpIfIsMinUsage(A.OutputIdType, A.OutputId) ||
           QN_FlowHooks()->GetDpIfIsBackup(A.OutputIdType, A.OutputId);
}

bool IfDown(uint32_t VpnId, uint8_t Type, uint32_t Id)
{
    return QN_FlowHooks()->GetDpIfStatus(VpnId, Type, Id) != 0;
}

void OutIfDownPrintf(uint8_t Type, uint32_t Id)
{
    uint64_t now = QN_FlowNow();
    bool print;
    {
        QN_SpinGuard g(&s_OutIfDown.Lock);
        print = Type != s_OutIfDown.Type || Id != s_OutIfDown.Id || now > s_OutIfDown.Time + kOutIfDownIntervalMs;
        s_OutIfDown.Type = Type;
        s_OutIfDown.Id = Id;
        s_OutIfDown.Time = now;
    }
    if (!print)
        return;
    uint32_t netid = Id >> 24, vni = (Id >> 21) & 7, label = Id & 0x1fffff;
    switch (Type) {
    case 1:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The output interface is DOWN: (lan, %u).\n", Id);
        break;
    case 2:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The output interface is DOWN: (wan, %u).\n", Id);
        break;
    case 3:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "The output interface is DOWN: (qnconn, <c2c netid=%u vni=%u label=%u>).\n", netid, vni, label);
        break;
    case 4:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "The output interface is DOWN: (qnconn, <c2p netid=%u vni=%u label=%u>).\n", netid, vni, label);
        break;
    case 5:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The output interface is DOWN: (transconn, %u).\n", Id);
        break;
    case 14:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The output interface is DOWN: (physical, %u).\n", Id);
        break;
    default:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The output interface is DOWN: (unknown type %u, %u).\n",
                  Type, Id);
        break;
    }
}

bool IpAddrNeedAsymLearning(const QN_DP_KEY *K)
{
    if (QN_DpKeyIsIpv4(K))
        return ntohl(K->FlowKey.Ip.V4.SrcAddr) <= ntohl(K->FlowKey.Ip.V4.DstAddr);
    return memcmp(K->FlowKey.Ip.V6.SrcAddr, K->FlowKey.Ip.V6.DstAddr, 16) <= 0;
}

bool NeedRevalidate(uint8_t M, const QN_DP_KEY *K, const QN_FLOW *R, int32_t RuleVer, int32_t V, bool X, bool I,
                    bool *PolicyOnly)
{
    *PolicyOnly = false;
    if (QN_DpKeyIsIcmpErr(K) || QN_DpKeyIsDns(K) || QN_FlowIsRev(R) || QN_FlagTest(&R->Flags1, QN_FLOW_F1_EXPECT))
        return false;
    const QN_FLOW *O = QN_Flow2RevFlow(R);
    const QN_DUAL_FLOW *D = QN_Flow2DualFlow(R);
    uint64_t rt = D->RevalidateTime.load(std::memory_order_relaxed);
    if (rt != 0 && QN_FlowNow() < rt + static_cast<uint64_t>(QN_GetFlowRevalidateInterval()) * 1000)
        return false;
    if ((M == 1 && R->Acts[1].OutputIdType == QN_CONF_DP_IF_TYPE_DROP &&
         R->Acts[0].OutputIdType != QN_CONF_DP_IF_TYPE_DROP &&
         O->Acts[0].OutputIdType == QN_CONF_DP_IF_TYPE_QNCONN_C2C) ||
        (K->InPortType == QN_NETIO_TYPE_C2C && O->Acts[0].OutputIdType == QN_CONF_DP_IF_TYPE_WAN) || I)
        return true;
    if (R->RevalVer == V && (R->PolicyVer == RuleVer || QN_FlagTest(&R->Flags1, QN_FLOW_F1_DIR)))
        return false;
    if (K->FlowKey.Proto == 6) {
        const QN_FLOW_ACTIONS &a = SideAction(R, M);
        bool anyAcce = HasAcce(R->Acts[0]) || HasAcce(R->Acts[1]) || HasAcce(O->Acts[0]) || HasAcce(O->Acts[1]);
        bool exclusive = QN_FlowHooks()->GetDpIfIsExclusive(a.OutputIdType, a.OutputId);
        if (!OutputIsUsageSpecial(a) && (!exclusive || X) && anyAcce)
            return false;
    }
    *PolicyOnly = R->RevalVer == V;
    return true;
}

bool NeedRevalidateByRevFlow(uint8_t M, const QN_DP_KEY *K, const QN_FLOW *H, const QN_RULE_ENTRY *EH)
{
    if (M != 0 || QN_DpKeyIsIcmpErr(K) || !QN_FlowIsRev(H))
        return false;
    if (EH->Flags & (QN_RULE_ENTRY_F_INVALID | QN_RULE_ENTRY_F_UNAVAILABLE))
        return false;
    const uint8_t nat = QN_FLOW_ACT_F_SNAT | QN_FLOW_ACT_F_DNAT;
    const QN_FLOW_ACTIONS &a0 = H->Acts[0];
    if (a0.OutputIdType != QN_CONF_DP_IF_TYPE_QNCONN_C2C || HasAcce(a0) || (a0.Flags & nat) || (H->Acts[1].Flags & nat))
        return false;
    const QN_FLOW *P = QN_Flow2RevFlow(H);
    return IfDown(P->Key.VpnId, QN_CONF_DP_IF_TYPE_QNCONN_C2C, a0.OutputId);
}

bool NeedCorrect(uint8_t M, const QN_DP_KEY *K, const QN_FLOW *R, int32_t V, bool X)
{
    if (QN_DpKeyIsIcmpErr(K) || !QN_FlowIsRev(R) || QN_FlagTest(&R->Flags1, QN_FLOW_F1_EXPECT))
        return false;
    const QN_FLOW *O = QN_Flow2RevFlow(R);
    const QN_FLOW_ACTIONS &a = SideAction(R, M);
    const QN_FLOW_ACTIONS &b = (M == 1 && IsToLan(R->Acts[1].OutputIdType)) ? O->Acts[0] : O->Acts[M & 1];
    auto isInPort = [&](const QN_FLOW_ACTIONS &x) {
        return O->Key.VpnId == K->InVpnId && x.OutputIdType == K->InPortType && x.OutputId == K->InPortId;
    };
    if (isInPort(a) && !isInPort(b) && !(a.Flags & QN_FLOW_ACT_F_DNAT))
        return true;
    if (!QN_FlagTest(&R->Flags1, QN_FLOW_F1_ASYM_ROUTING))
        return false;
    if (IfDown(O->Key.VpnId, a.OutputIdType, a.OutputId))
        return true;
    if (R->RevalVer == V)
        return false;
    if (K->FlowKey.Proto != 6 || OutputIsUsageSpecial(a) ||
        (QN_FlowHooks()->GetDpIfIsExclusive(a.OutputIdType, a.OutputId) && !X))
        return true;
    return !HasAcce(R->Acts[M & 1]);
}

uint8_t EngineFromHash(const QN_FLOW *P)
{
    uint8_t n = QN_FlowHooks()->EngineNum();
    uint32_t e = QN_FlowHashIdx(P) & 0x7f;
    return static_cast<uint8_t>(n != 0 ? e % n : e);
}

void Learn(QN_FLOW *P, const QN_DP_KEY *K, uint8_t Type)
{
    QN_FLOW_ACTIONS &a = P->Acts[0];
    a.OutputId = K->InPortId;
    a.OutputIdType = Type;
    a.Flags |= QN_FLOW_ACT_F_LEARN_ASYM;
    QN_FlagAssign(&a.Flags2, QN_FLOW_ACT_F2_L2_CONN, QN_FlowHooks()->ConnIsL2Conn(a.OutputId));
}

void LanLearning(QN_FLOW *H, QN_FLOW *P, const QN_DP_KEY *K, const QN_OPAQUE_PACKET *Pkt)
{
    QN_FLOW_ACTIONS &a = P->Acts[0];
    uint8_t t = a.OutputIdType, i = K->InPortType;
    if (a.OutputId == K->InPortId || t == QN_CONF_DP_IF_TYPE_DROP ||
        QN_FlagTest(&P->Flags2, QN_FLOW_F2_NOT_LEARN_ACTION))
        return;
    bool rev = QN_FlowIsRev(P);
    bool learn = (!rev && t == 3 && i == 3 && IpAddrNeedAsymLearning(K)) || (rev && t == 4 && i == 4) ||
                 (!rev && t == 4 && i == 4 && IpAddrNeedAsymLearning(K)) || (t == 5 && i == 5) ||
                 (t == 1 && (i == 1 || i == 14)) || (t == 2 && (i == 2 || i == 14)) ||
                 (t == 14 && (i == 1 || i == 2)) || (t == 6 && i == 1);
    if (learn) {
        Learn(P, K, i);
    } else if (rev && t == 3 && i == 3) {
        Learn(P, K, i);
        if (QN_FlowHooks()->ConnRawCntGet() > 0 && QN_FlowHooks()->ConnIsRawConn(K->InPortId) == 0) {
            H->Acts[1].OutputId = 0;
            H->Acts[1].OutputIdType = QN_CONF_DP_IF_TYPE_DROP;
            QN_FlagClear(&H->Acts[1].Flags2, QN_FLOW_ACT_F2_ACCE);
        }
    } else if (t == 2 && i == 5) {
        Learn(P, K, i);
        QN_FlagClear(&a.Flags2, QN_FLOW_ACT_F2_ACCE | QN_FLOW_ACT_F2_L2_CONN);
        a.Flags &= static_cast<uint8_t>(~QN_FLOW_ACT_F_HIGH_PRIO);
    } else if (t == 2 && i == 4) {
        Learn(P, K, i);
        QN_FlagClear(&a.Flags2, QN_FLOW_ACT_F2_ACCE);
        a.Flags &= static_cast<uint8_t>(~QN_FLOW_ACT_F_HIGH_PRIO);
    } else {
        return;
    }
    if (IsConn(a.OutputIdType)) {
        P->LttIndex = Pkt != nullptr ? Pkt->LttIndex : 0;
        P->EngineId = Pkt != nullptr ? Pkt->EngineId : 0;
    } else if (a.OutputIdType == QN_CONF_DP_IF_TYPE_WAN && IsConn(t)) {
        P->LttIndex = 0;
        P->EngineId = EngineFromHash(P);
    }
}

void WanLearning(QN_FLOW *H, QN_FLOW *P, const QN_DP_KEY *K)
{
    if (P->Acts[1].OutputId == K->InPortId || QN_FlagTest(&P->Flags2, QN_FLOW_F2_NOT_LEARN_ACTION))
        return;
    bool hDrops = H->Acts[1].OutputIdType == QN_CONF_DP_IF_TYPE_DROP;
    if (!hDrops || K->InPortType != QN_NETIO_TYPE_WAN)
        return;
    uint8_t t = P->Acts[0].OutputIdType;
    bool local = t == QN_CONF_DP_IF_TYPE_LOCAL && H->Acts[0].OutputIdType != QN_CONF_DP_IF_TYPE_DROP;
    if (!local && t != QN_CONF_DP_IF_TYPE_QNCONN_C2P)
        return;
    QN_FLOW_ACTIONS &a = P->Acts[0];
    a.OutputId = K->InPortId;
    a.OutputIdType = QN_CONF_DP_IF_TYPE_WAN;
    a.Flags |= QN_FLOW_ACT_F_LEARN_ASYM;
    QN_FlagClear(&a.Flags2, QN_FLOW_ACT_F2_L2_CONN);
    H->Acts[1].OutputIdType = QN_DP_IF_TYPE_LAN_BY_ENGINE;
    if (!local) {
        P->LttIndex = 0;
        P->EngineId = EngineFromHash(P);
    }
}

// The totals (Total) or the counters of the match side.
void AddCounts(QN_FLOW *R, bool IcmpErr, uint32_t Len, bool Total, uint8_t M)
{
    QN_FLOW_STATS &s = R->Stats;
    if (Total) {
        if (IcmpErr) {
            s.IcmpErrPackets++;
            s.IcmpErrBytes += Len;
        } else {
            s.Packets++;
            s.Bytes += Len;
        }
        return;
    }
    uint64_t *side = M == 0 ? &s.LanMatchPackets : &s.WanMatchPackets;
    if (IcmpErr) {
        side[2]++;
        side[3] += Len;
    } else {
        side[0]++;
        side[1] += Len;
    }
}

// Drops the reference on D and answers Code when the packet may not create a new flow here,
// else destroys D and answers 0.
int DropFlow(QN_DUAL_FLOW *D, const QN_DP_KEY *K, const QN_FLOW *H, int Code)
{
    if (QN_DpKeyIsIcmpErr(K) || QN_FlowIsRev(H) || QN_FlagTest(&H->Flags1, QN_FLOW_F1_RESUBMIT)) {
        QN_DualFlowUnref(D);
        return Code;
    }
    QN_DualFlowScheduleDestroy(D);
    QN_DualFlowUnref(D);
    return 0;
}

} // namespace

void _QN_FlowLookupInit(void)
{
    if (!s_OutIfDownInit) {
        QN_SpinlockInit(&s_OutIfDown.Lock);
        s_OutIfDownInit = true;
    }
    s_OutIfDown.Type = 0;
    s_OutIfDown.Id = 0;
    s_OutIfDown.Time = 0;
}

namespace {

// A flow is filed under the hash its first packet brought: the full hash of its tuple for a
// packet of this host or a LAN, the 7-bit index of the tunnel header for one from a tunnel (the
// low 7 bits of the hash the peer's flow has, the same symmetric hash of the same tuple). A
// packet of the other kind asks under the other form, so a lookup that missed tries both forms
// of its tuple's hash before a new flow is made.
QN_FLOW *FindUnderOtherHash(const QN_DP_KEY *Key, uint32_t Tried, bool WithoutVpnId)
{
    const uint32_t full = _QN_FlowHash(&Key->FlowKey, Key->GtpMarker);
    const uint32_t triedBucket = _QN_FlowGetFlowHashIdxFromRssHashIdx(Tried);
    uint32_t last = triedBucket;
    for (uint32_t h : {full, full & 0x7FU}) {
        const uint32_t b = _QN_FlowGetFlowHashIdxFromRssHashIdx(h);
        if (b == triedBucket || b == last)
            continue;
        last = b;
        QN_FLOW *f = _QN_FlowFindRef(&Key->FlowKey, b, WithoutVpnId);
        if (f != nullptr)
            return f;
    }
    return nullptr;
}

} // namespace

int QN_FlowTableLookup(QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet, uint32_t PacketLen, uint8_t Count,
                       uint8_t Partner, QN_FLOW **Out)
{
    *Out = nullptr;
    if (QN_GetFlowTableSize() == 0)
        return 0;
    bool icmpErr = QN_DpKeyIsIcmpErr(Key);
    uint32_t hash = (!icmpErr && Packet != nullptr && QN_OpaquePacketHashIdxFlag(Packet))
                        ? QN_OpaquePacketHashIdx(Packet)
                        : _QN_FlowHash(&Key->FlowKey, Key->GtpMarker);
    bool localErr = icmpErr && Key->InPortType == QN_NETIO_TYPE_LOCAL;
    QN_FLOW *H = _QN_FlowFindRef(&Key->FlowKey, _QN_FlowGetFlowHashIdxFromRssHashIdx(hash), localErr);
    if (H == nullptr)
        H = FindUnderOtherHash(Key, hash, localErr);
    if (H == nullptr)
        return 0;
    QN_DUAL_FLOW *D = QN_Flow2DualFlow(H);
    QN_FLOW *P = QN_Flow2RevFlow(H);
    QN_RULE_ENTRY *EH = QN_FlowRuleOps()->GetRuleEntry(H->RuleTblType, H->RuleIdx);
    QN_RULE_ENTRY *EP = QN_FlowRuleOps()->GetRuleEntry(P->RuleTblType, P->RuleIdx);
    if (EH == nullptr || EP == nullptr) {
        QN_StatsInc(QN_STATS_IDX_DpMatchFlowNullRule);
        return DropFlow(D, Key, H, QN_FLOW_ERR_NO_RULE);
    }
    if (H->PolicyId != EH->PolicyId || H->CustomerId != EH->CustomerId) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                  "The customerid:policyid in flow and rule are different: flow=%u:%u, rule=%u:%u.\n", H->CustomerId,
                  H->PolicyId, EH->CustomerId, EH->PolicyId);
        QN_StatsInc(QN_STATS_IDX_DpMatchFlowDiffCustomer);
        return DropFlow(D, Key, H, QN_FLOW_ERR_DIFF_RULE);
    }
    const QN_FLOW_ACTIONS &A = H->Acts[MatchType & 1];
    if (!icmpErr && !QN_FlowIsRev(H) && !QN_FlagTest(&H->Flags1, QN_FLOW_F1_RESUBMIT) &&
        IfDown(P->Key.VpnId, A.OutputIdType, A.OutputId)) {
        OutIfDownPrintf(A.OutputIdType, A.OutputId);
        QN_StatsInc(QN_STATS_IDX_DpMatchFlowIfDown);
        QN_DualFlowScheduleDestroy(D);
        QN_DualFlowUnref(D);
        return 0;
    }
    QN_FLOW *R = Partner ? P : H;
    QN_RULE_ENTRY *ER = Partner ? EP : EH;
    int32_t V = QN_FlowRuleOps()->GetRevalidateVersion();
    bool X = (EH->Flags & QN_RULE_ENTRY_F_EXCLUSIVE) != 0;
    bool policyOnly = false;
    const int32_t ruleVer = EH->Version.load(std::memory_order_acquire);
    if (NeedRevalidate(MatchType, Key, R, ruleVer, V, X, (EH->Flags & QN_RULE_ENTRY_F_INVALID) != 0, &policyOnly)) {
        int r = policyOnly ? QN_FlowRuleOps()->RevalidateFlowForPolicy(Key, MatchType, Packet, PacketLen, &R)
                           : QN_FlowRuleOps()->RevalidateFlowForAllRules(Key, MatchType, Packet, PacketLen, &R);
        if (r > 0) {
            *Out = R;
            return 1;
        }
        if (r < 0 && R == nullptr)
            return 0;
        if (R == nullptr)
            return 0;
        D = QN_Flow2DualFlow(R);
        // The revalidation may have put another flow in place: follow it.
        H = Partner ? QN_Flow2RevFlow(R) : R;
        P = QN_Flow2RevFlow(H);
    }
    if (NeedRevalidateByRevFlow(MatchType, Key, H, EH))
        QN_FlowRuleOps()->RevalidateRevFlowForPolicy(Key, H, EH);
    if (NeedCorrect(MatchType, Key, R, V, X))
        QN_FlowRuleOps()->CorrectFlow(Key, MatchType, R);
    if (MatchType == 0)
        LanLearning(H, P, Key, Packet);
    else
        WanLearning(H, P, Key);

    if (Count && !(MatchType == 0 && PassedWanSide(R, Key))) {
        {
            QN_SpinGuard g(&D->Lock);
            AddCounts(R, icmpErr, PacketLen, true, MatchType);
        }
        if (MatchType == 0 && QN_FlagTest(&H->Flags3, QN_FLOW_F3_AUTH_SET) && Key->InPortType == QN_MATCH_TYPE_LAN) {
            if (QN_GetDpDeviceAuthFeature()) {
                QN_FlagSet(&H->Flags3, QN_FLOW_F3_AUTH_PENDING);
            } else {
                QN_FlagClear(&H->Flags3, QN_FLOW_F3_AUTH_SET | QN_FLOW_F3_AUTH_PENDING);
                H->AuthedSetId = 0;
            }
        }
        if ((QN_DpKeyIsIpv4(Key) || QN_DpKeyIsIpv6(Key)) && Key->FlowKey.Proto == 6) {
            _QN_FlowTcpStep(D, R, Key, MatchType);
            if (MatchType == 0) {
                QN_FLOW_ACTIONS &oa = QN_Flow2RevFlow(R)->Acts[0];
                if (QN_FlagTest(&oa.Flags2, QN_FLOW_ACT_F2_ACCE_TBD)) {
                    if (!(Key->MatchFlags & QN_DP_KEY_MF_ACCELERATED))
                        QN_FlagClear(&oa.Flags2, QN_FLOW_ACT_F2_ACCE);
                    QN_FlagClear(&oa.Flags2, QN_FLOW_ACT_F2_ACCE_TBD);
                }
            }
        }
        uint32_t dir = QN_FlagTest(&R->Flags1, QN_FLOW_F1_DIR) ? 1 : 0;
        ER->Packets[dir].fetch_add(1, std::memory_order_relaxed);
        ER->Bytes[dir].fetch_add(PacketLen, std::memory_order_relaxed);
    }
    {
        QN_SpinGuard g(&D->Lock);
        AddCounts(R, icmpErr, PacketLen, false, MatchType);
    }
    if (!icmpErr && H->Acts[MatchType & 1].OutputIdType != QN_CONF_DP_IF_TYPE_DROP)
        D->LastUsedTime.store(QN_FlowNow(), std::memory_order_relaxed);
    if (!QN_FlagTest(&D->Flags, QN_DUAL_FLOW_F_ANSWERED) && QN_FlowIsRev(R) && !icmpErr &&
        !(Key->L4Info & QN_DP_KEY_L4_RST && Key->FlowKey.Proto == 6)) {
        QN_FlagSet(&D->Flags, QN_DUAL_FLOW_F_ANSWERED);
        QN_FlowAuditCheckAndGenerate(D);
    }
    *Out = R;
    return 1;
}

int QN_FlowKeyCheckConsistency(const QN_DUAL_FLOW *A, const QN_DUAL_FLOW *B)
{
    for (int i = 0; i < 2; i++) {
        const QN_FLOW &a = A->Flow[i], &b = B->Flow[i];
        if (a.CustomerId != b.CustomerId || a.PolicyId != b.PolicyId || memcmp(&a.Key, &b.Key, QN_FLOW_KEY_LEN) != 0)
            return 0;
    }
    return 1;
}

int QN_FlowActionsNeedCheckConsistency(uint8_t MatchType, const QN_DUAL_FLOW *D)
{
    const QN_FLOW *f = &D->Flow[0];
    const QN_FLOW_ACTIONS &a = SideAction(f, MatchType);
    bool anyAcce = HasAcce(D->Flow[0].Acts[0]) || HasAcce(D->Flow[0].Acts[1]) || HasAcce(D->Flow[1].Acts[0]) ||
                   HasAcce(D->Flow[1].Acts[1]);
    if (OutputIsUsageSpecial(a) || QN_FlowHooks()->GetDpIfIsExclusive(a.OutputIdType, a.OutputId) || !anyAcce)
        return 1;
    return f->Acts[MatchType & 1].OutputIdType == QN_CONF_DP_IF_TYPE_DROP ? 1 : 0;
}

int QN_FlowActionsCheckConsistency(const QN_DUAL_FLOW *A, const QN_DUAL_FLOW *B)
{
    for (int i = 0; i < 2; i++)
        if (memcmp(A->Flow[i].Acts, B->Flow[i].Acts, sizeof(A->Flow[i].Acts)) != 0)
            return 0;
    return 1;
}

QN_FLOW *_QN_FlowFindByIdRef(uint32_t FlowId, uint32_t HashIdx)
{
    QN_HLIST_HEAD *head = QN_GetFlowTableHlist(_QN_FlowGetFlowHashIdxFromRssHashIdx(HashIdx));
    if (head == nullptr)
        return nullptr;
    QN_RcuReadGuard rcu;
    QN_HLIST_NODE *n;
    QN_HlistForEach_RCU(n, head)
    {
        QN_FLOW *f = QN_HlistEntry(n, QN_FLOW, Node);
        if (f->FlowId == FlowId) {
            QN_DualFlowRef(QN_Flow2DualFlow(f));
            return f;
        }
    }
    return nullptr;
}

uint32_t QN_FlowThrottle(uint32_t FlowId, uint32_t HashIdx)
{
    uint32_t verdict = 0;
    QN_FLOW *F = _QN_FlowFindByIdRef(FlowId, HashIdx);
    if (F != nullptr) {
        QN_DUAL_FLOW *D = QN_Flow2DualFlow(F);
        QN_FLOW *O = QN_Flow2RevFlow(F);
        QN_RL_STATUS status;
        memset(&status, 0, sizeof(status));
        uint8_t t = F->Acts[0].OutputIdType;
        uint8_t side = (t >= 2 && t <= 5) ? 1 : 0;
        if (QN_FlowRuleOps()->GetRateLimitInfoFromRuleEntry(0, F->RuleIdx, side, &status) < 0)
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "Error happend when get policy ratelimit.\n");
        uint32_t id;
        if (IsConn(t)) {
            id = F->Acts[0].OutputId;
            if (QN_FlowHooks()->ConnGetDistRatelimit(F->CustomerId, id, 1, &status) < 0)
                QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                          "Error happend when get qn outbound ratelimit: FlowId=%u qnconn<%u:%u:%u>.\n", FlowId,
                          id >> 24, id & 0x1fffff, (id >> 21) & 7);
        } else if (IsConn(O->Acts[0].OutputIdType)) {
            id = O->Acts[0].OutputId;
            if (QN_FlowHooks()->ConnGetDistRatelimit(O->CustomerId, id, 0, &status) < 0)
                QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO,
                          "Error happend when get qn inbound ratelimit: FlowId=%u qnconn<%u:%u:%u>.\n", FlowId,
                          id >> 24, id & 0x1fffff, (id >> 21) & 7);
        }
        uint8_t data[QN_FLOW_RL_DATA_LEN];
        {
            QN_SpinGuard g(&D->Lock);
            memcpy(data, F->RateLimitData, sizeof(data));
        }
        memcpy(&status.Entry[7].Counter, data + 8, 4);
        memcpy(&status.Entry[8].Counter, data + 16, 4);
        QN_FlowHooks()->FlowDataThrottleCntToRLStatus(data, &status);
        verdict = QN_FlowHooks()->RateLimitFlowThrottle(&status);
        {
            QN_SpinGuard g(&D->Lock);
            QN_FlagAssign(&F->Flags2, QN_FLOW_F2_ZERO_WIN, verdict != 0);
        }
        QN_DualFlowUnref(D);
    }
    uint32_t ret = verdict == 0 ? 0xffffffffU : verdict;
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_DEBUG, "FlowId=%u, HashIdx=%u, ret=%u\n", FlowId, HashIdx, ret);
    return ret;
}

void QN_FlowSetForceFragFlag(uint32_t FlowId, uint32_t HashIdx)
{
    QN_FLOW *F = _QN_FlowFindByIdRef(FlowId, HashIdx);
    if (F == nullptr)
        return;
    QN_FlagSet(&F->Acts[0].Flags2, QN_FLOW_ACT_F2_CLEAR_DF);
    QN_DualFlowUnref(QN_Flow2DualFlow(F));
}

void QN_FlowPmtuIgnoredSet(uint32_t FlowId, uint32_t HashIdx)
{
    QN_FLOW *F = _QN_FlowFindByIdRef(FlowId, HashIdx);
    if (F == nullptr)
        return;
    QN_DUAL_FLOW *D = QN_Flow2DualFlow(F);
    bool first;
    {
        QN_SpinGuard g(&D->Lock);
        first = !QN_FlagTest(&F->Flags3, QN_FLOW_F3_PMTU_IGNORED);
        if (first)
            QN_FlagSet(&F->Flags3, QN_FLOW_F3_PMTU_IGNORED);
    }
    if (first) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The Flow Ignored Pmtu.\n");
        _QN_DualFlowWarnLog(D);
    }
    QN_DualFlowUnref(D);
}
