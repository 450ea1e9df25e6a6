// The kernel's routing tables through libnl: a dump of every IPv4 and IPv6 route to a callback
// (as route events), and add, replace, delete, default routes, table flush, and the functions
// that fill a route record. Every operation opens its own socket on the caller's thread.
#ifndef QN_RTC_ROUTE_H
#define QN_RTC_ROUTE_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/rtc_monitor_notify.h"
#include "tessel/common/qn_conf_netio.h"
#include "tessel/common/qn_safe_str.h"
#include "tessel/include/qn_inet_addr.h"

#define QN_RTC_ROUTE_NEXTHOP_MAX 128

typedef struct _QN_RTC_ROUTE_CONF {
    uint32_t TableId;         // 0 leaves the table unset on the request
    QN_CONF_IP_MASK TargetIp; // all zero: the family's default route
    uint32_t Priority;
    uint16_t NexthopNum;
    QN_CONF_IP_MASK Nexthop[QN_RTC_ROUTE_NEXTHOP_MAX];          // all zero: no gateway
    char IfName[QN_RTC_ROUTE_NEXTHOP_MAX][QN_CONF_IF_NAME_LEN]; // empty: no interface
} QN_RTC_ROUTE_CONF;

typedef enum _QN_RTC_LIBNL_OP_TYPE {
    QN_RTC_LIBNL_OP_NONE = 0,
    QN_RTC_LIBNL_OP_ADD = 1,
    QN_RTC_LIBNL_OP_REPLACE = 2,
    QN_RTC_LIBNL_OP_DEL = 3,
    QN_RTC_LIBNL_OP_FLUSH = 4,
    QN_RTC_LIBNL_OP_DUMP = 5,
    QN_RTC_LIBNL_OP_GET = 6,
    QN_RTC_LIBNL_OP_TYPE_MAX = 7,
} QN_RTC_LIBNL_OP_TYPE;

typedef struct _QN_RTC_ROUTE_CALLBACK_WITH_ARG {
    RouteNotifyCallback Callback;
    void *Arg;
} QN_RTC_ROUTE_CALLBACK_WITH_ARG;

typedef struct _QN_RTNL_NEXTHOP_CB_ARGS {
    char *p;
    QN_TEXT_END end;
} QN_RTNL_NEXTHOP_CB_ARGS;

struct rtnl_route;
// The text of a route for the log, into DumpBuf (Size bytes); a text that did not fit (a route
// of many next hops) ends in "...".
void _QN_RTCIpRouteCmdStrConvert(struct rtnl_route *RtnlRoute, char *DumpBuf, size_t Size);

// Calls Callback once per IPv4 or IPv6 route of every table (Event 1, VpnId 0); the callback's
// result changes nothing. 0 or the translated libnl failure.
QN_ERR_T QN_RTCRouteGetAll(uint32_t VpnId, RouteNotifyCallback Callback, void *Arg);
// Writers: 0 or a negative errno value (-17 the route exists, -2 no such route); transient
// failures are retried up to 5 times 100 ms apart.
QN_ERR_T QN_RTCRouteAdd(uint32_t VpnId, const QN_RTC_ROUTE_CONF *RouteConf);
QN_ERR_T QN_RTCRouteReplace(uint32_t VpnId, const QN_RTC_ROUTE_CONF *RouteConf);
QN_ERR_T QN_RTCRouteDel(uint32_t VpnId, const QN_RTC_ROUTE_CONF *RouteConf);
QN_ERR_T QN_RTCRouteAddWithWarnLog(uint32_t VpnId, const QN_RTC_ROUTE_CONF *RouteConf);
QN_ERR_T QN_RTCRouteDelWithWarnLog(uint32_t VpnId, const QN_RTC_ROUTE_CONF *RouteConf);
// A link-scope default route through IfName in TableId (0: table 253); an existing one counts
// as success.
QN_ERR_T QN_RTCRouteAddDefaultRoute(uint32_t VpnId, const char *IfName, QN_IN_ADDR_TYPE IpType, uint32_t TableId);
// A missing default route counts as success.
QN_ERR_T QN_RTCRouteDelDefaultRoute(uint32_t VpnId, QN_IN_ADDR_TYPE IpType, uint32_t TableId);
// Deletes every route of the table: the last delete's libnl result, or 0.
QN_ERR_T QN_RTCRouteFlushRouteTbl(uint32_t VpnId, uint32_t RouteTblId);
// Append one next hop to a zeroed record.
QN_ERR_T QN_RTCRouteFillIpv4RouteConf(uint32_t TargetIp, uint8_t Mask, uint32_t Nexthop, uint32_t Priority,
                                      const char *IfName, QN_RTC_ROUTE_CONF *Ipv4RouteConf);
QN_ERR_T QN_RTCRouteFillIpv6RouteConf(const QN_IN6_ADDR *TargetIp, uint8_t Mask, const QN_IN6_ADDR *Nexthop,
                                      uint32_t Priority, const char *IfName, QN_RTC_ROUTE_CONF *Ipv6RouteConf);
QN_ERR_T QN_RTCRouteFillRouteConf(const QN_CONF_IP_MASK *IpMask, const QN_IP_TYPE_ADDR *NextHop, uint32_t Priority,
                                  const char *IfName, QN_RTC_ROUTE_CONF *RouteConf);

#endif
