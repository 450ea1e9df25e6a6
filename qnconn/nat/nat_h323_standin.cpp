// The H.323 gateway's call-signalling handler in its least form: the registry
// binds it, it changes nothing. Replaced by the H.323 gateway itself.
#include "qnconn/nat/qn_payload_nat.h"

int QN_H323PayLoadNatQ931Handle(QN_OPAQUE_PACKET *Packet, QN_FLOW *Flow)
{
    (void)Packet;
    (void)Flow;
    return 0;
}
