// Parses arbitrary bytes as the kernel's rtnetlink messages, as the monitor, the route dump,
// the neighbour and FDB conversions and the raw layer read them (copied to an aligned buffer, as
// the socket reads them): one route, link and neighbour message, and one datagram of dump
// answers whose messages have their attributes indexed and their link information read. Names
// must stay terminated; nothing may read past the input.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "librtc/rtc_neighbor.h"
#include "librtc/rtc_netlink_monitor.h"
#include "librtc/rtc_netlink_raw.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

void Terminated(const char *Name, size_t Size)
{
    if (memchr(Name, '\0', Size) == nullptr)
        abort();
}

void EachAnswer(const struct nlmsghdr *Msg, void *)
{
    // The attributes behind a link header, as a caller of the raw layer reads them.
    if (Msg->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg)))
        return;
    struct rtattr *tb[IFLA_MAX + 1];
    struct rtattr *first = IFLA_RTA(static_cast<const struct ifinfomsg *>(NLMSG_DATA(Msg)));
    QN_NetlinkParseRtattr(tb, IFLA_MAX, first, static_cast<uint32_t>(IFLA_PAYLOAD(Msg)));
    if (tb[IFLA_LINKINFO] != nullptr) {
        QN_NETLINK_LINKINFO info;
        memset(&info, 0, sizeof(info));
        QN_NetlinkParseLinkInfo(tb[IFLA_LINKINFO], &info);
        Terminated(info.Kind, sizeof(info.Kind));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (QN_FuzzQuietStdout(), true);
    (void)quiet;
    std::vector<uint32_t> aligned((size + 3) / 4 + 1);
    memcpy(aligned.data(), data, size);

    QN_KERNEL_ROUTE_NOTIFY route;
    if (QN_RtcParseRouteMsg(aligned.data(), size, &route) == 0) {
        Terminated(route.ifName, sizeof(route.ifName));
        if (route.DstWithMask.Mask > 128)
            abort();
    }
    QN_KERNEL_LINK_NOTIFY link;
    BOOL hasMtu = FALSE;
    uint16_t mtu = 0;
    if (QN_RtcParseLinkMsg(aligned.data(), size, &link, &hasMtu, &mtu) == 0)
        Terminated(link.IfName, sizeof(link.IfName));
    QN_RTC_MONITOR_NOTIFY neigh;
    if (QN_RtcParseNeighMsg(aligned.data(), size, 0, &neigh) == 0) {
        Terminated(neigh.FdbNotify.MasterIfName, sizeof(neigh.FdbNotify.MasterIfName));
        Terminated(neigh.FdbNotify.SlaveIfName, sizeof(neigh.FdbNotify.SlaveIfName));
    }

    QN_RTNL_HANDLE handle;
    memset(&handle, 0, sizeof(handle));
    handle.Fd = -1;
    bool done = false;
    _QN_NetlinkDumpWalk(&handle, 0, reinterpret_cast<const uint8_t *>(aligned.data()), size, 0, EachAnswer, nullptr,
                        &done);
    return 0;
}
