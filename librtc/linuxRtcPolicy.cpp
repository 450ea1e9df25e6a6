#include "librtc/linuxRtcPolicy.h"

#include "librtc/linuxRtcConfigPolicy.h"
#include "librtc/linuxRtcProcPolicy.h"
#include "librtc/rtc_client.h"

int32_t QN_RTCPolicyStatGet(QN_LIST_HEAD **Head, int32_t *PolicyCount)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigPolicyStatGet(Head, PolicyCount);
    return QN_RTCProcPolicyStatGet(Head, PolicyCount);
}

// The /proc road has no LAN counts: nothing is done there.
QN_ERR_T QN_RTCLanIpStatGet(uint32_t *LanIpNum)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigLanIpStatGet(LanIpNum);
    return 0;
}

QN_ERR_T QN_RTCLanIpStatFlush(void)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigLanIpStatFlush();
    return 0;
}

// Bit 31 of the id tells a rule of the agent's own; it is set in the caller's record.
QN_ERR_T QN_RTCPolicyConfigAdd(QN_RTCPolicyConfig *Policy)
{
    if (Policy != nullptr) {
        if (Policy->IsLocalRule)
            Policy->Id |= QN_RTC_POLICY_LOCAL_RULE_BIT;
        else
            Policy->Id &= ~QN_RTC_POLICY_LOCAL_RULE_BIT;
    }
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigPolicyConfigAdd(Policy);
    return QN_RTCProcPolicyConfigAdd(Policy);
}

int32_t QN_RTCPolicyConfigAddByStr(const char *Policy, uint32_t PolicySize)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigPolicyConfigAddByStr(Policy, PolicySize);
    return QN_RTCProcPolicyConfigAddByStr(Policy, PolicySize);
}

int32_t QN_RTCRatelimitUpdate(QN_RTCRatelimitConfig *Ratelimit)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigRatelimitUpdate(Ratelimit);
    return QN_RTCProcRatelimitUpdate(Ratelimit);
}

// A failed add becomes an update of the same record; the update's result is the answer.
int32_t QN_RTCRatelimitAdd(QN_RTCRatelimitConfig *Ratelimit)
{
    if (QN_RTCisSocketConfig()) {
        const int32_t r = QN_RTCConfigRatelimitAdd(Ratelimit);
        return r < 0 ? QN_RTCConfigRatelimitUpdate(Ratelimit) : r;
    }
    const int32_t r = QN_RTCProcRatelimitAdd(Ratelimit);
    return r < 0 ? QN_RTCProcRatelimitUpdate(Ratelimit) : r;
}

int32_t QN_RTCRatelimitConf(QN_RTCRatelimitConfig *Ratelimit)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigRatelimitConfig(Ratelimit);
    return QN_RTCProcRatelimitConfig(Ratelimit);
}

int32_t QN_RTCRatelimitDelById(uint32_t Id)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigRatelimitDelById(Id);
    return QN_RTCProcRatelimitDelById(Id);
}

int32_t QN_RTCPolicySnatGet(QN_LIST_HEAD **Head)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigPolicySnatGet(Head);
    return QN_RTCProcPolicySnatGet(Head);
}

int32_t QN_RTCPolicyDnatGet(QN_LIST_HEAD **Head)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigPolicyDnatGet(Head);
    return QN_RTCProcPolicyDnatGet(Head);
}

// The dispatch road has no gateway switch: nothing is done there.
int32_t QN_RTCNATEnable(uint32_t NatSwitchType, BOOL Enable)
{
    if (QN_RTCisSocketConfig())
        return 0;
    return QN_RTCProcNATEnalbe(NatSwitchType, Enable);
}

int32_t QN_RTCPolicyTblVersionUpdate(void)
{
    if (QN_RTCisSocketConfig())
        return QN_RTCConfigFlowRevalidate();
    return QN_RTCProcFlowRevalidate();
}
