// Stand-in for the runtime-configuration client's start and stop, its notification slot, the
// persistent store's paths and converter table, the full-configuration control and the agent's
// log-module commands. Replaced when the client lands.
#ifndef QN_RTC_INIT_H
#define QN_RTC_INIT_H

#include <stddef.h>
#include <stdint.h>

#include "librtc/rtc_monitor_notify.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/qn_types.h"

// Starts the client ("NotifyClient" and the netlink monitor "Rt0"): 0 or a negative result.
int QN_RTCInit(void);
void QN_RTCExit(void);
// One callback slot for the datapath notifications; a second registration keeps the first.
int QN_RTCMonitorRegCallback(NotifyCallback Callback, void *Arg);
// The registered callback with its argument, for the tests that push a notice.
NotifyCallback QN_RTCMonitorGetCallback(void **Arg);

typedef struct _QN_DATA_CONTENT_TRANS_OP {
    void *Ops[32]; // converter slots in their fixed order; empty means none
} QN_DATA_CONTENT_TRANS_OP;
void QN_SetDbDataTransOp(const QN_DATA_CONTENT_TRANS_OP *Ops);
// The table last set, or none.
const QN_DATA_CONTENT_TRANS_OP *QN_GetDbDataTransOp(void);

// -22 for an empty path, -75 for 256 characters or more, else 0.
int QN_SqliteSetDbPath(const char *DBPath);
int QN_SqliteSetPeerNetDbPath(void);
void QN_FullConfigCtrlInit(void);

// "<module>=<loglevel[,interval,burst]>" items separated by blanks: 0 or -22 (the failing item
// and the right format appended to Result).
int QN_AgentLogSetModuleStatus(const char *Text, size_t TextLen, QN_FLEXIBLE_MSG *Result);
int QN_AgentLogGetModuleStatusInfo(QN_FLEXIBLE_MSG *Result);

#endif
