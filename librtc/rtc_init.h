// Stand-in for the one callback slot of the datapath notifications (the datapath command
// client's decoder), until that client lands. The client's start and stop, the store and the
// agent log's commands are the real ones, included here for the agent's callers.
#ifndef QN_RTC_INIT_H
#define QN_RTC_INIT_H

#include "librtc/rtc_client.h"
#include "librtc/rtc_full_config.h"
#include "librtc/rtc_monitor_notify.h"

// One callback slot for the datapath notifications; a second registration keeps the first.
int QN_RTCMonitorRegCallback(NotifyCallback Callback, void *Arg);
// Clears the decoder's callback (RegId is not used): 0.
int QN_RTCMonitorUnregCallback(int RegId);
// The registered callback with its argument, for the tests that push a notice.
NotifyCallback QN_RTCMonitorGetCallback(void **Arg);

#endif
