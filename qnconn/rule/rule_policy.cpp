// The Policy table's walk for a new flow (eleven zones in order; forward, reverse and transit
// matches; unavailable rules retried after 30 s; a WAN-to-WAN decision that loops back to the
// host is refused) and the application of the deciding rule or rule pair to the dual flow.
// Runs on the packet path under RCU: entry locks are held only to read a rule's identity and
// while its actions are written into the flow.
#include <errno.h>
#include <string.h>

#include <initializer_list>

#include "qnconn/base/dp_notify.h"
#include "qnconn/base/dp_stats.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_dp_vpn.h"
#include "qnconn/flow/qn_flow_act.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_policy_probe.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_init.h"
#include "qnconn/rule/rule_pipeline.h"
#include "qnconn/rule/rule_settings.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_POLICY_LOG(Level, Format, ...)                                                                              \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", "<%s:%s:policy>%s[%s:%d] ", Format, ##__VA_ARGS__)

namespace {

// The last two of these types are written only into Acts[1] of a flow, the companion action.
// Acts[0] gets an interface or connection type, or drop.
constexpr uint8_t kLocal = QN_CONF_DP_IF_TYPE_LOCAL;
constexpr uint8_t kWan = QN_CONF_DP_IF_TYPE_WAN;
constexpr uint8_t kLan = QN_CONF_DP_IF_TYPE_LAN;
constexpr uint8_t kDrop = QN_CONF_DP_IF_TYPE_DROP;
constexpr uint8_t kToLanByEngine = QN_DP_IF_TYPE_LAN_BY_ENGINE;
constexpr uint8_t kToLanByConn = QN_DP_IF_TYPE_LAN_BY_CONN;
constexpr uint32_t kLoopDstTimeOut = 3600;

bool IsConnType(uint8_t T)
{
    // TRANSCONN counts as a connection here. Code that must treat it apart from C2C and C2P
    // compares the types itself, as the LAN and local branch of ApplyForward does.
    return T == QN_CONF_DP_IF_TYPE_QNCONN_C2C || T == QN_CONF_DP_IF_TYPE_QNCONN_C2P ||
           T == QN_CONF_DP_IF_TYPE_TRANSCONN;
}

// The reverse key: the flow's return direction, from the output back to the input.
void ReverseKey(const QN_DP_KEY *K, QN_DP_KEY *R)
{
    *R = *K;
    // R must be another object than K: the addresses and ports are read back from K after R has
    // been partly overwritten. What is not swapped here, such as the VPN, the parse flags and the
    // policy ids, stays as in the forward key.
    if (QN_DpKeyIsIpv4(K)) {
        R->FlowKey.Ip.V4.SrcAddr = K->FlowKey.Ip.V4.DstAddr;
        R->FlowKey.Ip.V4.DstAddr = K->FlowKey.Ip.V4.SrcAddr;
    } else {
        memcpy(R->FlowKey.Ip.V6.SrcAddr, K->FlowKey.Ip.V6.DstAddr, 16);
        memcpy(R->FlowKey.Ip.V6.DstAddr, K->FlowKey.Ip.V6.SrcAddr, 16);
    }
    R->FlowKey.SrcPort = K->FlowKey.DstPort;
    R->FlowKey.DstPort = K->FlowKey.SrcPort;
    // The ports swap as pairs of type and id. A packet in on WAN 1 and out on LAN 2 gives a
    // reverse key in on LAN 2 and out on WAN 1.
    R->InPortType = K->OutPortType;
    R->InPortId = K->OutPortId;
    R->OutPortType = K->InPortType;
    R->OutPortId = K->InPortId;
    // Its set answers are its own: the caller's cache holds the forward direction's.
    R->IpsetMatched = nullptr;
}

// Records whether the entry's output could be resolved and reports only changes of that state.
// Candidate reads the flag and the time to hold an unavailable entry back for a while. The caller
// must not hold the entry's lock, since it is taken here.
void Availability(QN_RULE_ENTRY *E, uint8_t Zone, bool Usable)
{
    uint32_t vpn, cust, id, dc, dcl;
    {
        QN_SpinGuard g(&E->Lock);
        const bool unavail = (E->Flags & QN_RULE_ENTRY_F_UNAVAILABLE) != 0;
        // The entry is already in the wanted state: unavailable and not usable, or available and
        // usable. Without this return each matching packet would send a notice.
        if (unavail == !Usable)
            return;
        if (Usable) {
            E->Flags &= ~QN_RULE_ENTRY_F_UNAVAILABLE;
            E->UnavailTime = 0;
        } else {
            E->Flags |= QN_RULE_ENTRY_F_UNAVAILABLE;
            // The time is that of the change to unavailable. A later retry that fails again
            // returns above and leaves it as it is.
            E->UnavailTime = QN_FlowNow();
        }
        // The identity is copied under the same lock as the flag change, so the notice names the
        // rule whose state changed even if the entry is reused right after.
        vpn = E->VpnId;
        cust = E->CustomerId;
        id = E->PolicyId;
        dc = E->DstCustomerId;
        dcl = E->DstClientId;
    }
    // Sent after the guard's scope has ended, so the entry's spin lock is not held during logging
    // and notification.
    _QN_PolicyStateNotify(vpn, cust, id, Zone, Usable ? QN_POLICY_STATE_AVAILABLE : QN_POLICY_STATE_UNAVAILABLE, dc,
                          dcl);
}

// Which output the rule names for the key (0) or -2 when none is usable.
int Output(const QN_DP_KEY *K, QN_RULE_ENTRY *E, QN_RULE_MATCH_RESULT *M)
{
    // The VPN goes in as the rule's own and is passed by address, so the call can replace it. What
    // comes back becomes the match result's OutVpnId.
    uint32_t vpn = E->VpnId;
    QN_RULE_OUTPUT out;
    memset(&out, 0, sizeof(out));
    QN_RULE_ACTIONS *a = QN_RcuDereference(E->Actions);
    const int rc = QN_RuleActionsGetOutput(K, a, &vpn, &out);
    // On failure M keeps what it had. The callers answer with Availability(false) and go on with
    // the walk.
    if (rc < 0)
        return rc;
    M->OutVpnId = vpn;
    M->Output = out;
    return 0;
}

// Candidate test of one entry: its identity, flags and version under its lock. The version is
// read before the caller reads the classifier and actions, and is what the flow records.
bool Candidate(QN_RULE_ENTRY *E, const QN_DP_KEY *K, uint8_t Zone, uint32_t *Cust, uint32_t *Id, uint32_t *Flags,
               uint8_t *Proxy, int32_t *Ver)
{
    uint32_t vpn;
    uint64_t since;
    {
        // One lock hold covers all the fields, so the identity, flags and time tested below belong
        // to the same state of the entry. The tests themselves run on the copies, after the lock
        // is released.
        QN_SpinGuard g(&E->Lock);
        *Ver = E->Version.load(std::memory_order_acquire);
        *Flags = E->Flags;
        vpn = E->VpnId;
        *Cust = E->CustomerId;
        *Id = E->PolicyId;
        since = E->UnavailTime;
        *Proxy = E->ProxyProtocol;
    }
    // Customer 0 with policy 0 marks an entry that holds no rule; a deleted rule looks like this.
    if (*Cust == 0 && *Id == 0)
        return false;
    if (vpn != QN_RULE_VPN_ANY && vpn != K->FlowKey.VpnId)
        return false;
    // With this parse flag set, zone 9 offers only the rules that are open to any VPN; a rule
    // bound to the packet's own VPN is passed over.
    if (Zone == 9 && (K->ParseFlags & QN_DP_KEY_PF_INREC_BIT0) != 0 && vpn != QN_RULE_VPN_ANY)
        return false;
    if (*Flags & (QN_RULE_ENTRY_F_INVALID | QN_RULE_ENTRY_F_OFFLOAD))
        return false;
    // A rule states which layers it serves, and the packet's layer picks the flag to test. An
    // entry flagged only for layer 3 is no candidate for a layer-2 packet.
    const bool l2 = (K->ParseFlags & QN_DP_KEY_PF_L2) != 0;
    if (!(*Flags & (l2 ? QN_RULE_ENTRY_F_L2 : QN_RULE_ENTRY_F_L3)))
        return false;
    // The wait includes its last millisecond: an entry marked at 1000 with a limit of 30000 is
    // refused up to 31000 and tried again from 31001. The flag itself stays set until Availability
    // sees a usable output.
    if ((*Flags & QN_RULE_ENTRY_F_UNAVAILABLE) && QN_FlowNow() <= since + QN_RULE_UNAVAIL_MAX_TIME_MS)
        return false;
    if ((*Flags & QN_RULE_ENTRY_F_RELATED) && (K->ParseFlags & QN_DP_KEY_PF_PROBE_NO_RELATED))
        return false;
    return true;
}

// The LPM step of a lookup: the VPN's peer-site prefixes that hold the destination (Lf) and the
// source (Lr), asked once, at the first zone from 5 to 7 that the walk reaches.
struct LpmState {
    // Set as soon as the step starts, so one lookup queries the set at most once, although three
    // zones ask for it.
    bool Done = false;
    bool Have = false; // the VPN has an LPM set: zones 5 to 7 are LPM zones
    // Neither address gave a usable hit, so no rule of zones 5 to 7 could match and the walk
    // passes them over.
    bool SkipZones = false;
    // Both results are owned here and freed by the destructor, also when only one could be
    // allocated. The struct must not be copied, because both copies would free the same results.
    QN_IPSET_QUERY_RESULT *Fwd = nullptr, *Rev = nullptr;
    bool HasFwd = false, HasRev = false;
    ~LpmState()
    {
        if (Fwd != nullptr)
            QN_IPSetQueryResultFree(Fwd);
        if (Rev != nullptr)
            QN_IPSetQueryResultFree(Rev);
    }
};

// An address can be in the set without any policy id attached. Such a hit counts as none, and the
// test also makes it valid to read PolicyId[0] in LpmStep.
bool HasIds(const QN_IPSET_QUERY_RESULT *R)
{
    return R != nullptr && R->Policy != nullptr && R->Policy->PolicyIdNum > 0;
}

// 0, or -12 without a query result. No LPM set: nothing is done and the zones are ordinary.
int LpmStep(const QN_DP_KEY *K, LpmState *L)
{
    L->Done = true;
    const int32_t set = QN_RuleLpmPolicyIpsetGet(K->FlowKey.VpnId);
    L->Have = set >= 0;
    if (!L->Have)
        return 0;
    L->Fwd = QN_IPSetQueryResultAlloc();
    L->Rev = QN_IPSetQueryResultAlloc();
    // No cleanup is needed here: the result that was allocated, if any, is freed with the
    // LpmState.
    if (L->Fwd == nullptr || L->Rev == nullptr)
        return -ENOMEM;
    int r1, r2;
    if (QN_DpKeyIsIpv4(K)) {
        r1 = QN_IPSetQueryIpById(set, K->FlowKey.Ip.V4.DstAddr, nullptr, L->Fwd);
        r2 = QN_IPSetQueryIpById(set, K->FlowKey.Ip.V4.SrcAddr, nullptr, L->Rev);
    } else if (QN_DpKeyIsIpv6(K)) {
        r1 = QN_IPSetQueryIp6ById(set, K->FlowKey.Ip.V6.DstAddr, nullptr, L->Fwd);
        r2 = QN_IPSetQueryIp6ById(set, K->FlowKey.Ip.V6.SrcAddr, nullptr, L->Rev);
    } else {
        // A packet of neither family counts as a miss in both directions, so in a VPN with an LPM
        // set it skips zones 5 to 7.
        r1 = r2 = -ENOENT;
    }
    // The destination's hit serves forward matches and the source's hit serves reverse ones. The
    // walk then accepts an entry only if its policy id is in the result for that direction.
    L->HasFwd = r1 == 0 && HasIds(L->Fwd);
    L->HasRev = r2 == 0 && HasIds(L->Rev);
    // An untrusted LAN source reaches a peer-site prefix only through a rule of the agent's own.
    if (L->HasFwd && (K->MatchFlags & QN_DP_KEY_MF_TRUSTED_SRC) == 0 &&
        (L->Fwd->Policy->PolicyId[0] & QN_CONF_RULE_LOCAL_ID) == 0)
        L->HasFwd = false;
    // Computed after the trust test above. An untrusted source that loses its forward hit still
    // walks the zones if the source address itself has a hit, but then only reverse matches can be
    // found there.
    L->SkipZones = !L->HasFwd && !L->HasRev;
    return 0;
}

// What the walk has found so far in one zone. A new one is made for each zone, so both rules of a
// transit pair come from the same zone and half a pair is not carried into the next one.
struct ZoneState {
    QN_RULE_ENTRY *Fwd = nullptr, *Rev = nullptr;
    // The ids are kept from the candidate test, because the entries are unlocked between the match
    // and the application. The pair lock is taken and released with these same values.
    uint32_t FwdId = 0, RevId = 0;
    int32_t FwdVer = 0, RevVer = 0; // the rules' versions as read before their match
    // Zero while nothing is found, then one of the QN_POLICY_MATCH values.
    uint8_t State = 0;
    // Once set it stays set for the rest of the zone. A single hit then no longer decides by
    // itself, and the walk looks for the rule of the other direction.
    bool Transit = false;
    QN_RULE_MATCH_RESULT FwdResult, RevResult;
    ZoneState()
    {
        // Results start zeroed, so one that was not filled reads as output type 0 and id 0, which
        // the code treats as no output named.
        memset(&FwdResult, 0, sizeof(FwdResult));
        memset(&RevResult, 0, sizeof(RevResult));
    }
};

// A WAN-in decision that sends the packet out a WAN toward an address that routes back to the
// host itself: refused, and the address remembered for an hour. Both families alike.
bool LoopsBack(const QN_DP_KEY *K, const ZoneState &Z)
{
    // Only packets that came in on a WAN and are IPv4 or IPv6 are tested; the others are let
    // through. When this returns true, the walk goes on with the next zone.
    const bool v4 = QN_DpKeyIsIpv4(K);
    if (K->InPortType != kWan || (!v4 && !QN_DpKeyIsIpv6(K)))
        return false;
    QN_RULE_OUTPUT o = Z.FwdResult.Output;
    // Finds the output the packet would really take. A reverse match, a rule that names none, or a
    // wildcard id leaves the output to routing, which is already in the key. For C2C and C2P the
    // wildcard id is not treated this way. ApplyForward makes the same substitution, so the two
    // must stay in step.
    if (Z.State == QN_POLICY_MATCH_REVERSE || (o.Type == 0 && o.Id == 0) ||
        (o.Type != QN_CONF_DP_IF_TYPE_QNCONN_C2C && o.Type != QN_CONF_DP_IF_TYPE_QNCONN_C2P &&
         o.Id == QN_RULE_OUTPUT_WILDCARD_ID)) {
        o.Type = K->OutPortType;
        o.Id = K->OutPortId;
    }
    if (o.Type != kWan)
        return false;
    const int32_t set = QN_RuleLoopDstIpsetId();
    if (set < 0)
        return false;
    const QN_BE32 dst4 = K->FlowKey.Ip.V4.DstAddr;
    const uint8_t *dst6 = K->FlowKey.Ip.V6.DstAddr;
    // An address still remembered from an earlier refusal is refused at once, without a route
    // query. Both query results are passed as null because only the hit matters.
    if ((v4 ? QN_IPSetQueryIpById(set, dst4, nullptr, nullptr) : QN_IPSetQueryIp6ById(set, dst6, nullptr, nullptr)) ==
        0)
        return true;
    uint8_t type = 0;
    int32_t id = 0;
    // Asks which output the destination has, given the source and the WAN chosen above. If the
    // query fails, the decision is allowed to stand.
    const int rc = v4 ? QN_GetOutputInfo(K->FlowKey.VpnId, dst4, K->FlowKey.Ip.V4.SrcAddr, o.Type, o.Id, &type, &id)
                      : QN_GetOutputInfoIp6(K->FlowKey.VpnId, dst6, K->FlowKey.Ip.V6.SrcAddr, o.Type, o.Id, &type, &id);
    if (rc == 0 && type == kLocal) {
        if (v4)
            QN_IPSetAddIpById(set, dst4, kLoopDstTimeOut);
        else
            QN_IPSetAddIp6ById(set, dst6, kLoopDstTimeOut);
        // The refusal does not depend on the address being stored. If the add fails, the next
        // packet to it simply asks for the route again.
        return true;
    }
    return false;
}

// Ver is the rule's version as the caller read it before it matched the rule: the entry may
// hold a newer one by now, whose classifier and actions M was not made from.
void Stamp(QN_FLOW *F, const QN_RULE_ENTRY *R, int32_t Ver, const QN_RULE_MATCH_RESULT *M, bool RevMatched, bool Pair)
{
    // Written into one direction of the dual flow, so each application calls it twice. The
    // identity and flags come from the entry itself, whose lock the caller holds; the index and
    // domain ids come from the match result.
    F->RuleTblType = QN_CONF_RULE_TBL_TYPE_POLICY;
    F->CustomerId = R->CustomerId;
    F->PolicyId = R->PolicyId;
    F->RuleIdx = M->Index;
    F->PolicyVer = Ver;
    // Each flag is assigned, not only set, so a bit left from an earlier use of the flow is
    // cleared when the rule does not have it.
    QN_FlagAssign(&F->Flags3, QN_FLOW_F3_RELATED, (R->Flags & QN_RULE_ENTRY_F_RELATED) != 0);
    QN_FlagAssign(&F->Flags1, QN_FLOW_F1_CONTROL, (R->Flags & QN_RULE_ENTRY_F_CTRL_FLOW) != 0);
    // Marks the direction that runs against its rule. A forward match has it on the reverse flow,
    // a reverse match on the forward flow, and a transit pair on neither.
    // _QN_UpdateDualFlowFromUpdatedPolicyRule reads it to tell these cases apart.
    QN_FlagAssign(&F->Flags1, QN_FLOW_F1_DIR, RevMatched);
    QN_FlagAssign(&F->Flags1, QN_FLOW_F1_PASS_ID, Pair);
    F->OrchDomainSetId = M->OrchDomainSetId;
    F->OrchIpSetId = M->OrchIpsetId;
    F->OrchAppId = M->OrchAppId;
}

using namespace qnflowact;

void SetPolicyMark(QN_FLOW_ACTIONS *A, uint32_t Id)
{
    A->Flags |= QN_FLOW_ACT_F_SET_POLICYID;
    A->SetPolicyId = Id;
}

bool L2KindHooked(const QN_DP_KEY *K)
{
    return ((K->ParseFlags & QN_DP_KEY_PF_L2_KIND_MASK) >> QN_DP_KEY_PF_L2_KIND_SHIFT) == QN_DP_KEY_L2_KIND_HOOKED;
}

// Whether a rule's acceleration holds for the packet's key alone: only a TCP flow of either
// family whose segments carry no signature option (the end hosts sign them: a split session
// could not carry them).
bool KeyAccelerates(const QN_DP_KEY *K, const QN_RULE_ACTIONS *A)
{
    return A != nullptr && (A->Flags & QN_CONF_RULE_ACTION_ACCE) != 0 && K->FlowKey.Proto == 6 &&
           (QN_DpKeyIsIpv4(K) || QN_DpKeyIsIpv6(K)) && (K->ParseFlags & QN_DP_KEY_PF_TCP_AUTH_OPT) == 0;
}

// Whether a rule's acceleration holds for the flow: as for its key, and its forward direction
// is not an asymmetric route. Every state asks this for each rule it applies, so a transit pair
// accelerates no flow that a forward rule would not.
bool Accelerates(const QN_DP_KEY *K, const QN_RULE_ACTIONS *A, const QN_FLOW *Fwd)
{
    return KeyAccelerates(K, A) && !QN_FlagTest(&Fwd->Flags1, QN_FLOW_F1_ASYM_ROUTING);
}

// The probe mark of a flow that a probe entry forced onto its output: its traffic is the
// agent's own and stays out of the audits and flow reports.
void MarkPolicyProbe(QN_FLOW *F, const QN_RULE_MATCH_RESULT *M)
{
    QN_FlagAssign(&F->Flags2, QN_FLOW_F2_POLICY_PROBE, (M->Flags & QN_RULE_MATCH_F_PROBE_OUTPUT) != 0);
}

bool Raw(uint32_t Id)
{
    // The counter is tested first, so a host without raw connections pays for no lookup by id. The
    // id says nothing of its type: callers must know that it belongs to a C2C connection.
    return QN_ConnRawCntGet() > 0 && QN_ConnIsRawConn(Id) != 0;
}

// VPN, policy marks, register, DSCP and resubmission: what states 1 and 3 end with.
void FinalSteps(QN_DP_KEY *K, QN_DUAL_FLOW *F, const QN_RULE_ACTIONS *A, const QN_RULE_MATCH_RESULT *M, uint8_t State)
{
    QN_FLOW *fwd = &F->Flow[0], *rev = &F->Flow[1];
    // A packet that stays in its VPN needs no action. If key VPN 5 leaves in VPN 7, both
    // directions get the set-VPN action, the reverse flow is keyed in VPN 7, and from here on the
    // packet's own key also says 7.
    if (M->OutVpnId == K->FlowKey.VpnId || M->OutVpnId == QN_RULE_VPN_ANY) {
        K->OutVpnId = K->FlowKey.VpnId;
    } else {
        fwd->Acts[0].Flags |= QN_FLOW_ACT_F_SET_VPNID;
        rev->Acts[0].Flags |= QN_FLOW_ACT_F_SET_VPNID;
        rev->Key.VpnId = M->OutVpnId;
        K->FlowKey.VpnId = M->OutVpnId;
        K->OutVpnId = M->OutVpnId;
    }
    // The forward mark is, in this order, the value the rule sets, the received reverse mark for a
    // transit pair, and the rule's own policy id. With policy 40 and a set value of 12 the key
    // gets 12 and the flow an action to write it. Without a set value the mark is 40 and no action
    // is needed.
    uint32_t mark;
    if (A != nullptr && (A->Flags & QN_CONF_RULE_ACTION_SET_POLICY))
        mark = A->SetPolicyId;
    else if (QN_FlagTest(&fwd->Flags1, QN_FLOW_F1_PASS_ID) && K->InPolicyId[QN_DP_KEY_POLICY_REV_MARK] != 0)
        mark = K->InPolicyId[QN_DP_KEY_POLICY_REV_MARK];
    else
        mark = fwd->PolicyId;
    K->InPolicyId[QN_DP_KEY_POLICY_FWD_MARK] = mark;
    if (mark != fwd->PolicyId)
        SetPolicyMark(&fwd->Acts[0], mark);
    // Only for a single forward rule. For a pair, ApplyBidir chooses the reverse mark itself after
    // this call, because the second rule may set one.
    const uint32_t revMark = K->InPolicyId[QN_DP_KEY_POLICY_REV_MARK];
    if (State == QN_POLICY_MATCH_FORWARD && revMark != 0 && revMark != rev->PolicyId)
        SetPolicyMark(&rev->Acts[0], revMark);
    if (A == nullptr)
        return;
    if (A->Flags & QN_CONF_RULE_ACTION_SET_REG)
        QN_DpKeyReg(K) = A->SetRegValue;
    // DSCP is written for the forward direction only. In a pair, the second rule supplies the
    // value for the return.
    if (A->Flags & QN_CONF_RULE_ACTION_SET_DSCP) {
        fwd->Acts[0].Flags |= QN_FLOW_ACT_F_SET_DSCP;
        fwd->Acts[0].Dscp = A->SetDscpValue;
    }
    // The request is left in two places: on the flow's action and on the key of the packet in
    // hand.
    if (A->Flags2 & QN_RULE_ACTIONS_F2_RESUBMIT) {
        QN_FlagSet(&fwd->Acts[0].Flags2, QN_FLOW_ACT_F2_RESUBMIT);
        K->RuleFlags |= QN_DP_KEY_RF_RESUBMIT_REQ;
    }
}

// Applies a rule that matched in the packet's own direction. It stamps both flows, settles the
// output (the rule's, or routing's if it names none), lets DNS and source translation adjust it,
// then fills four actions by output and input type. Acts[0] says where a direction's packets go;
// Acts[1] is set to the engine, a raw connection or drop. The caller holds R's lock, and the key
// ends up with the chosen output.
int ApplyForward(QN_DP_KEY *K, uint8_t Mode, uint8_t DnsKind, QN_RULE_ENTRY *R, int32_t Ver, QN_RULE_MATCH_RESULT *M,
                 QN_DUAL_FLOW *F)
{
    QN_FLOW *fwd = &F->Flow[0], *rev = &F->Flow[1];
    const QN_RULE_ACTIONS *A = QN_RcuDereference(R->Actions);
    Stamp(fwd, R, Ver, M, false, false);
    fwd->DstIpSetId = M->DstIpsetId;
    fwd->Acts[0].Proxy = R->ProxyProtocol;
    MarkPolicyProbe(fwd, M);
    Stamp(rev, R, Ver, M, true, false);
    MarkPolicyProbe(rev, M);
    QN_FlagAssign(&F->Flags, QN_DUAL_FLOW_F_DNS_TTL_EXPIRED, (M->Flags & QN_RULE_MATCH_F_DNS_TTL_EXPIRED) != 0);
    if (M->Flags & QN_RULE_MATCH_F_DNS_TTL_EXPIRED)
        QN_StatsInc(QN_STATS_IDX_DpMatchDnsTtlExpired);
    uint8_t t = M->Output.Type;
    uint32_t n = M->Output.Id;
    const bool p = (M->Output.Flags & QN_RULE_OUTPUT_F_PRIORITY) != 0;
    // No output named, or a wildcard id on a type other than C2C and C2P: the output that routing
    // put in the key is used. A WAN wildcard can thus become a LAN output if that is where the
    // route leads.
    if ((t == 0 && n == 0) ||
        (t != QN_CONF_DP_IF_TYPE_QNCONN_C2C && t != QN_CONF_DP_IF_TYPE_QNCONN_C2P && n == QN_RULE_OUTPUT_WILDCARD_ID)) {
        t = K->OutPortType;
        n = K->OutPortId;
    }
    // A DNS query may be sent to the resolver of the chosen output instead of the one it named.
    if (DnsKind == 1 || DnsKind == 2) {
        // Both resolver helpers get the output type and id by address and may change them, so this
        // must come before anything that depends on the output.
        int rc = 0;
        const bool local = K->OutPortType == kLocal;
        // Mode 1 means that the rule matched a DNS query by a domain name id, which both
        // directions then record. A query hooked at layer 2 toward a bridge WAN keeps the resolver
        // it named.
        if (Mode == 1) {
            fwd->AcsNameId = M->AcsNameId;
            rev->AcsNameId = M->AcsNameId;
            const bool bridged = L2KindHooked(K) && QN_WanIsBridge(static_cast<uint8_t>(n), M->OutVpnId) != 0;
            if (t == kWan && !bridged)
                rc = _QN_UpdateDualFlowFromWanDns(K, F, &t, &n);
            else if ((t == QN_CONF_DP_IF_TYPE_QNCONN_C2C || t == QN_CONF_DP_IF_TYPE_QNCONN_C2P) && local)
                rc = _QN_UpdateDualFlowFromQNConnDns(K, F, &t, &n);
        } else {
            // Outside mode 1 a query toward a WAN is redirected only if it came in on a connection
            // or was addressed to the host itself.
            if (t == kWan && (IsConnType(K->InPortType) || local))
                rc = _QN_UpdateDualFlowFromWanDns(K, F, &t, &n);
            else if ((t == QN_CONF_DP_IF_TYPE_QNCONN_C2C || t == QN_CONF_DP_IF_TYPE_QNCONN_C2P) && local)
                rc = _QN_UpdateDualFlowFromQNConnDns(K, F, &t, &n);
        }
        if (rc < 0)
            return -EINVAL;
    }
    // Two different facts: acc is what this rule grants to the flow, and inAcc is whether the
    // packet itself arrived accelerated. Replies that go back over the input connection follow
    // inAcc, since the sender's side decided it.
    const bool acc = Accelerates(K, A, fwd);
    const bool inAcc = (K->MatchFlags & QN_DP_KEY_MF_ACCELERATED) != 0;
    const uint8_t I = K->InPortType;
    const uint32_t i = K->InPortId;
    // Only C2C ids are asked, so a WAN or LAN whose number equals that of a raw connection is not
    // mistaken for one.
    const bool outRaw = t == QN_CONF_DP_IF_TYPE_QNCONN_C2C && Raw(n);
    const bool inRaw = I == QN_CONF_DP_IF_TYPE_QNCONN_C2C && Raw(i);
    if (M->Flags & QN_RULE_MATCH_F_PROBE_OUTPUT)
        _QN_UpdateDualFlowFromSnatInfo(K, F, 1, 0, 0, 0, nullptr, nullptr);
    QN_FLOW_ACTIONS &fl = fwd->Acts[0], &fw = fwd->Acts[1], &rl = rev->Acts[0], &rw = rev->Acts[1];
    if (t == kWan) {
        // WAN to WAN: from WAN 1 to WAN 2 the forward action is WAN 2 and the reverse one WAN 1.
        // Both directions share the rule's acceleration and priority and go through the engine.
        if (I == kWan) {
            Act(&fl, kWan, n);
            Acce(&fl, acc);
            Prio(&fl, p);
            Act(&fw, kToLanByEngine, 0);
            Acce(&fw, acc);
            Prio(&fw, p);
            Act(&rl, I, i);
            Acce(&rl, acc);
            Prio(&rl, p);
            Act(&rw, kToLanByEngine, 0);
            Acce(&rw, acc);
            Prio(&rw, p);
        } else if (IsConnType(I)) {
            Act(&fl, kWan, n);
            // Traffic of a raw connection is handed on by that connection. For any other input
            // connection the companion action is drop.
            if (inRaw) {
                Act(&fw, kToLanByConn, i);
                Acce(&fw, inAcc);
            } else {
                Act(&fw, kDrop, 0);
            }
            Act(&rl, I, i);
            L2Conn(&rl, QN_ConnIsL2Conn(i));
            Acce(&rl, inAcc);
            Act(&rw, kToLanByEngine, 0);
        } else {
            // A DHCP relay packet (UDP from port 67 to port 67) is exempt from the source rewrite
            // below and keeps its source address.
            const bool dhcpRelay = K->FlowKey.Proto == 17 && K->FlowKey.SrcPort == 67 && K->FlowKey.DstPort == 67;
            // Only a packet of the host itself that the rule moves off its routed output is looked
            // at. Its source address was settled before the rule was known and may belong to
            // another WAN.
            if (I == kLocal && !dhcpRelay && !(K->OutPortType == t && K->OutPortId == n)) {
                QN_IP_TYPE_ADDR src;
                memset(&src, 0, sizeof(src));
                if (QN_DpKeyIsIpv4(K)) {
                    src.AddrType = QN_IN_ADDR_TYPE_IPV4;
                    src.Addr.Ip = K->FlowKey.Ip.V4.SrcAddr;
                } else {
                    src.AddrType = QN_IN_ADDR_TYPE_IPV6;
                    memcpy(&src.Addr, K->FlowKey.Ip.V6.SrcAddr, 16);
                }
                QN_IF_ATTR attr;
                const bool owned = QN_IfGetAttrbyVpnIdAndAddr(&src, K->InVpnId, &attr) == 0;
                // The source is rewritten if no interface of the input VPN owns it, or if it
                // belongs to another WAN. With a source on WAN 1 and an output of WAN 2 it is
                // rewritten; an owned address with WanId 0 is kept. The attributes are read only
                // when the query succeeded.
                if (!owned || (attr.WanId != 0 && attr.WanId != n)) {
                    const int rc = _QN_UpdateDualFlowFromSnatInfo(K, F, 0, 0, t, n, nullptr, nullptr);
                    if (rc < 0)
                        return rc;
                }
            }
            Act(&fl, t, n);
            Acce(&fl, acc);
            Prio(&fl, p);
            Act(&fw, kDrop, 0);
            // The host itself has no interface number, so a local output is stored with id 0, here
            // and in the LAN branch below.
            Act(&rl, I, I == kLocal ? 0 : i);
            Acce(&rl, acc);
            Prio(&rl, p);
            Act(&rw, kToLanByEngine, 0);
            Acce(&rw, acc);
            Prio(&rw, p);
        }
        K->OutPortType = kWan;
        K->OutPortId = n;
    } else if (IsConnType(t)) {
        Act(&fl, t, n);
        L2Conn(&fl, QN_ConnIsL2Conn(n));
        Acce(&fl, acc);
        QN_FlagSet(&fl.Flags2, QN_FLOW_ACT_F2_ACCE_TBD);
        Act(&rl, I, i);
        L2Conn(&rl, QN_ConnIsL2Conn(i));
        // The companion action of the return depends on what carries it: the engine for TRANSCONN,
        // the connection for a raw one, and drop for the others.
        if (t == QN_CONF_DP_IF_TYPE_TRANSCONN) {
            Act(&rw, kToLanByEngine, 0);
        } else if (outRaw) {
            Act(&rw, kToLanByConn, n);
            Acce(&rw, acc);
        } else {
            Act(&rw, kDrop, 0);
        }
        Act(&fw, I == kWan ? kToLanByEngine : kDrop, 0);
        K->OutPortType = t;
        K->OutPortId = n;
    } else if (t == kLan || t == QN_DP_IF_TYPE_PHY || t == kLocal) {
        Act(&fl, t, t == kLocal ? 0 : n);
        Act(&rl, I, i);
        Act(&rw, kDrop, 0);
        // Only a WAN input gets the rule's acceleration and priority here, in both directions.
        // From a C2C or C2P connection the return follows the state of the arrival instead.
        if (I == kWan) {
            Acce(&fl, acc);
            Prio(&fl, p);
            Act(&fw, kToLanByEngine, 0);
            Acce(&fw, acc);
            Prio(&fw, p);
            Acce(&rl, acc);
            Prio(&rl, p);
        } else if (I == QN_CONF_DP_IF_TYPE_QNCONN_C2C || I == QN_CONF_DP_IF_TYPE_QNCONN_C2P) {
            Acce(&rl, inAcc);
            if (inRaw) {
                Act(&fw, kToLanByConn, i);
                Acce(&fw, inAcc);
            } else {
                Act(&fw, kDrop, 0);
            }
        } else {
            Act(&fw, kDrop, 0);
        }
        // Taken from the action and not from t and n, so a local output reaches the key with id 0.
        K->OutPortType = fl.OutputIdType;
        K->OutPortId = fl.OutputId;
    } else {
        // An output type that no branch handles is a match that drops, not an error: the walk ends
        // and the caller gets the forward state. FinalSteps is not run, so no VPN, mark or DSCP of
        // the rule is applied.
        for (QN_FLOW_ACTIONS *a : {&fl, &fw, &rl, &rw})
            Act(a, kDrop, 0);
        K->OutPortType = kDrop;
        K->OutPortId = 0;
        K->RuleFlags &= static_cast<uint8_t>(~QN_DP_KEY_RF_ACCE);
        return 0;
    }
    K->RuleFlags = static_cast<uint8_t>(acc ? (K->RuleFlags | QN_DP_KEY_RF_ACCE) : (K->RuleFlags & ~QN_DP_KEY_RF_ACCE));
    FinalSteps(K, F, A, M, QN_POLICY_MATCH_FORWARD);
    return 0;
}

// Applies a rule that describes the opposite direction. The packet goes where the key's output
// already points, and the rule governs the return, so its marks and DSCP land on the reverse flow.
// The caller holds R's lock.
int ApplyReverse(QN_DP_KEY *K, QN_RULE_ENTRY *R, int32_t Ver, QN_RULE_MATCH_RESULT *M, QN_DUAL_FLOW *F)
{
    QN_FLOW *fwd = &F->Flow[0], *rev = &F->Flow[1];
    const QN_RULE_ACTIONS *A = QN_RcuDereference(R->Actions);
    // This is only logged; the application goes on with the WAN output.
    if (K->OutPortType == kWan)
        QN_POLICY_LOG(QN_LOG_LEVEL_WARN,
                      "Potential wrong output type for policy matched in reverse: policyid=%u:%u, output=(wan:%u).\n",
                      R->CustomerId, R->PolicyId, K->OutPortId);
    const uint8_t I = K->InPortType;
    const uint32_t i = K->InPortId;
    const bool inAcc = (K->MatchFlags & QN_DP_KEY_MF_ACCELERATED) != 0;
    QN_FLOW_ACTIONS &fl = fwd->Acts[0], &fw = fwd->Acts[1], &rl = rev->Acts[0], &rw = rev->Acts[1];
    Stamp(fwd, R, Ver, M, true, false);
    fwd->DstIpSetId = M->DstIpsetId;
    Act(&fl, K->OutPortType, K->OutPortId);
    L2Conn(&fl, QN_ConnIsL2Conn(K->OutPortId));
    fl.Proxy = R->ProxyProtocol;
    Stamp(rev, R, Ver, M, false, false);
    Act(&rl, I, i);
    L2Conn(&rl, QN_ConnIsL2Conn(i));
    Acce(&rl, inAcc);
    // Routing serves VPN 0 and the VPNs with a namespace of their own: in any other VPN a flow
    // that a point of presence opens has no output yet, and takes the layer-3 default of zone 9.
    if (I == QN_CONF_DP_IF_TYPE_QNCONN_C2P && K->FlowKey.VpnId != 0 &&
        QN_DpVpnGetIfUseNamespace(K->FlowKey.VpnId) == 0) {
        QN_RULE_MATCH_RESULT d;
        memset(&d, 0, sizeof(d));
        // If no zone 9 rule matches, the output from routing stays. If one does, its output
        // replaces both the key's and the one already written into the forward action.
        if (_QN_GET_ZONE_L3_DEFAULT_ACT(K, &d) == 0) {
            M->OutVpnId = d.OutVpnId;
            K->OutPortType = d.Output.Type;
            K->OutPortId = d.Output.Id;
            Act(&fl, d.Output.Type, d.Output.Id);
            L2Conn(&fl, QN_ConnIsL2Conn(d.Output.Id));
        }
    }
    // Read after the zone 9 default may have replaced the output, so the checks below judge the
    // final one.
    const uint8_t o = K->OutPortType;
    const bool lanLike = o == kLan || o == kLocal || o == QN_DP_IF_TYPE_PHY;
    if (IsConnType(I)) {
        const bool inRaw = I == QN_CONF_DP_IF_TYPE_QNCONN_C2C && Raw(i);
        // When both the input and the rule's output are raw connections, the rule's is used for
        // the handover and the return. In on raw 7 with a rule naming raw 9, the reply leaves by
        // 9; if 9 is not raw, everything stays on 7.
        if (inRaw) {
            if (Raw(M->Output.Id)) {
                const bool acc = Accelerates(K, A, fwd);
                Act(&fw, kToLanByConn, M->Output.Id);
                Acce(&fw, acc);
                Act(&rl, QN_CONF_DP_IF_TYPE_QNCONN_C2C, M->Output.Id);
                Acce(&rl, acc);
            } else {
                Act(&fw, kToLanByConn, i);
                Acce(&fw, inAcc);
            }
        } else {
            Act(&fw, kDrop, 0);
        }
        // A packet from a connection may go only to a WAN, a LAN, a physical port or the host.
        // Another connection as output is an error here, because transit needs the rule pair that
        // ApplyBidir handles.
        if (o == kWan) {
            Act(&rw, kToLanByEngine, 0);
        } else if (lanLike) {
            Act(&rw, kDrop, 0);
        } else {
            QN_POLICY_LOG(QN_LOG_LEVEL_WARN, "Invalid reverse match mode: %u->%u!\n", I, o);
            return -EINVAL;
        }
    } else if (I == kWan) {
        // A WAN packet whose rule names a TRANSCONN sends its return over it. Otherwise the output
        // must be a LAN, a physical port or the host.
        if (M->Output.Type == QN_CONF_DP_IF_TYPE_TRANSCONN) {
            Act(&fw, K->OutPortType, K->OutPortId);
            Act(&rl, QN_CONF_DP_IF_TYPE_TRANSCONN, M->Output.Id);
            Act(&rw, kDrop, 0);
        } else {
            if (!lanLike) {
                QN_POLICY_LOG(QN_LOG_LEVEL_WARN, "Invalid reverse match mode: %u->%u!\n", I, o);
                return -EINVAL;
            }
            Act(&fw, kToLanByEngine, 0);
            Act(&rw, kDrop, 0);
            // The forced reverse output: the packet came in on a WAN, but its return is sent over
            // the C2P connection the rule names instead of that WAN. The layer-2 mark set above
            // for the input id is cleared.
            if (M->Output.Type == QN_CONF_DP_IF_TYPE_QNCONN_C2P && (M->Output.Flags & QN_RULE_OUTPUT_F_REV_OUT_FORCE)) {
                Act(&rl, QN_CONF_DP_IF_TYPE_QNCONN_C2P, M->Output.Id);
                L2Conn(&rl, false);
            }
        }
    }
    // The rule's acceleration is not granted to the packet in this direction, whatever its actions
    // say.
    K->RuleFlags &= static_cast<uint8_t>(~QN_DP_KEY_RF_ACCE);
    if (M->OutVpnId == K->FlowKey.VpnId || M->OutVpnId == QN_RULE_VPN_ANY) {
        K->OutVpnId = K->FlowKey.VpnId;
    } else {
        fl.Flags |= QN_FLOW_ACT_F_SET_VPNID;
        rl.Flags |= QN_FLOW_ACT_F_SET_VPNID;
        rev->Key.VpnId = M->OutVpnId;
        K->FlowKey.VpnId = M->OutVpnId;
        K->OutVpnId = M->OutVpnId;
    }
    K->InPolicyId[QN_DP_KEY_POLICY_FWD_MARK] = fwd->PolicyId;
    // The return's mark is the value the rule sets, else the mark received with the packet, else
    // the rule's own id. An action is added only when the result differs from that id.
    uint32_t c;
    if (A != nullptr && (A->Flags & QN_CONF_RULE_ACTION_SET_POLICY))
        c = A->SetPolicyId;
    else if (K->InPolicyId[QN_DP_KEY_POLICY_REV_MARK] != 0)
        c = K->InPolicyId[QN_DP_KEY_POLICY_REV_MARK];
    else
        c = rev->PolicyId;
    if (c != rev->PolicyId)
        SetPolicyMark(&rl, c);
    if (A != nullptr && (A->Flags & QN_CONF_RULE_ACTION_SET_DSCP)) {
        rl.Flags |= QN_FLOW_ACT_F_SET_DSCP;
        rl.Dscp = A->SetDscpValue;
    }
    return 0;
}

// Applies a transit pair between two C2C connections: R with M decides the packet's direction, R2
// with M2 the return. The caller has checked that both outputs and the input are C2C, which is why
// Raw is asked here without a type test. Both entries must be locked.
int ApplyBidir(QN_DP_KEY *K, QN_RULE_ENTRY *R, QN_RULE_ENTRY *R2, int32_t Ver, int32_t Ver2, QN_RULE_MATCH_RESULT *M,
               QN_RULE_MATCH_RESULT *M2, QN_DUAL_FLOW *F)
{
    QN_FLOW *fwd = &F->Flow[0], *rev = &F->Flow[1];
    const QN_RULE_ACTIONS *A = QN_RcuDereference(R->Actions), *A2 = QN_RcuDereference(R2->Actions);
    const bool acc = Accelerates(K, A, fwd);
    const bool acc2 = Accelerates(K, A2, fwd);
    const bool outRaw = Raw(M->Output.Id), inRaw = Raw(K->InPortId);
    const bool inAcc = (K->MatchFlags & QN_DP_KEY_MF_ACCELERATED) != 0;
    QN_FLOW_ACTIONS &fl = fwd->Acts[0], &fw = fwd->Acts[1], &rl = rev->Acts[0], &rw = rev->Acts[1];
    Stamp(fwd, R, Ver, M, false, true);
    fwd->DstIpSetId = M->DstIpsetId;
    Act(&fl, QN_CONF_DP_IF_TYPE_QNCONN_C2C, M->Output.Id);
    L2Conn(&fl, QN_ConnIsL2Conn(M->Output.Id));
    Acce(&fl, acc);
    // As toward any connection: the acceleration holds only once the reply comes accelerated.
    QN_FlagSet(&fl.Flags2, QN_FLOW_ACT_F2_ACCE_TBD);
    fl.Proxy = R->ProxyProtocol;
    if (inRaw) {
        const bool raw2 = Raw(M2->Output.Id);
        // The forward companion prefers the connection that the second rule names, if it is raw,
        // and falls back to the input connection. The acceleration follows the same choice: the
        // second rule's for its own connection, the arrival's for the input.
        Act(&fw, kToLanByConn, raw2 ? M2->Output.Id : K->InPortId);
        Acce(&fw, raw2 ? acc2 : inAcc);
    } else {
        Act(&fw, kDrop, 0);
    }
    Stamp(rev, R2, Ver2, M2, false, true);
    // The second rule's output is used for the return only if it is a raw connection. Otherwise
    // the reply goes back over the connection the packet came in on, even if the rule names a
    // different one.
    if (Raw(M2->Output.Id)) {
        Act(&rl, QN_CONF_DP_IF_TYPE_QNCONN_C2C, M2->Output.Id);
        Acce(&rl, acc2);
    } else {
        Act(&rl, K->InPortType, K->InPortId);
        L2Conn(&rl, QN_ConnIsL2Conn(K->InPortId));
        Acce(&rl, inAcc);
    }
    if (outRaw) {
        Act(&rw, kToLanByConn, M->Output.Id);
        Acce(&rw, acc);
    } else {
        Act(&rw, kDrop, 0);
    }
    K->OutPortType = M->Output.Type;
    K->OutPortId = M->Output.Id;
    K->RuleFlags = static_cast<uint8_t>(acc ? (K->RuleFlags | QN_DP_KEY_RF_ACCE) : (K->RuleFlags & ~QN_DP_KEY_RF_ACCE));
    // Does the VPN change and the first rule's marks and DSCP. Given the pair state, it leaves the
    // reverse mark alone, and the lines below set it from the second rule.
    FinalSteps(K, F, A, M, QN_POLICY_MATCH_BIDIR);
    uint32_t f;
    if (A2 != nullptr && (A2->Flags & QN_CONF_RULE_ACTION_SET_POLICY))
        f = A2->SetPolicyId;
    else if (K->InPolicyId[QN_DP_KEY_POLICY_REV_MARK] != 0)
        f = K->InPolicyId[QN_DP_KEY_POLICY_REV_MARK];
    else
        f = rev->PolicyId;
    if (f != rev->PolicyId)
        SetPolicyMark(&rl, f);
    if (A2 != nullptr && (A2->Flags & QN_CONF_RULE_ACTION_SET_DSCP)) {
        rl.Flags |= QN_FLOW_ACT_F_SET_DSCP;
        rl.Dscp = A2->SetDscpValue;
    }
    return 0;
}

} // namespace

void _QN_PolicyStateNotify(uint32_t VpnId, uint32_t CustomerId, uint32_t PolicyId, uint8_t Zone, uint8_t State,
                           uint32_t DstCustomerId, uint32_t DstClientId)
{
    QN_NOTIFY_POLICY_STATE n;
    // The struct is sent as raw bytes, so it is cleared first; padding would otherwise carry stack
    // contents.
    memset(&n, 0, sizeof(n));
    n.VpnId = VpnId;
    n.CustomerId = CustomerId;
    n.PolicyId = PolicyId;
    n.ZoneId = Zone;
    n.State = State;
    n.DstCustomerId = DstCustomerId;
    n.DstClientId = DstClientId;
    QN_POLICY_LOG(QN_LOG_LEVEL_INFO,
                  "Notify policy state: vpnid=%u, customerid=%u, policyid=%u, zoneid=%u, dstCustomerId=%u, "
                  "dstClientId=%u, state=%u.\n",
                  VpnId, CustomerId, PolicyId, Zone, DstCustomerId, DstClientId, State);
    QN_DpNotify(3, 38, &n, sizeof(n));
}

// Checks a decision again and passes it to the application for its state. The entry was unlocked
// between match and application, so it may have been deleted or reused since. The callers here
// hold the lock of Rule, and of RevRule for a pair, which keeps the checked identity valid while
// the flow is written. For a reverse match, Rule is the reverse rule and RevRule is null.
int _QN_UpdateDualFlowFromPolicyRule_NL(QN_DP_KEY *Key, uint8_t MatchType, uint8_t Mode, uint8_t DnsKind, uint8_t State,
                                        QN_RULE_ENTRY *Rule, QN_RULE_ENTRY *RevRule, QN_RULE_MATCH_RESULT *Result,
                                        QN_RULE_MATCH_RESULT *RevResult, QN_DUAL_FLOW *DualFlow, int32_t RuleVer,
                                        int32_t RevRuleVer)
{
    (void)MatchType;
    if (State < QN_POLICY_MATCH_FORWARD || State > QN_POLICY_MATCH_BIDIR) {
        QN_POLICY_LOG(QN_LOG_LEVEL_ERROR, "Unknown Match Type: %d", State);
        return -EINVAL;
    }
    if (Rule == nullptr || Key == nullptr || DualFlow == nullptr || Result == nullptr ||
        (State == QN_POLICY_MATCH_BIDIR && (RevRule == nullptr || RevResult == nullptr))) {
        QN_POLICY_LOG(QN_LOG_LEVEL_ERROR, "NULL pointer for a policy match.\n");
        return -EINVAL;
    }
    // A pair is applied only between C2C connections. ApplyBidir writes C2C into the actions
    // without looking at the types, so a wrong one has to stop here.
    if (State == QN_POLICY_MATCH_BIDIR) {
        if (Result->Output.Type != QN_CONF_DP_IF_TYPE_QNCONN_C2C) {
            QN_POLICY_LOG(QN_LOG_LEVEL_ERROR, "Invalid output type in forward direction for transit policy: %u.\n",
                          Result->Output.Type);
            return -EINVAL;
        }
        if (RevResult->Output.Type != QN_CONF_DP_IF_TYPE_QNCONN_C2C) {
            QN_POLICY_LOG(QN_LOG_LEVEL_ERROR, "Invalid output type in reverse direction for transit policy: %u.\n",
                          RevResult->Output.Type);
            return -EINVAL;
        }
        if (Key->InPortType != QN_CONF_DP_IF_TYPE_QNCONN_C2C) {
            QN_POLICY_LOG(QN_LOG_LEVEL_ERROR, "Invalid input type for transit policy: %u.\n", Key->InPortType);
            return -EINVAL;
        }
    }
    if (Rule->CustomerId == 0 && Rule->PolicyId == 0) {
        QN_POLICY_LOG(QN_LOG_LEVEL_WARN, "The Rule has been deleted!\n");
        return -EINVAL;
    }
    // The slot can hold another rule by now. Applying its actions with a result made from the old
    // rule would mix the two, so the packet gets an error instead.
    if (Rule->CustomerId != Result->CustomerId || Rule->PolicyId != Result->Id) {
        QN_POLICY_LOG(QN_LOG_LEVEL_WARN, "The Rule is not consistent with match result!\n");
        return -EINVAL;
    }
    if (State == QN_POLICY_MATCH_BIDIR) {
        if (RevRule->CustomerId == 0 && RevRule->PolicyId == 0) {
            QN_POLICY_LOG(QN_LOG_LEVEL_WARN, "The RevRule has been deleted!\n");
            return -EINVAL;
        }
        if (RevRule->CustomerId != RevResult->CustomerId || RevRule->PolicyId != RevResult->Id) {
            QN_POLICY_LOG(QN_LOG_LEVEL_WARN, "The RevRule is not consistent witch match result!\n");
            return -EINVAL;
        }
    }
    if (State == QN_POLICY_MATCH_FORWARD)
        return ApplyForward(Key, Mode, DnsKind, Rule, RuleVer, Result, DualFlow);
    if (State == QN_POLICY_MATCH_REVERSE)
        return ApplyReverse(Key, Rule, RuleVer, Result, DualFlow);
    return ApplyBidir(Key, Rule, RevRule, RuleVer, RevRuleVer, Result, RevResult, DualFlow);
}

// Finds the first usable zone 9 rule that matches the key and reports its output. A return of 0
// means that a rule matched, not that Result was filled: if the output cannot be resolved, Result
// is left alone. Callers therefore clear it first.
int _QN_GET_ZONE_L3_DEFAULT_ACT(QN_DP_KEY *Key, QN_RULE_MATCH_RESULT *Result)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(QN_CONF_RULE_TBL_TYPE_POLICY);
    if (t == nullptr)
        return -ENOENT;
    QN_LIST_HEAD *head = &t->Zones[9].Head;
    for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head; p = QN_RcuDereference(p->next)) {
        QN_RULE_ENTRY *e = _QN_GetRuleEntry(t, QN_ListEntry(p, QN_RULE_NODE, List)->Index);
        uint32_t cust, id, flags;
        uint8_t proxy;
        int32_t ver;
        if (e == nullptr || !Candidate(e, Key, 9, &cust, &id, &flags, &proxy, &ver))
            continue;
        // The match needs a place for its details, but they are dropped; only the output read
        // below is passed on.
        QN_RULE_MATCH_RESULT local;
        memset(&local, 0, sizeof(local));
        if (!_QN_RuleMatch(0, e, Key, &local))
            continue;
        uint32_t vpn = 0, oid = 0;
        uint8_t type = 0;
        if (QN_RuleActionsGetOutputWithOutVpn_RCU(QN_RcuDereference(e->Actions), &vpn, &type, &oid) == 0) {
            Result->OutVpnId = vpn;
            Result->Output.Type = type;
            Result->Output.Id = oid;
        }
        return 0;
    }
    return -ENOENT;
}

// Walks the zones upward; the first zone with a deciding rule settles the flow. Returns the match
// state, 0 if no rule or no table was found, or a negative error. The key is changed on the way:
// trust and proxy flags during the walk, output, VPN and marks by the application.
int _QN_PolicyTableLookup(QN_DP_KEY *K, uint8_t MatchType, uint8_t DnsKind, QN_DUAL_FLOW *F)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(QN_CONF_RULE_TBL_TYPE_POLICY);
    if (t == nullptr)
        return 0;
    QN_DP_KEY rk;
    // Built once before the walk and used for all reverse matches. Later changes to the flags in K
    // do not reach it.
    ReverseKey(K, &rk);
    const uint8_t I = K->InPortType;
    // Only a LAN input has to prove its source through the trust query; packets from any other
    // input count as trusted. LpmStep reads the flag, so it must be set before the walk.
    bool trusted = I != kLan;
    if (!trusted)
        trusted = QN_LanTrustIpQuery(static_cast<uint16_t>(K->InPortId), QN_DpKeyIsIpv4(K) ? 0 : 1,
                                     QN_DpKeyIsIpv4(K) ? static_cast<const void *>(&K->FlowKey.Ip.V4.SrcAddr)
                                                       : static_cast<const void *>(K->FlowKey.Ip.V6.SrcAddr)) != 0;
    K->MatchFlags = static_cast<uint8_t>(trusted ? (K->MatchFlags | QN_DP_KEY_MF_TRUSTED_SRC)
                                                 : (K->MatchFlags & ~QN_DP_KEY_MF_TRUSTED_SRC));
    // The probe mark is set per rule below, only while that rule is matched.
    K->MatchFlags &= static_cast<uint8_t>(~QN_DP_KEY_MF_POLICY_PROBE);
    // Only packets that the host itself sends can be probes, so forwarded traffic skips the probe
    // test for each entry.
    const bool probeOn = I == kLocal && QN_GetPolicyProbeOn();
    const uint32_t received = K->InPolicyId[QN_DP_KEY_POLICY_RECEIVED];
    LpmState lpm;
    for (uint8_t zone = 0; zone <= t->ZoneMax; zone++) {
        const uint8_t O = K->OutPortType;
        // These tests keep packets for the host itself out of forwarding zones, with DNS queries
        // as exceptions. For example, a non-DNS packet of input type 3 to a local output walks
        // zones 0 to 2 and then 10.
        if (zone == 9 && DnsKind == 0 && O == kLocal)
            continue;
        if (zone >= 3 && zone <= 9 && O == kLocal && (I == 3 || I == 4) && DnsKind == 0)
            continue;
        if (zone == 7 && O == kLocal)
            continue;
        if (zone <= 1 && MatchType == 0 && O == kLocal && (DnsKind == 1 || DnsKind == 2))
            continue;
        bool lpmZone = false;
        if (zone >= 5 && zone <= 7) {
            if (!lpm.Done) {
                const int rc = LpmStep(K, &lpm);
                if (rc < 0)
                    return rc;
            }
            if (lpm.Have && lpm.SkipZones)
                continue;
            lpmZone = lpm.Have;
        }
        // The mode tells the matcher whether to look at a DNS query's name. Only kind 1 does so:
        // mode 1 in zones 1 to 4 and mode 3 in zone 9. In both modes reverse matching is left out.
        uint8_t mode = 0;
        if (DnsKind == 1 && zone >= 1 && zone <= 4)
            mode = 1;
        else if (DnsKind == 1 && zone == 9)
            mode = 3;
        ZoneState z;
        bool decided = false;
        QN_LIST_HEAD *head = &t->Zones[zone].Head;
        for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head && !decided; p = QN_RcuDereference(p->next)) {
            const uint16_t idx = QN_ListEntry(p, QN_RULE_NODE, List)->Index;
            QN_RULE_ENTRY *e = _QN_GetRuleEntry(t, idx);
            uint32_t cust, id, flags;
            uint8_t proxy;
            int32_t ver;
            if (e == nullptr || !Candidate(e, K, zone, &cust, &id, &flags, &proxy, &ver))
                continue;
            bool fwdHit = false;
            // In an LPM zone a rule is tried only if its policy id is listed for the destination's
            // prefix, or for the source's prefix in the reverse test. In an ordinary zone both
            // values are false and are not consulted.
            const bool lpmFwd = lpmZone && lpm.HasFwd && QN_IPSetQueryResultPolicyLookup(lpm.Fwd, id) == 1;
            const bool lpmRev = lpmZone && lpm.HasRev && QN_IPSetQueryResultPolicyLookup(lpm.Rev, id) == 1;
            // Only the first recorded forward hit of a zone counts. Entries after it are visited
            // just to find the other half of a transit pair.
            if (z.Fwd == nullptr && (!lpmZone || lpmFwd)) {
                QN_RULE_MATCH_RESULT m;
                memset(&m, 0, sizeof(m));
                // A live probe packet of this rule's policy matches it whatever its fields and
                // leaves by the output its probe entry names.
                uint32_t probeSub = 0;
                const bool probe =
                    probeOn && (flags & QN_RULE_ENTRY_F_PROBE) != 0 && QN_PolicyProbeTestDpKey(K, cust, id, &probeSub);
                if (probe)
                    K->MatchFlags |= QN_DP_KEY_MF_POLICY_PROBE;
                const bool matched = _QN_RuleMatch(mode, e, K, &m) != 0;
                // Cleared right after the match, so the mark cannot influence the test of the next
                // entry.
                K->MatchFlags &= static_cast<uint8_t>(~QN_DP_KEY_MF_POLICY_PROBE);
                if (matched) {
                    if ((probe ? _QN_RuleProbeOutput(K, QN_RcuDereference(e->Actions), cust, id, probeSub, &m)
                               : Output(K, e, &m)) < 0) {
                        // A rule that matches but has no usable output is put on hold, and the
                        // walk goes on to the next entry. Since fwdHit stays false, the same entry
                        // may still be tried in reverse.
                        Availability(e, zone, false);
                    } else {
                        Availability(e, zone, true);
                        fwdHit = true;
                        // These hits belong to transit: any in zone 6, and in zone 5 those that
                        // come in and go out with type 3. They do not decide alone but wait for a
                        // reverse rule.
                        if ((zone == 5 && I == 3 && m.Output.Type == 3) || zone == 6)
                            z.Transit = true;
                        // Once the zone is in transit, other forward hits are not recorded. If a
                        // reverse hit in zone 5 started transit, a later rule there that leads out
                        // of a WAN is passed over.
                        if (!z.Transit || (zone == 5 && I == 3 && m.Output.Type == 3) || zone == 6) {
                            m.CustomerId = cust;
                            m.Id = id;
                            m.Index = idx;
                            z.Fwd = e;
                            z.FwdId = id;
                            z.FwdVer = ver;
                            z.State = QN_POLICY_MATCH_FORWARD;
                            z.FwdResult = m;
                            // The matcher may have accepted the query without a domain name id.
                            // The application must then treat it as an ordinary match, so the mode
                            // falls back to 0.
                            if (mode == 1 || mode == 3)
                                mode = m.AcsNameId != 0 ? 1 : 0;
                        }
                    }
                }
            }
            if (!fwdHit && z.Rev == nullptr && mode != 1 && mode != 3 &&
                ((flags & QN_RULE_ENTRY_F_DUAL) || zone == 6)) {
                // A policy id received with the packet names the rule directly, and its fields are
                // then not compared. Otherwise the rule has to match the reverse key.
                bool rev = received != 0 && received == id;
                if (!rev && (!lpmZone || lpmRev))
                    rev = _QN_RuleMatch(0, e, &rk, nullptr) != 0;
                if (rev) {
                    QN_RULE_MATCH_RESULT m;
                    memset(&m, 0, sizeof(m));
                    if (Output(&rk, e, &m) < 0) {
                        Availability(e, zone, false);
                    } else {
                        Availability(e, zone, true);
                        // The rule's output must be of the type the packet came in on, since the
                        // reply would leave by it; only the type is compared, not the id. A rule
                        // toward C2C is thus no reverse match for a WAN packet, unless it forces
                        // its reverse output.
                        if ((m.Output.Flags & QN_RULE_OUTPUT_F_REV_OUT_FORCE) || m.Output.Type == I) {
                            bool record = true;
                            // The first group of conditions starts transit and records the hit. A
                            // hit that fits none of them is dropped if transit has already begun,
                            // or if an LPM zone knows only the source and the packet is not bound
                            // for a LAN or the host.
                            if ((zone == 5 && I == 3 && m.Output.Type == 3 && !lpmZone && received != id) ||
                                (zone == 6 && !lpmZone) ||
                                (I == 3 && m.Output.Type == 3 && lpmZone && lpm.HasFwd && received != id))
                                z.Transit = true;
                            else if (z.Transit ||
                                     (lpmZone && !lpm.HasFwd && K->OutPortType != kLan && K->OutPortType != kLocal))
                                record = false;
                            if (record) {
                                m.CustomerId = cust;
                                m.Id = id;
                                m.Index = idx;
                                z.Rev = e;
                                z.RevId = id;
                                z.RevVer = ver;
                                // A forward hit recorded earlier keeps its state; the decision
                                // below sorts out which one wins.
                                if (z.State == 0)
                                    z.State = QN_POLICY_MATCH_REVERSE;
                                z.RevResult = m;
                                if (proxy != 0)
                                    K->MatchFlags |= QN_DP_KEY_MF_PROXY_PROTOCOL;
                                else
                                    K->MatchFlags &= static_cast<uint8_t>(~QN_DP_KEY_MF_PROXY_PROTOCOL);
                            }
                        }
                    }
                }
            }
            // Runs after each entry. Outside transit the first hit ends the zone, so the order of
            // the list is the priority of the rules.
            if (!z.Transit) {
                decided = z.Fwd != nullptr || z.Rev != nullptr;
                if (z.Fwd != nullptr)
                    z.State = QN_POLICY_MATCH_FORWARD;
                else if (z.Rev != nullptr)
                    z.State = QN_POLICY_MATCH_REVERSE;
            } else if (z.Fwd != nullptr && z.Rev != nullptr && z.FwdId != z.RevId) {
                // Both halves are found and are different policies. For example, forward policy 10
                // and reverse policy 20 become a pair; two hits with the same id do not.
                z.State = QN_POLICY_MATCH_BIDIR;
                decided = true;
            } else if (z.Rev != nullptr && received == 0) {
                // Without a received policy id a reverse hit is enough, and no forward partner is
                // waited for. With one, the walk goes on through the zone in search of the forward
                // rule.
                z.State = QN_POLICY_MATCH_REVERSE;
                decided = true;
            }
        }
        // The zone ended with only the reverse half. That is enough for a packet that stops at a
        // LAN or at the host, but not for one that has to travel on. A forward half alone stays
        // undecided, and the next zone is tried.
        if (!decided && z.Transit && z.Rev != nullptr) {
            QN_POLICY_LOG(QN_LOG_LEVEL_INFO, "Don't match transit policy, but the reverse direction is matched\n");
            if (K->OutPortType == kLan || K->OutPortType == kLocal) {
                z.State = QN_POLICY_MATCH_REVERSE;
                decided = true;
            }
        }
        if (!decided || z.State == 0)
            continue;
        if (LoopsBack(K, z))
            continue;
        int rc;
        if (z.State == QN_POLICY_MATCH_BIDIR) {
            // Both entries stay locked while the two rules are checked and written into the flow,
            // so neither can change in between.
            _QN_RuleAndRevruleLock(z.Fwd, z.Rev, z.FwdId, z.RevId);
            rc = _QN_UpdateDualFlowFromPolicyRule_NL(K, MatchType, mode, DnsKind, z.State, z.Fwd, z.Rev, &z.FwdResult,
                                                     &z.RevResult, F, z.FwdVer, z.RevVer);
            _QN_RuleAndRevruleUnlock(z.Fwd, z.Rev, z.FwdId, z.RevId);
        } else if (z.State == QN_POLICY_MATCH_REVERSE) {
            QN_SpinGuard g(&z.Rev->Lock);
            rc = _QN_UpdateDualFlowFromPolicyRule_NL(K, MatchType, mode, DnsKind, z.State, z.Rev, nullptr, &z.RevResult,
                                                     nullptr, F, z.RevVer, 0);
        } else {
            QN_SpinGuard g(&z.Fwd->Lock);
            rc = _QN_UpdateDualFlowFromPolicyRule_NL(K, MatchType, mode, DnsKind, z.State, z.Fwd, nullptr, &z.FwdResult,
                                                     nullptr, F, z.FwdVer, 0);
        }
        // An error while applying ends the lookup; later zones are not tried after it, unlike
        // after a refusal by LoopsBack.
        return rc >= 0 ? z.State : rc;
    }
    return 0;
}

// Builds the new flow from the rules the old one recorded, without matching again. Only their
// outputs and actions are read anew. It returns the state applied, or an error when the old rules
// can no longer be used this way.
int _QN_UpdateDualFlowFromUpdatedPolicyRule(QN_DP_KEY *K, uint8_t MatchType, QN_DUAL_FLOW *Old, QN_DUAL_FLOW *New)
{
    const QN_FLOW *of = &Old->Flow[0], *orv = &Old->Flow[1];
    QN_RULE_ENTRY *r = QN_GetRuleEntry(of->RuleTblType, of->RuleIdx);
    QN_RULE_ENTRY *r2 = QN_GetRuleEntry(orv->RuleTblType, orv->RuleIdx);
    if (r == nullptr || r2 == nullptr)
        return QN_FLOW_ERR_NO_RULE;
    // The index still leads to a slot, but the slot may be empty or hold another rule. Customer
    // and policy id of both directions must be the recorded ones.
    if ((r->CustomerId == 0 && r->PolicyId == 0) || (r2->CustomerId == 0 && r2->PolicyId == 0) ||
        of->PolicyId != r->PolicyId || of->CustomerId != r->CustomerId || orv->PolicyId != r2->PolicyId ||
        orv->CustomerId != r2->CustomerId)
        return QN_FLOW_ERR_DIFF_RULE;
    // A flow made by a reverse match is not rebuilt here, since only forward and pair states are
    // applied below.
    if (QN_FlagTest(&of->Flags1, QN_FLOW_F1_DIR))
        return -EINVAL;
    // Tells one rule from a pair by what Stamp left. A forward match flagged the reverse flow, so
    // it is single; a pair flagged neither. An asymmetric route or equal policy ids are also
    // handled as a single rule.
    const bool single = QN_FlagTest(&orv->Flags1, QN_FLOW_F1_DIR) ||
                        QN_FlagTest(&orv->Flags1, QN_FLOW_F1_ASYM_ROUTING) || r->PolicyId == r2->PolicyId;
    QN_RULE_MATCH_RESULT m;
    memset(&m, 0, sizeof(m));
    uint32_t vpn = K->FlowKey.VpnId;
    // The versions before the actions: what the new flow records (see Stamp).
    const int32_t ver = r->Version.load(std::memory_order_acquire);
    const int32_t ver2 = r2->Version.load(std::memory_order_acquire);
    // A probe flow keeps the output its probe entry names.
    QN_RULE_ACTIONS *acts = QN_RcuDereference(r->Actions);
    uint32_t probeSub = 0;
    const bool probe = K->InPortType == kLocal && QN_GetPolicyProbeOn() &&
                       _QN_RuleProbeMark(K, true, r->Flags, r->CustomerId, r->PolicyId, &probeSub);
    // The mark is only for the matcher, and nothing is matched here, so it is taken off the key
    // whatever the probe test answered.
    K->MatchFlags &= static_cast<uint8_t>(~QN_DP_KEY_MF_POLICY_PROBE);
    // If the probe output cannot be resolved, the flow falls back to the rule's ordinary output.
    // Only when that fails too is the update given up.
    if (probe && _QN_RuleProbeOutput(K, acts, r->CustomerId, r->PolicyId, probeSub, &m) == 0)
        vpn = m.OutVpnId;
    else if (QN_RuleActionsGetOutput(K, acts, &vpn, &m.Output) < 0)
        return -ENOENT;
    m.CustomerId = r->CustomerId;
    m.Id = r->PolicyId;
    m.Index = of->RuleIdx;
    m.OutVpnId = vpn;
    if (!single) {
        QN_DP_KEY rk;
        // The second rule's output is asked for the return direction, so its choice is made on the
        // swapped key, as in the table walk.
        ReverseKey(K, &rk);
        QN_RULE_MATCH_RESULT m2;
        memset(&m2, 0, sizeof(m2));
        uint32_t vpn2 = K->FlowKey.VpnId;
        if (QN_RuleActionsGetOutput(&rk, QN_RcuDereference(r2->Actions), &vpn2, &m2.Output) < 0)
            return -ENOENT;
        m2.CustomerId = r2->CustomerId;
        m2.Id = r2->PolicyId;
        m2.Index = orv->RuleIdx;
        m2.OutVpnId = vpn2;
        _QN_RuleAndRevruleLock(r, r2, r->PolicyId, r2->PolicyId);
        // Mode 0 and DNS kind 0: an update does not redirect the flow to another resolver.
        const int rc = _QN_UpdateDualFlowFromPolicyRule_NL(K, MatchType, 0, 0, QN_POLICY_MATCH_BIDIR, r, r2, &m, &m2,
                                                           New, ver, ver2);
        _QN_RuleAndRevruleUnlock(r, r2, r->PolicyId, r2->PolicyId);
        return rc >= 0 ? QN_POLICY_MATCH_BIDIR : rc;
    }
    const bool none = (m.Output.Type == 0 && m.Output.Id == 0) ||
                      (m.Output.Type != QN_CONF_DP_IF_TYPE_QNCONN_C2C &&
                       m.Output.Type != QN_CONF_DP_IF_TYPE_QNCONN_C2P && m.Output.Id == QN_RULE_OUTPUT_WILDCARD_ID);
    // If the rule names no output, ApplyForward takes the key's. A layer-3 key without one gets
    // the previous output back here, so that the flow does not end in the drop branch for an
    // unknown type.
    if (none && K->OutPortType == 0 && (K->ParseFlags & QN_DP_KEY_PF_L2_KIND_MASK) == 0) {
        K->OutPortType = K->PrevOutPortType;
        K->OutPortId = K->PrevOutPortId;
    }
    int rc;
    {
        QN_SpinGuard g(&r->Lock);
        rc = _QN_UpdateDualFlowFromPolicyRule_NL(K, MatchType, 0, 0, QN_POLICY_MATCH_FORWARD, r, nullptr, &m, nullptr,
                                                 New, ver, 0);
    }
    return rc >= 0 ? QN_POLICY_MATCH_FORWARD : rc;
}

// Finds the raw connection that a WAN packet belongs to and rewrites the key's input to it.
// Returns 1 if the input was replaced, 0 if the key is unchanged, or an error without memory for
// the query.
int _QN_RawConnInportLookupFromLPMPolicy_NL(QN_DP_KEY *K)
{
    // Only WANs that carry raw connections, and only VPNs with their LPM policy set.
    if (K->InPortType != kWan || QN_WanIsSupportRawMode(static_cast<uint8_t>(K->InPortId)) == 0)
        return 0;
    const int32_t set = QN_RuleLpmPolicyIpsetGet(K->FlowKey.VpnId);
    if (set < 0) {
        QN_POLICY_LOG(QN_LOG_LEVEL_WARN, "The LPMPolicy for vpn %u does not exist.\n", K->FlowKey.VpnId);
        return 0;
    }
    QN_IPSET_QUERY_RESULT *res = QN_IPSetQueryResultAlloc();
    if (res == nullptr)
        return -ENOMEM;
    // The source address is asked for, since the packet comes from the peer's site. The rules that
    // lead to that prefix name the connection it should have arrived on.
    const int q = QN_DpKeyIsIpv4(K) ? QN_IPSetQueryIpById(set, K->FlowKey.Ip.V4.SrcAddr, nullptr, res)
                                    : QN_IPSetQueryIp6ById(set, K->FlowKey.Ip.V6.SrcAddr, nullptr, res);
    int ret = 0;
    QN_RULE_TBL *t = _QN_GetRuleTbl(QN_CONF_RULE_TBL_TYPE_POLICY);
    if (q == 0 && t != nullptr) {
        bool decided = false;
        // Only the first two LPM zones are searched, in order, and the first entry that passes the
        // tests ends the search.
        for (uint8_t zone = 5; zone <= 6 && !decided; zone++) {
            QN_LIST_HEAD *head = &t->Zones[zone].Head;
            for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head && !decided;
                 p = QN_RcuDereference(p->next)) {
                QN_RULE_ENTRY *e = _QN_GetRuleEntry(t, QN_ListEntry(p, QN_RULE_NODE, List)->Index);
                if (e == nullptr)
                    continue;
                uint32_t flags, vpn, id;
                uint64_t since;
                {
                    // The tests run under the lock. Each continue leaves this scope, so the guard
                    // releases the entry before the next one is read.
                    QN_SpinGuard g(&e->Lock);
                    flags = e->Flags;
                    vpn = e->VpnId;
                    id = e->PolicyId;
                    since = e->UnavailTime;
                    if ((e->CustomerId == 0 && id == 0) || (vpn != QN_RULE_VPN_ANY && vpn != K->FlowKey.VpnId) ||
                        (flags & QN_RULE_ENTRY_F_INVALID) ||
                        !(flags & ((K->ParseFlags & QN_DP_KEY_PF_L2) ? QN_RULE_ENTRY_F_L2 : QN_RULE_ENTRY_F_L3)) ||
                        ((flags & QN_RULE_ENTRY_F_RELATED) && (K->ParseFlags & QN_DP_KEY_PF_PROBE_NO_RELATED)) ||
                        QN_IPSetQueryResultPolicyLookup(res, id) != 1)
                        continue;
                    if (flags & QN_RULE_ENTRY_F_UNAVAILABLE) {
                        if (QN_FlowNow() <= since + QN_RULE_UNAVAIL_MAX_TIME_MS)
                            continue;
                        // The hold has run out, so the entry is made available before its output
                        // is tried. In the table walk, by contrast, the flag stays until an output
                        // is found.
                        e->Flags &= ~QN_RULE_ENTRY_F_UNAVAILABLE;
                        e->UnavailTime = 0;
                    }
                }
                // Set before the output is known: if this rule yields no raw connection, no other
                // is tried and the key keeps its WAN input.
                decided = true;
                QN_RULE_OUTPUT out;
                const QN_RULE_ACTIONS *a = QN_RcuDereference(e->Actions);
                if (QN_RuleActionsGetRawConnOutput(vpn, a, &out) == 0) {
                    // With the received id cleared, a later walk cannot take a reverse match from
                    // it and has to compare the rule's fields.
                    K->InPolicyId[QN_DP_KEY_POLICY_RECEIVED] = 0;
                    K->InPortType = out.Type;
                    K->InPortId = out.Id;
                    // The packet counts as arriving accelerated on the connection only where that
                    // connection's rule would accelerate it: never a signed or non-TCP flow. The
                    // asymmetric-route part of that question belongs to a flow, which this road
                    // decides the input of before any exists; it is not asked here, as it is not
                    // of an arrival that came accelerated from a peer's engine either.
                    const bool acce = KeyAccelerates(K, a);
                    // The accelerated bit is replaced, so an older value cannot survive, while the
                    // tunnel bit is only added.
                    K->MatchFlags =
                        static_cast<uint8_t>((K->MatchFlags & ~QN_DP_KEY_MF_ACCELERATED) |
                                             (acce ? QN_DP_KEY_MF_ACCELERATED : 0) | QN_DP_KEY_MF_TUNNEL_IN);
                    ret = 1;
                }
            }
        }
    }
    // The only release of the query result. The code between the allocation and this line must not
    // return early, or the result would leak.
    QN_IPSetQueryResultFree(res);
    return ret;
}
