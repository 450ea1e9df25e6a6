#include "cpe-agent/src/modules/policy_probe/qnCtrlPolicyProbe.h"

#include <assert.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "librtc/agent_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/include/qn_hash.h"
#include "tessel/linux-uspace/qn_thread.h"

namespace {

QN_LIST_HEAD s_PolicyProbeHashTable[POLICY_PROBE_HASH_SLOTS];
// The slots are empty lists from the program's start, so a walk before the start finds nothing.
const bool s_SlotsEmpty = [] {
    for (auto &h : s_PolicyProbeHashTable)
        QN_InitListHead(&h);
    return true;
}();
// The locks live for the whole process, so no walker ever meets a destroyed one.
std::shared_mutex s_PolicyProbeHashTableRWLock[POLICY_PROBE_HASH_SLOTS];
std::atomic<uint32_t> s_PolicyProbeEntryNum{0};
// The entry count changes together with the echo-id block it decides on: the last entry's delete
// (in one slot) and a first new entry's add (in another) must not interleave, or the delete
// would give back the block the add just took and the old one would never return. The block
// given back is always the one taken (s_EchoIdBlockStart), not the range the rounds use now.
// Taken inside a slot lock, never the other way round.
std::mutex s_EchoIdBlockLock;
bool s_EchoIdBlockHeld = false;
uint16_t s_EchoIdBlockStart = 0;
std::atomic<int32_t> s_PolicyProbeMemModId{-1};
QN_PLATFORM_THREAD_T s_PolicyProbeGc = {0, TRUE};
bool s_TableReady = false;

// The collector sleeps its second here; a stop wakes it at once.
// Never destroyed: a thread may still wait on it while the process exits, and destroying a
// condition with a waiter blocks the exit for good.
std::mutex &s_GcSleepMu = *new std::mutex;
std::condition_variable &s_GcSleepCond = *new std::condition_variable;

void StopThread(QN_PLATFORM_THREAD_T *T)
{
    if (T->Tid == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(s_GcSleepMu);
        QN_ThreadSetStop(T);
        s_GcSleepCond.notify_all();
    }
    pthread_join(T->Tid, nullptr);
    T->Tid = 0;
}

void *QN_PolicyProbeGcThread(void *)
{
    while (!QN_ThreadShouldStop(s_PolicyProbeGc)) {
        if (QNCtrl_PolicyProbeStatusGet() == POLICY_PROBE_ENTRY_STATUS_READY && QNCtrl_PolicyProbeEntryNumGet() != 0)
            QNCtrl_PolicyProbeTableGc();
        std::unique_lock<std::mutex> lock(s_GcSleepMu);
        s_GcSleepCond.wait_for(lock, std::chrono::seconds(1), [] { return QN_ThreadShouldStop(s_PolicyProbeGc); });
    }
    return nullptr;
}

} // namespace

uint32_t QNCtrl_PolicyProbeTableHashKey(uint32_t CustomerId, uint32_t PolicyId)
{
    return QN_Jhash2Words(CustomerId, PolicyId, 0) & 0x1fu;
}

QN_LIST_HEAD *QNCtrl_PolicyProbeHashTableSlotGet(uint32_t HashIndex)
{
    assert(HashIndex < POLICY_PROBE_HASH_SLOTS);
    return &s_PolicyProbeHashTable[HashIndex];
}

void QNCtrl_PolicyProbeTableSlotReadLock(uint32_t HashIndex)
{
    assert(HashIndex < POLICY_PROBE_HASH_SLOTS);
    s_PolicyProbeHashTableRWLock[HashIndex].lock_shared();
}

void QNCtrl_PolicyProbeTableSlotReadUnLock(uint32_t HashIndex)
{
    assert(HashIndex < POLICY_PROBE_HASH_SLOTS);
    s_PolicyProbeHashTableRWLock[HashIndex].unlock_shared();
}

void QNCtrl_PolicyProbeTableSlotWriteLock(uint32_t HashIndex)
{
    assert(HashIndex < POLICY_PROBE_HASH_SLOTS);
    s_PolicyProbeHashTableRWLock[HashIndex].lock();
}

void QNCtrl_PolicyProbeTableSlotWriteUnLock(uint32_t HashIndex)
{
    assert(HashIndex < POLICY_PROBE_HASH_SLOTS);
    s_PolicyProbeHashTableRWLock[HashIndex].unlock();
}

uint32_t QNCtrl_PolicyProbeEntryNumGet(void)
{
    return s_PolicyProbeEntryNum.load(std::memory_order_relaxed);
}

void *QNCtrl_PolicyProbeZeroAlloc(size_t Size)
{
    int id = s_PolicyProbeMemModId.load();
    if (id < 0)
        return nullptr;
    return QN_MemZeroAlloc_NoTrace(id, Size, 0);
}

void QNCtrl_PolicyProbeMemFree(void *Ptr)
{
    if (Ptr != nullptr)
        QN_MemFree_NoTrace(s_PolicyProbeMemModId.load(), Ptr);
}

int QNCtrl_PolicyProbeHashTableInit(void)
{
    if (s_TableReady)
        return 0;
    int id = QN_MemModRegister("policy_probe", 12);
    if (id < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to register policy probe memory! retcode=%d", id);
        return id;
    }
    s_PolicyProbeMemModId = id;
    (void)s_SlotsEmpty;
    s_PolicyProbeEntryNum = 0;
    s_TableReady = true;
    return 0;
}

void QNCtrl_PolicyProbeHashTableDestroy(void)
{
    if (!s_TableReady)
        return;
    for (uint32_t i = 0; i < POLICY_PROBE_HASH_SLOTS; ++i) {
        QNCtrl_PolicyProbeTableSlotWriteLock(i);
        QN_LIST_HEAD *pos, *n;
        QN_ListForEachSafe(pos, n, &s_PolicyProbeHashTable[i])
        {
            QNCtrl_PolicyProbeEntryDelete_NL(QN_ListEntry(pos, POLICY_PROBE_ENTRY, HList));
        }
        QNCtrl_PolicyProbeTableSlotWriteUnLock(i);
    }
    int id = s_PolicyProbeMemModId.exchange(-1);
    if (id >= 0)
        QN_MemModUnRegister(id);
    s_TableReady = false;
}

POLICY_PROBE_ENTRY *QNCtrl_PolicyProbeEntryFind_NL(uint32_t CustomerId, uint32_t PolicyId)
{
    QN_LIST_HEAD *head = QNCtrl_PolicyProbeHashTableSlotGet(QNCtrl_PolicyProbeTableHashKey(CustomerId, PolicyId));
    QN_LIST_HEAD *pos;
    QN_ListForEach(pos, head)
    {
        POLICY_PROBE_ENTRY *e = QN_ListEntry(pos, POLICY_PROBE_ENTRY, HList);
        if (e->CustomerId == CustomerId && e->PolicyId == PolicyId)
            return e;
    }
    return nullptr;
}

void QNCtrl_PolicyProbeEntryUpdateOutput_NL(POLICY_PROBE_ENTRY *Entry, const QN_CONF_RULE *Policy)
{
    Entry->OutputNum = 0;
    memset(Entry->OutputArray, 0, sizeof(Entry->OutputArray));
    uint32_t n = Policy->Actions.OutputNum;
    if (n > QN_CONF_RULE_LIST_MAX)
        n = QN_CONF_RULE_LIST_MAX;
    for (uint32_t i = 0; i < n && Entry->OutputNum < POLICY_PROBE_OUTPUT_MAX; ++i) {
        if ((Policy->Actions.OutputArray[i].Bits & QN_CONF_RULE_OUTPUT_PROBE) != 0)
            Entry->OutputArray[Entry->OutputNum++] = Policy->Actions.OutputArray[i];
    }
    Entry->IsUpdateOutput = 1;
}

void QNCtrl_PolicyProbeEntryUpdate_NL(POLICY_PROBE_ENTRY *Entry, const QN_CONF_RULE *Policy)
{
    QNCtrl_PolicyProbeEntryUpdateOutput_NL(Entry, Policy);
    if (memcmp(Entry->AcsName, Policy->Match.AcsName, sizeof(Entry->AcsName)) != 0) {
        memcpy(Entry->AcsName, Policy->Match.AcsName, sizeof(Entry->AcsName) - 1);
        Entry->AcsName[sizeof(Entry->AcsName) - 1] = '\0';
        Entry->IsNeedUpdateAu = 1;
    }
    Entry->IsNeedDelete = 0;
}

int QNCtrl_PolicyProbeTableAdd(const QN_CONF_RULE *Policy)
{
    uint32_t slot = QNCtrl_PolicyProbeTableHashKey(Policy->CustomerId, Policy->Id);
    bool updated = false;
    QNCtrl_PolicyProbeTableSlotWriteLock(slot);
    QN_LIST_HEAD *pos;
    QN_ListForEach(pos, QNCtrl_PolicyProbeHashTableSlotGet(slot))
    {
        POLICY_PROBE_ENTRY *e = QN_ListEntry(pos, POLICY_PROBE_ENTRY, HList);
        if (e->CustomerId == Policy->CustomerId && e->PolicyId == Policy->Id) {
            QNCtrl_PolicyProbeEntryUpdate_NL(e, Policy);
            updated = true;
        }
    }
    QNCtrl_PolicyProbeTableSlotWriteUnLock(slot);
    if (updated) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Update policy probe entry: CustomerId:%u, PolicyId:%u.", Policy->CustomerId,
                     Policy->Id);
        return 0;
    }
    POLICY_PROBE_ENTRY *e = nullptr;
    if (QNCtrl_PolicyProbeEntryNumGet() < POLICY_PROBE_ENTRY_MAX)
        e = static_cast<POLICY_PROBE_ENTRY *>(QNCtrl_PolicyProbeZeroAlloc(sizeof(POLICY_PROBE_ENTRY)));
    if (e == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to alloc policy probe entry struct.");
        return -ENOMEM;
    }
    e->CustomerId = Policy->CustomerId;
    e->VpnId = Policy->VpnId;
    e->PolicyId = Policy->Id;
    memcpy(e->AcsName, Policy->Match.AcsName, sizeof(e->AcsName) - 1);
    e->IsNeedUpdateAu = 1;
    QNCtrl_PolicyProbeEntryUpdateOutput_NL(e, Policy);
    const uint32_t customerId = e->CustomerId, policyId = e->PolicyId;
    QN_ERR_T rc = 0;
    QNCtrl_PolicyProbeTableSlotWriteLock(slot);
    QN_ListAdd(&e->HList, QNCtrl_PolicyProbeHashTableSlotGet(slot));
    {
        std::lock_guard<std::mutex> g(s_EchoIdBlockLock);
        if (++s_PolicyProbeEntryNum == 1 && !s_EchoIdBlockHeld) {
            uint16_t start = 0;
            rc = QN_PolicyProbeEngineHooks()->ApplyIcmpEchoIdBlock(1, &start);
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Apply icmp echo id, ret: %d, echoIdStart: %u\n.\n", rc, start);
            if (rc == 0) {
                s_EchoIdBlockHeld = true;
                s_EchoIdBlockStart = start;
                QNCtrl_PolicyProbeTaskEchoIdBeginSet(start);
                QNCtrl_PolicyProbeTaskEchoIdRangeSizeSet(1024);
            }
        }
    }
    QNCtrl_PolicyProbeTableSlotWriteUnLock(slot);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Add policy probe entry: CustomerId:%u, PolicyId:%u.", customerId, policyId);
    return rc;
}

void QNCtrl_PolicyProbeTableMarkDel(uint32_t CustomerId, uint32_t PolicyId)
{
    uint32_t slot = QNCtrl_PolicyProbeTableHashKey(CustomerId, PolicyId);
    // A flag change of an entry takes the slot exclusively.
    QNCtrl_PolicyProbeTableSlotWriteLock(slot);
    QN_LIST_HEAD *pos;
    QN_ListForEach(pos, QNCtrl_PolicyProbeHashTableSlotGet(slot))
    {
        POLICY_PROBE_ENTRY *e = QN_ListEntry(pos, POLICY_PROBE_ENTRY, HList);
        if (e->CustomerId == CustomerId && e->PolicyId == PolicyId)
            e->IsNeedDelete = 1;
    }
    QNCtrl_PolicyProbeTableSlotWriteUnLock(slot);
}

void QNCtrl_PolicyProbeTableUpdateByAcsName(const char *AcsName)
{
    char name[QN_CONF_RULE_NAME_LEN] = {};
    memcpy(name, AcsName, strnlen(AcsName, sizeof(name)));
    for (uint32_t i = 0; i < POLICY_PROBE_HASH_SLOTS; ++i) {
        QNCtrl_PolicyProbeTableSlotWriteLock(i);
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, QNCtrl_PolicyProbeHashTableSlotGet(i))
        {
            POLICY_PROBE_ENTRY *e = QN_ListEntry(pos, POLICY_PROBE_ENTRY, HList);
            if (memcmp(e->AcsName, name, sizeof(name)) == 0) {
                e->IsNeedUpdateAu = 1;
                QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "customer %u polciy %u should update au)", e->CustomerId, e->PolicyId);
            }
        }
        QNCtrl_PolicyProbeTableSlotWriteUnLock(i);
    }
}

void QNCtrl_PolicyProbeEntryDelete_NL(POLICY_PROBE_ENTRY *Entry)
{
    QN_ListDel(&Entry->HList);
    QNCtrl_PolicyProbeOutputDpReset_NL(Entry);
    QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Delete policy probe entry: CustomerId:%u, PolicyId:%u.", Entry->CustomerId,
                 Entry->PolicyId);
    QNCtrl_PolicyProbeMemFree(Entry);
    std::lock_guard<std::mutex> g(s_EchoIdBlockLock);
    if (--s_PolicyProbeEntryNum == 0 && s_EchoIdBlockHeld) {
        QN_PolicyProbeEngineHooks()->FreeIcmpEchoIdBlock(1, s_EchoIdBlockStart);
        s_EchoIdBlockHeld = false;
    }
}

void QNCtrl_PolicyProbeTableGc(void)
{
    for (uint32_t i = 0; i < POLICY_PROBE_HASH_SLOTS; ++i) {
        QNCtrl_PolicyProbeTableSlotWriteLock(i);
        QN_LIST_HEAD *pos, *n;
        QN_ListForEachSafe(pos, n, QNCtrl_PolicyProbeHashTableSlotGet(i))
        {
            POLICY_PROBE_ENTRY *e = QN_ListEntry(pos, POLICY_PROBE_ENTRY, HList);
            if (e->IsNeedDelete)
                QNCtrl_PolicyProbeEntryDelete_NL(e);
        }
        QNCtrl_PolicyProbeTableSlotWriteUnLock(i);
    }
}

int QNCtrl_PolicyProbeGcInit(void)
{
    s_PolicyProbeGc.IsStop = FALSE;
    int rc = QN_ThreadRun(&s_PolicyProbeGc, nullptr, QN_PolicyProbeGcThread, nullptr, "pol_pb_gc");
    if (rc != 0)
        s_PolicyProbeGc.IsStop = TRUE;
    return rc;
}

void QNCtrl_PolicyProbeGcExit(void)
{
    StopThread(&s_PolicyProbeGc);
}

int QNCtrl_PolicyProbeInit(void)
{
    int rc = QNCtrl_PolicyProbeHashTableInit();
    if (rc < 0)
        return rc;
    if ((rc = QNCtrl_PolicyProbeGcInit()) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCtrl_PolicyProbeGcInit Failed! retcode=%d", rc);
    } else if ((rc = QNCtrl_PolicyProbeDomainInit()) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCtrl_PolicyProbeDomainInit Failed! retcode=%d", rc);
    } else if ((rc = QNCtrl_PolicyProbeTaskInit()) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QNCtrl_PolicyProbeTaskInit Failed! retcode=%d", rc);
    }
    if (rc != 0) {
        QNCtrl_PolicyProbeExit();
        return rc < 0 ? rc : -rc;
    }
    return 0;
}

void QNCtrl_PolicyProbeExit(void)
{
    QNCtrl_PolicyProbeTaskExit();
    QNCtrl_PolicyProbeDomainExit();
    QNCtrl_PolicyProbeGcExit();
    QNCtrl_PolicyProbeHashTableDestroy();
    QNCtrl_PolicyProbeTaskStateReset();
}
