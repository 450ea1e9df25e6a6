// Stand-in until the notification callback lands: notices are accepted and dropped.
#include "cpe-agent/src/agent_notify.h"

#include "librtc/rtc_init.h"

int QN_NotifyCallBack(uint32_t, QN_RTC_MONITOR_NOTIFY *, void *)
{
    return 0;
}

int QN_CWThreadConnNetlink(void)
{
    return QN_RTCMonitorRegCallback(QN_NotifyCallBack, nullptr);
}
