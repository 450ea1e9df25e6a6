// Rule tables and node storage. Blocks and nodes come from plain allocation, so the only bound
// on a table is its 16-bit index space (512 blocks of 128 entries); a removed node goes to its
// table's free list with its entry slot after a grace period and is handed out again before
// the index space grows.
#include "qnconn/rule/qn_rule_tbl.h"

#include <errno.h>

#include <atomic>

#include <mutex>
#include <new>

#include "qnconn/base/qn_err.h"
#include "qnconn/netio/netio_tables.h"
#include "qnconn/rule/qn_rule_cls.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rculist.h"

// Keeps the rules of each table in per-zone lists ordered by VPN id. A node carries the list
// position and a 16-bit index, which leads to the entry with the rule's ids, classifier, actions
// and counters. A rule goes from QN_RuleAssign, through filling by the caller, to QN_RuleInsert; a
// remove or flush unlinks it under the zone's mutex, and an RCU callback returns the node to the
// free list. Finds walk the lists with RCU reads instead of that mutex. Each table has one
// enumerator, which writers move on when they unlink the node it stands on.
#define QN_LOG_PREFIX_RULE "<%s:%s:rule>%s[%s:%d] "
#define QN_RULE_LOG(Level, Format, ...)                                                                                \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_RULE, Format, ##__VA_ARGS__)

namespace {

QN_RULE_TBL *s_PolicyTable, *s_SnatTable, *s_DnatTable, *s_DnsTable, *s_DnsProxyTable, *s_AuthTable;
// The enumerator pools are static and outlive their tables, so a table created again goes on with
// the old generation counter.
QN_RULE_TBL_ENUM s_PolicyTblEnum, s_SnatTblEnum, s_DnatTblEnum, s_DnsTblEnum, s_DnsProxyTblEnum, s_AuthTblEnum;
// Indexed by KindOf and taken only through QN_RuleTableAccessLock. The table functions below do
// not take them; they rely on the zone mutexes.
QN_MUTEX_T s_TblAccessLock[QN_RULE_TBL_NUM] = {QN_MUTEX_INITIALIZER, QN_MUTEX_INITIALIZER, QN_MUTEX_INITIALIZER,
                                               QN_MUTEX_INITIALIZER, QN_MUTEX_INITIALIZER, QN_MUTEX_INITIALIZER};

// Number of rules whose first output is a transparent connection, read and changed only under the
// lock that TransConnLock returns.
int32_t sg_transConnRuleNum;
QN_SPINLOCK_T sg_transConnRuleNumLock;
std::once_flag s_TransConnLockOnce;
std::atomic<bool> sg_ruleInited{false};
std::atomic<bool> s_PolicyStatsRealSendCountOn{false};

// The spinlock is set up by whichever thread comes first, so always reach it through this function
// and never by its name.
QN_SPINLOCK_T *TransConnLock(void)
{
    std::call_once(s_TransConnLockOnce, [] { QN_SpinlockInit(&sg_transConnRuleNumLock); });
    return &sg_transConnRuleNumLock;
}

// Only the low byte counts, and anything outside 1 to 5 becomes 0, the policy table: 0x103 gives
// 3, 9 gives 0. The result can therefore index the per-table arrays unchecked.
uint8_t KindOf(uint32_t Kind)
{
    const uint8_t k = static_cast<uint8_t>(Kind & 0xFFU);
    return k >= 1 && k <= 5 ? k : 0;
}

// Detaches a rule's classifier and actions (entry lock held) and releases them after a grace
// period; a rule whose first output is a transparent connection stops counting.
void ReleaseRuleParts_NL(QN_RULE_ENTRY *E)
{
    QN_RULE_CLS *cls = E->Cls;
    QN_RULE_ACTIONS *acts = E->Actions;
    // Both pointers are unpublished before anything is queued for release, so the grace period
    // covers every reader that could have fetched them.
    QN_RcuAssignPointer(E->Cls, static_cast<struct _QN_RULE_CLS *>(nullptr));
    QN_RcuAssignPointer(E->Actions, static_cast<struct _QN_RULE_ACTIONS *>(nullptr));
    // acts can still be read because it is handed to RCU only below. As the entry's pointer is
    // already null, a second call on the same entry cannot count down twice.
    if (acts != nullptr && acts->OutputNum > 0 && acts->Output[0].Type == QN_CONF_DP_IF_TYPE_TRANSCONN)
        _QN_TransConnRuleNumDec();
    QN_RuleClsFree_RCU(cls);
    QN_RuleActionsFree_RCU(acts);
}

QN_RULE_NODE *NodeOf(QN_LIST_HEAD *Link)
{
    return QN_ListEntry(Link, QN_RULE_NODE, List);
}

QN_RULE_ENTRY *EntryOf(QN_RULE_TBL *Tbl, QN_RULE_NODE *Node)
{
    return _QN_GetRuleEntry(Tbl, Node->Index);
}

// A rule is known by the pair of ids; a policy id alone is not enough, so both must agree.
bool Is(const QN_RULE_ENTRY *E, uint32_t CustomerId, uint32_t Id)
{
    return E->CustomerId == CustomerId && E->PolicyId == Id;
}

// The node after Link in the zone (none at the end) and its entry.
QN_RULE_NODE *NextNode(QN_LIST_HEAD *Link, QN_LIST_HEAD *Head)
{
    // The list is circular, so the link after the last node is the head. The head sits in no node
    // and must not be turned into one.
    QN_LIST_HEAD *n = QN_RcuDereference(Link->next);
    return n == Head ? nullptr : NodeOf(n);
}

// Moves an enumerator standing on a node that is being unlinked (zone lock held) to the node's
// successor, so that its next call returns that successor.
void _QN_RuleMoveEnum_NL(QN_RULE_NODE *Node, QN_LIST_HEAD *Head)
{
    QN_RULE_ENUM *e = __atomic_load_n(&Node->Enum, __ATOMIC_ACQUIRE);
    if (e == nullptr)
        return;
    QN_SpinGuard g(&e->Lock);
    // The claim was read without the enumerator's lock, and the walker may have gone on in
    // between; only a match under the lock counts.
    if (e->Node != Node)
        return;
    // Tells QN_RuleEnumNext to return e->Node itself instead of stepping past it. With nodes A, B,
    // C and the enumerator on B, removing B leaves it on C with Moved set, and the next call
    // returns C.
    e->Moved = 1;
    // Read while the node is still linked, so callers run this before the unlink. Null means the
    // node was the zone's last.
    QN_RULE_NODE *succ = NextNode(&Node->List, Head);
    e->Node = succ;
    // The successor takes over the claim, so that its own removal moves the enumerator on again.
    if (succ != nullptr)
        __atomic_store_n(&succ->Enum, e, __ATOMIC_RELEASE);
    __atomic_store_n(&Node->Enum, static_cast<QN_RULE_ENUM *>(nullptr), __ATOMIC_RELEASE);
}

void ResetEntry(QN_RULE_ENTRY *E)
{
    QN_SpinlockInit(&E->Lock);
    E->VpnId = 0;
    E->CustomerId = 0;
    E->PolicyId = 0;
    // Clears just the listed bits; all other flag bits keep their value when the entry is reused.
    E->Flags &= ~(QN_RULE_ENTRY_F_DUAL | QN_RULE_ENTRY_F_INVALID | QN_RULE_ENTRY_F_UNAVAILABLE | QN_RULE_ENTRY_F_L2 |
                  QN_RULE_ENTRY_F_L3 | QN_RULE_ENTRY_F_CTRL_FLOW | QN_RULE_ENTRY_F_NO_GEN_FLOW | QN_RULE_ENTRY_F_PROBE);
    E->UnavailTime = 0;
    E->TimeStamp = 0;
}

// Runs when a node is recycled and again on insert. Index 0 counts the sending direction and 1 the
// receiving one, as QN_RuleDumpStatInfo reads them. The counters order nothing else, so relaxed
// stores are enough.
void ZeroStats(QN_RULE_ENTRY *E)
{
    for (int d = 0; d < 2; d++) {
        E->Flows[d].store(0, std::memory_order_relaxed);
        E->Packets[d].store(0, std::memory_order_relaxed);
        E->Bytes[d].store(0, std::memory_order_relaxed);
    }
    E->ActiveFlows.store(0, std::memory_order_relaxed);
    E->PacketsSend.store(0, std::memory_order_relaxed);
    E->BytesSend.store(0, std::memory_order_relaxed);
}

void _QN_RuleNodeGCCallback(QN_RCU_HEAD *Head)
{
    QN_RULE_NODE *node = QN_CONTAINER_OF(Head, QN_RULE_NODE, Rcu);
    QN_RULE_TBL *tbl = node->Tbl;
    // Only a node marked by a remove or a flush is recycled. Any other is deleted, and its index
    // is not handed out again.
    if (!node->Removed || tbl == nullptr) {
        delete node;
        return;
    }
    QN_RULE_ENTRY *e = _QN_GetRuleEntry(tbl, node->Index);
    // The entry is wiped under the free list's lock and before the node is listed, because
    // _QN_RuleNodeAssign may hand both out as soon as the lock drops.
    QN_SpinGuard g(&tbl->FreeLock);
    if (e != nullptr) {
        ResetEntry(e);
        ZeroStats(e);
    }
    // The node keeps its index and table, so it comes back with the same entry slot. It goes in at
    // the front, where the next assign takes it.
    QN_ListAdd(&node->List, &tbl->FreeList);
}

// Callers run this after they have let go of the zone and entry locks.
void RevalidateOffload(void)
{
    QN_NetIoLanTblRevalidate();
    QN_NetIoWanTblRevalidate();
}

} // namespace

QN_RULE_TBL **_QN_GetRuleTblPointer(uint32_t Kind)
{
    switch (KindOf(Kind)) {
    case QN_CONF_RULE_TBL_TYPE_SNAT:
        return &s_SnatTable;
    case QN_CONF_RULE_TBL_TYPE_DNAT:
        return &s_DnatTable;
    case QN_CONF_RULE_TBL_TYPE_DNS:
        return &s_DnsTable;
    case QN_CONF_RULE_TBL_TYPE_DNSPROXY:
        return &s_DnsProxyTable;
    case QN_CONF_RULE_TBL_TYPE_AUTH:
        return &s_AuthTable;
    default:
        return &s_PolicyTable;
    }
}

QN_RULE_TBL *_QN_GetRuleTbl(uint32_t Kind)
{
    // Pairs with the release store in _QN_RuleTableInit: a table seen here already has its lists
    // and locks set up.
    return __atomic_load_n(_QN_GetRuleTblPointer(Kind), __ATOMIC_ACQUIRE);
}

QN_RULE_TBL_ENUM *_QN_GetRuleTblEnum(uint32_t Kind)
{
    // The order must agree with the switch in _QN_GetRuleTblPointer, or a table would be walked
    // with another table's enumerator.
    QN_RULE_TBL_ENUM *pools[QN_RULE_TBL_NUM] = {&s_PolicyTblEnum, &s_SnatTblEnum,     &s_DnatTblEnum,
                                                &s_DnsTblEnum,    &s_DnsProxyTblEnum, &s_AuthTblEnum};
    return pools[KindOf(Kind)];
}

// Gives the highest zone index, not a count: the policy table has zones 0 to 10, SNAT and DNAT 0
// to 2, the others zone 0 alone. Kind is compared whole here, so it should have gone through
// KindOf first.
uint8_t _QN_GetRuleTblZoneMax(uint32_t Kind)
{
    if (Kind == QN_CONF_RULE_TBL_TYPE_POLICY)
        return 10;
    if (Kind == QN_CONF_RULE_TBL_TYPE_SNAT || Kind == QN_CONF_RULE_TBL_TYPE_DNAT)
        return 2;
    return 0;
}

// With 128 entries to a block, index 300 is entry 44 of block 2. An entry that is found says only
// that its block exists, not that the index was handed out, which is why callers also compare with
// AllocNum.
QN_RULE_ENTRY *_QN_GetRuleEntry(QN_RULE_TBL *Tbl, uint16_t Index)
{
    if (Tbl == nullptr)
        return nullptr;
    QN_RULE_BLOCK *b = QN_RcuDereference(Tbl->Blocks[Index / QN_RULE_BLOCK_ENTRIES]);
    return b == nullptr ? nullptr : &b->Entry[Index % QN_RULE_BLOCK_ENTRIES];
}

// The slot is tested and filled without a lock, so two calls for the same kind must not run at
// once. A table that already exists is left alone.
int _QN_RuleTableInit(uint32_t Kind)
{
    QN_RULE_TBL **slot = _QN_GetRuleTblPointer(Kind);
    if (*slot != nullptr)
        return -EEXIST;
    QN_RULE_TBL *t = new (std::nothrow) QN_RULE_TBL();
    if (t == nullptr)
        return -ENOMEM;
    QN_MutexInit(&t->AllocLock);
    QN_InitListHead(&t->FreeList);
    QN_SpinlockInit(&t->FreeLock);
    t->ZoneMax = _QN_GetRuleTblZoneMax(KindOf(Kind));
    for (QN_RULE_ZONE &z : t->Zones) {
        QN_InitListHead(&z.Head);
        QN_MutexInit(&z.Lock);
    }
    QN_RULE_TBL_ENUM *pool = _QN_GetRuleTblEnum(Kind);
    QN_SpinlockInit(&pool->Enum.Lock);
    // Generation 0 marks the enumerator as free for QN_RuleEnumAlloc.
    pool->Enum.GenId = 0;
    pool->Users.store(0);
    // Published last: from here on other threads can find the table, so everything in it must be
    // ready.
    __atomic_store_n(slot, t, __ATOMIC_RELEASE);
    return 0;
}

void _QN_RuleTableExit(uint32_t Kind)
{
    QN_RULE_TBL **slot = _QN_GetRuleTblPointer(Kind);
    QN_RULE_TBL *t = *slot;
    if (t == nullptr)
        return;
    // The order matters: unpublish, let readers finish, let queued callbacks run, and only then
    // free. A callback that ran later would write to the freed free list.
    __atomic_store_n(slot, static_cast<QN_RULE_TBL *>(nullptr), __ATOMIC_RELEASE);
    QN_SynchronizeRcu();
    // Removed nodes still waiting for their grace period land on the free list first.
    QN_RcuBarrier();
    // The enumerator lives in the static pool, so without this it would keep pointers to a node
    // and an entry that are deleted below.
    QN_RULE_ENUM *e = &_QN_GetRuleTblEnum(Kind)->Enum;
    {
        QN_SpinGuard g(&e->Lock);
        e->Node = nullptr;
        e->Entry = nullptr;
    }
    QN_LIST_HEAD *pos, *n;
    // Deleting a node releases no rule parts. Those hang on the entries and are released through
    // the blocks further down, whether or not a node is linked for them.
    QN_ListForEachSafe(pos, n, &t->FreeList) delete NodeOf(pos);
    for (QN_RULE_ZONE &z : t->Zones) {
        QN_ListForEachSafe(pos, n, &z.Head) delete NodeOf(pos);
        QN_MutexDestroy(&z.Lock);
    }
    for (QN_RULE_BLOCK *&b : t->Blocks) {
        if (b != nullptr)
            for (QN_RULE_ENTRY &e : b->Entry) {
                // Nothing reads the table any more: release at once.
                QN_RuleClsFree(e.Cls);
                QN_RuleActionsFree(e.Actions);
                e.Cls = nullptr;
                e.Actions = nullptr;
            }
        delete b;
        b = nullptr;
    }
    QN_MutexDestroy(&t->AllocLock);
    delete t;
}

// Takes a recycled node if there is one, and only then grows the index space by one, adding a
// block at each boundary. Returns null when memory or the index space runs out.
QN_RULE_NODE *_QN_RuleNodeAssign(QN_RULE_TBL *Tbl)
{
    {
        QN_SpinGuard g(&Tbl->FreeLock);
        if (!QN_ListEmpty(&Tbl->FreeList)) {
            QN_RULE_NODE *node = NodeOf(Tbl->FreeList.next);
            QN_ListDel(&node->List);
            QN_InitListHead(&node->List);
            // Cleared so that the node counts as live again; its table and index are still those
            // of its first use.
            node->Removed = 0;
            return node;
        }
    }
    QN_RULE_NODE *node = new (std::nothrow) QN_RULE_NODE();
    if (node == nullptr) {
        QN_RULE_LOG(QN_LOG_LEVEL_ERROR, "_QN_RuleNodeAlloc fails.\n");
        return nullptr;
    }
    QN_InitListHead(&node->List);
    QN_MutexLock(&Tbl->AllocLock);
    const uint32_t next = Tbl->AllocNum.load(std::memory_order_relaxed);
    // A block is needed only when the next index is a multiple of 128: index 127 still lies in
    // block 0, index 128 opens block 1.
    if (next % QN_RULE_BLOCK_ENTRIES == 0) {
        const uint32_t blk = next / QN_RULE_BLOCK_ENTRIES;
        // Block 512 would start at index 65536. Refusing it here is what lets the cast to 16 bits
        // below keep the full value.
        if (blk >= QN_RULE_BLOCK_MAX) {
            QN_MutexUnlock(&Tbl->AllocLock);
            delete node;
            QN_RULE_LOG(QN_LOG_LEVEL_ERROR, "There are no room to assign a new rule block.\n");
            return nullptr;
        }
        if (Tbl->Blocks[blk] == nullptr) {
            QN_RULE_BLOCK *b = new (std::nothrow) QN_RULE_BLOCK();
            if (b == nullptr) {
                QN_MutexUnlock(&Tbl->AllocLock);
                // The index has not been taken yet, so a later call tries the same one again.
                delete node;
                QN_RULE_LOG(QN_LOG_LEVEL_ERROR, "_QN_RuleBlockAlloc fails.\n");
                return nullptr;
            }
            for (QN_RULE_ENTRY &e : b->Entry)
                QN_SpinlockInit(&e.Lock);
            // Published after the entries' locks are set up, because readers reach entries without
            // holding AllocLock.
            QN_RcuAssignPointer(Tbl->Blocks[blk], b);
        } else {
            QN_RULE_LOG(QN_LOG_LEVEL_WARN, "The rule block has been allocated before: %u.", blk);
        }
    }
    node->Index = static_cast<uint16_t>(next);
    node->Tbl = Tbl;
    // Stored last and with release order: whoever reads this count with acquire order also sees
    // the block behind every index below it.
    Tbl->AllocNum.store(next + 1, std::memory_order_release);
    QN_MutexUnlock(&Tbl->AllocLock);
    return node;
}

// Runs under the zone's mutex. The list ascends by VPN id, so each VPN forms a group and PreId
// places the rule within it. Returns 0 when the rule sits where it was asked to, 1 when it was
// linked at a fallback place, and a negative code when nothing was linked.
int _QN_RuleNodeInsert(QN_RULE_TBL *Tbl, uint8_t Zone, uint32_t VpnId, uint32_t CustomerId, uint32_t Id, uint32_t PreId,
                       QN_RULE_NODE *Node)
{
    (void)Id;
    if (Node == nullptr)
        return -EINVAL;
    QN_LIST_HEAD *head = &Tbl->Zones[Zone].Head;
    if (PreId == QN_RULE_PREID_FIRST) {
        QN_RULE_ENTRY *first = QN_ListEmpty(head) ? nullptr : EntryOf(Tbl, NodeOf(head->next));
        // The front is right only if no smaller VPN stands there. Otherwise the loop below looks
        // for the start of the VPN's own group.
        if (QN_ListEmpty(head) || (first != nullptr && VpnId <= first->VpnId)) {
            QN_ListAdd_RCU(&Node->List, head);
            return 0;
        }
    } else if (PreId == QN_RULE_PREID_LAST) {
        QN_RULE_ENTRY *last = QN_ListEmpty(head) ? nullptr : EntryOf(Tbl, NodeOf(head->prev));
        if (QN_ListEmpty(head) || (last != nullptr && last->VpnId <= VpnId)) {
            QN_ListAddTail_RCU(&Node->List, head);
            return 0;
        }
    }
    for (QN_LIST_HEAD *pos = head->next; pos != head; pos = pos->next) {
        QN_RULE_ENTRY *ce = EntryOf(Tbl, NodeOf(pos));
        if (ce == nullptr)
            continue;
        QN_RULE_NODE *n = NextNode(pos, head);
        QN_RULE_ENTRY *ne = n == nullptr ? nullptr : EntryOf(Tbl, n);
        // The tests below read the next entry's VPN, so a next node without an entry makes this
        // position unusable.
        if (n != nullptr && ne == nullptr)
            continue;
        // No entry has this VPN or a smaller one, so the rule becomes the zone's first.
        if (pos == head->next && VpnId < ce->VpnId) {
            QN_ListAdd_RCU(&Node->List, head);
            // The two special values are the lowest PreIds. A higher one names a real rule, which
            // cannot stand in this VPN's still empty group, so that case is reported with 1.
            if (PreId <= QN_RULE_PREID_LAST)
                return 0;
            QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule %u:%u can't find pre rule %u:%u in zone %u vpn %u.\n", CustomerId, Id,
                        CustomerId, PreId, Zone, VpnId);
            return 1;
        }
        // True at the last entry of the VPN's group or, if it has none, at the last entry of a
        // smaller VPN. With VPNs 1, 1, 3 and a rule for VPN 2 it holds at the second entry, and
        // the rule goes between 1 and 3.
        const bool groupEnd = ce->VpnId <= VpnId && (n == nullptr || VpnId < ne->VpnId);
        // Three ways to have found the place: the last entry before the group for a first rule,
        // the group's end for a last rule, or the named predecessor itself, unless its VPN is
        // higher.
        if ((PreId == QN_RULE_PREID_FIRST && ce->VpnId < VpnId && (n == nullptr || VpnId <= ne->VpnId)) ||
            (PreId == QN_RULE_PREID_LAST && groupEnd) || (Is(ce, CustomerId, PreId) && ce->VpnId <= VpnId)) {
            QN_ListAdd_RCU(&Node->List, pos);
            return 0;
        }
        // The group has ended without the named predecessor. The rule still goes in, as the
        // group's last.
        if (groupEnd) {
            QN_ListAdd_RCU(&Node->List, pos);
            QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule %u:%u has invalid pre rule %u:%u in zone %u vpn %u.\n", CustomerId, Id,
                        CustomerId, PreId, Zone, VpnId);
            return 1;
        }
    }
    QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule %u:%u can't find pre rule %u:%u in zone %u vpn %u.\n", CustomerId, Id,
                CustomerId, PreId, Zone, VpnId);
    // Reached when no position was accepted, for example in an empty zone with a real PreId. The
    // rule is linked at the tail all the same, and 1 tells the caller.
    QN_ListAddTail_RCU(&Node->List, head);
    return 1;
}

// Returns 0 when the rule is not in the zone, 1 when it is there but not at the asked place, and 2
// when it is in place. Node is written only for 1 and 2. The zone's mutex is not taken, so the
// caller must keep the nodes alive, for instance by an RCU read section.
int _QN_RuleNodeFind(QN_RULE_TBL *Tbl, uint8_t Zone, uint32_t VpnId, uint32_t CustomerId, uint32_t Id, uint32_t PreId,
                     QN_RULE_NODE **Node)
{
    QN_LIST_HEAD *head = &Tbl->Zones[Zone].Head;
    QN_LIST_HEAD *first = QN_RcuDereference(head->next);
    if (PreId == QN_RULE_PREID_FIRST || PreId == QN_RULE_PREID_LAST) {
        if (first == head)
            return 0;
        QN_RULE_NODE *end = NodeOf(PreId == QN_RULE_PREID_FIRST ? first : QN_RcuDereference(head->prev));
        QN_RULE_ENTRY *e = EntryOf(Tbl, end);
        // A rule at the very end of the zone that was asked for is in place, and its VPN needs no
        // look.
        if (e != nullptr && Is(e, CustomerId, Id)) {
            *Node = end;
            return 2;
        }
    }
    for (QN_LIST_HEAD *pos = first; pos != head; pos = QN_RcuDereference(pos->next)) {
        QN_RULE_NODE *c = NodeOf(pos);
        QN_RULE_ENTRY *ce = EntryOf(Tbl, c);
        if (ce == nullptr || !Is(ce, CustomerId, Id))
            continue;
        *Node = c;
        QN_RULE_NODE *p = pos->prev == head ? nullptr : NodeOf(pos->prev);
        QN_RULE_NODE *n = NextNode(pos, head);
        QN_RULE_ENTRY *pe = p == nullptr ? nullptr : EntryOf(Tbl, p);
        QN_RULE_ENTRY *ne = n == nullptr ? nullptr : EntryOf(Tbl, n);
        // A neighbour without an entry has no VPN to compare, so the place cannot be confirmed.
        if ((p != nullptr && pe == nullptr) || (n != nullptr && ne == nullptr))
            return 1;
        // First in its group means a smaller VPN on the left and no smaller one on the right: with
        // VPNs 1, 2, 2 the middle rule qualifies.
        if (PreId == QN_RULE_PREID_FIRST && (pe == nullptr || pe->VpnId < VpnId) &&
            (ne == nullptr || VpnId <= ne->VpnId))
            return 2;
        if (PreId == QN_RULE_PREID_LAST && (pe == nullptr || pe->VpnId <= VpnId) &&
            (ne == nullptr || VpnId < ne->VpnId))
            return 2;
        return pe != nullptr && Is(pe, CustomerId, PreId) ? 2 : 1;
    }
    return 0;
}

// Moves a linked rule to the place PreId asks for. A single pass looks for both the rule and the
// link it should follow, as either may come first, and stops once both are known. Returns 0,
// -EBADSLT when the predecessor cannot be used, or -EINVAL when the zone is empty or the rule is
// missing.
int _QN_RuleNodeOrder(QN_RULE_TBL *Tbl, uint8_t Zone, uint32_t VpnId, uint32_t CustomerId, uint32_t Id, uint32_t PreId)
{
    QN_RULE_ZONE &zone = Tbl->Zones[Zone];
    QN_LIST_HEAD *head = &zone.Head;
    QN_RULE_NODE *rule = nullptr;
    bool offload = false;
    int ret;
    {
        QN_MutexGuard g(&zone.Lock);
        if (QN_ListEmpty(head)) {
            QN_RULE_LOG(QN_LOG_LEVEL_ERROR, "Zone %u is empty when ordering rule %u:%u vpn %u.\n", Zone, CustomerId, Id,
                        VpnId);
            return -EINVAL;
        }
        // A rule named as its own predecessor has nowhere to go. This returns before looking
        // whether the rule exists.
        if (Id == PreId)
            return 0;
        // The link the rule will follow; the list head itself stands for the first place.
        QN_LIST_HEAD *target = nullptr;
        if (PreId == QN_RULE_PREID_FIRST) {
            QN_RULE_ENTRY *f = EntryOf(Tbl, NodeOf(head->next));
            if (f != nullptr && VpnId <= f->VpnId)
                target = head;
        } else if (PreId == QN_RULE_PREID_LAST) {
            QN_RULE_ENTRY *l = EntryOf(Tbl, NodeOf(head->prev));
            if (l != nullptr && l->VpnId <= VpnId) {
                // Already the zone's last rule, so there is nothing to move.
                if (Is(l, CustomerId, Id))
                    return 0;
                target = head->prev;
            }
        }
        ret = -EINVAL;
        bool decided = false;
        for (QN_LIST_HEAD *pos = head->next; pos != head && !decided; pos = pos->next) {
            QN_RULE_ENTRY *ce = EntryOf(Tbl, NodeOf(pos));
            if (ce == nullptr)
                continue;
            if (rule == nullptr && Is(ce, CustomerId, Id)) {
                rule = NodeOf(pos);
                offload = (ce->Flags & QN_RULE_ENTRY_F_OFFLOAD) != 0;
            }
            if (target == nullptr) {
                QN_RULE_NODE *n = NextNode(pos, head);
                QN_RULE_ENTRY *ne = n == nullptr ? nullptr : EntryOf(Tbl, n);
                const bool groupEnd = ce->VpnId <= VpnId && (n == nullptr || (ne != nullptr && VpnId < ne->VpnId));
                if (pos == head->next && VpnId < ce->VpnId) {
                    target = head;
                    // Unlike an insert, which falls back to another place, a reorder with an
                    // unknown predecessor is refused and the list stays as it was.
                    if (PreId > QN_RULE_PREID_LAST) {
                        QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule %u:%u can't find pre rule %u:%u in zone %u vpn %u.\n",
                                    CustomerId, Id, CustomerId, PreId, Zone, VpnId);
                        ret = -EBADSLT;
                        decided = true;
                        break;
                    }
                } else if (n != nullptr && ne == nullptr) {
                    continue;
                } else if ((PreId == QN_RULE_PREID_FIRST && ce->VpnId < VpnId &&
                            (n == nullptr || VpnId <= ne->VpnId)) ||
                           (PreId == QN_RULE_PREID_LAST && groupEnd) ||
                           (Is(ce, CustomerId, PreId) && ce->VpnId <= VpnId)) {
                    target = pos;
                } else if (groupEnd) {
                    QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule %u:%u has invalid pre rule %u:%u in zone %u vpn %u.\n",
                                CustomerId, Id, CustomerId, PreId, Zone, VpnId);
                    ret = -EBADSLT;
                    decided = true;
                    break;
                }
            }
            if (rule != nullptr && target != nullptr) {
                // The target can be the rule's own link, for example when the only rule of its VPN
                // is asked to be last. Linking a node behind itself would break the list, so it
                // stays and the call still succeeds.
                if (&rule->List != target) {
                    // Readers see the rule either at its old or at its new place; an
                    // enumerator standing on it goes on from its old successor.
                    _QN_RuleMoveEnum_NL(rule, head);
                    QN_ListDel_RCU(&rule->List);
                    QN_ListAdd_RCU(&rule->List, target);
                }
                ret = 0;
                decided = true;
            }
        }
        // The pass ended with something missing. A target without the rule means the rule is not
        // in the zone; no target means the predecessor was not met.
        if (!decided) {
            if (target == nullptr) {
                QN_RULE_LOG(QN_LOG_LEVEL_ERROR, "Pre rule %u:%u doesn't exist in zone %u vpn %u.\n", CustomerId, PreId,
                            Zone, VpnId);
                ret = -EBADSLT;
            } else {
                QN_RULE_LOG(QN_LOG_LEVEL_ERROR, "Rule %u:%u doesn't exist in zone %u vpn %u.\n", CustomerId, Id, Zone,
                            VpnId);
                ret = -EINVAL;
            }
        }
    }
    // Runs after the zone's mutex is released. It also runs when the rule was found but not moved.
    if (rule != nullptr && offload)
        RevalidateOffload();
    return ret;
}

// Runs under the zone's mutex and only unlinks. The caller still has to release the rule's parts
// and pass the node to _QN_RuleNodeGC_RCU.
QN_RULE_NODE *_QN_RuleNodeRemove(QN_RULE_TBL *Tbl, uint8_t Zone, uint32_t CustomerId, uint32_t Id)
{
    QN_LIST_HEAD *head = &Tbl->Zones[Zone].Head;
    for (QN_LIST_HEAD *pos = head->next; pos != head; pos = pos->next) {
        QN_RULE_NODE *node = NodeOf(pos);
        QN_RULE_ENTRY *e = EntryOf(Tbl, node);
        if (e == nullptr || !Is(e, CustomerId, Id))
            continue;
        // Comes before the unlink, while the node still leads to its successor.
        _QN_RuleMoveEnum_NL(node, head);
        QN_ListDel_RCU(&node->List);
        // Tells the callback to recycle the node instead of deleting it.
        node->Removed = 1;
        return node;
    }
    QN_RULE_LOG(QN_LOG_LEVEL_WARN, "Rule remove error: The rule id doesn't exist %u:%u.\n", CustomerId, Id);
    return nullptr;
}

// Readers may still stand on the unlinked node and follow its next link. The free list uses that
// same link, so the node may go there only after a grace period.
void _QN_RuleNodeGC_RCU(QN_RULE_NODE *Node)
{
    QN_CallRcu(&Node->Rcu, _QN_RuleNodeGCCallback);
}

// Hands out a node and its entry, linked in no zone yet. The caller fills the entry and then
// passes both to QN_RuleInsert, or gives the node back with QN_RuleNodeRelease.
int QN_RuleAssign(uint32_t Kind, QN_RULE_NODE **Node, QN_RULE_ENTRY **Entry)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(Kind);
    QN_RULE_NODE *node = t == nullptr ? nullptr : _QN_RuleNodeAssign(t);
    if (node == nullptr)
        return -ENOMEM;
    QN_RULE_ENTRY *e = _QN_GetRuleEntry(t, node->Index);
    if (e == nullptr || node->Index >= t->AllocNum.load(std::memory_order_acquire)) {
        node->Removed = 0;
        delete node;
        return -EINVAL;
    }
    *Node = node;
    *Entry = e;
    return 0;
}

// Puts the node on the free list at once, with no grace period, so it suits only a node that was
// never linked. The entry keeps whatever the caller wrote to it.
void QN_RuleNodeRelease(QN_RULE_NODE *Node)
{
    QN_RULE_TBL *t = Node->Tbl;
    QN_SpinGuard g(&t->FreeLock);
    QN_ListAdd(&Node->List, &t->FreeList);
}

// Entry must belong to Node, and its ids, VPN and flags must be filled in before the call: once
// linked, readers and later inserts judge the rule by them. The return values are those of
// _QN_RuleNodeInsert.
int QN_RuleInsert(uint32_t Kind, uint8_t Zone, uint32_t VpnId, uint32_t CustomerId, uint32_t PreId, QN_RULE_NODE *Node,
                  QN_RULE_ENTRY *Entry)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(Kind);
    // ZoneMax is itself a valid zone, so only a greater number is refused.
    if (t == nullptr || Zone > t->ZoneMax || Entry == nullptr)
        return -EINVAL;
    ZeroStats(Entry);
    int ret;
    {
        QN_MutexGuard g(&t->Zones[Zone].Lock);
        ret = _QN_RuleNodeInsert(t, Zone, VpnId, CustomerId, Entry->PolicyId, PreId, Node);
    }
    // A return of 1 means the rule is linked, if not where it was asked to be, so it is counted
    // like any other.
    if (ret < 0)
        return ret;
    t->RuleNum.fetch_add(1);
    if (Entry->Flags & QN_RULE_ENTRY_F_OFFLOAD)
        RevalidateOffload();
    return ret;
}

int QN_RuleRemove(uint32_t Kind, uint8_t Zone, uint32_t CustomerId, uint32_t Id)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(Kind);
    if (t == nullptr || Zone > t->ZoneMax)
        return -EINVAL;
    QN_RULE_NODE *node;
    {
        QN_MutexGuard g(&t->Zones[Zone].Lock);
        node = _QN_RuleNodeRemove(t, Zone, CustomerId, Id);
    }
    if (node == nullptr)
        return -ENOENT;
    // The entry is still this rule's although the zone's mutex is released: the node was unlinked
    // by this call alone and cannot be reused before it is queued below.
    QN_RULE_ENTRY *e = EntryOf(t, node);
    bool offload;
    {
        // The entry's lock guards detaching the parts. The offload flag is read here too, but the
        // revalidation waits until the lock is gone.
        QN_SpinGuard g(&e->Lock);
        ReleaseRuleParts_NL(e);
        offload = (e->Flags & QN_RULE_ENTRY_F_OFFLOAD) != 0;
    }
    t->RuleNum.fetch_sub(1);
    _QN_RuleNodeGC_RCU(node);
    if (offload)
        RevalidateOffload();
    return 0;
}

// Empties the table zone by zone and holds one zone's mutex at a time, so a rule inserted
// meanwhile into a zone already passed stays. A table that does not exist counts as flushed.
int QN_RuleTableFlush(uint32_t Kind)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(Kind);
    if (t == nullptr)
        return 0;
    bool offload = false;
    for (uint8_t z = 0; z <= t->ZoneMax; z++) {
        QN_RULE_ZONE &zone = t->Zones[z];
        QN_MutexGuard g(&zone.Lock);
        QN_LIST_HEAD *pos, *n;
        // Each node is unlinked inside the loop, so the walk has to fetch the next link
        // beforehand.
        QN_ListForEachSafe(pos, n, &zone.Head)
        {
            QN_RULE_NODE *node = NodeOf(pos);
            QN_RULE_ENTRY *e = EntryOf(t, node);
            if (e == nullptr)
                continue;
            _QN_RuleMoveEnum_NL(node, &zone.Head);
            QN_ListDel_RCU(&node->List);
            node->Removed = 1;
            {
                QN_SpinGuard eg(&e->Lock);
                ReleaseRuleParts_NL(e);
                // Gathered over all zones, so that the whole flush costs one revalidation at the
                // end and not one per rule.
                offload = offload || (e->Flags & QN_RULE_ENTRY_F_OFFLOAD) != 0;
            }
            t->RuleNum.fetch_sub(1);
            _QN_RuleNodeGC_RCU(node);
        }
    }
    if (offload)
        RevalidateOffload();
    // The flush may have taken the last transparent-connection rule: the engines follow.
    QN_RuleTransConnHookRun();
    return 0;
}

int QN_RuleDumpStatInfo(QN_RULE_ENTRY *Entry, QN_RULE_ENUM *Enum, QN_CONF_RULE_STATS *Stats)
{
    uint32_t vpn, cust, id;
    uint8_t flags;
    {
        // The ids and flags are copied together under the entry's lock, so they belong to one
        // rule. The counters further down are read one by one and are no common snapshot.
        QN_SpinGuard g(&Entry->Lock);
        vpn = Entry->VpnId;
        cust = Entry->CustomerId;
        id = Entry->PolicyId;
        flags = static_cast<uint8_t>(((Entry->Flags & QN_RULE_ENTRY_F_EXCLUSIVE) ? QN_CONF_RULE_STATS_EXCLU : 0) |
                                     ((Entry->Flags & QN_RULE_ENTRY_F_RELATED) ? QN_CONF_RULE_STATS_RELATED : 0));
    }
    // Both ids at 0 is the state ResetEntry leaves, so the entry has been recycled since the
    // enumerator returned it.
    if (cust == 0 && id == 0)
        return QN_ERR_MATCH_RULE_NOT_EXIST;
    uint8_t zone;
    {
        QN_SpinGuard g(&Enum->Lock);
        // Moved means the rule the enumerator stood on was unlinked or reordered after it was
        // returned, so its figures are not reported.
        if (Enum->Moved)
            return QN_ERR_MATCH_RULE_NOT_EXIST;
        zone = Enum->ZoneIndex;
    }
    Stats->ZoneId = zone;
    Stats->VpnId = vpn;
    Stats->CustomerId = cust;
    Stats->RuleId = id;
    Stats->ActiveFlows = static_cast<uint32_t>(Entry->ActiveFlows.load(std::memory_order_relaxed));
    // Replaces only the two rule bits; whatever else the caller had in Flags stays.
    Stats->Flags =
        static_cast<uint8_t>((Stats->Flags & ~(QN_CONF_RULE_STATS_EXCLU | QN_CONF_RULE_STATS_RELATED)) | flags);
    Stats->TxBytes = Entry->Bytes[0].load(std::memory_order_relaxed);
    Stats->RxBytes = Entry->Bytes[1].load(std::memory_order_relaxed);
    Stats->TxPackets = Entry->Packets[0].load(std::memory_order_relaxed);
    Stats->RxPackets = Entry->Packets[1].load(std::memory_order_relaxed);
    Stats->TxBytesRealSend = Entry->BytesSend.load(std::memory_order_relaxed);
    Stats->TxPacketsRealSend = Entry->PacketsSend.load(std::memory_order_relaxed);
    return 0;
}

int QN_RuleOrder(uint32_t Kind, uint8_t Zone, uint32_t VpnId, uint32_t CustomerId, uint32_t Id, uint32_t PreId)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(Kind);
    if (t == nullptr || Zone > t->ZoneMax)
        return -EINVAL;
    return _QN_RuleNodeOrder(t, Zone, VpnId, CustomerId, Id, PreId);
}

// Passes on the 1 or 2 of _QN_RuleNodeFind, and 0 leaves Entry untouched. The entry is returned
// without a lock or a reference, so the caller must keep a concurrent remove from recycling it
// while it is in use.
int QN_RuleFind(uint32_t Kind, uint8_t Zone, uint32_t VpnId, uint32_t CustomerId, uint32_t Id, uint32_t PreId,
                QN_RULE_ENTRY **Entry)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(Kind);
    if (t == nullptr || Zone > t->ZoneMax)
        return -EINVAL;
    QN_RULE_NODE *node = nullptr;
    const int ret = _QN_RuleNodeFind(t, Zone, VpnId, CustomerId, Id, PreId, &node);
    if (ret <= 0)
        return ret;
    if (node->Index >= t->AllocNum.load(std::memory_order_acquire))
        return -EINVAL;
    QN_RULE_ENTRY *e = EntryOf(t, node);
    if (e == nullptr) {
        {
            QN_MutexGuard g(&t->Zones[Zone].Lock);
            QN_ListDel_RCU(&node->List);
        }
        _QN_RuleNodeGC_RCU(node);
        return -EINVAL;
    }
    *Entry = e;
    return ret;
}

// There is one enumerator per table. The first caller raises Users from 0 to 1 and gets it; a
// second one sees 2, takes its own count back and gets null.
QN_RULE_ENUM *QN_RuleEnumAlloc(uint32_t Kind)
{
    QN_RULE_TBL_ENUM *pool = _QN_GetRuleTblEnum(Kind);
    QN_RULE_ENUM *e = &pool->Enum;
    if (pool->Users.fetch_add(1) + 1 <= 1) {
        QN_SpinGuard g(&e->Lock);
        // A generation other than 0 means the enumerator is still held.
        if (e->GenId == 0) {
            uint32_t gen;
            do {
                gen = pool->GenCounter.fetch_add(1) + 1;
            } while (gen == 0);
            // The counter may wrap, and 0 is passed over because it stands for a free enumerator.
            e->Slot = 0;
            e->GenId = gen;
            e->Cnt = 0;
            e->Node = nullptr;
            e->Entry = nullptr;
            e->ZoneIndex = 0;
            e->Moved = 0;
            return e;
        }
    }
    pool->Users.fetch_sub(1);
    return nullptr;
}

// An enumerator of another table is ignored, so its count stays right.
void QN_RuleEnumFree(QN_RULE_ENUM *Enum, uint32_t Kind)
{
    QN_RULE_TBL_ENUM *pool = _QN_GetRuleTblEnum(Kind);
    if (Enum != &pool->Enum)
        return;
    {
        QN_SpinGuard g(&Enum->Lock);
        // The node's claim is withdrawn while Node still names it; otherwise a later remove would
        // follow the claim to an enumerator that is no longer in use.
        if (Enum->Node != nullptr)
            __atomic_store_n(&Enum->Node->Enum, static_cast<QN_RULE_ENUM *>(nullptr), __ATOMIC_RELEASE);
        Enum->Node = nullptr;
        Enum->Entry = nullptr;
        Enum->GenId = 0;
    }
    // Lowered only after the generation is back to 0, so that the next allocation finds the
    // enumerator free.
    pool->Users.fetch_sub(1);
}

// Starts the walk again from the first zone. A new generation is enough to make every node
// unvisited: nodes stamped 7 no longer match generation 8, so none of them has to be touched.
void QN_RuleEnumReset(QN_RULE_ENUM *Enum, uint32_t Kind)
{
    QN_RULE_TBL_ENUM *pool = _QN_GetRuleTblEnum(Kind);
    QN_SpinGuard g(&Enum->Lock);
    if (Enum->Node != nullptr)
        __atomic_store_n(&Enum->Node->Enum, static_cast<QN_RULE_ENUM *>(nullptr), __ATOMIC_RELEASE);
    uint32_t gen;
    do {
        gen = pool->GenCounter.fetch_add(1) + 1;
    } while (gen == 0);
    Enum->GenId = gen;
    Enum->Cnt = 0;
    Enum->Entry = nullptr;
    Enum->Node = nullptr;
    Enum->ZoneIndex = 0;
    Enum->Moved = 0;
}

// Makes one step: returns 1 with the next rule as the current entry, or 0 once all zones are done.
// Each turn of the loop handles one zone and goes on to the next when nothing is left there.
int QN_RuleEnumNext(QN_RULE_ENUM *Enum, uint32_t Kind)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(Kind);
    if (t == nullptr || Enum == nullptr)
        return 0;
    bool found = false;
    // Only this walker moves ZoneIndex: it is read without the enumerator's lock.
    while (!found && Enum->ZoneIndex <= t->ZoneMax) {
        // The zone's writer lock, then the enumerator's, as a remove or a reorder takes them:
        // a node is claimed while no writer can unlink it, so a writer that unlinks it later
        // sees the claim and moves the enumerator on. Claimed without the zone lock, a node
        // unlinked meanwhile would stay the enumerator's place, and its recycled links would
        // lead the next step into the free list.
        QN_MutexGuard zg(&t->Zones[Enum->ZoneIndex].Lock);
        QN_SpinGuard g(&Enum->Lock);
        QN_RcuReadGuard rcu;
        QN_LIST_HEAD *head = &t->Zones[Enum->ZoneIndex].Head;
        if (QN_RcuDereference(head->next) == head) {
            Enum->Node = nullptr;
            Enum->Moved = 0;
        } else {
            QN_LIST_HEAD *start;
            if (Enum->Moved) {
                // Already the successor of the node that vanished; none: the zone is done.
                Enum->Moved = 0;
                start = Enum->Node == nullptr ? head : &Enum->Node->List;
            } else if (Enum->Node == nullptr) {
                // A zone just entered: the walk begins at its first node.
                start = QN_RcuDereference(head->next);
            } else {
                start = QN_RcuDereference(Enum->Node->List.next);
            }
            // The old claim is withdrawn before a new node is taken, so that at most one node
            // points at the enumerator.
            if (Enum->Node != nullptr)
                __atomic_store_n(&Enum->Node->Enum, static_cast<QN_RULE_ENUM *>(nullptr), __ATOMIC_RELEASE);
            Enum->Node = nullptr;
            for (QN_LIST_HEAD *pos = start; pos != head; pos = QN_RcuDereference(pos->next)) {
                QN_RULE_NODE *n = NodeOf(pos);
                QN_RULE_ENTRY *e = EntryOf(t, n);
                // A node stamped with the current generation has been returned already. A reorder
                // can move such a rule ahead of the walker, and without this test it would be
                // counted twice.
                if (e == nullptr || n->EnumGenId == Enum->GenId)
                    continue;
                n->EnumGenId = Enum->GenId;
                // Leaves the claim by which a later unlink finds the enumerator and moves it on.
                __atomic_store_n(&n->Enum, Enum, __ATOMIC_RELEASE);
                Enum->Cnt++;
                Enum->Node = n;
                Enum->Entry = e;
                found = true;
                break;
            }
        }
        // Node is null at this point, so the next zone starts from its first node.
        if (!found)
            Enum->ZoneIndex++;
    }
    // ZoneIndex now lies past the last zone, so further calls return 0 until the enumerator is
    // reset or allocated again.
    if (!found) {
        QN_SpinGuard g(&Enum->Lock);
        Enum->Entry = nullptr;
    }
    return found ? 1 : 0;
}

// Null before the first step and after the last. A writer that moves the enumerator changes Node
// but not Entry, so this may name a rule unlinked since; QN_RuleDumpStatInfo tells by Moved.
QN_RULE_ENTRY *QN_RuleEnumCurrent(QN_RULE_ENUM *Enum)
{
    return Enum->Entry;
}

uint32_t QN_RuleEnumCnt(QN_RULE_ENUM *Enum)
{
    return Enum->Cnt;
}

uint8_t QN_RuleEnumZoneIndex(QN_RULE_ENUM *Enum)
{
    return Enum->ZoneIndex;
}

// Lock and unlock must name the same table. Kinds that KindOf maps to 0 all share the policy
// table's mutex.
void QN_RuleTableAccessLock(uint32_t Kind)
{
    QN_MutexLock(&s_TblAccessLock[KindOf(Kind)]);
}

void QN_RuleTableAccessUnlock(uint32_t Kind)
{
    QN_MutexUnlock(&s_TblAccessLock[KindOf(Kind)]);
}

// Visit runs with the zone's mutex held, so it must not call anything that takes that mutex, such
// as QN_RuleInsert, QN_RuleRemove or QN_RuleEnumNext. Zones come in ascending order, and rules in
// their list order.
void QN_RuleTableForEachLocked(uint32_t Kind, void (*Visit)(uint8_t Zone, const QN_RULE_ENTRY *Entry, void *Arg),
                               void *Arg)
{
    QN_RULE_TBL *t = _QN_GetRuleTbl(Kind);
    if (t == nullptr)
        return;
    for (uint8_t z = 0; z <= t->ZoneMax; z++) {
        QN_RULE_ZONE &zone = t->Zones[z];
        QN_MutexGuard g(&zone.Lock);
        for (QN_LIST_HEAD *pos = zone.Head.next; pos != &zone.Head; pos = pos->next) {
            const QN_RULE_ENTRY *e = EntryOf(t, NodeOf(pos));
            if (e != nullptr)
                Visit(z, e, Arg);
        }
    }
}

// The counterpart of the decrement in ReleaseRuleParts_NL: it has to be called once for each rule
// that gets actions whose first output is a transparent connection, or the count drifts.
void _QN_TransConnRuleNumInc(void)
{
    QN_SpinGuard g(TransConnLock());
    sg_transConnRuleNum++;
}

void _QN_TransConnRuleNumDec(void)
{
    QN_SpinGuard g(TransConnLock());
    sg_transConnRuleNum--;
}

namespace {
std::atomic<QN_RULE_TRANSCONN_HOOK> s_TransConnHook{nullptr};
} // namespace

// Returns the hook set before, so a caller can put it back later. Null turns the hook off.
QN_RULE_TRANSCONN_HOOK QN_RuleTransConnHookSet(QN_RULE_TRANSCONN_HOOK Hook)
{
    return s_TransConnHook.exchange(Hook);
}

void QN_RuleTransConnHookRun(void)
{
    // Loaded once into a local, so a hook withdrawn between the test and the call cannot lead to a
    // call through null.
    QN_RULE_TRANSCONN_HOOK hook = s_TransConnHook.load();
    if (hook != nullptr && hook() != 0)
        QN_RULE_LOG(QN_LOG_LEVEL_ERROR, "Refresh lttv1 switch failed.\n");
}

int QN_IsTransConnRuleExist(void)
{
    // Until the tables are marked as set up the answer is no, whatever the count says.
    if (!sg_ruleInited.load())
        return 0;
    QN_SpinGuard g(TransConnLock());
    return sg_transConnRuleNum != 0 ? 1 : 0;
}

void QN_RuleTblSetInited(bool Inited)
{
    sg_ruleInited.store(Inited);
}

bool QN_RuleTblIsInited(void)
{
    return sg_ruleInited.load();
}

bool QN_RuleGetPolicyStatsRealSendCountEnable(void)
{
    // A switch on its own that guards no other data, so relaxed order is enough.
    return s_PolicyStatsRealSendCountOn.load(std::memory_order_relaxed);
}

void QN_RuleSetPolicyStatsRealSendCountEnable(bool On)
{
    s_PolicyStatsRealSendCountOn.store(On, std::memory_order_relaxed);
}

// Searches the policy list attached to a set query's result and gives 1 if PolicyId is in it. A
// missing result, or one without a list, gives 0.
int QN_IPSetQueryResultPolicyLookup(const QN_IPSET_QUERY_RESULT *Result, uint32_t PolicyId)
{
    if (Result == nullptr || Result->Policy == nullptr)
        return 0;
    const QN_IPSET_QUERY_RESULT_POLICY *p = Result->Policy;
    for (uint8_t i = 0; i < p->PolicyIdNum; i++)
        if (p->PolicyId[i] == PolicyId)
            return 1;
    return 0;
}
