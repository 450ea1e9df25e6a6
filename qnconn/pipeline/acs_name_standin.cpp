// The access-name module's start and stop in their least form.
// Replaced by the module itself.
#include "qnconn/pipeline/acs_name.h"
#include "qnconn/base/module_standin.h"
#include "tessel/common/qn_safe_str.h"

QN_MODULE_STANDIN(QN_AcsNameInit, QN_AcsNameExit)

int QN_AcsNameVersion(char *Buf, uint32_t Size)
{
    return static_cast<int>(QN_SNPrintf(Buf, Size, "QN AcsName version: 6.1.0.1436\n"));
}
