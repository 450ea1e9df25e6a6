// Applying one rule record to a rule table: insert or update (the same operation: an insert of
// an existing rule updates it, an update of a missing one inserts it), delete and reorder. A
// record is decoded completely before anything in the table changes, and a failed insert
// leaves no trace.
#include <errno.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <new>

#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_cls.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_config.h"
#include "qnconn/rule/rule_engine.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_LOG_PREFIX_RULE "<%s:%s:rule>%s[%s:%d] "
#define QN_RULE_LOG(Level, Format, ...)                                                                                \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_RULE, Format, ##__VA_ARGS__)

namespace {

bool FirstIsTransConn(const QN_RULE_ACTIONS *A)
{
    return A != nullptr && A->OutputNum > 0 && A->Output[0].Type == QN_CONF_DP_IF_TYPE_TRANSCONN;
}

// Zones 7 and 9 match layer-3 packets only, zone 8 layer-2 packets only, the others both; a
// record that sets either flag is taken as it is.
uint32_t LayerFlags(const QN_CONF_RULE *R)
{
    const uint16_t f = R->Flags;
    if (f & (QN_CONF_RULE_L2 | QN_CONF_RULE_L3))
        return ((f & QN_CONF_RULE_L2) ? QN_RULE_ENTRY_F_L2 : 0) | ((f & QN_CONF_RULE_L3) ? QN_RULE_ENTRY_F_L3 : 0);
    if (R->Zone == 7 || R->Zone == 9)
        return QN_RULE_ENTRY_F_L3;
    if (R->Zone == 8)
        return QN_RULE_ENTRY_F_L2;
    return QN_RULE_ENTRY_F_L2 | QN_RULE_ENTRY_F_L3;
}

uint32_t EntryFlags(const QN_CONF_RULE *R)
{
    struct Map {
        uint16_t Conf;
        uint32_t Entry;
    };
    static const Map kMap[] = {
        {QN_CONF_RULE_DUAL, QN_RULE_ENTRY_F_DUAL},
        {QN_CONF_RULE_INVALID, QN_RULE_ENTRY_F_INVALID},
        {QN_CONF_RULE_EXCLU, QN_RULE_ENTRY_F_EXCLUSIVE},
        {QN_CONF_RULE_RELATED, QN_RULE_ENTRY_F_RELATED},
        {QN_CONF_RULE_CTRL_FLOW, QN_RULE_ENTRY_F_CTRL_FLOW},
        {QN_CONF_RULE_PROBE, QN_RULE_ENTRY_F_PROBE},
        {QN_CONF_RULE_NO_GEN_FLOW, QN_RULE_ENTRY_F_NO_GEN_FLOW},
        {QN_CONF_RULE_TRANSIT, QN_RULE_ENTRY_F_TRANSIT},
    };
    uint32_t out = LayerFlags(R);
    for (const Map &m : kMap)
        if (R->Flags & m.Conf)
            out |= m.Entry;
    return out;
}

void Bump(void)
{
    QN_UpdateRevalidateVersion();
}

// One change at a time per table: an insert looks for the rule and then links a new one, and
// two requests for the same rule (the IMC server serves three connections at once) must not
// both find it missing and leave it twice, so that a later delete left a copy matching.
std::mutex s_ConfigLock[__QN_CONF_RULE_TBL_TYPE_MAX];

} // namespace

int _QN_RuleSpecDecode(QN_CONF_RULE *Rule, QN_RULE_ENTRY *Entry, int New)
{
    QN_RULE_CLS *cls = nullptr;
    int rc = QN_RuleMatchDecode(&Rule->Match, &cls);
    if (rc != 0) {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule(%u) match decode failed: %u.\n", Rule->Id, static_cast<uint32_t>(rc));
        return rc;
    }
    QN_RULE_ACTIONS *acts = nullptr;
    int cont = 0;
    rc = QN_RuleActionsDecode(Rule->CustomerId, &Rule->Actions, &acts, &cont);
    if (rc != 0) {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule(%u) actions decode failed: %u.\n", Rule->Id, static_cast<uint32_t>(rc));
        QN_RuleClsFree(cls);
        return rc;
    }
    int offload = 0, unavail = 0;
    rc = QN_RuleIsNeedOffloadCheck(Rule, &offload);
    if (rc != 0)
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule(%u) offload check failed: %d.\n", Rule->Id, rc);
    else if (offload && (rc = QN_RuleIsExtUnavail(&acts->Ext, &unavail)) != 0)
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule(%u) ext check failed: %d.\n", Rule->Id, rc);
    if (rc != 0) {
        QN_RuleClsFree(cls);
        QN_RuleActionsFree(acts);
        return rc;
    }
    QN_RULE_CLS *oldCls;
    QN_RULE_ACTIONS *oldActs;
    {
        QN_SpinGuard g(&Entry->Lock);
        if (!New) {
            if (Entry->CustomerId == 0 && Entry->PolicyId == 0) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule(%u) to update has been removed.\n", Rule->Id);
                rc = -EINVAL;
            } else {
                const int32_t cur = Entry->Version.load(std::memory_order_relaxed);
                if (Rule->RuleVer != 0 &&
                    static_cast<int32_t>(static_cast<uint32_t>(Rule->RuleVer) - static_cast<uint32_t>(cur)) < 0) {
                    QN_RULE_LOG(QN_LOG_LEVEL_WARN,
                                "Rule(%u) version %d is not newer than the current rule version %d.\n", Rule->Id,
                                Rule->RuleVer, cur);
                    rc = -EINVAL;
                }
            }
        }
        if (rc == 0) {
            Entry->VpnId = Rule->VpnId;
            Entry->ProxyProtocol = Rule->ProxyProtocol;
            Entry->Flags = EntryFlags(Rule) | (offload ? QN_RULE_ENTRY_F_OFFLOAD : 0) |
                           (cont ? QN_RULE_ENTRY_F_CONTINUE : 0) | (unavail ? QN_RULE_ENTRY_F_UNAVAILABLE : 0);
            Entry->UnavailTime = 0;
            Entry->TimeStamp = Rule->TimeStamp;
            Entry->RateLimitId[0] = acts->InboundRateLimitId;
            Entry->RateLimitId[1] = acts->OutboundRateLimitId;
            Entry->DstCustomerId = Rule->Match.DstCustomerId;
            Entry->DstClientId = Rule->Match.DstClientId;
            oldCls = Entry->Cls;
            oldActs = Entry->Actions;
            QN_RcuAssignPointer(Entry->Cls, cls);
            QN_RcuAssignPointer(Entry->Actions, acts);
            // Last: a reader that loads the new version finds the new classifier and actions.
            Entry->Version.store(Rule->RuleVer, std::memory_order_release);
            if (!New && FirstIsTransConn(oldActs) && !FirstIsTransConn(acts))
                _QN_TransConnRuleNumDec();
            else if (!New && !FirstIsTransConn(oldActs) && FirstIsTransConn(acts))
                _QN_TransConnRuleNumInc();
        }
    }
    if (rc != 0) {
        QN_RuleClsFree(cls);
        QN_RuleActionsFree(acts);
        return rc;
    }
    QN_RuleClsFree_RCU(oldCls);
    QN_RuleActionsFree_RCU(oldActs);
    return 0;
}

static int RuleConfigApply(const QN_CONF_RULE *Record, uint8_t OpType, uint8_t Table)
{
    // The decode may rewrite the record's first output: it works on a copy, so that the
    // caller's record stays as sent.
    std::unique_ptr<QN_CONF_RULE> copy(new (std::nothrow) QN_CONF_RULE);
    if (copy == nullptr)
        return -ENOMEM;
    memcpy(copy.get(), Record, sizeof(*Record));
    QN_CONF_RULE *Rule = copy.get();
    const bool bump = (Rule->Flags & QN_CONF_RULE_REVAL) != 0;
    if (Table >= __QN_CONF_RULE_TBL_TYPE_MAX) {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule(%u) configuration failed (invalid table type): %u.\n", Rule->Id, Table);
        return -EINVAL;
    }
    if (OpType >= __QN_CONF_RULE_OP_TYPE_MAX) {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule(%u) configuration failed (invalid operation type): %u.\n", Rule->Id,
                    OpType);
        return -EINVAL;
    }
    int rc;
    if (OpType == QN_CONF_RULE_OP_TYPE_DELETE) {
        rc = QN_RuleRemove(Table, Rule->Zone, Rule->CustomerId, Rule->Id);
        if (rc != 0) {
            QN_RULE_LOG(QN_LOG_LEVEL_WARN,
                        "Rule configuration failed in rule delete: err=%d, table=%u, zone=%u, customer=%u, id=%u.", rc,
                        Table, Rule->Zone, Rule->CustomerId, Rule->Id);
            return rc;
        }
        Bump();
        return 0;
    }
    if (OpType == QN_CONF_RULE_OP_TYPE_ORDER) {
        rc = QN_RuleOrder(Table, Rule->Zone, Rule->VpnId, Rule->CustomerId, Rule->Id, Rule->PreId);
        if (rc != 0) {
            QN_RULE_LOG(QN_LOG_LEVEL_WARN,
                        "Rule configuration failed in rule order: err=%d, table=%u, zone=%u, vpn=%u, customer=%u, "
                        "id=%u, preid=%u.",
                        rc, Table, Rule->Zone, Rule->VpnId, Rule->CustomerId, Rule->Id, Rule->PreId);
            return rc;
        }
        Bump();
        return 0;
    }
    QN_RULE_ENTRY *entry = nullptr;
    int found;
    {
        QN_RcuReadGuard g;
        found = QN_RuleFind(Table, Rule->Zone, Rule->VpnId, Rule->CustomerId, Rule->Id, Rule->PreId, &entry);
    }
    if (found > 0) {
        rc = _QN_RuleSpecDecode(Rule, entry, 0);
        if (rc != 0) {
            QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule(%u) configuration failed in rule decode: err=%d.", Rule->Id, rc);
            return rc;
        }
        if (found == 1) {
            rc = QN_RuleOrder(Table, Rule->Zone, Rule->VpnId, Rule->CustomerId, Rule->Id, Rule->PreId);
            if (rc != 0) {
                QN_RULE_LOG(QN_LOG_LEVEL_WARN,
                            "Rule configuration failed in rule order: err=%d, table=%u, zone=%u, vpn=%u, customer=%u, "
                            "id=%u, preid=%u.",
                            rc, Table, Rule->Zone, Rule->VpnId, Rule->CustomerId, Rule->Id, Rule->PreId);
                return rc;
            }
        }
        if (bump)
            Bump();
        return 0;
    }
    QN_RULE_NODE *node = nullptr;
    rc = QN_RuleAssign(Table, &node, &entry);
    if (rc != 0) {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule(%u) configuration failed in rule assign: err=%d, table=%u.", Rule->Id, rc,
                    Table);
        return rc;
    }
    rc = _QN_RuleSpecDecode(Rule, entry, 1);
    if (rc != 0) {
        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule(%u) configuration failed in rule decode: err=%d.", Rule->Id, rc);
        QN_RuleNodeRelease(node);
        return rc;
    }
    {
        QN_SpinGuard g(&entry->Lock);
        entry->CustomerId = Rule->CustomerId;
        entry->PolicyId = Rule->Id;
    }
    rc = QN_RuleInsert(Table, Rule->Zone, Rule->VpnId, Rule->CustomerId, Rule->PreId, node, entry);
    if (rc < 0) {
        QN_RULE_CLS *cls;
        QN_RULE_ACTIONS *acts;
        {
            QN_SpinGuard g(&entry->Lock);
            cls = entry->Cls;
            acts = entry->Actions;
            // The entry was never linked: no reader can hold its parts.
            entry->Cls = nullptr;
            entry->Actions = nullptr;
            entry->Flags = 0;
            entry->Version.store(0, std::memory_order_relaxed);
            entry->CustomerId = entry->PolicyId = 0;
            entry->RateLimitId[0] = entry->RateLimitId[1] = 0;
            entry->VpnId = entry->DstCustomerId = entry->DstClientId = 0;
            entry->ProxyProtocol = 0;
            entry->UnavailTime = entry->TimeStamp = 0;
        }
        QN_RuleClsFree(cls);
        QN_RuleActionsFree(acts);
        QN_RULE_LOG(QN_LOG_LEVEL_WARN,
                    "Rule configuration failed in rule insert: err=%d, table=%u, zone=%u, vpn=%u, customer=%u, id=%u, "
                    "preid=%u.",
                    rc, Table, Rule->Zone, Rule->VpnId, Rule->CustomerId, Rule->Id, Rule->PreId);
        QN_RuleNodeRelease(node);
        return rc;
    }
    if (Rule->Actions.OutputArray[0].Type == QN_CONF_DP_IF_TYPE_TRANSCONN)
        _QN_TransConnRuleNumInc();
    if (bump)
        Bump();
    return rc == 1 ? -EBADSLT : 0;
}

int QN_RuleConfig(const QN_CONF_RULE *Record, uint8_t OpType, uint8_t Table)
{
    int rc;
    if (Table < __QN_CONF_RULE_TBL_TYPE_MAX) {
        std::lock_guard<std::mutex> g(s_ConfigLock[Table]);
        rc = RuleConfigApply(Record, OpType, Table);
    } else {
        rc = RuleConfigApply(Record, OpType, Table);
    }
    // The engines follow the transparent-connection rules (their tunnels' tcpFlags bit).
    QN_RuleTransConnHookRun();
    return rc;
}
