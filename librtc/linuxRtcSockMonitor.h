// The datapath notification receiver of the agent: the function the dispatch client's
// "NotifyClient" thread calls for each frame of modules 2, 3, 4, 9, 13 and 15. Each known
// (module, type) pair is checked against its payload and turned into one QN_RTC_MONITOR_NOTIFY
// handed to the one registered callback; the acknowledgement of a connection or link event goes
// back on the same connection (module 2, type 240, 64 bytes).
//
// Outside bytes: no payload is read beyond its size; a fixed record cut short reads as zeros
// behind what arrived; a report whose own length is below its header or beyond the payload, a
// frame whose length is below its header, and a rate-limit count above 512 are refused.
#ifndef QN_LINUX_RTC_SOCK_MONITOR_H
#define QN_LINUX_RTC_SOCK_MONITOR_H

#include <stdint.h>

#include "librtc/rtc_monitor_notify.h"
#include "tessel/common/dispatch_frame.h"
#include "tessel/include/qn_con_state_notify.h"
#include "tessel/include/qn_types.h"

// Installs the decoder on modules 2, 4, 3, 9, 13 and 15 in that order; stops at the first
// failure (-52 when a module has another function) and leaves the earlier ones installed; a
// module that already holds the decoder is kept.
QN_ERR_T QN_RTCSockMonitorInit(void);
// Removes the decoder from the six modules (a module holding another function is left alone).
void QN_RTCSockMonitorExit(void);
// Stores Callback while the slot is empty; a later registration is ignored. Always 0.
int32_t QN_RTCSockMonitorRegCallback(NotifyCallback Callback);
void QN_RTCSockMonitorUnregCallback(void);
// Sends the 64 bytes of Notify as module 2, type 240 on the notify connection: 0 whether or not
// it could be sent, -22 for a null record.
QN_ERR_T QN_RTCSockMonitorSendLttNotify(const QN_CON_STATE_NOTIFY *Notify);

QN_DISPATCH_DESC *_QN_RTCConfigUniversalFunc(QN_DISPATCH_DESC *Desc);
// Decodes one notification of Size payload bytes at Info.
void _QN_RTCConfigNotify(uint8_t ModId, uint16_t Type, const void *Info, uint32_t Size);

#endif
