// The VPN table and its IMC module 16 in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_DpVpnInit(void)
{
    return QN_ModuleStandinStart("QN_DpVpnInit");
}

void QN_DpVpnExit(void)
{
    QN_ModuleStandinStop("QN_DpVpnInit");
}

int QN_DpVpnImcConfInit(void)
{
    return QN_ModuleStandinStart("QN_DpVpnImcConfInit");
}

void QN_DpVpnImcConfExit(void)
{
    QN_ModuleStandinStop("QN_DpVpnImcConfInit");
}
