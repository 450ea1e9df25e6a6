// The DNS method of the probe task engine: its answer and result records, the matching of a
// server's reply to the cycle's queries and the figures of a cycle.
#ifndef QUILTNET_PROBE_C_DNS_H
#define QUILTNET_PROBE_C_DNS_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"

// A configuration with the DNS defaults (10 queries 1 s apart, 2 s time-out, 60 s budget,
// one-shot), from the engine's memory module; null when none is left.
QNCTRL_PROBE_C_TASK_CONF *QNCtrl_ProbeCNewDnsTaskConf(void);

// A random first identifier, nothing sent or received.
void QNCtrl_ProbeCDnsInitStat(QNCTRL_PROBE_C_DNS_TASK_STAT *Stat);

// Reads the RCODE and the A/AAAA addresses of a Len-byte reply into *Answer, the answer section
// starting SendPktLength bytes in. The walk ends at the end of the reply, at a record that does
// not fit or at a name that cannot be read; addresses past 20 are dropped.
void QNCtrl_ProbeCDnsReadAnswers(const uint8_t *Reply, size_t Len, size_t SendPktLength,
                                 QNCTRL_PROBE_C_TASK_DNS_PKT_RES *Answer);

// Matches a reply to the first sent query with its identifier and records it: counted in Stat
// when it came within TimeoutUs of the query, kept as late otherwise. A second reply to the same
// query is ignored. 0; -22 for a reply shorter than 16 bytes or one that matches no query sent.
QN_ERR_T QNCtrl_ProbeCDnsMatchReply(QNCTRL_PROBE_C_DNS_PKT_INFO *Pkts, size_t PktNum,
                                    QNCTRL_PROBE_C_DNS_TASK_STAT *Stat, uint64_t TimeoutUs, uint64_t NowUs,
                                    const uint8_t *Reply, size_t Len);

// The cycle's figures: loss per mille (1000, and nothing else, without an answer in time),
// latencies and jitter in us, the answers of the first 60 queries answered in time.
void QNCtrl_ProbeCDnsFigures(const QNCTRL_PROBE_C_DNS_PKT_INFO *Pkts, size_t PktNum,
                             const QNCTRL_PROBE_C_DNS_TASK_STAT *Stat, QNCTRL_PROBE_C_TASK_DNS_RESULT *Result);

// ---- The method's cycle, driven by the engine ----

// Opens the task's UDP socket towards port 53 of the server and adds its read event on
// "ProbeDnsRecver": 0, -22, -263 when no socket could be made, or the worker's code.
QN_ERR_T QNCtrl_ProbeCDnsInitConf(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_DNS_TASK_CONF *DnsConf);
// Send timer: one query of the cycle; the last one first arms the last-packet timer.
void QNCtrl_ProbeCDnsSendRequest(evutil_socket_t Fd, short Events, void *Arg);
// Read event: one reply, matched under the bucket lock.
void _QNCtrl_ProbeCDnsRecvPkt(evutil_socket_t Fd, short Events, void *Arg);
// Matches one reply to the task with Key; the caller holds the bucket lock. 0, -2 when the
// task is gone, -22 for a reply that matches nothing.
QN_ERR_T _QNCtrl_ProbeCDNSUpdateResult(uint32_t Key, const uint8_t *Pkt, size_t Len, uint64_t NowUs);
void QNCtrl_ProbeCDnsCaculateResult(QNCTRL_PROBE_C_LIST_NODE *Node, QNCTRL_PROBE_C_TASK_DNS_RESULT *Result);
// Deletes the timers and the read event and closes the socket.
void QNCtrl_ProbeCDNSClearConf(QNCTRL_PROBE_C_DNS_TASK_CONF *DnsConf);
void QNCtrl_ProbeCDNSMethodExit(void);

#endif
