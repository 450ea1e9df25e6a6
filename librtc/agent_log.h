// The agent's log: log module 62 "Agent" (and the comm-server client's module 32) written
// through sink 1 into the agent's own file, its level from the first "loglevel=" line of the
// level file, and the listing and change of every log module that the agent's command line
// offers.
//
// The statement: module "Agent" through the agent's sink, with the thread text in front;
// warnings and errors also go into the calling thread's flex log.
//   QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set commserver list failed\n");
#ifndef QN_AGENT_LOG_H
#define QN_AGENT_LOG_H

#include <stdarg.h>
#include <stdint.h>

#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/common/qn_log.h"
#include "tessel/include/qn_log_thread.h"
#include "tessel/include/qn_types.h"

#define QN_AGENT_LOG_PATH_LEN 128
// The usage text of the module change, shown with the listing and with a refused item.
#define QN_AGENT_LOG_SET_USAGE "setLogLevelRatelimit \"<module>=<loglevel[,interval,burst]>\""

// The tag the agent's statements hand to their sink: always the empty text.
const char *QN_AgentLogGetTag(void);

#define QN_AGENT_LOG(Level, Format, ...)                                                                               \
    QN_LOG_FLEX(QN_LOG_MOD_AGENT, Level, QN_AgentLogGetTag(), QN_LogGetThreadInfo(), Format, ##__VA_ARGS__)

// Opens the agent's file at Path, reads the level from CpeConfPath (may be null), registers
// module 62 with it and installs the file sink: 0; -22 without Path; -75 for a path of 128
// characters or more; -2 when the file cannot be opened; the registration's failure (-17 when
// module 62 is registered already).
int QN_AgentFileLogCtor(const char *Path, const char *CpeConfPath);
// The same with the caller's writers instead of a file.
int QN_AgentCustomLogCtor(QN_LogFn Log, QN_LogValistFn LogValist, const char *CpeConfPath);
void QN_AgentLogDtor(void);
// Settings of the agent's file: 0, or -22 while there is none.
int QN_AgentLogFileSetMaxSize(uint32_t MaxFileSize);
int QN_AgentLogFileSetNum(uint32_t FileNum);
int QN_AgentLogFileSetFileRotate(BOOL IsRotate);
uint8_t QN_AgentLogGetLevel(void);
uint8_t QN_AgentLogGetInitLevel(void);
// Levels above 7 are ignored.
void QN_AgentLogSetLevel(uint8_t Level);
void QN_AgentLogFileCheck(void);
// The handle of the agent's file in the file log, or -1.
int QN_AgentLogHandle(void);

// Appends "<name>(<level>,<interval>,<burst>)   " for every registered log module, the level
// names and the usage text: 0 or the failing append's negative result; -22 without a buffer.
int QN_AgentLogGetModuleStatusInfo(QN_FLEXIBLE_MSG *Buf);
// Applies items "<module>=<level>,<interval>,<burst>" separated by white space, Len bytes of
// Buf (no terminator needed): 0 when all were applied, else -22 with the failing item and the
// usage text appended to ResultStr; the items before it stay applied.
int QN_AgentLogSetModuleStatus(const char *Buf, uint16_t Len, QN_FLEXIBLE_MSG *ResultStr);

// Writes a banner line through the agent's sink at level info, whatever the level.
int QN_DumpInfo(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));

// The writers and level texts of sink 1.
void _QN_AgentFileLog(const char *Tag, uint8_t Level, const char *Format, ...) __attribute__((format(printf, 3, 4)));
void _QN_AgentFileLogValist(const char *Tag, uint8_t Level, const char *Format, va_list Args)
    __attribute__((format(printf, 3, 0)));
const char *_QN_AgentLogLevel2Str(uint8_t Level);
// Sets *LogLevel from the first "loglevel=" line of the file at Path; leaves it otherwise.
void _QN_AgentZovorivuLevel(uint8_t *LogLevel, const char *Path);

#endif
