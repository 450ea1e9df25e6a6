// The connection table's start and stop, and the path, MTU and SLA work the control-message
// handlers run when the peer reports a new path, a path MTU or new measurements (the caller
// holds the connection layer's locks: _NL).
#ifndef QN_CONN_TABLE_H
#define QN_CONN_TABLE_H

#include <stdint.h>

#include "qnconn/conn/qn_conn.h"
#include "tessel/linux-uspace/qn_timer.h"

#define QNC_NOTIFY_CONN_SRTT 3
#define QNC_NOTIFY_CONN_JITTER 8
#define QNC_NOTIFY_CONN_LOSSRATE 9
#define QNC_NOTIFY_CONN_PHY_IF_DOWN 7

// Inside a read section: the master of a duplicated pair (the connection itself without a
// buddy; null when the master is gone), and the buddy or null.
QN_CONN *QN_ConnGetMasterConn_NL(QN_CONN *Conn);
QN_CONN *QN_ConnGetBuddyConn_NL(QN_CONN *Conn);

// Before a transmit, inside the caller's read section: takes the master (reported to the agent)
// and its buddy DOWN when the WAN interface under their first link is down. Null is ignored.
void QN_ConnOutputCheck_RCU(QN_CONN *Conn);

// The three hash tables; 0 or QN_ERR_INIT_NO_MEM_FAILED.
int QN_ConnTblInit(void);
void QN_ConnTblRelease(void);

// LinkIds: LinkCount ids in network order, last hop first. 1 when the path changed, 0 when not,
// -22 (nothing stored, the MTU untouched) for more than six links or a missing list.
int QN_ConnUpdatePath(QN_CONN *Conn, uint16_t PMtu, uint8_t LinkCount, const uint32_t *LinkIds, uint64_t TimeStamp);
void QN_ConnMtuUpdateFromPMtu(QN_CONN *Conn, uint16_t PMtu);
void QN_ConnCheckSla(QN_CONN *Conn);
void QN_ConnClearSlaStat_NL(QN_CONN_SLA_STATS *Sla);
void _QN_ConnResetSlaStat_NL(QN_CONN_SLA_STATS *Sla);

// The per-second work of one connection (keep-alive time-out and send, tunnel recovery), run by
// the 100 ms tick's walk on the timer thread inside a read section.
void _QN_ConnPerSecondHandle(QN_CONN *Conn);

// The connection layer's 100 ms tick, armed by QN_ConnInit: each run walks a tenth of the id
// table's buckets (820, the tenth ending at the last) with the per-second work; the run after
// every tenth advances g_ConnSecondTicks and runs the links' per-second step after its walk.
void _QN_ConnPer100MsTimerFn(QN_TIMER_S *Timer);
// Back to the start of a second (QN_ConnInit does it).
void QN_ConnPer100MsTickReset(void);
// Test hook: the work the walk runs on each connection; null restores _QN_ConnPerSecondHandle.
void QN_ConnPerSecondFnSet(void (*Fn)(QN_CONN *));

#endif
