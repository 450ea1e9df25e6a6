// The rule engine's interface-state notification hook of the datapath start: nothing to do in
// this system, so its start answers 0 (the module stand-in record lets the start's undo path
// be tested by making it fail).
#include "qnconn/base/module_standin.h"
#include "qnconn/rule/qn_rule.h"

QN_MODULE_STANDIN(QN_RuleIfStateNotifyInit, QN_RuleIfStateNotifyExit)
