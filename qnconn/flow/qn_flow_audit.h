// The flow audit and the URL audit as the flow table uses them, and the datapath reports. Until they are built,
// dp_report_standin.cpp records nothing.
#ifndef QN_FLOW_AUDIT_H
#define QN_FLOW_AUDIT_H

#include <stdint.h>

#include "tessel/common/opaque_packet.h"

struct _QN_DP_KEY;
struct _QN_DUAL_FLOW;

void QN_FlowAuditCheckAndGenerate(struct _QN_DUAL_FLOW *DualFlow);
uint32_t QN_GetFlowUrlAuditFeature(void);
void QN_FlowUrlNotify(struct _QN_DUAL_FLOW *DualFlow);
void QN_DualFlowUrlFree(struct _QN_DUAL_FLOW *DualFlow);
void QN_FlowUrlParseHttp(QN_OPAQUE_PACKET *Packet, struct _QN_DP_KEY *Key, struct _QN_DUAL_FLOW *DualFlow);

// The datapath reports' start and stop (the datapath's module start-up runs them).
int QN_DpReportInit(void);
void QN_DpReportExit(void);
// Big buffers the flow report needs on the dispatch notify channel.
uint32_t QN_GetFlowReportNotifyBufCnt(void);

#endif
