// The probe client's object list (every running probe object with its task records) and its
// event map (socket descriptor to task record). Lock order: the list before the map; both are
// recursive. Suffix _NL: the caller holds the lock of that container.
#ifndef QUILTNET_PROBE_CLIENT_LIST_H
#define QUILTNET_PROBE_CLIENT_LIST_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientDefs.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCommon.h"
#include "tessel/include/qn_types.h"

void QN_InitProbeObjectList(void);
void QN_LockProbeObjectList(void);
void QN_UnLockProbeObjectList(void);
QN_LIST_HEAD *QN_GetProbeObjectListHead(void);
void QN_AddProbeObjectNode(QN_PROBE_OBJECT_LIST_NODE *ProbeObjectItem);
BOOL QN_IsProbeObjectExist(const char *SoleProbeId);
// Unlinks and returns the first object with that sole id (none: null); the caller releases it.
QN_PROBE_OBJECT_LIST_NODE *QN_FetchProbeObject_NL(const char *SoleProbeId);
// Releases every object. The objects are unlinked under the lock and released after it is
// given back: a release deletes timers, and a timer handler may be waiting for the lock.
void QN_ReleaseProbeObjectList(void);
void QN_DestroyProbeObjectList(void);

QN_ERR_T QN_InitProbeEventMap(void);
void QN_LockProbeMapList(void);
void QN_UnLockProbeMapList(void);
// Adds the record unless it has no socket or is of a kind that never enters the map: 0 or -12.
QN_ERR_T QN_AddProbeEventMap(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask);
void QN_DelProbeEventMap(QN_SOCKET Fd);
QN_PROBE_PROTOCOL_LIST_NODE *QN_GetProbeTaskInEventMapByFd_NL(QN_SOCKET Fd);
void QN_DestroyProbeEventMap(void);

// Result records of a run: zeroed, with an empty list of pending requests: 0 or -12.
QN_ERR_T _QN_InitProbePingTaskResult(QN_AGENT_PROBE_PING_RESULT *ProbePingResult);
QN_ERR_T _QN_InitProbeDNSTaskResult(QN_AGENT_PROBE_DNS_RESULT *ProbeDNSResult);

// Matches one received datagram to the pending request of the task that owns Fd and records
// its latency; requests older than the per-packet time-out are dropped on the way. Ping: -2
// without a task, 0 for a reply that is not the task's (another sender or identifier), the
// parser's error for an unusable one. DNS: -2 without a task, -22 for a reply under 16 bytes.
QN_ERR_T QN_ProbeEventUpdatePingResult(QN_SOCKET Fd, const uint8_t *Pkt, size_t PktLen, const struct sockaddr_in *From,
                                       const struct sockaddr_in6 *From6);
QN_ERR_T QN_ProbeEventUpdateDNSResult(QN_SOCKET Fd, const uint8_t *Pkt, size_t PktLen);

// The receive path of the emulations: each finds the task of Fd under the map lock; -2 without one.
QN_ERR_T QN_ProbeEventIncRecvPktCnt(QN_SOCKET Fd);
QN_ERR_T QN_ProbeEventSetRxTaskEndFlag(QN_SOCKET Fd);
QN_ERR_T QN_ProbeEventUpdateSharedResult(QN_SOCKET Fd, const QN_AGENT_PROBE_SHARED_RESULT *SharedResult);
// The 32-byte server results; -22 when the socket's local address cannot be read.
QN_ERR_T QN_ProbeEventUpdateH323Result(QN_SOCKET Fd, const QN_AGENT_PROBE_H323_RESULT_FROM_SERVER *Result);
QN_ERR_T QN_ProbeEventUpdateWebRtcResult(QN_SOCKET Fd, const QN_AGENT_PROBE_WEBRTC_RESULT_FROM_SERVER *Result);
QN_ERR_T QN_ProbeEventUpdateRtspResult(QN_SOCKET Fd, const QN_AGENT_PROBE_RTSP_RESULT_FROM_SERVER *Result);
QN_ERR_T QN_ProbeEventUpdateGB28181Result(QN_SOCKET Fd, const QN_AGENT_PROBE_GB28181_RESULT_FROM_SERVER *Result);
QN_ERR_T QN_UpdateProbeStatsByCtrlMsg(uint32_t PacketSendCounter, uint32_t TimeStamp, QN_SOCKET Fd,
                                      uint16_t SmoothPktLoss);
QN_ERR_T QN_GetProbeProtocolByFd(QN_SOCKET Fd, QN_PROBE_PROTOCOL *Protocol);
// A stream data socket the server closed: its task's reception ends and the socket is no longer
// watched (it would read end of stream forever). 0, or -2 without a task.
QN_ERR_T QN_ProbeEventEndOfStream(QN_SOCKET Fd);

// Frees an object and all its task records: timers deleted, results freed, map entries removed,
// sockets closed. Called without the list lock held (see QN_ReleaseProbeObjectList).
void QN_ReleaseProbeObject(QN_PROBE_OBJECT_LIST_NODE *ProbeObjectItem, BOOL isCancelRxTask);

#endif
