// The flow audit (one record per audited direction of a dual flow, with its NAT tuple, sent in
// batches on the report tick) and the URL audit (the first HTTP request of a LAN connection to
// port 80 or 8080, sent when the dual flow ends), as the flow table and the pipeline use them.
#ifndef QN_FLOW_AUDIT_H
#define QN_FLOW_AUDIT_H

#include <stdint.h>

#include "tessel/common/opaque_packet.h"

struct _QN_DP_KEY;
struct _QN_DUAL_FLOW;

// Flow audit (started and stopped with the flow table).
int QN_FlowAuditInit(void);
void QN_FlowAuditExit(void);
uint32_t QN_GetFlowAuditType(void);
// Setting 0 over a non-zero type frees every pending record at once.
void QN_SetFlowAuditType(uint32_t Type);
// Makes the records of a dual flow the first time it is asked for that dual flow.
void QN_FlowAuditCheckAndGenerate(struct _QN_DUAL_FLOW *DualFlow);
uint32_t QN_FlowAuditGetRecordNum(void);
// One report run (the report tick).
void QN_FlowAuditReport(void);
// The per-VPN set "vpn%u_FlowAudit": the set module's result, with the id on success.
int QN_FlowAuditIpsetCreate(uint32_t VpnId, uint32_t *SetId);
int QN_FlowAuditIpsetDestroy(uint32_t SetId);

// URL audit (started and stopped with the flow table).
// The most characters of a URL that a dual flow keeps (its NUL not counted): a request of up to
// 64 KiB (one offloaded segment) is cut to this, so the audited connections hold a bounded share.
#define QN_FLOW_URL_MAX_LEN 2047U
int QN_FlowUrlAuditInit(void);
void QN_FlowUrlAuditExit(void);
uint32_t QN_GetFlowUrlAuditFeature(void);
void QN_SetFlowUrlAuditFeature(uint32_t On);
void QN_FlowUrlParseHttp(QN_OPAQUE_PACKET *Packet, struct _QN_DP_KEY *Key, struct _QN_DUAL_FLOW *DualFlow);
// A new zeroed URL buffer of Size bytes (any old one freed); nullptr when memory runs out.
char *QN_DualFlowUrlAlloc(struct _QN_DUAL_FLOW *DualFlow, uint32_t Size);
void QN_DualFlowUrlFree(struct _QN_DUAL_FLOW *DualFlow);
void QN_FlowUrlNotify(struct _QN_DUAL_FLOW *DualFlow);

#endif
