// The dispatch back end of the engine family (dispatch module 7, and module 2's engine
// diagnosis text for the engine information).
#ifndef QN_LINUX_RTC_CONFIG_ENGINE_H
#define QN_LINUX_RTC_CONFIG_ENGINE_H

#include <stdint.h>

#include "librtc/linuxRtcEngine.h"

int QN_RTCConfigEngineCmdSet(uint8_t EngineId, const char *Cmd);
int QN_RTCConfigEngineProcSet(uint8_t EngineId, const QN_RTC_ENGINE_PROC *Proc);
QN_LIST_HEAD *QN_RTCConfigGetEngineInfo(int32_t *EngineInfoCount);

// The parse of the diagnosis text, in place (line ends become terminators): 0 with the list and
// its count, or -10 / -11 with no list left.
int _QN_RTCConfigEngineInfoParse(char *Text, QN_LIST_HEAD **List, int32_t *Count);

#endif
