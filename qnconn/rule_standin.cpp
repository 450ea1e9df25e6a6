// The rule engine, its IMC module and its interface-state notification in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_RuleInit(void)
{
    return QN_ModuleStandinStart("QN_RuleInit");
}

void QN_RuleExit(void)
{
    QN_ModuleStandinStop("QN_RuleInit");
}

int QN_RuleImcConfInit(void)
{
    return QN_ModuleStandinStart("QN_RuleImcConfInit");
}

void QN_RuleImcConfExit(void)
{
    QN_ModuleStandinStop("QN_RuleImcConfInit");
}

int QN_RuleIfStateNotifyInit(void)
{
    return QN_ModuleStandinStart("QN_RuleIfStateNotifyInit");
}

void QN_RuleIfStateNotifyExit(void)
{
    QN_ModuleStandinStop("QN_RuleIfStateNotifyInit");
}
