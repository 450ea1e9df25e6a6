// The connection state machine: INIT, PROBE, CONNECTED, UP and DOWN with the actions of
// entering each, the per-second work of every connection (keepalive send and time-out,
// engine-tunnel recovery, re-probing of persistent connections), the state timer (probe and
// path-change retransmission) and the notify timer (reports repeated until acknowledged).
#ifndef QN_CONN_STATE_H
#define QN_CONN_STATE_H

#include <stdint.h>

#include "qnconn/conn/qn_conn.h"
#include "tessel/include/qn_con_state_notify.h"

#define QNC_NOTIFY_CONN_UP 0
#define QNC_NOTIFY_CONN_DOWN 1
#define QNC_NOTIFY_CONN_KEEPALIVE_TIMEOUT 2
#define QNC_NOTIFY_CONN_PATH_CHANGE_OK 4
#define QNC_NOTIFY_CONN_PATH_CHANGE_FAIL 5
#define QNC_NOTIFY_CONN_PROBE_REQ_TIMEOUT 6
#define QNC_NOTIFY_CONN_RECREATED_RESULT 10
#define QNC_NOTIFY_LTT_OUTQUEUE_CONGESTED 81
#define QNC_NOTIFY_OUT_QUEUE_CONGESTED_CLEAR 82
#define QNC_NOTIFY_LTT_SLA_CONGESTED_CLEAR 83

#define QN_ERR_QNCONN_STATE_ERR (-11203)
#define QN_ERR_QNCONN_TIMER_ERR (-11202)

// Enters State and runs its actions; the state stored at the end (recursion may change it).
int QNCon_StateUpdate(QN_CONN *Conn, uint8_t State);
int _QNCon_StateToProbe(QN_CONN *Conn);
int _QNCon_PathProbeStart(QN_CONN *Conn);
void _QN_EngineLttDelete(QN_CONN *Conn);
void _QN_ConnPerSecondHandle(QN_CONN *Conn);
void _QN_ConnKeepaliveTimeoutCheck(QN_CONN *Conn);
void _QN_ConnKeepaliveSendProcess(QN_CONN *Conn);
void _QN_ConnLttRecoverCheck(QN_CONN *Conn);
void _QN_ConnTryToRecover(QN_CONN *Conn);
void _QN_ConnStateTimerFn(QN_TIMER_S *Timer);
void _QN_ConnNotifyTimerFn(QN_TIMER_S *Timer);
// The active end's keep-alive timer: asks again when its schedule says (qn_conn_peer.h), else waits
// for the next time it does.
void _QN_ConnKaTimerFn(QN_TIMER_S *Timer);
// Arms the keep-alive timer (when the connection has it) to the next ask again the schedule gives
// after what was sent and believed until NowMs: an echo believed later only moves it later.
void QN_ConnKaTimerArm(QN_CONN *Conn, uint64_t NowMs);
void _QN_ConnStateReplyHandle(const QN_CON_STATE_NOTIFY *Reply);

// The state timer's period, which repeats a probe or path-change request: twice the configured
// round trip, but at most a QN_CONN_REPEATS-th of the probe time-out (a round trip configured at a
// minute would leave no repeat inside it) and at least QN_CONN_REPEAT_MIN_MS (one configured at a
// millisecond would send five hundred requests a second, far past what the peer takes).
#define QN_CONN_REPEATS 4U
#define QN_CONN_REPEAT_MIN_MS 100U
uint64_t QN_ConnRepeatMs(const QN_CONN *Conn);

// The connection's timers (state, notify and keep-alive): prepared (the notify timer armed to
// 10 s) when a connection is published, and stopped, waiting for a running handler, before it is
// freed.
int QN_ConnTimersInit(QN_CONN *Conn);
void QN_ConnTimersRelease(QN_CONN *Conn);
// Reports NotifySeq + 1 of Type with NotifyPending and arms the notify timer to 10 s (none on
// the backup of a high-availability pair).
void QN_ConnNotifyPendingReport(QN_CONN *Conn, uint8_t Type);

// Test hooks: the clock (ms) the state machine reads, and how it arms a timer (Ms from now;
// 0 or a negative code). Null restores the platform's.
typedef uint64_t (*QN_CONN_CLOCK_FUNC)(void);
typedef int (*QN_CONN_TIMER_ARM_FUNC)(QN_TIMER_S *Timer, uint64_t Ms);
void QN_ConnClockSet(QN_CONN_CLOCK_FUNC Func);
void QN_ConnTimerArmSet(QN_CONN_TIMER_ARM_FUNC Func);
uint64_t QN_ConnNowMs(void);
// Arms Timer Ms from now through the hook above: 0 or a negative code.
int QN_ConnTimerArm(QN_TIMER_S *Timer, uint64_t Ms);

#endif
