// Route events per second: a burst of 10,000 route changes (5,000 adds, then their deletes) in a
// network namespace of the program's own, seen at once by the kernel network monitor (its
// callback counts route events) and by a minimal raw rtnetlink reader (one socket on the route
// group with a large buffer, counting route messages). Each rate is the number seen divided by
// the time from the burst's start until the reader had them all; the summary gives the monitor's
// rate as a share of the raw reader's, and how often the monitor's buffer overran (each overrun is
// followed by a resynchronisation, whose events are not counted here). Needs root (it makes the namespace); without it,
// it says so and reports nothing.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "librtc/rtc_netlink_monitor.h"
#include "librtc/rtc_netlink_raw.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRoutes = 5000;
constexpr int kChanges = 2 * kRoutes;

std::atomic<int> g_MonitorSeen{0};
std::atomic<int> g_RawSeen{0};
Clock::time_point g_MonitorDone;
Clock::time_point g_RawDone;
double g_MonitorRate = 0;
double g_RawRate = 0;

int CountRoute(uint32_t, QN_RTC_MONITOR_NOTIFY *Notify, void *)
{
    if (Notify->Type == MONITOR_ROUTE && Notify->RouteNotify.TableId == 200 &&
        g_MonitorSeen.fetch_add(1) + 1 == kChanges)
        g_MonitorDone = Clock::now();
    return 0;
}

void RawReader(int Fd, std::atomic<bool> *Stop)
{
    std::vector<uint8_t> buf(65536);
    while (!Stop->load()) {
        ssize_t got = recv(Fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got <= 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        size_t left = static_cast<size_t>(got);
        for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(buf.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if ((h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct rtmsg)) &&
                static_cast<struct rtmsg *>(NLMSG_DATA(h))->rtm_table == 200 && g_RawSeen.fetch_add(1) + 1 == kChanges)
                g_RawDone = Clock::now();
        }
    }
}

bool LoUp()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

// Sends the route changes in batches of requests without acknowledgement.
void Burst(uint16_t Type)
{
    QN_RTNL_HANDLE h;
    if (QN_NetlinkCreatSock(&h) != 0)
        return;
    const int lo = static_cast<int>(if_nametoindex("lo"));
    QN_NETLINK_REQ req;
    for (int i = 0; i < kRoutes; i++) {
        memset(&req, 0, sizeof(req));
        req.msghdr.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
        req.msghdr.nlmsg_type = Type;
        req.msghdr.nlmsg_flags = NLM_F_REQUEST | (Type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0);
        req.rtm.rtm_family = AF_INET;
        req.rtm.rtm_dst_len = 32;
        req.rtm.rtm_table = 200;
        req.rtm.rtm_protocol = RTPROT_STATIC;
        req.rtm.rtm_scope = RT_SCOPE_LINK;
        req.rtm.rtm_type = RTN_UNICAST;
        uint32_t dst = htonl(0x0A000000u + static_cast<uint32_t>(i));
        QN_NetlinkAddAttr(&req.msghdr, sizeof(req), RTA_DST, &dst, 4);
        QN_NetlinkAddAttr(&req.msghdr, sizeof(req), RTA_OIF, &lo, 4);
        QN_NetlinkSendmsg(&h, &req.msghdr);
    }
    QN_NetlinkReleaseSock(h.Fd);
}

void BM_RouteBurst(benchmark::State &State)
{
    for (auto _ : State) {
        g_MonitorSeen = 0;
        g_RawSeen = 0;
        int raw = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        int big = 32 << 20;
        setsockopt(raw, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
        struct sockaddr_nl local;
        memset(&local, 0, sizeof(local));
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_IPV4_ROUTE;
        bind(raw, reinterpret_cast<struct sockaddr *>(&local), sizeof(local));
        std::atomic<bool> stop{false};
        std::thread reader(RawReader, raw, &stop);

        const Clock::time_point start = Clock::now();
        Burst(RTM_NEWROUTE);
        Burst(RTM_DELROUTE);
        const Clock::time_point deadline = start + std::chrono::seconds(30);
        while ((g_MonitorSeen.load() < kChanges || g_RawSeen.load() < kChanges) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        reader.join();
        close(raw);
        auto rate = [&](int Seen, Clock::time_point Done) {
            Clock::time_point end = Seen >= kChanges ? Done : Clock::now();
            return Seen / std::chrono::duration<double>(end - start).count();
        };
        g_MonitorRate = rate(g_MonitorSeen.load(), g_MonitorDone);
        g_RawRate = rate(g_RawSeen.load(), g_RawDone);
        State.counters["monitor_events_per_s"] = g_MonitorRate;
        State.counters["raw_events_per_s"] = g_RawRate;
        State.counters["monitor_seen"] = g_MonitorSeen.load();
        State.counters["raw_seen"] = g_RawSeen.load();
        QN_RTC_MONITOR_STATS stats;
        QN_RTCGenlMonitorStatsGet(&stats);
        State.counters["monitor_overruns"] = static_cast<double>(stats.Overruns);
        State.counters["monitor_resyncs"] = static_cast<double>(stats.Resyncs);
    }
}
BENCHMARK(BM_RouteBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        printf("kernel_net benchmark: needs root to make its own network namespace; nothing measured\n");
        return 0;
    }
    if (unshare(CLONE_NEWNET) != 0 || !LoUp()) {
        printf("kernel_net benchmark: failed: cannot make a network namespace with loopback up (%s)\n",
               strerror(errno));
        return 1;
    }
    if (QN_RTCMonitorInit() != 0 || QN_RTCGenlMonitorRegCallback(0, CountRoute, nullptr) < 0) {
        printf("kernel_net benchmark: the monitor did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    QN_RTCMonitorUninit();
    printf("\nRoute events per second in a burst of %d changes (same run):\n", kChanges);
    printf("  monitor %10.0f  raw reader %10.0f  ratio %5.2f\n", g_MonitorRate, g_RawRate,
           g_RawRate > 0 ? g_MonitorRate / g_RawRate : 0.0);
    return 0;
}
