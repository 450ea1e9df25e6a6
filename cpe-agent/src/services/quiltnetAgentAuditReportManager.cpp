#include "cpe-agent/src/services/quiltnetAgentAuditReportManager.h"

#include <string.h>

#include "cpe-agent/src/services/dp_global_arg.h"
#include "librtc/agent_log.h"

int32_t QN_ConfigAuditReport(const QN_GLOBAL_ARG *AuditConf)
{
    int32_t ret = QN_ConfigDpGlobalArg(AuditConf);
    if (ret < 0)
        QN_AGENT_LOG(QN_LOG_LEVEL_ERROR, "Set global arg failed(%d:%s).\n", -ret, strerror(-ret));
    return ret;
}
