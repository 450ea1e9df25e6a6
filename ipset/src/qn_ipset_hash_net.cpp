// Prefix sets: hash:net, and hash:net,extension whose entries also carry a policy-id or domain
// list, deadlines and a hold state. A membership query masks the address once per prefix
// length present, longest first, and stops at the first (live) hit.
//
// The lengths present are kept twice: with their counts under CidrLock for the writers, and as
// an RCU-published list that readers walk without any lock; the list is replaced only when a
// length appears or goes.
#include <arpa/inet.h>
#include <string.h>
#include <sys/time.h>

#include <type_traits>

#include "ipset/src/qn_ipset_hash_block.h"
#include "tessel/common/qn_mem.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

// Row n holds the n-bit prefix mask as 16 bytes in network order, built once by the constructor.
// An IPv4 user reads the first 4 bytes of the same row, so one table serves both families. The 129
// rows cover lengths 0 to 128 inclusive.
struct NetmaskMap {
    uint8_t Mask[129][16];
    NetmaskMap()
    {
        memset(Mask, 0, sizeof(Mask));
        for (uint32_t n = 0; n <= 128; n++) {
            // Bits are set from the top of byte 0 downwards. For n = 10, bits 0 to 7 make byte 0
            // equal 0xFF, bits 8 and 9 add 0x80 and 0x40 to byte 1, and the row reads FF C0 00 and
            // so on. Row 0 stays zero and matches every address.
            for (uint32_t bit = 0; bit < n; bit++)
                Mask[n][bit / 8] |= static_cast<uint8_t>(0x80U >> (bit % 8));
        }
    }
};
const NetmaskMap QN_IPSET_NETMASK_MAP;

// The lengths readers walk, longest first.
struct CidrList {
    // Lets a replaced list be freed after a grace period, since a reader may still be walking it.
    QN_RCU_HEAD RcuHead;
    uint32_t Num;
    // Num entries are used, strictly descending and without repeats, as copied from Cidrs. There
    // are 129 possible lengths, so the array cannot overflow.
    uint8_t Len[129];
};

// The object of both prefix types: the shared head and the readers' length list.
struct NetObj {
    // Must stay the first member: the Cidr functions receive a QN_IPSET_HASH_NET pointer and cast
    // it back to NetObj, and the set handle passed around as void pointer relies on the same
    // address.
    QN_IPSET_HASH_NET Net;
    CidrList *Lengths;
};

// Gets from the embedded head back to the enclosing list and frees it.
void CidrListFreeCallback(QN_RCU_HEAD *Head)
{
    QN_MemFree_NoTrace(g_SetModID, QN_CONTAINER_OF(Head, CidrList, RcuHead));
}

// Publishes the lengths of Cidrs; on no memory the old list stays (a missing length is added
// at the next change; an extra one costs one lookup).
void PublishLengths(NetObj *Obj)
{
    // Callers hold CidrLock for writing, which keeps Cidrs still during the copy and lets one
    // publisher at a time swap the pointer.
    auto *list = static_cast<CidrList *>(QN_MemZeroAlloc_NoTrace(g_SetModID, sizeof(CidrList), 0));
    if (list == nullptr)
        return;
    // The first zero Count ends the used part of Cidrs. When the last entry has gone this
    // publishes a list with Num 0, and queries then end without a table lookup.
    for (uint32_t i = 0; i < 129 && Obj->Net.Cidrs[i].Count != 0; i++)
        list->Len[list->Num++] = Obj->Net.Cidrs[i].Cidr;
    CidrList *old = Obj->Lengths;
    // The list is filled completely before it is published, so a reader sees either the old
    // lengths or the new ones. The old list may be retired only after the swap, once new readers
    // can no longer pick it up.
    QN_RcuAssignPointer(Obj->Lengths, list);
    if (old != nullptr)
        QN_CallRcu(&old->RcuHead, CidrListFreeCallback);
}

} // namespace

// Returns the IPv4 mask in network byte order whatever the host order, because the bytes are
// copied straight from the row: 24 gives the bytes FF FF FF 00. A Mask above 128 is read as 128 to
// stay inside the table.
uint32_t QN_IPSetNetmask(uint8_t Mask)
{
    uint32_t m;
    memcpy(&m, QN_IPSET_NETMASK_MAP.Mask[Mask <= 128 ? Mask : 128], 4);
    return m;
}

// The result points into the shared constant table and must not be freed or written. The row has
// 16 valid bytes.
const uint8_t *QN_IPSetNetmask6(uint8_t Mask)
{
    return QN_IPSET_NETMASK_MAP.Mask[Mask <= 128 ? Mask : 128];
}

// Clears the host bits in place. Addr is in network byte order and must have 4 writable bytes for
// IPv4 or 16 for IPv6; with another IpType the loop runs zero times and the address stays as it
// is.
void QN_IPSetIpAddrNetmask(uint8_t IpType, uint8_t *Addr, uint8_t Mask)
{
    const uint8_t *m = QN_IPSetNetmask6(Mask);
    uint32_t n = IpType == QN_IN_ADDR_TYPE_IPV4 ? 4 : IpType == QN_IN_ADDR_TYPE_IPV6 ? 16 : 0;
    for (uint32_t i = 0; i < n; i++)
        Addr[i] &= m[i];
}

BOOL QN_IPSetHashKeyNetEqual(const QN_IPSET_HASH_NET_ENTRY *A, const QN_IPSET_HASH_NET_ENTRY *B)
{
    if (A->IpType != B->IpType || A->Mask != B->Mask)
        return FALSE;
    if (A->IpType == QN_IN_ADDR_TYPE_IPV4)
        return memcmp(A->Addr, B->Addr, 4) == 0;
    if (A->IpType == QN_IN_ADDR_TYPE_IPV6)
        return memcmp(A->Addr, B->Addr, 16) == 0;
    return FALSE;
}

// Keeps address and length in step: a key whose Mask said 16 but whose address still had host bits
// would neither hash nor compare like the stored entry.
void QN_IPSetHashKeyNetmask(QN_IPSET_HASH_NET_ENTRY *Key, uint8_t Mask)
{
    QN_IPSetIpAddrNetmask(Key->IpType, Key->Addr, Mask);
    Key->Mask = Mask;
}

int _QN_IPSetHashNetBuildKey(const QN_CONF_IPSET_ENTRY *Entry, BOOL AllowExt, QN_IPSET_HASH_NET_ENTRY *Key,
                             const char *TypeName)
{
    *Key = QN_IPSET_HASH_NET_ENTRY{};
    uint8_t kind = Entry->EntryType;
    if (kind != QN_CONF_IPSET_ENTRY_TYPE_IP && kind != QN_CONF_IPSET_ENTRY_TYPE_NET &&
        !(AllowExt && kind == QN_CONF_IPSET_ENTRY_TYPE_NET_EXT)) {
        QN_IPSET_ERR("The entry type %u is not supported for the %s ipset.", kind, TypeName);
        return -EINVAL;
    }
    // IP, NET and NET_EXT share the address, IpType and Mask layout.
    const QN_CONF_IPSET_ENTRY_NET &net = Entry->NetEntry;
    Key->IpType = net.IpType;
    uint8_t full;
    if (net.IpType == QN_IN_ADDR_TYPE_IPV4) {
        // The IPv4 address arrives in host order, while the mask table works on network order
        // bytes; the IPv6 address is copied as it stands.
        uint32_t be = htonl(net.Addr.Ip);
        memcpy(Key->Addr, &be, 4);
        full = 32;
    } else if (net.IpType == QN_IN_ADDR_TYPE_IPV6) {
        memcpy(Key->Addr, &net.Addr.Ip6, 16);
        full = 128;
    } else {
        QN_IPSET_ERR("The ip address type %u is invalid.", net.IpType);
        return -EINVAL;
    }
    // A plain IP entry has no length of its own to honour, so it becomes a /32 or /128 prefix and
    // shares the storage of networks.
    uint8_t mask = kind == QN_CONF_IPSET_ENTRY_TYPE_IP ? full : net.Mask;
    // A length beyond the family would index past the mask table and never match a lookup.
    if (mask > full)
        return -EINVAL;
    QN_IPSetHashKeyNetmask(Key, mask);
    return 0;
}

// Counts one more entry of this length, called once per new entry and not on an update. Cidrs
// stays sorted longest first with its used slots at the front. Callers in this file hold a bucket
// lock here, so the lock order is bucket first, CidrLock second; taking a bucket lock under
// CidrLock could deadlock.
void _QN_IPSetHashNetCidrAdd(QN_IPSET_HASH_NET *Net, uint8_t Mask)
{
    QN_WriteGuard guard(&Net->CidrLock);
    uint32_t i = 0;
    for (; i < 129 && Net->Cidrs[i].Count != 0; i++) {
        if (Net->Cidrs[i].Cidr == Mask) {
            Net->Cidrs[i].Count++;
            return;
        }
        // The order is descending, so the first shorter length marks the insertion point and
        // proves that Mask is not further on.
        if (Net->Cidrs[i].Cidr < Mask)
            break;
    }
    if (i >= 129)
        return;
    // Finds the first free slot, then moves the shorter lengths one place back. With 32 and 16
    // present, adding 24 gives i = 1 and used = 2: 16 moves to slot 2 and 24 lands in slot 1.
    uint32_t used = i;
    while (used < 129 && Net->Cidrs[used].Count != 0)
        used++;
    // Copies from the back so that no slot is overwritten before it has moved. The cap at 128
    // keeps j inside the array.
    for (uint32_t j = used < 128 ? used : 128; j > i; j--)
        Net->Cidrs[j] = Net->Cidrs[j - 1];
    Net->Cidrs[i].Cidr = Mask;
    Net->Cidrs[i].Count = 1;
    PublishLengths(reinterpret_cast<NetObj *>(Net));
}

// Takes back one count of _QN_IPSetHashNetCidrAdd. An unknown length is ignored. While other
// entries share the length, the count alone drops and the readers' list is left untouched.
void _QN_IPSetHashNetCidrDel(QN_IPSET_HASH_NET *Net, uint8_t Mask)
{
    QN_WriteGuard guard(&Net->CidrLock);
    for (uint32_t i = 0; i < 129 && Net->Cidrs[i].Count != 0; i++) {
        if (Net->Cidrs[i].Cidr != Mask)
            continue;
        if (Net->Cidrs[i].Count >= 2) {
            Net->Cidrs[i].Count--;
            return;
        }
        // Closes the gap, because a zero Count in the middle would hide the lengths behind it.
        // Removing 24 from 32, 24, 16 moves 16 into slot 1 and clears slot 2, which becomes the
        // new end mark.
        uint32_t j = i;
        for (; j + 1 < 129 && Net->Cidrs[j + 1].Count != 0; j++)
            Net->Cidrs[j] = Net->Cidrs[j + 1];
        Net->Cidrs[j].Count = 0;
        Net->Cidrs[j].Cidr = 0;
        PublishLengths(reinterpret_cast<NetObj *>(Net));
        return;
    }
}

// Makes the object and its bucket table together or not at all. The zeroed memory gives empty
// Cidrs, a zero EntryNum and a null Lengths, which QueryCidrs takes as an empty set. FailText is
// printed through a %s format and is not itself a format.
QN_IPSET_HASH_NET *_QN_IPSetHashNetObjCreate(uint32_t Size, const char *FailText)
{
    auto *obj = static_cast<NetObj *>(QN_VmemZeroAlloc(g_SetModID, sizeof(NetObj)));
    QN_IPSET_HASH_TABLE *table = obj != nullptr ? QN_IPSetHashTableAlloc(QN_IPSetHashCreateBits(Size)) : nullptr;
    if (table == nullptr) {
        QN_IPSET_ERR("%s", FailText);
        if (obj != nullptr)
            QN_VmemFree(g_SetModID, obj);
        return nullptr;
    }
    QN_RwlockInit(&obj->Net.CidrLock);
    QN_RcuAssignPointer(obj->Net.Table, table);
    return &obj->Net;
}

namespace {

// ---- Entries of the two types ----

struct NetExtEntry {
    // The bare hash:net key, kept free of the changing fields so that hashing and comparing work
    // alike for both types.
    QN_IPSET_HASH_NET_ENTRY Key;
    QN_IPSET_ENTRY_EXT_HEAD *Ext; // RCU-published
    // Deadline made by QN_IPSetTimeoutSet, in milliseconds; 0 means that none is running, either
    // because the entry is permanent or because Gc has moved it into the hold state.
    uint64_t TimeOut;
    // A second deadline that does not end the entry: once it has passed, queries still hit but
    // report TtlExpired.
    uint64_t OriginalTtl;
    // Wall-clock seconds, unlike the deadlines, which are compared with QN_GetCurrentTime.
    uint64_t AddTime;
    uint32_t OrchDomainSetId;
    uint32_t OrchIpSetId;
    uint32_t OrchAppId;
    // 1 while the entry is kept after its time-out: normal lookups pass over it, but it still
    // occupies its slot and can be revived by an add.
    uint32_t IsHold;
    // Decides what Gc does at the time-out: 1 puts the entry on hold, other values remove it.
    uint32_t TimeOutAct;
    // End of the hold, with 0 for a hold without limit. It has a meaning only while IsHold is 1.
    uint64_t HoldExpire;
};

// Readers see these words change under them: every access is one whole atomic load or store.
#define LD(x) QN_ONCE_LOAD(x)
#define ST(x, v) QN_ONCE_STORE(x, v)

// The two overloads let the template code below read the key of a slot without knowing which entry
// type it has.
const QN_IPSET_HASH_NET_ENTRY &KeyOf(const QN_IPSET_HASH_NET_ENTRY &E)
{
    return E;
}
const QN_IPSET_HASH_NET_ENTRY &KeyOf(const NetExtEntry &E)
{
    return E.Key;
}

// An expired entry is hidden from the moment its deadline passes, before Gc gets to it. A held
// entry has TimeOut 0, which does not count as expired, so IsHold has to be tested as well.
// IgnoreTimeOut lets both kinds through.
bool Live(const NetExtEntry &E, bool IgnoreTimeOut)
{
    if (IgnoreTimeOut)
        return true;
    return !QN_IPSetTimeoutExpired(LD(E.TimeOut)) && LD(E.IsHold) != 1;
}

// Falls back to 0 when the clock cannot be read, so AddTime may be 0.
uint64_t WallSecs()
{
    struct timeval tv;
    return QN_GetTimeOfDay(&tv) == 0 ? static_cast<uint64_t>(tv.tv_sec) : 0;
}

// Releases the extension records owned by the slots of a block that is going away. They are freed
// at once and not through RCU, so this may run only when no reader can still reach the block.
void ExtBlockFreeCallBack(QN_IPSET_HASH_BUCKET_DATA *Data)
{
    NetExtEntry *slots = QN_IPSetBlockSlots<NetExtEntry>(Data);
    for (uint32_t i = 0; i < Data->Num; i++) {
        QN_IPSetEntryExtFree(slots[i].Ext);
        slots[i].Ext = nullptr;
    }
}

// Holds the operations of both set types, chosen at compile time: X = false stores bare keys, X =
// true stores NetExtEntry. Code that touches extension fields sits under if constexpr, since it
// would not compile for the bare key. Writers change a bucket under its spin lock; queries take no
// lock and rely on RCU.
template <bool X>
struct Prefix {
    typedef typename std::conditional<X, NetExtEntry, QN_IPSET_HASH_NET_ENTRY>::type E;
    static constexpr const char *Name = X ? "HashNetExtSet" : "HashNetSet";
    static constexpr const char *TypeText = X ? "hash:net,extension" : "hash:net";

    static NetObj *Obj(void *P) { return static_cast<NetObj *>(P); }
    // Call it inside an RCU read section and keep that section open as long as the table is used.
    // A null result means that the table has been taken away.
    static QN_IPSET_HASH_TABLE *Table(void *P) { return QN_RcuDereference(Obj(P)->Net.Table); }

    static void *Create(uint32_t Size)
    {
        return _QN_IPSetHashNetObjCreate(Size, X ? "QN_IPSET_HASH_NET_EXT allocate fail."
                                                 : "QN_IPSET_HASH_NET allocate fail.");
    }

    // Frees at once without a grace period, so the caller must make sure that no query, writer or
    // collection is still using the set. Lists replaced earlier are freed by their own callbacks,
    // which leaves the current one to free here.
    static void Destroy(uint32_t, void *P)
    {
        if (P == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s=%p)!", Name, P);
            return;
        }
        NetObj *obj = Obj(P);
        QN_IPSET_HASH_TABLE *table = obj->Net.Table;
        obj->Net.Table = nullptr;
        QN_IPSetHashTableFree(table);
        if (obj->Lengths != nullptr)
            QN_MemFree_NoTrace(g_SetModID, obj->Lengths);
        QN_RwlockDestroy(&obj->Net.CidrLock);
        QN_VmemFree(g_SetModID, obj);
    }

    static bool ArgsBad(void *P, const QN_CONF_IPSET_ENTRY *Entry)
    {
        if (P != nullptr && Entry != nullptr)
            return false;
        QN_IPSET_ERR("Parameter is error(%s=%p, Entry=%p)!", Name, P, static_cast<const void *>(Entry));
        return true;
    }

    static bool IsHost(const QN_CONF_IPSET_ENTRY *Entry, const QN_IPSET_HASH_NET_ENTRY &Key)
    {
        if (Entry->EntryType == QN_CONF_IPSET_ENTRY_TYPE_IP)
            return true;
        return Key.Mask == (Key.IpType == QN_IN_ADDR_TYPE_IPV4 ? 32 : 128);
    }

    // The writers' search, run under the bucket lock. It disregards time-outs on purpose: adding a
    // prefix that is expired or on hold must find the old slot and renew it, not append a second
    // slot with the same key. Returns the slot index or -1.
    static int Find(const QN_IPSET_HASH_BUCKET_DATA *Data, const QN_IPSET_HASH_NET_ENTRY &Key)
    {
        if (Data == nullptr)
            return -1;
        const E *slots = QN_IPSetBlockSlots<E>(Data);
        uint8_t num = QN_IPSetBlockNum(Data);
        for (uint32_t i = 0; i < num; i++) {
            if (QN_IPSetHashKeyNetEqual(&KeyOf(slots[i]), &Key))
                return static_cast<int>(i);
        }
        return -1;
    }

    // ---- Add ----
    static void Update(NetExtEntry &Cur, const NetExtEntry &New, const QN_CONF_IPSET_ENTRY *Entry)
    {
        // An entry coming back from hold counts as newly added; refreshing one that is not held
        // keeps its first AddTime. This has to be read before the code below clears IsHold.
        if (LD(Cur.IsHold) != 0)
            ST(Cur.AddTime, WallSecs());
        uint64_t t = New.TimeOut;
        uint64_t o = New.OriginalTtl;
        // Update type 1 only prolongs. If 100 s remain and the add brings 60 s, the old deadline
        // stays; with 200 s the new one is taken. A zero new time-out does not come here but goes
        // to the overwriting branch, which makes the entry permanent.
        if (Entry->TimeOutUpdateType == 1 && t != 0) {
            // No deadline is running. With TimeOutAct 1, which is how Gc leaves a held entry, the
            // new deadline is taken and the hold ends. Otherwise the entry is permanent, and a
            // finite time-out must not shorten it.
            if (Cur.TimeOut == 0) {
                if (Cur.TimeOutAct == 1) {
                    ST(Cur.TimeOut, t);
                    ST(Cur.OriginalTtl, o);
                    ST(Cur.IsHold, 0U);
                }
            } else {
                // The two deadlines are prolonged independently, so a later time-out does not drag
                // along an earlier OriginalTtl.
                if (QN_TimeAfter(t, Cur.TimeOut)) {
                    ST(Cur.TimeOut, t);
                    ST(Cur.IsHold, 0U);
                }
                if (QN_TimeAfter(o, Cur.OriginalTtl))
                    ST(Cur.OriginalTtl, o);
                // In this mode the action can be switched to hold but not back.
                if (Entry->TimeOutAct == 1)
                    ST(Cur.TimeOutAct, 1U);
            }
        } else {
            ST(Cur.TimeOut, t);
            ST(Cur.OriginalTtl, o);
            ST(Cur.IsHold, 0U);
            ST(Cur.TimeOutAct, static_cast<uint32_t>(Entry->TimeOutAct));
        }
        ST(Cur.HoldExpire, static_cast<uint64_t>(0));
        // The first non-zero id wins: a later add can fill an empty field but does not replace an
        // id already set. The two fields below follow the same rule.
        if (Cur.OrchDomainSetId == 0)
            ST(Cur.OrchDomainSetId, Entry->OrchDomainSetId);
        if (Cur.OrchIpSetId == 0)
            ST(Cur.OrchIpSetId, Entry->OrchIpSetId);
        if (Cur.OrchAppId == 0)
            ST(Cur.OrchAppId, Entry->OrchAppId);
    }

    // Merges the policy-id or domain of the add into the slot's record. Entries without an
    // extension, or with another extension type, change nothing and return 0. Add uses it both on
    // a published slot and on the local one it is about to append.
    static int ExtUpdate(NetExtEntry &Cur, const QN_CONF_IPSET_ENTRY *Entry)
    {
        if (Entry->EntryType != QN_CONF_IPSET_ENTRY_TYPE_NET_EXT)
            return 0;
        const QN_CONF_IPSET_ENTRY_EXT &ext = Entry->NetExtEntry.Ext;
        if (ext.Type == QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID)
            return QN_IPSetEntryExtPolicyIdAdd_RCU(&Cur.Ext, ext.PolicyId);
        if (ext.Type == QN_CONF_IPSET_ENTRY_EXT_TYPE_DOMAIN) {
            char domain[QN_IPSET_DOMAIN_LEN];
            // The copy gets a forced terminator, so a name that fills the whole buffer loses its
            // last byte but cannot be read past the end.
            memcpy(domain, ext.Domain, sizeof(domain));
            domain[sizeof(domain) - 1] = '\0';
            int ret = QN_IPSetEntryExtDomainAdd_RCU(&Cur.Ext, domain);
            if (ret != 0)
                QN_IPSET_WARN("add domain extension data failed, domain=%s.", domain);
            return ret;
        }
        return 0;
    }

    static int Add(uint32_t, void *P, const QN_CONF_IPSET_ENTRY *Entry)
    {
        if (ArgsBad(P, Entry))
            return -EINVAL;
        QN_IPSET_HASH_NET_ENTRY key;
        int ret = _QN_IPSetHashNetBuildKey(Entry, X, &key, TypeText);
        if (ret != 0)
            return ret;
        // Everything that does not depend on the table is prepared before the bucket lock is
        // taken, which keeps the locked part short.
        E fresh{};
        if constexpr (X) {
            fresh.Key = key;
            QN_IPSetTimeoutSet(&fresh.TimeOut, Entry->TimeOut);
            QN_IPSetTimeoutSet(&fresh.OriginalTtl, Entry->OriginalTtl);
            fresh.AddTime = WallSecs();
            fresh.TimeOutAct = Entry->TimeOutAct;
            fresh.OrchDomainSetId = Entry->OrchDomainSetId;
            fresh.OrchIpSetId = Entry->OrchIpSetId;
            fresh.OrchAppId = Entry->OrchAppId;
        } else {
            fresh = key;
        }
        QN_RcuReadGuard rcu;
        QN_IPSET_HASH_TABLE *table = Table(P);
        if (table == nullptr)
            return -ENOENT;
        // The hash runs over the whole key, including Mask, so prefixes of different length on the
        // same address may lie in different buckets. Lookup must hash the same bytes with the same
        // seed.
        QN_IPSET_HASH_BUCKET *b = QN_IPSetBucketOf(table, &key, sizeof(key), 0);
        // Held to the end of the function, so search, append and counting form one step. Two adds
        // of the same prefix cannot both miss and append it twice.
        QN_SpinGuard guard(&b->Lock);
        int pos = Find(b->Data, key);
        if (pos >= 0) {
            if constexpr (X) {
                NetExtEntry &cur = QN_IPSetBlockSlots<NetExtEntry>(b->Data)[pos];
                // The extension goes first because it can fail; the deadlines and ids are then
                // still unchanged. Update cannot fail.
                ret = ExtUpdate(cur, Entry);
                if (ret != 0)
                    return ret;
                Update(cur, fresh, Entry);
                return 0;
            } else {
                // A plain prefix has nothing to refresh, so a repeat is reported and the counts
                // stay as they are.
                return -EEXIST;
            }
        }
        if constexpr (X) {
            // The record is made first: a failed allocation leaves nothing of this add behind.
            if (Entry->EntryType == QN_CONF_IPSET_ENTRY_TYPE_NET_EXT) {
                ret = ExtUpdate(fresh, Entry);
                if (ret != 0)
                    return ret;
            }
            ret = QN_IPSetBlockAppend<E>(b, &fresh, ExtBlockFreeCallBack);
            if (ret != 0) {
                // The slot was not published, so its record can be freed directly, without waiting
                // for readers.
                QN_IPSetEntryExtFree(fresh.Ext);
                return ret;
            }
            // Kept for the extension type, where Gc reads it to skip empty buckets without
            // locking.
            b->EntryCount++;
        } else {
            ret = QN_IPSetBlockAppend<E>(b, &fresh);
            if (ret != 0)
                return ret;
        }
        __atomic_add_fetch(&Obj(P)->Net.EntryNum, 1, __ATOMIC_SEQ_CST);
        // The length is counted after the entry is in place. Until a new length is published, an
        // address query may still miss the entry, while a strict query, which does not use the
        // list, already finds it.
        _QN_IPSetHashNetCidrAdd(&Obj(P)->Net, key.Mask);
        return 0;
    }

    // Removes the flagged slots of a bucket (lock held) and keeps the counts.
    static int RemoveSlots(void *P, QN_IPSET_HASH_BUCKET *B, const bool *Drop)
    {
        // Mask and record pointers are saved before the removal, because slots points into the
        // block as it was before. The arrays are indexed by n, the number of flagged slots met so
        // far.
        const E *slots = QN_IPSetBlockSlots<E>(B->Data);
        uint32_t num = B->Data->Num;
        uint8_t masks[256];
        QN_IPSET_ENTRY_EXT_HEAD *exts[256];
        uint32_t n = 0;
        for (uint32_t i = 0; i < num; i++) {
            if (!Drop[i])
                continue;
            masks[n] = KeyOf(slots[i]).Mask;
            if constexpr (X)
                exts[n] = slots[i].Ext;
            n++;
        }
        // On failure nothing has been counted down or freed yet, so the counts still match the
        // block.
        int ret = QN_IPSetBlockRemove<E>(B, Drop);
        if (ret != 0)
            return ret;
        for (uint32_t i = 0; i < n; i++) {
            if constexpr (X) {
                B->EntryCount--;
                // Readers that found the slot before its removal may still be using the record, so
                // it is released through RCU.
                QN_IPSetEntryExtFree_RCU(exts[i]);
            }
            __atomic_sub_fetch(&Obj(P)->Net.EntryNum, 1, __ATOMIC_SEQ_CST);
            // Runs after the entry has left its bucket: dropping the length earlier would hide an
            // entry that is still present. It is called once per removed entry, mirroring Add.
            _QN_IPSetHashNetCidrDel(&Obj(P)->Net, masks[i]);
        }
        (void)exts;
        return 0;
    }

    // Visits the buckets one after another under their own locks, so the change is not a single
    // step for the whole set. It succeeds if at least one entry carried the id, and returns
    // -ENOENT otherwise.
    static int DelPolicyId(void *P, uint32_t PolicyId)
    {
        QN_IPSET_HASH_TABLE *table = Table(P);
        if (table == nullptr)
            return -ENOENT;
        uint32_t hits = 0;
        QN_IPSetForEachLockedBucket(table, [&](QN_IPSET_HASH_BUCKET *b) {
            if (b->Data == nullptr)
                return;
            bool drop[256] = {};
            NetExtEntry *slots = QN_IPSetBlockSlots<NetExtEntry>(b->Data);
            bool any = false;
            for (uint32_t j = 0; j < b->Data->Num; j++) {
                if (QN_IPSetEntryExtPolicyIdDel_RCU(&slots[j].Ext, PolicyId) == 0)
                    hits++;
                if (slots[j].Ext == nullptr) {
                    drop[j] = true;
                    any = true;
                }
            }
            if (any)
                RemoveSlots(P, b, drop);
        });
        return hits > 0 ? 0 : -ENOENT;
    }

    static int Del(uint32_t, void *P, const QN_CONF_IPSET_ENTRY *Entry)
    {
        if (ArgsBad(P, Entry))
            return -EINVAL;
        // Marks a request to take one policy-id out of an entry rather than to delete the prefix
        // outright.
        bool policyExt = X && Entry->EntryType == QN_CONF_IPSET_ENTRY_TYPE_NET_EXT &&
                         Entry->NetExtEntry.Ext.Type == QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID;
        if constexpr (X) {
            // "0.0.0.0/32 policyid=N" (or /255) takes the id out of the whole set. Only the IPv4
            // form: the IPv6 network ::/32 also starts with 32 zero bits and is an entry of its own.
            const QN_CONF_IPSET_ENTRY_NET_EXT &ne = Entry->NetExtEntry;
            // Must be tested before the key is built, since _QN_IPSetHashNetBuildKey refuses 255
            // as longer than 32.
            if (policyExt && ne.IpType == QN_IN_ADDR_TYPE_IPV4 && ne.Addr.Ip == 0 &&
                (ne.Mask == 32 || ne.Mask == 255)) {
                QN_RcuReadGuard rcu;
                return DelPolicyId(P, ne.Ext.PolicyId);
            }
        }
        QN_IPSET_HASH_NET_ENTRY key;
        int ret = _QN_IPSetHashNetBuildKey(Entry, X, &key, TypeText);
        if (ret != 0)
            return ret;
        QN_RcuReadGuard rcu;
        QN_IPSET_HASH_TABLE *table = Table(P);
        if (table == nullptr)
            return -ENOENT;
        QN_IPSET_HASH_BUCKET *b = QN_IPSetBucketOf(table, &key, sizeof(key), 0);
        QN_SpinGuard guard(&b->Lock);
        int pos = Find(b->Data, key);
        if (pos < 0)
            return -ENOENT;
        if constexpr (X) {
            if (policyExt) {
                NetExtEntry &cur = QN_IPSetBlockSlots<NetExtEntry>(b->Data)[pos];
                ret = QN_IPSetEntryExtPolicyIdDel_RCU(&cur.Ext, Entry->NetExtEntry.Ext.PolicyId);
                // The slot stays while its record still holds something, and an id that could not
                // be removed is reported as it is. Only when the last id has gone does control
                // fall through and remove the prefix itself.
                if (ret != 0 || cur.Ext != nullptr)
                    return ret;
            }
        }
        bool drop[256] = {};
        drop[pos] = true;
        return RemoveSlots(P, b, drop);
    }

    // ---- Query ----
    static void FillResult(const NetExtEntry &Hit, const QN_CONF_IPSET_QUERY_OPTION &Opt, QN_IPSET_QUERY_RESULT *Res)
    {
        // The record pointer is loaded once and used throughout, so type and content come from the
        // same record even if a writer swaps it meanwhile.
        const QN_IPSET_ENTRY_EXT_HEAD *ext = QN_RcuDereference(Hit.Ext);
        if (ext != nullptr && ext->Type == QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID) {
            // Policy-ids are returned without being asked for; domains need IsNeedDomain. A
            // failure to collect domains is logged, and the query still counts as a hit.
            QN_IPSetEntryExtPolicyIdGetAll_RCU(ext, &Res->Policy);
        } else if (ext != nullptr && Opt.IsNeedDomain && ext->Type == QN_CONF_IPSET_ENTRY_EXT_TYPE_DOMAIN) {
            if (QN_IPSetEntryExtDomainGetAll_RCU(ext, &Res->Domain) != 0)
                QN_IPSET_WARN("QN_IPSetEntryExtDomainGetAll_RCU failed.");
        }
        Res->OrchDomainSetId = LD(Hit.OrchDomainSetId);
        Res->OrchIpSetId = LD(Hit.OrchIpSetId);
        Res->OrchAppId = LD(Hit.OrchAppId);
        // The flag is set but not cleared here, so the caller has to pass in a result that starts
        // at zero.
        if (!Opt.IgnoreTimeOut && QN_IPSetTimeoutExpired(LD(Hit.OriginalTtl)))
            Res->TtlExpired = 1;
    }

    // Finds the exact prefix without a lock. The result points into an RCU-protected block, so it
    // is valid only inside the caller's read section. An expired or held match is treated as
    // absent, which lets QueryCidrs go on to a shorter prefix.
    static const E *Lookup(QN_IPSET_HASH_TABLE *Table, const QN_IPSET_HASH_NET_ENTRY &Key, bool IgnoreTimeOut)
    {
        const QN_IPSET_HASH_BUCKET *b = QN_IPSetBucketOf(Table, &Key, sizeof(Key), 0);
        const QN_IPSET_HASH_BUCKET_DATA *data = QN_RcuDereference(b->Data);
        if (data == nullptr)
            return nullptr;
        const E *slots = QN_IPSetBlockSlots<E>(data);
        uint8_t num = QN_IPSetBlockNum(data);
        for (uint32_t i = 0; i < num; i++) {
            if (!QN_IPSetHashKeyNetEqual(&KeyOf(slots[i]), &Key))
                continue;
            if constexpr (X) {
                if (!Live(slots[i], IgnoreTimeOut))
                    continue;
            }
            (void)IgnoreTimeOut;
            return &slots[i];
        }
        return nullptr;
    }

    static int QueryCidrs(void *P, QN_IPSET_HASH_NET_ENTRY Key, const QN_CONF_IPSET_QUERY_OPTION &Opt,
                          QN_IPSET_QUERY_RESULT *Res)
    {
        QN_IPSET_HASH_TABLE *table = Table(P);
        if (table == nullptr)
            return -ENOENT;
        const CidrList *lengths = QN_RcuDereference(Obj(P)->Lengths);
        if (lengths == nullptr)
            return -ENOENT;
        uint8_t full = Key.IpType == QN_IN_ADDR_TYPE_IPV4 ? 32 : 128;
        for (uint32_t i = 0; i < lengths->Num; i++) {
            uint8_t len = lengths->Len[i];
            // Both families share one length list. An IPv4 query passes over a 64 that came from
            // an IPv6 entry, while a 24 from IPv6 costs it one fruitless lookup.
            if (len > full)
                continue;
            QN_IPSetHashKeyNetmask(&Key, len);
            const E *hit = Lookup(table, Key, Opt.IgnoreTimeOut);
            if (hit == nullptr)
                continue;
            if constexpr (X) {
                if (Res != nullptr)
                    FillResult(*hit, Opt, Res);
            }
            (void)Res;
            return 0;
        }
        return -ENOENT;
    }

    static int QueryStrict(void *P, const QN_IPSET_HASH_NET_ENTRY &Key, const QN_CONF_IPSET_ENTRY *Entry,
                           const QN_CONF_IPSET_QUERY_OPTION &Opt, QN_IPSET_QUERY_RESULT *Res)
    {
        QN_IPSET_HASH_TABLE *table = Table(P);
        if (table == nullptr)
            return -ENOENT;
        const E *hit = Lookup(table, Key, Opt.IgnoreTimeOut);
        if (hit == nullptr)
            return -ENOENT;
        if constexpr (X) {
            if (Entry != nullptr && Entry->EntryType == QN_CONF_IPSET_ENTRY_TYPE_NET_EXT) {
                const QN_CONF_IPSET_ENTRY_EXT &ext = Entry->NetExtEntry.Ext;
                const QN_IPSET_ENTRY_EXT_HEAD *rec = QN_RcuDereference(hit->Ext);
                if (ext.Type == QN_CONF_IPSET_ENTRY_EXT_TYPE_POLICYID) {
                    if (!QN_IPSetEntryExtPolicyIdTest_RCU(rec, ext.PolicyId))
                        return -ENOENT;
                } else if (ext.Type == QN_CONF_IPSET_ENTRY_EXT_TYPE_DOMAIN) {
                    char domain[QN_IPSET_DOMAIN_LEN];
                    memcpy(domain, ext.Domain, sizeof(domain));
                    domain[sizeof(domain) - 1] = '\0';
                    if (!QN_IPSetEntryExtDomainTest_RCU(rec, domain))
                        return -ENOENT;
                } else {
                    // An extension of another type cannot be matched, so the query misses instead
                    // of ignoring the condition.
                    return -ENOENT;
                }
            }
            if (Res != nullptr && !Opt.IgnoreTimeOut && QN_IPSetTimeoutExpired(LD(hit->OriginalTtl)))
                Res->TtlExpired = 1;
        }
        (void)Entry;
        (void)Res;
        return 0;
    }

    static int Query(uint32_t, void *P, const QN_CONF_IPSET_ENTRY *Entry, const QN_CONF_IPSET_QUERY_OPTION *Option,
                     QN_IPSET_QUERY_RESULT *Result)
    {
        if (ArgsBad(P, Entry))
            return -EINVAL;
        QN_IPSET_HASH_NET_ENTRY key;
        int ret = _QN_IPSetHashNetBuildKey(Entry, X, &key, TypeText);
        if (ret != 0)
            return ret;
        QN_CONF_IPSET_QUERY_OPTION opt{};
        if (Option != nullptr)
            opt = *Option;
        // Bare entries have no deadlines or domains, so these options are neutralised for
        // hash:net.
        if (!X) {
            opt.IgnoreTimeOut = FALSE;
            opt.IsNeedDomain = FALSE;
        }
        QN_RcuReadGuard rcu;
        // A single address asks which prefix covers it. A real network, or a query with IsStrict,
        // asks whether that very prefix is stored.
        if (IsHost(Entry, key) && !opt.IsStrict)
            return QueryCidrs(P, key, opt, Result);
        return QueryStrict(P, key, Entry, opt, Result);
    }

    // ---- Collection ----
    static void Gc(uint32_t, void *P)
    {
        if (P == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s=%p)!", Name, P);
            return;
        }
        if constexpr (X) {
            QN_RcuReadGuard rcu;
            QN_IPSET_HASH_TABLE *table = Table(P);
            if (table == nullptr)
                return;
            for (size_t i = 0; i < (static_cast<size_t>(1) << table->Bits); i++) {
                QN_IPSET_HASH_BUCKET *b = &table->Buckets[i];
                // Read without the lock to pass empty buckets cheaply. An entry added at this very
                // moment is dealt with by the next run.
                if (LD(b->EntryCount) == 0)
                    continue;
                QN_SpinGuard guard(&b->Lock);
                if (b->Data == nullptr)
                    continue;
                bool drop[256] = {};
                bool any = false;
                NetExtEntry *slots = QN_IPSetBlockSlots<NetExtEntry>(b->Data);
                for (uint32_t j = 0; j < b->Data->Num; j++) {
                    NetExtEntry &e = slots[j];
                    // Leaves entries whose deadline is still ahead. Past this line a non-zero
                    // TimeOut means that it has expired.
                    if (e.TimeOut != 0 && !QN_IPSetTimeoutExpired(e.TimeOut))
                        continue;
                    if (e.TimeOut != 0 && e.TimeOutAct == 1) {
                        // A hard limit of 0 leaves HoldExpire at 0, which does not count as
                        // expired, so such an entry stays on hold until an add revives it or it is
                        // deleted or flushed.
                        uint32_t hard = QN_GetIPSetHoldHardTimeout();
                        uint64_t expire = 0;
                        if (hard != 0)
                            QN_IPSetTimeoutSet(&expire, hard);
                        ST(e.HoldExpire, expire);
                        ST(e.TimeOut, static_cast<uint64_t>(0));
                        ST(e.IsHold, 1U);
                        continue;
                    }
                    // The first half catches expired entries without a hold action, the second one
                    // those whose hold has run out. A permanent entry has TimeOut 0 and IsHold 0
                    // and meets neither.
                    if (e.TimeOut != 0 ||
                        (e.TimeOutAct == 1 && e.IsHold == 1 && QN_IPSetTimeoutExpired(e.HoldExpire))) {
                        drop[j] = true;
                        any = true;
                    }
                }
                if (any)
                    RemoveSlots(P, b, drop);
            }
        }
    }

    static void Flush(uint32_t, void *P)
    {
        if (P == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s=%p)!", Name, P);
            return;
        }
        QN_RcuReadGuard rcu;
        QN_IPSET_HASH_TABLE *table = Table(P);
        if (table == nullptr)
            return;
        uint32_t removed = 0;
        NetObj *obj = Obj(P);
        // Empties one bucket at a time, so an add running alongside may leave its entry in a
        // bucket already passed.
        QN_IPSetForEachLockedBucket(table, [&](QN_IPSET_HASH_BUCKET *b) {
            QN_IPSET_HASH_BUCKET_DATA *old = b->Data;
            if (old == nullptr)
                return;
            const E *slots = QN_IPSetBlockSlots<E>(old);
            // Lengths are counted per entry, so three /24 entries in the block need three calls to
            // bring their count back down.
            for (uint32_t j = 0; j < old->Num; j++)
                _QN_IPSetHashNetCidrDel(&obj->Net, KeyOf(slots[j]).Mask);
            removed += old->Num;
            b->EntryCount = 0;
            // The block is unlinked first and released through RCU, because lookups may still be
            // scanning it.
            QN_RcuAssignPointer(b->Data, static_cast<QN_IPSET_HASH_BUCKET_DATA *>(nullptr));
            QN_IPSetHashBucketDataFree_RCU(old);
        });
        // Subtracts what was really removed instead of storing 0, which keeps the count right for
        // entries added to other buckets meanwhile.
        __atomic_sub_fetch(&obj->Net.EntryNum, removed, __ATOMIC_SEQ_CST);
    }

    // Adds up the object, the bucket table, the blocks and, for the extension type, the records
    // hanging from the slots.
    static size_t MemUsage(uint32_t, void *P)
    {
        if (P == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s=%p)!", Name, P);
            return 0;
        }
        size_t total = sizeof(NetObj);
        QN_RcuReadGuard rcu;
        QN_IPSET_HASH_TABLE *table = Table(P);
        if (table == nullptr)
            return total;
        total += QN_IPSetHashTableSize(table->Bits);
        QN_IPSetForEachBlock(table, [&total](const QN_IPSET_HASH_BUCKET_DATA *Data) {
            total += QN_IPSetBlockBytes<E>(Data);
            if constexpr (X) {
                const NetExtEntry *slots = QN_IPSetBlockSlots<NetExtEntry>(Data);
                uint8_t num = QN_IPSetBlockNum(Data);
                for (uint32_t j = 0; j < num; j++) {
                    const QN_IPSET_ENTRY_EXT_HEAD *ext = QN_RcuDereference(slots[j].Ext);
                    if (ext != nullptr)
                        total += ext->Size;
                }
            }
            return 0;
        });
        return total;
    }

    // ---- Dumps and diff ----
    static int DumpExt(const NetExtEntry &e, QN_LIST_HEAD *L)
    {
        uint64_t timeOut = LD(e.TimeOut);
        uint32_t isHold = LD(e.IsHold);
        uint32_t act = LD(e.TimeOutAct);
        uint64_t ttl = LD(e.OriginalTtl);
        // State 1 means timed out or on hold, 2 that only the original TTL has passed, and 0
        // neither. An entry that fits both 1 and 2 is reported as 1.
        uint32_t state = (QN_IPSetTimeoutExpired(timeOut) || isHold == 1) ? 1 : QN_IPSetTimeoutExpired(ttl) ? 2 : 0;
        const QN_IPSET_ENTRY_EXT_HEAD *ext = QN_RcuDereference(e.Ext);
        return QN_DumpSubnetExtension2List(
            e.Key.IpType, e.Key.Addr, e.Key.Mask, state == 1 ? 0 : QN_IPSetTimeoutGet(timeOut),
            state == 2 ? 0 : QN_IPSetTimeoutGet(ttl), LD(e.AddTime), LD(e.OrchDomainSetId), LD(e.OrchIpSetId),
            LD(e.OrchAppId), act, state, (state == 1 && act == 1) ? QN_IPSetTimeoutGet(LD(e.HoldExpire)) : 0,
            ext != nullptr ? ext->Size : 0, ext, L);
    }

    // Common core of Dump and Diff: passes the keys through Keep and builds one record per kept
    // entry. Ext selects the full record and has an effect only for the extension type.
    template <typename F>
    static int Walk(void *P, QN_LIST_HEAD *List, bool Ext, F Keep)
    {
        // Collecting each family apart and joining at the end puts the IPv4 records before the
        // IPv6 ones, whatever the hash order.
        QN_LIST_HEAD v4, v6;
        QN_InitListHead(&v4);
        QN_InitListHead(&v6);
        int ret = 0;
        {
            QN_RcuReadGuard rcu;
            ret = QN_IPSetForEachEntry<E>(Table(P), [&](const E &Slot) {
                const QN_IPSET_HASH_NET_ENTRY &k = KeyOf(Slot);
                if (k.IpType > QN_IN_ADDR_TYPE_IPV6) {
                    QN_IPSET_ERR("The ip address type %u is invalid.", k.IpType);
                    return 0;
                }
                if (!Keep(k))
                    return 0;
                QN_LIST_HEAD *dst = k.IpType == QN_IN_ADDR_TYPE_IPV4 ? &v4 : &v6;
                int dumped;
                if constexpr (X)
                    dumped = Ext ? DumpExt(Slot, dst) : QN_DumpSubnet2List(k.IpType, k.Addr, k.Mask, dst);
                else
                    dumped = QN_DumpSubnet2List(k.IpType, k.Addr, k.Mask, dst);
                if (dumped < 0)
                    QN_IPSET_WARN("Error happened in dump subnet to list: ret=%d", dumped);
                return dumped;
            });
        }
        (void)Ext;
        // Done on failure as well: records made before the error reach List, and the caller has to
        // release them.
        QN_ListSpliceTail(&v4, List);
        QN_ListSpliceTail(&v6, List);
        return ret;
    }

    static int Dump(uint32_t, void *P, QN_LIST_HEAD *List)
    {
        if (P == nullptr || List == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s=%p, ListHead=%p)!", Name, P, static_cast<void *>(List));
            return -EINVAL;
        }
        return Walk(P, List, true, [](const QN_IPSET_HASH_NET_ENTRY &) { return true; });
    }

    // Lists the prefixes of P that Other lacks. The zeroed option leaves time-outs in force, so a
    // prefix that is expired or on hold in Other counts as lacking. P == Other is refused as an
    // error.
    static int Diff(uint32_t, uint32_t, void *P, void *Other, QN_LIST_HEAD *List)
    {
        if (P == nullptr || Other == nullptr || P == Other || List == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s1=%p, %s2=%p, ListHead=%p)!", Name, P, Name, Other,
                         static_cast<void *>(List));
            return -EINVAL;
        }
        return Walk(P, List, false, [Other](const QN_IPSET_HASH_NET_ENTRY &K) {
            QN_CONF_IPSET_QUERY_OPTION opt{};
            return QueryStrict(Other, K, nullptr, opt, nullptr) != 0;
        });
    }

    static int Dump2FlexMsg(uint32_t, void *P, QN_FLEXIBLE_MSG *Msg, QN_IPSET_DATA_HEAD *Head)
    {
        QN_RcuReadGuard rcu;
        QN_IPSET_HASH_TABLE *table = Table(P);
        // Head lies inside Msg's buffer: it is addressed by offset in case the buffer moves.
        size_t headOff = reinterpret_cast<char *>(Head) - Msg->FlexBuf;
        return QN_IPSetForEachEntry<E>(table, [&](const E &Slot) {
            const QN_IPSET_HASH_NET_ENTRY &k = KeyOf(Slot);
            // Space is tested before the record is written, because QN_FlexMsgUnsafeSetData is
            // used for the write. When space runs out, the records and counts already in the
            // message remain.
            if (!QN_FlexMsgDataEnoughSpace(Msg, sizeof(QN_CONF_IP_MASK))) {
                QN_IPSET_ERR("The number of ip addresses exceeds the limit. Procedure ret=%d", -ENOMEM);
                return -ENOMEM;
            }
            if (k.IpType > QN_IN_ADDR_TYPE_IPV6) {
                QN_IPSET_ERR("Failed to match the IP type;");
                return 0;
            }
            QN_CONF_IP_MASK rec{};
            if (k.IpType == QN_IN_ADDR_TYPE_IPV4) {
                uint32_t be;
                memcpy(&be, k.Addr, 4);
                // Undoes the htonl of _QN_IPSetHashNetBuildKey, so the message carries IPv4
                // addresses in host order again.
                rec.Addr.Ip = ntohl(be);
            } else {
                memcpy(&rec.Addr.Ip6, k.Addr, 16);
            }
            rec.IpType = k.IpType;
            rec.Mask = k.Mask;
            QN_FlexMsgUnsafeSetData(Msg, &rec, sizeof(rec));
            // Recomputed from the offset after the write. The counters move together with the
            // records: two IPv4 and one IPv6 prefix give 3, 2 and 1.
            auto *head = reinterpret_cast<QN_IPSET_DATA_HEAD *>(Msg->FlexBuf + headOff);
            head->EntryNum++;
            if (k.IpType == QN_IN_ADDR_TYPE_IPV4)
                head->Ipv4EntryNum++;
            else
                head->Ipv6EntryNum++;
            return 0;
        });
    }

    // Reads the count without a lock; entries that have expired but are not yet collected are
    // included.
    static int GetEntryNum(void *P, uint32_t *Num)
    {
        if (P == nullptr || Table(P) == nullptr)
            return -EINVAL;
        *Num = __atomic_load_n(&Obj(P)->Net.EntryNum, __ATOMIC_SEQ_CST);
        return 0;
    }

    // Must stay the size of the record written by Dump2FlexMsg.
    static uint32_t GetEntrySize(void) { return sizeof(QN_CONF_IP_MASK); }

    static QN_SET_OPS MakeOps()
    {
        QN_SET_OPS ops{};
        ops.Create = Create;
        ops.Destroy = Destroy;
        ops.Add = Add;
        ops.Del = Del;
        ops.Query = Query;
        ops.Diff = Diff;
        ops.Flush = Flush;
        // A plain if, not if constexpr, so Gc is compiled for the bare type too; that is why its
        // body is guarded by if constexpr. The bare type has no deadlines and gets no Gc, and the
        // flat message dump is offered by the bare type alone.
        if (X)
            ops.Gc = Gc;
        ops.MemUsage = MemUsage;
        ops.Dump = Dump;
        if (!X) {
            ops.Dump2FlexMsg = Dump2FlexMsg;
            ops.GetEntrySize = GetEntrySize;
        }
        ops.GetEntryNum = GetEntryNum;
        return ops;
    }
};

QN_SET_OPS s_IpSetHashNetOps = Prefix<false>::MakeOps();
QN_SET_OPS s_IpSetHashNetExtOps = Prefix<true>::MakeOps();

} // namespace

// Stores a deadline in the milliseconds of QN_GetCurrentTime, where 0 is reserved for no time-out.
// Should the sum itself come out as 0, it is replaced by the largest value, one tick earlier, so
// that a finite time-out is not taken for a permanent one.
void QN_IPSetTimeoutSet(uint64_t *Deadline, uint32_t Secs)
{
    if (Secs == 0) {
        *Deadline = 0;
        return;
    }
    // Formed in 64 bits: a long time-out never wraps into a short one.
    uint64_t d = QN_GetCurrentTime() + static_cast<uint64_t>(Secs) * 1000U;
    *Deadline = d == 0 ? ~static_cast<uint64_t>(0) : d;
}

BOOL QN_IPSetTimeoutExpired(uint64_t Deadline)
{
    // The signed difference keeps the order right even when the clock value wraps. With now at
    // 5000, a deadline of 5000 gives 0 and has expired, while 5001 gives -1 and has not.
    return Deadline != 0 && static_cast<int64_t>(QN_GetCurrentTime() - Deadline) >= 0;
}

// Gives the distance between now and the deadline in whole seconds, on whichever side of now it
// lies; a caller that needs to know the side has to ask QN_IPSetTimeoutExpired. Fractions are cut
// off, so 1999 ms give 1, and values beyond 32 bits are capped. No deadline gives 0.
uint32_t QN_IPSetTimeoutGet(uint64_t Deadline)
{
    if (Deadline == 0)
        return 0;
    uint64_t now = QN_GetCurrentTime();
    uint64_t diff = now > Deadline ? now - Deadline : Deadline - now;
    uint64_t secs = diff / 1000U;
    return secs > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(secs);
}

// Passes on the result of QN_SetOpsRegister. The operation table has static storage, so its
// address stays valid until the type is unregistered.
int QN_IPSetHashNetRegister(void)
{
    return QN_SetOpsRegister(QN_IPSET_TYPE_HASH_NET, &s_IpSetHashNetOps);
}
void QN_IPSetHashNetUnregister(void)
{
    QN_SetOpsUnregister(QN_IPSET_TYPE_HASH_NET);
}
int QN_IPSetHashNetExtRegister(void)
{
    return QN_SetOpsRegister(QN_IPSET_TYPE_HASH_NET_EXT, &s_IpSetHashNetExtOps);
}
void QN_IPSetHashNetExtUnregister(void)
{
    QN_SetOpsUnregister(QN_IPSET_TYPE_HASH_NET_EXT);
}
