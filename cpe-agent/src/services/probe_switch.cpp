#include "cpe-agent/src/services/probe_switch.h"

#include <errno.h>

#include <mutex>

#include "librtc/agent_log.h"
#include "tessel/common/imc_conf_client.h"
#include "tessel/common/imc_frame.h"
#include "tessel/include/dpconf/qn_conf_records.h"

namespace {

std::mutex s_Lock;
uint32_t s_Count[QN_PROBE_SWITCH_USER_MAX];

bool ValidUser(QN_PROBE_SWITCH_USER User)
{
    return User >= 0 && User < QN_PROBE_SWITCH_USER_MAX;
}

bool AnyNeeds(void)
{
    for (uint32_t c : s_Count) {
        if (c != 0)
            return true;
    }
    return false;
}

// Called with s_Lock held, so that a SET of a new task cannot pass a RESET of the last old one.
QN_ERR_T ResetIfUnused(BOOL *Sent)
{
    if (Sent != nullptr)
        *Sent = FALSE;
    if (AnyNeeds())
        return 0;
    int ret = QN_ImcConfSet(QN_IMC_MOD_PROBE, QN_CONF_PROBE_OP_TYPE_RESET, nullptr, 0);
    if (Sent != nullptr)
        *Sent = TRUE;
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Reset datapath probe failed!\n");
    return ret;
}

} // namespace

QN_ERR_T QN_ProbeSwitchAcquire(QN_PROBE_SWITCH_USER User, BOOL AllowRelated, uint32_t TimeOut)
{
    if (!ValidUser(User))
        return -EINVAL;
    QN_CONF_PROBE conf = {};
    conf.Flags = AllowRelated ? QN_CONF_PROBE_BIT0_ALLOW_RELATED : 0;
    conf.TimeOut = TimeOut;
    std::lock_guard<std::mutex> g(s_Lock);
    s_Count[User]++;
    int ret = QN_ImcConfSet(QN_IMC_MOD_PROBE, QN_CONF_PROBE_OP_TYPE_SET, &conf, sizeof(conf));
    if (ret != 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set datapath probe failed!\n");
    else
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "Set probe allowrelated:%u, timeout:%u, Current probetask num: %d.\n",
                     AllowRelated ? 1u : 0u, TimeOut, static_cast<int>(s_Count[User]));
    return ret;
}

QN_ERR_T QN_ProbeSwitchRelease(QN_PROBE_SWITCH_USER User, uint32_t Num, BOOL *Sent)
{
    if (Sent != nullptr)
        *Sent = FALSE;
    if (!ValidUser(User))
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_Lock);
    if (Num == 0 || s_Count[User] == 0)
        return 0;
    s_Count[User] = Num >= s_Count[User] ? 0 : s_Count[User] - Num;
    return ResetIfUnused(Sent);
}

QN_ERR_T QN_ProbeSwitchReleaseAll(QN_PROBE_SWITCH_USER User, BOOL *Sent)
{
    if (Sent != nullptr)
        *Sent = FALSE;
    if (!ValidUser(User))
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_Lock);
    if (s_Count[User] == 0)
        return 0;
    s_Count[User] = 0;
    return ResetIfUnused(Sent);
}

uint32_t QN_ProbeSwitchCount(QN_PROBE_SWITCH_USER User)
{
    if (!ValidUser(User))
        return 0;
    std::lock_guard<std::mutex> g(s_Lock);
    return s_Count[User];
}
