// IMC module 4, the rule records' door into the datapath.
#ifndef QN_RULE_IMC_H
#define QN_RULE_IMC_H

#include <stdint.h>

#include "qnconn/rule/qn_rule_tbl.h"
#include "tessel/common/qn_flex_msg.h"
#include "tessel/include/qn_types.h"

// Handles one request and leaves the reply in the same message: its RetCode.
QN_ERR_T _QN_RuleImcConfFunc(QN_FLEXIBLE_MSG *Msg);
QN_ERR_T _QN_RuleImcConfGetStatsALL(QN_FLEXIBLE_MSG *Msg, uint8_t Action, uint8_t Table);
// Appends the record of one rule: 0, or negative when the rule is left out.
int _QN_RuleImcConfDumpRuleStat(QN_FLEXIBLE_MSG *Msg, QN_RULE_ENUM *Enum, QN_RULE_ENTRY *Entry);

#endif
