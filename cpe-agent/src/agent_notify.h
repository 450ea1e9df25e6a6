// The datapath notification callback of the agent and its registration.
#ifndef QN_AGENT_NOTIFY_H
#define QN_AGENT_NOTIFY_H

#include <stdint.h>

#include "librtc/rtc_monitor_notify.h"
#include "tessel/include/qn_types.h"

int QN_NotifyCallBack(uint32_t VpnId, QN_RTC_MONITOR_NOTIFY *Notify, void *Arg);
// Registers QN_NotifyCallBack with the runtime-configuration monitor: 0 or a negative result.
int QN_CWThreadConnNetlink(void);

#endif
