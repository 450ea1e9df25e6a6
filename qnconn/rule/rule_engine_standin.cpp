// The rule engine's services to packet I/O in their least form until the rule engine is built:
// no offload rule applies to any LAN or WAN, and text commands are recorded.
#include "qnconn/rule/rule_engine.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "qnconn/rule/rule_engine_standin.h"

namespace {

std::mutex s_Lock;
std::vector<std::string> s_Cmds;
int s_CmdFailure = 0;
uint16_t s_OffloadLan = 0, s_OffloadWan = 0;
int s_OffloadFailure = 0;

} // namespace

std::vector<std::string> QN_RuleStandinCmds(void)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    return s_Cmds;
}

void QN_RuleStandinClear(void)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    s_Cmds.clear();
    s_CmdFailure = 0;
    s_OffloadFailure = 0;
}

void QN_RuleStandinFailCmd(int Ret)
{
    std::lock_guard<std::mutex> guard(s_Lock);
    s_CmdFailure = Ret;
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

int QN_PolicyRuleCmdConfig(const char *Cmd)
{
    if (Cmd == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> guard(s_Lock);
    s_Cmds.emplace_back(Cmd);
    return s_CmdFailure;
}
