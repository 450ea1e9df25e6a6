// Full configuration of the rule tables: the start records every rule the controller sent (ids
// with bit 31 clear), each rule the controller sends again during the transaction is struck
// off, and the end removes the rules still recorded. Agent-local rules and the built-in
// policies are never recorded, so they always stay.
#include <stdint.h>

#include <mutex>
#include <new>

#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/qn_rule_tbl.h"
#include "qnconn/rule/rule_init.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/include/qn_hash.h"

#define QN_FULL_CONFIG_LOG(Level, Format, ...) QN_LOG(QN_LOG_MOD_DEFAULT, Level, Format, ##__VA_ARGS__)

namespace {

constexpr uint32_t kBuckets = 1024;

struct Node {
    Node *Next;
    uint32_t CustomerId;
    uint32_t RuleId;
    uint32_t ZoneIndex;
};

struct Map {
    std::recursive_mutex Lock;
    Node *Head[kBuckets] = {};
};

Map s_Maps[QN_RULE_TBL_NUM];
bool s_RuleFullConfigInited = false;

// The order in which the tables are processed.
constexpr uint8_t kOrder[] = {QN_CONF_RULE_TBL_TYPE_DNS,  QN_CONF_RULE_TBL_TYPE_DNSPROXY, QN_CONF_RULE_TBL_TYPE_SNAT,
                              QN_CONF_RULE_TBL_TYPE_DNAT, QN_CONF_RULE_TBL_TYPE_AUTH,     QN_CONF_RULE_TBL_TYPE_POLICY};

uint32_t Bucket(uint32_t CustomerId, uint32_t RuleId)
{
    return QN_Jhash2Words(CustomerId, RuleId, 0) % kBuckets;
}

} // namespace

const char *_QN_GetRuleTableName(uint32_t Table)
{
    static const char *const kNames[QN_RULE_TBL_NUM] = {"Policy Table", "SNAT Table",      "DNAT Table",
                                                        "DNS Table",    "DNS Proxy Table", "Auth Table"};
    return Table < QN_RULE_TBL_NUM ? kNames[Table] : kNames[0];
}

uint32_t _QN_GetRuleFullConfigTableHashSize(uint32_t Table)
{
    (void)Table;
    return kBuckets;
}

// Unlinks and frees every node of the table's map; with Remove each node's rule is removed
// first. Map lock held. True when a rule was removed.
static bool _QN_RuleFullConfigTableClear(uint8_t Table, bool Remove)
{
    Map &m = s_Maps[Table];
    bool removed = false;
    for (uint32_t b = 0; b < kBuckets; b++) {
        while (Node *n = m.Head[b]) {
            m.Head[b] = n->Next;
            if (Remove) {
                QN_FULL_CONFIG_LOG(QN_LOG_LEVEL_INFO,
                                   "Delete left rule full config table:%s, CustomerId:%u, RuleId:%u, ZoneIndex:%u",
                                   _QN_GetRuleTableName(Table), n->CustomerId, n->RuleId, n->ZoneIndex);
                removed =
                    QN_RuleRemove(Table, static_cast<uint8_t>(n->ZoneIndex), n->CustomerId, n->RuleId) == 0 || removed;
            }
            QN_RuleMemFree(n);
        }
    }
    return removed;
}

void QN_RuleFullConfigTableInit(void)
{
    for (uint8_t t = 0; t < QN_RULE_TBL_NUM; t++) {
        std::lock_guard<std::recursive_mutex> g(s_Maps[t].Lock);
        _QN_RuleFullConfigTableClear(t, false);
    }
    s_RuleFullConfigInited = true;
}

void QN_RuleFullConfigTableExit(void)
{
    if (!s_RuleFullConfigInited)
        return;
    for (uint8_t t = 0; t < QN_RULE_TBL_NUM; t++) {
        std::lock_guard<std::recursive_mutex> g(s_Maps[t].Lock);
        _QN_RuleFullConfigTableClear(t, false);
    }
    s_RuleFullConfigInited = false;
}

static void RecordRule(uint8_t Zone, const QN_RULE_ENTRY *Entry, void *Arg)
{
    Map &m = *static_cast<Map *>(Arg);
    if (static_cast<int32_t>(Entry->PolicyId) < 0)
        return;
    Node *n = static_cast<Node *>(QN_RuleMemZeroAlloc(sizeof(Node), 0));
    if (n == nullptr) {
        QN_FULL_CONFIG_LOG(QN_LOG_LEVEL_ERROR, "Failed to alloc full config entry.");
        return;
    }
    *n = Node{nullptr, Entry->CustomerId, Entry->PolicyId, Zone};
    const uint32_t b = Bucket(n->CustomerId, n->RuleId);
    n->Next = m.Head[b];
    m.Head[b] = n;
}

// Records the table's rules: the map lock, then each zone's writer lock in turn. The table's
// single enumerator and its access mutex are left to the readers: a statistics reply or a
// listing that holds them neither delays the start nor leaves the table unrecorded (whose rules
// would then survive the end).
static void _QN_RuleGenerateFullConfigTable(uint8_t Table)
{
    Map &m = s_Maps[Table];
    std::lock_guard<std::recursive_mutex> g(m.Lock);
    QN_RuleTableForEachLocked(Table, RecordRule, &m);
}

int QN_RuleFullConfigStart(void)
{
    QN_FULL_CONFIG_LOG(QN_LOG_LEVEL_INFO, "Rule start full config.");
    for (uint8_t t : kOrder)
        _QN_RuleGenerateFullConfigTable(t);
    return 0;
}

void QN_RuleFullConfigTableDel(uint8_t Table, uint32_t CustomerId, uint32_t Id)
{
    if (Table >= QN_RULE_TBL_NUM)
        return;
    Map &m = s_Maps[Table];
    std::lock_guard<std::recursive_mutex> g(m.Lock);
    // Every record of the rule goes: one re-sent in one zone keeps its namesakes in others.
    for (Node **p = &m.Head[Bucket(CustomerId, Id)]; *p != nullptr;) {
        Node *n = *p;
        if (n->CustomerId == CustomerId && n->RuleId == Id) {
            *p = n->Next;
            QN_RuleMemFree(n);
        } else {
            p = &n->Next;
        }
    }
}

void QN_RuleFullConfigEnd(void)
{
    QN_FULL_CONFIG_LOG(QN_LOG_LEVEL_INFO, "Rule end full config.");
    bool removed = false;
    for (uint8_t t : kOrder) {
        std::lock_guard<std::recursive_mutex> g(s_Maps[t].Lock);
        removed = _QN_RuleFullConfigTableClear(t, true) || removed;
    }
    // Flows of the removed rules decide again, and the engines follow the transparent-connection
    // rules that are left (the last one may have gone).
    if (removed) {
        QN_UpdateRevalidateVersion();
        QN_RuleTransConnHookRun();
    }
}

void QN_RuleFullConfigStop(void)
{
    QN_FULL_CONFIG_LOG(QN_LOG_LEVEL_INFO, "Rule stop full config.");
    for (uint8_t t : kOrder) {
        std::lock_guard<std::recursive_mutex> g(s_Maps[t].Lock);
        _QN_RuleFullConfigTableClear(t, false);
    }
}
