// The datapath probe mode and its IMC module 17 in their least form.
// Replaced by the module itself.
#include <atomic>

#include "qnconn/base/module_standin.h"
#include "qnconn/pipeline/qn_dp_probe.h"

QN_MODULE_STANDIN(QN_DpProbeInit, QN_DpProbeExit)

QN_MODULE_STANDIN(QN_DpProbeImcConfInit, QN_DpProbeImcConfExit)

bool QN_GetDpProbeOn(void)
{
    return false;
}

bool QN_GetDpProbeAllowRelated(void)
{
    return false;
}

namespace {

std::atomic<uint32_t> s_DpProbeTimerInterval{1};

} // namespace

void QN_SetDpProbeTimerInterval(uint32_t Secs)
{
    s_DpProbeTimerInterval.store(Secs, std::memory_order_relaxed);
}

uint32_t QN_GetDpProbeTimerInterval(void)
{
    return s_DpProbeTimerInterval.load(std::memory_order_relaxed);
}
