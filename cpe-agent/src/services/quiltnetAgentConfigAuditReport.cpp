// The controller's audit-report configuration (category 103, whatever the method): each item
// switches one protocol audit of the datapath. Items are applied in order; the first failure ends
// the task, and the items before it stay applied.
#include <errno.h>
#include <string.h>

#include "cpe-agent/src/services/configure_handlers.h"
#include "cpe-agent/src/services/quiltnetAgentAuditReportManager.h"
#include "cpe-agent/src/services/quiltnetPbToConfigAuditReport.h"
#include "librtc/agent_log.h"

int32_t QN_AgentAuditReportConfig(AuditReportConfig *AuditConfigPb)
{
    if (AuditConfigPb == nullptr) {
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Audit config is null\n");
        return -EINVAL;
    }
    for (size_t i = 0; i < AuditConfigPb->n_auditconfigitem; i++) {
        QN_GLOBAL_ARG arg;
        memset(&arg, 0, sizeof(arg));
        const AuditConfigItem *item = AuditConfigPb->auditconfigitem[i];
        if (item == nullptr) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Audit configitem is null\n");
            return -EINVAL;
        }
        int32_t ret = QN_PbToConfAuditReport(item, &arg);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Pb to audit config failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
        ret = QN_ConfigAuditReport(&arg);
        if (ret < 0) {
            QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Audit config failed(%d:%s)\n", -ret, strerror(-ret));
            return ret;
        }
    }
    return 0;
}
