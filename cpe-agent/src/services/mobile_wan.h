// The desktop as one "mobile" device: at agent start the default interface, LAN, shaper and
// WAN named "mobile" go to the datapath, with the IPv4 address, prefix and MTU of the interface
// that carries the default route of the lowest metric; a netlink monitor callback keeps the
// address and MTU current.
#ifndef QN_MOBILE_WAN_H
#define QN_MOBILE_WAN_H

#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_types.h"

#define QN_MOBILE_IF_NAME "mobile"

typedef struct _QN_DEFAULT_ROUTE_DATA {
    char IfName[QN_CONF_IF_NAME_LEN];
    uint32_t MinPriority;  // metric of the best default route found; 0xFFFFFFFF before any
    QN_CONF_IPMULTI IpMul; // entry 0 only: address in host byte order and prefix length
    uint16_t Mtu;
} QN_DEFAULT_ROUTE_DATA;

// The start-up settings: 0 or the first failing step's negative code.
int QN_PlatformPersisentSetting(void);

// TRUE when the address part is zero (the IPv6 address for IpType 1, else the IPv4 word).
BOOL QN_ConfIpMaskIsZero(const QN_CONF_IP_MASK *IpMask);

// A copy of the default-route data last applied to the datapath.
void QN_MobileWanGetDefaultRoute(QN_DEFAULT_ROUTE_DATA *Out);

#endif
