// The security module of host mode in its least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_SecurityInit(void)
{
    return QN_ModuleStandinStart("QN_SecurityInit");
}

void QN_SecurityExit(void)
{
    QN_ModuleStandinStop("QN_SecurityInit");
}
