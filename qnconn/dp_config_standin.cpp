// The datapath configuration commands (dispatch module 3) in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_DpConfigInit(void)
{
    return QN_ModuleStandinStart("QN_DpConfigInit");
}

void QN_DpConfigExit(void)
{
    QN_ModuleStandinStop("QN_DpConfigInit");
}
