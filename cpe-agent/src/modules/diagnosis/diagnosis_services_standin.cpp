#include "cpe-agent/src/modules/diagnosis/diagnosis_services.h"

#include "cpe-agent/src/services/agent_dispatch_services.h"
#include "librtc/agent_log.h"
#include "tessel/common/qn_flex_log.h"
#include "tessel/common/qn_log.h"

void QN_AgentDiagPcapRelease(void) {}

void QN_RunCollectDiagInfoByCmdLine(const char *, size_t)
{
    const char *root = QN_AgentPathDiagnoseLogRoot();
    if (root == nullptr || root[0] == '\0')
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Not support diagnose log\n");
}
