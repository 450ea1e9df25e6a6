// No tunnel ports until the tunnel connection layer exists: no packet is a tunnel packet.
#include "qnconn/conn/conn_ports.h"

int QN_IsConnPkt(uint16_t Port)
{
    (void)Port;
    return 0;
}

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
