// Version 2 link control (next headers 33 to 36): the receive handler of the header table.
#ifndef QNCONN_CONN_QN_PROT_V2_LINK_H
#define QNCONN_CONN_QN_PROT_V2_LINK_H

#include <stdint.h>

#include "qnconn/conn/qn_prot_v2.h"

void _QN_ProtLinkHandle(QN_OPAQUE_PACKET *Pkt, uint8_t *Hdr, uint8_t *Ext, QN_QNC_RX_INFO *Info);

#endif
