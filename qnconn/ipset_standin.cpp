// The set engine's start and stop in their least form (the set engine library is built apart).
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"
#include "tessel/common/qn_safe_str.h"

int QN_IPSetInit(void)
{
    return QN_ModuleStandinStart("QN_IPSetInit");
}

void QN_IPSetExit(void)
{
    QN_ModuleStandinStop("QN_IPSetInit");
}

int QN_IPSetVersion(char *Buf, uint32_t Size)
{
    return static_cast<int>(QN_SNPrintf(Buf, Size, "QN IPSet version: 6.1.0.1436\n"));
}
