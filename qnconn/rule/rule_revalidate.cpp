// Revalidation of existing flows: a flow whose stamp or rule version is stale re-decides its
// Policy rule (or runs the rule tables again) on a private copy of the packet's key that carries
// what the flow established (its output, its source translation). An unchanged decision only
// refreshes the stamps; a changed one updates the flow in place, or replaces it by a new dual
// flow when the flow keys change. A reply-direction flow that is out of date is corrected in
// place from the Policy rule its own direction matches.
#include <errno.h>
#include <string.h>

#include <initializer_list>

#include "ipset/src/qn_ipset.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_act.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/rule_pipeline.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_REVAL_KEY_ERR(Err, Msg, Cur, Orig) QN_FlowKeyErrLog(__func__, __LINE__, Err, Msg, Cur, Orig)

namespace {

constexpr uint8_t kDrop = QN_CONF_DP_IF_TYPE_DROP;
constexpr uint8_t kNat = QN_FLOW_ACT_F_SNAT | QN_FLOW_ACT_F_DNAT;

// The action record of the packet's side; the WAN side's internal types use the LAN record.
const QN_FLOW_ACTIONS &SideAction(const QN_FLOW *F, uint8_t MatchType)
{
    const QN_FLOW_ACTIONS &w = F->Acts[1];
    if ((MatchType & 1) != 0 && w.OutputIdType != QN_DP_IF_TYPE_LAN_BY_ENGINE &&
        w.OutputIdType != QN_DP_IF_TYPE_LAN_BY_CONN)
        return w;
    return F->Acts[0];
}

using namespace qnflowact;

// An address and port of one direction's key (the source when Src, else the destination).
struct Endpoint {
    uint8_t Addr[16];
    uint16_t Port;
};

Endpoint EndpointOf(const QN_FLOW_KEY &Key, bool V4, bool Src)
{
    Endpoint e;
    memset(&e, 0, sizeof(e));
    if (V4)
        memcpy(e.Addr, Src ? &Key.Ip.V4.SrcAddr : &Key.Ip.V4.DstAddr, 4);
    else
        memcpy(e.Addr, Src ? Key.Ip.V6.SrcAddr : Key.Ip.V6.DstAddr, 16);
    e.Port = Src ? Key.SrcPort : Key.DstPort;
    return e;
}

void SetEndpoint(QN_FLOW_KEY *Key, bool V4, bool Src, const Endpoint &E)
{
    if (V4)
        memcpy(Src ? static_cast<void *>(&Key->Ip.V4.SrcAddr) : static_cast<void *>(&Key->Ip.V4.DstAddr), E.Addr, 4);
    else
        memcpy(Src ? Key->Ip.V6.SrcAddr : Key->Ip.V6.DstAddr, E.Addr, 16);
    if (Src)
        Key->SrcPort = E.Port;
    else
        Key->DstPort = E.Port;
}

// What a revalidated flow keeps of the old one beyond the key: its destination translation
// (applied at once to the new dual flow) and a reply direction that learned its own output.
struct Reuse {
    bool Dnat = false;
    Endpoint DnatTo;
    uint32_t DnatId = 0;
    bool AsymRev = false;
    int32_t RevRevalVer = 0, RevPolicyVer = 0;
    uint32_t AuthedSetId = 0;
};

// The re-check key: the packet's key with the revalidation mark and what the old flow
// established: its output for the packet's side, its translations, the reply direction's
// learned input, its resubmission, the policy mark its replies carry and its probe kind.
void RecheckKey(const QN_DP_KEY *Key, uint8_t MatchType, const QN_DUAL_FLOW *Old, QN_DP_KEY *K, Reuse *R,
                QN_DP_KEY_DOMAIN_INFO *Domain)
{
    *K = *Key;
    // The name the flow was made for goes with the new decision (the new dual flow copies it).
    if (Old->Domain != nullptr && Old->Domain[0] != '\0') {
        memset(Domain, 0, sizeof(*Domain));
        Domain->Flags = QN_DP_KEY_DOMAIN_PRESENT;
        strncpy(Domain->Domain, Old->Domain, sizeof(Domain->Domain) - 1);
        K->DomainInfo = Domain;
    }
    if (K->IpsetMatched != nullptr) {
        const uint32_t words = (QN_IPSetArrSizeGet() + 63) / 64;
        for (uint64_t *map :
             {K->IpsetMatched->SrcIn, K->IpsetMatched->SrcNotIn, K->IpsetMatched->DstIn, K->IpsetMatched->DstNotIn})
            if (map != nullptr)
                memset(map, 0, words * sizeof(uint64_t));
    }
    const QN_FLOW *of = &Old->Flow[0], *orv = &Old->Flow[1];
    const bool v4 = QN_DpKeyIsIpv4(K);
    K->RuleFlags |= QN_DP_KEY_RF_REVALIDATE;
    K->RuleFlags &= static_cast<uint8_t>(~QN_DP_KEY_RF_HAD_SNAT);
    K->SetId = of->DstIpSetId;
    const QN_FLOW_ACTIONS &side = SideAction(of, MatchType);
    K->PrevOutPortType = side.OutputIdType;
    K->PrevOutPortId = side.OutputId;
    const uint8_t flags = of->Acts[0].Flags | of->Acts[1].Flags;
    if ((flags & QN_FLOW_ACT_F_SNAT) != 0) {
        K->RuleFlags |= QN_DP_KEY_RF_HAD_SNAT;
        memset(&K->PrevSnatAddr, 0, sizeof(K->PrevSnatAddr));
        if (v4)
            K->PrevSnatAddr.Ip = orv->Key.Ip.V4.DstAddr;
        else
            memcpy(&K->PrevSnatAddr, orv->Key.Ip.V6.DstAddr, 16);
        K->PrevSnatPort = orv->Key.DstPort;
    }
    *R = Reuse();
    if ((flags & QN_FLOW_ACT_F_DNAT) != 0) {
        R->Dnat = true;
        R->DnatTo = EndpointOf(orv->Key, v4, true);
        R->DnatId = of->DnatId;
    }
    // A reply direction that was corrected to its own output makes that output the input the
    // new decision sees.
    if (QN_FlagTest(&orv->Flags1, QN_FLOW_F1_ASYM_ROUTING)) {
        const QN_FLOW_ACTIONS &rs = SideAction(orv, MatchType);
        if (rs.OutputIdType != kDrop) {
            K->InPortType = rs.OutputIdType;
            K->InPortId = rs.OutputId;
        }
        R->AsymRev = true;
        R->RevRevalVer = orv->RevalVer;
        R->RevPolicyVer = orv->PolicyVer;
    }
    if (QN_FlagTest(&of->Flags1, QN_FLOW_F1_RESUBMIT))
        K->RuleFlags |= QN_DP_KEY_RF_RESUBMIT;
    if ((orv->Acts[0].Flags & QN_FLOW_ACT_F_SET_POLICYID) != 0)
        K->InPolicyId[QN_DP_KEY_POLICY_RECEIVED] = orv->Acts[0].SetPolicyId;
    // The probe kind of the flow wins over the packet's.
    const bool keyProbe = (K->MatchFlags & QN_DP_KEY_MF_PROBE) != 0;
    const bool flowProbe = QN_FlagTest(&of->Flags2, QN_FLOW_F2_PROBE);
    if (keyProbe && !flowProbe) {
        K->MatchFlags &= static_cast<uint8_t>(~QN_DP_KEY_MF_PROBE);
        K->ParseFlags &= static_cast<uint8_t>(~QN_DP_KEY_PF_PROBE_NO_RELATED);
    } else if (!keyProbe && flowProbe) {
        K->MatchFlags |= QN_DP_KEY_MF_PROBE;
        if (!QN_FlagTest(&of->Flags3, QN_FLOW_F3_RELATED))
            K->ParseFlags |= QN_DP_KEY_PF_PROBE_NO_RELATED;
    }
    if (QN_FlagTest(&of->Flags3, QN_FLOW_F3_AUTH_SET))
        R->AuthedSetId = of->AuthedSetId;
    // An echo reply answers someone else's request: the new decision sees an asymmetric route,
    // as the flow's first packet did.
    if ((v4 && K->FlowKey.Proto == 1 && K->L4Info == 0) ||
        (QN_DpKeyIsIpv6(K) && K->FlowKey.Proto == 58 && K->L4Info == 129))
        K->ParseFlags |= QN_DP_KEY_PF_REPLY;
}

// The kept pieces on the new dual flow: the destination translation at once (the reply comes
// from the same target), the learned reply direction and the authenticated set.
void ApplyReuse(QN_DP_KEY *K, const Reuse &R, QN_DUAL_FLOW *New)
{
    QN_FLOW *nf = &New->Flow[0], *nr = &New->Flow[1];
    if (R.Dnat) {
        const bool v4 = QN_DpKeyIsIpv4(K);
        nf->Acts[0].Flags |= QN_FLOW_ACT_F_DNAT;
        nr->Acts[0].Flags |= QN_FLOW_ACT_F_SNAT;
        SetEndpoint(&nr->Key, v4, true, R.DnatTo);
        SetEndpoint(&K->FlowKey, v4, false, R.DnatTo);
        nf->DnatId = R.DnatId;
        nr->DnatId = R.DnatId;
    }
    if (R.AsymRev) {
        QN_FlagSet(&nr->Flags1, QN_FLOW_F1_ASYM_ROUTING);
        nr->RevalVer = R.RevRevalVer;
        nr->PolicyVer = R.RevPolicyVer;
    }
    if (R.AuthedSetId != 0) {
        QN_FlagSet(&nf->Flags3, QN_FLOW_F3_AUTH_SET);
        nf->AuthedSetId = R.AuthedSetId;
    }
}

// A dropped flow carries no translation: its reverse mirrors the packet as it came.
void DropTranslation(const QN_DP_KEY *Key, QN_DUAL_FLOW *F)
{
    QN_FLOW *rev = &F->Flow[1];
    for (QN_FLOW &x : F->Flow)
        for (QN_FLOW_ACTIONS &a : x.Acts)
            a.Flags &= static_cast<uint8_t>(~kNat);
    if (QN_DpKeyIsIpv4(Key)) {
        rev->Key.Ip.V4.SrcAddr = Key->FlowKey.Ip.V4.DstAddr;
        rev->Key.Ip.V4.DstAddr = Key->FlowKey.Ip.V4.SrcAddr;
    } else {
        memcpy(rev->Key.Ip.V6.SrcAddr, Key->FlowKey.Ip.V6.DstAddr, 16);
        memcpy(rev->Key.Ip.V6.DstAddr, Key->FlowKey.Ip.V6.SrcAddr, 16);
    }
    rev->Key.SrcPort = Key->FlowKey.DstPort;
    rev->Key.DstPort = Key->FlowKey.SrcPort;
}

// Engine placement when a direction leaves a tunnel connection for a WAN: LTT 0 and the engine
// by hash. The engine count divides only when it is not zero.
uint8_t EngineByHash(uint32_t HashIdx)
{
    const uint8_t n = QN_FlowHooks()->EngineNum();
    const uint32_t h = HashIdx & 0x7FU;
    return static_cast<uint8_t>(n != 0 ? h % n : h);
}

// Where a direction's packets are encrypted: the engine tunnel (LTT) index and the engine.
struct Placement {
    uint16_t Ltt;
    uint8_t Engine;
};

// The tunnel connection's own placement for a flow that now leaves by it: an index kept from
// another connection may lie beyond this one's tunnels, and the send path drops such packets.
int PlaceOnConn(const QN_FLOW *F, uint8_t Acce, uint32_t ConnId, Placement *P)
{
    uint16_t ltt = 0;
    uint8_t engine = 0;
    const int ret = QN_FlowHooks()->ConnGetLttIndexAndEngineIdByHashIdx(ConnId, QN_FlowHashIdx(F), Acce, &ltt, &engine);
    if (ret != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                  "Failed to get ltt index and engine id, ret:%d, ConnId:%u, RssHashIdx:%u\n", ret, ConnId,
                  QN_FlowHashIdx(F));
        QN_StatsInc(QN_STATS_IDX_DpMatchFlowGetHashIndexErr);
        return ret;
    }
    *P = Placement{ltt, engine};
    return 0;
}

// The packet's direction: a tunnel output takes the connection's placement, a move from a
// tunnel to a WAN takes LTT 0 and the engine by hash; anything else keeps its placement.
int PlaceForward(uint8_t MatchType, const QN_FLOW *Of, const QN_FLOW *Nf, Placement *P)
{
    const QN_FLOW_ACTIONS &now = SideAction(Nf, MatchType);
    if (IsConn(now.OutputIdType))
        return PlaceOnConn(Of, (now.Flags2 & QN_FLOW_ACT_F2_ACCE) ? 1 : 0, now.OutputId, P);
    if (now.OutputIdType == QN_CONF_DP_IF_TYPE_WAN && IsConn(SideAction(Of, MatchType).OutputIdType))
        *P = Placement{0, EngineByHash(QN_FlowHashIdx(Of))};
    return 0;
}

// The reply direction, by where the packet came from: over the reply's own tunnel it shares the
// packet's placement; a reply that leaves by another tunnel takes that connection's; from a WAN
// after a tunnel, LTT 0 and the engine by hash.
int PlaceReverse(const QN_DP_KEY *Key, const QN_OPAQUE_PACKET *Packet, const QN_FLOW *Orv, const QN_FLOW *Nr,
                 Placement *P)
{
    const QN_FLOW_ACTIONS &out = Nr->Acts[0];
    if (IsConn(Key->InPortType)) {
        if (Packet != nullptr && Key->InPortType == out.OutputIdType && Key->InPortId == out.OutputId) {
            *P = Placement{Packet->LttIndex, Packet->EngineId};
            return 0;
        }
        if (IsConn(out.OutputIdType))
            return PlaceOnConn(Orv, (out.Flags2 & QN_FLOW_ACT_F2_ACCE) ? 1 : 0, out.OutputId, P);
        return 0;
    }
    if (Key->InPortType == QN_CONF_DP_IF_TYPE_WAN && Orv->Acts[0].OutputIdType == QN_CONF_DP_IF_TYPE_QNCONN_C2C)
        *P = Placement{0, EngineByHash(QN_FlowHashIdx(Orv))};
    return 0;
}

// A replacing dual flow starts its TCP state from the packet that made it.
void TcpFromPacket(const QN_DP_KEY *Key, QN_DUAL_FLOW *D)
{
    if (Key->FlowKey.Proto != 6 || !(QN_DpKeyIsIpv4(Key) || QN_DpKeyIsIpv6(Key)))
        return;
    QN_FLOW *dir = &D->Flow[0], *other = &D->Flow[1];
    const uint8_t f = Key->L4Info;
    const uint64_t fin = QN_GetFlowDefaultTcpFinTimeOut();
    if (f & QN_DP_KEY_L4_RST) {
        QN_FlagSet(&dir->Flags2, QN_FLOW_F2_RST);
        QN_FlagClear(&dir->Flags2, QN_FLOW_F2_SYN);
        QN_FlagClear(&other->Flags2, QN_FLOW_F2_SYN);
        if (fin < D->TimeOut.load(std::memory_order_relaxed))
            D->TimeOut.store(fin, std::memory_order_relaxed);
    }
    if (f & QN_DP_KEY_L4_FIN) {
        QN_FlagSet(&dir->Flags2, QN_FLOW_F2_FIN);
        if (QN_FlagTest(&other->Flags2, QN_FLOW_F2_FIN)) {
            D->TimeOut.store(fin, std::memory_order_relaxed);
            QN_FlagClear(&dir->Flags2, QN_FLOW_F2_SYN);
            QN_FlagClear(&other->Flags2, QN_FLOW_F2_SYN);
        } else if (QN_FlagTest(&dir->Flags2, QN_FLOW_F2_SYN) && QN_FlagTest(&other->Flags2, QN_FLOW_F2_SYN)) {
            D->TimeOut.store(D->TimeOut.load(std::memory_order_relaxed) / 2, std::memory_order_relaxed);
        }
    }
    if ((f & QN_DP_KEY_L4_SYN) && !(f & QN_DP_KEY_L4_ACK) && !QN_FlagTest(&other->Flags2, QN_FLOW_F2_SYN)) {
        D->TimeOut.store(QN_GetFlowDefaultTcpSynTimeOut(), std::memory_order_relaxed);
        D->SynTime = QN_FlowNow();
        D->SynAckTime = 0;
        QN_FlagSet(&dir->Flags2, QN_FLOW_F2_SYN);
        for (QN_FLOW *x : {dir, other})
            QN_FlagClear(&x->Flags2, QN_FLOW_F2_FIN | QN_FLOW_F2_RST);
    }
}

// The common completion: 0 the old flow updated in place (or kept), 2 or 3 replaced by New
// (then in *Flow), < 0 an error (with *Flow cleared when the old flow is already gone).
int Complete(const QN_DP_KEY *Key, QN_DP_KEY *K, uint8_t MatchType, QN_OPAQUE_PACKET *Packet, uint32_t PacketLen,
             uint8_t Kind, QN_DUAL_FLOW *Old, QN_DUAL_FLOW *New, QN_FLOW **Flow)
{
    if (K->OutPortType == kDrop) {
        QN_StatsInc(QN_STATS_IDX_DpMatchPolicyDrop);
        DropTranslation(Key, New);
    }
    {
        QN_SpinGuard g(&Old->Lock);
        if (Key->FlowKey.Proto == 6) {
            const uint8_t tcp = QN_FLOW_F2_SYN | QN_FLOW_F2_FIN | QN_FLOW_F2_RST;
            for (int i = 0; i < 2; i++)
                New->Flow[i].Flags2 = static_cast<uint8_t>((New->Flow[i].Flags2 & ~tcp) | (Old->Flow[i].Flags2 & tcp));
            New->SynTime = Old->SynTime;
            New->SynAckTime = Old->SynAckTime;
            New->TcpMss.store(Old->TcpMss.load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
        New->TimeOut.store(Old->TimeOut.load());
    }
    if (!QN_FlowKeyCheckConsistency(Old, New)) {
        QN_DualFlowScheduleDestroy(Old);
        QN_DualFlowUnref(Old);
        *Flow = nullptr;
        TcpFromPacket(Key, New);
        New->RevalidateTime.store(QN_FlowNow());
        QN_FlagSet(&New->Flow[0].Flags2, QN_FLOW_F2_NOT_LEARN_ACTION);
        {
            QN_SpinGuard g(&New->Lock);
            QN_FLOW_STATS &s = New->Flow[0].Stats;
            s.Packets++;
            s.Bytes += PacketLen;
            uint64_t *side = MatchType == 0 ? &s.LanMatchPackets : &s.WanMatchPackets;
            side[0]++;
            side[1] += PacketLen;
        }
        QN_FLOW *out = nullptr;
        const int ret = _QN_RuleTableInsertDualFlow(K, New, Kind, Packet, PacketLen, 0, 0, &out);
        if (ret == 2 || ret == 3) {
            *Flow = out;
            return ret;
        }
        if (ret == 1 && out != nullptr)
            QN_FlowUnref(out);
        QN_DualFlowUnref(New);
        return ret < 0 ? ret : -EEXIST;
    }
    QN_FLOW *of = &Old->Flow[0], *orv = &Old->Flow[1];
    const QN_FLOW *nf = &New->Flow[0], *nr = &New->Flow[1];
    const bool check = QN_FlowActionsNeedCheckConsistency(MatchType, Old) && !QN_FlowActionsCheckConsistency(Old, New);
    Placement fwd{of->LttIndex, of->EngineId}, rev{orv->LttIndex, orv->EngineId};
    if (check) {
        int ret = PlaceForward(MatchType, of, nf, &fwd);
        if (ret == 0)
            ret = PlaceReverse(Key, Packet, orv, nr, &rev);
        if (ret != 0) {
            QN_DualFlowUnref(New);
            return ret;
        }
    }
    {
        QN_SpinGuard g(&Old->Lock);
        of->RevalVer = nf->RevalVer;
        of->PolicyVer = nf->PolicyVer;
        Old->Flags |= QN_DUAL_FLOW_F_REVALIDATED;
        Old->RevalidateTime.store(QN_FlowNow());
        if (!QN_FlagTest(&orv->Flags1, QN_FLOW_F1_ASYM_ROUTING)) {
            orv->RevalVer = nf->RevalVer;
            orv->PolicyVer = nf->PolicyVer;
        }
        if (check) {
            memcpy(of->Acts, nf->Acts, sizeof(of->Acts));
            memcpy(orv->Acts, nr->Acts, sizeof(orv->Acts));
            QN_FlagSet(&of->Flags2, QN_FLOW_F2_NOT_LEARN_ACTION);
            for (QN_FLOW *x : {of, orv})
                for (QN_FLOW_ACTIONS &a : x->Acts)
                    a.Flags &= static_cast<uint8_t>(~QN_FLOW_ACT_F_LEARN_ASYM);
            of->LttIndex = fwd.Ltt;
            of->EngineId = fwd.Engine;
            orv->LttIndex = rev.Ltt;
            orv->EngineId = rev.Engine;
        }
    }
    QN_DualFlowUnref(New);
    return 0;
}

// The SNAT step under the pipeline's conditions.
int SnatStep(const QN_DP_KEY *Key, QN_DP_KEY *K, QN_DUAL_FLOW *New)
{
    if (K->OutPortType == kDrop || (K->ParseFlags & QN_DP_KEY_PF_TCP_AUTH_OPT) != 0 ||
        ((K->ParseFlags & QN_DP_KEY_PF_L2_KIND_MASK) >> QN_DP_KEY_PF_L2_KIND_SHIFT) == QN_DP_KEY_L2_KIND_INTRANET ||
        ((K->ParseFlags & QN_DP_KEY_PF_REPLY) != 0 && (K->MatchFlags & QN_DP_KEY_MF_PROXY_PROTOCOL) == 0))
        return 0;
    int r;
    {
        QN_RcuReadGuard g;
        r = _QN_SnatTableLookup(K, New);
    }
    if (r < 0) {
        QN_REVAL_KEY_ERR(r, "Error happened in looking up SNAT Table.", K, Key);
        QN_StatsInc(QN_STATS_IDX_DpMatchSnatErr);
    }
    return r;
}

QN_DUAL_FLOW *NewDual(QN_DP_KEY *K)
{
    QN_DUAL_FLOW *d = QN_DualFlowAlloc();
    if (d == nullptr) {
        QN_StatsInc(QN_STATS_IDX_DpDualFlowAllocFail);
        return nullptr;
    }
    QN_DualFlowInitFromKey(K, d);
    d->GenerateType = 1;
    return d;
}

} // namespace

int QN_RuleTableRevalidateFlowForPolicy(QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet, uint32_t PacketLen,
                                        QN_FLOW **Flow)
{
    if (Key == nullptr || Flow == nullptr || *Flow == nullptr || QN_FlowIsRev(*Flow))
        return 0;
    QN_StatsInc(QN_STATS_IDX_DpMatchFlowRevalidatePolicy);
    QN_DUAL_FLOW *old = QN_Flow2DualFlow(*Flow);
    QN_DP_KEY k;
    Reuse reuse;
    QN_DP_KEY_DOMAIN_INFO domain;
    RecheckKey(Key, MatchType, old, &k, &reuse, &domain);
    QN_DUAL_FLOW *d = NewDual(&k);
    if (d == nullptr)
        return -ENOMEM;
    ApplyReuse(&k, reuse, d);
    int kind = QN_POLICY_MATCH_FORWARD;
    if (k.OutPortType != kDrop) {
        {
            QN_RcuReadGuard g;
            kind = _QN_UpdateDualFlowFromUpdatedPolicyRule(&k, MatchType, old, d);
        }
        if (kind < 0) {
            QN_REVAL_KEY_ERR(kind, "Error happened in looking up Policy Table.", &k, Key);
            QN_StatsInc(QN_STATS_IDX_DpMatchUpdatedPolicyErr);
            QN_DualFlowUnref(d);
            return kind;
        }
    }
    const QN_FLOW_ACTIONS &now = SideAction(&d->Flow[0], MatchType);
    if (now.OutputIdType == k.PrevOutPortType && now.OutputId == k.PrevOutPortId) {
        QN_FLOW *of = &old->Flow[0], *orv = &old->Flow[1];
        {
            QN_SpinGuard g(&old->Lock);
            of->PolicyVer = d->Flow[0].PolicyVer;
            old->RevalidateTime.store(QN_FlowNow());
            if (!QN_FlagTest(&orv->Flags1, QN_FLOW_F1_ASYM_ROUTING))
                orv->PolicyVer = d->Flow[0].PolicyVer;
        }
        QN_DualFlowUnref(d);
        return 0;
    }
    const int s = SnatStep(Key, &k, d);
    if (s < 0) {
        QN_DualFlowUnref(d);
        return s;
    }
    return Complete(Key, &k, MatchType, Packet, PacketLen, static_cast<uint8_t>(kind), old, d, Flow);
}

int QN_RuleTableRevalidateFlowForAllRules(QN_DP_KEY *Key, uint8_t MatchType, QN_OPAQUE_PACKET *Packet,
                                          uint32_t PacketLen, QN_FLOW **Flow)
{
    if (Key == nullptr || Flow == nullptr || *Flow == nullptr || QN_FlowIsRev(*Flow))
        return 0;
    QN_StatsInc(QN_STATS_IDX_DpMatchFlowRevalidateAllRules);
    QN_DUAL_FLOW *old = QN_Flow2DualFlow(*Flow);
    QN_DP_KEY k;
    Reuse reuse;
    QN_DP_KEY_DOMAIN_INFO domain;
    RecheckKey(Key, MatchType, old, &k, &reuse, &domain);
    QN_DUAL_FLOW *d = NewDual(&k);
    if (d == nullptr)
        return -ENOMEM;
    ApplyReuse(&k, reuse, d);
    // The DNS Proxy, access-name and DNS tables take no part: match mode 0.
    const int kind = _QN_RuleTablePipelineLookup(&k, MatchType, 0, d);
    if (kind <= 0) {
        QN_DualFlowUnref(d);
        return kind;
    }
    d->GenerateType = 1;
    return Complete(Key, &k, MatchType, Packet, PacketLen, static_cast<uint8_t>(kind), old, d, Flow);
}

void QN_RuleTableRevalidateRevFlowForPolicy(QN_DP_KEY *Key, QN_FLOW *RevFlow, QN_RULE_ENTRY *Entry)
{
    if (Key == nullptr || RevFlow == nullptr || Entry == nullptr)
        return;
    QN_RULE_OUTPUT out;
    memset(&out, 0, sizeof(out));
    uint32_t vpn;
    int rc;
    {
        QN_RcuReadGuard g;
        {
            QN_SpinGuard e(&Entry->Lock);
            vpn = Entry->VpnId;
        }
        rc = QN_RuleActionsGetOutput(Key, QN_RcuDereference(Entry->Actions), &vpn, &out);
    }
    if (rc < 0 || out.Type != QN_CONF_DP_IF_TYPE_QNCONN_C2C || RevFlow->Key.VpnId != vpn)
        return;
    QN_DUAL_FLOW *d = QN_Flow2DualFlow(RevFlow);
    QN_SpinGuard g(&d->Lock);
    RevFlow->Acts[0].OutputIdType = out.Type;
    RevFlow->Acts[0].OutputId = out.Id;
    QN_FlagSet(&RevFlow->Acts[0].Flags2, QN_FLOW_ACT_F2_REV_REVALIDATED);
}

namespace {

void ClearSetCache(QN_DP_KEY *K)
{
    if (K->IpsetMatched == nullptr)
        return;
    const uint32_t words = (QN_IPSetArrSizeGet() + 63) / 64;
    for (uint64_t *map :
         {K->IpsetMatched->SrcIn, K->IpsetMatched->SrcNotIn, K->IpsetMatched->DstIn, K->IpsetMatched->DstNotIn})
        if (map != nullptr)
            memset(map, 0, words * sizeof(uint64_t));
}

// The layer-2 flag of the four records: bridged traffic keeps layer 2 unless it is translated
// or leaves by an output that is no port; intranet traffic always keeps it.
void SetL2Flags(const QN_DP_KEY *K, QN_DUAL_FLOW *F)
{
    const uint8_t kind = (K->ParseFlags & QN_DP_KEY_PF_L2_KIND_MASK) >> QN_DP_KEY_PF_L2_KIND_SHIFT;
    bool l2 = false;
    if (kind == QN_DP_KEY_L2_KIND_HOOKED) {
        const uint8_t t = K->OutPortType;
        l2 = (t == QN_CONF_DP_IF_TYPE_LAN || t == QN_CONF_DP_IF_TYPE_WAN || t == QN_DP_IF_TYPE_PHY ||
              t == QN_CONF_DP_IF_TYPE_TRANSCONN) &&
             (F->Flow[0].Acts[0].Flags & kNat) == 0;
    } else if (kind == QN_DP_KEY_L2_KIND_INTRANET) {
        l2 = true;
    }
    for (QN_FLOW &f : F->Flow)
        for (QN_FLOW_ACTIONS &a : f.Acts)
            a.Flags = static_cast<uint8_t>(l2 ? (a.Flags | QN_FLOW_ACT_F_L2) : (a.Flags & ~QN_FLOW_ACT_F_L2));
}

} // namespace

int QN_RuleTableCorrectFlow(QN_DP_KEY *Key, uint8_t MatchType, QN_FLOW *Flow)
{
    if (Key == nullptr || Flow == nullptr)
        return -EINVAL;
    QN_StatsInc(QN_STATS_IDX_DpMatchFlowCorrect);
    if (!QN_FlowIsRev(Flow))
        return -EINVAL;
    QN_DUAL_FLOW *dual = QN_Flow2DualFlow(Flow);
    const QN_FLOW *partner = &dual->Flow[0];
    const bool v4 = QN_DpKeyIsIpv4(Key);
    QN_DP_KEY k = *Key;
    ClearSetCache(&k);
    k.RuleFlags |= QN_DP_KEY_RF_REVALIDATE;
    k.RuleFlags &= static_cast<uint8_t>(~QN_DP_KEY_RF_HAD_SNAT);
    k.SetId = Flow->DstIpSetId;
    const QN_FLOW_ACTIONS &side = SideAction(Flow, MatchType);
    k.PrevOutPortType = side.OutputIdType;
    k.PrevOutPortId = side.OutputId;
    // What the flow translated stays: this direction's source became the partner's destination,
    // and its destination the partner's source.
    const uint8_t mine = Flow->Acts[0].Flags | Flow->Acts[1].Flags;
    const uint8_t theirs = partner->Acts[0].Flags | partner->Acts[1].Flags;
    const bool srcNat = (mine & QN_FLOW_ACT_F_SNAT) || (theirs & QN_FLOW_ACT_F_DNAT);
    const bool dstNat = (mine & QN_FLOW_ACT_F_DNAT) || (theirs & QN_FLOW_ACT_F_SNAT);
    const Endpoint srcTo = EndpointOf(partner->Key, v4, false), dstTo = EndpointOf(partner->Key, v4, true);

    QN_DUAL_FLOW *d = QN_DualFlowAlloc();
    if (d == nullptr) {
        QN_StatsInc(QN_STATS_IDX_DpDualFlowAllocFail);
        return -ENOMEM;
    }
    QN_DualFlowInitFromKey(&k, d);
    d->GenerateType = 2;
    if (MatchType == 1 && QN_ConnRawCntGet() > 0) {
        QN_RcuReadGuard g;
        _QN_RawConnInportLookupFromLPMPolicy_NL(&k);
    }
    if (dstNat) {
        d->Flow[0].Acts[0].Flags |= QN_FLOW_ACT_F_DNAT;
        d->Flow[1].Acts[0].Flags |= QN_FLOW_ACT_F_SNAT;
        SetEndpoint(&d->Flow[1].Key, v4, true, dstTo);
        SetEndpoint(&k.FlowKey, v4, false, dstTo);
    }
    if (k.OutPortType != kDrop) {
        int r;
        {
            QN_RcuReadGuard g;
            r = _QN_PolicyTableLookup(&k, MatchType, 0, d);
        }
        if (r < 0) {
            QN_REVAL_KEY_ERR(r, "Error happened in looking up Policy Table.", &k, Key);
            QN_StatsInc(QN_STATS_IDX_DpMatchPolicyErr);
            QN_DualFlowUnref(d);
            return r;
        }
        if (r == 0) {
            QN_REVAL_KEY_ERR(0, "No matched rule in looking up Policy Table.", &k, Key);
            QN_StatsInc(QN_STATS_IDX_DpMatchPolicyNotMatch);
            QN_DualFlowUnref(d);
            return -ENOENT;
        }
    }
    if (srcNat) {
        d->Flow[0].Acts[0].Flags |= QN_FLOW_ACT_F_SNAT;
        d->Flow[1].Acts[0].Flags |= QN_FLOW_ACT_F_DNAT;
        SetEndpoint(&d->Flow[1].Key, v4, false, srcTo);
        SetEndpoint(&k.FlowKey, v4, true, srcTo);
    }
    SetL2Flags(&k, d);
    QN_FLOW *nf = &d->Flow[0];
    const QN_FLOW_ACTIONS &now = SideAction(nf, MatchType);
    if (now.OutputIdType == k.PrevOutPortType && now.OutputId == k.PrevOutPortId) {
        if (now.OutputIdType != k.InPortType || now.OutputId != k.InPortId) {
            {
                QN_SpinGuard g(&dual->Lock);
                Flow->RevalVer = nf->RevalVer;
                Flow->PolicyVer = nf->PolicyVer;
            }
            QN_DualFlowUnref(d);
            return 0;
        }
        // Back out by the port it came in: the flow would loop.
        for (QN_FLOW &f : d->Flow)
            for (QN_FLOW_ACTIONS &a : f.Acts) {
                a.OutputIdType = kDrop;
                a.OutputId = 0;
            }
        k.OutPortType = kDrop;
        k.OutPortId = 0;
        QN_StatsInc(QN_STATS_IDX_DpMatchFlowLoopDrop);
    }
    if (k.OutPortType == kDrop) {
        QN_StatsInc(QN_STATS_IDX_DpMatchPolicyDrop);
        for (QN_FLOW &f : d->Flow)
            for (QN_FLOW_ACTIONS &a : f.Acts)
                a.Flags &= static_cast<uint8_t>(~kNat);
    }
    QN_RULE_ENTRY *oldRule = QN_GetRuleEntry(Flow->RuleTblType, Flow->RuleIdx);
    QN_RULE_ENTRY *newRule = QN_GetRuleEntry(nf->RuleTblType, nf->RuleIdx);
    if (oldRule == nullptr || newRule == nullptr) {
        QN_StatsInc(QN_STATS_IDX_DpMatchFlowNullRule);
        QN_DualFlowUnref(d);
        return QN_FLOW_ERR_NO_RULE;
    }
    if (oldRule->CustomerId == Flow->CustomerId && oldRule->PolicyId == Flow->PolicyId &&
        oldRule->ActiveFlows.fetch_sub(1, std::memory_order_relaxed) - 1 < 0)
        oldRule->ActiveFlows.fetch_add(1, std::memory_order_relaxed);
    if (newRule->CustomerId == nf->CustomerId && newRule->PolicyId == nf->PolicyId) {
        newRule->ActiveFlows.fetch_add(1, std::memory_order_relaxed);
        newRule->Flows[0].fetch_add(1, std::memory_order_relaxed);
    }
    {
        QN_SpinGuard g(&dual->Lock);
        Flow->RevalVer = nf->RevalVer;
        Flow->PolicyVer = nf->PolicyVer;
        memcpy(Flow->Acts, nf->Acts, sizeof(Flow->Acts));
        Flow->RuleTblType = nf->RuleTblType;
        Flow->RuleIdx = nf->RuleIdx;
        Flow->CustomerId = nf->CustomerId;
        Flow->PolicyId = nf->PolicyId;
        QN_FlagAssign(&Flow->Flags3, QN_FLOW_F3_RELATED, QN_FlagTest(&nf->Flags3, QN_FLOW_F3_RELATED));
        QN_FlagAssign(&Flow->Flags1, QN_FLOW_F1_CONTROL, QN_FlagTest(&nf->Flags1, QN_FLOW_F1_CONTROL));
        QN_FlagSet(&Flow->Flags1, QN_FLOW_F1_ASYM_ROUTING);
        QN_FlagSet(&Flow->Flags2, QN_FLOW_F2_NOT_LEARN_ACTION);
    }
    QN_DualFlowUnref(d);
    return 0;
}
