// The datapath reports in their least form.
// Replaced by the module itself.
#include "qnconn/dp_modules.h"
#include "qnconn/module_standin.h"

int QN_DpReportInit(void)
{
    return QN_ModuleStandinStart("QN_DpReportInit");
}

void QN_DpReportExit(void)
{
    QN_ModuleStandinStop("QN_DpReportInit");
}

uint32_t QN_GetFlowReportNotifyBufCnt(void)
{
    return 0;
}
