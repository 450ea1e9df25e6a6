// The probe client: admission of the controller's probe objects and the figures of a ping run.
#ifndef QUILTNET_PROBE_CLIENT_H
#define QUILTNET_PROBE_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientDefs.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"

// 0 when the object and every task of it are admitted, -22 otherwise (the first failing rule is
// logged). Nothing is changed or allocated.
QN_ERR_T _QN_CheckProbeObjectParam(const ProbeObject *ProbeObjectItem);
QN_ERR_T _QN_CheckProbeTaskParam(const ProbeTask *ProbeTaskItem);

// A task runs again every TaskFrequencyTime when that is not zero.
BOOL QN_IsProbeTaskPeriodic(const QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);

// One answered request of a run (latency in microseconds), and the run's figures at its end.
void QN_UpdateCurrentPingResult(QN_AGENT_PROBE_PING_RESULT *ProbePingResult, uint32_t Latency);
void QN_PingProbeCalculateResult(QN_AGENT_PROBE_PING_RESULT *PingRes);

// Adds srcAddr and one resRecords entry per query of the cycle (TxTotalPktNum, the answered ones
// first) to the dnsResult of ProbeTaskResult, whose figures the caller has set; called with the
// object list locked. Every part comes from the message's arena: -12 when it is full (-75 for a
// record), never a part that was not had. Queries past the 128 kept entries are reported as
// unanswered.
QN_ERR_T _QN_FillTaskDNSResult_NL(QN_MSG *PMsg, QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask,
                                  ProbeTaskResult *ProbeTaskResultItem);

// The first address of Family (2: a host-order u32 into 4 bytes; 10: 16 bytes) that the system
// resolver gives for Domain, looked up on a short-lived "ProbeParseDomain" thread and waited for
// at most 2 s: 0; -22 for bad input or no address; -110 when the lookup takes longer (the thread
// then frees the shared record when it finishes).
QN_ERR_T QN_ProbeGetIpNumByDomainWithTimeout(const char *Domain, int32_t Family, void *IpNum, size_t IpNumLen);
// The lookup the thread runs; the system resolver unless a test sets another (null: back to it).
typedef int (*QN_PROBE_DOMAIN_LOOKUP_F)(const char *Domain, int Family, void *IpNum, size_t IpNumLen);
void QN_ProbeSetDomainLookup(QN_PROBE_DOMAIN_LOOKUP_F Lookup);

#endif
