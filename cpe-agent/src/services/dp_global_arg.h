// Datapath global arguments: the one sender of QN_GLOBAL_ARG records (IMC module 3, operation
// 26), their replay at start, the conversion of the controller's DatapathParam, and the three
// controller tasks that set one argument each (access audit, connection global configuration,
// flow-audit level). Results are 0 or a negative errno value (the datapath's or the transport's).
#ifndef QN_DP_GLOBAL_ARG_H
#define QN_DP_GLOBAL_ARG_H

#include <stdint.h>

#include "quiltnetMsg.pb-c.h"
#include "tessel/include/dpconf/qn_conf_records.h"

// Controller types of DatapathConf entries, by range of their value.
#define QN_DATAPATH_PARAM_UNUSED 0
#define QN_DATAPATH_PARAM_SINGLE_U32_TYPE_START 1
#define QN_DATAPATH_PARAM_SINGLE_U64_TYPE_START 300
#define QN_DATAPATH_PARAM_MULTI_U32_TYPE_START 400
#define QN_DATAPATH_PARAM_IPV6_TYPE_START 500
#define QN_DATAPATH_PARM_MAX 504

int32_t QN_ConfigDpGlobalArg(const QN_GLOBAL_ARG *Arg);
int32_t QN_DpGlobalArgPersistentConfRecovery(void);
int32_t QN_ConfigModifyDpConf(const DatapathParam *Param);
int32_t QN_ConfigAccessAuditSwitch(const AccessAuditItem *Item);
int32_t QN_ConfigConnGlobalConf(const ConnGlobalConfig *Item);
int32_t QNCtrl_FlowAuditConfig(const FlowAuditConf *Item);

// The record's log line ("Type=... Value=..."), or "Unknown Type %d" for types without one.
void _QN_ConfDumpDpGlobalArg(const QN_GLOBAL_ARG *Arg);
// The global type of a controller type: 0, or -38 for a controller type without one.
int32_t _QN_GetGlobalConfTypeWithOrchType(uint32_t OrchType, uint16_t *GlobalType);

// Registers the global-argument categories and their start-up replay.
void QN_DpGlobalArgRegister(void);

#endif
