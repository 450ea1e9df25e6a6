// Stand-in: the probe task engine's manager records its objects and probes nothing.
#include "cpe-agent/src/services/probe_manager_standin.h"

#include <string.h>

#include <algorithm>
#include <mutex>

namespace {

std::mutex s_Lock;
std::vector<QnPrbCMngrCall> s_Calls;
std::vector<std::string> s_Keys;

QN_ERR_T CheckKey(const ProbeObject *O)
{
    if (O == nullptr || !O->has_modid || O->probetaskid == nullptr || O->probetaskid[0] == '\0')
        return -500;
    if (O->modid < 1 || O->modid > 3)
        return -504;
    return 0;
}

QN_ERR_T Record(bool Add, const ProbeObject *O, QN_ERR_T Result)
{
    s_Calls.push_back(
        {Add, O != nullptr && O->probetaskid != nullptr ? O->probetaskid : "", O != nullptr ? O->modid : 0, Result});
    return Result;
}

} // namespace

QN_ERR_T QN_PrbCMngrAddProbeObject(const ProbeObject *ProbeObjectItem)
{
    std::lock_guard<std::mutex> g(s_Lock);
    QN_ERR_T ret = CheckKey(ProbeObjectItem);
    if (ret == 0 && strnlen(ProbeObjectItem->probetaskid, 64) >= 64)
        ret = -503;
    if (ret == 0 && std::find(s_Keys.begin(), s_Keys.end(), ProbeObjectItem->probetaskid) == s_Keys.end())
        s_Keys.emplace_back(ProbeObjectItem->probetaskid);
    return Record(true, ProbeObjectItem, ret);
}

QN_ERR_T QN_PrbCMngrDelProbeObject(const ProbeObject *ProbeObjectItem)
{
    std::lock_guard<std::mutex> g(s_Lock);
    QN_ERR_T ret = CheckKey(ProbeObjectItem);
    if (ret == 0)
        s_Keys.erase(std::remove(s_Keys.begin(), s_Keys.end(), std::string(ProbeObjectItem->probetaskid)),
                     s_Keys.end());
    return Record(false, ProbeObjectItem, ret);
}

std::vector<QnPrbCMngrCall> QnPrbCMngrStandinCalls(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    return s_Calls;
}

std::vector<std::string> QnPrbCMngrStandinKeys(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    return s_Keys;
}

void QnPrbCMngrStandinReset(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    s_Calls.clear();
    s_Keys.clear();
}
