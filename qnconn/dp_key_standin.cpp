// The datapath key pools in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_DpKeyInit(void)
{
    return QN_ModuleStandinStart("QN_DpKeyInit");
}

void QN_DpKeyExit(void)
{
    QN_ModuleStandinStop("QN_DpKeyInit");
}
