// Entry blocks of the hash set types. A published block is only ever appended to (slot first,
// then the count with a release store); every removal publishes a new block and retires the
// old one after a grace period. So a reader never sees a half-written slot, an entry twice or
// a slot that changes under it.
#ifndef QN_IPSET_HASH_BLOCK_H
#define QN_IPSET_HASH_BLOCK_H

#include <string.h>

#include "ipset/src/qn_ipset_internal.h"

template <typename E>
static inline E *QN_IPSetBlockSlots(QN_IPSET_HASH_BUCKET_DATA *Data)
{
    return reinterpret_cast<E *>(Data->Entries);
}

template <typename E>
static inline const E *QN_IPSetBlockSlots(const QN_IPSET_HASH_BUCKET_DATA *Data)
{
    return reinterpret_cast<const E *>(Data->Entries);
}

static inline uint8_t QN_IPSetBlockNum(const QN_IPSET_HASH_BUCKET_DATA *Data)
{
    return __atomic_load_n(&Data->Num, __ATOMIC_ACQUIRE);
}

// The readers' walk over a table, inside the caller's read section: Visit gets each published
// block in bucket order and answers 0 to go on, or a negative error that ends the walk and is
// returned. A table that is not there has no blocks.
template <typename F>
int QN_IPSetForEachBlock(QN_IPSET_HASH_TABLE *Table, F Visit)
{
    for (size_t i = 0; Table != nullptr && i < (static_cast<size_t>(1) << Table->Bits); i++) {
        const QN_IPSET_HASH_BUCKET_DATA *data = QN_RcuDereference(Table->Buckets[i].Data);
        if (data == nullptr)
            continue;
        const int ret = Visit(data);
        if (ret != 0)
            return ret;
    }
    return 0;
}

// The writers' walk: Visit gets each bucket of the table in order, under the bucket's lock.
template <typename F>
void QN_IPSetForEachLockedBucket(QN_IPSET_HASH_TABLE *Table, F Visit)
{
    for (size_t i = 0; i < (static_cast<size_t>(1) << Table->Bits); i++) {
        QN_IPSET_HASH_BUCKET *b = &Table->Buckets[i];
        QN_SpinGuard guard(&b->Lock);
        Visit(b);
    }
}

// The readers' walk entry by entry: Visit gets each entry of type E of every block.
template <typename E, typename F>
int QN_IPSetForEachEntry(QN_IPSET_HASH_TABLE *Table, F Visit)
{
    return QN_IPSetForEachBlock(Table, [&Visit](const QN_IPSET_HASH_BUCKET_DATA *Data) {
        const E *slots = QN_IPSetBlockSlots<E>(Data);
        const uint8_t num = QN_IPSetBlockNum(Data);
        for (uint32_t j = 0; j < num; j++) {
            const int ret = Visit(slots[j]);
            if (ret != 0)
                return ret;
        }
        return 0;
    });
}

template <typename E>
QN_IPSET_HASH_BUCKET_DATA *QN_IPSetBlockAlloc(uint8_t Size)
{
    QN_IPSET_HASH_BUCKET_DATA *data =
        QN_IPSetHashBucketDataAlloc(sizeof(QN_IPSET_HASH_BUCKET_DATA) + static_cast<size_t>(Size) * sizeof(E));
    if (data != nullptr)
        data->Size = Size;
    return data;
}

// Appends Key to the bucket, growing its block when full: 0, -EOVERFLOW (252 entries), -ENOMEM.
// Caller holds the bucket lock. FreeCb is set on every block made here.
template <typename E>
int QN_IPSetBlockAppend(QN_IPSET_HASH_BUCKET *Bucket, const E *Key,
                        void (*FreeCb)(QN_IPSET_HASH_BUCKET_DATA *) = nullptr)
{
    QN_IPSET_HASH_BUCKET_DATA *old = Bucket->Data;
    QN_IPSET_HASH_BUCKET_DATA *data = old;
    if (old == nullptr) {
        data = QN_IPSetBlockAlloc<E>(QN_IPSET_BUCKET_STEP);
        if (data == nullptr)
            return -ENOMEM;
    } else if (old->Num == old->Size) {
        if (old->Size + QN_IPSET_BUCKET_STEP > 255)
            return -EOVERFLOW;
        data = QN_IPSetBlockAlloc<E>(static_cast<uint8_t>(old->Size + QN_IPSET_BUCKET_STEP));
        if (data == nullptr)
            return -ENOMEM;
        memcpy(data->Entries, old->Entries, old->Num * sizeof(E));
        data->Num = old->Num;
    }
    data->FreeCallBack = FreeCb;
    memcpy(&QN_IPSetBlockSlots<E>(data)[data->Num], Key, sizeof(E));
    __atomic_store_n(&data->Num, static_cast<uint8_t>(data->Num + 1), __ATOMIC_RELEASE);
    if (data != old) {
        QN_RcuAssignPointer(Bucket->Data, data);
        if (old != nullptr) {
            // The entries (and anything they point to) now belong to the new block.
            old->FreeCallBack = nullptr;
            QN_IPSetHashBucketDataFree_RCU(old);
        }
    }
    return 0;
}

// Removes the slots whose Drop flag is set: the remaining entries go to a new block (4 slots
// smaller while 4 or more stay free) or the bucket empties. 0, or -ENOMEM with nothing changed.
// Caller holds the bucket lock.
template <typename E>
int QN_IPSetBlockRemove(QN_IPSET_HASH_BUCKET *Bucket, const bool *Drop)
{
    QN_IPSET_HASH_BUCKET_DATA *old = Bucket->Data;
    uint32_t keep = 0;
    for (uint32_t i = 0; i < old->Num; i++)
        keep += Drop[i] ? 0 : 1;
    if (keep == old->Num)
        return 0;
    if (keep == 0) {
        // The caller disposes of what the removed entries own.
        old->FreeCallBack = nullptr;
        QN_RcuAssignPointer(Bucket->Data, static_cast<QN_IPSET_HASH_BUCKET_DATA *>(nullptr));
        QN_IPSetHashBucketDataFree_RCU(old);
        return 0;
    }
    uint32_t size = old->Size;
    while (keep + QN_IPSET_BUCKET_STEP < size)
        size -= QN_IPSET_BUCKET_STEP;
    QN_IPSET_HASH_BUCKET_DATA *data = QN_IPSetBlockAlloc<E>(static_cast<uint8_t>(size));
    if (data == nullptr)
        return -ENOMEM;
    // The last entry takes the place of a removed one, as a delete in place would leave it.
    uint8_t idx[256];
    bool gone[256];
    uint32_t n = old->Num;
    for (uint32_t i = 0; i < n; i++) {
        idx[i] = static_cast<uint8_t>(i);
        gone[i] = Drop[i];
    }
    for (uint32_t i = 0; i < n;) {
        if (gone[i]) {
            idx[i] = idx[n - 1];
            gone[i] = gone[n - 1];
            n--;
        } else {
            i++;
        }
    }
    const E *src = QN_IPSetBlockSlots<E>(old);
    E *dst = QN_IPSetBlockSlots<E>(data);
    for (uint32_t i = 0; i < n; i++)
        dst[i] = src[idx[i]];
    data->Num = static_cast<uint8_t>(n);
    data->FreeCallBack = old->FreeCallBack;
    old->FreeCallBack = nullptr;
    QN_RcuAssignPointer(Bucket->Data, data);
    QN_IPSetHashBucketDataFree_RCU(old);
    return 0;
}

template <typename E>
int QN_IPSetBlockRemoveOne(QN_IPSET_HASH_BUCKET *Bucket, uint32_t Pos)
{
    bool drop[256] = {};
    drop[Pos] = true;
    return QN_IPSetBlockRemove<E>(Bucket, drop);
}

template <typename E>
size_t QN_IPSetBlockBytes(const QN_IPSET_HASH_BUCKET_DATA *Data)
{
    return sizeof(QN_IPSET_HASH_BUCKET_DATA) + static_cast<size_t>(Data->Size) * sizeof(E);
}

static inline QN_IPSET_HASH_BUCKET *QN_IPSetBucketOf(QN_IPSET_HASH_TABLE *Table, const void *Key, uint32_t Len,
                                                     uint32_t InitVal)
{
    return &Table->Buckets[QN_IPSetHashKey(Key, Len, InitVal, Table->Bits)];
}

#endif
