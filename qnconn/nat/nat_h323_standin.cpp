// The H.323 gateway's call-signalling and H.245 handlers in their least form: the registry
// binds them, they change nothing. Replaced by the H.323 gateway itself.
#include "qnconn/nat/qn_payload_nat.h"

int QN_H323PayLoadNatQ931Handle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow)
{
    (void)Packet;
    (void)Flow;
    return 0;
}

int QN_H323PayLoadNatH245Handle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow)
{
    (void)Packet;
    (void)Flow;
    return 0;
}
