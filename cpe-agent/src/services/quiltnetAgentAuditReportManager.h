// Pushes one protocol-audit switch to the datapath as a global argument.
#ifndef QN_AGENT_AUDIT_REPORT_MANAGER_H
#define QN_AGENT_AUDIT_REPORT_MANAGER_H

#include <stdint.h>

#include "tessel/include/dpconf/qn_conf_records.h"

// 0 or the negative errno value of the exchange with the datapath.
int32_t QN_ConfigAuditReport(const QN_GLOBAL_ARG *AuditConf);

#endif
