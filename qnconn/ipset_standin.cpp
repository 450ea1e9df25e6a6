// The set engine's start and stop in their least form (the set engine library is built apart).
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"
#include "tessel/common/qn_safe_str.h"

QN_MODULE_STANDIN(QN_IPSetInit, QN_IPSetExit)

int QN_IPSetVersion(char *Buf, uint32_t Size)
{
    return static_cast<int>(QN_SNPrintf(Buf, Size, "QN IPSet version: 6.1.0.1436\n"));
}
