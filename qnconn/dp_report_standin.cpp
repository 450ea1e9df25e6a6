// The datapath reports in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

QN_MODULE_STANDIN(QN_DpReportInit, QN_DpReportExit)

uint32_t QN_GetFlowReportNotifyBufCnt(void)
{
    return 0;
}
