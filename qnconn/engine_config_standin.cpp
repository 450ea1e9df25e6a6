// The engine settings commands in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_EngineConfigInit(void)
{
    return QN_ModuleStandinStart("QN_EngineConfigInit");
}

void QN_EngineConfigExit(void)
{
    QN_ModuleStandinStop("QN_EngineConfigInit");
}
