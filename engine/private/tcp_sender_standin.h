// The TCP sender's congestion control, loss recovery, RTO, pacing and queue limits in their least
// form: slow start from the initial window then one MSS per window, the RTO estimator with its
// floor doubled per expiry up to six times, no pacing limit, and queue limits at the top of their
// range. Replaced by the sender itself.
#ifndef ORVEX_TCP_SENDER_STANDIN_H
#define ORVEX_TCP_SENDER_STANDIN_H

#include "engine/private/orvexEngineTcpFlowControl.h"

// Bytes newly acknowledged on the link's Out side grow its window.
void ORV_ETcpCcOnAcked(ORV_TCPLINK *Link, uint32_t AckedBytes);
// One RTT sample (ms) of a packet sent once.
void ORV_ETcpCcOnRttSample(ORV_TCPLINK *Link, int32_t RttMS);
// RTO after the link's back-offs, ms.
int32_t ORV_ETcpBackedOffRto(const ORV_TCPLINK *Link);
// An expired RTO: back off and restart from the initial window. FALSE when the back-offs are
// exhausted (the pair ends).
BOOL ORV_ETcpCcOnRto(ORV_TCPLINK *Link);
// The link's queue limit in packets.
uint32_t ORV_ETcpScaledLimit(const ORV_TCPLINK *Link);
// Whether the link's queues have room for more from its source host.
BOOL ORV_ETcpIsClearedToSendMore(const ORV_TCPLINK *Link);

#endif
