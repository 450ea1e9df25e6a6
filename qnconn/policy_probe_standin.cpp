// The policy probe table and its IMC module 23 in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_PolicyProbeInit(void)
{
    return QN_ModuleStandinStart("QN_PolicyProbeInit");
}

void QN_PolicyProbeExit(void)
{
    QN_ModuleStandinStop("QN_PolicyProbeInit");
}

int QN_PolicyProbeImcConfInit(void)
{
    return QN_ModuleStandinStart("QN_PolicyProbeImcConfInit");
}

void QN_PolicyProbeImcConfExit(void)
{
    QN_ModuleStandinStop("QN_PolicyProbeImcConfInit");
}
