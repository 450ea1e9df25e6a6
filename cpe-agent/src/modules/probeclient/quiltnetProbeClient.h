// The probe client: admission of the controller's probe objects and the figures of a ping run.
#ifndef QUILTNET_PROBE_CLIENT_H
#define QUILTNET_PROBE_CLIENT_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/base/agent_event.h"
#include "cpe-agent/src/base/msg_buffer.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientDefs.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCommon.h"
#include "quiltnetMsg.pb-c.h"
#include "tessel/include/qn_types.h"
#include "tessel/linux-uspace/qn_thread.h"

// 0 when the object and every task of it are admitted, -22 otherwise (the first failing rule is
// logged). Nothing is changed or allocated.
QN_ERR_T _QN_CheckProbeObjectParam(const ProbeObject *ProbeObjectItem);
QN_ERR_T _QN_CheckProbeTaskParam(const ProbeTask *ProbeTaskItem);

// A task runs again every TaskFrequencyTime when that is not zero.
BOOL QN_IsProbeTaskPeriodic(const QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
// Seconds of the monotonic clock, never 0: the time of LastTxPktTimeStamp, which only tells how
// long ago a task's sending ended, so that a step of the wall clock neither ends a task early
// nor keeps it waiting.
uint32_t QN_ProbeClockSecs(void);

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
// then frees the shared record when it finishes; the client's stop joins it).
QN_ERR_T QN_ProbeGetIpNumByDomainWithTimeout(const char *Domain, int32_t Family, void *IpNum, size_t IpNumLen);
// The lookup the thread runs; the system resolver unless a test sets another (null: back to it).
typedef int (*QN_PROBE_DOMAIN_LOOKUP_F)(const char *Domain, int Family, void *IpNum, size_t IpNumLen);
void QN_ProbeSetDomainLookup(QN_PROBE_DOMAIN_LOOKUP_F Lookup);

// ---- The module: thread, configuration entry, objects, runs and the report ----
QN_ERR_T QN_StartProbeClientThread(void);
// Also cuts and joins the client's short-lived threads (HTTP runs, trace routes, name lookups)
// before the object list, the memory and the log they use go.
void QN_StopProbeClientThread(void);
// Starts one of those threads: 0, -125 while the client stops, or the start's error (Func does
// not run).
QN_ERR_T _QN_ProbeWorkerRun(QN_THREAD_FUNC Func, void *Arg, const char *Name);
size_t _QN_ProbeWorkersRunning(void);
BOOL _QN_GetProbeEnableFlag(void);
void _QN_SetProbeEnableFlag(BOOL IsEnable);
// Held around work on the object list from outside the client's own threads (the message worker's
// adds and deletes, an HTTP run's publication): the stop waits for such work before it releases
// the list, and work after it finds the client disabled.
void QN_LockProbeClientWork(void);
void QN_UnlockProbeClientWork(void);
// The client's event loop while the module runs, else null.
QN_EVENT_T *_QN_GetProbeEventBase(void);

// Category 19: the whole task is queued on the message worker; 0, -12, -22 or -38.
int32_t QN_ProbeTaskSchedule(BaseConfigureO2C *BaseConfigure);
QN_ERR_T _QN_AgentProbeMsgHandleWorkProc(void *ProbeTaskArg);
QN_ERR_T QN_AddProbeObject(ProbeObject **ProbeObjects, uint32_t ProbeOjbectsNum, uint32_t TimeStampMs);
QN_ERR_T QN_DelProbeObject(ProbeObject **ProbeObjects, uint32_t ProbeOjbectsNum);
QN_ERR_T _QN_AddProbeObjectItem(ProbeObject *ProbeObjectItem);

QN_ERR_T _QN_CreateProbeObject(const ProbeObject *ProbeObjectItem, QN_PROBE_OBJECT_LIST_NODE *ProbeObjectNode);
QN_ERR_T _QN_CreateProbeTask(const ProbeTask *ProbeTaskItem, QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
QN_ERR_T _QN_StartProbeObject(QN_PROBE_OBJECT_LIST_NODE *ProbeObjectNode);
QN_ERR_T _QN_InitProbeTaskTimer(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);

// Ping (101) runs.
QN_ERR_T QN_InitProbeIcmpPingTask(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
QN_ERR_T QN_StartPingProbeTask(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
void QN_ReleaseProbePingTask(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
void _QN_ReleaseProbePingTaskResult(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
void QN_ProbeSendIcmpEchoRequest(QN_TIMER_S *SendPktTimer);
void QN_ProbeRecvIcmpPkt(evutil_socket_t Fd, short Event, void *Arg);
void QN_ProbeIcmpLastPktTimeout(QN_TIMER_S *LastPktTimeoutTimer);
void QN_PingProbeTaskTimeout(QN_TIMER_S *TaskTimeoutTimer);
void QN_ProbeIcmpTaskStartAgain(QN_TIMER_S *TaskFrequencyTimer);

// DNS (103) runs.
QN_ERR_T QN_InitProbeDNSTask(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
QN_ERR_T QN_StartDNSProbeTask(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
void QN_ReleaseProbeDNSTask(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
void _QN_ReleaseProbeDNSTaskResult(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
void QN_ProbeSendDNSRequest(QN_TIMER_S *SendPktTimer);
void QN_ProbeRecvDNSPkt(evutil_socket_t Fd, short Event, void *Arg);
void QN_ProbeDNSLastPktTimeout(QN_TIMER_S *LastPktTimeoutTimer);
void QN_DNSProbeTaskTimeout(QN_TIMER_S *TaskTimeoutTimer);
void QN_ProbeDNSTaskStartAgain(QN_TIMER_S *TaskFrequencyTimer);

// The report: one ProbeResult_C2O (629) of every object with a due result. Ended one-time objects
// are unlinked under the list lock and released after it is given back.
void QN_ProbeResultReport(int Fd, short Event, void *Arg);
// The end of a run of a periodic ping, TCP ping or DNS task (nothing for a one-time task), on the
// timer thread: a report now, then Release. A result that report does not carry (no room left, or
// the link lets none out) waits in the ended run, whose timers stop, for a later report; the next
// period's start releases the run then.
void _QN_ProbeEndPeriodicRun(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode,
                             void (*Release)(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode));
QN_ERR_T _QN_ProbeResultErrorReport(const ProbeObject *ProbeObjectItem, uint32_t Errorcode);
BOOL _QN_IsNeedReportProbeResult(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask);
BOOL _QN_CheckProbeTaskEnd(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask);
void _QN_CheckAndSetProbeTaskErrorCode(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask);
QN_ERR_T _QN_FillTaskResult_NL(QN_MSG *PMsg, QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask,
                               ProbeTaskResult *ProbeTaskResultItem);
void _QN_PrintProbeTask(const QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask);
// The output of the first flow that carries the task's probe traffic (IMC module 11): 0, also
// when no flow matched; -12, -38 for a protocol without a flow key, or the query's error.
QN_ERR_T QN_FillTaskResultOutput_NL(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask);

// Traffic emulations against a probe server: the task's data socket, pacing, job on the server
// and timers.
QN_ERR_T _QN_CreateProbeTaskWithServer(const ProbeTask *ProbeTaskItem, QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
QN_ERR_T _QN_CreateProbeSocketFd(const ProbeTask *ProbeTaskItem, QN_SOCKET *Fd);
QN_ERR_T _QN_ProbeClientBindPort(struct sockaddr_in *LocalAddr, QN_SOCKET Fd, const FiveTuple *Match);
QN_ERR_T _QN_SetProbeFdRecvTimeout(QN_SOCKET Fd, const ProbeTask *ProbeTaskItem);
QN_ERR_T _QN_ProbeTaskConfigHandler(const ProbeTask *ProbeTaskItem, QN_PROBE_PROTOCOL_LIST_NODE *ProtocolNode,
                                    QN_PROBE_DATA_MSG_HEADER *DataHeader);
QN_ERR_T _QN_NegotiateProbeWitchProbeServer(const ProbeTask *ProbeTaskItem, QN_AGENT_PROBE_MSG_HEADER *MsgHeader,
                                            QN_PROBE_DATA_MSG_HEADER *DataHeader, uint32_t ServerIP,
                                            uint16_t ServerPort, uint16_t *DataPort);
QN_ERR_T _QN_ConnectProbeServer(QN_SOCKET Fd, uint32_t ServerIp, uint16_t DataPort);
// The probe-server protocol: the create-job (headers rewritten in place into their wire form), its
// acknowledgement (-61 closed, -257 no answer in time, -74 not an acknowledgement), the cancel.
QN_ERR_T _QN_ProbeSendRxTaskMsg(QN_SOCKET Fd, QN_AGENT_PROBE_MSG_HEADER *MsgHeader,
                                QN_PROBE_DATA_MSG_HEADER *DataHeader);
QN_ERR_T _QN_ProbeRecvDataPort(QN_SOCKET Fd, uint16_t *DataPort);
QN_ERR_T _QN_ProbeSendCancelRxTaskMsg(QN_SOCKET Fd);
// Traceroute (5): the task from its ProbeTask (timing pings per hop capped at 128), its detached
// "traceroute" thread, the compacted result and its TraceResult.
QN_ERR_T _QN_CreateProbeTraceRouteTask(const ProbeTask *ProbeTaskItem, QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
QN_ERR_T _QN_StartProbeTraceRoute(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTaskNode);
void _QN_TransTraceRouteResult(const QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask,
                               QN_AGENT_PROBE_TRACE_RESULT *TransTraceRes);
QN_ERR_T _QN_FillTraceRouteTaskResult_NL(QN_MSG *PMsg, QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask,
                                         ProbeTaskResult *ProbeTaskResultItem);
// Whether a traceroute record was handed to its thread on release (the thread frees it).
BOOL _QN_HandOverTraceRouteTask(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask);

#endif
