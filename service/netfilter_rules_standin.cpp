#include <mutex>
#include <string>
#include <vector>

#include "netfilter_rules.h"
#include "netfilter_rules_standin.h"
#include "qn_log_file.h"

namespace {

std::mutex s_Lock;
std::vector<std::string> s_Calls;

int Record(const std::string &Call)
{
    QN_FileLog("<Info>netfilter stand-in: %s\n", Call.c_str());
    std::lock_guard<std::mutex> guard(s_Lock);
    s_Calls.push_back(Call);
    return 0;
}

} // namespace

int QNEnv_IptSetup(const char *TunName, uint32_t BypassMark, BOOL Install)
{
    return Record(std::string("QNEnv_IptSetup(") + (TunName != nullptr ? TunName : "") + ", " +
                  std::to_string(BypassMark) + ", " + (Install ? "install" : "remove") + ")");
}

int QNEnv_BypassDpIptSetup(BOOL Bypass)
{
    return Record(std::string("QNEnv_BypassDpIptSetup(") + (Bypass ? "1" : "0") + ")");
}

int QN_ClearIpRule(void)
{
    return Record("QN_ClearIpRule()");
}

std::vector<std::string> QNEnv_NetfilterStandinCalls(void)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    return s_Calls;
}

void QNEnv_NetfilterStandinClear(void)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    s_Calls.clear();
}
