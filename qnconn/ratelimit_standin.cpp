// The rate limiter's start and its IMC module 10 in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_RateLimitInit(uint32_t LowMem)
{
    (void)LowMem;
    return QN_ModuleStandinStart("QN_RateLimitInit");
}

void QN_RateLimitExit(void)
{
    QN_ModuleStandinStop("QN_RateLimitInit");
}

int QN_RateLimitImcConfInit(void)
{
    return QN_ModuleStandinStart("QN_RateLimitImcConfInit");
}

void QN_RateLimitImcConfExit(void)
{
    QN_ModuleStandinStop("QN_RateLimitImcConfInit");
}
