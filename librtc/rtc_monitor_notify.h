// The record in which the runtime-configuration client hands one event to a registered
// callback, with the kernel link, route, neighbour and bridge forwarding members. In-process
// only; the producer zeroes the whole record before filling it.
#ifndef QN_RTC_MONITOR_NOTIFY_H
#define QN_RTC_MONITOR_NOTIFY_H

#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_inet_addr.h"
#include "tessel/include/qn_types.h"

typedef enum _QN_RTC_MONITOR_TYPE {
    MONITOR_LINK = 0,
    MONITOR_ADDR = 1,
    MONITOR_ROUTE = 2,
    MONITOR_CONN = 3,
    MONITOR_URL_FLOW = 4,
    MONITOR_NETIO = 5,
    MONITOR_DATAPATH = 6,
    MONITOR_RATELIMIT = 7,
    MONITOR_SA_CLUSTER_MSG = 8,
    MONITOR_PEER_HOST_REACHABLE = 9,
    MONITOR_IPV6_GATEWAY_AND_PREFIXLEN = 10,
    MONITOR_FILE_SYSTEM = 11,
    MONITOR_NEIGH = 12,
    MONITOR_LOOPBACK = 13,
    MONITOR_CRYPTO_SA = 14,
    MONITOR_TYPE_MAX = 15,
} QN_RTC_MONITOR_TYPE;

typedef enum _QN_NETIO_NOTIFY_TYPE {
    QN_NETIO_NOTIFY_TYPE_IFSTATE = 0,
    QN_NETIO_NOTIFY_TYPE_IFADDR_ADD = 1,
    QN_NETIO_NOTIFY_TYPE_IFADDR_DEL = 2,
    QN_NETIO_NOTIFY_TYPE_STPSTATE = 3,
    QN_NETIO_NOTIFY_TYPE_IFMTU = 4,
    QN_NETIO_NOTIFY_TYPE_IF_RAINFO = 5,
    QN_NETIO_NOTIFY_TYPE_MAX = 6,
} QN_NETIO_NOTIFY_TYPE;

#define EVENT_ROUTE_DEL 0
#define EVENT_ROUTE_ADD 1

typedef struct _QN_KERNEL_LINK_NOTIFY {
    uint8_t Type; // QN_NETIO_NOTIFY_TYPE
    char IfName[QN_CONF_IF_NAME_LEN];
    uint32_t NotifySeq;
    union {
        uint8_t StpState;
        uint16_t Mtu;
        uint8_t IfState; // QN_CONF_IF_STATE
    };
} QN_KERNEL_LINK_NOTIFY;

typedef struct _QN_KERNEL_ROUTE_NOTIFY {
    char ifName[QN_CONF_IF_NAME_LEN]; // output interface; empty when unknown
    uint8_t Event;                    // EVENT_ROUTE_ADD or EVENT_ROUTE_DEL
    uint8_t Protocol;
    uint8_t TableId;
    QN_IN_ADDR_TYPE IpType;
    QN_CONF_IP_MASK DstWithMask;
    QN_CONF_IP_MASK Gateway; // all zero without a gateway
    uint32_t Priority;       // metric; 0 when the route carries none
    uint32_t VpnId;
} QN_KERNEL_ROUTE_NOTIFY;

// One bridge forwarding entry: which MAC address sits behind which port of a bridge.
typedef struct _QN_FDB_NOTIFY {
    uint8_t Type; // 0 added or changed, 1 removed
    uint16_t FdbState;
    uint32_t MasterIndex;  // the bridge
    uint32_t SlaveIfIndex; // the port
    uint32_t VpnId;
    uint8_t MacAddr[6];
    char MasterIfName[QN_CONF_IF_NAME_LEN];
    char SlaveIfName[QN_CONF_IF_NAME_LEN];
    char LanIfName[QN_CONF_IF_NAME_LEN];
} QN_FDB_NOTIFY;

typedef enum _QN_NEIGHBOR_NOTIFY_TYPE {
    QN_NEIGHBOR_NOTIFY_ADD = 0,
    QN_NEIGHBOR_NOTIFY_DEL = 1,
    QN_NEIGHBOR_NOTIFY_TYPE_MAX = 2,
} QN_NEIGHBOR_NOTIFY_TYPE;

// One IP neighbour: which MAC address answers for an address on an interface.
typedef struct _QN_NEIGHBOR_NOTIFY {
    QN_NEIGHBOR_NOTIFY_TYPE Type;
    uint32_t VpnId;
    uint32_t IfIndex;
    uint8_t MacAddr[6];     // all zero when the message carried none
    QN_IP_TYPE_ADDR IpAddr; // an IPv4 address in the first 4 bytes, network order
} QN_NEIGHBOR_NOTIFY;

static_assert(sizeof(QN_NEIGHBOR_NOTIFY_TYPE) == 4, "QN_NEIGHBOR_NOTIFY_TYPE is a 4-byte field");

typedef struct _QN_RTC_MONITOR_NOTIFY {
    uint32_t Type; // QN_RTC_MONITOR_TYPE
    union alignas(8) {
        QN_KERNEL_ROUTE_NOTIFY RouteNotify;
        QN_KERNEL_LINK_NOTIFY LinkNotify;
        QN_FDB_NOTIFY FdbNotify;
        QN_NEIGHBOR_NOTIFY NeighborNotify;
        uint8_t Payload[256]; // room for the members other producers fill
    };
} QN_RTC_MONITOR_NOTIFY;

static_assert(sizeof(QN_RTC_MONITOR_NOTIFY) == 264, "QN_RTC_MONITOR_NOTIFY layout");

// A callback of the netlink monitor; its result is ignored. The record is valid only during
// the call.
typedef int (*NotifyCallback)(uint32_t VpnId, QN_RTC_MONITOR_NOTIFY *Notify, void *Arg);
// A callback of the route dump; its result is ignored.
typedef QN_ERR_T (*RouteNotifyCallback)(const QN_RTC_MONITOR_NOTIFY *NotifyInfo, void *Arg);

#endif
