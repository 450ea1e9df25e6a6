// The TCP extension of an accelerated flow: its creation with both links at their starting
// values, and its re-initialisation in place when a new SYN arrives on a used pair.
#ifndef ORVEX_ENGINE_TCP_LINK_H
#define ORVEX_ENGINE_TCP_LINK_H

#include "engine/private/orvexEngineTcpFlowControl.h"

ORV_STATUS ORV_ETcpCreateFlowExtStatus(ORV_FLOW *Flow, const QN_OPAQUE_PACKET *Packet, ORV_FLOW_TCP_EXT **Out);
void _ORV_ETcpInitTcpExt(ORV_FLOW_TCP_EXT *Ext, ORV_FLOW *Flow);
void _ORV_ETcpInitTcpLinkCommon(ORV_TCPLINK *Link, ORV_FLOW *Flow, BOOL IsL2W);
void _ORV_ETcpInitL2WTcpLink(ORV_TCPLINK_L2W *Link);

#endif
