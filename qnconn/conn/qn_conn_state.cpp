// The connection state machine and its timers.
#include "qnconn/conn/qn_conn_state.h"

#include <arpa/inet.h>
#include <string.h>

#include <atomic>

#include "qnconn/conn/qn_conn_cfg.h"
#include "qnconn/conn/qn_conn_dp.h"
#include "qnconn/conn/qn_conn_dup.h"
#include "qnconn/conn/qn_conn_esp.h"
#include "qnconn/conn/qn_conn_event.h"
#include "qnconn/conn/qn_conn_htbl.h"
#include "qnconn/conn/qn_conn_ltt.h"
#include "qnconn/conn/qn_conn_ltt_cfg.h"
#include "qnconn/conn/qn_conn_obj.h"
#include "qnconn/conn/qn_conn_peer.h"
#include "qnconn/conn/qn_conn_table.h"
#include "qnconn/conn/qn_conn_trans.h"
#include "qnconn/conn/qn_link.h"
#include "qnconn/conn/qn_probe.h"
#include "qnconn/netio/qn_netio_query.h"
#include "qnconn/rule/qn_rule.h"
#include "tessel/include/dpconf/qn_conf_rule.h"
#include "tessel/common/qn_log.h"
#include "tessel/linux-uspace/qn_rcu.h"
#include "tessel/linux-uspace/qn_time.h"

namespace {

std::atomic<QN_CONN_CLOCK_FUNC> g_Clock{nullptr};
std::atomic<QN_CONN_TIMER_ARM_FUNC> g_Arm{nullptr};

#define ST_ID_ARGS(C) QN_CONN_ID_NETID((C)->Id), QN_CONN_ID_LABEL((C)->Id), QN_CONN_ID_VNI((C)->Id)

int Arm(QN_TIMER_S *Timer, uint64_t Ms)
{
    QN_CONN_TIMER_ARM_FUNC f = g_Arm.load(std::memory_order_acquire);
    if (f != nullptr)
        return f(Timer, Ms);
    return QN_TimerMod(Timer, Ms / 1000U, (Ms % 1000U) * 1000000ULL);
}

void StoreState(QN_CONN *Conn, uint8_t State)
{
    uint8_t v = Conn->ModeState.load();
    while (!Conn->ModeState.compare_exchange_weak(v, static_cast<uint8_t>((v & 0x8FU) | ((State & 7U) << 4)))) {
    }
}

bool HaBackup(void)
{
    return QN_ConnIsHABackup();
}

bool Persistent(const QN_CONN *Conn)
{
    return (Conn->Flags & QN_CONN_F_PERSISTENT) != 0;
}

uint8_t Diff8(uint8_t From, uint8_t To)
{
    return static_cast<uint8_t>(To - From);
}

void Report(QN_CONN *Conn, uint8_t Type, uint32_t Value)
{
    (void)QN_ConnGenlStateNotify(Conn->Id, Type, 0, Value, Conn->SessionId, Conn->BuddyConnId.load());
}

// Marks a report pending: the notify timer repeats it until the agent acknowledges NotifySeq.
// The number moves on before the mark is set: a late acknowledgement of the previous report that
// compares in between sees the new number (and sets the mark back if it cleared it).
uint32_t Pend(QN_CONN *Conn)
{
    const uint32_t seq = Conn->NotifySeq.fetch_add(1) + 1;
    Conn->StateFlags.fetch_or(QN_CONN_SF_NOTIFY_PENDING);
    Conn->NotifyInterval.store(10);
    return seq;
}

void ArmNotify(QN_CONN *Conn, const char *What)
{
    if (!Conn->NotifyTimerReady)
        return;
    if (Arm(&Conn->NotifyTimer, Conn->NotifyInterval.load() * 1000ULL) != 0)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "%s", What);
}

uint8_t NextBackoff(uint8_t Secs)
{
    return Secs > 59 ? 120 : static_cast<uint8_t>(Secs * 2U);
}

QN_CONN *Buddy_RCU(QN_CONN *Conn)
{
    const uint32_t b = Conn->BuddyConnId.load();
    return b != 0 ? QN_ConnLookupById_RCU(b) : nullptr;
}

QN_CONN *ConnOfTimer(QN_TIMER_S *Timer)
{
    return reinterpret_cast<QN_CONN *>(static_cast<uintptr_t>(QN_TIMER_DATA(Timer)));
}

// The second's visit of the keep-alive time-out's check, which QN_ConnHeard reads: what is heard
// after it is read first by the next second's.
void VisitMark(QN_CONN *Conn)
{
    Conn->KaCheckMs.store(QN_ConnNowMs(), std::memory_order_relaxed);
    Conn->KaCheckTick.store(static_cast<uint16_t>(0x100U | g_ConnSecondTicks.load()), std::memory_order_release);
}

void EnterConnected(QN_CONN *Conn)
{
    const uint8_t tick = g_ConnSecondTicks.load();
    // Its liveness runs from here, a time-out of an earlier round included: one left set would skip
    // every check until a keep-alive is heard, and a path that died since would never take it DOWN.
    QN_ConnHeard(Conn);
    Conn->KeepaliveSndTicks.store(tick);
    if (QN_ConnModeOf(Conn) == QN_CONN_MODE_RAW)
        return;
    QN_CONN *buddy = nullptr;
    if (QN_ConnIsDupConn_NL(Conn)) {
        buddy = Buddy_RCU(Conn);
        if ((Conn->LttSet != nullptr && QN_EngLttIsAllUp(Conn->LttSet)) ||
            (buddy != nullptr && QN_ConnStateOf(buddy) == QNCONN_STATE_CONNECTED))
            return;
    }
    QN_CONN *master = QN_ConnIsMaster(Conn) ? Conn : buddy;
    if (master == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Conn {%u:%u:%u} get master conn {%u:%u:%u} failed!\n",
               ST_ID_ARGS(Conn), QN_CONN_ID_NETID(Conn->BuddyConnId.load()), QN_CONN_ID_LABEL(Conn->BuddyConnId.load()),
               QN_CONN_ID_VNI(Conn->BuddyConnId.load()));
        return;
    }
    const int rc = QN_EngLttCreate(Conn->LttSet, master->Id, master->VpnId, master->Passive, master->ShaperId);
    if (rc != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Conn{%u:%u:%u}: engine Ltt creation failed rc=%d\n",
               ST_ID_ARGS(Conn), rc);
        const bool ha = HaBackup();
        uint32_t seq = 0;
        if (!ha)
            seq = Pend(Conn);
        (void)QNCon_StateUpdate(Conn, QNCONN_STATE_DOWN);
        if (!ha) {
            Report(Conn, QNC_NOTIFY_CONN_DOWN, seq);
            ArmNotify(Conn, "Timer modify failed");
        }
    }
    // No IKE service exists: no IKE event is queued for the IKE suites, which never get a context.
}

void EnterUp(QN_CONN *Conn)
{
    const uint8_t tick = g_ConnSecondTicks.load();
    QN_ConnHeard(Conn);
    // The active end asks at its next second rather than an interval on: its peer's liveness runs
    // from its own UP, which may come a second before this end's.
    Conn->KeepaliveSndTicks.store(Conn->Passive ? tick : static_cast<uint8_t>(tick - Conn->KeepaliveInterval));
    if (!Conn->Passive) {
        const uint64_t now = QN_ConnNowMs();
        QN_ConnKaStart(Conn, now);
        QN_ConnKaTimerArm(Conn, now);
    }
    Conn->ProbeTimeout.store(g_ConDefaultProbeTimeout.load());
    Conn->StateFlags.fetch_and(static_cast<uint8_t>(~QN_CONN_SF_LTT_LIMIT_REPORTED));
    // Rules marked unusable while the connection was away (or never up) may send through it
    // again; a pair is named in rules by its master's id.
    const uint32_t id = QN_ConnIsDupConn_NL(Conn) && !QN_ConnIsMaster(Conn) ? Conn->BuddyConnId.load()
                                                                            : static_cast<uint32_t>(Conn->Id);
    (void)QN_RuleTableResetFlags(Conn->C2P ? QN_CONF_DP_IF_TYPE_QNCONN_C2P : QN_CONF_DP_IF_TYPE_QNCONN_C2C, id);
}

// A connection that comes up measures its peer anew. Its loss sample starts from the first
// keep-alive it takes: the counts before take in what went before the connection (the peer's
// probes that arrived before this end had it, or a peer that started anew with its count at 0,
// which would read as all lost). Whether a passive end's peer carries the cookie is learnt anew
// too: until it had the time to, a keep-alive without it keeps the connection alive and moves
// nothing.
void MeasureAnew(QN_CONN *Conn)
{
    QN_SpinLock(&Conn->SlaLock);
    Conn->SlaStats.Flags = static_cast<uint16_t>(Conn->SlaStats.Flags | QN_CONN_SLA_NEED_RESET);
    // Whether the peer answers with this build's trailer is learnt anew: it may have started anew
    // as an earlier build.
    Conn->PeerTrails = 0;
    // Each engine tunnel's, which its simulated-user keep-alives measure, the same way.
    if (Conn->LttSet != nullptr) {
        QN_CONN_LTT_COUNTERS *ct = QN_ConnLttCounters(Conn->LttSet);
        for (uint32_t i = 0; i < QN_ENG_LTT_MAX_TOTAL; i++)
            ct[i].Sla.Flags = static_cast<uint16_t>(ct[i].Sla.Flags | QN_CONN_SLA_NEED_RESET);
    }
    QN_SpinUnlock(&Conn->SlaLock);
    if (Conn->Passive)
        QN_ConnKaCookieRestart(Conn);
}

// A pair that comes back from down forgets the ids it has seen: the peer may have started its
// side anew, with ids from 0 that would all be taken for copies of the old ones. While the buddy
// still carries the pair, the window stays.
void DupWindowReset(QN_CONN *Conn)
{
    if (!QN_ConnIsDupConn_NL(Conn) || Conn->Dup == nullptr)
        return;
    QN_RcuReadGuard rg;
    const QN_CONN *buddy = Buddy_RCU(Conn);
    const uint8_t st = buddy != nullptr ? QN_ConnStateOf(buddy) : static_cast<uint8_t>(QNCONN_STATE_DOWN);
    if (st != QNCONN_STATE_CONNECTED && st != QNCONN_STATE_UP)
        QN_DupConnWindowReset(Conn->Dup);
}

void EnterDown(QN_CONN *Conn)
{
    bool del = true;
    QN_CONN *owner = Conn;
    if (QN_ConnIsDupConn_NL(Conn)) {
        QN_CONN *buddy = Buddy_RCU(Conn);
        del = buddy == nullptr || QN_ConnStateOf(buddy) == QNCONN_STATE_DOWN;
        if (del) {
            owner = QN_ConnIsMaster(Conn) ? Conn : buddy;
            if (owner == nullptr && buddy == nullptr)
                owner = Conn; // the pair's set is the same object either way
        }
    }
    if (del)
        _QN_EngineLttDelete(owner);
    if (Persistent(Conn) && g_OrchConnected.load() == 0) {
        (void)_QNCon_StateToProbe(Conn);
    } else {
        QN_SpinLock(&Conn->SlaLock);
        QN_ConnClearSlaStat_NL(&Conn->SlaStats);
        QN_SpinUnlock(&Conn->SlaLock);
    }
}

} // namespace

void QN_ConnClockSet(QN_CONN_CLOCK_FUNC Func)
{
    g_Clock.store(Func, std::memory_order_release);
}

void QN_ConnTimerArmSet(QN_CONN_TIMER_ARM_FUNC Func)
{
    g_Arm.store(Func, std::memory_order_release);
}

uint64_t QN_ConnNowMs(void)
{
    QN_CONN_CLOCK_FUNC f = g_Clock.load(std::memory_order_acquire);
    return f != nullptr ? f() : QN_GetCurrentMsecs();
}

int QNCon_StateUpdate(QN_CONN *Conn, uint8_t State)
{
    const uint8_t old = QN_ConnStateOf(Conn);
    if (QN_CONN_ID_LABEL(Conn->Id) != 0 || QN_CONN_ID_VNI(Conn->Id) != 0)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "{%u:%u:%u}: [%s -> %s]\n", ST_ID_ARGS(Conn),
               QN_ConnStateName(old), QN_ConnStateName(State));
    StoreState(Conn, State);
    // The host's count of UP connections follows every way into and out of UP.
    if (State == QNCONN_STATE_UP || old == QNCONN_STATE_UP)
        _QN_ConnHostUpSet(Conn, State == QNCONN_STATE_UP);
    switch (State) {
    case QNCONN_STATE_PROBE:
        // The IKE data of an IKE suite would be reset here; no IKE service exists.
        break;
    case QNCONN_STATE_CONNECTED:
        QN_ConnCryptoReplayReset(Conn->Crypto);
        DupWindowReset(Conn);
        EnterConnected(Conn);
        break;
    case QNCONN_STATE_UP:
        EnterUp(Conn);
        if (old != QNCONN_STATE_UP)
            MeasureAnew(Conn);
        break;
    case QNCONN_STATE_DOWN:
        EnterDown(Conn);
        break;
    default:
        break;
    }
    return QN_ConnStateOf(Conn);
}

int _QNCon_StateToProbe(QN_CONN *Conn)
{
    (void)QNCon_StateUpdate(Conn, QNCONN_STATE_PROBE);
    const int ret = _QNCon_PathProbeStart(Conn);
    if (ret < 0)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "{%u:%u:%u}: Changed to Probe Failed\n", ST_ID_ARGS(Conn));
    return ret;
}

int _QNCon_PathProbeStart(QN_CONN *Conn)
{
    Conn->ProbeStartTime.store(QN_ConnNowMs());
    if (!Conn->Passive) {
        if (QN_ConnStateOf(Conn) == QNCONN_STATE_PROBE) {
            (void)QN_ConnProbeRequestSend(Conn);
        } else if ((Conn->StateFlags.load() & QN_CONN_SF_PATH_CHANGE) != 0) {
            (void)QN_ConnPathChangeRequestSend(Conn);
        } else {
            QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Error state %d pathchange %d\n", QN_ConnStateOf(Conn), 0);
            return QN_ERR_QNCONN_STATE_ERR;
        }
    }
    if (!Conn->StateTimerReady || Arm(&Conn->StateTimer, QN_ConnRepeatMs(Conn)) != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Modify Timer failed");
        return QN_ERR_QNCONN_TIMER_ERR;
    }
    return 0;
}

void _QN_EngineLttDelete(QN_CONN *Conn)
{
    if (Conn == nullptr || QN_ConnModeOf(Conn) == QN_CONN_MODE_RAW)
        return;
    QN_ENG_LTT_CFG *s = Conn->LttSet;
    if (s == nullptr) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "{%u:%u:%u}: delete Raw ltt\n", ST_ID_ARGS(Conn));
    } else if (!QN_ConnLttIsIpv6(s)) {
        const uint32_t l = ntohl(s->LocalIp4), p = ntohl(s->PeerIp4);
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "{%u:%u:%u}: delete ltt: %u.%u.%u.%u --> %u.%u.%u.%u\n",
               ST_ID_ARGS(Conn), l >> 24, (l >> 16) & 0xff, (l >> 8) & 0xff, l & 0xff, p >> 24, (p >> 16) & 0xff,
               (p >> 8) & 0xff, p & 0xff);
    } else {
        char a[48], b[48];
        for (int i = 0; i < 8; i++) {
            snprintf(a + i * 5, 6, "%02x%02x%s", s->LocalIp6[2 * i], s->LocalIp6[2 * i + 1], i < 7 ? ":" : "");
            snprintf(b + i * 5, 6, "%02x%02x%s", s->PeerIp6[2 * i], s->PeerIp6[2 * i + 1], i < 7 ? ":" : "");
        }
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "{%u:%u:%u}: delete ltt: %s --> %s\n", ST_ID_ARGS(Conn), a, b);
    }
    QN_EngLttDelete(s, (Conn->Flags & QN_CONN_F_LTT_DEL_EOP_RESET) != 0);
}

void _QN_ConnKeepaliveTimeoutCheck(QN_CONN *Conn)
{
    if (Conn->KeepaliveTimeout == 0 || Conn->KeepaliveInterval == 0 || Conn->KeepaliveTimedOut.load())
        return;
    const uint8_t now = g_ConnSecondTicks.load();
    // The time-out runs from what was heard, to this check's grain: what came after the check of
    // its second is read first by the next second's, and counts from there. Counted from the start
    // of its second, it would take up to a second off the time-out (half of the shortest, 2 s),
    // and no keep-alive asked again could reach the peer in time after two lost.
    const uint8_t rcv = Conn->KeepaliveRcvTicks.load();
    const unsigned late = Conn->KaHeardLate.load() == (0x100U | rcv) ? 1U : 0U;
    if (Diff8(rcv, now) < Conn->KeepaliveTimeout + late)
        return;
    Conn->KeepaliveTimedOut.store(true);
    QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO,
           "{%u:%u:%u}: keepalive timeout,curticks=%u, keepRcvTime=%u, keepTimeout=%u!\n", ST_ID_ARGS(Conn), now,
           Conn->KeepaliveRcvTicks.load(), Conn->KeepaliveTimeout);
    const bool ha = HaBackup();
    if (!ha)
        Report(Conn, QNC_NOTIFY_CONN_KEEPALIVE_TIMEOUT, Pend(Conn));
    (void)QNCon_StateUpdate(Conn, QNCONN_STATE_DOWN);
    if (!ha)
        ArmNotify(Conn, "Notify Timer modify failed");
}

void _QN_ConnKeepaliveSendProcess(QN_CONN *Conn)
{
    const uint8_t now = g_ConnSecondTicks.load();
    const uint8_t elapsed = Diff8(Conn->KeepaliveSndTicks.load(), now);
    if (Conn->KeepaliveInterval == 0 || elapsed < Conn->KeepaliveInterval)
        return;
    Conn->KeepaliveSndTicks.store(now);
    const uint64_t sent = __atomic_load_n(&Conn->Stats.UserTxBytes, __ATOMIC_RELAXED);
    const uint64_t rate = elapsed != 0 ? (sent - Conn->TxBytesSample) / elapsed : 0;
    bool clear = false;
    uint32_t smooth;
    QN_SpinLock(&Conn->SlaLock);
    QN_CONN_SLA_STATS &s = Conn->SlaStats;
    s.ConnSmoothOutBW = static_cast<uint32_t>((rate + 7ULL * s.ConnSmoothOutBW) >> 3);
    smooth = s.ConnSmoothOutBW;
    if ((s.Flags & QN_CONN_SLA_BW_LOWER) != 0 && Conn->SlaCfg.ConnOutBWHigh < smooth) {
        s.Flags = static_cast<uint16_t>(s.Flags & ~QN_CONN_SLA_BW_LOWER);
        clear = true;
    }
    QN_SpinUnlock(&Conn->SlaLock);
    Conn->TxBytesSample = sent;
    if (clear)
        (void)QN_ConnGenlStateNotify(Conn->Id, QNC_NOTIFY_LTT_SLA_CONGESTED_CLEAR, 255, smooth, Conn->SessionId,
                                     Conn->BuddyConnId.load());
    (void)QN_ConnKeepaliveSend(Conn);
    if (QN_ConnIsMaster(Conn) && (Conn->Flags & QN_CONN_F_SIM_USER_FLOW) != 0 && Conn->LttSet != nullptr)
        (void)QN_ConnPingRequestSend(Conn);
}

void _QN_ConnLttRecoverCheck(QN_CONN *Conn)
{
    if (Conn->LttSet != nullptr && (Conn->StateFlags.load() & QN_CONN_SF_LTT_RECOVER) != 0)
        QN_LttRecoverCheck(static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id)), QN_CONN_ID_LABEL(Conn->Id),
                           static_cast<uint8_t>(QN_CONN_ID_VNI(Conn->Id)), Conn->LttSet);
}

void _QN_ConnTryToRecover(QN_CONN *Conn)
{
    if (QN_ConnStateOf(Conn) == QNCONN_STATE_DOWN && Persistent(Conn) && g_OrchConnected.load() == 0)
        (void)_QNCon_StateToProbe(Conn);
}

void _QN_ConnPerSecondHandle(QN_CONN *Conn)
{
    // This second's visit, in whatever state.
    VisitMark(Conn);
    const uint8_t st = QN_ConnStateOf(Conn);
    if (st != QNCONN_STATE_DOWN && st != QNCONN_STATE_PROBE && st != QNCONN_STATE_INIT)
        _QN_ConnKeepaliveTimeoutCheck(Conn);
    if (QN_ConnStateOf(Conn) == QNCONN_STATE_UP && !Conn->Passive) {
        _QN_ConnKeepaliveSendProcess(Conn);
        (void)QN_ConnKaAskAgain(Conn, QN_ConnNowMs());
    }
    _QN_ConnLttRecoverCheck(Conn);
    if (g_OrchConnected.load() != 0 && !HaBackup())
        return;
    _QN_ConnTryToRecover(Conn);
}

void _QN_ConnStateTimerFn(QN_TIMER_S *Timer)
{
    QN_RcuEnsureThreadRegistered();
    QN_CONN *Conn = ConnOfTimer(Timer);
    QN_RcuReadGuard rg;
    const uint64_t now = QN_ConnNowMs();
    const uint8_t pt = Conn->ProbeTimeout.load();
    const bool timedOut = pt != 0 && now >= Conn->ProbeStartTime.load() + pt * 1000ULL;
    switch (QN_ConnStateOf(Conn)) {
    case QNCONN_STATE_PROBE:
        if (timedOut) {
            const bool ha = HaBackup();
            uint32_t seq = 0;
            if (ha) {
                Conn->ProbeTimeout.store(120);
            } else {
                Conn->ProbeTimeout.store(NextBackoff(pt));
                seq = Pend(Conn);
            }
            (void)QNCon_StateUpdate(Conn, QNCONN_STATE_DOWN);
            if (!ha) {
                Report(Conn, QNC_NOTIFY_CONN_PROBE_REQ_TIMEOUT, seq);
                ArmNotify(Conn, "Timer modify failed");
            }
        } else if (!Conn->Passive) {
            (void)QN_ConnProbeRequestSend(Conn);
            if (Arm(&Conn->StateTimer, QN_ConnRepeatMs(Conn)) != 0)
                QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Timer modify failed");
        }
        break;
    case QNCONN_STATE_CONNECTED:
    case QNCONN_STATE_UP:
        // An active end asks again for the echo of its keep-alive that has not come back.
        (void)QN_ConnKaAskAgain(Conn, now);
        if ((Conn->StateFlags.load() & QN_CONN_SF_PATH_CHANGE) != 0) {
            // The change gives up only while it is still the one that timed out: a new one the
            // configuration starts meanwhile sets the bit and its start together under PathLock.
            bool expired = false;
            if (timedOut) {
                QN_SpinGuard g(&Conn->PathLock);
                expired = (Conn->StateFlags.load() & QN_CONN_SF_PATH_CHANGE) != 0 &&
                          now >= Conn->ProbeStartTime.load() + pt * 1000ULL;
                if (expired)
                    Conn->StateFlags.fetch_and(static_cast<uint8_t>(~QN_CONN_SF_PATH_CHANGE));
            }
            if (expired) {
                QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO, "{%u:%u:%u}: path change timeout!\n", ST_ID_ARGS(Conn));
                Report(Conn, QNC_NOTIFY_CONN_PATH_CHANGE_FAIL, 0);
            } else {
                (void)QN_ConnPathChangeRequestSend(Conn);
            }
            if (Arm(&Conn->StateTimer, QN_ConnRepeatMs(Conn)) != 0)
                QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Timer modify failed");
        }
        break;
    case QNCONN_STATE_DOWN:
        break;
    default:
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "%u: unknow state value %d\n", Conn->Id, QN_ConnStateOf(Conn));
        break;
    }
}

void QN_ConnKaTimerArm(QN_CONN *Conn, uint64_t NowMs)
{
    if (!Conn->KaTimerReady || Conn->Passive)
        return;
    const uint64_t at = QN_ConnKaAskAgainAt(Conn);
    if (at == UINT64_MAX)
        return;
    if (Arm(&Conn->KaTimer, at > NowMs ? at - NowMs : 1) != 0)
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Keepalive Timer modify failed");
}

void _QN_ConnKaTimerFn(QN_TIMER_S *Timer)
{
    QN_RcuEnsureThreadRegistered();
    QN_CONN *Conn = ConnOfTimer(Timer);
    QN_RcuReadGuard rg;
    if (Conn->Passive || QN_ConnStateOf(Conn) != QNCONN_STATE_UP)
        return;
    const uint64_t now = QN_ConnNowMs();
    // An ask arms the timer anew; else what came back moved the next one later.
    if (!QN_ConnKaAskAgain(Conn, now))
        QN_ConnKaTimerArm(Conn, now);
}

void _QN_ConnNotifyTimerFn(QN_TIMER_S *Timer)
{
    QN_RcuEnsureThreadRegistered();
    QN_CONN *Conn = ConnOfTimer(Timer);
    QN_RcuReadGuard rg;
    const bool ha = HaBackup();
    if ((Conn->StateFlags.load() & QN_CONN_SF_NOTIFY_PENDING) != 0) {
        if (ha) {
            Conn->StateFlags.fetch_and(static_cast<uint8_t>(~QN_CONN_SF_NOTIFY_PENDING));
            Conn->NotifyInterval.store(10);
        } else {
            const uint8_t st = QN_ConnStateOf(Conn);
            const unsigned long ts = static_cast<unsigned long>(QN_ConnNowMs());
            if (st == QNCONN_STATE_UP) {
                QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO,
                       "{%u:%u:%u}timestamp:%lu  up notify timeout, re-notify again!\n", ST_ID_ARGS(Conn), ts);
                if (QN_ConnModeOf(Conn) == QN_CONN_MODE_TRANSPARENT)
                    QN_TransConnReportUp(Conn);
                else
                    Report(Conn, QNC_NOTIFY_CONN_UP, Conn->NotifySeq.load());
            } else if (st == QNCONN_STATE_DOWN) {
                QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_INFO,
                       "{%u:%u:%u}timestamp:%lu : down notify timeout, re-notify again!\n", ST_ID_ARGS(Conn), ts);
                Report(Conn, QNC_NOTIFY_CONN_DOWN, Conn->NotifySeq.load());
            }
            Conn->NotifyInterval.store(NextBackoff(Conn->NotifyInterval.load()));
            ArmNotify(Conn, "Timer modify failed");
        }
    }
    // A pending congestion becomes reported in one step against the engine's events, which may
    // clear it meanwhile: only the step that took it reports it, and a clear that came before
    // this report went out is told again after it, so the last word is the queue's state.
    uint8_t f = Conn->StateFlags.load();
    bool took = false;
    while ((f & QN_CONN_SF_OUTQ_CONGESTED_PENDING) != 0 && (f & QN_CONN_SF_OUTQ_CONGESTED_SENT) == 0) {
        const uint8_t to =
            static_cast<uint8_t>((f & ~QN_CONN_SF_OUTQ_CONGESTED_PENDING) | QN_CONN_SF_OUTQ_CONGESTED_SENT);
        if (Conn->StateFlags.compare_exchange_weak(f, to)) {
            took = true;
            break;
        }
    }
    if (took && !ha) {
        const uint32_t buddy = Conn->BuddyConnId.load();
        (void)QN_ConnGenlStateNotify(Conn->Id, QNC_NOTIFY_LTT_OUTQUEUE_CONGESTED, 0, Conn->OutQueueLen.load(),
                                     Conn->SessionId, buddy);
        if (buddy != 0)
            (void)QN_ConnGenlStateNotify(buddy, QNC_NOTIFY_LTT_OUTQUEUE_CONGESTED, 0, 0, 0, Conn->Id);
        if ((Conn->StateFlags.load() & QN_CONN_SF_OUTQ_CONGESTED_SENT) == 0) {
            (void)QN_ConnGenlStateNotify(Conn->Id, QNC_NOTIFY_OUT_QUEUE_CONGESTED_CLEAR, 0, Conn->OutQueueLen.load(),
                                         Conn->SessionId, buddy);
            if (buddy != 0)
                (void)QN_ConnGenlStateNotify(buddy, QNC_NOTIFY_OUT_QUEUE_CONGESTED_CLEAR, 0, 0, 0, Conn->Id);
        }
    }
}

void _QN_ConnStateReplyHandle(const QN_CON_STATE_NOTIFY *Reply)
{
    QN_RcuReadGuard rg;
    QN_CONN *c = nullptr;
    if (Reply->Id != 0) {
        c = QN_ConnLookupById_RCU(Reply->Id);
    } else {
        uint8_t a[16] = {}, b[16] = {};
        const bool v6 = (Reply->Flags & QN_CON_STATE_NOTIFY_IPV6_LTT) != 0;
        if (v6) {
            memcpy(a, Reply->SrcIp.V6, 16);
            memcpy(b, Reply->DstIp.V6, 16);
        } else {
            const uint32_t s = htonl(Reply->SrcIp.V4), d = htonl(Reply->DstIp.V4);
            memcpy(a, &s, 4);
            memcpy(b, &d, 4);
        }
        c = QN_ConnLookupByLttIp_RCU(v6, a, b);
    }
    if (c == nullptr || c->NotifySeq.load() != Reply->Value)
        return;
    c->StateFlags.fetch_and(static_cast<uint8_t>(~QN_CONN_SF_NOTIFY_PENDING));
    // A report made pending meanwhile moved the number on before it set the mark, which the clear
    // may have taken: it stays pending.
    if (c->NotifySeq.load() != Reply->Value)
        c->StateFlags.fetch_or(QN_CONN_SF_NOTIFY_PENDING);
}

int QN_ConnTimersInit(QN_CONN *Conn)
{
    QN_TIMER_DATA(&Conn->StateTimer) = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Conn));
    QN_TIMER_DATA(&Conn->NotifyTimer) = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Conn));
    if (QN_TimerInit(&Conn->StateTimer, _QN_ConnStateTimerFn, QN_TIMER_TYPE_LOOP, 0) != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Init State Timer failed");
        return QN_ERR_QNCONN_TIMER_ERR;
    }
    Conn->StateTimerReady = true;
    if (QN_TimerInit(&Conn->NotifyTimer, _QN_ConnNotifyTimerFn, QN_TIMER_TYPE_SINGLE, 0) != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Init Notify Timer failed");
        return QN_ERR_QNCONN_TIMER_ERR;
    }
    Conn->NotifyTimerReady = true;
    QN_TIMER_DATA(&Conn->KaTimer) = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Conn));
    if (QN_TimerInit(&Conn->KaTimer, _QN_ConnKaTimerFn, QN_TIMER_TYPE_SINGLE, 0) != 0) {
        QN_LOG(QN_LOG_MOD_QNCONN, QN_LOG_LEVEL_ERROR, "Init Keepalive Timer failed");
        return QN_ERR_QNCONN_TIMER_ERR;
    }
    Conn->KaTimerReady = true;
    // Published now: this second's visit may have passed it by, and what it hears from now on is
    // read first by the next second's check (the visit of this second, if still to come, moves
    // nothing: at most a second more).
    VisitMark(Conn);
    Conn->NotifyInterval.store(10);
    (void)Arm(&Conn->NotifyTimer, 10000);
    return 0;
}

void QN_ConnTimersRelease(QN_CONN *Conn)
{
    if (Conn == nullptr)
        return;
    if (Conn->StateTimerReady) {
        (void)QN_TimerDelSync(&Conn->StateTimer);
        Conn->StateTimerReady = false;
    }
    if (Conn->NotifyTimerReady) {
        (void)QN_TimerDelSync(&Conn->NotifyTimer);
        Conn->NotifyTimerReady = false;
    }
    if (Conn->KaTimerReady) {
        (void)QN_TimerDelSync(&Conn->KaTimer);
        Conn->KaTimerReady = false;
    }
}

void QN_ConnNotifyPendingReport(QN_CONN *Conn, uint8_t Type)
{
    if (HaBackup())
        return;
    Report(Conn, Type, Pend(Conn));
    ArmNotify(Conn, "Timer modify failed");
}

namespace {

// The connection's output is down: the WAN interface under its first link reports so.
bool OutputDown(const QN_CONN *Conn)
{
    uint32_t vpn = 0;
    if (QN_LinkGetLocalVpnId(static_cast<uint8_t>(QN_CONN_ID_NETID(Conn->Id)), Conn->FirstLinkId.load(), &vpn) != 0)
        return false;
    return QN_NetIoGetIfState(vpn, Conn->WanId, 2) == QN_CONF_IF_STATE_DOWN;
}

} // namespace

void QN_ConnOutputCheck_RCU(QN_CONN *Conn)
{
    if (Conn == nullptr)
        return;
    QN_CONN *master = QN_ConnGetMasterConn_NL(Conn);
    if (master == nullptr)
        return;
    if (OutputDown(master) && QN_ConnStateOf(master) != QNCONN_STATE_DOWN) {
        // DOWN before the report's number and mark: the notify timer re-sends the state it reads
        // with the number it reads, and the new number beside UP would have the agent's
        // acknowledgement of it clear the pending DOWN.
        (void)QNCon_StateUpdate(master, QNCONN_STATE_DOWN);
        if (!HaBackup()) {
            Report(master, QNC_NOTIFY_CONN_PHY_IF_DOWN, Pend(master));
            ArmNotify(master, "Timer modify failed");
        }
    }
    QN_CONN *buddy = QN_ConnGetBuddyConn_NL(master);
    if (buddy != nullptr && OutputDown(buddy) && QN_ConnStateOf(buddy) != QNCONN_STATE_DOWN)
        (void)QNCon_StateUpdate(buddy, QNCONN_STATE_DOWN);
}

void QN_ConnLttEstablishedEvent(uint32_t ConnId)
{
    QN_RcuReadGuard rg;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    if (c == nullptr)
        return;
    QN_CONN *pair[2] = {c, Buddy_RCU(c)};
    for (QN_CONN *x : pair) {
        if (x == nullptr || QN_ConnStateOf(x) != QNCONN_STATE_CONNECTED)
            continue;
        (void)QNCon_StateUpdate(x, QNCONN_STATE_UP);
        QN_ConnNotifyPendingReport(x, QNC_NOTIFY_CONN_UP);
    }
}

void QN_ConnLttDestroyedEvent(uint32_t ConnId)
{
    QN_RcuReadGuard rg;
    QN_CONN *c = QN_ConnLookupById_RCU(ConnId);
    if (c == nullptr)
        return;
    QN_CONN *pair[2] = {c, Buddy_RCU(c)};
    for (QN_CONN *x : pair) {
        if (x == nullptr || QN_ConnStateOf(x) == QNCONN_STATE_DOWN || QN_ConnStateOf(x) == QNCONN_STATE_INIT)
            continue;
        (void)QNCon_StateUpdate(x, QNCONN_STATE_DOWN);
        QN_ConnNotifyPendingReport(x, QNC_NOTIFY_CONN_DOWN);
    }
}

uint64_t QN_ConnRepeatMs(const QN_CONN *Conn)
{
    uint64_t ms = 2ULL * (Conn->InitRtt != 0 ? Conn->InitRtt : QN_CONN_REPEAT_MIN_MS / 2U);
    const uint64_t pt = Conn->ProbeTimeout.load();
    if (pt != 0 && ms > pt * 1000ULL / QN_CONN_REPEATS)
        ms = pt * 1000ULL / QN_CONN_REPEATS;
    return ms < QN_CONN_REPEAT_MIN_MS ? QN_CONN_REPEAT_MIN_MS : ms;
}

int QN_ConnTimerArm(QN_TIMER_S *Timer, uint64_t Ms)
{
    return Arm(Timer, Ms);
}
