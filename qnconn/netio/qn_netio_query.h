// Packet I/O's interface, LAN and WAN tables as the datapath asks them. Until packet I/O
// builds them, netio_query_standin.cpp answers as for a datapath without interfaces.
#ifndef QN_NETIO_QUERY_H
#define QN_NETIO_QUERY_H

#include <stdint.h>

#include "tessel/include/qn_inet_addr.h"

// A _QN_CONF_DP_IF_STATUS value; 2 when there is no interface.
int QN_NetIoGetIfState(uint32_t VpnId, uint32_t Id, uint8_t Type);
bool QN_IfVpnIdCheck(uint32_t VpnId, uint8_t Type, uint32_t Id);
int32_t QN_IfVpnIdGet(uint8_t Type, uint32_t Id);
bool QN_WanIsMinUsage(uint32_t WanId);
bool QN_WanIsBackup(uint32_t WanId);
bool QN_WanIsExclusive(uint32_t WanId);
// 255 when the WAN has no shaper.
uint8_t QN_WanGetShaperId(uint32_t WanId);
// 0 with the address; -EOPNOTSUPP for other types, -EINVAL without output, -ENOENT unknown.
int QN_NetIoGetSnatInfo(uint32_t VpnId, uint32_t Id, uint8_t Type, uint32_t Selector, QN_INET_ADDR *Addr);

#endif
