/*
 * Runs a thread that listens to the kernel's rtnetlink broadcasts and passes link, route,
 * neighbour and bridge events to registered callbacks. A message goes from libnl to
 * _RTCMonitorParseNlMsg, which picks a parser by type, and then to _RTCMonitorNotify, which walks
 * the callback slots under the entry's read lock. Reported routes are also kept in a view, so that
 * after lost events the thread can dump the tables and report just the differences. Registration
 * finds the one public entry under a shared lock, so the monitor has to be started first; release
 * detaches that entry before it stops and joins the thread.
 */
#include "librtc/rtc_netlink_monitor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include "librtc/linuxRtcSockMonitor.h"
#include "librtc/rtc_init.h"
#include "librtc/agent_log.h"
#include "librtc/rtc_libnl.h"
#include "librtc/rtc_mem.h"
#include "librtc/rtc_neighbor.h"
#include "librtc/rtc_netlink_raw.h"
#include "tessel/common/qn_safe_str.h"

namespace {

// 30 MiB, used both as the socket's receive buffer and as the size of libnl's own read buffer.
constexpr int kSockBufLen = 31457280;
constexpr int kSendBufLen = 1048576;
// A mask of the older RTMGRP_ bits, the form that nl_join_groups takes.
constexpr uint32_t kGroups =
    RTMGRP_LINK | RTMGRP_NEIGH | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
// Upper bound of one idle wait in the main loop, so the stop flag is looked at again after a
// second even if nothing arrives.
constexpr int kEpollTimeoutMs = 1000;
// Pause between attempts to build a new socket. It ends early when a stop is signalled.
constexpr int kRebuildPauseMs = 10000;
constexpr int kReadyWaitMs = 5000; // the start waits this long at most for the thread's socket
// Highest attribute numbers looked at. The parse tables have one entry more, and attributes with
// higher numbers are passed over by the parser.
constexpr int kLinkAttrMax = 37;
constexpr int kRouteAttrMax = 17;
constexpr int kBrportAttrMax = 11;

// 0 asks for the large buffer by force; a positive value is requested through plain SO_RCVBUF. It
// is read when a socket is created, so a change does not touch the socket in use.
std::atomic<int> gs_RcvBufOverride{0};
// The counters and the flag below are atomic because the monitor thread writes them while other
// threads read them for statistics. They belong to the process, not to one entry.
std::atomic<uint64_t> gs_Overruns{0};
std::atomic<uint64_t> gs_Resyncs{0};
std::atomic<uint64_t> gs_RoutesReported{0};
std::atomic<bool> gs_ResyncPending{false};

// What identifies a kernel route in the events: family, table, destination, prefix and metric.
struct RouteKey {
    // Byte 0 is the family, 1 the table, 2 the prefix length, 4 to 7 the metric and 8 to 23 the
    // destination. Byte 3 stays zero, as do bytes 12 to 23 for IPv4. Comparison and hash cover the
    // full array, so leftover garbage in the unused bytes would make equal routes look different.
    uint8_t Bytes[24];
    bool operator==(const RouteKey &Other) const { return memcmp(Bytes, Other.Bytes, sizeof(Bytes)) == 0; }
};

struct RouteKeyHash {
    size_t operator()(const RouteKey &Key) const
    {
        // Xor and multiply per byte, in the manner of FNV-1a. It covers the same 24 bytes as the
        // comparison, so equal keys give equal hashes.
        uint64_t h = 1469598103934665603ULL;
        for (uint8_t b : Key.Bytes)
            h = (h ^ b) * 1099511628211ULL;
        return static_cast<size_t>(h);
    }
};

RouteKey KeyOf(const QN_KERNEL_ROUTE_NOTIFY &Route)
{
    RouteKey k;
    // Needed before the fields go in, because an IPv4 key fills just 4 of the 16 address bytes.
    memset(&k, 0, sizeof(k));
    k.Bytes[0] = static_cast<uint8_t>(Route.IpType);
    k.Bytes[1] = Route.TableId;
    k.Bytes[2] = Route.DstWithMask.Mask;
    memcpy(&k.Bytes[4], &Route.Priority, 4);
    if (Route.IpType == QN_IN_ADDR_TYPE_IPV4)
        memcpy(&k.Bytes[8], &Route.DstWithMask.Ip, 4);
    else
        memcpy(&k.Bytes[8], &Route.DstWithMask.Ip6, 16);
    return k;
}

// What a consumer learns from a route besides its key.
bool SameRoute(const QN_KERNEL_ROUTE_NOTIFY &A, const QN_KERNEL_ROUTE_NOTIFY &B)
{
    // The gateways are compared byte by byte, padding included, which works because the parser
    // zeroes a record before filling it. VpnId is left out: RouteViewDump compares its dumps
    // before it sets that field.
    return A.Protocol == B.Protocol && memcmp(&A.Gateway, &B.Gateway, sizeof(A.Gateway)) == 0 &&
           strncmp(A.ifName, B.ifName, sizeof(A.ifName)) == 0;
}

// The routes as the callbacks were told them: every route event updates it, so that after lost
// events a fresh dump can be compared with it. Only the monitor thread touches it.
using RouteView = std::unordered_map<RouteKey, QN_KERNEL_ROUTE_NOTIFY, RouteKeyHash>;

void RouteViewApply(RouteView *View, const QN_KERNEL_ROUTE_NOTIFY &Route)
{
    // The entry's view pointer is null until the thread has a socket and again once it ends;
    // routes are not tracked then.
    if (View == nullptr)
        return;
    // An add for a known key overwrites the old record, so the view holds the latest state.
    // Removing an unknown key changes nothing.
    if (Route.Event == EVENT_ROUTE_ADD)
        (*View)[KeyOf(Route)] = Route;
    else
        View->erase(KeyOf(Route));
}

struct RouteDump {
    RouteView *View;
    bool Interrupted; // the kernel flagged the dump as inconsistent
};

void RouteDumpCollect(const struct nlmsghdr *Msg, void *Arg)
{
    auto *dump = static_cast<RouteDump *>(Arg);
    // Looked at before the type test, so that the mark counts on a message that carries no route
    // too.
    if ((Msg->nlmsg_flags & NLM_F_DUMP_INTR) != 0)
        dump->Interrupted = true;
    if (Msg->nlmsg_type != RTM_NEWROUTE)
        return;
    // Left unset here because the parser zeroes it. A route it refuses is skipped and the dump
    // goes on, in the same way as a refused event is dropped.
    QN_KERNEL_ROUTE_NOTIFY route;
    if (QN_RtcParseRouteMsg(Msg, Msg->nlmsg_len, &route) == 0)
        (*dump->View)[KeyOf(route)] = route;
}

bool SameView(const RouteView &A, const RouteView &B)
{
    // With equal sizes and unique keys, finding each route of A in B proves the sets the same, so
    // no second pass over B is needed.
    if (A.size() != B.size())
        return false;
    for (const auto &kv : A) {
        auto other = B.find(kv.first);
        if (other == B.end() || !SameRoute(kv.second, other->second))
            return false;
    }
    return true;
}

// The route tables of both families as the events would report them; 0 or the dump's failure.
// A dump that runs while routes change can skip some without saying so (the IPv6 table walk
// restarts by count), and those routes' events were already read: only two dumps in a row that
// agree are taken, else -EAGAIN and the caller tries again later.
int RouteViewDump(uint32_t VpnId, RouteView *Out)
{
    // Two agreeing dumps need at least two rounds. If the second differs from the first and the
    // third equals the second, the third is taken; if no neighbours agree in five rounds, the
    // result is -EAGAIN.
    constexpr int kAttempts = 5;
    RouteView last;
    bool haveLast = false;
    for (int i = 0; i < kAttempts; i++) {
        RouteView now;
        RouteDump dump = {&now, false};
        int rc = QN_NetlinkGetAllInfo(RouteDumpCollect, RTM_GETROUTE, &dump);
        if (rc != 0)
            return rc;
        if (dump.Interrupted) {
            // An inconsistent dump also discards the one before it, so the pair that is compared
            // stays consecutive.
            haveLast = false;
            continue;
        }
        if (haveLast && SameView(last, now)) {
            // Out is written on success alone; after a failure the caller still has what it passed
            // in.
            Out->swap(now);
            // The parser leaves VpnId at zero. Filling it in here gives dumped routes the same
            // content as those taken from events.
            for (auto &kv : *Out)
                kv.second.VpnId = VpnId;
            return 0;
        }
        last.swap(now);
        haveLast = true;
    }
    return -EAGAIN;
}

// The public monitor. Lookups hold the lock shared for as long as they use the entry; the
// release takes it away under the exclusive lock before it stops the thread.
std::shared_mutex gs_PublicNsMonitorLock;
QN_RTC_MONITOR_ENTRY *gs_PublicNsMonitorEntry = nullptr;

// Checks that Len bytes hold the whole message and its fixed header.
const struct nlmsghdr *WholeMsg(const void *Msg, size_t Len, size_t FixedLen)
{
    // The buffer must hold a netlink header before its length field may be read. That length is
    // then held against the buffer and the fixed part: a route message needs 16 + 12 = 28 bytes,
    // and a shorter one is refused.
    if (Msg == nullptr || Len < NLMSG_HDRLEN)
        return nullptr;
    const struct nlmsghdr *nlh = static_cast<const struct nlmsghdr *>(Msg);
    if (nlh->nlmsg_len > Len || nlh->nlmsg_len < NLMSG_LENGTH(FixedLen))
        return nullptr;
    return nlh;
}

// Reads an address attribute of the family (4 or 16 bytes, nothing else) into Out.
bool ReadAddr(const struct nlattr *Attr, uint8_t Family, QN_CONF_IP_MASK *Out)
{
    // IPv4 is turned into host byte order, while IPv6 keeps its 16 bytes as sent. The prefix
    // length is not set here; the caller takes it from the message header.
    const int len = nla_len(Attr);
    if (Family == AF_INET) {
        if (len != 4)
            return false;
        uint32_t be;
        memcpy(&be, nla_data(Attr), 4);
        Out->Ip = ntohl(be);
        Out->IpType = QN_IN_ADDR_TYPE_IPV4;
        return true;
    }
    if (len != 16)
        return false;
    memcpy(&Out->Ip6, nla_data(Attr), 16);
    Out->IpType = QN_IN_ADDR_TYPE_IPV6;
    return true;
}

void IfIndexToName(uint32_t IfIndex, char Name[QN_CONF_IF_NAME_LEN])
{
    // Name has to arrive zeroed. For index 0, or for an interface that is already gone, just the
    // last byte is written and the name stays empty.
    char buf[IF_NAMESIZE] = {};
    if (IfIndex != 0 && if_indextoname(IfIndex, buf) != nullptr)
        memcpy(Name, buf, QN_CONF_IF_NAME_LEN - 1);
    Name[QN_CONF_IF_NAME_LEN - 1] = '\0';
}

// The first next hop of a multipath route whose interface has a name; 0 when none has.
uint32_t FirstResolvableNexthop(const struct nlattr *Attr)
{
    const uint8_t *p = static_cast<const uint8_t *>(nla_data(Attr));
    size_t left = static_cast<size_t>(nla_len(Attr));
    // Walks records of varying length, copying each header out before reading it, so the attribute
    // data needs no particular alignment.
    while (left >= sizeof(struct rtnexthop)) {
        struct rtnexthop nh;
        memcpy(&nh, p, sizeof(nh));
        // A length below the header size would stall the walk (0 would not advance at all), and
        // one above the rest would read past the attribute. Either ends the search.
        if (nh.rtnh_len < sizeof(struct rtnexthop) || nh.rtnh_len > left)
            break;
        char name[IF_NAMESIZE];
        if (nh.rtnh_ifindex > 0 && if_indextoname(static_cast<unsigned>(nh.rtnh_ifindex), name) != nullptr)
            return static_cast<uint32_t>(nh.rtnh_ifindex);
        // Records start on 4-byte boundaries, so the step can exceed the bytes left: with 14 left
        // and a length of 14 it is 16. Stopping there keeps the unsigned subtraction from wrapping
        // round.
        size_t step = RTNH_ALIGN(nh.rtnh_len);
        if (step >= left)
            break;
        p += step;
        left -= step;
    }
    return 0;
}

const struct nla_policy *RoutePolicy()
{
    // Filled once, by the initialiser of the second static; C++ makes other threads wait until
    // that has run. The sizes set here are why nla_get_u32 can read four bytes from these
    // attributes without a check of its own.
    static struct nla_policy policy[kRouteAttrMax + 1];
    static const bool ready = [] {
        policy[RTA_OIF].type = NLA_U32;
        policy[RTA_OIF].maxlen = 4;
        policy[RTA_PRIORITY].type = NLA_U32;
        policy[RTA_PRIORITY].maxlen = 4;
        return true;
    }();
    (void)ready;
    return policy;
}

const struct nla_policy *LinkPolicy()
{
    // The string rule matters to QN_RtcParseLinkMsg, which copies the name as a C string straight
    // from the attribute.
    static struct nla_policy policy[kLinkAttrMax + 1];
    static const bool ready = [] {
        policy[IFLA_IFNAME].type = NLA_STRING; // terminated within the attribute
        policy[IFLA_MTU].type = NLA_U32;
        policy[IFLA_MTU].maxlen = 4;
        policy[IFLA_PROTINFO].type = NLA_NESTED;
        return true;
    }();
    (void)ready;
    return policy;
}

const struct nla_policy *BrportPolicy()
{
    static struct nla_policy policy[kBrportAttrMax + 1];
    static const bool ready = [] {
        policy[IFLA_BRPORT_STATE].type = NLA_U8;
        return true;
    }();
    (void)ready;
    return policy;
}

void _RTCMonitorNotify(QN_RTC_MONITOR_NOTIFY *NotifyInfo, QN_RTC_MONITOR_ENTRY *MonitorEntry)
{
    // Callbacks run on the monitor thread with this lock held for reading. A callback must
    // therefore not register or unregister here, which needs the lock for writing, and a slow one
    // delays the events behind it.
    QN_ReadGuard g(&MonitorEntry->RWLock);
    for (QN_RTC_MONITOR &slot : MonitorEntry->MonitorList) {
        // A null callback marks a free slot. The slot's own VpnId and Arg are handed back as they
        // were registered; they do not filter events.
        if (slot.callback != nullptr)
            slot.callback(slot.VpnId, NotifyInfo, slot.Arg);
    }
}

void _RTCMonitorParseLinkMsg(struct nlmsghdr *Nlh, QN_RTC_MONITOR_ENTRY *MonitorEntry)
{
    QN_RTC_MONITOR_NOTIFY notify;
    memset(&notify, 0, sizeof(notify));
    BOOL hasMtu = FALSE;
    uint16_t mtu = 0;
    // The parser decides what kind of link event this is. A refused message is logged and reported
    // to nobody.
    if (QN_RtcParseLinkMsg(Nlh, Nlh->nlmsg_len, &notify.LinkNotify, &hasMtu, &mtu) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to nlmsg_parse\n");
        return;
    }
    notify.Type = MONITOR_LINK;
    QN_KERNEL_LINK_NOTIFY &link = notify.LinkNotify;
    // A bridge port message yields the STP event alone, with no MTU or state event after it.
    if (link.Type == QN_NETIO_NOTIFY_TYPE_STPSTATE) {
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "recv brport notify(Type: %d IfName: %s StpState %u\n", link.Type, link.IfName,
                     static_cast<unsigned>(link.StpState));
        _RTCMonitorNotify(&notify, MonitorEntry);
        return;
    }
    // Kept aside while the same record serves for the MTU event and put back afterwards, so the
    // state event is right whether or not the two fields share storage.
    const uint8_t state = link.IfState;
    // One message gives the MTU event (when it carries an MTU) and then the state event.
    if (hasMtu) {
        link.Type = QN_NETIO_NOTIFY_TYPE_IFMTU;
        link.Mtu = mtu;
        QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "recv brport notify(Type: %d IfName: %s Mtu %u\n", link.Type, link.IfName,
                     static_cast<unsigned>(link.Mtu));
        _RTCMonitorNotify(&notify, MonitorEntry);
    }
    link.Type = QN_NETIO_NOTIFY_TYPE_IFSTATE;
    link.Mtu = 0;
    link.IfState = state;
    QN_AGENT_LOG(QN_LOG_LEVEL_DEBUG, "recv ifstate notify(Type: %d IfName: %s State: %s)\n", link.Type, link.IfName,
                 state == QN_CONF_IF_STATE_UP ? "UP" : "DOWN");
    _RTCMonitorNotify(&notify, MonitorEntry);
}

void _RTCMonitorParseRouteMsg(struct nlmsghdr *Nlh, QN_RTC_MONITOR_ENTRY *MonitorEntry)
{
    QN_RTC_MONITOR_NOTIFY notify;
    memset(&notify, 0, sizeof(notify));
    if (QN_RtcParseRouteMsg(Nlh, Nlh->nlmsg_len, &notify.RouteNotify) != 0)
        return;
    notify.Type = MONITOR_ROUTE;
    // Set before the view takes its copy, so that a removal reported later from the view carries
    // the right VPN as well.
    notify.RouteNotify.VpnId = MonitorEntry->VpnId;
    // The view is updated before the callbacks run and takes in the same event they are told.
    RouteViewApply(static_cast<RouteView *>(MonitorEntry->RouteView), notify.RouteNotify);
    _RTCMonitorNotify(&notify, MonitorEntry);
}

// Reports what a fresh dump differs in from the routes reported so far: removals, then routes
// gained or changed. 0, or the dump's failure with nothing reported.
int _RTCMonitorRouteResync(QN_RTC_MONITOR_ENTRY *MonitorEntry, uint32_t *Added, uint32_t *Removed)
{
    RouteView *view = static_cast<RouteView *>(MonitorEntry->RouteView);
    RouteView now;
    // On failure the view is left as it was, so a later attempt still compares with what the
    // callbacks know.
    int rc = RouteViewDump(MonitorEntry->VpnId, &now);
    if (rc != 0)
        return rc;
    QN_RTC_MONITOR_NOTIFY notify;
    // With A and B reported earlier and a dump holding a changed B and a new C, this sends a
    // delete for A, then adds for B and C: Removed is 1 and Added is 2. A route whose metric
    // changed has a new key and so shows up as a delete and an add.
    for (const auto &kv : *view) {
        if (now.count(kv.first) != 0)
            continue;
        memset(&notify, 0, sizeof(notify));
        notify.Type = MONITOR_ROUTE;
        // The event carries the details last reported, because the kernel no longer has the route
        // to ask about.
        notify.RouteNotify = kv.second;
        notify.RouteNotify.Event = EVENT_ROUTE_DEL;
        _RTCMonitorNotify(&notify, MonitorEntry);
        (*Removed)++;
    }
    for (const auto &kv : now) {
        // A route that differs in protocol, gateway or interface is sent as an add without a
        // delete before it; consumers have to treat an add for a known key as a replacement.
        auto old = view->find(kv.first);
        if (old != view->end() && SameRoute(old->second, kv.second))
            continue;
        memset(&notify, 0, sizeof(notify));
        notify.Type = MONITOR_ROUTE;
        notify.RouteNotify = kv.second;
        notify.RouteNotify.Event = EVENT_ROUTE_ADD;
        _RTCMonitorNotify(&notify, MonitorEntry);
        (*Added)++;
    }
    // Done after the reports, so the view matches what the callbacks have now been told.
    view->swap(now);
    return 0;
}

void _RTCMonitorParseNeighMsg(struct nlmsghdr *Nlh, QN_RTC_MONITOR_ENTRY *MonitorEntry)
{
    QN_RTC_MONITOR_NOTIFY notify;
    // The parser zeroes the record and sets its type, so none of that is repeated here. Messages
    // it refuses, such as those of other address families, are dropped without a log line.
    if (QN_RtcParseNeighMsg(Nlh, Nlh->nlmsg_len, MonitorEntry->VpnId, &notify) != 0)
        return;
    _RTCMonitorNotify(&notify, MonitorEntry);
}

int _RTCMonitorParseNlMsg(struct nl_msg *Msg, void *Arg)
{
    // The groups carry only what the kernel sends; a datagram from another port is not read.
    const struct sockaddr_nl *src = nlmsg_get_src(Msg);
    // Port 0 is the kernel's own. The check stands before the message is looked at, so other
    // senders cannot cause an event.
    if (src == nullptr || src->nl_pid != 0)
        return NL_SKIP;
    QN_RTC_MONITOR_ENTRY *entry = static_cast<QN_RTC_MONITOR_ENTRY *>(Arg);
    struct nlmsghdr *nlh = nlmsg_hdr(Msg);
    switch (nlh->nlmsg_type) {
    case NLMSG_ERROR:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "orvnl: type error\n");
        return -1;
    // The end mark of a dump and address changes are expected on this socket but produce no event;
    // listing them keeps them out of the unknown-type log.
    case NLMSG_DONE:
    case RTM_NEWADDR:
    case RTM_DELADDR:
        break;
    case RTM_NEWLINK:
    case RTM_DELLINK:
        _RTCMonitorParseLinkMsg(nlh, entry);
        break;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        _RTCMonitorParseRouteMsg(nlh, entry);
        break;
    case RTM_NEWNEIGH:
    case RTM_DELNEIGH:
        _RTCMonitorParseNeighMsg(nlh, entry);
        break;
    default:
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_Monitor: unknown type %d\n", nlh->nlmsg_type);
        break;
    }
    return NL_OK;
}

struct nl_sock *_RTCMonitorCreateNetlink(QN_RTC_MONITOR_ENTRY *MonitorEntry)
{
    struct nl_sock *sock = nl_socket_alloc();
    if (sock == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nl_socket_alloc failed\n");
        return nullptr;
    }
    // This sizes the buffer libnl reads into. The kernel's queue for the socket is a separate
    // setting, made after the connect.
    nl_socket_set_msg_buf_size(sock, kSockBufLen);
    // Has to come before nl_connect, which binds the socket with the groups collected so far.
    nl_join_groups(sock, static_cast<int>(kGroups));
    // Broadcast messages do not answer a request of this socket, so their sequence numbers would
    // fail libnl's check.
    nl_socket_disable_seq_check(sock);
    int err = nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, _RTCMonitorParseNlMsg, MonitorEntry);
    if (err != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nl_socket_modify_cb failed(err: %d)\n", err);
        QN_RTCLibNlSockFree(sock);
        return nullptr;
    }
    err = nl_connect(sock, NETLINK_ROUTE);
    if (err != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "genl_connect failed(err: %d)\n", err);
        QN_RTCLibNlSockFree(sock);
        return nullptr;
    }
    // Both settings need the descriptor that nl_connect opened. Without non-blocking mode a read
    // with nothing queued would hold the thread and delay a stop.
    if (nl_socket_set_nonblocking(sock) != 0 || nl_socket_set_buffer_size(sock, kSockBufLen, kSendBufLen) != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "netlink-route socket set-up failed\n");
        QN_RTCLibNlSockFree(sock);
        return nullptr;
    }
    // The host's rmem_max caps SO_RCVBUF (4 MiB on many hosts), too little for a burst of route
    // changes; root may go past it.
    const int fd = nl_socket_get_fd(sock);
    const int override = gs_RcvBufOverride.load();
    // The default of 30 MiB goes through SO_RCVBUFFORCE, which needs privilege; an override uses
    // SO_RCVBUF and stays under the host's limit. A refusal is logged, and the socket is used with
    // the size it already has.
    int want = override > 0 ? override : kSockBufLen;
    if (setsockopt(fd, SOL_SOCKET, override > 0 ? SO_RCVBUF : SO_RCVBUFFORCE, &want, sizeof(want)) != 0) {
        const int e = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "netlink-route receive buffer not forced(errno = %d(%s))\n", e, strerror(e));
    }
    // With 31457280 asked and a grant of 4194304, the kernel reports 8388608; half of that is
    // below the request, so the warning shows 4194304. An override skips the check, as a small
    // buffer is then intended.
    int got = 0;
    socklen_t len = sizeof(got);
    // The kernel reports twice the size asked for (its bookkeeping share included).
    if (override == 0 && getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got / 2 < want)
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "netlink-route receive buffer is %d bytes, %d asked\n", got / 2, want);
    return sock;
}

// The descriptor stored in ev.data lets the main loop tell this socket from the wake descriptor.
int _RTCMonitorEpollAdd(int EpollFd, struct nl_sock *Sock, BOOL IsAdd)
{
    const int fd = nl_socket_get_fd(Sock);
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "%s netlink-route socket(%d) to epoll(%d)\n", IsAdd ? "add" : "remove", fd,
                 EpollFd);
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(EpollFd, IsAdd ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &ev);
}

struct nl_sock *_RTCMonitorCreateNetlink2Epoll(int EpollFd, QN_RTC_MONITOR_ENTRY *MonitorEntry)
{
    // The caller gets a socket that is already in the epoll set, or null with nothing left to
    // release.
    struct nl_sock *sock = _RTCMonitorCreateNetlink(MonitorEntry);
    if (sock == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_RTCMonitorCreateGenlNetlink failed\n");
        return nullptr;
    }
    if (_RTCMonitorEpollAdd(EpollFd, sock, TRUE) == -1) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_RTCMonitorEpollAdd failed\n");
        QN_RTCLibNlSockFree(sock);
        return nullptr;
    }
    return sock;
}

// Waits up to TimeoutMs for the stop; true when it came.
bool WaitForStop(int EpollFd, QN_RTC_MONITOR_ENTRY *MonitorEntry, int TimeoutMs)
{
    // The event itself is of no interest, since the stop flag decides. During the rebuild pause
    // the wake descriptor is the one thing being watched, so a stop ends the pause at once.
    struct epoll_event ev;
    int n = epoll_wait(EpollFd, &ev, 1, TimeoutMs);
    (void)n;
    return QN_ThreadShouldStop(MonitorEntry->Thread);
}

// The kernel dropped events for this socket: the pending error says so (reading it clears it).
bool SockOverrun(int Fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    return getsockopt(Fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ENOBUFS;
}

// Overruns and resynchronisation of one monitor thread.
struct ResyncState {
    bool Pending = false; // events were lost: resynchronise once the socket is drained
    bool Retry = false;   // the last attempt failed: wait for an idle pass before the next
    bool InBurst = false; // the burst's overrun is logged
    uint64_t BurstOverruns = 0;

    // Counts each overrun but logs the first of a burst alone, so a flood of changes does not
    // flood the log too. The burst lasts until a resynchronisation succeeds and resets this state.
    void Overrun()
    {
        gs_Overruns.fetch_add(1);
        BurstOverruns++;
        Pending = true;
        gs_ResyncPending.store(true);
        if (!InBurst) {
            InBurst = true;
            QN_AGENT_LOG(QN_LOG_LEVEL_WARN,
                         "netlink-route receive buffer overrun: events lost, dumping routes again\n");
        }
    }
};

void _RTCMonitorResync(QN_RTC_MONITOR_ENTRY *Entry, struct nl_sock *Sock, ResyncState *State)
{
    uint32_t added = 0, removed = 0;
    // Runs on the monitor thread, so no route event can alter the view while the comparison is
    // under way.
    int rc = _RTCMonitorRouteResync(Entry, &added, &removed);
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "route resync failed(ret: %d)\n", rc);
        // Pending stays set, so the work is not forgotten; Retry makes the next attempt wait until
        // a full timeout passes without an event.
        State->Retry = true;
        return;
    }
    // Link states and MTUs are reported whole by a link dump; its answers arrive as events.
    if (State->InBurst) {
        // The zeroed body begins with a link header whose family 0 stands for no particular
        // family, so the dump covers the interfaces in general.
        std::vector<uint8_t> zero(1024, 0);
        nl_send_simple(Sock, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, zero.data(), zero.size());
    }
    // Counted on success alone; failed attempts do not show up as resyncs.
    gs_Resyncs.fetch_add(1);
    gs_RoutesReported.fetch_add(added + removed);
    QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "routes resynchronised(overruns: %llu, added: %u, removed: %u)\n",
                 static_cast<unsigned long long>(State->BurstOverruns), added, removed);
    *State = ResyncState();
    gs_ResyncPending.store(false);
}

void *_RTCMonitorThread(void *Arg)
{
    QN_RTC_MONITOR_ENTRY *entry = static_cast<QN_RTC_MONITOR_ENTRY *>(Arg);
    struct nl_sock *sock = nullptr;
    int sockFd = -1;
    // Lives on this thread's stack. The entry points at it while the thread runs, and the pointer
    // is cleared before the function returns.
    RouteView view;
    ResyncState resync;
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "epoll_create1 failed(errno = %d(%s)).\n", err, strerror(err));
    } else {
        // The wake descriptor is watched before a socket exists, so a stop gets through even while
        // sockets cannot be created. The thread does not read from it, so once written it stays
        // readable and later waits return at once too.
        struct epoll_event wake;
        memset(&wake, 0, sizeof(wake));
        wake.events = EPOLLIN;
        wake.data.fd = entry->WakeFd;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, entry->WakeFd, &wake) != 0) {
            int err = errno;
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "epoll_ctl(wake) failed(errno = %d(%s)).\n", err, strerror(err));
        } else {
            sock = _RTCMonitorCreateNetlink2Epoll(epollFd, entry);
        }
        if (sock == nullptr)
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_RTCMonitorCreateNetlink2Epoll for NETLINK_ROUTE failed\n");
    }
    // Sent whether or not the socket could be made, so that a failed set-up does not leave the
    // starting thread waiting for its full timeout.
    const uint64_t one = 1;
    ssize_t told = write(entry->ReadyFd, &one, sizeof(one));
    (void)told;
    if (sock != nullptr) {
        // The view holds what the callbacks were told, so it starts empty: the routes already
        // there when the monitor started are reported by the first resynchronisation, if any.
        entry->RouteView = &view;
        // Every existing interface is reported once at start: the replies arrive as events.
        std::vector<uint8_t> zero(1024, 0);
        // Sent after the view is in place and before the loop begins; the replies queue on the
        // socket until the first read.
        nl_send_simple(sock, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, zero.data(), zero.size());
        sockFd = nl_socket_get_fd(sock);
        while (!QN_ThreadShouldStop(entry->Thread)) {
            // Reached after a socket was dropped further down. The view survives the change, so
            // the resynchronisation requested below can report what happened in between.
            if (sock == nullptr) {
                sock = _RTCMonitorCreateNetlink2Epoll(epollFd, entry);
                if (sock == nullptr) {
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "_RTCMonitorCreateNetlink2Epoll for NETLINK_ROUTE failed\n");
                    WaitForStop(epollFd, entry, kRebuildPauseMs);
                    continue;
                }
                sockFd = nl_socket_get_fd(sock);
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "orvnl: re-add netlink socket to epoll\n");
                // Whatever changed while there was no socket was not seen.
                resync.Pending = true;
                gs_ResyncPending.store(true);
            }
            // A pending resynchronisation runs as soon as the socket has nothing more to read.
            struct epoll_event ev;
            // After an overrun the timeout is 0: queued events are still read first, and n == 0
            // then means the socket is drained. Dumping earlier would let old queued events be
            // applied on top of newer dumped routes. After a failed attempt the timeout is 1000 ms
            // again, which spaces the retries.
            int n = epoll_wait(epollFd, &ev, 1, resync.Pending && !resync.Retry ? 0 : kEpollTimeoutMs);
            if (n == 0 && resync.Pending) {
                // Cleared before the call, because a failed attempt sets it again.
                resync.Retry = false;
                _RTCMonitorResync(entry, sock, &resync);
                continue;
            }
            // An idle wait and an interrupted one both lead back to the stop check.
            if (n <= 0)
                continue;
            if (ev.data.fd == entry->WakeFd)
                continue; // the stop: seen at the top of the loop
            // SockOverrun stands last because asking for the pending error also clears it. A
            // hang-up is excluded, since the socket cannot be kept in that case.
            if (ev.data.fd == sockFd && (ev.events & EPOLLERR) != 0 && (ev.events & EPOLLHUP) == 0 &&
                SockOverrun(sockFd)) {
                // Not a broken socket: the kernel had no room for some events. Keep reading.
                resync.Overrun();
                continue;
            }
            if ((ev.events & (EPOLLERR | EPOLLHUP)) != 0 || (ev.events & EPOLLIN) == 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "orvnl: error occured(events: 0x%X, fd: %d)!\n", ev.events,
                             ev.data.fd);
                if ((ev.events & EPOLLIN) != 0) {
                    // Taken out of the epoll set while the descriptor is still open, then freed.
                    // The null pointer makes the next pass build a new socket.
                    _RTCMonitorEpollAdd(epollFd, sock, FALSE);
                    QN_RTCLibNlSockFree(sock);
                    sock = nullptr;
                    sockFd = -1;
                }
                continue;
            }
            if (ev.data.fd == sockFd) {
                // Reads what is queued and calls _RTCMonitorParseNlMsg for the messages, so the
                // callbacks run inside this call.
                int rc = nl_recvmsgs_default(sock);
                // An overrun can show up in the read as well as through epoll, and both ways lead
                // to the same resynchronisation.
                if (rc == -NLE_NOMEM)
                    resync.Overrun(); // libnl's name for ENOBUFS
                else if (rc < 0)
                    QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "nl_route nl_recvmsgs failed(ret: %d)\n", rc);
            }
        }
    }
    if (sock != nullptr) {
        if (epollFd >= 0)
            _RTCMonitorEpollAdd(epollFd, sock, FALSE);
        QN_RTCLibNlSockFree(sock);
    }
    if (epollFd >= 0)
        close(epollFd);
    // Cleared before the view's storage goes away with this function.
    entry->RouteView = nullptr;
    // The slots can be reached by registering threads at the same moment, so they are emptied
    // under the write lock.
    QN_WriteGuard g(&entry->RWLock);
    memset(entry->MonitorList, 0, sizeof(entry->MonitorList));
    return nullptr;
}

QN_RTC_MONITOR_ENTRY *_QN_RtcMonitorEntryGet(uint32_t VpnId)
{
    (void)VpnId;
    // On success this returns with the shared lock still held, which keeps the entry alive. The
    // caller must hand it back through _QN_RtcMonitorEntryPut on the same thread. On null the lock
    // is already released.
    gs_PublicNsMonitorLock.lock_shared();
    QN_RTC_MONITOR_ENTRY *entry = gs_PublicNsMonitorEntry;
    if (entry == nullptr) {
        gs_PublicNsMonitorLock.unlock_shared();
        return nullptr;
    }
    entry->AttachedNetNsEntry = nullptr;
    return entry;
}

void _QN_RtcMonitorEntryPut(QN_RTC_MONITOR_ENTRY *MonitorEntry)
{
    // Null is accepted because a failed lookup holds no lock.
    if (MonitorEntry != nullptr)
        gs_PublicNsMonitorLock.unlock_shared();
}

} // namespace

int QN_RtcParseRouteMsg(const void *Msg, size_t Len, QN_KERNEL_ROUTE_NOTIFY *Out)
{
    const struct nlmsghdr *nlh = WholeMsg(Msg, Len, sizeof(struct rtmsg));
    if (nlh == nullptr || Out == nullptr)
        return -EINVAL;
    struct rtmsg rtm;
    memcpy(&rtm, NLMSG_DATA(nlh), sizeof(rtm));
    if (rtm.rtm_family != AF_INET && rtm.rtm_family != AF_INET6)
        return -EAFNOSUPPORT;
    // Refuses a prefix longer than the address family has bits.
    if (rtm.rtm_dst_len > (rtm.rtm_family == AF_INET ? 32 : 128))
        return -EINVAL;
    struct nlattr *tb[kRouteAttrMax + 1];
    int nlRet = nlmsg_parse(const_cast<struct nlmsghdr *>(nlh), sizeof(struct rtmsg), tb, kRouteAttrMax,
                            const_cast<struct nla_policy *>(RoutePolicy()));
    if (nlRet < 0)
        return QN_RTCTranslateNlError(nlRet);

    // Zeroing matters beyond defaults: SameRoute compares the gateway's raw bytes. A failure
    // before this point leaves Out untouched, while one after it leaves Out partly filled.
    memset(Out, 0, sizeof(*Out));
    Out->Event = nlh->nlmsg_type == RTM_NEWROUTE ? EVENT_ROUTE_ADD : EVENT_ROUTE_DEL;
    Out->Protocol = rtm.rtm_protocol;
    Out->TableId = rtm.rtm_table;
    Out->IpType = rtm.rtm_family == AF_INET ? QN_IN_ADDR_TYPE_IPV4 : QN_IN_ADDR_TYPE_IPV6;
    // Set ahead of the address because a default route carries no destination attribute: it comes
    // out with a zero address and prefix length 0, but with the right family.
    Out->DstWithMask.IpType = static_cast<uint8_t>(Out->IpType);
    if (tb[RTA_DST] != nullptr && !ReadAddr(tb[RTA_DST], rtm.rtm_family, &Out->DstWithMask))
        return -EINVAL;
    Out->DstWithMask.Mask = rtm.rtm_dst_len;
    if (tb[RTA_GATEWAY] != nullptr && !ReadAddr(tb[RTA_GATEWAY], rtm.rtm_family, &Out->Gateway))
        return -EINVAL;
    // A direct output interface takes precedence over the multipath list. With neither, or with no
    // interface that still has a name, the route is reported with an empty ifName.
    uint32_t oif = 0;
    if (tb[RTA_OIF] != nullptr)
        oif = nla_get_u32(tb[RTA_OIF]);
    else if (tb[RTA_MULTIPATH] != nullptr)
        oif = FirstResolvableNexthop(tb[RTA_MULTIPATH]);
    IfIndexToName(oif, Out->ifName);
    // Without this attribute the metric stays 0, which then also becomes part of the route's key.
    if (tb[RTA_PRIORITY] != nullptr)
        Out->Priority = nla_get_u32(tb[RTA_PRIORITY]);
    return 0;
}

int QN_RtcParseLinkMsg(const void *Msg, size_t Len, QN_KERNEL_LINK_NOTIFY *Out, BOOL *HasMtu, uint16_t *Mtu)
{
    const struct nlmsghdr *nlh = WholeMsg(Msg, Len, sizeof(struct ifinfomsg));
    if (nlh == nullptr || Out == nullptr || HasMtu == nullptr || Mtu == nullptr)
        return -EINVAL;
    struct ifinfomsg ifi;
    memcpy(&ifi, NLMSG_DATA(nlh), sizeof(ifi));
    struct nlattr *tb[kLinkAttrMax + 1];
    int nlRet = nlmsg_parse(const_cast<struct nlmsghdr *>(nlh), sizeof(struct ifinfomsg), tb, kLinkAttrMax,
                            const_cast<struct nla_policy *>(LinkPolicy()));
    if (nlRet < 0)
        return QN_RTCTranslateNlError(nlRet);
    memset(Out, 0, sizeof(*Out));
    *HasMtu = FALSE;
    *Mtu = 0;
    if (tb[IFLA_IFNAME] != nullptr)
        QN_SafeStrCopy(Out->IfName, sizeof(Out->IfName), static_cast<const char *>(nla_data(tb[IFLA_IFNAME])));
    // For this family the message describes a bridge port, not the interface itself. StpState
    // stays 0 when the message carries no port state.
    if (ifi.ifi_family == AF_BRIDGE) {
        Out->Type = QN_NETIO_NOTIFY_TYPE_STPSTATE;
        if (tb[IFLA_PROTINFO] != nullptr) {
            struct nlattr *port[kBrportAttrMax + 1];
            nlRet = nla_parse_nested(port, kBrportAttrMax, tb[IFLA_PROTINFO],
                                     const_cast<struct nla_policy *>(BrportPolicy()));
            if (nlRet < 0) {
                QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Failed to nlmsg_parse_nested\n");
                return QN_RTCTranslateNlError(nlRet);
            }
            if (port[IFLA_BRPORT_STATE] != nullptr)
                Out->StpState = nla_get_u8(port[IFLA_BRPORT_STATE]);
        }
        return 0;
    }
    Out->Type = QN_NETIO_NOTIFY_TYPE_IFSTATE;
    if (tb[IFLA_MTU] != nullptr) {
        *HasMtu = TRUE;
        // The event's field holds 16 bits: a larger MTU (65536 on loopback) reads as the largest
        // it can hold, not as its low bits (0).
        const uint32_t mtu = nla_get_u32(tb[IFLA_MTU]);
        *Mtu = static_cast<uint16_t>(mtu > UINT16_MAX ? UINT16_MAX : mtu);
    }
    // IFF_RUNNING follows the operational state, so an interface that is enabled but has no
    // carrier is reported as down.
    Out->IfState = (ifi.ifi_flags & IFF_RUNNING) != 0 ? QN_CONF_IF_STATE_UP : QN_CONF_IF_STATE_DOWN;
    return 0;
}

int QN_RtcParseNeighMsg(const void *Msg, size_t Len, uint32_t VpnId, QN_RTC_MONITOR_NOTIFY *Out)
{
    const struct nlmsghdr *nlh = WholeMsg(Msg, Len, sizeof(struct ndmsg));
    if (nlh == nullptr || Out == nullptr)
        return -EINVAL;
    memset(Out, 0, sizeof(*Out));
    Out->Type = MONITOR_NEIGH;
    struct ndmsg ndm;
    memcpy(&ndm, NLMSG_DATA(nlh), sizeof(ndm));
    struct nlmsghdr *m = const_cast<struct nlmsghdr *>(nlh);
    int rc;
    // The same message type carries forwarding entries for the bridge family and neighbours for
    // IPv4 and IPv6; the notification is filled in the member that fits.
    if (ndm.ndm_family == AF_BRIDGE) {
        Out->FdbNotify.VpnId = VpnId;
        rc = QN_RTCFdbConvertNlMsgToNotifyInfo(m, &Out->FdbNotify);
    } else if (ndm.ndm_family == AF_INET || ndm.ndm_family == AF_INET6) {
        Out->NeighborNotify.VpnId = VpnId;
        rc = QN_RTCNeighborConvertNlMsgToNotifyInfo(m, &Out->NeighborNotify);
    } else {
        rc = -EINVAL;
    }
    // Positive results of the converters are folded into 0, so callers can test for nonzero.
    return rc < 0 ? rc : 0;
}

int QN_RTCGenlMonitorInit(uint32_t VpnId, QN_RTC_MONITOR_ENTRY **MonitorEntry)
{
    // Has to come before the first allocation from this module.
    QN_LibrtcMemModuleEnsure();
    QN_RTC_MONITOR_ENTRY *entry = static_cast<QN_RTC_MONITOR_ENTRY *>(QN_LibrtcMemAlloc(sizeof(*entry)));
    if (entry == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "allocate memory falied for QN_RTC_MONITOR_ENTRY(%zu).\n", sizeof(*entry));
        return -ENOMEM;
    }
    // Linux limits a thread name to 15 characters and a terminator. The longest name here,
    // Rt4294967295, takes 12.
    char name[16];
    if (QN_SNPrintf(name, sizeof(name), "Rt%u", VpnId) >= sizeof(name))
        QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "thread name(%s) overflow in VPN(%u).\n", name, VpnId);
    // Zero is a meaningful start: the callback slots count as free and the view pointer is null.
    memset(entry, 0, sizeof(*entry));
    entry->VpnId = VpnId;
    QN_RwlockInit(&entry->RWLock);
    // Two signals in opposite directions: WakeFd tells the thread to stop, ReadyFd tells this
    // function that the thread has tried to make its socket.
    entry->WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    entry->ReadyFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (entry->WakeFd < 0 || entry->ReadyFd < 0) {
        int err = errno;
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "eventfd failed(errno = %d(%s)).\n", err, strerror(err));
        if (entry->WakeFd >= 0)
            close(entry->WakeFd);
        QN_RwlockDestroy(&entry->RWLock);
        QN_LibrtcMemFree(entry);
        return -err;
    }
    // The thread uses the lock and both descriptors straight away, so they have to be set up
    // before this call.
    int rc = QN_ThreadRun(&entry->Thread, nullptr, _RTCMonitorThread, entry, name);
    if (rc < 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_ThreadRun(%s) failed(ret = %d VpnId = %u)\n", name, rc, VpnId);
        close(entry->WakeFd);
        close(entry->ReadyFd);
        QN_RwlockDestroy(&entry->RWLock);
        QN_LibrtcMemFree(entry);
        return rc;
    }
    // The socket is the thread's to make; a change made before it exists would go unseen.
    struct pollfd ready = {entry->ReadyFd, POLLIN, 0};
    // A signal restarts the wait. When the time runs out the start still succeeds, and events
    // begin once the thread has its socket.
    while (poll(&ready, 1, kReadyWaitMs) < 0 && errno == EINTR) {
    }
    *MonitorEntry = entry;
    return 0;
}

void QN_RTCGenlMonitorRelease(QN_RTC_MONITOR_ENTRY *MonitorEntry)
{
    if (MonitorEntry == nullptr)
        return;
    if (MonitorEntry->Thread.Tid != 0) {
        // The flag goes up before the wake-up, so the woken thread finds it set. Without the
        // write, the thread could sit in its wait for up to a second, or ten during the rebuild
        // pause.
        QN_ThreadSetStop(&MonitorEntry->Thread);
        uint64_t one = 1;
        ssize_t w = write(MonitorEntry->WakeFd, &one, sizeof(one));
        (void)w;
        // The thread uses the entry, its lock and its descriptors to the end, so they are released
        // after the join. For the same reason this must not be called from a callback, which runs
        // on the thread being joined.
        pthread_join(MonitorEntry->Thread.Tid, nullptr);
        MonitorEntry->Thread.Tid = 0;
    }
    close(MonitorEntry->WakeFd);
    close(MonitorEntry->ReadyFd);
    QN_RwlockDestroy(&MonitorEntry->RWLock);
    QN_LibrtcMemFree(MonitorEntry);
}

int QN_RTCGenlMonitorRegCallback(uint32_t VpnId, NotifyCallback Callback, void *Arg)
{
    if (Callback == nullptr)
        return -ENOENT; // a slot without a callback is a free slot
    QN_RTC_MONITOR_ENTRY *entry = _QN_RtcMonitorEntryGet(VpnId);
    if (entry == nullptr)
        return -ENOENT;
    // Also the result when the slots are all taken. Otherwise the slot index is returned and
    // serves as the id for unregistering.
    int slot = -ENOENT;
    {
        // Finding the free slot and filling it happen under one write lock, so two registrations
        // cannot pick the same slot.
        QN_WriteGuard g(&entry->RWLock);
        for (int i = 0; i < QN_RTC_MONITOR_SLOT_MAX; i++) {
            if (entry->MonitorList[i].callback == nullptr) {
                entry->MonitorList[i] = {VpnId, Callback, Arg};
                slot = i;
                break;
            }
        }
    }
    _QN_RtcMonitorEntryPut(entry);
    if (slot >= 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "register monitor notify(%d) in Vpn%u  Arg = %p\n", slot, VpnId, Arg);
    return slot;
}

int QN_RTCGenlMonitorUnregCallback(uint32_t VpnId, int RegId)
{
    if (RegId < 0 || RegId >= QN_RTC_MONITOR_SLOT_MAX)
        return -EINVAL;
    QN_RTC_MONITOR_ENTRY *entry = _QN_RtcMonitorEntryGet(VpnId);
    if (entry == nullptr)
        return -ENOENT;
    {
        // Waits for callbacks that are running, so once this function returns the old callback is
        // no longer in use and its Arg may be freed. The id can then be given to a later
        // registration.
        QN_WriteGuard g(&entry->RWLock);
        entry->MonitorList[RegId] = {0, nullptr, nullptr};
    }
    _QN_RtcMonitorEntryPut(entry);
    return 0;
}

int QN_RTCPublicNsGenlMonitorInit(void)
{
    // Held through the whole start, so lookups wait and see either no monitor or one that is ready
    // for registration.
    std::unique_lock<std::shared_mutex> g(gs_PublicNsMonitorLock);
    // A second start keeps the running monitor rather than leak it with its thread.
    if (gs_PublicNsMonitorEntry != nullptr)
        return 0;
    // The pointer is written on success alone, so after a failure it stays null and a later call
    // can try again.
    int rc = QN_RTCGenlMonitorInit(0, &gs_PublicNsMonitorEntry);
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCGenlMonitorInit failed in public namespace(ret = %d).\n", rc);
    return rc;
}

void QN_RTCPublicNsGenlMonitorRelease(void)
{
    QN_RTC_MONITOR_ENTRY *entry;
    {
        std::unique_lock<std::shared_mutex> g(gs_PublicNsMonitorLock);
        // Taking the pointer and clearing it under one lock means that of two releases just one
        // gets the entry; the other passes null, which the release accepts.
        entry = gs_PublicNsMonitorEntry;
        gs_PublicNsMonitorEntry = nullptr;
    }
    // Outside the lock: a callback running on the thread may still look the monitor up.
    QN_RTCGenlMonitorRelease(entry);
}

void QN_RTCGenlMonitorStatsGet(QN_RTC_MONITOR_STATS *Stats)
{
    if (Stats == nullptr)
        return;
    // The values are loaded one by one, so they may come from slightly different moments while the
    // thread is at work.
    Stats->Overruns = gs_Overruns.load();
    Stats->Resyncs = gs_Resyncs.load();
    Stats->RoutesReported = gs_RoutesReported.load();
    Stats->ResyncPending = gs_ResyncPending.load();
}

void QN_RTCGenlMonitorRcvBufSet(int Bytes)
{
    // Zero or a negative size returns to the forced default, beginning with the next socket
    // created.
    gs_RcvBufOverride = Bytes > 0 ? Bytes : 0;
}

int QN_RTCMonitorInit(void)
{
    // The datapath's notifications first: without their decoder the agent hears nothing of it.
    int rc = QN_RTCSockMonitorInit();
    if (rc != 0) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCSockMonitorInit failed(ret = %d).", rc);
        return rc;
    }
    rc = QN_RTCPublicNsGenlMonitorInit();
    if (rc < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "QN_RTCPublicNsGenlMonitorInit failed(ret = %d).", rc);
    return rc;
}

int QN_RTCMonitorUninit(void)
{
    QN_RTCSockMonitorExit();
    // Joins the monitor thread, so this must not run inside one of its callbacks.
    QN_RTCPublicNsGenlMonitorRelease();
    return 0;
}

int QN_RTCMonitorRegCallback(NotifyCallback Callback, void *Arg)
{
    (void)Arg;
    // The callback goes to the socket monitor for datapath notifications, not into the slots
    // above. For kernel events, or to get an Arg back, QN_RTCGenlMonitorRegCallback is the one to
    // use.
    return QN_RTCSockMonitorRegCallback(Callback);
}

int QN_RTCMonitorUnregCallback(int RegId)
{
    (void)RegId;
    // The id plays no part, whatever value is passed; ids from QN_RTCGenlMonitorRegCallback belong
    // to QN_RTCGenlMonitorUnregCallback.
    QN_RTCSockMonitorUnregCallback();
    return 0;
}

int QN_RTCMonitorGenlSendLttNotify(const QN_CON_STATE_NOTIFY *Notify)
{
    return QN_RTCSockMonitorSendLttNotify(Notify);
}
