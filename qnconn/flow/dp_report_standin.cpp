// The datapath reports, the flow audit and the URL audit in their least form.
// Replaced by the module itself.
#include "qnconn/base/module_standin.h"
#include "qnconn/flow/qn_flow.h"
#include "qnconn/flow/qn_flow_audit.h"

QN_MODULE_STANDIN(QN_DpReportInit, QN_DpReportExit)

uint32_t QN_GetFlowReportNotifyBufCnt(void)
{
    return 0;
}

// The flow audit and the URL audit record nothing yet.
void QN_FlowAuditCheckAndGenerate(QN_DUAL_FLOW *DualFlow)
{
    (void)DualFlow;
}

uint32_t QN_GetFlowUrlAuditFeature(void)
{
    return 0;
}

void QN_FlowUrlNotify(QN_DUAL_FLOW *DualFlow)
{
    (void)DualFlow;
}

void QN_DualFlowUrlFree(QN_DUAL_FLOW *DualFlow)
{
    (void)DualFlow;
}

void QN_FlowUrlParseHttp(QN_OPAQUE_PACKET *Packet, QN_DP_KEY *Key, QN_DUAL_FLOW *DualFlow)
{
    (void)Packet;
    (void)Key;
    (void)DualFlow;
}
