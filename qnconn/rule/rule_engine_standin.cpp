// The rule offload in its least form: no offload rule applies to any LAN or WAN, and no rule
// needs the offload check.
#include "qnconn/rule/rule_engine.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "qnconn/rule/rule_config.h"
#include "qnconn/rule/rule_engine_standin.h"

namespace {

std::mutex s_Lock;
uint16_t s_OffloadLan = 0, s_OffloadWan = 0;
int s_OffloadFailure = 0;

} // namespace

void QN_RuleStandinClear(void)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    s_OffloadFailure = 0;
}

void QN_RuleStandinFailOffload(uint16_t LanId, uint16_t WanId, int Ret)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    s_OffloadLan = LanId;
    s_OffloadWan = WanId;
    s_OffloadFailure = Ret;
}

int QN_RuleOffloadRevalidateByLanId(uint16_t LanId, QN_RULE_OFFLOAD_INFO *Info)
{
    if (Info == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(s_Lock);
    if (s_OffloadFailure != 0 && LanId == s_OffloadLan)
        return s_OffloadFailure;
    memset(Info, 0, sizeof(*Info));
    return 0;
}

int QN_RuleOffloadRevalidateByWanId(uint16_t WanId, QN_RULE_OFFLOAD_INFO *Info)
{
    if (Info == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(s_Lock);
    if (s_OffloadFailure != 0 && WanId == s_OffloadWan)
        return s_OffloadFailure;
    memset(Info, 0, sizeof(*Info));
    return 0;
}

int QN_RuleIsNeedOffloadCheck(const QN_CONF_RULE *Rule, int *Need)
{
    (void)Rule;
    *Need = 0;
    return 0;
}
