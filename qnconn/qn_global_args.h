// Datapath-wide switches and tunables that the agent sends one at a time (IMC module 3,
// operation 26), the HA-backup state the tunnel layer consults, and IMC module 24, which answers
// whether one output is up.
#ifndef QN_GLOBAL_ARGS_H
#define QN_GLOBAL_ARGS_H

#include <stdint.h>

#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/dpconf/qn_conf_records.h"

// Applies one record: 0, or -22 for a missing record, a refused type or a value out of range
// (nothing changes then); type 61 answers its setter's result.
int QN_ConfGlobalArgs(const QN_GLOBAL_ARG *Arg);

uint32_t QN_IsHABackup(void);
void QN_SetHABackupState(uint32_t State);
// This datapath has no NAT audit: the switch is accepted and changes nothing.
void QN_SetNatAuditFeature(uint32_t On);

int _QN_DpIfImcConfFunc(QN_FLEXIBLE_MSG *Msg);
int QN_DpIfImcConfInit(void);
void QN_DpIfImcConfExit(void);

#endif
