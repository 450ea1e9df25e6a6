// Rule records applied to the rule tables, and the decode of one record into a rule entry.
#ifndef QN_RULE_CONFIG_H
#define QN_RULE_CONFIG_H

#include <stdint.h>

#include "qnconn/flow/qn_flow_hooks.h"
#include "tessel/include/dpconf/qn_conf_rule.h"

// Decodes Rule into Entry (New 0: a live rule being updated, 1: just assigned): 0 or negative.
// The record's first output may be rewritten (a NAT rule without outputs gets "continue").
int _QN_RuleSpecDecode(QN_CONF_RULE *Rule, QN_RULE_ENTRY *Entry, int New);
// Whether the rule's actions need the offload check: 0 with *Need.
int QN_RuleIsNeedOffloadCheck(const QN_CONF_RULE *Rule, int *Need);

#endif
