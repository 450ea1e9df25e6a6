#include "cpe-agent/src/modules/lanwan/quiltnetAgentDynRtAlarm.h"

namespace {

thread_local QN_AGENT_ALARM s_Alarm = {};

void Latch(uint32_t *Field, int32_t ErrorCode)
{
    // The first failure of an area is the one reported; later ones never replace it.
    if (ErrorCode < 0 && *Field == 0)
        *Field = static_cast<uint32_t>(-static_cast<int64_t>(ErrorCode));
}

} // namespace

void QN_AgentAlarmInit(void)
{
    s_Alarm = QN_AGENT_ALARM{};
}

void QN_AgentAlarmPersistentError(int32_t ErrorCode)
{
    Latch(&s_Alarm.Persistent, ErrorCode);
}

void QN_AgentAlarmIpsetError(int32_t ErrorCode)
{
    Latch(&s_Alarm.Ipset, ErrorCode);
}

void QN_AgentAlarmLPMError(int32_t ErrorCode)
{
    Latch(&s_Alarm.LPM, ErrorCode);
}

void QN_AgentAlarmSystemRtError(int32_t ErrorCode)
{
    Latch(&s_Alarm.SystemRt, ErrorCode);
}

QN_AGENT_ALARM QN_AgentAlarmGet(void)
{
    return s_Alarm;
}
