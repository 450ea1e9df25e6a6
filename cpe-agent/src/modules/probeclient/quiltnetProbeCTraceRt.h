// The traceroute method of the probe task engine: echo requests with a growing TTL from the
// task's raw socket, one detached "ProbeTraceRtT" thread per cycle working on a copy of the task
// node, and the classification of what the socket receives.
#ifndef QUILTNET_PROBE_C_TRACE_RT_H
#define QUILTNET_PROBE_C_TRACE_RT_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/probeclient/quiltnetAgentIcmpPktHandler.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"

// A configuration with the traceroute defaults (MaxTTL 32, 3 probes a TTL, 1 s each, ICMP, 100 s
// budget, one-shot), from the engine's memory module; null when none is left.
QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewTraceRtTaskConf(void);

// Fixes the destination (a domain is resolved: -259 when it does not) and opens the raw socket
// of TraceProto (1 or 58; -93 for another) with the don't-fragment setting: 0 or a negative code.
// A socket made before a failure stays in Fd for the clear.
QN_ERR_T QNCtrl_ProbeCTraceRtInitConf(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TRACERT_TASK_CONF *TraceRtConf);
// Closes the socket and sets Fd to -1. A cycle thread still running holds a socket reference of
// its own, so the descriptor it uses never turns into another socket under it.
void QNCtrl_ProbeCTraceRtClearConf(QNCTRL_PROBE_C_TRACERT_TASK_CONF *TraceRtConf);
// Starts the cycle's detached thread: 0 or the thread service's negative code.
QN_ERR_T QNCtrl_ProbeCTraceRtRunThread(QNCTRL_PROBE_C_LIST_NODE *Node);
void *_QNCtrl_ProbeCTraceRtRunTask(void *Arg);
void QNCtrl_ProbeCTraceRtCaculateResult(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TASK_TRACERT_RESULT *Result);
// The node's hop records (MaxTTL of them).
QNCTRL_PROBE_C_TRACERT_LTT_RES *QNCtrl_ProbeCTraceRtHops(QNCTRL_PROBE_C_LIST_NODE *Node);

// One IPv4 datagram as the raw socket delivers it (IP header first): 0 with *Code TIMEEXCEED for a
// time-exceeded (code 0) that quotes our echo request (EchoId, sequence Seq), REACHED for our
// echo reply; -22 for everything else. Reads nothing past Len.
QN_ERR_T _QNCtrl_ProbeCTraceRtParseRecvIcmpv4Pkt(const uint8_t *Pkt, size_t Len, uint16_t Seq, uint16_t EchoId,
                                                 QN_TRACE_ROUTE_REPLY_CODE *Code);
// One ICMPv6 message as the raw socket delivers it (no IP header): 0 with *Code TIMEEXCEED for a
// time-exceeded (code 0) whose quoted IPv6 packet carries our echo request directly after its
// fixed header, REACHED for our echo reply; -22 for everything else. Reads nothing past Len.
QN_ERR_T _QNCtrl_ProbeCTraceRtParseRecvIcmpv6Pkt(const uint8_t *Pkt, size_t Len, uint16_t Seq, uint16_t EchoId,
                                                 QN_TRACE_ROUTE_REPLY_CODE *Code);

#endif
