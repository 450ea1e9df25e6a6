#include "librtc/rtc_route.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string.h>
#include <unistd.h>

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <netlink/utils.h>

#include "librtc/agent_log.h"
#include "librtc/rtc_libnl.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_netlink_monitor.h"
#include "tessel/common/qn_safe_str.h"

namespace {

constexpr int kWriteAttempts = 5;
constexpr useconds_t kRetryPauseUs = 100 * 1000;
constexpr size_t kRouteTextLen = 512;

int _QN_RTCRouteParseCallback(struct nl_msg *Msg, void *Arg)
{
    // Only the kernel answers a dump.
    const struct sockaddr_nl *src = nlmsg_get_src(Msg);
    if (src != nullptr && src->nl_pid != 0)
        return NL_OK;
    const QN_RTC_ROUTE_CALLBACK_WITH_ARG *ctx = static_cast<const QN_RTC_ROUTE_CALLBACK_WITH_ARG *>(Arg);
    struct nlmsghdr *nlh = nlmsg_hdr(Msg);
    QN_RTC_MONITOR_NOTIFY notify;
    memset(&notify, 0, sizeof(notify));
    if (QN_RtcParseRouteMsg(nlh, nlh->nlmsg_len, &notify.RouteNotify) != 0)
        return NL_OK;
    notify.Type = MONITOR_ROUTE;
    notify.RouteNotify.Event = EVENT_ROUTE_ADD;
    notify.RouteNotify.VpnId = 0;
    if (ctx->Callback != nullptr)
        ctx->Callback(&notify, ctx->Arg);
    return NL_OK;
}

void _QN_RTCRouteMsgDestroy(struct rtnl_route *RtnlRoute)
{
    if (RtnlRoute != nullptr)
        rtnl_route_put(RtnlRoute);
}

struct nl_addr *BuildAddr(bool Ipv6, const QN_CONF_IP_MASK &Addr, uint8_t Mask)
{
    struct nl_addr *a;
    if (Ipv6) {
        a = QN_RTCLibNlAddrBuild(AF_INET6, &Addr.Ip6, 16, Mask);
        if (a == nullptr)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCLibNlAddrBuild failed.\n");
    } else {
        uint32_t be = htonl(Addr.Ip);
        a = QN_RTCLibNlAddrBuild(AF_INET, &be, 4, Mask);
        if (a == nullptr)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCLibNlAddrBuild failed(ip4Addr = 0x%X)\n", be);
    }
    return a;
}

int _QN_RTCRouteNexthopAdd(const QN_RTC_ROUTE_CONF *RouteConf, struct rtnl_route *RtnlRoute)
{
    const bool ipv6 = RouteConf->TargetIp.IpType != QN_IN_ADDR_TYPE_IPV4;
    const uint16_t count =
        RouteConf->NexthopNum > QN_RTC_ROUTE_NEXTHOP_MAX ? QN_RTC_ROUTE_NEXTHOP_MAX : RouteConf->NexthopNum;
    for (uint16_t i = 0; i < count; i++) {
        const QN_CONF_IP_MASK &gw = RouteConf->Nexthop[i];
        char name[QN_CONF_IF_NAME_LEN];
        memcpy(name, RouteConf->IfName[i], sizeof(name));
        name[sizeof(name) - 1] = '\0';
        const bool hasGw = ipv6 ? !QN_Ipv6AddrZero(&gw.Ip6) : gw.Ip != 0;
        if (name[0] == '\0' && !hasGw) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "invalid parameters. at least one of Nexthop or IfName is required.\n");
            return -EINVAL;
        }
        struct rtnl_nexthop *nh = rtnl_route_nh_alloc();
        if (nh == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "rtnl_route_nh_alloc failed\n");
            return -ENOMEM;
        }
        if (name[0] != '\0') {
            unsigned ifIndex = if_nametoindex(name);
            if (ifIndex == 0) {
                int err = errno > 0 ? errno : EIO;
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "if_nametoindex failed(IfName = %s ifIndex = %u errno = %d)\n", name,
                             ifIndex, err);
                rtnl_route_nh_free(nh);
                return -err;
            }
            rtnl_route_nh_set_ifindex(nh, static_cast<int>(ifIndex));
        }
        if (!QN_Ipv6AddrZero(&gw.Ip6)) {
            struct nl_addr *a = BuildAddr(ipv6, gw, ipv6 ? 128 : 32);
            if (a == nullptr) {
                rtnl_route_nh_free(nh);
                return -ENOMEM;
            }
            rtnl_route_nh_set_gateway(nh, a);
            nl_addr_put(a);
        }
        rtnl_route_add_nexthop(RtnlRoute, nh);
    }
    return 0;
}

int _QN_RTCRouetMsgBuild(uint32_t RouteOpType, const QN_RTC_ROUTE_CONF *RouteConf, struct rtnl_route **RtnlRoute)
{
    struct rtnl_route *route = rtnl_route_alloc();
    if (route == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "rtnl_route_alloc failed\n");
        return -ENOMEM;
    }
    if (RouteOpType == QN_RTC_LIBNL_OP_DEL) {
        rtnl_route_set_protocol(route, 0);
        rtnl_route_set_scope(route, RT_SCOPE_NOWHERE);
    } else {
        rtnl_route_set_protocol(route, RTPROT_BOOT);
        rtnl_route_set_type(route, RTN_UNICAST);
        const bool linkScope = RouteConf->NexthopNum == 0 || QN_Ipv6AddrZero(&RouteConf->Nexthop[0].Ip6);
        rtnl_route_set_scope(route, linkScope ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
    }
    if (RouteConf->TableId != 0)
        rtnl_route_set_table(route, RouteConf->TableId);
    const bool ipv6 = RouteConf->TargetIp.IpType != QN_IN_ADDR_TYPE_IPV4;
    rtnl_route_set_family(route, ipv6 ? AF_INET6 : AF_INET);
    struct nl_addr *dst = BuildAddr(ipv6, RouteConf->TargetIp, RouteConf->TargetIp.Mask);
    if (dst == nullptr) {
        _QN_RTCRouteMsgDestroy(route);
        return -ENOMEM;
    }
    rtnl_route_set_priority(route, RouteConf->Priority);
    rtnl_route_set_dst(route, dst);
    nl_addr_put(dst);
    int rc = _QN_RTCRouteNexthopAdd(RouteConf, route);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_RTCRouetNexthopBuild failed(ret = %d)\n", rc);
        _QN_RTCRouteMsgDestroy(route);
        return rc;
    }
    *RtnlRoute = route;
    return 0;
}

void _QN_RTCRouteRtnlNexthopCb(struct rtnl_nexthop *Nh, void *Arg)
{
    QN_RTNL_NEXTHOP_CB_ARGS *args = static_cast<QN_RTNL_NEXTHOP_CB_ARGS *>(Arg);
    args->p = QN_SEPrintf(args->p, args->end, " via");
    struct nl_addr *gw = rtnl_route_nh_get_gateway(Nh);
    if (gw != nullptr) {
        char buf[64];
        args->p = QN_SEPrintf(args->p, args->end, " %s", nl_addr2str(gw, buf, sizeof(buf)));
    }
    int ifIndex = rtnl_route_nh_get_ifindex(Nh);
    if (ifIndex > 0) {
        char name[IF_NAMESIZE];
        if (if_indextoname(static_cast<unsigned>(ifIndex), name) != nullptr)
            args->p = QN_SEPrintf(args->p, args->end, " dev %s", name);
        else
            args->p = QN_SEPrintf(args->p, args->end, " dev %d(%s)", ifIndex, strerror(errno));
    }
}

} // namespace

void _QN_RTCIpRouteCmdStrConvert(struct rtnl_route *RtnlRoute, char *DumpBuf, size_t Size)
{
    QN_TEXT_END end = QN_TextEnd(DumpBuf, Size);
    char buf[64];
    DumpBuf[0] = '\0';
    char *p = QN_SEPrintf(DumpBuf, end, "%s", nl_af2str(rtnl_route_get_family(RtnlRoute), buf, sizeof(buf)));
    struct nl_addr *dst = rtnl_route_get_dst(RtnlRoute);
    if (dst == nullptr)
        p = QN_SEPrintf(p, end, " none");
    else if (nl_addr_get_prefixlen(dst) != 0)
        p = QN_SEPrintf(p, end, " %s", nl_addr2str(dst, buf, sizeof(buf)));
    else
        p = QN_SEPrintf(p, end, " default");
    uint32_t table = rtnl_route_get_table(RtnlRoute);
    if (table != 0) {
        char tbl[16];
        int rc = QN_RTCLibNlRouteTableId2Str(table, tbl, sizeof(tbl));
        if (rc != 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "QN_RTCLibNlRouteTableId2Str failed(ret = %d).\n", rc);
        else
            p = QN_SEPrintf(p, end, " table %s", tbl);
    }
    uint8_t type = rtnl_route_get_type(RtnlRoute);
    if (type != 0)
        p = QN_SEPrintf(p, end, " type %s", nl_rtntype2str(type, buf, sizeof(buf)));
    uint8_t tos = rtnl_route_get_tos(RtnlRoute);
    if (tos != 0)
        p = QN_SEPrintf(p, end, " tos %u", static_cast<unsigned>(tos));
    uint32_t prio = rtnl_route_get_priority(RtnlRoute);
    if (prio != 0)
        p = QN_SEPrintf(p, end, " priority %u", prio);
    QN_RTNL_NEXTHOP_CB_ARGS args = {p, end};
    rtnl_route_foreach_nexthop(RtnlRoute, _QN_RTCRouteRtnlNexthopCb, &args);
    if (args.end.Cut)
        QN_TextMarkCut(DumpBuf, Size);
}

namespace {

int _QN_RTCRouetProcess(uint32_t VpnId, uint32_t RouteOpType, const QN_RTC_ROUTE_CONF *RouteConf, int LogLevel)
{
    (void)VpnId;
    struct nl_sock *sock = nullptr;
    int rc = QN_RTCLibNlSockAlloc(&sock);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCLibNlSockAlloc failed(ret = %d).\n", rc);
        return rc;
    }
    struct rtnl_route *route = nullptr;
    rc = _QN_RTCRouetMsgBuild(RouteOpType, RouteConf, &route);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_QN_RTCRouetBuildMsg failed(qnRet = %d).\n", rc);
        QN_RTCLibNlSockFree(sock);
        return rc;
    }
    char text[kRouteTextLen];
    _QN_RTCIpRouteCmdStrConvert(route, text, sizeof(text));
    const int level = LogLevel == QN_LOG_LEVEL_WARN ? QN_LOG_LEVEL_WARN : QN_LOG_LEVEL_INFO;
    int nlRet;
    switch (RouteOpType) {
    case QN_RTC_LIBNL_OP_ADD:
    case QN_RTC_LIBNL_OP_REPLACE:
        if (RouteOpType == QN_RTC_LIBNL_OP_ADD)
            QN_AGENT_LOG(level, "route add %s.\n", text);
        else
            QN_AGENT_LOG(level, "route replace %s.\n", text);
        nlRet = rtnl_route_add(sock, route, RouteOpType == QN_RTC_LIBNL_OP_ADD ? NLM_F_EXCL : NLM_F_REPLACE);
        if (nlRet < 0) {
            rc = QN_RTCTranslateNlError(nlRet);
            if (rc != -EEXIST)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "rtnl_route_add failed(qnRet = %d nlRet = %d(%s)).\n", rc, nlRet,
                             nl_geterror(nlRet));
        }
        break;
    case QN_RTC_LIBNL_OP_DEL:
        QN_AGENT_LOG(level, "route del %s.\n", text);
        nlRet = rtnl_route_delete(sock, route, 0);
        if (nlRet < 0) {
            rc = QN_RTCTranslateNlError(nlRet);
            if (rc != -ENOENT)
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "rtnl_route_delete failed(qnRet = %d nlRet = %d(%s)).\n", rc, nlRet,
                             nl_geterror(nlRet));
        } else if (RouteConf->TargetIp.IpType == QN_IN_ADDR_TYPE_IPV6) {
            // Every matching IPv6 route goes: repeat until the kernel finds none.
            while (rtnl_route_delete(sock, route, 0) >= 0) {
            }
        }
        break;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "unkown route operation type(RouteOpType = %u) .\n", RouteOpType);
        rc = -EINVAL;
        break;
    }
    _QN_RTCRouteMsgDestroy(route);
    QN_RTCLibNlSockFree(sock);
    return rc;
}

bool Retried(int Rc, bool WithUnknown)
{
    return Rc == -ENODEV || Rc == -EBUSY || (WithUnknown && Rc == QN_RTC_NL_ERR_UNKNOWN);
}

QN_ERR_T WriteWithRetry(const QN_RTC_ROUTE_CONF *RouteConf, uint32_t Op, int LogLevel, bool RetryUnknown)
{
    int rc = 0;
    for (int i = 0; i < kWriteAttempts; i++) {
        rc = _QN_RTCRouetProcess(0, Op, RouteConf, LogLevel);
        if (!Retried(rc, RetryUnknown))
            break;
        usleep(kRetryPauseUs);
    }
    return rc;
}

bool TypeOk(const QN_RTC_ROUTE_CONF *RouteConf)
{
    return RouteConf->TargetIp.IpType == QN_IN_ADDR_TYPE_IPV4 || RouteConf->TargetIp.IpType == QN_IN_ADDR_TYPE_IPV6;
}

// A writer's checks, then the write with its retries: -22 without a record, without a next hop
// when NeedNexthop, or for a family other than IPv4 and IPv6.
QN_ERR_T CheckedWrite(const QN_RTC_ROUTE_CONF *RouteConf, uint32_t Op, int LogLevel, bool NeedNexthop,
                      bool RetryUnknown)
{
    if (RouteConf == nullptr || (NeedNexthop && RouteConf->NexthopNum == 0) || !TypeOk(RouteConf))
        return -EINVAL;
    return WriteWithRetry(RouteConf, Op, LogLevel, RetryUnknown);
}

// Appends one next hop of family Type to the record: Target (when given) sets the destination,
// Gw (when given) the gateway.
QN_ERR_T AppendNexthop(QN_RTC_ROUTE_CONF *Conf, QN_IN_ADDR_TYPE Type, const QN_CONF_IP_MASK *Target,
                       const QN_CONF_IP_MASK *Gw, uint32_t Priority, const char *IfName)
{
    if (IfName == nullptr && Gw == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Nexthop or IfName at least one is required.\n");
        return -EINVAL;
    }
    const uint16_t n = Conf->NexthopNum;
    if (n >= QN_RTC_ROUTE_NEXTHOP_MAX) {
        // The IPv6 fill's line has no line end.
        if (Type == QN_IN_ADDR_TYPE_IPV4)
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Nexthop num reaches the maximum %d.\n", QN_RTC_ROUTE_NEXTHOP_MAX);
        else
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "Nexthop num reaches the maximum %d.", QN_RTC_ROUTE_NEXTHOP_MAX);
        return -EINVAL;
    }
    if (IfName != nullptr && strlen(IfName) >= QN_CONF_IF_NAME_LEN)
        return -EOVERFLOW;
    Conf->Priority = Priority;
    if (Target != nullptr) {
        Conf->TargetIp = *Target;
        Conf->TargetIp.IpType = static_cast<uint8_t>(Type);
    }
    if (IfName != nullptr)
        memcpy(Conf->IfName[n], IfName, strlen(IfName) + 1);
    if (Gw != nullptr)
        Conf->Nexthop[n] = *Gw;
    Conf->Nexthop[n].IpType = static_cast<uint8_t>(Type);
    Conf->NexthopNum = static_cast<uint16_t>(n + 1);
    return 0;
}

} // namespace

QN_ERR_T QN_RTCRouteGetAll(uint32_t VpnId, RouteNotifyCallback Callback, void *Arg)
{
    (void)VpnId;
    QN_RTC_ROUTE_CALLBACK_WITH_ARG ctx = {Callback, Arg};
    // An all-zero header: every family, every table.
    struct rtmsg rtm;
    memset(&rtm, 0, sizeof(rtm));
    return QN_RtcLibNlDump(RTM_GETROUTE, &rtm, sizeof(rtm), _QN_RTCRouteParseCallback, &ctx);
}

QN_ERR_T QN_RTCRouteAdd(uint32_t VpnId, const QN_RTC_ROUTE_CONF *RouteConf)
{
    (void)VpnId;
    // An add of an unknown family still goes when it names an interface.
    if (RouteConf != nullptr && !TypeOk(RouteConf) && RouteConf->NexthopNum != 0 && RouteConf->IfName[0][0] != '\0')
        return WriteWithRetry(RouteConf, QN_RTC_LIBNL_OP_ADD, QN_LOG_LEVEL_INFO, true);
    return CheckedWrite(RouteConf, QN_RTC_LIBNL_OP_ADD, QN_LOG_LEVEL_INFO, true, true);
}

QN_ERR_T QN_RTCRouteReplace(uint32_t VpnId, const QN_RTC_ROUTE_CONF *RouteConf)
{
    (void)VpnId;
    return CheckedWrite(RouteConf, QN_RTC_LIBNL_OP_REPLACE, QN_LOG_LEVEL_INFO, false, false);
}

QN_ERR_T QN_RTCRouteDel(uint32_t VpnId, const QN_RTC_ROUTE_CONF *RouteConf)
{
    (void)VpnId;
    return CheckedWrite(RouteConf, QN_RTC_LIBNL_OP_DEL, QN_LOG_LEVEL_INFO, false, false);
}

QN_ERR_T QN_RTCRouteAddWithWarnLog(uint32_t VpnId, const QN_RTC_ROUTE_CONF *RouteConf)
{
    (void)VpnId;
    return CheckedWrite(RouteConf, QN_RTC_LIBNL_OP_ADD, QN_LOG_LEVEL_WARN, true, false);
}

QN_ERR_T QN_RTCRouteDelWithWarnLog(uint32_t VpnId, const QN_RTC_ROUTE_CONF *RouteConf)
{
    (void)VpnId;
    return CheckedWrite(RouteConf, QN_RTC_LIBNL_OP_DEL, QN_LOG_LEVEL_WARN, false, false);
}

QN_ERR_T QN_RTCRouteAddDefaultRoute(uint32_t VpnId, const char *IfName, QN_IN_ADDR_TYPE IpType, uint32_t TableId)
{
    if (IfName == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "IfName is null!\n");
        return -EINVAL;
    }
    QN_LibrtcMemModuleEnsure();
    QN_RTC_ROUTE_CONF *conf = static_cast<QN_RTC_ROUTE_CONF *>(QN_LibrtcMemAlloc(sizeof(QN_RTC_ROUTE_CONF)));
    if (conf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Memory allocation failed\n");
        return -ENOMEM;
    }
    memset(conf, 0, sizeof(*conf));
    conf->TableId = TableId != 0 ? TableId : RT_TABLE_DEFAULT;
    conf->TargetIp.IpType = static_cast<uint8_t>(IpType);
    conf->NexthopNum = 1;
    int rc;
    if (strlen(IfName) >= QN_CONF_IF_NAME_LEN) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "IfName overflow\n");
        rc = -EOVERFLOW;
    } else {
        memcpy(conf->IfName[0], IfName, strlen(IfName) + 1);
        rc = QN_RTCRouteAdd(VpnId, conf);
        if (rc == -EEXIST) {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Default route already exists, IfName=%s, IpType=%d\n", IfName, IpType);
            rc = 0;
        } else if (rc < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Add default route failed, IfName=%s, IpType=%d, ret=%d\n", IfName, IpType,
                         rc);
        } else {
            QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Successfully add default route, IfName=%s, IpType=%d\n", IfName, IpType);
        }
    }
    QN_LibrtcMemFree(conf);
    return rc;
}

QN_ERR_T QN_RTCRouteDelDefaultRoute(uint32_t VpnId, QN_IN_ADDR_TYPE IpType, uint32_t TableId)
{
    QN_LibrtcMemModuleEnsure();
    QN_RTC_ROUTE_CONF *conf = static_cast<QN_RTC_ROUTE_CONF *>(QN_LibrtcMemAlloc(sizeof(QN_RTC_ROUTE_CONF)));
    if (conf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Memory allocation failed\n");
        return -ENOMEM;
    }
    memset(conf, 0, sizeof(*conf));
    conf->TableId = TableId != 0 ? TableId : RT_TABLE_DEFAULT;
    conf->TargetIp.IpType = static_cast<uint8_t>(IpType);
    int rc = QN_RTCRouteDel(VpnId, conf);
    if (rc == -ENOENT) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Default route not found, TableId=%u, IpType=%d\n", TableId, IpType);
        rc = 0;
    } else if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Delete default route failed, TableId=%u, IpType=%d, ret=%d\n", TableId,
                     IpType, rc);
    } else {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "Successfully delete default route, TableId=%u, IpType=%d\n", TableId, IpType);
    }
    QN_LibrtcMemFree(conf);
    return rc;
}

QN_ERR_T QN_RTCRouteFlushRouteTbl(uint32_t VpnId, uint32_t RouteTblId)
{
    (void)VpnId;
    struct nl_sock *sock = nullptr;
    int rc = QN_RTCLibNlSockAlloc(&sock);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, " QN_RTCLibNlSockAlloc failed(qnRet = %d).\n", rc);
        return rc;
    }
    struct nl_cache *cache = nullptr;
    int nlRet = rtnl_route_alloc_cache(sock, 0, 0, &cache);
    if (nlRet < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "rtnl_route_alloc_cache\n");
        QN_RTCLibNlSockFree(sock);
        return nlRet;
    }
    rc = 0;
    for (struct nl_object *obj = nl_cache_get_first(cache); obj != nullptr; obj = nl_cache_get_next(obj)) {
        struct rtnl_route *route = reinterpret_cast<struct rtnl_route *>(obj);
        if (rtnl_route_get_table(route) != RouteTblId)
            continue;
        rc = rtnl_route_delete(sock, route, 0);
        if (rc < 0)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "rtnl_route_delete\n");
    }
    nl_cache_free(cache);
    QN_RTCLibNlSockFree(sock);
    return rc;
}

QN_ERR_T QN_RTCRouteFillIpv4RouteConf(uint32_t TargetIp, uint8_t Mask, uint32_t Nexthop, uint32_t Priority,
                                      const char *IfName, QN_RTC_ROUTE_CONF *Ipv4RouteConf)
{
    if (Ipv4RouteConf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Ipv4RouteConf is NULL.\n");
        return -EINVAL;
    }
    QN_CONF_IP_MASK target;
    memset(&target, 0, sizeof(target));
    target.Ip = TargetIp;
    target.Mask = Mask;
    QN_CONF_IP_MASK gw;
    memset(&gw, 0, sizeof(gw));
    gw.Ip = Nexthop;
    gw.Mask = 32;
    return AppendNexthop(Ipv4RouteConf, QN_IN_ADDR_TYPE_IPV4, TargetIp != 0 ? &target : nullptr,
                         Nexthop != 0 ? &gw : nullptr, Priority, IfName);
}

QN_ERR_T QN_RTCRouteFillIpv6RouteConf(const QN_IN6_ADDR *TargetIp, uint8_t Mask, const QN_IN6_ADDR *Nexthop,
                                      uint32_t Priority, const char *IfName, QN_RTC_ROUTE_CONF *Ipv6RouteConf)
{
    if (Ipv6RouteConf == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Ipv6RouteConf is NULL.\n");
        return -EINVAL;
    }
    QN_CONF_IP_MASK target;
    memset(&target, 0, sizeof(target));
    if (TargetIp != nullptr)
        memcpy(&target.Ip6, TargetIp, 16);
    target.Mask = Mask;
    QN_CONF_IP_MASK gw;
    memset(&gw, 0, sizeof(gw));
    if (Nexthop != nullptr)
        memcpy(&gw.Ip6, Nexthop, 16);
    gw.Mask = 128;
    return AppendNexthop(Ipv6RouteConf, QN_IN_ADDR_TYPE_IPV6, QN_Ipv6AddrZero(&target.Ip6) ? nullptr : &target,
                         QN_Ipv6AddrZero(&gw.Ip6) ? nullptr : &gw, Priority, IfName);
}

QN_ERR_T QN_RTCRouteFillRouteConf(const QN_CONF_IP_MASK *IpMask, const QN_IP_TYPE_ADDR *NextHop, uint32_t Priority,
                                  const char *IfName, QN_RTC_ROUTE_CONF *RouteConf)
{
    if (IpMask == nullptr || NextHop == nullptr)
        return -EINVAL;
    if (IpMask->IpType != static_cast<uint32_t>(NextHop->AddrType)) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Route(%u) and Nexthop(%u) type must the same.\n",
                     static_cast<unsigned>(IpMask->IpType), static_cast<unsigned>(NextHop->AddrType));
        return -EINVAL;
    }
    if (IpMask->IpType == QN_IN_ADDR_TYPE_IPV4)
        return QN_RTCRouteFillIpv4RouteConf(IpMask->Ip, IpMask->Mask, NextHop->Addr.All[0], Priority, IfName,
                                            RouteConf);
    if (IpMask->IpType == QN_IN_ADDR_TYPE_IPV6)
        return QN_RTCRouteFillIpv6RouteConf(&IpMask->Ip6, IpMask->Mask, &NextHop->Addr.In6, Priority, IfName,
                                            RouteConf);
    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Type error!\n");
    return -EINVAL;
}
