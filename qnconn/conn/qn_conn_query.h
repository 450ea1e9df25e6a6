// The connection table's answers about one tunnel connection, as the output queries use them.
// Until the connection layer builds them, conn_standin.cpp answers as for a table without
// connections.
#ifndef QN_CONN_QUERY_H
#define QN_CONN_QUERY_H

#include <stdint.h>

#include "tessel/include/qn_inet_addr.h"

// A _QN_CONF_DP_IF_STATUS value; 2 for a connection that does not exist.
int QN_ConnIfStatusGet(uint32_t ConnId);
bool QN_ConnVpnIdCheck(uint32_t VpnId, uint32_t ConnId);
// -1 when the connection does not exist.
int32_t QN_ConnGetVpnIdByConnId(uint32_t ConnId);
int QN_ConnIsMinUsage(uint32_t ConnId);
int QN_ConnIsBackup(uint32_t ConnId);
int QN_ConnIsExclusive(uint32_t ConnId);
int QN_ConnGetPriorityBandWidth(uint32_t ConnId, uint8_t Direction, uint64_t *Limit, uint64_t *Remaining);
int QN_ConnGetSnatInfo(uint32_t VpnId, uint32_t ConnId, uint32_t Selector, QN_INET_ADDR *Addr);

#endif
