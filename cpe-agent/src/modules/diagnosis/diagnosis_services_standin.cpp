// Stand-in for the interface capture until it lands: a capture request is reported refused
// and freed.
#include "cpe-agent/src/modules/diagnosis/diagnosis_services.h"

#include <errno.h>

#include "cpe-agent/src/base/agent_mem.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_request.h"
#include "cpe-agent/src/modules/diagnosis/agent_diagnose_run.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"

void QN_AgentDiagPcapRelease(void) {}

int QN_AgentStartDiagnoseIntfPcap(QN_DIAGNOSE_CONF *DiagConf)
{
    if (DiagConf == nullptr)
        return -EINVAL;
    const int ret = QN_AgentDiagnoseLogRoot().empty() ? -EINVAL : -ENOSYS;
    QN_AgentReportDiagnoseError(static_cast<uint32_t>(-ret), DiagConf->DiagLogConf, QN_DIAGNOSE_INTF_PKT_CAP);
    QN_AgentDiagnoseConfRelease(DiagConf);
    QN_AgentMemFree(DiagConf);
    return ret;
}

void QN_AgentStopDiagnoseIntfPcap(QN_DIAGNOSE_CONF *DiagConf)
{
    QN_AgentDiagnoseConfRelease(DiagConf);
    QN_AgentMemFree(DiagConf);
}
