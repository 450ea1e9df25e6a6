// The site-subnet worker's alarm record: one per thread, cleared before each work item, holding
// the first failure of each area as a positive errno value until the next clearing.
#ifndef QN_AGENT_DYNRT_ALARM_H
#define QN_AGENT_DYNRT_ALARM_H

#include <stdint.h>

typedef enum {
    QN_ALARM_DYNRT_PERSISTENT = 1,
    QN_ALARM_DYNRT_IPSET = 2,
    QN_ALARM_DYNRT_LPM = 3,
    QN_ALARM_DYNRT_SYSTEMRT = 4,
    QN_ALARM_DYNRT_MAX = 5,
} QN_ALARM_MOD;

typedef struct _QN_AGENT_ALARM_S {
    uint32_t Persistent;
    uint32_t Ipset;
    uint32_t LPM;
    uint32_t SystemRt;
    uint64_t Timestamp;
} QN_AGENT_ALARM;

void QN_AgentAlarmInit(void);
// A negative ErrorCode is kept when its area holds none yet; anything else changes nothing.
void QN_AgentAlarmPersistentError(int32_t ErrorCode);
void QN_AgentAlarmIpsetError(int32_t ErrorCode);
void QN_AgentAlarmLPMError(int32_t ErrorCode);
void QN_AgentAlarmSystemRtError(int32_t ErrorCode);
// Sends the calling thread's alarms, if any, in one AlarmReport_C2O (679); the record is kept.
void QN_AgentAlarmProcess(void);
// A copy of the calling thread's record.
QN_AGENT_ALARM QN_AgentAlarmGet(void);

#endif
