// The application gateways as the pipeline and the flow table use them: the switches, the
// expected flows of the match step, the payload entry, the SIP proxy and the H.245 helpers.
#ifndef QN_NAT_ALG_H
#define QN_NAT_ALG_H

#include "qnconn/nat/qn_exp_flow.h"
#include "qnconn/nat/qn_payload_nat.h"

// The SIP proxy of LAN packets whose rule asks for it: 0, -22, -12 or -1 (see qn_nat_sip.h).
int QN_Sip_Proxy(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow);

#endif
