// Super sets: sets whose elements are other sets (hash:ip, hash:net, hash:net,extension); a
// query is answered by the members in order. The member ids are a flexible id array read
// under RCU, and every member counts the super sets that hold it.
#include <string.h>

#include "ipset/src/qn_ipset_internal.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"

namespace {

typedef struct _QN_IPSET_SUPER {
    uint8_t GcRecurse;
    QN_IPSET_FLEX_ARRAY SubSetArray;
} QN_IPSET_SUPER;

QN_IPSET_FLEX_ARRAY_DATA *Members(void *Obj)
{
    return QN_RcuDereference(static_cast<QN_IPSET_SUPER *>(Obj)->SubSetArray.Data);
}

QN_IPSET_FLEX_ARRAY_DATA *Detach(QN_IPSET_SUPER *Super)
{
    QN_SpinGuard guard(&Super->SubSetArray.Lock);
    QN_IPSET_FLEX_ARRAY_DATA *data = Super->SubSetArray.Data;
    QN_RcuAssignPointer(Super->SubSetArray.Data, static_cast<QN_IPSET_FLEX_ARRAY_DATA *>(nullptr));
    return data;
}

void *_QN_IPSetSuperCreate(uint32_t)
{
    auto *super = static_cast<QN_IPSET_SUPER *>(QN_MemZeroAlloc_NoTrace(g_SetModID, sizeof(QN_IPSET_SUPER), 0));
    if (super == nullptr) {
        QN_IPSET_ERR("QN_IPSET_SUPER allocate fail.");
        return nullptr;
    }
    QN_SpinlockInit(&super->SubSetArray.Lock);
    return super;
}

void _QN_IPSetSuperDestroy(uint32_t Id, void *Obj)
{
    auto *super = static_cast<QN_IPSET_SUPER *>(Obj);
    QN_IPSET_FLEX_ARRAY_DATA *data = Detach(super);
    for (uint32_t i = 0; data != nullptr && i < data->Num; i++) {
        int32_t sub = static_cast<int32_t>(data->Ids[i]);
        QN_IPSetSubUnrefSuper(sub, static_cast<int32_t>(Id));
        if (super->GcRecurse == 1)
            QN_IPSetDestroyById(sub, 2);
    }
    QN_IPSetFlexArrayDataFree(data);
    QN_SpinlockDestroy(&super->SubSetArray.Lock);
    QN_MemFree_NoTrace(g_SetModID, super);
}

const char *SubName(const QN_CONF_IPSET_ENTRY *Entry, char *Buf)
{
    memcpy(Buf, Entry->SubSetEntry.Name, QN_IPSET_NAME_LEN);
    Buf[QN_IPSET_NAME_LEN - 1] = '\0';
    return Buf;
}

int _QN_IPSetSuperAdd(uint32_t Id, void *Obj, const QN_CONF_IPSET_ENTRY *Entry)
{
    if (Entry->EntryType != QN_CONF_IPSET_ENTRY_TYPE_SUBSET) {
        QN_IPSET_ERR("The entry type %u is not supported for the super ipset.", Entry->EntryType);
        return -EINVAL;
    }
    char name[QN_IPSET_NAME_LEN];
    SubName(Entry, name);
    int32_t sub = 0;
    int ret = QN_IPSetGetIdByName(name, strnlen(name, QN_IPSET_NAME_MAX), &sub);
    if (ret != 0) {
        QN_IPSET_ERR("The sub-ipset doesn't exist: %s.", name);
        return ret;
    }
    uint8_t type = 0;
    ret = QN_IPSetGetTypeById(sub, &type);
    if (ret != 0) {
        QN_IPSET_ERR("The sub-ipset id doesn't exist: %d.", sub);
        return ret;
    }
    if (type == QN_IPSET_TYPE_SUPER) {
        QN_IPSET_INFO("The sub-ipset can not be super ipset: id=%d.", sub);
        return -EINVAL;
    }
    if (type != QN_IPSET_TYPE_HASH_IP && type != QN_IPSET_TYPE_HASH_NET && type != QN_IPSET_TYPE_HASH_NET_EXT) {
        QN_IPSET_INFO("The sub-ipset's type is not allowed to add: id=%d, type=%u.", sub, type);
        return -EINVAL;
    }
    ret = QN_IPSetFlexArrayAdd(&static_cast<QN_IPSET_SUPER *>(Obj)->SubSetArray, static_cast<uint32_t>(sub));
    if (ret == -EEXIST) {
        QN_IPSET_INFO("The sub-ipset has already in the super ipset: sub=%d, super=%u", sub, Id);
        return ret;
    }
    if (ret != 0) {
        QN_IPSET_WARN("Error happend when add the sub-ipset to the flex array: ret=%d, sub=%d, super=%u", ret, sub, Id);
        return ret;
    }
    QN_IPSetSubRefSuper(sub, static_cast<int32_t>(Id));
    return 0;
}

void LogSuperState(int Ret, uint32_t Id, const char *Name, void *Obj)
{
    QN_IPSET_FLEX_ARRAY_DATA *data = Members(Obj);
    uint32_t pos = data != nullptr ? data->Num : 0;
    uint32_t cap = data != nullptr ? data->Size : 0;
    char ids[256] = "";
    char *out = ids;
    uint32_t listed = 0;
    bool cut = cap == 0 || pos > 16;
    for (uint32_t i = 0; i < pos && i < cap && i < 16; i++) {
        char *next = QN_SEPrintf(out, ids + sizeof(ids), i == 0 ? "%u" : ",%u", data->Ids[i]);
        if (next == ids + sizeof(ids) - 1) {
            cut = true;
            break;
        }
        out = next;
        listed++;
    }
    bool over = cap != 0 && pos > cap;
    const char *suffix = over && cut ? " (pos>maxEntries,truncated)"
                         : over      ? " (pos>maxEntries)"
                         : cut       ? " (truncated)"
                                     : "";
    QN_IPSET_WARN("SuperDel name->id failed(ret=%d super=%u subset=%s pos=%u dump=%u/%u subIds_first16=[%s]%s", Ret, Id,
                  Name, pos, listed, cap, ids, suffix);
}

int _QN_IPSetSuperDel(uint32_t Id, void *Obj, const QN_CONF_IPSET_ENTRY *Entry)
{
    if (Entry->EntryType != QN_CONF_IPSET_ENTRY_TYPE_SUBSET) {
        QN_IPSET_ERR("The entry type %u is not supported for the super ipset.", Entry->EntryType);
        return -EINVAL;
    }
    char name[QN_IPSET_NAME_LEN];
    SubName(Entry, name);
    int32_t sub = 0;
    int ret = QN_IPSetGetIdByName(name, strnlen(name, QN_IPSET_NAME_MAX), &sub);
    if (ret != 0) {
        LogSuperState(ret, Id, name, Obj);
        return ret;
    }
    ret = QN_IPSetSuperDelSub(Obj, sub);
    if (ret != 0) {
        QN_IPSET_WARN("Error happend when delete the sub-ipset from super ipset: ret=%d, sub=%d, super=% d", ret, sub,
                      static_cast<int>(Id));
        return ret;
    }
    QN_IPSetSubUnrefSuper(sub, static_cast<int32_t>(Id));
    return 0;
}

int _QN_IPSetSuperQuery(uint32_t, void *Obj, const QN_CONF_IPSET_ENTRY *Entry, const QN_CONF_IPSET_QUERY_OPTION *Option,
                        QN_IPSET_QUERY_RESULT *Result)
{
    QN_RcuReadGuard rcu;
    const QN_IPSET_FLEX_ARRAY_DATA *data = Members(Obj);
    if (data == nullptr)
        return -ENOENT;
    uint32_t num = __atomic_load_n(&data->Num, __ATOMIC_ACQUIRE);
    if (Entry->EntryType == QN_CONF_IPSET_ENTRY_TYPE_SUBSET) {
        for (uint32_t i = 0; i < num; i++) {
            // The name is read under the member's lock: a rename may be writing it.
            char name[QN_IPSET_NAME_LEN];
            if (QN_IPSetGetNameById(static_cast<int32_t>(QN_ONCE_LOAD(data->Ids[i])), name, sizeof(name)) == 0 &&
                strncmp(name, Entry->SubSetEntry.Name, QN_IPSET_NAME_LEN) == 0)
                return 0;
        }
        return -ENOENT;
    }
    for (uint32_t i = 0; i < num; i++) {
        // Members are never super sets, so this recursion is one level deep.
        if (QN_IPSetQueryById(static_cast<int32_t>(QN_ONCE_LOAD(data->Ids[i])), Entry, Option, Result) == 0)
            return 0;
    }
    return -ENOENT;
}

void _QN_IPSetSuperFlush(uint32_t Id, void *Obj)
{
    QN_IPSET_FLEX_ARRAY_DATA *data = Detach(static_cast<QN_IPSET_SUPER *>(Obj));
    for (uint32_t i = 0; data != nullptr && i < data->Num; i++)
        QN_IPSetSubUnrefSuper(static_cast<int32_t>(data->Ids[i]), static_cast<int32_t>(Id));
    QN_IPSetFlexArrayDataFree_RCU(data);
}

size_t _QN_IPSetSuperMemUsage(uint32_t, void *Obj)
{
    return Obj != nullptr ? sizeof(QN_IPSET_SUPER) : 0;
}

int _QN_IPSetSuperDump(uint32_t, void *Obj, QN_LIST_HEAD *List)
{
    QN_RcuReadGuard rcu;
    const QN_IPSET_FLEX_ARRAY_DATA *data = Members(Obj);
    uint32_t num = data != nullptr ? __atomic_load_n(&data->Num, __ATOMIC_ACQUIRE) : 0;
    for (uint32_t i = 0; i < num; i++) {
        int ret = QN_DumpSetId2List(QN_ONCE_LOAD(data->Ids[i]), List);
        if (ret != 0)
            return ret;
    }
    return 0;
}

int _QN_IPSetSuperDump2FlexMsg(uint32_t, void *Obj, QN_FLEXIBLE_MSG *Msg, QN_IPSET_DATA_HEAD *Head)
{
    size_t headOff = reinterpret_cast<char *>(Head) - Msg->FlexBuf;
    QN_RcuReadGuard rcu;
    const QN_IPSET_FLEX_ARRAY_DATA *data = Members(Obj);
    uint32_t num = data != nullptr ? __atomic_load_n(&data->Num, __ATOMIC_ACQUIRE) : 0;
    for (uint32_t i = 0; i < num; i++) {
        if (!QN_FlexMsgDataEnoughSpace(Msg, QN_IPSET_NAME_LEN)) {
            QN_IPSET_ERR("The number of ipset name exceeds the limit. Procedure ret=%d", -ENOMEM);
            return -ENOMEM;
        }
        char name[QN_IPSET_NAME_LEN] = {};
        int32_t sub = static_cast<int32_t>(QN_ONCE_LOAD(data->Ids[i]));
        QN_IPSET_GENERIC *set = _QN_IPSetGetById_RCU(sub);
        if (set == nullptr) {
            QN_IPSET_WARN("Get subSet name Error(subSetId=%d, ret=%d)", sub, 0);
            continue;
        }
        QN_SafeStrCopy(name, sizeof(name), set->Name);
        QN_FlexMsgUnsafeSetData(Msg, name, sizeof(name));
        reinterpret_cast<QN_IPSET_DATA_HEAD *>(Msg->FlexBuf + headOff)->EntryNum++;
    }
    return 0;
}

int _QN_IPSetSuperGetEntryNum(void *Obj, uint32_t *Num)
{
    QN_RcuReadGuard rcu;
    const QN_IPSET_FLEX_ARRAY_DATA *data = Members(Obj);
    *Num = data != nullptr ? __atomic_load_n(&data->Num, __ATOMIC_ACQUIRE) : 0;
    return 0;
}

uint32_t _QN_IPSetSuperGetEntrySize(void)
{
    return QN_IPSET_NAME_LEN;
}

QN_SET_OPS g_IpSetSuperOps = {_QN_IPSetSuperCreate,       _QN_IPSetSuperDestroy,
                              _QN_IPSetSuperAdd,          _QN_IPSetSuperDel,
                              _QN_IPSetSuperQuery,        nullptr,
                              _QN_IPSetSuperFlush,        nullptr,
                              _QN_IPSetSuperMemUsage,     _QN_IPSetSuperDump,
                              _QN_IPSetSuperDump2FlexMsg, _QN_IPSetSuperGetEntryNum,
                              _QN_IPSetSuperGetEntrySize};

} // namespace

void QN_IPSetSuperSetGCRecurse(void *Super, uint8_t Flag)
{
    if (Super != nullptr)
        static_cast<QN_IPSET_SUPER *>(Super)->GcRecurse = Flag;
}

int QN_IPSetSuperDelSub(void *Super, int32_t SubId)
{
    if (!_QN_IPSetIdValid(SubId)) {
        QN_IPSET_WARN("Invalid sub-ipset id: %d.", SubId);
        return -EINVAL;
    }
    return QN_IPSetFlexArrayDel(&static_cast<QN_IPSET_SUPER *>(Super)->SubSetArray, static_cast<uint32_t>(SubId));
}

int QN_IPSetSuperRegister(void)
{
    return QN_SetOpsRegister(QN_IPSET_TYPE_SUPER, &g_IpSetSuperOps);
}

void QN_IPSetSuperUnregister(void)
{
    QN_SetOpsUnregister(QN_IPSET_TYPE_SUPER);
}
