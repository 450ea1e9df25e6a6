// The expectation table and payload NAT of the application gateways in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_ExpFlowInit(void)
{
    return QN_ModuleStandinStart("QN_ExpFlowInit");
}

void QN_ExpFlowExit(void)
{
    QN_ModuleStandinStop("QN_ExpFlowInit");
}

int QN_PayLoadNatInit(void)
{
    return QN_ModuleStandinStart("QN_PayLoadNatInit");
}

void QN_PayLoadNatExit(void)
{
    QN_ModuleStandinStop("QN_PayLoadNatInit");
}
