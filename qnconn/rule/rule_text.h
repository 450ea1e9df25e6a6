// The text form of rules: one command line ("insert zone=.. vpn=.. customer=.. preid=.. id=..
// ... match=(..) actions=(..)") parsed into a rule record and applied, the match and actions
// texts inside it, and the one-line listing of a classifier field and of decoded actions.
// Parsers cut the text in place: callers pass writable copies. No parser writes past an array:
// a list longer than its record array keeps its first items and logs a warning.
#ifndef QN_RULE_TEXT_H
#define QN_RULE_TEXT_H

#include <stdint.h>

#include "qnconn/rule/qn_rule_actions.h"
#include "qnconn/rule/qn_rule_cls.h"
#include "tessel/include/dpconf/qn_conf_rule.h"

// Parses and applies one command to the table of that kind: 0 (also for a blank line), -22 for
// any syntax error, -12, or what applying the record answered.
int QN_RuleCmdConfig(char *Text, uint8_t Kind);
int QN_SnatRuleCmdConfig(const char *Text);
// The match text (after "match=") into a zeroed match record: 0 or -22.
int QN_RuleMatchParse(char *Text, QN_CONF_RULE_MATCH *Match);
// The actions text (after "actions=") into a zeroed actions record: 0 or -22.
int QN_RuleActionsParse(char *Text, QN_CONF_RULE_ACTIONS *Actions);
int _QN_RuleActionsNatInfoParse(char *Text, uint32_t Len, QN_CONF_RULE_ACTION_NAT *Nat);
// Listings: characters written, or Size when the text did not fit.
int QN_ClsMatchPrintf(char *Buf, int Size, const QN_CLS_MATCH *Match);
int QN_RuleActionsPrintf(char *Buf, int Size, const QN_RULE_ACTIONS *Actions);
// "match=(<field> <field>) " of a whole classifier, as the rule listings print it.
int QN_RuleClsPrintf(char *Buf, int Size, QN_RULE_CLS *Cls);

#endif
