#include "librtc/dp_command_standin.h"

#include <errno.h>
#include <mutex>

namespace {

std::mutex s_Lock;
std::vector<std::string> s_Rules;

} // namespace

int QN_RTCPolicyConfigAddByStr(const char *RuleStr, uint32_t Len)
{
    if (RuleStr == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_Lock);
    s_Rules.emplace_back(RuleStr, Len);
    return 0;
}

std::vector<std::string> QN_DpCommandStandinRules(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    return s_Rules;
}

void QN_DpCommandStandinReset(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    s_Rules.clear();
}
