// The DNS method of the probe task engine: its answer and result records, the matching of a
// server's reply to the cycle's queries and the figures of a cycle.
#ifndef QUILTNET_PROBE_C_DNS_H
#define QUILTNET_PROBE_C_DNS_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/format_convert.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCEngine.h"

#define QNCTRL_PROBE_C_DNS_ANSWER_IP_MAX 20
#define QNCTRL_PROBE_C_DNS_ANSWER_MAX 60

// What the reply to one query said.
typedef struct _QNCTRL_PROBE_C_TASK_DNS_PKT_RES {
    uint32_t Success;   // 1 when a reply with the query's identifier arrived
    uint32_t ErrorCode; // the reply's RCODE
    uint32_t AnswerIpCount;
    QN_AGENT_NET_ADDR AnswerIp[QNCTRL_PROBE_C_DNS_ANSWER_IP_MAX]; // IPv4 in host order
} QNCTRL_PROBE_C_TASK_DNS_PKT_RES;

typedef struct _QNCTRL_PROBE_C_TASK_DNS_RESULT {
    uint32_t MaxLatency; // us
    uint32_t MinLatency;
    uint32_t Latency;
    uint32_t Jitter;
    uint32_t PktLoss; // per mille
    uint32_t AnswerArrNum;
    QNCTRL_PROBE_C_TASK_DNS_PKT_RES Answers[QNCTRL_PROBE_C_DNS_ANSWER_MAX];
} QNCTRL_PROBE_C_TASK_DNS_RESULT;

// One query of a DNS cycle.
typedef struct _QNCTRL_PROBE_C_DNS_PKT_INFO {
    uint32_t Seq; // the DNS identifier sent
    uint32_t SendPktLength;
    uint64_t SendTimestamp; // us since the epoch
    uint64_t RecvTimestamp; // us since the epoch; 0 while no reply came in time
    QNCTRL_PROBE_C_TASK_DNS_PKT_RES Answer;
} QNCTRL_PROBE_C_DNS_PKT_INFO;

typedef struct _QNCTRL_PROBE_C_DNS_TASK_STAT {
    uint16_t CurrentPktNo; // identifier of the next query
    uint16_t CurrentPktTx;
    uint16_t CurrentPktRx;
} QNCTRL_PROBE_C_DNS_TASK_STAT;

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

#endif
