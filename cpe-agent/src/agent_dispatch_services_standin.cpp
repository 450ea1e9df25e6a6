// Stand-in for what the agent services module offers the platform layer and is not built yet:
// the default shaper.
#include "cpe-agent/src/agent_dispatch_services.h"

#include <atomic>

namespace {

std::atomic<uint32_t> s_ShaperAdds{0};
std::atomic<int> s_ShaperResult{0};

} // namespace

int QN_ConfigSetDefaultShaper(void)
{
    int rc = s_ShaperResult.load();
    if (rc == 0)
        s_ShaperAdds++;
    return rc;
}

uint32_t QN_ShaperStandinAddCount(void)
{
    return s_ShaperAdds.load();
}

void QN_ShaperStandinSetResult(int Result)
{
    s_ShaperResult.store(Result);
}
