// The steps of the mobile WAN defaults, for tests.
#ifndef QN_MOBILE_WAN_INTERNAL_H
#define QN_MOBILE_WAN_INTERNAL_H

#include <stdint.h>

#include "cpe-agent/src/services/mobile_wan.h"
#include "librtc/rtc_monitor_notify.h"

int32_t _QN_PersistentPolicyAdd(void);
int _QN_DefaultMobileInterfaceAdd(void);
int _QN_DefaultMobileWanAdd(void);
int _QN_LinuxSetMobileWanLocalIp(void);
QN_ERR_T _QN_LinuxGetRouteNotifyCallBack(const QN_RTC_MONITOR_NOTIFY *NotifyInfo, void *Arg);
int _QN_LinuxSetMobileWanMtu(const QN_KERNEL_LINK_NOTIFY *Link);
int _QN_LinuxMonitorCallBack(uint32_t VpnId, QN_RTC_MONITOR_NOTIFY *Notify, void *Arg);

// The monitor slot the callback got (-1 before the registration).
int32_t QN_MobileWanMonitorCallbackId(void);
// Forgets the applied default-route data and the monitor slot.
void QN_MobileWanReset(void);

#endif
