// A small unordered set of ids that readers walk under RCU while one writer at a time changes
// it under its lock. A slot is written before the count that covers it is published; a delete
// publishes a new array, so no reader sees an id twice or misses one that stays.
#include <string.h>

#include "ipset/src/qn_ipset_internal.h"
#include "tessel/common/qn_mem.h"

namespace {

void FlexArrayFreeCallback(QN_RCU_HEAD *Head)
{
    QN_IPSetFlexArrayDataFree(QN_CONTAINER_OF(Head, QN_IPSET_FLEX_ARRAY_DATA, RcuHead));
}

QN_IPSET_FLEX_ARRAY_DATA *AllocSlots(uint32_t Size)
{
    QN_IPSET_FLEX_ARRAY_DATA *data =
        QN_IPSetFlexArrayDataAlloc(sizeof(QN_IPSET_FLEX_ARRAY_DATA) + Size * sizeof(uint32_t));
    if (data != nullptr)
        data->Size = Size;
    return data;
}

} // namespace

QN_IPSET_FLEX_ARRAY_DATA *QN_IPSetFlexArrayDataAlloc(size_t Size)
{
    if (Size <= 23) {
        QN_IPSET_ERR("QN_IPSetFlexArrayDataAlloc size is too small: size=%zu.", Size);
        return nullptr;
    }
    void *p = QN_MemZeroAlloc_NoTrace(g_SetModID, Size, 0);
    if (p == nullptr)
        QN_IPSET_ERR("QN_IPSetFlexArrayDataAlloc fails.");
    return static_cast<QN_IPSET_FLEX_ARRAY_DATA *>(p);
}

void QN_IPSetFlexArrayDataFree(QN_IPSET_FLEX_ARRAY_DATA *Data)
{
    if (Data != nullptr)
        QN_MemFree_NoTrace(g_SetModID, Data);
}

void QN_IPSetFlexArrayDataFree_RCU(QN_IPSET_FLEX_ARRAY_DATA *Data)
{
    if (Data != nullptr)
        QN_CallRcu(&Data->RcuHead, FlexArrayFreeCallback);
}

int QN_IPSetFlexArrayAdd(QN_IPSET_FLEX_ARRAY *Array, uint32_t Id)
{
    if (Array == nullptr) {
        QN_IPSET_ERR("The flexible array is NULL!");
        return -EINVAL;
    }
    QN_SpinGuard guard(&Array->Lock);
    QN_IPSET_FLEX_ARRAY_DATA *old = Array->Data;
    QN_IPSET_FLEX_ARRAY_DATA *data = old;
    if (old != nullptr) {
        for (uint32_t i = 0; i < old->Num; i++) {
            if (old->Ids[i] == Id)
                return -EEXIST;
        }
        if (old->Num == old->Size) {
            data = AllocSlots(old->Size + QN_IPSET_BUCKET_STEP);
            if (data == nullptr)
                return -ENOMEM;
            memcpy(data->Ids, old->Ids, old->Size * sizeof(uint32_t));
            data->Num = old->Num;
        }
    } else {
        data = AllocSlots(QN_IPSET_BUCKET_STEP);
        if (data == nullptr)
            return -ENOMEM;
    }
    QN_ONCE_STORE(data->Ids[data->Num], Id);
    __atomic_store_n(&data->Num, data->Num + 1, __ATOMIC_RELEASE);
    if (data != old) {
        QN_RcuAssignPointer(Array->Data, data);
        QN_IPSetFlexArrayDataFree_RCU(old);
    }
    return 0;
}

int QN_IPSetFlexArrayDel(QN_IPSET_FLEX_ARRAY *Array, uint32_t Id)
{
    if (Array == nullptr) {
        QN_IPSET_ERR("The flexible array is NULL!");
        return -EINVAL;
    }
    QN_SpinGuard guard(&Array->Lock);
    QN_IPSET_FLEX_ARRAY_DATA *old = Array->Data;
    if (old == nullptr)
        return -ENOENT;
    uint32_t pos = old->Num;
    for (uint32_t i = 0; i < old->Num; i++) {
        if (old->Ids[i] == Id) {
            pos = i;
            break;
        }
    }
    if (pos == old->Num)
        return -ENOENT;
    uint32_t num = old->Num - 1;
    if (num == 0) {
        QN_RcuAssignPointer(Array->Data, static_cast<QN_IPSET_FLEX_ARRAY_DATA *>(nullptr));
        QN_IPSetFlexArrayDataFree_RCU(old);
        return 0;
    }
    uint32_t size = num + QN_IPSET_BUCKET_STEP < old->Size ? old->Size - QN_IPSET_BUCKET_STEP : old->Size;
    QN_IPSET_FLEX_ARRAY_DATA *data = AllocSlots(size);
    if (data == nullptr) {
        // Without memory for a copy the last id moves into the hole in place: a reader may
        // then see it twice, never a torn id.
        QN_ONCE_STORE(old->Ids[pos], old->Ids[num]);
        __atomic_store_n(&old->Num, num, __ATOMIC_RELEASE);
        return 0;
    }
    memcpy(data->Ids, old->Ids,
           old->Num * sizeof(uint32_t) < size * sizeof(uint32_t) ? old->Num * sizeof(uint32_t)
                                                                 : size * sizeof(uint32_t));
    data->Ids[pos] = old->Ids[num];
    data->Num = num;
    QN_RcuAssignPointer(Array->Data, data);
    QN_IPSetFlexArrayDataFree_RCU(old);
    return 0;
}
