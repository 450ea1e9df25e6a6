#include "cpe-agent/src/services/quiltnetPbToConfigAuditReport.h"

#include <errno.h>

#include "librtc/agent_log.h"

namespace {

// Global argument of each item type, by the item's numbering (not the datapath's report kinds).
const uint16_t kAuditGlobalArg[QN_AUDIT_REPORT_MAX] = {
    0,
    QN_CONF_GLOBAL_ARGS_BOOL_FTP_AUDIT,
    QN_CONF_GLOBAL_ARGS_BOOL_SMTP_AUDIT,
    QN_CONF_GLOBAL_ARGS_BOOL_POP3_AUDIT,
    QN_CONF_GLOBAL_ARGS_BOOL_TELNET_AUDIT,
    QN_CONF_GLOBAL_ARGS_BOOL_NETBIOS_AUDIT,
    QN_CONF_GLOBAL_ARGS_BOOL_IMAP_AUDIT,
    QN_CONF_GLOBAL_ARGS_BOOL_SYSLOG_AUDIT,
    QN_CONF_GLOBAL_ARGS_BOOL_SSH_AUDIT,
    QN_CONF_GLOBAL_ARGS_BOOL_HTTPS_AUDIT,
};

} // namespace

int32_t QN_PbToConfAuditReport(const AuditConfigItem *AuditConfigPb, QN_GLOBAL_ARG *AuditConf)
{
    const uint32_t type = AuditConfigPb->type;
    if (type == QN_AUDIT_REPORT_UNUSED || type >= QN_AUDIT_REPORT_MAX) {
        QN_AGENT_LOG(QN_LOG_LEVEL_INFO, "AuditConf type : %d  is no exist \n", static_cast<int>(type));
        return -EINVAL;
    }
    AuditConf->Type = kAuditGlobalArg[type];
    AuditConf->Lenth = 4;
    AuditConf->Value = AuditConfigPb->enable ? 1 : 0;
    return 0;
}
