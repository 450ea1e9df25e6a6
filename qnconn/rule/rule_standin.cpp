// The rule engine's correction of reverse flows and its interface-state notification in their
// least form: a reverse flow keeps its actions, and the notification hook only records its
// start.
#include "qnconn/base/module_standin.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/rule/qn_rule.h"

QN_MODULE_STANDIN(QN_RuleIfStateNotifyInit, QN_RuleIfStateNotifyExit)

void QN_RuleTableCorrectFlow(QN_DP_KEY *Key, uint8_t MatchType, QN_FLOW *Flow)
{
    (void)Key;
    (void)MatchType;
    (void)Flow;
}
