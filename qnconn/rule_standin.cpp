// The rule engine, its IMC module and its interface-state notification in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

QN_MODULE_STANDIN(QN_RuleInit, QN_RuleExit)

QN_MODULE_STANDIN(QN_RuleImcConfInit, QN_RuleImcConfExit)

QN_MODULE_STANDIN(QN_RuleIfStateNotifyInit, QN_RuleIfStateNotifyExit)
