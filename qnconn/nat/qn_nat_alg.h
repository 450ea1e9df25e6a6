// The application gateways as the pipeline and the flow table use them: the gateway switch,
// expected flows, the SIP proxy and the H.245 helpers. Until the gateways are built,
// nat_alg_standin.cpp answers with the switch off and no expectations.
#ifndef QN_NAT_ALG_H
#define QN_NAT_ALG_H

#include <stdint.h>

#include "tessel/common/opaque_packet.h"

struct _QN_DP_KEY;
struct _QN_FLOW;
struct _QN_DUAL_FLOW;

uint32_t QN_GetDpNatAlgFeature(void);
uint32_t QN_GetDpNatAlgH323(void);
void *QN_RemoveFlowClashWithExpFlow(struct _QN_DP_KEY *Key);
// > 0 with *Flow referenced, 0 no expectation, < 0 an error.
int QN_GenFlowFromExpFlow(struct _QN_DP_KEY *Key, QN_OPAQUE_PACKET *Packet, uint32_t PacketLen, void *Exp,
                          struct _QN_FLOW **Flow);
void QN_ExpFlowFree(void *Exp);
void QN_SetExpectPortUnused(struct _QN_DUAL_FLOW *DualFlow);
void QN_H245UnregistNatHelperforFlow(struct _QN_FLOW *Flow);
// 0 or more on success, negative to drop.
// Rewrites addresses inside application payloads; negative on failure.
int QN_PayLoadNatHandle(QN_OPAQUE_PACKET *Packet, struct _QN_FLOW *Flow);
int QN_Sip_Proxy(QN_OPAQUE_PACKET *Packet, struct _QN_FLOW *Flow);

// Module starts and stops (the datapath's module start-up runs them).
int QN_ExpFlowInit(void);
void QN_ExpFlowExit(void);
int QN_PayLoadNatInit(void);
void QN_PayLoadNatExit(void);

// The gateway switches that the global arguments set.
void QN_SetDpNatAlgFeature(uint32_t On);
void QN_SetDpNatAlgSip(uint32_t On);
void QN_SetDpNatAlgFtp(uint32_t On);
void QN_SetDpNatAlgH323(uint32_t On);
uint32_t QN_GetDpNatAlgSip(void);
uint32_t QN_GetDpNatAlgFtp(void);
#endif
