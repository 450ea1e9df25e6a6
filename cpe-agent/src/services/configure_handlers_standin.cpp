// Recorders in place of the feature handlers of modules not built yet: each call is noted with
// its arguments and answers the result a test scripted (0 otherwise); nothing is applied.
#include "cpe-agent/src/services/configure_handlers.h"
#include "cpe-agent/src/services/configure_handlers_standin.h"

#include "cpe-agent/src/core/agent_configure.h"
#include "cpe-agent/src/core/agent_registry.h"

#include <map>
#include <mutex>

namespace {

std::mutex s_Lock;
std::map<std::string, int32_t> s_Next;
std::vector<std::string> s_Calls;

} // namespace

void QN_ConfigStandinSetNext(const std::string &Handler, int32_t Result)
{
    std::lock_guard<std::mutex> g(s_Lock);
    s_Next[Handler] = Result;
}

std::vector<std::string> QN_ConfigStandinCalls(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    return s_Calls;
}

void QN_ConfigStandinReset(void)
{
    std::lock_guard<std::mutex> g(s_Lock);
    s_Next.clear();
    s_Calls.clear();
}

int32_t QN_ConfigStandinRecord(const std::string &Handler, const std::string &Args)
{
    std::lock_guard<std::mutex> g(s_Lock);
    s_Calls.push_back(Args.empty() ? Handler : Handler + " " + Args);
    auto it = s_Next.find(Handler);
    if (it == s_Next.end())
        return 0;
    int32_t rc = it->second;
    s_Next.erase(it);
    return rc;
}
