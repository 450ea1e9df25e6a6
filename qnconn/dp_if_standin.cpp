// The datapath interface status module (IMC module 24) in its least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_DpIfImcConfInit(void)
{
    return QN_ModuleStandinStart("QN_DpIfImcConfInit");
}

void QN_DpIfImcConfExit(void)
{
    QN_ModuleStandinStop("QN_DpIfImcConfInit");
}
