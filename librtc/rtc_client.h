// Stand-in for what the runtime-configuration client offers the platform layer: the agent's
// log file, the persistence switch, and the interface, LAN and WAN pushes to the datapath,
// which are recorded here instead of being sent over IMC. Replaced when the client lands.
#ifndef QN_RTC_CLIENT_H
#define QN_RTC_CLIENT_H

#include <stdarg.h>
#include <stdint.h>

#include "tessel/common/qn_conf_netio.h"
#include "tessel/include/qn_types.h"

#define QN_AGENT_LOG_PATH_LEN 128

// The agent's LAN record: the datapath's part first; the LAN module's own state follows.
typedef struct _QN_RTC_NETIO_CONF_LAN {
    QN_CONF_LAN DpLanConf;
    void *RtcLanConf;
    char *LanPbMsgStr;
} QN_RTC_NETIO_CONF_LAN;

// The agent's log: log module 62 "Agent" writing to the file at Path through sink 1, its level
// from the "loglevel=" line of CpeConfPath (debug, info, warn or error; info without one).
// 0; -22 without Path; -75 for a path of 128 characters or more; -2 when the file cannot be
// opened; the registration's failure.
int QN_AgentFileLogCtor(const char *Path, const char *CpeConfPath);
void QN_AgentLogDtor(void);
int QN_AgentLogFileSetMaxSize(uint32_t Size);
int QN_AgentLogFileSetNum(uint32_t Count);
int QN_AgentLogFileSetFileRotate(BOOL Rotate);
uint8_t QN_AgentLogGetInitLevel(void);
// The writers and level texts of sink 1.
void _QN_AgentFileLog(const char *Tag, uint8_t Level, const char *Format, ...) __attribute__((format(printf, 3, 4)));
void _QN_AgentFileLogValist(const char *Tag, uint8_t Level, const char *Format, va_list Args)
    __attribute__((format(printf, 3, 0)));
const char *_QN_AgentLogLevel2Str(uint8_t Level);
// The handle of the agent's log file, or -1.
int QN_AgentLogHandle(void);

void QN_SetPersistentConfEnable(BOOL Enable);
BOOL QN_IsPersistentConfEnable(void);
void QN_SqliteCloseDbHandle(void);

// Interface, LAN and WAN records for the datapath (IMC module NETIO).
int QN_RtcNetioInterfaceAdd(const QN_CONF_IF *Inf);
// -75 for a name of 16 characters or more; -2 when the datapath holds no such interface.
int QN_RtcNetioInterfaceGet(const char *IfName, QN_CONF_IF *OutIfConf);
int QN_RtcNetioLanAdd(const QN_RTC_NETIO_CONF_LAN *Lan, BOOL IsHistoryPersistentFlag);
int QN_RtcNetioWanAdd(QN_CONF_WAN *Wan, BOOL IsHistoryPersistent);

#endif
