// The controller's protocol-audit switch as the datapath's global argument: each audit item type
// names one global argument, its value the switch.
#ifndef QN_PB_TO_CONFIG_AUDIT_REPORT_H
#define QN_PB_TO_CONFIG_AUDIT_REPORT_H

#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/dpconf/qn_conf_records.h"

typedef enum _QN_AUDIT_REPORT_TYPE {
    QN_AUDIT_REPORT_UNUSED = 0,
    QN_AUDIT_REPORT_FTP = 1,
    QN_AUDIT_REPORT_SMTP = 2,
    QN_AUDIT_REPORT_POP3 = 3,
    QN_AUDIT_REPORT_TELNET = 4,
    QN_AUDIT_REPORT_NETBIOS = 5,
    QN_AUDIT_REPORT_IMAP = 6,
    QN_AUDIT_REPORT_SYSLOG = 7,
    QN_AUDIT_REPORT_SSH = 8,
    QN_AUDIT_REPORT_HTTPS = 9,
    QN_AUDIT_REPORT_MAX = 10,
} QN_AUDIT_REPORT_TYPE;

// Fills AuditConf (Type, Lenth 4, Value = enable) from one item: 0, or -22 for a type outside
// 1 to 9 (AuditConf untouched).
int32_t QN_PbToConfAuditReport(const AuditConfigItem *AuditConfigPb, QN_GLOBAL_ARG *AuditConf);

#endif
