// The kernel network monitor: one thread ("Rt0") listens on an rtnetlink socket for the kernel's
// link, route and neighbour messages, turns each into a QN_RTC_MONITOR_NOTIFY record and hands
// it to up to 16 registered callbacks, on itself, under the read lock of the slots (a callback
// must not register or unregister). Only messages the kernel sent (sender port 0) are read;
// every attribute's length is checked before it is read, and a message with a malformed
// attribute gives no event. The stop wakes the thread through an eventfd in its epoll set and
// joins it at once, also while it waits to rebuild its socket.
//
// Events lost to the kernel are recovered: the socket's receive buffer is forced to 30 MiB (root
// lifts the host's rmem_max cap), an overrun (ENOBUFS) is counted and logged once per burst, and
// once the socket is drained the thread dumps the route tables again and reports the difference
// against the routes it has reported (a route event for each one gained, changed or lost); after
// an overrun it also asks for the links again, whose answers report each link's state. The same
// route resynchronisation follows a rebuilt socket. Routes that were there before the monitor
// started were never reported, so the first resynchronisation reports them too.
#ifndef QN_RTC_NETLINK_MONITOR_H
#define QN_RTC_NETLINK_MONITOR_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/rtc_monitor_notify.h"
#include "tessel/linux-uspace/qn_lock.h"
#include "tessel/linux-uspace/qn_thread.h"

#define QN_RTC_MONITOR_SLOT_MAX 16

// One callback slot; free while callback is null.
typedef struct _QN_RTC_MONITOR {
    uint32_t VpnId;
    NotifyCallback callback;
    void *Arg;
} QN_RTC_MONITOR;

typedef struct _QN_RTC_MONITOR_ENTRY {
    uint32_t VpnId; // names the thread, stamped into route and neighbour events
    QN_THREAD_T Thread;
    QN_RWLOCK_T RWLock; // guards MonitorList
    QN_RTC_MONITOR MonitorList[QN_RTC_MONITOR_SLOT_MAX];
    void *AttachedNetNsEntry; // always null: per-VPN namespaces are not used
    int WakeFd;               // eventfd written by the release
    int ReadyFd;              // eventfd written by the thread once it listens (or gave up)
    void *RouteView;          // the routes reported so far; the thread's own
} QN_RTC_MONITOR_ENTRY;

// Counts over every monitor of the process.
typedef struct _QN_RTC_MONITOR_STATS {
    uint64_t Overruns;       // receive-buffer overruns seen (events lost)
    uint64_t Resyncs;        // route resynchronisations completed
    uint64_t RoutesReported; // route events a resynchronisation reported
    bool ResyncPending;      // events were lost and the resynchronisation has not completed yet
} QN_RTC_MONITOR_STATS;

void QN_RTCGenlMonitorStatsGet(QN_RTC_MONITOR_STATS *Stats);
// The kernel receive buffer of the sockets of monitors started afterwards: 0 (the default) for
// 30 MiB; any other value is set as it stands, without force (tests provoke overruns with it).
void QN_RTCGenlMonitorRcvBufSet(int Bytes);

// Installs the datapath notifications' decoder, then starts the netlink monitor of the host's
// namespace: 0, or the first negative result. 0 when both run already.
int QN_RTCMonitorInit(void);
// Removes the decoder, stops the monitor and drops the monitor's registered callbacks; 0.
int QN_RTCMonitorUninit(void);

// 0 with a running monitor in *MonitorEntry; -12, or the thread start's negative result. Returns
// once the thread listens (or could not), so every change after it is the monitor's to report.
int QN_RTCGenlMonitorInit(uint32_t VpnId, QN_RTC_MONITOR_ENTRY **MonitorEntry);
// Stops and joins the thread, frees the entry; null is ignored.
void QN_RTCGenlMonitorRelease(QN_RTC_MONITOR_ENTRY *MonitorEntry);
// The slot index 0-15, or -2 when the monitor is not running or every slot is taken.
int QN_RTCGenlMonitorRegCallback(uint32_t VpnId, NotifyCallback Callback, void *Arg);
// 0; -22 for a slot outside 0-15; -2 when the monitor is not running.
int QN_RTCGenlMonitorUnregCallback(uint32_t VpnId, int RegId);
int QN_RTCPublicNsGenlMonitorInit(void);
void QN_RTCPublicNsGenlMonitorRelease(void);

// Converters of one rtnetlink message (header included; Len bytes readable, nlmsg_len of them
// used). A route message of another family than IPv4 or IPv6 gives -97; a message cut short,
// or with an attribute of the wrong length, gives -22 (or the translated parse error).
int QN_RtcParseRouteMsg(const void *Msg, size_t Len, QN_KERNEL_ROUTE_NOTIFY *Out);
// A bridge-port message (family 7) fills the spanning-tree state (Type STPSTATE); any other the
// running state (Type IFSTATE), and *HasMtu tells whether it carried an MTU (then in *Mtu).
int QN_RtcParseLinkMsg(const void *Msg, size_t Len, QN_KERNEL_LINK_NOTIFY *Out, BOOL *HasMtu, uint16_t *Mtu);
// A neighbour message as the monitor reports it (type 12; the FDB member for family 7, the
// neighbour member for IPv4 and IPv6, VpnId stamped into it): 0, or -22 / the parse error.
int QN_RtcParseNeighMsg(const void *Msg, size_t Len, uint32_t VpnId, QN_RTC_MONITOR_NOTIFY *Out);

#endif
