// The registry of set types: one operation table per type id, with defaults in the slots a
// type leaves empty, and a count of the sets that hold each table.
#include "ipset/src/qn_ipset_internal.h"
#include "tessel/common/qn_mem.h"

namespace {

// Keeps the registered types in a linked list, searched from the front under one spinlock that
// also guards the reference counts. QN_SetOpsInit prepares that lock and has to run before the
// other calls that use it. Each QN_SetOpsGet that returns a table is to be paired with a
// QN_SetOpsPut for the same type, because QN_SetOpsUnregister refuses while the count is above
// zero. A node holds the caller's table by pointer, so the table must stay valid while it is
// registered.
typedef struct _QN_SET_OPS_NODE {
    uint8_t Type;
    uint16_t RefCnt;
    QN_SET_OPS *Ops;
    QN_LIST_HEAD List;
} QN_SET_OPS_NODE;

QN_LIST_HEAD_DEFINE(g_OpsList);
QN_SPINLOCK_T g_OpsListLock;

void *DefaultCreate(uint32_t)
{
    return nullptr;
}
void DefaultNoop(uint32_t, void *) {}
// Stands in for both Add and Del: reports success and changes nothing.
int DefaultEntryOp(uint32_t, void *, const QN_CONF_IPSET_ENTRY *)
{
    return 0;
}
// Returns 0 without writing to the result, so the caller's initial contents remain.
int DefaultQuery(uint32_t, void *, const QN_CONF_IPSET_ENTRY *, const QN_CONF_IPSET_QUERY_OPTION *,
                 QN_IPSET_QUERY_RESULT *)
{
    return 0;
}
int DefaultDiff(uint32_t, uint32_t, void *, void *, QN_LIST_HEAD *)
{
    return 0;
}
size_t DefaultMemUsage(uint32_t, void *)
{
    return 0;
}
int DefaultDump(uint32_t, void *, QN_LIST_HEAD *)
{
    return 0;
}

// The caller must hold g_OpsListLock, both for the walk and while it uses the returned node.
QN_SET_OPS_NODE *FindLocked(uint8_t Type)
{
    QN_SET_OPS_NODE *node;
    QN_ListForEachEntry(node, &g_OpsList, List)
    {
        if (node->Type == Type)
            return node;
    }
    return nullptr;
}

} // namespace

void QN_SetOpsInit(void)
{
    static bool inited = false;
    // A repeated call must not initialise the lock again, as it may be in use by then.
    if (!inited) {
        QN_SpinlockInit(&g_OpsListLock);
        inited = true;
    }
}

int QN_SetOpsRegister(uint8_t Type, QN_SET_OPS *Ops)
{
    if (Ops == nullptr)
        return -EINVAL;
    // Allocated before the lock is taken, which keeps the allocation out of the spinlock. The
    // result is checked only after the duplicate test, so a type already present is reported as
    // such even when memory ran out.
    QN_SET_OPS_NODE *node = static_cast<QN_SET_OPS_NODE *>(QN_MemZeroAlloc_NoTrace(g_SetModID, sizeof(*node), 0));
    QN_SpinGuard guard(&g_OpsListLock);
    if (FindLocked(Type) != nullptr) {
        QN_MemFree_NoTrace(g_SetModID, node);
        return QN_IPSET_ERR_TYPE_REGISTERED;
    }
    if (node == nullptr)
        return -ENOMEM;
    // The defaults are written into the caller's own table, which therefore has to be writable.
    // Dump2FlexMsg, GetEntryNum and GetEntrySize get no default and stay null if the type left
    // them so.
    if (Ops->Create == nullptr)
        Ops->Create = DefaultCreate;
    if (Ops->Destroy == nullptr)
        Ops->Destroy = DefaultNoop;
    if (Ops->Add == nullptr)
        Ops->Add = DefaultEntryOp;
    if (Ops->Del == nullptr)
        Ops->Del = DefaultEntryOp;
    if (Ops->Query == nullptr)
        Ops->Query = DefaultQuery;
    if (Ops->Diff == nullptr)
        Ops->Diff = DefaultDiff;
    if (Ops->Flush == nullptr)
        Ops->Flush = DefaultNoop;
    if (Ops->Gc == nullptr)
        Ops->Gc = DefaultNoop;
    if (Ops->MemUsage == nullptr)
        Ops->MemUsage = DefaultMemUsage;
    if (Ops->Dump == nullptr)
        Ops->Dump = DefaultDump;
    node->Type = Type;
    node->Ops = Ops;
    QN_ListAdd(&node->List, &g_OpsList);
    return 0;
}

void QN_SetOpsUnregister(uint8_t Type)
{
    QN_SET_OPS_NODE *node;
    {
        QN_SpinGuard guard(&g_OpsListLock);
        node = FindLocked(Type);
        if (node == nullptr)
            return;
        if (node->RefCnt == 0) {
            QN_ListDel(&node->List);
        } else {
            // The count is copied while the lock is held, and clearing node keeps the free at the
            // end from touching an entry that is still listed.
            uint16_t ref = node->RefCnt;
            node = nullptr;
            QN_SpinUnlock(&g_OpsListLock);
            QN_IPSET_ERR("Can't unregister settype=%d, for opsref=%d", Type, ref);
            // The guard unlocks when its scope ends, so the lock released for logging has to be
            // held again by then.
            QN_SpinLock(&g_OpsListLock);
        }
    }
    if (node != nullptr)
        QN_MemFree_NoTrace(g_SetModID, node);
}

QN_SET_OPS *QN_SetOpsGet(uint8_t Type)
{
    QN_SpinGuard guard(&g_OpsListLock);
    QN_SET_OPS_NODE *node = FindLocked(Type);
    if (node == nullptr)
        return nullptr;
    node->RefCnt++;
    return node->Ops;
}

void QN_SetOpsPut(uint8_t Type)
{
    QN_SpinGuard guard(&g_OpsListLock);
    QN_SET_OPS_NODE *node = FindLocked(Type);
    // The count stops at zero; an unmatched call would otherwise wrap it to 65535 and block
    // unregistering.
    if (node != nullptr && node->RefCnt > 0)
        node->RefCnt--;
}

const char *QN_IPSetTypeName(uint8_t Type)
{
    // The position in the array is the type id, so the order matters: 4 gives "hash:net", while 8
    // and above give "unknown".
    static const char *const names[] = {"super",       "hash:ip",      "hash:ip,port",
                                        "hash:mac",    "hash:net",     "hash:net,extension",
                                        "bitmap:port", "cntarray:port"};
    return Type < QN_ARRAY_SIZE(names) ? names[Type] : "unknown";
}
