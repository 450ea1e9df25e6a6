// The bucket tables shared by the hash set types, and the three exact-match types on them:
// hash:ip (entries counted by reference), hash:mac and hash:ip,port.
#include <arpa/inet.h>
#include <string.h>

#include "ipset/src/qn_ipset_hash_block.h"
#include "tessel/common/qn_mem.h"
#include "tessel/include/qn_hash.h"
#include "tessel/linux-uspace/qn_bitset.h"

// ---- Table layer ----

uint8_t QN_IPSetHashTableBits(uint32_t Size)
{
    // For Size 0 the subtraction wraps to 0xFFFFFFFF, so the result of this first search is thrown
    // away by the next test.
    uint32_t b = QN_FindLastBitSet32(Size - 1);
    if (Size == 0)
        b = 0;
    // A power of two keeps its exact exponent: 1024 gives 10. Other sizes are searched again by
    // their own top bit. The 64-bit shift is defined for every b the first test lets through.
    if (b < 32 && (1ULL << b) != Size)
        b = QN_FindLastBitSet32(Size);
    // No 32-bit value holds 2^32, so sizes above 2^31 get 32 by hand; 2^31 itself stays at 31.
    if (Size > (1U << 31))
        b = 32;
    return static_cast<uint8_t>(b);
}

// Turns the size asked for at create into the table's bit count. The result is 10 for Size 0 (1024
// buckets) and otherwise lies between 6 and QN_IPSET_HASH_CREATE_BITS_MAX.
uint8_t QN_IPSetHashCreateBits(uint32_t Size)
{
    if (Size == 0)
        return 10;
    uint8_t bits = QN_IPSetHashTableBits(Size);
    // Small requests still get 64 buckets: Size 16 needs 4 bits and is raised to 6.
    if (bits < 6)
        bits = 6;
    // The table is never resized and every bucket is touched at create, so the requested
    // size cannot be trusted with the whole of memory: one create of size 2^31 would take
    // 32 GiB. Past 2^20 buckets (16 MiB) a bucket's block simply holds more entries.
    if (bits > QN_IPSET_HASH_CREATE_BITS_MAX)
        bits = QN_IPSET_HASH_CREATE_BITS_MAX;
    return bits;
}

// Bytes of one allocation that holds the table header and its 2^Bits buckets. Bits of 32 or more
// yields 0, which is no usable size, so QN_IPSetHashTableAlloc tests Bits itself before calling.
size_t QN_IPSetHashTableSize(uint8_t Bits)
{
    if (Bits >= 32)
        return 0;
    return sizeof(QN_IPSET_HASH_TABLE) + (static_cast<size_t>(1) << Bits) * sizeof(QN_IPSET_HASH_BUCKET);
}

QN_IPSET_HASH_TABLE *QN_IPSetHashTableAlloc(uint8_t Bits)
{
    if (Bits >= 32)
        return nullptr;
    // The memory comes back zeroed, so every bucket starts with a null Data, which the other code
    // reads as an empty bucket. Just the locks need setting up by hand.
    auto *table = static_cast<QN_IPSET_HASH_TABLE *>(QN_VmemZeroAlloc(g_SetModID, QN_IPSetHashTableSize(Bits)));
    if (table == nullptr) {
        QN_IPSET_ERR("QN_IPSetHashTableAlloc fails.");
        return nullptr;
    }
    // Bits is the sole record of the bucket count. Freeing, walking and choosing a bucket all
    // derive their bounds from it, so it must not change while the table lives.
    table->Bits = Bits;
    for (size_t i = 0; i < (static_cast<size_t>(1) << Bits); i++)
        QN_SpinlockInit(&table->Buckets[i].Lock);
    return table;
}

// Frees at once, with the blocks still attached, and takes no lock. The caller must make sure that
// no reader or writer can still reach the table, or go through QN_IPSetHashTableFree_RCU.
void QN_IPSetHashTableFree(QN_IPSET_HASH_TABLE *Table)
{
    if (Table == nullptr)
        return;
    for (size_t i = 0; i < (static_cast<size_t>(1) << Table->Bits); i++) {
        QN_IPSET_HASH_BUCKET *b = &Table->Buckets[i];
        if (b->Data != nullptr) {
            QN_IPSET_HASH_BUCKET_DATA *data = b->Data;
            b->Data = nullptr;
            QN_IPSetHashBucketDataFree(data);
        }
        QN_SpinlockDestroy(&b->Lock);
    }
    QN_VmemFree(g_SetModID, Table);
}

static void _QN_IPSetHashTableFreeCallback(QN_RCU_HEAD *Head)
{
    QN_IPSetHashTableFree(QN_CONTAINER_OF(Head, QN_IPSET_HASH_TABLE, RcuHead));
}

// Returns before the memory is gone: the callback frees the table and its blocks after the grace
// period. The table must already be out of readers' reach when this is called. Null is ignored.
void QN_IPSetHashTableFree_RCU(QN_IPSET_HASH_TABLE *Table)
{
    if (Table != nullptr)
        QN_CallRcu(&Table->RcuHead, _QN_IPSetHashTableFreeCallback);
}

QN_IPSET_HASH_BUCKET_DATA *QN_IPSetHashBucketDataAlloc(size_t Bytes)
{
    // At least 32 bytes are required. Zeroed memory matters to the callers: a new block starts
    // with Num 0 and no FreeCallBack, and QN_IPSetBlockAppend uses that Num as the first free
    // slot.
    if (Bytes <= 31) {
        QN_IPSET_ERR("QN_IPSetHashBucketDataAlloc size is too small: size=%zu.", Bytes);
        return nullptr;
    }
    void *p = QN_MemZeroAlloc_NoTrace(g_SetModID, Bytes, 0);
    if (p == nullptr)
        QN_IPSET_ERR("QN_IPSetHashBucketDataAlloc fails.");
    return static_cast<QN_IPSET_HASH_BUCKET_DATA *>(p);
}

void QN_IPSetHashBucketDataFree(QN_IPSET_HASH_BUCKET_DATA *Data)
{
    if (Data == nullptr)
        return;
    // The callback runs while the entries are still readable, so it can release what they own. The
    // block helpers clear it on an old block whose entries moved to a new one; otherwise the same
    // things would be released twice.
    if (Data->FreeCallBack != nullptr)
        Data->FreeCallBack(Data);
    QN_MemFree_NoTrace(g_SetModID, Data);
}

static void _QN_IPSetHashBucketDataFreeCallback(QN_RCU_HEAD *Head)
{
    QN_IPSetHashBucketDataFree(QN_CONTAINER_OF(Head, QN_IPSET_HASH_BUCKET_DATA, RcuHead));
}

// For a block that readers may still be walking. Replace or clear the bucket's pointer first, then
// call this, so that no new reader picks the block up during the grace period.
void QN_IPSetHashBucketDataFree_RCU(QN_IPSET_HASH_BUCKET_DATA *Data)
{
    if (Data != nullptr)
        QN_CallRcu(&Data->RcuHead, _QN_IPSetHashBucketDataFreeCallback);
}

// Maps a key to a bucket index below 2^Bits. The same bytes, length and InitVal must be used to
// store an entry and to find it, because a lookup searches a single bucket.
uint32_t QN_IPSetHashKey(const void *Key, uint32_t Len, uint32_t InitVal, uint8_t Bits)
{
    uint32_t h;
    if (Len % 4 == 0) {
        // Copying into words frees the caller from aligning Key. A 24-byte key fills 6 words; for
        // a longer multiple of four, just the first 64 bytes enter the hash.
        uint32_t words[16];
        uint32_t n = Len / 4 < 16 ? Len / 4 : 16;
        memcpy(words, Key, n * 4);
        h = QN_Jhash2(words, n, InitVal);
    } else {
        h = QN_Jhash(Key, Len, InitVal);
    }
    // With Bits 10 the mask is 1023. Shifting a 32-bit one by 32 is undefined, so such a Bits
    // value returns the full hash instead.
    return Bits >= 32 ? h : h & ((1U << Bits) - 1U);
}

// IPv4 compares 4 bytes and IPv6 16. Addresses of different families differ even when their bytes
// agree, and an entry of an unknown type equals nothing, not even itself.
BOOL QN_IPSetHashKeyIpEqual(const QN_IPSET_HASH_IP_ENTRY *Entry, const QN_IPSET_HASH_IP_ENTRY *Key)
{
    if (Entry->IpType != Key->IpType)
        return FALSE;
    if (Entry->IpType == QN_IN_ADDR_TYPE_IPV4)
        return memcmp(Entry->Addr, Key->Addr, 4) == 0;
    if (Entry->IpType == QN_IN_ADDR_TYPE_IPV6)
        return memcmp(Entry->Addr, Key->Addr, 16) == 0;
    return FALSE;
}

// ---- The exact-match types ----

BOOL QN_IPSetHashKeyMacEqual(const QN_IPSET_HASH_MAC_ENTRY *Entry, const QN_IPSET_HASH_MAC_ENTRY *Key)
{
    return memcmp(Entry->Mac, Key->Mac, 6) == 0;
}

BOOL QN_IPSetHashKeyIpPortEqual(const QN_IPSET_HASH_IP_PORT_ENTRY *Entry, const QN_IPSET_HASH_IP_PORT_ENTRY *Key)
{
    // Both sides are copied into plain address entries so that the family rules of
    // QN_IPSetHashKeyIpEqual apply here too. The port must match as well, so one address with two
    // ports makes two entries.
    QN_IPSET_HASH_IP_ENTRY a = {}, b = {};
    memcpy(a.Addr, Entry->Addr, 16);
    a.IpType = Entry->IpType;
    memcpy(b.Addr, Key->Addr, 16);
    b.IpType = Key->IpType;
    return QN_IPSetHashKeyIpEqual(&a, &b) && Entry->Port == Key->Port;
}

namespace {

// Fills an address key from an entry's address union (IPv4 host order -> network order).
int AddrKey(const char *Set, uint8_t IpType, const QN_CONF_IPSET_ADDR &Addr, uint8_t *Out)
{
    // Writes 4 of the 16 bytes: 0x01020304 is stored as 01 02 03 04. The rest must already be
    // zero, as the Build functions arrange. Comparison ignores those bytes but the hash can read
    // them, and leftovers could send equal addresses to different buckets.
    if (IpType == QN_IN_ADDR_TYPE_IPV4) {
        uint32_t be = htonl(Addr.Ip);
        memcpy(Out, &be, 4);
        return 0;
    }
    if (IpType == QN_IN_ADDR_TYPE_IPV6) {
        memcpy(Out, &Addr.Ip6, 16);
        return 0;
    }
    (void)Set;
    QN_IPSET_ERR("The ip address type %u is invalid.", IpType);
    return -EINVAL;
}

// Reverses AddrKey. Every type but IPv4 is copied as 16 bytes, so it relies on Build having
// refused other types before the entry was stored.
void AddrBack(uint8_t IpType, const uint8_t *Key, QN_CONF_IPSET_ADDR *Addr)
{
    if (IpType == QN_IN_ADDR_TYPE_IPV4) {
        uint32_t be;
        memcpy(&be, Key, 4);
        Addr->Ip = ntohl(be);
    } else {
        memcpy(&Addr->Ip6, Key, 16);
    }
}

// The Traits structs supply what HashSet needs to know about an entry type. Counted makes a
// repeated add raise RefCnt; SplitFamilies makes a dump list IPv4 before IPv6; KeyLen is how many
// leading bytes of the entry are hashed.
struct HashIpTraits {
    typedef QN_IPSET_HASH_IP_ENTRY Entry;
    static constexpr uint32_t KeyLen = 24;
    static constexpr bool Counted = true;
    static constexpr bool SplitFamilies = true;
    static constexpr const char *Name = "HashIpSet";
    static int Build(const QN_CONF_IPSET_ENTRY *E, Entry *K)
    {
        // The type is tested before any address field is read, as those fields mean something just
        // for an entry of this type.
        if (E->EntryType != QN_CONF_IPSET_ENTRY_TYPE_IP) {
            QN_IPSET_ERR("The entry type %u is not supported for the hash:ip ipset.", E->EntryType);
            return -EINVAL;
        }
        *K = Entry{};
        K->IpType = E->IpEntry.IpType;
        // The first add counts as one reference. A second add of the same address makes it 2, and
        // then two deletes are needed to remove the entry.
        K->RefCnt = 1;
        return AddrKey("hash:ip", E->IpEntry.IpType, E->IpEntry.Addr, K->Addr);
    }
    static bool Equal(const Entry *A, const Entry *B) { return QN_IPSetHashKeyIpEqual(A, B); }
    static uint8_t Family(const Entry *A) { return A->IpType; }
    static int Dump(const Entry *A, QN_LIST_HEAD *L)
    {
        // Add and Del change RefCnt in place under the bucket lock, while a dump reads without
        // that lock, hence the single atomic-style load.
        return QN_DumpIp2List(A->IpType, A->Addr, QN_ONCE_LOAD(A->RefCnt), L);
    }
    static void Back(const Entry *A, QN_CONF_IPSET_ENTRY *E)
    {
        E->EntryType = QN_CONF_IPSET_ENTRY_TYPE_IP;
        E->IpEntry.IpType = A->IpType;
        AddrBack(A->IpType, A->Addr, &E->IpEntry.Addr);
    }
};

// Not counted: a second add of the same address changes nothing, and one delete removes it however
// often it was added.
struct HashMacTraits {
    typedef QN_IPSET_HASH_MAC_ENTRY Entry;
    static constexpr uint32_t KeyLen = 8;
    static constexpr bool Counted = false;
    static constexpr bool SplitFamilies = false;
    static constexpr const char *Name = "HashMacSet";
    static int Build(const QN_CONF_IPSET_ENTRY *E, Entry *K)
    {
        if (E->EntryType != QN_CONF_IPSET_ENTRY_TYPE_MAC) {
            QN_IPSET_ERR("The entry type %u is not supported for the hash:mac ipset.", E->EntryType);
            return -EINVAL;
        }
        *K = Entry{};
        // The hash covers 8 bytes but the address has 6, so the entry is zeroed before this copy
        // to keep equal addresses in the same bucket.
        memcpy(K->Mac, E->MacEntry.Mac, 6);
        return 0;
    }
    static bool Equal(const Entry *A, const Entry *B) { return QN_IPSetHashKeyMacEqual(A, B); }
    // Walk tests SplitFamilies with a plain if, so this must exist for the template to compile,
    // although it is not called for this type.
    static uint8_t Family(const Entry *) { return 0; }
    static int Dump(const Entry *A, QN_LIST_HEAD *L) { return QN_DumpMac2List(A->Mac, L); }
    static void Back(const Entry *A, QN_CONF_IPSET_ENTRY *E)
    {
        E->EntryType = QN_CONF_IPSET_ENTRY_TYPE_MAC;
        memcpy(E->MacEntry.Mac, A->Mac, 6);
    }
};

struct HashIpPortTraits {
    typedef QN_IPSET_HASH_IP_PORT_ENTRY Entry;
    static constexpr uint32_t KeyLen = 24;
    static constexpr bool Counted = false;
    static constexpr bool SplitFamilies = true;
    static constexpr const char *Name = "HashIpPortSet";
    static int Build(const QN_CONF_IPSET_ENTRY *E, Entry *K)
    {
        if (E->EntryType != QN_CONF_IPSET_ENTRY_TYPE_IP_PORT) {
            QN_IPSET_ERR("The entry type %u is not supported for the hash:ip,port ipset.", E->EntryType);
            return -EINVAL;
        }
        *K = Entry{};
        K->IpType = E->IpPortEntry.IpType;
        // The port is taken over as it comes, without the byte order change that IPv4 addresses
        // get; AddrBack's caller below returns it the same way.
        K->Port = E->IpPortEntry.Port;
        return AddrKey("hash:ip,port", E->IpPortEntry.IpType, E->IpPortEntry.Addr, K->Addr);
    }
    static bool Equal(const Entry *A, const Entry *B) { return QN_IPSetHashKeyIpPortEqual(A, B); }
    static uint8_t Family(const Entry *A) { return A->IpType; }
    static int Dump(const Entry *A, QN_LIST_HEAD *L) { return QN_DumpIpPort2List(A->IpType, A->Addr, A->Port, L); }
    static void Back(const Entry *A, QN_CONF_IPSET_ENTRY *E)
    {
        E->EntryType = QN_CONF_IPSET_ENTRY_TYPE_IP_PORT;
        E->IpPortEntry.IpType = A->IpType;
        E->IpPortEntry.Port = A->Port;
        AddrBack(A->IpType, A->Addr, &E->IpPortEntry.Addr);
    }
};

template <typename T>
struct HashSet {
    typedef typename T::Entry E;

    // The operations open a read section before they use the returned table, and keep it open
    // until they are done with its buckets.
    static QN_IPSET_HASH_TABLE *Table(void *Obj)
    {
        return QN_RcuDereference(static_cast<QN_IPSET_HASH_HEAD *>(Obj)->Table);
    }

    static void *Create(uint32_t Size)
    {
        auto *obj = static_cast<QN_IPSET_HASH_HEAD *>(QN_VmemZeroAlloc(g_SetModID, sizeof(QN_IPSET_HASH_HEAD)));
        // If the head could not be allocated, the table is null too, so the one test below covers
        // both failures. A head without a table is freed there, and nothing is left behind.
        QN_IPSET_HASH_TABLE *table = obj != nullptr ? QN_IPSetHashTableAlloc(QN_IPSetHashCreateBits(Size)) : nullptr;
        if (table == nullptr) {
            if (T::KeyLen == 8)
                QN_IPSET_ERR("QN_IPSET_HASH_MAC allocate fail.");
            else if (T::Counted)
                QN_IPSET_ERR("QN_IPSET_HASH_IP allocate fail.");
            else
                QN_IPSET_ERR("QN_IPSET_HASH_IP_PORT allocate fail.");
            if (obj != nullptr)
                QN_VmemFree(g_SetModID, obj);
            return nullptr;
        }
        // Published after its size and locks are set, so whoever finds the table finds it
        // complete.
        QN_RcuAssignPointer(obj->Table, table);
        return obj;
    }

    // Takes no lock and waits for no grace period, so no other operation on Obj may be running or
    // start later.
    static void Destroy(uint32_t, void *Obj)
    {
        if (Obj == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s=%p)!", T::Name, Obj);
            return;
        }
        auto *head = static_cast<QN_IPSET_HASH_HEAD *>(Obj);
        QN_IPSET_HASH_TABLE *table = head->Table;
        head->Table = nullptr;
        QN_IPSetHashTableFree(table);
        QN_VmemFree(g_SetModID, Obj);
    }

    static int Add(uint32_t, void *Obj, const QN_CONF_IPSET_ENTRY *Entry)
    {
        if (Obj == nullptr || Entry == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s=%p, Entry=%p)!", T::Name, Obj, static_cast<const void *>(Entry));
            return -EINVAL;
        }
        E key;
        int ret = T::Build(Entry, &key);
        if (ret != 0)
            return ret;
        // Declared before the lock guard on purpose of order: locals are destroyed in reverse, so
        // the bucket lock is released before the read section that covers the table ends.
        QN_RcuReadGuard rcu;
        QN_IPSET_HASH_TABLE *table = Table(Obj);
        if (table == nullptr)
            return -ENOENT;
        QN_IPSET_HASH_BUCKET *b = QN_IPSetBucketOf(table, &key, T::KeyLen, 0);
        QN_SpinGuard guard(&b->Lock);
        QN_IPSET_HASH_BUCKET_DATA *data = b->Data;
        if (data != nullptr) {
            E *slots = QN_IPSetBlockSlots<E>(data);
            for (uint32_t i = 0; i < data->Num; i++) {
                if (T::Equal(&slots[i], &key)) {
                    // A counted duplicate still returns -EEXIST although its count went up, so the
                    // caller cannot read that code as "nothing changed". The update is atomic
                    // because dumps read RefCnt without the lock.
                    if constexpr (T::Counted)
                        __atomic_add_fetch(&slots[i].RefCnt, 1, __ATOMIC_RELAXED);
                    return -EEXIST;
                }
            }
        }
        // The search and the append share one hold of the lock; otherwise two adds could both miss
        // the entry and store it twice. EntryNum rises just on success, so a full bucket
        // (-EOVERFLOW) or lack of memory leaves it alone.
        ret = QN_IPSetBlockAppend<E>(b, &key);
        if (ret == 0)
            __atomic_add_fetch(&static_cast<QN_IPSET_HASH_HEAD *>(Obj)->EntryNum, 1, __ATOMIC_SEQ_CST);
        return ret;
    }

    static int Del(uint32_t, void *Obj, const QN_CONF_IPSET_ENTRY *Entry)
    {
        if (Obj == nullptr || Entry == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s=%p, Entry=%p)!", T::Name, Obj, static_cast<const void *>(Entry));
            return -EINVAL;
        }
        E key;
        int ret = T::Build(Entry, &key);
        if (ret != 0)
            return ret;
        QN_RcuReadGuard rcu;
        QN_IPSET_HASH_TABLE *table = Table(Obj);
        if (table == nullptr)
            return -ENOENT;
        QN_IPSET_HASH_BUCKET *b = QN_IPSetBucketOf(table, &key, T::KeyLen, 0);
        QN_SpinGuard guard(&b->Lock);
        QN_IPSET_HASH_BUCKET_DATA *data = b->Data;
        if (data == nullptr)
            return -ENOENT;
        E *slots = QN_IPSetBlockSlots<E>(data);
        for (uint32_t i = 0; i < data->Num; i++) {
            if (!T::Equal(&slots[i], &key))
                continue;
            if constexpr (T::Counted) {
                // From 3 the count drops to 2 and the entry stays, with EntryNum unchanged. At 1
                // the code falls through and removes the entry itself.
                if (__atomic_load_n(&slots[i].RefCnt, __ATOMIC_RELAXED) > 1) {
                    __atomic_sub_fetch(&slots[i].RefCnt, 1, __ATOMIC_RELAXED);
                    return 0;
                }
            }
            // On -ENOMEM the block is unchanged, so the entry is still found with its count at 1
            // and the delete can be tried again.
            ret = QN_IPSetBlockRemoveOne<E>(b, i);
            if (ret == 0)
                __atomic_sub_fetch(&static_cast<QN_IPSET_HASH_HEAD *>(Obj)->EntryNum, 1, __ATOMIC_SEQ_CST);
            return ret;
        }
        return -ENOENT;
    }

    // Takes no bucket lock. Diff calls it from inside Walk's read section, so read sections nest
    // here.
    static int Lookup(void *Obj, const E *Key)
    {
        QN_RcuReadGuard rcu;
        QN_IPSET_HASH_TABLE *table = Table(Obj);
        if (table == nullptr)
            return -ENOENT;
        QN_IPSET_HASH_BUCKET *b = QN_IPSetBucketOf(table, Key, T::KeyLen, 0);
        const QN_IPSET_HASH_BUCKET_DATA *data = QN_RcuDereference(b->Data);
        if (data == nullptr)
            return -ENOENT;
        const E *slots = QN_IPSetBlockSlots<E>(data);
        // The count is loaded with acquire, which pairs with the release store in
        // QN_IPSetBlockAppend: every slot below num is fully written. An entry appended after this
        // load is missed by this lookup.
        uint8_t num = QN_IPSetBlockNum(data);
        for (uint32_t i = 0; i < num; i++) {
            if (T::Equal(&slots[i], Key))
                return 0;
        }
        return -ENOENT;
    }

    // The query option and the result are left untouched; the answer is the return code, 0 for
    // found and -ENOENT for not found.
    static int Query(uint32_t, void *Obj, const QN_CONF_IPSET_ENTRY *Entry, const QN_CONF_IPSET_QUERY_OPTION *,
                     QN_IPSET_QUERY_RESULT *)
    {
        if (Obj == nullptr || Entry == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s=%p, Entry=%p)!", T::Name, Obj, static_cast<const void *>(Entry));
            return -EINVAL;
        }
        E key;
        int ret = T::Build(Entry, &key);
        if (ret != 0)
            return ret;
        return Lookup(Obj, &key);
    }

    // Empties one bucket at a time, not the whole table in one step. An entry added to a bucket
    // that was already passed survives the flush.
    static void Flush(uint32_t, void *Obj)
    {
        if (Obj == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s=%p)!", T::Name, Obj);
            return;
        }
        QN_RcuReadGuard rcu;
        QN_IPSET_HASH_TABLE *table = Table(Obj);
        if (table == nullptr)
            return;
        uint32_t removed = 0;
        QN_IPSetForEachLockedBucket(table, [&removed](QN_IPSET_HASH_BUCKET *b) {
            if (b->Data != nullptr) {
                // Counted under the lock and before the block is retired, so it matches exactly
                // what this flush took out. If 10 entries go while one add succeeds elsewhere,
                // EntryNum goes from 10 to 11 and ends at 1.
                removed += b->Data->Num;
                QN_IPSET_HASH_BUCKET_DATA *old = b->Data;
                QN_RcuAssignPointer(b->Data, static_cast<QN_IPSET_HASH_BUCKET_DATA *>(nullptr));
                QN_IPSetHashBucketDataFree_RCU(old);
            }
        });
        // Subtracting what was removed keeps the count right for adds that ran meanwhile.
        __atomic_sub_fetch(&static_cast<QN_IPSET_HASH_HEAD *>(Obj)->EntryNum, removed, __ATOMIC_SEQ_CST);
    }

    static size_t MemUsage(uint32_t, void *Obj)
    {
        if (Obj == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s=%p)!", T::Name, Obj);
            return 0;
        }
        size_t total = sizeof(QN_IPSET_HASH_HEAD);
        QN_RcuReadGuard rcu;
        QN_IPSET_HASH_TABLE *table = Table(Obj);
        if (table == nullptr)
            return total;
        total += QN_IPSetHashTableSize(table->Bits);
        QN_IPSetForEachBlock(table, [&total](const QN_IPSET_HASH_BUCKET_DATA *Data) {
            // Counts the slots a block has room for, not those in use, so a block of 4 slots with
            // one entry adds all 4. Retired blocks waiting for their grace period are not
            // included.
            total += QN_IPSetBlockBytes<E>(Data);
            return 0;
        });
        return total;
    }

    // Walks every entry (IPv4 ones first when the type splits families) and appends a record
    // for each one Keep accepts.
    template <typename F>
    static int Walk(void *Obj, QN_LIST_HEAD *List, F Keep)
    {
        // Records gather in two private lists, which gives the family order in a single pass over
        // the table. A type that does not split families puts everything in v4.
        QN_LIST_HEAD v4, v6;
        QN_InitListHead(&v4);
        QN_InitListHead(&v6);
        int ret = 0;
        {
            QN_RcuReadGuard rcu;
            // The visitor returns 0 to continue, for skipped entries too. Any other value from
            // T::Dump ends the walk and becomes the result.
            ret = QN_IPSetForEachEntry<E>(Table(Obj), [&](const E &Slot) {
                QN_LIST_HEAD *dst = &v4;
                if (T::SplitFamilies) {
                    uint8_t fam = T::Family(&Slot);
                    if (fam > QN_IN_ADDR_TYPE_IPV6) {
                        QN_IPSET_ERR("The ip address type %u is invalid.", fam);
                        return 0;
                    }
                    dst = fam == QN_IN_ADDR_TYPE_IPV4 ? &v4 : &v6;
                }
                if (!Keep(&Slot))
                    return 0;
                const int dumped = T::Dump(&Slot, dst);
                if (dumped < 0)
                    QN_IPSET_WARN("Error happened in dump ip to list: ret=%d", dumped);
                return dumped;
            });
        }
        // Done after an error as well, so List can hold the records made before the failure and
        // the caller has to release them in both cases.
        QN_ListSpliceTail(&v4, List);
        QN_ListSpliceTail(&v6, List);
        return ret;
    }

    static int Dump(uint32_t, void *Obj, QN_LIST_HEAD *List)
    {
        if (Obj == nullptr || List == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s=%p, ListHead=%p)!", T::Name, Obj, static_cast<void *>(List));
            return -EINVAL;
        }
        return Walk(Obj, List, [](const E *) { return true; });
    }

    // One-sided: lists what Obj has and Other lacks. With entries 1 and 2 in Obj and 2 and 3 in
    // Other, the result is 1; swap the arguments to get 3.
    static int Diff(uint32_t, uint32_t, void *Obj, void *Other, QN_LIST_HEAD *List)
    {
        if (Obj == nullptr || Other == nullptr || Obj == Other || List == nullptr) {
            QN_IPSET_ERR("Parameter is error(%s1=%p, %s2=%p, ListHead=%p)!", T::Name, Obj, T::Name, Other,
                         static_cast<void *>(List));
            return -EINVAL;
        }
        return Walk(Obj, List, [Other](const E *A) {
            E key{};
            // Copies just the bytes that are hashed and leaves the rest of the key zero.
            memcpy(&key, A, T::KeyLen);
            // Any failed lookup counts as absent, so if Other has no table every entry of Obj is
            // listed.
            return Lookup(Other, &key) != 0;
        });
    }

    // Gives the number of distinct entries; repeated adds of a counted entry do not show. Other
    // threads may change it right after the load. Num must not be null.
    static int GetEntryNum(void *Obj, uint32_t *Num)
    {
        if (Obj == nullptr || Table(Obj) == nullptr)
            return -EINVAL;
        *Num = __atomic_load_n(&static_cast<QN_IPSET_HASH_HEAD *>(Obj)->EntryNum, __ATOMIC_SEQ_CST);
        return 0;
    }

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
        ops.MemUsage = MemUsage;
        ops.Dump = Dump;
        ops.GetEntryNum = GetEntryNum;
        return ops;
    }
};

// Registration hands out the addresses of these tables, so they need static storage, and it must
// not run before they have been initialized.
QN_SET_OPS s_IpSetHashIpOps = HashSet<HashIpTraits>::MakeOps();
QN_SET_OPS s_IpSetHashMacOps = HashSet<HashMacTraits>::MakeOps();
QN_SET_OPS s_IpSetHashIpPortOps = HashSet<HashIpPortTraits>::MakeOps();

} // namespace

int QN_IPSetHashIpRegister(void)
{
    return QN_SetOpsRegister(QN_IPSET_TYPE_HASH_IP, &s_IpSetHashIpOps);
}
// Uses the same type key as the registration above, so the two must be changed together.
void QN_IPSetHashIpUnregister(void)
{
    QN_SetOpsUnregister(QN_IPSET_TYPE_HASH_IP);
}
int QN_IPSetHashMacRegister(void)
{
    return QN_SetOpsRegister(QN_IPSET_TYPE_HASH_MAC, &s_IpSetHashMacOps);
}
void QN_IPSetHashMacUnregister(void)
{
    QN_SetOpsUnregister(QN_IPSET_TYPE_HASH_MAC);
}
int QN_IPSetHashIpPortRegister(void)
{
    return QN_SetOpsRegister(QN_IPSET_TYPE_HASH_IP_PORT, &s_IpSetHashIpPortOps);
}
void QN_IPSetHashIpPortUnregister(void)
{
    QN_SetOpsUnregister(QN_IPSET_TYPE_HASH_IP_PORT);
}
