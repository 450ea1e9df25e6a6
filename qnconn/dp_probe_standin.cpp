// The datapath probe mode and its IMC module 17 in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_DpProbeInit(void)
{
    return QN_ModuleStandinStart("QN_DpProbeInit");
}

void QN_DpProbeExit(void)
{
    QN_ModuleStandinStop("QN_DpProbeInit");
}

int QN_DpProbeImcConfInit(void)
{
    return QN_ModuleStandinStart("QN_DpProbeImcConfInit");
}

void QN_DpProbeImcConfExit(void)
{
    QN_ModuleStandinStop("QN_DpProbeImcConfInit");
}
