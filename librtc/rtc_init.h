// The runtime-configuration client's start and stop, the store and the agent log's commands,
// and the datapath notifications: one callback slot for the decoder (librtc/linuxRtcSockMonitor.h)
// and the acknowledgement of a connection or link event.
#ifndef QN_RTC_INIT_H
#define QN_RTC_INIT_H

#include "librtc/rtc_client.h"
#include "librtc/rtc_full_config.h"
#include "librtc/rtc_monitor_notify.h"
#include "tessel/include/qn_con_state_notify.h"

// One callback slot for the datapath notifications; a second registration keeps the first. Arg
// is not kept: the decoder passes null. Always 0.
int QN_RTCMonitorRegCallback(NotifyCallback Callback, void *Arg);
// Empties the slot (RegId is not used): 0.
int QN_RTCMonitorUnregCallback(int RegId);
// Hands a connection or link event's acknowledgement down to the datapath (module 2, type 240
// on the notify connection): 0 whether or not it could be sent, -22 for a null record.
int QN_RTCMonitorGenlSendLttNotify(const QN_CON_STATE_NOTIFY *Notify);

#endif
