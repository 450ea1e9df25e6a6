// The label-switch table: a direct index by label (eight entries a block, one per VNI) or, in
// list-only mode, a walk of the entry list.
#include "qnconn/conn/qn_lsw.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "qnconn/conn/qn_conn.h"
#include "qnconn/conn/qn_conn_stats.h"
#include "qnconn/conn/qn_net.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

const uint32_t kIndexSize = 1U << 21;
const uint64_t kReclaimPeriodMs = 10000;

struct LswEntry {
    uint32_t Key = 0; // NetId bits 0-7, Label bits 8-28, Vni bits 29-31
    bool Confirmed = false;
    // The link whose request made the entry or last moved it (0: this end's own path).
    uint32_t Owner = 0;
    uint32_t PassiveLinkId = 0;
    uint32_t ActiveLinkId = 0;
    uint64_t PathTS = 0;
    std::atomic<uint64_t> LastUseTime{0};
    std::atomic<LswEntry *> Next{nullptr};
    QN_RCU_HEAD Rcu;
};

struct LswBlock {
    std::atomic<LswEntry *> Slot[8] = {};
    QN_RCU_HEAD Rcu;
};

} // namespace

// Links that hold entries: the peer of each link holds what its requests made.
#define QN_LSW_OWNER_SLOTS 128U

struct _QN_LSW_TBL {
    uint32_t NetId = 0;
    int32_t Count = 0;
    uint32_t OwnerLink[QN_LSW_OWNER_SLOTS] = {};
    uint32_t OwnerCount[QN_LSW_OWNER_SLOTS] = {};
    std::atomic<LswBlock *> *Index = nullptr;
    std::atomic<LswEntry *> List{nullptr};
    QN_SPINLOCK_T Lock;
};

namespace {

using LswTbl = _QN_LSW_TBL;

std::atomic<uint32_t> g_EntryTOMs{600000};
std::atomic<uint64_t> g_LastReclaim{0};
std::atomic<uint32_t> g_EntryUsed{0};
std::atomic<uint32_t> g_BlockUsed{0};
std::atomic<QN_LSW_CLOCK_FUNC> g_Clock{nullptr};

uint64_t Now(void)
{
    QN_LSW_CLOCK_FUNC f = g_Clock.load(std::memory_order_acquire);
    return f != nullptr ? f() : QN_GetCurrentMsecs();
}

uint32_t KeyOf(uint32_t Label)
{
    return QN_CONN_ID_NETID(Label) | (QN_CONN_ID_LABEL(Label) << 8) | (QN_CONN_ID_VNI(Label) << 29);
}

#define LSW_ID_ARGS(Label) QN_CONN_ID_NETID(Label), QN_CONN_ID_LABEL(Label), QN_CONN_ID_VNI(Label)

// The fixed pools: the table holds at most QN_LSW_POOL_SIZE entries; the pools leave as much again
// for the copies that replace entries in place while the old ones wait for their grace period.
const uint32_t kPoolElems = 2 * QN_LSW_POOL_SIZE;

LswEntry *EntryAlloc(void)
{
    if (g_EntryUsed.fetch_add(1) >= kPoolElems) {
        g_EntryUsed.fetch_sub(1);
        return nullptr;
    }
    LswEntry *e = new (std::nothrow) LswEntry();
    if (e == nullptr)
        g_EntryUsed.fetch_sub(1);
    return e;
}

void EntryFree(LswEntry *E)
{
    if (E == nullptr)
        return;
    delete E;
    g_EntryUsed.fetch_sub(1);
}

void EntryFreeRcu(QN_RCU_HEAD *Head)
{
    EntryFree(reinterpret_cast<LswEntry *>(reinterpret_cast<char *>(Head) - offsetof(LswEntry, Rcu)));
}

LswBlock *BlockAlloc(void)
{
    if (g_BlockUsed.fetch_add(1) >= kPoolElems) {
        g_BlockUsed.fetch_sub(1);
        return nullptr;
    }
    LswBlock *b = new (std::nothrow) LswBlock();
    if (b == nullptr)
        g_BlockUsed.fetch_sub(1);
    return b;
}

void BlockFree(LswBlock *B)
{
    if (B == nullptr)
        return;
    delete B;
    g_BlockUsed.fetch_sub(1);
}

void BlockFreeRcu(QN_RCU_HEAD *Head)
{
    BlockFree(reinterpret_cast<LswBlock *>(reinterpret_cast<char *>(Head) - offsetof(LswBlock, Rcu)));
}

// Inside a read section or under the table lock.
LswEntry *_QN_LswEntryGet_RCU(LswTbl *Tbl, uint32_t Label)
{
    if (Tbl->Index != nullptr) {
        LswBlock *b = Tbl->Index[QN_CONN_ID_LABEL(Label)].load(std::memory_order_acquire);
        return b != nullptr ? b->Slot[QN_CONN_ID_VNI(Label)].load(std::memory_order_acquire) : nullptr;
    }
    const uint32_t key = KeyOf(Label);
    for (LswEntry *e = Tbl->List.load(std::memory_order_acquire); e != nullptr;
         e = e->Next.load(std::memory_order_acquire))
        if (e->Key == key)
            return e;
    return nullptr;
}

// The list link that points at Entry (under the table lock).
std::atomic<LswEntry *> *LinkTo(LswTbl *Tbl, LswEntry *Entry)
{
    std::atomic<LswEntry *> *p = &Tbl->List;
    while (p->load() != nullptr && p->load() != Entry)
        p = &p->load()->Next;
    return p->load() == Entry ? p : nullptr;
}

// Under the table lock: publishes New in place of the entry of its key. Returns the old entry
// (to free after a grace period); *Spare is cleared when the spare block was used.
LswEntry *_QN_LswEntryAdd_RCU(LswTbl *Tbl, uint32_t Label, LswBlock **Spare, LswEntry *New)
{
    LswEntry *old = nullptr;
    if (Tbl->Index != nullptr) {
        std::atomic<LswBlock *> &slot = Tbl->Index[QN_CONN_ID_LABEL(Label)];
        LswBlock *b = slot.load();
        if (b == nullptr) {
            b = *Spare;
            *Spare = nullptr;
            slot.store(b, std::memory_order_release);
        }
        old = b->Slot[QN_CONN_ID_VNI(Label)].load();
        b->Slot[QN_CONN_ID_VNI(Label)].store(New, std::memory_order_release);
    } else {
        old = _QN_LswEntryGet_RCU(Tbl, Label);
    }
    if (old != nullptr) {
        New->Next.store(old->Next.load());
        std::atomic<LswEntry *> *link = LinkTo(Tbl, old);
        if (link != nullptr)
            link->store(New, std::memory_order_release);
    } else {
        New->Next.store(Tbl->List.load());
        Tbl->List.store(New, std::memory_order_release);
    }
    return old;
}

// Under the table lock: the slot counting the entries of link Owner; with Add, one is taken when
// it has none. Null when the slots are all taken (or the link has none and Add is false).
uint32_t *OwnerCountOf(LswTbl *Tbl, uint32_t Owner, bool Add)
{
    uint32_t *free = nullptr;
    for (uint32_t i = 0; i < QN_LSW_OWNER_SLOTS; i++) {
        if (Tbl->OwnerCount[i] != 0 && Tbl->OwnerLink[i] == Owner)
            return &Tbl->OwnerCount[i];
        if (free == nullptr && Tbl->OwnerCount[i] == 0)
            free = &Tbl->OwnerCount[i];
    }
    if (!Add || free == nullptr)
        return nullptr;
    Tbl->OwnerLink[free - Tbl->OwnerCount] = Owner;
    return free;
}

// Under the table lock: the entry now counts for link To instead of link From (0: none).
void OwnerMove(LswTbl *Tbl, uint32_t From, uint32_t To)
{
    if (From == To)
        return;
    if (From != 0) {
        uint32_t *c = OwnerCountOf(Tbl, From, false);
        if (c != nullptr && *c != 0)
            (*c)--;
    }
    if (To != 0) {
        uint32_t *c = OwnerCountOf(Tbl, To, true);
        if (c != nullptr)
            (*c)++;
    }
}

// Under the table lock.
void _QN_LswEntryDel_RCU(LswTbl *Tbl, LswEntry *Entry)
{
    std::atomic<LswEntry *> *link = LinkTo(Tbl, Entry);
    if (link != nullptr)
        link->store(Entry->Next.load(), std::memory_order_release);
    if (Tbl->Index != nullptr) {
        const uint32_t label = (Entry->Key >> 8) & 0x1FFFFFU;
        std::atomic<LswBlock *> &slot = Tbl->Index[label];
        LswBlock *b = slot.load();
        if (b != nullptr) {
            b->Slot[Entry->Key >> 29].store(nullptr, std::memory_order_release);
            bool empty = true;
            for (auto &s : b->Slot)
                empty = empty && s.load() == nullptr;
            if (empty) {
                slot.store(nullptr, std::memory_order_release);
                QN_CallRcu(&b->Rcu, BlockFreeRcu);
            }
        }
    }
    Tbl->Count--;
    OwnerMove(Tbl, Entry->Owner, 0);
    QN_CallRcu(&Entry->Rcu, EntryFreeRcu);
}

// Under the table lock: whether a new entry for link Owner (0: this end's own path) fits. The
// peer of one link cannot keep the others out: while the table is full, an entry is taken from
// the link that holds the most, and only for a link (or this end) that holds fewer than it by
// more than one; so a flood holds at most what the other links leave free, refills only its own
// share, and each link's rightful paths still find room.
bool RoomFor(LswTbl *Tbl, uint32_t Owner)
{
    // The link's count (a free slot when it holds nothing yet); none left: every slot names
    // another link.
    const uint32_t *mine = Owner != 0 ? OwnerCountOf(Tbl, Owner, true) : nullptr;
    if (Owner != 0 && mine == nullptr)
        return false;
    if (static_cast<uint32_t>(Tbl->Count) < QN_LSW_POOL_SIZE)
        return true;
    uint32_t top = 0, most = 0;
    for (uint32_t i = 0; i < QN_LSW_OWNER_SLOTS; i++)
        if (Tbl->OwnerCount[i] > most) {
            most = Tbl->OwnerCount[i];
            top = Tbl->OwnerLink[i];
        }
    // This end's own paths always make room while a link holds any.
    if (most == 0 || (Owner != 0 && (top == Owner || most <= *mine + 1)))
        return false;
    // The top holder gives up its entry used longest ago, one not yet confirmed first.
    LswEntry *victim = nullptr;
    for (LswEntry *e = Tbl->List.load(); e != nullptr; e = e->Next.load()) {
        if (e->Owner != top)
            continue;
        if (victim == nullptr || (victim->Confirmed && !e->Confirmed) ||
            (victim->Confirmed == e->Confirmed && e->LastUseTime.load() < victim->LastUseTime.load()))
            victim = e;
    }
    if (victim == nullptr)
        return false;
    const uint32_t label = (victim->Key >> 8) & 0x1FFFFFU, vni = victim->Key >> 29, net = victim->Key & 0xFF;
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "[LSW]{%u:%u:%u} given up by link %u for link %u\n", net, label, vni,
           top, Owner);
    _QN_LswEntryDel_RCU(Tbl, victim);
    return true;
}

// The net owns its table: a reader finds it through the net.
LswTbl *TblOf(uint8_t NetId)
{
    return QN_NetLswTblGet(NetId);
}

} // namespace

void QN_LswClockSet(QN_LSW_CLOCK_FUNC Func)
{
    g_Clock.store(Func, std::memory_order_release);
    g_LastReclaim.store(0);
}

int QN_LswtblInit(uint8_t NetId, uint32_t ListOnly)
{
    if (QN_NetLswTblGet(NetId) != nullptr)
        return QN_ERR_NONET;
    LswTbl *t = new (std::nothrow) LswTbl();
    if (t == nullptr)
        return -ENOMEM;
    QN_SpinlockInit(&t->Lock);
    if (ListOnly == 0) {
        t->Index = static_cast<std::atomic<LswBlock *> *>(calloc(kIndexSize, sizeof(std::atomic<LswBlock *>)));
        if (t->Index == nullptr) {
            QN_SpinlockDestroy(&t->Lock);
            delete t;
            return -ENOMEM;
        }
    }
    t->NetId = NetId;
    // Without the net there is nowhere to keep the table.
    if (QN_NetLswTblExchange(NetId, t) != nullptr || QN_NetLswTblGet(NetId) != t) {
        free(t->Index);
        QN_SpinlockDestroy(&t->Lock);
        delete t;
        return QN_ERR_NONET;
    }
    return 0;
}

void QN_LswtblRelease(uint8_t NetId)
{
    LswTbl *t = QN_NetLswTblExchange(NetId, nullptr);
    if (t == nullptr)
        return;
    QN_SpinLock(&t->Lock);
    LswEntry *list = t->List.exchange(nullptr);
    std::atomic<LswBlock *> *index = t->Index;
    t->Index = nullptr;
    t->Count = 0;
    memset(t->OwnerCount, 0, sizeof(t->OwnerCount));
    QN_SpinUnlock(&t->Lock);
    QN_SynchronizeRcu();
    if (index != nullptr) {
        for (uint32_t i = 0; i < kIndexSize; i++)
            BlockFree(index[i].load());
        free(index);
    }
    while (list != nullptr) {
        LswEntry *n = list->Next.load();
        EntryFree(list);
        list = n;
    }
    // Entries and blocks still waiting for their grace period are freed before the table goes.
    QN_RcuBarrier();
    QN_SpinlockDestroy(&t->Lock);
    delete t;
}

int QN_LswUpdate(uint32_t Label, uint64_t PathTS, uint8_t IsReply, uint32_t LinkId)
{
    const uint64_t now = Now();
    LswTbl *t = TblOf(static_cast<uint8_t>(QN_CONN_ID_NETID(Label)));
    int ret = 0;
    LswBlock *spare = nullptr;
    LswEntry *fresh = nullptr;
    LswEntry *old = nullptr;
    if (t == nullptr) {
        ret = QN_ERR_NONET;
    } else {
        spare = BlockAlloc();
        fresh = EntryAlloc();
        if (spare == nullptr || fresh == nullptr)
            ret = -ENOMEM;
    }
    if (ret == 0) {
        QN_SpinLock(&t->Lock);
        LswEntry *e = _QN_LswEntryGet_RCU(t, Label);
        bool publish = false;
        if (IsReply != 0) {
            if (e == nullptr) {
                ret = QN_ERR_NO_PATH_REQUEST;
            } else if (static_cast<int64_t>(PathTS - e->PathTS) > 0) {
                ret = QN_ERR_NO_NEW_REQUEST;
            } else if (PathTS != e->PathTS) {
                ret = QN_ERR_OLD_PATH_TS;
            } else if (!e->Confirmed) {
                publish = true;
                fresh->Key = e->Key;
                fresh->ActiveLinkId = e->ActiveLinkId;
                fresh->PathTS = e->PathTS;
                fresh->PassiveLinkId = LinkId;
                fresh->Owner = e->Owner;
                fresh->Confirmed = true;
            }
            if (ret == QN_ERR_NO_NEW_REQUEST || ret == QN_ERR_OLD_PATH_TS)
                QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "{%u:%u:%u} PathTS = %lu, lswEntry->PathTS=%lu\n",
                       LSW_ID_ARGS(Label), static_cast<unsigned long>(PathTS), static_cast<unsigned long>(e->PathTS));
        } else if (e == nullptr) {
            if (RoomFor(t, LinkId)) {
                publish = true;
                fresh->Key = KeyOf(Label);
                fresh->PathTS = PathTS;
                fresh->ActiveLinkId = LinkId;
                fresh->Owner = LinkId;
                t->Count++;
                OwnerMove(t, 0, LinkId);
            } else {
                ret = -ENOMEM;
            }
        } else if (e->PathTS < PathTS || PathTS == 0) {
            publish = true;
            fresh->Key = e->Key;
            fresh->PassiveLinkId = e->PassiveLinkId;
            fresh->PathTS = PathTS;
            fresh->ActiveLinkId = LinkId;
            fresh->Owner = LinkId;
            OwnerMove(t, e->Owner, LinkId);
        } else if (e->PathTS != PathTS) {
            ret = QN_ERR_OLD_PATH_TS;
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "{%u:%u:%u} PathTS = %lu, lswEntry->PathTS=%lu\n",
                   LSW_ID_ARGS(Label), static_cast<unsigned long>(PathTS), static_cast<unsigned long>(e->PathTS));
        }
        if (publish) {
            fresh->LastUseTime.store(now);
            old = _QN_LswEntryAdd_RCU(t, Label, &spare, fresh);
            fresh = nullptr;
        }
        QN_SpinUnlock(&t->Lock);
    }
    EntryFree(fresh);
    BlockFree(spare);
    if (old != nullptr)
        QN_CallRcu(&old->Rcu, EntryFreeRcu);
    if (ret != 0) {
        g_ConnTunnelStats.label_update_err.fetch_add(1, std::memory_order_relaxed);
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "{%u:%u:%u} Net label update error, return code = %d\n",
               LSW_ID_ARGS(Label), ret);
    }
    return ret;
}

int QN_LswLinkInfoGet(uint32_t Label, uint32_t *PassiveLinkId, uint32_t *ActiveLinkId)
{
    QN_RcuReadGuard rg;
    LswTbl *t = TblOf(static_cast<uint8_t>(QN_CONN_ID_NETID(Label)));
    if (t == nullptr)
        return QN_ERR_NONET;
    LswEntry *e = _QN_LswEntryGet_RCU(t, Label);
    if (e == nullptr)
        return QN_ERR_NOLABEL;
    const uint64_t now = Now();
    // Reading keeps an entry alive, with at most one write a second.
    if (static_cast<int64_t>(now - (e->LastUseTime.load(std::memory_order_relaxed) + 1000)) > 0)
        e->LastUseTime.store(now, std::memory_order_relaxed);
    if (PassiveLinkId != nullptr)
        *PassiveLinkId = e->PassiveLinkId;
    if (ActiveLinkId != nullptr)
        *ActiveLinkId = e->ActiveLinkId;
    return 0;
}

void QN_LswReclaimFn(void)
{
    const uint64_t now = Now();
    uint64_t last = g_LastReclaim.load();
    if (last == 0) {
        g_LastReclaim.store(now);
        last = now;
    }
    if (now < last + kReclaimPeriodMs)
        return;
    const uint64_t age = g_EntryTOMs.load();
    // Every net's table: the net this system's connections live in is the one the global
    // arguments name, not necessarily net 0. The tables are found under a read section, as a net
    // deleted meanwhile releases its table only after one.
    QN_RcuReadGuard rg;
    for (uint32_t id = 0; id <= 0xFF; id++) {
        LswTbl *t = TblOf(static_cast<uint8_t>(id));
        if (t == nullptr)
            continue;
        QN_SpinLock(&t->Lock);
        LswEntry *e = t->List.load();
        while (e != nullptr) {
            LswEntry *next = e->Next.load();
            const uint32_t label = (e->Key >> 8) & 0x1FFFFFU, vni = e->Key >> 29, net = e->Key & 0xFF;
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "[LSW]{%u:%u:%u}currTime=%lu, lastTxTS=%lu\n", net, label,
                   vni, static_cast<unsigned long>(now), static_cast<unsigned long>(e->LastUseTime.load()));
            if (now >= e->LastUseTime.load() + age) {
                QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_DEBUG, "[LSW]{%u:%u:%u}timeout delete\n", net, label, vni);
                _QN_LswEntryDel_RCU(t, e);
            }
            e = next;
        }
        QN_SpinUnlock(&t->Lock);
    }
    g_LastReclaim.store(now);
}

uint32_t QN_LswGetAgeTimeOutSec(void)
{
    return g_EntryTOMs.load() / 1000U;
}

int QN_LswSetAgeTimeOutSec(uint32_t Secs)
{
    if (Secs < QN_LSW_AGE_MIN_SEC || Secs > QN_LSW_AGE_MAX_SEC) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_WARN, "Set lsw Age timeout[%u] failed, must be in [%us - %us]\n", Secs,
               QN_LSW_AGE_MIN_SEC, QN_LSW_AGE_MAX_SEC);
        return -EINVAL;
    }
    g_EntryTOMs.store(Secs * 1000U);
    return 0;
}

QN_LSW_INFO_LIST *QN_LswTblDup(uint8_t NetId, int32_t *Count)
{
    if (Count != nullptr)
        *Count = 0;
    QN_RcuReadGuard rg;
    LswTbl *t = TblOf(NetId);
    if (t == nullptr)
        return nullptr;
    QN_LSW_INFO_LIST *l = new (std::nothrow) QN_LSW_INFO_LIST();
    if (l == nullptr)
        return nullptr;
    uint32_t n = 0;
    for (LswEntry *e = t->List.load(std::memory_order_acquire); e != nullptr;
         e = e->Next.load(std::memory_order_acquire))
        n++;
    l->Entries = n != 0 ? new (std::nothrow) QN_LSW_INFO[n] : nullptr;
    l->Count = 0;
    if (n != 0 && l->Entries == nullptr) {
        if (Count != nullptr)
            *Count = -1;
        return l;
    }
    for (LswEntry *e = t->List.load(std::memory_order_acquire); e != nullptr && l->Count < n;
         e = e->Next.load(std::memory_order_acquire)) {
        QN_LSW_INFO &i = l->Entries[l->Count++];
        i.NetId = static_cast<uint8_t>(e->Key & 0xFF);
        i.Label = (e->Key >> 8) & 0x1FFFFFU;
        i.Vni = static_cast<uint8_t>(e->Key >> 29);
        i.Confirmed = e->Confirmed ? 1 : 0;
        i.PassiveLinkId = e->PassiveLinkId;
        i.ActiveLinkId = e->ActiveLinkId;
        i.PathTS = e->PathTS;
        i.LastUseTime = e->LastUseTime.load();
    }
    if (Count != nullptr)
        *Count = static_cast<int32_t>(l->Count);
    return l;
}

void QN_LswTblDupFree(QN_LSW_INFO_LIST *List)
{
    if (List == nullptr)
        return;
    delete[] List->Entries;
    delete List;
}

uint32_t QN_LswtblEntryCnt(uint8_t NetId)
{
    LswTbl *t = TblOf(NetId);
    if (t == nullptr)
        return 0;
    QN_SpinLock(&t->Lock);
    const uint32_t n = static_cast<uint32_t>(t->Count);
    QN_SpinUnlock(&t->Lock);
    return n;
}
