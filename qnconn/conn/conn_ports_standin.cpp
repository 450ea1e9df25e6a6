// No transparent-connection port and no version-2 header reading until those parts of the
// tunnel connection layer exist.
#include "qnconn/conn/conn_ports.h"

int QN_IsTransConnPkt(uint16_t Port)
{
    (void)Port;
    return 0;
}

int QN_ProtQncPktGetHashIdx(const QN_OPAQUE_PACKET *Pkt, uint8_t *HashIdx)
{
    (void)Pkt;
    (void)HashIdx;
    return 0;
}
