// The /proc back end of the engine family: files under "/proc/net/orvex" (engine 0) or
// "/proc/net/orvex<n>", and the diagnosis table "/proc/net/qn-conf/ltt/diagnose". The facades
// choose it only when QN_RTCisSocketConfig answers FALSE.
#ifndef QN_LINUX_RTC_PROC_ENGINE_H
#define QN_LINUX_RTC_PROC_ENGINE_H

#include <stdint.h>

#include "librtc/linuxRtcEngine.h"

int QN_RTCProcEngineCmdSet(uint8_t EngineId, const char *Cmd);
int QN_RTCProcEngineProcSet(uint8_t EngineId, const QN_RTC_ENGINE_PROC *Proc);
QN_LIST_HEAD *QN_RTCProcGetEngineInfo(int32_t *EngineInfoCount);

// One line of the diagnosis table into *Stats: 0 or -11.
int _QN_RTCProcEngineInfoLine(const char *Line, QN_TCP_FLOW_STATS *Stats);

#endif
