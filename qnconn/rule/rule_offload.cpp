// Rule offload: a zone-3 or zone-4 Policy rule that matches on its in-ports alone, has one
// "continue" output and carries an attack-zone extension is bound to the LAN or WAN it names,
// so that its extension actions could be applied to that interface's packets without a rule
// lookup. The extension treatments have no effect in this system: the actions keep answering
// "continue".
#include <errno.h>
#include <string.h>

#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_rule_cls.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_config.h"
#include "qnconn/rule/rule_engine.h"
#include "tessel/linux-uspace/qn_rcu.h"

namespace {

constexpr uint8_t kOffloadZones[] = {3, 4};

// Walks zones 3 and 4 in order up to the first rule without a "continue" output in each; Fn
// gets every valid rule that needs the offload check and answers true to stop the walk.
template <typename Fn>
void WalkOffloadRules(Fn &&Visit)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(QN_CONF_RULE_TBL_TYPE_POLICY);
    if (t == nullptr)
        return;
    for (uint8_t zone : kOffloadZones) {
        if (zone > t->ZoneMax)
            continue;
        QN_RcuReadGuard r;
        QN_LIST_HEAD *head = &t->Zones[zone].Head;
        for (QN_LIST_HEAD *p = QN_RcuDereference(head->next); p != head; p = QN_RcuDereference(p->next)) {
            const uint16_t idx = QN_ListEntry(p, QN_RULE_NODE, List)->Index;
            QN_RULE_ENTRY *e = _QN_GetRuleEntry(t, idx);
            if (e == nullptr)
                continue;
            uint32_t flags, id;
            {
                QN_SpinGuard g(&e->Lock);
                flags = e->Flags;
                id = e->PolicyId;
            }
            // Offload rules come first in their zone: the first rule that can stop a packet
            // ends the search there.
            if (!(flags & QN_RULE_ENTRY_F_CONTINUE))
                break;
            if ((flags & QN_RULE_ENTRY_F_INVALID) || !(flags & QN_RULE_ENTRY_F_OFFLOAD))
                continue;
            if (Visit(e, idx, id))
                return;
        }
    }
}

int RevalidateFor(uint8_t Type, uint32_t Id, QN_RULE_OFFLOAD_INFO *Info)
{
    if (Info == nullptr)
        return -EINVAL;
    QN_CONF_RULE_MATCH_KEY_IFPORT port;
    memset(&port, 0, sizeof(port));
    port.Type = Type;
    port.Id = Id;
    return QN_RuleOffloadPolicyTableLookup(&port, Info);
}

} // namespace

int QN_RuleIsNeedOffloadCheck(const QN_CONF_RULE *Rule, int *Need)
{
    const QN_CONF_RULE_MATCH &m = Rule->Match;
    const QN_CONF_RULE_ACTIONS &a = Rule->Actions;
    // The ether-type list does not count: it narrows what the interface carries, not which
    // of its packets are meant.
    const bool inPortOnly = m.SrcIpNum == 0 && m.DstIpNum == 0 && m.SrcPortNum == 0 && m.DstPortNum == 0 &&
                            m.ProtoNum == 0 && m.DscpNum == 0 && m.TransIdNum == 0 && m.RegNum == 0 &&
                            m.OutPortNum == 0 && m.InPortNum != 0;
    const bool continues = a.OutputNum == 1 && a.OutputArray[0].Type == QN_CONF_DP_IF_TYPE_CONTINUE;
    *Need = inPortOnly && continues && a.ExtensionArray[QN_CONF_RULE_ACTION_EXT_TYPE_ATK_ZONE].Avail != 0 ? 1 : 0;
    return 0;
}

int QN_ClsMatchAtkInport(QN_RULE_ENTRY *Entry, const QN_CONF_RULE_MATCH_KEY_IFPORT *Port)
{
    QN_RULE_CLS *cls = QN_RcuDereference(Entry->Cls);
    if (cls == nullptr || cls->Len == 0)
        return 0;
    QN_CLS_FOR_EACH(cls, m)
    if (m->KeyAttr == QN_KEY_ATTR_INPORT)
        return QN_ClsMatchInPort(m, Port);
    return 0;
}

int QN_RuleOffloadPolicyTableLookup(const QN_CONF_RULE_MATCH_KEY_IFPORT *Port, QN_RULE_OFFLOAD_INFO *Info)
{
    Info->Num = 0;
    WalkOffloadRules([&](QN_RULE_ENTRY *E, uint16_t Index, uint32_t Id) {
        if (QN_ClsMatchAtkInport(E, Port) != 1)
            return false;
        Info->Entry[0].Table = QN_CONF_RULE_TBL_TYPE_POLICY;
        Info->Entry[0].Index = Index;
        Info->Entry[0].RuleId = Id;
        Info->Num = 1;
        return true;
    });
    return 0;
}

int QN_RuleOffloadRevalidateByLanId(uint16_t LanId, QN_RULE_OFFLOAD_INFO *Info)
{
    return RevalidateFor(QN_CONF_DP_IF_TYPE_LAN, LanId, Info);
}

int QN_RuleOffloadRevalidateByWanId(uint16_t WanId, QN_RULE_OFFLOAD_INFO *Info)
{
    return RevalidateFor(QN_CONF_DP_IF_TYPE_WAN, WanId, Info);
}

int QN_RuleOffloadPolicyRevalidate(void)
{
    WalkOffloadRules([](QN_RULE_ENTRY *E, uint16_t, uint32_t) {
        QN_SpinGuard g(&E->Lock);
        QN_RULE_ACTIONS *a = QN_RcuDereference(E->Actions);
        if (a == nullptr)
            return false;
        int unavail = 0;
        QN_RuleActionsExtUpdateAtk(&a->Ext);
        QN_RuleIsExtUnavail(&a->Ext, &unavail);
        if (unavail)
            E->Flags |= QN_RULE_ENTRY_F_UNAVAILABLE;
        else
            E->Flags &= ~QN_RULE_ENTRY_F_UNAVAILABLE;
        return false;
    });
    return 0;
}

int QN_DoRuleOffloadActionsOne(QN_OPAQUE_PACKET *Packet, uint8_t Table, uint16_t Index, uint32_t RuleId)
{
    if (Index == 0)
        return 1;
    QN_RULE_ENTRY *e = QN_GetRuleEntry(Table, Index);
    if (e == nullptr)
        return 1;
    {
        QN_SpinGuard g(&e->Lock);
        if (e->PolicyId != RuleId)
            return 1;
    }
    QN_RcuReadGuard r;
    return QN_DoRuleOffloadActionsExt(QN_RcuDereference(e->Actions), Packet);
}

int QN_DoRuleOffloadActions(QN_OPAQUE_PACKET *Packet, const QN_CONF_RULE_MATCH_KEY_IFPORT *Port)
{
    if (Port == nullptr || (Port->Type != QN_CONF_DP_IF_TYPE_LAN && Port->Type != QN_CONF_DP_IF_TYPE_WAN))
        return 1;
    QN_RULE_OFFLOAD_INFO info;
    memset(&info, 0, sizeof(info));
    const int rc = Port->Type == QN_CONF_DP_IF_TYPE_LAN
                       ? QN_LanGetRuleOffloadById(static_cast<uint16_t>(Port->Id), &info)
                       : QN_WanGetRuleOffloadById(static_cast<uint8_t>(Port->Id), &info);
    if (rc != 0)
        return 1;
    int ret = 1;
    for (uint16_t i = 0; i < info.Num && i < 1 && ret == 1; i++)
        ret = QN_DoRuleOffloadActionsOne(Packet, info.Entry[i].Table, info.Entry[i].Index, info.Entry[i].RuleId);
    return ret;
}
