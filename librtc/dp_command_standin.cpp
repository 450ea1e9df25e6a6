#include "librtc/dp_command_standin.h"

#include <errno.h>

#include <mutex>

#include "librtc/rtc_mem.h"

namespace {

std::mutex s_Lock;
std::vector<std::string> s_Rules;
unsigned s_Revalidations = 0;
int s_RevalidateResult = 0;

} // namespace

int QN_RTCPolicyConfigAddByStr(const char *RuleStr, uint32_t Len)
{
    if (RuleStr == nullptr)
        return -EINVAL;
    std::lock_guard<std::mutex> g(s_Lock);
    s_Rules.emplace_back(RuleStr, Len);
    return 0;
}

// Recorded until the command client sends it (dispatch module 3, type 31, no payload).
int QN_RTCPolicyTblVersionUpdate(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    s_Revalidations++;
    return s_RevalidateResult;
}

// The rule statistics list comes with the command client: until then there is none.
QN_LIST_HEAD *QN_RtcRulePolicyGetAll(int32_t *)
{
    return nullptr;
}

void QN_RTCRuleNodeListRelease(QN_LIST_HEAD *Head)
{
    if (Head == nullptr)
        return;
    QN_LIST_HEAD *pos;
    QN_LIST_HEAD *n;
    QN_ListForEachSafe(pos, n, Head)
    {
        QN_ListDel(pos);
        QN_LibrtcMemFree(pos);
    }
    QN_LibrtcMemFree(Head);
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
    s_Revalidations = 0;
    s_RevalidateResult = 0;
}

unsigned QN_DpCommandStandinRevalidations(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    return s_Revalidations;
}

void QN_DpCommandStandinSetRevalidateResult(int Result)
{
    std::lock_guard<std::mutex> g(s_Lock);
    s_RevalidateResult = Result;
}
