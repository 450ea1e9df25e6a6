// The traffic the emulations exchange with the probe server: the send timer's data packets, the
// heartbeats, and the receive path that counts, ends and merges what the server sends.
#ifndef QUILTNET_PROBE_CLIENT_TX_RX_PKT_H
#define QUILTNET_PROBE_CLIENT_TX_RX_PKT_H

#include <stddef.h>
#include <stdint.h>

#include <event2/util.h>

#include "cpe-agent/src/modules/probeclient/quiltnetProbeClientDefs.h"
#include "cpe-agent/src/modules/probeclient/quiltnetProbeCommon.h"
#include "tessel/include/qn_types.h"

// Timer callbacks: one data packet, one heartbeat.
void QN_ProbeSendDataPkt(QN_TIMER_S *SendDataPktTimer);
void QN_ProbeSendHeartBeatPkt(QN_TIMER_S *CtrlPktTimer);
// A data packet of the task's form into a zeroed buffer of *PktLen bytes (its length on return).
QN_ERR_T _QN_CreateSendPkt(char *Pkt, size_t *PktLen, QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask);
// Frees the unsent tail of a stream's data packet; called once the send timer is deleted.
void QN_ProbeDropPendingTx(QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask);
// The buffer a data packet of the task needs: a signalling packet is sized from its template.
size_t QN_ProbeSendPktBufLen(const QN_PROBE_PROTOCOL_LIST_NODE *ProbeTask);

// Read callback of the data socket (not RTP tasks).
void QN_ProbeRecvPkt(evutil_socket_t Fd, short Events, void *Arg);
// A message of Type 0 that passed the check, by operation.
QN_ERR_T QN_ProbeRecvPktHandler(const char *Pkt, QN_SOCKET Fd);
// One received message of MsgLen bytes: checked, then dispatched by type (both read paths).
void QN_ProbeDispatchMsg(const char *Msg, size_t MsgLen, QN_SOCKET Fd);
// Len bytes read from the stream data socket Fd of task T, framed into the server's messages by
// their Length (never less than their type and operation take), the state kept in T between
// reads; each whole message goes to QN_ProbeDispatchMsg with at most its first 116 bytes. The
// caller holds the event map lock, under which T stays alive.
void QN_ProbeStreamFrame(QN_PROBE_PROTOCOL_LIST_NODE *T, const char *Data, size_t Len, QN_SOCKET Fd);

#endif
