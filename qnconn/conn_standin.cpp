// The tunnel connection layer's start and its crypto module in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_ConnCryptoModInit(void)
{
    return QN_ModuleStandinStart("QN_ConnCryptoModInit");
}

void QN_ConnCryptoModExit(void)
{
    QN_ModuleStandinStop("QN_ConnCryptoModInit");
}

int QN_ConnInit(uint32_t LowMem)
{
    (void)LowMem;
    return QN_ModuleStandinStart("QN_ConnInit");
}

void QN_ConnExit(void)
{
    QN_ModuleStandinStop("QN_ConnInit");
}
