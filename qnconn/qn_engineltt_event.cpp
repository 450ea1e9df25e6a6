/*
 * Turns the tunnel events an engine reports on its own threads into connection state changes and
 * notices, and recreates single tunnels that stay in trouble. The callback copies an event into
 * pool memory, queues it and schedules one work item, which first handles the queued events and
 * then the queued recovery requests. Events with a nonzero tunnel id go to the version 2 handler,
 * which looks the connection up inside an RCU read section and changes its tunnel entries under
 * the set's lock; the others go to the transparent connections. Connections are reached through
 * the hook table g_Ops, so that table has to be in place before events flow. Init opens the lists,
 * Stop shuts out callbacks and drains, and Release destroys the pool last.
 */
#include "qnconn/qn_engineltt_event.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include "engine/platform/quiltnetDpConfEngine.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "qnconn/conn/qn_conn_state.h"
#include "qnconn/netio/netio_tables.h"
#include "tessel/common/qn_log.h"
#include "tessel/common/qn_mempool.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_workqueue.h"

// The comparison is strict: at 1000 an effective MTU of 999 is reported and one of 1000 is not.
std::atomic<uint16_t> g_ConnPmtuWarningValue{1000};
// Added to ProblemSince, which is filled from NowMs, so it counts in the unit of that clock. With
// 0 an entry in trouble is due at the very next check.
std::atomic<uint64_t> g_LttRecoverTimeoutJiffies{0};

namespace {

#define EV_LOG(Level, ...) QN_LOG(QN_LOG_MOD_QNCONN, Level, __VA_ARGS__)

// Indexed directly by the event status, so the order has to follow the ORV_LTT_STATUS values and
// the last name has to sit at kMaxStatus. A new status needs a name at its own position.
const char *const kStatusName[] = {"Creating",    "Established", "Destroying",  "Destroyed", "SLA",
                                   "Rst",         "NoRsp",       "Long0Win",    "Conflict",  "Bad3WHS",
                                   "Malformed",   "ExistID",     "NoResource",  "Pmtu",      "Recoverd",
                                   "0WinRecover", "OutQueueLen", "PmtuIgnored", "Unexpected"};
// Indexed by the SLA event value; the version 2 handler turns away values above
// ORV_LTT_SLA_CONGESTED before it reads this table.
const char *const kSlaName[] = {"notSLA", "RTO", "CONGESTED"};
constexpr int32_t kMaxStatus = ORV_LTT_STATUS_N_UNEXPECTED;

// The notices of one connection that are sent at most once a second; their times and the
// congestion mark are the connection's own (QN_CONN_LTT_MARKS), so a connection configured again
// under the same id starts without its predecessor's. Work-queue thread only.
enum { RATE_RTO, RATE_PMTU, RATE_MALFORMED, RATE_EXIST_ID, RATE_NO_RESOURCE, RATE_KINDS };
static_assert(RATE_KINDS == QN_CONN_LTT_NOTICE_KINDS, "one time per rate-limited notice");

// Each lock guards the list of the same name. The recover lock is taken while a set's lock is held
// (QN_LttRecoverCheck), so no set lock may be taken under it; the work function therefore holds it
// just to move the list.
std::mutex g_LttEventLock, g_LttRecoverLock;
QN_LIST_HEAD g_LttEventList = {&g_LttEventList, &g_LttEventList};
QN_LIST_HEAD g_LttRecoverList = {&g_LttRecoverList, &g_LttRecoverList};
// One work item serves both lists, and each run drains both.
QN_WORKSTRUCT gs_LttEventWork;
// True from Init until the first ListRelease, whose exchange makes the teardown run once.
std::atomic<bool> gs_EngineLttEventListIsInited{false};
std::atomic<bool> s_EngineLttEventStopped{false};
// Pool id, or -1 when there is none. It outlives Stop, so a later Init uses the same pool again;
// Release gives it up.
std::atomic<int> sg_EngineLttEventCachep{-1};

// With this default every lookup fails, so events for version 2 tunnels are logged and dropped.
void *NoLookup(uint32_t)
{
    return nullptr;
}
uint8_t DefaultNetId()
{
    return 0;
}
uint64_t DefaultNow()
{
    return QN_ConnNowMs();
}

QN_ENG_LTT_EVENT_OPS Complete(const QN_ENG_LTT_EVENT_OPS &In);
QN_ENG_LTT_EVENT_OPS g_Ops = Complete(QN_ENG_LTT_EVENT_OPS{});

// Fills in the hooks that are called without a null test. Facts gets no default although it is
// called untested after a successful lookup, so a table that brings its own Lookup_RCU has to
// bring Facts too. Hooks left null otherwise are tested where they are used.
QN_ENG_LTT_EVENT_OPS Complete(const QN_ENG_LTT_EVENT_OPS &In)
{
    QN_ENG_LTT_EVENT_OPS o = In;
    if (!o.Lookup_RCU)
        o.Lookup_RCU = NoLookup;
    if (!o.NetId)
        o.NetId = DefaultNetId;
    if (!o.NowMs)
        o.NowMs = DefaultNow;
    if (!o.TransConnCreate)
        o.TransConnCreate = QN_TransConnCreate;
    if (!o.TransConnDestroy)
        o.TransConnDestroy = QN_TransConnDestroy;
    return o;
}

// The low eight bits of the tunnel id hold its place within the connection and are dropped; the
// net id takes the top byte. With net id 2, tunnel id 0x00012305 gives 0x000123 after the shift
// and connection id 0x02000123. The shifted value has at most 24 bits, so the sum cannot carry
// into the net id.
uint32_t ConnIdOf(uint32_t Tid)
{
    return (static_cast<uint32_t>(g_Ops.NetId()) << 24) + (Tid >> 8);
}
// Expands to three arguments for a {%u:%u:%u} format and evaluates Id three times, so pass a plain
// variable.
#define CONN_ARGS(Id) QN_CONN_ID_NETID(Id), QN_CONN_ID_LABEL(Id), QN_CONN_ID_VNI(Id)

bool Ha()
{
    return g_Ops.IsHABackup && g_Ops.IsHABackup();
}

// A notice, and the second one a connection with a buddy sends for it.
struct Notice {
    // While this is false SendNotice does nothing, so a handler may fill in the ids early and
    // decide later.
    bool Send = false;
    uint8_t Type = 0;
    uint32_t Id = 0, Value = 0, SessionId = 0, BuddyId = 0;
    uint32_t BuddyValue = 0, BuddySessionId = 0;
    // Tells a real buddy value of 0 from none; without it the buddy's notice repeats Value.
    bool BuddyValueSet = false;
    // Leaves the ids and sessions as they are, and a second call replaces the type and value of
    // the first.
    void Prepare(uint8_t T, uint32_t V)
    {
        Send = true;
        Type = T;
        Value = V;
    }
};

// With Id 5 and BuddyId 9 the first call reports 5 with 9 as its buddy and the second reports 9
// with 5. QNC_NOTIFY_SPEC_DUPCONN_UP goes out just once, since that one notice names both
// connections.
void SendNotice(const Notice &N)
{
    if (!N.Send || !g_Ops.Notify)
        return;
    g_Ops.Notify(N.Id, N.Type, 0, N.Value, N.SessionId, N.BuddyId);
    if (N.BuddyId != 0 && N.Type != QNC_NOTIFY_SPEC_DUPCONN_UP)
        g_Ops.Notify(N.BuddyId, N.Type, 0, N.BuddyValueSet ? N.BuddyValue : N.Value, N.BuddySessionId, N.Id);
}

// TRUE when a notice of this kind may go now (and it is then counted as sent).
bool RateAllows(QN_CONN_LTT_MARKS *Marks, int Kind)
{
    // Without marks there is nowhere to keep a time, so the notice is not limited.
    if (!Marks)
        return true;
    const uint64_t now = g_Ops.NowMs();
    uint64_t &t = Marks->LastNotice[Kind];
    // Both ends of the interval count as inside: after a notice at 5000 one at 6000 is still
    // refused and one at 6001 passes. A refused notice leaves the time alone, so a steady stream
    // still gets one through each second or so.
    if (QN_IsTimeInSection(now, t, t + 1000))
        return false;
    t = now;
    return true;
}

// Holds the set's spin lock until the end of the scope. The hooks and helpers with the suffix _NL
// are called inside such a scope, while _Lttv2EventEstablishedRecovering_RCU takes the lock itself
// and must be called outside one.
struct SetLock {
    explicit SetLock(QN_ENG_LTT_CFG *S) : Set(S) { QN_SpinLock_BH(&Set->Lock); }
    ~SetLock() { QN_SpinUnlock_BH(&Set->Lock); }
    SetLock(const SetLock &) = delete;
    SetLock &operator=(const SetLock &) = delete;
    QN_ENG_LTT_CFG *Set;
};

// The state shares one byte with the RTO, LONG0WIN and RECOVERING flags; only the bits under the
// mask are replaced. The caller holds the set's lock, because this is a read followed by a write.
void SetState(QN_LTT_TUN_INFO *E, uint32_t State)
{
    E->Flags = static_cast<uint8_t>((E->Flags & ~QN_ENG_LTT_STATE_MASK) | State);
}

// Both halves live in one array, TCP entries first. With 4 TCP and 2 non-TCP tunnels, non-TCP
// index 1 is Entry[5], and index 2 gives nullptr instead of running past the half.
QN_LTT_TUN_INFO *EntryOf(QN_ENG_LTT_CFG *Set, bool NonTcp, uint32_t Index)
{
    const uint32_t n = NonTcp ? Set->UdpTunNum : Set->TcpTunNum;
    if (Index >= n)
        return nullptr;
    return &Set->Entry[(NonTcp ? Set->TcpTunNum : 0u) + Index];
}

const char *HalfName(uint32_t Tid)
{
    return (Tid & QN_LTT_TID_NON_TCP) ? "NON-TCP" : "TCP";
}

// Both ends of a set for the log lines.
void EndsText(const QN_ENG_LTT_CFG *Set, char *Local, char *Peer, size_t Len)
{
    if (Set->Flags & QN_ENG_LTT_CFG_FLAG_IPV6) {
        auto hex = [](const uint8_t *A, char *Out, size_t L) {
            // Eight groups of four digits, each followed by a colon, make 40 characters plus the
            // terminator, which fits the callers' 48-byte buffers. snprintf returns the length it
            // wanted, so the loop also stops once that reaches the buffer size.
            int o = 0;
            for (int i = 0; i < 16 && o < static_cast<int>(L); i += 2)
                o += snprintf(Out + o, L - o, "%02x%02x:", A[i], A[i + 1]);
        };
        hex(Set->LocalIp6, Local, Len);
        hex(Set->PeerIp6, Peer, Len);
        return;
    }
    // The bytes are printed in memory order, which means the set keeps its IPv4 addresses in
    // network order.
    const uint8_t *l = reinterpret_cast<const uint8_t *>(&Set->LocalIp4);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&Set->PeerIp4);
    snprintf(Local, Len, "%u.%u.%u.%u", l[0], l[1], l[2], l[3]);
    snprintf(Peer, Len, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
}

// A recreated LTT is established again: back in service with its trouble forgotten.
int _Lttv2EventEstablishedRecovering_RCU(QN_ENG_LTT_CFG *Set, QN_LTT_TUN_INFO *E, const ORV_LTT_INFO &In)
{
    SetLock g(Set);
    E->SrcPort = In.FlowKey.SrcPort;
    E->DstPort = In.FlowKey.DstPort;
    E->EffectiveMtu = In.EffectiveMtu;
    const uint32_t st = QN_EngLttState(E);
    // An unexpected state is logged but does not stop the update; the entry ends up CREATED either
    // way.
    if (st != QN_ENG_LTT_STATE_CREATING && st != QN_ENG_LTT_STATE_CREATED)
        EV_LOG(QN_LOG_LEVEL_WARN, "[%u:%u] error ltt state, state=%u\n", E->SrcPort, E->DstPort, st);
    SetState(E, QN_ENG_LTT_STATE_CREATED);
    // Clearing RECOVERING together with ProblemSince lets QN_LttRecoverCheck watch this entry
    // afresh: it skips entries that are recovering and entries without a start of trouble.
    E->Flags =
        static_cast<uint8_t>(E->Flags & ~(QN_LTT_TUN_FLAG_RTO | QN_LTT_TUN_FLAG_LONG0WIN | QN_LTT_TUN_FLAG_RECOVERING));
    E->ProblemSince = 0;
    return 0;
}

// Marks a connection UP once all its LTTs are, with its up notice pending; the counter of the
// notice, or 0 when none was prepared.
bool UpIfAllUp(void *Conn, const QN_ENG_LTT_CONN_FACTS &F, uint32_t ConnId, uint32_t *Counter)
{
    // The notice depends on the connection being CONNECTED with its crypto ready. If it is not,
    // *Counter keeps what the caller put there, yet the timer is still armed at once.
    bool prepared = false;
    if (F.State == QNCONN_STATE_CONNECTED && F.CryptoReady) {
        *Counter = g_Ops.NoticePend ? g_Ops.NoticePend(Conn) : 0;
        if (g_Ops.StateUpdate)
            g_Ops.StateUpdate(Conn, QNCONN_STATE_UP);
        prepared = true;
    }
    if (g_Ops.NoticeTimerArm && g_Ops.NoticeTimerArm(Conn, 0) != 0)
        EV_LOG(QN_LOG_LEVEL_WARN, "Timer modify failed");
    (void)ConnId;
    return prepared;
}

// The master of a half is established: its slaves are made from its export, one after another,
// and the connection goes UP when every LTT is. Entered inside a read section, which it leaves
// around each slave's creation; returns inside one.
int _Lttv2EventEstablished_RCU(uint32_t ConnId, uint32_t Index, bool NonTcp, QN_ENG_LTT_EVENT *Ev, Notice *N)
{
    const ORV_LTT_INFO &in = Ev->Info;
    void *c = g_Ops.Lookup_RCU(ConnId);
    QN_ENG_LTT_CONN_FACTS f = {};
    g_Ops.Facts(c, &f);
    QN_LTT_TUN_INFO *e = EntryOf(f.Set, NonTcp, Index);
    // One tunnel was made again here, not a whole half, so no slaves are created and the
    // connection's state stays as it is. Without this exit the recreated tunnel would be treated
    // as a master and its half built a second time.
    if (e->Flags & QN_LTT_TUN_FLAG_RECOVERING)
        return _Lttv2EventEstablishedRecovering_RCU(f.Set, e, in);
    {
        SetLock g(f.Set);
        e->SrcPort = in.FlowKey.SrcPort;
        e->DstPort = in.FlowKey.DstPort;
        e->EffectiveMtu = in.EffectiveMtu;
        if (QN_EngLttState(e) != QN_ENG_LTT_STATE_CREATING)
            EV_LOG(QN_LOG_LEVEL_WARN, "[%u:%u] error ltt state, state=%u\n", e->SrcPort, e->DstPort, QN_EngLttState(e));
        SetState(e, QN_ENG_LTT_STATE_CREATED);
    }
    const uint32_t halfCount = NonTcp ? f.Set->UdpTunNum : f.Set->TcpTunNum;
    // A half of one tunnel has no slaves and needs no export, so a failed export matters only past
    // this test.
    if (halfCount > 1) {
        if (Ev->SrlFailed)
            return -QN_ERR_ENGINE_LTT_SERIALIZE_FAILED;
        for (uint32_t i = 1; i < halfCount; i++) {
            // Leaving and entering again lets a waiting grace period end between two slaves. From
            // here on the pointers read before are no longer valid, hence the fresh lookup and the
            // checks for a connection, set or entry that has gone.
            QN_RcuReadUnlock();
            QN_RcuReadLock();
            c = g_Ops.Lookup_RCU(ConnId);
            if (!c) {
                EV_LOG(QN_LOG_LEVEL_INFO, "ORV_LTT_STATUS_ESTABLISHED failed for not found qnconn{%u:%u:%u} \n",
                       CONN_ARGS(ConnId));
                return 0;
            }
            g_Ops.Facts(c, &f);
            QN_LTT_TUN_INFO *s = f.Set ? EntryOf(f.Set, NonTcp, i) : nullptr;
            if (!s) {
                EV_LOG(QN_LOG_LEVEL_WARN, "{%u:%u:%u} Engine Ltt not existed\n", CONN_ARGS(ConnId));
                return 0;
            }
            uint8_t engineId;
            {
                SetLock g(f.Set);
                // Slave i sits i ports above the master on both ends: with the master at 6000,
                // slave 2 gets 6002.
                s->SrcPort = static_cast<uint16_t>(in.FlowKey.SrcPort + i);
                s->DstPort = static_cast<uint16_t>(in.FlowKey.DstPort + i);
                s->EffectiveMtu = in.EffectiveMtu;
                engineId = s->EngineId;
            }
            // The master's export is used again for each slave with just the two ports replaced;
            // the rest stays as the callback took it.
            Ev->Srl.Params.FlowKey.SrcPort = s->SrcPort;
            Ev->Srl.Params.FlowKey.DstPort = s->DstPort;
            const uint32_t tid = s->LttTid;
            char lo[48], pe[48];
            EndsText(f.Set, lo, pe, sizeof(lo));
            // CreateSlaveWait waits for the engine and must not do so inside a read section, as
            // that would hold up every grace period. Only values copied out above (engineId, tid,
            // the address texts) and the event itself may be used until the section is entered
            // again.
            QN_RcuReadUnlock();
            const int ret = g_Ops.CreateSlaveWait ? g_Ops.CreateSlaveWait(engineId, &Ev->Srl) : -QN_ERR_NOENGINE;
            QN_RcuReadLock();
            // Returned without a line here; the version 2 handler logs every nonzero result of an
            // ESTABLISHED event.
            if (ret == -QN_ERR_NOENGINE)
                return -QN_ERR_NOENGINE;
            if (ret != 0) {
                EV_LOG(QN_LOG_LEVEL_WARN,
                       "Conn{%u:%u:%u}: (%s)Create slave ltt (tid=%u) %s:%u --> %s:%u by Ltt-Serialize-Data failed\n",
                       CONN_ARGS(ConnId), HalfName(tid), tid, lo, Ev->Srl.Params.FlowKey.SrcPort, pe,
                       Ev->Srl.Params.FlowKey.DstPort);
                return -QN_ERR_ENGINE_LTT_DESERIALIZE_FAILED;
            }
            EV_LOG(QN_LOG_LEVEL_INFO, "Conn{%u:%u:%u}: (%s)Create slave ltt (tid=%u) %s:%u --> %s:%u succeed\n",
                   CONN_ARGS(ConnId), HalfName(tid), tid, lo, Ev->Srl.Params.FlowKey.SrcPort, pe,
                   Ev->Srl.Params.FlowKey.DstPort);
            // The connection may have been deleted or configured again while the slave was being
            // made, so nothing from before the wait is reused. A vanished connection or entry is
            // no error and ends the work with 0.
            c = g_Ops.Lookup_RCU(ConnId);
            if (!c)
                return 0;
            g_Ops.Facts(c, &f);
            s = f.Set ? EntryOf(f.Set, NonTcp, i) : nullptr;
            if (!s)
                return 0;
            SetLock g(f.Set);
            if (QN_EngLttState(s) != QN_ENG_LTT_STATE_CREATING)
                EV_LOG(QN_LOG_LEVEL_WARN, "[%s%u]error ltt state, state=%u\n", HalfName(tid), i, QN_EngLttState(s));
            // An ESTABLISHED event for this slave can only be handled after this function returns,
            // as both run on the same work queue. It then finds CREATED and does not start the
            // half over.
            SetState(s, QN_ENG_LTT_STATE_CREATED);
        }
        c = g_Ops.Lookup_RCU(ConnId);
        if (!c)
            return 0;
        g_Ops.Facts(c, &f);
        if (!f.Set)
            return 0;
    }
    // The two halves are established by separate events. The one that finishes first normally
    // stops here, and the one that completes the set brings the connection UP.
    if (!QN_EngLttIsAllUp(f.Set))
        return 0;
    f.Set->Flags = static_cast<uint8_t>(f.Set->Flags & ~QN_ENG_LTT_CFG_FLAG_CREATING);
    uint32_t counter = 0;
    if (UpIfAllUp(c, f, ConnId, &counter))
        N->Prepare(QNC_NOTIFY_CONN_UP, counter);
    // The pair is reported with one notice of the special type, so the buddy's counter and session
    // are added to this one. It happens only when this connection has an up notice to send.
    if (f.BuddyId != 0 && N->Send) {
        N->Type = QNC_NOTIFY_SPEC_DUPCONN_UP;
        if (void *b = g_Ops.Lookup_RCU(f.BuddyId)) {
            QN_ENG_LTT_CONN_FACTS bf = {};
            g_Ops.Facts(b, &bf);
            // Preset with the current number, because UpIfAllUp leaves it untouched when the buddy
            // is not ready.
            uint32_t bc = bf.NoticeCounter;
            UpIfAllUp(b, bf, f.BuddyId, &bc);
            N->BuddyValue = bc;
            N->BuddyValueSet = true;
            N->BuddySessionId = bf.SessionId;
        }
    }
    return 0;
}

// One connection goes DOWN after its tunnel died: its notice pending (unless this device is an
// HA backup); the counter to report. The state goes first: the notice timer re-sends the state it
// reads with the number it reads, and the new number beside the old state (UP) would have the
// agent's acknowledgement of it clear the pending DOWN.
uint32_t DownOne(void *Conn, const QN_ENG_LTT_CONN_FACTS &F, bool Ha)
{
    // A connection that is already DOWN gets no new number: the existing one is reported again and
    // the timer armed once more. An HA backup only changes the state.
    uint32_t counter = F.NoticeCounter;
    if (F.State != QNCONN_STATE_DOWN) {
        if (g_Ops.StateUpdate)
            g_Ops.StateUpdate(Conn, QNCONN_STATE_DOWN);
        if (!Ha && g_Ops.NoticePend)
            counter = g_Ops.NoticePend(Conn);
    }
    if (!Ha && g_Ops.NoticeTimerArm && g_Ops.NoticeTimerArm(Conn, 0) != 0)
        EV_LOG(QN_LOG_LEVEL_WARN, "Timer modify failed");
    return counter;
}

// The loss of one tunnel, or silence on all of them, takes the whole set down. It is called with
// the set's lock released. An HA backup stops after its own state change: it prepares no notice
// and does not touch the buddy.
void _Lttv2EventDestroyed_RCU(void *Conn, const QN_ENG_LTT_CONN_FACTS &F, bool Ha, Notice *N)
{
    if (g_Ops.LttDeleteAll)
        g_Ops.LttDeleteAll(F.Set, F.EopReset);
    const uint32_t counter = DownOne(Conn, F, Ha);
    if (Ha)
        return;
    N->Prepare(F.BuddyId ? QNC_NOTIFY_SPEC_DUPCONN_DOWN : QNC_NOTIFY_CONN_DOWN, counter);
    if (F.BuddyId == 0)
        return;
    if (void *b = g_Ops.Lookup_RCU(F.BuddyId)) {
        QN_ENG_LTT_CONN_FACTS bf = {};
        g_Ops.Facts(b, &bf);
        N->BuddyValue = DownOne(b, bf, Ha);
        N->BuddyValueSet = true;
        // The buddy's notice speaks for the buddy: its own session, so the agent can match it.
        N->BuddySessionId = bf.SessionId;
    }
}

void Sla(const QN_ENG_LTT_CONN_FACTS &F, ORV_LTT_SLA SlaEvents, Notice *N)
{
    // Stands in when the connection has no marks. The congestion mark is then lost on return, so
    // each congestion below the limit is reported and no clear ever follows.
    QN_CONN_LTT_MARKS none = {};
    QN_CONN_LTT_MARKS &m = F.Marks ? *F.Marks : none;
    // RTO takes precedence and leaves the congestion mark alone.
    if (SlaEvents & ORV_LTT_SLA_RTO) {
        if (RateAllows(F.Marks, RATE_RTO))
            N->Prepare(QNC_NOTIFY_TUNNEL_SLA_RTO, 0);
    } else if (SlaEvents & ORV_LTT_SLA_CONGESTED) {
        // Reported once until cleared. With OutBWLow 100 and BwFigure 80 the first event sends 80
        // and sets the mark, a second sends nothing, and an event with neither bit sends the
        // clear. With BwFigure 120 nothing is marked, so the later clear is silent as well.
        if (!m.SlaCongested && F.BwFigure < F.OutBWLow) {
            m.SlaCongested = true;
            N->Prepare(QNC_NOTIFY_TUNNEL_SLA_CONGESTED, F.BwFigure);
        }
    } else if (m.SlaCongested) {
        m.SlaCongested = false;
        N->Prepare(QNC_NOTIFY_TUNNEL_SLA_CONGESTED_CLEAR, F.BwFigure);
    }
}

// The state moves in one step against the connection's timer, which reports a pending congestion:
// a clear that met a report made meanwhile is told, never lost.
void OutQueue(void *Conn, const ORV_LTT_INFO &In, Notice *N)
{
    if (!g_Ops.OutQueueSet)
        return;
    if (In.SlaEvents & ORV_LTT_SLA_CONGESTED) {
        // The result is compared as the state held before the call. Only the step from CLEAR arms
        // the timer, so further congestion events do not push the report back by another second.
        if (g_Ops.OutQueueSet(Conn, QN_ENG_LTT_OUTQ_PENDING, In.OutQueueLen) == QN_ENG_LTT_OUTQ_CLEAR &&
            g_Ops.NoticeTimerArm && g_Ops.NoticeTimerArm(Conn, 1000) != 0)
            EV_LOG(QN_LOG_LEVEL_WARN, "Timer modify failed");
        return;
    }
    // A congestion that was still pending was never told, so its end needs no notice either.
    if (g_Ops.OutQueueSet(Conn, QN_ENG_LTT_OUTQ_CLEAR, In.OutQueueLen) == QN_ENG_LTT_OUTQ_REPORTED)
        N->Prepare(QNC_NOTIFY_OUT_QUEUE_CONGESTED_CLEAR, In.OutQueueLen);
}

void PmtuIgnored(uint32_t ConnId, void *Conn, const QN_ENG_LTT_CONN_FACTS &F, const ORV_LTT_INFO &In)
{
    const QN_OPAQUE_PACKET *p = In.OpaquePacket;
    // The packet is the copy made in the callback. Without one there is no flow to act on, so
    // nothing is counted or reported.
    if (!p) {
        EV_LOG(QN_LOG_LEVEL_WARN, "Invalid opaque packet\n");
        return;
    }
    if (g_Ops.FlowPmtuIgnoredSet)
        g_Ops.FlowPmtuIgnoredSet(p->FlowId, p->HashIdxWord & QN_OPAQUE_PACKET_HASH_IDX_MASK);
    // Counted and marked on the connection itself: its statistics show the count, and the mark
    // goes with the connection's configuration (kept when it is recreated, cleared when its
    // clear-DF choice changes), so that a change brings the next report.
    if (g_Ops.PmtuIgnoredCount)
        g_Ops.PmtuIgnoredCount(Conn);
    // With ClearDF the flow's packets are to be fragmented instead, so the agent is not told.
    // Otherwise the mark decides whether this report is the one that goes out.
    if (F.ClearDF) {
        if (g_Ops.FlowSetForceFrag)
            g_Ops.FlowSetForceFrag(p->FlowId, p->HashIdxWord & QN_OPAQUE_PACKET_HASH_IDX_MASK);
    } else if (g_Ops.PmtuIgnoredReportMark && g_Ops.PmtuIgnoredReportMark(Conn)) {
        if (g_Ops.PmtuIgnoredNotify)
            g_Ops.PmtuIgnoredNotify(ConnId, p->EnvPacket.DataLen);
    }
}

// The event owns its packet copy, which has to go first because the pointer to it lives in the
// event. The memory returns to the current pool, so all events have to be freed before that pool
// is given up.
void FreeEvent(QN_ENG_LTT_EVENT *Ev)
{
    if (Ev->Info.OpaquePacket)
        QN_OpaquePacketDestory(Ev->Info.OpaquePacket);
    Ev->Info.OpaquePacket = nullptr;
    const int pool = sg_EngineLttEventCachep.load();
    if (pool >= 0)
        QN_MemPoolFree(pool, Ev);
}

void _QN_LttEventWorkFn(QN_WORKSTRUCT *)
{
    QN_RcuEnsureThreadRegistered();
    QN_LIST_HEAD local;
    QN_InitListHead(&local);
    {
        // The whole list is moved in one step, so the engine's callbacks wait for a few pointer
        // changes and not for the handling. The shared head must be reset under the same lock,
        // since splicing leaves it pointing at the moved entries.
        std::lock_guard<std::mutex> g(g_LttEventLock);
        QN_ListSplice(&g_LttEventList, &local);
        QN_InitListHead(&g_LttEventList);
    }
    while (!QN_ListEmpty(&local)) {
        QN_ENG_LTT_EVENT *ev = QN_ListFirstEntry(&local, QN_ENG_LTT_EVENT, List);
        // Unlinked first, because the event is freed at the end of the round whatever the handler
        // returned; a failed event is logged and not tried again.
        QN_ListDel(&ev->List);
        // Version 1 tunnels (tunnel id 0) belong to the transparent connections.
        const int ret = ev->Info.Cfg.TunnelId ? _QN_Lttv2EventHandle(ev) : _QN_Lttv1EventHandle(ev);
        if (ret != 0)
            EV_LOG(QN_LOG_LEVEL_WARN, "Ltt Event Handle failed, ret=%d\n", ret);
        FreeEvent(ev);
    }
    // Recovery requests come after the events, so a recovery reported in the same run has already
    // cleared ProblemSince and the request is recognised as stale.
    QN_InitListHead(&local);
    {
        std::lock_guard<std::mutex> g(g_LttRecoverLock);
        QN_ListSplice(&g_LttRecoverList, &local);
        QN_InitListHead(&g_LttRecoverList);
    }
    while (!QN_ListEmpty(&local)) {
        QN_LTT_RECOVER_REQ *r = QN_ListFirstEntry(&local, QN_LTT_RECOVER_REQ, List);
        QN_ListDel(&r->List);
        _LttRecoverProcess(r);
        delete r;
    }
}

// A second call returns at the first test, which is what happens when Release follows Stop. The
// work is cancelled before the list locks are taken, because a running work function needs both of
// them. Events and requests still queued are then freed unhandled.
void ListRelease()
{
    if (!gs_EngineLttEventListIsInited.exchange(false))
        return;
    QN_CancelWorkSync(&gs_LttEventWork);
    {
        std::lock_guard<std::mutex> g(g_LttRecoverLock);
        while (!QN_ListEmpty(&g_LttRecoverList)) {
            QN_LTT_RECOVER_REQ *r = QN_ListFirstEntry(&g_LttRecoverList, QN_LTT_RECOVER_REQ, List);
            QN_ListDel(&r->List);
            delete r;
        }
    }
    std::lock_guard<std::mutex> g(g_LttEventLock);
    while (!QN_ListEmpty(&g_LttEventList)) {
        QN_ENG_LTT_EVENT *ev = QN_ListFirstEntry(&g_LttEventList, QN_ENG_LTT_EVENT, List);
        QN_ListDel(&ev->List);
        FreeEvent(ev);
    }
}

} // namespace

// A plain assignment without a lock, so call it while no event is being handled. Null restores the
// defaults.
void QN_EngineLttEventOpsSet(const QN_ENG_LTT_EVENT_OPS *Ops)
{
    g_Ops = Complete(Ops ? *Ops : QN_ENG_LTT_EVENT_OPS{});
}

const char *QN_EngLttEventStatusName(int32_t Status)
{
    return Status >= 0 && Status <= kMaxStatus ? kStatusName[Status] : "Unknown";
}

// Both ends are included. An End below Start means the interval ran over the top of the counter:
// with Start 100 below the maximum and a length of 1000, End is 899, so 500 is inside and 900 is
// not. Equal ends give an empty interval.
bool QN_IsTimeInSection(uint64_t Now, uint64_t Start, uint64_t End)
{
    if (Start < End)
        return Start <= Now && Now <= End;
    if (End < Start)
        return Now <= End || Now >= Start;
    return false;
}

int QN_EngineLttEventInit(void)
{
    // Hooks already set are kept and only gaps are filled, so repeating this does no harm.
    g_Ops = Complete(g_Ops);
    {
        std::lock_guard<std::mutex> g(g_LttEventLock);
        QN_InitListHead(&g_LttEventList);
    }
    {
        std::lock_guard<std::mutex> g(g_LttRecoverLock);
        QN_InitListHead(&g_LttRecoverList);
    }
    QN_PrepareWork(&gs_LttEventWork, _QN_LttEventWorkFn);
    s_EngineLttEventStopped.store(false);
    // Set after the lists and the work item are ready, because the callback queues events as soon
    // as it sees this flag with the stop flag down.
    gs_EngineLttEventListIsInited.store(true);
    if (sg_EngineLttEventCachep.load() < 0) {
        static const char kName[] = "QN_LttEventCache";
        const int id = QN_MemPoolCreate(kName, sizeof(kName) - 1, sizeof(QN_ENG_LTT_EVENT), 1024, 0);
        sg_EngineLttEventCachep.store(id >= 0 ? id : -1);
        // Without a pool the callback cannot allocate, so it drops each event with a warning.
        if (id < 0)
            return -QN_ERR_ENGINE_LTT_EVENT_INIT_FAILED;
    }
    EV_LOG(QN_LOG_LEVEL_INFO, "Engine Ltt Event inited\n");
    return 0;
}

// The list takes over the event; the work function or ListRelease frees it. Adding at the tail
// keeps events in the order of their arrival. The caller still has to schedule the work.
void QN_EngineLttEventAddToList(QN_ENG_LTT_EVENT *Event)
{
    std::lock_guard<std::mutex> g(g_LttEventLock);
    QN_ListAddTail(&Event->List, &g_LttEventList);
}

// Takes over a request made with new. It is called with a set's lock held, so it must not wait or
// take such a lock.
void QN_EngineLttRecoverAddToList(QN_LTT_RECOVER_REQ *Req)
{
    std::lock_guard<std::mutex> g(g_LttRecoverLock);
    QN_ListAddTail(&Req->List, &g_LttRecoverList);
}

void QN_EngineLttEventCallbackFn(struct _ORV_OPAQUE_ENGINE *OpaqueEngine, const ORV_LTT_INFO *Info)
{
    QN_RcuEnsureThreadRegistered();
    // The section spans the stop test and the queueing. Stop raises its flag and waits for a grace
    // period, so a callback that passed the test has finished adding its event before the lists
    // are drained.
    QN_RcuReadGuard rg;
    const uint32_t tid = Info->Cfg.TunnelId;
    if (s_EngineLttEventStopped.load() || !gs_EngineLttEventListIsInited.load()) {
        EV_LOG(QN_LOG_LEVEL_INFO, "Event stopped, ignore tid %u Engine-Event %d,SlaEvents %d.\n", tid, Info->Status,
               Info->SlaEvents);
        return;
    }
    if (Info->Status != ORV_LTT_STATUS_N_PMTU_IGNORED)
        EV_LOG(QN_LOG_LEVEL_INFO, "tid %u Engine-Event %d,SlaEvents %d\n", tid, Info->Status, Info->SlaEvents);
    const int pool = sg_EngineLttEventCachep.load();
    // Zeroed memory matters: SrlFailed is only ever set here and never cleared.
    auto *ev = pool >= 0 ? static_cast<QN_ENG_LTT_EVENT *>(QN_MemPoolZeroAlloc(pool)) : nullptr;
    if (!ev) {
        EV_LOG(QN_LOG_LEVEL_WARN, "Receive ltt event but alloc event cache failed\n");
        return;
    }
    ev->Info = *Info;
    // The structure copy also took the engine's packet pointer. It is dropped at once so that
    // FreeEvent can never free a packet it does not own; a copy is made only for the cases that
    // use one.
    ev->Info.OpaquePacket = nullptr;
    if (Info->OpaquePacket && (Info->Status == ORV_LTT_STATUS_N_PMTU_IGNORED || QN_IsMalformedPcapEnable()))
        ev->Info.OpaquePacket = QN_OpaquePacketCopy(Info->OpaquePacket, QN_OPAQUE_PACKET_SRC_LTT_EVENT_COPY);
    ev->EngineId = OpaqueEngine ? QN_BaseEngineIdGet(OpaqueEngine) : 0;
    if (Info->Status == ORV_LTT_STATUS_ESTABLISHED && tid != 0) {
        // The export has to happen on the engine's own thread, while the tunnel is as reported.
        ORV_ENGINE *core = OpaqueEngine ? QN_BaseOrvEngineGet(OpaqueEngine) : nullptr;
        const ORV_STATUS st = core ? ORV_EngineLttSerialize(core, tid, &ev->Srl) : ORV_STATUS_NOTEXIST;
        if (ORV_StatusIsFailure(st)) {
            // The event is queued all the same: the master is up, and the handler needs the export
            // only when the half has slaves.
            ev->SrlFailed = 1;
            EV_LOG(QN_LOG_LEVEL_WARN, "tid=%u ret=%d (%s)Get Ltt-Serialize-Data failed\n", tid, static_cast<int>(st),
                   (tid & QN_LTT_TID_NON_TCP) ? "NON-TCP" : "TCP");
        }
    }
    // From here the event belongs to the work function and may already be freed, so it must not be
    // touched again. Queueing comes before scheduling, so that the run it triggers finds the
    // event.
    QN_EngineLttEventAddToList(ev);
    QN_ScheduleWork(&gs_LttEventWork);
}

int _QN_Lttv2EventHandle(QN_ENG_LTT_EVENT *Ev)
{
    const ORV_LTT_INFO &in = Ev->Info;
    const uint32_t tid = in.Cfg.TunnelId;
    const uint32_t connId = ConnIdOf(tid);
    const uint32_t index = tid & QN_LTT_TID_INDEX_MASK;
    const bool nonTcp = (tid & QN_LTT_TID_NON_TCP) != 0;
    QN_RcuReadLock();
    // Closes the read section on every return. _Lttv2EventEstablished_RCU leaves and enters
    // sections on its way, so it has to come back with exactly one open.
    struct Unlock {
        ~Unlock() { QN_RcuReadUnlock(); }
    } unlock;
    void *c = g_Ops.Lookup_RCU(connId);
    if (!c) {
        EV_LOG(QN_LOG_LEVEL_INFO, "Ignore event %d from engine notify for not found qnconn{%u:%u:%u} \n", in.Status,
               CONN_ARGS(connId));
        return 0;
    }
    QN_ENG_LTT_CONN_FACTS f = {};
    g_Ops.Facts(c, &f);
    QN_LTT_TUN_INFO *e = f.Set ? EntryOf(f.Set, nonTcp, index) : nullptr;
    if (!e) {
        // No set, or an index its half does not have: nothing of this connection to change.
        EV_LOG(QN_LOG_LEVEL_WARN, "{%u:%u:%u} Engine Ltt not existed\n", CONN_ARGS(connId));
        return 0;
    }
    EV_LOG(QN_LOG_LEVEL_DEBUG, "lttTunIndex=%u isNonTcpLtt=%d qnLttTunInfo=%p states=%u\n", index, nonTcp ? 1 : 0,
           static_cast<void *>(e), QN_EngLttState(e));
    // The ids are filled in before the switch, because Prepare sets only type and value; the
    // notice goes out at the end, after the state has changed.
    Notice n;
    n.Id = connId;
    n.BuddyId = f.BuddyId;
    n.SessionId = f.SessionId;
    if (in.Status != ORV_LTT_STATUS_N_PMTU_IGNORED) {
        // Protects both name tables below from an index out of range. An event turned away here
        // changes nothing and sends nothing.
        if (in.Status < 0 || in.Status > kMaxStatus || in.SlaEvents > ORV_LTT_SLA_CONGESTED) {
            EV_LOG(QN_LOG_LEVEL_INFO, "{%u:%u:%u} %s-ltt(tid %u) unknow Engine-Event %d,SlaEvents %d\n",
                   CONN_ARGS(connId), nonTcp ? "NonTCP" : "TCP", tid, in.Status, in.SlaEvents);
            return -QN_ERR_ENGINE_EVENT_FAILED;
        }
        // Room for the longest line (about 160 characters); a cut one would end in "...".
        char line[256];
        QN_TEXT_END end = QN_TextEnd(line, sizeof(line));
        char *p = QN_SEPrintf(line, end, "{%u:%u:%u} %s-ltt(tid %u),Engine-Event %d-%s", CONN_ARGS(connId),
                              nonTcp ? "NonTCP" : "TCP", tid, in.Status, kStatusName[in.Status]);
        if (in.Status > ORV_LTT_STATUS_DESTROYED) {
            if (in.Status == ORV_LTT_STATUS_N_SLA)
                p = QN_SEPrintf(p, end, ",SlaEvents %u-%s", in.SlaEvents, kSlaName[in.SlaEvents]);
            p = QN_SEPrintf(p, end, ",Queue %u/%u", in.InQueueLen, in.OutQueueLen);
            QN_SEPrintf(p, end, ",EMtu %u,SRtt %d", in.EffectiveMtu, in.SRtt);
        }
        if (end.Cut)
            QN_TextMarkCut(line, sizeof(line));
        EV_LOG(QN_LOG_LEVEL_INFO, "%s\n", line);
    }
    // The state as it was before this event; the cases below choose by it even after they have
    // changed the entry.
    const uint32_t st = QN_EngLttState(e);
    const bool created = st == QN_ENG_LTT_STATE_CREATED;
    auto old = [&]() {
        EV_LOG(QN_LOG_LEVEL_INFO, "Ignore old {%u:%u:%u} event %d from engine notify\n", CONN_ARGS(connId), in.Status);
    };
    int ret = 0;
    switch (in.Status) {
    case ORV_LTT_STATUS_ESTABLISHED:
        if (st == QN_ENG_LTT_STATE_CREATING) {
            ret = _Lttv2EventEstablished_RCU(connId, index, nonTcp, Ev, &n);
            if (ret == 0)
                EV_LOG(QN_LOG_LEVEL_INFO, "Conn{%u:%u:%u}: (%s)Create master ltt (tid=%u) succeed\n", CONN_ARGS(connId),
                       HalfName(tid), tid);
        } else if (created && in.FlowKey.SrcPort == e->BackPort && f.RecoverEnabled) {
            // The peer recreated this LTT on its other port: follow it there.
            {
                // The lock ends before the recovering handler is called, as that one takes it
                // again. RECOVERING is set here and cleared there.
                SetLock g(f.Set);
                e->Flags |= QN_LTT_TUN_FLAG_RECOVERING;
                if (g_Ops.LttDelete_NL)
                    g_Ops.LttDelete_NL(f.Set, e, f.EopReset);
                // Set after the delete, so the entry ends CREATED whatever that call did to its
                // state.
                SetState(e, QN_ENG_LTT_STATE_CREATED);
                e->SrcPort = e->DstPort = e->BackPort;
                // Port and back port swap roles: from old back port B the entry now runs on B, and
                // B ^ QN_LTT_TID_RECREATE is the next one. Flipping the same bits twice returns to
                // the first port and tunnel id.
                e->BackPort ^= QN_LTT_TID_RECREATE;
                e->LttTid ^= QN_LTT_TID_RECREATE;
            }
            ret = _Lttv2EventEstablishedRecovering_RCU(f.Set, e, in);
            if (ret == 0)
                EV_LOG(QN_LOG_LEVEL_INFO, "Conn{%u:%u:%u}: (%s)ReCreate Single ltt (tid=%u) succeed\n",
                       CONN_ARGS(connId), HalfName(tid), tid);
        } else {
            old();
        }
        if (ret != 0)
            EV_LOG(QN_LOG_LEVEL_WARN, "Handle {%u:%u:%u} ESTABLISHED event failed, ret=%d\n", CONN_ARGS(connId), ret);
        break;
    case ORV_LTT_STATUS_DESTROYED:
        // A recreated entry carries a new tunnel id, so the late end of the tunnel it replaced
        // does not match and cannot take the connection down.
        if (created && e->LttTid == tid)
            _Lttv2EventDestroyed_RCU(c, f, Ha(), &n);
        else
            EV_LOG(QN_LOG_LEVEL_INFO, "Ignore old {%u:%u:%u} tid %u event %d from engine notify, new tid is %u\n",
                   CONN_ARGS(connId), tid, in.Status, e->LttTid);
        break;
    case ORV_LTT_STATUS_N_SLA:
        if (created)
            Sla(f, in.SlaEvents, &n);
        else
            old();
        break;
    case ORV_LTT_STATUS_N_RST:
        n.Prepare(QNC_NOTIFY_TUNNEL_RST, 0);
        break;
    case ORV_LTT_STATUS_N_NO_RSP: {
        if (!created) {
            old();
            break;
        }
        bool allDead = false;
        {
            SetLock g(f.Set);
            // The flag is set before the question whether all tunnels are silent, so that this one
            // counts. If some tunnel still answers, the connection stays up and the recovery clock
            // starts, unless earlier trouble has already started it.
            e->Flags |= QN_LTT_TUN_FLAG_RTO;
            if (_QN_EngLttIsAllRto_NL(f.Set)) {
                e->Flags = static_cast<uint8_t>(e->Flags & ~QN_LTT_TUN_FLAG_RTO);
                allDead = true;
            } else if (e->ProblemSince == 0) {
                e->ProblemSince = g_Ops.NowMs();
            }
        }
        // Done after the lock scope has closed, because the teardown works on the whole set.
        if (allDead) {
            EV_LOG(QN_LOG_LEVEL_WARN, "{%u:%u:%u} all ltt no rsp, destroy QNConn\n", CONN_ARGS(connId));
            _Lttv2EventDestroyed_RCU(c, f, Ha(), &n);
        }
        break;
    }
    case ORV_LTT_STATUS_N_LONG_0WIN:
        if (created) {
            SetLock g(f.Set);
            e->Flags |= QN_LTT_TUN_FLAG_LONG0WIN;
            // ProblemSince keeps the start of the first trouble, so a second kind does not put
            // recovery off.
            if (e->ProblemSince == 0)
                e->ProblemSince = g_Ops.NowMs();
        } else {
            old();
        }
        break;
    case ORV_LTT_STATUS_N_CONFLICT:
        n.Prepare(QNC_NOTIFY_TUNNEL_CONFLICT, 0);
        break;
    case ORV_LTT_STATUS_N_BAD_3WHS:
        n.Prepare(QNC_NOTIFY_TUNNEL_BAD_3WHS, 0);
        break;
    case ORV_LTT_STATUS_N_UNEXPECTED:
        n.Prepare(QNC_NOTIFY_TUNNEL_UNEXPECTED, 0);
        break;
    case ORV_LTT_STATUS_N_MALFORMED:
        // The limit applies to the notice alone; a packet that was copied is logged each time.
        if (RateAllows(f.Marks, RATE_MALFORMED))
            n.Prepare(QNC_NOTIFY_TUNNEL_MALFORMED, 0);
        if (in.OpaquePacket && g_Ops.LogMalformed)
            g_Ops.LogMalformed(e->EngineId, in.OpaquePacket);
        break;
    case ORV_LTT_STATUS_N_EXIST_ID:
        if (RateAllows(f.Marks, RATE_EXIST_ID))
            n.Prepare(QNC_NOTIFY_TUNNEL_EXIST_ID, 0);
        break;
    case ORV_LTT_STATUS_N_NO_RESOURCE:
        if (RateAllows(f.Marks, RATE_NO_RESOURCE))
            n.Prepare(QNC_NOTIFY_TUNNEL_NO_RESOURCE, 0);
        break;
    case ORV_LTT_STATUS_N_PMTU:
        if (!created) {
            old();
            break;
        }
        // RateAllows must come last, because a true answer already counts as a notice sent. The
        // entry's MTU is updated below even when no notice goes out.
        if (in.EffectiveMtu < g_ConnPmtuWarningValue.load() && RateAllows(f.Marks, RATE_PMTU))
            n.Prepare(QNC_NOTIFY_TUNNEL_PMTU, in.EffectiveMtu);
        {
            SetLock g(f.Set);
            e->EffectiveMtu = in.EffectiveMtu;
        }
        break;
    case ORV_LTT_STATUS_N_RECOVERED:
        if (created) {
            SetLock g(f.Set);
            e->Flags = static_cast<uint8_t>(e->Flags & ~QN_LTT_TUN_FLAG_RTO);
            // If the zero window is still open, its clock starts over now: RTO at 5000, zero
            // window at 6000 and this event at 8000 leave 8000. With no trouble left, 0 takes the
            // entry out of the recovery check and makes a queued request stale.
            e->ProblemSince = (e->Flags & QN_LTT_TUN_FLAG_LONG0WIN) ? g_Ops.NowMs() : 0;
        } else {
            old();
        }
        break;
    case ORV_LTT_STATUS_N_0WIN_RECOVERED:
        if (created) {
            SetLock g(f.Set);
            e->Flags = static_cast<uint8_t>(e->Flags & ~QN_LTT_TUN_FLAG_LONG0WIN);
            // The mirror of the case above, with RTO as the trouble that may remain.
            e->ProblemSince = (e->Flags & QN_LTT_TUN_FLAG_RTO) ? g_Ops.NowMs() : 0;
        } else {
            old();
        }
        break;
    case ORV_LTT_STATUS_N_OUT_Q_LEN:
        if (created)
            OutQueue(c, in, &n);
        else
            old();
        break;
    case ORV_LTT_STATUS_N_PMTU_IGNORED:
        PmtuIgnored(connId, c, f, in);
        break;
    default: // CREATING, DESTROYING
        break;
    }
    SendNotice(n);
    return ret;
}

int _QN_Lttv1EventHandle(const QN_ENG_LTT_EVENT *Ev)
{
    const ORV_LTT_INFO &in = Ev->Info;
    QN_TRANS_CONN_TUPLE t;
    // Clears the tail of the address fields too, which an IPv4 address fills only in its first
    // four bytes.
    memset(&t, 0, sizeof(t));
    if (in.FlowKey.IsV6) {
        memcpy(t.LocalIp, in.FlowKey.SrcIp.V6, 16);
        memcpy(t.PeerIp, in.FlowKey.DstIp.V6, 16);
        t.IpType = 1;
    } else {
        // The event holds IPv4 addresses in host order and the tuple keeps them in network order:
        // 0x0A000001 becomes the bytes 10, 0, 0, 1. The ports are passed on as they are.
        const uint32_t a = htonl(in.FlowKey.SrcIp.V4), b = htonl(in.FlowKey.DstIp.V4);
        memcpy(t.LocalIp, &a, 4);
        memcpy(t.PeerIp, &b, 4);
    }
    t.LocalPort = in.FlowKey.SrcPort;
    t.PeerPort = in.FlowKey.DstPort;
    // Stays -1 when there is nothing to tell, as for an MTU at or above the warning value.
    int type = -1;
    uint32_t value = 0;
    switch (in.Status) {
    case ORV_LTT_STATUS_ESTABLISHED:
        return g_Ops.TransConnCreate(&t, in.PolicyId) == 0 ? 0 : -QN_ERR_ENGINE_LTT_CREATE_FAILED;
    case ORV_LTT_STATUS_DESTROYED:
        g_Ops.TransConnDestroy(&t);
        return 0;
    case ORV_LTT_STATUS_N_SLA:
        // The same precedence as in Sla, but no marks are kept here, so each event gives a notice,
        // including a clear without an earlier congestion.
        type = (in.SlaEvents & ORV_LTT_SLA_RTO)         ? QNC_NOTIFY_TUNNEL_SLA_RTO
               : (in.SlaEvents & ORV_LTT_SLA_CONGESTED) ? QNC_NOTIFY_TUNNEL_SLA_CONGESTED
                                                        : QNC_NOTIFY_TUNNEL_SLA_CONGESTED_CLEAR;
        break;
    case ORV_LTT_STATUS_N_RST:
        type = QNC_NOTIFY_TUNNEL_RST;
        break;
    case ORV_LTT_STATUS_N_NO_RSP:
        type = QNC_NOTIFY_TUNNEL_NO_RSP;
        break;
    case ORV_LTT_STATUS_N_LONG_0WIN:
        type = QNC_NOTIFY_TUNNEL_LONG_0WIN;
        break;
    case ORV_LTT_STATUS_N_CONFLICT:
        type = QNC_NOTIFY_TUNNEL_CONFLICT;
        break;
    case ORV_LTT_STATUS_N_BAD_3WHS:
        type = QNC_NOTIFY_TUNNEL_BAD_3WHS;
        break;
    case ORV_LTT_STATUS_N_MALFORMED:
        type = QNC_NOTIFY_TUNNEL_MALFORMED;
        break;
    case ORV_LTT_STATUS_N_EXIST_ID:
        type = QNC_NOTIFY_TUNNEL_EXIST_ID;
        break;
    case ORV_LTT_STATUS_N_NO_RESOURCE:
        type = QNC_NOTIFY_TUNNEL_NO_RESOURCE;
        break;
    case ORV_LTT_STATUS_N_PMTU:
        if (in.EffectiveMtu < g_ConnPmtuWarningValue.load()) {
            type = QNC_NOTIFY_TUNNEL_PMTU;
            value = in.EffectiveMtu;
        }
        break;
    case ORV_LTT_STATUS_N_RECOVERED:
        type = QNC_NOTIFY_TUNNEL_RECOVERED;
        break;
    case ORV_LTT_STATUS_N_UNEXPECTED:
        type = QNC_NOTIFY_TUNNEL_UNEXPECTED;
        break;
    default: // CREATING, DESTROYING, the zero-window end, the out queue and PMTU-ignored
        break;
    }
    if (type >= 0 && g_Ops.TransNotify)
        g_Ops.TransNotify(static_cast<uint8_t>(type), &t, value, in.PolicyId);
    return 0;
}

void QN_LttRecoverCheck(uint8_t NetId, uint32_t Label, uint8_t Vni, QN_ENG_LTT_CFG *Set)
{
    if (s_EngineLttEventStopped.load() || !Set)
        return;
    // Net id in bits 24 to 31, Vni in 21 to 23 and Label in 0 to 20. Net id 1, Vni 2 and Label 5
    // give 0x01400005. The masks keep an oversized Vni or Label out of the neighbouring field.
    const uint32_t connId = (static_cast<uint32_t>(NetId) << 24) + ((Vni & 7u) << 21) + (Label & 0x1FFFFFu);
    const uint64_t now = g_Ops.NowMs();
    const uint64_t timeout = g_LttRecoverTimeoutJiffies.load();
    // Results are collected here so that the log lines are written after the set's lock is
    // released.
    struct Queued {
        bool Tcp;
        uint32_t Index;
        bool Failed;
    } done[QN_ENG_LTT_MAX_TOTAL];
    uint32_t n = 0;
    {
        SetLock g(Set);
        for (int nonTcp = 0; nonTcp <= 1; nonTcp++) {
            const uint32_t count = nonTcp ? Set->UdpTunNum : Set->TcpTunNum;
            for (uint32_t i = 0; i < count && n < QN_ENG_LTT_MAX_TOTAL; i++) {
                QN_LTT_TUN_INFO *e = EntryOf(Set, nonTcp != 0, i);
                // Due once the timeout has fully passed: trouble since 10000 with a timeout of
                // 3000 is skipped at 12999 and taken at 13000. The signed difference stays right
                // when the clock wraps. RECOVERING keeps an entry from being queued twice.
                if (QN_EngLttState(e) != QN_ENG_LTT_STATE_CREATED || (e->Flags & QN_LTT_TUN_FLAG_RECOVERING) ||
                    e->ProblemSince == 0 || static_cast<int64_t>(now - (e->ProblemSince + timeout)) < 0)
                    continue;
                auto *req = new (std::nothrow) QN_LTT_RECOVER_REQ();
                done[n++] = {nonTcp == 0, i, req == nullptr};
                if (!req)
                    continue; // tried again next second
                req->ConnId = connId;
                req->LttIndex = static_cast<uint8_t>(i);
                req->IsTcp = nonTcp ? 0u : 1u;
                // The work may pick the request up before the flag is set, but it then waits for
                // the set's lock, so it always sees RECOVERING in place.
                QN_EngineLttRecoverAddToList(req);
                e->Flags |= QN_LTT_TUN_FLAG_RECOVERING;
            }
        }
    }
    bool queued = false;
    for (uint32_t k = 0; k < n; k++) {
        if (done[k].Failed) {
            EV_LOG(QN_LOG_LEVEL_WARN, "{%u:%u:%u} Alloc mem failed when %s recover check, lttindex=%u\n",
                   CONN_ARGS(connId), done[k].Tcp ? "tcp-Ltt" : "non-tcp-Ltt", done[k].Index);
            continue;
        }
        queued = true;
        EV_LOG(QN_LOG_LEVEL_INFO, "{%u:%u:%u} %s-lttindex=%u added to Ltt recover list\n", CONN_ARGS(connId),
               done[k].Tcp ? "tcp" : "nontcp", done[k].Index);
    }
    // One run takes all the requests queued above, so scheduling once is enough.
    if (queued)
        QN_ScheduleWork(&gs_LttEventWork);
}

void _LttRecoverProcess(const QN_LTT_RECOVER_REQ *Req)
{
    const uint32_t connId = Req->ConnId;
    EV_LOG(QN_LOG_LEVEL_INFO, "{%u:%u:%u}: QNConn enter ltt Recover process\n", CONN_ARGS(connId));
    QN_RcuReadGuard rg;
    void *c = g_Ops.Lookup_RCU(connId);
    if (!c) {
        EV_LOG(QN_LOG_LEVEL_WARN, "{%u:%u:%u}: not find QNConn when ltt Recovering\n", CONN_ARGS(connId));
        return;
    }
    QN_ENG_LTT_CONN_FACTS f = {};
    g_Ops.Facts(c, &f);
    QN_LTT_TUN_INFO *e = f.Set ? EntryOf(f.Set, Req->IsTcp == 0, Req->LttIndex) : nullptr;
    if (!e)
        return;
    bool stale = false;
    {
        SetLock g(f.Set);
        // Queued for a tunnel in trouble. When the trouble ended meanwhile, or the tunnels were
        // deleted or started again, there is nothing to recreate: a new tunnel now would stand
        // beside the one still in use, or be opened for a connection that is down.
        const bool created = QN_EngLttState(e) == QN_ENG_LTT_STATE_CREATED;
        stale = !created || !(e->Flags & QN_LTT_TUN_FLAG_RECOVERING) || e->ProblemSince == 0;
        if (stale) {
            // Giving the flag back lets the check queue this entry again at the next trouble; left
            // set, it would be skipped from then on. An entry in another state keeps its flags.
            if (created)
                e->Flags = static_cast<uint8_t>(e->Flags & ~QN_LTT_TUN_FLAG_RECOVERING);
        } else {
            if (g_Ops.LttDelete_NL)
                g_Ops.LttDelete_NL(f.Set, e, f.EopReset);
            // Both ends move to the back port, and the tunnel id changes with them so that late
            // events of the deleted tunnel can be told apart. The peer follows through its own
            // ESTABLISHED case.
            e->SrcPort = e->DstPort = e->BackPort;
            e->BackPort = static_cast<uint16_t>(e->SrcPort ^ QN_LTT_TID_RECREATE);
            e->LttTid ^= QN_LTT_TID_RECREATE;
        }
    }
    if (stale) {
        EV_LOG(QN_LOG_LEVEL_INFO, "{%u:%u:%u}: %s-lttindex=%u needs no recovery any more\n", CONN_ARGS(connId),
               Req->IsTcp ? "tcp" : "nontcp", Req->LttIndex);
        return;
    }
    EV_LOG(QN_LOG_LEVEL_INFO, "[%s:%u]new ltt srcport=%u backport=%u tid=%u\n", Req->IsTcp ? "tcp" : "nontcp",
           Req->LttIndex, e->SrcPort, e->BackPort, e->LttTid);
    // Called without the set's lock but still inside the read section, which keeps the set and
    // entry valid. RECOVERING stays on after success until the ESTABLISHED event of the new tunnel
    // clears it.
    const int ret = g_Ops.LttCreate ? g_Ops.LttCreate(f.Set, e, connId, f.VpnId, f.ShaperId) : -QN_ERR_NOENGINE;
    if (ret != 0) {
        char lo[48], pe[48];
        EndsText(f.Set, lo, pe, sizeof(lo));
        EV_LOG(QN_LOG_LEVEL_WARN, "Conn{%u:%u:%u}: Create %s ltt failed(tid=%u, ret=%d) %s:%u --> %s:%u\n",
               CONN_ARGS(connId), Req->IsTcp ? "TCP" : "NON-TCP", e->LttTid, ret, lo, e->SrcPort, pe, e->DstPort);
    }
}

// Successful requests and other event types are ignored. Every failure is logged, but only the
// tunnel limit is passed on to the agent.
void _QN_EngLttCreateResult(uint8_t Type, int32_t Result, const void *Request)
{
    if (Type != QN_ENG_LTT_EVENT_TYPE_CREATE || Result >= 0)
        return;
    const int32_t result = Result;
    // Without the hook or a request the id is 0, so the log line then names no real connection.
    const uint32_t connId = g_Ops.RequestConnId && Request ? g_Ops.RequestConnId(Request) : 0;
    EV_LOG(QN_LOG_LEVEL_WARN, "Conn{%u:%u:%u} create ltt result:0x%x\n", CONN_ARGS(connId),
           static_cast<uint32_t>(result));
    if (static_cast<uint32_t>(result) != ORV_STATUS_TUNNELLIMIT)
        return;
    QN_RcuEnsureThreadRegistered();
    QN_RcuReadGuard rg;
    void *c = g_Ops.Lookup_RCU(connId);
    if (!c) {
        EV_LOG(QN_LOG_LEVEL_INFO, "Ignore engine asyn event ltt exceed limit for not found qnconn{%u:%u:%u} \n",
               CONN_ARGS(connId));
        return;
    }
    // The mark decides whether this failure is to be reported, so several tunnels refused for one
    // connection need not each bring a notice. Without the hook none is sent.
    if (!g_Ops.ExceedLimitMark || !g_Ops.ExceedLimitMark(c))
        return;
    QN_ENG_LTT_CONN_FACTS f = {};
    g_Ops.Facts(c, &f);
    if (g_Ops.Notify)
        g_Ops.Notify(connId, QNC_NOTIFY_TUNNEL_EXCEED_LIMIT, 0, f.NoticeCounter, f.SessionId, f.BuddyId);
}

// The order matters: the flag turns new callbacks away, the grace period waits for those already
// past the test, and only then are the lists emptied. Never call it from inside a read section,
// since it would wait for itself. The pool is kept for a later Init.
void QN_EngineLttEventStop(void)
{
    s_EngineLttEventStopped.store(true);
    // No callback is still inside its read section once a grace period has passed.
    QN_SynchronizeRcu();
    ListRelease();
}

// The lists are emptied first because their events go back to the pool. Call Stop before this
// while callbacks can still arrive, since only Stop waits for them.
void QN_EngineLttEventRelease(void)
{
    ListRelease();
    const int pool = sg_EngineLttEventCachep.exchange(-1);
    if (pool >= 0)
        QN_MemPoolDestroy(pool);
}
