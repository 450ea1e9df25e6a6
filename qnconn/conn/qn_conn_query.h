// The connection table's answers about one tunnel connection, as the output queries use them;
// an unknown id gets the answer of a connection that does not exist.
#ifndef QN_CONN_QUERY_H
#define QN_CONN_QUERY_H

#include <stdint.h>

#include "tessel/include/qn_inet_addr.h"

// 0-4 (QNCONN_STATE_*); -1 for id 0 or an unknown id.
int QN_ConnStateGet(uint32_t ConnId);
// A _QN_CONF_DP_IF_STATUS value: up when the connection or its buddy is UP; 2 for a connection
// that does not exist.
int QN_ConnIfStatusGet(uint32_t ConnId);
bool QN_ConnVpnIdCheck(uint32_t VpnId, uint32_t ConnId);
// -1 when the connection does not exist.
int32_t QN_ConnGetVpnIdByConnId(uint32_t ConnId);
// 0 or 1; -2 for an unknown id.
int QN_ConnIsMinUsage(uint32_t ConnId);
int QN_ConnIsBackup(uint32_t ConnId);
// Whether the connection's WAN is exclusive (0 or 1); -2 for an unknown id.
int QN_ConnIsExclusive(uint32_t ConnId);
// The shaper of the connection's WAN for the connection's priority; -2 for an unknown id.
int QN_ConnGetPriorityBandWidth(uint32_t ConnId, uint8_t Direction, uint64_t *Limit, uint64_t *Remaining);
// A raw connection asks its WAN; any other answers the local address of its engine tunnels.
// QN_ERR_NO_QNCONN for an unknown id, -14010 when the tunnels' family changed while read.
int QN_ConnGetSnatInfo(uint32_t VpnId, uint32_t ConnId, uint32_t Selector, QN_INET_ADDR *Addr);

// Duplicate drops of a connection: one packet and its bytes; other kinds count nothing.
#define QN_CONN_STATS_DUP_OUT_RANGE_DROP 0U
#define QN_CONN_STATS_DUP_LATER_DROP 1U
void QN_ConnStatsInc(uint32_t ConnId, uint32_t Kind, uint32_t Bytes);
struct _QN_CONN_STATISTICS;
// The bytes of the later duplicate packets a connection dropped (the report's PktDrop_RedupliPkt).
uint64_t QN_ConnDupLaterDropBytes(const struct _QN_CONN_STATISTICS *Stats);
// Connections applied in raw mode; the flow table and the rule engine skip their raw handling
// while it reads 0.
void QN_ConnRawCntInc(void);
void QN_ConnRawCntDec(void);

#endif
