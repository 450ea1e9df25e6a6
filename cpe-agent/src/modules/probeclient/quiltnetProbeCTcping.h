// The TCP ping method of the probe task engine: per cycle, PktNum connections to the destination
// port, the time to each established connection taken as one round trip.
#ifndef QUILTNET_PROBE_C_TCPING_H
#define QUILTNET_PROBE_C_TCPING_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"

// A configuration with the TCP ping defaults (10 attempts 1 s apart, 2 s time-out, 60 s budget,
// one-shot), from the engine's memory module; null when none is left.
QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewTcpingTaskConf(void);

// Destination (resolved again each cycle for a domain) and time values; no socket is opened.
// 0, -22, or -259 with *ShouldRetry set when the domain could not be resolved.
QN_ERR_T QNCtrl_ProbeCTcpingInitConf(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TCPING_TASK_CONF *TcpingConf,
                                     BOOL *ShouldRetry);
// Send timer: one connection attempt.
void QNCtrl_ProbeCTcpingSendRequest(evutil_socket_t Fd, short Events, void *Arg);
// Binds S to the source address and the first free port of the source range, then connects it:
// 0 connected at once, -115 in progress, another negative code on failure.
QN_ERR_T _QNCtrl_ProbeCTcpingConnectServer(QNCTRL_PROBE_C_LIST_NODE *Node, int S, QN_NET_ADDR_TYPE Family);
// An attempt's socket became ready or timed out: records the outcome and closes the socket.
void _QNCtrl_ProbeCTcpingRecvConn(evutil_socket_t Fd, short Events, void *Arg);
// The cycle's figures, as a ping cycle's.
void QNCtrl_ProbeCTcpingCaculateResult(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TASK_TCPING_RESULT *Result);
// Deletes the last-packet and send timers.
void QNCtrl_ProbeCTcpingClearConf(QNCTRL_PROBE_C_TCPING_TASK_CONF *TcpingConf);
// Closes every attempt socket still open (its event first) and zeroes the records' times.
void QNCtrl_ProbeCTcpingClosePkts(QNCTRL_PROBE_C_LIST_NODE *Node);
void QNCtrl_ProbeCTcpingMethodExit(void);

#endif
