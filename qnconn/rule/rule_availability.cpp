// Availability of DNS and Policy rules from outside the packet path: the report tick marks the
// rules none of whose outputs is usable, and a tunnel connection coming up clears the mark of
// the rules that may use it and has their flows decide again. Each change of a Policy rule is
// announced with a policy-state notice; the table lookups give a marked rule a new try after
// 30 s on their own.
#include <string.h>

#include "qnconn/flow/qn_flow.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_pipeline.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

struct Identity {
    uint32_t Vpn, Cust, Id, DstCust, DstClient;
};

// Walks the DNS table's zone 0, then the Policy table's zones, calling Fn(table, zone, entry)
// for every non-empty rule inside an RCU read section per zone. Fn answers whether to notify,
// with the state to announce in *State; notices go out after the section.
template <typename F>
void Walk(F Fn)
{
    const uint8_t tables[] = {QN_CONF_RULE_TBL_TYPE_DNS, QN_CONF_RULE_TBL_TYPE_POLICY};
    for (uint8_t kind : tables) {
        QN_RULE_TBL *t = _QN_GetRuleTbl(kind);
        if (t == nullptr)
            continue;
        const uint8_t last = kind == QN_CONF_RULE_TBL_TYPE_DNS ? 0 : t->ZoneMax;
        for (uint8_t zone = 0; zone <= last; zone++) {
            QN_RcuReadGuard g;
            QN_LIST_HEAD *head = &t->Zones[zone].Head;
            for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head; p = QN_RcuDereference(p->next)) {
                QN_RULE_ENTRY *e = _QN_GetRuleEntry(t, QN_ListEntry(p, QN_RULE_NODE, List)->Index);
                if (e != nullptr)
                    Fn(kind, zone, e);
            }
        }
    }
}

void Notify(uint8_t Kind, uint8_t Zone, const Identity &I, uint8_t State)
{
    if (Kind == QN_CONF_RULE_TBL_TYPE_POLICY)
        _QN_PolicyStateNotify(I.Vpn, I.Cust, I.Id, Zone, State, I.DstCust, I.DstClient);
}

} // namespace

int32_t QN_RuleTableResetFlags(uint8_t OutType, uint32_t OutId)
{
    int32_t named = 0;
    Walk([&](uint8_t Kind, uint8_t Zone, QN_RULE_ENTRY *E) {
        bool marked;
        {
            QN_SpinGuard g(&E->Lock);
            if (E->CustomerId == 0 && E->PolicyId == 0)
                return;
            marked = (E->Flags & QN_RULE_ENTRY_F_UNAVAILABLE) != 0;
        }
        if (!QN_RuleActionsTestOutput(QN_RcuDereference(E->Actions), OutType, OutId))
            return;
        named++;
        if (!marked)
            return;
        Identity who;
        {
            QN_SpinGuard g(&E->Lock);
            E->Flags &= ~QN_RULE_ENTRY_F_UNAVAILABLE;
            E->UnavailTime = 0;
            who = {E->VpnId, E->CustomerId, E->PolicyId, E->DstCustomerId, E->DstClientId};
        }
        Notify(Kind, Zone, who, QN_POLICY_STATE_AVAILABLE);
    });
    // One bump for all: the flows of every rule that may use the output decide again at their
    // next packet. Not only those of the rules just cleared: a failover rule whose first output
    // came back while a later one carried its flows never was unavailable, and without the bump
    // its flows would stay on the later output for as long as they live.
    return named > 0 ? QN_UpdateRevalidateVersion() : 0;
}

int QN_RuleTableCheckOutput(void)
{
    Walk([](uint8_t Kind, uint8_t Zone, QN_RULE_ENTRY *E) {
        uint32_t vpn;
        {
            QN_SpinGuard g(&E->Lock);
            if ((E->CustomerId == 0 && E->PolicyId == 0) ||
                (E->Flags & (QN_RULE_ENTRY_F_INVALID | QN_RULE_ENTRY_F_UNAVAILABLE)) != 0)
                return;
            vpn = E->VpnId;
        }
        if (QN_RuleActionsHasAvailableOutput(vpn, QN_RcuDereference(E->Actions)))
            return;
        Identity who;
        {
            QN_SpinGuard g(&E->Lock);
            E->Flags |= QN_RULE_ENTRY_F_UNAVAILABLE;
            E->UnavailTime = QN_FlowNow();
            who = {E->VpnId, E->CustomerId, E->PolicyId, E->DstCustomerId, E->DstClientId};
        }
        Notify(Kind, Zone, who, QN_POLICY_STATE_UNAVAILABLE);
    });
    return 2;
}
