// The set registry: the slot table that gives every set its id, lookup by id and by name,
// references and deferred freeing, create, destroy and flush, counts, versions, the deferred
// work queue, and the engine's start and stop.
#include <arpa/inet.h>
#include <string.h>

#include "ipset/src/qn_ipset_internal.h"
#include "tessel/common/qn_build_revision.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_workqueue.h"

// Keeps named, typed sets in one array indexed by id, guarded by s_IpsetArrLock for writers and by
// RCU for readers. Create builds a set on the side, then publishes it under the lock with one
// reference that belongs to the array. Destroy unpublishes it and drops that reference only after
// a grace period, so a reader who found the set can still take a reference of its own. Work that
// depends on the set type goes through the set's Ops, and hooks run later from a work queue.
// QN_IPSetInit must succeed before sets can be created, and QN_IPSetExit frees the sets before the
// types they depend on.
int g_SetModID = -1;
QN_SPINLOCK_T s_IpsetArrLock;
// Null until start has allocated it and again after stop; lookups and create test for that.
QN_IPSET_SLOT *s_IpsetArr = nullptr;
// Id checks and scans use this as their bound, so it must not change while the array exists. Start
// may raise it to the minimum beforehand.
uint32_t s_IpsetArrSize = QN_IPSET_ARR_SIZE;
// Counts published sets, not reserved slots: it falls at unpublish, before the set's memory is
// gone. Create and destroy change it under s_IpsetArrLock.
uint32_t s_IpsetUseNum = 0;

namespace {

// One queued event. It carries its own copy of the name because the set may be freed before the
// worker gets to it.
typedef struct _QN_IPSET_WORK_ELEM {
    QN_LIST_HEAD List;
    uint32_t Kind;
    char Name[QN_IPSET_NAME_LEN];
} QN_IPSET_WORK_ELEM;

QN_WORKSTRUCT s_IpsetWork;
QN_LIST_HEAD_DEFINE(s_IpsetWorkList);
QN_SPINLOCK_T s_IpsetWorkLock;
QN_IPSET_HOOK_FUNC s_IPSetFuncInit = nullptr;
QN_IPSET_HOOK_FUNC s_IPSetFuncExit = nullptr;
// Makes a second start return 0 at once and lets a stop without a start skip the teardown.
bool sg_IpsetInited = false;
char s_IpsetVersion[128];

// The acquire load pairs with the release stores in the register functions, so whoever sees a new
// hook also sees the data written before it was registered.
QN_IPSET_HOOK_FUNC HookGet(QN_IPSET_HOOK_FUNC *Hook)
{
    return __atomic_load_n(Hook, __ATOMIC_ACQUIRE);
}

// Final teardown, both for a set whose last reference is gone and for one that create gives up on.
// It therefore copes with half-built sets: null Ops means no type reference to return, and null
// data means nothing for the type to destroy.
void _QN_IPSetFree(QN_IPSET_GENERIC *Set)
{
    void *data = Set->SetData;
    Set->SetData = nullptr;
    if (Set->Ops != nullptr) {
        if (data != nullptr)
            Set->Ops->Destroy(Set->Id, data);
        QN_SetOpsPut(Set->Type);
    }
    QN_IPSetFlexArrayDataFree(Set->SuperSets.Data);
    Set->SuperSets.Data = nullptr;
    if (s_IpsetArr != nullptr) {
        QN_SpinGuard guard(&s_IpsetArrLock);
        // The slot stays marked in use from unpublish until here, so its id cannot go to a new set
        // while the old one is still alive. A set that create abandons has id 0, a slot that is
        // never filled, so nothing changes for it.
        if (s_IpsetArr[Set->Id].Set == nullptr)
            s_IpsetArr[Set->Id].Flags &= static_cast<uint8_t>(~QN_IPSET_SLOT_IN_USE);
    }
    QN_RwlockDestroy(&Set->Lock);
    QN_SpinlockDestroy(&Set->SuperSets.Lock);
    QN_MemFree_NoTrace(g_SetModID, Set);
}

// Runs after the grace period and drops the array's own reference. Callers that still hold one
// keep the set alive, and the last of them frees it.
void _QN_IPSetFreeCallback(QN_RCU_HEAD *Head)
{
    _QN_IPSetUnref(QN_CONTAINER_OF(Head, QN_IPSET_GENERIC, RcuHead));
}

// Used at stop. It overwrites the count instead of lowering it, so the set is freed whatever the
// count was.
void _QN_IPSetForceFreeCallback(QN_RCU_HEAD *Head)
{
    QN_IPSET_GENERIC *set = QN_CONTAINER_OF(Head, QN_IPSET_GENERIC, RcuHead);
    __atomic_store_n(&set->RefCnt, 0, __ATOMIC_SEQ_CST);
    _QN_IPSetFree(set);
}

void IpsetWorkFunc(QN_WORKSTRUCT *)
{
    QN_LIST_HEAD batch;
    QN_InitListHead(&batch);
    {
        QN_SpinGuard guard(&s_IpsetWorkLock);
        // The whole list is taken in one step so that hooks run without the lock; a hook that
        // queues more work through QN_IPSetWorkInsert needs that same lock.
        QN_ListSpliceTail(&s_IpsetWorkList, &batch);
        QN_InitListHead(&s_IpsetWorkList);
    }
    QN_IPSET_WORK_ELEM *elem, *next;
    QN_ListForEachEntrySafe(elem, next, &batch, List)
    {
        QN_ListDel(&elem->List);
        if (elem->Kind == QN_IPSET_WORK_CREATE) {
            // Loaded again because the hook may have been unregistered since the event was queued;
            // the event is then dropped.
            QN_IPSET_HOOK_FUNC f = HookGet(&s_IPSetFuncInit);
            if (f != nullptr)
                f(elem->Name);
        } else if (elem->Kind == QN_IPSET_WORK_DESTROY) {
            QN_IPSET_HOOK_FUNC f = HookGet(&s_IPSetFuncExit);
            if (f != nullptr)
                f(elem->Name);
        } else if (elem->Kind == QN_IPSET_WORK_GC) {
            QN_IPSetDoGc();
        }
        QN_MemFree_NoTrace(g_SetModID, elem);
    }
}

int IdInvalid(int32_t Id)
{
    QN_IPSET_WARN("Invalid ipset id: %d.", Id);
    return -EINVAL;
}

int NameInvalid(const char *Name)
{
    QN_IPSET_WARN("Invalid ipset name: %s.", Name != nullptr ? Name : "(null)");
    return -EINVAL;
}

} // namespace

// Len is the caller's bound, not the string length: a Len above QN_IPSET_NAME_MAX is refused even
// when a short terminated name lies within it.
BOOL _QN_IPSetNameValid(const char *Name, size_t Len)
{
    return Name != nullptr && Len >= 1 && Len <= QN_IPSET_NAME_MAX && Name[0] != '\0';
}

// Ids start at 1. Create uses 0 to mean none and never hands it out.
BOOL _QN_IPSetIdValid(int32_t Id)
{
    return Id >= 1 && static_cast<uint32_t>(Id) < s_IpsetArrSize;
}

// Both lengths end at the first NUL or at their bound, so Name need not be terminated. Against a
// set called web, the text web1 matches with Len 3 and fails with Len 4.
BOOL _QN_IPSetNameMatch(const QN_IPSET_GENERIC *Set, const char *Name, size_t Len)
{
    size_t setLen = strnlen(Set->Name, QN_IPSET_NAME_LEN);
    size_t textLen = strnlen(Name, Len);
    return setLen == textLen && memcmp(Set->Name, Name, setLen) == 0;
}

// The caller must stay in an RCU read section while it uses the result, or take a reference before
// leaving it. Id 0 passes the range check but finds an empty slot.
QN_IPSET_GENERIC *_QN_IPSetGetById_RCU(int32_t Id)
{
    QN_IPSET_SLOT *arr = QN_RcuDereference(s_IpsetArr);
    if (arr == nullptr || Id < 0 || static_cast<uint32_t>(Id) >= s_IpsetArrSize)
        return nullptr;
    // A slot can be marked in use while its pointer is already null, after a destroy, so passing
    // this test does not promise a set.
    if ((QN_ONCE_LOAD(arr[Id].Flags) & QN_IPSET_SLOT_IN_USE) == 0)
        return nullptr;
    return QN_RcuDereference(arr[Id].Set);
}

// Tries the name index first and checks the hit against the set's real name, because the index is
// only a hint. A stale or mismatched entry is deleted and a scan over the slots decides; a hit
// there is added to the index for the next lookup. The RCU rule of _QN_IPSetGetById_RCU applies
// here too.
QN_IPSET_GENERIC *_QN_IPSetGetByName_RCU(const char *Name, size_t Len)
{
    QN_IPSET_SLOT *arr = QN_RcuDereference(s_IpsetArr);
    if (arr == nullptr || Name == nullptr || strnlen(Name, Len) > QN_IPSET_NAME_MAX)
        return nullptr;
    // Name may have no NUL within Len, so the index gets a terminated copy.
    char key[QN_IPSET_NAME_LEN];
    size_t n = strnlen(Name, Len < QN_IPSET_NAME_MAX ? Len : QN_IPSET_NAME_MAX);
    memcpy(key, Name, n);
    key[n] = '\0';
    uint32_t id = 0;
    if (QN_IpsetIndexEntryQuery(key, &id) == 0) {
        QN_IPSET_GENERIC *set = id < s_IpsetArrSize ? _QN_IPSetGetById_RCU(static_cast<int32_t>(id)) : nullptr;
        if (set != nullptr && _QN_IPSetNameMatch(set, Name, Len))
            return set;
        if (set != nullptr)
            QN_IPSET_WARN("Ipset index entry mismatched: name=%s len=%zu id=%u setname=%s setlen=%zu", key, Len, id,
                          set->Name, strnlen(set->Name, QN_IPSET_NAME_LEN));
        else
            QN_IPSET_WARN("Ipset index entry stale: name=%s len=%zu id=%u", key, Len, id);
        QN_IpsetIndexEntryDel(key);
    }
    for (uint32_t i = 1; i < s_IpsetArrSize; i++) {
        QN_IPSET_GENERIC *set = _QN_IPSetGetById_RCU(static_cast<int32_t>(i));
        if (set != nullptr && _QN_IPSetNameMatch(set, Name, Len)) {
            QN_IpsetIndexEntryAdd(key, i);
            return set;
        }
    }
    return nullptr;
}

void _QN_IPSetRef(QN_IPSET_GENERIC *Set)
{
    __atomic_add_fetch(&Set->RefCnt, 1, __ATOMIC_SEQ_CST);
}

// Whoever brings the count to zero frees the set at once, with no further grace period. That works
// because the array's reference is dropped only from an RCU callback, when readers who could have
// found the set through the array are done.
void _QN_IPSetUnref(QN_IPSET_GENERIC *Set)
{
    if (__atomic_sub_fetch(&Set->RefCnt, 1, __ATOMIC_SEQ_CST) == 0)
        _QN_IPSetFree(Set);
}

// The reference is taken before the read section ends. Until then the array's reference cannot
// have been dropped, so the count is never raised from zero. The caller owns the reference it gets
// back.
QN_IPSET_GENERIC *_QN_IPSetFindRefById(int32_t Id)
{
    QN_RcuReadGuard rcu;
    QN_IPSET_GENERIC *set = _QN_IPSetGetById_RCU(Id);
    if (set != nullptr)
        _QN_IPSetRef(set);
    return set;
}

QN_IPSET_GENERIC *_QN_IPSetFindRefByName(const char *Name, size_t Len)
{
    QN_RcuReadGuard rcu;
    QN_IPSET_GENERIC *set = _QN_IPSetGetByName_RCU(Name, Len);
    if (set != nullptr)
        _QN_IPSetRef(set);
    return set;
}

// Gives up the array's reference after a grace period. Call it once per set and only after
// unpublishing, as a second call would drop a reference that someone else owns.
void _QN_IPSetFree_RCU(QN_IPSET_GENERIC *Set)
{
    QN_CallRcu(&Set->RcuHead, _QN_IPSetFreeCallback);
}

// Takes the set out of the array without freeing it or touching the name index. With SwapWith the
// data pointers are exchanged in the same locked step, so Dst keeps its id and name but gets new
// contents. If Set is 7 and Dst is 3, id 3 now serves what 7 held, and the old contents of 3 go
// when 7 is freed.
BOOL _QN_IPSetUnpublish(QN_IPSET_GENERIC *Set, void *, BOOL SwapWith, QN_IPSET_GENERIC *Dst)
{
    QN_SpinGuard guard(&s_IpsetArrLock);
    if (s_IpsetArr == nullptr || Set->Destroyed || s_IpsetArr[Set->Id].Set != Set)
        return FALSE;
    // Both sets are checked before anything is written, so a FALSE result leaves both untouched.
    if (SwapWith && (Dst->Destroyed || s_IpsetArr[Dst->Id].Set != Dst))
        return FALSE;
    Set->Destroyed = 1;
    QN_RcuAssignPointer(s_IpsetArr[Set->Id].Set, static_cast<QN_IPSET_GENERIC *>(nullptr));
    if (SwapWith) {
        void *src = Set->SetData;
        QN_RcuAssignPointer(Set->SetData, Dst->SetData);
        QN_RcuAssignPointer(Dst->SetData, src);
    }
    if (s_IpsetUseNum > 0)
        s_IpsetUseNum--;
    return TRUE;
}

// Tells the super sets that list this one to drop its id, which can be given to another set once
// this one is freed.
void _QN_IPSetFreeCheckSuper(QN_IPSET_GENERIC *Set)
{
    QN_IPSET_FLEX_ARRAY_DATA *data;
    {
        QN_SpinGuard guard(&Set->SuperSets.Lock);
        // Detached under the lock, so that the calls into the super sets below run without it. A
        // reader may still be on the old list, hence the RCU free at the end.
        data = Set->SuperSets.Data;
        QN_RcuAssignPointer(Set->SuperSets.Data, static_cast<QN_IPSET_FLEX_ARRAY_DATA *>(nullptr));
    }
    if (data == nullptr)
        return;
    for (uint32_t i = 0; i < data->Num; i++) {
        uint32_t superId = data->Ids[i];
        QN_RcuReadGuard rcu;
        QN_IPSET_GENERIC *super = superId < s_IpsetArrSize ? _QN_IPSetGetById_RCU(superId) : nullptr;
        if (super != nullptr && super->Type == QN_IPSET_TYPE_SUPER) {
            void *obj = QN_RcuDereference(super->SetData);
            if (obj != nullptr)
                QN_IPSetSuperDelSub(obj, static_cast<int32_t>(Set->Id));
        }
    }
    QN_IPSetFlexArrayDataFree_RCU(data);
}

// Shared end of both destroy calls. The caller must hold its own reference, because Set is still
// read after it has left the array.
static int _QN_IPSetDestroy(QN_IPSET_GENERIC *Set, uint8_t Flag)
{
    // With flag 2, a set that is not itself a super set stays as long as a super set refers to it;
    // a SuperRefCnt of 1 is enough. The call still returns 0.
    if (Flag == 2 && Set->Type != QN_IPSET_TYPE_SUPER && __atomic_load_n(&Set->SuperRefCnt, __ATOMIC_SEQ_CST) > 0)
        return 0;
    char name[QN_IPSET_NAME_LEN];
    {
        QN_ReadGuard g(&Set->Lock);
        memcpy(name, Set->Name, sizeof(name));
    }
    {
        QN_SpinGuard guard(&s_IpsetArrLock);
        // Two destroys may race to this point. The first sets Destroyed under the lock; the second
        // gets -ENOENT and so does not drop the array's reference again.
        if (s_IpsetArr == nullptr || Set->Destroyed || s_IpsetArr[Set->Id].Set != Set)
            return -ENOENT;
        Set->Destroyed = 1;
        QN_RcuAssignPointer(s_IpsetArr[Set->Id].Set, static_cast<QN_IPSET_GENERIC *>(nullptr));
        if (Set->Type == QN_IPSET_TYPE_SUPER && Set->SetData != nullptr)
            QN_IPSetSuperSetGCRecurse(Set->SetData, Flag);
        if (s_IpsetUseNum > 0)
            s_IpsetUseNum--;
    }
    // The index entry goes only when it still names this set: the name may be taken again.
    uint32_t indexed = 0;
    if (QN_IpsetIndexEntryQuery(name, &indexed) == 0 && indexed == Set->Id)
        QN_IpsetIndexEntryDel(name);
    if (HookGet(&s_IPSetFuncExit) != nullptr)
        QN_IPSetWorkInsert(name, QN_IPSET_WORK_DESTROY);
    _QN_IPSetFreeCheckSuper(Set);
    QN_IPSET_INFO("destroy ipset %s id %d successful", name, Set->Id);
    _QN_IPSetFree_RCU(Set);
    return 0;
}

// A name that already exists with the same type also returns 0: IdOut gets the existing id, and
// Size has no effect on that set. A different type gives -EEXIST and leaves IdOut alone.
int QN_IPSetCreateWithIdOut(const char *Name, size_t Len, uint8_t Type, uint32_t Size, int32_t *IdOut)
{
    if (!_QN_IPSetNameValid(Name, Len)) {
        QN_IPSET_WARN("Invalid ipset name: %s.", Name != nullptr ? Name : "(null)");
        return -EINVAL;
    }
    if (s_IpsetArr == nullptr)
        return -ENOMEM;
    // The zeroing matters: an early failure hands the set to _QN_IPSetFree, which relies on null
    // Ops and null data to see what was not built.
    QN_IPSET_GENERIC *set = static_cast<QN_IPSET_GENERIC *>(QN_MemZeroAlloc_NoTrace(g_SetModID, sizeof(*set), 0));
    if (set == nullptr) {
        QN_IPSET_ERR("Out of memory!");
        return -ENOMEM;
    }
    size_t n = strnlen(Name, Len);
    memcpy(set->Name, Name, n);
    set->Name[n] = '\0';
    set->Type = Type;
    QN_RwlockInit(&set->Lock);
    QN_SpinlockInit(&set->SuperSets.Lock);
    set->Ops = QN_SetOpsGet(Type);
    if (set->Ops == nullptr) {
        QN_IPSET_ERR("No set operation!");
        _QN_IPSetFree(set);
        return -ENOMEM;
    }
    // The set is built before the array lock is taken, so that the type's own allocation does not
    // run under a spinlock. The price is that a duplicate name is noticed only afterwards and the
    // new set is thrown away.
    void *data = set->Ops->Create(Size);
    if (data == nullptr) {
        _QN_IPSetFree(set);
        return -ENOMEM;
    }
    QN_RcuAssignPointer(set->SetData, data);

    int32_t foundId = 0;
    uint8_t foundType = 0;
    uint32_t freeSlot = 0;
    {
        QN_SpinGuard guard(&s_IpsetArrLock);
        // The scan cannot stop at the first free slot, because a set with the same name may sit in
        // a higher one.
        for (uint32_t i = 1; i < s_IpsetArrSize; i++) {
            QN_IPSET_SLOT *slot = &s_IpsetArr[i];
            if ((slot->Flags & QN_IPSET_SLOT_IN_USE) != 0 && slot->Set != nullptr) {
                if (_QN_IPSetNameMatch(slot->Set, set->Name, QN_IPSET_NAME_LEN)) {
                    foundId = static_cast<int32_t>(i);
                    foundType = slot->Set->Type;
                    break;
                }
            } else if (freeSlot == 0 && (slot->Flags & QN_IPSET_SLOT_IN_USE) == 0 && slot->Set == nullptr) {
                // A slot marked in use with a null pointer belongs to a destroyed set that is not
                // freed yet, and is passed over. With slot 1 taken, 2 in that state and 3 and 4
                // empty, the new set gets id 3.
                freeSlot = i;
            }
        }
        if (foundId == 0 && freeSlot != 0) {
            set->Id = freeSlot;
            // This reference is the array's, dropped by _QN_IPSetFreeCallback. Id and count are
            // set before the pointer is published, since a reader may take a reference at once.
            set->RefCnt = 1;
            s_IpsetArr[freeSlot].Flags |= QN_IPSET_SLOT_IN_USE;
            QN_RcuAssignPointer(s_IpsetArr[freeSlot].Set, set);
            s_IpsetUseNum++;
        }
    }
    if (foundId != 0) {
        QN_IPSET_INFO("the set name is already exist: name=%s!", set->Name);
        set->Id = 0;
        _QN_IPSetFree(set);
        if (foundType != Type)
            return -EEXIST;
        if (IdOut != nullptr)
            *IdOut = foundId;
        return 0;
    }
    if (freeSlot == 0) {
        QN_IPSET_ERR("Can't assign an available set entry for the new set.");
        set->Id = 0;
        _QN_IPSetFree(set);
        return -ENOMEM;
    }
    QN_IPSET_INFO("create ipset %s id %d successful", set->Name, set->Id);
    // Lookup by name does not depend on this entry: without it the scan finds the set and adds the
    // entry then.
    QN_IpsetIndexEntryAdd(set->Name, set->Id);
    if (HookGet(&s_IPSetFuncInit) != nullptr)
        QN_IPSetWorkInsert(set->Name, QN_IPSET_WORK_CREATE);
    if (IdOut != nullptr)
        *IdOut = static_cast<int32_t>(set->Id);
    return 0;
}

int QN_IPSetCreate(const char *Name, size_t Len, uint8_t Type, uint32_t Size)
{
    return QN_IPSetCreateWithIdOut(Name, Len, Type, Size, nullptr);
}

// The guard's reference keeps the set alive while _QN_IPSetDestroy works on it, so the array's
// reference can be given up in the middle of that call.
int QN_IPSetDestroyById(int32_t Id, uint8_t RecurFlag)
{
    if (!_QN_IPSetIdValid(Id))
        return IdInvalid(Id);
    QN_IPSetRefGuard ref(_QN_IPSetFindRefById(Id));
    if (ref.get() == nullptr)
        return -ENOENT;
    return _QN_IPSetDestroy(ref.get(), RecurFlag);
}

int QN_IPSetDestroyByName(const char *Name, size_t Len, uint8_t RecurFlag)
{
    if (!_QN_IPSetNameValid(Name, Len))
        return NameInvalid(Name);
    QN_IPSetRefGuard ref(_QN_IPSetFindRefByName(Name, Len));
    if (ref.get() == nullptr)
        return -ENOENT;
    return _QN_IPSetDestroy(ref.get(), RecurFlag);
}

// The data pointer is read and used inside one read section, because _QN_IPSetUnpublish can swap
// it. A reference on the set keeps the set alive but does not pin that pointer.
static int _QN_IPSetFlush(QN_IPSET_GENERIC *Set)
{
    QN_RcuReadGuard rcu;
    void *obj = QN_RcuDereference(Set->SetData);
    if (obj == nullptr || Set->Ops == nullptr)
        return -EINVAL;
    Set->Ops->Flush(Set->Id, obj);
    QN_IPSET_INFO("Flush ipset id: %d, name:%s", Set->Id, Set->Name);
    return 0;
}

int QN_IPSetFlushById(int32_t Id)
{
    if (!_QN_IPSetIdValid(Id))
        return IdInvalid(Id);
    QN_IPSetRefGuard ref(_QN_IPSetFindRefById(Id));
    return ref.get() == nullptr ? -ENOENT : _QN_IPSetFlush(ref.get());
}

int QN_IPSetFlushByName(const char *Name, size_t Len)
{
    if (!_QN_IPSetNameValid(Name, Len))
        return NameInvalid(Name);
    QN_IPSetRefGuard ref(_QN_IPSetFindRefByName(Name, Len));
    return ref.get() == nullptr ? -ENOENT : _QN_IPSetFlush(ref.get());
}

// Returns an id without a reference, so the set may be gone by the time the id is used, and the
// caller must be ready for -ENOENT from later calls.
int QN_IPSetGetIdByName(const char *Name, size_t Len, int32_t *Id)
{
    if (!_QN_IPSetNameValid(Name, Len) || Id == nullptr)
        return NameInvalid(Name);
    QN_RcuReadGuard rcu;
    QN_IPSET_GENERIC *set = _QN_IPSetGetByName_RCU(Name, Len);
    if (set == nullptr) {
        QN_IPSET_WARN("GetIdByName ENOENT(name=%.63s reqLen=%zu actualLen=%zu max=%u)", Name, Len,
                      strnlen(Name, QN_IPSET_NAME_LEN), QN_IPSET_NAME_LEN);
        return -ENOENT;
    }
    *Id = static_cast<int32_t>(set->Id);
    return 0;
}

// A short buffer gets a cut but terminated name and -ENFILE. The name proxy in a 4-byte buffer
// becomes pro. A name of exactly BufSize characters is cut as well, since the NUL needs room.
int QN_IPSetGetNameById(int32_t Id, char *Buf, size_t BufSize)
{
    if (!_QN_IPSetIdValid(Id) || Buf == nullptr || BufSize == 0)
        return IdInvalid(Id);
    QN_IPSetRefGuard ref(_QN_IPSetFindRefById(Id));
    if (ref.get() == nullptr) {
        QN_IPSET_INFO("input ID(%d) is invalid!", Id);
        return -ENOENT;
    }
    QN_ReadGuard g(&ref.get()->Lock);
    size_t len = strnlen(ref.get()->Name, QN_IPSET_NAME_LEN);
    if (len >= BufSize) {
        memcpy(Buf, ref.get()->Name, BufSize - 1);
        Buf[BufSize - 1] = '\0';
        return -ENFILE;
    }
    memcpy(Buf, ref.get()->Name, len + 1);
    return 0;
}

// Type may be null, which turns the call into a test of whether the id exists.
int QN_IPSetGetTypeById(int32_t Id, uint8_t *Type)
{
    if (!_QN_IPSetIdValid(Id))
        return IdInvalid(Id);
    QN_RcuReadGuard rcu;
    QN_IPSET_GENERIC *set = _QN_IPSetGetById_RCU(Id);
    if (set == nullptr)
        return -ENOENT;
    if (Type != nullptr)
        *Type = set->Type;
    return 0;
}

uint32_t QN_IPSetArrSizeGet(void)
{
    return s_IpsetArrSize;
}

uint32_t QN_IPSetUseNumGet(void)
{
    QN_SpinGuard guard(&s_IpsetArrLock);
    return s_IpsetUseNum;
}

// Keeps two records on the sub set in step: a count, which _QN_IPSetDestroy reads for flag 2, and
// a list of super set ids, which _QN_IPSetFreeCheckSuper walks. Each add needs one matching
// removal, or a set is kept or released wrongly. A sub set that is no longer published is skipped
// silently.
static void SuperRefChange(int32_t SubId, int32_t SuperId, bool Add)
{
    if (!_QN_IPSetIdValid(SubId)) {
        QN_IPSET_WARN("Invalid ipset id: %d.", SubId);
        return;
    }
    if (!_QN_IPSetIdValid(SuperId)) {
        QN_IPSET_WARN("Invalid super ipset id: %d.", SuperId);
        return;
    }
    QN_RcuReadGuard rcu;
    QN_IPSET_GENERIC *set = _QN_IPSetGetById_RCU(SubId);
    if (set == nullptr)
        return;
    if (Add) {
        __atomic_add_fetch(&set->SuperRefCnt, 1, __ATOMIC_SEQ_CST);
        QN_IPSetFlexArrayAdd(&set->SuperSets, static_cast<uint32_t>(SuperId));
    } else {
        __atomic_sub_fetch(&set->SuperRefCnt, 1, __ATOMIC_SEQ_CST);
        QN_IPSetFlexArrayDel(&set->SuperSets, static_cast<uint32_t>(SuperId));
    }
}

void QN_IPSetSubRefSuper(int32_t SubId, int32_t SuperId)
{
    SuperRefChange(SubId, SuperId, true);
}

void QN_IPSetSubUnrefSuper(int32_t SubId, int32_t SuperId)
{
    SuperRefChange(SubId, SuperId, false);
}

// A type may leave GetEntryNum null and gets -EINVAL here. Destroy, Flush, MemUsage and Gc are
// called without such a test, so a type has to supply them.
int _QN_IPSetGetEntryNum(QN_IPSET_GENERIC *Set, uint32_t *Num)
{
    QN_RcuReadGuard rcu;
    void *obj = QN_RcuDereference(Set->SetData);
    if (obj == nullptr) {
        QN_IPSET_WARN("Invalid ipset data");
        return -EINVAL;
    }
    if (Set->Ops->GetEntryNum == nullptr) {
        QN_IPSET_WARN("ipset does not implement this api");
        return -EINVAL;
    }
    return Set->Ops->GetEntryNum(obj, Num);
}

int QN_IPSetGetEntryNumById(int32_t Id, uint32_t *Num)
{
    if (!_QN_IPSetIdValid(Id) || Num == nullptr)
        return IdInvalid(Id);
    QN_IPSetRefGuard ref(_QN_IPSetFindRefById(Id));
    if (ref.get() == nullptr)
        return -ENOENT;
    int ret = _QN_IPSetGetEntryNum(ref.get(), Num);
    if (ret != 0)
        QN_IPSET_WARN("IPSet Get Entry Num failed, set: %d:%s", Id, ref.get()->Name);
    return ret;
}

// The count goes out through Msg as four bytes in host byte order. Pos moves past them before the
// lookup, so the caller finds it advanced after a lookup error too.
int QN_IPSetGetEntryNumByName(const char *Name, size_t Len, QN_FLEXIBLE_MSG *Msg)
{
    if (Msg == nullptr)
        return -EINVAL;
    if (!QN_FlexMsgDataMaybePull(Msg, sizeof(uint32_t)))
        return -ENOMEM;
    char *slot = Msg->FlexBuf + Msg->Pos;
    Msg->Pos += sizeof(uint32_t);
    uint32_t num = 0;
    QN_IPSetRefGuard ref(_QN_IPSetFindRefByName(Name, Len));
    if (ref.get() == nullptr)
        return -ENOENT;
    int ret = _QN_IPSetGetEntryNum(ref.get(), &num);
    if (ret != 0) {
        QN_IPSET_WARN("IPSet Get Entry Num  failed");
        return ret;
    }
    memcpy(slot, &num, sizeof(num));
    return 0;
}

static size_t MemUsage(QN_IPSET_GENERIC *Set)
{
    QN_RcuReadGuard rcu;
    void *obj = QN_RcuDereference(Set->SetData);
    return obj != nullptr ? Set->Ops->MemUsage(Set->Id, obj) : 0;
}

// An invalid id, a missing set and a set without data all give 0; the caller cannot tell them
// apart.
size_t QN_IPSetMemSizeById(int32_t Id)
{
    if (!_QN_IPSetIdValid(Id))
        return 0;
    QN_IPSetRefGuard ref(_QN_IPSetFindRefById(Id));
    return ref.get() != nullptr ? MemUsage(ref.get()) : 0;
}

size_t QN_IPSetMemSizeByName(const char *Name, size_t Len)
{
    if (!_QN_IPSetNameValid(Name, Len))
        return 0;
    QN_IPSetRefGuard ref(_QN_IPSetFindRefByName(Name, Len));
    return ref.get() != nullptr ? MemUsage(ref.get()) : 0;
}

// The walk takes neither the array lock nor references, so the sum is not a snapshot: sets may
// come and go while it runs.
size_t QN_IPSetMemSizeTotal(void)
{
    size_t total = static_cast<size_t>(s_IpsetArrSize) * sizeof(QN_IPSET_GENERIC);
    QN_RcuReadGuard rcu;
    for (uint32_t i = 1; i < s_IpsetArrSize; i++) {
        QN_IPSET_GENERIC *set = _QN_IPSetGetById_RCU(static_cast<int32_t>(i));
        if (set != nullptr) {
            void *obj = QN_RcuDereference(set->SetData);
            if (obj != nullptr)
                total += set->Ops->MemUsage(set->Id, obj);
        }
    }
    return total;
}

// Only a read section is held, not a writer lock, so the store is atomic and the last of several
// concurrent writers wins.
int _QN_IPSetSetVersionByName(const char *Name, size_t Len, uint64_t Version)
{
    QN_RcuReadGuard rcu;
    QN_IPSET_GENERIC *set = _QN_IPSetGetByName_RCU(Name, Len);
    if (set == nullptr)
        return -ENOENT;
    __atomic_store_n(&set->Version, Version, __ATOMIC_SEQ_CST);
    return 0;
}

// A missing set still puts eight bytes of zero in the message, along with -ENOENT. A null Msg or a
// failed pull gives -ENOMEM and writes nothing. The version is copied out first, so the message is
// filled outside the read section.
int _QN_IPSetGetVersionByName(const char *Name, size_t Len, QN_FLEXIBLE_MSG *Msg)
{
    if (Msg == nullptr || !QN_FlexMsgDataMaybePull(Msg, sizeof(uint64_t)))
        return -ENOMEM;
    uint64_t version = 0;
    int ret = 0;
    {
        QN_RcuReadGuard rcu;
        QN_IPSET_GENERIC *set = _QN_IPSetGetByName_RCU(Name, Len);
        if (set == nullptr)
            ret = -ENOENT;
        else
            version = __atomic_load_n(&set->Version, __ATOMIC_SEQ_CST);
    }
    QN_FlexMsgUnsafeSetData(Msg, &version, sizeof(version));
    return ret;
}

// The caller is not told of a failed allocation: it is logged and the event is lost. Name may be
// null for an event that needs none, such as garbage collection.
void QN_IPSetWorkInsert(const char *Name, uint32_t Kind)
{
    QN_IPSET_WORK_ELEM *elem =
        static_cast<QN_IPSET_WORK_ELEM *>(QN_MemZeroAlloc_NoTrace(g_SetModID, sizeof(QN_IPSET_WORK_ELEM), 0));
    if (elem == nullptr) {
        QN_IPSET_ERR("WorkEle kmalloc fail.");
        return;
    }
    if (Name != nullptr)
        QN_SafeStrCopy(elem->Name, sizeof(elem->Name), Name);
    elem->Kind = Kind;
    {
        QN_SpinGuard guard(&s_IpsetWorkLock);
        QN_ListAddTail(&elem->List, &s_IpsetWorkList);
    }
    // Comes after the element is on the list; scheduled earlier, the worker could find the list
    // empty and leave the element waiting.
    QN_ScheduleWork(&s_IpsetWork);
}

// A Kind other than create is answered for the exit hook.
BOOL _QN_IPSetHookRegistered(uint32_t Kind)
{
    return HookGet(Kind == QN_IPSET_WORK_CREATE ? &s_IPSetFuncInit : &s_IPSetFuncExit) != nullptr;
}

void QN_IPSetInitFuncRegister(QN_IPSET_HOOK_FUNC Func)
{
    __atomic_store_n(&s_IPSetFuncInit, Func, __ATOMIC_RELEASE);
}
// Affects later loads only: a worker that has already fetched the old pointer may still call it
// after this returns.
void QN_IPSetInitFuncUnregister(void)
{
    __atomic_store_n(&s_IPSetFuncInit, static_cast<QN_IPSET_HOOK_FUNC>(nullptr), __ATOMIC_RELEASE);
}
void QN_IPSetExitFuncRegister(QN_IPSET_HOOK_FUNC Func)
{
    __atomic_store_n(&s_IPSetFuncExit, Func, __ATOMIC_RELEASE);
}
void QN_IPSetExitFuncUnregister(void)
{
    __atomic_store_n(&s_IPSetFuncExit, static_cast<QN_IPSET_HOOK_FUNC>(nullptr), __ATOMIC_RELEASE);
}

// The read section spans the whole pass, so sets destroyed meanwhile are not freed until the pass
// is over.
void QN_IPSetDoGc(void)
{
    QN_RcuReadGuard rcu;
    for (uint32_t i = 1; i < s_IpsetArrSize; i++) {
        QN_IPSET_GENERIC *set = _QN_IPSetGetById_RCU(static_cast<int32_t>(i));
        if (set == nullptr)
            continue;
        void *obj = QN_RcuDereference(set->SetData);
        if (obj != nullptr)
            set->Ops->Gc(set->Id, obj);
    }
}

// Returns one static buffer that each call rewrites, so the caller must not free it.
const char *QN_IPSetVersion(void)
{
    QN_SNPrintf(s_IpsetVersion, sizeof(s_IpsetVersion), "QN IpSet version: 6.1.0.1436, git: %s, build: %s %s\n",
                QN_BuildRevision(), __DATE__, __TIME__);
    return s_IpsetVersion;
}

// Returns the number of characters stored, not the full text length. With Size 16 and a longer
// text, the result is 15, leaving one byte for the NUL.
int QN_IPSetVersion(char *Buf, uint32_t Size)
{
    if (Buf == nullptr || Size == 0)
        return 0;
    uint32_t n = QN_SNPrintf(Buf, Size, "%s", QN_IPSetVersion());
    return static_cast<int>(n < Size ? n : Size - 1);
}

// ---- Start and stop ----

namespace {

struct TypeReg {
    int (*Reg)(void);
    void (*Unreg)(void);
};

// Start registers in this order and UnregisterTypes goes backwards, so a type placed later may
// depend on an earlier one.
const TypeReg kTypes[] = {
    {QN_IPSetHashNetRegister, QN_IPSetHashNetUnregister},   {QN_IPSetHashNetExtRegister, QN_IPSetHashNetExtUnregister},
    {QN_IPSetHashIpRegister, QN_IPSetHashIpUnregister},     {QN_IPSetHashIpPortRegister, QN_IPSetHashIpPortUnregister},
    {QN_IPSetHashMacRegister, QN_IPSetHashMacUnregister},   {QN_IPSetSuperRegister, QN_IPSetSuperUnregister},
    {QN_PortSetBitmapRegister, QN_PortSetBitmapUnregister}, {QN_PortSetRefcntRegister, QN_PortSetRefcntUnregister},
};

// Count is how many entries are registered, not an index: 3 unregisters entries 2, 1 and 0, and 0
// does nothing.
void UnregisterTypes(size_t Count)
{
    while (Count > 0)
        kTypes[--Count].Unreg();
}

} // namespace

// A failure jumps to the label that undoes the steps already done, and the labels fall through
// from the latest step to the earliest. A new step needs its undo code at the matching place.
int QN_IPSetInit(void)
{
    if (sg_IpsetInited)
        return 0;
    int ret = QN_LogModuleRegister(QN_LOG_MOD_IPSET, "IPSET", QN_LOG_LEVEL_INFO, 5, 50);
    // A failed log registration does not stop the start; this only tells the failure path whether
    // there is something to unregister.
    bool logRegistered = ret == 0;
    g_SetModID = QN_MemModRegister("SetModule", sizeof("SetModule") - 1);
    if (g_SetModID < 0) {
        QN_IPSET_ERR("IPSet memory module register error!");
        ret = -ENOMEM;
        goto fail_log;
    }
    QN_SetOpsInit();
    // Declared outside the loop because the failure path needs the count. If entry 3 fails, types
    // is 3 and entries 0 to 2 are undone; a failure after the loop undoes the full table.
    size_t types;
    for (types = 0; types < QN_ARRAY_SIZE(kTypes); types++) {
        ret = kTypes[types].Reg();
        if (ret != 0)
            goto fail_types;
    }
    if (s_IpsetArrSize < QN_IPSET_ARR_SIZE_MIN)
        s_IpsetArrSize = QN_IPSET_ARR_SIZE_MIN;
    ret = QN_IpsetIndexInit();
    if (ret != 0)
        goto fail_types;
    s_IpsetUseNum = 0;
    {
        QN_IPSET_SLOT *arr = static_cast<QN_IPSET_SLOT *>(
            QN_VmemZeroAlloc(g_SetModID, static_cast<size_t>(s_IpsetArrSize) * sizeof(QN_IPSET_SLOT)));
        if (arr == nullptr) {
            QN_IPSET_ERR("s_IpsetArr alloc failed");
            ret = -ENOMEM;
            goto fail_index;
        }
        // The locks and the worker must be ready before the array is published, because a non-null
        // s_IpsetArr is what lets QN_IPSetCreateWithIdOut go ahead.
        QN_SpinlockInit(&s_IpsetArrLock);
        QN_SpinlockInit(&s_IpsetWorkLock);
        QN_PrepareWork(&s_IpsetWork, IpsetWorkFunc);
        QN_RcuAssignPointer(s_IpsetArr, arr);
    }
    ret = QN_IPSetTimeoutInit();
    if (ret != 0)
        goto fail_arr;
    ret = QN_IpsetDispatchInit();
    if (ret != 0)
        goto fail_timer;
    ret = QN_IPSetImcConfInit();
    if (ret != 0)
        goto fail_dispatch;
    // Set last, so that a failed start can be tried again.
    sg_IpsetInited = true;
    QN_IPSET_INFO("IPSet init success!");
    return 0;

fail_dispatch:
    QN_IpsetDispatchExit();
fail_timer:
    QN_IPSetTimeoutExit();
fail_arr:
    // The worker must be stopped before the array is freed, since a garbage collection event scans
    // it.
    QN_CancelWorkSync(&s_IpsetWork);
    QN_DestroyWork(&s_IpsetWork);
    QN_VmemFree(g_SetModID, s_IpsetArr);
    s_IpsetArr = nullptr;
fail_index:
    QN_IpsetIndexExit();
fail_types:
    UnregisterTypes(types);
    QN_IPSET_ERR("IPSet init failed(err=%d)", ret);
    QN_MemModUnRegister(g_SetModID);
    g_SetModID = -1;
fail_log:
    if (logRegistered)
        QN_LogModuleUnregister(QN_LOG_MOD_IPSET);
    return ret;
}

// Sets are taken down directly and not through _QN_IPSetDestroy, so no exit hook events are queued
// for them, and the name index is dropped as a whole.
void QN_IPSetExit(void)
{
    if (sg_IpsetInited) {
        sg_IpsetInited = false;
        QN_IPSetImcConfExit();
        QN_IpsetDispatchExit();
        QN_IPSetTimeoutExit();
        QN_CancelWorkSync(&s_IpsetWork);
        {
            QN_SpinGuard guard(&s_IpsetWorkLock);
            QN_IPSET_WORK_ELEM *elem, *next;
            // Cancelling stops the worker but leaves its list alone, so events still waiting are
            // freed here without being handled.
            QN_ListForEachEntrySafe(elem, next, &s_IpsetWorkList, List)
            {
                QN_ListDel(&elem->List);
                QN_MemFree_NoTrace(g_SetModID, elem);
            }
        }
        QN_DestroyWork(&s_IpsetWork);
        for (uint32_t i = 1; i < s_IpsetArrSize; i++) {
            QN_IPSET_GENERIC *set;
            {
                QN_SpinGuard guard(&s_IpsetArrLock);
                set = s_IpsetArr[i].Set;
                if (set != nullptr) {
                    set->Destroyed = 1;
                    // Unpublished before the free is queued, so new readers cannot find the set
                    // while the free waits for the current ones.
                    QN_RcuAssignPointer(s_IpsetArr[i].Set, static_cast<QN_IPSET_GENERIC *>(nullptr));
                }
            }
            if (set != nullptr)
                QN_CallRcu(&set->RcuHead, _QN_IPSetForceFreeCallback);
        }
        // The queued free callbacks still use the array, the types' operations and g_SetModID,
        // which are released below, so they must finish first. The second wait covers callbacks
        // queued by those of the first round.
        QN_RcuBarrier();
        QN_RcuBarrier();
        QN_IpsetIndexExit();
        QN_VmemFree(g_SetModID, s_IpsetArr);
        QN_RcuAssignPointer(s_IpsetArr, static_cast<QN_IPSET_SLOT *>(nullptr));
        s_IpsetUseNum = 0;
        UnregisterTypes(QN_ARRAY_SIZE(kTypes));
        QN_MemModUnRegister(g_SetModID);
        g_SetModID = -1;
        QN_LogModuleUnregister(QN_LOG_MOD_IPSET);
    }
    QN_LOG(QN_LOG_MOD_DEFAULT, QN_LOG_LEVEL_INFO, "IPSet exit success!\n");
}

void QN_IPSetDumpStructSize(void)
{
    QN_IPSET_INFO("=================ipset======================");
// The label is made from the type name itself, so the text and the size cannot drift apart.
#define QN_IPSET_SIZE_LINE(t) QN_IPSET_INFO("sizeof(" #t ")=%zu", sizeof(t))
    QN_IPSET_SIZE_LINE(QN_IPSET_GENERIC);
    QN_IPSET_SIZE_LINE(QN_IPSET_FLEX_ARRAY);
    QN_IPSET_SIZE_LINE(QN_IPSET_DUMP_NET);
    QN_IPSET_SIZE_LINE(QN_IPSET_DUMP_NET_EXT);
    QN_IPSET_SIZE_LINE(QN_IPSET_DUMP_PORT);
    QN_IPSET_SIZE_LINE(QN_IPSET_DUMP_IP);
    QN_IPSET_SIZE_LINE(QN_IPSET_DUMP_IP_PORT);
    QN_IPSET_SIZE_LINE(QN_IPSET_DUMP_MAC);
    QN_IPSET_SIZE_LINE(QN_IPSET_DUMP_SETID);
    QN_IPSET_SIZE_LINE(QN_IPSET_DUMP_SETINFO);
    QN_IPSET_SIZE_LINE(QN_IPSET_GENERIC);
    QN_IPSET_SIZE_LINE(QN_IPSET_QUERY_RESULT_POLICY);
    QN_IPSET_SIZE_LINE(QN_IPSET_QUERY_RESULT_DOMAIN);
    QN_IPSET_SIZE_LINE(QN_IPSET_QUERY_RESULT);
    QN_IPSET_SIZE_LINE(QN_CONF_IPSET);
#undef QN_IPSET_SIZE_LINE
}
