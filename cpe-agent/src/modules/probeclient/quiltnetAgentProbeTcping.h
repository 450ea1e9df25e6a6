// The TCP ping: non-blocking connection attempts timed until the kernel calls them established,
// watched by the one "TcpingReply" event loop. The two socket primitives are also used by the
// probe task engine.
//
// A run's pending attempts hang on a reference-counted run record (its head is what
// TcpingResult.Head points at). Each registration with the reply loop holds a reference, so a
// ready callback never finds its list or lock freed; only the reply thread removes registrations,
// so no release ever waits for a callback; and a run ends (figures, immediate report, release)
// only on the timer thread, so the end step runs once.
#ifndef QUILTNET_AGENT_PROBE_TCPING_H
#define QUILTNET_AGENT_PROBE_TCPING_H

#include <stdint.h>
#include <sys/time.h>

#include "cpe-agent/src/base/agent_event.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientDefs.h"
#include "tessel/include/qn_types.h"

// One connection attempt whose outcome is still open.
typedef struct _QN_AGENT_PROBE_TCPING_PKT_NODE {
    QN_SOCKET Sock;
    uint64_t SendPktTimeStamp; // wall clock, microseconds, just before the connect
    QN_LIST_HEAD List;
} QN_AGENT_PROBE_TCPING_PKT_NODE;

// The reply thread: started by the agent right after the probe client, stopped right after it.
QN_ERR_T QN_ProbeTcpingReplyModuleInit(void);
void QN_ProbeTcpingReplyModuleExit(void);
// TRUE while the reply loop accepts registrations.
BOOL QN_ProbeTcpingReplyIsRunning(void);
void _QN_KeepTcpingThreadRun(evutil_socket_t Fd, short Events, void *Arg);
// Removes Fd's registration from the reply loop: 0, -2 when none, -22 when the loop is not up.
QN_ERR_T QN_TcpingProbeEventDelete(QN_SOCKET Fd);

// A new non-blocking TCP socket of the family (1 IPv4, 2 IPv6) in *Fd: 0; otherwise the creation's
// error or -22, *Fd untouched and nothing left open.
QN_ERR_T QN_CreateNonBlockTcpSock(QN_SOCKET *Fd, QN_NET_ADDR_TYPE ProbeAddrType);
// 0 when the peer accepted the connection: established, or already closed or reset by the peer
// after accepting; -22 while connecting, when refused, or when the state cannot be read.
QN_ERR_T QN_ProbeGetTcpConnReadyResult(QN_SOCKET Fd);

// The run: prepare (timers, zeroed result with a new run record), the three timer handlers,
// the ready callback, and the release of the run record.
QN_ERR_T QN_InitProbeTcpingTask(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
void QN_ProbeTcpingRequest(QN_TIMER_S *SendPktTimer);
void QN_TcpingProbeTaskTimeout(QN_TIMER_S *TaskTimeoutTimer);
void QN_ProbeTcpingTaskStartAgain(QN_TIMER_S *TaskFrequencyTimer);
void _QN_ProbeTcpConnReadyCallBack(evutil_socket_t Fd, short Events, void *Arg);
// Before a run's timers are deleted: its callbacks arm no timer from now on.
void _QN_StopProbeTcpingRun(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
// Detaches the run record (pending attempts are closed by the reply thread when they settle,
// within their time-out) and zeroes the figures.
void _QN_ReleaseProbeTcpingTaskResult(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
// Attempts of the run that are still open (for tests and the debug line).
uint32_t QN_ProbeTcpingPendingCount(const QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);

#endif
