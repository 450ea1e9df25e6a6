// The flow table and its IMC module 11 in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_FlowInit(void)
{
    return QN_ModuleStandinStart("QN_FlowInit");
}

void QN_FlowExit(void)
{
    QN_ModuleStandinStop("QN_FlowInit");
}

int QN_FlowImcConfInit(void)
{
    return QN_ModuleStandinStart("QN_FlowImcConfInit");
}

void QN_FlowImcConfExit(void)
{
    QN_ModuleStandinStop("QN_FlowImcConfInit");
}
