// The expected-flow table, its free-port list, the copies the match step gets, the dual flows
// made from them, and the aging of expectations nobody used.
#include "qnconn/nat/qn_exp_flow.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <initializer_list>

#include "qnconn/base/dp_stats.h"
#include "qnconn/nat/qn_exp_flow_config.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mem.h"
#include "tessel/common/qn_mempool.h"
#include "tessel/linux-uspace/qn_timer.h"

// Keeps connections that a gateway expects to see, one slot per NAT port, until a packet matches
// them or they age out. Opening one pops a port from the free list and fills that port's slot. A
// matching packet first goes through QN_RemoveFlowClashWithExpFlow, which hands back a pool copy,
// then QN_GenFlowFromExpFlow builds a dual flow from it, and the copy must go back through
// QN_ExpFlowFree. Slots have their own locks, while one spinlock covers the port list and the
// InUse marks; where both are held, the slot lock is taken first.
#define QN_LOG_PREFIX_EXP_FLOW "<%s:%s:exp_flow>%s[%s:%d] "
#define QN_LOG_EXP(Level, Format, ...)                                                                                 \
    QN_LOG_EX(QN_LOG_MOD_DATAPATH, Level, QN_LOG_TAG_DATAPATH, "", QN_LOG_PREFIX_EXP_FLOW, Format, ##__VA_ARGS__)

// Expands to four arguments for a "%u.%u.%u.%u" format, read in memory order, so a network-order
// address prints the right way round. The argument is evaluated four times and must have an
// address.
#define QN_IP4_BYTES(a)                                                                                                \
    reinterpret_cast<const uint8_t *>(&(a))[0], reinterpret_cast<const uint8_t *>(&(a))[1],                            \
        reinterpret_cast<const uint8_t *>(&(a))[2], reinterpret_cast<const uint8_t *>(&(a))[3]

// ExpFlow, Lock and PortNode share one index, the port minus QN_EXP_FLOW_PORT_MIN. Count tracks
// the filled slots but is not tied to a single lock, so it can briefly run behind them.
QN_EXP_FLOW_TABLE g_ExpFlowTable;
// Sorted by port. Being listed does not make a port free: a node with InUse 1 belongs to a flow
// made from an expectation, and the pop functions pass over it. It points at itself so that it
// reads as empty before QN_ExpFlowInit.
QN_LIST_HEAD g_PortUnusedAscendList = {&g_PortUnusedAscendList, &g_PortUnusedAscendList};
// Read at init; 0 leaves the timer unarmed, so nothing ages unless _QN_ExpFlowTimerFunc is called
// in some other way.
uint32_t g_ExpFlowTimerInterval = 1;

namespace {

QN_SPINLOCK_T s_ListLock;
QN_TIMER_S g_ExpFlowTimer;
bool s_TimerInited = false;
int s_MemModId = -1;
int s_PoolId = -1;
// Stays true after QN_ExpFlowExit, so that a second init does not set up the slot locks again.
bool s_Started = false;

// Both ends belong to the range. Test this before Slot, whose unsigned subtraction would wrap for
// a lower port and index far outside the table.
bool InRange(uint32_t Port)
{
    return Port >= QN_EXP_FLOW_PORT_MIN && Port <= QN_EXP_FLOW_PORT_MAX;
}
uint32_t Slot(uint32_t Port)
{
    return Port - QN_EXP_FLOW_PORT_MIN;
}

// Copying is forbidden because the second destructor would unlock a lock it does not hold.
class SpinGuard {
public:
    SpinGuard() { QN_SpinLock(&s_ListLock); }
    ~SpinGuard() { QN_SpinUnlock(&s_ListLock); }
    SpinGuard(const SpinGuard &) = delete;
    SpinGuard &operator=(const SpinGuard &) = delete;
};

class WriteGuard {
public:
    explicit WriteGuard(uint32_t Slot) : Lock_(&g_ExpFlowTable.Lock[Slot]) { QN_WriteLock(Lock_); }
    ~WriteGuard() { QN_WriteUnlock(Lock_); }
    WriteGuard(const WriteGuard &) = delete;
    WriteGuard &operator=(const WriteGuard &) = delete;

private:
    QN_RWLOCK_T *Lock_;
};

// Inserts Node in ascending order; a node already listed stays where it is. List lock held.
void AddNode_NL(QN_EXP_PORT_NODE *Node)
{
    QN_LIST_HEAD *pos;
    QN_ListForEach(pos, &g_PortUnusedAscendList)
    {
        QN_EXP_PORT_NODE *n = QN_CONTAINER_OF(pos, QN_EXP_PORT_NODE, List);
        if (n == Node)
            return;
        if (n->Port > Node->Port)
            break;
    }
    // Goes in just before pos: adding 12 to 10, 14 stops at 14 and lands between them. If no
    // higher port is found, pos is the list head and the node becomes the last.
    _QN_ListInsert(&Node->List, pos->prev, pos);
}

// InUse 0 makes the port available again. InUse 1 lists it but keeps it reserved for a flow until
// GiveBackPort or QN_SetExpectPortUnused clears the mark. Both changes happen under one lock, so a
// pop cannot see the node listed with an old mark.
void ReturnNode(QN_EXP_PORT_NODE *Node, uint32_t InUse)
{
    SpinGuard g;
    Node->InUse = InUse;
    AddNode_NL(Node);
}

// The caller holds the slot's write lock and has checked that the slot is in use; clearing an
// empty slot would make Count too low.
void ClearSlot_NL(uint32_t I)
{
    memset(&g_ExpFlowTable.ExpFlow[I], 0, sizeof(QN_EXP_FLOW));
    g_ExpFlowTable.Count.fetch_sub(1, std::memory_order_relaxed);
}

bool _QN_ExpFlowKeySame(const QN_FLOW_KEY &A, const QN_FLOW_KEY &B)
{
    return A.Ip.V4.SrcAddr == B.Ip.V4.SrcAddr && A.SrcPort == B.SrcPort && A.Ip.V4.DstAddr == B.Ip.V4.DstAddr &&
           A.DstPort == B.DstPort && A.Proto == B.Proto;
}

// Two records are the same expectation when key, mask and master connection agree. Times, actions
// and ids may differ, and those are what an update replaces.
bool RecordSame(const QN_EXP_FLOW &A, const QN_EXP_FLOW &B)
{
    return _QN_ExpFlowKeySame(A.ExpKey, B.ExpKey) && _QN_ExpFlowKeySame(A.ExpMask, B.ExpMask) &&
           _QN_ExpFlowKeySame(A.MasterKey, B.MasterKey);
}

// XOR leaves the bits that differ and the mask keeps those that count, so a zero mask accepts
// anything. Protocol 17 against 6 under mask 0xff gives 23, no match. The destination port was
// already settled by the choice of slot, and the source port is not compared.
bool KeyMatches(const QN_EXP_FLOW &E, const QN_FLOW_KEY &K)
{
    return ((K.Ip.V4.SrcAddr ^ E.ExpKey.Ip.V4.SrcAddr) & E.ExpMask.Ip.V4.SrcAddr) == 0 &&
           ((K.Ip.V4.DstAddr ^ E.ExpKey.Ip.V4.DstAddr) & E.ExpMask.Ip.V4.DstAddr) == 0 &&
           ((K.Proto ^ E.ExpKey.Proto) & E.ExpMask.Proto) == 0;
}

// kInsert wants both slots free, kUpdate wants both to hold the same expectations already, and
// kUpsert accepts either state for each slot.
enum TwoOp { kInsert, kUpdate, kUpsert };

int TwoRecords(const QN_EXP_FLOW *A, const QN_EXP_FLOW *B, TwoOp Op, const char *Name)
{
    uint32_t pa = A->ExpKey.DstPort, pb = B->ExpKey.DstPort;
    if (!InRange(pa)) {
        QN_LOG_EXP(QN_LOG_LEVEL_ERROR, "%s: ExpFlow1 DstPort (%d) out of range", Name, pa);
        return -1;
    }
    if (!InRange(pb)) {
        QN_LOG_EXP(QN_LOG_LEVEL_ERROR, "%s: ExpFlow2 DstPort (%d) out of range", Name, pb);
        return -1;
    }
    // Besides making no sense as a pair, equal ports would lock the same slot twice.
    if (pa == pb)
        return -1;
    const QN_EXP_FLOW *hi = pa > pb ? A : B, *lo = pa > pb ? B : A;
    uint32_t sh = Slot(hi->ExpKey.DstPort), sl = Slot(lo->ExpKey.DstPort);
    // The higher slot is locked first whatever the argument order, so two callers passing the same
    // pair swapped cannot deadlock. Both locks are held over test and write, so the pair changes
    // together or not at all.
    WriteGuard gh(sh);
    WriteGuard gl(sl);
    QN_EXP_FLOW &h = g_ExpFlowTable.ExpFlow[sh], &l = g_ExpFlowTable.ExpFlow[sl];
    bool ok;
    switch (Op) {
    case kInsert:
        ok = h.InUse == 0 && l.InUse == 0;
        break;
    case kUpdate:
        ok = h.InUse != 0 && l.InUse != 0 && RecordSame(h, *hi) && RecordSame(l, *lo);
        break;
    default:
        ok = (h.InUse == 0 || RecordSame(h, *hi)) && (l.InUse == 0 || RecordSame(l, *lo));
        break;
    }
    if (!ok)
        return -1;
    // Must be worked out before the copies overwrite InUse. An upsert with one slot free and one
    // refreshed adds 1.
    uint32_t added = (h.InUse == 0 ? 1 : 0) + (l.InUse == 0 ? 1 : 0);
    h = *hi;
    l = *lo;
    g_ExpFlowTable.Count.fetch_add(added, std::memory_order_relaxed);
    return 0;
}

// The matching record copied into a pool record, or nullptr. Unless the record is kept, its slot
// is cleared; *Node is then the port's node, still out of the free list, for the caller to put
// back with InUse 1 once it has dealt with a clashing flow.
QN_EXP_FLOW *_QN_FindCopyExpFlow(const QN_DP_KEY *Key, QN_EXP_PORT_NODE **Node)
{
    *Node = nullptr;
    uint32_t port = Key->FlowKey.DstPort;
    if (!InRange(port) || !QN_DpKeyIsIpv4(Key) || s_PoolId < 0)
        return nullptr;
    uint32_t i = Slot(port);
    WriteGuard g(i);
    QN_EXP_FLOW &e = g_ExpFlowTable.ExpFlow[i];
    if (e.InUse == 0 || !KeyMatches(e, Key->FlowKey))
        return nullptr;
    // When the pool is empty this looks like no match, and the record stays in its slot for a
    // later packet.
    auto *copy = static_cast<QN_EXP_FLOW *>(QN_MemPoolAlloc(s_PoolId));
    if (copy == nullptr)
        return nullptr;
    *copy = e;
    // A kept record goes on serving further connections, so its port stays off the free list and
    // *Node stays null. Otherwise the expectation is used up by this packet; the copy was taken
    // first because clearing wipes the slot.
    if (!e.Keep) {
        ClearSlot_NL(i);
        *Node = &g_ExpFlowTable.PortNode[i];
    }
    return copy;
}

// The NAT port a dual flow made from Exp would have held, given back when none holds it.
void GiveBackPort(const QN_EXP_FLOW *Exp)
{
    uint32_t port = Exp->ExpKey.DstPort;
    if (!InRange(port))
        return;
    SpinGuard g;
    // Clears the mark without listing the node. For a used-up expectation the node is already
    // listed, so the port can be popped at once; for a kept one it stays off the list with its
    // record.
    g_ExpFlowTable.PortNode[Slot(port)].InUse = 0;
}

void TimerCb(QN_TIMER_S *Timer)
{
    (void)Timer;
    _QN_ExpFlowTimerFunc();
}

void LogFlow(const QN_FLOW &F, const QN_DP_KEY *Key)
{
    (void)Key;
    QN_LOG_EXP(QN_LOG_LEVEL_DEBUG,
               "policyid=%u dir=%u passid=%u stats=(n_packets:%lu n_bytes:%lu) match=(srcip:%u.%u.%u.%u "
               "dstip:%u.%u.%u.%u srcport:%u dstport:%u proto:%u) ",
               F.PolicyId, (F.Flags1 & QN_FLOW_F1_DIR) ? 1U : 0U, (F.Flags1 & QN_FLOW_F1_PASS_ID) ? 1U : 0U,
               static_cast<unsigned long>(F.Stats.Packets), static_cast<unsigned long>(F.Stats.Bytes),
               QN_IP4_BYTES(F.Key.Ip.V4.SrcAddr), QN_IP4_BYTES(F.Key.Ip.V4.DstAddr), F.Key.SrcPort, F.Key.DstPort,
               F.Key.Proto);
}

} // namespace

// The limit is in seconds, like the argument; a larger value is cut to it and not refused.
uint64_t QN_CheckTimeOutForExpFlow(uint64_t Secs)
{
    return Secs < QN_EXP_FLOW_MAX_TIMEOUT ? Secs : QN_EXP_FLOW_MAX_TIMEOUT;
}

int QN_NatAlgMemModId(void)
{
    return s_MemModId;
}

// A null pointer makes that field a wildcard: value and mask both stay zero from the memset. The
// protocol is compared in full. The destination port may be left out when one of the
// adjust-and-insert functions will choose it. The caller adds the actions, ids and ExpectFn
// afterwards.
void QN_NatExpFlowInit(QN_EXP_FLOW *Exp, uint32_t Class, const uint32_t *SrcAddr, const uint32_t *DstAddr,
                       uint8_t Proto, const uint16_t *SrcPort, const uint16_t *DstPort)
{
    memset(Exp, 0, sizeof(*Exp));
    Exp->InUse = 1;
    Exp->StartTime = QN_FlowNow();
    Exp->TimeOut = QN_EXP_FLOW_DEFAULT_TIMEOUT;
    Exp->Class = Class;
    Exp->ExpKey.Proto = Proto;
    Exp->ExpMask.Proto = 0xff;
    Exp->Keep = 0;
    if (SrcAddr != nullptr) {
        Exp->ExpKey.Ip.V4.SrcAddr = *SrcAddr;
        Exp->ExpMask.Ip.V4.SrcAddr = 0xffffffffU;
    }
    if (DstAddr != nullptr) {
        Exp->ExpKey.Ip.V4.DstAddr = *DstAddr;
        Exp->ExpMask.Ip.V4.DstAddr = 0xffffffffU;
    }
    if (SrcPort != nullptr) {
        Exp->ExpKey.SrcPort = *SrcPort;
        Exp->ExpMask.SrcPort = 0xffff;
    }
    if (DstPort != nullptr) {
        Exp->ExpKey.DstPort = *DstPort;
        Exp->ExpMask.DstPort = 0xffff;
    }
}

// Refuses an occupied slot, even one holding the same expectation. The port's node is not touched,
// so the caller should have popped it first and must return it on failure.
int QN_ExpFlowInsert(const QN_EXP_FLOW *Exp)
{
    uint32_t port = Exp->ExpKey.DstPort;
    if (!InRange(port)) {
        QN_LOG_EXP(QN_LOG_LEVEL_ERROR, "ExpFlow DstPort (%d) out of range", port);
        return -1;
    }
    uint32_t i = Slot(port);
    WriteGuard g(i);
    if (g_ExpFlowTable.ExpFlow[i].InUse != 0)
        return -1;
    g_ExpFlowTable.ExpFlow[i] = *Exp;
    g_ExpFlowTable.Count.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int QN_ExpFlowUpsert(const QN_EXP_FLOW *Exp)
{
    uint32_t port = Exp->ExpKey.DstPort;
    if (!InRange(port)) {
        QN_LOG_EXP(QN_LOG_LEVEL_ERROR, "ExpFlow DstPort (%d) out of range", port);
        return -1;
    }
    uint32_t i = Slot(port);
    WriteGuard g(i);
    QN_EXP_FLOW &e = g_ExpFlowTable.ExpFlow[i];
    if (e.InUse != 0 && !RecordSame(e, *Exp))
        return -1;
    // Read before the copy, so that refreshing an existing record does not raise Count.
    bool wasFree = e.InUse == 0;
    e = *Exp;
    if (wasFree)
        g_ExpFlowTable.Count.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int QN_ExpFlow2Insert(const QN_EXP_FLOW *A, const QN_EXP_FLOW *B)
{
    return TwoRecords(A, B, kInsert, "QN_ExpFlow2Insert");
}

int QN_ExpFlow2Update(const QN_EXP_FLOW *A, const QN_EXP_FLOW *B)
{
    return TwoRecords(A, B, kUpdate, "QN_ExpFlow2Update");
}

int QN_ExpFlow2Upsert(const QN_EXP_FLOW *A, const QN_EXP_FLOW *B)
{
    return TwoRecords(A, B, kUpsert, "QN_ExpFlow2Upsert");
}

// Unlike the other pair calls, this treats the records one after the other. The result is 0 if at
// least one matched, so a call that removes A but finds a different record in B's slot still
// succeeds. A kept record counts as matched but is not removed.
int QN_ExpFlow2Del(const QN_EXP_FLOW *A, const QN_EXP_FLOW *B)
{
    bool matched = false;
    const QN_EXP_FLOW *recs[2] = {A, B};
    for (int k = 0; k < 2; k++) {
        uint32_t port = recs[k]->ExpKey.DstPort;
        if (!InRange(port)) {
            QN_LOG_EXP(QN_LOG_LEVEL_ERROR, "ExpFlow%d DstPort (%d) out of range", k + 1, port);
            return matched ? 0 : -1;
        }
        uint32_t i = Slot(port);
        WriteGuard g(i);
        QN_EXP_FLOW &e = g_ExpFlowTable.ExpFlow[i];
        if (e.InUse == 0 || !RecordSame(e, *recs[k]))
            continue;
        matched = true;
        if (e.Keep)
            continue;
        ClearSlot_NL(i);
        // Takes the list lock while the slot lock is held. Code that took them the other way round
        // could deadlock with this.
        ReturnNode(&g_ExpFlowTable.PortNode[i], 0);
    }
    return matched ? 0 : -1;
}

int QN_ExpFlowSetTimeOut(const QN_FLOW_KEY *Key, uint64_t Secs)
{
    uint32_t port = Key->DstPort;
    if (!InRange(port))
        return 0;
    uint32_t i = Slot(port);
    WriteGuard g(i);
    QN_EXP_FLOW &e = g_ExpFlowTable.ExpFlow[i];
    if (e.InUse == 0 || !KeyMatches(e, *Key))
        return 0;
    // The new timeout runs from now, not from the record's creation: a record 50 seconds old given
    // 30 lives 30 more.
    e.StartTime = QN_FlowNow();
    e.TimeOut = QN_CheckTimeOutForExpFlow(Secs);
    return 1;
}

uint32_t QN_GetExpFlowNum(void)
{
    return g_ExpFlowTable.Count.load(std::memory_order_relaxed);
}

// Takes the lowest available port. The node is off the list and marked until it is given back, and
// on failure *Node is null.
int QN_PopOnePortNodeFromUnusedAscendList(QN_EXP_PORT_NODE **Node)
{
    *Node = nullptr;
    {
        SpinGuard g;
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, &g_PortUnusedAscendList)
        {
            QN_EXP_PORT_NODE *n = QN_CONTAINER_OF(pos, QN_EXP_PORT_NODE, List);
            if (n->InUse == 1)
                continue;
            // The walk must stop after this, since the unlinked node no longer leads to the rest
            // of the list.
            QN_ListDelInit(&n->List);
            n->InUse = 1;
            *Node = n;
            break;
        }
    }
    if (*Node == nullptr)
        return -1;
    QN_LOG_EXP(QN_LOG_LEVEL_INFO, "Set ExpPort InUse: %d ", (*Node)->Port);
    return 0;
}

// Finds an even port and the odd one right after it, as RTP and RTCP use them. Sorted order means
// a partner, if listed, is the very next node. With 10, 11, 12 listed and 11 in use, no pair is
// found and nothing is taken.
int QN_PopTwoPortNodesFromUnusedAscendList(QN_EXP_PORT_NODE **Even, QN_EXP_PORT_NODE **Odd)
{
    *Even = *Odd = nullptr;
    {
        SpinGuard g;
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, &g_PortUnusedAscendList)
        {
            // The last node has no partner; its next is the list head, which is not inside a port
            // node.
            if (pos->next == &g_PortUnusedAscendList)
                break;
            QN_EXP_PORT_NODE *a = QN_CONTAINER_OF(pos, QN_EXP_PORT_NODE, List);
            QN_EXP_PORT_NODE *b = QN_CONTAINER_OF(pos->next, QN_EXP_PORT_NODE, List);
            if ((a->Port & 1) != 0 || b->Port != a->Port + 1 || a->InUse == 1 || b->InUse == 1)
                continue;
            QN_ListDelInit(&a->List);
            QN_ListDelInit(&b->List);
            a->InUse = b->InUse = 1;
            *Even = a;
            *Odd = b;
            break;
        }
    }
    if (*Even == nullptr)
        return -1;
    QN_LOG_EXP(QN_LOG_LEVEL_INFO, "Set ExpPort InUse: %d %d", (*Even)->Port, (*Odd)->Port);
    return 0;
}

// InUse is left as it was, so a popped node comes back still marked and is passed over until the
// mark is cleared.
void QN_AddOnePortNodeToUnusedAscendList(QN_EXP_PORT_NODE *Node)
{
    SpinGuard g;
    AddNode_NL(Node);
}

uint32_t QN_GetUnUsedPortNum(void)
{
    uint32_t list = 0, unused = 0;
    {
        SpinGuard g;
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, &g_PortUnusedAscendList)
        {
            list++;
            if (QN_CONTAINER_OF(pos, QN_EXP_PORT_NODE, List)->InUse != 1)
                unused++;
        }
    }
    QN_LOG_EXP(QN_LOG_LEVEL_INFO, "ExpPort unUsedPortNum: %d listPortNum: %d ", unused, list);
    return unused;
}

uint32_t QN_GetUnUsedPortNumarray(void)
{
    uint32_t list = 0, inPlace = 0;
    {
        SpinGuard g;
        QN_LIST_HEAD *pos;
        QN_ListForEach(pos, &g_PortUnusedAscendList)
        {
            // The list is sorted, so a node sits at its own position only while no lower port is
            // missing. The result is the unbroken run from the first port: with
            // QN_EXP_FLOW_PORT_MIN + 2 missing it is 2, however many follow. InUse plays no part.
            if (QN_CONTAINER_OF(pos, QN_EXP_PORT_NODE, List)->Port == QN_EXP_FLOW_PORT_MIN + list)
                inPlace++;
            list++;
        }
    }
    QN_LOG_EXP(QN_LOG_LEVEL_INFO, "ExpPort unUsedPortNum: %d listPortNum: %d ", inPlace, list);
    return inPlace;
}

// The port is the destination of the forward flow. Ports outside the range were not handed out
// here and are ignored.
void QN_SetExpectPortUnused(QN_DUAL_FLOW *DualFlow)
{
    uint32_t port = DualFlow->Flow[0].Key.DstPort;
    if (!InRange(port))
        return;
    {
        SpinGuard g;
        g_ExpFlowTable.PortNode[Slot(port)].InUse = 0;
    }
    QN_LOG_EXP(QN_LOG_LEVEL_INFO, "Set ExpPort UnUsed: : %d", port);
}

uint16_t QN_ExpFLowAdjustAndInsert(QN_EXP_FLOW *Exp)
{
    QN_EXP_PORT_NODE *n;
    if (QN_PopOnePortNodeFromUnusedAscendList(&n) != 0) {
        QN_LOG_EXP(QN_LOG_LEVEL_ERROR, "No More Ports for Nat.");
        return 0;
    }
    // Set before the insert because the port selects the slot.
    Exp->ExpKey.DstPort = n->Port;
    if (QN_ExpFlowInsert(Exp) != 0) {
        QN_LOG_EXP(QN_LOG_LEVEL_ERROR, "Nat Fail (open port: %d) ", n->Port);
        ReturnNode(n, 0);
        return 0;
    }
    QN_LOG_EXP(QN_LOG_LEVEL_INFO, "Nat Success (open port: %d) ", n->Port);
    return n->Port;
}

// Returns the even port, from which the odd one follows as port + 1, or 0 with both ports given
// back. The two records are inserted together, so media never has one expectation without the
// other.
uint16_t QN_ExpFLowRtpRtcpAdjustAndInsert(QN_EXP_FLOW *Rtp, QN_EXP_FLOW *Rtcp)
{
    QN_EXP_PORT_NODE *even, *odd;
    if (QN_PopTwoPortNodesFromUnusedAscendList(&even, &odd) != 0) {
        QN_LOG_EXP(QN_LOG_LEVEL_ERROR, "No More Ports for Nat.");
        return 0;
    }
    Rtp->ExpKey.DstPort = even->Port;
    Rtcp->ExpKey.DstPort = odd->Port;
    if (QN_ExpFlow2Insert(Rtp, Rtcp) != 0) {
        ReturnNode(even, 0);
        ReturnNode(odd, 0);
        return 0;
    }
    QN_LOG_EXP(QN_LOG_LEVEL_INFO, "Media Nat (open port: %d, %d) ", even->Port, odd->Port);
    return even->Port;
}

void *QN_RemoveFlowClashWithExpFlow(QN_DP_KEY *Key)
{
    QN_EXP_PORT_NODE *node;
    QN_EXP_FLOW *copy = _QN_FindCopyExpFlow(Key, &node);
    if (copy == nullptr)
        return nullptr;
    // Runs after the slot lock is released and before the port's mark is set, because deleting the
    // old flow may clear that mark.
    int found = QN_FlowDelete(Key, 0);
    // A clashing connection made from an earlier expectation of this port has just given the
    // port back; the dual flow about to be made takes it over, so it stays in use.
    if (node != nullptr)
        ReturnNode(node, 1);
    else if (found) {
        SpinGuard g;
        g_ExpFlowTable.PortNode[Slot(Key->FlowKey.DstPort)].InUse = 1;
    }
    const QN_FLOW_KEY &k = Key->FlowKey;
    QN_LOG_EXP(QN_LOG_LEVEL_DEBUG,
               "isFound=%d match=(srcip:%u.%u.%u.%u dstip:%u.%u.%u.%u srcport:%u dstport:%u proto:%u)\n", found,
               QN_IP4_BYTES(k.Ip.V4.SrcAddr), QN_IP4_BYTES(k.Ip.V4.DstAddr), k.SrcPort, k.DstPort, k.Proto);
    return copy;
}

void QN_ExpFlowFree(void *Exp)
{
    if (Exp != nullptr && s_PoolId >= 0)
        QN_MemPoolFree(s_PoolId, Exp);
}

// Returns 1 when the flow was made, 0 when the packet should go on to the rule tables, and a
// negative value on failure. Any result other than 1 also releases the port that the match step
// had reserved for this flow.
int _QN_GenerateDualFlowFromExpFlow(QN_DP_KEY *Key, QN_OPAQUE_PACKET *Packet, uint32_t PacketLen, QN_EXP_FLOW *e,
                                    QN_FLOW **Flow)
{
    QN_DUAL_FLOW *d = QN_DualFlowAlloc();
    if (d == nullptr) {
        QN_StatsInc(QN_STATS_IDX_DpDualFlowAllocFail);
        GiveBackPort(e);
        return -ENOMEM;
    }
    if (e->ExpectFn == nullptr) {
        // Nothing can build the connection: it goes on to the rule tables like any other.
        QN_LOG_EXP(QN_LOG_LEVEL_ERROR, "Can not find an ExpectFn.");
        QN_DualFlowUnref(d);
        GiveBackPort(e);
        return 0;
    }
    int ret = e->ExpectFn(Key, e, d, PacketLen);
    // Set before the insert makes the dual flow visible to others.
    d->GenerateType = QN_FLOW_GENERATE_EXP_FLOW;
    if (ret == 0)
        ret = QN_DualFlowInsert(Key, d, Packet, Flow, 1, 1);
    // The callback's or the insert's own error is folded into -EINVAL, and *Flow is reset so that
    // no caller uses a flow that is being released.
    if (ret != 0) {
        *Flow = nullptr;
        QN_DualFlowUnref(d);
        GiveBackPort(e);
        return -EINVAL;
    }
    return 1;
}

int QN_GenFlowFromExpFlow(QN_DP_KEY *Key, QN_OPAQUE_PACKET *Packet, uint32_t PacketLen, void *Exp, QN_FLOW **Flow)
{
    *Flow = nullptr;
    if (Exp == nullptr)
        return 0;
    return _QN_GenerateDualFlowFromExpFlow(Key, Packet, PacketLen, static_cast<QN_EXP_FLOW *>(Exp), Flow);
}

// Has the parameters of an ExpectFn and fills in both directions from what the expectation carries
// over from its master connection. It does not insert the dual flow; the caller does that after
// the 0 returned here.
int QN_ExpFlow2DualFlowFollowMaster(QN_DP_KEY *Key, QN_EXP_FLOW *Exp, QN_DUAL_FLOW *DualFlow, uint32_t PacketLen)
{
    QN_DualFlowInitFromKey(Key, DualFlow);
    DualFlow->LastUsedTime.store(QN_FlowNow(), std::memory_order_relaxed);
    DualFlow->NatHelperFn = Exp->HelperFn;
    DualFlow->NatHelpType = Exp->HelperType;
    DualFlow->TimeOut.store(QN_GetFlowDefaultTimeOut(), std::memory_order_relaxed);
    QN_FLOW *f = &DualFlow->Flow[0], *r = &DualFlow->Flow[1];
    for (QN_FLOW *x : {f, r}) {
        QN_FlagSet(&x->Flags3, QN_FLOW_F3_RELATED);
        x->CustomerId = Exp->CustomerId;
        x->PolicyId = Exp->PolicyId;
        x->RuleIdx = Exp->RuleId;
        x->AcsNameId = 0;
        x->OrchDomainSetId = 0;
        x->OrchIpSetId = 0;
        x->OrchAppId = 0;
        QN_FlagClear(&x->Flags1, QN_FLOW_F1_PASS_ID);
    }
    QN_FlagAssign(&f->Flags1, QN_FLOW_F1_DIR, Exp->Dir != 0);
    f->Acts[0] = Exp->LanActions;
    f->Acts[1] = Exp->WanActions;
    // The packet that brought this about is counted here, on the forward flow alone.
    f->Stats.Packets += 1;
    f->Stats.Bytes += PacketLen;
    r->Key.VpnId = Exp->MasterKey.VpnId;
    // The reverse key must name the real host, since generic NAT writes the reverse flow's source
    // into forward packets as their new destination. When the answers need DNAT, they arrive
    // addressed to the master's destination, so that goes into the key too.
    r->Key.Ip.V4.SrcAddr = Exp->SavedSrcAddr;
    r->Key.SrcPort = Exp->SavedSrcPort;
    if (Exp->RevLanActions.Flags & QN_FLOW_ACT_F_DNAT)
        r->Key.Ip.V4.DstAddr = Exp->MasterKey.Ip.V4.DstAddr;
    QN_FlagAssign(&r->Flags1, QN_FLOW_F1_DIR, Exp->Dir == 0);
    r->Acts[0] = Exp->RevLanActions;
    r->Acts[1] = Exp->RevWanActions;
    // The packet itself still has to be sent, so its key gets the new flow's output. The
    // accelerated bit is set or cleared explicitly, so an earlier value cannot linger.
    Key->OutPortType = Exp->LanActions.OutputIdType;
    Key->OutPortId = Exp->LanActions.OutputId;
    if (Exp->LanActions.Flags2 & QN_FLOW_ACT_F2_ACCE)
        Key->MatchFlags |= QN_DP_KEY_MF_ACCELERATED;
    else
        Key->MatchFlags &= static_cast<uint8_t>(~QN_DP_KEY_MF_ACCELERATED);
    LogFlow(*f, Key);
    LogFlow(*r, Key);
    QN_LOG_EXP(QN_LOG_LEVEL_DEBUG, "InPort %u:%u, OutPort %u:%u\n", Key->InPortType, Key->InPortId, Key->OutPortType,
               Key->OutPortId);
    return 0;
}

void _QN_ExpFlowTimerFunc(void)
{
    if (g_ExpFlowTable.Count.load(std::memory_order_relaxed) == 0)
        return;
    uint64_t now = QN_FlowNow();
    for (uint32_t i = 0; i < QN_EXP_FLOW_NUM; i++) {
        bool aged = false;
        {
            WriteGuard g(i);
            QN_EXP_FLOW &e = g_ExpFlowTable.ExpFlow[i];
            // Start times are in milliseconds and timeouts in seconds. Started at 5000 with a
            // timeout of 30, a record lasts through 35000 and goes at 35001. Kept records age as
            // well.
            if (e.InUse != 0 && now > e.StartTime + e.TimeOut * 1000) {
                memset(&e, 0, sizeof(e));
                aged = true;
            }
        }
        if (!aged)
            continue;
        QN_LOG_EXP(QN_LOG_LEVEL_INFO, "Set ExpPort UnUsed: %d", QN_EXP_FLOW_PORT_MIN + i);
        ReturnNode(&g_ExpFlowTable.PortNode[i], 0);
        // fetch_sub returns the old value, so an old value of 1 means this was the last record and
        // the remaining slots need no scan.
        if (g_ExpFlowTable.Count.fetch_sub(1, std::memory_order_relaxed) - 1 == 0)
            break;
    }
}

// Each record is copied whole under its own lock, but slots may change between copies, so the dump
// and its Count need not agree exactly. The port nodes and locks of Dst are not filled.
void QN_DumpExpFlow(QN_EXP_FLOW_TABLE *Dst)
{
    for (uint32_t i = 0; i < QN_EXP_FLOW_NUM; i++) {
        QN_ReadLock(&g_ExpFlowTable.Lock[i]);
        Dst->ExpFlow[i] = g_ExpFlowTable.ExpFlow[i];
        QN_ReadUnlock(&g_ExpFlowTable.Lock[i]);
    }
    Dst->Count.store(g_ExpFlowTable.Count.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

int QN_ExpFlowInit(void)
{
    // Setup runs in the order dispatch, memory module, pool, timer and table. A failure undoes the
    // earlier steps in reverse and resets their ids to -1, so init can be tried again.
    int ret = QN_ExpFlowConfigInit();
    if (ret != 0) {
        QN_LOG_EXP(QN_LOG_LEVEL_ERROR, "Register Dispatch ExpFlow Function failed, ret=%d", ret);
        return ret;
    }
    static const char mod[] = "memmod_nat_alg";
    static const char pool[] = "QN_EXP_FLOW";
    s_MemModId = QN_MemModRegister(mod, sizeof(mod) - 1);
    if (s_MemModId < 0) {
        ret = s_MemModId;
        s_MemModId = -1;
        QN_ExpFlowConfigExit();
        return ret;
    }
    s_PoolId = QN_MemPoolCreate(pool, sizeof(pool) - 1, sizeof(QN_EXP_FLOW), QN_EXP_FLOW_POOL_NUM, 0);
    if (s_PoolId < 0) {
        ret = s_PoolId;
        s_PoolId = -1;
        QN_MemModUnRegister(s_MemModId);
        s_MemModId = -1;
        QN_ExpFlowConfigExit();
        return ret;
    }
    if (!s_TimerInited) {
        ret = QN_TimerInit(&g_ExpFlowTimer, TimerCb, QN_TIMER_TYPE_LOOP, 0);
        if (ret == 0)
            s_TimerInited = true;
    }
    if (s_TimerInited) {
        QN_SpinlockInit(&s_ListLock);
        g_ExpFlowTable.Count.store(0, std::memory_order_relaxed);
        QN_InitListHead(&g_PortUnusedAscendList);
        for (uint32_t i = 0; i < QN_EXP_FLOW_NUM; i++) {
            memset(&g_ExpFlowTable.ExpFlow[i], 0, sizeof(QN_EXP_FLOW));
            if (!s_Started)
                QN_RwlockInit(&g_ExpFlowTable.Lock[i]);
            QN_EXP_PORT_NODE &n = g_ExpFlowTable.PortNode[i];
            n.Port = static_cast<uint16_t>(QN_EXP_FLOW_PORT_MIN + i);
            n.InUse = 0;
            // Ports are appended from lowest to highest, which gives the sorted order the pop
            // functions depend on without a search.
            QN_ListAddTail(&n.List, &g_PortUnusedAscendList);
        }
        s_Started = true;
        ret = g_ExpFlowTimerInterval != 0 ? QN_TimerMod(&g_ExpFlowTimer, g_ExpFlowTimerInterval, 0) : 0;
    } else if (ret == 0) {
        ret = -ENOMEM;
    }
    if (ret != 0) {
        // The timer stays initialised here; s_TimerInited makes a later init reuse it and
        // QN_ExpFlowExit delete it.
        QN_MemPoolDestroy(s_PoolId);
        s_PoolId = -1;
        QN_MemModUnRegister(s_MemModId);
        s_MemModId = -1;
        QN_ExpFlowConfigExit();
        return ret;
    }
    return 0;
}

void QN_ExpFlowExit(void)
{
    // Dispatch and the timer go first, so that no configuration call or aging pass meets a table
    // being cleared or a destroyed pool.
    QN_ExpFlowConfigExit();
    if (s_TimerInited) {
        QN_TimerDelSync(&g_ExpFlowTimer);
        s_TimerInited = false;
    }
    if (!s_Started)
        return;
    {
        SpinGuard g;
        QN_InitListHead(&g_PortUnusedAscendList);
    }
    for (uint32_t i = 0; i < QN_EXP_FLOW_NUM; i++) {
        WriteGuard g(i);
        memset(&g_ExpFlowTable.ExpFlow[i], 0, sizeof(QN_EXP_FLOW));
    }
    g_ExpFlowTable.Count.store(0, std::memory_order_relaxed);
    if (s_PoolId >= 0)
        QN_MemPoolDestroy(s_PoolId);
    // At -1 the match step finds nothing and QN_ExpFlowFree does nothing, so copies should be
    // freed before exit. It also lets a second exit skip the destroy.
    s_PoolId = -1;
    if (s_MemModId >= 0)
        QN_MemModUnRegister(s_MemModId);
    s_MemModId = -1;
}
