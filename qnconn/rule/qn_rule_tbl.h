// Rule tables and their storage: six tables (Policy, SNAT, DNAT, DNS, DNS Proxy, Auth), each a
// directory of blocks of rule entries addressed by a 16-bit index, and per zone a list of nodes
// that orders the rules: ascending VPN id, and inside one VPN id the pre-id chain. The packet
// path walks zone lists lock-free under RCU; writers serialise per zone with its lock.
// Removed nodes are recycled with their entry slot after a grace period, so a slot is never
// reused while a reader may still hold it.
#ifndef QN_RULE_TBL_H
#define QN_RULE_TBL_H

#include <stdint.h>

#include <atomic>

#include "ipset/src/qn_ipset.h"
#include "qnconn/flow/qn_flow_hooks.h"
#include "tessel/linux-uspace/qn_list.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"

#define QN_RULE_BLOCK_ENTRIES 128
#define QN_RULE_BLOCK_MAX 512
#define QN_RULE_ZONE_NUM_MAX 11
#define QN_RULE_VPN_ANY 0xFFFFFFFFU
// Pre-ids with a meaning of their own: first and last of the rule's VPN group.
#define QN_RULE_PREID_FIRST 0U
#define QN_RULE_PREID_LAST 1U

typedef struct _QN_RULE_BLOCK {
    QN_RULE_ENTRY Entry[QN_RULE_BLOCK_ENTRIES];
} QN_RULE_BLOCK;

struct _QN_RULE_TBL;
struct _QN_RULE_ENUM;

typedef struct _QN_RULE_NODE {
    QN_RCU_HEAD Rcu;
    QN_LIST_HEAD List; // in one zone list or in the table's free list, never both
    uint16_t Index;    // the entry slot; kept for the node's whole life
    uint8_t Removed;   // unlinked by a remove: the grace-period callback recycles it
    struct _QN_RULE_TBL *Tbl;
    struct _QN_RULE_ENUM *Enum; // the enumerator standing on this node, if any
    uint32_t EnumGenId;         // generation of the last enumeration that returned it
} QN_RULE_NODE;
static_assert(sizeof(QN_RULE_NODE) == 64, "QN_RULE_NODE is one 64-byte element");

typedef struct _QN_RULE_ZONE {
    QN_LIST_HEAD Head;
    QN_MUTEX_T Lock; // writers only, and placement logs under it: a mutex
} QN_RULE_ZONE;

typedef struct _QN_RULE_TBL {
    std::atomic<uint32_t> RuleNum;
    std::atomic<uint32_t> AllocNum;           // next index to hand out: entry slots ever created
    QN_MUTEX_T AllocLock;                     // a mutex: blocks are allocated under it
    QN_RULE_BLOCK *Blocks[QN_RULE_BLOCK_MAX]; // written under AllocLock, read lock-free
    QN_LIST_HEAD FreeList;
    QN_SPINLOCK_T FreeLock;
    uint8_t ZoneMax;
    QN_RULE_ZONE Zones[QN_RULE_ZONE_NUM_MAX];
} QN_RULE_TBL;

typedef struct _QN_RULE_ENUM {
    uint32_t Slot;
    uint32_t GenId; // 0: free
    uint32_t Cnt;
    QN_RULE_NODE *Node;
    QN_RULE_ENTRY *Entry;
    uint8_t ZoneIndex;
    uint32_t Moved; // the current node was unlinked and the enumerator advanced for it
    QN_SPINLOCK_T Lock;
} QN_RULE_ENUM;

typedef struct _QN_RULE_TBL_ENUM {
    std::atomic<uint32_t> Users;
    std::atomic<uint32_t> GenCounter;
    QN_RULE_ENUM Enum;
} QN_RULE_TBL_ENUM;

// Table and entry access; a kind other than 1 to 5 selects the Policy table.
QN_RULE_TBL *_QN_GetRuleTbl(uint32_t Kind);
QN_RULE_TBL **_QN_GetRuleTblPointer(uint32_t Kind);
QN_RULE_TBL_ENUM *_QN_GetRuleTblEnum(uint32_t Kind);
uint8_t _QN_GetRuleTblZoneMax(uint32_t Kind);
// The entry with that index, or none when its block was never allocated.
QN_RULE_ENTRY *_QN_GetRuleEntry(QN_RULE_TBL *Tbl, uint16_t Index);

// Builds (empty) and releases the table of one kind: 0, -12, or -17 when it already exists.
// Releasing waits for pending recycling and frees every node, block and the table.
int _QN_RuleTableInit(uint32_t Kind);
void _QN_RuleTableExit(uint32_t Kind);

// Node operations.
QN_RULE_NODE *_QN_RuleNodeAssign(QN_RULE_TBL *Tbl);
// 0 placed as asked; 1 placed, its pre-rule not found where it had to be; -22 no node.
int _QN_RuleNodeInsert(QN_RULE_TBL *Tbl, uint8_t Zone, uint32_t VpnId, uint32_t CustomerId, uint32_t Id, uint32_t PreId,
                       QN_RULE_NODE *Node);
// 0 not found; 1 found, not where (VpnId, PreId) asks; 2 found in place. RCU read side held.
int _QN_RuleNodeFind(QN_RULE_TBL *Tbl, uint8_t Zone, uint32_t VpnId, uint32_t CustomerId, uint32_t Id, uint32_t PreId,
                     QN_RULE_NODE **Node);
// 0, -22 (empty zone, missing rule) or -57 (missing or invalid pre-rule: nothing moves).
int _QN_RuleNodeOrder(QN_RULE_TBL *Tbl, uint8_t Zone, uint32_t VpnId, uint32_t CustomerId, uint32_t Id, uint32_t PreId);
// The unlinked node, or none; the VPN id takes no part.
QN_RULE_NODE *_QN_RuleNodeRemove(QN_RULE_TBL *Tbl, uint8_t Zone, uint32_t CustomerId, uint32_t Id);
void _QN_RuleNodeGC_RCU(QN_RULE_NODE *Node);

// Table-level operations by kind; a zone above the table's highest answers -22.
// 0 with a node and its entry; -12 when none can be had; -22 for an inconsistent node.
int QN_RuleAssign(uint32_t Kind, QN_RULE_NODE **Node, QN_RULE_ENTRY **Entry);
// Links the node (the entry's CustomerId and PolicyId set); counts the rule and zeroes its
// statistics: 0, 1 (placed without its pre-rule) or -22.
int QN_RuleInsert(uint32_t Kind, uint8_t Zone, uint32_t VpnId, uint32_t CustomerId, uint32_t PreId, QN_RULE_NODE *Node,
                  QN_RULE_ENTRY *Entry);
// 0, -2 for a rule not in the zone, -22 for a bad zone. The classifier and actions of the rule
// are detached here; the entry slot comes back after a grace period.
int QN_RuleRemove(uint32_t Kind, uint8_t Zone, uint32_t CustomerId, uint32_t Id);
int QN_RuleOrder(uint32_t Kind, uint8_t Zone, uint32_t VpnId, uint32_t CustomerId, uint32_t Id, uint32_t PreId);
// > 0 found (1 misplaced, 2 in place) with *Entry, 0 not found, -22. RCU read side held.
int QN_RuleFind(uint32_t Kind, uint8_t Zone, uint32_t VpnId, uint32_t CustomerId, uint32_t Id, uint32_t PreId,
                QN_RULE_ENTRY **Entry);
// Puts an assigned node that was never linked back on its table's free list.
void QN_RuleNodeRelease(QN_RULE_NODE *Node);

// Removes every rule of every zone of the table, as a remove of each would: 0.
int QN_RuleTableFlush(uint32_t Kind);
// Fills Stats from the enumerator's current rule: 0, or QN_ERR_MATCH_RULE_NOT_EXIST (Stats
// untouched) for an empty entry or one whose node was removed while the enumerator stood on it.
int QN_RuleDumpStatInfo(QN_RULE_ENTRY *Entry, QN_RULE_ENUM *Enum, QN_CONF_RULE_STATS *Stats);

// The rule text: a table's header (its name, versions, counts and the flag legend), the flag
// letters of a rule, and one rule's line (0 when not printed; Size when it did not fit). RCU
// read side held.
int QN_RuleTblInfoPrintf(char *Buf, int Size, uint32_t Kind);
int _QN_RuleFlagPrintf(char *Buf, int Size, const QN_RULE_ENTRY *Entry);
int QN_RulePrintf(char *Buf, int Size, uint32_t Kind, QN_RULE_ENTRY *Entry, QN_RULE_ENUM *Enum);

// One enumerator per table; whole-table readers hold the table's access mutex around a walk.
QN_RULE_ENUM *QN_RuleEnumAlloc(uint32_t Kind);
int QN_RuleEnumNext(QN_RULE_ENUM *Enum, uint32_t Kind);
QN_RULE_ENTRY *QN_RuleEnumCurrent(QN_RULE_ENUM *Enum);
uint32_t QN_RuleEnumCnt(QN_RULE_ENUM *Enum);
uint8_t QN_RuleEnumZoneIndex(QN_RULE_ENUM *Enum);
void QN_RuleEnumReset(QN_RULE_ENUM *Enum, uint32_t Kind);
void QN_RuleEnumFree(QN_RULE_ENUM *Enum, uint32_t Kind);
void QN_RuleTableAccessLock(uint32_t Kind);
void QN_RuleTableAccessUnlock(uint32_t Kind);

// Calls Visit for every rule of the table, zone by zone in list order, each zone under its writer
// lock: the snapshot is exact (no insert, remove or move of that zone runs meanwhile) and needs
// neither the table's enumerator nor its access mutex, so no reader's walk can delay or empty it.
// Visit must not change the table.
void QN_RuleTableForEachLocked(uint32_t Kind, void (*Visit)(uint8_t Zone, const QN_RULE_ENTRY *Entry, void *Arg),
                               void *Arg);

// The transparent-connection rule count.
void _QN_TransConnRuleNumInc(void);
void _QN_TransConnRuleNumDec(void);
int QN_IsTransConnRuleExist(void);
// The function run after every rule change, so that the engines follow the transparent-connection
// rules (set by the engine settings at their start): the previous one.
typedef int (*QN_RULE_TRANSCONN_HOOK)(void);
QN_RULE_TRANSCONN_HOOK QN_RuleTransConnHookSet(QN_RULE_TRANSCONN_HOOK Hook);
void QN_RuleTransConnHookRun(void);
void QN_RuleTblSetInited(bool Inited);
bool QN_RuleTblIsInited(void);

// Whether rules count the packets and bytes really sent on their output (off at start; set
// from the global argument "policy_stats_real_send_count_on").
bool QN_RuleGetPolicyStatsRealSendCountEnable(void);
void QN_RuleSetPolicyStatsRealSendCountEnable(bool On);
// 1 when PolicyId is among the policy ids of a set-query result, 0 for no result or no hit.
int QN_IPSetQueryResultPolicyLookup(const QN_IPSET_QUERY_RESULT *Result, uint32_t PolicyId);

#endif
