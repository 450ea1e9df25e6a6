// The datapath notification callback of the agent and its registration: connection and link
// notices become reports to the controller, a file-system fault becomes a fault report, and
// the statistics notices go to their reporters. In BACKUP only NETIO notices are taken.
#ifndef QN_AGENT_NOTIFY_H
#define QN_AGENT_NOTIFY_H

#include <stdint.h>

#include "librtc/rtc_monitor_notify.h"
#include "tessel/include/qn_types.h"

// Policy-state notices carry this type.
#define QN_MONITOR_POLICY_STATE 38
// The fault report's kind sent for a file-system fault.
#define QN_CLIENT_FILE_SYSTEM_NOT_WORKING 3
#define QN_MSG_TYPE_FAULT_REPORT 665

int QN_NotifyCallBack(uint32_t VpnId, QN_RTC_MONITOR_NOTIFY *Notify, void *Arg);
// Registers QN_NotifyCallBack with the runtime-configuration monitor: 0, or -1 (logged).
int QN_CWThreadConnNetlink(void);
// NETIO notices change nothing in the agent: 0, or -22 for none.
int QN_NetioNotifyHandle(const void *NetioNotify);
int _QN_SendFileSystemFaultReport(void);

#endif
