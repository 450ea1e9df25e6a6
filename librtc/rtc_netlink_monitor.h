// Stand-in for the runtime-configuration client's kernel side: the route dump and the netlink
// monitor thread that hands link and route events to up to 16 registered callbacks. Written
// against raw rtnetlink; replaced when the client lands.
#ifndef QN_RTC_NETLINK_MONITOR_H
#define QN_RTC_NETLINK_MONITOR_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/rtc_monitor_notify.h"

#define QN_RTC_MONITOR_SLOT_MAX 16

// Dumps every IPv4 and IPv6 route of every table and calls Callback once per route (Event 1,
// VpnId 0); the callback's result changes nothing. 0 or a negative errno value.
int QN_RTCRouteGetAll(uint32_t VpnId, RouteNotifyCallback Callback, void *Arg);

// Starts the monitor thread "Rt0": 0 or a negative errno value; 0 when it runs already.
int QN_RTCMonitorInit(void);
// Stops the thread and drops every registered callback.
void QN_RTCMonitorUninit(void);
// The slot index 0-15, or -2 when the monitor is not running or every slot is taken.
int QN_RTCGenlMonitorRegCallback(uint32_t VpnId, NotifyCallback Callback, void *Arg);
// 0; -22 for a slot outside 0-15; -2 when the monitor is not running.
int QN_RTCGenlMonitorUnregCallback(uint32_t VpnId, int RegId);

// Parsers of one rtnetlink message (header included, Len bytes available). A route message of
// another family than IPv4 or IPv6 gives -97; a message cut short or malformed gives -22.
int QN_RtcParseRouteMsg(const void *Msg, size_t Len, QN_KERNEL_ROUTE_NOTIFY *Out);
// Fills the interface name and state; *HasMtu tells whether the message carried an MTU
// (then in *Mtu).
int QN_RtcParseLinkMsg(const void *Msg, size_t Len, QN_KERNEL_LINK_NOTIFY *Out, BOOL *HasMtu, uint16_t *Mtu);

#endif
