/*
 * Watches links and IPv4 and IPv6 routes through one rtnetlink socket, and can list the present
 * routes on request. QN_RTCMonitorInit opens the socket and a wake eventfd, then starts a thread
 * that polls both, parses each message into a notify record and runs the registered callbacks
 * itself. That thread and the registering callers share the slot table under a read-write lock,
 * while a separate mutex serialises start and stop. Registration works only while the monitor
 * runs, and a stop clears the table, so callbacks must be registered again after a restart.
 * QN_RTCRouteGetAll has its own socket and needs no running monitor.
 */
#include "librtc/rtc_netlink_monitor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "librtc/agent_log.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_thread.h"

namespace {

constexpr size_t kRecvBufLen = 64 * 1024;

// A slot is free while Callback is null. VpnId does not filter events; it is only handed back to
// the callback.
struct MonitorSlot {
    uint32_t VpnId;
    NotifyCallback Callback;
    void *Arg;
};

// Reach this through SlotLock(), which initialises it on first use. It is not torn down by a stop,
// so it serves later starts too.
QN_RWLOCK_T s_SlotLock;
std::once_flag s_SlotLockOnce;
MonitorSlot s_Slots[QN_RTC_MONITOR_SLOT_MAX];

// Start and stop are serialised; the thread reads only its descriptors.
std::mutex s_StateLock;
// Atomic because registering and unregistering read it without taking s_StateLock.
std::atomic<bool> s_Running{false};
QN_THREAD_T s_Thread;
int s_NlFd = -1;
int s_WakeFd = -1;

QN_RWLOCK_T *SlotLock()
{
    std::call_once(s_SlotLockOnce, [] { QN_RwlockInit(&s_SlotLock); });
    return &s_SlotLock;
}

// Reads an address attribute of the route's family into Out.
bool ReadAddr(const struct rtattr *Rta, uint8_t Family, QN_CONF_IP_MASK *Out)
{
    size_t len = RTA_PAYLOAD(Rta);
    if (Family == AF_INET) {
        if (len != 4)
            return false;
        uint32_t be;
        memcpy(&be, RTA_DATA(Rta), 4);
        Out->Ip = ntohl(be);
        Out->IpType = QN_IN_ADDR_TYPE_IPV4;
        return true;
    }
    if (len != 16)
        return false;
    memcpy(&Out->Ip6, RTA_DATA(Rta), 16);
    Out->IpType = QN_IN_ADDR_TYPE_IPV6;
    return true;
}

// The caller must have zeroed Name: with index 0, or an interface that has gone by now, only the
// last byte is written here. The lookup gives the name at parse time, not at the time of the
// event.
void IfIndexToName(uint32_t IfIndex, char Name[QN_CONF_IF_NAME_LEN])
{
    char buf[IF_NAMESIZE] = {};
    if (IfIndex != 0 && if_indextoname(IfIndex, buf) != nullptr)
        memcpy(Name, buf, QN_CONF_IF_NAME_LEN - 1);
    Name[QN_CONF_IF_NAME_LEN - 1] = '\0';
}

// The first next hop of a multipath route whose interface has a name.
uint32_t FirstResolvableNexthop(const struct rtattr *Rta)
{
    const uint8_t *p = static_cast<const uint8_t *>(RTA_DATA(Rta));
    size_t left = RTA_PAYLOAD(Rta);
    while (left >= sizeof(struct rtnexthop)) {
        struct rtnexthop nh;
        memcpy(&nh, p, sizeof(nh));
        // A length below the header size could stop the walk from advancing, and one above what is
        // left would read past the attribute.
        if (nh.rtnh_len < sizeof(struct rtnexthop) || nh.rtnh_len > left)
            break;
        char name[IF_NAMESIZE];
        if (nh.rtnh_ifindex > 0 && if_indextoname(static_cast<unsigned>(nh.rtnh_ifindex), name) != nullptr)
            return static_cast<uint32_t>(nh.rtnh_ifindex);
        // Rounding up can pass the end, and left is unsigned, so subtracting first would wrap.
        // With two 16-byte hops, left goes from 32 to 16; at the second, step 16 is not below left
        // 16 and the walk ends.
        size_t step = RTNH_ALIGN(nh.rtnh_len);
        if (step >= left)
            break;
        p += step;
        left -= step;
    }
    return 0;
}

// Runs the callbacks in slot order, each with a pointer to the same record. A slow callback delays
// the later ones, the reading of further messages and any caller waiting to change a slot.
void Deliver(QN_RTC_MONITOR_NOTIFY *Notify)
{
    QN_ReadGuard g(SlotLock());
    for (MonitorSlot &s : s_Slots) {
        if (s.Callback != nullptr)
            s.Callback(s.VpnId, Notify, s.Arg);
    }
}

void HandleMessage(const struct nlmsghdr *Nlh, size_t Len)
{
    QN_RTC_MONITOR_NOTIFY notify;
    memset(&notify, 0, sizeof(notify));
    switch (Nlh->nlmsg_type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        if (QN_RtcParseRouteMsg(Nlh, Len, &notify.RouteNotify) == 0) {
            notify.Type = MONITOR_ROUTE;
            Deliver(&notify);
        }
        break;
    case RTM_NEWLINK:
    case RTM_DELLINK: {
        BOOL hasMtu = FALSE;
        uint16_t mtu = 0;
        if (QN_RtcParseLinkMsg(Nlh, Len, &notify.LinkNotify, &hasMtu, &mtu) != 0)
            break;
        notify.Type = MONITOR_LINK;
        // The state is set aside because the record is reused for the MTU event; it is written
        // back after Mtu is cleared, so the second event carries it whatever the record's layout.
        uint8_t state = notify.LinkNotify.IfState;
        // One message gives the MTU event (when it carries an MTU) and then the state event.
        if (hasMtu) {
            notify.LinkNotify.Type = QN_NETIO_NOTIFY_TYPE_IFMTU;
            notify.LinkNotify.Mtu = mtu;
            Deliver(&notify);
        }
        notify.LinkNotify.Type = QN_NETIO_NOTIFY_TYPE_IFSTATE;
        notify.LinkNotify.Mtu = 0;
        notify.LinkNotify.IfState = state;
        Deliver(&notify);
        break;
    }
    default:
        break;
    }
}

void *MonitorThread(void *)
{
    std::vector<uint8_t> buf(kRecvBufLen);
    struct pollfd fds[2] = {{s_NlFd, POLLIN, 0}, {s_WakeFd, POLLIN, 0}};
    while (!QN_ThreadShouldStop(s_Thread)) {
        // There is no timeout, so the stop flag alone would not end an idle wait; the wake
        // descriptor does that.
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "netlink monitor poll failed(%d)\n", errno);
            break;
        }
        // Checked before the netlink socket, so a stop wins over messages still queued.
        if (fds[1].revents != 0)
            break;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        struct sockaddr_nl from;
        socklen_t fromLen = sizeof(from);
        // Must not block: the thread would then sit in the receive, where a write to the wake
        // descriptor cannot reach it.
        ssize_t got =
            recvfrom(s_NlFd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (got < 0) {
            if (errno == ENOBUFS)
                QN_AGENT_LOG(QN_LOG_LEVEL_WARN, "netlink monitor overrun, events lost\n");
            continue;
        }
        // Only the kernel speaks on these groups.
        if (fromLen != sizeof(from) || from.nl_pid != 0)
            continue;
        size_t left = static_cast<size_t>(got);
        // NLMSG_OK has checked that nlmsg_len fits in the bytes left, which is why it can be
        // passed on as the readable length.
        for (const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(buf.data()); NLMSG_OK(nlh, left);
             nlh = NLMSG_NEXT(nlh, left))
            HandleMessage(nlh, nlh->nlmsg_len);
    }
    return nullptr;
}

} // namespace

int QN_RtcParseRouteMsg(const void *Msg, size_t Len, QN_KERNEL_ROUTE_NOTIFY *Out)
{
    // Len must cover the fixed headers before nlmsg_len may be read; nlmsg_len is then checked
    // against both bounds, since the attribute walk relies on it.
    if (Msg == nullptr || Out == nullptr || Len < NLMSG_LENGTH(sizeof(struct rtmsg)))
        return -EINVAL;
    const struct nlmsghdr *nlh = static_cast<const struct nlmsghdr *>(Msg);
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)) || nlh->nlmsg_len > Len)
        return -EINVAL;
    struct rtmsg rtm;
    memcpy(&rtm, NLMSG_DATA(nlh), sizeof(rtm));
    if (rtm.rtm_family != AF_INET && rtm.rtm_family != AF_INET6)
        return -EAFNOSUPPORT;
    // A prefix of 33 is refused for IPv4 but valid for IPv6, whose limit is 128.
    if ((rtm.rtm_family == AF_INET && rtm.rtm_dst_len > 32) || rtm.rtm_dst_len > 128)
        return -EINVAL;

    // Clearing first gives absent attributes a defined value: a default route carries no RTA_DST
    // and comes out as address 0 with mask 0. An attribute error further down leaves Out partly
    // filled, so use it only when the result is 0.
    memset(Out, 0, sizeof(*Out));
    Out->Event = nlh->nlmsg_type == RTM_DELROUTE ? EVENT_ROUTE_DEL : EVENT_ROUTE_ADD;
    Out->Protocol = rtm.rtm_protocol;
    Out->TableId = rtm.rtm_table;
    Out->IpType = rtm.rtm_family == AF_INET ? QN_IN_ADDR_TYPE_IPV4 : QN_IN_ADDR_TYPE_IPV6;
    Out->DstWithMask.IpType = static_cast<uint8_t>(Out->IpType);
    Out->DstWithMask.Mask = rtm.rtm_dst_len;

    uint32_t oif = 0;
    const struct rtattr *rta = RTM_RTA(NLMSG_DATA(nlh));
    int left = static_cast<int>(RTM_PAYLOAD(nlh));
    for (; RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
        switch (rta->rta_type) {
        case RTA_DST:
            if (!ReadAddr(rta, rtm.rtm_family, &Out->DstWithMask))
                return -EINVAL;
            break;
        case RTA_GATEWAY:
            if (!ReadAddr(rta, rtm.rtm_family, &Out->Gateway))
                return -EINVAL;
            break;
        case RTA_OIF:
            if (RTA_PAYLOAD(rta) != 4)
                return -EINVAL;
            memcpy(&oif, RTA_DATA(rta), 4);
            break;
        case RTA_PRIORITY:
            if (RTA_PAYLOAD(rta) != 4)
                return -EINVAL;
            memcpy(&Out->Priority, RTA_DATA(rta), 4);
            break;
        case RTA_MULTIPATH:
            // An RTA_OIF wins in either order: if it came first the next hops are not searched,
            // and if it comes later it overwrites the hop found here.
            if (oif == 0)
                oif = FirstResolvableNexthop(rta);
            break;
        default:
            break;
        }
    }
    Out->DstWithMask.Mask = rtm.rtm_dst_len;
    IfIndexToName(oif, Out->ifName);
    return 0;
}

// Leaves Out->Type at zero; HandleMessage sets it for each event it makes from the result.
int QN_RtcParseLinkMsg(const void *Msg, size_t Len, QN_KERNEL_LINK_NOTIFY *Out, BOOL *HasMtu, uint16_t *Mtu)
{
    if (Msg == nullptr || Out == nullptr || HasMtu == nullptr || Mtu == nullptr ||
        Len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
        return -EINVAL;
    const struct nlmsghdr *nlh = static_cast<const struct nlmsghdr *>(Msg);
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)) || nlh->nlmsg_len > Len)
        return -EINVAL;
    struct ifinfomsg ifi;
    memcpy(&ifi, NLMSG_DATA(nlh), sizeof(ifi));
    memset(Out, 0, sizeof(*Out));
    *HasMtu = FALSE;
    *Mtu = 0;
    const struct rtattr *rta = IFLA_RTA(NLMSG_DATA(nlh));
    int left = static_cast<int>(IFLA_PAYLOAD(nlh));
    for (; RTA_OK(rta, left); rta = RTA_NEXT(rta, left)) {
        if (rta->rta_type == IFLA_IFNAME) {
            // The name is not trusted to end in a zero byte, so the search stops at the payload's
            // end. Refusing a length equal to the array size keeps room for the terminator.
            size_t n = strnlen(static_cast<const char *>(RTA_DATA(rta)), RTA_PAYLOAD(rta));
            if (n >= QN_CONF_IF_NAME_LEN)
                return -EINVAL;
            memcpy(Out->IfName, RTA_DATA(rta), n);
            Out->IfName[n] = '\0';
        } else if (rta->rta_type == IFLA_MTU) {
            if (RTA_PAYLOAD(rta) != 4)
                return -EINVAL;
            uint32_t mtu;
            memcpy(&mtu, RTA_DATA(rta), 4);
            *Mtu = static_cast<uint16_t>(mtu);
            *HasMtu = TRUE;
        }
    }
    // The state follows IFF_RUNNING, not IFF_UP: an interface that is enabled but has no carrier
    // counts as down.
    Out->IfState = (ifi.ifi_flags & IFF_RUNNING) != 0 ? QN_CONF_IF_STATE_UP : QN_CONF_IF_STATE_DOWN;
    return 0;
}

// Calls Callback on the caller's own thread, once for each route, without the slot lock. A
// negative result can follow some callbacks already made, so the caller may hold a partial list.
int QN_RTCRouteGetAll(uint32_t VpnId, RouteNotifyCallback Callback, void *Arg)
{
    (void)VpnId;
    if (Callback == nullptr)
        return -EINVAL;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -errno;
    struct {
        struct nlmsghdr Hdr;
        struct rtmsg Rtm;
    } req;
    memset(&req, 0, sizeof(req));
    req.Hdr.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    req.Hdr.nlmsg_type = RTM_GETROUTE;
    req.Hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.Hdr.nlmsg_seq = static_cast<uint32_t>(time(nullptr));
    // An unspecified family asks for the routes of all families in one dump; the parser refuses
    // those that are neither IPv4 nor IPv6, and the loop below skips them.
    req.Rtm.rtm_family = AF_UNSPEC;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, req.Hdr.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) < 0) {
        int rc = -errno;
        close(fd);
        return rc;
    }
    std::vector<uint8_t> buf(kRecvBufLen);
    int rc = 0;
    bool done = false;
    // The answer spans several datagrams, each with several messages. A break in the inner loop
    // leaves only the current datagram, so done is what ends the outer one.
    while (!done) {
        ssize_t got = recv(fd, buf.data(), buf.size(), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            rc = -errno;
            break;
        }
        if (got == 0) {
            rc = -71;
            break;
        }
        size_t left = static_cast<size_t>(got);
        for (const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(buf.data()); NLMSG_OK(nlh, left);
             nlh = NLMSG_NEXT(nlh, left)) {
            if (nlh->nlmsg_seq != req.Hdr.nlmsg_seq)
                continue;
            if (nlh->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                struct nlmsgerr err;
                if (nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(err))) {
                    memcpy(&err, NLMSG_DATA(nlh), sizeof(err));
                    // An error message carrying zero is an acknowledgement, which is no valid end
                    // for a dump, so it too gives -71.
                    rc = err.error < 0 ? err.error : -71;
                } else {
                    rc = -71;
                }
                done = true;
                break;
            }
            if (nlh->nlmsg_type != RTM_NEWROUTE)
                continue;
            QN_RTC_MONITOR_NOTIFY notify;
            memset(&notify, 0, sizeof(notify));
            if (QN_RtcParseRouteMsg(nlh, nlh->nlmsg_len, &notify.RouteNotify) != 0)
                continue;
            notify.Type = MONITOR_ROUTE;
            notify.RouteNotify.Event = EVENT_ROUTE_ADD;
            Callback(&notify, Arg);
        }
    }
    close(fd);
    return rc;
}

int QN_RTCMonitorInit(void)
{
    std::lock_guard<std::mutex> g(s_StateLock);
    if (s_Running.load())
        return 0;
    SlotLock();
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -errno;
    struct sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    // Joining the groups before the thread exists means changes from here on queue in the socket
    // until the thread first polls.
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
        int rc = -errno;
        close(fd);
        return rc;
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int rc = -errno;
        close(fd);
        return rc;
    }
    // Both descriptors must be in place before the thread starts, as it copies them into its poll
    // set once.
    s_NlFd = fd;
    s_WakeFd = wake;
    memset(&s_Thread, 0, sizeof(s_Thread));
    int rc = QN_ThreadRun(&s_Thread, nullptr, MonitorThread, nullptr, "Rt0");
    if (rc != 0) {
        close(fd);
        close(wake);
        s_NlFd = s_WakeFd = -1;
        return rc;
    }
    s_Running.store(true);
    return 0;
}

// Must not be called from a callback, because that runs on the very thread joined here.
void QN_RTCMonitorUninit(void)
{
    std::lock_guard<std::mutex> g(s_StateLock);
    if (!s_Running.load())
        return;
    // The flag is set before the wake, so the thread finds it whichever of the two it notices
    // first.
    QN_ThreadSetStop(&s_Thread);
    uint64_t one = 1;
    ssize_t w = write(s_WakeFd, &one, sizeof(one));
    (void)w;
    // The join comes before the closes; otherwise the thread could poll or read a descriptor
    // number already reused elsewhere.
    pthread_join(s_Thread.Tid, nullptr);
    close(s_NlFd);
    close(s_WakeFd);
    s_NlFd = s_WakeFd = -1;
    s_Running.store(false);
    QN_WriteGuard wg(SlotLock());
    memset(s_Slots, 0, sizeof(s_Slots));
}

// Takes the lowest free slot, so indexes are reused: with 0, 1 and 2 taken, freeing 1 makes the
// next call return 1. An index must not be used again once unregistered. A null callback gives
// -ENOENT as well.
int QN_RTCGenlMonitorRegCallback(uint32_t VpnId, NotifyCallback Callback, void *Arg)
{
    if (!s_Running.load() || Callback == nullptr)
        return -ENOENT;
    QN_WriteGuard g(SlotLock());
    for (int i = 0; i < QN_RTC_MONITOR_SLOT_MAX; i++) {
        if (s_Slots[i].Callback == nullptr) {
            s_Slots[i] = {VpnId, Callback, Arg};
            QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "register monitor notify(%d) in Vpn%u  Arg = %p\n", i, VpnId, Arg);
            return i;
        }
    }
    return -ENOENT;
}

int QN_RTCGenlMonitorUnregCallback(uint32_t VpnId, int RegId)
{
    (void)VpnId;
    if (RegId < 0 || RegId >= QN_RTC_MONITOR_SLOT_MAX)
        return -EINVAL;
    if (!s_Running.load())
        return -ENOENT;
    // The write lock waits for a delivery in progress, so once this returns the old callback is no
    // longer running and its Arg can be released. The slot is picked by RegId alone, and freeing
    // an empty one also gives 0.
    QN_WriteGuard g(SlotLock());
    s_Slots[RegId] = {0, nullptr, nullptr};
    return 0;
}
