/*
 * Keeps a hash table of VPN entries by id and makes, looks up, prints and removes them. Commands
 * come as text, which is only parsed here, or as control messages, which run through one
 * dispatcher to the add and delete functions. Writers change a bucket under its spinlock; lookups
 * walk it under RCU, so an unlinked entry is freed through an RCU callback. An entry's flags say
 * which of its set ids count. Init must run before the rest, since it makes the table and VPN 0;
 * exit empties the table, waits for the queued frees and deletes it.
 */
#include "qnconn/conn/qn_dp_vpn.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <new>
#include <string>

#include "qnconn/acsname/acs_name.h"
#include "qnconn/base/dp_settings.h"
#include "qnconn/flow/qn_flow_audit.h"
#include "qnconn/netio/netio_pkt.h"
#include "qnconn/rule/qn_rule.h"
#include "qnconn/rule/rule_settings.h"
#include "tessel/common/imc_conf_server.h"
#include "tessel/common/imc_frame.h"
#include "tessel/common/imc_reply.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/qn_hash.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_rculist.h"

namespace {

// One VPN. Once the entry is linked, the code here changes only Flags and LanDnsAcsId, both with
// atomic operations, so lookups can read the other fields without the bucket lock.
typedef struct _QN_DP_VPN_ENTRY {
    QN_RCU_HEAD Rcu;
    QN_HLIST_NODE Node;
    // Deletion must name this type as well as the id.
    uint8_t Type;
    uint32_t VpnId;
    uint32_t UseNamespace;
    uint8_t Flags; // written under the bucket lock, read under RCU
    uint32_t LpmPolicySetId;
    uint32_t FlowAuditSetId;
    uint32_t BlockListSetId;
    uint32_t LanDnsAcsId;
    // Lives inside the entry, so a pointer to it lasts no longer than the entry does.
    QN_LAN_ONLINE_STATS LanOnlineStats;
    void *Net;
} QN_DP_VPN_ENTRY;

// The lock keeps writers of one chain apart; readers take no lock and rely on the RCU list
// operations.
struct Bucket {
    QN_HLIST_HEAD Head;
    QN_SPINLOCK_T Lock;
};

struct Table {
    // Linked entries, for the printout. The pool's bound is counted apart, because it also covers
    // entries being built and entries that wait for their RCU callback.
    std::atomic<int32_t> Count{0};
    Bucket Buckets[QN_DP_VPN_TABLE_SIZE];
};

// Null before init and after exit, which the functions that use the table test for first.
Table *s_DpVpnTable = nullptr;
// Entries in use: the pool's bound.
std::atomic<uint32_t> s_EntriesHeld{0};
// Lives from the end of a successful init to the start of exit.
QN_MUTEX_T s_DpVpnTblAcsMutex;
bool s_ImcConfInitOk = false;

// The mask picks a bucket evenly only while the table size is a power of two: with 256 buckets it
// would keep the low 8 bits of the hash.
uint32_t BucketOf(uint32_t VpnId)
{
    return QN_Jhash2(&VpnId, 1, 0) & (QN_DP_VPN_TABLE_SIZE - 1);
}

// Gives a zeroed entry, so its flags start empty and no set id counts yet. Null when the pool is
// used up.
QN_DP_VPN_ENTRY *AllocEntry(void)
{
    // Adding first and taking back on refusal keeps two callers at once from both getting the last
    // place; a separate test and add would let both through.
    if (s_EntriesHeld.fetch_add(1) >= QN_DP_VPN_TABLE_SIZE) {
        s_EntriesHeld.fetch_sub(1);
        return nullptr;
    }
    return static_cast<QN_DP_VPN_ENTRY *>(calloc(1, sizeof(QN_DP_VPN_ENTRY)));
}

// Runs once the readers that could still see the entry are done. The place in the pool comes back
// only here, so right after many deletions a creation can still be refused until their callbacks
// have run.
void FreeEntryRcu(QN_RCU_HEAD *Head)
{
    free(QN_CONTAINER_OF(Head, QN_DP_VPN_ENTRY, Rcu));
    s_EntriesHeld.fetch_sub(1);
}

// The entry of VpnId; the caller is in a read section or holds the bucket lock.
QN_DP_VPN_ENTRY *Find(uint32_t VpnId)
{
    if (s_DpVpnTable == nullptr)
        return nullptr;
    QN_HLIST_NODE *n;
    QN_HlistForEach_RCU(n, &s_DpVpnTable->Buckets[BucketOf(VpnId)].Head)
    {
        QN_DP_VPN_ENTRY *e = QN_HlistEntry(n, QN_DP_VPN_ENTRY, Node);
        if (e->VpnId == VpnId)
            return e;
    }
    return nullptr;
}

// The acquire load pairs with the release in QN_DpVpnEntryAddLanDnsAcs: whoever sees the flag also
// sees the id stored before it.
uint8_t Flags(const QN_DP_VPN_ENTRY *E)
{
    return __atomic_load_n(&E->Flags, __ATOMIC_ACQUIRE);
}

// One set-id getter: 0 and the id, -22 without the flag, -2 without the VPN.
int GetId(uint32_t VpnId, uint8_t Flag, uint32_t QN_DP_VPN_ENTRY::*Field, uint32_t *Out)
{
    // Covers both the lookup and the reads of the entry, which could otherwise be freed in
    // between. The id is copied out, so the caller needs no read section of its own.
    QN_RcuReadGuard rcu;
    QN_DP_VPN_ENTRY *e = Find(VpnId);
    if (e == nullptr)
        return -ENOENT;
    if ((Flags(e) & Flag) == 0)
        return -EINVAL;
    // Out may be null when the caller wants only the result code.
    if (Out != nullptr)
        *Out = __atomic_load_n(&(e->*Field), __ATOMIC_RELAXED);
    return 0;
}

// Made is a mask of the flags whose objects go, so the same function undoes a half-finished
// creation and empties a complete entry. The LAN online statistics need no step here, being part
// of the entry's own memory.
void DestroyObjects(QN_DP_VPN_ENTRY *E, uint8_t Made)
{
    if ((Made & QN_DP_VPN_F_FLOW_AUDIT) != 0)
        QN_FlowAuditIpsetDestroy(E->FlowAuditSetId);
    if ((Made & QN_DP_VPN_F_LPM_POLICY) != 0)
        QN_RuleLpmPolicyIpsetDestroy(static_cast<int32_t>(E->LpmPolicySetId));
    if ((Made & QN_DP_VPN_F_LAN_DNS_ACS) != 0)
        QN_AcsNameDestroy(E->LanDnsAcsId);
}

// Creation stores the type as it is given, so a value that is neither of the two can turn up in
// the printout.
const char *TypeText(uint8_t Type)
{
    return Type == QN_CONF_VPN_TYPE_UNDERLAY ? "underlay" : Type == QN_CONF_VPN_TYPE_OVERLAY ? "overlay" : "invalid";
}

} // namespace

int QN_DpVpnEntryAdd(uint8_t Type, uint32_t VpnId, uint32_t NoNamespace)
{
    if (s_DpVpnTable == nullptr)
        return -ENOENT;
    QN_DP_VPN_ENTRY *e = AllocEntry();
    if (e == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Failed to create vpn. Vpn id:%u, errno:%d.\n", VpnId,
                  -ENOMEM);
        return -ENOMEM;
    }
    // The set module hands an existing set of the same name back, so a VPN that exists must be
    // refused before its sets are made: undoing would destroy the sets of the entry there.
    {
        QN_RcuReadGuard rcu;
        if (Find(VpnId) != nullptr) {
            // This entry was never linked, but going through the same callback frees it and
            // returns its place in the pool together.
            QN_CallRcu(&e->Rcu, FreeEntryRcu);
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Failed to create vpn. Vpn id:%u, errno:%d.\n", VpnId,
                      -EEXIST);
            return -EEXIST;
        }
    }
    e->Type = Type;
    e->VpnId = VpnId;
    // The caller's flag is turned round: NoNamespace 0 stores 1, and any other value stores 0.
    e->UseNamespace = NoNamespace == 0 ? 1 : 0;
    uint8_t made = 0;
    int ret = 0;
    bool linked = false;
    // VPN 0 gets its sets even without a namespace. Another VPN without one gets none: its flags
    // stay 0, and the set getters answer -EINVAL for it rather than -ENOENT.
    if (VpnId == 0 || NoNamespace == 0) {
        int32_t lpm = -1;
        ret = QN_RuleLpmPolicyIpsetCreate(VpnId, &lpm);
        // A failed creation may leave -1 here, stored as 4294967295, but the flag is then not set,
        // so neither the getters nor the undo use it.
        e->LpmPolicySetId = static_cast<uint32_t>(lpm);
        if (ret == 0) {
            made |= QN_DP_VPN_F_LPM_POLICY;
            // Tried only after the first set was made; if it fails, made holds just the first flag
            // and the undo below leaves the second set alone.
            ret = QN_FlowAuditIpsetCreate(VpnId, &e->FlowAuditSetId);
        }
        if (ret == 0)
            made |= QN_DP_VPN_F_FLOW_AUDIT | QN_DP_VPN_F_LAN_ONLINE;
        // A plain store is enough, as no reader can reach the entry before it is linked.
        e->Flags = made;
    }
    if (ret == 0) {
        Bucket &b = s_DpVpnTable->Buckets[BucketOf(VpnId)];
        QN_SpinLock_BH(&b.Lock);
        // The earlier look held no lock, so another creation of the same id may have linked its
        // entry since. Looking again under the lock that also covers the insertion keeps ids
        // unique in the table.
        if (Find(VpnId) != nullptr) {
            ret = -EEXIST;
        } else {
            QN_HlistAddHead_RCU(&e->Node, &b.Head);
            s_DpVpnTable->Count.fetch_add(1);
            linked = true;
        }
        QN_SpinUnlock_BH(&b.Lock);
    }
    // The hook comes last, with the entry already visible to readers. A failure here is therefore
    // the one case in which the undo has to unlink as well.
    if (ret == 0 && VpnId != 0 && e->UseNamespace != 0) {
        int hook = QN_NetIoRegPktHook(VpnId);
        if (hook < 0)
            ret = hook;
    }
    if (ret == 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "Vpn created successfully. Vpn id:%u.\n", VpnId);
        return 0;
    }
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Failed to create vpn. Vpn id:%u, errno:%d.\n", VpnId, ret);
    // Only what this creation made goes: never the objects of the entry already there.
    DestroyObjects(e, made);
    // An entry that never got into the chain must not be unlinked, as its node has no neighbours
    // to join.
    if (linked) {
        Bucket &b = s_DpVpnTable->Buckets[BucketOf(VpnId)];
        QN_SpinLock_BH(&b.Lock);
        QN_HlistDel_RCU(&e->Node);
        s_DpVpnTable->Count.fetch_sub(1);
        QN_SpinUnlock_BH(&b.Lock);
    }
    // Readers may have found the entry while it was linked, so its memory has to outlast their
    // read sections.
    QN_CallRcu(&e->Rcu, FreeEntryRcu);
    return ret;
}

int QN_DpVpnEntryDel(uint8_t Type, uint32_t VpnId)
{
    if (s_DpVpnTable == nullptr)
        return -ENOENT;
    Bucket &b = s_DpVpnTable->Buckets[BucketOf(VpnId)];
    QN_SpinLock_BH(&b.Lock);
    QN_DP_VPN_ENTRY *e = Find(VpnId);
    // A wrong type leaves the entry in place and is answered like a missing VPN, with -ENOENT.
    if (e != nullptr && e->Type == Type) {
        QN_HlistDel_RCU(&e->Node);
        s_DpVpnTable->Count.fetch_sub(1);
    } else {
        e = nullptr;
    }
    // From here no new lookup finds the entry and no other deletion can take it, so this call
    // alone tears it down, and the hook and set calls run without the spinlock held.
    QN_SpinUnlock_BH(&b.Lock);
    if (e == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Failed to delete vpn. Vpn id:%u, errno:%d.\n", VpnId,
                  -ENOENT);
        return -ENOENT;
    }
    // The same condition as at creation, so that only a hook that was registered is taken away.
    if (e->VpnId != 0 && e->UseNamespace != 0)
        QN_NetIoUnRegPktHook(e->VpnId);
    DestroyObjects(e, Flags(e));
    // Last, because the steps above still read the entry, and readers that found it before it was
    // unlinked may do so too.
    QN_CallRcu(&e->Rcu, FreeEntryRcu);
    QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_INFO, "Vpn deleted successfully. Vpn id:%u.\n", VpnId);
    return 0;
}

int QN_DpVpnEntryAddLanDnsAcs(uint32_t VpnId)
{
    char name[64];
    // VPN 7 gives "vpn7_lan_dns", 12 characters. The longest id has 10 digits and gives 21, so the
    // name always fits and n is its true length.
    int n = snprintf(name, sizeof(name), "vpn%u_lan_dns", VpnId);
    uint32_t id = 0;
    // Done before the bucket lock is taken, so the name lookup does not run under a spinlock.
    int ret = QN_AcsNameIdGet(name, static_cast<size_t>(n), &id);
    if (ret != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Failed to get lan dns acs id for vpn id:%u, error:%d.\n",
                  VpnId, ret);
        return ret;
    }
    if (s_DpVpnTable == nullptr)
        return 0;
    Bucket &b = s_DpVpnTable->Buckets[BucketOf(VpnId)];
    QN_SpinLock_BH(&b.Lock);
    QN_DP_VPN_ENTRY *e = Find(VpnId);
    if (e != nullptr) {
        // A different id is only worth a warning: the new one replaces it below. The same id again
        // passes silently.
        if ((Flags(e) & QN_DP_VPN_F_LAN_DNS_ACS) != 0 && e->LanDnsAcsId != id)
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN,
                      "Lan dns acs id already exists for vpn id:%u, old id:%u, new id:%u.\n", VpnId, e->LanDnsAcsId,
                      id);
        // The id goes in before the flag. The other way round, a lookup could see the flag and
        // read an id not yet stored.
        __atomic_store_n(&e->LanDnsAcsId, id, __ATOMIC_RELAXED);
        __atomic_fetch_or(&e->Flags, QN_DP_VPN_F_LAN_DNS_ACS, __ATOMIC_RELEASE);
    }
    QN_SpinUnlock_BH(&b.Lock);
    return 0;
}

int QN_DpVpnEntryDelLanDnsAcs(uint32_t VpnId)
{
    if (s_DpVpnTable == nullptr)
        return -ENOENT;
    Bucket &b = s_DpVpnTable->Buckets[BucketOf(VpnId)];
    QN_SpinLock_BH(&b.Lock);
    QN_DP_VPN_ENTRY *e = Find(VpnId);
    if (e != nullptr) {
        // The getters go by the flag, so clearing it is what makes them answer -EINVAL. The cast
        // brings the complement, computed as an int, back to the 8 bits of the field.
        __atomic_fetch_and(&e->Flags, static_cast<uint8_t>(~QN_DP_VPN_F_LAN_DNS_ACS), __ATOMIC_RELEASE);
        __atomic_store_n(&e->LanDnsAcsId, 0, __ATOMIC_RELAXED);
    }
    QN_SpinUnlock_BH(&b.Lock);
    return e != nullptr ? 0 : -ENOENT;
}

int QN_DpVpnEntryTest(uint32_t VpnId)
{
    QN_RcuReadGuard rcu;
    return Find(VpnId) != nullptr ? 1 : 0;
}

// Gives 0 both for a VPN without a namespace and for one that does not exist; QN_DpVpnEntryTest
// tells the two apart.
uint32_t QN_DpVpnGetIfUseNamespace(uint32_t VpnId)
{
    QN_RcuReadGuard rcu;
    QN_DP_VPN_ENTRY *e = Find(VpnId);
    return e != nullptr ? e->UseNamespace : 0;
}

int QN_DpVpnGetLpmPolicyIpset(uint32_t VpnId, uint32_t *SetId)
{
    return GetId(VpnId, QN_DP_VPN_F_LPM_POLICY, &QN_DP_VPN_ENTRY::LpmPolicySetId, SetId);
}

int QN_DpVpnGetFlowAuditIpset(uint32_t VpnId, uint32_t *SetId)
{
    return GetId(VpnId, QN_DP_VPN_F_FLOW_AUDIT, &QN_DP_VPN_ENTRY::FlowAuditSetId, SetId);
}

int QN_DpVpnGetBlockListIpset(uint32_t VpnId, uint32_t *SetId)
{
    return GetId(VpnId, QN_DP_VPN_F_BLOCK_LIST, &QN_DP_VPN_ENTRY::BlockListSetId, SetId);
}

int QN_DpVpnGetLanDnsAcsId(uint32_t VpnId, uint32_t *AcsId)
{
    return GetId(VpnId, QN_DP_VPN_F_LAN_DNS_ACS, &QN_DP_VPN_ENTRY::LanDnsAcsId, AcsId);
}

// Takes no read section itself: the caller must be in one and stay in it while using the pointer,
// which points into the entry. On failure the pointer is null.
int QN_DpVpnGetLanOnlineStats_RCU(uint32_t VpnId, QN_LAN_ONLINE_STATS **Stats)
{
    *Stats = nullptr;
    QN_DP_VPN_ENTRY *e = Find(VpnId);
    if (e == nullptr)
        return -ENOENT;
    if ((Flags(e) & QN_DP_VPN_F_LAN_ONLINE) == 0)
        return -EINVAL;
    *Stats = &e->LanOnlineStats;
    return 0;
}

void *QN_DpVpnGetNet(uint32_t VpnId)
{
    QN_RcuReadGuard rcu;
    QN_DP_VPN_ENTRY *e = Find(VpnId);
    return e != nullptr ? e->Net : nullptr;
}

// The LAN online counter behind the statistics counts nothing in this system.
uint32_t QN_DpVpnGetLanOnlineIpNum(uint32_t VpnId)
{
    (void)VpnId;
    return 0;
}

uint32_t QN_DpVpnGetCurrentLanOnlineIpNum(uint32_t VpnId)
{
    (void)VpnId;
    return 0;
}

uint32_t QN_DpVpnGetAllLanOnlineIpNum(void)
{
    return 0;
}

void QN_DpVpnFlushAllLanOnlineStats(void) {}

int QN_DpVpnConfig(const QN_CONF_VPN *VpnConf, uint32_t OpType)
{
    if (VpnConf == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "The VpnConf is NULL.\n");
        return -EINVAL;
    }
    // Only the low byte names the operation, so 0x0301 is handled as operation 1. Flushing and
    // counting end in the default case here, as the message handler answers them itself.
    switch (OpType & 0xff) {
    case QN_CONF_VPN_OP_TYPE_CREATE:
        return QN_DpVpnEntryAdd(VpnConf->Type, VpnConf->VpnId, VpnConf->NoNamespace);
    case QN_CONF_VPN_OP_TYPE_DESTROY:
        return QN_DpVpnEntryDel(VpnConf->Type, VpnConf->VpnId);
    case QN_CONF_VPN_OP_TYPE_ADD_LAN_DNS_ACS:
        return QN_DpVpnEntryAddLanDnsAcs(VpnConf->VpnId);
    case QN_CONF_VPN_OP_TYPE_DEL_LAN_DNS_ACS:
        return QN_DpVpnEntryDelLanDnsAcs(VpnConf->VpnId);
    default:
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Invalid vpn operation for vpn config: %u.\n",
                  OpType & 0xff);
        return -EINVAL;
    }
}

namespace {

// The next word of Text at *Pos, separated by commas, blanks, tabs, CR or LF; empty at the end.
std::string NextWord(const char *Text, size_t *Pos)
{
    const char *sep = ", \t\r\n";
    size_t i = *Pos;
    // The test for the end must come first: strchr also finds the terminating zero of its string,
    // so without the test this loop would run past the end of Text.
    while (Text[i] != '\0' && strchr(sep, Text[i]) != nullptr)
        i++;
    size_t start = i;
    while (Text[i] != '\0' && strchr(sep, Text[i]) == nullptr)
        i++;
    *Pos = i;
    // For " create, overlay 5" the first call returns "create" and leaves the position at 7, the
    // comma; the second skips to 9, returns "overlay" and leaves 16.
    return std::string(Text + start, i - start);
}

// A whole number in decimal, 0x hexadecimal or 0 octal that fits 32 bits.
bool Number(const std::string &Word, uint32_t *Out)
{
    // strtoull accepts a sign and would wrap a negative number round to a large positive one, so
    // signs are refused beforehand.
    if (Word.empty() || Word[0] == '-' || Word[0] == '+')
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(Word.c_str(), &end, 0);
    // The whole word must be used up and fit: "12ab" fails at the "a", "08" at the "8", which is
    // no octal digit, and 4294967296 is one too large. "0x10" gives 16 and "010" gives 8.
    if (errno != 0 || end == nullptr || *end != '\0' || v > 0xFFFFFFFFULL)
        return false;
    *Out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

// Reads the operation, type, id and an optional namespace word, in that order, and ignores what
// follows. "create overlay 5 1" gives an overlay VPN with id 5 and NoNamespace 0. Nothing is
// carried out here. After a failure the outputs may be partly filled and must not be used.
int QN_DpVpnCmdParse(const char *Text, QN_CONF_VPN *VpnConf, uint32_t *OpType)
{
    if (Text == nullptr || VpnConf == nullptr || OpType == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Vpn operation parse failed (wrong vpn string).\n");
        return -EINVAL;
    }
    memset(VpnConf, 0, sizeof(*VpnConf));
    size_t pos = 0;
    std::string op = NextWord(Text, &pos);
    if (op.empty()) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Vpn operation parse failed (wrong vpn string).\n");
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Vpn command parse failed (wrong vpn operations): err=%d.\n",
                  -EINVAL);
        return -EINVAL;
    }
    // Text commands can only create or destroy; the other operations have no word here.
    if (strcasecmp(op.c_str(), "create") == 0) {
        *OpType = QN_CONF_VPN_OP_TYPE_CREATE;
    } else if (strcasecmp(op.c_str(), "destroy") == 0) {
        *OpType = QN_CONF_VPN_OP_TYPE_DESTROY;
    } else {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR,
                  "Vpn operation parse failed (wrong operation type string): %s.\n", op.c_str());
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Vpn command parse failed (wrong vpn operations): err=%d.\n",
                  -EINVAL);
        return -EINVAL;
    }
    std::string type = NextWord(Text, &pos);
    if (type.empty() || (strcasecmp(type.c_str(), "overlay") != 0 && strcasecmp(type.c_str(), "underlay") != 0)) {
        if (type.empty())
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Vpn type parse failed (empty string).\n");
        else
            QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Vpn type parse failed (wrong type string): %s.\n",
                      type.c_str());
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Vpn command parse failed (wrong vpn type): err=%d.\n",
                  -EINVAL);
        return -EINVAL;
    }
    VpnConf->Type = strcasecmp(type.c_str(), "overlay") == 0 ? QN_CONF_VPN_TYPE_OVERLAY : QN_CONF_VPN_TYPE_UNDERLAY;
    std::string id = NextWord(Text, &pos);
    if (!Number(id, &VpnConf->VpnId)) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Vpn id parse failed (wrong id string): %s.\n", id.c_str());
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Vpn command parse failed (wrong vpn id): err=%d.\n",
                  -EINVAL);
        return -EINVAL;
    }
    uint32_t ns = 0;
    std::string nsWord = NextWord(Text, &pos);
    // The word asks for a namespace while the field denies one, hence the reversal. A missing
    // word, one that is no number, and 0 all give NoNamespace 1.
    VpnConf->NoNamespace = Number(nsWord, &ns) && ns != 0 ? 0 : 1;
    return 0;
}

uint32_t QN_DpVpnTableInfoPrintf(char *Buf, uint32_t Size)
{
    if (Buf == nullptr || Size == 0)
        return 0;
    int n = snprintf(
        Buf, Size,
        "VPN Table\nVersion v.%s\nTable Size: %u\nEntry Number: %d\n\n%-15s%-15s%-15s%-15s%-15s%-15s%-15s%-15s\n",
        QN_DpVersion(), QN_DP_VPN_TABLE_SIZE, s_DpVpnTable != nullptr ? s_DpVpnTable->Count.load() : 0, "Id", "Type",
        "UseNamespace", "LPMPolicyIpset", "FlowAuditIpset", "BlockListIpset", "LanOnlineIpset", "LanDnsAcsId");
    // snprintf returns the length the full text would need, so text that was cut is reported as
    // Size, never more than the buffer holds.
    return n < 0 ? 0 : (static_cast<uint32_t>(n) < Size ? static_cast<uint32_t>(n) : Size);
}

// Prints one bucket, so that a caller can go through the table piece by piece with
// QN_DpVpnEntryNext. A result of 0 means an empty bucket, one out of range, or no table or buffer.
uint32_t QN_DpVpnEntryPrintf(char *Buf, uint32_t Size, uint32_t BucketIdx)
{
    if (Buf == nullptr || s_DpVpnTable == nullptr || BucketIdx >= QN_DP_VPN_TABLE_SIZE)
        return 0;
    uint32_t used = 0;
    QN_RcuReadGuard rcu;
    QN_HLIST_NODE *n;
    QN_HlistForEach_RCU(n, &s_DpVpnTable->Buckets[BucketIdx].Head)
    {
        QN_DP_VPN_ENTRY *e = QN_HlistEntry(n, QN_DP_VPN_ENTRY, Node);
        // Read once, so that all columns of a row go by the same flags even if a writer changes
        // them meanwhile.
        uint8_t f = Flags(e);
        char ids[4][16];
        auto id = [&](int I, uint8_t Flag, uint32_t V) {
            if ((f & Flag) != 0)
                snprintf(ids[I], sizeof(ids[I]), "%u", V);
            else
                snprintf(ids[I], sizeof(ids[I]), "n/a");
        };
        id(0, QN_DP_VPN_F_LPM_POLICY, e->LpmPolicySetId);
        id(1, QN_DP_VPN_F_FLOW_AUDIT, e->FlowAuditSetId);
        id(2, QN_DP_VPN_F_BLOCK_LIST, e->BlockListSetId);
        char online[16];
        // The flag chooses the format itself; with "n/a" the extra argument is simply ignored,
        // which C allows.
        snprintf(online, sizeof(online), (f & QN_DP_VPN_F_LAN_ONLINE) != 0 ? "%u" : "n/a", e->LanOnlineStats.Words[1]);
        id(3, QN_DP_VPN_F_LAN_DNS_ACS, e->LanDnsAcsId);
        int w =
            snprintf(Buf + used, Size - used, "%-15u%-15s%-15s%-15s%-15s%-15s%-15s%-15s\n", e->VpnId, TypeText(e->Type),
                     e->UseNamespace != 0 ? "Yes" : "No", ids[0], ids[1], ids[2], online, ids[3]);
        // A row is 8 columns of 15 and a newline, 121 bytes. With Size 200 the first fits and the
        // second needs 121 of the 79 left, so Size is returned to say the output was cut. An exact
        // match is cut too, because the terminating zero needs a byte.
        if (w < 0 || static_cast<uint32_t>(w) >= Size - used)
            return Size;
        used += static_cast<uint32_t>(w);
    }
    return used;
}

// Steps to the next bucket and returns 1; at the last one it returns 0 and leaves the index as it
// is, which ends the walk.
int QN_DpVpnEntryNext(uint32_t *BucketIdx)
{
    if (*BucketIdx + 1 >= QN_DP_VPN_TABLE_SIZE)
        return 0;
    (*BucketIdx)++;
    return 1;
}

// Keeps out only others that take this mutex. Adding, deleting and looking up do not take it, so
// the table can change while it is held.
void QN_DpVpnTableAccessLock(void)
{
    QN_MutexLock(&s_DpVpnTblAcsMutex);
}

void QN_DpVpnTableAccessUnlock(void)
{
    QN_MutexUnlock(&s_DpVpnTblAcsMutex);
}

// The buffer comes zeroed, or null when memory is short, and goes back through
// QN_DpVpnBufVmemFree.
char *QN_DpVpnBufVmemAlloc(uint32_t Size)
{
    return static_cast<char *>(calloc(1, Size));
}

void QN_DpVpnBufVmemFree(char *Buf)
{
    free(Buf);
}

int QN_DpVpnInit(void)
{
    s_DpVpnTable = new (std::nothrow) Table;
    if (s_DpVpnTable == nullptr) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Datapath vpn table allocation error!\n");
        return -ENOMEM;
    }
    // Heads and locks must be ready before the first entry is added, as adding looks through a
    // chain and takes its lock.
    for (Bucket &b : s_DpVpnTable->Buckets) {
        QN_InitHlistHead(&b.Head);
        QN_SpinlockInit(&b.Lock);
    }
    // VPN 0 is made without a namespace, so it gets no packet hook, but its id alone earns it the
    // policy and audit sets.
    int ret = QN_DpVpnEntryAdd(QN_CONF_VPN_TYPE_UNDERLAY, 0, 1);
    if (ret != 0) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_ERROR, "Datapath default underlay vpn add error!\n");
        // A failed add may have queued its entry for freeing; this waits for that callback, so
        // none is outstanding when init reports the failure.
        QN_RcuBarrier();
        for (Bucket &b : s_DpVpnTable->Buckets)
            QN_SpinlockDestroy(&b.Lock);
        delete s_DpVpnTable;
        s_DpVpnTable = nullptr;
        return ret;
    }
    // Made last, so the failure path above has no mutex to destroy.
    QN_MutexInit(&s_DpVpnTblAcsMutex);
    return 0;
}

void QN_DpVpnExit(void)
{
    if (s_DpVpnTable == nullptr)
        return;
    QN_MutexDestroy(&s_DpVpnTblAcsMutex);
    for (Bucket &b : s_DpVpnTable->Buckets) {
        for (;;) {
            // Takes one entry at a time and drops the lock before tearing it down, so the hook and
            // set calls run without it, as in deletion. The loop ends when the chain is empty.
            QN_SpinLock_BH(&b.Lock);
            QN_DP_VPN_ENTRY *e = nullptr;
            if (!QN_HlistEmpty(&b.Head)) {
                e = QN_HlistEntry(b.Head.next, QN_DP_VPN_ENTRY, Node);
                QN_HlistDel_RCU(&e->Node);
                s_DpVpnTable->Count.fetch_sub(1);
            }
            QN_SpinUnlock_BH(&b.Lock);
            if (e == nullptr)
                break;
            if (e->VpnId != 0 && e->UseNamespace != 0)
                QN_NetIoUnRegPktHook(e->VpnId);
            // The sets go through their owners, so that the rule engine's cache of a VPN's
            // longest-prefix set never names a set that a restarted set module no longer has.
            DestroyObjects(e, Flags(e));
            QN_CallRcu(&e->Rcu, FreeEntryRcu);
        }
    }
    // Waits until the frees queued in the loop have run, so no entry is left pending when the
    // table goes.
    QN_RcuBarrier();
    for (Bucket &b : s_DpVpnTable->Buckets)
        QN_SpinlockDestroy(&b.Lock);
    delete s_DpVpnTable;
    s_DpVpnTable = nullptr;
}

// Answers one control message: the reply is written into the same message, and its status matches
// the return value.
int _QN_DpVpnImcConfFunc(QN_FLEXIBLE_MSG *Msg)
{
    const QN_IMC_REQ_HDR *hdr = QN_ImcRequestHdr(Msg);
    uint32_t op = hdr->OpType & 0xff;
    // Pos is compared first because the subtraction is unsigned: a message shorter than its header
    // would otherwise seem to have a huge payload.
    size_t have = Msg->Pos > QN_IMC_HDR_LEN ? Msg->Pos - QN_IMC_HDR_LEN : 0;
    // The sender's stated length counts only as far as bytes arrived: 100 stated with 40 there
    // gives 40.
    size_t len = hdr->PayloadBytes < have ? static_cast<size_t>(hdr->PayloadBytes) : have;
    if (op > QN_CONF_VPN_OP_TYPE_DEL_LAN_DNS_ACS) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "Invalid vpn operation from Imc: %u.\n", op);
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        return -EINVAL;
    }
    // Needs no payload, so it is answered before the length check.
    if (op == QN_CONF_VPN_OP_TYPE_FLUSH_LAN_ONLINE_STATS) {
        QN_DpVpnFlushAllLanOnlineStats();
        QN_ImcReplyInitHdr(Msg, 0);
        return 0;
    }
    // The reply has four counts, of which only the second and third are ever filled; the others
    // stay 0.
    uint32_t counts[4] = {0, 0, 0, 0};
    if (len < sizeof(QN_CONF_VPN)) {
        QN_LOG_DP(QN_LOG_MOD_DATAPATH, QN_LOG_LEVEL_WARN, "The length of payload is less than QN_CONF_VPN: %u, %u.\n",
                  static_cast<uint32_t>(len), static_cast<uint32_t>(sizeof(QN_CONF_VPN)));
        QN_ImcReplyInitHdr(Msg, -EINVAL);
        // A count request that is too short still gets its four zeros along with the error.
        if (op == QN_CONF_VPN_OP_TYPE_GET_LAN_ONLINE_IP_NUM)
            QN_ImcSafeSetReplyPayload(Msg, counts, sizeof(counts));
        return -EINVAL;
    }
    QN_CONF_VPN conf;
    // Copied out, so that reading the fields does not depend on the buffer's alignment or on what
    // the reply later writes there.
    memcpy(&conf, reinterpret_cast<const uint8_t *>(Msg->FlexBuf) + QN_IMC_HDR_LEN, sizeof(conf));
    if (op == QN_CONF_VPN_OP_TYPE_GET_LAN_ONLINE_IP_NUM) {
        counts[1] = QN_DpVpnGetLanOnlineIpNum(conf.VpnId);
        counts[2] = QN_DpVpnGetCurrentLanOnlineIpNum(conf.VpnId);
        QN_ImcReplyInitHdr(Msg, 0);
        if (QN_ImcSafeSetReplyPayload(Msg, counts, sizeof(counts)) != 0) {
            // The header already said success, so it is written again when the counts could not be
            // attached.
            QN_ImcReplyInitHdr(Msg, -ENOMEM);
            return -ENOMEM;
        }
        return 0;
    }
    int ret = QN_DpVpnConfig(&conf, op);
    QN_ImcReplyInitHdr(Msg, ret);
    return ret;
}

int QN_DpVpnImcConfInit(void)
{
    int ret = QN_ImcConfRegister(QN_IMC_MOD_VPN, _QN_DpVpnImcConfFunc);
    // Remembered so that exit unregisters only a handler that was registered; exit clears it, and
    // a second call then does nothing.
    s_ImcConfInitOk = ret == 0;
    return ret;
}

void QN_DpVpnImcConfExit(void)
{
    if (s_ImcConfInitOk)
        QN_ImcConfUnregister(QN_IMC_MOD_VPN);
    s_ImcConfInitOk = false;
}
