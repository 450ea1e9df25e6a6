// The table of access names: creation and destruction together with the bound sets, the domain
// hash and its look-ups, flush and resize, the lifetime sweep, the probe, the notification hook,
// and the module's start and stop.
#include "qnconn/acsname/acs_name.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "ipset/src/qn_ipset.h"
#include "qnconn/acsname/acs_name_internal.h"
#include "qnconn/acsname/qn_dns.h"
#include "tessel/common/checksum.h"
#include "tessel/common/qn_build_revision.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_time.h"
#include "tessel/linux-uspace/qn_timer.h"
#include "tessel/linux-uspace/qn_workqueue.h"

// Keeps a table of named slots, each tying a domain hash and a prefix list to an ipset, and
// answers whether a domain or one of its parents is held. Configuration calls resolve a name to an
// id and then work under the table and slot locks, while domain look-ups take neither and walk the
// published hash inside an RCU section. A slot is therefore filled before it is marked used, and
// hash memory is given back only after a grace period. A timer drops expired domains, and a work
// queue carries create and destroy notices to registered callbacks outside the locks.
QN_ACSNAME_TABLE g_AcsNameTable;

namespace {

// One queued notice. It carries its own copy of the name, because the slot may be emptied or
// reused before the worker runs.
typedef struct _QN_ACSNAME_WORK_NODE {
    QN_LIST_HEAD List;
    uint8_t Kind; // 0 created, 1 destroyed
    char Name[QN_ACSNAME_NAME_LEN];
} QN_ACSNAME_WORK_NODE;

QN_LIST_HEAD_DEFINE(s_AcsNameWorkList);
// Guards s_AcsNameWorkList only. It is taken inside the table and slot locks when a notice is
// queued, so nothing under it may take either of those.
QN_SPINLOCK_T s_AcsNameWorkLock;
QN_WORKSTRUCT s_AcsNameWork;
std::atomic<QN_ACSNAME_WORK_FUNC> s_AcsNameWorkFuncCreate{nullptr};
std::atomic<QN_ACSNAME_WORK_FUNC> s_AcsNameWorkFuncDestroy{nullptr};
QN_TIMER_S s_AcsNameTimer;
// Sweep period in seconds.
std::atomic<uint32_t> s_AcsNameTimerInterval{10};
// Raised by the interval setter and cleared by the timer callback once the timer has been re-armed
// with the new period.
std::atomic<uint32_t> s_AcsNameTimerModFlag{0};
// Tells QN_AcsNameTimeoutExit whether there is an armed timer to delete, so a second exit call
// does nothing.
bool s_AcsNameTimerStarted = false;
uint32_t sg_AcsNameInited = 0;
char s_AcsnameVersion[128];

constexpr uint8_t kWorkCreate = 0;
constexpr uint8_t kWorkDestroy = 1;

// Acquire pairs with the release in MaxIdStore: a reader without the table lock that sees a new
// highest id also sees the slot that was filled before it.
uint32_t MaxIdLoad()
{
    return __atomic_load_n(&g_AcsNameTable.MaxId, __ATOMIC_ACQUIRE);
}

void MaxIdStore(uint32_t Id)
{
    __atomic_store_n(&g_AcsNameTable.MaxId, Id, __ATOMIC_RELEASE);
}

QN_ACSNAME_DOMAIN_HASH *HashAlloc(uint8_t HashBit)
{
    // The array length is a power of two, for example HashBit 10 gives 1024 buckets. The memory
    // comes zeroed, so every chain starts out empty.
    size_t buckets = static_cast<size_t>(1) << HashBit;
    auto *h = static_cast<QN_ACSNAME_DOMAIN_HASH *>(
        QN_AcsNameBufVmemAlloc(sizeof(QN_ACSNAME_DOMAIN_HASH) + buckets * sizeof(QN_ACSNAME_DOMAIN_BUCKET)));
    if (h != nullptr)
        h->HashBit = HashBit;
    return h;
}

void HashFreeRcu(QN_RCU_HEAD *Head)
{
    QN_AcsNameBufVmemFree(QN_CONTAINER_OF(Head, QN_ACSNAME_DOMAIN_HASH, RcuHead));
}

// Frees an unpublished bucket array at once, a published one after a grace period.
void HashFree(QN_ACSNAME_DOMAIN_HASH *Hash, bool Published)
{
    if (Hash == nullptr)
        return;
    if (Published)
        QN_CallRcu(&Hash->RcuHead, HashFreeRcu);
    else
        QN_AcsNameBufVmemFree(Hash);
}

void DomainNodeFreeRcu(QN_RCU_HEAD *Head)
{
    QN_AcsNameMemFree(QN_CONTAINER_OF(Head, QN_ACSNAME_DOMAIN_NODE, RcuHead));
}

// Queues a notice and wakes the worker. Callers hold the table and slot locks, so the callback
// itself is left to the worker.
int _QN_AcsNameWorkInsert(uint8_t Kind, const char *Name)
{
    // A result equal to the buffer length means no NUL was found within it, so the name is refused
    // rather than cut short.
    size_t len = strnlen(Name, QN_ACSNAME_NAME_LEN);
    if (len >= QN_ACSNAME_NAME_LEN) {
        QN_ACS_ERR("AcsName work node name is too long: name=%.*s, buflen=%u.\n", QN_Utf8PrintLen(Name, 63), Name,
                   QN_ACSNAME_NAME_LEN);
        return -EOVERFLOW;
    }
    auto *node = static_cast<QN_ACSNAME_WORK_NODE *>(QN_AcsNameMemAlloc(sizeof(QN_ACSNAME_WORK_NODE)));
    if (node == nullptr) {
        QN_ACS_ERR("AcsName work node allocate fail.\n");
        return -ENOMEM;
    }
    node->Kind = Kind;
    // The terminating NUL is not copied; it comes from the zeroed allocation, and len is at most
    // 63 here.
    memcpy(node->Name, Name, len);
    {
        QN_SpinGuard guard(&s_AcsNameWorkLock);
        QN_ListAddTail(&node->List, &s_AcsNameWorkList);
    }
    QN_ScheduleWork(&s_AcsNameWork);
    return 0;
}

// Moves the pending nodes to List.
void _QN_AcsNameWorkPopAll(QN_LIST_HEAD *List)
{
    QN_SpinGuard guard(&s_AcsNameWorkLock);
    QN_ListSpliceTail(&s_AcsNameWorkList, List);
    // The splice moves the nodes but the old head must be reset as well, so that the next insert
    // starts from an empty list.
    QN_InitListHead(&s_AcsNameWorkList);
}

void _QN_AcsNameWorkFunc(QN_WORKSTRUCT *)
{
    QN_LIST_HEAD_DEFINE(batch);
    // Taking the whole batch at once lets the callbacks run without the spinlock, and new notices
    // can be queued meanwhile.
    _QN_AcsNameWorkPopAll(&batch);
    QN_ACSNAME_WORK_NODE *node, *next;
    QN_ListForEachEntrySafe(node, next, &batch, List)
    {
        QN_ListDel(&node->List);
        // The callback is looked up when the notice is delivered, not when it is queued. A notice
        // that finds no callback registered is simply freed.
        QN_ACSNAME_WORK_FUNC fn =
            node->Kind == kWorkCreate ? s_AcsNameWorkFuncCreate.load() : s_AcsNameWorkFuncDestroy.load();
        if (fn != nullptr)
            fn(node->Name);
        QN_AcsNameMemFree(node);
    }
}

void _QN_AcsNameWorkInit()
{
    QN_SpinlockInit(&s_AcsNameWorkLock);
    QN_InitListHead(&s_AcsNameWorkList);
    QN_PrepareWork(&s_AcsNameWork, _QN_AcsNameWorkFunc);
}

void _QN_AcsNameWorkExit()
{
    // The worker must be stopped before the list is drained. Notices still pending are then freed
    // without being delivered.
    QN_CancelWorkSync(&s_AcsNameWork);
    QN_LIST_HEAD_DEFINE(batch);
    _QN_AcsNameWorkPopAll(&batch);
    QN_ACSNAME_WORK_NODE *node, *next;
    QN_ListForEachEntrySafe(node, next, &batch, List)
    {
        QN_ListDel(&node->List);
        QN_AcsNameMemFree(node);
    }
    QN_DestroyWork(&s_AcsNameWork);
}

// Empties a used slot (both locks held by the caller). The probe stays.
void _QN_AcsNameRelease_NL(QN_ACSNAME *Slot)
{
    // The nodes go first, while the slot still points at their bucket array; the array itself is
    // retired below.
    _QN_AcsNameFlushAcsEntry_NL(Slot);
    QN_ACSNAME_DOMAIN_HASH *hash = Slot->DomainBuckets;
    // Used is cleared before the pointer. A look-up that already passed the Used test finds either
    // the old array, which outlives its read section, or null, which it checks for.
    __atomic_store_n(&Slot->Used, 0U, __ATOMIC_RELEASE);
    QN_RcuAssignPointer(Slot->DomainBuckets, static_cast<QN_ACSNAME_DOMAIN_HASH *>(nullptr));
    HashFree(hash, true);
    Slot->IpsetId = 0;
    memset(Slot->Name, 0, sizeof(Slot->Name));
    Slot->HashBit = 0;
}

// The node of exactly this (lower-case) name in the table, inside an RCU read section or under
// the slot lock.
const QN_ACSNAME_DOMAIN_NODE *FindNode(const QN_ACSNAME_DOMAIN_HASH *Hash, const char *Domain, size_t Len)
{
    // The bit count is taken from the array and not from the slot, because a reset may replace the
    // array while a reader still walks the old one. Size and buckets thus always match.
    uint32_t idx = _QN_AcsNameHashKeyCacul(Domain, Len, Hash->HashBit);
    for (const QN_ACSNAME_DOMAIN_NODE *n = QN_RcuDereference(Hash->Buckets[idx].Head); n != nullptr;
         n = QN_RcuDereference(n->Next)) {
        // Comparing the length first keeps a stored name that merely begins with the searched text
        // from matching.
        if (n->Len == Len && memcmp(n->Domain, Domain, Len) == 0)
            return n;
    }
    return nullptr;
}

// Whole name only (Exact) or the name and each parent domain in turn; the first held wins.
int _QN_AcsNameCheckDomain(uint32_t Id, const char *Domain, size_t Len, uint32_t *OrchDomainSetId, uint32_t *OrchAppId,
                           bool Exact)
{
    // Len must leave room for the NUL in the local buffer, so 255 characters is the longest domain
    // accepted.
    if (Domain == nullptr || Len >= QN_ACSNAME_DOMAIN_LEN)
        return -EINVAL;
    char buf[QN_ACSNAME_DOMAIN_LEN];
    memcpy(buf, Domain, Len);
    buf[Len] = '\0';
    // Stored domains are lower case, so the copy is folded before hashing. The caller's text stays
    // untouched.
    _QN_AcsnDomainTransform(buf, Len);
    // The result for a miss depends on the mode. An unusable id or slot gives -EINVAL in both
    // modes.
    int ret = Exact ? -ENOENT : -EINVAL;
    // Entered before the slot is examined, so that the array and the nodes read below cannot be
    // freed until the unlock. Each return path has to leave the section.
    QN_RcuReadLock();
    if (Id == 0 || Id > MaxIdLoad() || __atomic_load_n(&g_AcsNameTable.Slot[Id].Used, __ATOMIC_ACQUIRE) == 0) {
        QN_RcuReadUnlock();
        return -EINVAL;
    }
    const QN_ACSNAME_DOMAIN_HASH *hash = QN_RcuDereference(g_AcsNameTable.Slot[Id].DomainBuckets);
    if (hash == nullptr) {
        QN_RcuReadUnlock();
        return -EINVAL;
    }
    size_t pos = 0;
    for (;;) {
        const QN_ACSNAME_DOMAIN_NODE *n = FindNode(hash, buf + pos, Len - pos);
        if (n != nullptr) {
            // Both outputs are optional, and they are written only on a match; after a miss the
            // caller's values are unchanged.
            if (OrchDomainSetId != nullptr)
                *OrchDomainSetId = __atomic_load_n(&n->OrchDomainSetId, __ATOMIC_RELAXED);
            if (OrchAppId != nullptr)
                *OrchAppId = __atomic_load_n(&n->OrchAppId, __ATOMIC_RELAXED);
            ret = 0;
            break;
        }
        if (Exact)
            break;
        const char *dot = static_cast<const char *>(memchr(buf + pos, '.', Len - pos));
        if (dot == nullptr)
            break;
        pos = static_cast<size_t>(dot - buf) + 1;
    }
    QN_RcuReadUnlock();
    return ret;
}

void _QN_AcsNameTimerFunc(QN_TIMER_S *)
{
    QN_AcsNameHandleTimeoutDomain();
    if (s_AcsNameTimerModFlag.load(std::memory_order_acquire) != 0) {
        // The flag is lowered only when re-arming worked; otherwise it stays up and the next
        // expiry tries again.
        if (QN_TimerMod(&s_AcsNameTimer, s_AcsNameTimerInterval.load(), 0) == 0)
            s_AcsNameTimerModFlag.store(0, std::memory_order_release);
    }
}

// Looks the record's name up; the id or the look-up's error.
int ConfId(const QN_CONF_ACS *Conf, uint32_t *Id)
{
    size_t len = 0;
    int ret = _QN_AcsNameConfName(Conf, &len);
    if (ret != 0)
        return ret;
    return QN_AcsNameIdGet(Conf->Name, len, Id);
}

enum class Reset { HashOnly, FlushAndHash };

// Gives the slot a bucket array sized for Conf->DomainSize. HashOnly demands an empty slot,
// because nodes are not rehashed into the new array; FlushAndHash empties the slot itself first.
int ResetHashBit(const QN_CONF_ACS *Conf, Reset Kind)
{
    if (Conf == nullptr)
        return -EINVAL;
    // One byte longer than the record's field, so the text is terminated for logging even if the
    // field holds no NUL.
    char name[QN_ACSNAME_NAME_LEN + 1] = {};
    memcpy(name, Conf->Name, QN_ACSNAME_NAME_LEN);
    uint32_t id = 0;
    int ret = ConfId(Conf, &id);
    if (ret != 0) {
        QN_ACS_WARN("Get AcsNameId failed, AcsNameName: %s\n", name);
        return ret;
    }
    uint8_t bits = _QN_AcsLog2(Conf->DomainSize);
    // Allocated before any lock is taken, to keep the locked part short. If it turns out not to be
    // needed, it is freed at the end.
    QN_ACSNAME_DOMAIN_HASH *fresh = HashAlloc(bits);
    if (fresh == nullptr) {
        QN_ACS_WARN("Alloc domain head failed, AcsNameName: %s\n", name);
        return -ENOMEM;
    }
    QN_ACSNAME_DOMAIN_HASH *old = nullptr;
    {
        QN_ReadGuard table(&g_AcsNameTable.Lock);
        // The look-up has released its locks by now, so the name may have been destroyed in
        // between and the id must be checked again.
        if (Kind == Reset::FlushAndHash && id > g_AcsNameTable.MaxId) {
            QN_ACS_WARN("AcsName, Invalid Access Name Id: %u.\n", id);
            ret = -EINVAL;
        } else {
            QN_ACSNAME *slot = &g_AcsNameTable.Slot[id];
            QN_WriteGuard guard(&slot->Lock);
            if (slot->Used == 0) {
                if (Kind == Reset::HashOnly)
                    QN_ACS_WARN("AcsNameId %d: invalid\n", id);
                ret = Kind == Reset::HashOnly ? -EINVAL : -EFAULT;
            } else if (Kind == Reset::HashOnly && (slot->DomainNum != 0 || slot->IpNum != 0)) {
                QN_ACS_WARN("AcsNameId %d: not flushed\n", id);
                ret = -EINVAL;
            } else {
                if (Kind == Reset::FlushAndHash) {
                    // The set is flushed before the entries: if that fails, the entries and the
                    // bucket array stay as they were.
                    if (QN_IPSetFlushById(static_cast<int32_t>(slot->IpsetId)) != 0) {
                        QN_ACS_WARN("AcsName, Invalid IPsetId: %u, maybe deleted by others\n", slot->IpsetId);
                        ret = -EFAULT;
                    } else {
                        _QN_AcsNameFlushAcsEntry_NL(slot);
                    }
                }
                // With an unchanged bit count the current array is kept. For example, sizes 600
                // and 1000 both give 10 bits, so nothing is swapped.
                if (ret == 0 && slot->HashBit != bits) {
                    old = slot->DomainBuckets;
                    QN_RcuAssignPointer(slot->DomainBuckets, fresh);
                    slot->HashBit = bits;
                    // Ownership has passed to the slot; clearing the pointer keeps the clean-up
                    // below from freeing the live array.
                    fresh = nullptr;
                    if (Kind == Reset::HashOnly)
                        QN_ACS_INFO("Reset hash bit for %s, new hash bit: %u\n", slot->Name, bits);
                    else
                        QN_ACS_INFO("Flush and reset hash bit for %s, new hash bit: %u\n", slot->Name, bits);
                }
            }
        }
    }
    // At most one of these two does any work: fresh was never visible to readers and goes at once,
    // while old may still be in use by look-ups and waits for a grace period.
    HashFree(fresh, false);
    HashFree(old, true);
    return ret;
}

} // namespace

// ---- Shared steps ----

void *QN_AcsNameBufVmemAlloc(size_t Size)
{
    return QN_VmemZeroAlloc(g_AcsNameMemModId, Size);
}

void QN_AcsNameBufVmemFree(void *Ptr)
{
    if (Ptr != nullptr)
        QN_VmemFree(g_AcsNameMemModId, Ptr);
}

void *QN_AcsNameMemAlloc(size_t Size)
{
    return QN_MemZeroAlloc_NoTrace(g_AcsNameMemModId, Size, 0);
}

void QN_AcsNameMemFree(void *Ptr)
{
    if (Ptr != nullptr)
        QN_MemFree_NoTrace(g_AcsNameMemModId, Ptr);
}

// Accepts 1 to Limit - 1 characters, which leaves room for a terminating NUL in a buffer of Limit
// bytes.
int _QN_AcsnBufCheck(const char *Buf, size_t Len, size_t Limit)
{
    return Buf != nullptr && Len > 0 && Len < Limit ? 0 : -EINVAL;
}

// Folds ASCII letters only and does not depend on the locale; other bytes pass through unchanged.
void _QN_AcsnDomainTransform(char *Domain, size_t Len)
{
    for (size_t i = 0; i < Len && i < QN_ACSNAME_DOMAIN_LEN; i++) {
        if (Domain[i] >= 'A' && Domain[i] <= 'Z')
            Domain[i] = static_cast<char>(Domain[i] - 'A' + 'a');
    }
}

// Domain must already be lower case, or the same name would land in different buckets.
uint32_t _QN_AcsNameHashKeyCacul(const char *Domain, size_t Len, uint8_t HashBit)
{
    uint32_t crc = QN_Crc32(0xFFFFFFFFU, Domain, Len);
    // The multiplication spreads the checksum into the high bits, and the shift keeps the top
    // HashBit of them, giving an index from 0 to 2^HashBit - 1. HashBit must not be 0, since
    // shifting a 32-bit value by 32 is undefined.
    return (crc * 0x9E370001U) >> (32 - HashBit);
}

// Turns an expected number of domains into a bit count between the minimum of 8 and the maximum of
// 16.
uint8_t _QN_AcsLog2(uint32_t DomainSize)
{
    // Zero means no size was given and selects 1024 buckets. It also has to be caught here because
    // __builtin_clz is undefined for 0.
    if (DomainSize == 0)
        return 10;
    // Counts the significant bits: 1023 gives 10 and 1024 gives 11. After the clamps below, 100 (7
    // bits) becomes 8 and 1000000 (20 bits) becomes 16.
    uint32_t bits = 32U - static_cast<uint32_t>(__builtin_clz(DomainSize));
    if (bits > QN_ACSNAME_HASH_BIT_MAX)
        bits = QN_ACSNAME_HASH_BIT_MAX;
    if (bits < QN_ACSNAME_HASH_BIT_MIN)
        bits = QN_ACSNAME_HASH_BIT_MIN;
    return static_cast<uint8_t>(bits);
}

// The caller holds the table lock. Used changes only under that lock held for writing, so the slot
// returned stays in use until the caller lets go.
QN_ACSNAME *_QN_AcsNameSlotUsed_NL(uint32_t Id)
{
    if (Id == 0 || Id > g_AcsNameTable.MaxId || g_AcsNameTable.Slot[Id].Used == 0)
        return nullptr;
    return &g_AcsNameTable.Slot[Id];
}

void _QN_AcsNameFreeDomainNode(QN_ACSNAME_DOMAIN_NODE *Node)
{
    QN_CallRcu(&Node->RcuHead, DomainNodeFreeRcu);
}

// Empties the domain table and the prefix list but keeps the bucket array. The caller holds the
// slot lock for writing and deals with the bound ipset itself.
void _QN_AcsNameFlushAcsEntry_NL(QN_ACSNAME *Slot)
{
    QN_ACSNAME_DOMAIN_HASH *hash = Slot->DomainBuckets;
    if (hash != nullptr) {
        size_t buckets = static_cast<size_t>(1) << hash->HashBit;
        for (size_t i = 0; i < buckets; i++) {
            QN_ACSNAME_DOMAIN_NODE *n = hash->Buckets[i].Head;
            // The chain is cut off from new readers before its nodes are handed to RCU. Readers
            // already on it can finish, because each node keeps its Next.
            QN_RcuAssignPointer(hash->Buckets[i].Head, static_cast<QN_ACSNAME_DOMAIN_NODE *>(nullptr));
            hash->Buckets[i].Count = 0;
            while (n != nullptr) {
                QN_ACSNAME_DOMAIN_NODE *next = n->Next;
                _QN_AcsNameFreeDomainNode(n);
                n = next;
            }
        }
    }
    QN_ACSNAME_IP_NODE *ip, *next;
    QN_ListForEachEntrySafe(ip, next, &Slot->IpList, List)
    {
        QN_ListDel(&ip->List);
        // Prefix nodes are freed at once, without a grace period, so IpList may be walked only
        // under the slot lock.
        QN_AcsNameMemFree(ip);
    }
    QN_InitListHead(&Slot->IpList);
    __atomic_store_n(&Slot->DomainNum, 0U, __ATOMIC_RELAXED);
    Slot->IpNum = 0;
}

int _QN_AcsNameConfName(const QN_CONF_ACS *Conf, size_t *Len)
{
    // A field without a NUL yields 64 here and is refused by the check below, as is an empty name.
    size_t n = strnlen(Conf->Name, QN_ACSNAME_NAME_LEN);
    if (_QN_AcsnBufCheck(Conf->Name, n, QN_ACSNAME_NAME_LEN) != 0)
        return -EINVAL;
    *Len = n;
    return 0;
}

// ---- Life cycle ----

int QN_AcsNameCreate(const char *Name, size_t NameLen, uint32_t DomainSize, uint32_t IpSize)
{
    // An embedded NUL is refused because names are compared by their strnlen, so such a name could
    // never be found again.
    if (_QN_AcsnBufCheck(Name, NameLen, QN_ACSNAME_NAME_LEN) != 0 || memchr(Name, '\0', NameLen) != nullptr)
        return -EINVAL;
    int32_t existing = 0;
    // Remembers whether the set was there beforehand, so that a failure further down removes only
    // a set this call has made.
    bool existed = QN_IPSetGetIdByName(Name, NameLen, &existing) == 0;
    // Each domain is allowed 64 addresses: 1023 domains and 1000 prefixes ask for 66472 entries.
    // The 64-bit product cannot overflow, and the result is capped to 32 bits below.
    uint64_t size = static_cast<uint64_t>(DomainSize) * 64 + IpSize;
    int32_t setId = -1;
    int ret = QN_IPSetCreateWithIdOut(Name, NameLen, QN_IPSET_TYPE_HASH_NET_EXT,
                                      size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size), &setId);
    if (ret != 0)
        return ret;
    uint8_t bits = _QN_AcsLog2(DomainSize);
    QN_ACSNAME_DOMAIN_HASH *hash = HashAlloc(bits);
    if (hash == nullptr) {
        ret = -ENOMEM;
    } else {
        QN_WriteGuard table(&g_AcsNameTable.Lock);
        uint32_t freeId = 0;
        uint32_t maxId = g_AcsNameTable.MaxId;
        // The scan goes on after a free slot is found, because a later slot may already hold the
        // same name. With ids 1, 2 and 4 in use, the new name gets 3 and MaxId stays 4.
        for (uint32_t i = 1; i <= maxId; i++) {
            QN_ACSNAME *s = &g_AcsNameTable.Slot[i];
            if (s->Used == 0) {
                if (freeId == 0)
                    freeId = i;
            } else if (strnlen(s->Name, QN_ACSNAME_NAME_LEN) == NameLen && memcmp(s->Name, Name, NameLen) == 0) {
                ret = -EINVAL;
                break;
            }
        }
        if (ret == 0 && freeId == 0) {
            // Ids end at 255, as slot 0 is reserved to mean no id.
            if (maxId >= QN_ACSNAME_MAX - 1)
                ret = -EPERM;
            else
                freeId = maxId + 1;
        }
        if (ret == 0) {
            QN_ACSNAME *slot = &g_AcsNameTable.Slot[freeId];
            QN_WriteGuard guard(&slot->Lock);
            memcpy(slot->Name, Name, NameLen);
            slot->Name[NameLen] = '\0';
            slot->IpsetId = static_cast<uint32_t>(setId);
            slot->HashBit = bits;
            // A new access name does not inherit the probe of the one that held the slot before.
            memset(&slot->Probe, 0, sizeof(slot->Probe));
            QN_InitListHead(&slot->IpList);
            slot->DomainNum = 0;
            slot->IpNum = 0;
            // The array must be in place before Used is set, since look-ups test Used first and
            // then read this pointer.
            QN_RcuAssignPointer(slot->DomainBuckets, hash);
            hash = nullptr;
            __atomic_store_n(&slot->Used, 1U, __ATOMIC_RELEASE);
            // Raised last, once the slot is complete. A reused lower id leaves it unchanged.
            if (freeId > maxId)
                MaxIdStore(freeId);
            if (s_AcsNameWorkFuncCreate.load() != nullptr)
                _QN_AcsNameWorkInsert(kWorkCreate, slot->Name);
        }
    }
    // Null after success, when the slot owns the array; otherwise the unused array is freed here,
    // outside the locks.
    HashFree(hash, false);
    if (ret != 0 && !existed)
        QN_IPSetDestroyById(setId, 0);
    return ret;
}

int QN_AcsNameDestroy(uint32_t Id)
{
    uint32_t setId = 0;
    {
        QN_WriteGuard table(&g_AcsNameTable.Lock);
        QN_ACSNAME *slot = _QN_AcsNameSlotUsed_NL(Id);
        if (slot == nullptr)
            return -EINVAL;
        {
            QN_WriteGuard guard(&slot->Lock);
            // The set id and the name are taken before the release below wipes them.
            setId = slot->IpsetId;
            if (s_AcsNameWorkFuncDestroy.load() != nullptr)
                _QN_AcsNameWorkInsert(kWorkDestroy, slot->Name);
            _QN_AcsNameRelease_NL(slot);
        }
        if (Id == g_AcsNameTable.MaxId) {
            uint32_t m = Id - 1;
            // Lowers the highest id past free slots: with 1, 3 and 5 in use, destroying 5 skips 4
            // and leaves 3.
            while (m > 0 && g_AcsNameTable.Slot[m].Used == 0)
                m--;
            MaxIdStore(m);
        }
    }
    // Done after the locks are dropped. The access name is already gone at this point, so a
    // failure is only logged and the call still succeeds.
    if (QN_IPSetDestroyById(static_cast<int32_t>(setId), 0) != 0)
        QN_ACS_WARN("Ipset %u Destroy error\n", setId);
    return 0;
}

int QN_AcsNameDestroyByName(const char *Name, size_t NameLen)
{
    if (_QN_AcsnBufCheck(Name, NameLen, QN_ACSNAME_NAME_LEN) != 0)
        return -EINVAL;
    uint32_t id = 0;
    int ret = QN_AcsNameIdGet(Name, NameLen, &id);
    if (ret != 0)
        return ret;
    return QN_AcsNameDestroy(id);
}

// Linear search over the ids in use. The locks are released on return, so a caller acting on the
// id has to check the slot again under its own lock.
int QN_AcsNameIdGet(const char *Name, size_t NameLen, uint32_t *Id)
{
    if (_QN_AcsnBufCheck(Name, NameLen, QN_ACSNAME_NAME_LEN) != 0 || Id == nullptr)
        return -EINVAL;
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    for (uint32_t i = 1; i <= g_AcsNameTable.MaxId; i++) {
        QN_ACSNAME *s = &g_AcsNameTable.Slot[i];
        QN_ReadGuard guard(&s->Lock);
        if (s->Used != 0 && strnlen(s->Name, QN_ACSNAME_NAME_LEN) == NameLen && memcmp(s->Name, Name, NameLen) == 0) {
            *Id = i;
            return 0;
        }
    }
    return -ENOENT;
}

// Only the slot lock: the datapath core asks for every DNS reply it learns from.
int QN_AcsNameGetIpsetId(uint32_t Id, uint32_t *SetId)
{
    if (SetId == nullptr || Id == 0 || Id > MaxIdLoad())
        return -EINVAL;
    QN_ACSNAME *s = &g_AcsNameTable.Slot[Id];
    QN_ReadGuard guard(&s->Lock);
    if (s->Used == 0)
        return -EINVAL;
    *SetId = s->IpsetId;
    return 0;
}

int QN_AcsNameGetIpsetIdByName(const char *Name, size_t NameLen, uint32_t *SetId)
{
    uint32_t id = 0;
    int ret = QN_AcsNameIdGet(Name, NameLen, &id);
    if (ret != 0)
        return ret;
    return QN_AcsNameGetIpsetId(id, SetId);
}

// Takes no lock, so the count is a snapshot that may be out of date at once. An unknown or free id
// reads as 0, just like an empty one.
uint32_t QN_AcsNameGetDomainNumById(uint32_t Id)
{
    if (Id == 0 || Id > MaxIdLoad() || __atomic_load_n(&g_AcsNameTable.Slot[Id].Used, __ATOMIC_ACQUIRE) == 0)
        return 0;
    return __atomic_load_n(&g_AcsNameTable.Slot[Id].DomainNum, __ATOMIC_RELAXED);
}

uint32_t QN_AcsNameGetIpEntryNum(uint32_t Id)
{
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    QN_ACSNAME *s = _QN_AcsNameSlotUsed_NL(Id);
    if (s == nullptr)
        return 0;
    QN_ReadGuard guard(&s->Lock);
    return s->IpNum;
}

// Flushes the bound set, then frees every entry; name, set, hash size and probe stay.
int _QN_AcsNameFlushAcsEntry(uint32_t Id)
{
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    if (Id > g_AcsNameTable.MaxId) {
        QN_ACS_WARN("AcsName, Invalid Access Name Id: %u.\n", Id);
        return -EINVAL;
    }
    QN_ACSNAME *slot = &g_AcsNameTable.Slot[Id];
    QN_WriteGuard guard(&slot->Lock);
    if (slot->Used == 0)
        return -EFAULT;
    // The set goes first; if it cannot be flushed, the entries are kept so that the call can be
    // repeated.
    if (QN_IPSetFlushById(static_cast<int32_t>(slot->IpsetId)) != 0) {
        QN_ACS_WARN("AcsName, Invalid IPsetId: %u, maybe deleted by others\n", slot->IpsetId);
        return -EFAULT;
    }
    _QN_AcsNameFlushAcsEntry_NL(slot);
    return 0;
}

int QN_AcsNameFlushAcsEntryByName(const char *Name, size_t NameLen)
{
    if (_QN_AcsnBufCheck(Name, NameLen, QN_ACSNAME_NAME_LEN) != 0)
        return -EINVAL;
    uint32_t id = 0;
    int ret = QN_AcsNameIdGet(Name, NameLen, &id);
    if (ret != 0)
        return ret;
    return _QN_AcsNameFlushAcsEntry(id);
}

int QN_AcsNameResetHashBit(const QN_CONF_ACS *Conf)
{
    return ResetHashBit(Conf, Reset::HashOnly);
}

int QN_AcsNameFlushAndResetHashBit(const QN_CONF_ACS *Conf)
{
    return ResetHashBit(Conf, Reset::FlushAndHash);
}

// Empties the slots in use without queueing destroy notices and without touching the bound ipsets.
// The old arrays and domain nodes are still waiting for their grace period on return.
void QN_AcsNameReleaseAll(void)
{
    QN_WriteGuard table(&g_AcsNameTable.Lock);
    for (uint32_t i = 1; i <= g_AcsNameTable.MaxId; i++) {
        QN_ACSNAME *s = &g_AcsNameTable.Slot[i];
        QN_WriteGuard guard(&s->Lock);
        if (s->Used != 0)
            _QN_AcsNameRelease_NL(s);
    }
    MaxIdStore(0);
}

// ---- Look-ups ----

int QN_AcsNameSearchDomain(uint32_t Id, const char *Domain, size_t Len, uint32_t *OrchDomainSetId, uint32_t *OrchAppId)
{
    return _QN_AcsNameCheckDomain(Id, Domain, Len, OrchDomainSetId, OrchAppId, false);
}

int QN_AcsNameConfirmDomain(uint32_t Id, const char *Domain, size_t Len, uint32_t *OrchDomainSetId, uint32_t *OrchAppId)
{
    return _QN_AcsNameCheckDomain(Id, Domain, Len, OrchDomainSetId, OrchAppId, true);
}

// ---- Lifetime sweep ----

void QN_AcsNameHandleTimeoutDomain(void)
{
    uint64_t now = QN_GetCurrentTime();
    // Held for the whole sweep, which keeps slots from being created or destroyed. Flushes and
    // resets take it for reading too and can run in between.
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    for (uint32_t id = 1; id <= g_AcsNameTable.MaxId; id++) {
        QN_ACSNAME *slot = &g_AcsNameTable.Slot[id];
        size_t buckets;
        {
            QN_ReadGuard guard(&slot->Lock);
            if (slot->Used == 0 || slot->DomainBuckets == nullptr)
                continue;
            buckets = static_cast<size_t>(1) << slot->DomainBuckets->HashBit;
        }
        for (size_t b = 0; b < buckets; b++) {
            // The slot lock is taken anew for each bucket, so a large table does not hold up other
            // users of the slot for long.
            QN_WriteGuard guard(&slot->Lock);
            QN_ACSNAME_DOMAIN_HASH *hash = slot->DomainBuckets;
            // A reset may have swapped the table meanwhile.
            if (slot->Used == 0 || hash == nullptr || b >= (static_cast<size_t>(1) << hash->HashBit))
                break;
            QN_ACSNAME_DOMAIN_BUCKET &bucket = hash->Buckets[b];
            // Points at the link that leads to the current node, so the head and inner nodes are
            // unlinked in the same way.
            QN_ACSNAME_DOMAIN_NODE **link = &bucket.Head;
            while (*link != nullptr) {
                QN_ACSNAME_DOMAIN_NODE *n = *link;
                if (n->Timeout != 0 && QN_TimeAfter(now, n->Timeout)) {
                    // Only the link before the node changes. The node's own Next stays intact for
                    // a reader standing on it, and after the removal link already refers to the
                    // following node.
                    QN_RcuAssignPointer(*link, n->Next);
                    bucket.Count--;
                    __atomic_store_n(&slot->DomainNum, slot->DomainNum - 1, __ATOMIC_RELAXED);
                    _QN_AcsNameFreeDomainNode(n);
                } else {
                    link = &n->Next;
                }
            }
        }
    }
}

int QN_AcsNameTimeoutInit(void)
{
    if (QN_TimerInit(&s_AcsNameTimer, _QN_AcsNameTimerFunc, QN_TIMER_TYPE_LOOP, 0) != 0) {
        QN_ACS_ERR("AcsName Timer init error!\n");
        return -ENOMEM;
    }
    if (QN_TimerMod(&s_AcsNameTimer, s_AcsNameTimerInterval.load(), 0) != 0) {
        QN_ACS_ERR("AcsName timer add error!\n");
        // The timer was initialised but could not be armed, so it is deleted here;
        // s_AcsNameTimerStarted is still false and the exit call would skip it.
        QN_TimerDelSync(&s_AcsNameTimer);
        return -ENOMEM;
    }
    s_AcsNameTimerStarted = true;
    return 0;
}

void QN_AcsNameTimeoutExit(void)
{
    if (s_AcsNameTimerStarted) {
        QN_TimerDelSync(&s_AcsNameTimer);
        s_AcsNameTimerStarted = false;
    }
}

uint32_t QN_GetAcsNameTimerInterval(void)
{
    return s_AcsNameTimerInterval.load();
}

void QN_SetAcsNameTimerInterval(uint32_t Seconds)
{
    if (Seconds == 0 || Seconds == s_AcsNameTimerInterval.load())
        return;
    // The period is stored before the flag is raised, so a timer callback that sees the flag also
    // reads the new value.
    s_AcsNameTimerInterval.store(Seconds);
    s_AcsNameTimerModFlag.store(1, std::memory_order_release);
}

// ---- Probe and hook ----

int QN_AcsNameUpdateProbe(const QN_CONF_ACS *Conf)
{
    if (Conf == nullptr)
        return -EINVAL;
    uint32_t id = 0;
    int ret = ConfId(Conf, &id);
    if (ret != 0)
        return ret;
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    // Looked up again because the name may have been destroyed since ConfId released its locks.
    QN_ACSNAME *slot = _QN_AcsNameSlotUsed_NL(id);
    if (slot == nullptr) {
        QN_ACS_WARN("AcsNameId %d: add single entry failed, AcsNameId invalid\n", id);
        return -EINVAL;
    }
    QN_WriteGuard guard(&slot->Lock);
    if (slot->Used == 0)
        return -EINVAL;
    memcpy(&slot->Probe, &Conf->Probe, sizeof(slot->Probe));
    return 0;
}

int QN_AcsNameProbeDump(QN_CONF_ACS_PROBE *Dst, uint32_t Id)
{
    if (Dst == nullptr)
        return -EINVAL;
    QN_ReadGuard table(&g_AcsNameTable.Lock);
    if (Id == 0 || Id > g_AcsNameTable.MaxId)
        return -EINVAL;
    QN_ACSNAME *slot = &g_AcsNameTable.Slot[Id];
    QN_ReadGuard guard(&slot->Lock);
    memcpy(Dst, &slot->Probe, sizeof(*Dst));
    return 0;
}

// Replaces both callbacks. A null one turns off notices of its kind, since create and destroy
// queue nothing without a callback.
void QN_AcsNameWorkFuncRegister(QN_ACSNAME_WORK_FUNC Create, QN_ACSNAME_WORK_FUNC Destroy)
{
    s_AcsNameWorkFuncCreate.store(Create);
    s_AcsNameWorkFuncDestroy.store(Destroy);
}

void QN_AcsNameWorkFuncUnregister(void)
{
    s_AcsNameWorkFuncCreate.store(nullptr);
    s_AcsNameWorkFuncDestroy.store(nullptr);
}

// ---- Module ----

const char *QN_AcsNameVersion(void)
{
    // The text is built in a static buffer, so the caller must not free the returned pointer.
    QN_SNPrintf(s_AcsnameVersion, sizeof(s_AcsnameVersion), "QN AcsName version: 6.1.0.1436, git: %s, build: %s %s\n",
                QN_BuildRevision(), __DATE__, __TIME__);
    return s_AcsnameVersion;
}

int QN_AcsNameVersion(char *Buf, uint32_t Size)
{
    if (Buf == nullptr || Size == 0)
        return 0;
    uint32_t n = QN_SNPrintf(Buf, Size, "%s", QN_AcsNameVersion());
    // Reports the characters held in Buf without the NUL. A text too long for a Size of 16 gives
    // 15.
    return static_cast<int>(n < Size ? n : Size - 1);
}

QN_ACSNAME_TABLE *QN_AcsNameExportTable(void)
{
    return &g_AcsNameTable;
}

// Starts the parts in order of dependence, and a failure undoes those already started in reverse.
// A repeated call after success returns 0 without doing anything.
int QN_AcsNameInit(void)
{
    if (sg_AcsNameInited != 0)
        return 0;
    int ret = QN_LogModuleRegister(QN_LOG_MOD_ACS, "ACS", QN_LOG_LEVEL_WARN, 5, 30);
    if (ret != 0) {
        QN_FILE_LOG_AT(ERROR, "Access name log module register failed(err=%d)\n", ret);
        return ret;
    }
    // Has to precede the allocations in this module, which are all charged to this id.
    g_AcsNameMemModId = QN_MemModRegister("AcsName", sizeof("AcsName") - 1);
    if (g_AcsNameMemModId < 0) {
        QN_ACS_ERR("Access name memory module register error!\n");
        ret = -ENOMEM;
        goto fail_log;
    }
    ret = QN_AcsNameDnsCacheInit();
    if (ret != 0) {
        QN_ACS_ERR("Access name dns memory pool allocation error!\n");
        goto fail_mem;
    }
    QN_RwlockInit(&g_AcsNameTable.Lock);
    g_AcsNameTable.MaxId = 0;
    for (uint32_t i = 0; i < QN_ACSNAME_MAX; i++) {
        QN_ACSNAME *s = &g_AcsNameTable.Slot[i];
        QN_RwlockInit(&s->Lock);
        QN_InitListHead(&s->IpList);
        s->DomainBuckets = nullptr;
        s->DomainNum = 0;
        s->IpNum = 0;
        s->Used = 0;
    }
    // Must be ready before configuration is accepted, because creating a name may queue a notice.
    _QN_AcsNameWorkInit();
    QN_AcsNamePublicSuffixLoad();
    ret = QN_AcsNameTimeoutInit();
    if (ret != 0) {
        QN_ACS_INFO("AcsName timeout init failed!\n");
        goto fail_work;
    }
    // The configuration and message handlers come last, when the table, the work queue and the
    // timer can already serve them.
    ret = QN_AcsnameConfigInit();
    if (ret != 0) {
        QN_ACS_ERR("QN_AcsnameConfigInit failed(err=%d)\n", ret);
        goto fail_timer;
    }
    ret = QN_AcsnameFlexMsgInit();
    if (ret != 0) {
        QN_ACS_ERR("QN_AcsnameFlexMsgInit failed(err=%d)\n", ret);
        goto fail_config;
    }
    sg_AcsNameInited = 1;
    QN_ACS_INFO("AcsName init success!\n");
    return 0;

// Each label undoes one stage and falls through to the ones before it, so a goto must name the
// label of the last stage that succeeded.
fail_config:
    QN_AcsnameConfigExit();
fail_timer:
    QN_AcsNameTimeoutExit();
fail_work:
    _QN_AcsNameWorkExit();
    QN_AcsNameDnsCacheExit();
fail_mem:
    QN_ACS_ERR("AcsName init failed(err=%d)\n", ret);
    QN_MemModUnRegister(g_AcsNameMemModId);
    g_AcsNameMemModId = -1;
fail_log:
    QN_LogModuleUnregister(QN_LOG_MOD_ACS);
    return ret;
}

void QN_AcsNameExit(void)
{
    if (sg_AcsNameInited != 0) {
        sg_AcsNameInited = 0;
        // The handlers are closed first so that no new requests arrive, then the timer and the
        // worker are stopped, and only then are the slots emptied.
        QN_AcsnameFlexMsgExit();
        QN_AcsnameConfigExit();
        QN_AcsNameTimeoutExit();
        _QN_AcsNameWorkExit();
        QN_AcsNameReleaseAll();
        // Domain nodes and tables wait for their grace period before the module goes.
        QN_RcuBarrier();
        QN_AcsNameDnsCacheExit();
        // The deferred frees pass this id to the allocator, so it can be given up only after the
        // barrier above has let them finish.
        QN_MemModUnRegister(g_AcsNameMemModId);
        g_AcsNameMemModId = -1;
        QN_ACS_INFO("AcsName exit success!\n");
        // Comes last because the messages above still go through this log module.
        QN_LogModuleUnregister(QN_LOG_MOD_ACS);
        return;
    }
    QN_ACS_INFO("AcsName exit success!\n");
}
